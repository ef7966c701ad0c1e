#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>


namespace test_support {

temp_file::temp_file(const std::string &stem)
{
    static std::atomic<int> serial{0};
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = t ? std::string(t->test_suite_name()) + "." + t->name() : "hix";
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.')
            c = '_';
    path_ = ::testing::TempDir() + "hix-" + name + "-" + std::to_string(serial++) + "-" + stem;
    std::remove(path_.c_str());
}

temp_file::~temp_file()
{
    std::remove(path_.c_str());
}

movie_file::movie_file(const mw::params &p, const mw::sample_fn &sample) : movie_file(mw::build(p, sample))
{
}

movie_file::movie_file(const mw::movie &m) : temp_file("movie.cine")
{
    EXPECT_TRUE(mw::write_file(path(), m)) << path();
}

movie_file::movie_file(const std::vector<uint8_t> &bytes) : temp_file("movie.cine")
{
    EXPECT_TRUE(mw::write_file(path(), bytes)) << path();
}

int get_info(const char *path, movie_info &o)
{
    return hix_info(path, &o.width, &o.height, &o.pixel_bits, &o.display_bits, &o.out_pixel_bytes,
                    &o.compression, &o.frame_count, &o.frame_rate, &o.saturation, &o.gamma,
                    &o.brightness, &o.contrast);
}

/* The delivered byte for a 16-bit sample, written from the reduction table's own wording. */
static uint8_t reduce_by_table(uint16_t v, int pixel_bits)
{
    switch (pixel_bits) {
    case 10: return v > 1022 ? 255 : static_cast<uint8_t>(v >> 2);
    case 12: return v > 4094 ? 255 : static_cast<uint8_t>(v >> 4);
    case 14: return v > 16382 ? 255 : static_cast<uint8_t>(v >> 6);
    default: return static_cast<uint8_t>(v >> 8); /* a range that stayed 16 bits */
    }
}

static int gray16_bits(uint32_t clr_important)
{
    switch (clr_important) {
    case 1024: return 10;
    case 0:
    case 4096: return 12;
    case 16384: return 14;
    default: return 16;
    }
}

size_t frame_bytes(const mw::params &p)
{
    if (p.width <= 0 || p.height <= 0)
        return 0;
    return static_cast<size_t>(p.width) * static_cast<size_t>(p.height) *
           static_cast<size_t>(mw::delivered_pixel_bytes(p.bit_count, p.compression));
}

std::vector<uint8_t> expected_frame(const mw::params &p, uint32_t f, const mw::sample_fn &sample)
{
    std::vector<uint8_t> out;
    out.reserve(frame_bytes(p));
    const int spp = mw::samples_per_pixel(p.bit_count);
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < spp; ++c) {
                uint16_t v = sample(f, y, x, c);
                if (p.bit_count == 16)
                    out.push_back(reduce_by_table(v, gray16_bits(p.clr_important)));
                else if (p.bit_count == 48 && p.compression == 0)
                    out.push_back(reduce_by_table(v, 12));
                else if (p.bit_count == 48) {
                    out.push_back(static_cast<uint8_t>(v));
                    out.push_back(static_cast<uint8_t>(v >> 8));
                } else
                    out.push_back(static_cast<uint8_t>(v));
            }
    return out;
}

bool resize_file(const std::string &path, uint64_t size)
{
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}

std::vector<uint8_t> gray_ramp()
{
    std::vector<uint8_t> ramp(768);
    for (int i = 0; i < 256; ++i)
        ramp[3 * i] = ramp[3 * i + 1] = ramp[3 * i + 2] = static_cast<uint8_t>(i);
    return ramp;
}

} // namespace test_support
