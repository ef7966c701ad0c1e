/*
 * Private to libhix: the reader's internal interface.  The five exported
 * functions are built on it, and the hix tool, the tests and the Python
 * module use it by linking the reader's objects.  It adds what a host of the
 * exported functions does not need: the reason a file or a frame was
 * refused, the stored sample depth, frames at full depth into buffers of a
 * stated size, and which frames the file holds.  Nothing here is exported
 * from the shared library or the DLL, and this header is not installed.
 *
 * A handle from reader_open is a hix_movie: read it here or with hix_read,
 * close it with hix_close.  As with the exported functions, one handle is
 * for one thread at a time.
 */
#ifndef HIX_READER_H
#define HIX_READER_H

#include <stddef.h>
#include <stdint.h>

struct hix_movie;

/*
 * Why a file was refused or a frame was not delivered.  The refusals of a
 * file come in the order reader_open checks them: the first that applies is
 * the one reported.
 */
enum reader_status {
    READER_OK = 0,
    /* Refusing a file. */
    READER_CANNOT_OPEN,     /* the platform would not open it: see the system error */
    READER_NOT_REGULAR,     /* a FIFO, a device, a folder: not a regular file */
    READER_NOT_A_MOVIE,     /* it does not start with "CI" */
    READER_HEADER_SIZE,     /* its header_size is below 36 */
    READER_HEADER_CUT,      /* its file header, bitmap header or setup block is cut short */
    READER_STORAGE_CODE,    /* storage code 1, or raw data whose colour filter code is 0 */
    READER_TOO_MANY_FRAMES, /* it claims 2^31 frames or more */
    READER_TABLE_CUT,       /* its frame offset table runs past the end of the file */
    READER_TOO_LARGE,       /* a row or a frame would need more than 2^31 - 1 bytes */
    /* Not delivering a frame. */
    READER_PAST_END,      /* the index is negative or not below the frame count */
    READER_DAMAGED_BLOCK, /* the frame block or its annotation lies outside the file,
                               or its annotation size is below 8 */
    READER_ROWS_OUTSIDE,  /* the frame's rows run past the end of the file */
    READER_READ_ERROR,    /* a read failed or came up short: the file changed, or the
                               platform reported an error */
    READER_BUFFER_TOO_SMALL,
    /* Either. */
    READER_NO_MEMORY,
    READER_BAD_ARGUMENT /* a null pointer, or a form that is not one below */
};

/* A short text for a status, such as "does not start with \"CI\"". */
const char *reader_status_text(enum reader_status status);

/*
 * A status's short name, as the Python package's Error.reason gives it:
 * "ok", "not_a_movie", "past_end", ... (the enumerator's name in lower case,
 * without READER_).
 */
const char *reader_status_name(enum reader_status status);

/*
 * The form a frame is read in: the depth of its samples and the order of a
 * pixel's samples.  Every cell of the table below is defined; no form is
 * refused for any kind of movie.
 */
enum reader_depth {
    READER_AS_DELIVERED = 0, /* exactly what hix_read delivers */
    READER_FULL_DEPTH = 1,   /* the stored samples: uint8 for 8-bit movies, host-order uint16 otherwise */
    READER_DEPTH_8 = 2,      /* uint8 for every kind: 16-bit samples shifted by their significant
                                bits, saturating, as hix_read reduces (raw 48-bit included) */
    READER_DEPTH_16 = 3      /* host-order uint16 for every kind: 8-bit samples keep their values */
};

/* The order of the samples of a pixel in the file (reader_properties.order). */
enum reader_stored_order {
    READER_STORED_ONE,  /* one sample a pixel: gray, or a raw mosaic's one colour */
    READER_STORED_BGR,  /* three samples: blue, green, red */
    READER_STORED_BYTES /* a pixel of an unlisted bit count: its bytes as stored, no samples */
};

/* The order a pixel's samples are read in (reader_form.order). */
enum reader_read_order {
    READER_KEEP_ORDER = 0, /* as the file holds them: blue, green, red */
    READER_RGB = 1         /* red first; one-sample pixels are unaffected */
};

struct reader_form {
    enum reader_depth depth;
    enum reader_read_order order;
};

/*
 * What each form gives, by kind of movie.  s is the significant bits of a
 * sample (reader_properties.sample_bits); "v >> k sat" is min(v >> k, 255)
 * for the stored 16-bit sample v; "u16" is host order, "le16" the file's
 * little-endian bytes (what hix_read hands over).
 *
 *  kind (B bits, code K)        samples  AS_DELIVERED    FULL_DEPTH  DEPTH_8          DEPTH_16
 *  gray 8, raw 8, K>=3 B 8       1 x 8    u8 as stored    u8          u8               u16 = v
 *  gray 10/12/14 (16-bit)        1 x 16   v >> s-8 sat    u16         = AS_DELIVERED   u16
 *  raw 16, K>=3 B 16             1 x 16   v >> s-8 sat    u16         = AS_DELIVERED   u16
 *  16-bit, an unlisted range     1 x 16   v >> 8          u16         v >> 8           u16
 *  rgb24, raw 24, K>=3 B 24      3 x 8    u8 as stored    u8          u8               u16 = v
 *  rgb48 (36: three 12-bit)      3 x 16   v >> 4 sat      u16         = AS_DELIVERED   u16
 *  raw 48, K>=3 B 48             3 x 16   le16 as stored  u16         v >> 8           u16
 *  B 9 to 15 (two bytes)         1 x 16   le16 as stored  u16         v >> s-8 sat     u16
 *  B 1 to 7 (one byte)           1 x 8    as gray 8
 *  B 17 to 23 (three bytes)      3 x 8    as rgb24
 *  B 41 to 47 (six bytes)        3 x 16   as raw 48
 *  B 25 to 40, 49 and more       bytes    as stored       as stored   as stored        u16 = each byte
 *
 * (Any code K: 0 plain, 2 raw, 3 and more unknown; B 0 has no bytes.)
 *
 * READER_RGB exchanges the first and third sample of every pixel whose
 * order is READER_STORED_BGR, whatever the depth: plain colour, and a raw
 * mosaic's three-sample pixels too, which are stored as colour pixels are
 * (blue first) and which the exchange keeps together, so a front end shows
 * both alike.  It leaves one-sample pixels and pixels of an unlisted bit
 * count (READER_STORED_BYTES) as they are.  The bytes of a frame depend
 * only on the depth: width * height * (out_pixel_bytes, the stored pixel's
 * bytes, samples, or 2 * samples).
 */

/* Everything about an open movie. */
struct reader_properties {
    /* What hix_info reports, under its names and in its order. */
    int32_t width, height, pixel_bits, display_bits, out_pixel_bytes, compression, frame_count, frame_rate, saturation,
        gamma, brightness, contrast;
    int32_t sample_bits;  /* significant bits of one stored sample: 8, 10, 12, 14 or 16
                             (9 to 15 for two-byte pixels of those bit counts) */
    int32_t samples;      /* stored samples a pixel */
    int32_t sample_bytes; /* bytes of one sample at full depth: 1 or 2 */
    int32_t order;        /* a reader_stored_order */
    int32_t cfa;          /* a raw mosaic's colour filter code (1 to 255), else 0 */
    /*
     * From the file header: frame 0's number relative to the trigger (frame
     * i is number first_image_number + i, the trigger's frame number 0), and
     * the trigger's time as seconds since 1970-01-01 UTC plus a fraction of
     * a second in units of 2^-32 s.  A header shorter than 44 bytes holds no
     * trigger time, and both words are 0.
     */
    int32_t first_image_number;
    uint32_t trigger_seconds;
    uint32_t trigger_fraction;
    /*
     * The trigger's time to the nearest microsecond, in microseconds since
     * 1970-01-01 UTC: the one rounding of the fraction that every front end
     * shows (a fraction that rounds to a whole second counts in the next).
     * 0 when both words are 0.
     */
    int64_t trigger_microseconds;
    /* Bytes of one frame as delivered and at full depth; 0 when frames hold no pixels. */
    int64_t delivered_frame_bytes;
    int64_t full_frame_bytes;
};

/*
 * Opens the movie at path as hix_open does.  On failure returns null and
 * sets *status to the reason, and *system_error to the platform's error
 * number when the reason is READER_CANNOT_OPEN (else 0).  Either output may
 * be null.
 */
struct hix_movie *reader_open(const char *path, enum reader_status *status, int *system_error);

/*
 * A second handle on the very file `movie` has open (never the path again):
 * it shares the open file, so every frame it reads comes from the file that
 * was opened first, whatever has since been renamed over its path.  It
 * costs no descriptor: `movie` keeps owning the one they share, so close
 * `movie` after every handle opened again from it.  The frame table and
 * the other parsed structures are copied, not read again; the new handle's
 * current frame is 0, as after reader_open.
 *
 * Each handle is still for one thread at a time, and on POSIX, where reads
 * are positioned, handles sharing a file may be used from as many threads
 * at once.  On Windows the stream layer reads by moving the descriptor's
 * position, so there the handles sharing a file are to be used from one
 * thread at a time between them.
 *
 * On failure returns null and sets *status (if not null) to the reason:
 * READER_BAD_ARGUMENT for a null movie, READER_NO_MEMORY.
 */
struct hix_movie *reader_open_again(const struct hix_movie *movie, enum reader_status *status);

/* Fills *out from the open handle. */
void reader_describe(const struct hix_movie *movie, struct reader_properties *out);

/* Bytes of one frame in form: width * height * bytes a pixel; 0 when frames hold no pixels. */
int64_t reader_frame_bytes(const struct hix_movie *movie, struct reader_form form);

/*
 * Reads frame index in form into buffer, which holds size bytes: rows top
 * first, no gap between them, samples as the form says.  Touches neither the
 * current frame nor the palette.  READER_TOO_LARGE when the frame in that
 * form would need more than 2^31 - 1 bytes (which only 8-bit samples at
 * depth 16 can).  READER_BUFFER_TOO_SMALL, and every other refusal found
 * before reading, leaves the buffer as it was.  A refusal that
 * the read itself finds (the file was cut since its size was last seen, or
 * the platform failed) leaves each row of the buffer, byte for byte, as it
 * was or holding a row of this frame, not always its own (rows read in file
 * order are exchanged into place only once all are in); never bytes from
 * anywhere else.
 */
enum reader_status reader_read_frame(struct hix_movie *movie, int32_t index, struct reader_form form, void *buffer,
                                     size_t size);

/*
 * Says for count frames from first whether the file holds each: status[i]
 * is READER_OK or why frame first + i could not be read, found without
 * reading pixels (one small read a frame).  Returns READER_OK, or why the
 * check could not be made.
 */
enum reader_status reader_check_frames(struct hix_movie *movie, int32_t first, int32_t count,
                                       enum reader_status *status);

/*
 * The same from the frame offset table and the file's size alone, nothing
 * read: status[i] is READER_DAMAGED_BLOCK or READER_ROWS_OUTSIDE for a
 * frame whose block, with the shortest annotation and its rows, cannot fit
 * in the file, else READER_OK.  A frame that fits may still be damaged (its
 * head claim a longer annotation), which only reader_check_frames finds.
 */
enum reader_status reader_fit_frames(struct hix_movie *movie, int32_t first, int32_t count, enum reader_status *status);

/*
 * The one scan of which frames a file holds, for any count: checks count
 * frames from first as reader_check_frames does, in pieces of at most
 * READER_SCAN_PIECE frames (so that it needs no memory however many frames
 * a header claims), and calls missing(user, index, why) for each frame the
 * file does not hold, in frame order.  A piece whose check cannot be made
 * counts each of its frames as missing with that reason, and the first
 * such reason is returned; else READER_OK.  Frames are checked without
 * reading pixels, one small read a frame.  The count of frames held is
 * count less the calls of missing.  READER_BAD_ARGUMENT, before any call,
 * for a null movie or missing, a negative count, or a last frame past
 * INT32_MAX.
 */
#define READER_SCAN_PIECE 1024
typedef void (*reader_missing_fn)(void *user, int32_t index, enum reader_status why);
enum reader_status reader_scan_frames(struct hix_movie *movie, int32_t first, int32_t count, reader_missing_fn missing,
                                      void *user);

/*
 * The same scan by reader_fit_frames' check: from the frame offset table
 * and the file's size alone, nothing read, the size looked at once (so in
 * one pass, not in pieces).  A size that cannot be found counts every frame
 * missing with READER_READ_ERROR, which is returned.
 */
enum reader_status reader_scan_fitting_frames(struct hix_movie *movie, int32_t first, int32_t count,
                                              reader_missing_fn missing, void *user);

/*
 * The bytes that say which movie a handle has open, for telling it from
 * another file at its path (on another machine, say) without its pixels:
 * the file header (header_size bytes of it, at most 44, then zeros to 44),
 * the bitmap header (40 bytes), the setup block's fields the reader uses
 * (frame rate, saturation, colour filter code, brightness, contrast and
 * gamma: 20 bytes, in that order), then the frame offset table, all as the
 * file stores them (little-endian, whatever the host).  Two files with the
 * same description give the same frames from the same places, unless their
 * pixels differ.
 *
 * Copies the bytes from offset on into buffer, at most size of them, and
 * returns the description's whole length: READER_DESCRIPTION_FIXED + 8 *
 * frame_count.  Nothing is copied when offset is at or past the end, or
 * buffer is null.
 */
enum { READER_DESCRIPTION_FIXED = 44 + 40 + 20 };
int64_t reader_description(const struct hix_movie *movie, int64_t offset, void *buffer, size_t size);

#endif /* HIX_READER_H */
