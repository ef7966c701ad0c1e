/*
 * Video files through GStreamer: 8-bit gray or RGB frames pushed into
 * appsrc ! videoconvert ! 4:2:0 ! encoder ! muxer ! fdsink, the sink
 * writing into an output_file, so the video appears whole or not at all.
 * H.264 (x264enc) in MP4 (mp4mux), or VP9 (vp9enc) in WebM (webmmux).
 * Each frame's time is its position over the rate, so the file's duration
 * is frames / rate.  GStreamer's side is the module hix-video.so, loaded
 * by the first call that needs it.  Without GStreamer (HIX_TOOL_VIDEO
 * unset) the tool is built without video, and open() says so.
 */
#ifndef HIX_TOOL_VIDEO_OUT_H
#define HIX_TOOL_VIDEO_OUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tool {

enum class video_kind { none, mp4, webm };

/* The kind a file name asks for by its ending (.mp4, .webm, any case: output_names.h's table), or none. */
video_kind video_kind_of(const std::string &name);

/* "H.264 in MP4" or "VP9 in WebM". */
const char *video_kind_text(video_kind kind);

/* Whether this hix writes video, and if not, why (one sentence). */
bool video_available();
std::string why_no_video();

/* The codec's constant-quality scale: lower is better. */
struct quality_scale {
    int lo, hi, fallback;
};
quality_scale video_quality_scale(video_kind kind);

/* Whether the codec takes a frame of this width and height in 4:2:0. */
bool video_takes_size(video_kind kind, uint32_t width, uint32_t height);

struct video_settings {
    video_kind kind = video_kind::mp4;
    uint32_t width = 0, height = 0;
    int channels = 1;                     /* 1 gray, 3 red, green, blue; one byte a sample */
    uint64_t rate_num = 30, rate_den = 1; /* frames a second, as a fraction */
    int quality = -1;                     /* on the codec's scale; -1 the default */
    bool lossless = false;
};

class video_writer {
public:
    video_writer();
    ~video_writer();
    video_writer(const video_writer &) = delete;
    video_writer &operator=(const video_writer &) = delete;

    /* Builds the pipeline into a new output file for path; false with why. */
    bool open(const std::string &path, const video_settings &s, bool force, std::string &why);

    /* Appends a frame: height rows of width * channels bytes, no gap between them. */
    bool add(const uint8_t *frame, std::string &why);

    /* Appends a frame already in GStreamer's I420 layout, i420_bytes() long (for the benchmark). */
    bool add_i420(const uint8_t *frame, std::string &why);
    size_t i420_bytes() const;

    /* frame (as add takes it) in GStreamer's I420 layout for these settings, as add makes it. */
    static std::vector<uint8_t> to_i420(const video_settings &s, const uint8_t *frame);

    /* Ends the stream, waits for the muxer to finish the file and puts it in place. */
    bool finish(std::string &why);

    /* Bytes the file holds once finished. */
    uint64_t size() const { return size_; }

private:
    struct impl;
    std::unique_ptr<impl> impl_;
    uint64_t size_ = 0;
};

} // namespace tool

#endif
