/* The hix tool's option parser and output name patterns, in-process, from tables of cases. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "output/output_names.h"
#include "tool_support.h"

using namespace tool;

namespace {

// Runs parse_command_line over argument lists from tables and compares the positionals, the
// options given or the text of the usage_error with what each row expects. The parser tests share
// try_command, so its option rows decide which names, letters, ranges and choices the expected
// texts mention. given_text and joined flatten a parsed command_line into strings that a table row
// can hold. The last test leaves the parser aside and checks what name_pattern expands to and
// which patterns it refuses.
int no_run(const command_line &)
{
    return 0;
}

// The name level is a prefix of levels, so matching by prefix would confuse the two. A choice of
// two and a choice of three cover both forms of the error text, "8 or 16" and "a, b or c". A
// letter of 0 gives an option no short form, and a null value name makes it a flag.
const command try_command = {
    "try",
    "a command for the parser's tests",
    "FILE [options]",
    "Takes one FILE.",
    {{"output", 'o', "NAME", "a name"},
     {"depth", 0, "8|16", "a choice of two", takes::choice},
     {"levels", 0, "a|b|c", "a choice of three", takes::choice},
     {"level", 0, "0-9", "a number", takes::number, 0, 9},
     {"jobs", 'j', "N", "a number with a letter", takes::number, 1, 1024},
     {"force", 0, nullptr, "a flag"},
     {"verbose", 'v', nullptr, "a flag with a letter"}},
    1,
    1,
    "FILE",
    no_run,
    nullptr,
};

/* The options given, as "name=value" joined by spaces in the table's order of names (std::map's). */
std::string given_text(const command_line &cl)
{
    // A flag has an empty value and so ends at its equals sign: "--force -v" gives "force=
    // verbose=". Options given by letter appear under their long names.
    std::string text;
    for (const auto &g : cl.given)
        text += (text.empty() ? "" : " ") + g.first + "=" + g.second;
    return text;
}

// The separator goes in only once text is non-empty, so "a" and "b" give "a|b", an empty list
// gives "", and an empty first item would leave no trace.
std::string joined(const std::vector<std::string> &v)
{
    std::string text;
    for (const std::string &s : v)
        text += (text.empty() ? "" : "|") + s;
    return text;
}

TEST(options, CommandLinesParseAsTheTableSays)
{
    const struct {
        std::vector<std::string> args;
        const char *positional; /* joined by | */
        const char *given;      /* name=value, by name */
        const char *error;      /* a part of the usage error, or null */
    } cases[] = {
        {{"m.cine"}, "m.cine", "", nullptr},
        {{"m.cine", "-o", "x.png"}, "m.cine", "output=x.png", nullptr},
        {{"m.cine", "-ox.png"}, "m.cine", "output=x.png", nullptr},
        {{"m.cine", "-o=x.png"}, "m.cine", "output=x.png", nullptr},
        {{"m.cine", "--output", "x.png"}, "m.cine", "output=x.png", nullptr},
        {{"m.cine", "--output=x.png"}, "m.cine", "output=x.png", nullptr},
        {{"m.cine", "--output="}, "m.cine", "output=", nullptr},
        {{"m.cine", "-o", "-v"}, "m.cine", "output=-v", nullptr},
        {{"--depth", "16", "m.cine"}, "m.cine", "depth=16", nullptr},
        {{"m.cine", "--depth=8", "--depth", "16"}, "m.cine", "depth=16", nullptr},
        {{"m.cine", "-j8", "--level", "0"}, "m.cine", "jobs=8 level=0", nullptr},
        {{"m.cine", "-j", "1024", "--level=9"}, "m.cine", "jobs=1024 level=9", nullptr},
        {{"m.cine", "--levels", "c"}, "m.cine", "levels=c", nullptr},
        {{"m.cine", "--force", "-v"}, "m.cine", "force= verbose=", nullptr},
        {{"--", "-o"}, "-o", "", nullptr},
        {{"-"}, "-", "", nullptr},
        {{"m.cine", "-j", "0"}, nullptr, nullptr, "--jobs takes a number from 1 to 1024, not \"0\""},
        {{"m.cine", "-j1025"}, nullptr, nullptr, "--jobs takes a number from 1 to 1024, not \"1025\""},
        {{"m.cine", "--level", "10"}, nullptr, nullptr, "--level takes a number from 0 to 9, not \"10\""},
        {{"m.cine", "--level=3x"}, nullptr, nullptr, "--level takes a number from 0 to 9, not \"3x\""},
        {{"m.cine", "--depth", "12"}, nullptr, nullptr, "--depth is 8 or 16, not \"12\""},
        {{"m.cine", "--depth", "8|16"}, nullptr, nullptr, "--depth is 8 or 16, not \"8|16\""},
        {{"m.cine", "--depth="}, nullptr, nullptr, "--depth is 8 or 16, not \"\""},
        {{"m.cine", "--levels", "a|b"}, nullptr, nullptr, "--levels is a, b or c, not \"a|b\""},
        {{"m.cine", "--force=yes"}, nullptr, nullptr, "--force takes no value"},
        {{"m.cine", "-vx"}, nullptr, nullptr, "-v takes no value"},
        {{"m.cine", "--frobnicate"}, nullptr, nullptr, "unknown option --frobnicate"},
        {{"m.cine", "-q"}, nullptr, nullptr, "unknown option -q"},
        {{"m.cine", "-o"}, nullptr, nullptr, "-o needs NAME"},
        {{"m.cine", "--depth"}, nullptr, nullptr, "--depth needs 8|16"},
        {{}, nullptr, nullptr, "try needs a FILE"},
        {{"a", "b"}, nullptr, nullptr, "try takes one FILE, not 2 (\"b\" is one too many)"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += " " + a;
        SCOPED_TRACE("try" + line);
        // A new command_line for each row keeps one row's options out of the next row's
        // comparison.
        command_line cl;
        // Rows that expect an error hold null in positional and given, so they must leave through
        // the continue below before those pointers are compared as strings.
        if (c.error) {
            try {
                parse_command_line(try_command, c.args, cl);
                // Reached when the parser returns normally, whatever its result. ADD_FAILURE does
                // not throw, so the remaining rows still run.
                ADD_FAILURE() << "no usage error";
            } catch (const usage_error &e) {
                // The whole message is compared, so a row must hold the full text, quoted value
                // included.
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        ASSERT_TRUE(parse_command_line(try_command, c.args, cl));
        EXPECT_EQ(joined(cl.positional), c.positional);
        EXPECT_EQ(given_text(cl), c.given);
    }
}

TEST(options, HelpWinsOverEveryMistake)
{
    command_line cl;
    // Capture has to start before the parse, which prints the help itself; GetCapturedStdout then
    // ends the capture and returns the text.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parse_command_line(try_command, {"--bogus", "-j", "0", "-h"}, cl));
    const std::string help = testing::internal::GetCapturedStdout();
    // A search by rfind from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(help.rfind("Usage: hix try FILE [options]\n", 0), 0u) << help;
    EXPECT_NE(help.find("  -j, --jobs N"), std::string::npos) << help;
    /* After "--", -h is a file. */
    EXPECT_TRUE(parse_command_line(try_command, {"--", "-h"}, cl));
}

TEST(options, ValuesComeFromTheLineOrTheFallback)
{
    command_line cl;
    ASSERT_TRUE(parse_command_line(try_command, {"m.cine", "--level", "7", "--force"}, cl));
    // level was given, so its 7 beats the fallback 3; jobs was not, so the next line gets its
    // fallback 4.
    EXPECT_EQ(cl.number("level", 3), 7);
    EXPECT_EQ(cl.number("jobs", 4), 4);
    EXPECT_TRUE(cl.has("force"));
    EXPECT_FALSE(cl.has("verbose"));
    EXPECT_EQ(cl.value("output", "x"), "x");
    /* A name the table does not have is the program's mistake: a debug build stops. */
    EXPECT_DEBUG_DEATH(cl.value("levle"), "table does not have");
    // With NDEBUG defined, EXPECT_DEBUG_DEATH merely runs the statement, so in such a build these
    // calls have to return normally.
    EXPECT_DEBUG_DEATH(cl.has("forse"), "table does not have");
}

// The width counts the minus sign: %06d turns -42 into "-00042", a sign and five digits. Without
// the 0 the padding is spaces, so %3d turns 5 into "  5".
TEST(options, NamePatternsExpandFrameNumbers)
{
    const struct {
        const char *pattern;
        long long number;
        const char *name; /* null: refused */
    } cases[] = {
        {"f%06d.png", 42, "f000042.png"},
        {"f%06d.png", -42, "f-00042.png"},
        {"f%3d.png", 5, "f  5.png"},
        {"f%3d.png", -5, "f -5.png"},
        {"f%d.png", -1234, "f-1234.png"},
        {"100%%-%d.tif", 7, "100%-7.tif"},
        {"plain.png", 7, "plain.png"},
        {"a%s.png", 0, nullptr},
        {"a%d%d.png", 0, nullptr},
        {"a%123d.png", 0, nullptr},
        {"a%", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        if (!c.name) {
            // The constructor itself must throw, so a bad pattern is refused before there is a
            // number to expand.
            EXPECT_THROW(name_pattern{c.pattern}, usage_error);
            continue;
        }
        EXPECT_EQ(name_pattern(c.pattern).expand(c.number), c.name);
    }
}

} // namespace
