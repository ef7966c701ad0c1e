/* PNG files for the hix tool, through libpng. */
#ifndef HIX_TOOL_PNG_OUT_H
#define HIX_TOOL_PNG_OUT_H

#include <string>

#include "output_file.h"
#include "picture.h"

namespace tool {

/*
 * Writes pic to out as a PNG, zlib level 0 to 9; 16-bit pictures get an
 * sBIT chunk giving their significant bits.  False with why on failure,
 * the system's reason for a failed write.
 */
bool write_png(output_file &out, const picture &pic, int level, std::string &why);

} // namespace tool

#endif
