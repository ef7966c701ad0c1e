/* The hix command-line tool, run as a user runs it. */
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

struct result {
    int status;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* A folder of its own for each test. */
class tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / (std::string("hix-tool-") + t->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    result run(const std::string &arguments)
    {
        const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
        const std::string command = "cd '" + dir.string() + "' && '" HIX_TOOL "' " + arguments + " >'" + out +
                                    "' 2>'" + err + "' </dev/null";
        int raw = std::system(command.c_str());
        result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    std::string write(const std::string &name, const mw::params &p)
    {
        std::string path = (dir / name).string();
        EXPECT_TRUE(mw::write_file(path, mw::build(p)));
        return path;
    }

    std::vector<std::string> listing()
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

struct png_image {
    uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = -1;
    std::vector<uint8_t> bytes;
};

bool read_png(const std::string &path, png_image &img)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    img.bit_depth = png_get_bit_depth(png, info);
    img.color_type = png_get_color_type(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    img.bytes.resize(stride * img.height);
    for (uint32_t y = 0; y < img.height; ++y)
        png_read_row(png, img.bytes.data() + y * stride, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

/* The frame as the library delivers it. */
std::vector<uint8_t> library_frame(const std::string &path, size_t bytes, int32_t index)
{
    hix_movie *m = hix_open(path.c_str());
    std::vector<uint8_t> frame(bytes), palette(768);
    EXPECT_TRUE(m && hix_seek(m, index) && hix_read(m, frame.data(), palette.data()));
    hix_close(m);
    return frame;
}

/* What a PNG of that frame must hold: gray as is, colour as RGB, 16-bit big-endian. */
std::vector<uint8_t> png_bytes_of(const std::vector<uint8_t> &frame, int out_pixel_bytes, bool stored_bgr)
{
    std::vector<uint8_t> out(frame.size());
    if (out_pixel_bytes == 1)
        return frame;
    for (size_t i = 0; i < frame.size(); i += static_cast<size_t>(out_pixel_bytes))
        for (int c = 0; c < 3; ++c) {
            int from = stored_bgr ? 2 - c : c;
            if (out_pixel_bytes == 3) {
                out[i + static_cast<size_t>(c)] = frame[i + static_cast<size_t>(from)];
            } else {
                out[i + 2 * static_cast<size_t>(c)] = frame[i + 2 * static_cast<size_t>(from) + 1];
                out[i + 2 * static_cast<size_t>(c) + 1] = frame[i + 2 * static_cast<size_t>(from)];
            }
        }
    return out;
}

TEST_F(tool, InfoShowsPropertiesAndWhatFollowsFromThem)
{
    struct {
        uint16_t compression, bits;
        uint32_t range, cfa;
        const char *format;
    } cases[] = {
        {0, 8, 0, 0, "8-bit gray"},
        {0, 16, 4096, 0, "12-bit gray delivered as 8-bit"},
        {0, 24, 0, 0, "8-bit colour (blue, green, red)"},
        {0, 48, 0, 0, "12-bit colour delivered as 8-bit (blue, green, red)"},
        {2, 16, 4096, 3, "raw colour mosaic, 12-bit samples delivered as 8-bit, filter code 3 (compression 4)"},
        {2, 48, 0, 1, "raw colour mosaic, three 16-bit samples a pixel, filter code 1 (compression 2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        mw::params p;
        p.compression = c.compression;
        p.bit_count = c.bits;
        p.clr_important = c.range;
        p.cfa_code = c.cfa;
        p.width = 10;
        p.height = 6;
        p.frame_count = 25;
        p.frame_rate = 100;
        p.saturation = -2;
        write("m.cine", p);
        result r = run("info m.cine");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("m.cine\n"), std::string::npos);
        EXPECT_NE(r.out.find("  width            10\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  frame_count      25\n"), std::string::npos);
        EXPECT_NE(r.out.find("  saturation       -2\n"), std::string::npos);
        EXPECT_NE(r.out.find("  format           " + std::string(c.format) + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  duration         0.250 s\n"), std::string::npos);
        const long bytes = 60L * mw::delivered_pixel_bytes(c.bits, c.compression);
        EXPECT_NE(r.out.find("  frame_bytes      " + std::to_string(bytes) + "\n"), std::string::npos);
    }
}

TEST_F(tool, InfoJsonHasTheTwelveNamesAndDerivedValues)
{
    mw::params p;
    p.bit_count = 16;
    p.clr_important = 1024;
    p.width = 7;
    p.height = 3;
    p.frame_count = 4;
    p.frame_rate = 0;
    p.gamma = -5;
    write("a.cine", p);
    write("b \"q\".cine", p);
    result one = run("info --json a.cine");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(one.out.front(), '{');
    const char *keys[][2] = {{"width", "7"},       {"height", "3"},          {"pixel_bits", "10"},
                             {"display_bits", "8"}, {"out_pixel_bytes", "1"}, {"compression", "0"},
                             {"frame_count", "4"},  {"frame_rate", "0"},      {"saturation", "0"},
                             {"gamma", "-5"},       {"brightness", "0"},      {"contrast", "0"},
                             {"frame_bytes", "21"}, {"duration_seconds", "null"}};
    for (const auto &k : keys)
        EXPECT_NE(one.out.find("\"" + std::string(k[0]) + "\": " + k[1]), std::string::npos) << k[0] << "\n" << one.out;
    EXPECT_NE(one.out.find("\"path\": \"a.cine\""), std::string::npos);
    EXPECT_NE(one.out.find("\"format\": \"10-bit gray delivered as 8-bit\""), std::string::npos);

    result two = run("info --json a.cine 'b \"q\".cine'");
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.out.front(), '[');
    EXPECT_NE(two.out.find("\"path\": \"b \\\"q\\\".cine\""), std::string::npos) << two.out;
    EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '{'), 2);
}

TEST_F(tool, ExportedPngsHoldTheDeliveredFrames)
{
    struct {
        const char *name;
        uint16_t compression, bits;
        const char *order;
        int color_type, depth;
    } cases[] = {
        {"gray12", 0, 16, "", PNG_COLOR_TYPE_GRAY, 8},
        {"gray8", 0, 8, "", PNG_COLOR_TYPE_GRAY, 8},
        {"rgb24 stored bgr", 0, 24, "", PNG_COLOR_TYPE_RGB, 8},
        {"rgb24 stored rgb", 0, 24, "--order rgb", PNG_COLOR_TYPE_RGB, 8},
        {"rgb48", 0, 48, "", PNG_COLOR_TYPE_RGB, 8},
        {"raw8 mosaic", 2, 8, "", PNG_COLOR_TYPE_GRAY, 8},
        {"raw48", 2, 48, "", PNG_COLOR_TYPE_RGB, 16},
        {"raw48 stored rgb", 2, 48, "--order=rgb", PNG_COLOR_TYPE_RGB, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mw::params p;
        p.compression = c.compression;
        p.cfa_code = 2;
        p.bit_count = c.bits;
        p.clr_important = 4096;
        p.width = 9;
        p.height = 5;
        p.frame_count = 3;
        std::string movie = write("m.cine", p);
        result r = run("export m.cine --force -o 'out-%02d.png' " + std::string(c.order));
        ASSERT_EQ(r.status, 0) << r.err;
        const int opb = mw::delivered_pixel_bytes(c.bits, c.compression);
        for (int32_t f = 0; f < 3; ++f) {
            png_image img;
            ASSERT_TRUE(read_png((dir / ("out-0" + std::to_string(f) + ".png")).string(), img));
            EXPECT_EQ(img.width, 9u);
            EXPECT_EQ(img.height, 5u);
            EXPECT_EQ(img.color_type, c.color_type);
            EXPECT_EQ(img.bit_depth, c.depth);
            EXPECT_EQ(img.bytes, png_bytes_of(library_frame(movie, frame_bytes(p), f), opb, std::string(c.order).empty()))
                << "frame " << f;
        }
    }
}

TEST_F(tool, ExportDefaultsToEveryFrameNamedAfterTheFile)
{
    mw::params p;
    p.frame_count = 2;
    write("clip.cine", p);
    result r = run("export clip.cine --frames 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"clip.cine", "clip.cine-000001.png"}));
    r = run("export clip.cine");
    ASSERT_EQ(r.status, 1) << "frame 1 exists already";
    r = run("export clip.cine --force");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"clip.cine", "clip.cine-000000.png", "clip.cine-000001.png"}));
}

TEST_F(tool, BadInputIsNamedWithANonZeroStatus)
{
    mw::params p;
    p.frame_count = 4;
    write("m.cine", p);
    std::ofstream((dir / "text.txt").string()) << "hello";
    struct {
        const char *args;
        int status;
        const char *message;
    } cases[] = {
        {"info text.txt", 1, "hix: text.txt: not a Cine movie"},
        {"info missing.cine", 1, "hix: missing.cine: No such file or directory"},
        {"info m.cine missing.cine", 1, "hix: missing.cine:"},
        {"export m.cine --frames 2-9", 1, "hix: m.cine: frames 2-9 are outside the movie, which has 4 frames"},
        {"export m.cine --frames 4", 1, "outside the movie"},
        {"export m.cine --frames 3-1", 2, "--frames takes N, A-B"},
        {"export m.cine --frames x", 2, "--frames takes N, A-B"},
        {"export m.cine -o 'a%s.png'", 2, "one %d"},
        {"export m.cine -o same.png", 2, "several frames need a %d"},
        {"export m.cine --frames 1 -o no/such/dir/f.png", 1, "hix: no/such/dir/f.png: No such file or directory"},
        {"export text.txt", 1, "hix: text.txt: not a Cine movie"},
        {"sheet m.cine", 2, "needs a FILE and -o"},
        {"sample s.cine --format gray9", 2, "unknown format \"gray9\""},
        {"sample s.cine --size 0x10", 2, "--size takes WxH"},
        {"frobnicate", 2, "unknown command \"frobnicate\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"m.cine", "text.txt"})) << "nothing was left behind";
}

TEST_F(tool, NothingIsOverwrittenWithoutForce)
{
    mw::params p;
    write("m.cine", p);
    std::ofstream((dir / "f.png").string()) << "keep me";
    std::ofstream((dir / "s.cine").string()) << "keep me too";
    result r = run("export m.cine --frames 0 -o f.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hix: f.png: already exists (use --force to replace it)"), std::string::npos) << r.err;
    EXPECT_EQ(slurp((dir / "f.png").string()), "keep me");
    r = run("sample s.cine");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp((dir / "s.cine").string()), "keep me too");
    r = run("sheet m.cine -o f.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp((dir / "f.png").string()), "keep me");

    r = run("export m.cine --frames 0 -o f.png --force");
    EXPECT_EQ(r.status, 0) << r.err;
    png_image img;
    EXPECT_TRUE(read_png((dir / "f.png").string(), img));
    EXPECT_EQ(listing(), (std::vector<std::string>{"f.png", "m.cine", "s.cine"}));
}

TEST_F(tool, FailedExportLeavesNoPartialFile)
{
    /* Frame 2's block is damaged: frames 0 and 1 are written, frame 2 not at all. */
    mw::params p;
    p.frame_count = 4;
    mw::movie m = mw::build(p);
    std::vector<uint8_t> bytes = m.flat();
    mw::put_u32(bytes, m.frame_offsets[2], 3);
    ASSERT_TRUE(mw::write_file((dir / "m.cine").string(), bytes));
    result r = run("export m.cine -o 'f%d.png'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hix: m.cine: frame 2 is damaged or missing"), std::string::npos) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"f0.png", "f1.png", "m.cine"}));
}

TEST_F(tool, ProgressShowsOnATerminalOnly)
{
    mw::params p;
    p.frame_count = 6;
    write("m.cine", p);
    result plain = run("export m.cine -o 'a%d.png'");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "") << "no progress when standard error is not a terminal";
    /* script(1) gives the tool a terminal; what it shows lands in the typescript. */
    const std::string typescript = (dir / "typescript").string();
    const std::string command = "cd '" + dir.string() + "' && script -qec \"'" HIX_TOOL "' export m.cine -o 'b%d.png'\" '" +
                                typescript + "' >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = slurp(typescript);
    EXPECT_NE(shown.find("6/6 frames"), std::string::npos) << shown;
    EXPECT_NE(shown.find("frames/s"), std::string::npos);
    EXPECT_NE(shown.find("s left"), std::string::npos);
}

TEST_F(tool, SampleWritesEachFormatForTheLibrary)
{
    struct {
        const char *name;
        int32_t pixel_bits, display_bits, out_pixel_bytes, compression;
    } cases[] = {
        {"gray8", 8, 8, 1, 0},   {"gray10", 10, 8, 1, 0}, {"gray12", 12, 8, 1, 0}, {"gray14", 14, 8, 1, 0},
        {"rgb24", 24, 24, 3, 0}, {"rgb48", 36, 24, 3, 0}, {"raw8", 8, 24, 1, 3},   {"raw12", 12, 24, 1, 3},
        {"raw48", 48, 24, 6, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        result r = run(std::string("sample s.cine --force --size 33x17 --frames 5 --format ") + c.name);
        ASSERT_EQ(r.status, 0) << r.err;
        movie_info info{};
        ASSERT_EQ(get_info((dir / "s.cine").c_str(), info), 1);
        EXPECT_EQ(info.width, 33);
        EXPECT_EQ(info.height, 17);
        EXPECT_EQ(info.frame_count, 5);
        EXPECT_EQ(info.pixel_bits, c.pixel_bits);
        EXPECT_EQ(info.display_bits, c.display_bits);
        EXPECT_EQ(info.out_pixel_bytes, c.out_pixel_bytes);
        EXPECT_EQ(info.compression, c.compression);
        /* the pattern moves: frames differ */
        const size_t bytes = 33u * 17u * static_cast<size_t>(c.out_pixel_bytes);
        EXPECT_NE(library_frame((dir / "s.cine").string(), bytes, 0), library_frame((dir / "s.cine").string(), bytes, 3));
    }
}

TEST_F(tool, SheetHoldsThumbnailsInColumns)
{
    mw::params p;
    p.bit_count = 24;
    p.width = 320;
    p.height = 80;
    p.frame_count = 9;
    write("m.cine", p);
    result r = run("sheet m.cine -o sheet.png --count 5 --columns 2");
    ASSERT_EQ(r.status, 0) << r.err;
    png_image img;
    ASSERT_TRUE(read_png((dir / "sheet.png").string(), img));
    /* thumbnails of 160 x 40, two to a row, three rows, 4-pixel gaps */
    EXPECT_EQ(img.width, 2u * 164 + 4);
    EXPECT_EQ(img.height, 3u * 44 + 4);
    EXPECT_EQ(img.color_type, PNG_COLOR_TYPE_RGB);
}

TEST_F(tool, HelpAndVersion)
{
    result r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.1.3\n");
    for (const char *c : {"--help", "info --help", "export --help", "sheet --help", "sample --help"}) {
        r = run(c);
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << c;
        EXPECT_TRUE(r.err.empty()) << c;
    }
    r = run("");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage"), std::string::npos);
}

} // namespace
