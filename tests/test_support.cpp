/*
 * Supplies the tests with temporary files, movies written into them, the frames to expect and
 * bounded waits for child processes. A movie_file first gets its path from temp_file and then
 * writes its bytes there, and the base's destructor deletes the file. Expected frames and their
 * sizes come from frame_reference, not from the reader's own calls. wait_child and child_guard
 * both reap the child, so after a wait that ended it the guard must be released, or it would
 * signal a process id that may by then belong to another process.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#ifdef _WIN32
#include <process.h>
#define test_process_id _getpid
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#define test_process_id getpid
#endif

namespace test_support {

temp_file::temp_file(const std::string &stem)
{
    // Keeps paths apart when one test makes several files with the same stem, also from different
    // threads.
    static std::atomic<int> serial{0};
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = t ? std::string(t->test_suite_name()) + "." + t->name() : "hix";
    // Names of parameterised tests contain slashes, which would be taken for folders:
    // "tool/each_format" becomes "tool_each_format".
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.')
            c = '_';
    /* The process in the name too: builds tested at once on one machine share the folder. */
    path_ = ::testing::TempDir() + "hix-" + std::to_string(test_process_id()) + "-" + name + "-" +
            std::to_string(serial++) + "-" + stem;
    // Process ids are reused, so an earlier run that ended abruptly may have left a file of this
    // name.
    std::remove(path_.c_str());
}

temp_file::~temp_file()
{
    std::remove(path_.c_str());
}

movie_file::movie_file(const mw::params &p, const mw::sample_fn &sample) : movie_file(mw::build(p, sample)) {}

movie_file::movie_file(const mw::movie &m) : temp_file("movie.cine")
{
    EXPECT_TRUE(mw::write_file(path(), m)) << path();
}

movie_file::movie_file(const std::vector<uint8_t> &bytes) : temp_file("movie.cine")
{
    EXPECT_TRUE(mw::write_file(path(), bytes)) << path();
}

int get_info(const char *path, movie_info &o)
{
    // The pointers all have the same type, so the compiler would not notice two of them swapped.
    return hix_info(path, &o.width, &o.height, &o.pixel_bits, &o.display_bits, &o.out_pixel_bytes, &o.compression,
                    &o.frame_count, &o.frame_rate, &o.saturation, &o.gamma, &o.brightness, &o.contrast);
}

size_t frame_bytes(const mw::params &p)
{
    return frame_reference::delivered_frame_bytes(p);
}

std::vector<uint8_t> expected_frame(const mw::params &p, uint32_t f, const mw::sample_fn &sample)
{
    return frame_reference::delivered_frame(p, f, sample);
}

bool resize_file(const std::string &path, uint64_t size)
{
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}

std::vector<uint8_t> gray_ramp()
{
    // 256 entries of three equal bytes: entry 200 fills bytes 600 to 602.
    std::vector<uint8_t> ramp(768);
    for (int i = 0; i < 256; ++i)
        ramp[3 * i] = ramp[3 * i + 1] = ramp[3 * i + 2] = static_cast<uint8_t>(i);
    return ramp;
}

const mw::stored_kind unlisted_kinds[] = {
    {"bits12", 0, 12, 0, 0},
    {"bits32", 0, 32, 0, 0},
    {"raw-bits12", 2, 12, 0, 1},
    {"code3-rgb48", 3, 48, 0, 0},
};
// Counted here because the header declares the array without its size.
const size_t unlisted_kind_count = sizeof unlisted_kinds / sizeof unlisted_kinds[0];

std::vector<mw::stored_kind> every_kind()
{
    std::vector<mw::stored_kind> kinds(mw::stored_kinds, mw::stored_kinds + mw::stored_kind_count);
    kinds.insert(kinds.end(), unlisted_kinds, unlisted_kinds + unlisted_kind_count);
    return kinds;
}

#ifndef _WIN32
bool wait_child(pid_t pid, int *status, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // WNOHANG returns 0 while the child runs. Asking before looking at the clock gives even a
        // wait of 0 seconds one check.
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // SIGKILL cannot be caught or ignored, so the wait without a limit that follows is sure to be
    // short in practice.
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

child_guard::~child_guard()
{
    // The test matters after release(): kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}
#endif

} // namespace test_support
