#include "picture.h"

#include <cstring>
#include <utility>

#include "tool_support.h"

namespace tool {

reader_depth read_depth(const picture_form &form)
{
    return form.depth == 16 ? READER_FULL_DEPTH : READER_AS_DELIVERED;
}

std::string form_problem(const reader_properties &p, const picture_form &)
{
    if (p.width <= 0 || p.height <= 0)
        return "its frames hold no pixels (" + std::to_string(p.width) + " x " + std::to_string(p.height) + ")";
    if (p.order == READER_ORDER_STORED)
        return "its pixels (" + std::to_string(p.out_pixel_bytes) + " bytes each, kept as stored) have no image form";
    return "";
}

void make_picture(const reader_properties &p, const picture_form &form, std::vector<uint8_t> &frame, picture &pic)
{
    pic.width = static_cast<uint32_t>(p.width);
    pic.height = static_cast<uint32_t>(p.height);
    pic.channels = p.samples == 3 ? 3 : 1;
    const size_t pixels = size_t{pic.width} * pic.height;
    /* Delivered frames carry 2-byte samples only where the library leaves them unreduced. */
    const bool wide_delivered = form.depth == 8 && static_cast<size_t>(p.out_pixel_bytes) == 2u * pic.channels;
    if (form.depth == 16 && p.sample_bytes == 1) {
        pic.bits = 16;
        pic.significant_bits = 8;
        const size_t count = pixels * static_cast<size_t>(pic.channels);
        pic.samples.resize(2 * count);
        for (size_t i = 0; i < count; ++i) {
            const uint16_t v = frame[i];
            std::memcpy(&pic.samples[2 * i], &v, 2);
        }
    } else if (form.depth == 16) {
        pic.bits = 16;
        pic.significant_bits = p.sample_bits;
        pic.samples = std::move(frame);
    } else if (wide_delivered) {
        /* Little-endian as stored; the high 8 of the significant bits. */
        pic.bits = 8;
        pic.significant_bits = 8;
        const int shift = p.sample_bits - 8;
        const size_t count = pixels * static_cast<size_t>(pic.channels);
        pic.samples.resize(count);
        for (size_t i = 0; i < count; ++i) {
            unsigned v = static_cast<unsigned>(frame[2 * i] | frame[2 * i + 1] << 8) >> shift;
            pic.samples[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
    } else {
        pic.bits = 8;
        pic.significant_bits = 8;
        pic.samples = std::move(frame);
    }
    if (pic.channels == 3 && form.rgb) {
        const size_t sample = static_cast<size_t>(pic.bits / 8), pixel = 3 * sample;
        uint8_t *s = pic.samples.data();
        for (size_t i = 0; i < pixels; ++i, s += pixel)
            for (size_t b = 0; b < sample; ++b)
                std::swap(s[b], s[2 * sample + b]);
    }
}

} // namespace tool
