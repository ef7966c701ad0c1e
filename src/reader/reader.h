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
    READER_PAST_END,        /* the index is negative or not below the frame count */
    READER_DAMAGED_BLOCK,   /* the frame block or its annotation lies outside the file,
                               or its annotation size is below 8 */
    READER_ROWS_OUTSIDE,    /* the frame's rows run past the end of the file */
    READER_READ_ERROR,      /* a read failed or came up short: the file changed, or the
                               platform reported an error */
    READER_BUFFER_TOO_SMALL,
    /* Either. */
    READER_NO_MEMORY,
    READER_BAD_ARGUMENT     /* a null pointer, or a depth that is not one below */
};

/* A short text for a status, such as "does not start with \"CI\"". */
const char *reader_status_text(enum reader_status status);

/* How a frame is delivered. */
enum reader_depth {
    READER_AS_DELIVERED, /* as hix_read delivers it: 16-bit samples reduced to 8 bits */
    READER_FULL_DEPTH    /* every stored sample unreduced, 16-bit ones in host byte order */
};

/* The order of the samples of a pixel, as stored and as delivered. */
enum reader_order {
    READER_ORDER_ONE,    /* one sample a pixel: gray, or a raw mosaic's one colour */
    READER_ORDER_BGR,    /* three samples: blue, green, red */
    READER_ORDER_STORED  /* a pixel of an unlisted bit count: its bytes as stored */
};

/* Everything about an open movie. */
struct reader_properties {
    /* What hix_info reports, under its names and in its order. */
    int32_t width, height, pixel_bits, display_bits, out_pixel_bytes, compression, frame_count,
        frame_rate, saturation, gamma, brightness, contrast;
    int32_t sample_bits;  /* significant bits of one stored sample: 8, 10, 12, 14 or 16 */
    int32_t samples;      /* stored samples a pixel */
    int32_t sample_bytes; /* bytes of one sample at full depth: 1 or 2 */
    int32_t order;        /* a reader_order */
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
    /* Bytes of one frame at each depth; 0 when frames hold no pixels. */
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

/* Fills *out from the open handle. */
void reader_describe(const struct hix_movie *movie, struct reader_properties *out);

/* Bytes of one frame at depth: width * height * bytes a pixel. */
int64_t reader_frame_bytes(const struct hix_movie *movie, enum reader_depth depth);

/*
 * Reads frame index at depth into buffer, which holds size bytes: rows top
 * first, no gap between them, samples in stored order.  Touches neither the
 * current frame nor the palette.  READER_BUFFER_TOO_SMALL, and every other
 * refusal found before reading, leaves the buffer as it was.  A refusal that
 * the read itself finds (the file was cut since its size was last seen, or
 * the platform failed) leaves each row of the buffer, byte for byte, as it
 * was or holding a row of this frame, not always its own (rows read in file
 * order are exchanged into place only once all are in); never bytes from
 * anywhere else.
 */
enum reader_status reader_read_frame(struct hix_movie *movie, int32_t index,
                                     enum reader_depth depth, void *buffer, size_t size);

/*
 * Says for count frames from first whether the file holds each: status[i]
 * is READER_OK or why frame first + i could not be read, found without
 * reading pixels (one small read a frame).  Returns READER_OK, or why the
 * check could not be made.
 */
enum reader_status reader_check_frames(struct hix_movie *movie, int32_t first, int32_t count,
                                       enum reader_status *status);

#endif /* HIX_READER_H */
