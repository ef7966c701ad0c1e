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
        const uint8_t wide[6] = {in[2], 0, in[1], 0, in[0], 0};
        memcpy(out, wide, 6);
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

void convert_samples(sample_kernel kernel, sample_step step, const uint8_t *in, uint8_t *out, size_t count,
                     int shift)
{
    if (step == SAMPLE_COPY) {
        memcpy(out, in, count);
        return;
    }
    switch (kernel) {
#ifdef HIX_X86
    case SAMPLE_KERNEL_AVX512:
    case SAMPLE_KERNEL_AVX2:
        if (step == SAMPLE_REDUCE) {
            reduce_avx2(in, out, count, shift);
            return;
        }
        break;
    case SAMPLE_KERNEL_SSE2:
        if (step == SAMPLE_REDUCE) {
            reduce_sse2(in, out, count, shift);
            return;
        }
        break;
#endif
    default: break;
    }
    convert_portable(step, in, out, count, shift);
}
