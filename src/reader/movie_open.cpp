/* Opening, describing and closing a movie. */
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

frame_geometry movie_frame_geometry(const hix_movie *movie)
{
    frame_geometry g = {};
    if (movie->width > 0) {
        g.stored_row = static_cast<int64_t>(movie->width) * movie->file_pixel_bytes;
        g.delivered_row = static_cast<int64_t>(movie->width) * movie->out_pixel_bytes;
        g.gap = (4 - g.delivered_row % 4) % 4;
    }
    g.rows = movie->height > 0 ? movie->height : 0;
    if (g.stored_row > max_block_bytes || g.delivered_row > max_block_bytes)
        g.stored_span = -1; /* too large to say; refused at open */
    else if (g.rows > 0)
        g.stored_span = g.rows * (g.stored_row + g.gap) - g.gap;
    return g;
}

static bool geometry_fits(const hix_movie *movie)
{
    frame_geometry g = movie_frame_geometry(movie);
    return g.stored_span >= 0 && g.rows * (g.stored_row + g.gap) <= max_block_bytes &&
           g.rows * g.delivered_row <= max_block_bytes;
}

/* Reads exactly count bytes at position, which must lie wholly inside the file. */
static bool read_whole(file_stream *stream, int64_t file_size, uint64_t position, void *buffer,
                       int32_t count)
{
    if (position > static_cast<uint64_t>(file_size) ||
        static_cast<uint64_t>(count) > static_cast<uint64_t>(file_size) - position)
        return false;
    return fs_read_at(stream, position, buffer, count) == count;
}

static bool read_frame_table(hix_movie *movie, int64_t file_size, uint64_t position)
{
    uint64_t bytes = static_cast<uint64_t>(movie->frame_count) * CINE_FRAME_OFFSET_SIZE;
    if (bytes == 0)
        return true;
    /* A table the file cannot hold is never allocated. */
    if (position > static_cast<uint64_t>(file_size) ||
        bytes > static_cast<uint64_t>(file_size) - position || bytes > SIZE_MAX)
        return false;
    movie->frame_offsets = static_cast<uint64_t *>(calloc(static_cast<size_t>(movie->frame_count),
                                                          CINE_FRAME_OFFSET_SIZE));
    if (!movie->frame_offsets)
        return false;
    uint8_t *raw = reinterpret_cast<uint8_t *>(movie->frame_offsets);
    for (uint64_t done = 0; done < bytes;) {
        uint64_t left = bytes - done;
        int32_t piece = left < static_cast<uint64_t>(table_read_chunk) ? static_cast<int32_t>(left)
                                                                       : table_read_chunk;
        if (!read_whole(movie->stream, file_size, position + done, raw + done, piece))
            return false;
        done += static_cast<uint64_t>(piece);
    }
    uint64_t *table = movie->frame_offsets;
    for (int32_t i = 0; i < movie->frame_count; ++i)
        table[i] = cine_le64(raw + static_cast<size_t>(i) * CINE_FRAME_OFFSET_SIZE);
    return true;
}

/* Reads the headers, setup block and frame table; false refuses the file. */
static bool load_movie(hix_movie *movie)
{
    file_stream *stream = movie->stream;
    int64_t file_size = fs_size(stream);
    if (file_size < 0)
        return false;

    cine_file_header header = {};
    if (!read_whole(stream, file_size, 0, &header, 4))
        return false;
    if (header.magic[0] != 'C' || header.magic[1] != 'I')
        return false;
    uint16_t header_size = cine_le16(header.header_size);
    /* Shorter headers would leave the offsets and frame count unread. */
    if (header_size < CINE_MIN_HEADER_SIZE)
        return false;
    int32_t header_bytes = header_size < sizeof header ? header_size : sizeof header;
    if (!read_whole(stream, file_size, 0, &header, header_bytes))
        return false;

    cine_bitmap_header bitmap = {};
    if (!read_whole(stream, file_size, cine_le32(header.bitmap_header_offset), &bitmap,
                    sizeof bitmap))
        return false;

    uint32_t stored_compression = cine_le16(header.compression);
    uint32_t bit_count = cine_le16(bitmap.bi_bit_count);
    uint32_t image_count = cine_le32(header.image_count);
    if (image_count > static_cast<uint32_t>(INT32_MAX))
        return false;

    movie->compression = static_cast<int32_t>(stored_compression);
    movie->frame_count = static_cast<int32_t>(image_count);
    movie->width = cine_le32s(bitmap.bi_width);
    movie->height = cine_le32s(bitmap.bi_height);
    movie->pixel_bits = static_cast<int32_t>(bit_count);
    int32_t pixel_bytes = static_cast<int32_t>((bit_count + 7) / 8);
    movie->file_pixel_bytes = pixel_bytes;
    movie->out_pixel_bytes = pixel_bytes;
    movie->channels = pixel_bytes;

    if (bit_count == 16) {
        movie->out_pixel_bytes = 1;
        movie->channels = 1;
        movie->reduce_samples = 1;
        switch (cine_le32(bitmap.bi_clr_important)) {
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

    cine_setup setup = {};
    if (!read_whole(stream, file_size, cine_le32(header.setup_offset), &setup, sizeof setup))
        return false;
    movie->frame_rate = cine_le16(setup.frame_rate);
    movie->saturation = cine_le16s(setup.saturation);
    movie->gamma = cine_le32s(setup.gamma);
    movie->brightness = cine_le32s(setup.brightness);
    movie->contrast = cine_le32s(setup.contrast);

    if (!read_frame_table(movie, file_size, cine_le32(header.frame_table_offset)))
        return false;

    if (stored_compression == 2) {
        movie->compression = setup.cfa_pattern[0] + 1;
        movie->channels = 3;
    }
    if (movie->compression == 1)
        return false;
    return geometry_fits(movie);
}

hix_movie *hix_open(const char *path)
{
    if (!path)
        return nullptr;
    hix_movie *movie = static_cast<hix_movie *>(calloc(1, sizeof *movie));
    if (!movie)
        return nullptr;
    /* The field keeps the first 259 bytes: a longer path is left unterminated. */
    size_t length = strlen(path);
    memcpy(movie->path, path, length < HIX_PATH_SIZE ? length : HIX_PATH_SIZE);
    movie->stream = fs_open(path, fs_read_only_flags());
    if (!movie->stream || !load_movie(movie)) {
        hix_close(movie);
        return nullptr;
    }
    return movie;
}

int hix_info(const char *path, int32_t *width, int32_t *height, int32_t *pixel_bits,
             int32_t *display_bits, int32_t *out_pixel_bytes, int32_t *compression,
             int32_t *frame_count, int32_t *frame_rate, int32_t *saturation, int32_t *gamma,
             int32_t *brightness, int32_t *contrast)
{
    if (!path || !width || !height || !pixel_bits || !display_bits || !out_pixel_bytes ||
        !compression || !frame_count || !frame_rate || !saturation || !gamma || !brightness ||
        !contrast)
        return 0;
    hix_movie *movie = hix_open(path);
    if (!movie)
        return 0;
    *width = movie->width;
    *height = movie->height;
    *pixel_bits = movie->pixel_bits;
    *display_bits = movie->channels * 8;
    *out_pixel_bytes = movie->out_pixel_bytes;
    *compression = movie->compression;
    *frame_count = movie->frame_count;
    *frame_rate = movie->frame_rate;
    *saturation = movie->saturation;
    *gamma = movie->gamma;
    *brightness = movie->brightness;
    *contrast = movie->contrast;
    hix_close(movie);
    return 1;
}

void hix_close(hix_movie *movie)
{
    if (!movie)
        return;
    free(movie->frame_offsets);
    fs_close(movie->stream);
    free(movie);
}
