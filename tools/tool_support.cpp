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
    if (text.empty() || (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '-'))
        return false;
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

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

name_pattern::name_pattern(const std::string &text) : text_(text)
{
    const char *const rule = "the output name may hold one %d (such as %06d) and no other %; write %% for %";
    std::string *part = &before_;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        if (numbered_)
            throw usage_error(rule);
        size_t j = i + 1;
        zero_ = j < text.size() && text[j] == '0';
        if (zero_)
            ++j;
        for (int digits = 0; j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && digits < 2;
             ++j, ++digits)
            width_ = width_ * 10 + (text[j] - '0');
        if (j >= text.size() || text[j] != 'd')
            throw usage_error(rule);
        numbered_ = true;
        part = &after_;
        i = j;
    }
}

std::string name_pattern::expand(long long number) const
{
    if (!numbered_)
        return before_;
    /* Frame numbers before the trigger are negative: zeros go after the sign, "-00042". */
    std::string digits = std::to_string(number);
    const size_t sign = number < 0 && zero_ ? 1 : 0;
    if (static_cast<int>(digits.size()) < width_)
        digits.insert(sign, static_cast<size_t>(width_) - digits.size(), zero_ ? '0' : ' ');
    return before_ + digits + after_;
}

std::string escape_pattern(const std::string &name)
{
    std::string out;
    for (char c : name) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

std::string movie_stem(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    /* A leading dot starts a hidden name, not an extension. */
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name.empty() ? "movie" : name;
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

} // namespace tool
