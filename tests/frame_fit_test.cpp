/*
 * reader_fit_frames: which frames can fit in the file, from the frame
 * offset table and the file's size alone, against reader_check_frames,
 * which reads each head.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "reader/reader.h"
#include "test_support.h"

namespace {

using namespace test_support;

using missing_list = std::vector<std::pair<int32_t, reader_status>>;

void note(void *user, int32_t index, reader_status why)
{
    static_cast<missing_list *>(user)->emplace_back(index, why);
}

/*
 * Cut anywhere behind the table, the two checks agree on every frame but
 * the one whose head claims too short an annotation, which only a read of
 * it shows (and whose reason, when it is cut too, is the head's); a frame
 * whose offset points past the end fails both.
 */
TEST(Reader, FitsFramesByTheTableAndTheFileSizeAlone)
{
    mw::params p(*mw::find_kind("gray12"));
    p.width = 5; /* rows with a gap */
    p.height = 3;
    p.frame_count = 6;
    mw::movie m = mw::build(p);
    mw::put_u32(m.frame_block(2), 0, 7);
    std::vector<uint8_t> whole = m.flat();
    mw::put_u64(whole, m.table_offset + 8 * 4, whole.size() + 100);
    const size_t table_end = m.table_offset + 8 * p.frame_count;
    for (size_t size = table_end; size <= whole.size(); ++size) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        movie_file file(bytes);
        hix_movie *movie = reader_open(file.c_str(), nullptr, nullptr);
        ASSERT_NE(movie, nullptr);
        const int32_t first = -1, count = 8;
        std::vector<reader_status> fit(count), check(count);
        ASSERT_EQ(reader_fit_frames(movie, first, count, fit.data()), READER_OK);
        ASSERT_EQ(reader_check_frames(movie, first, count, check.data()), READER_OK);
        for (int32_t k = 0; k < count; ++k) {
            const int32_t f = first + k;
            if (f == 2) /* missing either way; the head's own reason first when read */
                EXPECT_NE(check[static_cast<size_t>(k)], READER_OK);
            else
                EXPECT_EQ(fit[static_cast<size_t>(k)], check[static_cast<size_t>(k)]) << "frame " << f;
        }
        EXPECT_EQ(fit[0], READER_PAST_END);
        EXPECT_EQ(fit[5], READER_DAMAGED_BLOCK) << "frame 4's block lies past the end";
        EXPECT_EQ(fit[7], READER_PAST_END);
        /* The scan by the same check calls back for exactly the frames that do not fit. */
        missing_list want, got;
        for (int32_t k = 0; k < count; ++k)
            if (fit[static_cast<size_t>(k)] != READER_OK)
                want.emplace_back(first + k, fit[static_cast<size_t>(k)]);
        EXPECT_EQ(reader_scan_fitting_frames(movie, first, count, note, &got), READER_OK);
        EXPECT_EQ(got, want);
        hix_close(movie);
    }
    reader_status s;
    EXPECT_EQ(reader_fit_frames(nullptr, 0, 1, &s), READER_BAD_ARGUMENT);
    movie_file file(whole);
    hix_movie *movie = reader_open(file.c_str(), nullptr, nullptr);
    ASSERT_NE(movie, nullptr);
    missing_list none;
    EXPECT_EQ(reader_fit_frames(movie, 0, 1, nullptr), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_fit_frames(movie, 0, -1, &s), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_fitting_frames(nullptr, 0, 1, note, &none), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_fitting_frames(movie, 0, 1, nullptr, nullptr), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_fitting_frames(movie, 0, -1, note, &none), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_fitting_frames(movie, INT32_MAX, 2, note, &none), READER_BAD_ARGUMENT);
    EXPECT_EQ(reader_scan_fitting_frames(movie, 0, 0, note, &none), READER_OK);
    EXPECT_TRUE(none.empty()) << "no call for a bad argument or no frames";
    hix_close(movie);
}

} // namespace
