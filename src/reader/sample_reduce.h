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

/*
 * Writes count bytes to out, each min(v >> shift, 255) for the unsigned
 * little-endian 16-bit sample v at the same index of in.  shift is one that
 * sample_shift returns.
 */
void reduce_samples(const uint8_t *in, uint8_t *out, size_t count, int shift);

#endif /* HIX_SAMPLE_REDUCE_H */
