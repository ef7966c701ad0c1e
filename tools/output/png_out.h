/* PNG files for the hix tool, through libpng. */
#ifndef HIX_TOOL_PNG_OUT_H
#define HIX_TOOL_PNG_OUT_H

#include <string>

#include "output/output_file.h"
#include "output/picture.h"

namespace tool {

/*
 * Writes pic to out as a PNG, zlib level 0 to 9.  16-bit samples are
 * scaled to the full 16 bits as PNG requires, with an sBIT chunk giving
 * their significant bits (significant_bits of 8 to 16).  False with why on
 * failure, the system's reason for a failed write.
 */
bool write_png(output_file &out, const picture &pic, int level, std::string &why);

} // namespace tool

#endif
