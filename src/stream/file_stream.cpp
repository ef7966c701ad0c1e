/* The file stream: its record and flags over the platform's descriptor calls. */
#include "file_stream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform_io.h"

int32_t fs_read_only_flags(void)
{
    return platform_read_only_flags();
}

// The record is allocated before the descriptor is opened, so a failed allocation leaves no
// descriptor to close. calloc also leaves borrowed at 0, which makes this record the one whose
// fs_close closes the descriptor.
file_stream *fs_open(const char *path, int32_t flags)
{
    file_stream *stream = static_cast<file_stream *>(calloc(1, sizeof *stream));
    if (!stream)
        return nullptr;
    int descriptor = platform_open(path, flags);
    if (descriptor < 0) {
        int error = errno; /* the caller's reason, whatever free does */
        free(stream);
        errno = error;
        return nullptr;
    }
    stream->descriptor = descriptor;
    stream->mode = flags;
    /* calloc left the last byte zero: the path stays terminated. */
    strncpy(stream->path, path, FS_PATH_SIZE - 1);
    return stream;
}

// Makes a second record over the same descriptor, with an at_eof of its own that starts at 0. The
// record that owns the descriptor must stay open as long as this one is used; sharing a shared
// record gives another borrower.
file_stream *fs_share(const file_stream *stream)
{
    file_stream *shared = static_cast<file_stream *>(calloc(1, sizeof *shared));
    if (!shared)
        return nullptr;
    shared->descriptor = stream->descriptor;
    shared->mode = stream->mode;
    memcpy(shared->path, stream->path, FS_PATH_SIZE);
    shared->borrowed = 1;
    return shared;
}

// Null is accepted. A borrowed record is freed but its descriptor stays open for the owner.
void fs_close(file_stream *stream)
{
    if (!stream)
        return;
    if (!stream->borrowed)
        platform_close(stream->descriptor);
    free(stream);
}

int32_t fs_read(file_stream *stream, void *buffer, int32_t count)
{
    int32_t got = count < 0 ? -1 : platform_read(stream->descriptor, buffer, count);
    // Only a result of 0 sets the flag; a short read or a failure clears it.
    stream->at_eof = got == 0;
    return got;
}

int32_t fs_write(file_stream *stream, const void *data, int32_t count)
{
    // Cleared even when a negative count is then refused.
    stream->at_eof = 0;
    return count < 0 ? -1 : platform_write(stream->descriptor, data, count);
}

int fs_seek(file_stream *stream, int64_t offset, int origin)
{
    stream->at_eof = 0;
    int64_t now = platform_seek(stream->descriptor, offset, origin);
    /* Only a move from the start has a position to check the result against. */
    if (origin != FS_FROM_START)
        return 1;
    // The sign test matters when offset is itself negative: a result of -1 for a requested -1
    // would otherwise compare equal and pass as success.
    return now >= 0 && now == offset;
}

int64_t fs_tell(file_stream *stream)
{
    // Asking for the position also drops the end-of-file note, so at_eof has to be looked at
    // before this call.
    stream->at_eof = 0;
    return platform_tell(stream->descriptor);
}

bool fs_is_regular(file_stream *stream)
{
    return platform_is_regular(stream->descriptor);
}

int64_t fs_size(file_stream *stream)
{
    return platform_size(stream->descriptor);
}

/* Whether a positioned read of count bytes (or segments) at position can be asked for at all. */
static bool readable_at(uint64_t position, int32_t count)
{
    // Position is unsigned but file offsets are signed 64-bit: INT64_MAX passes, one more is
    // refused. A count of 0 passes.
    return count >= 0 && position <= static_cast<uint64_t>(INT64_MAX);
}

/* A positioned read's result, noting whether it found the end of the file. */
static int64_t note_read(file_stream *stream, int64_t done, int32_t count)
{
    // Asking for nothing also yields 0, which says nothing about the end, hence the count test. A
    // negative result clears the flag.
    stream->at_eof = done == 0 && count > 0;
    return done;
}

int64_t fs_read_at(file_stream *stream, uint64_t position, void *buffer, int32_t count)
{
    // A refused request returns before note_read, so at_eof keeps its earlier value.
    if (!readable_at(position, count))
        return -1;
    return note_read(stream, platform_read_at(stream->descriptor, position, buffer, count), count);
}

bool fs_scattered_reads_are_cheap(const file_stream *stream)
{
    (void)stream;
    return platform_has_scattered_read();
}

int64_t fs_read_segments(file_stream *stream, uint64_t position, const fs_segment *segments, int32_t count)
{
    if (!readable_at(position, count))
        return -1;
    int64_t done = platform_read_segments(stream->descriptor, position, segments, count);
    return note_read(stream, done, count);
}

bool fs_can_read_without_waiting(const file_stream *stream)
{
    (void)stream;
    return platform_has_read_without_waiting();
}

int64_t fs_read_cached(file_stream *stream, uint64_t position, void *buffer, int32_t count)
{
    if (!readable_at(position, count))
        return -1;
    int64_t done = platform_read_cached(stream->descriptor, position, buffer, count);
    return note_read(stream, done, count);
}

int64_t fs_read_ahead_bytes(const file_stream *stream)
{
    return platform_read_ahead_bytes(stream->descriptor);
}

void fs_expect_filled(void *buffer, size_t bytes)
{
    if (buffer && bytes > 0)
        platform_expect_filled(buffer, bytes);
}

// A hint with no result: a position or length out of range is dropped silently, and at_eof is
// untouched.
void fs_expect_reads(file_stream *stream, uint64_t position, int64_t bytes)
{
    if (position <= static_cast<uint64_t>(INT64_MAX) && bytes > 0)
        platform_expect_reads(stream->descriptor, position, bytes);
}
