/*
 * hix export to a video (.mp4, .webm): the chosen frames, through the
 * levels, crop, scale and label, encoded in frame order on one reader while
 * GStreamer's threads encode.  With auto levels a first pass counts the
 * clip's values; neither pass keeps frames, so memory does not grow with
 * the clip's length.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/export_video.h"
#include "movie_source.h"
#include "output/output_file.h"
#include "output/picture.h"
#include "progress.h"
#include "tool_support.h"
#include "output/video_frames.h"
#include "output/video_out.h"

namespace tool {

namespace {

/* "A,B" or "A:B" as two numbers; false when it is neither. */
bool number_list(const std::string &text, char sep, std::vector<long long> &out, size_t count, long long hi)
{
    // Emptied first, so a list left from an earlier call cannot mix in; after a false return it
    // may hold the fields read so far.
    out.clear();
    size_t at = 0;
    for (size_t k = 0; k < count; ++k) {
        // Every field but the last ends at the next separator, and the last takes all that
        // remains, so a surplus separator ends up in text that parse_number must judge. "10:200"
        // with count 2 gives "10" from end 2, then at is 3 and the rest is "200".
        size_t end = k + 1 < count ? text.find(sep, at) : text.size();
        // Only a missing separator gets here, as with "10" when two numbers are wanted; the last
        // field ends at text.size() and cannot be npos.
        if (end == std::string::npos)
            return false;
        long long v = 0;
        if (!parse_number(text.substr(at, end - at), 0, hi, v))
            return false;
        out.push_back(v);
        at = end + 1;
    }
    return true;
}

/* A positive decimal number of at most three decimals as a fraction over 1000; false for anything else. */
bool thousandths(const std::string &text, long long &out)
{
    // Without a point, find gives npos, so whole is the entire text and part stays empty.
    size_t point = text.find('.');
    std::string whole = text.substr(0, point), part = point == std::string::npos ? "" : text.substr(point + 1);
    // Either side of the point may be missing (".5", "2."), but not both, and a fourth decimal is
    // refused rather than rounded away.
    if (part.size() > 3 || (whole.empty() && part.empty()))
        return false;
    long long w = 0, p = 0;
    if (!whole.empty() && !parse_number(whole, 0, 1000000, w))
        return false;
    // The digit test comes first so that a sign or a space after the point is refused whatever
    // parse_number would make of it.
    if (!part.empty() && (part.find_first_not_of("0123456789") != std::string::npos || !parse_number(part, 0, 999, p)))
        return false;
    // Each missing decimal multiplies by ten, so the digits count as thousandths: "2.5" goes 5,
    // 50, 500 and gives 2500, while "2.05" goes 5, 50 and gives 2050.
    while (part.size() < 3)
        part += '0', p *= 10;
    out = w * 1000 + p;
    // Zero is refused here, which lets export_video use a slow of 0 to mean that the option was
    // not given.
    return out > 0;
}

// Euclid's method: the pair becomes (b, a mod b) until the remainder is 0. With one argument above
// 0 the result is at least 1, so the caller can divide by it.
uint64_t gcd(uint64_t a, uint64_t b)
{
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* A rate as the report of what was written shows it (%g: 239.808, 1e+07). */
std::string rate_text(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

/* Frames a second for playback that players take. */
constexpr double max_playback_rate = 240;
/* The smallest side of a picture that MP4 and WebM files hold (their muxers refuse smaller streams). */
constexpr uint32_t min_video_side = 16;

/* The label's lines for frame index of a movie p: its number (as --by says) and its time from the trigger. */
std::vector<std::string> label_lines(const reader_properties &p, int32_t index, long long base)
{
    // The base shifts only the number shown. The time counts from first_image_number whichever way
    // frames are counted: with a first number of -100 at 1000 frames a second, index 150 is
    // labelled 150 or 50, but its time is 0.05 s both ways.
    std::vector<std::string> lines = {std::to_string(base + index)};
    if (p.frame_rate > 0)
        lines.push_back(
            time_text(static_cast<double>(static_cast<long long>(p.first_image_number) + index) / p.frame_rate,
                      p.frame_rate));
    return lines;
}

} // namespace

// Refusals come in order of cost: the command line, then the movie's properties, the size, the
// damaged frames and the output name, all before the writer opens its output. A bad command line
// throws usage_error to the caller; later problems return what fail gives.
int export_video(const command_line &cl, const std::string &out_name)
{
    const std::string path = cl.positional[0];
    const video_kind kind = video_kind_of(out_name);
    const bool by_number = cl.value("by", "index") == "number";
    const bool force = cl.has("force"), skip_damaged = cl.has("skip-damaged"), verbose = cl.has("verbose");
    const bool label = cl.has("label"), lossless = cl.has("lossless");
    for (const char *image_only : {"depth", "stack", "level", "jobs", "order", "predictor", "bigtiff"})
        if (cl.has(image_only))
            throw usage_error(std::string("--") + image_only + " is for image files, not video");
    if (cl.has("fps") && cl.has("slow"))
        throw usage_error("--fps and --slow both set the playback rate: give one");
    if (lossless && cl.has("quality"))
        throw usage_error("--lossless and --quality both set the quality: give one");
    // The scale depends on the kind of video, and lower numbers are better, so lo is the best end
    // of the range and fallback applies when --quality is absent.
    const quality_scale qs = video_quality_scale(kind);
    const long long quality = cl.number("quality", qs.fallback);
    if (quality < qs.lo || quality > qs.hi)
        throw usage_error(std::string("--quality for ") + video_kind_text(kind) + " is from " + std::to_string(qs.lo) +
                          " (best) to " + std::to_string(qs.hi) + ", not " + std::to_string(quality));
    long long slow = 0;
    if (cl.has("slow") && !thousandths(cl.value("slow"), slow))
        throw usage_error("--slow takes a positive number such as 10 or 2.5, not \"" + cl.value("slow") + "\"");
    const std::string levels = cl.value("levels", "full");
    std::vector<long long> bw, box;
    // bw stays empty for full and auto, and later code tests that to choose the table. 65535 is
    // only the widest limit; the movie's own depth is checked once it is open.
    if (levels != "full" && levels != "auto" && !number_list(levels, ':', bw, 2, 65535))
        throw usage_error("--levels is full, auto or BLACK:WHITE (stored values), not \"" + levels + "\"");
    if (!bw.empty() && bw[1] <= bw[0])
        throw usage_error("--levels BLACK:WHITE needs WHITE above BLACK, not \"" + levels + "\"");
    // The limit keeps each number within 32 bits, so the sums X + W and Y + H taken later cannot
    // overflow a long long.
    if (cl.has("crop") && !number_list(cl.value("crop"), ',', box, 4, INT32_MAX))
        throw usage_error("--crop takes X,Y,W,H in pixels, not \"" + cl.value("crop") + "\"");
    if (!box.empty() && (box[2] == 0 || box[3] == 0))
        throw usage_error("--crop needs a width and a height above 0");

    if (!video_available())
        return fail(out_name, why_no_video());
    std::string why;
    std::unique_ptr<movie_source> m = movie_source::open(path, why);
    if (!m)
        return fail(path, why);
    const reader_properties &p = m->props();
    // From here on there is at least one frame, so base + frame_count - 1 names a real last frame.
    if (p.frame_count == 0)
        return fail(path, "the movie has no frames");
    const picture_form form; /* red, green, blue */
    const std::string problem = form_problem(p, form);
    if (!problem.empty())
        return fail(path, "cannot export: " + problem);
    /* Black and white are stored values: past the largest the movie can hold they would pick no sample. */
    const long long top = (1LL << std::min(p.sample_bits, 16)) - 1;
    // Testing white is enough, since black was already held below it. For 12-bit samples top is
    // 4095, so 100:5000 is refused.
    if (!bw.empty() && bw[1] > top)
        return fail(path, "--levels " + levels + " is past what the movie stores: its " +
                              std::to_string(p.sample_bits) + "-bit samples are 0 to " + std::to_string(top));

    /* The frames: a range by index or number, every step-th of it. */
    long long first = 0, last = 0;
    const std::string frames_text = cl.value("frames", "all");
    const long long base = by_number ? p.first_image_number : 0;
    // first and last come back as indices from 0 even with --by number, since reading and
    // labelling take indices and add base only for display.
    if (!frame_range(frames_text, p.frame_count, base, first, last))
        return fail(path, "frames " + frames_text + " are outside the movie, which has " +
                              std::to_string(p.frame_count) + " frames (" + (by_number ? "numbers " : "") +
                              std::to_string(base) + " to " + std::to_string(base + p.frame_count - 1) + ")");
    const long long step = cl.number("step", 1);
    std::vector<int32_t> frames;
    // The list is ascending without duplicates, and last is included only if a step lands on it:
    // 10 to 20 by 4 gives 10, 14, 18.
    for (long long n = first; n <= last; n += step)
        frames.push_back(static_cast<int32_t>(n));

    /* The playback rate as a fraction: --fps N, or the recording's rate over --slow X. */
    uint64_t rate_num = static_cast<uint64_t>(cl.number("fps", 30)), rate_den = 1;
    if (slow) {
        if (p.frame_rate <= 0)
            return fail(path, "the movie names no frame rate, so --slow has none to divide: give --fps");
        // Multiplying by 1000 cancels the thousandths in slow. A recording at 1000 with --slow
        // 33.3 gives 1000000/33300, which the divisor 100 reduces to 10000/333, about 30.03 frames
        // a second.
        rate_num = static_cast<uint64_t>(p.frame_rate) * 1000;
        rate_den = static_cast<uint64_t>(slow);
        const uint64_t g = gcd(rate_num, rate_den);
        rate_num /= g;
        rate_den /= g;
    }
    // The double serves the range check and the messages; the writer gets the exact fraction.
    const double rate = static_cast<double>(rate_num) / static_cast<double>(rate_den);
    if (rate > max_playback_rate || rate < 0.01)
        return fail(out_name, "a playback rate of " + rate_text(rate) +
                                  " frames a second is outside what players take (0.01 to " +
                                  std::to_string(static_cast<int>(max_playback_rate)) + "): slow it " +
                                  (rate > max_playback_rate ? "more" : "less"));

    /* The picture: the crop within the frame, shrunk to --width, padded to what the codec takes. */
    frame_shape shape;
    // The sizes are worked out in a chain, each from the one before: frame, crop, scaled, then
    // out, which is what the encoder is given.
    shape.frame_width = static_cast<uint32_t>(p.width);
    shape.frame_height = static_cast<uint32_t>(p.height);
    shape.channels = p.samples == 3 ? 3 : 1;
    shape.sample_bytes = p.sample_bytes == 2 ? 2 : 1;
    shape.crop = {0, 0, shape.frame_width, shape.frame_height};
    if (!box.empty()) {
        // A crop may touch the edge: in frames 640 wide, X 600 with W 40 passes and W 41 does not.
        if (box[0] + box[2] > p.width || box[1] + box[3] > p.height)
            return fail(path, "--crop " + cl.value("crop") + " reaches beyond the frames, which are " +
                                  std::to_string(p.width) + " x " + std::to_string(p.height));
        shape.crop = {static_cast<uint32_t>(box[0]), static_cast<uint32_t>(box[1]), static_cast<uint32_t>(box[2]),
                      static_cast<uint32_t>(box[3])};
    }
    shape.scaled_width = shape.crop.width;
    shape.scaled_height = shape.crop.height;
    if (cl.has("width")) {
        const long long w = cl.number("width", 0);
        if (w > shape.crop.width)
            return fail(out_name, "--width " + std::to_string(w) + " would enlarge the " +
                                      std::to_string(shape.crop.width) + " pixels wide picture; it only shrinks");
        shape.scaled_width = static_cast<uint32_t>(w);
        // The height keeps the crop's proportions, rounded to nearest: 1280 x 800 at width 500 is
        // 312.5, so 313. The floor of 1 keeps a very flat crop from rounding to no rows.
        shape.scaled_height = std::max<uint32_t>(
            1, static_cast<uint32_t>(std::llround(static_cast<double>(shape.crop.height) * w / shape.crop.width)));
    }
    // Padding adds one pixel to an odd side only, so 500 x 313 becomes 500 x 314; a size the codec
    // takes as it is stays odd.
    const bool padded = !video_takes_size(kind, shape.scaled_width, shape.scaled_height);
    shape.out_width = shape.scaled_width + (padded ? shape.scaled_width % 2 : 0);
    shape.out_height = shape.scaled_height + (padded ? shape.scaled_height % 2 : 0);
    /* Both muxers refuse streams below 16 pixels a side, and x264 would then leave a file with no video in it. */
    if (shape.out_width < min_video_side || shape.out_height < min_video_side)
        return fail(out_name, "the picture would be " + std::to_string(shape.out_width) + " x " +
                                  std::to_string(shape.out_height) + ", smaller than the " +
                                  std::to_string(min_video_side) + " x " + std::to_string(min_video_side) + " that " +
                                  video_kind_text(kind) + " takes: crop or shrink less");
    if (padded)
        std::fprintf(stderr, "hix: %s: %u x %u padded to %u x %u by repeating the last %s (%s takes even sizes only)\n",
                     out_name.c_str(), shape.scaled_width, shape.scaled_height, shape.out_width, shape.out_height,
                     shape.out_width != shape.scaled_width && shape.out_height != shape.scaled_height ? "column and row"
                     : shape.out_width != shape.scaled_width                                          ? "column"
                                                                                                      : "row",
                     video_kind_text(kind));

    /* Damaged frames are found before anything is written; with --skip-damaged each repeats the last good one. */
    const std::vector<damaged_frame> damaged = find_damaged(*m, frames);
    if (!damaged.empty()) {
        report_damaged(path, damaged, verbose);
        if (!skip_damaged)
            return fail(
                path,
                std::to_string(damaged.size()) + " of the selected frames " + (damaged.size() == 1 ? "is" : "are") +
                    " damaged, so nothing was written (--skip-damaged repeats the last good frame in their place)");
        // With no good frame in the selection there is nothing to repeat, even with
        // --skip-damaged.
        if (damaged.size() == frames.size())
            return fail(path, "every selected frame is damaged; nothing was written");
    }
    std::vector<bool> bad(frames.size(), false);
    // One walk over both lists marks the positions in frames, not the movie's indices. It relies
    // on damaged being in the same order as frames.
    for (size_t i = 0, d = 0; i < frames.size() && d < damaged.size(); ++i)
        if (frames[i] == damaged[d].index)
            bad[i] = true, ++d;
    if (const name_refusal refused = check_output_name(out_name, identify(path), force))
        return fail(refused.name, refused.why);

    const bool two_passes = levels == "auto";
    // Every frame advances the bar once in each pass, read or skipped, so 100 frames with auto
    // levels make a total of 200.
    progress bar(static_cast<long long>(frames.size()) * (two_passes ? 2 : 1), frames.size() > 1);
    const reader_form full = {shape.sample_bytes == 2 ? READER_DEPTH_16 : READER_DEPTH_8, READER_RGB};
    std::vector<uint8_t> frame;
    // Frames that passed the earlier search but fail when read are kept apart, so the closing
    // report does not repeat those already reported.
    std::vector<damaged_frame> late;
    // Both passes read through this: true means frame holds the samples, false means position i is
    // damaged and frame must not be used.
    auto read = [&](size_t i) {
        if (bad[i])
            return false;
        const reader_status status = m->read(frames[i], full, frame);
        if (status == READER_OK)
            return true;
        // Running out of memory says nothing about the frame, so it stops the export even with
        // --skip-damaged. The throw is caught below, where the bar is closed.
        if (!skip_damaged || status == READER_NO_MEMORY)
            throw std::runtime_error("frame " + std::to_string(base + frames[i]) + ": " + reader_status_text(status));
        // Marking it here keeps the encoding pass from reading and listing again a frame that
        // already failed while counting.
        bad[i] = true;
        late.push_back({frames[i], status});
        return false;
    };

    std::vector<uint8_t> table;
    uint32_t black = 0, white = 0;
    video_writer video;
    uint64_t repeated = 0;
    try {
        if (two_passes) {
            value_counts counts;
            // One counter for each value a sample's bytes can hold, so any sample can serve as an
            // index.
            counts.counts.assign(shape.sample_bytes == 2 ? 65536 : 256, 0);
            for (size_t i = 0; i < frames.size(); ++i) {
                if (read(i))
                    count_values(shape, frame, counts);
                bar.advance();
            }
            // Reached when the frames that looked good all failed on reading; levels cannot be
            // drawn from no values.
            if (counts.total == 0)
                throw std::runtime_error("every selected frame is damaged; nothing was written");
            auto_levels(counts, black, white);
            table = black_white_levels(black, white, shape.sample_bytes);
        } else if (!bw.empty()) {
            table = black_white_levels(static_cast<uint32_t>(bw[0]), static_cast<uint32_t>(bw[1]), shape.sample_bytes);
        } else {
            table = full_levels(p.sample_bits, shape.sample_bytes);
        }
        // The shape only borrows the table, so table is declared outside the try and must not be
        // resized or reassigned while frames are being shaped.
        shape.levels = table.data();

        video_settings vs;
        vs.kind = kind;
        vs.width = shape.out_width;
        vs.height = shape.out_height;
        vs.channels = shape.channels;
        vs.rate_num = rate_num;
        vs.rate_den = rate_den;
        vs.quality = static_cast<int>(quality);
        vs.lossless = lossless;
        // The comma closes the progress bar first, then returns what fail gives.
        if (!video.open(out_name, vs, force, why))
            return bar.finish(), fail(out_name, why);
        // picture lives outside the loop because it keeps the last good frame, label included, for
        // the damaged ones that follow.
        std::vector<uint8_t> work, picture;
        const uint32_t scale = label_scale(shape.out_height);
        size_t waiting = 0; /* damaged frames before the first good one, which stands in for them */
        bool have_good = false;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!read(i)) {
                // A repeat is added as a frame of its own, so the clip keeps its length and
                // timing.
                if (have_good) {
                    if (!video.add(picture.data(), why))
                        return bar.finish(), fail(out_name, why);
                } else {
                    ++waiting;
                }
                ++repeated;
                bar.advance();
                continue;
            }
            shape_frame(shape, frame, work, picture);
            if (label)
                draw_label(picture, shape.out_width, shape.out_height, shape.channels, label_lines(p, frames[i], base),
                           scale);
            // Runs once more than waiting: after two damaged frames at the start, the first good
            // one is added three times, for their places and its own.
            for (size_t k = 0; k <= waiting; ++k)
                if (!video.add(picture.data(), why))
                    return bar.finish(), fail(out_name, why);
            waiting = 0;
            have_good = true;
            bar.advance();
        }
        if (!have_good)
            throw std::runtime_error("every selected frame is damaged; nothing was written");
    } catch (const std::runtime_error &e) {
        bar.finish();
        report_damaged(path, late, verbose);
        return fail(path, e.what());
    }
    // The writer can still fail while completing the file, so success is reported only after this.
    if (!video.finish(why))
        return bar.finish(), fail(out_name, why);
    bar.finish();
    report_damaged(path, late, verbose);
    // Counts all the replaced frames, those found beforehand and those found while reading.
    if (repeated)
        std::fprintf(stderr, "hix: %s: %llu damaged frame%s of %zu replaced by the last good one\n", path.c_str(),
                     static_cast<unsigned long long>(repeated), repeated == 1 ? "" : "s", frames.size());
    if (two_passes)
        std::fprintf(stderr, "hix: %s: levels %u:%u (the clip's 0.1 %% and 99.9 %% points)\n", out_name.c_str(), black,
                     white);
    char seconds[32];
    // Playing time, not recording time: 250 frames at 25 a second show as 10.000.
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(frames.size()) / rate);
    std::printf("wrote %zu frame%s of %s as %s, %u x %u at %g frames a second (%s s), %s\n", frames.size(),
                frames.size() == 1 ? "" : "s", path.c_str(), out_name.c_str(), shape.out_width, shape.out_height, rate,
                seconds, video_kind_text(kind));
    return exit_ok;
}

} // namespace tool
