/*
 * hix: a reader for Cine raw movies written by Phantom high-speed cameras.
 *
 * A movie is described by hix_info, opened with hix_open, read frame by
 * frame with hix_read (hix_seek picks the frame) and released with
 * hix_close.  Every function is safe to call on damaged, truncated or hostile
 * files: failures are reported by a null handle or a 0 result, never by a
 * crash, and nothing is left open or allocated after a failure.  The library
 * prints nothing and sets no error variable of its own.
 *
 * Different handles may be used from different threads at the same time; one
 * handle must be used from one thread at a time.
 */
#ifndef HIX_H
#define HIX_H

#include <stdint.h>

#define HIX_VERSION_MAJOR 1
#define HIX_VERSION_MINOR 1
#define HIX_VERSION_PATCH 3
#define HIX_VERSION_STRING "1.1.3"

#if defined(_WIN32) && !defined(HIX_STATIC)
#  if defined(HIX_BUILDING)
#    define HIX_API __declspec(dllexport)
#  else
#    define HIX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) && defined(HIX_BUILDING)
#  define HIX_API __attribute__((visibility("default")))
#else
#  define HIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open movie.  Its contents are private to the library. */
typedef struct hix_movie hix_movie;

/*
 * Describes the movie at path without keeping it open.
 *
 * On success writes all twelve outputs and returns 1:
 *   width, height     pixels per row and rows per frame (0 or less: frames
 *                     hold no pixels)
 *   pixel_bits        significant bits per stored pixel: 8, 10, 12, 14 or 16
 *                     for one sample, 24 for 8-bit colour, 36 for 16-bit
 *                     colour delivered as 8-bit, 48 for raw 16-bit colour
 *   display_bits      8 for gray (a palette comes with each frame), 24 for
 *                     colour and raw sensor mosaics
 *   out_pixel_bytes   bytes per delivered pixel
 *   compression       0 plain pixels; for raw sensor data the colour filter
 *                     code plus one (2 to 256); other codes as stored
 *   frame_count, frame_rate (frames per second), saturation, gamma,
 *   brightness, contrast as the camera recorded them
 *
 * Returns 0 and writes nothing when path or any output is null, or when the
 * file cannot be opened as a movie (see hix_open).
 *
 * A pixel buffer for hix_read needs width * out_pixel_bytes * height bytes;
 * when display_bits is 8 the palette buffer needs 768 bytes.
 */
HIX_API int hix_info(const char *path, int32_t *width, int32_t *height,
                     int32_t *pixel_bits, int32_t *display_bits,
                     int32_t *out_pixel_bytes, int32_t *compression,
                     int32_t *frame_count, int32_t *frame_rate,
                     int32_t *saturation, int32_t *gamma,
                     int32_t *brightness, int32_t *contrast);

/*
 * Opens the movie at path, positioned at frame 0.
 *
 * Returns null, with nothing left open or allocated, when path is null, the
 * file cannot be opened, it is not a Cine movie, it uses the refused storage
 * code 1, its headers, setup block or frame offset table are cut short or
 * point past the end of the file, it claims 2^31 frames or more, or one of
 * its rows or frames would need more than 2^31 - 1 bytes.
 *
 * The handle belongs to the caller until it is given to hix_close.
 */
HIX_API hix_movie *hix_open(const char *path);

/*
 * Delivers the current frame and moves on to the next one.
 *
 * pixels receives height rows of width * out_pixel_bytes bytes, top row
 * first, no gap between rows, samples in stored order (for 24-bit colour
 * that is blue, green, red).  16-bit samples are shifted down to 8 bits,
 * saturating at 255, except for raw 48-bit movies.  For gray movies
 * (display_bits 8) palette receives 768 bytes, 256 entries of three; it may
 * be null to skip that copy, and it is never touched for colour movies.
 *
 * Returns 1 when the frame was delivered.  Returns 0, with the current frame
 * unchanged, when movie or pixels is null, when every frame has been read,
 * or when the file does not hold the frame (a damaged frame block, or rows
 * past the end of the file); the handle stays usable.  After such a 0 the
 * pixel buffer holds what it held before or bytes of the file, never
 * anything else, and the palette buffer is untouched.
 */
HIX_API int hix_read(hix_movie *movie, uint8_t *pixels, uint8_t *palette);

/*
 * Makes index the frame that the next hix_read delivers.  Returns 1 when
 * 0 <= index < frame_count, else 0 with the current frame unchanged (and 0
 * for a null handle).  Touches no file.
 */
HIX_API int hix_seek(hix_movie *movie, int32_t index);

/* Closes the file and releases the handle.  A null handle is ignored. */
HIX_API void hix_close(hix_movie *movie);

#ifdef __cplusplus
}
#endif

#endif /* HIX_H */
