/*
 * Links the user's chosen form to the reader: it picks how frames are read, tells why a movie
 * cannot be written, and wraps each frame read as a picture.
 */
#include "picture.h"

#include <utility>

#include "tool_support.h"

namespace tool {

reader_form reader_form_for(const picture_form &form)
{
    return {form.depth == 16 ? READER_DEPTH_16 : READER_DEPTH_8, form.rgb ? READER_RGB : READER_KEEP_ORDER};
}

std::string form_problem(const reader_properties &p, const picture_form &)
{
    if (p.width <= 0 || p.height <= 0)
        return "its frames hold no pixels (" + std::to_string(p.width) + " x " + std::to_string(p.height) + ")";
    if (p.order == READER_STORED_BYTES)
        return "its pixels (" + std::to_string(p.out_pixel_bytes) + " bytes each, kept as stored) have no image form";
    return "";
}

void make_picture(const reader_properties &p, const picture_form &form, std::vector<uint8_t> &frame, picture &pic)
{
    // The casts rely on form_problem() having refused sizes of zero or less.
    pic.width = static_cast<uint32_t>(p.width);
    pic.height = static_cast<uint32_t>(p.height);
    pic.channels = p.samples == 3 ? 3 : 1;
    pic.bits = form.depth == 16 ? 16 : 8;
    // Samples read at depth 8 are already reduced, so all 8 bits count.
    pic.significant_bits = form.depth == 16 ? p.sample_bits : 8;
    pic.samples = std::move(frame);
}

} // namespace tool
