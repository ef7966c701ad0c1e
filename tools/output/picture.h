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
    int channels = 1;         /* 1 gray, 3 red, green, blue */
    int bits = 8;             /* 8 or 16 */
    int significant_bits = 8; /* of each sample: what PNG's sBIT says */
    std::vector<uint8_t> samples;

    size_t row_bytes() const { return size_t{width} * static_cast<size_t>(channels) * static_cast<size_t>(bits / 8); }
};

/* What the user asked for: the depth of the files and the order of colour samples in them. */
struct picture_form {
    int depth = 8;   /* 8 bits a sample, 16-bit samples reduced by their significant bits; or 16: the stored values */
    bool rgb = true; /* colour red, green, blue (the default), or blue, green, red as stored */
};

/* The reader's form to read frames in for this form. */
reader_form reader_form_for(const picture_form &form);

/*
 * Why frames of this movie cannot be written in this form ("" when they
 * can): no pixels, or pixels with no image form.
 */
std::string form_problem(const reader_properties &p, const picture_form &form);

/* Turns frame, read in reader_form_for(form), into pic; the frame's bytes are taken over. */
void make_picture(const reader_properties &p, const picture_form &form, std::vector<uint8_t> &frame, picture &pic);

} // namespace tool

#endif
