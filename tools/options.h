/*
 * One option parser for every command, driven by each command's table:
 * "--name value", "--name=value", "-x value" and "-xvalue" for options that
 * take a value, "--name" for flags, "-h"/"--help" everywhere, and "--" to
 * end the options.  It checks unknown options, missing values, the values
 * an option allows (its choices or its range of numbers, from the table)
 * and the number of positional arguments, and writes each command's help
 * from the same table.
 */
#ifndef HIX_TOOL_OPTIONS_H
#define HIX_TOOL_OPTIONS_H

#include <map>
#include <string>
#include <vector>

namespace tool {

/* What an option's value may be. */
enum class takes {
    text,   /* anything; the command checks it */
    choice, /* one of the words of value, which lists them as "a|b|c" */
    number, /* a whole number from lo to hi */
};

struct option {
    const char *name;  /* the long name, without the dashes */
    char letter;       /* a one-letter form, or 0 */
    const char *value; /* what the value is called in the help; null for a flag */
    const char *help;  /* one line */
    takes kind = takes::text;
    long long lo = 0, hi = 0; /* for takes::number */
};

struct command_line;

struct command {
    const char *name;
    const char *summary;     /* one line for the main help */
    const char *synopsis;    /* what follows "hix NAME" in the usage line */
    const char *description; /* a paragraph for the help */
    std::vector<option> options;
    int min_positional;
    int max_positional;     /* -1: no limit */
    const char *positional; /* what the positional arguments are, for messages: "FILE" */
    int (*run)(const command_line &);
    const char *(*help_tail)(); /* what to print after the options, or null */
};

/* What the parser found: positional arguments and the options given (the last of each wins). */
struct command_line {
    const command *cmd = nullptr;
    std::vector<std::string> positional;
    std::map<std::string, std::string> given;

    /*
     * Each of these takes the name of an option in the command's table; a
     * name the table does not have is a mistake in the program, which
     * stops a debug build.
     */
    bool has(const char *name) const;
    /* The option's value, or fallback when it was not given. */
    std::string value(const char *name, const std::string &fallback = "") const;
    /* A takes::number option's value (checked by the parser), or fallback. */
    long long number(const char *name, long long fallback) const;

private:
    const std::string *find(const char *name) const;
};

/*
 * Parses args for cmd.  Returns true with out filled, or false after
 * printing the help (when asked for).  Throws usage_error for a mistake.
 */
bool parse_command_line(const command &cmd, const std::vector<std::string> &args, command_line &out);

void print_help(const command &cmd);

} // namespace tool

#endif
