/*
 * The conversion kernels, each forced in turn, against what each step
 * means: every step, every shift the forms use, every run length up to
 * several of the widest vectors (so every body and every tail), and inputs
 * and outputs at every alignment; and the exchange of a frame's rows.  A
 * kernel this processor cannot run is skipped with a message.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame_reference.h"
#include "reader/sample_convert.h"

namespace {

struct step_case {
    sample_step step;
    const char *name;
    bool exchange;
};

const step_case steps[] = {
    {SAMPLE_REDUCE, "reduce", false},
    {SAMPLE_WIDEN, "widen", false},
    {SAMPLE_EXCHANGE_8, "exchange 8", true},
    {SAMPLE_EXCHANGE_16, "exchange 16", true},
    {SAMPLE_REDUCE_EXCHANGE, "reduce and exchange", true},
    {SAMPLE_WIDEN_EXCHANGE, "widen and exchange", true},
    {SAMPLE_COPY, "copy", false},
};

/* What a step gives for sample i of a run: the sample it takes and what it makes of it. */
void expect_run(const step_case &s, const std::vector<uint16_t> &samples, size_t count, int32_t bits,
                const uint8_t *out)
{
    const int out_bytes = sample_step_out_bytes(s.step);
    for (size_t i = 0; i < count; ++i) {
        const size_t from = s.exchange ? i - i % 3 + (2 - i % 3) : i;
        const uint16_t v = samples[from];
        unsigned want;
        if ((s.step == SAMPLE_REDUCE || s.step == SAMPLE_REDUCE_EXCHANGE) && bits == 9)
            want = v >> 1 < 255 ? v >> 1 : 255; /* two-byte samples of an unlisted bit count */
        else if (s.step == SAMPLE_REDUCE || s.step == SAMPLE_REDUCE_EXCHANGE)
            want = frame_reference::reduce(v, bits);
        else if (sample_step_in_bytes(s.step) == 2)
            want = v;
        else
            want = v & 0xFFu;
        const unsigned got = out_bytes == 2 ? static_cast<unsigned>(out[2 * i] | out[2 * i + 1] << 8) : out[i];
        ASSERT_EQ(got, want) << "sample " << i;
    }
}

class SampleConvert : public ::testing::TestWithParam<sample_kernel> {};

TEST_P(SampleConvert, EveryStepMatchesItsMeaning)
{
    const sample_kernel kernel = GetParam();
    if (kernel > sample_kernel_for_this_processor())
        GTEST_SKIP() << "this processor cannot run the " << sample_kernel_name(kernel) << " kernel";
    std::mt19937 rng(7);
    /* Values around each saturation point, and anything else. */
    std::vector<uint16_t> samples(700);
    const uint16_t edges[] = {0,    1,    255,  256,  1019,  1021,  1022,  1023,
                              1024, 4094, 4095, 4096, 16382, 16383, 16384, 65535};
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = i % 3 ? static_cast<uint16_t>(rng()) : edges[i % (sizeof edges / sizeof edges[0])];
    for (const step_case &s : steps) {
        const int in_bytes = sample_step_in_bytes(s.step), out_bytes = sample_step_out_bytes(s.step);
        const bool reduces = s.step == SAMPLE_REDUCE || s.step == SAMPLE_REDUCE_EXCHANGE;
        for (int32_t bits : reduces ? std::vector<int32_t>{9, 10, 12, 14, 16} : std::vector<int32_t>{8}) {
            for (size_t offset = 0; offset < 3; ++offset)
                for (size_t count = 0; count <= 600; count += s.exchange ? 3 : 1) {
                    SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(bits) + " bits, " + std::to_string(count) +
                                 " samples at offset " + std::to_string(offset));
                    /* Exactly the run's bytes, so a sanitizer sees a kernel read past it. */
                    std::vector<uint8_t> in(offset + static_cast<size_t>(in_bytes) * count);
                    std::vector<uint8_t> out(static_cast<size_t>(out_bytes) * count + 8, 0xA5);
                    for (size_t i = 0; i < count; ++i) {
                        in[offset + static_cast<size_t>(in_bytes) * i] = static_cast<uint8_t>(samples[i]);
                        if (in_bytes == 2)
                            in[offset + 2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
                    }
                    convert_samples(kernel, s.step, in.data() + offset, out.data() + offset, count, bits - 8);
                    expect_run(s, samples, count, bits, out.data() + offset);
                    for (size_t i = 0; i < offset; ++i)
                        ASSERT_EQ(out[i], 0xA5) << "written before the run";
                    for (size_t i = offset + static_cast<size_t>(out_bytes) * count; i < out.size(); ++i)
                        ASSERT_EQ(out[i], 0xA5) << "written past the run";
                }
        }
    }
}

/*
 * A frame's rows exchanged top for bottom in place: every row width up to
 * several of the widest steps (every body and tail), wide rows, odd and
 * even row counts (the middle row stays), at every alignment; nothing
 * written outside the frame.
 */
TEST_P(SampleConvert, RowsExchangeTopForBottom)
{
    const sample_kernel kernel = GetParam();
    if (kernel > sample_kernel_for_this_processor())
        GTEST_SKIP() << "this processor cannot run the " << sample_kernel_name(kernel) << " kernel";
    std::mt19937 rng(11);
    std::vector<size_t> widths;
    for (size_t w = 0; w <= 200; ++w)
        widths.push_back(w);
    for (size_t w : {640, 1001, 2048})
        widths.push_back(w);
    for (size_t width : widths)
        for (size_t rows : {0, 1, 2, 3, 6, 7})
            for (size_t offset = 0; offset < 3; ++offset) {
                SCOPED_TRACE(std::to_string(rows) + " rows of " + std::to_string(width) + " bytes at offset " +
                             std::to_string(offset));
                const size_t bytes = width * rows;
                std::vector<uint8_t> frame(offset + bytes + 8);
                for (uint8_t &b : frame)
                    b = static_cast<uint8_t>(rng());
                const std::vector<uint8_t> before = frame;
                exchange_rows(kernel, frame.data() + offset, width, rows);
                for (size_t r = 0; r < rows; ++r)
                    for (size_t x = 0; x < width; ++x)
                        ASSERT_EQ(frame[offset + r * width + x], before[offset + (rows - 1 - r) * width + x])
                            << "row " << r << ", byte " << x;
                for (size_t i = 0; i < offset; ++i)
                    ASSERT_EQ(frame[i], before[i]) << "written before the frame";
                for (size_t i = offset + bytes; i < frame.size(); ++i)
                    ASSERT_EQ(frame[i], before[i]) << "written past the frame";
            }
}

std::string kernel_test_name(const ::testing::TestParamInfo<sample_kernel> &kernel)
{
    return sample_kernel_name(kernel.param);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SampleConvert,
                         ::testing::Values(SAMPLE_KERNEL_PORTABLE, SAMPLE_KERNEL_SSE2, SAMPLE_KERNEL_AVX2,
                                           SAMPLE_KERNEL_AVX512),
                         kernel_test_name);

} // namespace
