/* hix sample's movies like real ones: a trigger time, frames before the trigger, a dim and noisy picture. */
#include "tool_harness.h"

using namespace tool_harness;

namespace {

/* The value of "key": VALUE in one line of JSON, as text (strings keep their quotes). */
std::string json_field(const std::string &json, const std::string &key)
{
    const size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return "(none)";
    const size_t from = at + key.size() + 4, to = json.find_first_of(",}", from);
    return json.substr(from, to - from);
}

struct trigger_case {
    const char *given, *shown;              /* --trigger, and the time hix info shows */
    const char *first_number, *last_number; /* --first-number, and the last frame's number of 5 */
};

TEST_F(tool, SampleMoviesHaveATriggerTimeAndFramesBeforeIt)
{
    const trigger_case cases[] = {
        {"2026-12-24T20:15:27.123456Z", "2026-12-24T20:15:27.123456Z", "-24", "-20"},
        {"2000-02-29T23:59:59.5", "2000-02-29T23:59:59.500000Z", "-5", "-1"},
        {"1999-12-31T23:59:59.9999996Z", "2000-01-01T00:00:00.000000Z", "0", "4"},
        {"2106-02-07T06:28:15Z", "2106-02-07T06:28:15.000000Z", "2147483642", "2147483646"},
        {"1970-01-01T00:00:01.000001", "1970-01-01T00:00:01.000001Z", "-2147483648", "-2147483644"},
    };
    for (const trigger_case &c : cases) {
        SCOPED_TRACE(c.given);
        result r = run(std::string("sample m.cine --force --frames 5 --size 8x4 --trigger ") + c.given +
                       " --first-number " + c.first_number);
        ASSERT_EQ(r.status, 0) << r.err;
        r = run("info --json m.cine");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json_field(r.out, "trigger_time"), "\"" + std::string(c.shown) + "\"");
        EXPECT_EQ(json_field(r.out, "first_number"), c.first_number);
        EXPECT_EQ(json_field(r.out, "last_number"), c.last_number);
    }
    /* Without them: no trigger time, frame 0 the trigger's. */
    ASSERT_EQ(run("sample m.cine --force --frames 5 --size 8x4").status, 0);
    result r = run("info --json m.cine");
    EXPECT_EQ(json_field(r.out, "trigger_time"), "null");
    EXPECT_EQ(json_field(r.out, "first_number"), "0");
    /* Negative numbers to export by. */
    ASSERT_EQ(run("sample m.cine --force --frames 6 --size 8x4 --first-number -4").status, 0);
    r = run("export m.cine --by number --frames -3--1 -o 'f%03d.png'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"f-01.png", "f-02.png", "f-03.png", "m.cine"}))
        << "the width holds the sign";
}

TEST_F(tool, SampleRefusesTimesThatAreNotUtcWithinTheHeader)
{
    for (const char *time :
         {"2026-02-29T00:00:00", "2026-13-01T00:00:00", "2026-12-24T24:00:00", "2026-12-24T20:15:60",
          "2026-12-24 20:15:27", "2026-12-24T20:15:27+01:00", "2026-12-24T20:15:27.", "2026-12-24T20:15:27.1234567890",
          "1969-12-31T23:59:59Z", "2106-02-07T06:28:16Z", "2026-12-24", "now", ""}) {
        SCOPED_TRACE(time);
        result r = run(std::string("sample m.cine --trigger '") + time + "'");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "hix sample: --trigger takes a UTC time such as 2026-12-24T20:15:27.123456Z (1970 to 2106), "
                         "not \"" +
                             std::string(time) + "\"; see 'hix sample --help'\n");
    }
    /* A trigger time of 0 is the header's "none": refused rather than lost. */
    for (const char *time : {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000000"}) {
        SCOPED_TRACE(time);
        result r = run(std::string("sample m.cine --trigger ") + time);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "a trigger time of 0 (1970-01-01T00:00:00Z) is read as no trigger time")) << r.err;
    }
    result r = run("sample m.cine --format gray8 --noise 256");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "--noise is at most 255 for gray8's samples of 8 bits")) << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

/* Frame 3 of a sample movie, gray12, read back at 16 bits through PNG's sBIT: the stored values. */
decoded frame_of(tool &t, const std::string &options)
{
    EXPECT_EQ(t.run("sample m.cine --force --frames 6 --size 200x100 " + options).status, 0);
    EXPECT_EQ(t.run("export m.cine --force --frames 3 --depth 16 -o f.png").status, 0);
    decoded img;
    EXPECT_TRUE(read_png(t.path("f.png"), img, true));
    return img;
}

TEST_F(tool, SampleMoviesCanBeDimAndNoisy)
{
    const decoded bright = frame_of(*this, "");
    const decoded dim = frame_of(*this, "--dim 10");
    const decoded noisy = frame_of(*this, "--dim 10 --noise 20");
    ASSERT_EQ(bright.samples.size(), 200u * 100u);
    ASSERT_EQ(dim.samples.size(), bright.samples.size());
    ASSERT_EQ(noisy.samples.size(), bright.samples.size());
    EXPECT_EQ(*std::max_element(bright.samples.begin(), bright.samples.end()), 4095);
    /* Dim: every sample a tenth of the bright one's, rounded. */
    for (size_t i = 0; i < dim.samples.size(); ++i)
        ASSERT_EQ(dim.samples[i], std::lround(std::lround(bright.samples[i] * 0.1))) << "sample " << i;
    /* Noisy: the dim picture on a black level of 3 sigma, with noise of mean 0 and sigma 20 about it. */
    double sum = 0, squares = 0;
    for (size_t i = 0; i < noisy.samples.size(); ++i) {
        const double d = static_cast<double>(noisy.samples[i]) - dim.samples[i] - 60;
        sum += d;
        squares += d * d;
    }
    const double n = static_cast<double>(noisy.samples.size()), mean = sum / n;
    EXPECT_NEAR(mean, 0.0, 0.5);
    EXPECT_NEAR(std::sqrt(squares / n - mean * mean), 20.0, 1.0);
    /* And not the same noise from frame to frame. */
    EXPECT_EQ(run("export m.cine --force --frames 4 --depth 16 -o g.png").status, 0);
    decoded next;
    ASSERT_TRUE(read_png(path("g.png"), next, true));
    size_t same = 0;
    for (size_t i = 0; i < next.samples.size(); ++i)
        same += next.samples[i] == noisy.samples[i];
    EXPECT_LT(same, next.samples.size() / 4);
}

} // namespace
