/* Opening and describing movies: hix_open, hix_info, hix_close. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "refusal_cases.h"
#include "test_support.h"

using namespace test_support;

namespace {

/* What hix_info reports for each stored kind. */
struct reported {
    // The key that row_for matches against the name of a stored kind.
    const char *kind;
    // The four values are independent: rgb48 has 36 significant bits per pixel, is shown as 24 and
    // takes 3 bytes, while raw48 is also shown as 24 but takes 6.
    int32_t pixel_bits, display_bits, out_pixel_bytes, compression;
};

const reported reported_kinds[] = {
    {"gray8", 8, 8, 1, 0},
    {"gray10", 10, 8, 1, 0},
    {"gray12", 12, 8, 1, 0},
    {"gray12-range0", 12, 8, 1, 0},
    {"gray14", 14, 8, 1, 0},
    {"gray16", 16, 8, 1, 0},
    {"rgb24", 24, 24, 3, 0},
    {"rgb48", 36, 24, 3, 0},
    {"raw8", 8, 24, 1, 3},
    {"raw12", 12, 24, 1, 3},
    {"raw48", 48, 24, 6, 3},
    {"code3-gray8", 8, 8, 1, 3},
    {"code3-gray16", 10, 8, 1, 3},
    {"code3-rgb24", 24, 24, 3, 3},
    /* Other bit counts as stored: (B + 7) / 8 bytes, display_bits 8 times that but for raw mosaics. */
    {"bits12", 12, 16, 2, 0},
    {"bits32", 32, 32, 4, 0},
    {"raw-bits12", 12, 24, 2, 2},
    {"code3-rgb48", 48, 48, 6, 3},
};

TEST(Open, ReportsEachStoredKind)
{
    for (const mw::stored_kind &kind : every_kind()) {
        SCOPED_TRACE(kind.name);
        // Looked up by name, so the order of the table is free, but a kind added to every_kind
        // needs a row here or the test stops at the assertion below.
        const reported *want = row_for(reported_kinds, kind.name);
        ASSERT_NE(want, nullptr) << "no expectation for this kind";
        mw::params p(kind);
        p.width = 5;
        p.height = 3;
        p.frame_count = 2;
        movie_file f(p);
        movie_info info{};
        ASSERT_EQ(get_info(f.c_str(), info), 1);
        EXPECT_EQ(info.width, 5);
        EXPECT_EQ(info.height, 3);
        EXPECT_EQ(info.pixel_bits, want->pixel_bits);
        EXPECT_EQ(info.display_bits, want->display_bits);
        EXPECT_EQ(info.out_pixel_bytes, want->out_pixel_bytes);
        EXPECT_EQ(info.compression, want->compression);
        EXPECT_EQ(info.frame_count, 2);
    }
}

TEST(Open, ReportsTheFilterCodeAndRangeAsStored)
{
    /* Kinds with another colour filter code or sample range than the catalogue gives them. */
    const struct {
        const char *name, *kind;
        uint32_t cfa_code, clr_important;
        // For the raw rows the expected compression is the low byte of the filter code plus one: 1
        // gives 2, 255 gives 256, and 0x103 gives 3 + 1 = 4. The storage code 3 row expects 3
        // although its filter code is 0.
        int32_t pixel_bits, compression;
    } cases[] = {
        {"raw8, filter code 1", "raw8", 1, 0, 8, 2},
        {"raw 16-bit, filter code 3", "raw12", 3, 4096, 12, 4},
        {"raw 16-bit, range 1024", "raw12", 2, 1024, 10, 3},
        {"raw 16-bit, filter code 255", "raw12", 255, 0, 12, 256},
        {"raw8, filter code bytes 03 01 00 00", "raw8", 0x103, 0, 8, 4},
        {"storage code 3, 16-bit range 16384", "code3-gray16", 0, 16384, 14, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const mw::stored_kind *kind = mw::find_kind(c.kind);
        ASSERT_NE(kind, nullptr);
        mw::params p(*kind);
        // Both fields replace what the kind set, so this has to come after p is built from it and
        // before movie_file writes the movie.
        p.cfa_code = c.cfa_code;
        p.clr_important = c.clr_important;
        movie_file f(p);
        movie_info info{};
        ASSERT_EQ(get_info(f.c_str(), info), 1);
        EXPECT_EQ(info.pixel_bits, c.pixel_bits);
        EXPECT_EQ(info.compression, c.compression);
    }
}

TEST(Open, ReportsCameraSettings)
{
    mw::params p;
    // Must come back as 65535; sign extension from 16 bits would give -1.
    p.frame_rate = 0xFFFF;
    p.brightness = -7;
    p.contrast = 123456;
    p.gamma = INT32_MIN;
    mw::movie m = mw::build(p);
    /* Saturation is the signed 16-bit value at 747; the bytes after it do not count. */
    std::vector<uint8_t> &setup = m.setup();
    // FF FF is -1 as a signed 16-bit value. Were four little-endian bytes read instead, 12 34
    // would join in and give 0x3412FFFF.
    setup[747] = 0xFF;
    setup[748] = 0xFF;
    setup[749] = 0x12;
    setup[750] = 0x34;
    movie_file f(m);
    movie_info info{};
    ASSERT_EQ(get_info(f.c_str(), info), 1);
    EXPECT_EQ(info.frame_rate, 65535);
    EXPECT_EQ(info.saturation, -1);
    EXPECT_EQ(info.brightness, -7);
    EXPECT_EQ(info.contrast, 123456);
    EXPECT_EQ(info.gamma, INT32_MIN);
}

TEST(Open, AcceptsHeaderSizesFrom36Up)
{
    // Covers the smallest accepted size, one that is no multiple of four and the largest a
    // uint16_t can state. Frame 0 is read as well, because a header size taken wrongly could still
    // let the open succeed.
    for (uint16_t size : {36, 40, 44, 45, 1000, 65535}) {
        SCOPED_TRACE(size);
        mw::params p;
        p.header_size = size;
        p.bitmap_offset = 2000; /* clear of the longest header */
        movie_file f(p);
        hix_movie *m = hix_open(f.c_str());
        ASSERT_NE(m, nullptr);
        std::vector<uint8_t> frame(frame_bytes(p));
        EXPECT_EQ(hix_read(m, frame.data(), nullptr), 1);
        EXPECT_EQ(frame, expected_frame(p, 0));
        hix_close(m);
    }
}

TEST(Open, SameFileTwiceGivesIndependentHandles)
{
    mw::params p;
    p.frame_count = 3;
    movie_file f(p);
    hix_movie *a = hix_open(f.c_str());
    hix_movie *b = hix_open(f.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> frame(frame_bytes(p));
    // Only a is moved. The first read from b must still give frame 0, which shows that the read
    // position belongs to the handle and not to the file.
    ASSERT_EQ(hix_seek(a, 2), 1);
    ASSERT_EQ(hix_read(a, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 2));
    ASSERT_EQ(hix_read(b, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 0));
    hix_close(a);
    hix_close(b);
}

/* A file that must be refused: hix_open gives null, hix_info 0, and nothing stays open. */
TEST(Open, RefusesDamagedAndUnsupportedFiles)
{
    for (size_t i = 0; i < refusal_cases::refusal_count; ++i) {
        const refusal_cases::refusal &r = refusal_cases::refusals[i];
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bytes = r.make();
        movie_file f(bytes);
        // Counted once the file is written, so a difference at the end of the round can only come
        // from the two refused calls.
        int descriptors = open_descriptor_count();
        EXPECT_EQ(hix_open(f.c_str()), nullptr);
        movie_info info;
        // A fill other than zero, so that an output cleared to 0 on failure shows up in the
        // comparison as well.
        std::memset(&info, 0x5A, sizeof info);
        movie_info before = info;
        EXPECT_EQ(get_info(f.c_str(), info), 0);
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "hix_info wrote an output";
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

TEST(Open, RefusesPathsThatAreNotMovieFiles)
{
    temp_file missing("missing.cine");
    // One count covers all three refusals below, so a descriptor left open by any of them makes
    // the last check fail.
    int descriptors = open_descriptor_count();
    EXPECT_EQ(hix_open(missing.c_str()), nullptr);
    EXPECT_EQ(hix_open(::testing::TempDir().c_str()), nullptr); /* a folder */
    EXPECT_EQ(hix_open(""), nullptr);
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST(Open, EmptyMovieAndEmptyFramesAreValid)
{
    struct {
        const char *name;
        uint32_t frames;
        // With 1 << 30 pixels across, a row of just two bytes per pixel reaches 2^31 and overflows
        // int32_t, yet the movie is valid since it has no rows.
        int32_t width, height;
    } cases[] = {
        {"no frames", 0, 4, 3},       {"zero width", 2, 0, 3},       {"zero height", 2, 4, 0},
        {"negative width", 2, -5, 3}, {"negative height", 2, 4, -3}, {"huge width, no rows", 1, 1 << 30, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mw::params p;
        p.frame_count = c.frames;
        p.width = c.width;
        p.height = c.height;
        movie_file f(p);
        movie_info info{};
        ASSERT_EQ(get_info(f.c_str(), info), 1);
        EXPECT_EQ(info.frame_count, static_cast<int32_t>(c.frames));
        // Sizes are reported with their sign as stored: -5 stays -5 and is not clamped to 0.
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
    }
}

TEST(Open, NullArgumentsAreRefusedWithoutWriting)
{
    mw::params p;
    movie_file f(p);
    EXPECT_EQ(hix_open(nullptr), nullptr);
    // There is no result to check; the test passes this point if closing null simply returns.
    hix_close(nullptr);

    // Round 0 leaves out the path and rounds 1 to 12 one output each, so exactly one argument is
    // null at a time.
    for (int missing = 0; missing < 13; ++missing) {
        SCOPED_TRACE(missing);
        int32_t out[12];
        for (int32_t &v : out)
            v = 0x5A5A;
        int32_t *o[12];
        // The index is shifted by one because 0 stands for the path: round 4 makes o[3] null and
        // keeps the other eleven pointers valid.
        for (int i = 0; i < 12; ++i)
            o[i] = missing == i + 1 ? nullptr : &out[i];
        const char *path = missing == 0 ? nullptr : f.c_str();
        EXPECT_EQ(hix_info(path, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11]), 0);
        // The outputs with valid pointers must be untouched too, so hix_info has to check every
        // argument before it stores the first value.
        for (int32_t v : out)
            EXPECT_EQ(v, 0x5A5A);
    }
}

} // namespace
