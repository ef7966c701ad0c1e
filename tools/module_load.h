/*
 * The parts of the tool that only some commands need are modules, loaded
 * when a command first needs one, with the libraries they bring: `view`
 * (libmicrohttpd, and through it a TLS stack), video output (GStreamer) and
 * TIFF output (libtiff and its codecs).  Every other command, `hix info`
 * above all, then starts without loading or relocating any of them.
 *
 * A module is a file such as hix-view.so in the folder that HIX_MODULE_DIR
 * names relative to the folder holding the tool's own executable: in the
 * build tree as once installed (bin/hix and lib/hix/).  Each module defines
 * hix_module_version, which must be this tool's version, and one entry
 * point; it reaches the tool's own functions, which the executable exports.
 */
#ifndef HIX_TOOL_MODULE_LOAD_H
#define HIX_TOOL_MODULE_LOAD_H

#include <string>

/* In each module, once: the version of the tool it was built with. */
#define HIX_MODULE_VERSION extern "C" const char hix_module_version[] = HIX_VERSION_STRING

namespace tool {

/*
 * The address of the symbol entry in module (a file name, "hix-view.so"),
 * loading the module the first time; any thread.  Null when it cannot be
 * loaded, with why: one sentence that names the module's path and the
 * loader's reason.
 */
void *module_entry(const char *module, const char *entry, std::string &why);

} // namespace tool

#endif
