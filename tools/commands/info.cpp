/* hix info: what a movie holds, as text or JSON. */
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "movie_source.h"
#include "tool_support.h"

namespace tool {

namespace {

// Opens each path in turn, gathers the movie's properties and its count of present frames, and
// then either prints a block of aligned lines at once or keeps a JSON object to print after the
// loop. Both forms take their leading values from values_of, so a property added there appears in
// both. A path that cannot be opened does not stop the others: it changes the exit status and,
// with JSON, still leaves an object holding the error. The objects therefore match the paths one
// for one and in order.
struct named_value {
    const char *name;
    long long value;
};

/* The twelve values hix_info reports, then what the reader adds. */
std::vector<named_value> values_of(const reader_properties &p)
{
    // The order here is the order of output in both forms. The names go into the JSON unescaped
    // and are padded to 16 columns in the text, so they must be plain and no longer than
    // "full_frame_bytes", which fills the column exactly.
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

/*
 * The trigger's time in ISO 8601, UTC, to the nearest microsecond:
 * "2026-12-24T20:15:27.123456Z"; "" when the header holds none.
 */
std::string trigger_time(const reader_properties &p)
{
    // Both parts must be 0: a trigger within the first second of 1970 has 0 seconds but a
    // fraction, and is still a time.
    if (p.trigger_seconds == 0 && p.trigger_fraction == 0)
        return "";
    // 1500000 microseconds split into 1 s and 500000, which prints as 1970-01-01T00:00:01.500000Z.
    const time_t seconds = static_cast<time_t>(p.trigger_microseconds / 1000000);
    const int64_t micro = p.trigger_microseconds % 1000000;
    struct tm t;
    char text[64];
    if (!gmtime_r(&seconds, &t) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t) == 0)
        return "";
    char fraction[16];
    // The padding to six digits carries the value: 5000 microseconds must read .005000, as .5000
    // would be half a second.
    std::snprintf(fraction, sizeof fraction, ".%06uZ", static_cast<unsigned>(micro));
    return text + std::string(fraction);
}

int run(const command_line &cl)
{
    const bool json = cl.has("json");
    const bool verify = cl.has("verify");
    /* Which check frames_present comes from, as the output names it. */
    const char *check = verify ? "frame heads" : "offset table and file size";
    int status = exit_ok;
    std::vector<std::string> objects;
    for (const std::string &path : cl.positional) {
        std::string why;
        std::unique_ptr<movie_source> m = movie_source::open(path, why);
        if (!m) {
            // The loop goes on after a failure, and no later movie that opens well sets the status
            // back.
            status = fail(path, why);
            if (json)
                objects.push_back("{\"path\": " + json_string(path) + ", \"error\": " + json_string(why) + "}");
            continue;
        }
        const reader_properties &p = m->props();
        // A value still below 0 after the call means that no frame is missing; missing_why is used
        // only when it is 0 or more.
        int32_t first_missing = -1;
        reader_status missing_why = READER_OK;
        const long long present = m->frames_present(verify, &first_missing, &missing_why);
        const double seconds = duration_seconds(p);
        const std::string trigger = trigger_time(p);
        // Held as long long so that adding the frame count is done in 64 bits. A first number of
        // -100 with 300 frames gives a last of 199; with no frames the last would come before the
        // first, so both forms test frame_count before showing it.
        const long long first_number = p.first_image_number;
        const long long last_number = first_number + p.frame_count - 1;
        if (json) {
            std::string o = "{\"path\": " + json_string(path);
            for (const named_value &v : values_of(p))
                o += ", \"" + std::string(v.name) + "\": " + std::to_string(v.value);
            // A negative duration means that there is no frame rate to work it out from. The word
            // null goes into the same buffer and is joined on without quotes, which makes it
            // JSON's null and not a string.
            char duration[64];
            if (seconds >= 0)
                std::snprintf(duration, sizeof duration, "%.6g", seconds);
            else
                std::snprintf(duration, sizeof duration, "null");
            // Values that do not apply are written as null instead of being left out, so the
            // object of every movie that opens has the same keys.
            o += ", \"frames_present\": " + std::to_string(present) +
                 ", \"first_missing\": " + (first_missing < 0 ? "null" : std::to_string(first_missing)) +
                 ", \"missing_reason\": " +
                 (first_missing < 0 ? "null" : json_string(reader_status_text(missing_why))) +
                 ", \"presence_check\": " + json_string(check) + ", \"format\": " + json_string(describe_format(p)) +
                 ", \"duration_seconds\": " + duration + ", \"first_number\": " + std::to_string(first_number) +
                 ", \"last_number\": " + (p.frame_count > 0 ? std::to_string(last_number) : "null") +
                 ", \"trigger_time\": " + (trigger.empty() ? "null" : json_string(trigger)) + "}";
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
        std::printf("  %-16s %s%s\n", "presence_check", check,
                    verify ? " (each frame's head read)" : " (no frame read; --verify reads each frame's head)");
        std::printf("  %-16s %s\n", "format", describe_format(p).c_str());
        if (seconds >= 0)
            std::printf("  %-16s %.3f s\n", "duration", seconds);
        else
            std::printf("  %-16s unknown (no frame rate)\n", "duration");
        if (p.frame_count > 0)
            std::printf("  %-16s %lld to %lld (the trigger's frame is 0)\n", "frame_numbers", first_number,
                        last_number);
        std::printf("  %-16s %s\n", "trigger_time", trigger.empty() ? "none in the file header" : trigger.c_str());
    }
    if (json) {
        // A single path gives a bare object and several give an array, even when some failed.
        // objects[0] exists because each path adds exactly one object in JSON mode, whether it
        // opened or not.
        if (cl.positional.size() == 1) {
            std::printf("%s\n", objects[0].c_str());
        } else {
            std::printf("[");
            // The comma goes before each object but the first, so none trails after the last,
            // which JSON would not allow.
            for (size_t i = 0; i < objects.size(); ++i)
                std::printf("%s\n  %s", i ? "," : "", objects[i].c_str());
            std::printf("\n]\n");
        }
    }
    return status;
}

} // namespace

// run looks the options up by the names given here, so a name changed in the table must be changed
// there too.
const command info_command = {
    "info",
    "what a movie holds: size, format, frames, rate, picture settings",
    "FILE... [--json] [--verify]",
    "Prints for each movie the twelve properties the library reports, the bits of\n"
    "a stored sample, the bytes of a frame as delivered and at full depth, how\n"
    "many frames the file really holds (by default those whose blocks fit in\n"
    "the file by its frame offset table and size, nothing read; with --verify\n"
    "those whose heads read right), a description of the pixel format, the\n"
    "duration, the numbers of the first and last frames relative to the trigger\n"
    "and the trigger's time (UTC).  A file that cannot be read is named with the\n"
    "reason, and the exit status is then 1.",
    {{"json", 0, nullptr, "one JSON object a file, an array for several"},
     {"verify", 0, nullptr, "read each frame's head to count the frames present"}},
    1,
    -1,
    "FILE",
    run,
    nullptr,
};

} // namespace tool
