/*
 * Private to libhix: a thin layer over the platform's descriptor-level file
 * I/O with 64-bit positions.  The reader does all its file access through
 * these functions; the platform's own calls stay in the files beside this one.
 *
 * The layer is a whole file stream, not only what the reader calls today:
 * open, read, write, position, ask the position and close, each passing the
 * platform's result through, with the open flags and an end-of-file flag
 * kept in the record.  The reader opens, shares, closes and asks the size,
 * and reads with positioned calls (fs_read_at and those after it); fs_read,
 * fs_write, fs_seek and fs_tell, with `mode` and `at_eof`, are the stream's
 * plain sequential operations, kept with the behaviour stream_test.cpp holds
 * them to so that any code that needs a file the ordinary way has one layer
 * to go through, never the platform.
 */
#ifndef HIX_FILE_STREAM_H
#define HIX_FILE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#define FS_PATH_SIZE 260

struct file_stream {
    int32_t descriptor;
    int32_t mode;            /* the flags given to fs_open */
    int32_t at_eof;          /* 1 when the last read of any kind delivered no bytes; cleared by
                       fs_seek, fs_tell and fs_write */
    char path[FS_PATH_SIZE]; /* the first 259 bytes of the path, always terminated: which file
                                this is, for whoever looks at a stream (a debugger, a dump) */
    int32_t borrowed;        /* 1 when the descriptor belongs to another stream, which closes it */
};

/* Origins for fs_seek. */
enum fs_origin { FS_FROM_START = 0, FS_FROM_CURRENT = 1, FS_FROM_END = 2 };

/* One piece of a scattered read: size bytes into data. */
struct fs_segment {
    void *data;
    int32_t size;
};

/* The platform's flags for opening a file read-only in binary mode. */
int32_t fs_read_only_flags(void);

/*
 * Opens path with the platform flags; null when it cannot be opened, with
 * errno saying why.
 */
file_stream *fs_open(const char *path, int32_t flags);

/*
 * A second stream on the descriptor of stream, which keeps owning it: the
 * new one reads the same open file, and closing it leaves the descriptor
 * open, so stream must be closed after every stream shared from it.  Its
 * own position and end-of-file flag are those of a fresh stream, but on a
 * platform whose positioned reads move the descriptor's position (see
 * fs_scattered_reads_are_cheap), streams sharing one descriptor are to be
 * used by one thread at a time between them.  Null when out of memory.
 */
file_stream *fs_share(const file_stream *stream);

/* Closes the descriptor, unless borrowed, and releases the stream; null is ignored. */
void fs_close(file_stream *stream);

/* Reads up to count bytes at the current position; the platform's result. */
int32_t fs_read(file_stream *stream, void *buffer, int32_t count);

/* Writes count bytes at the current position; the platform's result. */
int32_t fs_write(file_stream *stream, const void *data, int32_t count);

/*
 * Moves the position.  From the start, 1 when the new position is offset
 * and 0 otherwise; from the current position or the end, always 1.
 */
int fs_seek(file_stream *stream, int64_t offset, int origin);

/* The current position, or -1 on failure. */
int64_t fs_tell(file_stream *stream);

/* Whether the open file is a regular file (not a FIFO, device or folder). */
bool fs_is_regular(file_stream *stream);

/* The size of the open file in bytes, or -1 when it cannot be found. */
int64_t fs_size(file_stream *stream);

/*
 * Reads count bytes at position, retrying short reads until the end of the
 * file.  Returns the number of bytes delivered (count when the whole range
 * was read), or -1 on an error before any byte arrived.  The stream's own
 * position afterwards is unspecified.
 */
int64_t fs_read_at(file_stream *stream, uint64_t position, void *buffer, int32_t count);

/*
 * Whether fs_read_segments costs about one platform call for each few
 * hundred segments (true), or one for each segment (false: the platform has
 * no scattered read).  A reader that would scatter many small segments reads
 * through a buffer of its own where they are not cheap.
 */
bool fs_scattered_reads_are_cheap(const file_stream *stream);

/*
 * Reads the bytes starting at position into the segments in turn, as if
 * they were one buffer, with as few platform calls as it can.  Returns the
 * number of bytes delivered (the segments' total when all were filled), or
 * -1 on an error before any byte arrived.  The stream's own position
 * afterwards is unspecified.
 */
int64_t fs_read_segments(file_stream *stream, uint64_t position, const fs_segment *segments, int32_t count);

/* fs_read_cached's result when none of the bytes asked for can be had without waiting. */
enum { FS_WOULD_WAIT = -2 };

/*
 * Whether fs_read_cached can tell bytes the system holds in memory from
 * bytes it would wait for the disk for (false: it always says FS_WOULD_WAIT).
 */
bool fs_can_read_without_waiting(const file_stream *stream);

/*
 * One read of up to count bytes at position that does not wait for the
 * disk: the bytes the system holds in memory from position on (fewer than
 * count when the rest is not there, 0 at the end of the file),
 * FS_WOULD_WAIT when it holds none of them (or cannot tell), or -1 on an
 * error.  The stream's own position afterwards is unspecified.
 */
int64_t fs_read_cached(file_stream *stream, uint64_t position, void *buffer, int32_t count);

/*
 * Says that bytes from position on will be read soon, so that the system
 * may start reading them from the disk at once; nothing where it cannot.
 */
void fs_expect_reads(file_stream *stream, uint64_t position, int64_t bytes);

/*
 * Says that the bytes bytes at buffer (memory of the caller's, not yet
 * touched) are about to be written at once, as by one large read: where
 * the system backs memory with large pages only when asked (Linux's
 * transparent huge pages in their "madvise" mode), asks for them, so that
 * filling a table of megabytes takes a few page faults rather than one
 * every 4 KiB.  Nothing where it cannot, or for less than a large page.
 */
void fs_expect_filled(void *buffer, size_t bytes);

/*
 * Bytes the system reads ahead of a run of reads of this file from its
 * disk, as the disk's settings say; 0 when it cannot tell (no such
 * setting, or a file that lies on no disk of its own).  Looked at anew each
 * call: a reader that asks often keeps the answer.
 */
int64_t fs_read_ahead_bytes(const file_stream *stream);

#endif /* HIX_FILE_STREAM_H */
