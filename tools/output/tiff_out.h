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

/*
 * Whether this hix writes TIFF: it was built with libtiff, and its module
 * for TIFF loads (the first call loads it).  When not, why_no_tiff() says
 * why, in one sentence.
 */
bool tiff_available();
std::string why_no_tiff();

/* Whether name asks for TIFF: it ends in .tif or .tiff, in any case. */
bool is_tiff_name(const std::string &name);

/*
 * How TIFF is written.  Level 0 stores the samples; 1 to 9 compresses each
 * strip with Deflate at that level, the samples as they are, which every
 * TIFF reader we know of decodes (ImageJ 1.53t among them).  With
 * predictor, each row is first turned into differences from the sample to
 * its left (TIFF's horizontal predictor): denser, and decoded right by
 * libtiff and tifffile, but ImageJ 1.53t reads Deflate so differenced as
 * wrong values without a word.  bigtiff writes 64-bit offsets, for
 * compressed stacks of any size, which ImageJ 1.x does not open.
 */
struct tiff_options {
    int level = 3;
    bool predictor = false;
    bool bigtiff = false;
};

/* One picture as TIFF pages, compressed and ready to be appended. */
struct tiff_pages {
    uint32_t width = 0, height = 0;
    int samples = 1;          /* of a pixel of one page: 1 gray, 3 RGB */
    int bits = 8;             /* of a sample */
    int significant_bits = 8; /* the display range is 0 to 2^significant_bits - 1 */
    int pages = 1;            /* 3 for a composite of 16-bit colour */
    bool compressed = false;  /* with Deflate */
    bool predictor = false;   /* after horizontal differencing */
    uint32_t rows_per_strip = 0;
    std::vector<std::vector<uint8_t>> strips; /* page by page, top first */
};

/* Encodes pic as pages, as options say.  False with why when memory runs out. */
bool encode_pages(const picture &pic, const tiff_options &options, tiff_pages &out, std::string &why);

/*
 * The most bytes of samples (before compression) a stack may hold to be
 * sure to fit in classic TIFF: 0xF0000000, 3.75 GiB.  Classic TIFF's
 * offsets are of 32 bits, so its file ends before 4 GiB; Deflate can make
 * noise a little larger, so a quarter GiB is left for the directories, the
 * descriptions and that growth.  A larger stack fits when it compresses
 * well, which is known only as it is written (tiff_writer::add).
 */
constexpr uint64_t tiff_classic_limit = 0xF0000000ull;

/*
 * The limit in force: tiff_classic_limit, or a lower one that the
 * environment's HIX_TEST_TIFF_CLASSIC_LIMIT gives (a number of bytes), with
 * which tests show the layouts past the limit on stacks of a few frames.
 */
uint64_t tiff_classic_limit_in_force();

/*
 * Where a classic TIFF must end: 4 GiB less 64 KiB, room for the last
 * directory and a description written again; or, with the limit lowered
 * for a test, that limit and a sixteenth.
 */
uint64_t tiff_classic_end_in_force();

/* How a file's pages are laid out. */
enum class tiff_layout {
    classic,      /* classic TIFF, a directory a page: what every reader opens */
    imagej_large, /* ImageJ's own layout for large stacks: one directory, the pages uncompressed behind it */
    bigtiff,      /* BigTIFF, a directory a page, compressed or not: any size */
};

class tiff_writer {
public:
    /*
     * Starts a TIFF in out for frames pictures, made frame_rate a second
     * (0 when unknown).  For tiff_layout::imagej_large, every picture's
     * pages must be uncompressed (level 0).
     */
    tiff_writer(output_file &out, uint32_t frames, double frame_rate, tiff_layout layout);
    ~tiff_writer();
    tiff_writer(const tiff_writer &) = delete;
    tiff_writer &operator=(const tiff_writer &) = delete;

    /*
     * Appends one picture's pages; every picture of a file has the same
     * form.  False with why on failure; in classic TIFF, also when the
     * pages would take the file past tiff_classic_end_in_force(), which
     * past_classic_end() then tells, nothing of them written.
     */
    bool add(const tiff_pages &pages, std::string &why);
    bool past_classic_end() const;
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

/* One picture as a TIFF of its own: classic TIFF, or BigTIFF when options ask for it. */
bool write_tiff(output_file &out, const picture &pic, const tiff_options &options, double frame_rate, std::string &why);

} // namespace tool

#endif
