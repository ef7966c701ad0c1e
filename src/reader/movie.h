/* Private to libhix: the record behind a hix_movie handle. */
#ifndef HIX_MOVIE_H
#define HIX_MOVIE_H

#include <stdint.h>

#include "../stream/file_stream.h"
#include "reader.h"

#define HIX_PATH_SIZE 259
#define HIX_PALETTE_SIZE 768

/*
 * The record is packed, its fields in this order with no gaps between them,
 * as the handle has always been laid out: a host that looks behind the
 * handle it was given (in a debugger or a memory dump) finds the fields
 * where earlier versions of the library put them, and what this version
 * adds comes after them.  The code never depends on the packing: fields are
 * read and written by name, and the 8-byte pointers and counts that packing
 * leaves unaligned cost little on the x86 processors the library runs on.
 */
#pragma pack(push, 1)
/* What a handle keeps from one frame read to the next (frame_read.cpp). */
struct frame_read_state {
    uint8_t *scratch;         /* obtained by the first read that needs it; freed by hix_close */
    int64_t known_size;       /* the file's size when last looked at; 0 before the first look */
    uint32_t annotation_size; /* that of the frame read last; 0 before the first */
    int32_t kernel;           /* the sample_kernel this processor runs, chosen at the first conversion */
    int32_t next_in_order;    /* the frame after the one read last; 0 before the first */
    int64_t read_ahead;       /* bytes the file's disk reads ahead: 0 before the first frame
                                   sought on disk asks, -1 when the system cannot tell */
};

struct hix_movie {
    /*
     * The first 259 bytes of the path the handle was opened on, not always
     * terminated: which file a handle is, for whoever looks behind it.  The
     * library itself never reads it back (it reads through the stream).
     */
    char path[HIX_PATH_SIZE];
    file_stream *stream;
    int32_t compression; /* 0 plain; raw sensor data: filter code + 1; never 1 */
    int32_t width;
    int32_t height;
    int32_t channels;   /* 1 gray, 3 colour or raw mosaic */
    int32_t pixel_bits; /* significant bits per stored pixel */
    int32_t file_pixel_bytes;
    int32_t out_pixel_bytes;
    int32_t reduce_samples; /* 1: each 16-bit sample is delivered as 8 bits */
    uint16_t frame_rate;
    int32_t saturation;
    int32_t gamma;
    int32_t brightness;
    int32_t contrast;
    uint64_t *frame_offsets; /* frame_count entries, null when there are none */
    int32_t frame_count;
    int32_t current_frame;
    uint8_t palette[HIX_PALETTE_SIZE];
    /* Beyond the record hosts have always known: */
    int32_t cfa;                                 /* a raw mosaic's colour filter code, 1 to 255; else 0 */
    int32_t first_image_number;                  /* frame 0's number relative to the trigger */
    uint32_t trigger_seconds;                    /* the trigger's time: seconds since 1970-01-01 UTC, */
    uint32_t trigger_fraction;                   /* and the fraction of a second in units of 2^-32 s */
    uint8_t described[READER_DESCRIPTION_FIXED]; /* the headers and setup fields, as reader_description
                                                    gives them before the frame table */
    frame_read_state kept;
};
#pragma pack(pop)

/*
 * The samples of a stored pixel, as reader_describe reports them: pixels of
 * an unlisted bit count count as bytes, each one 8-bit sample.
 */
struct pixel_layout {
    int32_t samples;      /* a pixel */
    int32_t sample_bytes; /* 1 or 2 */
    int32_t sample_bits;  /* significant bits of one sample */
    bool bgr;             /* three samples, blue first */
};

pixel_layout movie_pixel_layout(const hix_movie *movie);

/* Bytes of one pixel read at depth. */
int64_t movie_pixel_bytes(const hix_movie *movie, reader_depth depth);

/*
 * How a frame's rows lie in the file and in the caller's buffer at one
 * depth.  Rows of a movie whose width or height is 0 or less hold nothing.
 */
struct frame_geometry {
    int64_t stored_row;    /* bytes of one stored row */
    int64_t delivered_row; /* bytes of one row in the caller's buffer */
    int64_t gap;           /* bytes after each stored row, 0 to 3 */
    int64_t rows;          /* rows per frame */
    bool too_large;        /* a row would need more than 2^31 - 1 bytes: open refuses it */
    int64_t stored_span;   /* first stored byte to the end of the last stored row; 0 when
                               too_large */
};

frame_geometry movie_frame_geometry(const hix_movie *movie, reader_depth depth);

/*
 * Where frame index's rows start, when the file of file_size bytes holds
 * its block and all its rows; otherwise why not.  One small read.
 */
reader_status locate_frame(hix_movie *movie, int32_t index, uint64_t file_size, const frame_geometry &g,
                           uint64_t *rows_at);

#endif /* HIX_MOVIE_H */
