/*
 * Which frames a file holds, for any number of frames: reader_check_frames
 * piece by piece, the answers handed to the caller one missing frame at a
 * time.  The tool, its viewer and the Python module all ask this way.
 */
#include "reader.h"

reader_status reader_scan_frames(hix_movie *movie, int32_t first, int32_t count, reader_missing_fn missing, void *user)
{
    if (!movie || !missing || count < 0 || static_cast<int64_t>(first) + count - 1 > INT32_MAX)
        return READER_BAD_ARGUMENT;
    reader_status status[READER_SCAN_PIECE];
    reader_status result = READER_OK;
    for (int64_t from = first, end = static_cast<int64_t>(first) + count; from < end;) {
        const int32_t piece = static_cast<int32_t>(end - from < READER_SCAN_PIECE ? end - from : READER_SCAN_PIECE);
        const reader_status all = reader_check_frames(movie, static_cast<int32_t>(from), piece, status);
        if (all != READER_OK && result == READER_OK)
            result = all;
        for (int32_t k = 0; k < piece; ++k) {
            const reader_status why = all != READER_OK ? all : status[k];
            if (why != READER_OK)
                missing(user, static_cast<int32_t>(from + k), why);
        }
        from += piece;
    }
    return result;
}
