/* `hix view` as far as it goes without a client; `make view-test` runs the server and the page. */
#include "tool_harness.h"

namespace {

using namespace tool_harness;

/* hix view refuses a wrong command line or an unreadable movie before it listens; `make view-test` tests the rest. */
TEST_F(tool, ViewRefusesBeforeServing)
{
#if HIX_TOOL_VIEW
    mw::params p;
    write("m.cine", p);
    std::ofstream(path("text.cine")) << "not a movie\n";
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
    result r = run("--help");
    EXPECT_TRUE(contains(r.out, "built without `view`")) << r.out;
    EXPECT_EQ(run("view m.cine").status, 2);
#endif
}

} // namespace
