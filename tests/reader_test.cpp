/*
 * The reader's internal interface: reasons for refusing files and frames,
 * frames at full depth into sized buffers, and which frames a file holds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>

#include "reader/reader.h"
#include "reader/sample_convert.h"
#include "refusal_cases.h"
#include "test_support.h"

using namespace test_support;
namespace ref = frame_reference;

namespace {

/* Each reason a file is refused; with two faults, the first in the order they are checked. */
TEST(Reader, SaysWhyAFileIsRefused)
{
    for (size_t i = 0; i < refusal_cases::refusal_count; ++i) {
        const refusal_cases::refusal &r = refusal_cases::refusals[i];
        SCOPED_TRACE(r.name);
        movie_file f(r.make());
        reader_status why = READER_OK;
        int error = -1;
        EXPECT_EQ(reader_open(f.c_str(), &why, &error), nullptr);
        EXPECT_EQ(why, r.why) << reader_status_text(why);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(hix_open(f.c_str()), nullptr) << "hix_open follows the same rules";
    }
}

TEST(Reader, SaysWhyAPathCannotBeRead)
{
    temp_file missing("missing.cine");
    reader_status why = READER_OK;
    int error = 0;
    EXPECT_EQ(reader_open(missing.c_str(), &why, &error), nullptr);
    EXPECT_EQ(why, READER_CANNOT_OPEN);
    EXPECT_EQ(error, ENOENT);

    /* The Windows C runtime will not open a folder at all; POSIX opens it, and it is refused. */
    EXPECT_EQ(reader_open(::testing::TempDir().c_str(), &why, &error), nullptr);
#ifdef _WIN32
    EXPECT_EQ(why, READER_CANNOT_OPEN);
#else
    EXPECT_EQ(why, READER_NOT_REGULAR);
#endif

    EXPECT_EQ(reader_open(nullptr, &why, nullptr), nullptr);
    EXPECT_EQ(why, READER_BAD_ARGUMENT);
}

#ifndef _WIN32
/* A FIFO with no writer would block a plain open: it must be refused at once instead. */
TEST(Reader, RefusesAFifoWithoutWaitingForAWriter)
{
    temp_file fifo("fifo.cine");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    int descriptors = open_descriptor_count();
    reader_status why = READER_OK;
    EXPECT_EQ(reader_open(fifo.c_str(), &why, nullptr), nullptr);
    EXPECT_EQ(why, READER_NOT_REGULAR);
    EXPECT_EQ(hix_open(fifo.c_str()), nullptr);
    movie_info info{};
    EXPECT_EQ(get_info(fifo.c_str(), info), 0);
    EXPECT_EQ(open_descriptor_count(), descriptors);
}
#endif

mw::params kind_params(const mw::stored_kind &kind, int32_t width)
{
    mw::params p(kind);
    p.width = width;
    p.height = 3;
    p.frame_count = 3;
    return p;
}

TEST(Reader, DescribesEveryStoredKind)
{
    for (size_t i = 0; i < mw::stored_kind_count; ++i) {
        const mw::stored_kind &kind = mw::stored_kinds[i];
        SCOPED_TRACE(kind.name);
        mw::params p = kind_params(kind, 5);
        movie_file f(p);
        hix_movie *m = reader_open(f.c_str(), nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        reader_properties props;
        reader_describe(m, &props);
        movie_info info{};
        ASSERT_EQ(get_info(f.c_str(), info), 1);
        EXPECT_EQ(std::memcmp(&props, &info, sizeof info), 0) << "the twelve differ from hix_info";
        EXPECT_EQ(props.sample_bits, ref::sample_bits(p));
        EXPECT_EQ(props.samples, mw::samples_per_pixel(p.bit_count));
        EXPECT_EQ(props.sample_bytes, mw::sample_bytes(p.bit_count));
        EXPECT_EQ(props.order, props.samples == 3 ? READER_STORED_BGR : READER_STORED_ONE);
        EXPECT_EQ(props.cfa, p.compression == 2 ? static_cast<int32_t>(p.cfa_code) : 0);
        EXPECT_EQ(props.delivered_frame_bytes, static_cast<int64_t>(ref::delivered_frame_bytes(p)));
        EXPECT_EQ(props.full_frame_bytes, static_cast<int64_t>(ref::full_frame_bytes(p)));
        hix_close(m);
    }
}

/*
 * The header's frame number and trigger time, and the time to the nearest
 * microsecond (half a microsecond is 2147.48 units of 2^-32 s: 2147 rounds
 * down, 2148 up, and a fraction within half a microsecond of a second rounds
 * into the next); a 36-byte header holds the number only.
 */
TEST(Reader, ReportsTheTriggerFromTheHeader)
{
    struct row {
        uint16_t header_size;
        int32_t first;
        uint32_t fraction, seconds;
        uint32_t want_fraction, want_seconds;
        int64_t want_microseconds;
    } rows[] = {
        {44, -250, 0x80000000u, 1700000000u, 0x80000000u, 1700000000u, 1700000000500000},
        {44, 7, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 4294967296000000},
        {44, 0, 2147, 10, 2147, 10, 10000000},
        {44, 0, 2148, 10, 2148, 10, 10000001},
        {36, INT32_MIN, 1, 2, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.header_size);
        mw::params p;
        p.header_size = r.header_size;
        p.first_image_number = r.first;
        p.trigger_fraction = r.fraction;
        p.trigger_seconds = r.seconds;
        movie_file f(p);
        hix_movie *m = reader_open(f.c_str(), nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        reader_properties props;
        reader_describe(m, &props);
        EXPECT_EQ(props.first_image_number, r.first);
        EXPECT_EQ(props.trigger_fraction, r.want_fraction);
        EXPECT_EQ(props.trigger_seconds, r.want_seconds);
        EXPECT_EQ(props.trigger_microseconds, r.want_microseconds);
        hix_close(m);
    }
}

/* Kinds beyond every_kind() that the forms treat apart: a raw three-sample mosaic and an unlisted raw range. */
const mw::stored_kind more_kinds[] = {{"raw24", 2, 24, 0, 3}, {"raw16-range2048", 2, 16, 2048, 1}};

const reader_depth depths[] = {READER_AS_DELIVERED, READER_FULL_DEPTH, READER_DEPTH_8, READER_DEPTH_16};
const ref::depth ref_depths[] = {ref::depth::delivered, ref::depth::full, ref::depth::eight, ref::depth::sixteen};

class ReaderForms : public ::testing::TestWithParam<sample_kernel> {};

/*
 * Every kind in every form, with the kernel forced: wide rows go straight
 * into place, narrow ones through a batch, rows wider than a batch in
 * pieces, at every gap; widths that leave every tail.
 */
TEST_P(ReaderForms, ReadEveryKindInEveryForm)
{
    const sample_kernel kernel = GetParam();
    std::vector<mw::stored_kind> kinds = every_kind();
    kinds.insert(kinds.end(), std::begin(more_kinds), std::end(more_kinds));
    const int32_t widths[] = {1, 2, 3, 7, 1001, 45000};
    for (const mw::stored_kind &kind : kinds)
        for (int32_t width : widths) {
            SCOPED_TRACE(std::string(kind.name) + " width " + std::to_string(width));
            mw::params p = kind_params(kind, width);
            movie_file f(p);
            hix_movie *m = reader_open(f.c_str(), nullptr, nullptr);
            ASSERT_NE(m, nullptr);
            if (!sample_use_kernel(m, kernel)) {
                hix_close(m);
                GTEST_SKIP() << "this processor cannot run the " << sample_kernel_name(kernel) << " kernel";
            }
            for (uint32_t frame : {2u, 0u})
                for (size_t d = 0; d < 4; ++d)
                    for (bool rgb : {false, true}) {
                        SCOPED_TRACE("frame " + std::to_string(frame) + " depth " + std::to_string(d) +
                                     (rgb ? " RGB" : " stored order"));
                        const reader_form form = {depths[d], rgb ? READER_RGB : READER_KEEP_ORDER};
                        const std::vector<uint8_t> want = ref::frame_in_form(p, frame, ref_depths[d], rgb);
                        ASSERT_EQ(reader_frame_bytes(m, form), static_cast<int64_t>(want.size()));
                        std::vector<uint8_t> got(want.size() + 1, 0x5A);
                        ASSERT_EQ(reader_read_frame(m, static_cast<int32_t>(frame), form, got.data(), got.size()),
                                  READER_OK);
                        EXPECT_EQ(got.back(), 0x5A) << "written past the frame";
                        got.pop_back();
                        ASSERT_TRUE(got == want) << "the frame differs";
                    }
            uint8_t palette[768];
            std::vector<uint8_t> via_host(ref::delivered_frame_bytes(p));
            ASSERT_EQ(hix_read(m, via_host.data(), palette), 1) << "the frame reads leave frame 0 current";
            EXPECT_EQ(via_host, ref::delivered_frame(p, 0));
            hix_close(m);
        }
}

std::string kernel_test_name(const ::testing::TestParamInfo<sample_kernel> &kernel)
{
    return sample_kernel_name(kernel.param);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ReaderForms,
                         ::testing::Values(SAMPLE_KERNEL_PORTABLE, SAMPLE_KERNEL_SSE2, SAMPLE_KERNEL_AVX2,
                                           SAMPLE_KERNEL_AVX512),
                         kernel_test_name);

TEST(Reader, RefusesASmallBufferWithoutWritingIt)
{
    mw::params p = kind_params(*mw::find_kind("gray12"), 6);
    movie_file f(p);
    hix_movie *m = reader_open(f.c_str(), nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    const size_t full = ref::full_frame_bytes(p), delivered = ref::delivered_frame_bytes(p);
    std::vector<uint8_t> buffer(full, 0x5A);
    const reader_form full_depth = {READER_FULL_DEPTH, READER_KEEP_ORDER};
    const reader_form as_delivered = {READER_AS_DELIVERED, READER_RGB};
    EXPECT_EQ(reader_read_frame(m, 0, full_depth, buffer.data(), full - 1), READER_BUFFER_TOO_SMALL);
    EXPECT_EQ(reader_read_frame(m, 0, as_delivered, buffer.data(), delivered - 1), READER_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer, std::vector<uint8_t>(full, 0x5A));
    EXPECT_EQ(reader_read_frame(m, 0, as_delivered, buffer.data(), delivered), READER_OK);
    EXPECT_EQ(reader_read_frame(m, 0, as_delivered, nullptr, full), READER_BAD_ARGUMENT);
    hix_close(m);
}

/* Frame 0 whole; frame 1's annotation size is 7; frame 2's block lies past the end; frame 3 is cut. */
TEST(Reader, SaysWhichFramesTheFileHoldsAndWhyOthersFail)
{
    mw::params p = kind_params(*mw::find_kind("rgb24"), 5);
    p.frame_count = 4;
    mw::movie m = mw::build(p);
    mw::put_u32(m.frame_block(1), 0, 7);
    std::vector<uint8_t> bytes = m.flat();
    mw::put_u64(bytes, m.table_offset + 2 * 8, 1ull << 40);
    bytes.resize(bytes.size() - 2); /* the last row's gap and one byte of the row */
    movie_file f(bytes);

    hix_movie *movie = reader_open(f.c_str(), nullptr, nullptr);
    ASSERT_NE(movie, nullptr);
    const reader_status expected[] = {READER_PAST_END,      READER_OK,           READER_DAMAGED_BLOCK,
                                      READER_DAMAGED_BLOCK, READER_ROWS_OUTSIDE, READER_PAST_END};
    reader_status present[6];
    ASSERT_EQ(reader_check_frames(movie, -1, 6, present), READER_OK);
    std::vector<uint8_t> buffer(ref::full_frame_bytes(p), 0x5A);
    for (int32_t i = -1; i < 5; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(present[i + 1], expected[i + 1]);
        std::vector<uint8_t> before = buffer;
        EXPECT_EQ(reader_read_frame(movie, i, {READER_FULL_DEPTH, READER_KEEP_ORDER}, buffer.data(), buffer.size()),
                  expected[i + 1]);
        if (expected[i + 1] != READER_OK) {
            EXPECT_EQ(buffer, before) << "a refused frame wrote into the buffer";
        }
    }
    hix_close(movie);
}

/*
 * The scan of presence gives every frame the file does not hold, in order
 * and with its reason, across the edges of its pieces and past the last
 * frame, and the same answers as one reader_check_frames over them all.
 */
TEST(Reader, ScansWhichFramesTheFileHoldsPieceByPiece)
{
    const int32_t frames = 2 * READER_SCAN_PIECE + 5;
    mw::params p = kind_params(*mw::find_kind("gray8"), 3);
    p.frame_count = static_cast<uint32_t>(frames);
    mw::movie m = mw::build(p);
    const int32_t damaged[] = {0, READER_SCAN_PIECE - 1, READER_SCAN_PIECE, 2 * READER_SCAN_PIECE + 1};
    for (int32_t f : damaged)
        mw::put_u32(m.frame_block(static_cast<uint32_t>(f)), 0, 7);
    std::vector<uint8_t> bytes = m.flat();
    bytes.resize(bytes.size() - 2); /* the last row's gap and one byte of the row */
    movie_file file(bytes);
    hix_movie *movie = reader_open(file.c_str(), nullptr, nullptr);
    ASSERT_NE(movie, nullptr);

    const int32_t first = -2, count = frames + 4;
    std::vector<reader_status> all(static_cast<size_t>(count));
    ASSERT_EQ(reader_check_frames(movie, first, count, all.data()), READER_OK);
    std::vector<std::pair<int32_t, reader_status>> want, got;
    for (int32_t k = 0; k < count; ++k)
        if (all[static_cast<size_t>(k)] != READER_OK)
            want.emplace_back(first + k, all[static_cast<size_t>(k)]);
    EXPECT_EQ(reader_scan_frames(
                  movie, first, count,
                  [](void *user, int32_t index, reader_status why) {
                      static_cast<std::vector<std::pair<int32_t, reader_status>> *>(user)->emplace_back(index, why);
                  },
                  &got),
              READER_OK);
    EXPECT_EQ(got, want);
    /* What the movie was made to hold: two before and two past the end, the damaged blocks, the cut frame. */
    std::vector<std::pair<int32_t, reader_status>> made = {{-2, READER_PAST_END}, {-1, READER_PAST_END}};
    for (int32_t f : damaged)
        made.emplace_back(f, READER_DAMAGED_BLOCK);
    made.emplace_back(frames - 1, READER_ROWS_OUTSIDE);
    made.emplace_back(frames, READER_PAST_END);
    made.emplace_back(frames + 1, READER_PAST_END);
    EXPECT_EQ(want, made);

    const reader_missing_fn ignore = [](void *, int32_t, reader_status) { ADD_FAILURE() << "called"; };
    EXPECT_EQ(reader_scan_frames(nullptr, 0, 1, ignore, nullptr), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_frames(movie, 0, 1, nullptr, nullptr), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_frames(movie, 0, -1, ignore, nullptr), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_frames(movie, INT32_MAX, 2, ignore, nullptr), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_frames(movie, 0, 0, ignore, nullptr), READER_OK);
    hix_close(movie);
}

/* The texts the tool prints and the names Error.reason gives: one of each a status, none twice. */
TEST(Reader, EveryStatusHasItsOwnTextAndName)
{
    for (const char *(*describe)(reader_status) : {reader_status_text, reader_status_name}) {
        std::vector<std::string> seen{describe(static_cast<reader_status>(READER_BAD_ARGUMENT + 1))};
        for (int s = READER_OK; s <= READER_BAD_ARGUMENT; ++s) {
            std::string text = describe(static_cast<reader_status>(s));
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << text;
            seen.push_back(text);
        }
    }
}

/*
 * A handle opened again reads the file the first one opened, even after
 * another movie is renamed over its path, starts at frame 0, takes no
 * descriptor, and closing it leaves the first handle reading.
 */
TEST(Reader, OpensASecondHandleOnTheFileAlreadyOpen)
{
    reader_status why = READER_OK;
    EXPECT_EQ(reader_open_again(nullptr, &why), nullptr);
    EXPECT_EQ(why, READER_BAD_ARGUMENT);

    for (const char *kind : {"gray12", "rgb24"}) {
        SCOPED_TRACE(kind);
        mw::params p = kind_params(*mw::find_kind(kind), 5);
        movie_file first_file(p);
        hix_movie *first = reader_open(first_file.c_str(), nullptr, nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(hix_seek(first, 2), 1);
        int descriptors = open_descriptor_count();
        why = READER_NO_MEMORY;
        hix_movie *again = reader_open_again(first, &why);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(why, READER_OK);
        EXPECT_EQ(open_descriptor_count(), descriptors);
#ifndef _WIN32
        /* Another movie of the same shape, its frames shifted, renamed over the path. */
        mw::params other = p;
        other.frame_count = 7;
        const mw::sample_fn shifted = [](uint32_t f, int32_t row, int32_t x, int c) {
            return mw::default_sample(f + 4, row, x, c);
        };
        movie_file other_file(other, shifted);
        ASSERT_EQ(std::rename(other_file.c_str(), first_file.c_str()), 0) << std::strerror(errno);
        ASSERT_NE(ref::full_frame(p, 1), ref::full_frame(other, 1, shifted));
#endif
        reader_properties a, b;
        reader_describe(first, &a);
        reader_describe(again, &b);
        EXPECT_EQ(b.frame_count, 3);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        std::vector<uint8_t> delivered(ref::delivered_frame_bytes(p));
        ASSERT_EQ(hix_read(again, delivered.data(), nullptr), 1);
        EXPECT_EQ(delivered, ref::delivered_frame(p, 0)) << "a handle opened again starts at frame 0";
        for (int32_t f = 2; f >= 0; --f) {
            std::vector<uint8_t> full(ref::full_frame_bytes(p));
            ASSERT_EQ(reader_read_frame(again, f, reader_form{READER_FULL_DEPTH, READER_KEEP_ORDER}, full.data(),
                                        full.size()),
                      READER_OK);
            EXPECT_EQ(full, ref::full_frame(p, static_cast<uint32_t>(f)));
        }
        hix_close(again);
        ASSERT_EQ(hix_read(first, delivered.data(), nullptr), 1) << "closing the second handle closed the file";
        EXPECT_EQ(delivered, ref::delivered_frame(p, 2));
        hix_close(first);
    }
}

/*
 * The description of a movie is its header, bitmap header, the setup
 * fields read and its frame table, byte for byte as stored, whichever
 * pieces it is asked for in; a header shorter than 44 bytes is followed by
 * zeros, not by the bytes after it.
 */
TEST(Reader, DescribesTheMovieByTheBytesThatSayWhatItHolds)
{
    mw::params p = kind_params(*mw::find_kind("gray12"), 5);
    p.frame_rate = 1234;
    p.saturation = -3;
    p.cfa_code = 0x01020304;
    p.brightness = 11;
    p.contrast = -12;
    p.gamma = 13;
    for (uint16_t header_size : {uint16_t(44), uint16_t(40)}) {
        SCOPED_TRACE(header_size);
        p.header_size = header_size;
        const mw::movie m = mw::build(p);
        const std::vector<uint8_t> file = m.flat();
        std::vector<uint8_t> want(file.begin(), file.begin() + header_size);
        want.resize(44, 0);
        want.insert(want.end(), file.begin() + static_cast<long>(m.bitmap_offset),
                    file.begin() + static_cast<long>(m.bitmap_offset) + 40);
        for (auto field : {std::pair<int, int>{0, 2}, {747, 2}, {808, 4}, {812, 4}, {816, 4}, {820, 4}}) {
            const long at = static_cast<long>(m.setup_offset) + field.first;
            want.insert(want.end(), file.begin() + at, file.begin() + at + field.second);
        }
        want.insert(want.end(), file.begin() + static_cast<long>(m.table_offset),
                    file.begin() + static_cast<long>(m.table_offset) + 8 * static_cast<long>(p.frame_count));
        ASSERT_EQ(want.size(), READER_DESCRIPTION_FIXED + 8u * p.frame_count);

        movie_file f(m);
        hix_movie *movie = reader_open(f.c_str(), nullptr, nullptr);
        ASSERT_NE(movie, nullptr);
        EXPECT_EQ(reader_description(movie, 0, nullptr, 0), static_cast<int64_t>(want.size()));
        for (size_t piece : {size_t(1), size_t(7), size_t(13), want.size()}) {
            SCOPED_TRACE(piece);
            std::vector<uint8_t> got;
            for (size_t at = 0; at < want.size(); at += piece) {
                std::vector<uint8_t> buffer(piece, 0xEE);
                ASSERT_EQ(reader_description(movie, static_cast<int64_t>(at), buffer.data(), piece),
                          static_cast<int64_t>(want.size()));
                const size_t n = std::min(piece, want.size() - at);
                EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(n), buffer.end(), [](uint8_t b) {
                    return b == 0xEE;
                })) << "nothing past the end";
                got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
            }
            EXPECT_EQ(got, want);
        }
        uint8_t untouched = 0xEE;
        EXPECT_EQ(reader_description(movie, static_cast<int64_t>(want.size()), &untouched, 1),
                  static_cast<int64_t>(want.size()));
        EXPECT_EQ(reader_description(movie, -1, &untouched, 1), static_cast<int64_t>(want.size()));
        EXPECT_EQ(untouched, 0xEE);
        hix_close(movie);
    }
}

} // namespace
