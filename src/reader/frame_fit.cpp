/*
 * Which frames a file can hold, from the frame offset table and the file's
 * size alone: nothing is read, so a movie of a million frames is checked
 * in milliseconds, also when none of it is in memory.
 */
#include "../../include/hix.h"
#include "cine_format.h"
#include "movie.h"
#include "reader.h"

reader_status reader_fit_frames(hix_movie *movie, int32_t first, int32_t count, reader_status *status)
{
    if (!movie || !status || count < 0)
        return READER_BAD_ARGUMENT;
    const int64_t file_size = fs_size(movie->stream);
    if (file_size < 0)
        return READER_READ_ERROR;
    const uint64_t size = static_cast<uint64_t>(file_size);
    const uint64_t rows = static_cast<uint64_t>(movie_frame_geometry(movie, READER_AS_DELIVERED).stored_span);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t index = static_cast<int64_t>(first) + i;
        if (index < 0 || index >= movie->frame_count) {
            status[i] = READER_PAST_END;
            continue;
        }
        /* The shortest annotation (the head's word included), then the rows. */
        const uint64_t block = movie->frame_offsets[index];
        if (block > size || size - block < CINE_MIN_ANNOTATION_SIZE)
            status[i] = READER_DAMAGED_BLOCK;
        else if (rows > size - block - CINE_MIN_ANNOTATION_SIZE)
            status[i] = READER_ROWS_OUTSIDE;
        else
            status[i] = READER_OK;
    }
    return READER_OK;
}
