/*
 * TIFF files for the hix tool, through libtiff: one picture, or a stack of
 * pictures in one file, each with the description ImageJ and Fiji read
 * (the number of images and frames, the frame interval, the display range
 * of the significant bits), so that a stack opens as what it is.  Colour
 * of 16 bits a sample, which ImageJ has no type for, is written as ImageJ
 * writes a three-channel composite: one gray page a channel, red, green,
 * blue.  Pages are compressed by encode_pages, on any thread, and appended
 * in order by one tiff_writer.  A build without libtiff still has these
 * functions; they refuse with the reason.
 */
#ifndef HIX_TOOL_TIFF_OUT_H
#define HIX_TOOL_TIFF_OUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/output_file.h"
#include "output/picture.h"

namespace tool {

/* Whether this hix was built with libtiff; when not, why_no_tiff() says so. */
bool tiff_available();
const char *why_no_tiff();

/* Whether name asks for TIFF: it ends in .tif or .tiff, in any case. */
bool is_tiff_name(const std::string &name);

/* One picture as TIFF pages, compressed and ready to be appended. */
struct tiff_pages {
    uint32_t width = 0, height = 0;
    int samples = 1;          /* of a pixel of one page: 1 gray, 3 RGB */
    int bits = 8;             /* of a sample */
    int significant_bits = 8; /* the display range is 0 to 2^significant_bits - 1 */
    int pages = 1;            /* 3 for a composite of 16-bit colour */
    bool compressed = false;  /* Deflate with horizontal differencing */
    uint32_t rows_per_strip = 0;
    std::vector<std::vector<uint8_t>> strips; /* page by page, top first */
};

/*
 * Encodes pic as pages: level 0 stores the samples, 1 to 9 compresses them
 * with Deflate at that level after horizontal differencing.  False with
 * why when memory runs out.
 */
bool encode_pages(const picture &pic, int level, tiff_pages &out, std::string &why);

/*
 * Whether pictures of expected_bytes in all (before compression) make a
 * stack past 4 GiB, which is written as ImageJ writes one: its pages
 * uncompressed, one after another behind the one directory of the first,
 * a layout ImageJ and tifffile both read.  Pages for
 * it are encoded at level 0.
 */
bool tiff_contiguous(uint64_t expected_bytes);

class tiff_writer {
public:
    /*
     * Starts a TIFF in out for frames pictures (of expected_bytes in all,
     * before compression), made frame_rate a second (0 when unknown).
     */
    tiff_writer(output_file &out, uint32_t frames, double frame_rate, uint64_t expected_bytes);
    ~tiff_writer();
    tiff_writer(const tiff_writer &) = delete;
    tiff_writer &operator=(const tiff_writer &) = delete;

    /* Appends one picture's pages; every picture of a file has the same form.  False with why on failure. */
    bool add(const tiff_pages &pages, std::string &why);
    /*
     * Writes what is left; false with why on failure.  When fewer pictures
     * came than were announced, the description is written again with the
     * number that came.
     */
    bool finish(std::string &why);

    struct state;

private:
    std::unique_ptr<state> s_;
};

/* One picture as a TIFF of its own. */
bool write_tiff(output_file &out, const picture &pic, int level, double frame_rate, std::string &why);

} // namespace tool

#endif
