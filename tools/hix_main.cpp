/*
 * hix: inspect Cine raw movies and export their frames, through the
 * library's public interface only.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "hix.h"
#include "movie_writer.h"
#include "tool_support.h"

using namespace tool;

namespace {

enum exit_code { exit_ok = 0, exit_failure = 1, exit_usage = 2 };

const char *const main_help =
    "hix " HIX_VERSION_STRING ": inspect Cine raw movies and export their frames\n"
    "\n"
    "Usage:\n"
    "  hix info FILE... [--json]\n"
    "  hix export FILE [--frames N | A-B | all] [-o PATTERN] [--order bgr|rgb] [--force]\n"
    "  hix sheet FILE -o SHEET.png [--columns C] [--count K] [--order bgr|rgb] [--force]\n"
    "  hix sample OUT [--format F] [--size WxH] [--frames N] [--force]\n"
    "  hix --version | --help | COMMAND --help\n"
    "\n"
    "Examples:\n"
    "  hix sample demo.cine --format gray12 --size 320x240 --frames 50\n"
    "  hix info demo.cine\n"
    "  hix export demo.cine --frames 0-9 -o frame-%03d.png\n"
    "  hix sheet demo.cine -o sheet.png --count 12\n";

const char *const info_help =
    "Usage: hix info FILE... [--json]\n"
    "\n"
    "Prints the twelve properties the library reports for each movie, with the\n"
    "delivered frame size, a description of the pixel format and the duration.\n"
    "  --json   one JSON object per file (an array for several files)\n";

const char *const export_help =
    "Usage: hix export FILE [--frames N | A-B | all] [-o PATTERN] [--order bgr|rgb] [--force]\n"
    "\n"
    "Writes frames as PNG files: gray frames and raw mosaics as 8-bit gray, colour\n"
    "as 8-bit RGB, three 16-bit samples as 16-bit RGB.\n"
    "  --frames   one frame N, frames A to B, or all of them (the default)\n"
    "  -o         output names; %d (or %06d) is the frame number (default FILE-%06d.png)\n"
    "  --order    stored order of colour samples: bgr (the default) or rgb\n"
    "  --force    replace existing files\n";

const char *const sheet_help =
    "Usage: hix sheet FILE -o SHEET.png [--columns C] [--count K] [--order bgr|rgb] [--force]\n"
    "\n"
    "Writes one PNG of K evenly spaced frames (default 16) as thumbnails, C to a\n"
    "row (default 4).\n";

const char *const sample_help =
    "Usage: hix sample OUT [--format F] [--size WxH] [--frames N] [--force]\n"
    "\n"
    "Writes a synthetic movie with a moving pattern.\n"
    "  --format   gray8, gray10, gray12 (the default), gray14, rgb24, rgb48, raw8, raw12 or raw48\n"
    "  --size     frame size, default 320x240\n"
    "  --frames   frame count, default 60\n"
    "  --force    replace an existing file\n";

void fail(const std::string &path, const std::string &why)
{
    std::fprintf(stderr, "hix: %s: %s\n", path.c_str(), why.c_str());
}

int usage_error(const std::string &why, const char *help)
{
    std::fprintf(stderr, "hix: %s\n\n%s", why.c_str(), help);
    return exit_usage;
}

bool is_help(const std::string &a)
{
    return a == "--help" || a == "-h";
}

/* Takes the value of an option, from "--opt=value" or the next argument. */
bool option_value(const std::vector<std::string> &args, size_t &i, const std::string &name, std::string &value)
{
    const std::string &a = args[i];
    if (a == name) {
        if (i + 1 >= args.size())
            return false;
        value = args[++i];
        return true;
    }
    if (a.compare(0, name.size() + 1, name + "=") == 0) {
        value = a.substr(name.size() + 1);
        return true;
    }
    return false;
}

bool matches_option(const std::string &a, const std::string &name)
{
    return a == name || a.compare(0, name.size() + 1, name + "=") == 0;
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

struct named_value {
    const char *name;
    int32_t value;
};

std::vector<named_value> twelve(const movie_props &p)
{
    return {{"width", p.width},
            {"height", p.height},
            {"pixel_bits", p.pixel_bits},
            {"display_bits", p.display_bits},
            {"out_pixel_bytes", p.out_pixel_bytes},
            {"compression", p.compression},
            {"frame_count", p.frame_count},
            {"frame_rate", p.frame_rate},
            {"saturation", p.saturation},
            {"gamma", p.gamma},
            {"brightness", p.brightness},
            {"contrast", p.contrast}};
}

int run_info(const std::vector<std::string> &args)
{
    bool json = false;
    std::vector<std::string> files;
    for (const std::string &a : args) {
        if (is_help(a)) {
            std::fputs(info_help, stdout);
            return exit_ok;
        }
        if (a == "--json")
            json = true;
        else if (a.size() > 1 && a[0] == '-')
            return usage_error("unknown option " + a, info_help);
        else
            files.push_back(a);
    }
    if (files.empty())
        return usage_error("info needs at least one FILE", info_help);

    int status = exit_ok;
    std::vector<std::string> objects;
    for (const std::string &path : files) {
        movie_props p;
        std::string why;
        if (!load_props(path, p, why)) {
            fail(path, why);
            status = exit_failure;
            continue;
        }
        const double seconds = duration_seconds(p);
        char duration[64];
        if (json) {
            std::string o = "{\"path\": " + json_string(path);
            for (const named_value &v : twelve(p))
                o += ", \"" + std::string(v.name) + "\": " + std::to_string(v.value);
            if (seconds >= 0)
                std::snprintf(duration, sizeof duration, "%.6g", seconds);
            else
                std::snprintf(duration, sizeof duration, "null");
            o += ", \"frame_bytes\": " + std::to_string(frame_bytes(p)) + ", \"format\": " +
                 json_string(describe_format(p)) + ", \"duration_seconds\": " + duration + "}";
            objects.push_back(o);
            continue;
        }
        std::printf("%s\n", path.c_str());
        for (const named_value &v : twelve(p))
            std::printf("  %-16s %d\n", v.name, v.value);
        std::printf("  %-16s %lld\n", "frame_bytes", static_cast<long long>(frame_bytes(p)));
        std::printf("  %-16s %s\n", "format", describe_format(p).c_str());
        if (seconds >= 0)
            std::printf("  %-16s %.3f s\n", "duration", seconds);
        else
            std::printf("  %-16s unknown (no frame rate)\n", "duration");
    }
    if (json) {
        if (files.size() == 1) {
            if (!objects.empty())
                std::printf("%s\n", objects[0].c_str());
        } else {
            std::printf("[");
            for (size_t i = 0; i < objects.size(); ++i)
                std::printf("%s\n  %s", i ? "," : "", objects[i].c_str());
            std::printf("\n]\n");
        }
    }
    return status;
}

/* Frames done, total, rate and time left, on one line of a terminal. */
class progress {
public:
    progress(int total, bool show) : total_(total), show_(show), start_(std::chrono::steady_clock::now()) {}
    void update(int done)
    {
        if (!show_)
            return;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        double rate = elapsed > 0 ? done / elapsed : 0;
        double left = rate > 0 ? (total_ - done) / rate : 0;
        const int bar = 30;
        int filled = total_ ? done * bar / total_ : bar;
        std::fprintf(stderr, "\r[%.*s%*s] %d/%d frames, %.1f frames/s, %.0f s left ", filled,
                     "##############################", bar - filled, "", done, total_, rate, left);
        std::fflush(stderr);
    }
    void finish()
    {
        if (show_)
            std::fputc('\n', stderr);
    }

private:
    int total_;
    bool show_;
    std::chrono::steady_clock::time_point start_;
};

bool parse_order(const std::string &v, channel_order &order)
{
    if (v == "bgr")
        order = channel_order::bgr;
    else if (v == "rgb")
        order = channel_order::rgb;
    else
        return false;
    return true;
}

/* An open movie and one frame buffer. */
struct open_movie {
    hix_movie *movie = nullptr;
    ~open_movie() { hix_close(movie); }
};

/* Callers have checked that frames hold pixels, so the buffer is never empty. */
bool read_frame(hix_movie *movie, const movie_props &p, int32_t index, std::vector<uint8_t> &frame)
{
    frame.assign(static_cast<size_t>(frame_bytes(p)), 0);
    std::vector<uint8_t> palette(768);
    return hix_seek(movie, index) && hix_read(movie, frame.data(), palette.data());
}

bool write_image(const image &img, const std::string &path, bool force, std::string &why)
{
    output_file out;
    if (!out.open(path, force, why))
        return false;
    if (!write_png(out.stream(), img, why))
        return false;
    return out.commit(why);
}

int run_export(const std::vector<std::string> &args)
{
    std::string file, frames = "all", pattern;
    bool force = false;
    channel_order order = channel_order::bgr;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        std::string v;
        if (is_help(a)) {
            std::fputs(export_help, stdout);
            return exit_ok;
        }
        if (matches_option(a, "--frames")) {
            if (!option_value(args, i, "--frames", frames))
                return usage_error("--frames needs N, A-B or all", export_help);
        } else if (matches_option(a, "-o")) {
            if (!option_value(args, i, "-o", pattern))
                return usage_error("-o needs a PATTERN", export_help);
        } else if (matches_option(a, "--order")) {
            if (!option_value(args, i, "--order", v) || !parse_order(v, order))
                return usage_error("--order is bgr or rgb", export_help);
        } else if (a == "--force") {
            force = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a, export_help);
        } else if (file.empty()) {
            file = a;
        } else {
            return usage_error("export takes one FILE", export_help);
        }
    }
    if (file.empty())
        return usage_error("export needs a FILE", export_help);

    movie_props p;
    std::string why;
    if (!load_props(file, p, why)) {
        fail(file, why);
        return exit_failure;
    }
    long long first = 0, last = static_cast<long long>(p.frame_count) - 1;
    if (frames != "all") {
        size_t dash = frames.find('-', 1);
        bool ok = dash == std::string::npos
                      ? parse_number(frames, INT32_MIN, INT32_MAX, first) && (last = first, true)
                      : parse_number(frames.substr(0, dash), INT32_MIN, INT32_MAX, first) &&
                            parse_number(frames.substr(dash + 1), INT32_MIN, INT32_MAX, last);
        if (!ok || first > last)
            return usage_error("--frames takes N, A-B (A no larger than B) or all, not \"" + frames + "\"", export_help);
        if (first < 0 || last >= p.frame_count) {
            fail(file, "frames " + frames + " are outside the movie, which has " + std::to_string(p.frame_count) +
                           " frames (0 to " + std::to_string(p.frame_count - 1) + ")");
            return exit_failure;
        }
    }
    if (p.frame_count == 0 || first > last) {
        fail(file, "the movie has no frames");
        return exit_failure;
    }
    if (frame_bytes(p) == 0) {
        fail(file, "its frames hold no pixels");
        return exit_failure;
    }
    if (pattern.empty())
        pattern = file + "-%06d.png";
    const bool many = last > first;
    if (!check_pattern(pattern, many, why))
        return usage_error(why, export_help);

    open_movie m;
    m.movie = hix_open(file.c_str());
    if (!m.movie) {
        fail(file, "cannot be opened");
        return exit_failure;
    }
    const int total = static_cast<int>(last - first + 1);
    progress bar(total, many && isatty(2));
    std::vector<uint8_t> frame;
    for (long long n = first; n <= last; ++n) {
        const std::string out = expand_pattern(pattern, n);
        image img;
        if (!read_frame(m.movie, p, static_cast<int32_t>(n), frame)) {
            bar.finish();
            fail(file, "frame " + std::to_string(n) + " is damaged or missing from the file");
            return exit_failure;
        }
        if (!frame_to_image(p, frame, order, img, why)) {
            bar.finish();
            fail(file, "cannot export: " + why);
            return exit_failure;
        }
        if (!write_image(img, out, force, why)) {
            bar.finish();
            fail(out, why);
            return exit_failure;
        }
        bar.update(static_cast<int>(n - first + 1));
    }
    bar.finish();
    std::printf("wrote %d frame%s of %s as %s\n", total, total == 1 ? "" : "s", file.c_str(),
                many ? pattern.c_str() : expand_pattern(pattern, first).c_str());
    return exit_ok;
}

/* Colour image of a frame for the sheet: gray replicated, 16-bit samples by their high byte. */
std::vector<uint8_t> to_rgb8(const image &img)
{
    const size_t pixels = size_t{img.width} * img.height;
    std::vector<uint8_t> rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] = img.kind == png_kind::gray8 ? img.bytes[i]
                             : img.kind == png_kind::rgb8 ? img.bytes[3 * i + c]
                                                          : img.bytes[6 * i + 2 * c];
    return rgb;
}

int run_sheet(const std::vector<std::string> &args)
{
    std::string file, out, v;
    long long columns = 4, count = 16;
    bool force = false;
    channel_order order = channel_order::bgr;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (is_help(a)) {
            std::fputs(sheet_help, stdout);
            return exit_ok;
        }
        if (matches_option(a, "-o")) {
            if (!option_value(args, i, "-o", out))
                return usage_error("-o needs a file name", sheet_help);
        } else if (matches_option(a, "--columns")) {
            if (!option_value(args, i, "--columns", v) || !parse_number(v, 1, 100, columns))
                return usage_error("--columns takes a number from 1 to 100", sheet_help);
        } else if (matches_option(a, "--count")) {
            if (!option_value(args, i, "--count", v) || !parse_number(v, 1, 1000, count))
                return usage_error("--count takes a number from 1 to 1000", sheet_help);
        } else if (matches_option(a, "--order")) {
            if (!option_value(args, i, "--order", v) || !parse_order(v, order))
                return usage_error("--order is bgr or rgb", sheet_help);
        } else if (a == "--force") {
            force = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a, sheet_help);
        } else if (file.empty()) {
            file = a;
        } else {
            return usage_error("sheet takes one FILE", sheet_help);
        }
    }
    if (file.empty() || out.empty())
        return usage_error("sheet needs a FILE and -o SHEET.png", sheet_help);

    movie_props p;
    std::string why;
    if (!load_props(file, p, why)) {
        fail(file, why);
        return exit_failure;
    }
    if (p.frame_count == 0) {
        fail(file, "the movie has no frames");
        return exit_failure;
    }
    if (frame_bytes(p) == 0) {
        fail(file, "its frames hold no pixels");
        return exit_failure;
    }
    count = std::min<long long>(count, p.frame_count);
    columns = std::min(columns, count);
    const long long rows = (count + columns - 1) / columns;
    const double scale = std::min({1.0, 160.0 / p.width, 160.0 / p.height});
    const uint32_t tw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(p.width * scale)));
    const uint32_t th = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(p.height * scale)));
    const uint32_t gap = 4;
    image sheet;
    sheet.kind = png_kind::rgb8;
    sheet.width = static_cast<uint32_t>(columns) * (tw + gap) + gap;
    sheet.height = static_cast<uint32_t>(rows) * (th + gap) + gap;
    sheet.bytes.assign(size_t{sheet.width} * sheet.height * 3, 40);

    open_movie m;
    m.movie = hix_open(file.c_str());
    if (!m.movie) {
        fail(file, "cannot be opened");
        return exit_failure;
    }
    std::vector<uint8_t> frame;
    for (long long k = 0; k < count; ++k) {
        const int32_t index = count == 1 ? 0 : static_cast<int32_t>(k * (p.frame_count - 1) / (count - 1));
        image img;
        if (!read_frame(m.movie, p, index, frame)) {
            fail(file, "frame " + std::to_string(index) + " is damaged or missing from the file");
            return exit_failure;
        }
        if (!frame_to_image(p, frame, order, img, why)) {
            fail(file, "cannot draw: " + why);
            return exit_failure;
        }
        const std::vector<uint8_t> rgb = to_rgb8(img);
        const uint32_t ox = gap + static_cast<uint32_t>(k % columns) * (tw + gap);
        const uint32_t oy = gap + static_cast<uint32_t>(k / columns) * (th + gap);
        /* Box filter: each thumbnail pixel is the mean of the source pixels it covers. */
        for (uint32_t y = 0; y < th; ++y) {
            const uint32_t y0 = y * img.height / th, y1 = std::max(y0 + 1, (y + 1) * img.height / th);
            for (uint32_t x = 0; x < tw; ++x) {
                const uint32_t x0 = x * img.width / tw, x1 = std::max(x0 + 1, (x + 1) * img.width / tw);
                uint64_t sum[3] = {0, 0, 0};
                for (uint32_t sy = y0; sy < y1; ++sy)
                    for (uint32_t sx = x0; sx < x1; ++sx)
                        for (int c = 0; c < 3; ++c)
                            sum[c] += rgb[(size_t{sy} * img.width + sx) * 3 + c];
                const uint64_t n = uint64_t{y1 - y0} * (x1 - x0);
                uint8_t *d = &sheet.bytes[((size_t{oy} + y) * sheet.width + ox + x) * 3];
                for (int c = 0; c < 3; ++c)
                    d[c] = static_cast<uint8_t>(sum[c] / n);
            }
        }
    }
    if (!write_image(sheet, out, force, why)) {
        fail(out, why);
        return exit_failure;
    }
    std::printf("wrote a sheet of %lld frames of %s to %s\n", count, file.c_str(), out.c_str());
    return exit_ok;
}

struct sample_format {
    const char *name;
    uint16_t compression, bit_count;
    uint32_t clr_important;
    int sample_bits;
};

const sample_format sample_formats[] = {
    {"gray8", 0, 8, 0, 8},       {"gray10", 0, 16, 1024, 10}, {"gray12", 0, 16, 4096, 12},
    {"gray14", 0, 16, 16384, 14}, {"rgb24", 0, 24, 0, 8},      {"rgb48", 0, 48, 0, 12},
    {"raw8", 2, 8, 0, 8},         {"raw12", 2, 16, 4096, 12},  {"raw48", 2, 48, 0, 16},
};

/* A gradient for each channel and a bright disc that crosses the frame as it plays. */
uint16_t pattern_sample(const movie_writer::params &p, int bits, uint32_t f, int32_t y, int32_t x, int c)
{
    const double w = p.width, h = p.height;
    const double phase = static_cast<double>(f) / std::max<uint32_t>(p.frame_count, 1);
    double v;
    switch (c) {
    case 0: v = std::fmod(x / w + phase, 1.0); break;
    case 1: v = y / h; break;
    default: v = std::fmod((x + y) / (w + h) + 2 * phase, 1.0); break;
    }
    const double cx = phase * w, cy = h / 2, r = std::max(2.0, std::min(w, h) / 6);
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
        v = 1.0;
    return static_cast<uint16_t>(std::lround(v * ((1 << bits) - 1)));
}

int run_sample(const std::vector<std::string> &args)
{
    std::string out, format_name = "gray12", size = "320x240", v;
    long long frames = 60;
    bool force = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (is_help(a)) {
            std::fputs(sample_help, stdout);
            return exit_ok;
        }
        if (matches_option(a, "--format")) {
            if (!option_value(args, i, "--format", format_name))
                return usage_error("--format needs a name", sample_help);
        } else if (matches_option(a, "--size")) {
            if (!option_value(args, i, "--size", size))
                return usage_error("--size needs WxH", sample_help);
        } else if (matches_option(a, "--frames")) {
            if (!option_value(args, i, "--frames", v) || !parse_number(v, 0, 1000000, frames))
                return usage_error("--frames takes a number from 0 to 1000000", sample_help);
        } else if (a == "--force") {
            force = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a, sample_help);
        } else if (out.empty()) {
            out = a;
        } else {
            return usage_error("sample takes one OUT", sample_help);
        }
    }
    if (out.empty())
        return usage_error("sample needs an OUT file", sample_help);
    const sample_format *fmt = nullptr;
    for (const sample_format &f : sample_formats)
        if (format_name == f.name)
            fmt = &f;
    if (!fmt)
        return usage_error("unknown format \"" + format_name + "\"", sample_help);
    long long width = 0, height = 0;
    size_t x = size.find('x');
    if (x == std::string::npos || !parse_number(size.substr(0, x), 1, 16384, width) ||
        !parse_number(size.substr(x + 1), 1, 16384, height))
        return usage_error("--size takes WxH, each from 1 to 16384, not \"" + size + "\"", sample_help);

    movie_writer::params p;
    p.compression = fmt->compression;
    p.bit_count = fmt->bit_count;
    p.clr_important = fmt->clr_important;
    p.cfa_code = fmt->compression == 2 ? 2 : 0;
    p.width = static_cast<int32_t>(width);
    p.height = static_cast<int32_t>(height);
    p.frame_count = static_cast<uint32_t>(frames);
    p.frame_rate = 1000;
    const long long stored = width * height * movie_writer::samples_per_pixel(p.bit_count) *
                             movie_writer::sample_bytes(p.bit_count) * frames;
    if (stored > (1ll << 30))
        return usage_error("a sample movie is kept under 1 GiB; ask for fewer or smaller frames", sample_help);

    const int bits = fmt->sample_bits;
    movie_writer::movie m = movie_writer::build(p, [&](uint32_t f, int32_t row, int32_t col, int c) {
        return pattern_sample(p, bits, f, row, col, c);
    });
    const std::vector<uint8_t> bytes = m.flat();
    output_file file;
    std::string why;
    if (!file.open(out, force, why)) {
        fail(out, why);
        return exit_failure;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size() || !file.commit(why)) {
        fail(out, why.empty() ? std::strerror(errno) : why);
        return exit_failure;
    }
    std::printf("wrote %s: %s, %lldx%lld, %lld frames\n", out.c_str(), fmt->name, width, height, frames);
    return exit_ok;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(main_help, stderr);
        return exit_usage;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (is_help(command)) {
        std::fputs(main_help, stdout);
        return exit_ok;
    }
    if (command == "--version") {
        std::printf("%s\n", HIX_VERSION_STRING);
        return exit_ok;
    }
    if (command == "info")
        return run_info(args);
    if (command == "export")
        return run_export(args);
    if (command == "sheet")
        return run_sheet(args);
    if (command == "sample")
        return run_sample(args);
    return usage_error("unknown command \"" + command + "\"", main_help);
}
