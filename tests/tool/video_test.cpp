/*
 * hix export to MP4 and WebM, decoded by GStreamer's own demuxers (qtdemux,
 * matroskademux) and, for WebM, libvpx's decoder (vp9dec) rather than the
 * encoder that wrote it.  Debian's GStreamer has no H.264 decoder outside
 * the packages this project never installs, so the MP4s' pixels are
 * checked in Chromium (tests/video, make video-test); here their frame
 * count, size and duration.
 */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "tool_harness.h"

using namespace tool_harness;

namespace {

/* What a demuxer (and with pixels, a decoder) found in a video file. */
struct video_file {
    bool ok = false;
    std::string error;
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> frames; /* decoded: rows of width * channels, no gap */
    size_t samples = 0;                       /* frames the container holds */
    double end = 0;                           /* the last frame's time plus its duration, in seconds */
    double duration = -1;                     /* what the container says, in seconds */
    double rate = 0;                          /* frames a second in the caps */
};

/*
 * A decoded 4:2:0 frame in studio-range BT.709 as gray (luma alone) or RGB,
 * in floating point, each chroma sample for the two by two pixels it covers.
 */
std::vector<uint8_t> from_i420(const uint8_t *data, const GstVideoInfo &info, int channels)
{
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    const uint8_t *yp = data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0),
                  *up = data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 1),
                  *vp = data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 2);
    const int ys = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), cs = GST_VIDEO_INFO_PLANE_STRIDE(&info, 1);
    auto clamp8 = [](double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); };
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double l = (yp[y * ys + x] - 16) * 255.0 / 219;
            if (channels == 1) {
                out.push_back(clamp8(l));
                continue;
            }
            const double cb = (up[(y / 2) * cs + x / 2] - 128) * 255.0 / 224,
                         cr = (vp[(y / 2) * cs + x / 2] - 128) * 255.0 / 224;
            const double r = l + 1.5748 * cr, b = l + 1.8556 * cb, g = (l - 0.2126 * r - 0.0722 * b) / 0.7152;
            out.push_back(clamp8(r));
            out.push_back(clamp8(g));
            out.push_back(clamp8(b));
        }
    return out;
}

/* Demuxes, and with channels (1 gray, 3 RGB) decodes, the video at path; every wait bounded. */
video_file read_video(const std::string &path, int channels)
{
    video_file v;
    static const bool started = gst_init_check(nullptr, nullptr, nullptr);
    if (!started) {
        v.error = "GStreamer did not start";
        return v;
    }
    const bool webm = path.size() > 5 && path.substr(path.size() - 5) == ".webm";
    std::string line = "filesrc location=\"" + path + "\" ! " + (webm ? "matroskademux" : "qtdemux") + " ! ";
    if (channels)
        line += "vp9dec ! video/x-raw,format=I420 ! ";
    line += "appsink name=sink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(line.c_str(), &error);
    if (error) {
        v.error = error->message;
        g_error_free(error);
        return v;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    double last_end = 0;
    for (;;) {
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND);
        if (!s)
            break;
        GstBuffer *b = gst_sample_get_buffer(s);
        GstStructure *caps = gst_caps_get_structure(gst_sample_get_caps(s), 0);
        gst_structure_get_int(caps, "width", &v.width);
        gst_structure_get_int(caps, "height", &v.height);
        int num = 0, den = 1;
        if (gst_structure_get_fraction(caps, "framerate", &num, &den) && den)
            v.rate = static_cast<double>(num) / den;
        if (GST_BUFFER_PTS_IS_VALID(b) && GST_BUFFER_DURATION_IS_VALID(b)) {
            /* In the stream's own time: an MP4's edit list takes away the encoder's delay. */
            const guint64 start = gst_segment_to_stream_time(gst_sample_get_segment(s), GST_FORMAT_TIME,
                                                             GST_BUFFER_PTS(b));
            if (start != GST_CLOCK_TIME_NONE)
                last_end = std::max(last_end, static_cast<double>(start + GST_BUFFER_DURATION(b)) / GST_SECOND);
        }
        if (channels) {
            GstVideoInfo info;
            gst_video_info_from_caps(&info, gst_sample_get_caps(s));
            GstMapInfo map;
            gst_buffer_map(b, &map, GST_MAP_READ);
            v.frames.push_back(from_i420(map.data, info, channels));
            gst_buffer_unmap(b, &map);
        }
        ++v.samples;
        gst_sample_unref(s);
    }
    gint64 d = -1;
    if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &d) && d >= 0)
        v.duration = static_cast<double>(d) / GST_SECOND;
    v.end = last_end;
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    if (msg) {
        GError *e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        v.error = e ? e->message : "error";
        if (e)
            g_error_free(e);
        gst_message_unref(msg);
    }
    v.ok = v.error.empty() && gst_app_sink_is_eos(GST_APP_SINK(sink));
    if (v.ok == false && v.error.empty())
        v.error = "the stream did not end within the time allowed";
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return v;
}

/* Peak signal to noise ratio of two 8-bit images, in dB; 99 for identical ones. */
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size() || a.empty())
        return -1;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

int max_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    int most = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        most = std::max(most, std::abs(static_cast<int>(a[i]) - b[i]));
    return most;
}

/*
 * A picture that moves: a smooth slope with a bright bar sweeping across
 * it, its edges sharp, and a level that rises from frame to frame; within
 * 12 bits, each colour channel its own.
 */
uint16_t moving(uint32_t f, int32_t row, int32_t x, int c)
{
    int v = 400 + 9 * x + 7 * row + 40 * static_cast<int>(f) + 150 * c;
    if ((x - 3 * static_cast<int>(f)) % 40 >= 0 && (x - 3 * static_cast<int>(f)) % 40 < 8)
        v += 1400;
    return static_cast<uint16_t>(std::min(4095, std::max(0, v)));
}

/* The same within 8 bits. */
uint16_t moving8(uint32_t f, int32_t row, int32_t x, int c)
{
    return static_cast<uint16_t>(moving(f, row, x, c) >> 4);
}

/* A rectangle. */
struct box {
    int32_t x, y, w, h;
};

/* Frame f of p as the library delivers it at depth 8 (with a table: through it from the stored values), cut to b. */
std::vector<uint8_t> expected_frame(const mw::params &p, uint32_t f, const mw::sample_fn &sample, box b,
                                    const std::vector<uint8_t> &table = {})
{
    const decoded img = expected_image(p, f, table.empty() ? 8 : 16, true, sample); /* red, green, blue */
    const size_t ch = static_cast<size_t>(img.channels);
    std::vector<uint8_t> out;
    for (int32_t y = b.y; y < b.y + b.h; ++y)
        for (int32_t x = b.x; x < b.x + b.w; ++x)
            for (size_t c = 0; c < ch; ++c) {
                const uint16_t v = img.samples[(static_cast<size_t>(y) * img.width + static_cast<size_t>(x)) * ch + c];
                out.push_back(table.empty() ? static_cast<uint8_t>(v) : table[v]);
            }
    return out;
}

class video : public tool {
public:
    void SetUp() override
    {
        tool::SetUp();
        if (contains(run("export --help").out, "writes no video"))
            GTEST_SKIP() << "not run: this hix writes no video (install GStreamer: scripts/tool-deps.sh as root)";
    }
};

/* The video cases: the movie, the options, and the part of each frame that should be in the file. */
struct video_case {
    const char *name, *kind;
    int32_t width, height;
    uint32_t frames;
    const char *options;
    box crop; /* w 0: the whole frame */
};

const video_case webm_cases[] = {
    {"gray12", "gray12", 64, 48, 12, "", {0, 0, 0, 0}},
    {"rgb24", "rgb24", 64, 48, 6, "", {0, 0, 0, 0}},
    {"rgb24_lossless", "rgb24", 64, 48, 6, "--lossless", {0, 0, 0, 0}},
    {"rgb48", "rgb48", 48, 32, 5, "", {0, 0, 0, 0}},
    {"odd_size", "gray12", 33, 25, 5, "", {0, 0, 0, 0}},
    {"one_frame", "gray12", 64, 48, 1, "", {0, 0, 0, 0}},
    {"crop_at_the_edge", "gray12", 64, 48, 4, "--crop 40,30,24,18", {40, 30, 24, 18}},
    {"raw_mosaic_as_gray", "raw12", 64, 48, 4, "", {0, 0, 0, 0}},
};

class webm_case : public video, public ::testing::WithParamInterface<video_case> {};

TEST_P(webm_case, DecodesToTheFramesWithin40dB)
{
    const video_case &c = GetParam();
    const mw::params p = sized(c.kind, c.width, c.height, c.frames);
    const mw::sample_fn sample = mw::sample_bytes(p.bit_count) == 1 ? mw::sample_fn(moving8) : mw::sample_fn(moving);
    write("m.cine", p, sample);
    result r = run(std::string("export m.cine -o m.webm ") + c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    const box b = c.crop.w ? c.crop : box{0, 0, c.width, c.height};
    const int ch = mw::samples_per_pixel(p.bit_count) == 3 && p.compression != 2 ? 3 : 1;
    const video_file v = read_video(path("m.webm"), ch);
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_EQ(v.width, b.w);
    EXPECT_EQ(v.height, b.h);
    ASSERT_EQ(v.frames.size(), c.frames);
    EXPECT_NEAR(v.duration, c.frames / 30.0, 0.0015);
    for (uint32_t f = 0; f < c.frames; ++f)
        EXPECT_GE(psnr(v.frames[f], expected_frame(p, f, sample, b)), 40.0) << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(ExportVideo, webm_case, ::testing::ValuesIn(webm_cases),
                         [](const ::testing::TestParamInfo<video_case> &i) { return std::string(i.param.name); });

/* The MP4's container, read by qtdemux: its frames, their size and the time they last. */
TEST_F(video, Mp4HoldsEveryFrameAtTheRate)
{
    const struct {
        int32_t width, height;
        uint32_t frames;
        const char *options;
        double rate;
        int32_t want_w, want_h;
        bool padded;
    } cases[] = {
        {64, 48, 10, "", 30, 64, 48, false},
        {64, 48, 10, "--fps 24", 24, 64, 48, false},
        {64, 48, 7, "--slow 40", 25, 64, 48, false}, /* a 1000 frames/s movie at 1/40 */
        {64, 48, 9, "--slow 7.5", 1000 / 7.5, 64, 48, false},
        {33, 25, 3, "", 30, 34, 26, true},
        {64, 48, 1, "", 30, 64, 48, false},
        {64, 48, 11, "--step 3", 30, 64, 48, false}, /* frames 0, 3, 6, 9 */
        {64, 48, 4, "--width 31", 30, 32, 24, true}, /* 31 x 23, then padded */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        write("m.cine", sized("gray12", c.width, c.height, c.frames), moving);
        fs::remove(path("m.mp4"));
        result r = run(std::string("export m.cine -o m.mp4 ") + c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        const video_file v = read_video(path("m.mp4"), 0);
        ASSERT_TRUE(v.ok) << v.error;
        const size_t frames = contains(c.options, "--step 3") ? (c.frames + 2) / 3 : c.frames;
        EXPECT_EQ(v.samples, frames);
        EXPECT_EQ(v.width, c.want_w);
        EXPECT_EQ(v.height, c.want_h);
        EXPECT_NEAR(v.duration, frames / c.rate, 0.0015);
        EXPECT_NEAR(v.end, frames / c.rate, 0.0015);
        EXPECT_EQ(contains(r.err, "padded to " + std::to_string(c.want_w) + " x " + std::to_string(c.want_h)), c.padded)
            << r.err;
    }
}

/* --step and --slow in WebM, decoded: frame k is frame k * step, and the file lasts frames / rate. */
TEST_F(video, StepTakesEveryKthFrame)
{
    const mw::params p = sized("gray12", 64, 48, 10);
    write("m.cine", p, moving);
    result r = run("export m.cine -o m.webm --step 4 --slow 20 --frames 1-9");
    ASSERT_EQ(r.status, 0) << r.err;
    const video_file v = read_video(path("m.webm"), 1);
    ASSERT_TRUE(v.ok) << v.error;
    ASSERT_EQ(v.frames.size(), 3u); /* 1, 5, 9 */
    EXPECT_NEAR(v.duration, 3 / 50.0, 0.0015);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_GE(psnr(v.frames[k], expected_frame(p, 1 + 4 * k, moving, {0, 0, 64, 48})), 40.0) << k;
        EXPECT_LT(psnr(v.frames[k], expected_frame(p, 2 + 4 * k, moving, {0, 0, 64, 48})), 40.0) << k;
    }
}

/* Lossless: what decodes is the frame, but for the rounding of the conversion to 4:2:0 and back. */
TEST_F(video, LosslessIsExactButForTheColourConversion)
{
    const mw::params p = sized("gray12", 64, 48, 4);
    write("m.cine", p, moving);
    result r = run("export m.cine -o m.webm --lossless");
    ASSERT_EQ(r.status, 0) << r.err;
    const video_file v = read_video(path("m.webm"), 1);
    ASSERT_TRUE(v.ok) << v.error;
    ASSERT_EQ(v.frames.size(), 4u);
    /* 0 to 255 into studio range 16 to 235 and back: at most one level off either way. */
    for (uint32_t f = 0; f < 4; ++f)
        EXPECT_LE(max_difference(v.frames[f], expected_frame(p, f, moving, {0, 0, 64, 48})), 1) << f;
    r = run("export m.cine -o l.mp4 --lossless");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("export m.cine -o q.mp4 --quality 40");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(fs::file_size(path("l.mp4")), fs::file_size(path("q.mp4")));
}

/* Auto levels come from the whole clip's 0.1 % and 99.9 % points, the same for every frame. */
TEST_F(video, AutoLevelsAreTheClipsNotEachFrames)
{
    /* Dim, and brighter from frame to frame: levels of each frame's own would flatten that. */
    auto dim = [](uint32_t f, int32_t row, int32_t x, int) {
        return static_cast<uint16_t>(200 + 2 * x + row + 60 * f + ((x / 8) % 2) * 50);
    };
    const mw::params p = sized("gray12", 64, 48, 6);
    write("m.cine", p, dim);
    std::vector<uint64_t> counts(65536);
    for (uint32_t f = 0; f < 6; ++f)
        for (int32_t y = 0; y < 48; ++y)
            for (int32_t x = 0; x < 64; ++x)
                ++counts[dim(f, y, x, 0)];
    const double total = 6.0 * 48 * 64;
    /* Black: the first value with more than 0.1 % of the samples at or below it; white: with 99.9 %. */
    uint32_t black = 0, white = 0;
    double sum = 0;
    bool found_black = false;
    for (uint32_t k = 0; k < counts.size(); ++k) {
        sum += static_cast<double>(counts[k]);
        if (!found_black && sum > total * 0.001)
            black = k, found_black = true;
        if (sum >= total * 0.999) {
            white = std::max(k, black + 1);
            break;
        }
    }
    ASSERT_GT(black, 200u);
    ASSERT_LT(white, 800u);
    std::vector<uint8_t> table(65536);
    for (uint32_t v = 0; v < table.size(); ++v)
        table[v] = v <= black   ? 0
                   : v >= white ? 255
                                : static_cast<uint8_t>(std::lround((v - black) * 255.0 / (white - black)));
    result r = run("export m.cine -o m.webm --levels auto");
    ASSERT_EQ(r.status, 0) << r.err;
    const video_file v = read_video(path("m.webm"), 1);
    ASSERT_TRUE(v.ok) << v.error;
    ASSERT_EQ(v.frames.size(), 6u);
    for (uint32_t f = 0; f < 6; ++f)
        EXPECT_GE(psnr(v.frames[f], expected_frame(p, f, dim, {0, 0, 64, 48}, table)), 40.0) << f << ": " << r.err;
    /* Typed levels: the same table from the same two values. */
    r = run("export m.cine -o t.webm --levels " + std::to_string(black) + ":" + std::to_string(white));
    ASSERT_EQ(r.status, 0) << r.err;
    const video_file t = read_video(path("t.webm"), 1);
    ASSERT_EQ(t.frames.size(), 6u);
    for (uint32_t f = 0; f < 6; ++f)
        EXPECT_GE(psnr(t.frames[f], expected_frame(p, f, dim, {0, 0, 64, 48}, table)), 40.0) << f;
}

/* --width shrinks by area averaging; the label is burnt into the top left corner and nowhere else. */
TEST_F(video, WidthShrinksAndLabelMarksOnlyItsCorner)
{
    const mw::params p = sized("gray12", 128, 96, 3);
    write("m.cine", p, moving);
    result r = run("export m.cine -o s.webm --width 64");
    ASSERT_EQ(r.status, 0) << r.err;
    const video_file v = read_video(path("s.webm"), 1);
    ASSERT_TRUE(v.ok) << v.error;
    ASSERT_EQ(v.frames.size(), 3u);
    EXPECT_EQ(v.width, 64);
    EXPECT_EQ(v.height, 48);
    for (uint32_t f = 0; f < 3; ++f) {
        const std::vector<uint8_t> full = expected_frame(p, f, moving, {0, 0, 128, 96});
        std::vector<uint8_t> half;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                const size_t at = static_cast<size_t>(2 * y) * 128 + 2 * x;
                half.push_back(
                    static_cast<uint8_t>((full[at] + full[at + 1] + full[at + 128] + full[at + 129] + 2) / 4));
            }
        EXPECT_GE(psnr(v.frames[f], half), 40.0) << f;
    }

    r = run("export m.cine -o l.webm --label --lossless");
    ASSERT_EQ(r.status, 0) << r.err;
    const video_file l = read_video(path("l.webm"), 1);
    ASSERT_EQ(l.frames.size(), 3u);
    for (uint32_t f = 0; f < 3; ++f) {
        const std::vector<uint8_t> want = expected_frame(p, f, moving, {0, 0, 128, 96});
        int corner_changed = 0, elsewhere = 0;
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 128; ++x) {
                const size_t at = static_cast<size_t>(y) * 128 + x;
                const bool differs = std::abs(l.frames[f][at] - want[at]) > 2;
                (x < 48 && y < 24 ? corner_changed : elsewhere) += differs;
            }
        EXPECT_GT(corner_changed, 50) << f;
        EXPECT_EQ(elsewhere, 0) << f;
        /* Each frame's label is its own: frame f's corner differs from the next one's. */
        if (f > 0) {
            int differ = 0;
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 48; ++x)
                    differ += std::abs(l.frames[f][y * 128 + x] - l.frames[f - 1][y * 128 + x]) > 60;
            EXPECT_GT(differ, 3) << f;
        }
    }
}

/* A damaged frame is refused, or with --skip-damaged replaced by the last good one, and counted. */
TEST_F(video, SkippedDamagedFrameRepeatsTheLastGoodOne)
{
    const mw::params p = sized("gray12", 64, 48, 6);
    write_damaged("m.cine", p, {0, 3}, moving);
    result r = run("export m.cine -o m.webm");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "2 of the selected frames are damaged, so nothing was written")) << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"});

    r = run("export m.cine -o m.webm --skip-damaged");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "2 damaged frames of 6 replaced by the last good one")) << r.err;
    const video_file v = read_video(path("m.webm"), 1);
    ASSERT_TRUE(v.ok) << v.error;
    ASSERT_EQ(v.frames.size(), 6u);
    /* Frame 0 has no good one before it: the first good frame stands in. */
    const uint32_t shown[] = {1, 1, 2, 2, 4, 5};
    for (uint32_t f = 0; f < 6; ++f)
        EXPECT_GE(psnr(v.frames[f], expected_frame(p, shown[f], moving, {0, 0, 64, 48})), 40.0) << f;
}

/* An interrupted run and a full disk leave nothing behind. */
TEST_F(video, InterruptedOrFullDiskLeavesNothing)
{
    /* VP9's lossless mode is slow: seconds for this clip, so the signal comes while it is written. */
    write("m.cine", sized("gray8", 640, 480, 200), moving8);
    for (int sig : {SIGINT, SIGTERM}) {
        const pid_t pid = start({"export", "m.cine", "-o", "m.webm", "--lossless"});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        kill(pid, sig);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(WIFEXITED(status)) << "the tool did not end by itself on the signal";
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"});
    }
    write("s.cine", sized("gray12", 320, 240, 40), moving);
    for (const char *name : {"f.mp4", "f.webm"}) {
        result r = run(std::string("export s.cine --lossless -o ") + name, "trap '' XFSZ && ulimit -f 64 &&");
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_TRUE(contains(r.err, "hix: " + std::string(name) + ": " + std::strerror(EFBIG) + "\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"m.cine", "s.cine"}));
}

/* On a terminal a progress line counts the frames of both passes of auto levels, and ends. */
TEST_F(video, ProgressLineCountsBothPasses)
{
    write("m.cine", sized("gray12", 64, 48, 30), moving);
    const std::string typescript = path("typescript");
    const std::string command = "cd " + quoted(dir.string()) +
                                " && script -qec \"'" HIX_TOOL "' export m.cine --levels auto -o m.mp4\" " +
                                quoted(typescript) + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = slurp(typescript);
    EXPECT_TRUE(std::regex_search(shown, std::regex("60/60 frames, [0-9.]+ frames/s, [0-9]+:[0-5][0-9] left \r\n")))
        << shown;
    EXPECT_TRUE(fs::exists(path("m.mp4")));
}

/* Mistakes are one line each, and write nothing. */
TEST_F(video, MistakesAreOneLine)
{
    write("m.cine", sized("gray12", 64, 48, 4), moving);
    const struct {
        const char *args;
        int status;
        const char *says;
    } cases[] = {
        {"-o m.png --fps 10", 2, "--fps is for video"},
        {"-o m.mp4 --depth 16", 2, "--depth is for image files"},
        {"-o m.webm --bigtiff", 2, "--bigtiff is for image files"},
        {"-o m.mp4 --fps 10 --slow 2", 2, "give one"},
        {"-o m.mp4 --slow 0", 2, "--slow takes a positive number"},
        {"-o m.mp4 --slow 1", 1, "outside what players take"},
        {"-o m.mp4 --crop 1,2,3", 2, "--crop takes X,Y,W,H"},
        {"-o m.mp4 --crop 40,0,25,10", 1, "reaches beyond the frames, which are 64 x 48"},
        {"-o m.mp4 --width 65", 1, "it only shrinks"},
        /* Below 16 pixels a side the muxers take no stream: x264 left an MP4 with no video, said to be written. */
        {"-o m.mp4 --crop 0,0,16,8", 1, "16 x 8, smaller than the 16 x 16 that H.264 in MP4 takes"},
        {"-o m.webm --width 8", 1, "8 x 6, smaller than the 16 x 16 that VP9 in WebM takes"},
        {"-o m.mp4 --width 1", 1, "2 x 2, smaller than the 16 x 16"},
        {"-o m.mp4 --levels 9:3", 2, "WHITE above BLACK"},
        {"-o m.mp4 --levels bright", 2, "--levels is full, auto or BLACK:WHITE"},
        /* Points past the stored range were taken, and the clip came out black. */
        {"-o m.mp4 --levels 5000:6000", 1, "its 12-bit samples are 0 to 4095"},
        {"-o m.mp4 --quality 60", 2, "from 1 (best) to 50"},
        /* x264enc takes 50 at most: 51 was passed on, refused by GLib with a warning, and the default used. */
        {"-o m.mp4 --quality 51", 2, "from 1 (best) to 50"},
        {"-o m.webm --quality 60 --lossless", 2, "give one"},
        {"-o m.mp4 --frames 9", 1, "outside the movie"},
        {"-o 'm%03d.webm'", 2, "a video is one file, so its name holds no %d"},
    };
    for (const auto &c : cases) {
        result r = run(std::string("export m.cine ") + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
        EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"}) << c.args;
    }
}

} // namespace
