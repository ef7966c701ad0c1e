/*
 * What the hix tool's commands share: exit statuses, the one way to report
 * a failure or a usage error, numbers parsed with range checks, output name
 * patterns, and JSON strings.
 */
#ifndef HIX_TOOL_SUPPORT_H
#define HIX_TOOL_SUPPORT_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tool {

enum exit_code { exit_ok = 0, exit_failure = 1, exit_usage = 2 };

/* Prints "hix: what: why" on standard error and returns exit_failure. */
int fail(const std::string &what, const std::string &why);

/*
 * A mistake in the command line.  main prints it as one line naming the
 * command and its --help, and exits with exit_usage.
 */
class usage_error : public std::runtime_error {
public:
    explicit usage_error(const std::string &why) : std::runtime_error(why) {}
};

/* A whole number in [lo, hi]; false for anything else, trailing text included. */
bool parse_number(const std::string &text, long long lo, long long hi, long long &out);

/* Processors this process may run on: the default number of workers. */
int available_cores();

/* s as a JSON string, quotes included. */
std::string json_string(const std::string &s);

/*
 * An output name pattern: at most one %d, with an optional zero flag and a
 * width of up to two digits (%06d); %% stands for %.  Parsed once, expanded
 * for each frame.
 */
class name_pattern {
public:
    /* Throws usage_error when text is not such a pattern. */
    explicit name_pattern(const std::string &text);
    bool numbered() const { return numbered_; }
    std::string expand(long long number) const;
    const std::string &text() const { return text_; }

private:
    std::string text_, before_, after_; /* the literal parts, %% already undone */
    bool numbered_ = false, zero_ = false;
    int width_ = 0;
};

/* Doubles every %, so that name appears literally in a pattern. */
std::string escape_pattern(const std::string &name);

/* The file name of path without its folders and without its last extension. */
std::string movie_stem(const std::string &path);

/* Whether name ends in suffix, ignoring ASCII case. */
bool ends_with_nocase(const std::string &name, const char *suffix);

} // namespace tool

#endif
