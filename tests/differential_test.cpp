/*
 * hix_read against a slow, obvious reader written here from the format's
 * rules: read the whole file, check the frame block and every row lie in
 * it, then copy or reduce row by row, bottom row first.  Random geometries,
 * every stored kind, every row gap, damaged blocks and files cut anywhere.
 * What each kind delivers comes from a table here, not from hix_info, so a
 * wrong range or format table in the library shows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include "test_support.h"

using namespace test_support;

namespace {

uint32_t le32(const std::vector<uint8_t> &b, uint64_t at)
{
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint64_t le64(const std::vector<uint8_t> &b, uint64_t at)
{
    return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}

/* What the reference needs of each stored kind, from the format's tables rather than from hix_info. */
struct kind_facts {
    const char *kind;
    int32_t pixel_bits; /* significant bits, which choose the reduction */
    int32_t out_pixel_bytes;
    bool reduced;     /* 16-bit samples delivered as 8 bits */
    bool one_channel; /* a palette comes with each frame */
};

const kind_facts facts[] = {
    {"gray8", 8, 1, false, true},         {"gray10", 10, 1, true, true},        {"gray12", 12, 1, true, true},
    {"gray12-range0", 12, 1, true, true}, {"gray14", 14, 1, true, true},        {"gray16", 16, 1, true, true},
    {"rgb24", 24, 3, false, false},       {"rgb48", 36, 3, true, false},        {"raw8", 8, 1, false, false},
    {"raw12", 12, 1, true, false},        {"raw48", 48, 6, false, false},       {"code3-gray8", 8, 1, false, true},
    {"code3-gray16", 10, 1, true, true},  {"code3-rgb24", 24, 3, false, false}, {"bits12", 12, 2, false, false},
    {"bits32", 32, 4, false, false},      {"raw-bits12", 12, 2, false, false},  {"code3-rgb48", 48, 6, false, false},
};

/* Delivers frame `index` of `file` into pixels; false where hix_read must refuse it. */
bool reference_read(const std::vector<uint8_t> &file, const mw::params &p, const kind_facts &k, uint64_t table_offset,
                    uint32_t index, std::vector<uint8_t> &pixels)
{
    const uint64_t size = file.size();
    const uint64_t block = le64(file, table_offset + 8ull * index);
    if (block >= size || size - block < 4)
        return false;
    const uint32_t annotation = le32(file, block);
    if (annotation < 8)
        return false;
    const int64_t stored_pixel = (p.bit_count + 7) / 8;
    const int64_t width = p.width > 0 ? p.width : 0;
    const int64_t rows = p.height > 0 ? p.height : 0;
    const int64_t S = width * stored_pixel, R = width * k.out_pixel_bytes, G = (4 - R % 4) % 4;
    const uint64_t first = block + annotation;
    if (first > size) /* the annotation section itself runs past the end */
        return false;
    for (int64_t k_row = 0; k_row < rows; ++k_row) {
        uint64_t at = first + static_cast<uint64_t>(k_row * (S + G));
        if (at + static_cast<uint64_t>(S) > size)
            return false;
    }
    for (int64_t k_row = 0; k_row < rows; ++k_row) {
        uint64_t at = first + static_cast<uint64_t>(k_row * (S + G));
        uint8_t *target = pixels.data() + (rows - 1 - k_row) * R;
        for (int64_t i = 0; i < R; ++i)
            target[i] = k.reduced ? frame_reference::reduce(static_cast<uint16_t>(file[at + 2 * i] |
                                                                                  file[at + 2 * i + 1] << 8u),
                                                            k.pixel_bits)
                                  : file[at + i];
    }
    return true;
}

TEST(Differential, RandomMoviesReadAsTheReferenceReadsThem)
{
    std::mt19937 rng(20261222);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::vector<mw::stored_kind> kinds = every_kind();
    for (const mw::stored_kind &kind : kinds)
        ASSERT_NE(row_for(facts, kind.name), nullptr) << "no facts for the stored kind " << kind.name;
    for (int trial = 0; trial < 400; ++trial) {
        const mw::stored_kind &kind = kinds[static_cast<size_t>(pick(0, static_cast<int>(kinds.size()) - 1))];
        const kind_facts &k = *row_for(facts, kind.name);
        mw::params p(kind);
        if (p.compression == 2)
            p.cfa_code = static_cast<uint32_t>(pick(1, 255));
        p.width = pick(0, 9) == 0 ? pick(-3, 0) : pick(0, 5) == 0 ? pick(600, 1100) : pick(1, 41);
        p.height = pick(0, 9) == 0 ? pick(-2, 0) : pick(1, p.width > 100 ? 20 : 300);
        p.frame_count = static_cast<uint32_t>(pick(1, 4));
        p.annotation_size = static_cast<uint32_t>(pick(0, 3) == 0 ? pick(0, 7) : 8 + pick(0, 40));
        std::vector<uint16_t> noise(4096);
        for (uint16_t &v : noise)
            v = static_cast<uint16_t>(pick(0, 65535));
        mw::movie m = mw::build(p, [&](uint32_t f, int32_t row, int32_t x, int c) {
            return noise[(f * 977u + static_cast<uint32_t>(row) * 131u + static_cast<uint32_t>(x) * 3u +
                          static_cast<uint32_t>(c)) %
                         noise.size()];
        });
        std::vector<uint8_t> bytes = m.flat();
        if (pick(0, 2) == 0 && p.frame_count > 0) {
            uint64_t from = m.frame_offsets[0];
            bytes.resize(
                static_cast<size_t>(from + static_cast<uint64_t>(pick(0, 1000000)) % (bytes.size() - from + 1)));
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + kind.name + ", " + std::to_string(p.width) + "x" +
                     std::to_string(p.height) + ", annotation " + std::to_string(p.annotation_size) + ", " +
                     std::to_string(bytes.size()) + " bytes");
        movie_file f(bytes);
        hix_movie *movie = hix_open(f.c_str());
        ASSERT_NE(movie, nullptr);
        const size_t n = p.width > 0 && p.height > 0 ? static_cast<size_t>(p.width) * static_cast<size_t>(p.height) *
                                                           static_cast<size_t>(k.out_pixel_bytes)
                                                     : 0;
        for (int round = 0; round < 2 * static_cast<int>(p.frame_count); ++round) {
            uint32_t index = static_cast<uint32_t>(pick(0, static_cast<int>(p.frame_count) - 1));
            const uint8_t fill = static_cast<uint8_t>(pick(0, 255));
            std::vector<uint8_t> got(n + 1, fill), want(n + 1, fill), palette(768, fill);
            ASSERT_EQ(hix_seek(movie, static_cast<int32_t>(index)), 1);
            bool ok = reference_read(bytes, p, k, m.table_offset, index, want);
            ASSERT_EQ(hix_read(movie, got.data(), palette.data()), ok ? 1 : 0) << "frame " << index;
            ASSERT_EQ(got, want) << "frame " << index;
            std::vector<uint8_t> want_palette(768, fill);
            if (ok && k.one_channel)
                want_palette = p.compression == 0 ? gray_ramp() : std::vector<uint8_t>(768, 0);
            EXPECT_EQ(palette, want_palette);
        }
        hix_close(movie);
    }
}

/*
 * Has the system forget the file's bytes it holds in memory, where it can
 * (Linux, and a file system with a page cache), so that the next read waits
 * for the disk.
 */
void drop_from_memory(const char *path)
{
#ifdef __linux__
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
#else
    (void)path;
#endif
}

/*
 * Frames larger than a batch of rows, which the random movies above never
 * reach: rows in file order exchanged in place, rows straight into place
 * with and without gaps, batches through scratch, each read in order and
 * out of order (where the head of a large frame is tried without waiting
 * first, and on a miss the frame asked for from the disk), from memory and
 * from the disk, and from a file cut inside its last frame.
 */
TEST(Differential, FramesLargerThanABatchReadAsTheReferenceReadsThem)
{
    struct geometry {
        const char *kind;
        int32_t width, height;
    };
    const geometry geometries[] = {
        {"gray8", 640, 300},  /* no gaps, narrow rows: read in file order and exchanged */
        {"gray8", 1000, 301}, /* the same, rows not a whole number of vectors, a middle row that stays */
        {"gray8", 601, 300},  /* gaps, narrow rows: through scratch */
        {"rgb24", 700, 100},  /* rows of 2100 bytes without gaps: exchanged with AVX2, else straight into place */
        {"rgb24", 1400, 50},  /* rows of 4200 bytes without gaps: straight into place */
        {"rgb24", 683, 100},  /* rows of 2049 bytes and gaps: straight into place */
        {"gray12", 333, 300}, /* reduced, several batches */
    };
    for (const geometry &shape : geometries) {
        for (bool cut : {false, true}) {
            SCOPED_TRACE(std::string(shape.kind) + " " + std::to_string(shape.width) + "x" +
                         std::to_string(shape.height) + (cut ? ", the last frame cut" : ""));
            mw::params p(*mw::find_kind(shape.kind));
            p.width = shape.width;
            p.height = shape.height;
            p.frame_count = 3;
            const kind_facts &k = *row_for(facts, shape.kind);
            mw::movie m = mw::build(p);
            std::vector<uint8_t> bytes = m.flat();
            if (cut)
                bytes.resize(bytes.size() - m.frame_block(2).size() / 2);
            movie_file f(bytes);
            hix_movie *movie = hix_open(f.c_str());
            ASSERT_NE(movie, nullptr);
            const size_t n = static_cast<size_t>(p.width) * static_cast<size_t>(p.height) *
                             static_cast<size_t>(k.out_pixel_bytes);
            const uint32_t order[] = {0, 1, 2, 1, 0, 2, 0};
            for (size_t at = 0; at < sizeof order / sizeof order[0]; ++at) {
                const uint32_t index = order[at];
                if (at % 2) /* 1 in order, then 1 and 2 out of order, from the disk */
                    drop_from_memory(f.c_str());
                std::vector<uint8_t> got(n + 1, 0xA5), want(n + 1, 0xA5), palette(768);
                ASSERT_EQ(hix_seek(movie, static_cast<int32_t>(index)), 1);
                bool ok = reference_read(bytes, p, k, m.table_offset, index, want);
                EXPECT_EQ(ok, !cut || index < 2);
                ASSERT_EQ(hix_read(movie, got.data(), palette.data()), ok ? 1 : 0) << "frame " << index;
                ASSERT_EQ(got, want) << "frame " << index;
            }
            hix_close(movie);
        }
    }
}

} // namespace
