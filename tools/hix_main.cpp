/*
 * hix: inspect Cine raw movies and export their frames.  main dispatches
 * from the table of commands below; each command lives in its own file.
 */
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "hix.h"
#include "interrupt.h"
#include "tool_support.h"

using namespace tool;

namespace {

// The order here is the order of both lists in the main help. view_command is in the table only
// where HIX_TOOL_VIEW is on; elsewhere "view" is refused as an unknown command.
const command *const commands[] = {&info_command, &export_command, &sheet_command, &sample_command,
#if HIX_TOOL_VIEW
                                   &view_command
#endif
};

void print_main_help()
{
    std::printf("hix %s: inspect Cine raw movies and export their frames\n\nCommands:\n", HIX_VERSION_STRING);
    for (const command *c : commands)
        std::printf("  %-8s %s\n", c->name, c->summary);
    std::printf("\nUsage:\n");
    for (const command *c : commands)
        std::printf("  hix %s %s\n", c->name, c->synopsis);
    // This text is itself a printf format, so the frame pattern needs a doubled percent sign:
    // %%03d prints as %03d.
    std::printf("  hix --version | --help | COMMAND --help\n"
                "\n"
                "Examples:\n"
                "  hix sample demo.cine --format gray12 --size 320x240 --frames 50\n"
                "  hix info demo.cine\n"
                "  hix export demo.cine --frames 0-9 -o frame-%%03d.png\n"
                "  hix export demo.cine --depth 16 -o frame-%%03d.tif\n"
                "  hix export demo.cine --depth 16 --stack -o demo.tif\n"
                "  hix export demo.cine --slow 40 --levels auto --label -o demo.mp4\n"
                "  hix sheet demo.cine -o sheet.png --count 12 --levels auto\n");
#if HIX_TOOL_VIEW
    std::printf("  hix view demo.cine\n");
#else
    std::printf("\nThis hix was built without `view` (the browser viewer): it needs libmicrohttpd,\n"
                "Debian's libmicrohttpd-dev.\n");
#endif
}

/* One line: what was wrong, and where to read more. */
int usage(const char *name, const std::string &why)
{
    // name is null while no command has been recognised; the hint then points to the main help
    // instead of a command's own.
    if (name)
        std::fprintf(stderr, "hix %s: %s; see 'hix %s --help'\n", name, why.c_str(), name);
    else
        std::fprintf(stderr, "hix: %s; see 'hix --help'\n", why.c_str());
    return exit_usage;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before anything that could start a thread, because threads inherit the signal mask:
    // one started earlier could still take SIGINT, and the process would end with its temporary
    // files left behind.
    start_signal_handling();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage(nullptr, HIX_TOOL_VIEW ? "a command is needed: info, export, sheet, sample or view"
                                            : "a command is needed: info, export, sheet or sample");
    const std::string name = args[0];
    args.erase(args.begin());
    // Only the first argument is tested here. In "hix info --help" that is "info", so the help is
    // answered by parse_command_line further down.
    if (name == "-h" || name == "--help") {
        print_main_help();
        return exit_ok;
    }
    if (name == "--version") {
        std::printf("%s\n", HIX_VERSION_STRING);
        return exit_ok;
    }
    const command *cmd = nullptr;
    for (const command *c : commands)
        if (name == c->name)
            cmd = c;
    if (!cmd)
        return usage(nullptr, "unknown command \"" + name + "\"");
    // Parsing and the command's run share this block, so a usage_error from either ends with
    // exit_usage and a message that names the command.
    try {
        command_line cl;
        if (!parse_command_line(*cmd, args, cl))
            return exit_ok; /* the help was asked for */
        return cmd->run(cl);
    } catch (const usage_error &e) {
        return usage(cmd->name, e.what());
    } catch (const std::bad_alloc &) {
        return fail(cmd->name, "out of memory");
    }
}
