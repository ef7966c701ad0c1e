/*
 * A frame made ready for an image file: gray or RGB, 8 or 16 bits a
 * sample, 16-bit samples in host byte order, rows top first.
 */
#ifndef HIX_TOOL_PICTURE_H
#define HIX_TOOL_PICTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "reader/reader.h"

namespace tool {

struct picture {
    uint32_t width = 0, height = 0;
    int channels = 1;          /* 1 gray, 3 red, green, blue */
    int bits = 8;              /* 8 or 16 */
    int significant_bits = 8;  /* of each sample: what PNG's sBIT says */
    std::vector<uint8_t> samples;

    size_t row_bytes() const { return size_t{width} * static_cast<size_t>(channels) * static_cast<size_t>(bits / 8); }
};

/* What the user asked for: the depth of the files and how colour is stored. */
struct picture_form {
    int depth = 8;            /* 8: 8 bits a sample, 16-bit ones reduced; 16: the stored samples */
    bool stored_bgr = true;   /* colour samples stored blue, green, red (the default) or red, green, blue */
};

/* --order's value: true for bgr, false for rgb; throws usage_error for anything else. */
bool parse_order(const std::string &order);

/* The reader's form to read frames in for this form: colour comes out red first. */
reader_form read_form(const picture_form &form);

/*
 * Why frames of this movie cannot be written in this form ("" when they
 * can): no pixels, pixels with no image form, or 8-bit samples at depth 16.
 */
std::string form_problem(const reader_properties &p, const picture_form &form);

/* Turns frame, read in read_form(form), into pic; the frame's bytes are taken over. */
void make_picture(const reader_properties &p, const picture_form &form, std::vector<uint8_t> &frame, picture &pic);

} // namespace tool

#endif
