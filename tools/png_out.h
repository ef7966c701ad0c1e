/* PNG output for the hix tool. */
#ifndef HIX_TOOL_PNG_OUT_H
#define HIX_TOOL_PNG_OUT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

enum class png_kind { gray8, rgb8, rgb16 };

/* An image ready for PNG: rows top first; rgb16 samples are host-order uint16 pairs of bytes. */
struct image {
    png_kind kind = png_kind::gray8;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bytes; /* gray8: 1, rgb8: 3, rgb16: 6 bytes a pixel, 16-bit big-endian */
};

/* Writes img to the open file; false and a message in error on failure. */
bool write_png(std::FILE *out, const image &img, std::string &error);

} // namespace tool

#endif
