/* Delivering frames: hix_read and hix_seek. */
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

using namespace test_support;

namespace {

/* Opens a movie file and closes it with the test. */
class open_movie {
public:
    // Keeps whatever hix_open returns, and that is null for a refused file, so a test has to check
    // get() before it relies on the handle.
    explicit open_movie(const std::string &path) : movie_(hix_open(path.c_str())) {}
    // Runs on the early return of a failed ASSERT too. Tests declare the open_movie after its
    // movie_file, so the handle is closed before the file object is destroyed.
    ~open_movie() { hix_close(movie_); }
    // A copy would hold the same handle, and both destructors would close it.
    open_movie(const open_movie &) = delete;
    open_movie &operator=(const open_movie &) = delete;
    // Ownership stays with the wrapper: the handle is valid only while the open_movie lives, and
    // the caller must not close it.
    hix_movie *get() const { return movie_; }

private:
    hix_movie *movie_;
};

// Buffers are filled with this before a read, so a byte that still holds it afterwards counts as
// not written. Expected pixels that equal 0x5A could not show the difference.
constexpr uint8_t untouched = 0x5A;

TEST(Read, SmallGrayFrameRowsBottomUpWithGaps)
{
    /* Stored: 01 02 03, gap, 04 05 06, gap; delivered top row first. */
    mw::params p;
    p.width = 3;
    p.height = 2;
    mw::movie m = mw::build(p);
    // This is a reference into m, so the memcpy below changes the movie that movie_file is then
    // made from.
    std::vector<uint8_t> &block = m.frame_block(0);
    const uint8_t rows[] = {1, 2, 3, mw::gap_fill, 4, 5, 6, mw::gap_fill};
    // The block is 8 bytes of annotation and two rows of 3 pixels and 1 gap byte, 16 in all. The
    // check comes before the memcpy because a shorter block would be overrun.
    ASSERT_EQ(block.size(), 8u + sizeof rows);
    std::memcpy(block.data() + 8, rows, sizeof rows);
    movie_file f(m);
    open_movie movie(f.path());
    ASSERT_NE(movie.get(), nullptr);
    std::vector<uint8_t> frame(6, untouched), palette(768, untouched);
    ASSERT_EQ(hix_read(movie.get(), frame.data(), palette.data()), 1);
    // The row stored second is delivered first, and neither gap byte appears.
    EXPECT_EQ(frame, (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
    EXPECT_EQ(palette, gray_ramp());
}

// samples and delivered run in parallel, one delivered byte for each 16-bit sample. In the 48-bit
// case three neighbouring entries make one pixel.
struct reduction_case {
    const char *name;
    uint16_t compression, bit_count;
    // Selects the reduction for 16-bit pixels: 1024 is treated as 10 bits, 4096 and 0 as 12, 16384
    // as 14, while 2048 keeps the high byte.
    uint32_t clr_important;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> delivered;
};

// Samples are divided by 4, 16, 64 or 256, rounded down and capped at 255. In 12 bits, 15 gives 0,
// 16 gives 1, and 4096 would give 256 but is held at 255. In 10 bits, 1019 gives 254 and 1020
// already gives 255. The listed samples sit on both sides of such steps and beyond the nominal
// range.
TEST(Read, ReducesSixteenBitSamplesBySignificantBits)
{
    const reduction_case cases[] = {
        {"12-bit", 0, 16, 4096, {0, 15, 16, 4094, 4095, 4096, 65535}, {0, 0, 1, 255, 255, 255, 255}},
        {"12-bit from range 0", 0, 16, 0, {4079, 4080, 32768}, {254, 255, 255}},
        {"10-bit", 0, 16, 1024, {1019, 1020, 1021, 1022, 1023, 1024, 3, 4}, {254, 255, 255, 255, 255, 255, 0, 1}},
        {"14-bit", 0, 16, 16384, {63, 64, 16319, 16320, 16382, 16383, 65535}, {0, 1, 254, 255, 255, 255, 255}},
        {"16-bit range kept: high byte",
         0,
         16,
         2048,
         {0, 255, 256, 0x1234, 0xFF00, 65535},
         {0, 0, 1, 0x12, 0xFF, 0xFF}},
        {"raw 16-bit, 10-bit range", 2, 16, 1024, {1019, 1023, 8}, {254, 255, 2}},
        {"48-bit colour as 12-bit, in stored order",
         0,
         48,
         0,
         {16, 4095, 0, 4080, 17, 65535},
         {1, 255, 0, 255, 1, 255}},
    };
    for (const reduction_case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::params p;
        p.compression = c.compression;
        p.cfa_code = 1;
        p.bit_count = c.bit_count;
        p.clr_important = c.clr_important;
        const int spp = mw::samples_per_pixel(c.bit_count);
        // The list fills exactly one row: 7 samples of one channel make 7 pixels, and 6 samples at
        // 48 bits make 2.
        p.width = static_cast<int32_t>(c.samples.size()) / spp;
        p.height = 2;
        /* The top row holds the listed samples, the bottom row zeros. */
        movie_file f(p, [&](uint32_t, int32_t row, int32_t x, int ch) {
            return row == 0 ? c.samples[static_cast<size_t>(x * spp + ch)] : uint16_t{0};
        });
        open_movie movie(f.path());
        ASSERT_NE(movie.get(), nullptr);
        std::vector<uint8_t> frame(frame_bytes(p), untouched);
        ASSERT_EQ(hix_read(movie.get(), frame.data(), nullptr), 1);
        std::vector<uint8_t> want = c.delivered;
        // Appends the bottom row, whose zero samples reduce to zero bytes. It follows the listed
        // row because delivery starts at the top.
        want.resize(2 * c.delivered.size(), 0);
        EXPECT_EQ(frame, want);
    }
}

/* The palette that goes with each frame of a kind, if any. */
enum class palette_kind { none, ramp, zeros };

// Looked up by kind name. With none the caller's palette must stay as it was, which differs from
// zeros, where all 768 bytes are overwritten with 0. A new kind needs a row here, or the test
// below stops at its null check.
const struct {
    const char *kind;
    palette_kind palette;
} palettes[] = {
    {"gray8", palette_kind::ramp},         {"gray10", palette_kind::ramp},      {"gray12", palette_kind::ramp},
    {"gray12-range0", palette_kind::ramp}, {"gray14", palette_kind::ramp},      {"gray16", palette_kind::ramp},
    {"rgb24", palette_kind::none},         {"rgb48", palette_kind::none},       {"raw8", palette_kind::none},
    {"raw12", palette_kind::none},         {"raw48", palette_kind::none},       {"code3-gray8", palette_kind::zeros},
    {"code3-gray16", palette_kind::zeros}, {"code3-rgb24", palette_kind::none}, {"bits12", palette_kind::none},
    {"bits32", palette_kind::none},        {"raw-bits12", palette_kind::none},  {"code3-rgb48", palette_kind::none},
};

TEST(Read, EveryKindWidthAndGapDeliversTheStoredPicture)
{
    for (const mw::stored_kind &kind : every_kind()) {
        const auto *expected = row_for(palettes, kind.name);
        ASSERT_NE(expected, nullptr) << "no palette expectation for " << kind.name;
        // Widths 1 to 4 give 8-bit rows gaps of 3, 2, 1 and 0 bytes, so each possible gap occurs.
        for (int32_t width : {1, 2, 3, 4, 5, 7, 1001})
            for (int32_t height : {1, 2, 5}) {
                SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(width) + "x" + std::to_string(height));
                mw::params p(kind);
                p.width = width;
                p.height = height;
                p.frame_count = 3;
                // Widths that leave 0, 1 or 2 when divided by 3 get annotations of 8, 12 or 16
                // bytes, so a reader that assumed rows begin 8 bytes into the block would fail.
                p.annotation_size = 8 + 4 * static_cast<uint32_t>(width % 3);
                movie_file f(p);
                open_movie movie(f.path());
                ASSERT_NE(movie.get(), nullptr);
                for (uint32_t i = 0; i < p.frame_count; ++i) {
                    // New buffers for each frame keep the previous frame's pixels or palette from
                    // passing for this one's.
                    std::vector<uint8_t> frame(frame_bytes(p), untouched), palette(768, untouched);
                    // There is no seek in this loop: each successful read moves the handle on to
                    // the next frame.
                    ASSERT_EQ(hix_read(movie.get(), frame.data(), palette.data()), 1);
                    ASSERT_EQ(frame, expected_frame(p, i)) << "frame " << i;
                    switch (expected->palette) {
                    case palette_kind::none: EXPECT_EQ(palette, std::vector<uint8_t>(768, untouched)); break;
                    case palette_kind::ramp: EXPECT_EQ(palette, gray_ramp()); break;
                    case palette_kind::zeros: EXPECT_EQ(palette, std::vector<uint8_t>(768, 0)); break;
                    }
                }
            }
    }
}

TEST(Read, UnlistedBitCountsAreDeliveredByteForByte)
{
    /* 12 and 32 bits: 2 and 4 bytes a pixel copied as stored, rows bottom up, each row's gap skipped. */
    for (const char *name : {"bits12", "bits32", "raw-bits12"}) {
        SCOPED_TRACE(name);
        const mw::stored_kind *kind = nullptr;
        // If the name is not in the table, kind stays null and the assertion after the loop stops
        // the test before it is dereferenced.
        for (size_t i = 0; i < unlisted_kind_count; ++i)
            if (std::strcmp(unlisted_kinds[i].name, name) == 0)
                kind = &unlisted_kinds[i];
        ASSERT_NE(kind, nullptr);
        mw::params p(*kind);
        p.width = 3;
        p.height = 2;
        // Rounds up to whole bytes: 12 bits give 19 / 8 = 2 and 32 bits give 39 / 8 = 4.
        const int pixel_bytes = (kind->bit_count + 7) / 8;
        /* Stored byte c of pixel x in the top row is 0x10 + 4x + c, in the bottom row 0x80 + 4x + c. */
        mw::movie m = mw::build(p, [](uint32_t, int32_t row, int32_t x, int c) {
            // With at most 4 bytes a pixel, 4x + c is different for each byte of a row, and the
            // largest value, 0x80 + 8 + 3 = 0x8B, fits in a byte. Swapped bytes, pixels or rows
            // therefore show up.
            return static_cast<uint16_t>((row == 0 ? 0x10 : 0x80) + 4 * x + c);
        });
        // Worked out here from the same formula rather than by expected_frame, top row first and
        // without gaps.
        std::vector<uint8_t> want;
        for (int row : {0, 1})
            for (int x = 0; x < 3; ++x)
                for (int c = 0; c < pixel_bytes; ++c)
                    want.push_back(static_cast<uint8_t>((row == 0 ? 0x10 : 0x80) + 4 * x + c));
        // Three 2-byte pixels take 6 bytes and need a gap of 2. Three 4-byte pixels take 12, where
        // the inner term is 4 and the outer remainder turns it into 0.
        const size_t gap = (4 - (3 * pixel_bytes) % 4) % 4;
        EXPECT_EQ(m.frame_block(0).size(), 8 + 2 * (3 * pixel_bytes + gap));
        movie_file f(m);
        open_movie movie(f.path());
        ASSERT_NE(movie.get(), nullptr);
        // One byte more than the frame needs, as a guard against a read that delivers too much. It
        // is checked and then removed so that the sizes match for the comparison.
        std::vector<uint8_t> frame(want.size() + 1, untouched), palette(768, untouched);
        ASSERT_EQ(hix_read(movie.get(), frame.data(), palette.data()), 1);
        EXPECT_EQ(frame.back(), untouched) << "more than (B + 7) / 8 bytes a pixel delivered";
        frame.pop_back();
        EXPECT_EQ(frame, want);
        EXPECT_EQ(palette, std::vector<uint8_t>(768, untouched));
    }
}

TEST(Read, SixteenBitRowGapFollowsTheDeliveredRow)
{
    /* 1,001 samples of 2 bytes: the gap is 3, for the 1,001 delivered bytes. */
    mw::params p;
    p.bit_count = 16;
    p.width = 1001;
    p.height = 4;
    // The stored row of 2,002 bytes would by itself call for a gap of 2. Using that would misplace
    // each stored row after the first, by one byte more each time.
    EXPECT_EQ(mw::row_gap(p), 3);
    mw::movie m = mw::build(p);
    EXPECT_EQ(m.frame_block(0).size(), 8u + 4u * (2002u + 3u));
    movie_file f(m);
    open_movie movie(f.path());
    ASSERT_NE(movie.get(), nullptr);
    std::vector<uint8_t> frame(frame_bytes(p));
    ASSERT_EQ(hix_read(movie.get(), frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 0));
}

// One handle carries its current frame through all the steps, so their order matters: each
// expectation depends on where the reads and seeks before it left the handle.
TEST(Read, InOrderToTheEndThenSeekBackAndForth)
{
    mw::params p;
    p.bit_count = 16;
    p.width = 6;
    p.height = 3;
    p.frame_count = 8;
    movie_file f(p);
    open_movie movie(f.path());
    hix_movie *m = movie.get();
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> frame(frame_bytes(p));
    for (uint32_t i = 0; i < p.frame_count; ++i) {
        ASSERT_EQ(hix_read(m, frame.data(), nullptr), 1);
        EXPECT_EQ(frame, expected_frame(p, i));
    }
    /* At the end nothing is read or written. */
    std::vector<uint8_t> keep(frame.size(), untouched), palette(768, untouched);
    // The eighth read left the handle past frame 7, so this one has no frame to deliver and must
    // leave both buffers alone.
    EXPECT_EQ(hix_read(m, keep.data(), palette.data()), 0);
    EXPECT_EQ(keep, std::vector<uint8_t>(frame.size(), untouched));
    EXPECT_EQ(palette, std::vector<uint8_t>(768, untouched));

    // Valid frames are 0 to 7, so 8, the frame count itself, is the first number refused above
    // them.
    EXPECT_EQ(hix_seek(m, 8), 0);
    EXPECT_EQ(hix_seek(m, -1), 0);
    EXPECT_EQ(hix_seek(m, INT32_MIN), 0);
    EXPECT_EQ(hix_read(m, keep.data(), nullptr), 0) << "a refused seek moved the frame";

    // A handle that has run off the end can be used again after a valid seek. Reading the last
    // frame then puts it back at the end.
    ASSERT_EQ(hix_seek(m, 7), 1);
    EXPECT_EQ(hix_read(m, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 7));
    EXPECT_EQ(hix_read(m, frame.data(), nullptr), 0);

    ASSERT_EQ(hix_seek(m, 5), 1);
    ASSERT_EQ(hix_read(m, frame.data(), nullptr), 1);
    // Frame 5 has just been read, so this goes backwards. The second read below has no seek before
    // it and must give frame 3, which shows that reading continues from the place sought.
    ASSERT_EQ(hix_seek(m, 2), 1);
    ASSERT_EQ(hix_read(m, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 2));
    ASSERT_EQ(hix_read(m, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 3));
    ASSERT_EQ(hix_seek(m, 0), 1);
    ASSERT_EQ(hix_read(m, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 0));
}

TEST(Read, FramesInAnyOrderOfBlocks)
{
    /* The table, not the order of blocks in the file, numbers the frames. */
    mw::params p;
    p.width = 5;
    p.height = 2;
    p.frame_count = 3;
    // Frame 1 lies before frame 0 in the file. The blocks are only 24 bytes long, 8 and two rows
    // of 5 pixels and 3 gap bytes, so they do not overlap.
    p.frame_offsets = {20000, 10000, 30000};
    movie_file f(p);
    open_movie movie(f.path());
    ASSERT_NE(movie.get(), nullptr);
    std::vector<uint8_t> frame(frame_bytes(p));
    // This order visits the offsets 30000, 20000 and 10000, backwards through the file.
    for (int32_t i : {2, 0, 1}) {
        ASSERT_EQ(hix_seek(movie.get(), i), 1);
        ASSERT_EQ(hix_read(movie.get(), frame.data(), nullptr), 1);
        EXPECT_EQ(frame, expected_frame(p, static_cast<uint32_t>(i)));
    }
}

/*
 * A reader may expect a frame's rows where the last frame's annotation said
 * they begin: frames whose annotations differ must still read right, in
 * order and out of it, one read's worth of rows or several, through scratch
 * or straight into place.
 */
TEST(Read, AnnotationSizesThatDifferFromFrameToFrame)
{
    // The size grows, shrinks and once stays the same from one frame to the next, so a guess taken
    // from the last frame is wrong in both directions and sometimes right.
    const uint32_t sizes[] = {8, 40, 8, 12, 1500, 1500, 8};
    const uint32_t frames = sizeof sizes / sizeof sizes[0];
    for (auto size : {std::pair<int32_t, int32_t>{40, 30}, {600, 300}, {3000, 50}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        mw::params p;
        p.width = size.first;
        p.height = size.second;
        p.frame_count = frames;
        // The distance between blocks must hold the largest annotation, 1500 bytes, all the rows
        // and up to 3 gap bytes a row. A larger entry in sizes may need more than the 2000 allowed
        // here, or blocks would overlap.
        const uint64_t room = 2000 + static_cast<uint64_t>(frame_bytes(p)) + 4 * static_cast<uint64_t>(p.height);
        for (uint32_t f = 0; f < frames; ++f)
            p.frame_offsets.push_back(4096 + f * room);
        mw::movie m = mw::build(p);
        for (uint32_t f = 0; f < frames; ++f) {
            // The params hold a single annotation size for the whole movie, so each block is taken
            // from a separate build with its own size. The copy keeps the same frame offsets, and
            // the pixels stay those that expected_frame gives for p.
            mw::params q = p;
            q.annotation_size = sizes[f];
            m.frame_block(f) = mw::build(q).frame_block(f);
        }
        movie_file file(m);
        open_movie movie(file.path());
        ASSERT_NE(movie.get(), nullptr);
        std::vector<uint8_t> frame(frame_bytes(p));
        for (uint32_t f = 0; f < frames; ++f) {
            ASSERT_EQ(hix_read(movie.get(), frame.data(), nullptr), 1) << "frame " << f;
            EXPECT_EQ(frame, expected_frame(p, f)) << "frame " << f;
        }
        // Visits each of the seven frames once, on the handle that has just read them in order.
        for (int32_t f : {4, 1, 6, 0, 5, 3, 2}) {
            ASSERT_EQ(hix_seek(movie.get(), f), 1);
            ASSERT_EQ(hix_read(movie.get(), frame.data(), nullptr), 1) << "frame " << f;
            EXPECT_EQ(frame, expected_frame(p, static_cast<uint32_t>(f))) << "frame " << f;
        }
    }
}

TEST(Read, DamagedFrameIsRefusedAndTheHandleStaysUsable)
{
    mw::params p;
    p.bit_count = 16;
    p.width = 5;
    p.height = 3;
    p.frame_count = 3;
    // An 8-byte annotation and three rows of five 2-byte samples, each with a gap of 3 for its 5
    // delivered bytes: 47 bytes.
    const uint64_t block_bytes = 8 + 3 * (10 + 3);
    struct damage {
        const char *name;
        // Gets the layout to find offsets in and the file's bytes to change. Frame 1's block
        // starts at 1094 and its rows end with the file at 1138, so an annotation size of 9 pushes
        // them one byte too far. Table entries are 8 bytes, which puts frame 1's at table_offset +
        // 8. A block that starts 3 bytes before the end has only part of its 4-byte annotation
        // size.
        std::function<void(mw::movie &, std::vector<uint8_t> &)> apply;
    } damages[] = {
        {"annotation size 0", [](mw::movie &m, std::vector<uint8_t> &b) { mw::put_u32(b, m.frame_offsets[1], 0); }},
        {"annotation size 7", [](mw::movie &m, std::vector<uint8_t> &b) { mw::put_u32(b, m.frame_offsets[1], 7); }},
        {"annotation size 2^32 - 1",
         [](mw::movie &m, std::vector<uint8_t> &b) { mw::put_u32(b, m.frame_offsets[1], 0xFFFFFFFFu); }},
        {"rows one byte past the end",
         [](mw::movie &m, std::vector<uint8_t> &b) { mw::put_u32(b, m.frame_offsets[1], 9); }},
        {"block past the end",
         [](mw::movie &m, std::vector<uint8_t> &b) { mw::put_u64(b, m.table_offset + 8, b.size() + 100); }},
        {"block offset 2^64 - 1",
         [](mw::movie &m, std::vector<uint8_t> &b) { mw::put_u64(b, m.table_offset + 8, ~0ull); }},
        {"annotation size cut by the end",
         [](mw::movie &m, std::vector<uint8_t> &b) { mw::put_u64(b, m.table_offset + 8, b.size() - 3); }},
    };
    // The control case: the shortened file must read without damage, or the refusals below would
    // prove nothing about the damage.
    damage none = {"no damage", [](mw::movie &, std::vector<uint8_t> &) {}};
    std::vector<const damage *> all{&none};
    for (const damage &d : damages)
        all.push_back(&d);
    for (const damage *dp : all) {
        const damage &d = *dp;
        SCOPED_TRACE(d.name);
        // Only the copy gets the block offsets. They do not change the pictures, so p still serves
        // for the expected frames.
        mw::params q = p;
        /* Frame 1 is the last block, and the file ends with its last stored row. */
        q.frame_offsets = {1000, 1000 + 2 * block_bytes, 1000 + block_bytes};
        mw::movie m = mw::build(q);
        std::vector<uint8_t> bytes = m.flat();
        // Drops the 3 gap bytes after the last stored row, so that moving frame 1's rows by a
        // single byte takes them past the end.
        bytes.resize(bytes.size() - static_cast<size_t>(mw::row_gap(q)));
        // Must follow the resize, because two of the damages compute a block offset from b.size().
        d.apply(m, bytes);
        movie_file f(bytes);
        open_movie movie(f.path());
        hix_movie *h = movie.get();
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> frame(frame_bytes(p)), palette(768, untouched);
        // The seek succeeds even when frame 1 is damaged; it is the read that refuses the block.
        ASSERT_EQ(hix_seek(h, 1), 1);
        std::vector<uint8_t> keep(frame.size(), untouched);
        // Compares addresses, so all must hold pointers to the original objects and not copies.
        if (&d == &none) {
            EXPECT_EQ(hix_read(h, frame.data(), nullptr), 1);
            EXPECT_EQ(frame, expected_frame(p, 1));
            continue;
        }
        EXPECT_EQ(hix_read(h, keep.data(), palette.data()), 0);
        EXPECT_EQ(keep, std::vector<uint8_t>(frame.size(), untouched));
        EXPECT_EQ(palette, std::vector<uint8_t>(768, untouched));
        /* frame 1 is still current; the others read as ever */
        EXPECT_EQ(hix_read(h, keep.data(), nullptr), 0);
        // The refused read did not move on, so an explicit seek is needed to get past frame 1.
        ASSERT_EQ(hix_seek(h, 2), 1);
        ASSERT_EQ(hix_read(h, frame.data(), nullptr), 1);
        EXPECT_EQ(frame, expected_frame(p, 2));
        ASSERT_EQ(hix_seek(h, 0), 1);
        ASSERT_EQ(hix_read(h, frame.data(), nullptr), 1);
        EXPECT_EQ(frame, expected_frame(p, 0));
    }
}

TEST(Read, LastRowNeedsNoTrailingGap)
{
    // At 3 pixels wide the gaps are 1, 1 and 3 bytes: 16-bit rows count as their 3 delivered
    // bytes, and 24-bit rows as 9.
    for (uint16_t bits : {8, 16, 24}) {
        SCOPED_TRACE(bits);
        mw::params p;
        p.bit_count = bits;
        p.width = 3;
        p.height = 4;
        mw::movie m = mw::build(p);
        std::vector<uint8_t> bytes = m.flat();
        const size_t gap = static_cast<size_t>(mw::row_gap(p));
        // With no gap to remove, the shortened file would be an ordinary one and the test would
        // show nothing.
        ASSERT_GT(gap, 0u);
        bytes.resize(bytes.size() - gap);
        movie_file whole(bytes);
        // Takes one byte of the last row itself, which makes the difference between a frame that
        // reads and one that is refused.
        bytes.pop_back();
        movie_file cut(bytes);
        std::vector<uint8_t> frame(frame_bytes(p));
        open_movie a(whole.path()), b(cut.path());
        EXPECT_EQ(hix_read(a.get(), frame.data(), nullptr), 1);
        EXPECT_EQ(frame, expected_frame(p, 0));
        EXPECT_EQ(hix_read(b.get(), frame.data(), nullptr), 0);
    }
}

/*
 * Wherever the host's buffer lies relative to the file's pages: rows copied
 * straight into place, or diverted through scratch where that copy would be
 * slow, deliver the same frame, and nothing is written outside the buffer.
 */
TEST(Read, EveryBufferPlacementDeliversTheSameFrame)
{
    for (int32_t width : {3000, 701, 1001}) { /* gaps 0, 1 and 3 at 8 bits; 1 and 1 at 24 */
        for (uint16_t bits : {8, 24}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + std::to_string(width) + " wide");
            mw::params p;
            p.bit_count = bits;
            p.width = width;
            p.height = 5;
            p.frame_count = 2;
            movie_file f(p);
            open_movie movie(f.path());
            ASSERT_NE(movie.get(), nullptr);
            const size_t n = frame_bytes(p);
            // Three spare pages cover the step to a page boundary, up to 4,096 bytes, the shift,
            // up to 4,095, and the guard byte after the frame.
            std::vector<uint8_t> space(n + 3 * 4096, untouched);
            // Moves forward by 1 to 4,096 bytes, a full page when the data is already aligned.
            // There is thus always a byte before page for buffer[-1] at shift 0.
            uint8_t *page = space.data() + (4096 - reinterpret_cast<uintptr_t>(space.data()) % 4096);
            for (uint32_t frame = 0; frame < p.frame_count; ++frame) {
                const std::vector<uint8_t> want = expected_frame(p, frame);
                for (size_t shift = 0; shift < 4096; ++shift) {
                    uint8_t *buffer = page + shift;
                    // The guards are set again for each shift because the buffer moves by one
                    // byte: this buffer[-1] was the first pixel byte of the previous placement.
                    buffer[-1] = buffer[n] = untouched;
                    // Each read moves the handle on, so the same frame has to be sought again for
                    // every shift.
                    ASSERT_EQ(hix_seek(movie.get(), static_cast<int32_t>(frame)), 1);
                    ASSERT_EQ(hix_read(movie.get(), buffer, nullptr), 1) << "at " << shift;
                    ASSERT_EQ(std::memcmp(buffer, want.data(), n), 0) << "frame " << frame << " at " << shift;
                    ASSERT_EQ(buffer[-1], untouched);
                    ASSERT_EQ(buffer[n], untouched);
                }
            }
        }
    }
}

TEST(Read, FileCutAfterOpeningRefusesTheMissingFrames)
{
    mw::params p;
    p.width = 8;
    p.height = 4;
    p.frame_count = 4;
    movie_file f(p);
    open_movie movie(f.path());
    hix_movie *m = movie.get();
    ASSERT_NE(m, nullptr);
    // Built from the same params to learn where the blocks lie in the file already written.
    mw::movie layout = mw::build(p);
    // A block is 8 + 4 * 8 = 40 bytes, so the cut leaves frame 2 its annotation and one and a half
    // rows. The movie is already open, so the loss can only be noticed when a frame is read.
    ASSERT_TRUE(resize_file(f.path(), layout.frame_offsets[2] + 20));
    std::vector<uint8_t> frame(frame_bytes(p));
    // Frame 1 ends before the cut and still reads whole. That read moves the handle to frame 2,
    // which the next one must refuse without writing.
    ASSERT_EQ(hix_seek(m, 1), 1);
    ASSERT_EQ(hix_read(m, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 1));
    std::vector<uint8_t> keep(frame.size(), untouched);
    EXPECT_EQ(hix_read(m, keep.data(), nullptr), 0);
    EXPECT_EQ(keep, std::vector<uint8_t>(frame.size(), untouched));
    EXPECT_EQ(hix_read(m, keep.data(), nullptr), 0) << "frame 2 stays current";
}

TEST(Read, FramesWithoutPixelsDeliverOnlyThePalette)
{
    // Zero and negative sizes on either side count as no pixels. INT32_MIN is included because its
    // negation does not fit in 32 bits.
    for (auto size : {std::pair<int32_t, int32_t>{0, 3}, {4, 0}, {-4, 3}, {4, -3}, {INT32_MIN, INT32_MIN}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        mw::params p;
        p.bit_count = 16;
        p.width = size.first;
        p.height = size.second;
        p.frame_count = 2;
        movie_file f(p);
        open_movie movie(f.path());
        ASSERT_NE(movie.get(), nullptr);
        // A null frame pointer is refused even when there is nothing to deliver into it, so one
        // byte serves as the buffer and shows whether anything was written.
        uint8_t pixel = untouched;
        std::vector<uint8_t> palette(768, untouched);
        EXPECT_EQ(hix_read(movie.get(), &pixel, palette.data()), 1);
        EXPECT_EQ(pixel, untouched);
        EXPECT_EQ(palette, gray_ramp());
        // Frames without pixels still count: the second of the two is delivered, and the third
        // read finds the end.
        EXPECT_EQ(hix_read(movie.get(), &pixel, palette.data()), 1);
        EXPECT_EQ(hix_read(movie.get(), &pixel, palette.data()), 0);
    }
}

// A movie with no frames opens normally, but even frame 0 is out of range for a seek.
TEST(Read, EmptyMovieDeliversNothing)
{
    mw::params p;
    p.frame_count = 0;
    movie_file f(p);
    open_movie movie(f.path());
    ASSERT_NE(movie.get(), nullptr);
    uint8_t pixel = untouched;
    EXPECT_EQ(hix_read(movie.get(), &pixel, nullptr), 0);
    EXPECT_EQ(hix_seek(movie.get(), 0), 0);
    EXPECT_EQ(pixel, untouched);
}

TEST(Read, NullArguments)
{
    mw::params p;
    p.frame_count = 2;
    movie_file f(p);
    open_movie movie(f.path());
    hix_movie *m = movie.get();
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> frame(frame_bytes(p)), palette(768);
    EXPECT_EQ(hix_read(nullptr, frame.data(), palette.data()), 0);
    EXPECT_EQ(hix_seek(nullptr, 0), 0);
    // The frame buffer is required while the palette is optional, so a null here fails the read
    // and a null palette below does not.
    EXPECT_EQ(hix_read(m, nullptr, palette.data()), 0);
    /* The refused read did not move on: frame 0 comes next, with no palette wanted. */
    ASSERT_EQ(hix_read(m, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 0));
}

} // namespace
