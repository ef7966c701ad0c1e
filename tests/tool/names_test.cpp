/* Output names whose ending the tool does not write are refused before anything is written. */
#include "tool_harness.h"

using namespace tool_harness;

namespace {

// One command line and what its refusal must quote. The name is the output name after any frame
// pattern is filled in, so it can differ from what args holds: 'f-%03d.jpg' is reported as
// f-000.jpg, and 'f.png%d' for frame 1 as f.png1.
struct refused_case {
    const char *args;
    const char *command, *name;
};

/* What each command says it writes: export every ending, sheet the still pictures. */
std::string endings_of(const std::string &command)
{
    return command == "export" ? ".png, .tif, .tiff, .mp4 or .webm" : ".png, .tif or .tiff";
}

TEST_F(tool, NamesWithEndingsTheToolDoesNotWriteAreRefused)
{
    mw::params p;
    p.frame_count = 3;
    write("m.cine", p);
    // Two cases name the movie itself as the output, with --force. A listing could not show that
    // it was overwritten, so its bytes are kept to compare at the end.
    const std::string before = slurp(path("m.cine"));
    const refused_case cases[] = {
        {"export m.cine --frames 1 -o f.jpg", "export", "f.jpg"},
        {"export m.cine --frames 1 -o f.JPEG --force", "export", "f.JPEG"},
        {"export m.cine -o 'f-%03d.jpg'", "export", "f-000.jpg"},
        {"export m.cine --frames 1 -o f", "export", "f"},
        {"export m.cine --frames 1 -o f.png.part", "export", "f.png.part"},
        {"export m.cine --frames 1 -o 'f.png%d'", "export", "f.png1"},
        {"export m.cine --frames 1 -o m.cine --force", "export", "m.cine"},
        {"sheet m.cine -o f.jpg", "sheet", "f.jpg"},
        {"sheet m.cine -o sheet", "sheet", "sheet"},
        {"sheet m.cine -o s.mp4", "sheet", "s.mp4"},
        {"export m.cine -o f.mp4.part", "export", "f.mp4.part"},
        {"sheet m.cine -o m.cine --force", "sheet", "m.cine"},
        {"sheet m.cine -o s.WEBM", "sheet", "s.WEBM"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.args);
        result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        // The whole message is compared, so a change to its wording or to a command's list of
        // endings must be made here and in endings_of too.
        EXPECT_EQ(r.err, "hix " + std::string(c.command) + ": it writes only files ending in " + endings_of(c.command) +
                             ", not \"" + c.name + "\"; see 'hix " + c.command + " --help'\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(), std::vector<std::string>{"m.cine"}) << "nothing written";
    }
    EXPECT_EQ(slurp(path("m.cine")), before);
    /* Endings are matched in any case. */
    for (const char *args :
         {"export m.cine --frames 1 -o F.PNG", "export m.cine --frames 1 -o F.Tiff", "sheet m.cine -o S.TIF"}) {
        SCOPED_TRACE(args);
        // Both TIFF names hold ".T" and F.PNG does not, so without TIFF support only the PNG
        // export still runs.
        if (!have_tiff && contains(args, ".T"))
            continue;
        EXPECT_EQ(run(args).status, 0);
    }
}

} // namespace
