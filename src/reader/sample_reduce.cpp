/*
 * Sample reduction.  Every shift the reader uses is at least 2, so a shifted
 * sample fits a signed 16-bit lane and the processor's saturating pack to
 * unsigned bytes is the minimum with 255: a shift and a pack a vector.
 */
#include "sample_reduce.h"

#include "cine_format.h"

#if defined(__x86_64__) || defined(__i386__)
#define HIX_X86 1
#include <cpuid.h>
#include <immintrin.h>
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

static void reduce_portable(const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    for (size_t i = 0; i < count; ++i) {
        unsigned v = static_cast<unsigned>(cine_le16(in + 2 * i)) >> shift;
        out[i] = static_cast<uint8_t>(v < 255 ? v : 255);
    }
}

#ifdef HIX_X86

/*
 * Both vector kernels end with one step over the last full vector of the
 * run, overlapping the step before it: it writes the same bytes again, so a
 * run of any length at least one vector long needs no scalar tail.  (In and
 * out never overlap, so the bytes read again are still the samples.)
 */
__attribute__((target("sse2"))) static inline void reduce_16(const uint8_t *in, uint8_t *out, __m128i by)
{
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
    __m128i bytes = _mm_packus_epi16(_mm_srl_epi16(low, by), _mm_srl_epi16(high, by));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
}

__attribute__((target("sse2"))) static void reduce_sse2(const uint8_t *in, uint8_t *out, size_t count,
                                                        int shift)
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

__attribute__((target("avx2"))) static inline void reduce_32(const uint8_t *in, uint8_t *out, __m128i by)
{
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
    /* The pack works within each 128-bit half; the permute puts the quarters in order. */
    __m256i bytes = _mm256_packus_epi16(_mm256_srl_epi16(low, by), _mm256_srl_epi16(high, by));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute4x64_epi64(bytes, 0xD8));
}

__attribute__((target("avx2"))) static void reduce_avx2(const uint8_t *in, uint8_t *out, size_t count,
                                                        int shift)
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

/* Whether the system saves the vector registers AVX uses, as XGETBV reports. */
static bool system_keeps_ymm_state(void)
{
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    return (low & 6) == 6; /* the SSE and AVX state */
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
    bool avx = (c & bit_OSXSAVE) && (c & bit_AVX) && system_keeps_ymm_state();
    if (!avx || top < 7)
        return SAMPLE_KERNEL_SSE2;
    __cpuid_count(7, 0, a, b, c, d);
    return b & bit_AVX2 ? SAMPLE_KERNEL_AVX2 : SAMPLE_KERNEL_SSE2;
}

#else

sample_kernel sample_kernel_for_this_processor(void)
{
    return SAMPLE_KERNEL_PORTABLE;
}

#endif

void reduce_to_bytes(sample_kernel kernel, const uint8_t *in, uint8_t *out, size_t count, int shift)
{
    switch (kernel) {
#ifdef HIX_X86
    case SAMPLE_KERNEL_AVX2: reduce_avx2(in, out, count, shift); return;
    case SAMPLE_KERNEL_SSE2: reduce_sse2(in, out, count, shift); return;
#endif
    default: reduce_portable(in, out, count, shift); return;
    }
}
