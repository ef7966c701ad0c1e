/*
 * Thumbnails for the contact sheet: a box filter from a picture to a tile
 * of means, the tile's levels mapped to 8 bits, frame numbers in a small
 * built-in digit font, and the cross drawn over a damaged frame's tile.
 */
#ifndef HIX_TOOL_THUMBNAIL_H
#define HIX_TOOL_THUMBNAIL_H

#include <cstdint>
#include <vector>

#include "output/picture.h"

namespace tool {

/* A thumbnail: each pixel the mean of the picture's pixels it covers, in the picture's units. */
struct thumbnail {
    uint32_t width = 0, height = 0;
    int channels = 1;
    std::vector<float> means;
};

/* The size of a thumbnail of a width x height frame that fits in box x box, never enlarged. */
void thumbnail_size(int32_t width, int32_t height, uint32_t box, uint32_t &tw, uint32_t &th);

/* Box filter: pic shrunk to tw x th. */
thumbnail box_filter(const picture &pic, uint32_t tw, uint32_t th);

/* The smallest and largest sample of pic, widening [lo, hi]. */
void sample_range(const picture &pic, uint32_t &lo, uint32_t &hi);

/* An 8-bit RGB image to draw on. */
struct canvas {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    canvas(uint32_t w, uint32_t h, uint8_t fill);
    void fill_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t colour[3]);
};

/*
 * Puts the thumbnail at (x, y), each value v mapped to (v - lo) * 255 /
 * (hi - lo), clamped: lo 0, hi 255 leaves 8-bit values as they are.
 */
void place(canvas &c, uint32_t x, uint32_t y, const thumbnail &t, double lo, double hi);

/* A damaged frame's tile: dark, crossed corner to corner in red. */
void draw_cross(canvas &c, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

/*
 * The five rows of a character three cells wide (each row's low three
 * bits, the left cell the highest): digits, "-+.:", "m" and "s"; any other
 * character is blank.
 */
const uint8_t *glyph_rows(char c);

/* Height of a label drawn at this scale. */
uint32_t label_height(uint32_t scale);

/* Writes number at (x, y) in digits 3 x 5 cells of scale pixels, cut at max_width. */
void draw_number(canvas &c, uint32_t x, uint32_t y, long long number, uint32_t scale, uint32_t max_width);

} // namespace tool

#endif
