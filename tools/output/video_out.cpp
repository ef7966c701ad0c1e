/*
 * What video_writer is in the tool: the kinds of video and their codecs'
 * scales, and the writer's calls handed to GStreamer's side (video_gst.cpp),
 * the module hix-video.so, loaded by the first of them.
 */
#include "output/video_out.h"

#include <cstring>

#include "output/output_names.h"
#include "tool_support.h"

#if HIX_TOOL_VIDEO
#include "module_load.h"
#include "output/video_module.h"
#endif

namespace tool {

video_kind video_kind_of(const std::string &name)
{
    /* The videos of the one table of endings the tool writes. */
    const written_ending *e = find_ending(name);
    if (!e || e->picture)
        return video_kind::none;
    return std::strcmp(e->format, "WebM") == 0 ? video_kind::webm : video_kind::mp4;
}

const char *video_kind_text(video_kind kind)
{
    return kind == video_kind::webm ? "VP9 in WebM" : "H.264 in MP4";
}

quality_scale video_quality_scale(video_kind kind)
{
    /*
     * x264enc's rate factor (its quantizer property, which takes 0 to 50; 18
     * about where losses stop showing); libvpx's CQ level (0 to 63).
     */
    return kind == video_kind::webm ? quality_scale{0, 63, 24} : quality_scale{1, 50, 18};
}

bool video_takes_size(video_kind kind, uint32_t width, uint32_t height)
{
    /* x264 takes 4:2:0 only in whole chroma samples; libvpx codes odd sizes itself. */
    return kind == video_kind::webm || (width % 2 == 0 && height % 2 == 0);
}

#if HIX_TOOL_VIDEO

#if HIX_VIDEO_LINKED
extern "C" const tool::video_module *hix_video_module();
#endif

namespace {

/* GStreamer's side of video, loaded the first time it is needed; null with why. */
const video_module *gstreamer(std::string &why)
{
#if HIX_VIDEO_LINKED
    (void)why;
    return hix_video_module();
#else
    auto *entry = reinterpret_cast<const video_module *(*)()>(module_entry("hix-video.so", "hix_video_module", why));
    return entry ? entry() : nullptr;
#endif
}

} // namespace

struct video_writer::impl {
    const video_module *m = nullptr;
    video_stream *stream = nullptr;
    ~impl() { m->close(stream); }
};

video_writer::video_writer() = default;
video_writer::~video_writer() = default;

bool video_available()
{
    return why_no_video().empty();
}

std::string why_no_video()
{
    std::string why;
    const video_module *m = gstreamer(why);
    if (!m)
        return why;
    why = m->missing(video_kind::mp4);
    return why.empty() ? m->missing(video_kind::webm) : why;
}

bool video_writer::open(const std::string &path, const video_settings &s, bool force, std::string &why)
{
    impl_.reset();
    const video_module *m = gstreamer(why);
    if (!m)
        return false;
    video_stream *stream = m->open(path, s, force, why);
    if (!stream)
        return false;
    impl_.reset(new impl{m, stream});
    return true;
}

std::vector<uint8_t> video_writer::to_i420(const video_settings &s, const uint8_t *frame)
{
    std::string why;
    const video_module *m = gstreamer(why);
    return m ? m->to_i420(s, frame) : std::vector<uint8_t>();
}

size_t video_writer::i420_bytes() const
{
    return impl_ ? impl_->m->i420_bytes(*impl_->stream) : 0;
}

bool video_writer::add(const uint8_t *frame, std::string &why)
{
    return impl_->m->add(*impl_->stream, frame, why);
}

bool video_writer::add_i420(const uint8_t *frame, std::string &why)
{
    return impl_->m->add_i420(*impl_->stream, frame, why);
}

bool video_writer::finish(std::string &why)
{
    const bool ok = impl_->m->finish(*impl_->stream, size_, why);
    impl_.reset();
    return ok;
}

#else

struct video_writer::impl {};

video_writer::video_writer() = default;
video_writer::~video_writer() = default;

bool video_available()
{
    return false;
}

std::string why_no_video()
{
    return "this hix was built without GStreamer, so it writes no video (install Debian's libgstreamer1.0-dev, "
           "libgstreamer-plugins-base1.0-dev, gstreamer1.0-plugins-good and gstreamer1.0-plugins-ugly, or run "
           "scripts/tool-deps.sh as root, and build again)";
}

bool video_writer::open(const std::string &, const video_settings &, bool, std::string &why)
{
    why = why_no_video();
    return false;
}

bool video_writer::add(const uint8_t *, std::string &why)
{
    why = why_no_video();
    return false;
}

bool video_writer::finish(std::string &why)
{
    why = why_no_video();
    return false;
}

bool video_writer::add_i420(const uint8_t *, std::string &why)
{
    why = why_no_video();
    return false;
}

size_t video_writer::i420_bytes() const
{
    return 0;
}

std::vector<uint8_t> video_writer::to_i420(const video_settings &, const uint8_t *)
{
    return {};
}

#endif

} // namespace tool
