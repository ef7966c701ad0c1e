/*
 * TIFF files for the hix tool, through libtiff: one page, or a stack of
 * pages in one file that ImageJ and Fiji open as a stack.  A build without
 * libtiff still has these functions; they refuse with the reason.
 */
#ifndef HIX_TOOL_TIFF_OUT_H
#define HIX_TOOL_TIFF_OUT_H

#include <cstdint>
#include <memory>
#include <string>

#include "output_file.h"
#include "picture.h"

namespace tool {

/* Whether this hix was built with libtiff; when not, why_no_tiff() says so. */
bool tiff_available();
const char *why_no_tiff();

/* Whether name asks for TIFF: it ends in .tif or .tiff, in any case. */
bool is_tiff_name(const std::string &name);

class tiff_writer {
public:
    /*
     * Starts a TIFF in out for pages of expected_bytes altogether (before
     * compression), BigTIFF when that would pass 4 GiB.  level 0 writes
     * the samples uncompressed, 1 to 9 with Deflate at that level and
     * horizontal differencing.
     */
    tiff_writer(output_file &out, int level, uint64_t expected_bytes);
    ~tiff_writer();
    tiff_writer(const tiff_writer &) = delete;
    tiff_writer &operator=(const tiff_writer &) = delete;

    /* Adds pic as page number page of pages; false with why on failure. */
    bool add_page(const picture &pic, uint32_t page, uint32_t pages, std::string &why);
    /* Writes what is left; false with why on failure. */
    bool finish(std::string &why);

    struct state;

private:
    std::unique_ptr<state> s_;
};

/* One picture as a one-page TIFF. */
bool write_tiff(output_file &out, const picture &pic, int level, std::string &why);

} // namespace tool

#endif
