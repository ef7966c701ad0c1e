/*
 * A movie opened for frames through the reader's internal interface: the
 * handle closes itself, every property (and every buffer size) comes from
 * the open handle, and refusals come with the reader's reasons.
 */
#ifndef HIX_TOOL_MOVIE_SOURCE_H
#define HIX_TOOL_MOVIE_SOURCE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader/reader.h"

namespace tool {

/* Why reader_open refused a file: the system's reason where it has one ("No such file or directory"), else the reader's. */
std::string open_refusal(reader_status status, int system_error);

/*
 * The reader's text for status.  The reader's functions are the tool's
 * own (hidden in its executable): its modules reach them through these
 * functions and movie_source, never directly.
 */
const char *status_text(reader_status status);

/* Called for each frame a file does not hold, with the reason. */
using missing_frame_fn = std::function<void(int32_t index, reader_status why)>;

/*
 * Which of count frames from first the file holds, by reader_scan_frames
 * (the one scan of presence): missing is called for each frame it does not
 * hold, in order.  Returns READER_OK or why a check could not be made (its
 * frames are then reported missing for that reason).
 */
reader_status scan_frames(hix_movie *movie, int32_t first, int32_t count, const missing_frame_fn &missing);

class movie_source {
public:
    /* Opens path; on failure returns null and says why (the system's reason where it has one). */
    static std::unique_ptr<movie_source> open(const std::string &path, std::string &why);
    /*
     * A second handle on the file this one has open, for another thread:
     * it reads the same open file whatever is renamed over the path, and
     * costs no descriptor.  This one must outlive it.  Null when out of
     * memory.
     */
    std::unique_ptr<movie_source> open_again() const;
    ~movie_source();
    movie_source(const movie_source &) = delete;
    movie_source &operator=(const movie_source &) = delete;

    const reader_properties &props() const { return props_; }
    int64_t frame_bytes(reader_form form) const;

    /* Reads frame index in form into buffer, which is resized from the handle's frame size. */
    reader_status read(int32_t index, reader_form form, std::vector<uint8_t> &buffer);

    /* scan_frames on this movie. */
    reader_status scan(int32_t first, int32_t count, const missing_frame_fn &missing)
    {
        return scan_frames(movie_, first, count, missing);
    }

    /*
     * Frames the file holds, of all frame_count; *first_missing and *why
     * name the first frame it does not hold (-1 and READER_OK when none).
     * With verify, by each frame's head (scan_frames); without, from the
     * frame offset table and the file's size alone, nothing read: a frame
     * counted so may still be damaged, which a read of its head finds.
     */
    int64_t frames_present(bool verify, int32_t *first_missing, reader_status *why);

private:
    explicit movie_source(hix_movie *m);
    hix_movie *movie_;
    reader_properties props_;
};

/* "12-bit gray delivered as 8-bit", "raw colour mosaic, filter code 3 (compression 4)", ... */
std::string describe_format(const reader_properties &p);

/* Seconds at the recorded rate; negative when the rate is 0. */
double duration_seconds(const reader_properties &p);

/* A frame that could not be read, and why. */
struct damaged_frame {
    int32_t index;
    reader_status why;
};

/*
 * Checks frames[i] for every i: the damaged ones are returned in frame
 * order.  Throws nothing; a check that cannot be made counts every frame
 * as damaged with its reason.
 */
std::vector<damaged_frame> find_damaged(movie_source &movie, const std::vector<int32_t> &frames);

/* The same for every frame from first to last, without a list of them. */
std::vector<damaged_frame> find_damaged(movie_source &movie, int32_t first, int32_t last);

/*
 * Names damaged frames on standard error, consecutive frames with the same
 * reason as one run: "hix: m.cine: frames 7 to 9: ...".  Only the first ten
 * runs and then a count of the others, unless every run is asked for.
 */
void report_damaged(const std::string &path, const std::vector<damaged_frame> &damaged, bool every_run = false);

} // namespace tool

#endif
