/* Positions beyond 2 and 4 GiB, in sparse files. */
#include <gtest/gtest.h>

#include "test_support.h"

using namespace test_support;

TEST(LargeFile, SetupPast2GiBAndFramePast4GiB)
{
    mw::params p;
    p.bit_count = 16;
    p.width = 7;
    p.height = 3;
    p.frame_count = 2;
    p.frame_rate = 2500;
    p.gamma = -3;
    // Above 2147483647, so a signed 32-bit position would turn negative, while an unsigned one
    // still holds it.
    p.setup_offset = 3000000000u;
    p.table_offset = 3000001000u;
    // Cut to 32 bits, 5000000000 would become 705032704. Frame 1 sits far in front of frame 0, so
    // the second read has to go backwards in the file.
    p.frame_offsets = {5000000000ull, 4000};
    mw::movie m = mw::build(p);
    temp_file f("sparse.cine");
    if (!mw::write_file(f.path(), m))
        GTEST_SKIP() << "this file system cannot hold a sparse file of 5 GB at " << f.path();

    movie_info info{};
    ASSERT_EQ(get_info(f.c_str(), info), 1);
    EXPECT_EQ(info.frame_rate, 2500);
    EXPECT_EQ(info.gamma, -3);

    hix_movie *movie = hix_open(f.c_str());
    ASSERT_NE(movie, nullptr);
    std::vector<uint8_t> frame(frame_bytes(p));
    ASSERT_EQ(hix_read(movie, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 0));
    ASSERT_EQ(hix_read(movie, frame.data(), nullptr), 1);
    EXPECT_EQ(frame, expected_frame(p, 1));
    hix_close(movie);
}
