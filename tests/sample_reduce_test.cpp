/*
 * The reduction kernels against the reduction table, for every shift the
 * reader uses, every run length up to a few vectors (so every tail), and
 * inputs at every alignment.  Each kernel the processor runs is tried.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "frame_reference.h"
#include "reader/sample_reduce.h"

namespace {

TEST(SampleReduce, EveryKernelMatchesTheReductionTable)
{
    const sample_kernel best = sample_kernel_for_this_processor();
    std::mt19937 rng(7);
    /* Values around each saturation point, and anything else. */
    std::vector<uint16_t> samples(300);
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint16_t edges[] = {0, 1, 1019, 1021, 1022, 1023, 1024, 4094, 4095, 4096, 16382, 16383, 16384, 65535};
        samples[i] = i % 3 ? static_cast<uint16_t>(rng()) : edges[i % (sizeof edges / sizeof edges[0])];
    }
    for (int kernel = SAMPLE_KERNEL_PORTABLE; kernel <= best; ++kernel)
        for (int32_t pixel_bits : {10, 12, 14, 16, 36}) {
            const int shift = sample_shift(pixel_bits);
            for (size_t offset = 0; offset < 4; ++offset)
                for (size_t count = 0; count <= 100; ++count) {
                    SCOPED_TRACE("kernel " + std::to_string(kernel) + ", pixel_bits " + std::to_string(pixel_bits) +
                                 ", " + std::to_string(count) + " samples at offset " + std::to_string(offset));
                    std::vector<uint8_t> in(2 * count + 8), out(count + 8, 0xA5);
                    for (size_t i = 0; i < count; ++i) {
                        in[offset + 2 * i] = static_cast<uint8_t>(samples[i]);
                        in[offset + 2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
                    }
                    reduce_to_bytes(static_cast<sample_kernel>(kernel), in.data() + offset, out.data() + offset, count,
                                    shift);
                    for (size_t i = 0; i < count; ++i)
                        ASSERT_EQ(out[offset + i], frame_reference::reduce(samples[i], pixel_bits)) << "sample " << i;
                    for (size_t i = 0; i < offset; ++i)
                        ASSERT_EQ(out[i], 0xA5) << "written before the run";
                    for (size_t i = offset + count; i < out.size(); ++i)
                        ASSERT_EQ(out[i], 0xA5) << "written past the run";
                }
        }
}

} // namespace
