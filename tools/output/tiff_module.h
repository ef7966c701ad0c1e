/*
 * Between tiff_writer (tiff_out.cpp, in the tool) and libtiff's side of it
 * (tiff_lib.cpp, the module hix-tiff.so): one table of functions, which
 * the module's hix_tiff_module() returns.  Both are built together; the
 * module is loaded only when TIFF is first asked for.
 */
#ifndef HIX_TOOL_TIFF_MODULE_H
#define HIX_TOOL_TIFF_MODULE_H

#include <cstdint>
#include <string>

#include "output/output_file.h"
#include "output/tiff_out.h"

namespace tool {

/* A TIFF being written through libtiff into an output file. */
struct tiff_file;

struct tiff_module {
    /* libtiff on out, for classic TIFF or BigTIFF; null with why. */
    tiff_file *(*open)(output_file &out, bool bigtiff, std::string &why);
    /*
     * Appends the pages of one picture, each with its directory: pages
     * first_page on, of all_pages in the file; the first page of the file
     * gets description.  False with why (the system's reason for a failed
     * write).
     */
    bool (*add)(tiff_file &f, const tiff_pages &p, uint64_t first_page, uint64_t all_pages,
                const std::string &description, std::string &why);
    /*
     * Writes what is left and lets go of the file; with a description not
     * empty, the first page's is then written again as that.  False with why.
     */
    bool (*finish)(tiff_file &f, const std::string &description, std::string &why);
    void (*close)(tiff_file *f);
};

} // namespace tool

#endif
