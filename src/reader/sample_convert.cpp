/*
 * Sample conversion.  Every shift is at least 1, so a shifted sample fits a
 * signed 16-bit lane and the processor's saturating pack to unsigned bytes
 * is the minimum with 255: a shift and a pack a vector.
 */
#include "sample_convert.h"

#include <string.h>

#include "cine_format.h"
#include "movie.h"

#if defined(__x86_64__) || defined(__i386__)
#define HIX_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif
/* The 64-byte kernels are built for x86-64 only: the 32-bit DLL's baseline is SSE2. */
#if defined(__x86_64__)
#define HIX_AVX512 1
#endif

int sample_shift(int32_t pixel_bits)
{
    switch (pixel_bits) {
    case 10: return 2;
    case 14: return 6;
    case 16: return 8;
    default: return 4; /* 12, and 36: three 12-bit samples */
    }
}

static inline uint8_t reduced(const uint8_t *sample, int shift)
{
    unsigned v = static_cast<unsigned>(cine_le16(sample)) >> shift;
    return static_cast<uint8_t>(v < 255 ? v : 255);
}

static void reduce_portable(const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = reduced(in + 2 * i, shift);
}

static void widen_portable(const uint8_t *in, uint8_t *out, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = in[i];
        out[2 * i + 1] = 0;
    }
}

/* The steps that exchange, on pixels pixels, each with its own sample sizes. */
static void exchange_8_portable(const uint8_t *in, uint8_t *out, size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
}

static void exchange_16_portable(const uint8_t *in, uint8_t *out, size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i, in += 6, out += 6) {
        memcpy(out, in + 4, 2);
        memcpy(out + 2, in + 2, 2);
        memcpy(out + 4, in, 2);
    }
}

static void reduce_exchange_portable(const uint8_t *in, uint8_t *out, size_t pixels, int shift)
{
    for (size_t i = 0; i < pixels; ++i, in += 6, out += 3) {
        out[0] = reduced(in + 4, shift);
        out[1] = reduced(in + 2, shift);
        out[2] = reduced(in, shift);
    }
}

static void widen_exchange_portable(const uint8_t *in, uint8_t *out, size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i, in += 3, out += 6) {
        out[0] = in[2];
        out[1] = 0;
        out[2] = in[1];
        out[3] = 0;
        out[4] = in[0];
        out[5] = 0;
    }
}

static void convert_portable(sample_step step, const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    switch (step) {
    case SAMPLE_COPY: memcpy(out, in, count); return;
    case SAMPLE_REDUCE: reduce_portable(in, out, count, shift); return;
    case SAMPLE_WIDEN: widen_portable(in, out, count); return;
    case SAMPLE_EXCHANGE_8: exchange_8_portable(in, out, count / 3); return;
    case SAMPLE_EXCHANGE_16: exchange_16_portable(in, out, count / 3); return;
    case SAMPLE_REDUCE_EXCHANGE: reduce_exchange_portable(in, out, count / 3, shift); return;
    case SAMPLE_WIDEN_EXCHANGE: widen_exchange_portable(in, out, count / 3); return;
    }
}

/* Rows a and b of bytes each, which do not overlap, exchanged (the compiler vectorises the loop). */
static void exchange_bytes_portable(uint8_t *a, uint8_t *b, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

#ifdef HIX_X86

/*
 * The vector kernels.  Those without an exchange end with one step over the
 * last full vector of the run, overlapping the step before it: it writes the
 * same bytes again, so a run of any length at least one vector long needs
 * no scalar tail.  (In and out never overlap, so the bytes read again are
 * still the samples.)
 *
 * Those with an exchange work on windows of whole pixels: a 16-byte window
 * holds five pixels of 8-bit samples or two of 16-bit ones, and the bytes
 * after them, which the window writes with anything, are the first bytes
 * the next window (or the scalar tail) writes.  The AVX-512 ones instead
 * gather four windows of 12 bytes into the four 128-bit lanes, exchange
 * within each lane, and put the 48 bytes back together, with masked loads
 * and stores for the tail.
 */

/* ---- SSE2: 16 bytes a step ---- */

__attribute__((target("sse2"))) static inline void reduce_16(const uint8_t *in, uint8_t *out, __m128i by)
{
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
    __m128i bytes = _mm_packus_epi16(_mm_srl_epi16(low, by), _mm_srl_epi16(high, by));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
}

__attribute__((target("sse2"))) static void reduce_sse2(const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    if (count < 16) {
        reduce_portable(in, out, count, shift);
        return;
    }
    const __m128i by = _mm_cvtsi32_si128(shift);
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        reduce_16(in + 2 * i, out + i, by);
    if (i < count)
        reduce_16(in + 2 * (count - 16), out + count - 16, by);
}

__attribute__((target("sse2"))) static inline void widen_16(const uint8_t *in, uint8_t *out)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi8(v, zero));
}

__attribute__((target("sse2"))) static void widen_sse2(const uint8_t *in, uint8_t *out, size_t count)
{
    if (count < 16) {
        widen_portable(in, out, count);
        return;
    }
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        widen_16(in + i, out + 2 * i);
    if (i < count)
        widen_16(in + count - 16, out + 2 * (count - 16));
}

/*
 * Without a byte shuffle, a window is exchanged with two byte shifts of the
 * whole register: each first sample takes the bytes two samples on, each
 * third the bytes two samples back, each middle one stays.
 */
struct exchange_masks {
    __m128i first, middle, third;
};

__attribute__((target("sse2"))) static inline exchange_masks masks_8(void)
{
    return {_mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0),
            _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0),
            _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0)};
}

__attribute__((target("sse2"))) static inline exchange_masks masks_16(void)
{
    return {_mm_setr_epi16(-1, 0, 0, -1, 0, 0, 0, 0), _mm_setr_epi16(0, -1, 0, 0, -1, 0, 0, 0),
            _mm_setr_epi16(0, 0, -1, 0, 0, -1, 0, 0)};
}

template <int distance>
__attribute__((target("sse2"))) static inline __m128i exchange_window(__m128i v, const exchange_masks &m)
{
    __m128i firsts = _mm_and_si128(_mm_srli_si128(v, distance), m.first);
    __m128i thirds = _mm_and_si128(_mm_slli_si128(v, distance), m.third);
    return _mm_or_si128(_mm_or_si128(firsts, thirds), _mm_and_si128(v, m.middle));
}

__attribute__((target("sse2"))) static void exchange_8_sse2(const uint8_t *in, uint8_t *out, size_t pixels)
{
    const exchange_masks m = masks_8();
    size_t i = 0;
    for (; 3 * i + 16 <= 3 * pixels; i += 5) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i), exchange_window<2>(v, m));
    }
    exchange_8_portable(in + 3 * i, out + 3 * i, pixels - i);
}

__attribute__((target("sse2"))) static void exchange_16_sse2(const uint8_t *in, uint8_t *out, size_t pixels)
{
    const exchange_masks m = masks_16();
    size_t i = 0;
    for (; 6 * i + 16 <= 6 * pixels; i += 2) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 6 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 6 * i), exchange_window<4>(v, m));
    }
    exchange_16_portable(in + 6 * i, out + 6 * i, pixels - i);
}

__attribute__((target("sse2"))) static void reduce_exchange_sse2(const uint8_t *in, uint8_t *out, size_t pixels,
                                                                 int shift)
{
    const exchange_masks m = masks_8();
    const __m128i by = _mm_cvtsi32_si128(shift);
    size_t i = 0;
    for (; 6 * i + 32 <= 6 * pixels; i += 5) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 6 * i));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 6 * i + 16));
        __m128i bytes = _mm_packus_epi16(_mm_srl_epi16(low, by), _mm_srl_epi16(high, by));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i), exchange_window<2>(bytes, m));
    }
    reduce_exchange_portable(in + 6 * i, out + 3 * i, pixels - i, shift);
}

__attribute__((target("sse2"))) static void widen_exchange_sse2(const uint8_t *in, uint8_t *out, size_t pixels)
{
    const exchange_masks m = masks_8();
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; 3 * i + 16 <= 3 * pixels; i += 5) {
        __m128i v = exchange_window<2>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * i)), m);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 6 * i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 6 * i + 16), _mm_unpackhi_epi8(v, zero));
    }
    widen_exchange_portable(in + 3 * i, out + 6 * i, pixels - i);
}

/*
 * Two rows exchanged, 32 bytes of each a step: all four vectors are loaded
 * before any is stored, so nothing passes through memory on the way.
 * (Exchanged through a 64-byte block in memory, the compiler kept the
 * block's stores, and a frame's rows took a third longer than the
 * compiler's own vectors for exchange_bytes_portable.)
 */
__attribute__((target("sse2"))) static void exchange_bytes_sse2(uint8_t *a, uint8_t *b, size_t bytes)
{
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(a + i), b0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(a + i + 16), b1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i), a0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i + 16), a1);
    }
    if (i + 16 <= bytes) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(a + i), b0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i), a0);
        i += 16;
    }
    exchange_bytes_portable(a + i, b + i, bytes - i);
}

/* ---- AVX2: 32 bytes a step; two windows a step, one in each 128-bit lane ---- */

__attribute__((target("avx2"))) static inline void reduce_32(const uint8_t *in, uint8_t *out, __m128i by)
{
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
    /* The pack works within each 128-bit half; the permute puts the quarters in order. */
    __m256i bytes = _mm256_packus_epi16(_mm256_srl_epi16(low, by), _mm256_srl_epi16(high, by));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute4x64_epi64(bytes, 0xD8));
}

__attribute__((target("avx2"))) static void reduce_avx2(const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    if (count < 32) {
        reduce_sse2(in, out, count, shift);
        return;
    }
    const __m128i by = _mm_cvtsi32_si128(shift);
    size_t i = 0;
    for (; i + 32 <= count; i += 32)
        reduce_32(in + 2 * i, out + i, by);
    if (i < count)
        reduce_32(in + 2 * (count - 32), out + count - 32, by);
}

__attribute__((target("avx2"))) static inline void widen_32(const uint8_t *in, uint8_t *out)
{
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_cvtepu8_epi16(low));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_cvtepu8_epi16(high));
}

__attribute__((target("avx2"))) static void widen_avx2(const uint8_t *in, uint8_t *out, size_t count)
{
    if (count < 32) {
        widen_sse2(in, out, count);
        return;
    }
    size_t i = 0;
    for (; i + 32 <= count; i += 32)
        widen_32(in + i, out + 2 * i);
    if (i < count)
        widen_32(in + count - 32, out + 2 * (count - 32));
}

/* Two 16-byte windows, at in and at in + second, one in each lane. */
__attribute__((target("avx2"))) static inline __m256i two_windows(const uint8_t *in, size_t second)
{
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + second));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

/* The first window's 16 bytes, then the second's over its last byte or bytes. */
__attribute__((target("avx2"))) static inline void store_two_windows(uint8_t *out, size_t second, __m256i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + second), _mm256_extracti128_si256(v, 1));
}

/* Byte shuffles that exchange five pixels of 8-bit samples, or two of 16-bit ones, in each lane. */
__attribute__((target("avx2"))) static inline __m256i shuffle_8(void)
{
    return _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15, 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9,
                            14, 13, 12, 15);
}

__attribute__((target("avx2"))) static inline __m256i shuffle_16(void)
{
    return _mm256_setr_epi8(4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7, 12, 13, 14, 15, 4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7,
                            12, 13, 14, 15);
}

__attribute__((target("avx2"))) static void exchange_8_avx2(const uint8_t *in, uint8_t *out, size_t pixels)
{
    const __m256i order = shuffle_8();
    size_t i = 0;
    for (; 3 * i + 31 <= 3 * pixels; i += 10)
        store_two_windows(out + 3 * i, 15, _mm256_shuffle_epi8(two_windows(in + 3 * i, 15), order));
    exchange_8_sse2(in + 3 * i, out + 3 * i, pixels - i);
}

__attribute__((target("avx2"))) static void exchange_16_avx2(const uint8_t *in, uint8_t *out, size_t pixels)
{
    const __m256i order = shuffle_16();
    size_t i = 0;
    for (; 6 * i + 28 <= 6 * pixels; i += 4)
        store_two_windows(out + 6 * i, 12, _mm256_shuffle_epi8(two_windows(in + 6 * i, 12), order));
    exchange_16_sse2(in + 6 * i, out + 6 * i, pixels - i);
}

__attribute__((target("avx2"))) static void reduce_exchange_avx2(const uint8_t *in, uint8_t *out, size_t pixels,
                                                                 int shift)
{
    const __m256i order = shuffle_8();
    const __m128i by = _mm_cvtsi32_si128(shift);
    size_t i = 0;
    /* Each lane reduces 16 samples: the first five pixels, and the five from sample 15 on. */
    for (; 6 * i + 62 <= 6 * pixels; i += 10) {
        __m256i low = two_windows(in + 6 * i, 30);
        __m256i high = two_windows(in + 6 * i + 16, 30);
        __m256i bytes = _mm256_packus_epi16(_mm256_srl_epi16(low, by), _mm256_srl_epi16(high, by));
        store_two_windows(out + 3 * i, 15, _mm256_shuffle_epi8(bytes, order));
    }
    reduce_exchange_sse2(in + 6 * i, out + 3 * i, pixels - i, shift);
}

__attribute__((target("avx2"))) static void widen_exchange_avx2(const uint8_t *in, uint8_t *out, size_t pixels)
{
    const __m256i order = shuffle_8();
    size_t i = 0;
    for (; 3 * i + 31 <= 3 * pixels; i += 10) {
        __m256i v = _mm256_shuffle_epi8(two_windows(in + 3 * i, 15), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 6 * i), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 6 * i + 30),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
    }
    widen_exchange_sse2(in + 3 * i, out + 6 * i, pixels - i);
}

/* Two rows exchanged, 64 bytes of each a step, the rest 16 at a time. */
__attribute__((target("avx2"))) static void exchange_bytes_avx2(uint8_t *a, uint8_t *b, size_t bytes)
{
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(a + i), b0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(a + i + 32), b1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + i), a0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + i + 32), a1);
    }
    exchange_bytes_sse2(a + i, b + i, bytes - i);
}

#ifdef HIX_AVX512

/* ---- AVX-512 (F and BW): 64 bytes a step ---- */

#define HIX_AVX512_TARGET __attribute__((target("avx512f,avx512bw")))

/*
 * The permutes, broadcasts and extracts below are the zero-masking forms
 * with every element kept: the same instructions, without the unmasked
 * forms' undefined source operand, which GCC 12 warns about.
 */
static const __mmask8 all_4 = 0xF, all_8 = 0xFF;
static const __mmask16 all_16 = 0xFFFF;

/* A mask of the first n bytes of 64. */
HIX_AVX512_TARGET static inline __mmask64 first_bytes(size_t n)
{
    return n >= 64 ? ~static_cast<__mmask64>(0) : (static_cast<__mmask64>(1) << n) - 1;
}

HIX_AVX512_TARGET static inline void reduce_64(const uint8_t *in, uint8_t *out, __m128i by, __m512i order)
{
    __m512i low = _mm512_loadu_si512(in);
    __m512i high = _mm512_loadu_si512(in + 64);
    __m512i bytes = _mm512_packus_epi16(_mm512_srl_epi16(low, by), _mm512_srl_epi16(high, by));
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi64(all_8, order, bytes));
}

HIX_AVX512_TARGET static void reduce_avx512(const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    if (count < 64) {
        reduce_avx2(in, out, count, shift);
        return;
    }
    const __m128i by = _mm_cvtsi32_si128(shift);
    /* The pack works within each 128-bit lane; the permute puts the eighths in order. */
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    size_t i = 0;
    for (; i + 64 <= count; i += 64)
        reduce_64(in + 2 * i, out + i, by, order);
    if (i < count)
        reduce_64(in + 2 * (count - 64), out + count - 64, by, order);
}

HIX_AVX512_TARGET static inline void widen_64(const uint8_t *in, uint8_t *out)
{
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
    _mm512_storeu_si512(out, _mm512_cvtepu8_epi16(low));
    _mm512_storeu_si512(out + 64, _mm512_cvtepu8_epi16(high));
}

HIX_AVX512_TARGET static void widen_avx512(const uint8_t *in, uint8_t *out, size_t count)
{
    if (count < 64) {
        widen_avx2(in, out, count);
        return;
    }
    size_t i = 0;
    for (; i + 64 <= count; i += 64)
        widen_64(in + i, out + 2 * i);
    if (i < count)
        widen_64(in + count - 64, out + 2 * (count - 64));
}

/*
 * The four lanes' windows: 12 bytes from each of bytes 0, 12, 24 and 36 (as
 * dwords 0 to 3, 3 to 6, 6 to 9 and 9 to 12), and the 48 bytes put back.
 */
HIX_AVX512_TARGET static inline __m512i lanes_apart(void)
{
    return _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12);
}

HIX_AVX512_TARGET static inline __m512i lanes_together(void)
{
    return _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15);
}

/* Byte shuffles of one lane: four pixels of 8-bit samples, or two of 16-bit ones. */
HIX_AVX512_TARGET static inline __m512i lane_shuffle_8(void)
{
    return _mm512_maskz_broadcast_i32x4(all_16, _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15));
}

HIX_AVX512_TARGET static inline __m512i lane_shuffle_16(void)
{
    return _mm512_maskz_broadcast_i32x4(all_16, _mm_setr_epi8(4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7, 12, 13, 14, 15));
}

/* Up to 48 bytes of whole pixels, exchanged. */
HIX_AVX512_TARGET static inline __m512i exchange_48(__m512i v, __m512i shuffle)
{
    __m512i apart = _mm512_maskz_permutexvar_epi32(all_16, lanes_apart(), v);
    return _mm512_maskz_permutexvar_epi32(all_16, lanes_together(), _mm512_shuffle_epi8(apart, shuffle));
}

/*
 * bytes of pixels of sample_bytes-byte samples.  Whole loads and stores
 * while 64 bytes remain (the 16 bytes a store writes past its 48 are the
 * next step's), masked ones after.
 */
HIX_AVX512_TARGET static void exchange_avx512(const uint8_t *in, uint8_t *out, size_t bytes, int sample_bytes)
{
    const __m512i shuffle = sample_bytes == 2 ? lane_shuffle_16() : lane_shuffle_8();
    size_t done = 0;
    for (; done + 64 <= bytes; done += 48)
        _mm512_storeu_si512(out + done, exchange_48(_mm512_loadu_si512(in + done), shuffle));
    for (; done < bytes; done += 48) {
        const __mmask64 mask = first_bytes(bytes - done < 48 ? bytes - done : 48);
        __m512i v = _mm512_maskz_loadu_epi8(mask, in + done);
        _mm512_mask_storeu_epi8(out + done, mask, exchange_48(v, shuffle));
    }
}

HIX_AVX512_TARGET static void reduce_exchange_avx512(const uint8_t *in, uint8_t *out, size_t pixels, int shift)
{
    const __m128i by = _mm_cvtsi32_si128(shift);
    const __m512i shuffle = lane_shuffle_8();
    /*
     * The pack leaves the first 32 samples' dwords in the first half of each
     * lane and the next 16 samples' in the second: this gathers the lanes'
     * windows from there.
     */
    const __m512i apart = _mm512_setr_epi32(0, 1, 4, 5, 5, 8, 9, 12, 12, 13, 2, 3, 3, 6, 7, 10);
    const __m512i together = lanes_together();
    size_t i = 0;
    for (; i + 22 <= pixels; i += 16) { /* 128 bytes to load, 64 to store */
        __m512i low = _mm512_loadu_si512(in + 6 * i);
        __m512i high = _mm512_loadu_si512(in + 6 * i + 64);
        __m512i bytes = _mm512_packus_epi16(_mm512_srl_epi16(low, by), _mm512_srl_epi16(high, by));
        __m512i v = _mm512_shuffle_epi8(_mm512_maskz_permutexvar_epi32(all_16, apart, bytes), shuffle);
        _mm512_storeu_si512(out + 3 * i, _mm512_maskz_permutexvar_epi32(all_16, together, v));
    }
    for (; i < pixels; i += 16) {
        const size_t in_bytes = 6 * (pixels - i < 16 ? pixels - i : 16);
        __m512i low = _mm512_maskz_loadu_epi8(first_bytes(in_bytes), in + 6 * i);
        __m512i high = _mm512_maskz_loadu_epi8(first_bytes(in_bytes > 64 ? in_bytes - 64 : 0), in + 6 * i + 64);
        __m512i bytes = _mm512_packus_epi16(_mm512_srl_epi16(low, by), _mm512_srl_epi16(high, by));
        __m512i v = _mm512_shuffle_epi8(_mm512_maskz_permutexvar_epi32(all_16, apart, bytes), shuffle);
        _mm512_mask_storeu_epi8(out + 3 * i, first_bytes(in_bytes / 2),
                                _mm512_maskz_permutexvar_epi32(all_16, together, v));
    }
}

HIX_AVX512_TARGET static void widen_exchange_avx512(const uint8_t *in, uint8_t *out, size_t pixels)
{
    const __m512i shuffle = lane_shuffle_8();
    size_t i = 0;
    for (; i + 22 <= pixels; i += 16) { /* 64 bytes to load, 128 to store */
        __m512i v = exchange_48(_mm512_loadu_si512(in + 3 * i), shuffle);
        _mm512_storeu_si512(out + 6 * i, _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(all_4, v, 0)));
        _mm512_storeu_si512(out + 6 * i + 64, _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(all_4, v, 1)));
    }
    for (; i < pixels; i += 16) {
        const size_t in_bytes = 3 * (pixels - i < 16 ? pixels - i : 16);
        __m512i v = exchange_48(_mm512_maskz_loadu_epi8(first_bytes(in_bytes), in + 3 * i), shuffle);
        const size_t out_bytes = 2 * in_bytes;
        _mm512_mask_storeu_epi8(out + 6 * i, first_bytes(out_bytes),
                                _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(all_4, v, 0)));
        if (out_bytes > 64)
            _mm512_mask_storeu_epi8(out + 6 * i + 64, first_bytes(out_bytes - 64),
                                    _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(all_4, v, 1)));
    }
}

#endif /* HIX_AVX512 */

/* The register state the system saves, as XGETBV reports it. */
static uint32_t saved_state(void)
{
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    return low;
}

sample_kernel sample_kernel_for_this_processor(void)
{
    /* Three questions at most: the highest leaf, then leaves 1 and 7. */
    unsigned top = static_cast<unsigned>(__get_cpuid_max(0, nullptr)), a, b, c, d;
    if (top < 1)
        return SAMPLE_KERNEL_PORTABLE;
    __cpuid(1, a, b, c, d);
    if (!(d & bit_SSE2))
        return SAMPLE_KERNEL_PORTABLE;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX) || !(c & bit_SSSE3) || top < 7)
        return SAMPLE_KERNEL_SSE2;
    const uint32_t state = saved_state();
    if ((state & 6) != 6) /* the SSE and AVX state */
        return SAMPLE_KERNEL_SSE2;
    __cpuid_count(7, 0, a, b, c, d);
    if (!(b & bit_AVX2))
        return SAMPLE_KERNEL_SSE2;
#ifdef HIX_AVX512
    /* The opmask and upper ZMM state as well. */
    if ((b & bit_AVX512F) && (b & bit_AVX512BW) && (state & 0xE6) == 0xE6)
        return SAMPLE_KERNEL_AVX512;
#endif
    return SAMPLE_KERNEL_AVX2;
}

#else

sample_kernel sample_kernel_for_this_processor(void)
{
    return SAMPLE_KERNEL_PORTABLE;
}

#endif

const char *sample_kernel_name(sample_kernel kernel)
{
    switch (kernel) {
    case SAMPLE_KERNEL_UNCHOSEN: break;
    case SAMPLE_KERNEL_PORTABLE: return "portable";
    case SAMPLE_KERNEL_SSE2: return "SSE2";
    case SAMPLE_KERNEL_AVX2: return "AVX2";
    case SAMPLE_KERNEL_AVX512: return "AVX512";
    }
    return "unchosen";
}

bool sample_use_kernel(hix_movie *movie, sample_kernel kernel)
{
    if (kernel < SAMPLE_KERNEL_PORTABLE || kernel > sample_kernel_for_this_processor())
        return false;
    movie->kept.kernel = kernel;
    return true;
}

void exchange_rows(sample_kernel kernel, uint8_t *pixels, size_t row_bytes, size_t rows)
{
    if (rows < 2 || row_bytes == 0)
        return; /* pixels may be null */
    void (*exchange)(uint8_t *, uint8_t *, size_t) = exchange_bytes_portable;
#ifdef HIX_X86
    /*
     * No 64-byte form: every processor with AVX-512 runs the 32-byte one,
     * and a 64-byte one has not been measured against it.
     */
    if (kernel >= SAMPLE_KERNEL_AVX2)
        exchange = exchange_bytes_avx2;
    else if (kernel == SAMPLE_KERNEL_SSE2)
        exchange = exchange_bytes_sse2;
#else
    (void)kernel;
#endif
    uint8_t *top = pixels;
    uint8_t *bottom = pixels + (rows - 1) * row_bytes;
    for (; top < bottom; top += row_bytes, bottom -= row_bytes)
        exchange(top, bottom, row_bytes);
}

void convert_samples(sample_kernel kernel, sample_step step, const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    if (count == 0)
        return; /* in and out may be null */
    const size_t pixels = count / 3;
    switch (kernel) {
#ifdef HIX_AVX512
    case SAMPLE_KERNEL_AVX512:
        switch (step) {
        case SAMPLE_COPY: break;
        case SAMPLE_REDUCE: reduce_avx512(in, out, count, shift); return;
        case SAMPLE_WIDEN: widen_avx512(in, out, count); return;
        case SAMPLE_EXCHANGE_8: exchange_avx512(in, out, count, 1); return;
        case SAMPLE_EXCHANGE_16: exchange_avx512(in, out, 2 * count, 2); return;
        case SAMPLE_REDUCE_EXCHANGE: reduce_exchange_avx512(in, out, pixels, shift); return;
        case SAMPLE_WIDEN_EXCHANGE: widen_exchange_avx512(in, out, pixels); return;
        }
        break;
#endif
#ifdef HIX_X86
    case SAMPLE_KERNEL_AVX2:
        switch (step) {
        case SAMPLE_COPY: break;
        case SAMPLE_REDUCE: reduce_avx2(in, out, count, shift); return;
        case SAMPLE_WIDEN: widen_avx2(in, out, count); return;
        case SAMPLE_EXCHANGE_8: exchange_8_avx2(in, out, pixels); return;
        case SAMPLE_EXCHANGE_16: exchange_16_avx2(in, out, pixels); return;
        case SAMPLE_REDUCE_EXCHANGE: reduce_exchange_avx2(in, out, pixels, shift); return;
        case SAMPLE_WIDEN_EXCHANGE: widen_exchange_avx2(in, out, pixels); return;
        }
        break;
    case SAMPLE_KERNEL_SSE2:
        switch (step) {
        case SAMPLE_COPY: break;
        case SAMPLE_REDUCE: reduce_sse2(in, out, count, shift); return;
        case SAMPLE_WIDEN: widen_sse2(in, out, count); return;
        case SAMPLE_EXCHANGE_8: exchange_8_sse2(in, out, pixels); return;
        case SAMPLE_EXCHANGE_16: exchange_16_sse2(in, out, pixels); return;
        case SAMPLE_REDUCE_EXCHANGE: reduce_exchange_sse2(in, out, pixels, shift); return;
        case SAMPLE_WIDEN_EXCHANGE: widen_exchange_sse2(in, out, pixels); return;
        }
        break;
#endif
    default: break;
    }
    convert_portable(step, in, out, count, shift);
}
