/*
 * Shrinks pictures to thumbnails and draws them, with crosses and numbers, on an RGB canvas.
 * thumbnail_size() picks the dimensions, box_filter() averages the source pixels into float means,
 * and place() maps those means to bytes between two limits, which sample_range() can supply.
 * Because the means keep the source's scale, the limits can be settled after the filtering.
 * Crosses and numbers are built from fill_rect(), which clips at the canvas edges.
 */
#include "thumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace tool {

void thumbnail_size(int32_t width, int32_t height, uint32_t box, uint32_t &tw, uint32_t &th)
{
    // The tighter side decides, and 1.0 keeps small pictures from being enlarged: 1920 x 1080 in a
    // box of 320 scales by 1/6 to 320 x 180. A very thin picture still gets one pixel each way.
    const double scale = std::min({1.0, static_cast<double>(box) / width, static_cast<double>(box) / height});
    tw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(width * scale)));
    th = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(height * scale)));
}

namespace {
inline uint32_t sample_at(const picture &pic, size_t i)
{
    if (pic.bits == 8)
        return pic.samples[i];
    // Copied out because the byte buffer promises no alignment for 16-bit values.
    uint16_t v;
    std::memcpy(&v, &pic.samples[2 * i], 2);
    return v;
}
} // namespace

thumbnail box_filter(const picture &pic, uint32_t tw, uint32_t th)
{
    thumbnail t;
    t.width = tw;
    t.height = th;
    t.channels = pic.channels;
    const size_t ch = static_cast<size_t>(pic.channels);
    t.means.assign(size_t{tw} * th * ch, 0.0f);
    // One output row of running sums, cleared for each row. Source rows are read in storage order
    // and added across the whole width before the sums are divided.
    std::vector<double> sums(size_t{tw} * ch);
    for (uint32_t y = 0; y < th; ++y) {
        const uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * pic.height / th);
        // Each band ends where the next begins, so no source row is lost or counted twice when
        // shrinking: 10 rows into 4 give 0-2, 2-5, 5-7 and 7-10, ends excluded. The max keeps a
        // band at least one row high when there are more output rows than source rows. The product
        // is 64-bit so that it cannot overflow.
        const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * pic.height / th));
        std::fill(sums.begin(), sums.end(), 0.0);
        for (uint32_t sy = y0; sy < y1; ++sy) {
            const size_t row = size_t{sy} * pic.width;
            for (uint32_t x = 0; x < tw; ++x) {
                const uint32_t x0 = static_cast<uint32_t>(uint64_t{x} * pic.width / tw);
                const uint32_t x1 = std::max(x0 + 1, static_cast<uint32_t>(uint64_t{x + 1} * pic.width / tw));
                for (uint32_t sx = x0; sx < x1; ++sx)
                    for (size_t c = 0; c < ch; ++c)
                        sums[x * ch + c] += sample_at(pic, (row + sx) * ch + c);
            }
        }
        for (uint32_t x = 0; x < tw; ++x) {
            const uint32_t x0 = static_cast<uint32_t>(uint64_t{x} * pic.width / tw);
            const uint32_t x1 = std::max(x0 + 1, static_cast<uint32_t>(uint64_t{x + 1} * pic.width / tw));
            // Bands differ in size, so the divisor is worked out for each output pixel.
            const double n = static_cast<double>(y1 - y0) * (x1 - x0);
            for (size_t c = 0; c < ch; ++c)
                t.means[(size_t{y} * tw + x) * ch + c] = static_cast<float>(sums[x * ch + c] / n);
        }
    }
    return t;
}

void sample_range(const picture &pic, uint32_t &lo, uint32_t &hi)
{
    // lo and hi are only widened, never reset, so the caller must set them first and may run
    // several pictures through for one common range.
    const size_t count = pic.samples.size() / static_cast<size_t>(pic.bits / 8);
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = sample_at(pic, i);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
}

canvas::canvas(uint32_t w, uint32_t h, uint8_t fill) : width(w), height(h), rgb(size_t{w} * h * 3, fill) {}

void canvas::fill_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t colour[3])
{
    for (uint32_t j = y; j < y + h && j < height; ++j)
        for (uint32_t i = x; i < x + w && i < width; ++i)
            std::memcpy(&rgb[(size_t{j} * width + i) * 3], colour, 3);
}

void place(canvas &c, uint32_t x, uint32_t y, const thumbnail &t, double lo, double hi)
{
    // A flat picture has hi equal to lo; a range of 1 avoids dividing by zero and makes it black.
    const double range = hi > lo ? hi - lo : 1.0;
    const size_t ch = static_cast<size_t>(t.channels);
    for (uint32_t j = 0; j < t.height; ++j)
        for (uint32_t i = 0; i < t.width; ++i) {
            // Nothing is clipped here, unlike in fill_rect(): the thumbnail must fit on the canvas
            // at x, y.
            uint8_t *d = &c.rgb[((size_t{y} + j) * c.width + x + i) * 3];
            for (size_t k = 0; k < 3; ++k) {
                // A gray thumbnail gives its one channel to all three colours. With lo 100 and hi
                // 300, a mean of 150 becomes 63.75 and is stored as 64. Means outside the limits
                // are clamped before the conversion to a byte.
                double v = (t.means[(size_t{j} * t.width + i) * ch + (ch == 3 ? k : 0)] - lo) * 255.0 / range;
                d[k] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
            }
        }
}

void draw_cross(canvas &c, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    static const uint8_t dark[3] = {48, 16, 16}, red[3] = {230, 40, 40};
    c.fill_rect(x, y, w, h, dark);
    const uint32_t thick = std::max<uint32_t>(1, std::min(w, h) / 24);
    // Stepping along the longer side moves each coordinate by at most one pixel a step, so the
    // strokes have no gaps.
    const uint32_t steps = std::max(w, h);
    for (uint32_t s = 0; s < steps; ++s) {
        uint32_t i = static_cast<uint32_t>(uint64_t{s} * w / steps), j = static_cast<uint32_t>(uint64_t{s} * h / steps);
        c.fill_rect(x + i, y + j, thick, thick, red);
        // The same stroke mirrored left to right, which makes the second diagonal.
        c.fill_rect(x + (w - 1 - i), y + j, thick, thick, red);
    }
}

namespace {
/* Digits 0 to 9, three cells wide and five high, a row a byte's low three bits. */
const uint8_t digit_rows[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
/* And the few other marks a label needs, in the same cells. */
const uint8_t minus_rows[5] = {0, 0, 7, 0, 0}, plus_rows[5] = {0, 2, 7, 2, 0}, point_rows[5] = {0, 0, 0, 0, 2},
              colon_rows[5] = {0, 2, 0, 2, 0}, space_rows[5] = {0, 0, 0, 0, 0}, m_rows[5] = {0, 0, 6, 7, 5},
              s_rows[5] = {0, 3, 4, 2, 6};
} // namespace

// A character without a glyph gets blank rows, never null, so a caller can always read five rows.
const uint8_t *glyph_rows(char c)
{
    if (c >= '0' && c <= '9')
        return digit_rows[c - '0'];
    switch (c) {
    case '-': return minus_rows;
    case '+': return plus_rows;
    case '.': return point_rows;
    case ':': return colon_rows;
    case 'm': return m_rows;
    case 's': return s_rows;
    default: return space_rows;
    }
}

uint32_t label_height(uint32_t scale)
{
    return 5 * scale;
}

void draw_number(canvas &c, uint32_t x, uint32_t y, long long number, uint32_t scale, uint32_t max_width)
{
    static const uint8_t ink[3] = {235, 235, 235};
    const std::string digits = std::to_string(number);
    for (size_t k = 0; k < digits.size(); ++k) {
        // Each glyph takes four cells, three of ink and one of gap. At scale 2 glyphs start at 0,
        // 8 and 16; with max_width 20 the third would end at 22, so drawing stops after two.
        const uint32_t left = static_cast<uint32_t>(k) * 4 * scale;
        if (left + 3 * scale > max_width)
            break;
        const uint8_t *rows = glyph_rows(digits[k]); /* '-': frames before the trigger */
        // Bit 4 is the leftmost cell and bit 1 the rightmost, so a row of 5 inks the two outer
        // cells.
        for (uint32_t row = 0; row < 5; ++row)
            for (uint32_t col = 0; col < 3; ++col)
                if (rows[row] & (4 >> col))
                    c.fill_rect(x + left + col * scale, y + row * scale, scale, scale, ink);
    }
}

} // namespace tool
