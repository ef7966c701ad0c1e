/*
 * What the hix tool's commands share: exit statuses, the one way to report
 * a failure or a usage error, numbers parsed with range checks, and JSON
 * strings.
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

/*
 * s as a JSON string, quotes included, that is valid UTF-8 whatever s
 * holds: each byte that is not part of a valid UTF-8 sequence is written
 * as \udcXX (U+DC80 to U+DCFF, XX the byte), as Python's surrogateescape
 * decodes it, so the original bytes can be recovered.
 */
std::string json_string(const std::string &s);

/* Whether name ends in suffix, ignoring ASCII case. */
bool ends_with_nocase(const std::string &name, const char *suffix);

/* Whether this processor stores the low byte of a number first: TIFF's "II", the viewer's samples as sent. */
bool host_is_little_endian();

} // namespace tool

#endif
