/*
 * Turns raw frames into 8-bit pictures in two passes that share one crop and sample layout. For
 * automatic levels, a first pass adds up a histogram over the frames, from which a black and a
 * white value are picked. Those, or the bit depth alone, give a lookup table that the frame shape
 * points to without owning, so the table must outlive its use. The second pass sends each cropped
 * sample through that table, then averages and pads. Labels are drawn last, straight into the
 * finished 8-bit pixels.
 */
#include "output/video_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "output/thumbnail.h"

namespace tool {

// Walks the running sum once, both loops sharing k and sum. With 10000 samples, 4 at value 0, 9000
// at 20 and 996 at 200, the limits are 10 and 9990: the sum passes 10 at value 20 (black) and
// reaches 9990 at 200 (white). With nothing counted, black stays 0 and white the top value.
void auto_levels(const value_counts &c, uint32_t &black, uint32_t &white)
{
    /* The viewer's rule: black the first value past 0.1 % of the samples, white the first at 99.9 %. */
    const double lo = static_cast<double>(c.total) * 0.001, hi = static_cast<double>(c.total) * 0.999;
    const size_t n = c.counts.size();
    double sum = 0;
    size_t k = 0;
    black = 0;
    white = static_cast<uint32_t>(n - 1);
    for (; k < n; ++k) {
        sum += static_cast<double>(c.counts[k]);
        if (sum > lo) {
            black = static_cast<uint32_t>(k);
            break;
        }
    }
    // Starts at the black value itself, whose count is already in sum; hence each step adds the
    // count of k + 1, not of k.
    for (; k < n; ++k) {
        if (sum >= hi) {
            white = static_cast<uint32_t>(k);
            break;
        }
        sum += k + 1 < n ? static_cast<double>(c.counts[k + 1]) : 0.0;
    }
    // One value may hold nearly all samples and meet both limits. White can then be one past the
    // table's last index, which black_white_levels() accepts.
    if (white <= black)
        white = black + 1;
}

std::vector<uint8_t> full_levels(int bits, int sample_bytes)
{
    const size_t size = sample_bytes == 2 ? 65536 : 256;
    // 12 bits shift by 4, so 4095 becomes 255, and stored values beyond the significant bits are
    // held at 255. Depths of 8 bits or fewer are not shifted.
    const int shift = std::max(0, bits - 8);
    std::vector<uint8_t> t(size);
    for (size_t v = 0; v < size; ++v)
        t[v] = static_cast<uint8_t>(std::min<size_t>(255, v >> shift));
    return t;
}

std::vector<uint8_t> black_white_levels(uint32_t black, uint32_t white, int sample_bytes)
{
    const size_t size = sample_bytes == 2 ? 65536 : 256;
    // Keeps the divisor below at least 1. With black 100 and white 300, value 200 gives 127.5,
    // rounded to 128.
    white = std::max(white, black + 1);
    std::vector<uint8_t> t(size);
    for (size_t v = 0; v < size; ++v)
        t[v] = v <= black ? 0
               : v >= white
                   ? 255
                   : static_cast<uint8_t>(std::lround(static_cast<double>(v - black) * 255.0 / (white - black)));
    return t;
}

// Adds to what c already holds, so one histogram can span many frames, with all channels counted
// together. The caller sizes c.counts beforehand, as a stored value is used directly as its index.
void count_values(const frame_shape &s, const std::vector<uint8_t> &frame, value_counts &c)
{
    const size_t ch = static_cast<size_t>(s.channels), row_samples = size_t{s.crop.width} * ch;
    for (uint32_t y = 0; y < s.crop.height; ++y) {
        // Counted in samples, not bytes: a crop at x 10, y 2 of a 100 pixel wide RGB frame starts
        // at sample 630, which is byte 1260 when samples take two bytes.
        const size_t at = (size_t{s.crop.y + y} * s.frame_width + s.crop.x) * ch;
        if (s.sample_bytes == 2) {
            const uint8_t *p = frame.data() + 2 * at;
            for (size_t i = 0; i < row_samples; ++i) {
                uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                ++c.counts[v];
            }
        } else {
            const uint8_t *p = frame.data() + at;
            for (size_t i = 0; i < row_samples; ++i)
                ++c.counts[p[i]];
        }
    }
    c.total += uint64_t{s.crop.height} * row_samples;
}

namespace {
/* The crop, through the level table, into dst of crop.width * channels bytes a row. */
void level_crop(const frame_shape &s, const std::vector<uint8_t> &frame, uint8_t *dst, size_t dst_row)
{
    const size_t ch = static_cast<size_t>(s.channels), row_samples = size_t{s.crop.width} * ch;
    const uint8_t *lut = s.levels;
    for (uint32_t y = 0; y < s.crop.height; ++y) {
        const size_t at = (size_t{s.crop.y + y} * s.frame_width + s.crop.x) * ch;
        uint8_t *d = dst + y * dst_row;
        if (s.sample_bytes == 2) {
            const uint8_t *p = frame.data() + 2 * at;
            for (size_t i = 0; i < row_samples; ++i) {
                uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                d[i] = lut[v];
            }
        } else {
            const uint8_t *p = frame.data() + at;
            for (size_t i = 0; i < row_samples; ++i)
                d[i] = lut[p[i]];
        }
    }
}

/* Area averaging from sw x sh to dw x dh (no larger), each output pixel the rounded mean of those it covers. */
void shrink(const uint8_t *src, uint32_t sw, uint32_t sh, uint8_t *dst, size_t dst_row, uint32_t dw, uint32_t dh,
            size_t ch)
{
    // Column spans are worked out once for all rows. Shrinking 5 columns to 2 gives spans 0 to 2
    // and 2 to 5, ends excluded, so they meet without gap or overlap.
    std::vector<uint32_t> x0(dw), x1(dw), sums(size_t{dw} * ch);
    for (uint32_t x = 0; x < dw; ++x) {
        x0[x] = static_cast<uint32_t>(uint64_t{x} * sw / dw);
        x1[x] = std::max(x0[x] + 1, static_cast<uint32_t>(uint64_t{x + 1} * sw / dw));
    }
    for (uint32_t y = 0; y < dh; ++y) {
        const uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * sh / dh);
        const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * sh / dh));
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint32_t sy = y0; sy < y1; ++sy) {
            const uint8_t *row = src + size_t{sy} * sw * ch;
            for (uint32_t x = 0; x < dw; ++x)
                for (uint32_t sx = x0[x]; sx < x1[x]; ++sx)
                    for (size_t c = 0; c < ch; ++c)
                        sums[x * ch + c] += row[sx * ch + c];
        }
        uint8_t *d = dst + y * dst_row;
        for (uint32_t x = 0; x < dw; ++x) {
            // Spans hold at least one pixel, so n is never 0; adding n / 2 rounds to nearest, as a
            // sum of 7 over 4 pixels gives 2.
            const uint32_t n = (y1 - y0) * (x1[x] - x0[x]);
            for (size_t c = 0; c < ch; ++c)
                d[x * ch + c] = static_cast<uint8_t>((sums[x * ch + c] + n / 2) / n);
        }
    }
}
} // namespace

void shape_frame(const frame_shape &s, const std::vector<uint8_t> &frame, std::vector<uint8_t> &work,
                 std::vector<uint8_t> &out)
{
    const size_t ch = static_cast<size_t>(s.channels);
    const size_t out_row = size_t{s.out_width} * ch;
    out.resize(out_row * s.out_height);
    const bool scaled = s.scaled_width != s.crop.width || s.scaled_height != s.crop.height;
    if (scaled) {
        work.resize(size_t{s.crop.width} * ch * s.crop.height);
        // Levels come before averaging, so shrink() needs to handle only 8-bit samples.
        level_crop(s, frame, work.data(), size_t{s.crop.width} * ch);
        shrink(work.data(), s.crop.width, s.crop.height, out.data(), out_row, s.scaled_width, s.scaled_height, ch);
    } else {
        level_crop(s, frame, out.data(), out_row);
    }
    /* Padding repeats the last column and the last row, so no edge of another colour appears. */
    const size_t row = size_t{s.scaled_width} * ch;
    // Columns are padded before rows, so that the last row, copied downwards, already has its
    // right-hand padding. The scaled size must be at least one pixel each way and no larger than
    // the output.
    for (uint32_t y = 0; y < s.scaled_height && s.out_width > s.scaled_width; ++y) {
        uint8_t *d = out.data() + y * out_row;
        for (uint32_t x = s.scaled_width; x < s.out_width; ++x)
            std::memcpy(d + x * ch, d + row - ch, ch);
    }
    for (uint32_t y = s.scaled_height; y < s.out_height; ++y)
        std::memcpy(out.data() + y * out_row, out.data() + (s.scaled_height - 1) * out_row, out_row);
}

uint32_t label_scale(uint32_t height)
{
    // Heights under 100 give 1, 100 to 239 give 2, and 1080 gives 13.
    return std::max<uint32_t>(height >= 100 ? 2 : 1, height / 80);
}

void draw_label(std::vector<uint8_t> &frame, uint32_t width, uint32_t height, int channels,
                const std::vector<std::string> &lines, uint32_t scale)
{
    const size_t ch = static_cast<size_t>(channels);
    size_t longest = 0;
    for (const std::string &l : lines)
        longest = std::max(longest, l.size());
    // Also covers an empty list of lines, for which the box sizes below would go negative in
    // unsigned arithmetic.
    if (longest == 0)
        return;
    const uint32_t margin = scale, line_h = 7 * scale;
    const uint32_t box_w = std::min<uint64_t>(width, uint64_t{4 * scale} * longest - scale + 2 * margin);
    const uint32_t box_h = std::min<uint64_t>(height, uint64_t{line_h} * lines.size() - 2 * scale + 2 * margin);
    // Clips to the box, itself clipped to the frame, so long text cannot write outside the buffer.
    auto fill = [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t value) {
        for (uint32_t j = y; j < y + h && j < box_h; ++j)
            for (uint32_t i = x; i < x + w && i < box_w; ++i)
                std::memset(&frame[(size_t{j} * width + i) * ch], value, ch);
    };
    fill(0, 0, box_w, box_h, 16);
    for (size_t l = 0; l < lines.size(); ++l)
        for (size_t k = 0; k < lines[l].size(); ++k) {
            const uint8_t *rows = glyph_rows(lines[l][k]);
            const uint32_t left = margin + static_cast<uint32_t>(k) * 4 * scale;
            const uint32_t top = margin + static_cast<uint32_t>(l) * line_h;
            for (uint32_t r = 0; r < 5; ++r)
                for (uint32_t c = 0; c < 3; ++c)
                    if (rows[r] & (4 >> c))
                        fill(left + c * scale, top + r * scale, scale, scale, 235);
        }
}

std::string time_text(double seconds, double rate)
{
    /* Milliseconds, with decimals enough that one frame's time differs from the next. */
    int decimals = 0;
    if (rate > 0) {
        const double step_ms = 1000.0 / rate;
        // At 30000 frames a second the step is 0.033 ms and two decimals result. The small
        // tolerance stops a product just under 1 through rounding from adding another digit.
        while (decimals < 6 && step_ms * std::pow(10.0, decimals) < 1.0 - 1e-9)
            ++decimals;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%+.*f ms", decimals, seconds * 1000.0);
    return text;
}

} // namespace tool
