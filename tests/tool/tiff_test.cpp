/*
 * The tool's TIFF encodings and layouts: Deflate alone by default, the
 * differenced form only when asked for, BigTIFF, and the rule for stacks
 * past what classic TIFF holds compressed (tested on sparse movies, whose
 * gigabytes of samples are holes: read fast, compressed to almost nothing).
 */
#include "tool_harness.h"

using namespace tool_harness;

namespace {

/* How one page of a TIFF is stored. */
struct page_tags {
    uint16_t compression = 0, predictor = 1; /* 1: none, also when the tag is absent */
};

/* The file's first four bytes: "II*\0" is classic TIFF, "II+\0" BigTIFF (on a little-endian host). */
std::string magic(const std::string &path)
{
    return slurp(path).substr(0, 4);
}

std::vector<page_tags> tags_of(const std::string &path)
{
    std::vector<page_tags> pages;
#if HIX_TOOL_TIFF
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return pages;
    do {
        page_tags t;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &t.predictor);
        pages.push_back(t);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
#else
    (void)path;
#endif
    return pages;
}

bool have_tifffile()
{
    return std::system("/usr/bin/python3 -c 'import tifffile' >/dev/null 2>&1") == 0;
}

/*
 * What tifffile says of a TIFF, "key value" a line: whether it is BigTIFF,
 * its pages, the first page's compression and shape, and the largest sample
 * of the pages listed in `check` (Python indices: 0, -1).
 */
std::map<std::string, std::string> tifffile_says(tool &t, const std::string &name, const std::string &check = "0, -1")
{
    const std::string script = "import sys, tifffile\n"
                               "with tifffile.TiffFile(sys.argv[1]) as f:\n"
                               "    print('bigtiff', f.is_bigtiff)\n"
                               "    print('pages', len(f.pages))\n"
                               "    print('compression', int(f.pages[0].compression))\n"
                               "    print('shape', 'x'.join(map(str, f.pages[0].shape)))\n"
                               "    for i in (" +
                               check +
                               "):\n"
                               "        print('max%d' % i, int(f.pages[i].asarray().max()))\n";
    std::ofstream(t.path("says.py")) << script;
    std::map<std::string, std::string> said;
    const std::string command = "cd " + quoted(t.dir.string()) + " && /usr/bin/python3 says.py " + quoted(name) +
                                " >said.txt 2>&1 </dev/null";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "tifffile cannot read " << name << ":\n" << slurp(t.path("said.txt"));
        return said;
    }
    std::ifstream in(t.path("said.txt"));
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        said[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return said;
}

/* expected_image, with 8-bit samples at depth 16 the stored bytes widened: what a TIFF holds. */
decoded tiff_image(const mw::params &p, uint32_t f, int depth)
{
    decoded img = expected_image(p, f, depth, true, noise12);
    if (mw::sample_bytes(p.bit_count) == 1)
        for (uint16_t &v : img.samples)
            v &= 255;
    return img;
}

/* Frames first to last of p at depth, as the pages of the TIFF at path hold them. */
::testing::AssertionResult pages_hold(const std::string &path, const mw::params &p, int depth, uint32_t first,
                                      uint32_t last)
{
    std::vector<decoded> pages;
    if (!read_tiff(path, pages))
        return ::testing::AssertionFailure() << "libtiff cannot read " << path;
    const bool planes = mw::samples_per_pixel(p.bit_count) == 3 && depth == 16;
    const size_t per = planes ? 3 : 1;
    const size_t frames = last - first + 1;
    if (pages.size() != frames * per)
        return ::testing::AssertionFailure() << pages.size() << " pages, want " << frames * per;
    for (uint32_t f = first; f <= last; ++f) {
        const decoded got = planes ? composite(pages, per * (f - first)) : pages[f - first];
        ::testing::AssertionResult same = same_image(got, tiff_image(p, f, depth));
        if (!same)
            return same << " (frame " << f << ")";
    }
    return ::testing::AssertionSuccess();
}

struct encoding_case {
    const char *options;
    uint16_t compression, predictor;
};

/*
 * Deflate alone by default (what ImageJ 1.53t reads right), Deflate after
 * differencing with --predictor, none at level 0; the samples exact in each,
 * for frames and stacks of gray, RGB and 16-bit colour.
 */
TEST_F(tool, TiffIsDeflateAloneUnlessThePredictorIsAskedFor)
{
    NEEDS_TIFF();
    const encoding_case cases[] = {
        {"", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE},
        {"--level 9", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE},
        {"--predictor", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
        {"--level 0", COMPRESSION_NONE, PREDICTOR_NONE},
        {"--level 0 --predictor", COMPRESSION_NONE, PREDICTOR_NONE},
    };
    for (const char *kind : {"gray12", "rgb24", "rgb48", "gray8"}) {
        const mw::params p = sized(kind, 23, 9, 5);
        write("m.cine", p, noise12);
        for (int depth : {8, 16}) {
            for (const encoding_case &c : cases) {
                SCOPED_TRACE(std::string(kind) + " depth " + std::to_string(depth) + " " + c.options);
                const std::string common = "export m.cine --force --depth " + std::to_string(depth) + " " + c.options;
                result r = run(common + " --frames 1-3 --stack -o s.tif");
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(pages_hold(path("s.tif"), p, depth, 1, 3));
                r = run(common + " --frames 2 -o f.tif");
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(pages_hold(path("f.tif"), p, depth, 2, 2));
                for (const char *name : {"s.tif", "f.tif"}) {
                    EXPECT_EQ(magic(path(name)), std::string("II*\0", 4)) << name << " is classic TIFF";
                    const std::vector<page_tags> tags = tags_of(path(name));
                    ASSERT_FALSE(tags.empty());
                    for (const page_tags &t : tags) {
                        EXPECT_EQ(t.compression, c.compression) << name;
                        EXPECT_EQ(t.predictor, c.predictor) << name;
                    }
                }
            }
        }
    }
}

/* --bigtiff: BigTIFF, compressed as asked, that libtiff and tifffile read with the movie's values. */
TEST_F(tool, BigtiffHoldsTheSamePagesAsClassicTiff)
{
    NEEDS_TIFF();
    const bool tifffile = have_tifffile();
    for (const char *kind : {"gray12", "rgb24", "rgb48"}) {
        SCOPED_TRACE(kind);
        const mw::params p = sized(kind, 23, 9, 5);
        write("m.cine", p, noise12);
        for (const char *options : {"", "--predictor", "--level 0"}) {
            SCOPED_TRACE(options);
            result r = run("export m.cine --force --depth 16 --frames 1-3 --stack --bigtiff -o s.tif " +
                           std::string(options));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(magic(path("s.tif")), std::string("II+\0", 4));
            EXPECT_TRUE(pages_hold(path("s.tif"), p, 16, 1, 3));
            if (tifffile) {
                std::map<std::string, std::string> said = tifffile_says(*this, "s.tif");
                EXPECT_EQ(said["bigtiff"], "True");
                EXPECT_EQ(said["pages"], std::string(kind) == "gray12" ? "3" : "9")
                    << "colour at 16 bits: a page a channel";
                EXPECT_EQ(said["compression"], std::string(options) == "--level 0" ? "1" : "8");
            }
        }
        ASSERT_EQ(run("export m.cine --force --depth 16 --frames 2 --bigtiff -o f.tif").status, 0);
        EXPECT_EQ(magic(path("f.tif")), std::string("II+\0", 4));
        EXPECT_TRUE(pages_hold(path("f.tif"), p, 16, 2, 2));
    }
    if (!tifffile)
        GTEST_SKIP() << "libtiff read them; tifffile did not (Debian's python3-tifffile is not installed)";
}

TEST_F(tool, PredictorAndBigtiffAreForTiffOnly)
{
    write("m.cine", sized("gray12", 8, 4, 2));
    for (const char *flag : {"--predictor", "--bigtiff"}) {
        result r = run("export m.cine --frames 0 -o f.png " + std::string(flag));
        EXPECT_EQ(r.status, 2) << flag;
        EXPECT_TRUE(contains(r.err, std::string(flag) + " is for TIFF")) << r.err;
        r = run("export m.cine -o v.mp4 " + std::string(flag));
        EXPECT_EQ(r.status, 2) << flag;
        EXPECT_TRUE(contains(r.err, std::string(flag) + " is for image files, not video")) << r.err;
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"});
}

/*
 * Past the limit (lowered for the test by HIX_TEST_TIFF_CLASSIC_LIMIT to
 * three frames of 64x32 at 16 bits, the end of classic TIFF then a
 * sixteenth further): a stack that compresses to fit stays classic TIFF,
 * without a word; one that does not (noise) is written again, as ImageJ's
 * layout for large stacks by default, one directory and the pages behind
 * it, which tifffile reads as every frame, or as BigTIFF with --level; and
 * --bigtiff or --level 0 are written so at once.
 */
TEST_F(tool, PastTheLimitAStackStaysClassicWhileItFits)
{
    NEEDS_TIFF();
    const std::string lowered = "HIX_TEST_TIFF_CLASSIC_LIMIT=" + std::to_string(64 * 32 * 2 * 3);
    const mw::params p = sized("gray12", 64, 32, 6);
    write("flat.cine", p, [](uint32_t, int32_t, int32_t, int) { return uint16_t{700}; });
    write("m.cine", p, noise12);
    /* Frames 0 to 2 are the limit; all six pass it, and flat ones still fit. */
    for (const char *movie : {"m.cine", "flat.cine"}) {
        SCOPED_TRACE(movie);
        result r = run("export " + std::string(movie) + " --frames 0-2 --stack --depth 16 --force -o at.tif", lowered);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(magic(path("at.tif")), std::string("II*\0", 4));
        EXPECT_EQ(tags_of(path("at.tif")).size(), 3u);
        EXPECT_EQ(tags_of(path("at.tif"))[0].compression, COMPRESSION_ADOBE_DEFLATE);
    }
    result r = run("export flat.cine --stack --depth 16 -o flat.tif", lowered);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "it fits: nothing to say";
    EXPECT_EQ(magic(path("flat.tif")), std::string("II*\0", 4));
    EXPECT_EQ(tags_of(path("flat.tif")).size(), 6u);
    EXPECT_EQ(tags_of(path("flat.tif"))[0].compression, COMPRESSION_ADOBE_DEFLATE);

    r = run("export m.cine --stack --depth 16 -o large.tif", lowered);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "hix: large.tif: compressed, its 24576 bytes of samples pass the 13056 bytes classic TIFF holds "
                     "(lowered for a test), so it is written again uncompressed in ImageJ's own layout for large "
                     "stacks (--bigtiff keeps it compressed, as BigTIFF, which ImageJ 1.x does not open)\n");
    EXPECT_EQ(magic(path("large.tif")), std::string("II*\0", 4));
    const std::vector<page_tags> one = tags_of(path("large.tif"));
    ASSERT_EQ(one.size(), 1u) << "one directory";
    EXPECT_EQ(one[0].compression, COMPRESSION_NONE);
    EXPECT_EQ(fs::file_size(path("large.tif")),
              24576u + 8 + 2 + 12 * 11 + 4 + 6 +
                  std::string("ImageJ=1.11a\nimages=6\nframes=6\nfinterval=0.001\ntunit=sec\nmin=0.0\nmax=4095.0\n"
                              "loop=false\n")
                      .size() +
                  1);
    if (have_tifffile()) {
        const std::string script = "import sys, tifffile\n"
                                   "with tifffile.TiffFile(sys.argv[1]) as f:\n"
                                   "    s = f.series[0]\n"
                                   "    print(f.is_imagej, s.axes, 'x'.join(map(str, s.shape)))\n"
                                   "    s.asarray().astype('<u2').tofile(sys.argv[2])\n";
        std::ofstream(path("series.py")) << script;
        ASSERT_EQ(std::system(("cd " + quoted(dir.string()) +
                               " && /usr/bin/python3 series.py large.tif large.raw >said.txt 2>&1 </dev/null")
                                  .c_str()),
                  0)
            << slurp(path("said.txt"));
        EXPECT_EQ(slurp(path("said.txt")), "True TYX 6x32x64\n");
        const std::string raw = slurp(path("large.raw"));
        std::string want;
        for (uint32_t f = 0; f < 6; ++f)
            for (uint16_t v : tiff_image(p, f, 16).samples)
                want += std::string{static_cast<char>(v & 255), static_cast<char>(v >> 8)};
        EXPECT_TRUE(raw == want) << "tifffile reads every frame's samples";
    }

    /* Compression asked for: written again as BigTIFF, said; --bigtiff: BigTIFF at once, nothing to say. */
    r = run("export m.cine --stack --depth 16 --level 6 -o big.tif", lowered);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "so it is written again as BigTIFF, which ImageJ 1.x does not open")) << r.err;
    EXPECT_EQ(magic(path("big.tif")), std::string("II+\0", 4));
    EXPECT_EQ(tags_of(path("big.tif"))[0].compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_TRUE(pages_hold(path("big.tif"), p, 16, 0, 5));
    r = run("export m.cine --stack --depth 16 --bigtiff --level 6 -o big2.tif", lowered);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(slurp(path("big2.tif")) == slurp(path("big.tif"))) << "the same file, written at once";
    /* --level 0: ImageJ's layout at once, without a note (nothing asked for is given up). */
    r = run("export m.cine --stack --depth 16 --level 0 -o plain.tif", lowered);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(slurp(path("plain.tif")) == slurp(path("large.tif"))) << "the same file, written at once";
}

/*
 * A gray12 movie of frames 4096x2048 (16 MiB of samples at 16 bits), its
 * samples left as holes: 240 frames are 0xF0000000 bytes, the most that
 * classic TIFF is sure to hold compressed; past them, a stack is still
 * written so while it fits, as these zeros do.
 */
std::string sparse_movie(tool &t, uint32_t frames)
{
    mw::params p = sized("gray12", 4096, 2048, frames);
    mw::movie m = mw::build_head(p);
    const uint64_t block = mw::frame_block_size(p), first = m.table_offset + 8ull * frames;
    std::vector<uint8_t> table;
    for (uint32_t f = 0; f < frames; ++f) {
        mw::put_u64(table, 8ull * f, first + f * block);
        std::vector<uint8_t> head(8);
        mw::put_u32(head, 0, 8);
        mw::put_u32(head, 4, static_cast<uint32_t>(block - 8));
        m.chunks.push_back({first + f * block, head});
    }
    m.chunks.push_back({m.table_offset, table});
    m.chunks.push_back({first + frames * block - 1, {0}});
    const std::string path = t.path("big.cine");
    EXPECT_TRUE(mw::write_file(path, m));
    return path;
}

TEST_F(tool, StacksPastTheClassicLimitStayCompressedWhileTheyFit)
{
    NEEDS_TIFF();
    sparse_movie(*this, 241);
    /* At the limit: classic TIFF, compressed, and not a word. */
    result r = run("export big.cine --frames 0-239 --stack --depth 16 -j 4 -o at.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(magic(path("at.tif")), std::string("II*\0", 4));
    EXPECT_LT(fs::file_size(path("at.tif")), 64u << 20) << "compressed";
    EXPECT_EQ(tags_of(path("at.tif")).size(), 240u);
    fs::remove(path("at.tif"));

    /* One frame past it: still classic TIFF and compressed, since it fits, and read so by tifffile. */
    r = run("export big.cine --stack --depth 16 -j 4 -o past.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(magic(path("past.tif")), std::string("II*\0", 4));
    EXPECT_LT(fs::file_size(path("past.tif")), 64u << 20) << "compressed";
    const std::vector<page_tags> tags = tags_of(path("past.tif"));
    ASSERT_EQ(tags.size(), 241u);
    EXPECT_EQ(tags[240].compression, COMPRESSION_ADOBE_DEFLATE);
    if (have_tifffile()) {
        std::map<std::string, std::string> said = tifffile_says(*this, "past.tif");
        EXPECT_EQ(said["bigtiff"], "False");
        EXPECT_EQ(said["pages"], "241");
        EXPECT_EQ(said["compression"], "8");
        EXPECT_EQ(said["shape"], "2048x4096");
        EXPECT_EQ(said["max0"], "0");
        EXPECT_EQ(said["max-1"], "0");
    }
    fs::remove(path("past.tif"));

    /* --bigtiff: BigTIFF at any size. */
    r = run("export big.cine --stack --depth 16 -j 4 --bigtiff --level 1 -o big.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(magic(path("big.tif")), std::string("II+\0", 4));
    EXPECT_EQ(tags_of(path("big.tif")).size(), 241u);
}

} // namespace
