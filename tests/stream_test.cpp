/* The file stream layer. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "descriptors.h"
#ifdef __linux__
#include <sys/mman.h>
#endif
#include "stream/file_stream.h"

namespace {

// The stem is all that tells one path from another, so tests that may run at the same time need
// different stems.
std::string temp_path(const char *stem)
{
    return ::testing::TempDir() + "hix-stream-" + stem;
}

/* A file of n bytes, byte i being i mod 251. */
std::string make_file(const char *stem, size_t n)
{
    std::string path = temp_path(stem);
    std::vector<uint8_t> bytes(n);
    // 251 is prime, so the pattern never lines up with blocks of a power of two. Bytes 0 and 4096
    // hold 0 and 80 (4096 = 16 * 251 + 80), and data taken from the wrong block shows up as wrong
    // values.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i % 251);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // The check above is an EXPECT, since an ASSERT cannot be used in a function that returns a
    // value; a failed open therefore gets this far.
    if (f) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, n, f), n);
        std::fclose(f);
    }
    return path;
}

TEST(Stream, OpenOfMissingFileLeavesNothingOpen)
{
    int before = open_descriptor_count();
    EXPECT_EQ(fs_open(temp_path("does-not-exist").c_str(), fs_read_only_flags()), nullptr);
    // Comparing counts catches a descriptor left behind by the failed open, which the null result
    // alone would not show.
    EXPECT_EQ(open_descriptor_count(), before);
    fs_close(nullptr);
}

TEST(Stream, LongPathIsStoredAsItsFirst259Bytes)
{
    /* A 300-byte path to a real file, through nested folders. */
    std::string dir = ::testing::TempDir() + "hix-stream-long";
    std::string path = dir;
    // Each turn adds 41 bytes, so from a short temporary folder the path ends at 250 to 290 bytes.
    // That leaves 9 to 49 for the file's name, and no single name comes near the usual limit of
    // 255 bytes.
    while (path.size() < 250)
        path += "/" + std::string(40, 'd');
    std::filesystem::create_directories(path);
    path += "/" + std::string(300 - path.size() - 1, 'f');
    ASSERT_EQ(path.size(), 300u);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    file_stream *s = fs_open(path.c_str(), fs_read_only_flags());
    ASSERT_NE(s, nullptr);
    // The stored copy is cut short and no longer names the file, so the open must have used the
    // caller's full path. 259 bytes and the terminator at index 259 fill 260.
    EXPECT_EQ(std::string(s->path), path.substr(0, 259));
    EXPECT_EQ(s->path[259], '\0');
    EXPECT_EQ(s->mode, fs_read_only_flags());
    fs_close(s);
    // With an error code the removal does not throw, so a failed cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(Stream, SeekResultsFollowTheOrigin)
{
    std::string path = make_file("seek", 100);
    file_stream *s = fs_open(path.c_str(), fs_read_only_flags());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fs_seek(s, 10, FS_FROM_START), 1);
    EXPECT_EQ(fs_tell(s), 10);
    EXPECT_EQ(fs_seek(s, -1, FS_FROM_START), 0);
    // The refused seek to -1 left the position at 10, which is why 5 more gives 15.
    EXPECT_EQ(fs_seek(s, 5, FS_FROM_CURRENT), 1);
    EXPECT_EQ(fs_tell(s), 15);
    // A relative move to 15 - 1000 is impossible, yet only fs_tell shows that nothing moved; the
    // result cannot be used to detect it.
    EXPECT_EQ(fs_seek(s, -1000, FS_FROM_CURRENT), 1) << "a failed relative move still returns 1";
    EXPECT_EQ(fs_tell(s), 15);
    EXPECT_EQ(fs_seek(s, -1, FS_FROM_END), 1);
    EXPECT_EQ(fs_tell(s), 99);
    // 5000000000 does not fit in 32 bits: cut down to them it would come back as 705032704.
    // Seeking past the end is allowed and leaves the size at 100.
    EXPECT_EQ(fs_seek(s, 5000000000ll, FS_FROM_START), 1);
    EXPECT_EQ(fs_tell(s), 5000000000ll);
    EXPECT_EQ(fs_size(s), 100);
    fs_close(s);
    std::remove(path.c_str());
}

TEST(Stream, EndOfFileFlag)
{
    std::string path = make_file("eof", 100);
    file_stream *s = fs_open(path.c_str(), fs_read_only_flags());
    ASSERT_NE(s, nullptr);
    uint8_t buf[200];
    ASSERT_EQ(fs_seek(s, 90, FS_FROM_START), 1);
    // Only 10 bytes remain after offset 90. A short read does not set the flag; the next one,
    // which gets nothing, does.
    EXPECT_EQ(fs_read(s, buf, 50), 10);
    EXPECT_EQ(s->at_eof, 0);
    EXPECT_EQ(buf[0], 90);
    EXPECT_EQ(fs_read(s, buf, 50), 0);
    EXPECT_EQ(s->at_eof, 1);
    EXPECT_EQ(fs_seek(s, 0, FS_FROM_START), 1);
    EXPECT_EQ(s->at_eof, 0);
    EXPECT_EQ(fs_read_at(s, 200, buf, 4), 0);
    EXPECT_EQ(s->at_eof, 1);
    // Asking for the position clears the flag as a seek does, so at_eof has to be looked at before
    // fs_tell is called.
    fs_tell(s);
    EXPECT_EQ(s->at_eof, 0);
    EXPECT_EQ(fs_read(s, buf, -1), -1);
    EXPECT_EQ(fs_write(s, buf, 1), -1) << "the stream is read-only";
    fs_close(s);
    std::remove(path.c_str());
}

TEST(Stream, PositionedReadsStopAtTheEnd)
{
    std::string path = make_file("at", 1000);
    file_stream *s = fs_open(path.c_str(), fs_read_only_flags());
    ASSERT_NE(s, nullptr);
    uint8_t buf[64];
    EXPECT_EQ(fs_read_at(s, 990, buf, 64), 10);
    EXPECT_EQ(buf[0], 990 % 251);
    EXPECT_EQ(fs_read_at(s, 1000, buf, 1), 0);
    // An offset of all ones is beyond any signed 64-bit position, and is reported as an error
    // (-1), not as the end of the file (0).
    EXPECT_EQ(fs_read_at(s, ~0ull, buf, 1), -1);
    fs_close(s);
    std::remove(path.c_str());
}

TEST(Stream, SegmentsFillInFileOrderAcrossManyCalls)
{
    /* More segments than one platform call takes, of mixed sizes, some empty. */
    const size_t n = 100000;
    std::string path = make_file("segments", n);
    file_stream *s = fs_open(path.c_str(), fs_read_only_flags());
    ASSERT_NE(s, nullptr);
    // The 500 bytes beyond the file's size make the last segments lie past its end. The segments
    // point into this buffer, so it must not be resized once they are made.
    std::vector<uint8_t> out(n + 500, 0);
    std::vector<fs_segment> segs;
    size_t used = 0;
    for (int i = 0; used < out.size(); ++i) {
        // Every seventh segment is empty and the others take 1 to 13 bytes, about 6 on average,
        // which makes some 16,750 segments. The cap makes the last one end exactly at the buffer's
        // end.
        size_t size = std::min<size_t>(static_cast<size_t>(i % 7 == 0 ? 0 : i % 13 + 1), out.size() - used);
        segs.push_back({out.data() + used, static_cast<int32_t>(size)});
        used += size;
    }
    ASSERT_GT(segs.size(), 2000u);
    // The result counts the bytes read, not the room offered, and an empty segment must not be
    // taken for the end of the file.
    EXPECT_EQ(fs_read_segments(s, 0, segs.data(), static_cast<int32_t>(segs.size())), static_cast<int64_t>(n));
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(out[i], i % 251) << i;
    EXPECT_EQ(out[n], 0) << "past the end nothing is written";
    uint8_t one;
    fs_segment tail = {&one, 1};
    EXPECT_EQ(fs_read_segments(s, n, &tail, 1), 0);
    fs_close(s);
    std::remove(path.c_str());
}

#ifdef __linux__
/* The VmFlags of the mapping of this process that holds address, from /proc/self/smaps; "" when none does. */
std::string mapping_flags(const void *address)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        // A mapping starts with a line like "1000-3000 rw-p"; a field name such as "Anonymous:"
        // can also begin with a hex digit, so the dash is checked too. Each such line sets inside
        // afresh, and the end address is outside the mapping.
        if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(' ') > line.find('-'))
            inside = start <= at && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8);
    }
    return "";
}
#endif

TEST(Stream, ABufferExpectedFilledKeepsItsBytes)
{
    /* Empty, under a page, under a huge page, past one, the table of a million frames; at odd starts. */
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{3 * 4096 + 7}, (size_t{2} << 20) - 1,
                        (size_t{2} << 20) + 2 * 4096 + 13, size_t{8000000}}) {
        for (size_t skew : {size_t{0}, size_t{1}, size_t{4095}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes at " + std::to_string(skew));
            // The skew bytes before the range and the one after it are checked as well, so a
            // change outside the range is also caught.
            std::vector<uint8_t> bytes(size + skew + 1);
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<uint8_t>(i % 251);
            fs_expect_filled(bytes.data() + skew, size);
            for (size_t i = 0; i < bytes.size(); ++i)
                ASSERT_EQ(bytes[i], i % 251) << i;
        }
    }
    fs_expect_filled(nullptr, 100);
}

#ifdef __linux__
TEST(Stream, ABufferExpectedFilledAsksForHugePages)
{
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"))
        GTEST_SKIP() << "not run: this kernel has no transparent huge pages";
    /* Mappings of their own, as the allocator gives a table of megabytes. */
    const size_t size = 8000000, small = size_t{1} << 20;
    void *table = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *little = mmap(nullptr, small, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(table, MAP_FAILED);
    ASSERT_NE(little, MAP_FAILED);
    // Advice given for part of a mapping can split it, so the flags are looked up far from both
    // edges.
    const uint8_t *middle = static_cast<uint8_t *>(table) + size / 2;
    const std::string before = mapping_flags(middle);
    // An empty string would pass the next check without showing anything.
    ASSERT_FALSE(before.empty()) << "the table's mapping is not in /proc/self/smaps";
    // mapping_flags keeps the space after "VmFlags:", so the search with a leading space works
    // even when hg, the mark of huge page advice, comes first.
    EXPECT_EQ(before.find(" hg"), std::string::npos) << "asked for already:" << before;
    // The start is 16 bytes past a page boundary, while madvise accepts only page-aligned
    // addresses.
    fs_expect_filled(static_cast<uint8_t *>(table) + 16, size - 16);
    EXPECT_NE(mapping_flags(middle).find(" hg"), std::string::npos) << mapping_flags(middle);

    /* Not for less than a huge page: that mapping is left as it was. */
    const uint8_t *little_middle = static_cast<uint8_t *>(little) + small / 2;
    // Read after the call for the table, so that the comparison covers the second call alone.
    const std::string little_before = mapping_flags(little_middle);
    fs_expect_filled(little, small);
    EXPECT_EQ(mapping_flags(little_middle), little_before);
    munmap(table, size);
    munmap(little, small);
}
#endif

} // namespace
