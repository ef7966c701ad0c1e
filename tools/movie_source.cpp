/*
 * Wraps a reader handle in an object that closes it, and turns the reader's frame-by-frame reports
 * into counts, lists and messages. open and open_again pass a new handle to the private
 * constructor, which fetches the properties once; later calls work from that handle and those
 * properties. Missing frames arrive through a callback: find_damaged gathers them into a list, and
 * report_damaged prints such a list as runs of frames.
 */
#include "movie_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hix.h"

namespace tool {

std::string open_refusal(reader_status status, int system_error)
{
    // The system's text is used only for READER_CANNOT_OPEN with a nonzero error: error 2 on Linux
    // gives "No such file or directory", while error 0 falls back to the reader's own text.
    return status == READER_CANNOT_OPEN && system_error ? std::strerror(system_error) : reader_status_text(status);
}

reader_status scan_frames(hix_movie *movie, int32_t first, int32_t count, const missing_frame_fn &missing)
{
    // The reader takes a plain function and a void pointer. A lambda without captures converts to
    // the first, and the second carries the address of missing; the const removed for the trip is
    // put back inside the lambda before the call.
    return reader_scan_frames(
        movie, first, count,
        [](void *user, int32_t index, reader_status why) {
            (*static_cast<const missing_frame_fn *>(user))(index, why);
        },
        const_cast<missing_frame_fn *>(&missing));
}

// Takes ownership of m, which the destructor closes. The properties are copied out here once, so
// props() needs no further call to the reader.
movie_source::movie_source(hix_movie *m) : movie_(m)
{
    reader_describe(movie_, &props_);
}

movie_source::~movie_source()
{
    hix_close(movie_);
}

std::unique_ptr<movie_source> movie_source::open(const std::string &path, std::string &why)
{
    reader_status status = READER_OK;
    int error = 0;
    hix_movie *m = reader_open(path.c_str(), &status, &error);
    if (!m) {
        why = open_refusal(status, error);
        return nullptr;
    }
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<movie_source>(new movie_source(m));
}

std::unique_ptr<movie_source> movie_source::open_again() const
{
    hix_movie *m = reader_open_again(movie_, nullptr);
    return m ? std::unique_ptr<movie_source>(new movie_source(m)) : nullptr;
}

const char *status_text(reader_status status)
{
    return reader_status_text(status);
}

int64_t movie_source::frame_bytes(reader_form form) const
{
    return reader_frame_bytes(movie_, form);
}

reader_status movie_source::read(int32_t index, reader_form form, std::vector<uint8_t> &buffer)
{
    // The size depends on form as well as on the movie, so a buffer reused for another form is
    // resized here before the reader writes to it.
    buffer.resize(static_cast<size_t>(frame_bytes(form)));
    /* A frame without pixels still needs a buffer to point at. */
    uint8_t none = 0;
    return reader_read_frame(movie_, index, form, buffer.empty() ? &none : buffer.data(), buffer.size());
}

// Counts the frames reported missing and subtracts them from the total. Only the first report
// fills the two outputs: with 10 frames of which 3 and 7 are missing, *first_missing is 3, *why is
// the reason for frame 3, and the result is 8.
int64_t movie_source::frames_present(bool verify, int32_t *first_missing, reader_status *why)
{
    int64_t missing = 0;
    *first_missing = -1;
    *why = READER_OK;
    // A negative frame_count is treated as an empty movie.
    const int32_t count = std::max(props_.frame_count, 0);
    const missing_frame_fn note = [&](int32_t index, reader_status s) {
        if (missing++ == 0)
            *first_missing = index, *why = s;
    };
    if (verify)
        scan(0, count, note);
    else
        reader_scan_fitting_frames(
            movie_, 0, count,
            [](void *user, int32_t index, reader_status s) {
                (*static_cast<const missing_frame_fn *>(user))(index, s);
            },
            const_cast<missing_frame_fn *>(&note));
    return count - missing;
}

std::string describe_format(const reader_properties &p)
{
    const std::string bits = std::to_string(p.sample_bits) + "-bit";
    const std::string code = p.compression != 0 ? ", storage code " + std::to_string(p.compression) : "";
    // The mosaic test comes first because a mosaic may also hold one sample a pixel and would
    // otherwise be described as gray.
    if (p.cfa) {
        std::string filter = "filter code " + std::to_string(p.cfa) + " (compression " + std::to_string(p.compression) +
                             ")";
        if (p.samples == 3)
            return "raw colour mosaic, three " + bits + " samples a pixel, " + filter;
        if (p.sample_bytes == 2)
            return "raw colour mosaic, " + bits + " samples delivered as 8-bit, " + filter;
        return "raw colour mosaic, 8-bit samples, " + filter;
    }
    if (p.order == READER_STORED_ONE)
        return (p.sample_bytes == 2 ? bits + " gray delivered as 8-bit" : bits + " gray") + code;
    if (p.order == READER_STORED_BGR) {
        if (p.sample_bytes == 1)
            return "8-bit colour (blue, green, red)" + code;
        // Three bytes out for three samples means one byte each, so samples stored wider are
        // delivered reduced to 8 bits.
        if (p.out_pixel_bytes == 3)
            return bits + " colour delivered as 8-bit (blue, green, red)" + code;
        return "colour, three " + bits + " samples a pixel (blue, green, red)" + code;
    }
    return std::to_string(p.out_pixel_bytes) + " bytes a pixel, kept as stored (" + std::to_string(p.pixel_bits) +
           " bits)" + code;
}

double duration_seconds(const reader_properties &p)
{
    // The rate is tested before the division; 50 frames at 25 a second give 2.0, and -1.0 stands
    // for an unknown duration.
    return p.frame_rate > 0 ? static_cast<double>(p.frame_count) / p.frame_rate : -1.0;
}

std::vector<damaged_frame> find_damaged(movie_source &movie, const std::vector<int32_t> &frames)
{
    std::vector<damaged_frame> damaged;
    const missing_frame_fn note = [&](int32_t index, reader_status why) { damaged.push_back({index, why}); };
    /* Runs of consecutive frames are scanned with one call each. */
    for (size_t i = 0; i < frames.size();) {
        size_t j = i + 1;
        // Extends the run while the numbers rise by one: 3, 4, 5, 9 becomes scan(3, 3) and scan(9,
        // 1). The limit on j - i keeps the length within the int32_t that scan takes.
        while (j < frames.size() && frames[j] == frames[j - 1] + 1 && j - i < INT32_MAX)
            ++j;
        movie.scan(frames[i], static_cast<int32_t>(j - i), note);
        i = j;
    }
    return damaged;
}

std::vector<damaged_frame> find_damaged(movie_source &movie, int32_t first, int32_t last)
{
    std::vector<damaged_frame> damaged;
    // Both ends are included, so 5 to 9 scans five frames; last below first is an empty range and
    // returns an empty list.
    if (last >= first)
        movie.scan(first, static_cast<int32_t>(static_cast<int64_t>(last) - first + 1),
                   [&](int32_t index, reader_status why) {
                       damaged.push_back({index, why});
                   });
    return damaged;
}

void report_damaged(const std::string &path, const std::vector<damaged_frame> &damaged, bool every_run)
{
    const size_t shown_runs = 10;
    size_t runs = 0;
    for (size_t i = 0; i < damaged.size();) {
        size_t j = i + 1;
        // A change of reason also ends a run: frames 7 to 10, with another reason for 10, print as
        // "frames 7 to 9" and "frame 10".
        while (j < damaged.size() && damaged[j].index == damaged[j - 1].index + 1 && damaged[j].why == damaged[i].why)
            ++j;
        if (every_run || runs < shown_runs) {
            std::string which = j - i == 1 ? "frame " + std::to_string(damaged[i].index)
                                           : "frames " + std::to_string(damaged[i].index) + " to " +
                                                 std::to_string(damaged[j - 1].index);
            std::fprintf(stderr, "hix: %s: %s: %s\n", path.c_str(), which.c_str(), reader_status_text(damaged[i].why));
        }
        // Runs that are not printed are counted too, since the closing line needs them: 13 runs
        // leave "and 3 more runs", followed by the number of all damaged frames, printed ones
        // included.
        ++runs;
        i = j;
    }
    if (!every_run && runs > shown_runs)
        std::fprintf(stderr, "hix: %s: and %zu more runs of damaged frames, %zu frames in all (-v names every one)\n",
                     path.c_str(), runs - shown_runs, damaged.size());
}

} // namespace tool
