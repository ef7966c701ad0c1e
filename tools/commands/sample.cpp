/* hix sample: a synthetic movie of any stored kind, written a frame at a time. */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "movie_writer.h"
#include "output/output_file.h"
#include "progress.h"
#include "sample_pattern.h"
#include "tool_support.h"

namespace tool {

namespace mw = movie_writer;

namespace {

// Turns the options into writer parameters and writes the movie front to back: the head's chunks,
// the frame offset table, then the frame blocks. All blocks of a movie take the same number of
// bytes, so each offset can be computed and the table written before any frame is built. Only one
// piece of the table or one frame is held at a time, which keeps memory use independent of the
// frame count. Options and the output name are checked before the file is opened, and the commit
// comes last, after every write has succeeded.
std::string kind_names()
{
    std::string names;
    // The space after each comma is also where formats_help may break a line.
    for (size_t i = 0; i < mw::stored_kind_count; ++i)
        names += (i ? ", " : "") + std::string(mw::stored_kinds[i].name);
    return names;
}

/*
 * --trigger: an ISO 8601 time in UTC, YYYY-MM-DDTHH:MM:SS with up to nine
 * digits of a second's fraction and an optional Z, within the header's
 * seconds (1970 to 2106); as seconds and the fraction in 2^-32 s, rounded
 * to the nearest.  The very start of 1970 is refused: stored, it would read
 * as a movie without a trigger time.
 */
void parse_trigger(const std::string &text, uint32_t &seconds, uint32_t &fraction)
{
    const std::string rule = "--trigger takes a UTC time such as 2026-12-24T20:15:27.123456Z (1970 to 2106), not \"" +
                             text + "\"";
    // A d stands for any digit; every other character must appear as it is.
    const char *shape = "dddd-dd-ddTdd:dd:dd";
    size_t i = 0;
    // The length is tested before text[i] is read, so a short text is refused and not overrun. The
    // loop ends with i at 19, just behind the seconds, where the optional fraction starts.
    for (; shape[i]; ++i)
        if (i >= text.size() ||
            (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]))
            throw usage_error(rule);
    // stoi cannot throw here, as the loop above has made sure that each slice is two or four
    // digits.
    auto number = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11.
    t.tm_year = number(0, 4) - 1900;
    t.tm_mon = number(5, 2) - 1;
    t.tm_mday = number(8, 2);
    t.tm_hour = number(11, 2);
    t.tm_min = number(14, 2);
    t.tm_sec = number(17, 2);
    // The date is checked by hand because timegm would accept 30 February and quietly turn it into
    // a day in March.
    const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = t.tm_year + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is tested first because it indexes month_days in the same condition. February gets
    // its 29th day only in leap years: 2024 has one, 2100 does not. A leap second, written as 60,
    // is refused.
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
        t.tm_mday > month_days[t.tm_mon] + (t.tm_mon == 1 && leap ? 1 : 0) || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 59)
        throw usage_error(rule);
    uint64_t nanoseconds = 0;
    if (i < text.size() && text[i] == '.') {
        size_t digits = 0;
        // The first digit is worth 100000000 ns and each later one a tenth of that, so ".5" gives
        // 500000000 and ".123456" gives 123456000. The ninth digit is worth 1 ns, and a tenth is
        // refused below.
        uint64_t scale = 100000000;
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits, scale /= 10)
            nanoseconds += static_cast<uint64_t>(text[i] - '0') * scale;
        if (digits == 0 || digits > 9)
            throw usage_error(rule);
    }
    if (i < text.size() && text[i] == 'Z')
        ++i;
    // Anything left over, such as an offset like +01:00 or a second Z, makes the whole text
    // malformed.
    if (i != text.size())
        throw usage_error(rule);
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    long long whole = static_cast<long long>(timegm(&t));
    // The nanoseconds stay below 2^30, so the shift by 32 fits in 64 bits. Adding half the divisor
    // rounds to the nearest: half a second gives 2147483648, and 1 ns, which is 4.29 units, gives
    // 4.
    uint64_t units = ((nanoseconds << 32) + 500000000) / 1000000000;
    if (units >> 32) {
        units = 0;
        ++whole;
    }
    // The count is kept signed until here so that years before 1970 show as negative and are
    // refused instead of wrapping.
    if (whole < 0 || whole > static_cast<long long>(UINT32_MAX))
        throw usage_error(rule);
    /* The header's trigger time of 0 s and 0 fraction is its "no trigger time". */
    if (whole == 0 && units == 0)
        throw usage_error("--trigger cannot be \"" + text +
                          "\": a trigger time of 0 (1970-01-01T00:00:00Z) is read as no trigger time");
    // The results are set only after the last check, so a refused text leaves the caller's values
    // as they were.
    seconds = static_cast<uint32_t>(whole);
    fraction = static_cast<uint32_t>(units);
}

int run(const command_line &cl)
{
    const std::string out = cl.positional[0];
    const std::string format = cl.value("format", "gray12");
    const mw::stored_kind *kind = mw::find_kind(format.c_str());
    if (!kind)
        throw usage_error("unknown format \"" + format + "\"; the formats are " + kind_names());
    const std::string size = cl.value("size", "320x240");
    long long width = 0, height = 0;
    size_t x = size.find('x');
    // The test for a missing x must come first: npos + 1 wraps to 0, and the whole text would then
    // be taken as the height.
    if (x == std::string::npos || !parse_number(size.substr(0, x), 1, 16384, width) ||
        !parse_number(size.substr(x + 1), 1, 16384, height))
        throw usage_error("--size takes WxH, each from 1 to 16384, not \"" + size + "\"");
    const long long frames = cl.number("frames", 60);
    const long long rate = cl.number("rate", 1000);
    const bool force = cl.has("force");
    pattern_look look;
    look.dim_percent = static_cast<int>(cl.number("dim", 100));
    look.noise = static_cast<int>(cl.number("noise", 0));
    uint32_t trigger_seconds = 0, trigger_fraction = 0;
    if (cl.has("trigger"))
        parse_trigger(cl.value("trigger"), trigger_seconds, trigger_fraction);

    // This command reads no movie, so it passes a default identity where a command with an input
    // passes that file's.
    if (const name_refusal refused = check_output_name(out, file_identity(), force))
        return fail(refused.name, refused.why);

    // The narrowing casts below lose nothing: the size was checked above, and the option table
    // limits frames, rate and first-number to what their fields hold.
    mw::params p(*kind);
    p.width = static_cast<int32_t>(width);
    p.height = static_cast<int32_t>(height);
    p.frame_count = static_cast<uint32_t>(frames);
    p.frame_rate = static_cast<uint16_t>(rate);
    p.first_image_number = static_cast<int32_t>(cl.number("first-number", 0));
    p.trigger_seconds = trigger_seconds;
    p.trigger_fraction = trigger_fraction;
    const int bits = kind_sample_bits(*kind);
    // The table can only limit noise to 65535, as it does not know the format. Here the limit
    // follows the samples: 12 bits allow up to 4095.
    if (look.noise >= (1 << bits))
        throw usage_error("--noise is at most " + std::to_string((1 << bits) - 1) + " for " + kind->name +
                          "'s samples of " + std::to_string(bits) + " bits");
    // The pattern holds references to p, bits and look, so it may be called only while run is
    // active.
    const mw::sample_fn pattern = [&](uint32_t f, int32_t row, int32_t col, int c) {
        return pattern_sample(p, bits, f, row, col, c, look);
    };

    output_file file;
    std::string why;
    if (!file.open(out, force, why))
        return fail(out, why);
    const mw::movie head = mw::build_head(p);
    for (const mw::chunk &c : head.chunks)
        if (!file.write_at(c.offset, c.bytes.data(), c.bytes.size(), why))
            return fail(out, why);
    /* The frame offset table, then the blocks one after another behind it. */
    const uint64_t block = mw::frame_block_size(p);
    // Each table entry takes 8 bytes: with the table at offset 1000 and 60 frames, the first block
    // starts at 1480.
    const uint64_t first_block = head.table_offset + 8 * static_cast<uint64_t>(frames);
    std::vector<uint8_t> table;
    // Entries to a piece, so at most 512 KiB of the table is in memory; 100000 frames are written
    // as 65536 entries and then 34464.
    const uint64_t piece = 1 << 16;
    for (uint64_t f = 0; f < static_cast<uint64_t>(frames); f += piece) {
        const uint64_t n = std::min<uint64_t>(piece, static_cast<uint64_t>(frames) - f);
        table.assign(8 * n, 0);
        for (uint64_t k = 0; k < n; ++k)
            mw::put_u64(table, 8 * k, first_block + (f + k) * block);
        if (!file.write_at(head.table_offset + 8 * f, table.data(), table.size(), why))
            return fail(out, why);
    }
    progress bar(frames, frames > 1);
    for (uint32_t f = 0; f < p.frame_count; ++f) {
        const std::vector<uint8_t> bytes = mw::build_frame_block(p, f, pattern);
        if (!file.write_at(first_block + f * block, bytes.data(), bytes.size(), why)) {
            bar.finish();
            return fail(out, why);
        }
        bar.advance();
    }
    bar.finish();
    // Each failure above returns without reaching this, so only a completely written movie is
    // committed.
    if (!file.commit(why))
        return fail(out, why);
    std::printf("wrote %s: %s, %lldx%lld, %lld frame%s at %lld frames/s\n", out.c_str(), kind->name, width, height,
                frames, frames == 1 ? "" : "s", rate);
    return exit_ok;
}

/* The catalogue's names, in lines of at most 79 characters. */
const char *formats_help()
{
    // Built on the first call and kept for the life of the program, so the pointer returned below
    // stays valid.
    static const std::string text = [] {
        std::string all = "Formats: " + kind_names() + ".", out, line;
        for (size_t at = 0; at < all.size();) {
            size_t space = all.find(' ', at);
            std::string word = all.substr(at, space == std::string::npos ? std::string::npos : space - at);
            // The 1 is the space before the word: a line of 70 takes a word of 8 and ends at 79,
            // but not one of 9. A word longer than a line gets one to itself, since an empty line
            // is never broken.
            if (!line.empty() && line.size() + 1 + word.size() > 79) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            at = space == std::string::npos ? all.size() : space + 1;
        }
        // The loop writes a line out only when the next word does not fit, so the last one is
        // still pending here.
        return out + line + "\n";
    }();
    return text.c_str();
}

} // namespace

// run relies on the numeric ranges below for its casts, so widening one means looking at the field
// it ends up in. The format, size and trigger texts have no range here and are checked in run.
const command sample_command = {
    "sample",
    "a synthetic movie of a moving pattern, in any stored format",
    "OUT [--format F] [--size WxH] [--frames N] [options]",
    "Writes a movie of a gradient and a bright disc that crosses the frame as it\n"
    "plays, a frame at a time, so movies of any size can be written.  --dim and\n"
    "--noise make it look as a real camera's often does, dim and noisy (to try\n"
    "--levels auto); --first-number and --trigger give it frames before the\n"
    "trigger and a trigger time (to try --by number and negative numbers).",
    {{"format", 0, "F", "how samples are stored (default gray12; see below)"},
     {"size", 0, "WxH", "frame size, each from 1 to 16384 (default 320x240)"},
     {"frames", 0, "N", "frame count (default 60)", takes::number, 0, INT32_MAX},
     {"rate", 0, "R", "frames a second, 1 to 65535 (default 1000)", takes::number, 1, 65535},
     {"first-number", 0, "N", "frame 0's number from the trigger (default 0)", takes::number, INT32_MIN, INT32_MAX},
     {"trigger", 0, "ISO-TIME", "trigger time in UTC, e.g. 2026-12-24T20:15:27.5Z"},
     {"dim", 0, "PERCENT", "brightest level in % of the top (default 100)", takes::number, 1, 100},
     {"noise", 0, "SIGMA", "noise's standard deviation, in levels (default 0)", takes::number, 0, 65535},
     {"force", 0, nullptr, "replace an existing file"}},
    1,
    1,
    "OUT",
    run,
    formats_help,
};

} // namespace tool
