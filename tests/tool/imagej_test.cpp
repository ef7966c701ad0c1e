/*
 * hix's TIFF files opened in ImageJ itself (Debian's imagej, headless under
 * xvfb-run), with a macro that prints each file's dimensions, its display
 * range and its values at a grid of points in every plane, compared with
 * the samples the movie holds, from the writer's pattern.  Run by
 * `make imagej-test` (tests/imagej_test.sh), which installs ImageJ and Xvfb
 * when root; where they are missing this program prints one line
 * "skipped: ..." and exits 77.
 */
#include "tool_harness.h"

#include <set>
#include <tuple>

using namespace tool_harness;

namespace {

#ifndef HIX_IMAGEJ_MACRO
#error "HIX_IMAGEJ_MACRO names tests/imagej/points.ijm"
#endif

std::string imagej_jar()
{
    const char *jar = std::getenv("HIX_IMAGEJ_JAR");
    return jar && *jar ? jar : "/usr/share/java/ij.jar";
}

/* Why ImageJ cannot run here, or "" when it can. */
std::string why_no_imagej()
{
    if (!fs::exists(imagej_jar()))
        return imagej_jar() + " is missing (Debian's imagej; scripts/imagej-deps.sh installs it as root)";
    if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1 && "
                    "command -v java >/dev/null 2>&1") != 0)
        return "xvfb-run, xauth or java is missing (Debian's xvfb, xauth, default-jre; scripts/imagej-deps.sh)";
    if (!have_tiff)
        return "this hix was built without libtiff, so it writes no TIFF";
    return "";
}

/* What ImageJ read in one file. */
struct seen {
    int width = 0, height = 0, channels = 0, slices = 0, frames = 0, bit_depth = 0, composite = 0;
    double lo = 0, hi = 0;
    /* (plane, x, y) to the values there: one, or three for RGB */
    std::map<std::tuple<int, int, int>, std::vector<int>> values;
};

/*
 * Opens every file of names (in the folder dir) in one run of ImageJ;
 * what it read, by name.  False with the reason when ImageJ fails.
 */
bool open_in_imagej(const fs::path &dir, const std::vector<std::string> &names, std::map<std::string, seen> &out,
                    std::string &why)
{
    const fs::path list = dir / "files.txt", said = dir / "imagej.txt";
    {
        std::ofstream l(list);
        for (const std::string &n : names)
            l << (dir / n).string() << "\n";
    }
    /* Bounded: ImageJ that hangs fails the test in ten minutes. */
    const std::string command = "cd " + quoted(dir.string()) + " && timeout -k 10 600 xvfb-run -a java -Xmx1g -cp " +
                                quoted(imagej_jar()) + " ij.ImageJ -batch " + quoted(HIX_IMAGEJ_MACRO) + " " +
                                quoted(list.string()) + " >" + quoted(said.string()) + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    const std::string text = slurp(said.string());
    if (status != 0 || text.find("\ndone") == std::string::npos) {
        why = "ImageJ failed (status " + std::to_string(status) + "):\n" + text.substr(0, 4000);
        return false;
    }
    std::istringstream in(text);
    std::string line;
    seen *cur = nullptr;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string word;
        w >> word;
        if (word == "file") {
            std::string path;
            w >> path;
            cur = &out[fs::path(path).filename().string()];
        } else if (cur && word == "dims") {
            w >> cur->width >> cur->height >> cur->channels >> cur->slices >> cur->frames >> cur->bit_depth >>
                cur->composite;
        } else if (cur && word == "range") {
            w >> cur->lo >> cur->hi;
        } else if (cur && word == "v") {
            int plane = 0, x = 0, y = 0;
            std::string value;
            w >> plane >> x >> y >> value;
            std::vector<int> v;
            std::istringstream parts(value);
            for (std::string part; std::getline(parts, part, ',');)
                v.push_back(static_cast<int>(std::lround(std::stod(part))));
            cur->values[{plane, x, y}] = v;
        }
    }
    return true;
}

/* expected_image, with 8-bit samples at depth 16 the stored bytes widened: what a TIFF holds. */
decoded tiff_image(const mw::params &p, uint32_t f, int depth, const mw::sample_fn &sample)
{
    decoded img = expected_image(p, f, depth, true, sample);
    if (mw::sample_bytes(p.bit_count) == 1)
        for (uint16_t &v : img.samples)
            v &= 255;
    return img;
}

/*
 * Whether ImageJ read, for frames of the movie p written at depth, each
 * plane's values at every point it printed: gray a plane a frame; 8-bit
 * colour as RGB; 16-bit colour a plane a channel.  Says where it first
 * differs, and how many points differ.
 */
::testing::AssertionResult holds_frames(const seen &got, const mw::params &p, const std::vector<uint32_t> &frames,
                                        int depth, const mw::sample_fn &sample)
{
    const int channels = mw::samples_per_pixel(p.bit_count);
    const bool planes = channels == 3 && depth == 16;
    const int want_bits = channels == 3 && depth == 8 ? 24 : depth;
    const int want_channels = planes ? 3 : 1;
    const int want_frames = static_cast<int>(frames.size());
    if (got.width != p.width || got.height != p.height || got.bit_depth != want_bits || got.channels != want_channels ||
        got.slices != 1 || got.frames != want_frames || got.composite != (planes ? 1 : 0))
        return ::testing::AssertionFailure()
               << "ImageJ opened " << got.width << "x" << got.height << ", " << got.channels << " channels, "
               << got.slices << " slices, " << got.frames << " frames of " << got.bit_depth << " bits"
               << (got.composite ? " (composite)" : "") << "; want " << p.width << "x" << p.height << ", "
               << want_channels << " channels, 1 slice, " << want_frames << " frames of " << want_bits << " bits"
               << (planes ? " (composite)" : "");
    const int sample_bits = mw::sample_bytes(p.bit_count) == 1 ? 8 : ref::sample_bits(p);
    const double want_hi = depth == 8 ? 255 : std::pow(2.0, sample_bits) - 1;
    if (got.lo != 0 || got.hi != want_hi)
        return ::testing::AssertionFailure()
               << "display range " << got.lo << " to " << got.hi << ", want 0 to " << want_hi;
    std::vector<decoded> want;
    for (uint32_t f : frames)
        want.push_back(tiff_image(p, f, depth, sample));
    const size_t per_frame = planes ? 3 : 1;
    std::set<int> planes_seen;
    size_t wrong = 0;
    std::string first;
    for (const auto &[at, values] : got.values) {
        const auto [plane, x, y] = at;
        const size_t k = static_cast<size_t>(plane - 1) / per_frame,
                     channel = static_cast<size_t>(plane - 1) % per_frame;
        if (k >= want.size())
            return ::testing::AssertionFailure() << "ImageJ printed plane " << plane << ", past the last";
        planes_seen.insert(plane);
        const size_t pixel = static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x);
        std::vector<int> expected;
        if (planes)
            expected = {want[k].samples[pixel * 3 + channel]};
        else
            for (int c = 0; c < channels; ++c)
                expected.push_back(want[k].samples[pixel * static_cast<size_t>(channels) + static_cast<size_t>(c)]);
        if (values != expected) {
            if (wrong++ == 0) {
                std::ostringstream s;
                s << "plane " << plane << " (frame " << frames[k] << ") at (" << x << ", " << y << ") is";
                for (int v : values)
                    s << " " << v;
                s << ", want";
                for (int v : expected)
                    s << " " << v;
                first = s.str();
            }
        }
    }
    const size_t every_plane = want.size() * per_frame;
    if (planes_seen.size() != every_plane)
        return ::testing::AssertionFailure() << "ImageJ printed " << planes_seen.size() << " planes of " << every_plane;
    if (wrong)
        return ::testing::AssertionFailure() << wrong << " of " << got.values.size() << " points wrong; " << first;
    return ::testing::AssertionSuccess() << got.values.size() << " points";
}

/* One file the tool wrote, and what it must hold. */
struct exported {
    std::string name;
    size_t kind;
    int depth;
    std::vector<uint32_t> frames;
};

/* Samples of noise within 12 bits, and that moves: so that each point's value tells a misread one. */
uint16_t pattern(uint32_t f, int32_t row, int32_t x, int c)
{
    return noise12(f, row, x, c);
}

class imagej : public tool {
protected:
    /* Opens every file in ImageJ at once and checks each holds its movie's frames (37x21, 5 frames, pattern). */
    void expect_imagej_reads(const std::vector<exported> &files)
    {
        std::vector<std::string> names;
        for (const exported &e : files)
            names.push_back(e.name);
        std::map<std::string, seen> got;
        std::string why;
        ASSERT_TRUE(open_in_imagej(dir, names, got, why)) << why;
        for (const exported &e : files) {
            SCOPED_TRACE(e.name);
            ASSERT_EQ(got.count(e.name), 1u) << "ImageJ did not open it";
            EXPECT_TRUE(
                holds_frames(got[e.name], sized(mw::stored_kinds[e.kind], 37, 21, 5), e.frames, e.depth, pattern));
        }
    }
};

/*
 * Every stored kind in the writer's catalogue, exported with the default
 * options as a single frame and as a stack, at 8 and at 16 bits, opens in
 * ImageJ with the movie's values in every plane and channel.  Frames are
 * 37x21 (odd, so rows of most kinds have gaps); the single frame is one
 * from within the movie.
 */
TEST_F(imagej, ReadsEveryDefaultTiffWithTheMoviesValues)
{
    std::vector<exported> files;
    for (size_t k = 0; k < mw::stored_kind_count; ++k) {
        const mw::stored_kind &kind = mw::stored_kinds[k];
        const mw::params p = sized(kind, 37, 21, 5);
        const std::string movie = std::string(kind.name) + ".cine";
        write(movie, p, pattern);
        for (int depth : {8, 16}) {
            const std::string stem = std::string(kind.name) + "-" + std::to_string(depth);
            result r = run("export " + movie + " --frames 3 --depth " + std::to_string(depth) + " -o " + stem +
                           "-frame.tif");
            ASSERT_EQ(r.status, 0) << r.err;
            files.push_back({stem + "-frame.tif", k, depth, {3}});
            r = run("export " + movie + " --frames 1-4 --stack --depth " + std::to_string(depth) + " -o " + stem +
                    "-stack.tif");
            ASSERT_EQ(r.status, 0) << r.err;
            files.push_back({stem + "-stack.tif", k, depth, {1, 2, 3, 4}});
        }
    }
    expect_imagej_reads(files);
}

/*
 * Stacks that classic TIFF cannot hold compressed are written, with the
 * default options, in ImageJ's own layout for large stacks: ImageJ reads
 * every frame of them.  The limit is lowered for the test
 * (HIX_TEST_TIFF_CLASSIC_LIMIT), so that stacks of a few small noisy
 * frames pass it.
 */
TEST_F(imagej, ReadsItsOwnLayoutForLargeStacks)
{
    const char *kinds[] = {"gray12", "gray8", "rgb24", "rgb48", "raw12"};
    std::vector<exported> files;
    for (const char *name : kinds) {
        const size_t k = static_cast<size_t>(mw::find_kind(name) - mw::stored_kinds);
        write(std::string(name) + ".cine", sized(name, 37, 21, 5), pattern);
        for (int depth : {8, 16}) {
            const std::string out = std::string(name) + "-" + std::to_string(depth) + "-large.tif";
            result r = run("export " + std::string(name) + ".cine --frames 1-4 --stack --depth " +
                               std::to_string(depth) + " -o " + out,
                           "HIX_TEST_TIFF_CLASSIC_LIMIT=1000");
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_TRUE(contains(r.err, "written again uncompressed in ImageJ's own layout for large stacks")) << r.err;
            files.push_back({out, k, depth, {1, 2, 3, 4}});
        }
    }
    expect_imagej_reads(files);
}

/* A contact sheet as TIFF opens in ImageJ as the RGB picture libtiff decodes. */
TEST_F(imagej, ReadsASheetAsLibtiffDecodesIt)
{
    write("m.cine", sized("rgb48", 64, 40, 12), pattern);
    result r = run("sheet m.cine -o sheet.tif --count 6");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<decoded> pages;
    ASSERT_TRUE(read_tiff(path("sheet.tif"), pages));
    ASSERT_EQ(pages.size(), 1u);
    std::map<std::string, seen> got;
    std::string why;
    ASSERT_TRUE(open_in_imagej(dir, {"sheet.tif"}, got, why)) << why;
    const seen &s = got["sheet.tif"];
    const decoded &d = pages[0];
    ASSERT_EQ(s.width, static_cast<int>(d.width));
    ASSERT_EQ(s.height, static_cast<int>(d.height));
    ASSERT_EQ(s.bit_depth, 24);
    ASSERT_GT(s.values.size(), 40u);
    for (const auto &[at, values] : s.values) {
        const auto [plane, x, y] = at;
        const size_t i = (static_cast<size_t>(y) * d.width + static_cast<size_t>(x)) * 3;
        EXPECT_EQ(values, (std::vector<int>{d.samples[i], d.samples[i + 1], d.samples[i + 2]}))
            << "at (" << x << ", " << y << ")";
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const std::string why = why_no_imagej();
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 77;
    }
    return RUN_ALL_TESTS();
}
