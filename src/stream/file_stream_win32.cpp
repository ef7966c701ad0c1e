/* File stream on the Windows C runtime's descriptors, with 64-bit positions. */
#include "file_stream.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

// Provides the stream calls on the Windows C runtime, reading and writing at the descriptor's
// current position. Positioned reads therefore go through seek_to and then read_fully, which moves
// the position that fs_read, fs_write and fs_tell use; a sequential call after one needs its own
// fs_seek. Binary mode stops the runtime from translating line ends, which would upset byte counts
// and positions.
int32_t fs_read_only_flags(void)
{
    return _O_RDONLY | _O_BINARY;
}

file_stream *fs_open(const char *path, int32_t flags)
{
    file_stream *stream = static_cast<file_stream *>(calloc(1, sizeof *stream));
    if (!stream)
        return nullptr;
    // The permission bits count only when flags ask for the file to be created.
    int fd = _open(path, flags, _S_IREAD | _S_IWRITE);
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
    _close(stream->descriptor);
    free(stream);
}

int32_t fs_read(file_stream *stream, void *buffer, int32_t count)
{
    int got = count < 0 ? -1 : _read(stream->descriptor, buffer, static_cast<unsigned>(count));
    stream->at_eof = got == 0;
    return got;
}

int32_t fs_write(file_stream *stream, const void *data, int32_t count)
{
    stream->at_eof = 0;
    if (count < 0)
        return -1;
    return _write(stream->descriptor, data, static_cast<unsigned>(count));
}

int fs_seek(file_stream *stream, int64_t offset, int origin)
{
    stream->at_eof = 0;
    int whence = origin == FS_FROM_START ? SEEK_SET : origin == FS_FROM_CURRENT ? SEEK_CUR : SEEK_END;
    // The 64-bit call is needed because long is 32 bits on Windows, which limits plain _lseek to 2
    // GiB.
    int64_t now = _lseeki64(stream->descriptor, offset, whence);
    if (origin != FS_FROM_START)
        return 1;
    return now >= 0 && now == offset;
}

int64_t fs_tell(file_stream *stream)
{
    stream->at_eof = 0;
    return _telli64(stream->descriptor);
}

int64_t fs_size(file_stream *stream)
{
    struct _stati64 st;
    if (_fstati64(stream->descriptor, &st) != 0)
        return -1;
    return st.st_size;
}

/* Reads up to count bytes at the current position, retrying short reads. */
static int64_t read_fully(file_stream *stream, char *out, int32_t count)
{
    int64_t done = 0;
    while (done < count) {
        // The descriptor has already advanced past the bytes delivered, so only out and the
        // remaining count need adjusting.
        int got = _read(stream->descriptor, out + done, static_cast<unsigned>(count - done));
        if (got < 0)
            return done > 0 ? done : -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Succeeds only when the runtime lands exactly on position; values above INT64_MAX are refused
// before the cast could make them negative.
static bool seek_to(file_stream *stream, uint64_t position)
{
    if (position > static_cast<uint64_t>(INT64_MAX))
        return false;
    int64_t at = static_cast<int64_t>(position);
    return _lseeki64(stream->descriptor, at, SEEK_SET) == at;
}

int64_t fs_read_at(file_stream *stream, uint64_t position, void *buffer, int32_t count)
{
    // count is tested first, so a negative one returns without moving the descriptor.
    if (count < 0 || !seek_to(stream, position))
        return -1;
    int64_t done = read_fully(stream, static_cast<char *>(buffer), count);
    stream->at_eof = done == 0 && count > 0;
    return done;
}

int64_t fs_read_segments(file_stream *stream, uint64_t position, const fs_segment *segments,
                         int32_t count)
{
    /* The C runtime has no scattered read: one _read per segment, in file order. */
    if (count < 0 || !seek_to(stream, position))
        return -1;
    int64_t done = 0;
    // The segments are contiguous in the file, so the single seek above serves them all and an
    // empty one can be skipped without moving anything.
    for (int32_t i = 0; i < count; ++i) {
        if (segments[i].size <= 0)
            continue;
        int64_t got = read_fully(stream, static_cast<char *>(segments[i].data), segments[i].size);
        if (got < 0)
            return done > 0 ? done : -1;
        done += got;
        // A short segment means the end of the file or an error after some bytes; reading on could
        // leave a hole among the bytes that done counts.
        if (got < segments[i].size)
            break;
    }
    stream->at_eof = done == 0 && count > 0;
    return done;
}
