/*
 * Computes the samples of a synthetic movie one at a time, purely from the frame, position and
 * channel, so the same arguments give the same value in whatever order they are asked for. The
 * plain pattern_sample makes gradients and a disc; the overload with a look scales that result,
 * lifts it and adds hashed noise.
 */
#include "sample_pattern.h"

#include <algorithm>
#include <cmath>

namespace tool {

int kind_sample_bits(const movie_writer::stored_kind &kind)
{
    if (kind.bit_count == 16) {
        // For 16-bit samples clr_important tells the number of levels: 1024 is 2^10, hence 10
        // bits. Zero counts as 12 bits, and an unlisted value as the full 16.
        switch (kind.clr_important) {
        case 1024: return 10;
        case 0:
        case 4096: return 12;
        case 16384: return 14;
        default: return 16;
        }
    }
    if (kind.bit_count == 48)
        return kind.compression == 0 ? 12 : 16;
    return 8;
}

uint16_t pattern_sample(const movie_writer::params &p, int bits, uint32_t f, int32_t y, int32_t x, int c)
{
    const double w = p.width, h = p.height;
    const double phase = static_cast<double>(f) / std::max<uint32_t>(p.frame_count, 1);
    double v;
    switch (c) {
    // fmod wraps the moving gradient back below 1, so v stays within the range scaled at the end.
    case 0: v = std::fmod(x / w + phase, 1.0); break;
    case 1: v = y / h; break;
    default: v = std::fmod((x + y) / (w + h) + 2 * phase, 1.0); break;
    }
    // The centre starts on the left edge and moves right by w / frame_count a frame. A 640 x 480
    // frame gets a radius of 80; the minimum of 2 keeps the disc visible in tiny frames.
    const double cx = phase * w, cy = h / 2, r = std::max(2.0, std::min(w, h) / 6);
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
        v = 1.0;
    return static_cast<uint16_t>(std::lround(v * ((1 << bits) - 1)));
}

namespace {
/* A hash of (f, y, x, c), its four bytes' sum near Gaussian: mean 510, standard deviation about 147.2. */
int bytes_sum(uint32_t f, int32_t y, int32_t x, int c)
{
    // Unsigned arithmetic wraps by definition, so the hash is the same on every platform.
    uint32_t h = f * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u ^ static_cast<uint32_t>(x) * 0xC2B2AE3Du ^
                 static_cast<uint32_t>(c) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return static_cast<int>((h & 255) + (h >> 8 & 255) + (h >> 16 & 255) + (h >> 24));
}
} // namespace

uint16_t pattern_sample(const movie_writer::params &p, int bits, uint32_t f, int32_t y, int32_t x, int c,
                        const pattern_look &look)
{
    if (look.dim_percent >= 100 && look.noise == 0)
        return pattern_sample(p, bits, f, y, x, c);
    const double top = (1 << bits) - 1;
    /* The uniform bytes' sum has variance 4 * (256^2 - 1) / 12. */
    const double sigma_of_sum = std::sqrt(4.0 * (256.0 * 256.0 - 1) / 12.0);
    // At 12 bits, dim_percent 50 and noise 10, a full-scale sample becomes 4095 * 0.5 + 30 =
    // 2077.5 before the noise is added.
    double v = pattern_sample(p, bits, f, y, x, c) * look.dim_percent / 100.0 + 3.0 * look.noise;
    if (look.noise > 0)
        v += (bytes_sum(f, y, x, c) - 510) / sigma_of_sum * look.noise;
    return static_cast<uint16_t>(std::lround(std::min(top, std::max(0.0, v))));
}

} // namespace tool
