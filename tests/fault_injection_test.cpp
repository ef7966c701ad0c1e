/*
 * Failing resources.  This program links the library's objects with the C
 * library's malloc, calloc, free, open, pread, preadv, preadv2,
 * posix_fadvise and fstat wrapped (the 64-bit names the stream layer calls;
 * see CMakeLists.txt), so the Nth call of each can be made to fail or, for
 * reads, to come up short: as if the file had been cut there, or (partial)
 * with the file whole, as a system may deliver fewer bytes than asked.  A
 * read that must not wait can also be told that the system would wait.
 * Every failure must give the documented null or 0, leave no descriptor
 * open (and, under LeakSanitizer, no memory), and leave an open handle
 * usable; a partial read, or one that would wait, must change nothing.  The
 * same wrappers track how much the library has allocated, to bound it on
 * hostile files, and stand in for the disk: its read-ahead setting, as the
 * library looks it up under /sys/dev/block, and a page cache that holds
 * nothing of a frame.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "reader/reader.h"
#include "test_support.h"

using namespace test_support;

namespace {

enum fault_kind {
    fault_alloc,
    fault_open,
    fault_read_error,
    fault_read_short,
    fault_read_partial,
    fault_stat,
    fault_would_wait, /* a read that must not wait is told the bytes are not in memory */
    fault_kinds
};

/* Armed only around library calls, so the test's own allocations never count. */
struct injector {
    bool armed = false;
    fault_kind kind = fault_alloc;
    long fail_at = 0; /* the call of `kind` that fails; 0 for none */
    long calls[fault_kinds] = {};
    bool fired = false;
    bool shrunk = false;                     /* after a short read, the file ends there */
    long advised = 0;                        /* POSIX_FADV_WILLNEED calls */
    off_t advised_at = 0, advised_bytes = 0; /* from where, and how many bytes they asked for in all */
    off_t advised_largest = 0;               /* the most one asked for */
    bool advised_in_turn = true;             /* each began where the one before ended */
    /* the disk */
    long read_ahead_kib = 0;    /* what its read_ahead_kb says; 0 for the real one, -1 for none */
    bool holds_nothing = false; /* every read that must not wait is told the system would wait */
    long reads = 0;             /* reads that reached the file, and their sizes */
    size_t read_bytes[512] = {};
    /* allocation tracking */
    std::map<void *, size_t> live;
    size_t live_bytes = 0, peak_bytes = 0;
};

injector inj;

bool should_fail(fault_kind k)
{
    if (!inj.armed)
        return false;
    long n = ++inj.calls[k];
    if (inj.kind == k && n == inj.fail_at) {
        inj.fired = true;
        return true;
    }
    return false;
}

bool is_read_fault(fault_kind k)
{
    return k == fault_read_error || k == fault_read_short || k == fault_read_partial;
}

/* read faults share one count over pread and preadv */
bool read_fault(fault_kind &which)
{
    if (!inj.armed)
        return false;
    long n = ++inj.calls[fault_read_error];
    if (is_read_fault(inj.kind) && n == inj.fail_at) {
        inj.fired = true;
        which = inj.kind;
        return true;
    }
    return false;
}

void track(void *p, size_t n)
{
    if (!inj.armed || !p)
        return;
    inj.live[p] = n;
    inj.live_bytes += n;
    inj.peak_bytes = std::max(inj.peak_bytes, inj.live_bytes);
}

} // namespace

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void __real_free(void *);
int __real_open64(const char *, int, ...);
ssize_t __real_pread64(int, void *, size_t, off_t);
ssize_t __real_preadv64(int, const struct iovec *, int, off_t);
ssize_t __real_preadv64v2(int, const struct iovec *, int, off_t, int);
int __real_posix_fadvise64(int, off_t, off_t, int);
int __real_fstat64(int, struct stat *);

void *__wrap_malloc(size_t n)
{
    if (should_fail(fault_alloc))
        return nullptr;
    void *p = __real_malloc(n);
    track(p, n);
    return p;
}

void *__wrap_calloc(size_t n, size_t size)
{
    if (should_fail(fault_alloc))
        return nullptr;
    void *p = __real_calloc(n, size);
    track(p, n * size);
    return p;
}

void __wrap_free(void *p)
{
    if (p && inj.armed) {
        auto it = inj.live.find(p);
        if (it != inj.live.end()) {
            inj.live_bytes -= it->second;
            inj.live.erase(it);
        }
    }
    __real_free(p);
}

int __wrap_open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    static const char disks[] = "/sys/dev/block/";
    if (inj.armed && inj.read_ahead_kib != 0 && std::strncmp(path, disks, sizeof disks - 1) == 0) {
        /* the disk's setting as the test has it: a file of its own that says so, or none */
        if (inj.read_ahead_kib < 0) {
            errno = ENOENT;
            return -1;
        }
        int fd = memfd_create("read_ahead_kb", MFD_CLOEXEC);
        char text[32];
        int n = std::snprintf(text, sizeof text, "%ld\n", inj.read_ahead_kib);
        if (fd >= 0 && (write(fd, text, static_cast<size_t>(n)) != n || lseek(fd, 0, SEEK_SET) != 0)) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    if (should_fail(fault_open)) {
        errno = EMFILE;
        return -1;
    }
    return __real_open64(path, flags, mode);
}

ssize_t __wrap_pread64(int fd, void *buf, size_t count, off_t offset)
{
    fault_kind which;
    if (read_fault(which)) {
        if (which == fault_read_error) {
            errno = EIO;
            return -1;
        }
        if (which == fault_read_partial) /* at least one byte: none would mean the end */
            return __real_pread64(fd, buf, count > 1 ? count / 2 : count, offset);
        /* as if the file had shrunk in the middle of the read */
        inj.shrunk = true;
        return count / 2 ? __real_pread64(fd, buf, count / 2, offset) : 0;
    }
    if (inj.armed && inj.shrunk)
        return 0;
    if (inj.armed && inj.reads < 512)
        inj.read_bytes[inj.reads++] = count;
    return __real_pread64(fd, buf, count, offset);
}

/* About half the bytes asked for, ending in the middle of a segment where there is one. */
ssize_t partial_preadv(int fd, const struct iovec *iov, int n, off_t offset)
{
    size_t total = 0;
    for (int i = 0; i < n; ++i)
        total += iov[i].iov_len;
    size_t cut = total > 1 ? total / 2 : total;
    size_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += iov[i].iov_len;
        if (sum == cut && i + 1 < n && iov[i + 1].iov_len > 1)
            ++cut; /* off the boundary, one byte into the next segment */
        if (sum >= cut)
            break;
    }
    /* no allocation here: the library's are being counted */
    struct iovec part[1024];
    int parts = 0;
    for (int i = 0; i < n && cut > 0 && parts < 1024; ++i) {
        size_t take = std::min(cut, iov[i].iov_len);
        part[parts++] = {iov[i].iov_base, take};
        cut -= take;
    }
    return __real_preadv64(fd, part, parts, offset);
}

ssize_t __wrap_preadv64(int fd, const struct iovec *iov, int n, off_t offset)
{
    fault_kind which;
    if (read_fault(which)) {
        if (which == fault_read_error) {
            errno = EIO;
            return -1;
        }
        if (which == fault_read_partial)
            return partial_preadv(fd, iov, n, offset);
        inj.shrunk = true;
        if (n == 1) /* half of the one segment */
            return iov[0].iov_len > 1 ? __real_pread64(fd, iov[0].iov_base, iov[0].iov_len / 2, offset) : 0;
        return __real_preadv64(fd, iov, n / 2, offset);
    }
    if (inj.armed && inj.shrunk)
        return 0;
    if (inj.armed && inj.reads < 512) {
        size_t total = 0;
        for (int i = 0; i < n; ++i)
            total += iov[i].iov_len;
        inj.read_bytes[inj.reads++] = total;
    }
    return __real_preadv64(fd, iov, n, offset);
}

/* The attempt that must not wait: one more read for the read faults, or told the system would wait. */
ssize_t __wrap_preadv64v2(int fd, const struct iovec *iov, int n, off_t offset, int flags)
{
    if (inj.armed && inj.holds_nothing) {
        errno = EAGAIN;
        return -1;
    }
    if (should_fail(fault_would_wait)) {
        errno = EAGAIN;
        return -1;
    }
    fault_kind which;
    if (read_fault(which)) {
        if (which == fault_read_error) {
            errno = EIO;
            return -1;
        }
        if (which == fault_read_partial) /* what a system holds of a range it has begun to read */
            return partial_preadv(fd, iov, n, offset);
        inj.shrunk = true;
        return n == 1 && iov[0].iov_len > 1 ? __real_pread64(fd, iov[0].iov_base, iov[0].iov_len / 2, offset) : 0;
    }
    if (inj.armed && inj.shrunk)
        return 0;
    return __real_preadv64v2(fd, iov, n, offset, flags);
}

int __wrap_posix_fadvise64(int fd, off_t offset, off_t len, int advice)
{
    if (inj.armed && advice == POSIX_FADV_WILLNEED) {
        if (inj.advised++ == 0)
            inj.advised_at = offset;
        else if (offset != inj.advised_at + inj.advised_bytes)
            inj.advised_in_turn = false;
        inj.advised_bytes += len;
        inj.advised_largest = std::max(inj.advised_largest, len);
    }
    return __real_posix_fadvise64(fd, offset, len, advice);
}

int __wrap_fstat64(int fd, struct stat *st)
{
    if (should_fail(fault_stat)) {
        errno = EIO;
        return -1;
    }
    return __real_fstat64(fd, st);
}
} // extern "C"

namespace {

void arm(fault_kind kind, long at)
{
    inj.kind = kind;
    inj.fail_at = at;
    inj.fired = false;
    inj.shrunk = false;
    inj.advised = 0;
    inj.advised_at = inj.advised_bytes = inj.advised_largest = 0;
    inj.advised_in_turn = true;
    /* a disk that reads far ahead, so that frames sought on it are asked for whole */
    inj.read_ahead_kib = 1L << 20;
    inj.holds_nothing = false;
    inj.reads = 0;
    std::fill(std::begin(inj.calls), std::end(inj.calls), 0);
    inj.live.clear();
    inj.live_bytes = inj.peak_bytes = 0;
    inj.armed = true;
}

void disarm()
{
    inj.armed = false;
}

struct format {
    const char *name;
    uint16_t compression, bit_count;
    int32_t width, height;
};

/*
 * Frames of one batch of rows and of several, through scratch or straight
 * into place, and rows wider than a batch (read in pieces).
 */
const format formats[] = {
    {"gray8", 0, 8, 600, 300},           {"gray8 wide", 0, 8, 3000, 300},
    {"gray8 one batch", 0, 8, 40, 30},   {"gray16", 0, 16, 333, 300},
    {"gray16 one batch", 0, 16, 21, 20}, {"gray16 rows wider than a batch", 0, 16, 70001, 3},
    {"rgb24", 0, 24, 201, 300},          {"rgb24 wide", 0, 24, 701, 300},
    {"rgb48", 0, 48, 77, 300},           {"raw8", 2, 8, 600, 300},
    {"raw16", 2, 16, 333, 300},          {"raw48", 2, 48, 400, 300},
};

mw::params params_for(const format &f)
{
    mw::params p;
    p.compression = f.compression;
    p.cfa_code = 1;
    p.bit_count = f.bit_count;
    p.width = f.width;
    p.height = f.height;
    p.frame_count = 3;
    return p;
}

const fault_kind open_faults[] = {fault_alloc, fault_open, fault_read_error, fault_read_short, fault_stat};

TEST(FaultInjection, OpenAndInfoFailCleanlyAtEveryPoint)
{
    for (const format &f : formats) {
        mw::params p = params_for(f);
        movie_file file(p);
        long points[fault_kinds] = {};
        for (fault_kind kind : open_faults) {
            for (long at = 1;; ++at) {
                SCOPED_TRACE(std::string(f.name) + ", fault " + std::to_string(kind) + " at call " +
                             std::to_string(at));
                int descriptors = open_descriptor_count();
                arm(kind, at);
                hix_movie *m = hix_open(file.c_str());
                disarm();
                bool fired = inj.fired;
                if (fired)
                    EXPECT_EQ(m, nullptr);
                else
                    EXPECT_NE(m, nullptr);
                hix_close(m);

                movie_info info;
                std::memset(&info, 0x5A, sizeof info);
                movie_info before = info;
                arm(kind, at);
                int ok = get_info(file.c_str(), info);
                disarm();
                EXPECT_EQ(ok, inj.fired ? 0 : 1);
                if (!ok) {
                    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
                }
                EXPECT_EQ(open_descriptor_count(), descriptors);
                if (!fired) {
                    points[kind] = at - 1;
                    break;
                }
            }
        }
        /* record, stream and table; the open; magic, header, bitmap, setup, table; type and size */
        EXPECT_GE(points[fault_alloc], 3) << f.name;
        EXPECT_EQ(points[fault_open], 1) << f.name;
        EXPECT_GE(points[fault_read_error], 5) << f.name;
        EXPECT_GE(points[fault_read_short], 5) << f.name;
        EXPECT_EQ(points[fault_stat], 2) << f.name;
    }
}

/* Every byte of a frame refused part-way is what the buffer held or what the frame delivers. */
void expect_only_file_or_old_bytes(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, uint8_t fill)
{
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != fill && got[i] != want[i]) {
            ADD_FAILURE() << "byte " << i << " is " << int(got[i]) << ", neither " << int(fill) << " nor "
                          << int(want[i]);
            return;
        }
}

/*
 * After the file shrank under a read: each row of the buffer holds, in every
 * byte that was written, one row of this frame, not always its own (rows
 * read in file order are exchanged only once all are in); the other bytes
 * hold what they held.
 */
void expect_rows_of_the_frame(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, uint8_t fill,
                              size_t rows)
{
    const size_t row_bytes = rows ? got.size() / rows : 0;
    auto holds = [&](size_t r, size_t from) {
        for (size_t c = 0; c < row_bytes; ++c) {
            uint8_t b = got[r * row_bytes + c];
            if (b != fill && b != want[from * row_bytes + c])
                return false;
        }
        return true;
    };
    for (size_t r = 0; r < rows; ++r) {
        bool found = holds(r, r) || holds(r, rows - 1 - r);
        for (size_t k = 0; !found && k < rows; ++k)
            found = holds(r, k);
        if (!found) {
            ADD_FAILURE() << "row " << r << " holds bytes of no row of the frame";
            return;
        }
    }
}

/*
 * Frame 1, read with a fault of kind at call at: as the first read of a
 * fresh handle, or as a later one (after frame 0, which frame 1 follows,
 * or after frame 2, which it does not follow), which finds what the
 * first left behind: the scratch block, the file's size, the annotation
 * size.  Returns whether the fault fired.
 */
enum read_kind { first_read, after_frame_0, after_frame_2 };

const char *read_name(read_kind r)
{
    return r == first_read      ? ", the first read"
           : r == after_frame_0 ? ", a read after frame 0"
                                : ", a read after frame 2";
}

/*
 * The disk the file lies on, as the library finds it: one that reads far
 * ahead (the frames it seeks are asked for whole), and three whose page
 * cache holds nothing of any frame: one that reads 4 KiB ahead (the rows
 * of larger frames it seeks are read in growing pieces), one that reads
 * 1 MiB ahead (only frames of more than 256 KiB, and only rows that land
 * in place: through scratch, batches would let the system run far ahead),
 * and one whose read-ahead cannot be told.
 */
enum disk_kind { disk_reading_far_ahead, disk_reading_little_ahead, disk_reading_1_mib_ahead, disk_unknown };

const char *disk_name(disk_kind d)
{
    return d == disk_reading_far_ahead      ? ""
           : d == disk_reading_little_ahead ? ", cold on a disk reading 4 KiB ahead"
           : d == disk_reading_1_mib_ahead  ? ", cold on a disk reading 1 MiB ahead"
                                            : ", cold on a disk of unknown read-ahead";
}

/* Bytes of a frame block, annotation included, above which a frame sought on disk is read ahead of at all. */
constexpr size_t frame_at_once_bytes = 128 * 1024;

size_t frame_block_bytes(const mw::params &p)
{
    return static_cast<size_t>(mw::frame_block_size(p));
}

/*
 * Whether a frame's rows land in the caller's buffer as read (rows of 2 KiB
 * and more that need no reduction, or narrower ones without gaps), not
 * through scratch in batches.
 */
bool lands_in_place(const mw::params &p)
{
    const bool reduced = p.bit_count == 16 || (p.bit_count == 48 && p.compression == 0);
    const size_t row = static_cast<size_t>(p.width) * (p.bit_count / 8);
    return !reduced && (row >= 2048 || mw::row_gap(p) == 0);
}

/*
 * Reads of a frame sought on a disk that reads little ahead, after the head
 * (the reads of up to 8 bytes): the rows in turn, the first at most 64 KiB
 * (or one stored row, or a piece of one, where a row is wider), each later
 * one at most twice the one before (in whole rows), and none asked for
 * ahead.
 */
void expect_growing_pieces(const mw::params &p)
{
    const size_t pitch = static_cast<size_t>(p.width) * (p.bit_count / 8) + static_cast<size_t>(mw::row_gap(p));
    EXPECT_EQ(inj.advised, 0);
    long first = 0;
    while (first < inj.reads && inj.read_bytes[first] <= 8)
        ++first;
    ASSERT_LT(first, inj.reads);
    EXPECT_LE(inj.read_bytes[first], std::max<size_t>(64 * 1024, pitch));
    for (long i = first + 1; i < inj.reads; ++i)
        EXPECT_LE(inj.read_bytes[i], 2 * inj.read_bytes[i - 1] + pitch) << "read " << i;
    size_t rows = 0;
    for (long i = first; i < inj.reads; ++i)
        rows += inj.read_bytes[i];
    /* the rows, with or without the gaps between them */
    EXPECT_LE(rows, pitch * static_cast<size_t>(p.height));
    EXPECT_GE(rows, (pitch - static_cast<size_t>(mw::row_gap(p))) * static_cast<size_t>(p.height));
}

bool read_with_fault(const char *path, const mw::params &p, read_kind read, fault_kind kind, long at,
                     disk_kind disk = disk_reading_far_ahead)
{
    const std::vector<uint8_t> want = expected_frame(p, 1);
    hix_movie *m = hix_open(path);
    EXPECT_NE(m, nullptr);
    if (!m)
        return false;
    const uint8_t fill = 0xC3;
    std::vector<uint8_t> frame(frame_bytes(p), fill), palette(768, fill);
    if (read != first_read) {
        EXPECT_EQ(hix_seek(m, read == after_frame_0 ? 0 : 2), 1);
        EXPECT_EQ(hix_read(m, frame.data(), palette.data()), 1);
    }
    std::fill(frame.begin(), frame.end(), fill);
    std::fill(palette.begin(), palette.end(), fill);
    EXPECT_EQ(hix_seek(m, 1), 1);
    arm(kind, at);
    if (disk != disk_reading_far_ahead) {
        inj.read_ahead_kib = disk == disk_reading_little_ahead ? 4 : disk == disk_reading_1_mib_ahead ? 1024 : -1;
        inj.holds_nothing = true;
    }
    int ok = hix_read(m, frame.data(), palette.data());
    disarm();
    bool fired = inj.fired;
    const size_t sought_bytes = frame_block_bytes(p);
    const bool grows = read == after_frame_2 && sought_bytes > frame_at_once_bytes &&
                       (disk == disk_reading_little_ahead ||
                        (disk == disk_reading_1_mib_ahead && lands_in_place(p) && sought_bytes > 256 * 1024));
    if (!fired && read == after_frame_2 && disk != disk_reading_far_ahead && sought_bytes > frame_at_once_bytes) {
        if (grows) {
            expect_growing_pieces(p);
        } else if (disk != disk_reading_far_ahead) {
            EXPECT_GE(inj.advised, 1) << "asked for whole";
        }
    }
    if (kind == fault_read_partial) {
        /* the file is whole: the read goes on where the system stopped */
        EXPECT_EQ(ok, 1);
    } else if (kind == fault_would_wait) {
        /*
         * The system has not the frame in memory: it is asked for, all of
         * it, in pieces from the head on, each small enough that the first
         * come in before the last are read, and read.  (Frames in order are
         * not tried so: the system reads ahead of them.)
         */
        EXPECT_EQ(ok, 1);
        EXPECT_FALSE(fired && read == after_frame_0);
        if (fired) {
            mw::movie layout = mw::build(p);
            const off_t block = static_cast<off_t>(layout.frame_offsets[1]);
            const off_t block_bytes = static_cast<off_t>(layout.frame_block(1).size());
            EXPECT_GE(inj.advised, 1);
            EXPECT_EQ(inj.advised_at, block);
            EXPECT_TRUE(inj.advised_in_turn);
            EXPECT_LE(inj.advised_largest, 512 * 1024);
            /* the annotation and the rows, perhaps without the last row's gap */
            EXPECT_LE(inj.advised_bytes, block_bytes);
            EXPECT_GE(inj.advised_bytes, block_bytes - 3);
        }
    } else if (kind == fault_alloc && fired && ok) {
        /* memory that only speeds a read up may be done without */
    } else {
        EXPECT_EQ(ok, fired ? 0 : 1);
        if (fired) {
            /* rows read in file order before the fault (in growing pieces, a failed read too) are not yet exchanged */
            if (kind == fault_read_short || (kind == fault_read_error && grows))
                expect_rows_of_the_frame(frame, want, fill, static_cast<size_t>(p.height));
            else
                expect_only_file_or_old_bytes(frame, want, fill);
            EXPECT_EQ(palette, std::vector<uint8_t>(768, fill));
            /* still frame 1, and readable */
            EXPECT_EQ(hix_read(m, frame.data(), palette.data()), 1);
        }
    }
    EXPECT_EQ(frame, want);
    hix_close(m);
    return fired;
}

TEST(FaultInjection, ReadFailsCleanlyAndTheHandleStaysUsable)
{
    long attempts_told_to_wait = 0;
    for (const format &f : formats) {
        mw::params p = params_for(f);
        movie_file file(p);
        for (read_kind read : {first_read, after_frame_0, after_frame_2}) {
            const bool later = read != first_read;
            long points[fault_kinds] = {};
            for (fault_kind kind :
                 {fault_alloc, fault_read_error, fault_read_short, fault_read_partial, fault_stat, fault_would_wait}) {
                for (long at = 1;; ++at) {
                    SCOPED_TRACE(std::string(f.name) + read_name(read) + ", fault " + std::to_string(kind) +
                                 " at call " + std::to_string(at));
                    if (!read_with_fault(file.c_str(), p, read, kind, at)) {
                        points[kind] = at - 1;
                        break;
                    }
                }
            }
            SCOPED_TRACE(std::string(f.name) + read_name(read));
            /* Every read can fail, and there is at least one. */
            EXPECT_GE(points[fault_read_error], 1);
            EXPECT_EQ(points[fault_read_short], points[fault_read_error]);
            EXPECT_GE(points[fault_read_partial], points[fault_read_error]);
            /* At most one allocation a read, and none once the handle has its scratch block. */
            EXPECT_LE(points[fault_alloc], later ? 0 : 1);
            /* A handle looks at the file's size before its first read, not again while frames lie inside it. */
            EXPECT_EQ(points[fault_stat], later ? 0 : 1);
            /* At most one attempt that must not wait, a frame. */
            EXPECT_LE(points[fault_would_wait], 1);
            attempts_told_to_wait += points[fault_would_wait];
        }
    }
    /* Large frames are tried without waiting first. */
    EXPECT_GT(attempts_told_to_wait, 0);
}

/*
 * Frames sought on a disk whose cache holds none of them: read in growing
 * pieces where the disk reads little ahead against the frame, asked for
 * whole otherwise and where its read-ahead cannot be told; each read
 * failing, cut short by a shrinking file, or partial at every piece.
 */
TEST(FaultInjection, FramesSoughtOnDiskFailCleanlyAtEveryPiece)
{
    for (const format &f : formats) {
        mw::params p = params_for(f);
        /* Only frames sought (not in order, not a handle's first) of more than one read are read ahead of. */
        if (frame_block_bytes(p) <= frame_at_once_bytes)
            continue;
        movie_file file(p);
        for (disk_kind disk : {disk_reading_little_ahead, disk_reading_1_mib_ahead, disk_unknown}) {
            const read_kind read = after_frame_2;
            long points[fault_kinds] = {};
            for (fault_kind kind : {fault_read_error, fault_read_short, fault_read_partial, fault_alloc}) {
                for (long at = 1;; ++at) {
                    SCOPED_TRACE(std::string(f.name) + read_name(read) + disk_name(disk) + ", fault " +
                                 std::to_string(kind) + " at call " + std::to_string(at));
                    if (!read_with_fault(file.c_str(), p, read, kind, at, disk)) {
                        points[kind] = at - 1;
                        break;
                    }
                }
            }
            SCOPED_TRACE(std::string(f.name) + read_name(read) + disk_name(disk));
            EXPECT_GE(points[fault_read_error], 1);
            EXPECT_EQ(points[fault_read_short], points[fault_read_error]);
            EXPECT_GE(points[fault_read_partial], points[fault_read_error]);
            EXPECT_EQ(points[fault_alloc], 0);
        }
    }
}

TEST(FaultInjection, TheScratchBlockIsKeptUntilClose)
{
    for (const format &f : formats) {
        SCOPED_TRACE(f.name);
        mw::params p = params_for(f);
        movie_file file(p);
        std::vector<uint8_t> frame(frame_bytes(p)), palette(768);
        arm(fault_alloc, 0); /* counting only */
        hix_movie *m = hix_open(file.c_str());
        ASSERT_NE(m, nullptr);
        size_t after_open = inj.live.size();
        EXPECT_EQ(hix_read(m, frame.data(), palette.data()), 1);
        size_t after_first = inj.live.size();
        long calls = inj.calls[fault_alloc];
        for (uint32_t i = 1; i < p.frame_count; ++i)
            EXPECT_EQ(hix_read(m, frame.data(), palette.data()), 1);
        EXPECT_EQ(inj.calls[fault_alloc], calls) << "a later read obtained memory";
        EXPECT_EQ(inj.live.size(), after_first);
        EXPECT_LE(after_first, after_open + 1);
        hix_close(m);
        EXPECT_TRUE(inj.live.empty()) << inj.live.size() << " blocks, " << inj.live_bytes << " bytes left after close";
        disarm();
    }
}

TEST(FaultInjection, OpenWithNoDescriptorLeft)
{
    mw::params p;
    movie_file file(p);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    /* Lowest free descriptor: with the limit there, no file can be opened. */
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    hix_movie *m = hix_open(file.c_str());
    movie_info info{};
    int ok = get_info(file.c_str(), info);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(ok, 0);
    hix_close(m);
    m = hix_open(file.c_str());
    EXPECT_NE(m, nullptr) << "the descriptor limit was restored";
    hix_close(m);
}

/*
 * Hostile sizes: whatever a file claims, the library allocates no more than
 * a small multiple of the file's size plus one batch of rows.
 */
struct hostile {
    const char *name;
    std::function<void(mw::params &)> edit;
    bool opens; /* the claim alone is not refused at open; its frame always is */
};

const hostile hostiles[] = {
    {"2^31 - 1 frames claimed", [](mw::params &p) { p.image_count = 0x7FFFFFFF; }, false},
    {"2^31 - 8 frames claimed", [](mw::params &p) { p.image_count = 0x7FFFFFF8; }, false},
    {"1 GiB gray rows",
     [](mw::params &p) {
         p.width = 1 << 30;
         p.height = 1;
         p.frame_count = 1;
         p.image_count = 1;
     },
     true},
    {"512 Mi 16-bit samples a row",
     [](mw::params &p) {
         p.bit_count = 16;
         p.width = 1 << 29;
         p.height = 1;
     },
     true},
    /* 2^31 bytes with the row gaps: refused at open */
    {"a delivered frame of 2^31 - 2^16 bytes",
     [](mw::params &p) {
         p.width = 0x7FFF;
         p.height = 0x10000;
     },
     false},
    {"raw 48-bit, 350 Mi pixel rows",
     [](mw::params &p) {
         p.compression = 2;
         p.cfa_code = 1;
         p.bit_count = 48;
         p.width = 350000000;
         p.height = 1;
     },
     true},
};

constexpr size_t batch_allowance = 256 * 1024;
constexpr size_t record_allowance = 4096;

void run_hostile(const hostile &h)
{
    mw::params p;
    p.width = 8;
    p.height = 2;
    p.frame_count = 2;
    h.edit(p);
    /* The header claims the size; the file holds only the first rows of small frames. */
    mw::params small = p;
    small.width = 8;
    small.height = 2;
    small.frame_count = std::min<uint32_t>(p.frame_count, 2);
    mw::movie m = mw::build(small);
    std::vector<uint8_t> bytes = m.flat();
    mw::put_u32(bytes, 20, p.image_count >= 0 ? static_cast<uint32_t>(p.image_count) : p.frame_count);
    mw::put_u32(bytes, m.bitmap_offset + 4, static_cast<uint32_t>(p.width));
    mw::put_u32(bytes, m.bitmap_offset + 8, static_cast<uint32_t>(p.height));
    mw::put_u16(bytes, m.bitmap_offset + 14, p.bit_count);
    mw::put_u16(bytes, 4, p.compression);
    mw::put_u32(bytes, m.setup_offset + 808, p.cfa_code);
    movie_file file(bytes);

    arm(fault_alloc, 0);
    hix_movie *movie = hix_open(file.c_str());
    int read = -1;
    if (movie) {
        /* never touched: the file cannot hold such a frame */
        static uint8_t pixels[1];
        read = hix_read(movie, pixels, nullptr);
        hix_close(movie);
    }
    disarm();
    EXPECT_EQ(movie != nullptr, h.opens) << h.name;
    if (movie) {
        EXPECT_EQ(read, 0) << h.name;
    }
    EXPECT_LE(inj.peak_bytes, 2 * bytes.size() + batch_allowance + record_allowance) << h.name;
}

TEST(MemoryBounds, HostileSizesAllocateLittle)
{
    for (const hostile &h : hostiles)
        run_hostile(h);
}

/* The same inputs under a lowered address-space limit, in a child process. */
TEST(MemoryBounds, HostileSizesUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve terabytes of shadow memory: no address-space limit can be set";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "sanitizers reserve terabytes of shadow memory: no address-space limit can be set";
#endif
#endif
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    ASSERT_GT(pages, 0u);
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(3);
        /* an allocation the limit refuses shows that it is in force */
        void *big = __real_malloc(size_t{1} << 30);
        if (big)
            _exit(4);
        for (const hostile &h : hostiles)
            run_hostile(h);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_TRUE(wait_child(child, &status, 120)) << "the hostile files were not all read within two minutes";
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/*
 * A handle opened again fails cleanly at each of its allocations, leaves
 * nothing behind, and the first handle reads on either way.
 */
TEST(FaultInjection, OpeningAgainFailsCleanlyAtEveryAllocation)
{
    mw::params p = params_for(formats[3]);
    movie_file file(p);
    hix_movie *first = hix_open(file.c_str());
    ASSERT_NE(first, nullptr);
    std::vector<uint8_t> want(frame_bytes(p)), got(frame_bytes(p)), palette(768);
    ASSERT_EQ(hix_read(first, want.data(), palette.data()), 1);
    long points = -1;
    for (long at = 1; points < 0; ++at) {
        SCOPED_TRACE("allocation " + std::to_string(at));
        const int descriptors = open_descriptor_count();
        arm(fault_alloc, at);
        reader_status why = READER_OK;
        hix_movie *again = reader_open_again(first, &why);
        const bool fired = inj.fired;
        inj.fail_at = 0; /* the reads below obtain memory of their own */
        if (fired) {
            EXPECT_EQ(again, nullptr);
            EXPECT_EQ(why, READER_NO_MEMORY);
        } else {
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(hix_read(again, got.data(), palette.data()), 1);
            EXPECT_EQ(got, want);
            points = at - 1;
        }
        hix_close(again);
        EXPECT_TRUE(inj.live.empty()) << inj.live.size() << " blocks left";
        disarm();
        EXPECT_EQ(open_descriptor_count(), descriptors);
        ASSERT_EQ(hix_seek(first, 0), 1);
        EXPECT_EQ(hix_read(first, got.data(), palette.data()), 1);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(points, 3) << "the record, the stream and the frame table";
    hix_close(first);
}

} // namespace
