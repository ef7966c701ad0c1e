/*
 * Small helpers that the commands call directly, with no state kept between calls. Text from
 * outside is judged byte by byte and cast to unsigned char before the ctype calls, whose behaviour
 * is undefined for negative values. The JSON writer relies on the UTF-8 check to decide whether
 * bytes are copied or escaped.
 */
#include "tool_support.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>
#include <unistd.h>

namespace tool {

int fail(const std::string &what, const std::string &why)
{
    std::fprintf(stderr, "hix: %s: %s\n", what.c_str(), why.c_str());
    return exit_failure;
}

bool parse_number(const std::string &text, long long lo, long long hi, long long &out)
{
    // strtoll would skip leading spaces and take a plus sign, so " 5" and "+5" are refused here. A
    // lone "-" gets through, but strtoll then converts nothing and leaves end on the "-", which
    // the next test refuses.
    if (text.empty() || (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '-'))
        return false;
    // strtoll sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

int available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

namespace {
/* Bytes of the valid UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no surrogates, none past U+10FFFF), or 0. */
size_t utf8_sequence(const std::string &s, size_t i)
{
    // Past the end this yields 0, which lies in no continuation range, so a sequence cut short by
    // the end of s is refused.
    const auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const auto follows = [&](size_t k, unsigned lo, unsigned hi) { return byte(k) >= lo && byte(k) <= hi; };
    const unsigned c = byte(0);
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return follows(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte's range narrows at the edges: after E0 it starts at A0, after ED it ends
        // at 9F. ED A0 80, which would be U+D800, thus gives 0.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return follows(1, lo, hi) && follows(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return follows(1, lo, hi) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}
} // namespace

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    char escape[8];
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = utf8_sequence(s, i);
        if (n == 0) {
            /* A byte of no valid sequence: U+DC80 to U+DCFF, as Python's surrogateescape decodes it. */
            std::snprintf(escape, sizeof escape, "\\udc%02x", c);
            out += escape;
            // Only one byte is passed over, so a valid character right after a stray byte is still
            // recognised.
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out + "\"";
}

bool ends_with_nocase(const std::string &name, const char *suffix)
{
    size_t n = std::strlen(suffix);
    if (name.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

bool host_is_little_endian()
{
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

} // namespace tool
