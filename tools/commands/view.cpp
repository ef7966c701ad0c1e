/*
 * hix view: the command's table.  The server and the page are the module
 * hix-view.so (view/), loaded only when the command runs, so that no other
 * command loads libmicrohttpd and the libraries behind it.
 */
#include <string>

#include "commands/commands.h"
#include "module_load.h"
#include "tool_support.h"

namespace tool {

namespace {

int run(const command_line &cl)
{
    std::string why;
    auto *view = reinterpret_cast<int (*)(const command_line &)>(module_entry("hix-view.so", "hix_view_run", why));
    if (!view)
        return fail("view", why);
    return view(cl);
}

} // namespace

const command view_command = {
    "view",
    "look at a movie in the browser, at full depth",
    "FILE [--port N] [--no-browser]",
    "Serves the movie to a page in the browser, on 127.0.0.1 only, at an address\n"
    "that carries a random key; it prints the address and opens it in the\n"
    "desktop's browser.  The page plays and steps through frames, goes to a\n"
    "frame by index, number or time, stretches levels, shows a histogram, the\n"
    "stored value under the cursor and the movie's properties, measures a\n"
    "rectangle (mean, deviation, minimum, maximum) and a line's profile at full\n"
    "depth, shows a damaged frame as such with its reason, and downloads a frame\n"
    "as a 16-bit PNG or TIFF.  Its address keeps the frame, levels and\n"
    "measures, so a link reopens them.  Press ? on the page for its keys.\n"
    "Ctrl-C ends it.",
    {{"port", 0, "N", "the port on 127.0.0.1 (default 0: any free port)", takes::number, 0, 65535},
     {"no-browser", 0, nullptr, "print the address only; open no browser"}},
    1,
    1,
    "FILE",
    run,
    nullptr,
};

} // namespace tool
