/*
 * Delivering frames: hix_read and hix_seek, and the reader's frame reads
 * beneath them.
 *
 * A frame costs as few system calls as its size allows, by one of three
 * paths.  Wide rows that need no conversion go straight into the caller's
 * buffer, with scattered reads of many rows each, where the stream layer
 * says those are cheap.  Narrower rows without gaps that need no
 * conversion, in a frame larger than a batch, are read in file order into
 * the caller's buffer with one call and then exchanged in place, top for
 * bottom, with the widest vectors the processor has.  All
 * other rows go through the handle's kept scratch block in batches, each
 * read with one call and then copied or converted into place by the form
 * asked for.
 *
 * A frame block of up to frame_at_once_bytes (where scattered reads are not
 * cheap: any frame of one batch) is one read through scratch, head
 * included, taken where the head of the frame before said the rows begin.
 * A larger one's head is read first, without waiting where the system can
 * tell; when the system does not hold it in memory and the frame does not
 * follow the one read last, it is read from the disk as the disk's
 * read-ahead says: large against it, rows that land in the caller's buffer
 * are read in growing pieces; otherwise the whole block is asked for at
 * once, in pieces that arrive in turn.  Either way a frame sought on a disk
 * costs about what one read of it costs, or less.  The file's size is looked at
 * again only when a frame reaches past the size seen last, or when a read
 * comes up short: a file cut since is then refused for the reason a first
 * look would have given.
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
 * Rows that need no conversion, at least this wide, are read straight into
 * their place.
 * Narrower ones cost the kernel more per row than copying them out of a
 * cache-warm batch does, so they go through scratch, or are read in file
 * order and exchanged.
 */
static const int64_t in_place_row_bytes = 2048;

/*
 * Rows without gaps narrower than this are read in file order and
 * exchanged even where they are wide enough to go in place, when the
 * processor exchanges with 32-byte vectors or wider.  In place the kernel
 * pays for one segment a row, and the exchange for each byte: the wider
 * the row, the less the segments cost against the exchange, and the wider
 * the vectors, the less the exchange costs.  With AVX2, against the
 * readers that do the same either way: 2048-byte rows 1.01 times the best
 * exchanged against 1.15 to 1.23 in place, 3840-byte rows (rgb24
 * 1280x800) 0.97 against 1.11 to 1.21; 4096-byte rows 1.06 in place
 * against 1.13 exchanged in the hot set (streaming, 1.07 and 0.98).  With
 * the SSE2 exchange, 2048-byte and 3840-byte rows took 5 and 9 % longer
 * exchanged than in place, measured by hand.
 */
static const int64_t exchange_row_bytes_with_wide_vectors = 4096;

/*
 * Bytes read into scratch with one call: at most this many, in whole rows
 * where rows fit.  Where scattered reads are cheap, 128 KiB batches stay in
 * the processor's L2 cache between the read and the copy; where they are
 * not, every row goes through scratch and fewer, larger calls pay more (5
 * to 10 % under Wine).
 */
static const int64_t scratch_batch_bytes = 128 * 1024;
static const int64_t scratch_batch_bytes_without_scatter = 512 * 1024;

/*
 * A frame block of up to frame_at_once_bytes, whose annotation is expected
 * no longer than head_with_rows_limit, is one read into scratch, head
 * included.  From disk that one read costs what a read of the head alone
 * would, and it saves a call warm.  (Up to 128 KiB the one read is as fast
 * in order as the head read first, and two to three times faster at
 * random.)  Where scattered reads are not cheap (the Windows C runtime),
 * each call costs several times more, and every frame of one batch is one
 * read.
 */
static const uint32_t head_with_rows_limit = 1024;
static const int64_t frame_at_once_bytes = 128 * 1024;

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
static reader_status rows_status(uint64_t size, uint64_t block, uint32_t annotation_size, const frame_geometry &g)
{
    if (block > size || size - block < sizeof(cine_frame_block))
        return READER_DAMAGED_BLOCK;
    if (annotation_size < CINE_MIN_ANNOTATION_SIZE || annotation_size > size - block)
        return READER_DAMAGED_BLOCK;
    if (static_cast<uint64_t>(g.stored_span) > size - block - annotation_size)
        return READER_ROWS_OUTSIDE;
    return READER_OK;
}

reader_status locate_frame(hix_movie *movie, int32_t index, uint64_t size, const frame_geometry &g, uint64_t *rows_at)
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
static reader_status locate_afresh(hix_movie *movie, int32_t index, const frame_geometry &g, uint64_t *rows_at)
{
    if (!look_at_size(movie))
        return READER_READ_ERROR;
    reader_status status = locate_frame(movie, index, static_cast<uint64_t>(movie->kept.known_size), g, rows_at);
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
 * Where a frame's rows are: taken from the head of the frame before while
 * its own head is still to be read, or found.
 */
struct frame_place {
    uint64_t block;           /* the frame block */
    uint32_t annotation_size; /* expected, or found once located */
    uint64_t rows_at;         /* block + annotation_size */
    int64_t block_bytes;      /* annotation and rows */
    bool located;             /* the head was read and the rows found inside the file */
    bool in_order;            /* the frame follows the one read last */
    bool through_scratch;     /* the rows go through scratch in batches */
    int64_t first_piece;      /* > 0: the rows are read in pieces growing from this many bytes */
    int64_t largest_piece;    /* doubling to at most this many (and what one read of the path takes) */
};

/*
 * Places frame index without reading where the size seen last says its
 * rows lie inside the file, if its annotation is as long as the last
 * frame's.  Otherwise (past that size, or the handle's first read) a first
 * look says: the file's size looked at again and the head read.  Refusals
 * found before anything is read come from here.
 */
static reader_status locate_rows(hix_movie *movie, int32_t index, const frame_geometry &g, frame_place *place)
{
    place->block = movie->frame_offsets[index];
    place->in_order = index == movie->kept.next_in_order;
    movie->kept.next_in_order = index + 1 < movie->frame_count ? index + 1 : 0;
    place->annotation_size = movie->kept.annotation_size ? movie->kept.annotation_size
                                                         : static_cast<uint32_t>(CINE_MIN_ANNOTATION_SIZE);
    place->located = false;
    place->first_piece = place->largest_piece = 0;
    place->through_scratch = false;
    const uint64_t known_size = static_cast<uint64_t>(movie->kept.known_size);
    if (rows_status(known_size, place->block, place->annotation_size, g) != READER_OK) {
        reader_status status = locate_afresh(movie, index, g, &place->rows_at);
        if (status != READER_OK)
            return status;
        place->annotation_size = movie->kept.annotation_size;
        place->located = true;
    }
    place->rows_at = place->block + place->annotation_size;
    place->block_bytes = static_cast<int64_t>(place->annotation_size) + g.stored_span;
    return READER_OK;
}

/*
 * The head just read says the annotation is found bytes long: the rows are
 * there, and the file's size is looked at again when they reach past the
 * size seen last.
 */
static reader_status take_head(hix_movie *movie, int32_t index, const frame_geometry &g, uint32_t found,
                               frame_place *place)
{
    if (found < CINE_MIN_ANNOTATION_SIZE)
        return READER_DAMAGED_BLOCK;
    movie->kept.annotation_size = found;
    place->annotation_size = found;
    place->rows_at = place->block + found;
    place->located = true;
    if (rows_status(static_cast<uint64_t>(movie->kept.known_size), place->block, found, g) != READER_OK)
        return locate_afresh(movie, index, g, &place->rows_at);
    return READER_OK;
}

/*
 * A frame block asked for from the disk is asked for in pieces of this many
 * bytes, each a request of its own that the disk serves in turn.  Asked for
 * with one call, a block of megabytes became one request whose first bytes
 * were there only when its last were, and nothing could be copied out of
 * the system's cache before then: the copy of the whole frame followed the
 * whole wait (rgb24 1280x800, 3 MB, at random: 2.7 ms, against 1.9 ms in
 * pieces, whose copies overlap the reading of the pieces after them).
 */
static const int64_t expect_piece_bytes = 512 * 1024;

static void expect_block(file_stream *stream, uint64_t block, int64_t bytes)
{
    for (int64_t done = 0; done < bytes; done += expect_piece_bytes)
        fs_expect_reads(stream, block + static_cast<uint64_t>(done),
                        bytes - done < expect_piece_bytes ? bytes - done : expect_piece_bytes);
}

/*
 * Asked for at once, the pieces of a block queue up behind the first, and
 * a disk merges them into requests of megabytes again, each of whose
 * bytes come only when its last do.  Where the block is larger than a
 * quarter of what the disk reads ahead, rows that land in the caller's
 * buffer (in place, or in file order) are instead read in turn without
 * asking, in pieces that start at first_growing_piece_bytes and double (up
 * to 256 rows a read in place): the first comes back soon, and the system
 * reads ahead of each piece, in windows no larger than the disk's
 * read-ahead, while the one before is copied.  A frame of 3 MB at random,
 * measured on a disk reading 8 MiB ahead, 128 KiB ahead, and the same disk
 * set to 8 MiB: 0.49 to 0.83 times the time of the block asked for at
 * once.  (Doubling only up to the read-ahead made rgb24 1280x800 at random
 * 1.15 to 1.55 times the best reader on the disk reading 128 KiB ahead,
 * against 1.03 to 1.05 without that limit.)  Up to a quarter of the
 * read-ahead (300 KB to 1.5 MB on a disk reading 8 MiB ahead) the one
 * request is faster: a sequence of reads pays the disk's latency once for
 * each request, and a run of small reads makes the system read ever
 * further ahead of them (up to 8 MiB), which the next read waits behind.
 *
 * Rows that go through scratch, in batches of 128 KiB, are read in growing
 * pieces only where the disk reads at most scratch_growing_read_ahead_bytes
 * ahead.  Where it reads far further ahead than a batch, the run of
 * batches left the system reading so far ahead that the frames read in
 * order after the one sought (a movie played from a frame sought on disk)
 * took 0.8 to 2.0 times the best reader (rgb48 1024x768, reading 8 MiB
 * ahead), against 0.8 to 1.0 asked for whole; reading 128 KiB ahead, the
 * system cannot run ahead of the batches, and the frame sought took 0.91
 * to 1.02 times the best reader (gray12, rgb48) against 1.25 to 1.46 asked
 * for whole, the frames after it as before.
 */
static const int64_t first_growing_piece_bytes = 64 * 1024;
static const int64_t scratch_growing_read_ahead_bytes = 4 * scratch_batch_bytes;

/* Whether the rows of a block sought on disk are read in growing pieces; the read-ahead is looked at once a handle. */
static bool read_in_growing_pieces(hix_movie *movie, int64_t block_bytes)
{
    if (movie->kept.read_ahead == 0) {
        int64_t bytes = fs_read_ahead_bytes(movie->stream);
        movie->kept.read_ahead = bytes > 0 ? bytes : -1;
    }
    return movie->kept.read_ahead > 0 && block_bytes > movie->kept.read_ahead / 4;
}

/* The number of whole rows of pitch bytes in a piece of bytes: at least 1, at most most. */
static int64_t rows_in(int64_t bytes, int64_t pitch, int64_t most)
{
    int64_t rows = pitch > 0 ? bytes / pitch : most;
    return rows < 1 ? 1 : rows > most ? most : rows;
}

/*
 * Reads the head alone and takes what it says, unless the frame is located
 * already.  A frame block larger than frame_at_once_bytes that does not
 * follow the frame read last has its head first read without waiting,
 * where the system can tell; when the system does not hold it in memory,
 * either the rows are marked to be read in growing pieces, or the whole
 * block is asked for from the disk at once (in pieces), and the read then
 * waits for it.  Frames read in order are left to the system's
 * read-ahead, which reads ahead of a host across frames (asking for one
 * block, or even trying a read without waiting, stops it), and which runs
 * best when the head comes alone: a read that small starts a run that the
 * reads of the rows continue.  (Read with the first batch, or tried without waiting,
 * the head made cold frames in order up to two times slower.)
 */
static reader_status read_head(hix_movie *movie, int32_t index, const frame_geometry &g, frame_place *place)
{
    if (place->located)
        return READER_OK;
    file_stream *stream = movie->stream;
    uint8_t head[sizeof(cine_frame_block)];
    const int64_t want = sizeof head;
    int64_t got = FS_WOULD_WAIT;
    if (place->block_bytes > frame_at_once_bytes && !place->in_order && fs_can_read_without_waiting(stream)) {
        got = fs_read_cached(stream, place->block, head, sizeof head);
        if (got == FS_WOULD_WAIT) {
            if (read_in_growing_pieces(movie, place->block_bytes) &&
                (!place->through_scratch || movie->kept.read_ahead <= scratch_growing_read_ahead_bytes)) {
                place->first_piece = first_growing_piece_bytes;
                place->largest_piece = place->block_bytes;
            } else {
                expect_block(stream, place->block, place->block_bytes);
            }
        }
    }
    if (got == FS_WOULD_WAIT || (got > 0 && got < want))
        got = fs_read_at(stream, place->block, head, sizeof head);
    if (got != want)
        return refuse_after_short_read(movie, index, g);
    return take_head(movie, index, g, cine_le32(head), place);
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
};

static scratch_plan plan_scratch(const hix_movie *movie, const frame_geometry &g)
{
    int64_t batch = fs_scattered_reads_are_cheap(movie->stream) ? scratch_batch_bytes
                                                                : scratch_batch_bytes_without_scatter;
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

/* The handle's kernel, chosen for this processor the first time a frame needs one. */
static sample_kernel kernel_of(hix_movie *movie)
{
    if (movie->kept.kernel == SAMPLE_KERNEL_UNCHOSEN)
        movie->kept.kernel = sample_kernel_for_this_processor();
    return static_cast<sample_kernel>(movie->kept.kernel);
}

/*
 * Copies bytes from from to to, which do not overlap: in blocks of 64 the
 * compiler copies with vector moves in line, the last block overlapping the
 * one before.  For rows narrower than inline_copy_row_bytes this is cheaper
 * than a call a row (gray8 64x64: 5 to 10 % of a frame); from 256 bytes the
 * C library's copy, with the widest vectors the processor has, is faster.
 */
static const size_t inline_copy_row_bytes = 256;

static inline void copy_bytes(uint8_t *to, const uint8_t *from, size_t bytes)
{
    enum { block = 64 };
    if (bytes < block) {
        memcpy(to, from, bytes);
        return;
    }
    size_t i = 0;
    for (; i + block <= bytes; i += block)
        memcpy(to + i, from + i, block);
    if (i < bytes)
        memcpy(to + bytes - block, from + bytes - block, block);
}

/*
 * The rows that need no reduction, straight into their place with
 * scattered reads of up to in_place_batch_rows rows.  Each row is read
 * together with the gap before it, which lands in the last bytes of the
 * row above it in the buffer: that row comes later in the file and
 * overwrites them.  (The top row's gap goes to a dump: nothing lies before
 * it.)  A read that fails puts back what those bytes held.
 */
static bool read_rows_in_place(hix_movie *movie, const frame_place &place, const frame_geometry &g, uint8_t *pixels)
{
    const uint64_t rows_at = place.rows_at;
    uint8_t gap_dump[4];
    fs_segment segments[in_place_batch_rows + 1];
    uint8_t saved[in_place_batch_rows + 1][4]; /* what covered rows' last gap bytes held */
    const int64_t pitch = g.stored_row + g.gap;
    const int64_t rows = g.rows;
    const size_t row_bytes = static_cast<size_t>(g.delivered_row);
    const size_t gap = static_cast<size_t>(g.gap);
    /*
     * Row k's gap bytes, read with row k + 1, are covered: saved[k - first]
     * for the batch from first, whose last covered row (first + n) is read
     * by the next batch and carries over as its saved[0].
     */
    /* Rows a read: in_place_batch_rows, or, in growing pieces, from the first piece's on, doubling. */
    int64_t batch = in_place_batch_rows, most = in_place_batch_rows;
    if (place.first_piece > 0) {
        batch = rows_in(place.first_piece, pitch, in_place_batch_rows);
        most = rows_in(place.largest_piece, pitch, in_place_batch_rows);
        most = most < batch ? batch : most;
    }
    for (int64_t first = 0; first < rows; batch = batch * 2 < most ? batch * 2 : most) {
        const int64_t end = first + batch < rows ? first + batch : rows;
        int32_t n = 0;
        int64_t want = 0;
        for (int64_t row = first; row < end; ++row) {
            const bool top = row == rows - 1;
            const int64_t lead = row > 0 ? g.gap : 0; /* the gap before the row */
            const int64_t with = top ? 0 : lead;      /* the part of it read with the row */
            uint8_t *target = target_row(pixels, g, row);
            if (top && lead > 0) {
                segments[n++] = {gap_dump, static_cast<int32_t>(lead)};
                want += lead;
            }
            if (with > 0)
                memcpy(saved[row - first + 1], target - with, gap);
            segments[n++] = {target - with, static_cast<int32_t>(g.delivered_row + with)};
            want += g.delivered_row + with;
        }
        uint64_t start = rows_at + static_cast<uint64_t>(first * pitch - (first > 0 ? g.gap : 0));
        int64_t got = fs_read_segments(movie->stream, start, segments, n);
        if (got != want) {
            /*
             * Put back the gap bytes of every covered row not wholly read:
             * row k, covered from 2 on, is whole when the bytes through its
             * end came in this batch.
             */
            const int64_t last = end < rows ? end : rows - 1;
            for (int64_t k = first > 2 ? first : 2; gap > 0 && k <= last; ++k) {
                int64_t through = (k - first + 1) * pitch - (first > 0 ? 0 : g.gap);
                if (k == end || got < through)
                    memcpy(target_row(pixels, g, k) + row_bytes - gap, saved[k - first], gap);
            }
            return false;
        }
        if (end < rows && gap > 0)
            memcpy(saved[0], saved[end - first], gap); /* row end, covered, is read next */
        first = end;
    }
    return true;
}
/* How stored samples become the form asked for. */
struct conversion {
    sample_step step;
    int shift;               /* for the steps that reduce */
    int in_sample_bytes;     /* of the step */
    int64_t stored_pixel;    /* bytes of a stored pixel */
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
    if (form.order == READER_RGB && l.bgr) {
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

/*
 * The stored rows through scratch, the head read with the first batch
 * unless the frame is located already or its annotation is expected long.
 * Each read is delivered only when it came up whole.
 */
static reader_status read_through_scratch(hix_movie *movie, int32_t index, const frame_geometry &g,
                                          const scratch_plan &p, const conversion &c, uint8_t *pixels,
                                          frame_place *place)
{
    file_stream *stream = movie->stream;
    uint8_t *const scratch = movie->kept.scratch;
    const uint8_t *first = nullptr; /* the first read's rows, when read with the head */
    const int64_t expected = place->annotation_size;
    const bool one_read = fs_scattered_reads_are_cheap(stream) ? place->block_bytes <= frame_at_once_bytes
                                                               : p.first_read == g.stored_span;
    if (!place->located && one_read && expected <= head_with_rows_limit) {
        /* The frame is one read, head included. */
        const int64_t want = expected + p.first_read;
        uint8_t *into = placed(scratch, place->block);
        int64_t got = fs_read_at(stream, place->block, into, static_cast<int32_t>(want));
        if (got < static_cast<int64_t>(sizeof(cine_frame_block)))
            return refuse_after_short_read(movie, index, g);
        const uint32_t found = cine_le32(into);
        if (found == expected) {
            if (got != want)
                return refuse_after_short_read(movie, index, g);
            first = into + expected;
        }
        reader_status status = take_head(movie, index, g, found, place); /* when it differs, the rows are read below */
        if (status != READER_OK)
            return status;
    }
    place->through_scratch = true;
    reader_status status = read_head(movie, index, g, place);
    if (status != READER_OK)
        return status;

    const bool copy = c.step == SAMPLE_COPY;
    const sample_kernel kernel = copy ? static_cast<sample_kernel>(movie->kept.kernel) : kernel_of(movie);
    const sample_step step = c.step;
    const int shift = c.shift;
    /* The geometry in locals: the copies below would otherwise reload it from memory after every row. */
    const uint64_t rows_at = place->rows_at;
    const int64_t rows = g.rows, pitch = p.pitch, span = g.stored_span, stored_row = g.stored_row;
    const size_t delivered_row = static_cast<size_t>(g.delivered_row);
    uint8_t *const bottom = pixels + static_cast<size_t>(rows - 1) * delivered_row;
    if (p.rows_per_batch > 0) {
        const int64_t per_batch = p.rows_per_batch;
        /* Whole batches, or, in growing pieces, from the first piece's rows on, doubling up to a batch. */
        int64_t batch_rows = place->first_piece > 0 ? rows_in(place->first_piece, pitch, per_batch) : per_batch;
        for (int64_t k = 0, n = 0; k < rows; k += n) {
            n = k + batch_rows < rows ? batch_rows : rows - k;
            batch_rows = batch_rows * 2 < per_batch ? batch_rows * 2 : per_batch;
            const int64_t offset = k * pitch;
            int64_t want = n * pitch;
            if (want > span - offset)
                want = span - offset; /* no gap after the last row */
            const uint64_t position = rows_at + static_cast<uint64_t>(offset);
            const uint8_t *batch = first;
            if (k > 0 || !batch) {
                uint8_t *into = placed(scratch, position);
                if (fs_read_at(stream, position, into, static_cast<int32_t>(want)) != want)
                    return refuse_after_short_read(movie, index, g);
                batch = into;
            }
            /*
             * Rows lie bottom up in the file: the batch is delivered from its
             * last row on, so that the writes to the caller's buffer ascend
             * (widening through scratch measured 10 to 15 % faster so).
             */
            uint8_t *target = bottom - static_cast<size_t>(k + n - 1) * delivered_row;
            batch += (n - 1) * pitch;
            if (!copy) {
                const size_t samples = static_cast<size_t>(stored_row / c.in_sample_bytes);
                for (int64_t j = 0; j < n; ++j, batch -= pitch, target += delivered_row)
                    convert_samples(kernel, step, batch, target, samples, shift);
            } else if (delivered_row < inline_copy_row_bytes) {
                for (int64_t j = 0; j < n; ++j, batch -= pitch, target += delivered_row)
                    copy_bytes(target, batch, delivered_row);
            } else {
                for (int64_t j = 0; j < n; ++j, batch -= pitch, target += delivered_row)
                    memcpy(target, batch, delivered_row);
            }
        }
        return READER_OK;
    }
    for (int64_t k = 0; k < rows; ++k) {
        uint8_t *target = bottom - static_cast<size_t>(k) * delivered_row;
        for (int64_t done = 0; done < stored_row; done += p.piece) {
            const int64_t want = stored_row - done < p.piece ? stored_row - done : p.piece;
            const uint64_t position = rows_at + static_cast<uint64_t>(k * pitch + done);
            const uint8_t *piece = first;
            if (k > 0 || done > 0 || !piece) {
                uint8_t *into = placed(scratch, position);
                if (fs_read_at(stream, position, into, static_cast<int32_t>(want)) != want)
                    return refuse_after_short_read(movie, index, g);
                piece = into;
            }
            uint8_t *to = target + done / c.stored_pixel * c.delivered_pixel;
            if (copy)
                memcpy(to, piece, static_cast<size_t>(want));
            else
                convert_samples(kernel, step, piece, to, static_cast<size_t>(want / c.in_sample_bytes), shift);
        }
    }
    return READER_OK;
}

/*
 * Rows without gaps that need no conversion: read in file order into the
 * caller's buffer with one call (or, sought on disk, in growing pieces),
 * then exchanged in place, top for bottom.  A read that comes up short, or
 * a piece that fails after others, leaves rows of this frame in file
 * order, not yet exchanged.
 */
static reader_status read_and_exchange(hix_movie *movie, int32_t index, const frame_geometry &g, uint8_t *pixels,
                                       frame_place *place)
{
    reader_status status = read_head(movie, index, g, place);
    if (status != READER_OK)
        return status;
    const int64_t span = g.stored_span;
    /* With one read, or in growing pieces. */
    const int64_t largest = place->first_piece > 0 ? place->largest_piece : span;
    int64_t piece = place->first_piece > 0 ? place->first_piece : span;
    for (int64_t done = 0; done < span; piece = piece * 2 < largest ? piece * 2 : largest) {
        const int64_t want = span - done < piece ? span - done : piece;
        if (fs_read_at(movie->stream, place->rows_at + static_cast<uint64_t>(done), pixels + done,
                       static_cast<int32_t>(want)) != want)
            return refuse_after_short_read(movie, index, g);
        done += want;
    }
    exchange_rows(kernel_of(movie), pixels, static_cast<size_t>(g.delivered_row), static_cast<size_t>(g.rows));
    return READER_OK;
}

/* Frames without gaps of at least this many bytes are exchanged where scattered reads are not cheap. */
static const int64_t exchange_without_scatter_bytes = 32 * 1024;

/* How a frame's rows are read. */
enum read_path {
    PATH_SCRATCH,  /* in batches through scratch */
    PATH_IN_PLACE, /* straight into place with scattered reads */
    PATH_EXCHANGE  /* in file order into place, then exchanged */
};

/* Whether rows without gaps, row bytes each, are exchanged rather than read in place. */
static bool exchanged_rather_than_in_place(hix_movie *movie, int64_t row)
{
    if (row < in_place_row_bytes)
        return true;
    if (row >= exchange_row_bytes_with_wide_vectors)
        return false;
    return kernel_of(movie) >= SAMPLE_KERNEL_AVX2;
}

static read_path choose_path(hix_movie *movie, const frame_geometry &g, const conversion &c, const scratch_plan &p)
{
    if (c.step != SAMPLE_COPY)
        return PATH_SCRATCH;
    if (!fs_scattered_reads_are_cheap(movie->stream)) {
        /*
         * Each call costs several times more: a frame without gaps is read
         * in file order with two (the head, then the rows), where it is
         * large enough that the copy out of scratch costs more than the
         * second call (64 KiB: 10 to 15 % faster under Wine; 4 KiB: 25 %
         * slower).
         */
        return g.gap == 0 && g.stored_span >= exchange_without_scatter_bytes ? PATH_EXCHANGE : PATH_SCRATCH;
    }
    /* A frame of one batch is one read through scratch, head included. */
    if (g.gap == 0 && p.first_read < g.stored_span && exchanged_rather_than_in_place(movie, g.delivered_row))
        return PATH_EXCHANGE;
    if (g.delivered_row >= in_place_row_bytes)
        return PATH_IN_PLACE;
    return PATH_SCRATCH;
}

/*
 * Reads the frame's rows into pixels, converted as c says.  The file's size
 * is looked at only when the frame reaches past the size seen last.
 */
static reader_status read_rows(hix_movie *movie, int32_t index, const frame_geometry &g, const conversion &c,
                               uint8_t *pixels)
{
    frame_place place;
    if (g.stored_span <= 0) /* no rows: only the block is checked */
        return locate_afresh(movie, index, g, &place.rows_at);
    reader_status status = locate_rows(movie, index, g, &place);
    if (status != READER_OK)
        return status;

    const scratch_plan plan = plan_scratch(movie, g);
    const read_path path = choose_path(movie, g, c, plan);
    if (path == PATH_IN_PLACE) {
        status = read_head(movie, index, g, &place);
        if (status != READER_OK)
            return status;
        return read_rows_in_place(movie, place, g, pixels) ? READER_OK : refuse_after_short_read(movie, index, g);
    }
    if (path == PATH_EXCHANGE)
        return read_and_exchange(movie, index, g, pixels, &place);
    if (!movie->kept.scratch) {
        movie->kept.scratch = static_cast<uint8_t *>(malloc(scratch_bytes(plan)));
        if (!movie->kept.scratch) {
            /* Whatever else is wrong with the frame is said first. */
            status = place.located ? READER_OK : locate_afresh(movie, index, g, &place.rows_at);
            return status == READER_OK ? READER_NO_MEMORY : status;
        }
    }
    return read_through_scratch(movie, index, g, plan, c, pixels, &place);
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
                            (form.order == READER_KEEP_ORDER || form.order == READER_RGB);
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
                        : locate_frame(movie, static_cast<int32_t>(index), static_cast<uint64_t>(file_size), g,
                                       &rows_at);
    }
    return READER_OK;
}

int hix_read(hix_movie *movie, uint8_t *pixels, uint8_t *palette)
{
    if (!movie || !pixels)
        return 0;
    int32_t index = movie->current_frame;
    if (reader_read_frame(movie, index, {READER_AS_DELIVERED, READER_KEEP_ORDER}, pixels, SIZE_MAX) != READER_OK)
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
