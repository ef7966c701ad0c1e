/* File stream on POSIX descriptors. */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "file_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Keeps a file stream on a POSIX descriptor: fs_open allocates the record that the other calls
// work on until fs_close frees it. Sequential calls use the kernel's own file position, while
// fs_read_at and fs_read_segments hand an explicit position to pread and preadv and leave the
// kernel's alone. Both groups share the descriptor and the end-of-file flag, which a seek, tell or
// write clears.
static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");

/* iovecs handed to one preadv: bounded so the array stays small on the stack. */
enum { FS_IOV_BATCH = 512 };

int32_t fs_read_only_flags(void)
{
    /* The descriptor is the library's own: keep it out of the host's children. */
    return O_RDONLY | O_CLOEXEC;
}

file_stream *fs_open(const char *path, int32_t flags)
{
    // calloc zeroes the record, so both flags start at 0 and the last byte of path is already the
    // terminator that strncpy leaves out for a long path.
    file_stream *stream = static_cast<file_stream *>(calloc(1, sizeof *stream));
    if (!stream)
        return nullptr;
    int fd;
    do {
        // The mode counts only when flags ask for creation; an open interrupted by a signal is
        // repeated.
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        free(stream);
        return nullptr;
    }
    stream->descriptor = fd;
    stream->mode = flags;
    strncpy(stream->path, path, FS_PATH_SIZE - 1);
    return stream;
}

void fs_close(file_stream *stream)
{
    if (!stream)
        return;
    close(stream->descriptor);
    free(stream);
}

int32_t fs_read(file_stream *stream, void *buffer, int32_t count)
{
    // A negative count would become a huge size_t, so it yields -1 without a call. A result of 0
    // sets the flag, even for a request of 0 bytes.
    ssize_t got = count < 0 ? -1 : read(stream->descriptor, buffer, static_cast<size_t>(count));
    stream->at_eof = got == 0;
    return static_cast<int32_t>(got);
}

int32_t fs_write(file_stream *stream, const void *data, int32_t count)
{
    stream->at_eof = 0;
    if (count < 0)
        return -1;
    return static_cast<int32_t>(write(stream->descriptor, data, static_cast<size_t>(count)));
}

int fs_seek(file_stream *stream, int64_t offset, int origin)
{
    stream->at_eof = 0;
    int whence = origin == FS_FROM_START ? SEEK_SET : origin == FS_FROM_CURRENT ? SEEK_CUR : SEEK_END;
    off_t now = lseek(stream->descriptor, static_cast<off_t>(offset), whence);
    if (origin != FS_FROM_START)
        return 1;
    // For offset -1 a failing lseek returns -1, which equals offset; the test for now >= 0 keeps
    // that from passing as success.
    return now >= 0 && now == offset;
}

int64_t fs_tell(file_stream *stream)
{
    stream->at_eof = 0;
    return lseek(stream->descriptor, 0, SEEK_CUR);
}

int64_t fs_size(file_stream *stream)
{
    struct stat st;
    if (fstat(stream->descriptor, &st) != 0)
        return -1;
    return st.st_size;
}

// off_t is signed: a position above INT64_MAX would turn negative in the casts below.
static bool position_fits(uint64_t position)
{
    return position <= static_cast<uint64_t>(INT64_MAX);
}

int64_t fs_read_at(file_stream *stream, uint64_t position, void *buffer, int32_t count)
{
    if (count < 0 || !position_fits(position))
        return -1;
    char *out = static_cast<char *>(buffer);
    int64_t done = 0;
    while (done < count) {
        // After 60 of 100 bytes, the next pass asks for 40 at position + 60.
        ssize_t got = pread(stream->descriptor, out + done, static_cast<size_t>(count - done),
                            static_cast<off_t>(position + static_cast<uint64_t>(done)));
        if (got < 0 && errno == EINTR)
            continue;
        // Bytes already delivered outrank the error, and at_eof keeps its earlier value on this
        // path.
        if (got < 0)
            return done > 0 ? done : -1;
        if (got == 0)
            break;
        done += got;
    }
    stream->at_eof = done == 0 && count > 0;
    return done;
}

int64_t fs_read_segments(file_stream *stream, uint64_t position, const fs_segment *segments,
                         int32_t count)
{
    if (count < 0 || !position_fits(position))
        return -1;
    struct iovec iov[FS_IOV_BATCH];
    int64_t done = 0;
    int32_t next = 0;      /* first segment not yet wholly read */
    int32_t next_done = 0; /* bytes of it already read */
    while (next < count) {
        int n = 0;
        // Each pass rebuilds the vector from the first unfinished segment, the only one that can
        // be partly read and so need a skip. Empty segments take no slot.
        for (int32_t i = next; i < count && n < FS_IOV_BATCH; ++i) {
            int32_t skip = i == next ? next_done : 0;
            if (segments[i].size - skip <= 0)
                continue;
            iov[n].iov_base = static_cast<char *>(segments[i].data) + skip;
            iov[n].iov_len = static_cast<size_t>(segments[i].size - skip);
            ++n;
        }
        if (n == 0)
            break;
        ssize_t got = preadv(stream->descriptor, iov, n,
                             static_cast<off_t>(position + static_cast<uint64_t>(done)));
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
            // With sizes 10, 0, 20 and got = 15, the first segment takes 10, the empty one is
            // passed without using up left, and the third stays current with next_done = 5.
            int64_t room = segments[next].size - next_done;
            if (room <= 0) {
                ++next;
                next_done = 0;
            } else if (left >= room) {
                left -= room;
                ++next;
                next_done = 0;
            } else {
                next_done += static_cast<int32_t>(left);
                left = 0;
            }
        }
    }
    stream->at_eof = done == 0 && count > 0;
    return done;
}
