/*
 * Settles how a movie's frames are to be read and labels the resulting bytes as a picture, without
 * converting a sample here. form_problem has to return an empty string first, because make_picture
 * takes every sample count other than 3 as gray. The frame given to make_picture must have been
 * read with read_form of the same form, or its bytes would not match the depth and colour order
 * the picture claims.
 */
#include "picture.h"

#include <utility>

#include "tool_support.h"

namespace tool {

bool parse_order(const std::string &order)
{
    if (order == "bgr")
        return true;
    if (order == "rgb")
        return false;
    throw usage_error("--order is bgr or rgb, not \"" + order + "\"");
}

reader_form read_form(const picture_form &form)
{
    /* Pixels stored red first are already in the order an image file holds. */
    return {form.depth == 16 ? READER_DEPTH_16 : READER_DEPTH_8,
            form.stored_bgr ? READER_RGB : READER_STORED_ORDER};
}

std::string form_problem(const reader_properties &p, const picture_form &form)
{
    if (p.width <= 0 || p.height <= 0)
        return "its frames hold no pixels (" + std::to_string(p.width) + " x " + std::to_string(p.height) + ")";
    if (p.order == READER_ORDER_STORED)
        return "its pixels (" + std::to_string(p.out_pixel_bytes) + " bytes each, kept as stored) have no image form";
    if (form.depth == 16 && p.sample_bytes == 1)
        return "its samples have 8 bits, so there is nothing to write at --depth 16; leave --depth at 8";
    return "";
}

void make_picture(const reader_properties &p, const picture_form &form, std::vector<uint8_t> &frame, picture &pic)
{
    pic.width = static_cast<uint32_t>(p.width);
    pic.height = static_cast<uint32_t>(p.height);
    pic.channels = p.samples == 3 ? 3 : 1;
    pic.bits = form.depth == 16 ? 16 : 8;
    // For 12-bit samples, depth 16 gives bits 16 and significant_bits 12, while depth 8 gives 8
    // for both.
    pic.significant_bits = form.depth == 16 ? p.sample_bits : 8;
    pic.samples = std::move(frame);
}

} // namespace tool
