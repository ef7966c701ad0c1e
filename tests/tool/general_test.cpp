/* The hix tool as a whole, run as a user runs it: usage errors, bad input, help and version. */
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
    mw::params p;
    p.frame_count = 4;
    write("m.cine", p);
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
        EXPECT_EQ(r.status, 2);
        const std::string see = c.command ? "; see 'hix " + std::string(c.command) + " --help'\n"
                                          : "; see 'hix --help'\n";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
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
    mw::params none = p;
    none.frame_count = 0;
    write("empty.cine", none);
    mw::params flat = p;
    flat.height = 0;
    write("flat.cine", flat);
    std::ofstream(path("text.txt")) << "hello";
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
    EXPECT_EQ(listing(), (std::vector<std::string>{"empty.cine", "flat.cine", "m.cine", "text.txt"}))
        << "nothing was left behind";
}

TEST_F(tool, HelpAndVersion)
{
    result r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HIX_EXPECTED_VERSION "\n");
    for (const char *c :
         {"--help", "-h", "info --help", "export --help", "export m.cine --bogus -h", "sheet -h", "sample --help"}) {
        r = run(c);
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_TRUE(contains(r.out, "Usage")) << c;
        EXPECT_TRUE(r.err.empty()) << c;
    }
    r = run("sample --help");
    for (size_t k = 0; k < mw::stored_kind_count; ++k)
        EXPECT_TRUE(contains(r.out, mw::stored_kinds[k].name)) << "sample --help names " << mw::stored_kinds[k].name;
}

} // namespace
