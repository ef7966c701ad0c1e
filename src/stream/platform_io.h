/*
 * Private to the stream layer: the platform's descriptor calls, one file of
 * them per platform.  Positions are 64-bit everywhere; every call reports
 * failure as a negative result.
 */
#ifndef HIX_PLATFORM_IO_H
#define HIX_PLATFORM_IO_H

#include <stdint.h>

#include "file_stream.h"

int32_t platform_read_only_flags(void);
int platform_open(const char *path, int32_t flags);
void platform_close(int descriptor);
int32_t platform_read(int descriptor, void *buffer, int32_t count);
int32_t platform_write(int descriptor, const void *data, int32_t count);
/* The new position, or -1. */
int64_t platform_seek(int descriptor, int64_t offset, int origin);
int64_t platform_tell(int descriptor);
int64_t platform_size(int descriptor);
bool platform_is_regular(int descriptor);
/* Whether platform_read_segments fills many segments with one call. */
bool platform_has_scattered_read(void);
/* As fs_read_at and fs_read_segments, less the end-of-file flag. */
int64_t platform_read_at(int descriptor, uint64_t position, void *buffer, int32_t count);
int64_t platform_read_segments(int descriptor, uint64_t position, const fs_segment *segments, int32_t count);
/* As fs_can_read_without_waiting, fs_read_cached and fs_expect_reads. */
bool platform_has_read_without_waiting(void);
int64_t platform_read_cached(int descriptor, uint64_t position, void *buffer, int32_t count);
void platform_expect_reads(int descriptor, uint64_t position, int64_t bytes);
/* As fs_expect_filled. */
void platform_expect_filled(void *buffer, size_t bytes);
/* As fs_read_ahead_bytes. */
int64_t platform_read_ahead_bytes(int descriptor);

#endif
