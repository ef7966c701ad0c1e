/* `hix sheet`, run as a user runs it: contact sheets, their tiles and labels. */
#include "tool_harness.h"

namespace {

using namespace tool_harness;

/* Frames of distinct uniform colours: each tile's colour says which frame it shows. */
TEST_F(tool, SheetTilesShowTheirFramesInOrder)
{
    mw::params p = sized("rgb24", 320, 80, 9);
    /* Stored blue, green, red; frame 4 a one-pixel checkerboard of 0 and 200. */
    auto sample = [](uint32_t f, int32_t y, int32_t x, int c) -> uint16_t {
        if (f == 4)
            return (x + y) % 2 ? 200 : 0;
        return static_cast<uint16_t>(10 + 5 * f + 50 * c);
    };
    write("m.cine", p, sample);
    struct colour_count {
        std::map<std::vector<uint16_t>, size_t> n;
        size_t of(uint16_t r, uint16_t g, uint16_t b) const
        {
            auto it = n.find({r, g, b});
            return it == n.end() ? 0 : it->second;
        }
    };
    auto count_colours = [&](const std::string &name, decoded &img) {
        colour_count c;
        EXPECT_TRUE(read_png(path(name), img));
        EXPECT_EQ(img.channels, 3);
        for (size_t i = 0; i + 2 < img.samples.size(); i += 3)
            ++c.n[{img.samples[i], img.samples[i + 1], img.samples[i + 2]}];
        return c;
    };
    ASSERT_EQ(run("sheet m.cine -o sheet.png --count 5 --columns 2").status, 0);
    decoded img;
    colour_count c = count_colours("sheet.png", img);
    /* Frames 0, 2, 4, 6 and 8, thumbnails of 160 x 40, red from the third stored sample. */
    for (uint32_t f : {0u, 2u, 6u, 8u}) {
        const uint16_t b = static_cast<uint16_t>(10 + 5 * f), g = static_cast<uint16_t>(b + 50),
                       r = static_cast<uint16_t>(b + 100);
        EXPECT_EQ(c.of(r, g, b), 160u * 40) << "frame " << f;
        EXPECT_EQ(c.of(b, g, r), 0u) << "frame " << f << " with red and blue swapped";
    }
    for (uint32_t f : {1u, 3u, 5u, 7u})
        EXPECT_EQ(c.of(static_cast<uint16_t>(110 + 5 * f), static_cast<uint16_t>(60 + 5 * f),
                       static_cast<uint16_t>(10 + 5 * f)),
                  0u)
            << "frame " << f << " is not on the sheet";
    EXPECT_EQ(c.of(100, 100, 100), 160u * 40) << "each thumbnail pixel is the mean of the 2 x 2 it covers";

    /* Where each frame's tile is: row by row, two to a row. */
    auto where = [&](uint16_t r, uint16_t g, uint16_t b, uint32_t &x, uint32_t &y) {
        for (size_t i = 0; i + 2 < img.samples.size(); i += 3)
            if (img.samples[i] == r && img.samples[i + 1] == g && img.samples[i + 2] == b) {
                x = static_cast<uint32_t>(i / 3 % img.width);
                y = static_cast<uint32_t>(i / 3 / img.width);
                return;
            }
    };
    uint32_t x0 = 0, y0 = 0, x2 = 0, y2 = 0, x6 = 0, y6 = 0;
    where(110, 60, 10, x0, y0);
    where(120, 70, 20, x2, y2);
    where(140, 90, 40, x6, y6);
    EXPECT_EQ(y0, y2);
    EXPECT_LT(x0, x2);
    EXPECT_GT(y6, y0);
    EXPECT_EQ(x6, x2);

    /* Each tile is labelled in the rows below it with its frame number: labels differ where the numbers do. */
    auto label = [&](uint32_t x, uint32_t y) {
        std::vector<uint16_t> pixels;
        for (uint32_t j = y + 40; j < y + 40 + 8 && j < img.height; ++j)
            for (uint32_t i = x; i < x + 40; ++i)
                pixels.push_back(img.samples[(size_t{j} * img.width + i) * 3]);
        return pixels;
    };
    const std::vector<uint16_t> label0 = label(x0, y0), label2 = label(x2, y2), label6 = label(x6, y6);
    EXPECT_GT(std::count_if(label0.begin(), label0.end(), [](uint16_t v) { return v > 200; }), 0)
        << "frame 0 has a label";
    EXPECT_NE(label0, label2);
    EXPECT_NE(label2, label6);

    /* In the stored order, blue first; and smaller thumbnails. */
    ASSERT_EQ(run("sheet m.cine -o rgb.png --count 5 --columns 2 --order bgr --thumb 100").status, 0);
    c = count_colours("rgb.png", img);
    EXPECT_EQ(c.of(10, 60, 110), 100u * 25);
    EXPECT_EQ(c.of(110, 60, 10), 0u);
}

TEST_F(tool, SheetLevelsAutoStretchesADimMovie)
{
    /* Stored values 45 to 381 of 12 bits: delivered as 2 to 23. */
    mw::params p = sized("gray12", 64, 32, 9);
    write("dim.cine", p, [](uint32_t f, int32_t, int32_t, int) { return static_cast<uint16_t>(45 + 42 * f); });
    for (bool stretch : {false, true}) {
        SCOPED_TRACE(stretch ? "auto" : "delivered");
        ASSERT_EQ(
            run(std::string("sheet dim.cine --force -o s.png --count 9") + (stretch ? " --levels auto" : "")).status,
            0);
        decoded img;
        ASSERT_TRUE(read_png(path("s.png"), img));
        std::map<uint16_t, size_t> grays;
        for (size_t i = 0; i + 2 < img.samples.size(); i += 3)
            if (img.samples[i] == img.samples[i + 1] && img.samples[i] == img.samples[i + 2])
                ++grays[img.samples[i]];
        for (uint32_t f = 0; f < 9; ++f) {
            const int v = 45 + 42 * f;
            const uint16_t want = static_cast<uint16_t>(stretch ? std::lround((v - 45) * 255.0 / 336) : v >> 4);
            EXPECT_GE(grays[want], 64u * 32) << "frame " << f << " as " << want;
        }
    }
}

TEST_F(tool, SheetCrossesOutDamagedFramesWhenAsked)
{
    mw::params p = sized("rgb24", 80, 80, 4);
    write_damaged("m.cine", p, {1}, [](uint32_t, int32_t, int32_t, int) { return uint16_t{90}; });
    result r = run("sheet m.cine -o s.png --skip-damaged");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "hix: m.cine: frame 1: damaged frame block: it lies outside the file or its annotation size is below 8\n"
              "hix: m.cine: crossed out 1 damaged frame of 4\n");
    decoded img;
    ASSERT_TRUE(read_png(path("s.png"), img));
    size_t good = 0, red = 0;
    for (size_t i = 0; i + 2 < img.samples.size(); i += 3) {
        good += img.samples[i] == 90 && img.samples[i + 1] == 90 && img.samples[i + 2] == 90;
        red += img.samples[i] > 200 && img.samples[i + 1] < 64 && img.samples[i + 2] < 64;
    }
    EXPECT_EQ(good, 3u * 80 * 80) << "the three other frames";
    EXPECT_GT(red, 80u) << "a cross over the damaged frame's tile";
}

/* 1,500 frames, each a colour of its own; 16 tiles show evenly spaced frames, each the nearest, the last one last. */
TEST_F(tool, SheetPicksEvenlySpacedFramesRoundedToTheNearest)
{
    mw::params p = sized("rgb24", 8, 8, 1500);
    /* Stored blue, green, red: red the frame's low byte, green its high byte, blue 7. */
    write("m.cine", p, [](uint32_t f, int32_t, int32_t, int c) -> uint16_t {
        return static_cast<uint16_t>(c == 2 ? f & 255 : c == 1 ? f >> 8 : 7);
    });
    ASSERT_EQ(run("sheet m.cine -o s.png --thumb 8").status, 0);
    decoded img;
    ASSERT_TRUE(read_png(path("s.png"), img));
    std::map<uint32_t, size_t> pixels;
    for (size_t i = 0; i + 2 < img.samples.size(); i += 3)
        if (img.samples[i + 2] == 7)
            ++pixels[img.samples[i] | img.samples[i + 1] << 8];
    std::vector<uint32_t> shown;
    for (const auto &f : pixels)
        if (f.second == 64)
            shown.push_back(f.first);
    /* k x 1499 / 15 to the nearest: 0, 100, ... 700, then 799 (799.47), ... 1399, and 1499. */
    std::vector<uint32_t> want;
    for (int k = 0; k < 16; ++k)
        want.push_back(static_cast<uint32_t>(std::lround(k * 1499.0 / 15)));
    EXPECT_EQ(shown, want);
    EXPECT_EQ(shown.at(7), 700u);
    EXPECT_EQ(shown.at(8), 799u) << "nearest, not truncated to 799 by luck: 799.47";
    EXPECT_EQ(shown.at(1), 100u) << "99.93 to the nearest";
}

/* Labels by number differ from labels by index only where frame 0 is not number 0, and only in the labels. */
TEST_F(tool, SheetLabelsFramesByNumberWhenAsked)
{
    mw::params p = sized("rgb24", 64, 64, 4);
    auto sample = [](uint32_t f, int32_t, int32_t, int c) { return static_cast<uint16_t>(30 + 40 * f + 5 * c); };
    auto sheet = [&](int32_t first, const char *by) {
        p.first_image_number = first;
        write("m.cine", p, sample);
        EXPECT_EQ(run(std::string("sheet m.cine --force -o s.png --count 4 --by ") + by).status, 0);
        decoded img;
        EXPECT_TRUE(read_png(path("s.png"), img));
        return img;
    };
    const decoded by_index = sheet(-12, "index");
    EXPECT_EQ(sheet(0, "number").samples, by_index.samples) << "frame 0 is number 0: the same sheet";
    const decoded by_number = sheet(-12, "number");
    ASSERT_EQ(by_number.samples.size(), by_index.samples.size());
    size_t differ = 0, in_tiles = 0;
    for (size_t i = 0; i + 2 < by_index.samples.size(); i += 3) {
        const bool tile = by_index.samples[i + 1] == by_index.samples[i] + 5; /* a frame's colour */
        if (by_index.samples[i] != by_number.samples[i]) {
            ++differ;
            in_tiles += tile;
        }
    }
    EXPECT_GT(differ, 0u) << "labels -12 to -9 are not 0 to 3";
    EXPECT_EQ(in_tiles, 0u);
}

/* A thumbnail 8 pixels wide holds two digits: the cell widens to the label, never cuts 1000 and 1001 to "10". */
TEST_F(tool, SheetLabelsAreNeverCutShort)
{
    mw::params p = sized("gray8", 8, 160, 2);
    p.first_image_number = 1000;
    write("m.cine", p, [](uint32_t, int32_t x, int32_t y, int) { return static_cast<uint16_t>(x * y); });
    ASSERT_EQ(run("sheet m.cine -o s.png --columns 1 --by number").status, 0);
    decoded img;
    ASSERT_TRUE(read_png(path("s.png"), img));
    ASSERT_GT(img.height, 4u);
    /* One tile a row, each a cell and a gap high after the first gap: the second against the first. */
    const size_t row = img.width * 3, cell = (img.height - 4) / 2 * row;
    size_t differ = 0;
    for (size_t i = 0; i < cell; ++i)
        differ += img.samples[i] != img.samples[cell + i];
    EXPECT_GT(differ, 0u) << "the labels of frames 1000 and 1001 are alike";
}

} // namespace
