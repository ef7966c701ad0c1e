/*
 * Works out, sample by sample, the bytes a reader should hand over for a movie built from given
 * writer parameters. The frame builder walks rows, pixels and samples, takes each value from a
 * callback and encodes it for the asked depth; the delivered and full frames are that same walk
 * with the depth fixed and no colour exchange. Helpers derive the significant bits, which select
 * the reduction to 8 bits, and the size functions predict the length of the result. No state is
 * kept between calls.
 */
#include "frame_reference.h"

#include <cstring>

namespace frame_reference {

// 0 gives the same 12 bits as 4096, and a value outside the list counts as the full 16 bits, even
// one between listed ranges such as 2048.
static int32_t sixteen_bit_range(uint32_t clr_important)
{
    switch (clr_important) {
    case 1024: return 10;
    case 0:
    case 4096: return 12;
    case 16384: return 14;
    default: return 16;
    }
}

int32_t pixel_bits(const mw::params &p)
{
    if (p.bit_count == 16)
        return sixteen_bit_range(p.clr_important);
    // Three samples of 12 significant bits make 36; with any other compression the stored count of
    // 48 stands.
    if (p.bit_count == 48 && p.compression == 0)
        return 36;
    return p.bit_count;
}

int32_t sample_bits(const mw::params &p)
{
    if (p.bit_count == 16)
        return sixteen_bit_range(p.clr_important);
    if (p.bit_count == 48)
        return p.compression == 0 ? 12 : 16;
    // Counts from 9 to 15 also end up here as 8, so frame_in_form takes bit_count itself for
    // those.
    return 8;
}

/* Written from the reduction table's own wording, not as a shift and a minimum. */
uint8_t reduce(uint16_t v, int32_t bits)
{
    // The limits keep values above the range from wrapping in the cast: at 10 bits, 1024 >> 2 is
    // 256, which would become 0. 36 shares the 12-bit rule because pixel_bits reports it for
    // uncompressed 48-bit pixels.
    switch (bits) {
    case 10: return v > 1022 ? 255 : static_cast<uint8_t>(v >> 2);
    case 12:
    case 36: return v > 4094 ? 255 : static_cast<uint8_t>(v >> 4);
    case 14: return v > 16382 ? 255 : static_cast<uint8_t>(v >> 6);
    default: return static_cast<uint8_t>(v >> 8); /* a range that stayed 16 bits */
    }
}

static size_t pixels(const mw::params &p)
{
    // Tested before the casts, since a negative size would turn into a huge size_t.
    if (p.width <= 0 || p.height <= 0)
        return 0;
    return static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
}

size_t delivered_frame_bytes(const mw::params &p)
{
    return pixels(p) * static_cast<size_t>(mw::delivered_pixel_bytes(p.bit_count, p.compression));
}

size_t full_frame_bytes(const mw::params &p)
{
    return pixels(p) * static_cast<size_t>(mw::samples_per_pixel(p.bit_count) * mw::sample_bytes(p.bit_count));
}

/*
 * Pixels of two bytes and an unlisted bit count (9 to 15) are one 16-bit
 * sample of that many significant bits to the forms, while the writer
 * writes them as two bytes, each a sample of its own.
 */
static bool one_wide_sample(const mw::params &p)
{
    return p.bit_count > 8 && p.bit_count < 16;
}

size_t frame_bytes(const mw::params &p, depth d)
{
    const size_t samples = one_wide_sample(p) ? 1 : static_cast<size_t>(mw::samples_per_pixel(p.bit_count));
    switch (d) {
    case depth::delivered: return delivered_frame_bytes(p);
    case depth::full: return full_frame_bytes(p);
    case depth::eight: return pixels(p) * samples;
    case depth::sixteen: return pixels(p) * samples * 2;
    }
    return 0;
}

static void put_host16(std::vector<uint8_t> &out, uint16_t v)
{
    uint8_t host[2];
    // Copying the object's bytes gives the machine's own order: 0x0102 becomes 02 01 on a
    // little-endian host.
    std::memcpy(host, &v, sizeof v);
    out.insert(out.end(), host, host + 2);
}

std::vector<uint8_t> frame_in_form(const mw::params &p, uint32_t f, depth d, bool rgb, const mw::sample_fn &sample)
{
    std::vector<uint8_t> out;
    out.reserve(frame_bytes(p, d));
    const bool joined = one_wide_sample(p);
    const int spp = joined ? 1 : mw::samples_per_pixel(p.bit_count);
    const bool wide = joined || mw::sample_bytes(p.bit_count) == 2;
    const int32_t bits = joined ? p.bit_count : sample_bits(p);
    const bool reduced = p.bit_count == 16 || (p.bit_count == 48 && p.compression == 0);
    // Index 2 - c swaps samples 0 and 2 and leaves 1 in place; pixels without three samples ignore
    // rgb.
    const bool exchange = rgb && spp == 3;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < spp; ++c) {
                // Sample 0 is the low byte and sample 1 the high one, so 0x34 and 0x02 join to
                // 0x0234.
                const uint16_t v = joined ? static_cast<uint16_t>((sample(f, y, x, 0) & 0xFF) |
                                                                  (sample(f, y, x, 1) & 0xFF) << 8)
                                          : sample(f, y, x, exchange ? 2 - c : c);
                const uint8_t byte = static_cast<uint8_t>(v);
                switch (d) {
                case depth::delivered:
                    if (reduced)
                        out.push_back(reduce(v, pixel_bits(p)));
                    else if (wide) { /* raw 48-bit, or two bytes of an unlisted count: as stored */
                        // Low byte first on every host, unlike the full and sixteen depths.
                        out.push_back(byte);
                        out.push_back(static_cast<uint8_t>(v >> 8));
                    } else
                        out.push_back(byte);
                    break;
                case depth::full:
                    if (wide)
                        put_host16(out, v);
                    else
                        out.push_back(byte);
                    break;
                case depth::eight:
                    if (!wide)
                        out.push_back(byte);
                    else if (bits == 10 || bits == 12 || bits == 14 || bits == 16)
                        out.push_back(reduce(v, bits));
                    else { /* an unlisted count: the same rule, a shift by the bits past 8 and a minimum */
                        // For 11 bits, 2047 >> 3 is 255, while an out-of-range 4095 gives 511 and
                        // is held to 255.
                        const unsigned r = static_cast<unsigned>(v) >> (bits - 8);
                        out.push_back(static_cast<uint8_t>(r < 255 ? r : 255));
                    }
                    break;
                case depth::sixteen: put_host16(out, wide ? v : byte); break;
                }
            }
    return out;
}

std::vector<uint8_t> delivered_frame(const mw::params &p, uint32_t f, const mw::sample_fn &sample)
{
    return frame_in_form(p, f, depth::delivered, false, sample);
}

std::vector<uint8_t> full_frame(const mw::params &p, uint32_t f, const mw::sample_fn &sample)
{
    return frame_in_form(p, f, depth::full, false, sample);
}

} // namespace frame_reference
