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
#if defined(HIX_BUILDING)
#define HIX_API __declspec(dllexport)
#else
#define HIX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) && defined(HIX_BUILDING)
#define HIX_API __attribute__((visibility("default")))
#else
#define HIX_API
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
 *   width, height     pixels per row and rows per frame as stored (0 or
 *                     less: frames hold no pixels)
 *   pixel_bits        significant bits per stored pixel.  16-bit samples
 *                     report their range: 10, 12 or 14 (from a range of
 *                     1024, 4096 or 0, and 16384), else 16.  Plain 48-bit
 *                     colour reports 36: three 12-bit samples delivered as
 *                     8 bits each.  Every other bit count is reported as
 *                     stored: 8 for gray, 24 for 8-bit colour, 48 for the
 *                     48-bit pixels of raw sensor data and of storage codes
 *                     3 and up, and any other value the file holds.
 *   display_bits      24 for raw sensor mosaics (storage code 2), whatever
 *                     their bit count: for them it is not the delivered
 *                     depth, which out_pixel_bytes gives.  Otherwise 8
 *                     times the channels delivered: 8 for 16-bit samples,
 *                     24 for plain 48-bit colour, 8 * ((B + 7) / 8) for
 *                     every other bit count B (8 for gray, 24 for 8-bit
 *                     colour).  8 means a palette comes with each frame.
 *   out_pixel_bytes   bytes per delivered pixel: 1 for 16-bit samples, 3
 *                     for plain 48-bit colour, (B + 7) / 8 for every other
 *                     bit count B (6 for 48 bits with storage code 2 or
 *                     more)
 *   compression       0 plain pixels; for raw sensor data (storage code 2)
 *                     the colour filter code, the lowest byte of its field,
 *                     plus one (2 to 256); storage codes 3 and up as stored
 *   frame_count, frame_rate (frames per second), saturation, gamma,
 *   brightness, contrast as the camera recorded them
 *
 * Returns 0 and writes nothing when path or any output is null, or when the
 * file cannot be opened as a movie (see hix_open).
 *
 * A pixel buffer for hix_read needs width * out_pixel_bytes * height bytes
 * when width and height are above 0; when display_bits is 8 the palette
 * buffer needs 768 bytes.  These sizes come from the file: a hostile file
 * may claim frames of up to 2^31 - 1 bytes while holding far fewer, so
 * compare the frame size with the file's size (or a limit of your own)
 * before allocating it.
 */
HIX_API int hix_info(const char *path, int32_t *width, int32_t *height, int32_t *pixel_bits, int32_t *display_bits,
                     int32_t *out_pixel_bytes, int32_t *compression, int32_t *frame_count, int32_t *frame_rate,
                     int32_t *saturation, int32_t *gamma, int32_t *brightness, int32_t *contrast);

/*
 * Opens the movie at path, positioned at frame 0.  The path is handed to
 * the platform unchanged: bytes as given on POSIX, a name in the ANSI code
 * page on Windows (there is no wide-character variant).
 *
 * Returns null, with nothing left open or allocated, when path is null, the
 * file cannot be opened, it is not a regular file (a FIFO, a device or a
 * folder is refused at once, never waited on), it is not a Cine movie, it
 * uses the refused storage code 1 (or raw sensor data with colour filter
 * code 0), its headers, setup block or frame offset table are cut short or
 * point past the end of the file, it claims 2^31 frames or more, or one of
 * its rows or frames, stored or delivered, would need more than 2^31 - 1
 * bytes.  Frames themselves are checked only when read.
 *
 * The handle belongs to the caller until it is given to hix_close.
 */
HIX_API hix_movie *hix_open(const char *path);

/*
 * Delivers the current frame and moves on to the next one.
 *
 * pixels receives height rows of width * out_pixel_bytes bytes, top row
 * first, no gap between rows, samples in stored order (for 24-bit colour
 * that is blue, green, red).  16-bit samples are delivered as 8 bits, each
 * shifted right by pixel_bits - 8 and saturating at 255: by 2 for
 * pixel_bits 10, 4 for 12, 6 for 14 and 8 (the high byte) for 16; each of
 * the three samples of plain 48-bit colour (pixel_bits 36) is shifted by 4.
 * Every other pixel is delivered as stored, byte for byte: raw 48-bit
 * pixels as three 16-bit samples, each low byte first.
 *
 * When display_bits is 8, palette receives 768 bytes, 256 entries of three:
 * the gray ramp (entry i is i, i, i) for storage code 0, all zeros for
 * storage codes 3 and up.  It may be null to skip that copy, and it is never
 * touched for other movies.
 *
 * pixels must not be null, even when frames hold no pixels (width or height
 * 0 or less): any non-null pointer then does, and nothing is written to it.
 *
 * Returns 1 when the frame was delivered.  Returns 0, with the current frame
 * unchanged, when movie or pixels is null, when every frame has been read,
 * or when the file does not hold the frame (a damaged frame block, or rows
 * past the end of the file), a read fails or comes up short, or memory for
 * the read cannot be had; the handle stays usable.  After such a 0 the
 * palette buffer is untouched, and so is the pixel buffer when the frame was
 * refused before its rows were read (found outside the file, or no memory).
 * When a read fails or comes up short after the frame was found inside the
 * file (the file shrank while it was read, or the system failed), each row
 * of the pixel buffer holds, byte for byte, what it held before or a row of
 * this frame, not always its own: rows read in file order may not yet have
 * been exchanged into their places.  Never bytes from anywhere else.  A
 * frame read with 0 is not to be used.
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
