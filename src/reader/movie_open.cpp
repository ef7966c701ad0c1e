/* Opening, describing and closing a movie. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "../../include/hix.h"
#include "cine_format.h"
#include "movie.h"

/* Every row and frame, stored or delivered, must be addressable by a 32-bit host. */
static const int64_t max_block_bytes = INT32_MAX;

/* A frame offset table is read in pieces no larger than this. */
static const int32_t table_read_chunk = 1 << 30;

frame_geometry movie_frame_geometry(const hix_movie *movie, reader_depth depth)
{
    frame_geometry g = {};
    if (movie->width > 0) {
        g.stored_row = static_cast<int64_t>(movie->width) * movie->file_pixel_bytes;
        int64_t hix_row = static_cast<int64_t>(movie->width) * movie->out_pixel_bytes;
        /* The gap follows the row as hix_read delivers it, whatever the depth read. */
        g.gap = (4 - hix_row % 4) % 4;
        g.delivered_row = static_cast<int64_t>(movie->width) * movie_pixel_bytes(movie, depth);
    }
    g.rows = movie->height > 0 ? movie->height : 0;
    g.too_large = g.stored_row > max_block_bytes || g.delivered_row > max_block_bytes;
    if (!g.too_large && g.rows > 0)
        g.stored_span = g.rows * (g.stored_row + g.gap) - g.gap;
    return g;
}

static bool geometry_fits(const hix_movie *movie)
{
    /*
     * The full-depth row is the stored row, so these bounds cover it too, and
     * 8-bit samples.  Frames twice the stored bytes (8-bit samples widened
     * to 16) may pass them: reader_read_frame refuses those alone.
     */
    frame_geometry g = movie_frame_geometry(movie, READER_AS_DELIVERED);
    return !g.too_large && g.rows * (g.stored_row + g.gap) <= max_block_bytes &&
           g.rows * g.delivered_row <= max_block_bytes;
}

/* Whether count bytes at position lie wholly inside a file of file_size bytes. */
static bool inside(int64_t file_size, uint64_t position, uint64_t count)
{
    return file_size >= 0 && position <= static_cast<uint64_t>(file_size) &&
           count <= static_cast<uint64_t>(file_size) - position;
}

/* Reads exactly count bytes at position, which must lie wholly inside the file. */
static bool read_whole(file_stream *stream, int64_t file_size, uint64_t position, void *buffer, int32_t count)
{
    if (!inside(file_size, position, static_cast<uint64_t>(count)))
        return false;
    return fs_read_at(stream, position, buffer, count) == count;
}

/*
 * The file's fixed structures, as far as they could be read.  Each is read
 * only when the one before it was, so a later flag implies the earlier ones.
 */
struct movie_structures {
    bool regular; /* the stream is a regular file, of file_size bytes */
    int64_t file_size;
    bool start_read; /* the magic and header_size */
    cine_file_header header;
    bool header_read; /* header_size bytes of it, at most 44 */
    cine_bitmap_header bitmap;
    bool bitmap_read;
    cine_setup setup;
    bool setup_read;
};

static void read_structures(file_stream *stream, movie_structures &s)
{
    s.regular = fs_is_regular(stream);
    if (!s.regular)
        return;
    s.file_size = fs_size(stream);
    s.start_read = read_whole(stream, s.file_size, 0, &s.header, 4);
    if (!s.start_read || s.header.magic[0] != 'C' || s.header.magic[1] != 'I')
        return;
    uint16_t header_size = cine_le16(s.header.header_size);
    /* Shorter headers would leave the offsets and frame count unread. */
    if (header_size < CINE_MIN_HEADER_SIZE)
        return;
    int32_t header_bytes = header_size < sizeof s.header ? header_size : sizeof s.header;
    s.header_read = read_whole(stream, s.file_size, 0, &s.header, header_bytes);
    s.bitmap_read = s.header_read && read_whole(stream, s.file_size, cine_le32(s.header.bitmap_header_offset),
                                                &s.bitmap, sizeof s.bitmap);
    s.setup_read = s.bitmap_read &&
                   read_whole(stream, s.file_size, cine_le32(s.header.setup_offset), &s.setup, sizeof s.setup);
}

/* The handle's fields from structures that were all read: how frames will be delivered. */
static void derive_delivery(const movie_structures &s, hix_movie *movie)
{
    uint32_t stored_compression = cine_le16(s.header.compression);
    uint32_t bit_count = cine_le16(s.bitmap.bi_bit_count);
    movie->compression = static_cast<int32_t>(stored_compression);
    /* An image_count above INT32_MAX is refused before it is used. */
    movie->frame_count = static_cast<int32_t>(cine_le32(s.header.image_count) & INT32_MAX);
    movie->width = cine_le32s(s.bitmap.bi_width);
    movie->height = cine_le32s(s.bitmap.bi_height);
    movie->pixel_bits = static_cast<int32_t>(bit_count);
    int32_t pixel_bytes = static_cast<int32_t>((bit_count + 7) / 8);
    movie->file_pixel_bytes = pixel_bytes;
    movie->out_pixel_bytes = pixel_bytes;
    movie->channels = pixel_bytes;

    if (bit_count == 16) {
        movie->out_pixel_bytes = 1;
        movie->channels = 1;
        movie->reduce_samples = 1;
        switch (cine_le32(s.bitmap.bi_clr_important)) {
        case 1024: movie->pixel_bits = 10; break;
        case 0:
        case 4096: movie->pixel_bits = 12; break;
        case 16384: movie->pixel_bits = 14; break;
        default: break; /* an unlisted range keeps 16 */
        }
    }
    if (stored_compression == 0) {
        for (int i = 0; i < 256; ++i)
            memset(movie->palette + 3 * i, i, 3);
        if (bit_count == 48) {
            movie->out_pixel_bytes = 3;
            movie->channels = 3;
            movie->pixel_bits = 36;
            movie->reduce_samples = 1;
        }
    }

    movie->first_image_number = cine_le32s(s.header.first_image_no);
    /* A header shorter than 44 bytes holds no trigger time: it stays 0. */
    if (cine_le16(s.header.header_size) >= sizeof s.header) {
        movie->trigger_fraction = cine_le32(s.header.trigger_fraction);
        movie->trigger_seconds = cine_le32(s.header.trigger_seconds);
    }

    movie->frame_rate = cine_le16(s.setup.frame_rate);
    movie->saturation = cine_le16s(s.setup.saturation);
    movie->gamma = cine_le32s(s.setup.gamma);
    movie->brightness = cine_le32s(s.setup.brightness);
    movie->contrast = cine_le32s(s.setup.contrast);

    /* The bytes reader_description gives; the header past header_size stays zero. */
    uint8_t *d = movie->described;
    memcpy(d, &s.header, sizeof s.header);
    if (cine_le16(s.header.header_size) < sizeof s.header)
        memset(d + cine_le16(s.header.header_size), 0, sizeof s.header - cine_le16(s.header.header_size));
    d += sizeof s.header;
    memcpy(d, &s.bitmap, sizeof s.bitmap);
    d += sizeof s.bitmap;
    const uint8_t *setup_fields[] = {s.setup.frame_rate, s.setup.saturation, s.setup.cfa_pattern,
                                     s.setup.brightness, s.setup.contrast,   s.setup.gamma};
    const size_t setup_sizes[] = {sizeof s.setup.frame_rate, sizeof s.setup.saturation, sizeof s.setup.cfa_pattern,
                                  sizeof s.setup.brightness, sizeof s.setup.contrast,   sizeof s.setup.gamma};
    for (size_t f = 0; f < sizeof setup_sizes / sizeof setup_sizes[0]; ++f) {
        memcpy(d, setup_fields[f], setup_sizes[f]);
        d += setup_sizes[f];
    }

    if (stored_compression == 2) {
        movie->cfa = s.setup.cfa_pattern[0];
        movie->compression = movie->cfa + 1;
        movie->channels = 3;
    }
}

/* Every reason to refuse a file, in the order they are reported. */
static reader_status check_movie(const movie_structures &s, const hix_movie *movie)
{
    if (!s.regular)
        return READER_NOT_REGULAR;
    if (!s.start_read || s.header.magic[0] != 'C' || s.header.magic[1] != 'I')
        return READER_NOT_A_MOVIE;
    if (cine_le16(s.header.header_size) < CINE_MIN_HEADER_SIZE)
        return READER_HEADER_SIZE;
    if (!s.setup_read)
        return READER_HEADER_CUT;
    /* Raw data whose filter code is 0 comes out as storage code 1 too. */
    if (movie->compression == 1)
        return READER_STORAGE_CODE;
    if (cine_le32(s.header.image_count) > static_cast<uint32_t>(INT32_MAX))
        return READER_TOO_MANY_FRAMES;
    /*
     * A table the file cannot hold is never allocated.  Nor is one larger
     * than this process can address: with a 64-bit size_t the first clause
     * implies the second, but on 32-bit hosts (the Windows DLL) a file past
     * 4 GiB may hold a table of more than 4 GiB, which is refused here
     * before calloc is asked for it.
     */
    uint64_t table_bytes = static_cast<uint64_t>(movie->frame_count) * CINE_FRAME_OFFSET_SIZE;
    if (!inside(s.file_size, cine_le32(s.header.frame_table_offset), table_bytes) || table_bytes > SIZE_MAX)
        return READER_TABLE_CUT;
    if (!geometry_fits(movie))
        return READER_TOO_LARGE;
    return READER_OK;
}

static reader_status read_frame_table(hix_movie *movie, int64_t file_size, uint64_t position)
{
    uint64_t bytes = static_cast<uint64_t>(movie->frame_count) * CINE_FRAME_OFFSET_SIZE;
    if (bytes == 0)
        return READER_OK;
    movie->frame_offsets = static_cast<uint64_t *>(
        calloc(static_cast<size_t>(movie->frame_count), CINE_FRAME_OFFSET_SIZE));
    if (!movie->frame_offsets)
        return READER_NO_MEMORY;
    fs_expect_filled(movie->frame_offsets, static_cast<size_t>(bytes));
    uint8_t *raw = reinterpret_cast<uint8_t *>(movie->frame_offsets);
    for (uint64_t done = 0; done < bytes;) {
        uint64_t left = bytes - done;
        int32_t piece = left < static_cast<uint64_t>(table_read_chunk) ? static_cast<int32_t>(left) : table_read_chunk;
        /* The size was checked; a table that still comes up short was cut meanwhile. */
        if (!read_whole(movie->stream, file_size, position + done, raw + done, piece))
            return READER_TABLE_CUT;
        done += static_cast<uint64_t>(piece);
    }
    /* The entries are stored little-endian: on such a host the bytes read are already the numbers. */
    if (!CINE_HOST_IS_LITTLE_ENDIAN) {
        uint64_t *table = movie->frame_offsets;
        for (int32_t i = 0; i < movie->frame_count; ++i)
            table[i] = cine_le64(raw + static_cast<size_t>(i) * CINE_FRAME_OFFSET_SIZE);
    }
    return READER_OK;
}

/* Reads the headers, setup block and frame table into the handle. */
static reader_status load_movie(hix_movie *movie)
{
    movie_structures s = {};
    read_structures(movie->stream, s);
    if (s.setup_read)
        derive_delivery(s, movie);
    reader_status status = check_movie(s, movie);
    if (status != READER_OK)
        return status;
    return read_frame_table(movie, s.file_size, cine_le32(s.header.frame_table_offset));
}

hix_movie *reader_open(const char *path, reader_status *status, int *system_error)
{
    reader_status why = READER_OK;
    int error = 0;
    hix_movie *movie = nullptr;
    if (!path) {
        why = READER_BAD_ARGUMENT;
    } else if (!(movie = static_cast<hix_movie *>(calloc(1, sizeof *movie)))) {
        why = READER_NO_MEMORY;
    } else {
        /* The field keeps the first 259 bytes: a longer path is left unterminated. */
        size_t length = strlen(path);
        memcpy(movie->path, path, length < HIX_PATH_SIZE ? length : HIX_PATH_SIZE);
        movie->stream = fs_open(path, fs_read_only_flags());
        if (!movie->stream) {
            error = errno;
            why = error == ENOMEM ? READER_NO_MEMORY : READER_CANNOT_OPEN;
        } else {
            why = load_movie(movie);
        }
        if (why != READER_OK) {
            hix_close(movie);
            movie = nullptr;
        }
    }
    if (status)
        *status = why;
    if (system_error)
        *system_error = why == READER_CANNOT_OPEN ? error : 0;
    return movie;
}

hix_movie *reader_open_again(const hix_movie *movie, reader_status *status)
{
    reader_status why = READER_OK;
    hix_movie *again = nullptr;
    if (!movie) {
        why = READER_BAD_ARGUMENT;
    } else if (!(again = static_cast<hix_movie *>(malloc(sizeof *again)))) {
        why = READER_NO_MEMORY;
    } else {
        *again = *movie;
        again->current_frame = 0;
        again->kept.scratch = nullptr; /* obtained again by its own first read that needs it */
        again->frame_offsets = nullptr;
        again->stream = fs_share(movie->stream);
        size_t table = static_cast<size_t>(movie->frame_count) * sizeof *movie->frame_offsets;
        if (table > 0 && (again->frame_offsets = static_cast<uint64_t *>(malloc(table)))) {
            fs_expect_filled(again->frame_offsets, table);
            memcpy(again->frame_offsets, movie->frame_offsets, table);
        }
        if (!again->stream || (table > 0 && !again->frame_offsets)) {
            hix_close(again);
            again = nullptr;
            why = READER_NO_MEMORY;
        }
    }
    if (status)
        *status = why;
    return again;
}

int64_t reader_description(const hix_movie *movie, int64_t offset, void *buffer, size_t size)
{
    const int64_t table = static_cast<int64_t>(movie->frame_count) * CINE_FRAME_OFFSET_SIZE;
    const int64_t length = READER_DESCRIPTION_FIXED + table;
    if (!buffer || offset < 0 || offset >= length)
        return length;
    uint8_t *to = static_cast<uint8_t *>(buffer);
    size_t left = static_cast<uint64_t>(length - offset) < size ? static_cast<size_t>(length - offset) : size;
    if (offset < READER_DESCRIPTION_FIXED) {
        size_t n = READER_DESCRIPTION_FIXED - static_cast<size_t>(offset);
        n = n < left ? n : left;
        memcpy(to, movie->described + offset, n);
        to += n;
        left -= n;
        offset += static_cast<int64_t>(n);
    }
    /* The table's entries from the one offset falls in, each as its 8 stored bytes. */
    int64_t at = offset - READER_DESCRIPTION_FIXED;
#if CINE_HOST_IS_LITTLE_ENDIAN
    if (left > 0)
        memcpy(to, reinterpret_cast<const uint8_t *>(movie->frame_offsets) + at, left);
    left = 0;
#endif
    while (left > 0) {
        const uint64_t v = movie->frame_offsets[at / CINE_FRAME_OFFSET_SIZE];
        uint8_t entry[CINE_FRAME_OFFSET_SIZE];
        for (int b = 0; b < CINE_FRAME_OFFSET_SIZE; ++b)
            entry[b] = static_cast<uint8_t>(v >> (8 * b));
        const size_t skip = static_cast<size_t>(at % CINE_FRAME_OFFSET_SIZE);
        size_t n = CINE_FRAME_OFFSET_SIZE - skip;
        n = n < left ? n : left;
        memcpy(to, entry + skip, n);
        to += n;
        left -= n;
        at += static_cast<int64_t>(n);
    }
    return length;
}

hix_movie *hix_open(const char *path)
{
    return reader_open(path, nullptr, nullptr);
}

pixel_layout movie_pixel_layout(const hix_movie *movie)
{
    pixel_layout l = {};
    const bool wide = movie->file_pixel_bytes == 2 || movie->file_pixel_bytes == 6;
    l.sample_bytes = wide ? 2 : 1;
    l.samples = movie->file_pixel_bytes / l.sample_bytes;
    if (movie->file_pixel_bytes == 2)
        l.sample_bits = movie->pixel_bits; /* 10, 12, 14, 16 for an unlisted range, or 9 to 15 */
    else if (movie->file_pixel_bytes == 6)
        l.sample_bits = movie->pixel_bits == 36 ? 12 : 16;
    else
        l.sample_bits = 8;
    l.bgr = movie->file_pixel_bytes == 3 || movie->file_pixel_bytes == 6;
    return l;
}

int64_t movie_pixel_bytes(const hix_movie *movie, reader_depth depth)
{
    switch (depth) {
    case READER_AS_DELIVERED: return movie->out_pixel_bytes;
    case READER_FULL_DEPTH: return movie->file_pixel_bytes;
    case READER_DEPTH_8: return movie_pixel_layout(movie).samples;
    case READER_DEPTH_16: return 2 * movie_pixel_layout(movie).samples;
    }
    return 0;
}

void reader_describe(const hix_movie *movie, reader_properties *out)
{
    out->width = movie->width;
    out->height = movie->height;
    out->pixel_bits = movie->pixel_bits;
    out->display_bits = movie->channels * 8;
    out->out_pixel_bytes = movie->out_pixel_bytes;
    out->compression = movie->compression;
    out->frame_count = movie->frame_count;
    out->frame_rate = movie->frame_rate;
    out->saturation = movie->saturation;
    out->gamma = movie->gamma;
    out->brightness = movie->brightness;
    out->contrast = movie->contrast;
    const pixel_layout l = movie_pixel_layout(movie);
    out->sample_bits = l.sample_bits;
    out->sample_bytes = l.sample_bytes;
    out->samples = l.samples;
    out->order = l.samples == 1 ? READER_STORED_ONE : l.bgr ? READER_STORED_BGR : READER_STORED_BYTES;
    out->cfa = movie->cfa;
    out->first_image_number = movie->first_image_number;
    out->trigger_seconds = movie->trigger_seconds;
    out->trigger_fraction = movie->trigger_fraction;
    out->trigger_microseconds = static_cast<int64_t>(movie->trigger_seconds) * 1000000 +
                                static_cast<int64_t>(
                                    (uint64_t{movie->trigger_fraction} * 1000000 + (uint64_t{1} << 31)) >> 32);
    out->delivered_frame_bytes = reader_frame_bytes(movie, {READER_AS_DELIVERED, READER_KEEP_ORDER});
    out->full_frame_bytes = reader_frame_bytes(movie, {READER_FULL_DEPTH, READER_KEEP_ORDER});
}

int64_t reader_frame_bytes(const hix_movie *movie, reader_form form)
{
    frame_geometry g = movie_frame_geometry(movie, form.depth);
    return g.rows * g.delivered_row;
}

int hix_info(const char *path, int32_t *width, int32_t *height, int32_t *pixel_bits, int32_t *display_bits,
             int32_t *out_pixel_bytes, int32_t *compression, int32_t *frame_count, int32_t *frame_rate,
             int32_t *saturation, int32_t *gamma, int32_t *brightness, int32_t *contrast)
{
    if (!path || !width || !height || !pixel_bits || !display_bits || !out_pixel_bytes || !compression ||
        !frame_count || !frame_rate || !saturation || !gamma || !brightness || !contrast)
        return 0;
    hix_movie *movie = hix_open(path);
    if (!movie)
        return 0;
    reader_properties p;
    reader_describe(movie, &p);
    *width = p.width;
    *height = p.height;
    *pixel_bits = p.pixel_bits;
    *display_bits = p.display_bits;
    *out_pixel_bytes = p.out_pixel_bytes;
    *compression = p.compression;
    *frame_count = p.frame_count;
    *frame_rate = p.frame_rate;
    *saturation = p.saturation;
    *gamma = p.gamma;
    *brightness = p.brightness;
    *contrast = p.contrast;
    hix_close(movie);
    return 1;
}

void hix_close(hix_movie *movie)
{
    if (!movie)
        return;
    free(movie->kept.scratch);
    free(movie->frame_offsets);
    fs_close(movie->stream);
    free(movie);
}

const char *reader_status_text(reader_status status)
{
    switch (status) {
    case READER_OK: return "no error";
    case READER_CANNOT_OPEN: return "cannot be opened";
    case READER_NOT_REGULAR: return "not a regular file";
    case READER_NOT_A_MOVIE: return "not a Cine movie: it does not start with \"CI\"";
    case READER_HEADER_SIZE: return "not a readable Cine movie: its header_size is below 36";
    case READER_HEADER_CUT: return "cut short: its file header, bitmap header or setup block is incomplete";
    case READER_STORAGE_CODE:
        return "stored with storage code 1 (or as a raw mosaic with filter code 0), which cannot be read";
    case READER_TOO_MANY_FRAMES: return "claims 2^31 frames or more";
    case READER_TABLE_CUT: return "cut short: its frame offset table runs past the end of the file";
    case READER_TOO_LARGE: return "its rows or frames would need more than 2^31 - 1 bytes";
    case READER_PAST_END: return "no such frame: past the end of the movie";
    case READER_DAMAGED_BLOCK: return "damaged frame block: it lies outside the file or its annotation size is below 8";
    case READER_ROWS_OUTSIDE: return "the frame's rows run past the end of the file";
    case READER_READ_ERROR: return "read error: the file changed or the system failed to read it";
    case READER_BUFFER_TOO_SMALL: return "the buffer is too small for the frame";
    case READER_NO_MEMORY: return "out of memory";
    case READER_BAD_ARGUMENT: return "invalid argument";
    }
    return "unknown error";
}

const char *reader_status_name(reader_status status)
{
    switch (status) {
    case READER_OK: return "ok";
    case READER_CANNOT_OPEN: return "cannot_open";
    case READER_NOT_REGULAR: return "not_regular";
    case READER_NOT_A_MOVIE: return "not_a_movie";
    case READER_HEADER_SIZE: return "header_size";
    case READER_HEADER_CUT: return "header_cut";
    case READER_STORAGE_CODE: return "storage_code";
    case READER_TOO_MANY_FRAMES: return "too_many_frames";
    case READER_TABLE_CUT: return "table_cut";
    case READER_TOO_LARGE: return "too_large";
    case READER_PAST_END: return "past_end";
    case READER_DAMAGED_BLOCK: return "damaged_block";
    case READER_ROWS_OUTSIDE: return "rows_outside";
    case READER_READ_ERROR: return "read_error";
    case READER_BUFFER_TOO_SMALL: return "buffer_too_small";
    case READER_NO_MEMORY: return "no_memory";
    case READER_BAD_ARGUMENT: return "bad_argument";
    }
    return "unknown";
}
