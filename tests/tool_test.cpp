/* The hix command-line tool, run as a user runs it. */
#include "tool_harness.h"

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <functional>

namespace {

using namespace tool_harness;

/* The writer's catalogue, with the format each kind must be described by. */
TEST_F(tool, InfoShowsPropertiesAndWhatFollowsFromThem)
{
    // Keyed by the catalogue's names: a kind added to the writer without an entry here stops the
    // test at the count check below, so the description of a new kind cannot go unchecked.
    const std::map<std::string, std::string> formats = {
        {"gray8", "8-bit gray"},
        {"gray10", "10-bit gray delivered as 8-bit"},
        {"gray12", "12-bit gray delivered as 8-bit"},
        {"gray12-range0", "12-bit gray delivered as 8-bit"},
        {"gray14", "14-bit gray delivered as 8-bit"},
        {"gray16", "16-bit gray delivered as 8-bit"},
        {"rgb24", "8-bit colour (blue, green, red)"},
        {"rgb48", "12-bit colour delivered as 8-bit (blue, green, red)"},
        {"raw8", "raw colour mosaic, 8-bit samples, filter code 2 (compression 3)"},
        {"raw12", "raw colour mosaic, 12-bit samples delivered as 8-bit, filter code 2 (compression 3)"},
        {"raw48", "raw colour mosaic, three 16-bit samples a pixel, filter code 2 (compression 3)"},
        {"code3-gray8", "8-bit gray, storage code 3"},
        {"code3-gray16", "10-bit gray delivered as 8-bit, storage code 3"},
        {"code3-rgb24", "8-bit colour (blue, green, red), storage code 3"},
    };
    for (size_t k = 0; k < mw::stored_kind_count; ++k) {
        const mw::stored_kind &kind = mw::stored_kinds[k];
        SCOPED_TRACE(kind.name);
        ASSERT_EQ(formats.count(kind.name), 1u) << "no expected format for this kind";
        mw::params p = sized(kind, 10, 6, 25);
        // 25 frames at 100 a second give the duration of 0.250 s expected below. The saturation of
        // -2 shows that the field is printed as a signed number.
        p.frame_rate = 100;
        p.saturation = -2;
        write("m.cine", p);
        result r = run("info m.cine");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "m.cine\n"));
        EXPECT_TRUE(contains(r.out, "  width            10\n")) << r.out;
        // Expected sizes and bit counts come from the reference's own arithmetic on the same
        // params, not from the library the tool reads with, so an error common to the tool and the
        // library still shows.
        EXPECT_TRUE(contains(r.out, "  pixel_bits       " + std::to_string(ref::pixel_bits(p)) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  frame_count      25\n"));
        EXPECT_TRUE(contains(r.out, "  saturation       -2\n"));
        EXPECT_TRUE(contains(r.out, "  sample_bits      " + std::to_string(ref::sample_bits(p)) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  frame_bytes      " + std::to_string(ref::delivered_frame_bytes(p)) + "\n"));
        EXPECT_TRUE(contains(r.out, "  full_frame_bytes " + std::to_string(ref::full_frame_bytes(p)) + "\n"));
        EXPECT_TRUE(contains(r.out, "  frames_present   25\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  format           " + formats.at(kind.name) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  duration         0.250 s\n"));
    }
}

TEST_F(tool, InfoJsonHasTheTwelveNamesAndDerivedValues)
{
    mw::params p;
    // Two-byte samples with 1024 important levels make 10 significant bits, as 1024 is 2 to the
    // 10th. Delivered at one byte a pixel, a frame of 7 x 3 has 21 bytes, and unreduced at two
    // bytes it has 42; both numbers are in the table below.
    p.bit_count = 16;
    p.clr_important = 1024;
    p.width = 7;
    p.height = 3;
    p.frame_count = 4;
    // With a rate of 0 there is no duration to divide out, so duration_seconds must be null rather
    // than a number or an infinity, which JSON cannot hold.
    p.frame_rate = 0;
    p.gamma = -5;
    write("a.cine", p);
    // The double quotes in this name have to come out as \" in the JSON string; the shell is given
    // the name in single quotes.
    write("b \"q\".cine", p);
    // One path gives a bare object and two give an array, as the first characters checked here and
    // below show. A script that reads the output depends on that difference.
    result one = run("info --json a.cine");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(one.out.front(), '{');
    const char *keys[][2] = {{"width", "7"},         {"height", "3"},          {"pixel_bits", "10"},
                             {"display_bits", "8"},   {"out_pixel_bytes", "1"}, {"compression", "0"},
                             {"frame_count", "4"},    {"frame_rate", "0"},      {"saturation", "0"},
                             {"gamma", "-5"},         {"brightness", "0"},      {"contrast", "0"},
                             {"sample_bits", "10"},   {"frame_bytes", "21"},    {"full_frame_bytes", "42"},
                             {"frames_present", "4"}, {"duration_seconds", "null"}};
    for (const auto &k : keys)
        EXPECT_TRUE(contains(one.out, "\"" + std::string(k[0]) + "\": " + k[1])) << k[0] << "\n" << one.out;
    EXPECT_TRUE(contains(one.out, "\"path\": \"a.cine\""));
    EXPECT_TRUE(contains(one.out, "\"format\": \"10-bit gray delivered as 8-bit\""));

    result two = run("info --json a.cine 'b \"q\".cine'");
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.out.front(), '[');
    EXPECT_TRUE(contains(two.out, "\"path\": \"b \\\"q\\\".cine\"")) << two.out;
    // The objects hold no nested ones, so counting opening braces counts the files reported.
    EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '{'), 2);
}

/* A movie of 10 frames cut inside frame 6's rows, one cut after 1,000 bytes, and the whole movie. */
TEST_F(tool, InfoCountsTheFramesTheFileHoldsAndNamesTheFirstMissing)
{
    mw::params p = sized("gray8", 8, 4, 10);
    mw::movie m = mw::build(p);
    std::vector<uint8_t> bytes = m.flat();
    // A frame's rows are 8 x 4 = 32 bytes. Twenty bytes from the start of block 6 keep the start
    // of the block but not the whole of its rows, so frames 0 to 5 are present and the reason
    // names the rows rather than the block.
    bytes.resize(m.frame_offsets[6] + 20);
    ASSERT_TRUE(mw::write_file(path("cut.cine"), bytes));
    // Shrinks the same bytes further, so this must follow the writing of cut.cine; what is left
    // holds no whole frame.
    bytes.resize(1000);
    ASSERT_TRUE(mw::write_file(path("short.cine"), bytes));
    write("whole.cine", p);

    result r = run("info cut.cine short.cine");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "  frame_count      10\n"));
    EXPECT_TRUE(contains(r.out, "  frames_present   6 of 10; frame 6 is the first missing: the frame's rows run past "
                                "the end of the file\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "  frames_present   0 of 10; frame 0 is the first missing")) << r.out;
    // The three files share one output, and these searches do not tie a line to a file. They work
    // because the counts 6, 0 and 10 differ from file to file.
    r = run("info --json cut.cine short.cine whole.cine");
    EXPECT_TRUE(contains(r.out, "\"frame_count\": 10, ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"frames_present\": 6, \"first_missing\": 6, \"missing_reason\": \"the frame's rows "
                                "run past the end of the file\""))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"frames_present\": 0, ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"frames_present\": 10, \"first_missing\": null, \"missing_reason\": null")) << r.out;
}

TEST_F(tool, InfoJsonNamesEachFileThatCannotBeRead)
{
    mw::params p;
    write("good.cine", p);
    std::ofstream(path("text.txt")) << "hello";
    fs::create_directory(dir / "folder");
    // A file that cannot be read does not end the run: it takes an object with an error in the
    // array, in step with the paths given, and the status becomes 1. The reason also goes to
    // standard error, so a person sees it when the output is piped elsewhere.
    result r = run("info --json good.cine text.txt missing.cine folder");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.front(), '[');
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), 4) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"path\": \"good.cine\", \"width\": 4")) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"path\": \"text.txt\", \"error\": \"not a Cine movie: it does not start with \\\"CI\\\"\"}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"path\": \"missing.cine\", \"error\": \"No such file or directory\"}")) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"path\": \"folder\", \"error\": \"not a regular file\"}")) << r.out;
    EXPECT_TRUE(contains(r.err, "hix: missing.cine: No such file or directory\n")) << r.err;

    r = run("info --json missing.cine");
    EXPECT_EQ(r.status, 1);
    // Compares the whole output: a single unreadable path gives one bare object and a newline,
    // with no array around it.
    EXPECT_EQ(r.out, "{\"path\": \"missing.cine\", \"error\": \"No such file or directory\"}\n");
}

// Drops the dot, since googletest allows no such character in a parameter's name. The test is then
// named with "/png" or "/tif", and SetUp turns that slash into a dash for the folder's name.
INSTANTIATE_TEST_SUITE_P(tool, each_format, ::testing::Values(".png", ".tif"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param.substr(1); });

/* Files written by one worker and by seven are the same, byte for byte. */
TEST_P(each_format, FilesAreTheSameWhateverTheNumberOfWorkers)
{
    const std::string ext = GetParam();
    // Forty different frames give seven workers enough to finish out of order, so a result that
    // depended on which worker took which frame would show as a difference between the folders.
    mw::params p = sized("gray12", 64, 48, 40);
    write("m.cine", p, noise);
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "many");
    ASSERT_EQ(run("export m.cine --depth 16 -j 1 -o one/f%02d" + ext).status, 0);
    result r = run("export m.cine --depth 16 --jobs=7 -o many/f%02d" + ext);
    ASSERT_EQ(r.status, 0) << r.err;
    // Checked before the folders are compared, because two empty folders would be equal too.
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
    // A percent sign in the movie's own name is kept as it stands and is not read as a frame
    // pattern; and only the last ending is dropped, so 50%.v2.cine gives 50%.v2-000000.png.
    write("sub/50%.v2.cine", p);
    result r = run("export sub/clip.cine --frames 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 1 frame of sub/clip.cine as clip-000001.png\n");
    // Frame 0 has no file yet but frame 1 has, so the refusal has to come before the first write:
    // the listing below would otherwise show clip-000000.png.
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
    // A hard link shares the movie's file without sharing its name, and the symbolic link leads to
    // it by another. Comparing path strings would catch neither, while replacing either name is
    // refused as the movie itself.
    fs::create_hard_link(dir / "m.cine", dir / "alias.png");
    fs::create_symlink("m.cine", dir / "link.png");
    /* The movie's own name is refused for its ending first (tool_names_test.cpp). */
    std::vector<std::string> commands = {"export m.cine -o alias.png --force",
                                         "export m.cine -o ./link.png --force", "sheet m.cine -o alias.png --force",
                                         "sheet m.cine -o \"$PWD/link.png\" --force"};
    for (const std::string &args : commands) {
        SCOPED_TRACE(args);
        result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "is the movie being read, which is never replaced")) << r.err;
    }
    // Compares the bytes and then the names: the movie is unchanged, both links are still there
    // and no temporary file is left.
    EXPECT_EQ(slurp(path("m.cine")), before);
    EXPECT_EQ(listing(), (std::vector<std::string>{"alias.png", "link.png", "m.cine"}));
}

TEST_F(tool, DamagedFramesStopTheCommandWithTheirReason)
{
    /* Frame 2's annotation size is 3, below the 8 a block needs. */
    mw::params p;
    p.frame_count = 4;
    write_damaged("m.cine", p, {2});
    // Export is run with its default number of workers and with one, because frames 0 and 1 come
    // before the damage and might be written first. The listing must hold the movie alone in both
    // cases, so the damage is found ahead of writing.
    for (const char *args : {"export m.cine -o 'f%d.png'", "export m.cine -j 1 -o 'f%d.png'",
                             "sheet m.cine -o s.png"}) {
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
    // Makes two sorts of damage. Frame 2 claims an annotation of 3 bytes, below the minimum; the
    // cut leaves block 7 its first 9 bytes, so its annotation can be read but its rows cannot, and
    // blocks 8 and 9 start past the end. Of ten frames, 2, 7, 8 and 9 are lost and six are
    // written.
    mw::put_u32(bytes, m.frame_offsets[2], 3);
    bytes.resize(m.frame_offsets[7] + 9); /* frame 7's rows and frames 8 and 9 cut off */
    ASSERT_TRUE(mw::write_file(path("m.cine"), bytes));
    result r = run("export m.cine --skip-damaged -o 'f%d.png'");
    EXPECT_EQ(r.status, 0) << r.err;
    // Neighbouring frames with the same reason share one line, as 8 and 9 do. Frame 7 is next to
    // them but fails for another reason, so it has a line of its own.
    EXPECT_EQ(r.err, "hix: m.cine: frame 2: damaged frame block: it lies outside the file or its annotation size is below 8\n"
                     "hix: m.cine: frame 7: the frame's rows run past the end of the file\n"
                     "hix: m.cine: frames 8 to 9: damaged frame block: it lies outside the file or its annotation size is below 8\n"
                     "hix: m.cine: skipped 4 damaged frames of 10\n");
    EXPECT_EQ(r.out, "wrote 6 frames of m.cine as f%d.png\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"f0.png", "f1.png", "f3.png", "f4.png", "f5.png", "f6.png", "m.cine"}));
    EXPECT_TRUE(file_holds(path("f6.png"), expected_image(p, 6, 8, true)));

    // Skipping is not allowed to end in success with nothing made: when the selection holds no
    // good frame, the status is 1.
    r = run("export m.cine --frames 7-9 --skip-damaged -o 'g%d.png'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "every selected frame is damaged; nothing was written")) << r.err;
}

/* A 1008-byte file whose frames claim 20000 x 20000 colour pixels: 1.2 GB each. */
TEST_F(tool, AFrameLargerThanTheFileIsDamagedBeforeAnyBufferIsObtained)
{
    mw::params p = sized("rgb24", 20000, 20000, 10);
    // Only the head is built, since the rows would need gigabytes. The table of ten 8-byte entries
    // takes 80 bytes, and each entry is pointed at the one block put straight after it, which ends
    // 20 bytes later.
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
        // start replaces its shell with the tool through exec, so this process id is the tool's
        // own and the signal below reaches it directly.
        pid_t pid = start({"export", "m.cine", "-j", "2", "--level", "9", "-o", "out/f%03d.png"});
        /*
         * Wait until a frame is done and another is being written: a
         * temporary name in the folder, or a descriptor of the tool on an
         * unnamed file there.
         */
        bool writing = false;
        // Looks at least 5 ms apart, up to 2,000 times, so waits ten seconds or somewhat more
        // before giving up.
        for (int i = 0; i < 2000 && !writing; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bool done = false, temp = false;
            for (const auto &e : fs::directory_iterator(dir / "out")) {
                done |= e.path().extension() == ".png";
                temp |= e.path().filename().string().rfind(".hix-", 0) == 0;
            }
            std::error_code error;
            // With an error code, a process folder that cannot be opened gives an empty walk
            // instead of an exception, and a descriptor closed between listing and reading gives
            // an empty target, which does not match.
            for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
                const std::string target = fs::read_symlink(fd.path(), error).string();
                // Linux adds " (deleted)" to the target shown for an open file that has no name in
                // a folder, so this finds an output in progress that the directory walk above
                // cannot see.
                temp |= target.rfind((dir / "out").string() + "/", 0) == 0 && contains(target, " (deleted)");
            }
            // Both conditions must hold in the same look: one whole file to check afterwards and
            // one unfinished file that the signal has to get rid of.
            writing = done && temp;
        }
        ASSERT_TRUE(writing);
        kill(pid, c.signal);
        int raw = 0;
        ASSERT_EQ(waitpid(pid, &raw, 0), pid);
        // The tool has to catch the signal, tidy up and exit by itself with 128 plus the signal's
        // number (SIGINT is 2, hence 130). Dying from the signal would make WIFEXITED false.
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.status);
        std::vector<std::string> left = listing("out");
        // Fewer than 200 files means the signal came before the export had finished; otherwise the
        // checks on what is left would prove nothing.
        EXPECT_LT(left.size(), 200u);
        for (const std::string &name : left) {
            // rfind with position 0 tests only the start of the name, so a result of 0 would mean
            // a temporary file was left behind.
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
    // Octal masks: 022 gives files of mode 0644, 027 gives 0640 and 077 gives 0600, in each case
    // 0666 without the mask's bits.
    for (mode_t mask : {022, 027, 077}) {
        SCOPED_TRACE(mask);
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "umask %03o &&", static_cast<unsigned>(mask));
        std::vector<std::string> made = {"f0.png", "sheet.png", "s.cine"};
        // From the second mask on, these files exist with the mode of the turn before. --force
        // must give the new file the mode of the present umask and not keep the old one, such as
        // 0644 where 0640 is due.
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
    std::vector<std::string> commands = {"export m.cine -o 'f%d.png' --depth 16", "sheet m.cine -o sheet.png --thumb 256",
                                         "sample s.cine --size 256x256 --frames 3"};
    for (const std::string &args : commands) {
        SCOPED_TRACE(args);
        result r = run(args, limit);
        EXPECT_EQ(r.status, 1);
        // The text is taken from the C library, so the test follows whatever wording the system
        // has for this error.
        EXPECT_TRUE(contains(r.err, ": " + std::string(std::strerror(EFBIG)) + "\n")) << r.err;
        EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"}) << "no partial file";
    }
}

TEST_F(tool, ProgressShowsOnATerminalAtMostTenTimesASecond)
{
    mw::params p;
    p.frame_count = 300;
    write("m.cine", p);
    // run sends standard error to a file, so this export must stay silent; it also writes under
    // other names than the run below, which would otherwise be refused.
    result plain = run("export m.cine -o 'a%d.png'");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "") << "no progress when standard error is not a terminal";
    /* script(1) gives the tool a terminal; what it shows lands in the typescript. */
    const std::string typescript = path("typescript");
    // Three levels of quoting: the outer shell takes the double-quoted command as one argument of
    // script, and the shell that script starts sees the single quotes around the tool's path and
    // the pattern. The e in -qec makes script return the tool's status, which the assertion below
    // relies on.
    const std::string command = "cd " + quoted(dir.string()) + " && script -qec \"'" HIX_TOOL
                                "' export m.cine -o 'b%d.png'\" " + quoted(typescript) + " >/dev/null 2>&1 </dev/null";
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(command.c_str()), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string shown = slurp(typescript);
    EXPECT_TRUE(contains(shown, "300/300 frames")) << shown;
    EXPECT_TRUE(contains(shown, "frames/s")) << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("300/300 frames, [0-9.]+ frames/s, [0-9]+:[0-5][0-9] left"))) << shown;
    // A redraw starts with a carriage return and the bar's bracket, so counting that pair counts
    // draws.
    size_t draws = 0;
    for (size_t at = shown.find("\r["); at != std::string::npos; at = shown.find("\r[", at + 1))
        ++draws;
    EXPECT_GE(draws, 1u);
    // Ten draws a second, plus two for the first and the last: a run of 0.35 s may have at most 2
    // + 3 = 5. The time covers starting script as well, so it can only raise the limit, not make
    // the test fail on a slow machine.
    EXPECT_LE(draws, 2 + static_cast<size_t>(seconds * 10)) << "over " << seconds << " s";
    // The terminal turns the tool's newline into a carriage return and a newline, hence both
    // characters here.
    EXPECT_TRUE(contains(shown, " left \r\n")) << "the line is ended";
}

/* SIGTERM: a job started with & in a script has SIGINT ignored, and an ignored signal stays ignored. */
TEST_F(tool, AnInterruptionEndsTheProgressLine)
{
    mw::params p = sized("gray12", 1024, 512, 100);
    write("m.cine", p, noise12);
    // The script starts the export in the background, waits for the first finished file so that
    // the progress line is in use, then sends SIGTERM and prints the status it collected. One
    // worker and 100 slow frames leave the export well short of its end at that point.
    std::ofstream(path("run.sh")) << "'" HIX_TOOL "' export m.cine -j 1 --level 9 -o f%03d.png & p=$!\n"
                                     "while [ ! -e f000.png ]; do sleep 0.02; done\n"
                                     "kill -TERM $p; wait $p; echo status=$?\n";
    const std::string typescript = path("typescript");
    const std::string command = "cd " + quoted(dir.string()) + " && script -qec 'sh run.sh' " + quoted(typescript) +
                                " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = slurp(typescript);
    // The line end has to stand between the progress text and the script's own output; without it,
    // status=143 would follow "left" on the same line. The time left may hold dashes as well as
    // digits. 143 is 128 plus SIGTERM's 15.
    EXPECT_TRUE(std::regex_search(shown, std::regex("frames/s, [-0-9:]+ left \r\nstatus=143"))) << shown;
}

/*
 * The usage line, one line naming the command and its help, for mistakes
 * found by main, by the parser and by the commands; the parser's own table
 * of mistakes is tested in-process (options_test.cpp).
 */
TEST_F(tool, UsageErrorsAreOneLine)
{
    mw::params p;
    p.frame_count = 4;
    write("m.cine", p);
    // A null command marks mistakes made before a command is known: for them the hint points to
    // the general help, while the others point to the help of the command named here.
    const struct {
        const char *args, *command, *message;
    } cases[] = {
        {"", nullptr, "a command is needed"},
        {"frobnicate", nullptr, "unknown command \"frobnicate\""},
        {"export m.cine --depth 12", "export", "--depth is 8 or 16, not \"12\""},
        {"export m.cine --frames 3-1", "export", "--frames takes N, A-B (A no larger than B) or all, not \"3-1\""},
        {"export m.cine -o ''", "export", "-o needs a name, not an empty one"},
        {"export m.cine -o 'a%d%d.png'", "export", "one %d"},
        {"export m.cine -o same.png", "export", "several frames need a %d"},
        {"export m.cine --stack -o s.png", "export", "--stack writes one multi-page TIFF"},
        {"export m.cine --stack -o 's%d.tif'", "export", "its name holds no %d"},
        {"sheet m.cine", "sheet", "sheet needs -o SHEET.png"},
        {"sample s.cine --format gray9", "sample", "unknown format \"gray9\"; the formats are gray8, gray10"},
        {"sample s.cine --size 0x10", "sample", "--size takes WxH"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        // The error must end with exactly this hint, and the count of newlines below holds the
        // message and the hint together on one line.
        const std::string see = c.command ? "; see 'hix " + std::string(c.command) + " --help'\n" : "; see 'hix --help'\n";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Checked first because the subtraction in the substr below would wrap if the error were
        // shorter than the hint.
        ASSERT_GE(r.err.size(), see.size());
        EXPECT_EQ(r.err.substr(r.err.size() - see.size()), see) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"}) << "nothing was written";
}

TEST_F(tool, BadInputIsNamedWithANonZeroStatus)
{
    mw::params p;
    p.frame_count = 4;
    write("m.cine", p);
    // Three movies from the same params: four good frames, no frames at all, and a height of 0,
    // which has frames but not a pixel in them. The second and third open without trouble, so
    // their errors come from the command and not from reading the header.
    mw::params none = p;
    none.frame_count = 0;
    write("empty.cine", none);
    mw::params flat = p;
    flat.height = 0;
    write("flat.cine", flat);
    std::ofstream(path("text.txt")) << "hello";
    // Status 1 belongs to well-formed commands whose input is at fault; a command line that is
    // itself wrong gives 2. In "info m.cine missing.cine" the good file does not hide the failure
    // of the other.
    struct {
        const char *args;
        const char *message;
    } cases[] = {
        {"info text.txt", "hix: text.txt: not a Cine movie: it does not start with \"CI\"\n"},
        {"info missing.cine", "hix: missing.cine: No such file or directory\n"},
        {"info m.cine missing.cine", "hix: missing.cine: No such file or directory\n"},
        {"info .", "hix: .: not a regular file\n"},
        {"export m.cine --frames 2-9", "hix: m.cine: frames 2-9 are outside the movie, which has 4 frames (0 to 3)\n"},
        {"export m.cine --frames 4", "hix: m.cine: frames 4 are outside the movie"},
        {"export empty.cine", "hix: empty.cine: the movie has no frames\n"},
        {"export flat.cine", "hix: flat.cine: cannot export: its frames hold no pixels (4 x 0)\n"},
        {"sheet flat.cine -o s.png", "hix: flat.cine: cannot draw: its frames hold no pixels (4 x 0)\n"},
        {"export text.txt", "hix: text.txt: not a Cine movie"},
        {"sheet missing.cine -o s.png", "hix: missing.cine: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // The three movies and the text file are what the test made itself; a refused export or sheet
    // must add nothing to them.
    EXPECT_EQ(listing(), (std::vector<std::string>{"empty.cine", "flat.cine", "m.cine", "text.txt"}))
        << "nothing was left behind";
}

decoded composite(const std::vector<decoded> &pages, size_t first);

/* Every kind in the writer's catalogue, as the library reads it back. */
TEST_F(tool, SampleWritesEachFormatForTheLibrary)
{
    for (size_t k = 0; k < mw::stored_kind_count; ++k) {
        const mw::stored_kind &kind = mw::stored_kinds[k];
        SCOPED_TRACE(kind.name);
        // The sizes are odd on purpose for this check: 33 x 17 does not fill rows to a round
        // number of bytes. --force lets each kind replace the file of the one before, and --rate
        // is given with an equals sign where the other options use a space.
        result r = run(std::string("sample s.cine --force --size 33x17 --frames 5 --rate=250 --format ") + kind.name);
        ASSERT_EQ(r.status, 0) << r.err;
        mw::params p(kind);
        p.width = 33;
        p.height = 17;
        movie_info info{};
        ASSERT_EQ(get_info(path("s.cine").c_str(), info), 1);
        EXPECT_EQ(info.width, 33);
        EXPECT_EQ(info.height, 17);
        EXPECT_EQ(info.frame_count, 5);
        EXPECT_EQ(info.frame_rate, 250);
        EXPECT_EQ(info.pixel_bits, ref::pixel_bits(p));
        EXPECT_EQ(info.out_pixel_bytes, mw::delivered_pixel_bytes(p.bit_count, p.compression));
        // A kind stored with compression 2 is reported as its filter code plus one, so filter code
        // 2 is read back as 3; the remaining kinds report their compression as stored.
        EXPECT_EQ(info.compression, kind.compression == 2 ? static_cast<int32_t>(kind.cfa_code) + 1 : kind.compression);
        /* The pattern moves, and its bright disc reaches the top of the sample range (TIFF holds stored values). */
        const std::string ext = have_tiff ? ".tif" : ".png";
        // Two-byte kinds are exported at depth 16 to keep their full range, one-byte kinds at 8.
        ASSERT_EQ(run("export s.cine --force -o 'f%d" + ext + "' --depth " +
                      std::to_string(mw::sample_bytes(p.bit_count) == 2 ? 16 : 8))
                      .status,
                  0);
        // Hides the difference between the formats: a TIFF of three pages is a colour frame split
        // into planes and is put together again, and one page is taken as it is.
        auto load = [&](const std::string &name, decoded &img) {
            std::vector<decoded> pages;
            if (!have_tiff)
                return read_png(path(name), img);
            if (!read_tiff(path(name), pages))
                return false;
            img = pages.size() == 3 ? composite(pages, 0) : pages.at(0);
            return true;
        };
        decoded first, last;
        ASSERT_TRUE(load("f0" + ext, first));
        ASSERT_TRUE(load("f4" + ext, last));
        EXPECT_NE(first.samples, last.samples);
        // The highest value depends on how the file holds samples. A 12-bit kind reaches 4095 in
        // TIFF, which keeps stored values, but 65535 in a 16-bit PNG, where samples are scaled to
        // the full range; one-byte kinds reach 255 in both.
        const int top = have_tiff || mw::sample_bytes(p.bit_count) == 1 ? (1 << ref::sample_bits(p)) - 1 : 65535;
        EXPECT_EQ(*std::max_element(first.samples.begin(), first.samples.end()), top);
    }
}

/* A movie of 96 MiB written within 64 MiB of address space: memory does not grow with it. */
TEST_F(tool, SampleMemoryDoesNotGrowWithTheMovie)
{
    if (under_asan)
        GTEST_SKIP() << "not run under AddressSanitizer, which needs far more address space of its own";
    // The limit is 65,536 units of 1,024 bytes, or 64 MiB, while the frames alone take 96 x 1 MiB.
    // The tool can succeed only if it lets go of frames as it writes them.
    result r = run("sample big.cine --format gray8 --size 1024x1024 --frames 96", "ulimit -v 65536 &&");
    ASSERT_EQ(r.status, 0) << r.err;
    // 908 bytes come before the table of frame offsets, then 96 entries of 8 bytes, then 96 blocks
    // of an 8-byte annotation and 1,048,576 bytes of pixels: 908 + 768 + 100,664,064 =
    // 100,665,740.
    EXPECT_EQ(fs::file_size(dir / "big.cine"), 908u + 96 * 8 + 96 * (8u + 1024 * 1024));
    movie_info info{};
    ASSERT_EQ(get_info(path("big.cine").c_str(), info), 1);
    EXPECT_EQ(info.frame_count, 96);
}

/* Frames of distinct uniform colours: each tile's colour says which frame it shows. */
TEST_F(tool, SheetTilesShowTheirFramesInOrder)
{
    mw::params p = sized("rgb24", 320, 80, 9);
    /* Stored blue, green, red; frame 4 a one-pixel checkerboard of 0 and 200. */
    auto sample = [](uint32_t f, int32_t y, int32_t x, int c) -> uint16_t {
        // The checkerboard tells averaging from picking: a 2 x 2 square holds two samples of 0 and
        // two of 200, whose mean is 100, whereas taking one sample of the four would give 0 or
        // 200.
        if (f == 4)
            return (x + y) % 2 ? 200 : 0;
        // Channels lie 50 apart and frames 5, up to 40 for frame 8, so no frame's colour can be
        // mistaken for another's, nor for its own with red and blue exchanged.
        return static_cast<uint16_t>(10 + 5 * f + 50 * c);
    };
    write("m.cine", p, sample);
    struct colour_count {
        std::map<std::vector<uint16_t>, size_t> n;
        size_t of(uint16_t r, uint16_t g, uint16_t b) const
        {
            // Looks the colour up without adding it, as operator[] would; a colour absent from the
            // picture counts as 0.
            auto it = n.find({r, g, b});
            return it == n.end() ? 0 : it->second;
        }
    };
    auto count_colours = [&](const std::string &name, decoded &img) {
        colour_count c;
        EXPECT_TRUE(read_png(path(name), img));
        EXPECT_EQ(img.channels, 3);
        for (size_t i = 0; i + 2 < img.samples.size(); i += 3)
            ++c.n[{img.samples[i], img.samples[i + 1], img.samples[i + 2]}];
        return c;
    };
    // Five tiles from nine frames step by two: 0, 2, 4, 6, 8. The 320 x 80 frames shrink by half
    // to 160 x 40.
    ASSERT_EQ(run("sheet m.cine -o sheet.png --count 5 --columns 2").status, 0);
    decoded img;
    colour_count c = count_colours("sheet.png", img);
    /* Frames 0, 2, 4, 6 and 8, thumbnails of 160 x 40, red from the third stored sample. */
    for (uint32_t f : {0u, 2u, 6u, 8u}) {
        // Frame 2 is stored as blue 20, green 70, red 120, so its tile must be 120, 70, 20. The
        // count of exactly 160 x 40 pixels means that the tile is whole and that its colour
        // appears nowhere else, its label included.
        const uint16_t b = static_cast<uint16_t>(10 + 5 * f), g = static_cast<uint16_t>(b + 50), r = static_cast<uint16_t>(b + 100);
        EXPECT_EQ(c.of(r, g, b), 160u * 40) << "frame " << f;
        EXPECT_EQ(c.of(b, g, r), 0u) << "frame " << f << " with red and blue swapped";
    }
    for (uint32_t f : {1u, 3u, 5u, 7u})
        EXPECT_EQ(c.of(static_cast<uint16_t>(110 + 5 * f), static_cast<uint16_t>(60 + 5 * f), static_cast<uint16_t>(10 + 5 * f)), 0u)
            << "frame " << f << " is not on the sheet";
    EXPECT_EQ(c.of(100, 100, 100), 160u * 40) << "each thumbnail pixel is the mean of the 2 x 2 it covers";

    /* Where each frame's tile is: row by row, two to a row. */
    auto where = [&](uint16_t r, uint16_t g, uint16_t b, uint32_t &x, uint32_t &y) {
        // Walks the picture row by row, so the first match is the tile's top left corner. When the
        // colour is not found, x and y keep what the caller put in them.
        for (size_t i = 0; i + 2 < img.samples.size(); i += 3)
            if (img.samples[i] == r && img.samples[i + 1] == g && img.samples[i + 2] == b) {
                x = static_cast<uint32_t>(i / 3 % img.width);
                y = static_cast<uint32_t>(i / 3 / img.width);
                return;
            }
    };
    uint32_t x0 = 0, y0 = 0, x2 = 0, y2 = 0, x6 = 0, y6 = 0;
    where(110, 60, 10, x0, y0);
    where(120, 70, 20, x2, y2);
    where(140, 90, 40, x6, y6);
    // With two columns the tiles stand as 0 2, then 4 6, then 8. Frame 6 therefore lies lower than
    // frame 0 and directly below frame 2, which is why its x must equal that of frame 2.
    EXPECT_EQ(y0, y2);
    EXPECT_LT(x0, x2);
    EXPECT_GT(y6, y0);
    EXPECT_EQ(x6, x2);

    /* Each tile is labelled in the rows below it with its frame number: labels differ where the numbers do. */
    auto label = [&](uint32_t x, uint32_t y) {
        std::vector<uint16_t> pixels;
        // Takes a strip of 40 x 8 pixels from just under the 40-pixel thumbnail, red sample only,
        // and stops at the picture's last row so that the bottom tiles cannot read past it.
        for (uint32_t j = y + 40; j < y + 40 + 8 && j < img.height; ++j)
            for (uint32_t i = x; i < x + 40; ++i)
                pixels.push_back(img.samples[(size_t{j} * img.width + i) * 3]);
        return pixels;
    };
    const std::vector<uint16_t> label0 = label(x0, y0), label2 = label(x2, y2), label6 = label(x6, y6);
    // Shows that something bright is drawn there; without it, the comparisons below could rest on
    // differences other than lettering.
    EXPECT_GT(std::count_if(label0.begin(), label0.end(), [](uint16_t v) { return v > 200; }), 0) << "frame 0 has a label";
    EXPECT_NE(label0, label2);
    EXPECT_NE(label2, label6);

    /* In the stored order, blue first; and smaller thumbnails. */
    ASSERT_EQ(run("sheet m.cine -o rgb.png --count 5 --columns 2 --order bgr --thumb 100").status, 0);
    c = count_colours("rgb.png", img);
    // In stored order frame 0 keeps 10, 60, 110. Limiting the thumbnail to 100 scales 320 x 80 to
    // 100 x 25, with the proportions kept.
    EXPECT_EQ(c.of(10, 60, 110), 100u * 25);
    EXPECT_EQ(c.of(110, 60, 10), 0u);
}

TEST_F(tool, SheetLevelsAutoStretchesADimMovie)
{
    /* Stored values 45 to 381 of 12 bits: delivered as 2 to 23. */
    mw::params p = sized("gray12", 64, 32, 9);
    // Frame f is one flat gray of 45 + 42 f, up to 381 for frame 8. Each tile is thus one value,
    // and the darkest and brightest values of the movie are known.
    write("dim.cine", p, [](uint32_t f, int32_t, int32_t, int) { return static_cast<uint16_t>(45 + 42 * f); });
    for (bool stretch : {false, true}) {
        SCOPED_TRACE(stretch ? "auto" : "delivered");
        ASSERT_EQ(run(std::string("sheet dim.cine --force -o s.png --count 9") + (stretch ? " --levels auto" : "")).status, 0);
        decoded img;
        ASSERT_TRUE(read_png(path("s.png"), img));
        std::map<uint16_t, size_t> grays;
        // Only pixels with equal red, green and blue are counted as gray; the key is that shared
        // value.
        for (size_t i = 0; i + 2 < img.samples.size(); i += 3)
            if (img.samples[i] == img.samples[i + 1] && img.samples[i] == img.samples[i + 2])
                ++grays[img.samples[i]];
        for (uint32_t f = 0; f < 9; ++f) {
            const int v = 45 + 42 * f;
            // Plain delivery drops 4 of 12 bits: frame 1, stored as 87, gives 5. Stretched, it
            // gives 42 x 255 / 336 = 31.875, so 32. Stretching the delivered bytes 2 to 23 instead
            // would give 36, so this also checks that the stored values are what gets stretched.
            const uint16_t want = static_cast<uint16_t>(stretch ? std::lround((v - 45) * 255.0 / 336) : v >> 4);
            // At least a full tile of 64 x 32, not exactly: the background or a label may happen
            // to have the same gray.
            EXPECT_GE(grays[want], 64u * 32) << "frame " << f << " as " << want;
        }
    }
}

TEST_F(tool, SheetCrossesOutDamagedFramesWhenAsked)
{
    mw::params p = sized("rgb24", 80, 80, 4);
    // All good frames are a flat gray of 90, so a tile pixel is easy to tell from the cross,
    // whatever frame it belongs to.
    write_damaged("m.cine", p, {1}, [](uint32_t, int32_t, int32_t, int) { return uint16_t{90}; });
    result r = run("sheet m.cine -o s.png --skip-damaged");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "hix: m.cine: frame 1: damaged frame block: it lies outside the file or its annotation size is below 8\n"
                     "hix: m.cine: crossed out 1 damaged frame of 4\n");
    decoded img;
    ASSERT_TRUE(read_png(path("s.png"), img));
    size_t good = 0, red = 0;
    for (size_t i = 0; i + 2 < img.samples.size(); i += 3) {
        // The comparison adds 1 or 0. Red here means a strong red with little green and blue,
        // which the gray frames cannot give.
        good += img.samples[i] == 90 && img.samples[i + 1] == 90 && img.samples[i + 2] == 90;
        red += img.samples[i] > 200 && img.samples[i + 1] < 64 && img.samples[i + 2] < 64;
    }
    // Exactly three tiles of 80 x 80, 19,200 pixels: the damaged tile shows none of the movie's
    // gray. The red pixels must pass 80, more than a single one-pixel diagonal of the tile has.
    EXPECT_EQ(good, 3u * 80 * 80) << "the three other frames";
    EXPECT_GT(red, 80u) << "a cross over the damaged frame's tile";
}

/* The rules PNG files keep, kept by TIFF stacks: damaged frames, the umask, write errors, the movie itself. */
TEST_F(tool, TiffStacksKeepTheRulesOfEveryOutput)
{
    NEEDS_TIFF();
    mw::params p = sized("gray12", 128, 128, 5);
    // The bytes are kept so that the last check can show the movie unchanged after all the runs in
    // between.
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
    // Frame 2 is left out and the pages close up: they hold frames 0, 1, 3 and 4, so page 2 is
    // frame 3.
    EXPECT_TRUE(same_image(pages[2], expected_image(p, 3, 16, true, noise12)));
    struct stat st;
    ASSERT_EQ(stat(path("s.tif").c_str(), &st), 0);
    // 0666 without the bits of mask 027 is 0640: a stack gets its mode by the same rule as single
    // pictures.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Level 0 stores the samples uncompressed, so one page of 128 x 128 two-byte samples takes
    // 32,768 bytes and passes the file size limit whatever the samples are.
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
    // The two formats share the same drawing and differ only in how the file holds it, so the
    // decoded pictures must agree sample by sample.
    EXPECT_TRUE(same_image(as_tiff, as_png));
    fs::remove(dir / "sheet.tif");
    fs::remove(dir / "sheet.png");

    fs::create_hard_link(dir / "m.cine", dir / "alias.tif");
    r = run("export m.cine --stack -o alias.tif --force --skip-damaged");
    EXPECT_EQ(r.status, 1);
    // Lines about the damaged frame may come first, so only the text from the last "hix: " on is
    // compared.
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

TEST_F(tool, HelpAndVersion)
{
    result r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HIX_EXPECTED_VERSION "\n");
    // A request for help wins over other mistakes on the line: in "export m.cine --bogus -h" the
    // option is unknown and no such movie was written, yet the status is 0 and standard error
    // stays empty.
    for (const char *c : {"--help", "-h", "info --help", "export --help", "export m.cine --bogus -h", "sheet -h",
                          "sample --help"}) {
        r = run(c);
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_TRUE(contains(r.out, "Usage")) << c;
        EXPECT_TRUE(r.err.empty()) << c;
    }
    r = run("sample --help");
    // Ties the help text to the writer's catalogue: a kind added there and not named in the help
    // fails here.
    for (size_t k = 0; k < mw::stored_kind_count; ++k)
        EXPECT_TRUE(contains(r.out, mw::stored_kinds[k].name)) << "sample --help names " << mw::stored_kinds[k].name;
}

/* v of s significant bits as a 16-bit PNG holds it: its bits repeated from the top; above 2^s - 1, 65535. */
uint16_t png_sample(uint16_t v, int s)
{
    // 1 shifted by s is one above the largest value of s bits: 4096 for 12. With s of 16 it is
    // 65536, which a 16-bit v cannot reach, so nothing saturates.
    if (v >= (1u << s))
        return 65535;
    uint32_t out = 0;
    // Lays copies of v below one another until 16 bits are full. For 0xABC of 12 bits, at is 4 and
    // gives 0xABC0, then -8 and gives 0xA, together 0xABCA; the next step, -20, ends the loop.
    // Shifting the result right by 4 gives 0xABC back, and 0xFFF becomes 0xFFFF.
    for (int at = 16 - s; at > -s; at -= s)
        out |= at >= 0 ? uint32_t{v} << at : uint32_t{v} >> -at;
    return static_cast<uint16_t>(out);
}

/* Three gray pages from first on as one picture of red, green and blue: ImageJ's composite. */
decoded composite(const std::vector<decoded> &pages, size_t first)
{
    decoded img = pages.at(first);
    img.channels = 3;
    img.samples.clear();
    for (size_t i = 0; i < pages[first].samples.size(); ++i)
        for (size_t c = 0; c < 3; ++c)
            img.samples.push_back(pages.at(first + c).samples.at(i));
    return img;
}

/* expected_image, with 8-bit samples at depth 16 the stored bytes widened. */
decoded stored_image(const mw::params &p, uint32_t f, int depth, bool rgb, const mw::sample_fn &sample = mw::default_sample)
{
    decoded img = expected_image(p, f, depth, rgb, sample);
    // expected_image at depth 16 passes the sample function's value through, but a one-byte kind
    // stores only its low byte, so the rest is cut off here to match the file.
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
            // Gray and raw kinds of one sample a pixel have no colour order, so they run once;
            // colour kinds run in both orders.
            for (bool rgb : colour ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
                SCOPED_TRACE(std::string(kind.name) + ext + " depth " + std::to_string(depth) +
                             (rgb ? "" : " --order=bgr"));
                // The exports below are given without --force, so files from the turn before would
                // make them fail.
                for (const std::string &name : listing())
                    if (name != "m.cine")
                        fs::remove(dir / name);
                result r = run("export m.cine -o 'out-%02d" + ext + "' --depth " + std::to_string(depth) +
                               (rgb ? "" : " --order=bgr"));
                ASSERT_EQ(r.status, 0) << r.err;
                for (uint32_t f = 0; f < 3; ++f) {
                    SCOPED_TRACE("frame " + std::to_string(f));
                    const std::string name = path("out-0" + std::to_string(f) + ext);
                    // rgb goes in as stored_bgr: when true, the stored blue, green, red is turned
                    // round to match the tool's default order, and when false the stored order is
                    // expected unchanged, as --order=bgr writes it.
                    decoded want = stored_image(p, f, depth, rgb);
                    decoded got;
                    if (ext == ".tif") {
                        std::vector<decoded> pages;
                        ASSERT_TRUE(read_tiff(name, pages));
                        // Two-byte colour files have one gray page for each channel; at depth 8,
                        // or for gray, the frame is a single page.
                        const bool planes = colour && depth == 16;
                        ASSERT_EQ(pages.size(), planes ? 3u : 1u);
                        EXPECT_TRUE(same_image(planes ? composite(pages, 0) : pages[0], want));
                        continue;
                    }
                    ASSERT_TRUE(read_png(name, got));
                    // The chunk goes with 16-bit output alone. An 8-bit kind at depth 16 reports
                    // 8, which lets a reader recover the stored byte from the widened sample.
                    EXPECT_EQ(got.significant, depth == 16 ? significant_bits(p) : 0) << "sBIT";
                    if (depth == 8) {
                        EXPECT_TRUE(same_image(got, want));
                        continue;
                    }
                    decoded scaled = want;
                    // First as a reader sees it that takes the 16 bits at face value: a stored
                    // 0xAB of 8 bits must appear as 0xABAB.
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
    // noise fills 16 bits, unlike noise12, so about 15 of 16 samples lie above the 4095 that this
    // kind's 12 bits can express.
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
    // Makes sure that the saturating branch was really exercised by more than half of the 512
    // samples.
    EXPECT_GT(above, want.samples.size() / 2) << "the noise passes 12 bits";
    if (!have_tiff)
        return;
    ASSERT_EQ(run("export m.cine --depth 16 -o f.tif").status, 0);
    std::vector<decoded> pages;
    ASSERT_TRUE(read_tiff(path("f.tif"), pages));
    ASSERT_EQ(pages.size(), 1u);
    // TIFF holds the stored values with no scaling, so the samples above 4095 come back as written
    // and are compared with want unchanged.
    EXPECT_TRUE(same_image(pages[0], want));
}

/* Runs python3 with tifffile on a TIFF: what it says, one "key value" a line; the pixels into raw as uint16. */
bool tifffile_read(tool &t, const std::string &name, std::map<std::string, std::string> &said, std::vector<uint16_t> &pixels)
{
    // The script prints ImageJ's metadata, the axes and the shape, then writes the pixels as
    // little-endian 16-bit numbers whatever their type in the file, so 8-bit stacks can be
    // compared in the same way. It reads the file named first and writes the one named second.
    const std::string script =
        "import sys, tifffile\n"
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
    // Standard error went into said.txt too, so the failure message can show Python's own
    // explanation.
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "tifffile cannot read " << name << ":\n" << slurp(t.path("said.txt"));
        return false;
    }
    std::ifstream in(t.path("said.txt"));
    for (std::string line; std::getline(in, line);) {
        // Splits at the first space only, so a value may itself contain spaces; a line without one
        // becomes a key with nothing after it.
        const size_t space = line.find(' ');
        said[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    const std::string raw = slurp(t.path("pixels.raw"));
    pixels.resize(raw.size() / 2);
    // Joins the low byte and then the high byte. The casts to uint8_t matter where char is signed:
    // 0xFF would otherwise widen to -1 and set the upper bits of the result.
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
    // images counts pages, not frames: five frames of two-byte colour take 15. The texts are what
    // Python prints, so a maximum reads "4095.0". TCYX means planes by channel and TYXS samples
    // side by side in one page.
    const char *images, *axes, *max;
};
// The maximum follows the stored range, not the depth of the file: gray8 at depth 16 still has
// 255, and raw48 with its 16-bit samples has 65535.
const stack_case stack_cases[] = {
    {"gray12", 16, "5", "TYX", "4095.0"},   {"gray12", 8, "5", "TYX", "255.0"},
    {"rgb48", 16, "15", "TCYX", "4095.0"},  {"rgb24", 8, "5", "TYXS", "255.0"},
    {"gray8", 16, "5", "TYX", "255.0"},     {"raw48", 16, "15", "TCYX", "65535.0"},
};

mw::params stack_movie(const char *kind)
{
    // Six frames of an odd 13 x 7, of which the tests take frames 1 to 5: leaving out frame 0
    // shows that pages follow the selection and not the movie.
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
        // Page i holds frame i + 1. Where a frame has three pages, they start at 3 i, so the last
        // frame, 5, is on pages 12 to 14.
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
        GTEST_SKIP() << "not run: Debian's python3-tifffile is not installed (scripts/tool-deps.sh installs it as root)";
    for (const stack_case &c : stack_cases) {
        SCOPED_TRACE(std::string(c.kind) + " depth " + std::to_string(c.depth));
        const mw::params p = stack_movie(c.kind);
        write("m.cine", p);
        ASSERT_EQ(run("export m.cine --frames 1-5 --stack --force -o s.tif --depth " + std::to_string(c.depth)).status, 0);
        std::map<std::string, std::string> said;
        std::vector<uint16_t> pixels;
        ASSERT_TRUE(tifffile_read(*this, "s.tif", said, pixels));
        EXPECT_EQ(said["is_imagej"], "True");
        // Reading with operator[] gives an empty text for a key the file lacks, so a missing entry
        // fails the comparison and does not throw.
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
        // Builds the samples in the order tifffile returns them. Samples side by side are taken as
        // they are; a composite has its planes one after another, so each channel is picked out
        // with a step of 3: red from 0, 3, 6, then green from 1, 4, 7.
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
        // Stops at the first wrong sample, which keeps a shifted plane from printing a failure for
        // each of the 1,365 samples of a composite.
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(pixels[i], want[i]) << "sample " << i;
    }
    /* One frame: ImageJ's description too, a composite of its three channels. */
    write("m.cine", stack_movie("rgb48"));
    // Without --stack a single colour frame still has three pages, and so needs the description
    // that joins them into one picture; having no time axis, it gives no count of frames.
    ASSERT_EQ(run("export m.cine --frames 2 --depth 16 -o one.tif").status, 0);
    std::map<std::string, std::string> said;
    std::vector<uint16_t> pixels;
    ASSERT_TRUE(tifffile_read(*this, "one.tif", said, pixels));
    EXPECT_EQ(said["images"], "3");
    EXPECT_EQ(said["channels"], "3");
    EXPECT_EQ(said["axes"], "CYX");
    EXPECT_EQ(said["max"], "4095.0");
    // count is used because operator[] would add the missing key.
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
        // slurp gives an empty text for a missing file, and two empty texts would be equal; a
        // least size rules that out. The comparison below is put as a truth value so that a
        // failure does not print two binary files.
        EXPECT_GT(one.size(), 1000u);
        EXPECT_TRUE(one == slurp(path("eight.tif")));
    }
}

/* The header's frame number and trigger time, as the writer gave them. */
TEST_F(tool, InfoGivesFrameNumbersAndTheTriggerTime)
{
    // The fraction counts parts of 2 to the 32nd of a second: 1 << 31 is half a second, 4295 is
    // just over one microsecond, and 0xFFFFFFFF is so near to 1 that rounding to microseconds has
    // to carry into the seconds.
    const struct {
        int32_t first;
        uint32_t seconds, fraction;
        const char *time; /* "" for none */
    } cases[] = {
        {-100, 1798143327, 1u << 31, "2026-12-24T20:15:27.500000Z"},
        {7, 1798143327, 0xFFFFFFFFu, "2026-12-24T20:15:28.000000Z"}, /* rounded to the next second */
        {0, 1798143327, 4295, "2026-12-24T20:15:27.000001Z"},
        {-5, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        mw::params p;
        p.frame_count = 12;
        p.first_image_number = c.first;
        p.trigger_seconds = c.seconds;
        p.trigger_fraction = c.fraction;
        write("m.cine", p);
        // Twelve frames end 11 after the first: -100 to -89, or 7 to 18, so a range can lie wholly
        // below zero.
        const std::string last = std::to_string(c.first + 11);
        result r = run("info --json m.cine");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "\"first_number\": " + std::to_string(c.first) + ", \"last_number\": " + last))
            << r.out;
        // A time is a quoted string in JSON but the absence of one is a bare null; the plain
        // listing says "none" instead.
        EXPECT_TRUE(contains(r.out, std::string("\"trigger_time\": ") + (*c.time ? "\"" + std::string(c.time) + "\"" : "null")))
            << r.out;
        r = run("info m.cine");
        EXPECT_TRUE(contains(r.out, "  frame_numbers    " + std::to_string(c.first) + " to " + last)) << r.out;
        EXPECT_TRUE(contains(r.out, "  trigger_time     " + std::string(*c.time ? c.time : "none"))) << r.out;
    }
}

/* Frame 0 is number -3: --by number selects and names frames by their numbers. */
TEST_F(tool, ExportSelectsAndNamesFramesByNumber)
{
    mw::params p = sized("gray8", 6, 3, 8);
    p.first_image_number = -3;
    write("m.cine", p);
    // In "-1-2" the first dash is a sign and the second the range's, so it means -1 to 2. With
    // frame 0 numbered -3 these are frames 2 to 5, and %03d counts the sign in its width, which
    // gives f-01.png.
    result r = run("export m.cine --by number --frames -1-2 -o 'f%03d.png'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"f-01.png", "f000.png", "f001.png", "f002.png", "m.cine"}));
    EXPECT_TRUE(file_holds(path("f000.png"), expected_image(p, 3, 8, true))) << "number 0 is frame 3";
    ASSERT_EQ(run("export m.cine --frames 0 -o 'i%d.png'").status, 0);
    EXPECT_TRUE(file_holds(path("i0.png"), expected_image(p, 0, 8, true))) << "by index, as before";
    // Eight frames from -3 end at 4. Numbers 3 and 4 exist but 5 does not, and the whole request
    // is refused, with the limits given as numbers and not as indexes.
    r = run("export m.cine --by number --frames 3-5 -o 'g%d.png'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "which has 8 frames (numbers -3 to 4)")) << r.err;
}

/* 1,500 frames, each a colour of its own; 16 tiles show evenly spaced frames, each the nearest, the last one last. */
TEST_F(tool, SheetPicksEvenlySpacedFramesRoundedToTheNearest)
{
    mw::params p = sized("rgb24", 8, 8, 1500);
    /* Stored blue, green, red: red the frame's low byte, green its high byte, blue 7. */
    write("m.cine", p, [](uint32_t f, int32_t, int32_t, int c) -> uint16_t {
        // Spreads the frame number over two channels, as 1,500 does not fit in one byte: frame
        // 1499 is 5 x 256 + 219, so green 5 and red 219. The fixed blue marks pixels that may
        // belong to a frame.
        return static_cast<uint16_t>(c == 2 ? f & 255 : c == 1 ? f >> 8 : 7);
    });
    ASSERT_EQ(run("sheet m.cine -o s.png --thumb 8").status, 0);
    decoded img;
    ASSERT_TRUE(read_png(path("s.png"), img));
    std::map<uint32_t, size_t> pixels;
    for (size_t i = 0; i + 2 < img.samples.size(); i += 3)
        if (img.samples[i + 2] == 7)
            ++pixels[img.samples[i] | img.samples[i + 1] << 8];
    std::vector<uint32_t> shown;
    for (const auto &f : pixels)
        if (f.second == 64)
            shown.push_back(f.first);
    /* k x 1499 / 15 to the nearest: 0, 100, ... 700, then 799 (799.47), ... 1399, and 1499. */
    std::vector<uint32_t> want;
    // Works out the sixteen expected frames: 0 and 1499 at the ends and steps of 99.93 between
    // them. Tile 7 is at 699.53 and rounds up to 700, where cutting off the fraction would give
    // 699.
    for (int k = 0; k < 16; ++k)
        want.push_back(static_cast<uint32_t>(std::lround(k * 1499.0 / 15)));
    EXPECT_EQ(shown, want);
    EXPECT_EQ(shown.at(7), 700u);
    EXPECT_EQ(shown.at(8), 799u) << "nearest, not truncated to 799 by luck: 799.47";
    EXPECT_EQ(shown.at(1), 100u) << "99.93 to the nearest";
}

TEST_F(tool, SampleShowsTheProgressLineOfExport)
{
    const std::string typescript = path("typescript");
    const std::string command = "cd " + quoted(dir.string()) + " && script -qec \"'" HIX_TOOL
                                "' sample s.cine --frames 200\" " + quoted(typescript) + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = slurp(typescript);
    // At the end the bar is full, 30 marks, and the line is closed by the terminal's carriage
    // return and newline; script's status, checked above, is that of the tool.
    EXPECT_TRUE(std::regex_search(shown, std::regex("\\[#{30}\\] 200/200 frames, [0-9.]+ frames/s, [0-9]+:[0-5][0-9] left \r\n")))
        << shown;
}

/* Labels by number differ from labels by index only where frame 0 is not number 0, and only in the labels. */
TEST_F(tool, SheetLabelsFramesByNumberWhenAsked)
{
    mw::params p = sized("rgb24", 64, 64, 4);
    auto sample = [](uint32_t f, int32_t, int32_t, int c) { return static_cast<uint16_t>(30 + 40 * f + 5 * c); };
    // Writes the movie again with another first number before it draws. The pixels do not depend
    // on that number, so two sheets can differ only through what --by makes of it.
    auto sheet = [&](int32_t first, const char *by) {
        p.first_image_number = first;
        write("m.cine", p, sample);
        EXPECT_EQ(run(std::string("sheet m.cine --force -o s.png --count 4 --by ") + by).status, 0);
        decoded img;
        EXPECT_TRUE(read_png(path("s.png"), img));
        return img;
    };
    const decoded by_index = sheet(-12, "index");
    // Numbers 0 to 3 equal the indexes 0 to 3, so here the two ways of labelling must give the
    // same picture, although the movies differ in their headers.
    EXPECT_EQ(sheet(0, "number").samples, by_index.samples) << "frame 0 is number 0: the same sheet";
    const decoded by_number = sheet(-12, "number");
    ASSERT_EQ(by_number.samples.size(), by_index.samples.size());
    size_t differ = 0, in_tiles = 0;
    for (size_t i = 0; i + 2 < by_index.samples.size(); i += 3) {
        const bool tile = by_index.samples[i + 1] == by_index.samples[i] + 5; /* a frame's colour */
        if (by_index.samples[i] != by_number.samples[i]) {
            ++differ;
            in_tiles += tile;
        }
    }
    EXPECT_GT(differ, 0u) << "labels -12 to -9 are not 0 to 3";
    EXPECT_EQ(in_tiles, 0u);
}

} // namespace

namespace {

/* Something in the way of an output name, and what the tool says of it without and with --force. */
struct obstacle {
    const char *what;
    std::function<int(const std::string &)> make; /* 0, or the errno that kept it from being made */
    const char *refused;                          /* the reason without --force */
    const char *forced;                           /* the reason with --force; null: it is replaced */
};

int regular(const std::string &at)
{
    // The text is looked for again after each run: it must survive in the target of a link and
    // must be gone where the file itself was replaced.
    std::ofstream(at) << "keep me";
    return 0;
}

int local_socket(const std::string &at)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs a closing zero within sun_path, so one that fills it completely is already
    // too long. The structure starts out zeroed, which supplies that zero after the copy.
    if (at.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, at.c_str(), at.size());
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    // bind is what creates the socket's name in the folder, and the name stays after the
    // descriptor is closed. The error is saved before close, which could change errno.
    int error = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    if (s >= 0)
        close(s);
    return error;
}

int made(int result)
{
    // Turns the 0 or -1 of a system call into 0 or its errno; it has to wrap the call directly,
    // before anything else can change errno.
    return result == 0 ? 0 : errno;
}

const char *const exists = "already exists (use --force to replace it)";

// The link targets are spelled f3.png.target and f3.png.fifo because the obstacle is made at
// f3.png, and a relative link is resolved from its own folder. run sends the tool's standard
// output to a regular file and its input from /dev/null, which is why the two links through
// /proc/self/fd are treated differently.
const obstacle obstacles[] = {
    {"a regular file", regular, exists, nullptr},
    {"a symbolic link to a regular file",
     [](const std::string &at) { return regular(at + ".target") || made(symlink("f3.png.target", at.c_str())); },
     exists, nullptr},
    {"a dangling symbolic link", [](const std::string &at) { return made(symlink("nowhere", at.c_str())); }, exists,
     nullptr},
    {"a folder", [](const std::string &at) { return made(mkdir(at.c_str(), 0700)); }, "is a folder", "is a folder"},
    {"a FIFO", [](const std::string &at) { return made(mkfifo(at.c_str(), 0600)); },
     "is a FIFO; only regular files are replaced", "is a FIFO; only regular files are replaced"},
    {"a character device (the numbers of /dev/null)",
     [](const std::string &at) { return made(mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3))); },
     "is a character device; only regular files are replaced",
     "is a character device; only regular files are replaced"},
    {"a block device",
     [](const std::string &at) { return made(mknod(at.c_str(), S_IFBLK | 0600, makedev(7, 0))); },
     "is a block device; only regular files are replaced", "is a block device; only regular files are replaced"},
    {"a socket", local_socket, "is a socket; only regular files are replaced",
     "is a socket; only regular files are replaced"},
    {"a symbolic link to the tool's standard output, a regular file here",
     [](const std::string &at) { return made(symlink("/proc/self/fd/1", at.c_str())); }, exists, nullptr},
    {"a symbolic link to the tool's standard input, /dev/null",
     [](const std::string &at) { return made(symlink("/proc/self/fd/0", at.c_str())); },
     "is a symbolic link to a character device; only regular files are replaced",
     "is a symbolic link to a character device; only regular files are replaced"},
    {"a symbolic link to a FIFO",
     [](const std::string &at) { return made(mkfifo((at + ".fifo").c_str(), 0600)) || made(symlink("f3.png.fifo", at.c_str())); },
     "is a symbolic link to a FIFO; only regular files are replaced",
     "is a symbolic link to a FIFO; only regular files are replaced"},
};

/*
 * Whatever is in the way of an output is checked before anything is
 * written: a regular file (or a link to one) is replaced only with
 * --force, and no other kind of file ever is.
 */
TEST_F(tool, WhatIsInTheWayOfAnOutputIsReplacedOnlyWhenItIsARegularFile)
{
    mw::params p;
    p.frame_count = 6;
    write("m.cine", p);
    // Each command has f3.png among its outputs. The first also writes f2.png before it and f4.png
    // after it, so a refusal that came late would leave f2.png in the listing.
    const std::string commands[] = {"export m.cine --frames 2-4 -o 'f%d.png'", "export m.cine --frames 3 -o f3.png",
                                    "sheet m.cine --count 2 -o f3.png", "sample f3.png --frames 2"};
    for (const obstacle &o : obstacles)
        for (const std::string &command : commands)
            for (bool force : {false, true}) {
                SCOPED_TRACE(std::string(o.what) + ": " + command + (force ? " --force" : ""));
                for (const std::string &name : listing())
                    if (name != "m.cine")
                        fs::remove_all(dir / name);
                // Some obstacles need rights the test may not have, such as making a device; those
                // are reported and passed over, since the error would be the same with --force.
                if (int error = o.make(path("f3.png"))) {
                    std::printf("not run for %s: %s\n", o.what, std::strerror(error));
                    break;
                }
                struct stat before;
                // lstat looks at the name itself. stat would follow a link, and fail on the
                // dangling one.
                ASSERT_EQ(lstat(path("f3.png").c_str(), &before), 0);
                const std::vector<std::string> was = listing();
                const char *why = force ? o.forced : o.refused;
                result r = run(command + (force ? " --force" : ""));
                // A reason means refusal, and then the text must be the whole of standard error. A
                // null reason, found only in the --force column, means that the replacement must
                // succeed.
                if (why) {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.err, "hix: f3.png: " + std::string(why) + "\n");
                    EXPECT_EQ(listing(), was) << "nothing is written when an output is refused";
                    struct stat after;
                    ASSERT_EQ(lstat(path("f3.png").c_str(), &after), 0);
                    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
                    // The same type and the same inode show that the obstacle was left in place
                    // and not removed and made again.
                    EXPECT_EQ(after.st_ino, before.st_ino);
                } else {
                    EXPECT_EQ(r.status, 0) << r.err;
                    struct stat after;
                    ASSERT_EQ(lstat(path("f3.png").c_str(), &after), 0);
                    EXPECT_TRUE(S_ISREG(after.st_mode)) << "the name itself is replaced, not written through";
                    EXPECT_NE(slurp(path("f3.png")), "keep me");
                    // For the link to standard output, writing through it would put the file's
                    // bytes into r.out; those contain zero bytes, while the tool's messages do
                    // not.
                    EXPECT_EQ(r.out.find('\0'), std::string::npos) << "a file was written through the link";
                    // When f3.png was a link to this file, replacing the name must leave the file
                    // behind it with its old text.
                    if (fs::exists(dir / "f3.png.target")) {
                        EXPECT_EQ(slurp(path("f3.png.target")), "keep me");
                    }
                }
            }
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
    // The second movie has the same size, kind and number of frames but other samples, so a worker
    // that opened the path again would raise no error: its frames would simply hold wrong pixels,
    // which the comparison at the end finds.
    const mw::sample_fn later = [](uint32_t f, int32_t row, int32_t x, int c) { return noise12(f + 1000, row, x, c); };
    for (const auto &[name, sample] : {std::make_pair("s.cine", mw::sample_fn(noise12)), std::make_pair("b.cine", later)})
        write_damaged(name, p, {63}, sample, 7);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Without blocking, a write to a full pipe fails and the loop ends; with blocking it would
    // hang the test itself.
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    // A write of 4,096 bytes to a pipe goes in whole or not at all, so some room can remain when
    // it fails; single bytes then fill the rest, and not even a short message fits.
    for (size_t piece : {filler.size(), size_t(1)})
        while (::write(pipe_fds[1], filler.data(), piece) > 0) {
        }
    // The flag belongs to the open pipe, which the tool shares, so it has to be cleared before the
    // start. Otherwise the tool's message would fail at once instead of holding it there.
    fcntl(pipe_fds[1], F_SETFL, 0);
    const pid_t pid = start({"export", "s.cine", "-j", "8", "--skip-damaged", "-o", "f-%02d.png"}, pipe_fds[1]);
    // The test's own writing end must be closed, or the reading loop below would wait for an end
    // that cannot come.
    close(pipe_fds[1]);

    /* The tool has the movie open once a descriptor of it names the path. */
    bool opened = false;
    // Up to 20,000 looks about a millisecond apart, so at least 20 seconds. The rename must wait
    // for this: done earlier, it would give the tool the other movie from the start.
    for (int tries = 0; !opened && tries < 20000; ++tries) {
        std::error_code e;
        for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e))
            opened = opened || fs::read_symlink(fd.path(), e) == dir / "s.cine";
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(opened);
    // Renaming moves the name to the other file, while a descriptor already open goes on reading
    // the first one.
    ASSERT_EQ(std::rename(path("b.cine").c_str(), path("s.cine").c_str()), 0);
    std::string err;
    char buffer[4096];
    // Emptying the pipe lets the tool's message through and the export go on; the loop ends when
    // the tool exits and the last writing end closes.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Leaves out the dots that filled the pipe. If there is nothing but dots, find_first_not_of
    // gives npos, and the smaller value, the size, makes an empty text.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err.substr(std::min(err.size(), err.find_first_not_of('.')));
    // Stops before frame 63, the damaged one that was skipped.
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
    // With a limit of 255 these are 240, 254 and 255 bytes, ending included. A temporary name made
    // by adding to the output's own would pass the folder's limit at such lengths, and the write
    // would fail although the final name is allowed.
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
                // Exactly the movie and the output: a temporary file left over under any name
                // would show here.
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
    // The limit of 64 covers the descriptors the tool needs for itself as well, so the number of
    // workers must come out below 64, and above 1 to be of use. Running out of files part-way
    // would make the status 1.
    result r = run("export m.cine -j 1024 --level 9 -o 'out/f%04d.png'", "ulimit -n 64 &&");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex said("hix: ([0-9]+) workers, as many as the limit of 64 open files allows\n");
    std::smatch m;
    // regex_match takes the whole of standard error, so a second message, or one for each worker,
    // fails the test.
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
        // Flat frames compress to very little. A noise frame has 16,384 delivered bytes that
        // hardly compress, more than 8 blocks even at 1,024 bytes a block, so the first failure
        // cannot come before frame 6.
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
        // The search starts before the final newline and goes backwards, which finds where the
        // last line begins; the lines before it hold the cause.
        const std::string last = r.err.substr(r.err.rfind("hix: ", r.err.size() - 2));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(last, m, said)) << r.err;
        EXPECT_TRUE(contains(r.err, ".png: " + std::string(std::strerror(EFBIG)) + "\n")) << r.err;
        const std::vector<std::string> left = listing("out");
        // The number claimed is compared with the files really there. With four workers it can
        // differ from run to run, so only the least number, six, is fixed.
        EXPECT_EQ(std::to_string(left.size()), m[1].str());
        EXPECT_GE(left.size(), 6u);
        for (const std::string &name : left)
            EXPECT_TRUE(file_holds(path("out/" + name),
                                   expected_image(p, static_cast<uint32_t>(std::stoi(name.substr(1, 2))), 8, true,
                                                  flat_then_noise)));
    }
}

/* Many runs of damaged frames: the first ten and a count, or every one with -v. */
TEST_F(tool, ManyDamagedRunsAreNamedInAFewLines)
{
    mw::params p;
    p.frame_count = 61;
    std::vector<uint32_t> odd;
    // Frames 1, 3 and so on to 59 are damaged, 30 in all. As a good frame stands between each two,
    // none can share a line and they make 30 runs.
    for (uint32_t f = 1; f < 61; f += 2)
        odd.push_back(f);
    write_damaged("m.cine", p, odd, mw::default_sample, 7);
    const std::string damage = "damaged frame block: it lies outside the file or its annotation size is below 8\n";
    std::string first_ten, all;
    for (int f = 1; f < 61; f += 2) {
        const std::string line = "hix: m.cine: frame " + std::to_string(f) + ": " + damage;
        all += line;
        // The odd numbers below 20 are the first ten runs; the 20 that remain are only counted.
        if (f < 20)
            first_ten += line;
    }
    const std::string more = "hix: m.cine: and 20 more runs of damaged frames, 30 frames in all (-v names every one)\n";
    // Each run has names of its own, since files from the first would stop the second. The third
    // leaves out --skip-damaged: the same lines come out, but the run ends with status 1 and
    // writes nothing.
    const struct {
        std::string arguments, err;
        int status;
    } cases[] = {
        {"export m.cine --skip-damaged -o 'f%d.png'", first_ten + more + "hix: m.cine: skipped 30 damaged frames of 61\n", 0},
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
    // The single block is to stand directly after the new table, so its offset is the table's own
    // plus 8 bytes for each of the 300,000 entries, 2,400,000 in all.
    const uint64_t block = one.table_offset + 8ull * frames;
    std::vector<uint8_t> big(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(one.table_offset));
    // Changes the frame count in the copied head from 1 to 300,000, so that it agrees with the
    // longer table.
    mw::put_u32(big, 20, frames);
    // Writes the same offset for each frame, low byte first. Frames may share a block, which is
    // what keeps the movie small.
    for (uint32_t f = 0; f < frames; ++f)
        for (int b = 0; b < 8; ++b)
            big.push_back(static_cast<uint8_t>(block >> (8 * b)));
    big.insert(big.end(), bytes.begin() + static_cast<std::ptrdiff_t>(one.frame_offsets[0]), bytes.end());
    ASSERT_TRUE(mw::write_file(path("m.cine"), big));
    // This is the name of frame 299,999, the last to be checked. That no other file appears below
    // proves that the check went through all the names before the first frame was written.
    std::ofstream(path("a-long-name-for-frame-0299999.png")) << "keep me";
    // The limit is in units of 1,024 bytes. One worker keeps the tool's other needs for address
    // space low, so the limit bears on what the check holds.
    result r = run("export m.cine -j 1 -o 'a-long-name-for-frame-%07d.png'", "ulimit -v 50000 &&");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hix: a-long-name-for-frame-0299999.png: already exists (use --force to replace it)\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"a-long-name-for-frame-0299999.png", "m.cine"}));
}

/*
 * Names in JSON are valid UTF-8 whatever their bytes: each byte that is not
 * part of a valid UTF-8 sequence becomes \udcXX (U+DC80 to U+DCFF), as
 * Python's surrogateescape reads it, so the bytes can be recovered.
 */
TEST_F(tool, InfoJsonEscapesNamesThatAreNotUtf8)
{
    // Besides valid two-, three- and four-byte characters, the rows hold each sort of invalid
    // bytes: one that cannot start a sequence, a sequence cut short, an overlong form (C0 AF), an
    // encoded surrogate (ED A0 80), a code above U+10FFFF (F4 90 80 80) and stray continuation
    // bytes. The last row has characters that JSON itself requires to be escaped.
    const struct {
        const char *name, *json;
    } cases[] = {
        {"\xff.cine", "\\udcff.cine"},
        {"caf\xc3\xa9.cine", "caf\xc3\xa9.cine"},
        {"\xf0\x9f\x8e\xa5 \xe2\x82\xac.cine", "\xf0\x9f\x8e\xa5 \xe2\x82\xac.cine"},
        {"\xe2\x82.cine", "\\udce2\\udc82.cine"},
        {"\xc0\xaf.cine", "\\udcc0\\udcaf.cine"},
        {"\xed\xa0\x80.cine", "\\udced\\udca0\\udc80.cine"},
        {"\xf4\x90\x80\x80.cine", "\\udcf4\\udc90\\udc80\\udc80.cine"},
        {"\x80\xc3\xa9\xbf.cine", "\\udc80\xc3\xa9\\udcbf.cine"},
        {"a\tb\"c\\d\x01.cine", "a\\tb\\\"c\\\\d\\u0001.cine"},
    };
    mw::params p;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        write(c.name, p);
        result r = run("info --json " + quoted(c.name));
        EXPECT_EQ(r.status, 0) << r.err;
        // Compares everything up to the width, so the path must be the first entry and no byte may
        // be added to or lost from it.
        EXPECT_EQ(r.out.substr(0, r.out.find(", \"width\"")), "{\"path\": \"" + std::string(c.json) + "\"");
        // The same name with a prefix does not exist, which takes the other way out of the tool:
        // the object with an error must escape names as the normal one does.
        r = run("info --json " + quoted(std::string("no-") + c.name));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"path\": \"no-" + std::string(c.json) + "\", \"error\": \"No such file or directory\"}\n");
        fs::remove(dir / c.name);
    }
}

} // namespace

namespace {

/* hix view refuses a wrong command line or an unreadable movie before it listens; `make view-test` tests the rest. */
TEST_F(tool, ViewRefusesBeforeServing)
{
#if HIX_TOOL_VIEW
    mw::params p;
    write("m.cine", p);
    std::ofstream(path("text.cine")) << "not a movie\n";
    // Status 2 is a wrong command line and 1 a movie that cannot be read. If the tool went on to
    // serve, it would not end by itself; run would stop it after its time limit and the status
    // would be 124.
    const struct {
        const char *args;
        int status;
        const char *message;
    } cases[] = {
        {"view", 2, "view needs a FILE"},
        {"view m.cine m.cine", 2, "view takes one FILE, not 2"},
        {"view m.cine --port 65536", 2, "--port takes a number from 0 to 65535"},
        {"view m.cine --port x", 2, "--port takes a number"},
        {"view m.cine --browser", 2, "unknown option --browser"},
        {"view missing.cine --no-browser", 1, "hix: missing.cine: No such file or directory"},
        {"view text.cine --no-browser", 1, "hix: text.cine: not a Cine movie"},
    };
    for (const auto &c : cases) {
        result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_TRUE(contains(r.err, c.message)) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_TRUE(contains(run("--help").out, "\n  view ")) << "the help lists view";
#else
    // A build without the command must say so in its help and treat the command as a usage error,
    // even though m.cine is not there to be read.
    result r = run("--help");
    EXPECT_TRUE(contains(r.out, "built without `view`")) << r.out;
    EXPECT_EQ(run("view m.cine").status, 2);
#endif
}

} // namespace

namespace {

/* Frame 0's number is INT32_MAX or INT32_MIN: the numbers after it go on past the int32 range. */
TEST_F(tool, FrameNumbersGoOnPastTheInt32Range)
{
    mw::params p = sized("gray8", 160, 8, 3);
    // Three frames are numbered 2147483647, 2147483648 and 2147483649. Only the first fits in an
    // int32, so numbers kept in 32 bits would wrap to -2147483648 and the names and the range
    // check would go wrong.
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
    // The second tile of the first sheet is number 2147483648 and the first tile of the other is
    // -2147483648: the pair that would look the same if the number wrapped.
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

/* A thumbnail 8 pixels wide holds two digits: the cell widens to the label, never cuts 1000 and 1001 to "10". */
TEST_F(tool, SheetLabelsAreNeverCutShort)
{
    // Thumbnails 8 pixels wide and 160 high are far narrower than the four digits below them, so
    // the label and not the picture has to set the width of the cell.
    mw::params p = sized("gray8", 8, 160, 2);
    p.first_image_number = 1000;
    write("m.cine", p, [](uint32_t, int32_t x, int32_t y, int) { return static_cast<uint16_t>(x * y); });
    ASSERT_EQ(run("sheet m.cine -o s.png --columns 1 --by number").status, 0);
    decoded img;
    ASSERT_TRUE(read_png(path("s.png"), img));
    ASSERT_GT(img.height, 4u);
    /* One tile a row, each a cell and a gap high after the first gap: the second against the first. */
    const size_t row = img.width * 3, cell = (img.height - 4) / 2 * row;
    size_t differ = 0;
    for (size_t i = 0; i < cell; ++i)
        differ += img.samples[i] != img.samples[cell + i];
    // The pictures are alike, so a difference can come only from the last digit of the labels, the
    // part that cutting them to the thumbnail's width would lose.
    EXPECT_GT(differ, 0u) << "the labels of frames 1000 and 1001 are alike";
}

} // namespace
