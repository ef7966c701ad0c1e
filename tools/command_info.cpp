/* hix info: what a movie holds, as text or JSON. */
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "movie_source.h"
#include "tool_support.h"

namespace tool {

namespace {

// Each path is opened, its properties read and its present frames counted, and the result is
// either printed at once as text or kept as a JSON object until all paths are done. Both forms
// take their numbers from one list, so they agree in names and order. A path that cannot be opened
// does not stop the others; it only changes the exit status, which stays changed.
struct named_value {
    const char *name;
    long long value;
};

/* The twelve values hix_info reports, then what the reader adds. */
std::vector<named_value> values_of(const reader_properties &p)
{
    // The order here is the order of output. The names also become JSON keys without escaping, so
    // they must hold no quotes or backslashes.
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
            {"contrast", p.contrast},
            {"sample_bits", p.sample_bits},
            {"frame_bytes", p.delivered_frame_bytes},
            {"full_frame_bytes", p.full_frame_bytes}};
}

int run(const command_line &cl)
{
    const bool json = cl.has("json");
    int status = exit_ok;
    std::vector<std::string> objects;
    for (const std::string &path : cl.positional) {
        std::string why;
        std::unique_ptr<movie_source> m = movie_source::open(path, why);
        if (!m) {
            status = fail(path, why);
            // The failed path still gets an object, so the array has one entry for each path, in
            // the order given.
            if (json)
                objects.push_back("{\"path\": " + json_string(path) + ", \"error\": " + json_string(why) + "}");
            continue;
        }
        const reader_properties &p = m->props();
        // Stays -1 unless a missing frame is reported; missing_why is used only when this is 0 or
        // more.
        int32_t first_missing = -1;
        reader_status missing_why = READER_OK;
        const long long present = m->frames_present(&first_missing, &missing_why);
        const double seconds = duration_seconds(p);
        if (json) {
            std::string o = "{\"path\": " + json_string(path);
            for (const named_value &v : values_of(p))
                o += ", \"" + std::string(v.name) + "\": " + std::to_string(v.value);
            char duration[64];
            // A negative duration means there is no frame rate, and JSON then gets null. Six
            // significant digits keep short clips readable: 0.000571429 stays as it is here, while
            // the text form rounds it to 0.001 s.
            if (seconds >= 0)
                std::snprintf(duration, sizeof duration, "%.6g", seconds);
            else
                std::snprintf(duration, sizeof duration, "null");
            // JSON gives the count of present frames but not the first missing one; a reader
            // compares it with frame_count.
            o += ", \"frames_present\": " + std::to_string(present) + ", \"format\": " +
                 json_string(describe_format(p)) + ", \"duration_seconds\": " + duration + "}";
            objects.push_back(o);
            continue;
        }
        std::printf("%s\n", path.c_str());
        for (const named_value &v : values_of(p))
            std::printf("  %-16s %lld\n", v.name, v.value);
        if (first_missing < 0)
            std::printf("  %-16s %lld\n", "frames_present", present);
        else
            std::printf("  %-16s %lld of %d; frame %d is the first missing: %s\n", "frames_present", present,
                        p.frame_count, first_missing, reader_status_text(missing_why));
        std::printf("  %-16s %s\n", "format", describe_format(p).c_str());
        if (seconds >= 0)
            std::printf("  %-16s %.3f s\n", "duration", seconds);
        else
            std::printf("  %-16s unknown (no frame rate)\n", "duration");
    }
    if (json) {
        // The shape follows the number of paths, not of successes: one path gives a bare object
        // even when it failed, and objects[0] exists because both branches above add one.
        if (cl.positional.size() == 1) {
            std::printf("%s\n", objects[0].c_str());
        } else {
            std::printf("[");
            // The comma goes before every object but the first, so none trails at the end, which
            // JSON would not allow.
            for (size_t i = 0; i < objects.size(); ++i)
                std::printf("%s\n  %s", i ? "," : "", objects[i].c_str());
            std::printf("\n]\n");
        }
    }
    return status;
}

} // namespace

// The declaration in commands.h makes this constant visible to other sources, as a const at
// namespace level is otherwise local to its own. The option's name here must match the one run
// asks for with has.
const command info_command = {
    "info",
    "what a movie holds: size, format, frames, rate, picture settings",
    "FILE... [--json]",
    "Prints for each movie the twelve properties the library reports, the bits of\n"
    "a stored sample, the bytes of a frame as delivered and at full depth, how\n"
    "many frames the file really holds, a description of the pixel format and the\n"
    "duration.  A file that cannot be read is named with the reason, and the exit\n"
    "status is then 1.",
    {{"json", 0, nullptr, "one JSON object a file, an array for several"}},
    1,
    -1,
    "FILE",
    run,
    nullptr,
};

} // namespace tool
