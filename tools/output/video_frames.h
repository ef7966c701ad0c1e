/*
 * Frames made ready for a video: stored values at full depth mapped to 8
 * bits by levels (full range, a black and a white value, or the clip's own
 * 0.1 % and 99.9 % points, as the viewer's), cut to a rectangle, shrunk by
 * area averaging, padded by repeating the last column or row, and labelled
 * with the frame's number and its time from the trigger in the tool's own
 * digits.
 */
#ifndef HIX_TOOL_VIDEO_FRAMES_H
#define HIX_TOOL_VIDEO_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

/* Counts of every stored value over many frames, for the auto levels. */
struct value_counts {
    std::vector<uint64_t> counts; /* 256 or 65536 */
    uint64_t total = 0;
};

/* The values below which 0.1 % and 99.9 % of the counted samples lie, as the viewer finds them. */
void auto_levels(const value_counts &c, uint32_t &black, uint32_t &white);

/*
 * A table from stored value to 8 bits: full range (bits significant, as
 * the library delivers 8-bit samples), or black to white, clamped, with
 * white at least black + 1.
 */
std::vector<uint8_t> full_levels(int bits, int sample_bytes);
std::vector<uint8_t> black_white_levels(uint32_t black, uint32_t white, int sample_bytes);

/* A rectangle of a frame. */
struct crop_box {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

/* How a frame read at full depth becomes a video frame. */
struct frame_shape {
    uint32_t frame_width = 0, frame_height = 0; /* as read */
    int channels = 1, sample_bytes = 1;
    crop_box crop;                                /* within the frame */
    uint32_t scaled_width = 0, scaled_height = 0; /* the crop shrunk to (its own size: not shrunk) */
    uint32_t out_width = 0, out_height = 0;       /* the scaled frame padded to */
    const uint8_t *levels = nullptr;              /* the level table, 256 or 65536 entries */
};

/* Counts the crop's stored values of a frame read at full depth. */
void count_values(const frame_shape &s, const std::vector<uint8_t> &frame, value_counts &c);

/*
 * Makes the video frame: out_width x out_height pixels of channels bytes,
 * from a frame read at full depth.  work is kept from frame to frame.
 */
void shape_frame(const frame_shape &s, const std::vector<uint8_t> &frame, std::vector<uint8_t> &work,
                 std::vector<uint8_t> &out);

/*
 * Burns a label into the top left corner of a video frame: each line of
 * text in the tool's digits, light on a dark box, cells of scale pixels;
 * lines are cut where the frame ends.
 */
void draw_label(std::vector<uint8_t> &frame, uint32_t width, uint32_t height, int channels,
                const std::vector<std::string> &lines, uint32_t scale);

/* The cell size of a label for a frame this high: readable, and small beside the picture. */
uint32_t label_scale(uint32_t height);

/* "12.345 ms" for seconds, with as many decimals as tell apart frames rate a second apart. */
std::string time_text(double seconds, double rate);

} // namespace tool

#endif
