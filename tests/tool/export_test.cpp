/* `hix export`, run as a user runs it: the files it writes, and the rules every output keeps (whole or nothing, the umask, signals, what is in the way). */
#include "tool_harness.h"

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <functional>

namespace {

using namespace tool_harness;

INSTANTIATE_TEST_SUITE_P(tool, each_format, ::testing::Values(".png", ".tif"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param.substr(1); });

/* Files written by one worker and by seven are the same, byte for byte. */
TEST_P(each_format, FilesAreTheSameWhateverTheNumberOfWorkers)
{
    const std::string ext = GetParam();
    mw::params p = sized("gray12", 64, 48, 40);
    write("m.cine", p, noise);
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "many");
    ASSERT_EQ(run("export m.cine --depth 16 -j 1 -o one/f%02d" + ext).status, 0);
    result r = run("export m.cine --depth 16 --jobs=7 -o many/f%02d" + ext);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(listing("one").size(), 40u);
    EXPECT_EQ(listing("one"), listing("many"));
    for (const std::string &name : listing("one"))
        EXPECT_EQ(slurp(path("one/" + name)), slurp(path("many/" + name))) << name;
}

TEST_F(tool, ExportNamesFilesAfterTheMovieInTheCurrentFolder)
{
    mw::params p;
    p.frame_count = 2;
    fs::create_directory(dir / "sub");
    write("sub/clip.cine", p);
    write("sub/50%.v2.cine", p);
    result r = run("export sub/clip.cine --frames 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 1 frame of sub/clip.cine as clip-000001.png\n");
    r = run("export sub/clip.cine");
    ASSERT_EQ(r.status, 1) << "frame 1 exists already";
    EXPECT_EQ(listing(), (std::vector<std::string>{"clip-000001.png", "sub"})) << "a refused run writes nothing";
    ASSERT_EQ(run("export sub/clip.cine --force").status, 0);
    ASSERT_EQ(run("export sub/50%.v2.cine").status, 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"50%.v2-000000.png", "50%.v2-000001.png", "clip-000000.png",
                                                   "clip-000001.png", "sub"}));
    EXPECT_EQ(listing("sub"), (std::vector<std::string>{"50%.v2.cine", "clip.cine"}));
}

TEST_F(tool, TheMovieIsNeverReplacedEvenWithForce)
{
    mw::params p;
    p.frame_count = 1;
    write("m.cine", p);
    const std::string before = slurp(path("m.cine"));
    fs::create_hard_link(dir / "m.cine", dir / "alias.png");
    fs::create_symlink("m.cine", dir / "link.png");
    /* The movie's own name is refused for its ending first (names_test.cpp). */
    std::vector<std::string> commands = {"export m.cine -o alias.png --force", "export m.cine -o ./link.png --force",
                                         "sheet m.cine -o alias.png --force",
                                         "sheet m.cine -o \"$PWD/link.png\" --force"};
    for (const std::string &args : commands) {
        SCOPED_TRACE(args);
        result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "is the movie being read, which is never replaced")) << r.err;
    }
    EXPECT_EQ(slurp(path("m.cine")), before);
    EXPECT_EQ(listing(), (std::vector<std::string>{"alias.png", "link.png", "m.cine"}));
}

TEST_F(tool, DamagedFramesStopTheCommandWithTheirReason)
{
    /* Frame 2's annotation size is 3, below the 8 a block needs. */
    mw::params p;
    p.frame_count = 4;
    write_damaged("m.cine", p, {2});
    for (const char *args :
         {"export m.cine -o 'f%d.png'", "export m.cine -j 1 -o 'f%d.png'", "sheet m.cine -o s.png"}) {
        SCOPED_TRACE(args);
        result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "hix: m.cine: frame 2: damaged frame block")) << r.err;
        EXPECT_TRUE(contains(r.err, "--skip-damaged")) << r.err;
        EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"});
    }
}

TEST_F(tool, SkipDamagedWritesEveryOtherFrame)
{
    mw::params p;
    p.frame_count = 10;
    mw::movie m = mw::build(p);
    std::vector<uint8_t> bytes = m.flat();
    mw::put_u32(bytes, m.frame_offsets[2], 3);
    bytes.resize(m.frame_offsets[7] + 9); /* frame 7's rows and frames 8 and 9 cut off */
    ASSERT_TRUE(mw::write_file(path("m.cine"), bytes));
    result r = run("export m.cine --skip-damaged -o 'f%d.png'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        "hix: m.cine: frame 2: damaged frame block: it lies outside the file or its annotation size is below 8\n"
        "hix: m.cine: frame 7: the frame's rows run past the end of the file\n"
        "hix: m.cine: frames 8 to 9: damaged frame block: it lies outside the file or its annotation size is below 8\n"
        "hix: m.cine: skipped 4 damaged frames of 10\n");
    EXPECT_EQ(r.out, "wrote 6 frames of m.cine as f%d.png\n");
    EXPECT_EQ(listing(),
              (std::vector<std::string>{"f0.png", "f1.png", "f3.png", "f4.png", "f5.png", "f6.png", "m.cine"}));
    EXPECT_TRUE(file_holds(path("f6.png"), expected_image(p, 6, 8, true)));

    r = run("export m.cine --frames 7-9 --skip-damaged -o 'g%d.png'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "every selected frame is damaged; nothing was written")) << r.err;
}

/* --step K: every K-th frame from the first selected; a damaged frame between them is not one of them. */
TEST_F(tool, StepTakesEveryKthFrame)
{
    mw::params p;
    p.frame_count = 10;
    write_damaged("m.cine", p, {2});
    result r = run("export m.cine --frames 1-8 --step 3 -o 'f%d.png'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 3 frames of m.cine as f%d.png\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"f1.png", "f4.png", "f7.png", "m.cine"}));
    for (uint32_t f : {1u, 4u, 7u})
        EXPECT_TRUE(file_holds(path("f" + std::to_string(f) + ".png"), expected_image(p, f, 8, true))) << f;
    r = run("export m.cine --step 2 -o 'g%d.png'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "1 of the selected frames is damaged")) << r.err;
}

/* A 1008-byte file whose frames claim 20000 x 20000 colour pixels: 1.2 GB each. */
TEST_F(tool, AFrameLargerThanTheFileIsDamagedBeforeAnyBufferIsObtained)
{
    mw::params p = sized("rgb24", 20000, 20000, 10);
    mw::movie m = mw::build_head(p);
    std::vector<uint8_t> bytes = m.flat();
    const uint64_t block = m.table_offset + 80;
    for (uint64_t f = 0; f < 10; ++f)
        mw::put_u64(bytes, m.table_offset + 8 * f, block);
    mw::put_u32(bytes, block, 8); /* an annotation of 8 bytes, then a few bytes of the rows */
    bytes.resize(block + 20);
    ASSERT_EQ(bytes.size(), 1008u);
    ASSERT_TRUE(mw::write_file(path("big.cine"), bytes));
    /* Address space for the tool but not for one such frame (sanitizers need their own). */
    const std::string limit = under_asan ? "" : "ulimit -v 400000 &&";
    for (const char *args : {"export big.cine --frames 0 -o f.png", "export big.cine -o f%d.png --depth 8",
                             "sheet big.cine -o s.png --skip-damaged"}) {
        SCOPED_TRACE(args);
        result r = run(args, limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, ": the frame's rows run past the end of the file\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "out of memory")) << r.err;
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"big.cine"});
}

TEST_F(tool, SignalsRemoveTheTemporaryFileAndSetTheStatus)
{
    /* Frames of noise at the highest level: slow enough to be caught mid-frame. */
    mw::params p = sized("gray12", 1024, 512, 200);
    write("m.cine", p, noise12);
    const struct {
        int signal, status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        pid_t pid = start({"export", "m.cine", "-j", "2", "--level", "9", "-o", "out/f%03d.png"});
        child_guard running(pid);
        /*
         * Wait until a frame is done and another is being written: a
         * temporary name in the folder, or a descriptor of the tool on an
         * unnamed file there.
         */
        bool writing = false;
        for (int i = 0; i < 2000 && !writing; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bool done = false, temp = false;
            for (const auto &e : fs::directory_iterator(dir / "out")) {
                done |= e.path().extension() == ".png";
                temp |= e.path().filename().string().rfind(".hix-", 0) == 0;
            }
            std::error_code error;
            for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
                const std::string target = fs::read_symlink(fd.path(), error).string();
                temp |= target.rfind((dir / "out").string() + "/", 0) == 0 && contains(target, " (deleted)");
            }
            writing = done && temp;
        }
        ASSERT_TRUE(writing) << "no frame was written and another begun within 10 s";
        kill(pid, c.signal);
        int raw = 0;
        ASSERT_TRUE(wait_child(pid, &raw, 60)) << "the tool did not end within a minute of the signal";
        running.release();
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.status);
        std::vector<std::string> left = listing("out");
        EXPECT_LT(left.size(), 200u);
        for (const std::string &name : left) {
            EXPECT_NE(name.rfind(".hix-", 0), 0u) << name;
            decoded img;
            EXPECT_TRUE(read_png(path("out/" + name), img)) << name << " is whole";
        }
    }
}

TEST_F(tool, FilesAreCreatedWithTheUmaskApplied)
{
    mw::params p;
    p.bit_count = 16;
    p.frame_count = 2;
    write("m.cine", p);
    for (mode_t mask : {022, 027, 077}) {
        SCOPED_TRACE(mask);
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "umask %03o &&", static_cast<unsigned>(mask));
        std::vector<std::string> made = {"f0.png", "sheet.png", "s.cine"};
        ASSERT_EQ(run("export m.cine --frames 0 -o f0.png --force", prefix).status, 0);
        ASSERT_EQ(run("sheet m.cine -o sheet.png --force", prefix).status, 0);
        ASSERT_EQ(run("sample s.cine --frames 2 --force", prefix).status, 0);
        for (const std::string &name : made) {
            struct stat st;
            ASSERT_EQ(stat(path(name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << name;
        }
    }
}

TEST_F(tool, WriteErrorsGiveTheSystemsReason)
{
    mw::params p = sized("gray12", 256, 256, 3);
    write("m.cine", p, noise12);
    /* Files of at most 8 blocks; SIGXFSZ ignored, so the write fails with EFBIG. */
    const std::string limit = "trap '' XFSZ && ulimit -f 8 &&";
    std::vector<std::string> commands = {"export m.cine -o 'f%d.png' --depth 16",
                                         "sheet m.cine -o sheet.png --thumb 256",
                                         "sample s.cine --size 256x256 --frames 3"};
    for (const std::string &args : commands) {
        SCOPED_TRACE(args);
        result r = run(args, limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, ": " + std::string(std::strerror(EFBIG)) + "\n")) << r.err;
        EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"}) << "no partial file";
    }
}

TEST_F(tool, ProgressShowsOnATerminalAtMostTenTimesASecond)
{
    mw::params p;
    p.frame_count = 300;
    write("m.cine", p);
    result plain = run("export m.cine -o 'a%d.png'");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "") << "no progress when standard error is not a terminal";
    /* script(1) gives the tool a terminal; what it shows lands in the typescript. */
    const std::string typescript = path("typescript");
    const std::string command = "cd " + quoted(dir.string()) +
                                " && timeout -k 5 120 script -qec \"'" HIX_TOOL "' export m.cine -o 'b%d.png'\" " +
                                quoted(typescript) + " >/dev/null 2>&1 </dev/null";
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(command.c_str()), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string shown = slurp(typescript);
    EXPECT_TRUE(contains(shown, "300/300 frames")) << shown;
    EXPECT_TRUE(contains(shown, "frames/s")) << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("300/300 frames, [0-9.]+ frames/s, [0-9]+:[0-5][0-9] left")))
        << shown;
    size_t draws = 0;
    for (size_t at = shown.find("\r["); at != std::string::npos; at = shown.find("\r[", at + 1))
        ++draws;
    EXPECT_GE(draws, 1u);
    EXPECT_LE(draws, 2 + static_cast<size_t>(seconds * 10)) << "over " << seconds << " s";
    EXPECT_TRUE(contains(shown, " left \r\n")) << "the line is ended";
}

/* SIGTERM: a job started with & in a script has SIGINT ignored, and an ignored signal stays ignored. */
TEST_F(tool, AnInterruptionEndsTheProgressLine)
{
    mw::params p = sized("gray12", 1024, 512, 100);
    write("m.cine", p, noise12);
    std::ofstream(path("run.sh")) << "'" HIX_TOOL "' export m.cine -j 1 --level 9 -o f%03d.png & p=$!\n"
                                     "i=0; while [ ! -e f000.png ] && kill -0 $p && [ $i -lt 1000 ]; do\n"
                                     "  sleep 0.02; i=$((i + 1)); done\n"
                                     "[ -e f000.png ] || echo 'no frame was written within 20 s'\n"
                                     "kill -TERM $p; wait $p; echo status=$?\n";
    const std::string typescript = path("typescript");
    const std::string command = "cd " + quoted(dir.string()) + " && timeout -k 5 120 script -qec 'sh run.sh' " +
                                quoted(typescript) + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = slurp(typescript);
    EXPECT_TRUE(std::regex_search(shown, std::regex("frames/s, [-0-9:]+ left \r\nstatus=143"))) << shown;
}

/* The rules PNG files keep, kept by TIFF stacks: damaged frames, the umask, write errors, the movie itself. */
TEST_F(tool, TiffStacksKeepTheRulesOfEveryOutput)
{
    NEEDS_TIFF();
    mw::params p = sized("gray12", 128, 128, 5);
    const std::vector<uint8_t> bytes = write_damaged("m.cine", p, {2}, noise12);

    result r = run("export m.cine --stack -o s.tif --depth 16");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "hix: m.cine: frame 2: damaged frame block")) << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"});
    r = run("export m.cine --stack -o s.tif --depth 16 --skip-damaged", "umask 027 &&");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "hix: m.cine: skipped 1 damaged frame of 5\n")) << r.err;
    std::vector<decoded> pages;
    ASSERT_TRUE(read_tiff(path("s.tif"), pages));
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_TRUE(same_image(pages[2], expected_image(p, 3, 16, true, noise12)));
    struct stat st;
    ASSERT_EQ(stat(path("s.tif").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    r = run("export m.cine --stack -o t.tif --depth 16 --skip-damaged --level 0", "trap '' XFSZ && ulimit -f 8 &&");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "hix: t.tif: " + std::string(std::strerror(EFBIG)) + "\n")) << r.err;
    r = run("export m.cine -o 'f%d.tif' --depth 16 --skip-damaged --level 0", "trap '' XFSZ && ulimit -f 8 &&");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, ".tif: " + std::string(std::strerror(EFBIG)) + "\n")) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"m.cine", "s.tif"})) << "no partial file";

    /* A sheet as TIFF holds what the same sheet as PNG does. */
    ASSERT_EQ(run("sheet m.cine -o sheet.tif --skip-damaged").status, 0);
    ASSERT_EQ(run("sheet m.cine -o sheet.png --skip-damaged").status, 0);
    decoded as_tiff, as_png;
    ASSERT_TRUE(read_image(path("sheet.tif"), as_tiff));
    ASSERT_TRUE(read_png(path("sheet.png"), as_png));
    EXPECT_TRUE(same_image(as_tiff, as_png));
    fs::remove(dir / "sheet.tif");
    fs::remove(dir / "sheet.png");

    fs::create_hard_link(dir / "m.cine", dir / "alias.tif");
    r = run("export m.cine --stack -o alias.tif --force --skip-damaged");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.rfind("hix: ")), "hix: alias.tif: is the movie being read, which is never replaced\n");
    EXPECT_EQ(slurp(path("m.cine")), std::string(bytes.begin(), bytes.end()));
}

TEST_F(tool, TiffIsRefusedClearlyWithoutLibtiff)
{
#if HIX_TOOL_TIFF
    GTEST_SKIP() << "not run: this build has libtiff, so it writes TIFF";
#else
    mw::params p;
    write("m.cine", p);
    result r = run("export m.cine -o f.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "hix: f.tif: this hix was built without libtiff")) << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"});
#endif
}

/* v of s significant bits as a 16-bit PNG holds it: its bits repeated from the top; above 2^s - 1, 65535. */
uint16_t png_sample(uint16_t v, int s)
{
    if (v >= (1u << s))
        return 65535;
    uint32_t out = 0;
    for (int at = 16 - s; at > -s; at -= s)
        out |= at >= 0 ? uint32_t{v} << at : uint32_t{v} >> -at;
    return static_cast<uint16_t>(out);
}

/* expected_image, with 8-bit samples at depth 16 the stored bytes widened. */
decoded stored_image(const mw::params &p, uint32_t f, int depth, bool rgb,
                     const mw::sample_fn &sample = mw::default_sample)
{
    decoded img = expected_image(p, f, depth, rgb, sample);
    if (mw::sample_bytes(p.bit_count) == 1)
        for (uint16_t &v : img.samples)
            v &= 255;
    return img;
}

/* The significant bits a file gets for a movie's samples: 8 for 8-bit samples, at any depth. */
int significant_bits(const mw::params &p)
{
    return mw::sample_bytes(p.bit_count) == 1 ? 8 : ref::sample_bits(p);
}

/*
 * Every kind in the writer's catalogue at 8 and 16 bits, in both colour
 * orders.  At 16 bits, 8-bit samples are widened; PNG holds the samples
 * scaled to 16 bits beside their sBIT, so that shifting by it gives back the
 * stored values; TIFF holds the stored values, 16-bit colour as three gray
 * pages.
 */
TEST_P(each_format, FilesHoldEveryFormAsTheirFormatHasIt)
{
    const std::string ext = GetParam();
    for (size_t k = 0; k < mw::stored_kind_count; ++k) {
        const mw::stored_kind &kind = mw::stored_kinds[k];
        /* 9 wide, odd, so rows of most kinds have gaps */
        mw::params p = sized(kind, 9, 5, 3);
        write("m.cine", p);
        const bool colour = mw::samples_per_pixel(p.bit_count) == 3;
        for (int depth : {8, 16}) {
            for (bool rgb : colour ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
                SCOPED_TRACE(std::string(kind.name) + ext + " depth " + std::to_string(depth) +
                             (rgb ? "" : " --order=bgr"));
                for (const std::string &name : listing())
                    if (name != "m.cine")
                        fs::remove(dir / name);
                result r = run("export m.cine -o 'out-%02d" + ext + "' --depth " + std::to_string(depth) +
                               (rgb ? "" : " --order=bgr"));
                ASSERT_EQ(r.status, 0) << r.err;
                for (uint32_t f = 0; f < 3; ++f) {
                    SCOPED_TRACE("frame " + std::to_string(f));
                    const std::string name = path("out-0" + std::to_string(f) + ext);
                    decoded want = stored_image(p, f, depth, rgb);
                    decoded got;
                    if (ext == ".tif") {
                        std::vector<decoded> pages;
                        ASSERT_TRUE(read_tiff(name, pages));
                        const bool planes = colour && depth == 16;
                        ASSERT_EQ(pages.size(), planes ? 3u : 1u);
                        EXPECT_TRUE(same_image(planes ? composite(pages, 0) : pages[0], want));
                        continue;
                    }
                    ASSERT_TRUE(read_png(name, got));
                    EXPECT_EQ(got.significant, depth == 16 ? significant_bits(p) : 0) << "sBIT";
                    if (depth == 8) {
                        EXPECT_TRUE(same_image(got, want));
                        continue;
                    }
                    decoded scaled = want;
                    for (uint16_t &v : scaled.samples)
                        v = png_sample(v, significant_bits(p));
                    EXPECT_TRUE(same_image(got, scaled)) << "as read ignoring sBIT";
                    /* Stored values above their bits (the writer's samples hold some) saturate. */
                    const uint16_t top = static_cast<uint16_t>((1u << significant_bits(p)) - 1);
                    for (uint16_t &v : want.samples)
                        v = std::min(v, top);
                    ASSERT_TRUE(read_png(name, got, true));
                    EXPECT_TRUE(same_image(got, want)) << "as read honouring sBIT";
                }
            }
        }
    }
}

/* Stored values above their significant bits, which only odd files hold: 65535 in PNG, kept in TIFF. */
TEST_F(tool, SamplesAboveTheirBitsSaturateInPngOnly)
{
    mw::params p = sized("gray12", 64, 8, 1);
    write("m.cine", p, noise);
    ASSERT_EQ(run("export m.cine --depth 16 -o f.png").status, 0);
    decoded raw, shifted;
    ASSERT_TRUE(read_png(path("f.png"), raw));
    ASSERT_TRUE(read_png(path("f.png"), shifted, true));
    decoded want = expected_image(p, 0, 16, true, noise);
    size_t above = 0;
    for (size_t i = 0; i < want.samples.size(); ++i) {
        const uint16_t v = want.samples[i];
        above += v > 4095;
        EXPECT_EQ(raw.samples.at(i), v > 4095 ? 65535 : png_sample(v, 12)) << "sample " << i << " of " << v;
        EXPECT_EQ(shifted.samples.at(i), v > 4095 ? 4095 : v) << "sample " << i << " of " << v;
    }
    EXPECT_GT(above, want.samples.size() / 2) << "the noise passes 12 bits";
    if (!have_tiff)
        return;
    ASSERT_EQ(run("export m.cine --depth 16 -o f.tif").status, 0);
    std::vector<decoded> pages;
    ASSERT_TRUE(read_tiff(path("f.tif"), pages));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(same_image(pages[0], want));
}

/* Runs python3 with tifffile on a TIFF: what it says, one "key value" a line; the pixels into raw as uint16. */
bool tifffile_read(tool &t, const std::string &name, std::map<std::string, std::string> &said,
                   std::vector<uint16_t> &pixels)
{
    const std::string script = "import sys, tifffile\n"
                               "with tifffile.TiffFile(sys.argv[1]) as f:\n"
                               "    print('is_imagej', f.is_imagej)\n"
                               "    for k, v in (f.imagej_metadata or {}).items(): print(k, v)\n"
                               "    s = f.series[0]\n"
                               "    print('axes', s.axes)\n"
                               "    print('shape', 'x'.join(map(str, s.shape)))\n"
                               "    s.asarray().astype('<u2').tofile(sys.argv[2])\n";
    std::ofstream(t.path("read.py")) << script;
    const std::string command = "cd " + quoted(t.dir.string()) + " && /usr/bin/python3 read.py " + quoted(name) +
                                " pixels.raw >said.txt 2>&1 </dev/null";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "tifffile cannot read " << name << ":\n" << slurp(t.path("said.txt"));
        return false;
    }
    std::ifstream in(t.path("said.txt"));
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        said[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    const std::string raw = slurp(t.path("pixels.raw"));
    pixels.resize(raw.size() / 2);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint16_t>(static_cast<uint8_t>(raw[2 * i]) | static_cast<uint8_t>(raw[2 * i + 1]) << 8);
    return !said.empty();
}

bool have_tifffile()
{
    return std::system("/usr/bin/python3 -c 'import tifffile' >/dev/null 2>&1") == 0;
}

/* What a stack of frames 1 to 5 must hold, page by page; and how tifffile must see it. */
struct stack_case {
    const char *kind;
    int depth;
    const char *images, *axes, *max;
};
const stack_case stack_cases[] = {
    {"gray12", 16, "5", "TYX", "4095.0"}, {"gray12", 8, "5", "TYX", "255.0"}, {"rgb48", 16, "15", "TCYX", "4095.0"},
    {"rgb24", 8, "5", "TYXS", "255.0"},   {"gray8", 16, "5", "TYX", "255.0"}, {"raw48", 16, "15", "TCYX", "65535.0"},
};

mw::params stack_movie(const char *kind)
{
    mw::params p = sized(kind, 13, 7, 6);
    p.frame_rate = 250;
    return p;
}

TEST_F(tool, StackHoldsEveryFrameAsAPage)
{
    NEEDS_TIFF();
    for (const stack_case &c : stack_cases) {
        SCOPED_TRACE(std::string(c.kind) + " depth " + std::to_string(c.depth));
        const mw::params p = stack_movie(c.kind);
        write("m.cine", p);
        result r = run("export m.cine --frames 1-5 --stack --force -o s.tif --depth " + std::to_string(c.depth));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "wrote 5 frames of m.cine as pages of s.tif")) << r.out;
        std::vector<decoded> pages;
        ASSERT_TRUE(read_tiff(path("s.tif"), pages));
        const bool planes = std::string(c.axes) == "TCYX";
        ASSERT_EQ(pages.size(), planes ? 15u : 5u);
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_TRUE(same_image(planes ? composite(pages, 3 * i) : pages[i], stored_image(p, i + 1, c.depth, true)))
                << "frame " << i;
    }
    /* Uncompressed too, with the default name MOVIE.tif. */
    ASSERT_EQ(run("export m.cine --stack --level 0").status, 0);
    std::vector<decoded> pages;
    ASSERT_TRUE(read_tiff(path("m.tif"), pages));
    EXPECT_EQ(pages.size(), 6u);
}

TEST_F(tool, TifffileReadsStacksAsImageJDoes)
{
    NEEDS_TIFF();
    if (!have_tifffile())
        GTEST_SKIP()
            << "not run: Debian's python3-tifffile is not installed (scripts/test-deps.sh installs it as root)";
    for (const stack_case &c : stack_cases) {
        SCOPED_TRACE(std::string(c.kind) + " depth " + std::to_string(c.depth));
        const mw::params p = stack_movie(c.kind);
        write("m.cine", p);
        ASSERT_EQ(run("export m.cine --frames 1-5 --stack --force -o s.tif --depth " + std::to_string(c.depth)).status,
                  0);
        std::map<std::string, std::string> said;
        std::vector<uint16_t> pixels;
        ASSERT_TRUE(tifffile_read(*this, "s.tif", said, pixels));
        EXPECT_EQ(said["is_imagej"], "True");
        EXPECT_EQ(said["images"], c.images);
        EXPECT_EQ(said["frames"], "5");
        EXPECT_EQ(said["finterval"], "0.004") << "1 / 250 frames a second";
        EXPECT_EQ(said["min"], "0.0");
        EXPECT_EQ(said["max"], c.max);
        EXPECT_EQ(said["loop"], "False");
        EXPECT_EQ(said["axes"], c.axes);
        const bool planes = std::string(c.axes) == "TCYX";
        if (planes) {
            EXPECT_EQ(said["channels"], "3");
            EXPECT_EQ(said["mode"], "composite");
        }
        /* Frame by frame; a composite's frames channel by channel. */
        std::vector<uint16_t> want;
        for (uint32_t f = 1; f <= 5; ++f) {
            const decoded img = stored_image(p, f, c.depth, true);
            if (!planes) {
                want.insert(want.end(), img.samples.begin(), img.samples.end());
                continue;
            }
            for (size_t ch = 0; ch < 3; ++ch)
                for (size_t i = ch; i < img.samples.size(); i += 3)
                    want.push_back(img.samples[i]);
        }
        ASSERT_EQ(pixels.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(pixels[i], want[i]) << "sample " << i;
    }
    /* One frame: ImageJ's description too, a composite of its three channels. */
    write("m.cine", stack_movie("rgb48"));
    ASSERT_EQ(run("export m.cine --frames 2 --depth 16 -o one.tif").status, 0);
    std::map<std::string, std::string> said;
    std::vector<uint16_t> pixels;
    ASSERT_TRUE(tifffile_read(*this, "one.tif", said, pixels));
    EXPECT_EQ(said["images"], "3");
    EXPECT_EQ(said["channels"], "3");
    EXPECT_EQ(said["axes"], "CYX");
    EXPECT_EQ(said["max"], "4095.0");
    EXPECT_EQ(said.count("frames"), 0u);
}

/* A stack written by one worker and by eight is the same, byte for byte. */
TEST_F(tool, StacksAreTheSameWhateverTheNumberOfWorkers)
{
    NEEDS_TIFF();
    for (const char *kind : {"gray12", "rgb48"}) {
        SCOPED_TRACE(kind);
        mw::params p = sized(kind, 64, 48, 40);
        write("m.cine", p, noise);
        ASSERT_EQ(run("export m.cine --stack --force --depth 16 -j 1 -o one.tif").status, 0);
        ASSERT_EQ(run("export m.cine --stack --force --depth 16 -j 8 -o eight.tif").status, 0);
        const std::string one = slurp(path("one.tif"));
        EXPECT_GT(one.size(), 1000u);
        EXPECT_TRUE(one == slurp(path("eight.tif")));
    }
}

/* Frame 0 is number -3: --by number selects and names frames by their numbers. */
TEST_F(tool, ExportSelectsAndNamesFramesByNumber)
{
    mw::params p = sized("gray8", 6, 3, 8);
    p.first_image_number = -3;
    write("m.cine", p);
    result r = run("export m.cine --by number --frames -1-2 -o 'f%03d.png'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"f-01.png", "f000.png", "f001.png", "f002.png", "m.cine"}));
    EXPECT_TRUE(file_holds(path("f000.png"), expected_image(p, 3, 8, true))) << "number 0 is frame 3";
    ASSERT_EQ(run("export m.cine --frames 0 -o 'i%d.png'").status, 0);
    EXPECT_TRUE(file_holds(path("i0.png"), expected_image(p, 0, 8, true))) << "by index, as before";
    r = run("export m.cine --by number --frames 3-5 -o 'g%d.png'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "which has 8 frames (numbers -3 to 4)")) << r.err;
}

/* Something in the way of an output name, and what the tool says of it without and with --force. */
struct obstacle {
    const char *name; /* the test's name */
    const char *what;
    std::function<int(const std::string &)> make; /* 0, or the errno that kept it from being made */
    const char *refused;                          /* the reason without --force */
    const char *forced;                           /* the reason with --force; null: it is replaced */
};

int regular(const std::string &at)
{
    std::ofstream(at) << "keep me";
    return 0;
}

int local_socket(const std::string &at)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (at.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, at.c_str(), at.size());
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    int error = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    if (s >= 0)
        close(s);
    return error;
}

int made(int result)
{
    return result == 0 ? 0 : errno;
}

const char *const exists = "already exists (use --force to replace it)";

const obstacle obstacles[] = {
    {"regular", "a regular file", regular, exists, nullptr},
    {"link_to_regular", "a symbolic link to a regular file",
     [](const std::string &at) { return regular(at + ".target") || made(symlink("f3.png.target", at.c_str())); },
     exists, nullptr},
    {"dangling_link", "a dangling symbolic link",
     [](const std::string &at) { return made(symlink("nowhere", at.c_str())); }, exists, nullptr},
    {"folder", "a folder", [](const std::string &at) { return made(mkdir(at.c_str(), 0700)); }, "is a folder",
     "is a folder"},
    {"fifo", "a FIFO", [](const std::string &at) { return made(mkfifo(at.c_str(), 0600)); },
     "is a FIFO; only regular files are replaced", "is a FIFO; only regular files are replaced"},
    {"character_device", "a character device (the numbers of /dev/null)",
     [](const std::string &at) { return made(mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3))); },
     "is a character device; only regular files are replaced",
     "is a character device; only regular files are replaced"},
    {"block_device", "a block device",
     [](const std::string &at) { return made(mknod(at.c_str(), S_IFBLK | 0600, makedev(7, 0))); },
     "is a block device; only regular files are replaced", "is a block device; only regular files are replaced"},
    {"socket", "a socket", local_socket, "is a socket; only regular files are replaced",
     "is a socket; only regular files are replaced"},
    {"link_to_stdout", "a symbolic link to the tool's standard output, a regular file here",
     [](const std::string &at) { return made(symlink("/proc/self/fd/1", at.c_str())); }, exists, nullptr},
    {"link_to_stdin", "a symbolic link to the tool's standard input, /dev/null",
     [](const std::string &at) { return made(symlink("/proc/self/fd/0", at.c_str())); },
     "is a symbolic link to a character device; only regular files are replaced",
     "is a symbolic link to a character device; only regular files are replaced"},
    {"link_to_fifo", "a symbolic link to a FIFO",
     [](const std::string &at) {
         return made(mkfifo((at + ".fifo").c_str(), 0600)) || made(symlink("f3.png.fifo", at.c_str()));
     },
     "is a symbolic link to a FIFO; only regular files are replaced",
     "is a symbolic link to a FIFO; only regular files are replaced"},
};

/* How ctest and GoogleTest name a case: by what is in the way. */
void PrintTo(const obstacle &o, std::ostream *out)
{
    *out << o.what;
}

class in_the_way : public tool, public ::testing::WithParamInterface<obstacle> {};

INSTANTIATE_TEST_SUITE_P(tool, in_the_way, ::testing::ValuesIn(obstacles),
                         [](const ::testing::TestParamInfo<obstacle> &i) { return std::string(i.param.name); });

/*
 * Whatever is in the way of an output is checked before anything is
 * written: a regular file (or a link to one) is replaced only with
 * --force, and no other kind of file ever is.  An obstacle this machine
 * cannot make (a device without the right to make one) is skipped, saying why.
 */
TEST_P(in_the_way, AnOutputIsReplacedOnlyWhenItIsARegularFile)
{
    const obstacle &o = GetParam();
    mw::params p;
    p.frame_count = 6;
    write("m.cine", p);
    const std::string commands[] = {"export m.cine --frames 2-4 -o 'f%d.png'", "export m.cine --frames 3 -o f3.png",
                                    "sheet m.cine --count 2 -o f3.png", "sample f3.png --frames 2"};
    for (const std::string &command : commands)
        for (bool force : {false, true}) {
            SCOPED_TRACE(std::string(o.what) + ": " + command + (force ? " --force" : ""));
            for (const std::string &name : listing())
                if (name != "m.cine")
                    fs::remove_all(dir / name);
            if (int error = o.make(path("f3.png")))
                GTEST_SKIP() << "cannot make " << o.what << " here: " << std::strerror(error);
            struct stat before;
            ASSERT_EQ(lstat(path("f3.png").c_str(), &before), 0);
            const std::vector<std::string> was = listing();
            const char *why = force ? o.forced : o.refused;
            result r = run(command + (force ? " --force" : ""));
            if (why) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "hix: f3.png: " + std::string(why) + "\n");
                EXPECT_EQ(listing(), was) << "nothing is written when an output is refused";
                struct stat after;
                ASSERT_EQ(lstat(path("f3.png").c_str(), &after), 0);
                EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
                EXPECT_EQ(after.st_ino, before.st_ino);
            } else {
                /*
                 * Only a regular file may be read below: f3.png left as it
                 * was could be a link to this test's own output, and reading
                 * that would wait for ever.
                 */
                ASSERT_EQ(r.status, 0) << r.err;
                struct stat after;
                ASSERT_EQ(lstat(path("f3.png").c_str(), &after), 0);
                ASSERT_TRUE(S_ISREG(after.st_mode)) << "the name itself is replaced, not written through";
                EXPECT_NE(slurp(path("f3.png")), "keep me");
                EXPECT_EQ(r.out.find('\0'), std::string::npos) << "a file was written through the link";
                if (fs::exists(dir / "f3.png.target")) {
                    EXPECT_EQ(slurp(path("f3.png.target")), "keep me");
                }
            }
        }
}

TEST_F(tool, AnOutputInAFolderThatIsNotThereIsNamedWithTheSystemsReason)
{
    mw::params p;
    p.frame_count = 6;
    write("m.cine", p);
    result r = run("export m.cine --frames 2-4 -o 'no/such/f%d.png'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hix: no/such/f2.png: No such file or directory\n");
}

/*
 * A movie renamed over the path while frames are exported on several
 * workers: every frame still comes from the file opened first.  The tool
 * is held, after it opened the movie and before it writes a frame, on a
 * full pipe as its standard error (it names the damaged last frame there);
 * the other movie, alike in every property, is renamed over the path
 * meanwhile.
 */
TEST_F(tool, EveryWorkerReadsTheFileOpenedFirst)
{
    mw::params p = sized("gray12", 16, 8, 64);
    const mw::sample_fn later = [](uint32_t f, int32_t row, int32_t x, int c) { return noise12(f + 1000, row, x, c); };
    for (const auto &[name, sample] :
         {std::make_pair("s.cine", mw::sample_fn(noise12)), std::make_pair("b.cine", later)})
        write_damaged(name, p, {63}, sample, 7);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    for (size_t piece : {filler.size(), size_t(1)})
        while (::write(pipe_fds[1], filler.data(), piece) > 0) {
        }
    fcntl(pipe_fds[1], F_SETFL, 0);
    const pid_t pid = start({"export", "s.cine", "-j", "8", "--skip-damaged", "-o", "f-%02d.png"}, pipe_fds[1]);
    child_guard running(pid);
    close(pipe_fds[1]);

    /* The tool has the movie open once a descriptor of it names the path. */
    bool opened = false;
    for (int tries = 0; !opened && tries < 20000; ++tries) {
        std::error_code e;
        for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e))
            opened = opened || fs::read_symlink(fd.path(), e) == dir / "s.cine";
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(opened) << "the tool did not open the movie within 20 s";
    ASSERT_EQ(std::rename(path("b.cine").c_str(), path("s.cine").c_str()), 0);
    std::string err;
    ASSERT_TRUE(read_until_closed(pipe_fds[0], err, 60)) << "the tool's standard error stayed open for a minute";
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_TRUE(wait_child(pid, &status, 60)) << "the tool did not end within a minute";
    running.release();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << err.substr(std::min(err.size(), err.find_first_not_of('.')));
    for (uint32_t f = 0; f < 63; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "f-%02u.png", f);
        EXPECT_TRUE(file_holds(path(name), expected_image(p, f, 8, true, noise12)));
    }
}

/* Output names as long as the folder allows, each new and each replacing a file. */
TEST_F(tool, OutputNamesUpToTheLongestTheFolderAllowsAreWritten)
{
    mw::params p;
    p.frame_count = 2;
    write("m.cine", p);
    const long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 32);
    for (long length : {longest - 15, longest - 1, longest})
        for (const char *suffix : {".png", ".tif"})
            for (bool replace : {false, true}) {
                if (!have_tiff && std::string(suffix) == ".tif")
                    continue;
                const std::string name = std::string(static_cast<size_t>(length) - 4, 'n') + suffix;
                SCOPED_TRACE(std::to_string(length) + " bytes, " + suffix + (replace ? ", replacing a file" : ""));
                if (replace)
                    std::ofstream(path(name)) << "old";
                result r = run("export m.cine --frames 1 -o " + name + (replace ? " --force" : ""));
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(file_holds(path(name), expected_image(p, 1, 8, true)));
                EXPECT_EQ(listing(), (std::vector<std::string>{"m.cine", name}));
                fs::remove(dir / name);
            }
}

/* More workers asked for than descriptors: as many as the limit allows, said once. */
TEST_F(tool, WorkersAreAsManyAsTheDescriptorLimitAllows)
{
    mw::params p = sized("gray12", 64, 64, 2000);
    write("m.cine", p, noise12);
    fs::create_directory(dir / "out");
    result r = run("export m.cine -j 1024 --level 9 -o 'out/f%04d.png'", "ulimit -n 64 &&");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex said("hix: ([0-9]+) workers, as many as the limit of 64 open files allows\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, said)) << r.err;
    EXPECT_LT(std::stoi(m[1]), 64);
    EXPECT_GT(std::stoi(m[1]), 1);
    EXPECT_EQ(listing("out").size(), 2000u);
    EXPECT_TRUE(file_holds(path("out/f1999.png"), expected_image(p, 1999, 8, true, noise12)));
}

/*
 * An export that fails part-way says how many files it wrote, each whole:
 * frames 0 to 5 are flat and small, the others noise too large for the
 * file size limit.
 */
TEST_F(tool, AFailedExportSaysHowManyFilesItLeftEachWhole)
{
    mw::params p = sized("gray12", 128, 128, 40);
    const mw::sample_fn flat_then_noise = [](uint32_t f, int32_t row, int32_t x, int c) {
        return f < 6 ? static_cast<uint16_t>(100 * f) : noise12(f, row, x, c);
    };
    write("m.cine", p, flat_then_noise);
    const std::regex said("hix: ([0-9]+) files were written before the failure, each of them whole\n");
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        result r = run(std::string("export m.cine -o 'out/f%02d.png' -j ") + jobs, "trap '' XFSZ && ulimit -f 8 &&");
        EXPECT_EQ(r.status, 1);
        const std::string last = r.err.substr(r.err.rfind("hix: ", r.err.size() - 2));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(last, m, said)) << r.err;
        EXPECT_TRUE(contains(r.err, ".png: " + std::string(std::strerror(EFBIG)) + "\n")) << r.err;
        const std::vector<std::string> left = listing("out");
        EXPECT_EQ(std::to_string(left.size()), m[1].str());
        EXPECT_GE(left.size(), 6u);
        for (const std::string &name : left)
            EXPECT_TRUE(
                file_holds(path("out/" + name), expected_image(p, static_cast<uint32_t>(std::stoi(name.substr(1, 2))),
                                                               8, true, flat_then_noise)));
    }
}

/* Many runs of damaged frames: the first ten and a count, or every one with -v. */
TEST_F(tool, ManyDamagedRunsAreNamedInAFewLines)
{
    mw::params p;
    p.frame_count = 61;
    std::vector<uint32_t> odd;
    for (uint32_t f = 1; f < 61; f += 2)
        odd.push_back(f);
    write_damaged("m.cine", p, odd, mw::default_sample, 7);
    const std::string damage = "damaged frame block: it lies outside the file or its annotation size is below 8\n";
    std::string first_ten, all;
    for (int f = 1; f < 61; f += 2) {
        const std::string line = "hix: m.cine: frame " + std::to_string(f) + ": " + damage;
        all += line;
        if (f < 20)
            first_ten += line;
    }
    const std::string more = "hix: m.cine: and 20 more runs of damaged frames, 30 frames in all (-v names every one)\n";
    const struct {
        std::string arguments, err;
        int status;
    } cases[] = {
        {"export m.cine --skip-damaged -o 'f%d.png'",
         first_ten + more + "hix: m.cine: skipped 30 damaged frames of 61\n", 0},
        {"export m.cine --skip-damaged -v -o 'g%d.png'", all + "hix: m.cine: skipped 30 damaged frames of 61\n", 0},
        {"export m.cine -o 'h%d.png'",
         first_ten + more +
             "hix: m.cine: 30 of the selected frames are damaged, so nothing was written (--skip-damaged writes the others)\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        result r = run(c.arguments);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

/*
 * Every output name is checked before the first frame is written, without
 * keeping them all: 300,000 frames (all one small block, so the movie is
 * 2.4 MB) are checked under an address space limit of 50 MB, which the tool
 * keeps well within but a list of their names would pass, and the last
 * name, taken, stops the run.
 */
TEST_F(tool, TheNameCheckDoesNotKeepEveryName)
{
    if (under_asan)
        GTEST_SKIP() << "not run under AddressSanitizer, which needs far more address space of its own";
    mw::params p = sized("gray8", 2, 2, 1);
    const mw::movie one = mw::build(p);
    const std::vector<uint8_t> bytes = one.flat();
    const uint32_t frames = 300000;
    const uint64_t block = one.table_offset + 8ull * frames;
    std::vector<uint8_t> big(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(one.table_offset));
    mw::put_u32(big, 20, frames);
    for (uint32_t f = 0; f < frames; ++f)
        for (int b = 0; b < 8; ++b)
            big.push_back(static_cast<uint8_t>(block >> (8 * b)));
    big.insert(big.end(), bytes.begin() + static_cast<std::ptrdiff_t>(one.frame_offsets[0]), bytes.end());
    ASSERT_TRUE(mw::write_file(path("m.cine"), big));
    std::ofstream(path("a-long-name-for-frame-0299999.png")) << "keep me";
    result r = run("export m.cine -j 1 -o 'a-long-name-for-frame-%07d.png'", "ulimit -v 50000 &&");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hix: a-long-name-for-frame-0299999.png: already exists (use --force to replace it)\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"a-long-name-for-frame-0299999.png", "m.cine"}));
}

/* Frame 0's number is INT32_MAX or INT32_MIN: the numbers after it go on past the int32 range. */
TEST_F(tool, FrameNumbersGoOnPastTheInt32Range)
{
    mw::params p = sized("gray8", 160, 8, 3);
    p.first_image_number = INT32_MAX;
    write("m.cine", p);
    result r = run("export m.cine --by number --frames 2147483648-2147483649 -o 'f%d.png'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_holds(path("f2147483649.png"), expected_image(p, 2, 8, true)));
    r = run("export m.cine --by number --frames 2147483650 -o 'g%d.png'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "(numbers 2147483647 to 2147483649)")) << r.err;

    /* Sheets of two frames alike but for their labels: 2147483648 is not drawn as INT32_MIN is. */
    auto sheet = [&](int32_t first) {
        p.frame_count = 2;
        p.first_image_number = first;
        write("m.cine", p, [](uint32_t, int32_t x, int32_t y, int) { return static_cast<uint16_t>(x + y); });
        EXPECT_EQ(run("sheet m.cine --force -o s.png --count 2 --by number").status, 0);
        decoded img;
        EXPECT_TRUE(read_png(path("s.png"), img));
        return img;
    };
    const decoded high = sheet(INT32_MAX), low = sheet(INT32_MIN);
    ASSERT_EQ(high.samples.size(), low.samples.size());
    ASSERT_GT(high.width, 4u);
    /* Two tiles a row, each a tile and a gap wide after the first gap: high's second against low's first. */
    const size_t tile = (high.width - 4) / 2 * 3, row = high.width * 3;
    size_t differ = 0;
    for (size_t y = 0; y < high.height; ++y)
        for (size_t x = 0; x < tile; ++x)
            differ += high.samples[y * row + tile + x] != low.samples[y * row + x];
    EXPECT_GT(differ, 0u) << "number 2147483648 labelled -2147483648";
}

} // namespace
