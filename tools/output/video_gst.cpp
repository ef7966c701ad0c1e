/*
 * Video output through GStreamer, as the module hix-video.so (or linked
 * in, for the benchmark): the table of video_module.h behind video_writer,
 * so that only a video export loads GStreamer and GLib.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "hix.h"
#include "module_load.h"
#include "output/output_file.h"
#include "output/video_module.h"
#include "tool_support.h"

namespace tool {

namespace {

/* The elements every video needs, by name, and the package that brings each. */
struct needed_element {
    const char *name, *package;
};
const needed_element needed[] = {
    {"appsrc", "gstreamer1.0-plugins-base"},  {"fdsink", "libgstreamer1.0-0"},
    {"x264enc", "gstreamer1.0-plugins-ugly"}, {"mp4mux", "gstreamer1.0-plugins-good"},
    {"vp9enc", "gstreamer1.0-plugins-good"},  {"webmmux", "gstreamer1.0-plugins-good"},
};

/* GStreamer once a process, with no plugin registry written into the user's home when it is read-only. */
bool start_gstreamer(std::string &why)
{
    static std::string failure;
    static const bool started = [] {
        GError *error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            failure = std::string("GStreamer could not start: ") + (error ? error->message : "no reason given");
            if (error)
                g_error_free(error);
            return false;
        }
        return true;
    }();
    why = failure;
    return started;
}

/* The first element of kind's pipeline that GStreamer lacks, with its package, or "". */
std::string missing_element(video_kind kind)
{
    for (const needed_element &e : needed) {
        const bool other = (kind == video_kind::mp4 &&
                            (!std::strcmp(e.name, "vp9enc") || !std::strcmp(e.name, "webmmux"))) ||
                           (kind == video_kind::webm &&
                            (!std::strcmp(e.name, "x264enc") || !std::strcmp(e.name, "mp4mux")));
        if (other)
            continue;
        GstElementFactory *f = gst_element_factory_find(e.name);
        if (!f)
            return std::string("GStreamer's ") + e.name + " is missing (install Debian's " + e.package + ")";
        gst_object_unref(f);
    }
    return "";
}

/* An error message from the bus as one line: GStreamer's message, and the system's reason where it gave one. */
std::string bus_error_text(GstMessage *msg)
{
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(msg, &error, &debug);
    std::string text = error ? error->message : "the encoder failed";
    if (error && error->domain == GST_RESOURCE_ERROR && debug) {
        /* fdsink puts the system's reason at the end of its debug text: "... : No space left on device" */
        std::string d = debug;
        size_t colon = d.rfind(": ");
        if (colon != std::string::npos && d.find('\n', colon) == std::string::npos)
            text = d.substr(colon + 2);
    }
    if (error)
        g_error_free(error);
    g_free(debug);
    while (!text.empty() && (text.back() == '.' || text.back() == '\n'))
        text.pop_back();
    return text;
}

/* The encoder and muxer as a launch line, from the settings. */
std::string pipeline_text(const video_settings &s, int fd)
{
    const quality_scale q = video_quality_scale(s.kind);
    const int quality = s.quality < 0 ? q.fallback : std::min(q.hi, std::max(q.lo, s.quality));
    const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::string enc;
    if (s.kind == video_kind::mp4) {
        /* Constant rate factor, or quantiser 0: x264's lossless mode. */
        enc = s.lossless ? "x264enc pass=quant quantizer=0 speed-preset=medium"
                         : "x264enc pass=qual quantizer=" + std::to_string(quality) + " speed-preset=medium";
        enc += " threads=" + std::to_string(threads) + " ! video/x-h264,stream-format=avc,alignment=au ! mp4mux";
    } else {
        /*
         * Constrained quality with a ceiling no clip reaches; quantiser 0
         * throughout is VP9's lossless mode, which with frames held back for
         * look-ahead lost every second frame of a colour clip, so it looks
         * at none.
         */
        enc = s.lossless
                  ? "vp9enc end-usage=vbr min-quantizer=0 max-quantizer=0 target-bitrate=2000000000 lag-in-frames=0"
                  : "vp9enc end-usage=cq cq-level=" + std::to_string(quality) +
                        " min-quantizer=0 max-quantizer=63 target-bitrate=2000000000";
        enc += " deadline=1000000 cpu-used=4 row-mt=true threads=" + std::to_string(threads) +
               " keyframe-max-dist=120 ! webmmux";
    }
    /* 4:2:0 in studio-range BT.709, made by convert_i420() and named in the stream, which browsers and players honour. */
    return "appsrc name=src format=time ! " + enc + " ! fdsink name=sink sync=false fd=" + std::to_string(fd);
}

/*
 * Gray or RGB, 8 bits a sample, to 4:2:0 in studio-range BT.709, rounded to
 * the nearest level: gray goes to luma alone (chroma at its middle), colour
 * through the BT.709 matrix, each chroma sample from the mean of the two by
 * two pixels it covers (one or two at an odd edge).  Done here rather than
 * by videoconvert, whose fixed-point matrices are several levels off.
 */
void convert_i420(const uint8_t *frame, uint32_t w, uint32_t h, int channels, const GstVideoInfo &info, uint8_t *out)
{
    uint8_t *yp = out + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0), *up = out + GST_VIDEO_INFO_PLANE_OFFSET(&info, 1),
            *vp = out + GST_VIDEO_INFO_PLANE_OFFSET(&info, 2);
    const size_t ys = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)),
                 cs = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 1));
    const uint32_t cw = (w + 1) / 2, chh = (h + 1) / 2;
    if (channels == 1) {
        uint8_t luma[256];
        for (int v = 0; v < 256; ++v)
            luma[v] = static_cast<uint8_t>((v * 219 + 127) / 255 + 16);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                yp[y * ys + x] = luma[frame[size_t{y} * w + x]];
        for (uint32_t y = 0; y < chh; ++y) {
            std::memset(up + y * cs, 128, cw);
            std::memset(vp + y * cs, 128, cw);
        }
        return;
    }
    /* Fixed point with 16 fraction bits: well within half a level. */
    const int kr = 13933, kg = 46871, kb = 4732; /* 0.2126, 0.7152, 0.0722 of 65536 */
    const int64_t ys16 = 219 * 65536 / 255;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *p = frame + size_t{y} * w * 3;
        for (uint32_t x = 0; x < w; ++x, p += 3) {
            const int64_t l = kr * p[0] + kg * p[1] + kb * p[2]; /* luma, 0 to 255 << 16 */
            yp[y * ys + x] = static_cast<uint8_t>(((l * ys16 >> 16) + (16 << 16) + 32768) >> 16);
        }
    }
    for (uint32_t cy = 0; cy < chh; ++cy)
        for (uint32_t cx = 0; cx < cw; ++cx) {
            int sr = 0, sg = 0, sb = 0, n = 0;
            for (uint32_t y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y)
                for (uint32_t x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
                    const uint8_t *p = frame + (size_t{y} * w + x) * 3;
                    sr += p[0], sg += p[1], sb += p[2], ++n;
                }
            const double r = static_cast<double>(sr) / n, g = static_cast<double>(sg) / n,
                         b = static_cast<double>(sb) / n;
            const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            const double cb = 128 + (b - l) / 1.8556 * 224 / 255, cr = 128 + (r - l) / 1.5748 * 224 / 255;
            up[cy * cs + cx] = static_cast<uint8_t>(std::lround(std::min(240.0, std::max(16.0, cb))));
            vp[cy * cs + cx] = static_cast<uint8_t>(std::lround(std::min(240.0, std::max(16.0, cr))));
        }
}

/* The layout of I420 frames of these settings. */
void i420_info(const video_settings &s, GstVideoInfo &info)
{
    gst_video_info_init(&info);
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, s.width, s.height);
    gst_video_colorimetry_from_string(&info.colorimetry, GST_VIDEO_COLORIMETRY_BT709);
    GST_VIDEO_INFO_FPS_N(&info) = static_cast<gint>(s.rate_num);
    GST_VIDEO_INFO_FPS_D(&info) = static_cast<gint>(s.rate_den);
}

} // namespace

struct video_stream {
    video_settings s;
    output_file out;
    GstElement *pipeline = nullptr;
    GstElement *src = nullptr;
    GstBus *bus = nullptr;
    GstVideoInfo info;
    uint64_t frames = 0;
    std::string failure;

    ~video_stream()
    {
        if (pipeline)
            gst_element_set_state(pipeline, GST_STATE_NULL);
        if (bus)
            gst_object_unref(bus);
        if (src)
            gst_object_unref(src);
        if (pipeline)
            gst_object_unref(pipeline);
    }

    /* The first error on the bus, waiting at most timeout; true when there is one (in failure). */
    bool error_within(GstClockTime timeout)
    {
        if (!failure.empty())
            return true;
        GstMessage *msg = gst_bus_timed_pop_filtered(bus, timeout, GST_MESSAGE_ERROR);
        if (!msg)
            return false;
        failure = bus_error_text(msg);
        gst_message_unref(msg);
        return true;
    }

    GstClockTime time_of(uint64_t frame) const
    {
        return gst_util_uint64_scale(frame, GST_SECOND * s.rate_den, s.rate_num);
    }

    /* Appends a frame that fill writes into GStreamer's buffer. */
    template <typename Fill>
    bool push(std::string &why, Fill &&fill)
    {
        /* A few frames queued at most: wait for the encoder, looking for its errors meanwhile. */
        while (gst_app_src_get_current_level_bytes(GST_APP_SRC(src)) >= info.size * 4)
            if (error_within(5 * GST_MSECOND)) {
                why = failure;
                return false;
            }
        if (error_within(0)) {
            why = failure;
            return false;
        }
        GstBuffer *buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            if (buffer)
                gst_buffer_unref(buffer);
            why = "out of memory";
            return false;
        }
        fill(map.data);
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = time_of(frames);
        GST_BUFFER_DURATION(buffer) = time_of(frames + 1) - time_of(frames);
        ++frames;
        if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) != GST_FLOW_OK) {
            why = error_within(GST_SECOND) ? failure : "the encoder stopped";
            return false;
        }
        return true;
    }
};

namespace {

/* "" when GStreamer runs and has every element a video of kind needs, else why not. */
std::string missing(video_kind kind)
{
    std::string why;
    if (!start_gstreamer(why))
        return why;
    return missing_element(kind);
}

video_stream *open(const std::string &path, const video_settings &s, bool force, std::string &why)
{
    if (!start_gstreamer(why))
        return nullptr;
    why = missing_element(s.kind);
    if (!why.empty())
        return nullptr;
    std::unique_ptr<video_stream> m(new video_stream);
    m->s = s;
    if (!m->out.open(path, force, why))
        return nullptr;
    GError *error = nullptr;
    m->pipeline = gst_parse_launch(pipeline_text(s, m->out.fd()).c_str(), &error);
    if (error) {
        why = std::string("GStreamer could not build the encoder: ") + error->message;
        g_error_free(error);
        return nullptr;
    }
    m->src = gst_bin_get_by_name(GST_BIN(m->pipeline), "src");
    m->bus = gst_element_get_bus(m->pipeline);
    i420_info(s, m->info);
    GstCaps *caps = gst_video_info_to_caps(&m->info);
    g_object_set(m->src, "caps", caps, "format", GST_FORMAT_TIME, "max-bytes", guint64{m->info.size * 4}, "block",
                 FALSE, nullptr);
    gst_caps_unref(caps);
    if (gst_element_set_state(m->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        why = m->error_within(0) ? m->failure : "GStreamer could not start the encoder";
        return nullptr;
    }
    return m.release();
}

std::vector<uint8_t> to_i420(const video_settings &s, const uint8_t *frame)
{
    GstVideoInfo info;
    i420_info(s, info);
    std::vector<uint8_t> out(info.size);
    convert_i420(frame, s.width, s.height, s.channels, info, out.data());
    return out;
}

size_t i420_bytes(const video_stream &m)
{
    return m.info.size;
}

bool add(video_stream &m, const uint8_t *frame, std::string &why)
{
    return m.push(why, [&](uint8_t *to) { convert_i420(frame, m.s.width, m.s.height, m.s.channels, m.info, to); });
}

bool add_i420(video_stream &m, const uint8_t *frame, std::string &why)
{
    return m.push(why, [&](uint8_t *to) { std::memcpy(to, frame, m.info.size); });
}

bool finish(video_stream &m, uint64_t &size, std::string &why)
{
    gst_app_src_end_of_stream(GST_APP_SRC(m.src));
    GstMessage *msg = gst_bus_timed_pop_filtered(m.bus, GST_CLOCK_TIME_NONE,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
        m.failure = bus_error_text(msg);
    if (msg)
        gst_message_unref(msg);
    gst_element_set_state(m.pipeline, GST_STATE_NULL);
    if (!m.failure.empty()) {
        why = m.failure;
        return false;
    }
    struct stat st;
    size = fstat(m.out.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return m.out.commit(why);
}

void close(video_stream *m)
{
    delete m;
}

const video_module table = {missing, open, add, add_i420, i420_bytes, finish, close, to_i420};

} // namespace

} // namespace tool

HIX_MODULE_VERSION;

extern "C" const tool::video_module *hix_video_module()
{
    return &tool::table;
}
