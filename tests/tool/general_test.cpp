/* The hix tool as a whole, run as a user runs it: usage errors, bad input, help and version, its modules. */
#include "tool_harness.h"

namespace {

using namespace tool_harness;

/*
 * The usage line, one line naming the command and its help, for mistakes
 * found by main, by the parser and by the commands; the parser's own table
 * of mistakes is tested in-process (options_test.cpp).
 */
TEST_F(tool, UsageErrorsAreOneLine)
{
    // The movie is valid, so the export and sheet cases fail on their arguments and not on their
    // input. s.cine is the name of an output for sample and is not made here.
    mw::params p;
    p.frame_count = 4;
    write("m.cine", p);
    // A null command means the mistake is found before a command is known, so the hint points to
    // the general help. The quotes in args are taken off before the tool parses them: '' arrives
    // as an empty name, which is what its message reports. The messages are fragments, looked for
    // anywhere in the error text.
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
        {"sample", "sample", "sample needs an OUT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        result r = run(c.args);
        // Status 2 marks a mistake in the command line; the next test expects 1 for input that
        // cannot be used.
        EXPECT_EQ(r.status, 2);
        // For "export m.cine --depth 12" the error must end in "; see 'hix export --help'" and a
        // newline, and for "frobnicate" in "; see 'hix --help'" and a newline.
        const std::string see = c.command ? "; see 'hix " + std::string(c.command) + " --help'\n"
                                          : "; see 'hix --help'\n";
        // One newline in all, together with the check below that the text ends in one, proves that
        // message and hint share a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // This must stop the test and not only record a failure: with a shorter error text the
        // unsigned subtraction below would wrap, and substr would throw for a start past the end.
        ASSERT_GE(r.err.size(), see.size());
        EXPECT_EQ(r.err.substr(r.err.size() - see.size()), see) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Checked once after all the cases, so a file left by any of them, such as s.cine, same.png or
    // a%d%d.png, shows up here.
    EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"}) << "nothing was written";
}

TEST_F(tool, BadInputIsNamedWithANonZeroStatus)
{
    mw::params p;
    p.frame_count = 4;
    write("m.cine", p);
    // Both variants are copied from p, so each differs from the good movie in one field: no
    // frames, or no height. The width stays 4, which is where "4 x 0" in the messages comes from.
    mw::params none = p;
    none.frame_count = 0;
    write("empty.cine", none);
    mw::params flat = p;
    flat.height = 0;
    write("flat.cine", flat);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the tool runs.
    std::ofstream(path("text.txt")) << "hello";
    // Messages that end in a newline pin the end of the line as well; the others stop early and
    // leave the rest of the wording open. Frames count from 0, so in a movie of 4 even "--frames
    // 4" is one too far.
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
        // One bad file is enough for status 1, even when a good one comes before it, as in "info
        // m.cine missing.cine".
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // Only the four inputs may remain: s.png from the sheet cases and any exported image must not
    // exist, not even in part.
    EXPECT_EQ(listing(), (std::vector<std::string>{"empty.cine", "flat.cine", "m.cine", "text.txt"}))
        << "nothing was left behind";
}

TEST_F(tool, HelpAndVersion)
{
    result r = run("--version");
    EXPECT_EQ(r.status, 0);
    // The macro has to be a string literal, since it is joined to the newline at compile time. The
    // comparison is exact: nothing else may be printed with the version.
    EXPECT_EQ(r.out, HIX_EXPECTED_VERSION "\n");
    // Help wins over other mistakes: "--bogus" is no option and m.cine is never written in this
    // test, yet -h still gives the usage text, status 0 and an empty error stream.
    for (const char *c :
         {"--help", "-h", "info --help", "export --help", "export m.cine --bogus -h", "sheet -h", "sample --help"}) {
        r = run(c);
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_TRUE(contains(r.out, "Usage")) << c;
        EXPECT_TRUE(r.err.empty()) << c;
    }
    // The help has to keep up with the writer's catalogue: a kind added there fails here until
    // sample --help names it.
    r = run("sample --help");
    for (size_t k = 0; k < mw::stored_kind_count; ++k)
        EXPECT_TRUE(contains(r.out, mw::stored_kinds[k].name)) << "sample --help names " << mw::stored_kinds[k].name;
}

/*
 * What only some commands need is a module the tool loads when it runs
 * (tools/module_load.h).  A copy of the tool whose module is missing, is
 * no shared object, or is another module: each command that needs one
 * fails with one line that names the module's path and why, writes
 * nothing, and the commands that need no module still work.
 */
TEST_F(tool, AModuleThatCannotBeLoadedIsOneLineAndAFailure)
{
    if (!have_view && !have_video && !have_tiff)
        GTEST_SKIP() << "not run: this hix was built without view, video and TIFF, so it has no modules";
    mw::params p;
    p.width = 32;
    p.height = 16;
    p.frame_count = 3;
    write("m.cine", p);
    // The copy gets a bin folder of its own with the module folder at the same relative place, so
    // modules can be removed and swapped without touching the built ones.
    const fs::path bin = dir / "install" / "bin", modules = bin / HIX_MODULE_DIR;
    fs::create_directories(bin);
    fs::copy_file(HIX_TOOL, bin / "hix");
    const std::string copy = (bin / "hix").string();
    const fs::path built_modules = fs::path(HIX_TOOL).parent_path() / HIX_MODULE_DIR;

    // The module each command needs, the file it would write ("" for view, which writes none), and
    // whether this build has the module at all. TIFF appears twice because export and sheet both
    // reach it.
    struct {
        const char *args, *module, *written;
        bool built;
    } uses[] = {
        {"view m.cine --no-browser", "hix-view.so", "", have_view},
        {"export m.cine --frames 0-1 -o v.mp4", "hix-video.so", "v.mp4", have_video},
        {"export m.cine --frames 0 -o f.tif", "hix-tiff.so", "f.tif", have_tiff},
        {"sheet m.cine -o s.tif", "hix-tiff.so", "s.tif", have_tiff},
    };
    enum class fault { missing, not_an_object, another_module };
    for (fault f : {fault::missing, fault::not_an_object, fault::another_module}) {
        for (const auto &u : uses) {
            if (!u.built)
                continue;
            SCOPED_TRACE(std::string(u.args) + (f == fault::missing         ? ", missing"
                                                : f == fault::not_an_object ? ", not a shared object"
                                                                            : ", another module"));
            // Start each round without modules, or one left by the round before would be found and
            // the fault would not occur.
            fs::remove_all(modules);
            const fs::path module = modules / u.module;
            /* As the tool names it: from its own path, which has no link in it. */
            const std::string named = (fs::canonical(bin) / HIX_MODULE_DIR / u.module).lexically_normal().string();
            std::string reason = "No such file or directory";
            if (f != fault::missing) {
                fs::create_directories(modules);
                if (f == fault::not_an_object) {
                    // These 20 bytes are fewer than an ELF header, so the loader gives up with
                    // "file too short" before it looks at the content.
                    std::ofstream(module) << "not a shared object\n";
                    reason = ": file too short";
                } else {
                    /* hix-tiff.so in the place of another, or hix-view.so in hix-tiff.so's. */
                    const char *other = std::strcmp(u.module, "hix-tiff.so") == 0 ? "hix-view.so" : "hix-tiff.so";
                    // The module to swap in may not have been built; then this fault cannot be
                    // staged for this command and the round is skipped.
                    if (!fs::exists(built_modules / other))
                        continue;
                    // The copy is a sound shared object under the wrong name: loading it succeeds,
                    // and the failure comes later, when the expected hix_ symbol is not found in
                    // it.
                    fs::copy_file(built_modules / other, module);
                    reason = "; install hix again";
                }
            }
            result r = run_program(copy, u.args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            // Two shapes of message: "cannot load the module PATH: " when loading fails, and "the
            // module PATH has no hix_" when it loads but is the wrong one.
            EXPECT_TRUE(contains(r.err, (f == fault::another_module ? "the module " : "cannot load the module ") +
                                            named + (f == fault::another_module ? " has no hix_" : ": ")))
                << r.err;
            EXPECT_TRUE(contains(r.err, reason)) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
            if (*u.written) {
                EXPECT_FALSE(fs::exists(path(u.written)));
            }
        }
    }
    // Besides the movie only the install folder may be left, after every command and every fault.
    EXPECT_EQ(listing(), (std::vector<std::string>{"install", "m.cine"})) << "nothing was written";

    /* Without any module, what needs none works. */
    fs::remove_all(modules);
    result r = run_program(copy, "info m.cine");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "frame_count")) << r.out;
    // PNG is written without a module, unlike the TIFF and video exports above.
    r = run_program(copy, "export m.cine --frames 1 -o f.png");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("f.png")));
}

} // namespace
