/*
 * Between video_writer (video_out.cpp, in the tool) and GStreamer's side of
 * it (video_gst.cpp, the module hix-video.so): one table of functions,
 * which the module's hix_video_module() returns.  Both are built together;
 * the module is loaded only by the first video export.
 */
#ifndef HIX_TOOL_VIDEO_MODULE_H
#define HIX_TOOL_VIDEO_MODULE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/video_out.h"

namespace tool {

/* One video being written: the pipeline and its output file. */
struct video_stream;

struct video_module {
    /* "" when GStreamer starts and has every element a video of kind needs; else why not. */
    std::string (*missing)(video_kind kind);
    /* A new video into a new output file for path; null with why. */
    video_stream *(*open)(const std::string &path, const video_settings &s, bool force, std::string &why);
    bool (*add)(video_stream &v, const uint8_t *frame, std::string &why);
    bool (*add_i420)(video_stream &v, const uint8_t *frame, std::string &why);
    size_t (*i420_bytes)(const video_stream &v);
    /* Ends the stream and puts the file in place, its size in size; false with why. */
    bool (*finish)(video_stream &v, uint64_t &size, std::string &why);
    /* Stops what is left of the pipeline and frees v; an unfinished file is thrown away. */
    void (*close)(video_stream *v);
    std::vector<uint8_t> (*to_i420)(const video_settings &s, const uint8_t *frame);
};

} // namespace tool

#endif
