/*
 * Movies for the tests of `hix view`, with the samples they hold:
 *   hix_view_fixture KIND WxH FRAMES MOVIE.cine SAMPLES.raw
 * writes the movie with the test writer and, independently of the reader,
 * every frame's samples as the server sends them (rows top first, samples
 * in stored order, two-byte samples little-endian), frames one after
 * another.  It prints the movie's layout as one line of JSON.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "movie_writer.h"
#include "sample_pattern.h"

namespace mw = movie_writer;

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: hix_view_fixture KIND WxH FRAMES MOVIE.cine SAMPLES.raw\n");
        return 2;
    }
    const mw::stored_kind *kind = mw::find_kind(argv[1]);
    int width = 0, height = 0;
    if (!kind || std::sscanf(argv[2], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "hix_view_fixture: bad kind or size\n");
        return 2;
    }
    mw::params p(*kind);
    p.width = width;
    p.height = height;
    p.frame_count = static_cast<uint32_t>(std::atoi(argv[3]));
    p.first_image_number = -5;
    p.trigger_seconds = 1766000000u;
    p.trigger_fraction = 1u << 31;
    p.frame_rate = 2500;
    const int bits = tool::kind_sample_bits(*kind);
    const uint32_t mask = (1u << bits) - 1;
    /* Noise over all the significant bits, with the top value and 0 at fixed places. */
    const mw::sample_fn sample = [&](uint32_t f, int32_t row, int32_t x, int c) {
        if (row == 0 && x == 0)
            return static_cast<uint16_t>(mask);
        if (row == 0 && x == 1)
            return static_cast<uint16_t>(0);
        uint32_t h = (f + 1) * 0x9E3779B1u ^ static_cast<uint32_t>(row) * 0x85EBCA77u ^
                     static_cast<uint32_t>(x) * 0xC2B2AE3Du ^ static_cast<uint32_t>(c) * 0x27D4EB2Fu;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 13;
        return static_cast<uint16_t>(h & mask);
    };
    const mw::movie m = mw::build(p, sample);
    if (!mw::write_file(argv[4], m)) {
        std::perror(argv[4]);
        return 1;
    }
    const int spp = mw::samples_per_pixel(p.bit_count), sbytes = mw::sample_bytes(p.bit_count);
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(p.frame_count) * static_cast<size_t>(width * height * spp * sbytes));
    for (uint32_t f = 0; f < p.frame_count; ++f)
        for (int32_t row = 0; row < height; ++row)
            for (int32_t x = 0; x < width; ++x)
                for (int c = 0; c < spp; ++c) {
                    uint16_t v = sample(f, row, x, c);
                    raw.push_back(static_cast<uint8_t>(v));
                    if (sbytes == 2)
                        raw.push_back(static_cast<uint8_t>(v >> 8));
                }
    if (!mw::write_file(argv[5], raw)) {
        std::perror(argv[5]);
        return 1;
    }
    std::printf("{\"bits\":%d,\"channels\":%d,\"sample_bytes\":%d,\"frame_bytes\":%lld,\"file_bytes\":%llu,"
                "\"first_image_number\":%d,\"frame_offsets\":[",
                bits, spp, sbytes, static_cast<long long>(width) * height * spp * sbytes,
                static_cast<unsigned long long>(m.size()), p.first_image_number);
    for (size_t i = 0; i < m.frame_offsets.size(); ++i)
        std::printf("%s%llu", i ? "," : "", static_cast<unsigned long long>(m.frame_offsets[i]));
    std::printf("]}\n");
    return 0;
}
