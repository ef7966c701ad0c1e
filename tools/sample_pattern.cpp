#include "sample_pattern.h"

#include <algorithm>
#include <cmath>

namespace tool {

int kind_sample_bits(const movie_writer::stored_kind &kind)
{
    if (kind.bit_count == 16) {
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
    case 0: v = std::fmod(x / w + phase, 1.0); break;
    case 1: v = y / h; break;
    default: v = std::fmod((x + y) / (w + h) + 2 * phase, 1.0); break;
    }
    const double cx = phase * w, cy = h / 2, r = std::max(2.0, std::min(w, h) / 6);
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
        v = 1.0;
    return static_cast<uint16_t>(std::lround(v * ((1 << bits) - 1)));
}

} // namespace tool
