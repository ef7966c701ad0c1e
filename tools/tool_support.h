/*
 * What the hix tool's commands share: a movie's properties read through the
 * public interface, frames turned into images, numbers parsed with range
 * checks, output patterns, and output files that appear whole or not at all.
 */
#ifndef HIX_TOOL_SUPPORT_H
#define HIX_TOOL_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "png_out.h"

namespace tool {

/* The twelve values hix_info reports, under its names. */
struct movie_props {
    std::string path;
    int32_t width = 0, height = 0, pixel_bits = 0, display_bits = 0, out_pixel_bytes = 0, compression = 0,
            frame_count = 0, frame_rate = 0, saturation = 0, gamma = 0, brightness = 0, contrast = 0;
};

/* Reads the properties; on failure says why in terms a user can act on. */
bool load_props(const std::string &path, movie_props &props, std::string &why);

/* Bytes of one delivered frame, 0 when frames hold no pixels. */
int64_t frame_bytes(const movie_props &p);

/* "12-bit gray delivered as 8-bit", "raw colour mosaic, filter code 3 (compression 4)", ... */
std::string describe_format(const movie_props &p);

/* Seconds at the recorded rate; negative when the rate is 0. */
double duration_seconds(const movie_props &p);

/* Colour frames are stored blue, green, red unless the file says otherwise. */
enum class channel_order { bgr, rgb };

/* A delivered frame as an image for PNG; false with why for formats that have no image form. */
bool frame_to_image(const movie_props &p, const std::vector<uint8_t> &frame, channel_order order, image &out,
                    std::string &why);

/* A whole number in [lo, hi]; false for anything else, trailing text included. */
bool parse_number(const std::string &text, long long lo, long long hi, long long &out);

/*
 * Checks that pattern holds exactly one %d conversion (with an optional
 * zero flag and width; %% stands for %), or none when only one file is
 * written.
 */
bool check_pattern(const std::string &pattern, bool many, std::string &why);
std::string expand_pattern(const std::string &pattern, long long number);

/*
 * A file written under a temporary name beside its final one and put in
 * place by commit(): an existing file is replaced only when forced, and a
 * file never committed is removed, so no partial output is left behind.
 */
class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    bool open(const std::string &final_path, bool force, std::string &why);
    std::FILE *stream() const { return file_; }
    const std::string &temp_path() const { return temp_; }
    bool commit(std::string &why);

private:
    void discard();
    std::string final_;
    std::string temp_;
    std::FILE *file_ = nullptr;
    bool force_ = false;
};

bool file_exists(const std::string &path);

} // namespace tool

#endif
