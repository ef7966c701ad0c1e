/*
 * Which frames a file can hold, from the frame offset table and the file's
 * size alone: nothing is read, so a movie of a million frames is checked
 * in milliseconds, also when none of it is in memory.
 */
#include "../../include/hix.h"
#include "cine_format.h"
#include "movie.h"
#include "reader.h"

/* Whether frame index's block, with the shortest annotation (the head's word included) and its rows, ends within size bytes. */
static inline reader_status fit_status(const hix_movie *movie, int64_t index, uint64_t size, uint64_t rows)
{
    if (index < 0 || index >= movie->frame_count)
        return READER_PAST_END;
    const uint64_t block = movie->frame_offsets[index];
    if (block > size || size - block < CINE_MIN_ANNOTATION_SIZE)
        return READER_DAMAGED_BLOCK;
    if (rows > size - block - CINE_MIN_ANNOTATION_SIZE)
        return READER_ROWS_OUTSIDE;
    return READER_OK;
}

static uint64_t stored_rows(const hix_movie *movie)
{
    return static_cast<uint64_t>(movie_frame_geometry(movie, READER_AS_DELIVERED).stored_span);
}

reader_status reader_fit_frames(hix_movie *movie, int32_t first, int32_t count, reader_status *status)
{
    if (!movie || !status || count < 0)
        return READER_BAD_ARGUMENT;
    const int64_t file_size = fs_size(movie->stream);
    if (file_size < 0)
        return READER_READ_ERROR;
    const uint64_t rows = stored_rows(movie);
    for (int32_t i = 0; i < count; ++i)
        status[i] = fit_status(movie, static_cast<int64_t>(first) + i, static_cast<uint64_t>(file_size), rows);
    return READER_OK;
}

/*
 * The scan by this check: the file's size looked at once for every frame
 * (nothing is read, so there is no piece to bound), each frame that cannot
 * fit handed to missing in order, as reader_scan_frames hands them.
 */
reader_status reader_scan_fitting_frames(hix_movie *movie, int32_t first, int32_t count, reader_missing_fn missing,
                                         void *user)
{
    if (!movie || !missing || count < 0 || static_cast<int64_t>(first) + count - 1 > INT32_MAX)
        return READER_BAD_ARGUMENT;
    const int64_t end = static_cast<int64_t>(first) + count;
    const int64_t file_size = fs_size(movie->stream);
    if (file_size < 0) {
        for (int64_t index = first; index < end; ++index)
            missing(user, static_cast<int32_t>(index), READER_READ_ERROR);
        return READER_READ_ERROR;
    }
    const uint64_t rows = stored_rows(movie);
    for (int64_t index = first; index < end; ++index) {
        const reader_status why = fit_status(movie, index, static_cast<uint64_t>(file_size), rows);
        if (why != READER_OK)
            missing(user, static_cast<int32_t>(index), why);
    }
    return READER_OK;
}
