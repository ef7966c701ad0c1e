/* The platform's descriptor calls on the Windows C runtime, with 64-bit positions. */
#include "platform_io.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

int32_t platform_read_only_flags(void)
{
    return _O_RDONLY | _O_BINARY;
}

int platform_open(const char *path, int32_t flags)
{
    return _open(path, flags, _S_IREAD | _S_IWRITE);
}

void platform_close(int descriptor)
{
    _close(descriptor);
}

int32_t platform_read(int descriptor, void *buffer, int32_t count)
{
    return _read(descriptor, buffer, static_cast<unsigned>(count));
}

int32_t platform_write(int descriptor, const void *data, int32_t count)
{
    return _write(descriptor, data, static_cast<unsigned>(count));
}

int64_t platform_seek(int descriptor, int64_t offset, int origin)
{
    int whence = origin == FS_FROM_START ? SEEK_SET : origin == FS_FROM_CURRENT ? SEEK_CUR : SEEK_END;
    return _lseeki64(descriptor, offset, whence);
}

int64_t platform_tell(int descriptor)
{
    return _telli64(descriptor);
}

int64_t platform_size(int descriptor)
{
    struct _stati64 st;
    return _fstati64(descriptor, &st) == 0 ? st.st_size : -1;
}

bool platform_is_regular(int descriptor)
{
    struct _stati64 st;
    return _fstati64(descriptor, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

/* Reads up to count bytes at the current position, retrying short reads. */
static int64_t read_fully(int descriptor, char *out, int32_t count)
{
    int64_t done = 0;
    while (done < count) {
        int got = _read(descriptor, out + done, static_cast<unsigned>(count - done));
        if (got < 0)
            return done > 0 ? done : -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

static bool seek_to(int descriptor, uint64_t position)
{
    int64_t at = static_cast<int64_t>(position);
    return _lseeki64(descriptor, at, SEEK_SET) == at;
}

int64_t platform_read_at(int descriptor, uint64_t position, void *buffer, int32_t count)
{
    if (!seek_to(descriptor, position))
        return -1;
    return read_fully(descriptor, static_cast<char *>(buffer), count);
}

bool platform_has_scattered_read(void)
{
    return false; /* the C runtime has none: one _read a segment */
}

int64_t platform_read_segments(int descriptor, uint64_t position, const fs_segment *segments, int32_t count)
{
    /* The C runtime has no scattered read: one _read per segment, in file order. */
    if (!seek_to(descriptor, position))
        return -1;
    int64_t done = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (segments[i].size <= 0)
            continue;
        int64_t got = read_fully(descriptor, static_cast<char *>(segments[i].data), segments[i].size);
        if (got < 0)
            return done > 0 ? done : -1;
        done += got;
        if (got < segments[i].size)
            break;
    }
    return done;
}

bool platform_has_read_without_waiting(void)
{
    return false; /* the C runtime's reads always wait */
}

int64_t platform_read_cached(int, uint64_t, void *, int32_t)
{
    return FS_WOULD_WAIT;
}

void platform_expect_reads(int, uint64_t, int64_t) {}

void platform_expect_filled(void *, size_t) {}

int64_t platform_read_ahead_bytes(int)
{
    return 0; /* the C runtime says nothing of it */
}
