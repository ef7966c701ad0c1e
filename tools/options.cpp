/*
 * Parses a command's arguments against its option table and prints its help from the same table.
 * parse_command_line looks for a help request first, then sorts the arguments into positional ones
 * and options, checks each value before storing it as text, and last checks the number of
 * positional arguments. Mistakes leave as usage_error. The command then reads the result through
 * has, value and number, which all go through find.
 */
#include "options.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tool_support.h"

namespace tool {

const std::string *command_line::find(const char *name) const
{
    bool known = false;
    for (const option &o : cmd->options)
        known = known || std::strcmp(o.name, name) == 0;
    // With NDEBUG the assert vanishes and known would be unused, which the cast to void keeps the
    // compiler quiet about.
    assert(known && "an option the command's table does not have");
    (void)known;
    auto it = given.find(name);
    return it == given.end() ? nullptr : &it->second;
}

bool command_line::has(const char *name) const
{
    return find(name) != nullptr;
}

std::string command_line::value(const char *name, const std::string &fallback) const
{
    const std::string *v = find(name);
    return v ? *v : fallback;
}

long long command_line::number(const char *name, long long fallback) const
{
    // The range was enforced by check_value during parsing, so the widest limits do here. n starts
    // as fallback and keeps it when the option was not given.
    const std::string *v = find(name);
    long long n = fallback;
    if (v && !parse_number(*v, LLONG_MIN, LLONG_MAX, n))
        assert(!"a number option the parser let through");
    return n;
}

namespace {
const option *find_long(const command &cmd, const std::string &name)
{
    for (const option &o : cmd.options)
        if (name == o.name)
            return &o;
    return nullptr;
}

const option *find_letter(const command &cmd, char letter)
{
    // Options without a short form have letter 0, which must not match anything.
    for (const option &o : cmd.options)
        if (o.letter && o.letter == letter)
            return &o;
    return nullptr;
}

std::string spelled(const option &o)
{
    return o.letter ? "-" + std::string(1, o.letter) : "--" + std::string(o.name);
}

/* "8|16" as "8 or 16", "a|b|c" as "a, b or c". */
std::string choices_text(const std::string &choices)
{
    std::string text;
    size_t at = 0;
    // Each bar ends one word and the last word is added after the loop: "a|b|c" builds "a", then
    // "a, b", then "a, b or c".
    for (size_t bar; (bar = choices.find('|', at)) != std::string::npos; at = bar + 1)
        text += (text.empty() ? "" : ", ") + choices.substr(at, bar - at);
    return text + " or " + choices.substr(at);
}

/* Throws usage_error unless value is one the option allows. */
void check_value(const option &o, const std::string &value)
{
    const std::string name = "--" + std::string(o.name);
    if (o.kind == takes::choice) {
        const std::string choices = o.value;
        // Bars on both sides make the search match whole words only: "|8|16|" contains "|16|" but
        // not "|1|". A value with a bar of its own is refused first, because "8|16" would
        // otherwise be found.
        const std::string bounded = "|" + choices + "|";
        if (value.find('|') == std::string::npos && bounded.find("|" + value + "|") != std::string::npos)
            return;
        throw usage_error(name + " is " + choices_text(choices) + ", not \"" + value + "\"");
    }
    long long n = 0;
    // n is only a place for the parsed number; the text is what gets stored. A takes::text value
    // passes unchecked, for the command to judge.
    if (o.kind == takes::number && !parse_number(value, o.lo, o.hi, n))
        throw usage_error(name + " takes a number from " + std::to_string(o.lo) + " to " + std::to_string(o.hi) +
                          ", not \"" + value + "\"");
}
} // namespace

bool parse_command_line(const command &cmd, const std::vector<std::string> &args, command_line &out)
{
    // Clears whatever an earlier parse left in out.
    out = command_line();
    out.cmd = &cmd;
    /* Help wins over every mistake elsewhere on the line. */
    for (const std::string &a : args) {
        // After "--" a "-h" is a positional argument. Before it, "-h" asks for help even where it
        // stands as the value of an option.
        if (a == "--")
            break;
        if (a == "-h" || a == "--help") {
            print_help(cmd);
            return false;
        }
    }
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A lone "-" and an empty argument are shorter than two characters and so count as
        // positional.
        if (options_ended || a.size() < 2 || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_ended = true;
            continue;
        }
        const option *o = nullptr;
        std::string value;
        bool has_value = false;
        if (a[1] == '-') {
            size_t eq = a.find('=');
            // The name starts after the two dashes: in "--level=9" the sign is at 7, so five
            // characters from 2 give "level" and the rest is "9".
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            o = find_long(cmd, name);
            if (!o)
                throw usage_error("unknown option --" + name);
            if (eq != std::string::npos) {
                if (!o->value)
                    throw usage_error("--" + name + " takes no value");
                // "--name=" gives an empty value but still sets has_value, so the next argument is
                // not consumed in its place.
                value = a.substr(eq + 1);
                has_value = true;
            }
        } else {
            o = find_letter(cmd, a[1]);
            if (!o)
                throw usage_error("unknown option " + a.substr(0, 2));
            if (a.size() > 2) {
                if (!o->value)
                    throw usage_error(a.substr(0, 2) + " takes no value");
                // "-n5" and "-n=5" both give "5". Letters cannot be bundled: anything after a
                // flag's letter is refused above.
                value = a.substr(a[2] == '=' ? 3 : 2);
                has_value = true;
            }
        }
        if (o->value && !has_value) {
            if (i + 1 >= args.size())
                throw usage_error(spelled(*o) + " needs " + o->value);
            // The next argument is taken whatever it looks like, so a negative number can follow
            // its option.
            value = args[++i];
        }
        if (o->value)
            check_value(*o, value);
        // A flag is stored with an empty value, which is enough for has; a repeated option
        // overwrites the earlier one.
        out.given[o->name] = value;
    }
    const int n = static_cast<int>(out.positional.size());
    if (n < cmd.min_positional) {
        // Chooses "an" or "a" for the message. The test for an empty name is needed because strchr
        // also finds the terminating zero.
        const bool vowel = cmd.positional[0] != '\0' && std::strchr("AEIOU", cmd.positional[0]) != nullptr;
        throw usage_error(std::string(cmd.name) + " needs " +
                          (cmd.max_positional != 1 ? "at least one "
                           : vowel                 ? "an "
                                                   : "a ") +
                          cmd.positional);
    }
    if (cmd.max_positional >= 0 && n > cmd.max_positional)
        throw usage_error(std::string(cmd.name) + " takes one " + cmd.positional + ", not " + std::to_string(n) +
                          " (\"" + out.positional[1] + "\" is one too many)");
    return true;
}

void print_help(const command &cmd)
{
    std::printf("Usage: hix %s %s\n\n%s\n", cmd.name, cmd.synopsis, cmd.description);
    if (!cmd.options.empty())
        std::printf("\nOptions:\n");
    for (const option &o : cmd.options) {
        std::string left = o.letter ? "-" + std::string(1, o.letter) + ", --" + o.name : "    --" + std::string(o.name);
        if (o.value)
            left += " " + std::string(o.value);
        // Text of 24 characters or more would push the help out of its column, so the help goes on
        // a line of its own.
        if (left.size() < 24)
            std::printf("  %-24s %s\n", left.c_str(), o.help);
        else
            std::printf("  %s\n  %-24s %s\n", left.c_str(), "", o.help);
    }
    std::printf("  %-24s %s\n", "-h, --help", "this help");
    const char *tail = cmd.help_tail ? cmd.help_tail() : "";
    if (*tail)
        std::printf("\n%s", tail);
}

} // namespace tool
