/* The platform's descriptor calls on POSIX. */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "platform_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <sys/uio.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");

/* iovecs handed to one preadv: bounded so the array stays small on the stack. */
enum { iov_batch = 512 };

int32_t platform_read_only_flags(void)
{
    /*
     * The descriptor is the library's own: keep it out of the host's
     * children.  Opening without blocking keeps a FIFO with no writer from
     * holding the host up; only regular files are read, and for them the
     * flag changes nothing.
     */
    return O_RDONLY | O_CLOEXEC | O_NONBLOCK;
}

int platform_open(const char *path, int32_t flags)
{
    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void platform_close(int descriptor)
{
    close(descriptor);
}

int32_t platform_read(int descriptor, void *buffer, int32_t count)
{
    return static_cast<int32_t>(read(descriptor, buffer, static_cast<size_t>(count)));
}

int32_t platform_write(int descriptor, const void *data, int32_t count)
{
    return static_cast<int32_t>(write(descriptor, data, static_cast<size_t>(count)));
}

int64_t platform_seek(int descriptor, int64_t offset, int origin)
{
    int whence = origin == FS_FROM_START ? SEEK_SET : origin == FS_FROM_CURRENT ? SEEK_CUR : SEEK_END;
    return lseek(descriptor, static_cast<off_t>(offset), whence);
}

int64_t platform_tell(int descriptor)
{
    return lseek(descriptor, 0, SEEK_CUR);
}

int64_t platform_size(int descriptor)
{
    struct stat st;
    return fstat(descriptor, &st) == 0 ? st.st_size : -1;
}

bool platform_is_regular(int descriptor)
{
    struct stat st;
    return fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode);
}

bool platform_has_scattered_read(void)
{
    return true; /* preadv: up to iov_batch segments a call */
}

int64_t platform_read_segments(int descriptor, uint64_t position, const fs_segment *segments, int32_t count)
{
    struct iovec iov[iov_batch];
    int64_t done = 0;
    int32_t next = 0;      /* first segment not yet wholly read */
    int32_t next_done = 0; /* bytes of it already read */
    while (next < count) {
        int n = 0;
        for (int32_t i = next; i < count && n < iov_batch; ++i) {
            int32_t skip = i == next ? next_done : 0;
            if (segments[i].size - skip <= 0)
                continue;
            iov[n].iov_base = static_cast<char *>(segments[i].data) + skip;
            iov[n].iov_len = static_cast<size_t>(segments[i].size - skip);
            ++n;
        }
        if (n == 0)
            break;
        /* One segment left: pread, which spares the kernel the vector. */
        const off_t at = static_cast<off_t>(position + static_cast<uint64_t>(done));
        ssize_t got = n == 1 ? pread(descriptor, iov[0].iov_base, iov[0].iov_len, at) : preadv(descriptor, iov, n, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return done > 0 ? done : -1;
        if (got == 0)
            break;
        done += got;
        /* Step over the segments this call filled. */
        int64_t left = got;
        while (next < count && left > 0) {
            int64_t room = segments[next].size - next_done;
            if (room <= left) {
                left -= room > 0 ? room : 0;
                ++next;
                next_done = 0;
            } else {
                next_done += static_cast<int32_t>(left);
                left = 0;
            }
        }
    }
    return done;
}

int64_t platform_read_at(int descriptor, uint64_t position, void *buffer, int32_t count)
{
    const fs_segment whole = {buffer, count};
    return platform_read_segments(descriptor, position, &whole, 1);
}

#ifdef RWF_NOWAIT
bool platform_has_read_without_waiting(void)
{
    return true;
}

int64_t platform_read_cached(int descriptor, uint64_t position, void *buffer, int32_t count)
{
    struct iovec whole = {buffer, static_cast<size_t>(count)};
    for (;;) {
        ssize_t got = preadv2(descriptor, &whole, 1, static_cast<off_t>(position), RWF_NOWAIT);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        /* Not in memory, or a file system or kernel that cannot say. */
        if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)
            return FS_WOULD_WAIT;
        return -1;
    }
}
#else
bool platform_has_read_without_waiting(void)
{
    return false;
}

int64_t platform_read_cached(int, uint64_t, void *, int32_t)
{
    return FS_WOULD_WAIT;
}
#endif

void platform_expect_reads(int descriptor, uint64_t position, int64_t bytes)
{
    posix_fadvise(descriptor, static_cast<off_t>(position), static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
}

void platform_expect_filled(void *buffer, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    /* The whole pages inside the buffer; the kernel backs the 2 MiB-aligned stretches of them with huge pages. */
    const long page_size = sysconf(_SC_PAGESIZE);
    const uintptr_t page = page_size > 0 ? static_cast<uintptr_t>(page_size) : 4096, huge = uintptr_t{2} << 20;
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer), end = start + bytes;
    const uintptr_t first = (start + page - 1) & ~(page - 1), last = end & ~(page - 1);
    if (end < start || last <= first || last - first < huge)
        return;
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE); /* a hint: its failure changes nothing */
#else
    (void)buffer;
    (void)bytes;
#endif
}

#ifdef __linux__
/* The number at the start of a small file, or -1: read with the descriptor calls alone (no heap). */
static int64_t number_in(const char *path)
{
    int fd = platform_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32];
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return -1;
    int64_t n = 0;
    ssize_t i = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9' && n < (INT64_C(1) << 40); ++i)
        n = n * 10 + (text[i] - '0');
    return i > 0 ? n : -1;
}

/* Writes the decimal digits of n at to; returns the end. */
static char *put_number(char *to, unsigned long n)
{
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    while (k)
        *to++ = digits[--k];
    return to;
}

/*
 * The file's disk, as the device numbers of its file system name it:
 * /sys/dev/block/MAJOR:MINOR, whose queue (or, for a partition, its
 * disk's, one folder up) holds read_ahead_kb.  File systems on no disk of
 * their own (tmpfs, network and overlay file systems) have device numbers
 * that name none.
 */
int64_t platform_read_ahead_bytes(int descriptor)
{
    struct stat st;
    if (fstat(descriptor, &st) != 0)
        return 0;
    char path[96] = "/sys/dev/block/";
    char *end = put_number(path + strlen(path), major(st.st_dev));
    *end++ = ':';
    end = put_number(end, minor(st.st_dev));
    static const char own[] = "/queue/read_ahead_kb", disk[] = "/../queue/read_ahead_kb";
    memcpy(end, own, sizeof own);
    int64_t kib = number_in(path);
    if (kib < 0) {
        memcpy(end, disk, sizeof disk);
        kib = number_in(path);
    }
    return kib > 0 ? kib * 1024 : 0;
}
#else
int64_t platform_read_ahead_bytes(int)
{
    return 0;
}
#endif
