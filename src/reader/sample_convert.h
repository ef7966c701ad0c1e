/*
 * Private to libhix: the samples of stored rows turned into the form a
 * frame is read in (reader.h): reduced to 8 bits, widened to 16, the first
 * and third samples of a pixel exchanged, or those fused; and a frame's
 * rows exchanged top for bottom.  One set of kernels, one choice of kernel
 * per handle.
 */
#ifndef HIX_SAMPLE_CONVERT_H
#define HIX_SAMPLE_CONVERT_H

#include <stddef.h>
#include <stdint.h>

struct hix_movie;

/*
 * The right shift that brings a sample of this many significant bits down
 * to 8 (pixel_bits 36 is three 12-bit samples).
 */
int sample_shift(int32_t pixel_bits);

/*
 * The ways of converting a run of samples; each gives the same bytes.  A
 * processor that runs one runs every one before it.
 */
enum sample_kernel {
    SAMPLE_KERNEL_UNCHOSEN = 0, /* a handle's, until its first conversion asks */
    SAMPLE_KERNEL_PORTABLE = 1, /* plain C++, one sample at a time */
    SAMPLE_KERNEL_SSE2 = 2,     /* 16 bytes a step */
    SAMPLE_KERNEL_AVX2 = 3,     /* 32 bytes a step (and SSSE3's byte shuffle) */
    SAMPLE_KERNEL_AVX512 = 4    /* 64 bytes a step: AVX-512 F and BW; x86-64 only */
};

/*
 * The fastest kernel this processor runs, found by asking the processor
 * itself each time (nothing is remembered): a handle asks once, at its
 * first conversion, and keeps the answer.  Asking costs a few microseconds
 * in a virtual machine, where each CPUID traps to the hypervisor, so
 * handles that never convert never ask.
 */
enum sample_kernel sample_kernel_for_this_processor(void);

/* "portable", "SSE2", "AVX2", "AVX512", or "unchosen". */
const char *sample_kernel_name(enum sample_kernel kernel);

/*
 * Makes the handle convert with kernel from now on, as a test does to try
 * each one.  false, and the handle unchanged, when this processor cannot
 * run it (or kernel is not one).
 */
bool sample_use_kernel(struct hix_movie *movie, enum sample_kernel kernel);

/*
 * What a run of samples goes through.  16-bit samples come and go as
 * little-endian bytes, as the file holds them (a big-endian host puts them
 * in its order after the kernel); "exchange" swaps the first and third of
 * every three samples.
 */
enum sample_step {
    SAMPLE_COPY,        /* bytes as they are (samples of one byte) */
    SAMPLE_REDUCE,      /* 16-bit to 8: min(v >> shift, 255) */
    SAMPLE_WIDEN,       /* 8-bit to 16, values kept */
    SAMPLE_EXCHANGE_8,  /* 8-bit samples exchanged */
    SAMPLE_EXCHANGE_16, /* 16-bit samples exchanged */
    SAMPLE_REDUCE_EXCHANGE,
    SAMPLE_WIDEN_EXCHANGE
};

/* Bytes of one sample that step takes in, and that it gives out. */
static inline int sample_step_in_bytes(enum sample_step step)
{
    return step == SAMPLE_REDUCE || step == SAMPLE_EXCHANGE_16 || step == SAMPLE_REDUCE_EXCHANGE ? 2 : 1;
}
static inline int sample_step_out_bytes(enum sample_step step)
{
    return step == SAMPLE_WIDEN || step == SAMPLE_EXCHANGE_16 || step == SAMPLE_WIDEN_EXCHANGE ? 2 : 1;
}

/*
 * Converts count samples from in to out with the kernel given (one this
 * processor runs).  count is a multiple of 3 for the steps that exchange;
 * shift, for the steps that reduce, is from 1 to 8.  in and out do not
 * overlap.
 */
void convert_samples(enum sample_kernel kernel, enum sample_step step, const uint8_t *in, uint8_t *out, size_t count,
                     int shift);

/*
 * Exchanges the rows of a frame in place, top for bottom: rows rows of
 * row_bytes each from pixels on, with the kernel given (one this processor
 * runs), the widest vectors it has a step.
 */
void exchange_rows(enum sample_kernel kernel, uint8_t *pixels, size_t row_bytes, size_t rows);

#endif /* HIX_SAMPLE_CONVERT_H */
