/*
 * Sample reduction.  The loops are written for the compiler to vectorise:
 * one template per shift so the shift is a constant, no branch in the body.
 */
#include "sample_reduce.h"

#include <string.h>

int sample_shift(int32_t pixel_bits)
{
    switch (pixel_bits) {
    case 10: return 2;
    case 14: return 6;
    case 16: return 8;
    default: return 4; /* 12, and 36: three 12-bit samples */
    }
}

static inline uint16_t load_le16(const uint8_t *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
#else
    return static_cast<uint16_t>(p[0] | p[1] << 8);
#endif
}

template <int Shift>
static void reduce_with(const uint8_t *__restrict in, uint8_t *__restrict out, size_t count)
{
    static_assert(Shift >= 1, "a shifted sample must fit a signed 16-bit lane");
    for (size_t i = 0; i < count; ++i) {
        /* Signed 16-bit lanes: their min is one instruction even on plain SSE2. */
        int16_t v = static_cast<int16_t>(load_le16(in + 2 * i) >> Shift);
        out[i] = static_cast<uint8_t>(v < 255 ? v : 255);
    }
}

void reduce_samples(const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    switch (shift) {
    case 2: reduce_with<2>(in, out, count); break;
    case 6: reduce_with<6>(in, out, count); break;
    case 8: reduce_with<8>(in, out, count); break;
    default: reduce_with<4>(in, out, count); break;
    }
}
