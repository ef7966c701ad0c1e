/*
 * Delivering frames: hix_read and hix_seek, and the reader's frame reads
 * beneath them.
 *
 * A frame costs as few system calls as its size allows.  Wide rows that
 * need no conversion go straight into the caller's buffer, with scattered
 * reads of many rows each, where the stream layer says those are cheap;
 * all other rows go through the handle's kept scratch block in batches,
 * each read with one call and then copied or converted into place by the
 * form asked for.  A small
 * frame's head comes with its rows in one read, taken where the head of the
 * frame before said the rows begin.  The file's size
 * is looked at again only when a frame reaches past the size seen last, or
 * when a read comes up short: a file cut since is then refused for the
 * reason a first look would have given.
 */
#include <stdlib.h>
#include <string.h>

#include "../../include/hix.h"
#include "cine_format.h"
#include "movie.h"
#include "sample_convert.h"

/* Rows of one scattered read when they land straight in the caller's buffer. */
enum { in_place_batch_rows = 256 };

/*
 * Rows that need no conversion, at least this wide, are read straight into their place.
 * Narrower ones cost the kernel more per row than copying them out of a
 * cache-warm batch does, so they go through scratch.
 */
static const int64_t in_place_row_bytes = 2048;

/*
 * Bytes read into scratch with one call: at most this many, in whole rows
 * where rows fit.  Where scattered reads are cheap, 128 KiB batches stay in
 * the processor's L2 cache between the read and the copy; where they are
 * not, every row goes through scratch and fewer, larger calls pay more (5 to
 * 10 % under Wine).
 */
static const int64_t scratch_batch_bytes = 128 * 1024;
static const int64_t scratch_batch_bytes_without_scatter = 512 * 1024;

/*
 * A frame's head is read together with its rows when the annotation
 * expected is no longer than head_with_rows_limit and one read takes all the
 * rows.  Where scattered reads are cheap (POSIX), only for rows of up to
 * head_with_rows_max bytes: read from disk, one read of a larger frame
 * fares worse in order than a small head read first, which Linux's
 * read-ahead takes as the start of a run (at 32 KiB, two times slower cold
 * in order, though faster at random); up to 16 KiB the one read is as fast
 * or faster either way, and saves a system call every frame.  Where they
 * are not (the Windows C runtime), each call costs several times more, and
 * every frame of one read takes one call.
 */
static const uint32_t head_with_rows_limit = 1024;
static const int64_t head_with_rows_max = 16 * 1024;

/*
 * Where a read into scratch lands, relative to its file position modulo a
 * page: the processor's string copy, which the system uses to copy out of
 * its page cache, is many times slower when the destination lies 1 to 31
 * bytes past the source modulo 4096.  64 bytes past keeps every read clear.
 */
enum { page_bytes = 4096, placement = 64 };

/* Where stored row k of a frame lands in the caller's buffer: rows run bottom up. */
static uint8_t *target_row(uint8_t *pixels, const frame_geometry &g, int64_t k)
{
    return pixels + static_cast<size_t>((g.rows - 1 - k) * g.delivered_row);
}

/* Whether a file of size bytes holds a frame block's head, annotation and rows. */
static reader_status rows_status(uint64_t size, uint64_t block, uint32_t annotation_size,
                                 const frame_geometry &g)
{
    if (block > size || size - block < sizeof(cine_frame_block))
        return READER_DAMAGED_BLOCK;
    if (annotation_size < CINE_MIN_ANNOTATION_SIZE || annotation_size > size - block)
        return READER_DAMAGED_BLOCK;
    if (static_cast<uint64_t>(g.stored_span) > size - block - annotation_size)
        return READER_ROWS_OUTSIDE;
    return READER_OK;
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
    reader_status status = rows_status(size, block, annotation_size, g);
    if (status == READER_OK)
        *rows_at = block + annotation_size;
    return status;
}

/* Looks at the file's size again and keeps it. */
static bool look_at_size(hix_movie *movie)
{
    int64_t size = fs_size(movie->stream);
    if (size < 0)
        return false;
    movie->kept.known_size = size;
    return true;
}

/*
 * The frame's block and rows as a first look at the file finds them: its
 * size looked at again, then the head read.  Refusals come from here.
 */
static reader_status locate_afresh(hix_movie *movie, int32_t index, const frame_geometry &g,
                                   uint64_t *rows_at)
{
    if (!look_at_size(movie))
        return READER_READ_ERROR;
    reader_status status =
        locate_frame(movie, index, static_cast<uint64_t>(movie->kept.known_size), g, rows_at);
    if (status == READER_OK) {
        uint64_t annotation_size = *rows_at - movie->frame_offsets[index];
        movie->kept.annotation_size = static_cast<uint32_t>(annotation_size);
    }
    return status;
}

/*
 * After a read that failed or came up short: the file may have been cut
 * since its size was seen.  Says why as a first look would, or that the
 * read failed when the file still holds the frame.
 */
static reader_status refuse_after_short_read(hix_movie *movie, int32_t index, const frame_geometry &g)
{
    uint64_t rows_at;
    reader_status status = locate_afresh(movie, index, g, &rows_at);
    return status == READER_OK ? READER_READ_ERROR : status;
}

/*
 * How the stored rows are read through scratch: batches of whole rows, or,
 * for a row wider than a batch, each row in pieces of whole pixels and an
 * even number of bytes (whole 16-bit samples).
 */
struct scratch_plan {
    int64_t pitch;          /* a stored row and its gap */
    int64_t rows_per_batch; /* 0: rows are read in pieces */
    int64_t piece;          /* bytes of a piece of a row */
    int64_t first_read;     /* bytes of the first read, head excluded */
    int64_t largest_read;   /* bytes of the largest read, head excluded */
    bool head_with_rows;    /* one read takes the head and all the rows */
};

static scratch_plan plan_scratch(const hix_movie *movie, const frame_geometry &g)
{
    bool cheap = fs_scattered_reads_are_cheap(movie->stream);
    int64_t batch = cheap ? scratch_batch_bytes : scratch_batch_bytes_without_scatter;
    scratch_plan p = {};
    p.pitch = g.stored_row + g.gap;
    if (p.pitch <= batch) {
        int64_t rows = batch / p.pitch;
        p.rows_per_batch = rows < g.rows ? rows : g.rows;
        int64_t whole_rows = p.rows_per_batch * p.pitch;
        p.largest_read = whole_rows < g.stored_span ? whole_rows : g.stored_span;
        p.first_read = p.largest_read;
    } else {
        const int64_t whole = 2 * static_cast<int64_t>(movie->file_pixel_bytes);
        p.piece = whole > 0 ? batch / whole * whole : batch;
        p.largest_read = p.piece;
        p.first_read = g.stored_row < p.piece ? g.stored_row : p.piece;
    }
    p.head_with_rows = p.first_read == g.stored_span && (!cheap || g.stored_span <= head_with_rows_max);
    return p;
}

/* Bytes of the scratch block: the largest read, with the head before it, anywhere in a page. */
static size_t scratch_bytes(const scratch_plan &p)
{
    return static_cast<size_t>(page_bytes + head_with_rows_limit + p.largest_read);
}

/* Where in scratch a read of the file at position lands, clear of the slow copy window. */
static uint8_t *placed(uint8_t *scratch, uint64_t position)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(scratch) % page_bytes;
    uintptr_t want = static_cast<uintptr_t>((position + placement) % page_bytes);
    return scratch + (want + page_bytes - at) % page_bytes;
}

/*
 * Whether the system's copy of file bytes at position to dest is slow: the
 * destination lies 1 to 63 bytes past the source modulo a page (the slow
 * copies measured lie 1 to 31 past; the rest is margin).
 */
static bool in_slow_window(const uint8_t *dest, uint64_t position)
{
    uintptr_t past = (reinterpret_cast<uintptr_t>(dest) - static_cast<uintptr_t>(position)) % page_bytes;
    return past > 0 && past < placement;
}

/*
 * Room for bytes read from position, in scratch from used on and placed
 * clear of the slow window; null when scratch cannot be had or is full.
 */
static uint8_t *slot_in_scratch(hix_movie *movie, size_t capacity, size_t *used, uint64_t position,
                                int64_t bytes)
{
    if (!movie->kept.scratch)
        movie->kept.scratch = static_cast<uint8_t *>(malloc(capacity));
    if (!movie->kept.scratch)
        return nullptr;
    uint8_t *slot = placed(movie->kept.scratch + *used, position);
    size_t end = static_cast<size_t>(slot - movie->kept.scratch) + static_cast<size_t>(bytes);
    if (end > capacity)
        return nullptr;
    *used = end;
    return slot;
}

/*
 * The rows that need no reduction, straight into their place with
 * scattered reads of up to in_place_batch_rows rows.  Each row is read
 * together with the gap before it, which lands in the last bytes of the
 * row above it in the buffer: that row comes later in the file and
 * overwrites them.  (The top row's gap goes to a dump: nothing lies before
 * it.)  A read that fails puts back what those bytes held.  A row whose
 * copy would fall in the slow window is read into scratch and copied into
 * place after the read.
 */
static bool read_rows_in_place(hix_movie *movie, uint64_t rows_at, const frame_geometry &g,
                               size_t capacity, uint8_t *pixels)
{
    struct detour {
        const uint8_t *from;
        uint8_t *to;
    };
    uint8_t gap_dump[4];
    fs_segment segments[in_place_batch_rows + 1];
    int64_t ends[in_place_batch_rows + 1];           /* bytes read once each segment is filled */
    int32_t segment_of[in_place_batch_rows];         /* row first + i's segment; -1: a detour */
    detour detours[in_place_batch_rows];
    int64_t covered[in_place_batch_rows + 1];        /* rows whose last gap bytes are overwritten */
    uint8_t saved[in_place_batch_rows + 1][4];       /* and what those bytes held */
    const int64_t pitch = g.stored_row + g.gap;
    const size_t row_bytes = static_cast<size_t>(g.delivered_row);
    const size_t gap = static_cast<size_t>(g.gap);
    int32_t carried = 0; /* covered rows of the last batch not yet read */
    for (int64_t row = 0; row < g.rows;) {
        const int64_t first = row;
        int32_t n = 0, d = 0, c = carried;
        int64_t want = 0;
        size_t used = 0;
        for (; row < g.rows && row - first < in_place_batch_rows; ++row) {
            const bool top = row == g.rows - 1;
            const int64_t lead = row > 0 ? g.gap : 0;  /* the gap before the row */
            const int64_t with = top ? 0 : lead;       /* the part of it read with the row */
            uint64_t position = rows_at + static_cast<uint64_t>(row * pitch - with);
            uint8_t *target = target_row(pixels, g, row);
            uint8_t *dest = target - with;
            int64_t bytes = g.delivered_row + with;
            uint8_t *slot = nullptr;
            if (in_slow_window(dest, position)) {
                slot = slot_in_scratch(movie, capacity, &used, position, bytes);
                if (!slot && d > 0)
                    break; /* scratch is full: the next batch */
            }
            if (top && lead > 0) {
                segments[n] = {gap_dump, static_cast<int32_t>(lead)};
                want += lead;
                ends[n++] = want;
            }
            if (slot) {
                detours[d++] = {slot + with, target};
                dest = slot;
                segment_of[row - first] = -1;
            } else {
                segment_of[row - first] = n;
                if (with > 0) {
                    covered[c] = row + 1;
                    memcpy(saved[c++], target - with, gap);
                }
            }
            segments[n] = {dest, static_cast<int32_t>(bytes)};
            want += bytes;
            ends[n++] = want;
        }
        uint64_t start = rows_at + static_cast<uint64_t>(first * pitch - (first > 0 ? g.gap : 0));
        int64_t got = fs_read_segments(movie->stream, start, segments, n);
        if (got != want) {
            for (int32_t i = 0; i < c; ++i) {
                int64_t r = covered[i];
                bool whole = r < row && segment_of[r - first] >= 0 && ends[segment_of[r - first]] <= got;
                if (!whole)
                    memcpy(target_row(pixels, g, r) + row_bytes - gap, saved[i], gap);
            }
            return false;
        }
        for (int32_t i = 0; i < d; ++i)
            memcpy(detours[i].to, detours[i].from, row_bytes);
        /* A covered row the next batch reads first keeps its saved bytes until then. */
        carried = c > 0 && covered[c - 1] == row ? 1 : 0;
        if (carried) {
            covered[0] = covered[c - 1];
            memcpy(saved[0], saved[c - 1], gap);
        }
    }
    return true;
}

/* How stored samples become the form asked for. */
struct conversion {
    sample_step step;
    int shift;              /* for the steps that reduce */
    int in_sample_bytes;    /* of the step */
    int64_t stored_pixel;   /* bytes of a stored pixel */
    int64_t delivered_pixel; /* bytes of a pixel in the caller's buffer */
};

static conversion plan_conversion(const hix_movie *movie, reader_form form)
{
    const pixel_layout l = movie_pixel_layout(movie);
    const bool wide = l.sample_bytes == 2;
    sample_step step = SAMPLE_COPY;
    int shift = 0;
    switch (form.depth) {
    case READER_AS_DELIVERED:
        if (movie->reduce_samples) {
            step = SAMPLE_REDUCE;
            shift = sample_shift(movie->pixel_bits);
        }
        break;
    case READER_FULL_DEPTH: break;
    case READER_DEPTH_8:
        if (wide) {
            step = SAMPLE_REDUCE;
            shift = l.sample_bits - 8;
        }
        break;
    case READER_DEPTH_16: step = wide ? SAMPLE_COPY : SAMPLE_WIDEN; break;
    }
    if (form.channels == READER_RGB && l.bgr) {
        switch (step) {
        case SAMPLE_REDUCE: step = SAMPLE_REDUCE_EXCHANGE; break;
        case SAMPLE_WIDEN: step = SAMPLE_WIDEN_EXCHANGE; break;
        default:
            /* A copy: of the stored samples, or of raw 48-bit ones as delivered. */
            step = wide ? SAMPLE_EXCHANGE_16 : SAMPLE_EXCHANGE_8;
            break;
        }
    }
    conversion c = {};
    c.step = step;
    c.shift = shift;
    c.in_sample_bytes = step == SAMPLE_COPY ? 1 : sample_step_in_bytes(step);
    c.stored_pixel = movie->file_pixel_bytes;
    c.delivered_pixel = movie_pixel_bytes(movie, form.depth);
    return c;
}

/* Stored bytes to their place in the caller's buffer, converted. */
static void deliver(const uint8_t *stored, uint8_t *target, int64_t stored_bytes, const conversion &c,
                    sample_kernel kernel)
{
    convert_samples(kernel, c.step, stored, target, static_cast<size_t>(stored_bytes / c.in_sample_bytes),
                    c.shift);
}

/*
 * The stored rows through scratch.  first, when not null, holds the first
 * read's bytes already (read with the frame's head).  Each read is
 * delivered only when it came up whole.
 */
static bool read_rows_through_scratch(hix_movie *movie, uint64_t rows_at, const frame_geometry &g,
                                      const scratch_plan &p, const conversion &c, uint8_t *pixels,
                                      const uint8_t *first)
{
    file_stream *stream = movie->stream;
    uint8_t *scratch = movie->kept.scratch;
    if (c.step != SAMPLE_COPY && movie->kept.kernel == SAMPLE_KERNEL_UNCHOSEN)
        movie->kept.kernel = sample_kernel_for_this_processor();
    sample_kernel kernel = static_cast<sample_kernel>(movie->kept.kernel);
    if (p.rows_per_batch > 0) {
        for (int64_t k = 0; k < g.rows; k += p.rows_per_batch) {
            int64_t rows = k + p.rows_per_batch < g.rows ? p.rows_per_batch : g.rows - k;
            int64_t offset = k * p.pitch;
            int64_t want = rows * p.pitch;
            if (want > g.stored_span - offset)
                want = g.stored_span - offset; /* no gap after the last row */
            uint64_t position = rows_at + static_cast<uint64_t>(offset);
            const uint8_t *batch = first;
            if (k > 0 || !batch) {
                uint8_t *into = placed(scratch, position);
                if (fs_read_at(stream, position, into, static_cast<int32_t>(want)) != want)
                    return false;
                batch = into;
            }
            /* Last row first: rows lie bottom up in the file, so the writes ascend (widening gains most). */
            for (int64_t j = rows - 1; j >= 0; --j)
                deliver(batch + j * p.pitch, target_row(pixels, g, k + j), g.stored_row, c, kernel);
        }
        return true;
    }
    for (int64_t k = 0; k < g.rows; ++k) {
        uint8_t *target = target_row(pixels, g, k);
        for (int64_t done = 0; done < g.stored_row; done += p.piece) {
            int64_t want = g.stored_row - done < p.piece ? g.stored_row - done : p.piece;
            uint64_t position = rows_at + static_cast<uint64_t>(k * p.pitch + done);
            const uint8_t *piece = first;
            if (k > 0 || done > 0 || !piece) {
                uint8_t *into = placed(scratch, position);
                if (fs_read_at(stream, position, into, static_cast<int32_t>(want)) != want)
                    return false;
                piece = into;
            }
            deliver(piece, target + done / c.stored_pixel * c.delivered_pixel, want, c, kernel);
        }
    }
    return true;
}

/*
 * Reads the frame's rows into pixels, converted as c says.  The file's size is looked at only when the frame reaches past the size
 * seen last, and the head of a small frame is read with its rows.
 */
static reader_status read_rows(hix_movie *movie, int32_t index, const frame_geometry &g, const conversion &c,
                               uint8_t *pixels)
{
    const uint64_t block = movie->frame_offsets[index];
    uint64_t rows_at = 0;
    if (g.stored_span <= 0) /* no rows: only the block is checked */
        return locate_afresh(movie, index, g, &rows_at);

    /* Where the rows begin if this frame's annotation is as long as the last one's. */
    uint32_t annotation_size = movie->kept.annotation_size ? movie->kept.annotation_size
                                                           : static_cast<uint32_t>(CINE_MIN_ANNOTATION_SIZE);
    const uint64_t known_size = static_cast<uint64_t>(movie->kept.known_size);
    bool located = false;
    if (rows_status(known_size, block, annotation_size, g) != READER_OK) {
        /* Past the size seen last, or the first read: a first look says. */
        reader_status status = locate_afresh(movie, index, g, &rows_at);
        if (status != READER_OK)
            return status;
        located = true;
    }

    const bool in_place = c.step == SAMPLE_COPY && g.delivered_row >= in_place_row_bytes &&
                          fs_scattered_reads_are_cheap(movie->stream);
    const scratch_plan plan = plan_scratch(movie, g);
    if (!in_place && !movie->kept.scratch) {
        movie->kept.scratch = static_cast<uint8_t *>(malloc(scratch_bytes(plan)));
        if (!movie->kept.scratch) {
            /* Whatever else is wrong with the frame is said first. */
            reader_status status = located ? READER_OK : locate_afresh(movie, index, g, &rows_at);
            return status == READER_OK ? READER_NO_MEMORY : status;
        }
    }

    const uint8_t *first = nullptr; /* the rows read with the head */
    if (!located) {
        if (!in_place && plan.head_with_rows && annotation_size <= head_with_rows_limit) {
            int64_t want = annotation_size + plan.first_read;
            uint8_t *into = placed(movie->kept.scratch, block);
            int64_t got = fs_read_at(movie->stream, block, into, static_cast<int32_t>(want));
            if (got < static_cast<int64_t>(sizeof(cine_frame_block)))
                return refuse_after_short_read(movie, index, g);
            uint32_t found = cine_le32(into);
            if (found == annotation_size) {
                if (got != want)
                    return refuse_after_short_read(movie, index, g);
                first = into + annotation_size;
            }
            annotation_size = found; /* when it differs, the rows are read again below */
        } else {
            cine_frame_block head;
            if (fs_read_at(movie->stream, block, &head, sizeof head) != static_cast<int64_t>(sizeof head))
                return refuse_after_short_read(movie, index, g);
            annotation_size = cine_le32(head.annotation_size);
        }
        if (annotation_size < CINE_MIN_ANNOTATION_SIZE)
            return READER_DAMAGED_BLOCK;
        movie->kept.annotation_size = annotation_size;
        rows_at = block + annotation_size;
        if (rows_status(known_size, block, annotation_size, g) != READER_OK) {
            reader_status status = locate_afresh(movie, index, g, &rows_at);
            if (status != READER_OK)
                return status;
        }
    }

    bool ok = in_place ? read_rows_in_place(movie, rows_at, g, scratch_bytes(plan), pixels)
                       : read_rows_through_scratch(movie, rows_at, g, plan, c, pixels, first);
    return ok ? READER_OK : refuse_after_short_read(movie, index, g);
}

/* 16-bit samples are little-endian in the file and after conversion; the caller wants host order. */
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

reader_status reader_read_frame(hix_movie *movie, int32_t index, reader_form form, void *buffer, size_t size)
{
    const bool known_form = form.depth >= READER_AS_DELIVERED && form.depth <= READER_DEPTH_16 &&
                            (form.channels == READER_STORED_ORDER || form.channels == READER_RGB);
    if (!movie || !buffer || !known_form)
        return READER_BAD_ARGUMENT;
    if (index < 0 || index >= movie->frame_count)
        return READER_PAST_END;
    frame_geometry g = movie_frame_geometry(movie, form.depth);
    /* Only 8-bit samples at depth 16 can outgrow what open let through. */
    if (g.too_large || g.rows * g.delivered_row > INT32_MAX)
        return READER_TOO_LARGE;
    if (static_cast<uint64_t>(g.rows * g.delivered_row) > size)
        return READER_BUFFER_TOO_SMALL;

    uint8_t *pixels = static_cast<uint8_t *>(buffer);
    reader_status status = read_rows(movie, index, g, plan_conversion(movie, form), pixels);
    bool wide_out = form.depth == READER_DEPTH_16 ||
                    (form.depth == READER_FULL_DEPTH && movie_pixel_layout(movie).sample_bytes == 2);
    if (status == READER_OK && wide_out)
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
    if (reader_read_frame(movie, index, {READER_AS_DELIVERED, READER_STORED_ORDER}, pixels, SIZE_MAX) != READER_OK)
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
