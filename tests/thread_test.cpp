/* Handles on different threads share nothing: each reads as a lone thread would. */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "test_support.h"

using namespace test_support;

// One thread first reads each movie in order into single[movie][frame]; eight threads then compare
// their own reads, in shuffled order, with that. Nothing writes to files, movies or single once
// the threads start, so they need no lock.
TEST(Threads, EachThreadReadsItsOwnHandlesInRandomOrder)
{
    std::vector<mw::params> movies(3);
    movies[0].bit_count = 8, movies[0].width = 700, movies[0].height = 40;
    movies[1].bit_count = 16, movies[1].clr_important = 1024, movies[1].width = 333, movies[1].height = 300;
    movies[2].bit_count = 48, movies[2].width = 401, movies[2].height = 30;
    std::vector<std::unique_ptr<movie_file>> files;
    std::vector<std::vector<std::vector<uint8_t>>> single(movies.size());
    for (size_t i = 0; i < movies.size(); ++i) {
        movies[i].frame_count = 12;
        files.push_back(std::make_unique<movie_file>(movies[i]));
        /* what one thread alone reads */
        hix_movie *m = hix_open(files[i]->c_str());
        ASSERT_NE(m, nullptr);
        for (uint32_t f = 0; f < movies[i].frame_count; ++f) {
            std::vector<uint8_t> frame(frame_bytes(movies[i]));
            ASSERT_EQ(hix_read(m, frame.data(), nullptr), 1);
            single[i].push_back(frame);
        }
        hix_close(m);
    }

    // Counted rather than asserted in the threads, where a fatal assertion would only leave the
    // lambda, with its handles still open.
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // A seed for each thread gives them different orders that repeat from run to run.
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<hix_movie *> handles;
            // A failed open is stored as null, so that handles[i] still belongs to files[i].
            for (auto &f : files)
                handles.push_back(hix_open(f->c_str()));
            for (int round = 0; round < 3; ++round)
                for (size_t i = 0; i < files.size(); ++i) {
                    if (!handles[i]) {
                        ++failures;
                        continue;
                    }
                    std::vector<int32_t> order(movies[i].frame_count);
                    for (size_t k = 0; k < order.size(); ++k)
                        order[k] = static_cast<int32_t>(k);
                    std::shuffle(order.begin(), order.end(), rng);
                    std::vector<uint8_t> frame(frame_bytes(movies[i])), palette(768);
                    for (int32_t f : order) {
                        // A failed read is not compared, as the buffer may still hold the previous
                        // frame.
                        if (hix_seek(handles[i], f) != 1 || hix_read(handles[i], frame.data(), palette.data()) != 1)
                            ++failures;
                        else if (frame != single[i][static_cast<size_t>(f)])
                            ++mismatches;
                    }
                    movie_info info{};
                    if (get_info(files[i]->c_str(), info) != 1 || info.frame_count != 12)
                        ++failures;
                }
            for (hix_movie *h : handles)
                hix_close(h);
        });
    for (std::thread &t : threads)
        t.join();
    // Covers 864 seeks and reads: 8 threads, 3 rounds, 3 movies, 12 frames.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}
