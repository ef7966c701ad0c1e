/* Private to libhix: 16-bit samples delivered as 8-bit ones. */
#ifndef HIX_SAMPLE_REDUCE_H
#define HIX_SAMPLE_REDUCE_H

#include <stddef.h>
#include <stdint.h>

/*
 * The right shift that brings a sample of this many significant bits down
 * to 8 (pixel_bits 36 is three 12-bit samples).
 */
int sample_shift(int32_t pixel_bits);

/* The ways of reducing a run of samples; each gives the same bytes. */
enum sample_kernel {
    SAMPLE_KERNEL_UNCHOSEN = 0, /* a handle's, until its first reduction asks */
    SAMPLE_KERNEL_PORTABLE = 1, /* plain C++, one sample at a time */
    SAMPLE_KERNEL_SSE2 = 2,     /* 16 samples a step */
    SAMPLE_KERNEL_AVX2 = 3      /* 32 samples a step */
};

/*
 * The fastest kernel this processor runs, found by asking the processor
 * itself each time (nothing is remembered): a handle asks once, at its
 * first reduction, and keeps the answer.  Asking costs a few microseconds
 * in a virtual machine, where each CPUID traps to the hypervisor, so
 * handles that never reduce never ask.
 */
sample_kernel sample_kernel_for_this_processor(void);

/*
 * Writes count bytes to out, each min(v >> shift, 255) for the unsigned
 * little-endian 16-bit sample v at the same index of in, with the kernel
 * given (one this processor runs).  shift is one that sample_shift
 * returns; in and out do not overlap.
 */
void reduce_to_bytes(sample_kernel kernel, const uint8_t *in, uint8_t *out, size_t count, int shift);

#endif /* HIX_SAMPLE_REDUCE_H */
