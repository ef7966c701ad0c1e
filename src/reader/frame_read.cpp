/* Delivering frames: hix_read and hix_seek, and the reader's frame reads beneath them. */
#include <stdlib.h>
#include <string.h>

#include "../../include/hix.h"
#include "cine_format.h"
#include "movie.h"
#include "sample_reduce.h"

/* Rows read with one call when they land straight in the caller's buffer. */
enum { direct_batch_rows = 256 };

/*
 * Unreduced rows at least this wide are read straight into their place.
 * Narrower ones cost the kernel more per row than copying them out of a
 * cache-warm batch does, so they go through the scratch buffer.
 */
static const int64_t direct_row_bytes = 2048;

/* Stored rows read through scratch are read in batches of about this size. */
static const int64_t scratch_target_bytes = 128 * 1024;

/* Where stored row k of a frame lands in the caller's buffer: rows run bottom up. */
static uint8_t *target_row(uint8_t *pixels, const frame_geometry &g, int64_t k)
{
    return pixels + static_cast<size_t>((g.rows - 1 - k) * g.delivered_row);
}

/* Rows that need no reduction: read in batches, each row straight into its place. */
static bool read_direct(file_stream *stream, uint64_t position, const frame_geometry &g,
                        uint8_t *pixels)
{
    uint8_t gap_bytes[4];
    fs_segment segments[2 * direct_batch_rows];
    int64_t pitch = g.stored_row + g.gap;
    for (int64_t k = 0; k < g.rows; k += direct_batch_rows) {
        int64_t end = k + direct_batch_rows < g.rows ? k + direct_batch_rows : g.rows;
        int32_t n = 0;
        int64_t want = 0;
        for (int64_t row = k; row < end; ++row) {
            segments[n++] = {target_row(pixels, g, row), static_cast<int32_t>(g.delivered_row)};
            want += g.delivered_row;
            /* The gap after the last row need not be in the file. */
            if (g.gap > 0 && row + 1 < g.rows) {
                segments[n++] = {gap_bytes, static_cast<int32_t>(g.gap)};
                want += g.gap;
            }
        }
        if (fs_read_segments(stream, position + static_cast<uint64_t>(k * pitch), segments, n) != want)
            return false;
    }
    return true;
}

/* One stored row to its delivered form: reduced by shift, or copied when shift is 0. */
static void deliver_row(const uint8_t *stored, uint8_t *target, size_t bytes, int shift,
                        sample_kernel kernel)
{
    if (shift)
        reduce_to_bytes(kernel, stored, target, bytes, shift);
    else
        memcpy(target, stored, bytes);
}

/* Rows through scratch: batches of stored rows with one read each, then delivered into place. */
static reader_status read_batched(file_stream *stream, uint64_t position, const frame_geometry &g,
                                  int shift, uint8_t *pixels)
{
    int64_t pitch = g.stored_row + g.gap;
    int64_t batch_rows = scratch_target_bytes / pitch;
    if (batch_rows < 1)
        batch_rows = 1;
    if (batch_rows > g.rows)
        batch_rows = g.rows;
    uint8_t *scratch = static_cast<uint8_t *>(malloc(static_cast<size_t>(batch_rows * pitch)));
    if (!scratch)
        return READER_NO_MEMORY;
    bool ok = true;
    sample_kernel kernel = sample_kernel_for_this_processor();
    for (int64_t k = 0; k < g.rows && ok; k += batch_rows) {
        int64_t rows = k + batch_rows < g.rows ? batch_rows : g.rows - k;
        int64_t offset = k * pitch;
        int64_t want = rows * pitch;
        if (offset + want > g.stored_span)
            want = g.stored_span - offset;
        /* Only whole batches are delivered: a short read leaves the rest as it was. */
        ok = fs_read_at(stream, position + static_cast<uint64_t>(offset), scratch,
                        static_cast<int32_t>(want)) == want;
        for (int64_t j = 0; ok && j < rows; ++j)
            deliver_row(scratch + j * pitch, target_row(pixels, g, k + j),
                        static_cast<size_t>(g.delivered_row), shift, kernel);
    }
    free(scratch);
    return ok ? READER_OK : READER_READ_ERROR;
}

/* Full-depth 16-bit samples are little-endian in the file; the caller wants host order. */
static void samples_to_host_order(uint8_t *pixels, int64_t bytes)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (int64_t i = 0; i + 1 < bytes; i += 2) {
        uint8_t low = pixels[i];
        pixels[i] = pixels[i + 1];
        pixels[i + 1] = low;
    }
#else
    (void)pixels;
    (void)bytes;
#endif
}

reader_status locate_frame(hix_movie *movie, int32_t index, uint64_t size, const frame_geometry &g,
                           uint64_t *rows_at)
{
    uint64_t block = movie->frame_offsets[index];
    cine_frame_block head;
    if (block > size || size - block < sizeof head)
        return READER_DAMAGED_BLOCK;
    int64_t got = fs_read_at(movie->stream, block, &head, sizeof head);
    if (got != static_cast<int64_t>(sizeof head))
        return READER_READ_ERROR;
    uint32_t annotation_size = cine_le32(head.annotation_size);
    if (annotation_size < CINE_MIN_ANNOTATION_SIZE)
        return READER_DAMAGED_BLOCK;
    uint64_t first_row = block + annotation_size;
    if (first_row > size)
        return READER_DAMAGED_BLOCK;
    if (static_cast<uint64_t>(g.stored_span) > size - first_row)
        return READER_ROWS_OUTSIDE;
    *rows_at = first_row;
    return READER_OK;
}

reader_status reader_read_frame(hix_movie *movie, int32_t index, reader_depth depth, void *buffer,
                                size_t size)
{
    if (!movie || !buffer || (depth != READER_AS_DELIVERED && depth != READER_FULL_DEPTH))
        return READER_BAD_ARGUMENT;
    if (index < 0 || index >= movie->frame_count)
        return READER_PAST_END;
    frame_geometry g = movie_frame_geometry(movie, depth);
    if (static_cast<uint64_t>(g.rows * g.delivered_row) > size)
        return READER_BUFFER_TOO_SMALL;
    int64_t file_size = fs_size(movie->stream);
    if (file_size < 0)
        return READER_READ_ERROR;

    /* A frame is delivered only when the file holds its block and all its rows. */
    uint64_t rows_at = 0;
    reader_status status = locate_frame(movie, index, static_cast<uint64_t>(file_size), g, &rows_at);
    if (status != READER_OK || g.stored_span <= 0)
        return status;

    uint8_t *pixels = static_cast<uint8_t *>(buffer);
    bool reduce = depth == READER_AS_DELIVERED && movie->reduce_samples;
    if (reduce)
        return read_batched(movie->stream, rows_at, g, sample_shift(movie->pixel_bits), pixels);
    if (g.delivered_row >= direct_row_bytes)
        status = read_direct(movie->stream, rows_at, g, pixels) ? READER_OK : READER_READ_ERROR;
    else
        status = read_batched(movie->stream, rows_at, g, 0, pixels);
    bool wide_samples = movie->file_pixel_bytes == 2 || movie->file_pixel_bytes == 6;
    if (status == READER_OK && depth == READER_FULL_DEPTH && wide_samples)
        samples_to_host_order(pixels, g.rows * g.delivered_row);
    return status;
}

reader_status reader_check_frames(hix_movie *movie, int32_t first, int32_t count, reader_status *status)
{
    if (!movie || !status || count < 0)
        return READER_BAD_ARGUMENT;
    int64_t file_size = fs_size(movie->stream);
    if (file_size < 0)
        return READER_READ_ERROR;
    frame_geometry g = movie_frame_geometry(movie, READER_AS_DELIVERED);
    for (int32_t i = 0; i < count; ++i) {
        int64_t index = static_cast<int64_t>(first) + i;
        uint64_t rows_at;
        status[i] = index < 0 || index >= movie->frame_count
                        ? READER_PAST_END
                        : locate_frame(movie, static_cast<int32_t>(index),
                                       static_cast<uint64_t>(file_size), g, &rows_at);
    }
    return READER_OK;
}

int hix_read(hix_movie *movie, uint8_t *pixels, uint8_t *palette)
{
    if (!movie || !pixels)
        return 0;
    int32_t index = movie->current_frame;
    if (reader_read_frame(movie, index, READER_AS_DELIVERED, pixels, SIZE_MAX) != READER_OK)
        return 0;
    if (movie->channels == 1 && palette)
        memcpy(palette, movie->palette, HIX_PALETTE_SIZE);
    movie->current_frame = index + 1;
    return 1;
}

int hix_seek(hix_movie *movie, int32_t index)
{
    if (!movie || index < 0 || index >= movie->frame_count)
        return 0;
    movie->current_frame = index;
    return 1;
}
