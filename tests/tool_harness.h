/* The tool tests' harness: running the tool, writing movies, decoding what it wrote. */
#ifndef HIX_TOOL_HARNESS_H
#define HIX_TOOL_HARNESS_H

#include <gtest/gtest.h>

#include <png.h>
#if HIX_TOOL_TIFF
#include <tiffio.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.h"

extern char **environ;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_asan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif
#else
constexpr bool under_asan = false;
#endif

#if HIX_TOOL_TIFF
constexpr bool have_tiff = true;
#define NEEDS_TIFF() (void)0
#else
constexpr bool have_tiff = false;
#define NEEDS_TIFF()                                                                                                   \
    GTEST_SKIP()                                                                                                       \
        << "not run: this build has no libtiff (install Debian's libtiff-dev, or run scripts/tool-deps.sh as root)"
#endif

#if HIX_TOOL_VIEW
constexpr bool have_view = true;
#else
constexpr bool have_view = false;
#endif
#if HIX_TOOL_VIDEO
constexpr bool have_video = true;
#else
constexpr bool have_video = false;
#endif

namespace tool_harness {

using namespace test_support;
namespace fs = std::filesystem;
namespace ref = frame_reference;

struct result {
    int status;
    std::string out, err;
};

std::string slurp(const std::string &path);

/* A movie of the writer's kind, width x height, of frames frames; the other fields the kind's defaults. */
mw::params sized(const mw::stored_kind &kind, int32_t width, int32_t height, uint32_t frames);
mw::params sized(const char *kind, int32_t width, int32_t height, uint32_t frames);
std::string quoted(const std::string &s);

/* A hash of (frame, row, x, channel): samples that look like noise. */
uint16_t noise(uint32_t f, int32_t row, int32_t x, int c);

/* The same within 12 bits, so that no sample saturates. */
uint16_t noise12(uint32_t f, int32_t row, int32_t x, int c);

/*
 * A folder of its own for each test, which is also the tool's current
 * folder; named for the test and this process, so that two runs of the
 * suite at once (two build folders, two checkouts) keep apart.
 */
class tool : public ::testing::Test {
public:
    void SetUp() override
    {
        const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = t->name();
        std::replace(name.begin(), name.end(), '/', '-'); /* a parameterized test's "Name/png" */
        dir = fs::path(::testing::TempDir()) / ("hix-tool-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    /*
     * Runs the tool through the shell; prefix comes before it (umask, ulimit,
     * trap).  A tool that has not ended after run_seconds is killed: its
     * status is then 124 (137 if it ignored SIGTERM).
     */
    static constexpr int run_seconds = 120;
    result run(const std::string &arguments, const std::string &prefix = "")
    {
        return run_program(HIX_TOOL, arguments, prefix);
    }

    /* The same with another copy of the tool, program. */
    result run_program(const std::string &program, const std::string &arguments, const std::string &prefix = "")
    {
        const std::string out = (dir / ".stdout").string(), err = (dir / ".stderr").string();
        const std::string command = "cd " + quoted(dir.string()) + " && " + prefix + " timeout -k 5 " +
                                    std::to_string(run_seconds) + " " + quoted(program) + " " + arguments + " >" +
                                    quoted(out) + " 2>" + quoted(err) + " </dev/null";
        int raw = std::system(command.c_str());
        result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    /*
     * Starts the tool itself (no shell in between) in the test's folder; returns its process id.
     * Its standard error goes to error_fd when one is given, else nowhere.
     */
    pid_t start(const std::vector<std::string> &arguments, int error_fd = -1)
    {
        std::vector<std::string> all = {"/bin/sh", "-c",
                                        error_fd < 0 ? "cd \"$0\" && exec \"$@\" >/dev/null 2>&1 </dev/null"
                                                     : "cd \"$0\" && exec \"$@\" >/dev/null </dev/null",
                                        dir.string(), HIX_TOOL};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (error_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    std::string path(const std::string &name) const { return (dir / name).string(); }

    std::string write(const std::string &name, const mw::params &p, const mw::sample_fn &sample = mw::default_sample)
    {
        EXPECT_TRUE(mw::write_file(path(name), mw::build(p, sample)));
        return path(name);
    }

    /*
     * Writes the movie p at name with the block of each frame in `damaged`
     * claiming an annotation of `annotation` bytes, below the 8 a block
     * needs; returns the bytes written.
     */
    std::vector<uint8_t> write_damaged(const std::string &name, const mw::params &p,
                                       const std::vector<uint32_t> &damaged,
                                       const mw::sample_fn &sample = mw::default_sample, uint32_t annotation = 3)
    {
        mw::movie m = mw::build(p, sample);
        for (uint32_t f : damaged)
            mw::put_u32(m.frame_block(f), 0, annotation);
        std::vector<uint8_t> bytes = m.flat();
        EXPECT_TRUE(mw::write_file(path(name), bytes));
        return bytes;
    }

    std::vector<std::string> listing(const fs::path &where = {})
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(where.empty() ? dir : dir / where))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

/*
 * A test run once for each kind of output file, its parameter the ending:
 * ".png", and ".tif", which a build without libtiff skips.
 */
class each_format : public tool, public ::testing::WithParamInterface<std::string> {
public:
    void SetUp() override
    {
        tool::SetUp();
        if (GetParam() == ".tif")
            NEEDS_TIFF();
    }
};

/* A decoded image: samples as numbers, rows top first, channels red, green, blue. */
struct decoded {
    uint32_t width = 0, height = 0;
    int channels = 0, bits = 0;
    int significant = 0; /* PNG's sBIT, 0 when absent */
    std::vector<uint16_t> samples;
};

/*
 * A PNG, gray or colour, 8 or 16 bits; false when it cannot be read.  With
 * honour_sbit, as a decoder that honours sBIT reads it: libpng shifts each
 * sample back by it (and a file that is not 16-bit is refused).
 */
bool read_png(const std::string &path, decoded &img, bool honour_sbit = false);

/* Every page of a TIFF; false when it cannot be read. */
bool read_tiff(const std::string &path, std::vector<decoded> &pages);

bool read_image(const std::string &path, decoded &img);

/*
 * What an exported frame must hold, from the writer's samples and the
 * format's rules alone: at depth 16 the stored samples; at depth 8 what the
 * library delivers, three-sample raw mosaics (delivered unreduced) by their
 * high byte; colour turned from the stored order to red, green, blue.
 */
decoded expected_image(const mw::params &p, uint32_t f, int depth, bool stored_bgr,
                       const mw::sample_fn &sample = mw::default_sample);

/* The same image, compared sample by sample; says where they first differ. */
::testing::AssertionResult same_image(const decoded &got, const decoded &want);

/* The picture at path (a TIFF by its ending, else a PNG) is want; says why not. */
::testing::AssertionResult file_holds(const std::string &path, const decoded &want);

bool contains(const std::string &text, const std::string &part);

/* Appends what fd gives to out until every writer has closed it, for at most `seconds`; false if still open then. */
bool read_until_closed(int fd, std::string &out, double seconds);

/* Three gray pages from first on as one picture of red, green and blue: ImageJ's composite. */
decoded composite(const std::vector<decoded> &pages, size_t first);

} // namespace tool_harness

#endif
