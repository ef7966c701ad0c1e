/*
 * Turns output name patterns into file names and checks their endings. The constructor splits a
 * pattern once into the literal text before and after its number, and expand() joins the two
 * around each frame's number. The ending checks and their error message all read one table, so
 * they cannot disagree. escape_pattern() is the inverse of the constructor's %% handling, for
 * names that must survive parsing unchanged.
 */
#include "output_names.h"

#include <cctype>
#include <vector>

#include "tool_support.h"

namespace tool {

name_pattern::name_pattern(const std::string &text) : text_(text)
{
    const char *const rule = "the output name may hold one %d (such as %06d) and no other %; write %% for %";
    // Literal text collects in before_ until the number is found, then in after_.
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
        // At most two width digits are taken: %06d gives width 6 with zeros, while %123d stops at
        // the 3, which is not d, and is refused.
        for (int digits = 0; j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && digits < 2;
             ++j, ++digits)
            width_ = width_ * 10 + (text[j] - '0');
        if (j >= text.size() || text[j] != 'd')
            throw usage_error(rule);
        numbered_ = true;
        part = &after_;
        // Leaves i on the d, which the loop's own step then passes.
        i = j;
    }
}

std::string name_pattern::expand(long long number) const
{
    // Without a number after_ is still empty, so before_ is the whole name.
    if (!numbered_)
        return before_;
    /* Frame numbers before the trigger are negative: zeros go after the sign, "-00042". */
    std::string digits = std::to_string(number);
    // Space padding goes before the sign instead: -42 under %6d is three spaces and then -42. A
    // number longer than the width is kept whole.
    const size_t sign = number < 0 && zero_ ? 1 : 0;
    if (static_cast<int>(digits.size()) < width_)
        digits.insert(sign, static_cast<size_t>(width_) - digits.size(), zero_ ? '0' : ' ');
    return before_ + digits + after_;
}

const written_ending written_endings[] = {
    {".png", "PNG", true},  {".tif", "TIFF", true},   {".tiff", "TIFF", true},
    {".mp4", "MP4", false}, {".webm", "WebM", false},
};
const size_t written_ending_count = sizeof written_endings / sizeof written_endings[0];

const written_ending *find_ending(const std::string &name)
{
    for (const written_ending &e : written_endings)
        if (ends_with_nocase(name, e.ending))
            return &e;
    return nullptr;
}

void check_ending(const std::string &name, bool pictures_only)
{
    const written_ending *e = find_ending(name);
    if (e && (e->picture || !pictures_only))
        return;
    std::vector<std::string> endings;
    for (const written_ending &w : written_endings)
        if (w.picture || !pictures_only)
            endings.push_back(w.ending);
    std::string list;
    // For pictures only this reads ".png, .tif or .tiff".
    for (size_t i = 0; i < endings.size(); ++i)
        list += (i == 0 ? "" : i + 1 == endings.size() ? " or " : ", ") + endings[i];
    throw usage_error("it writes only files ending in " + list + ", not \"" + name + "\"");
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
    // Only the last extension goes: "a/run.1.ext" gives "run.1". A path ending in a slash leaves
    // nothing, hence the fallback below.
    size_t dot = name.find_last_of('.');
    /* A leading dot starts a hidden name, not an extension. */
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name.empty() ? "movie" : name;
}

} // namespace tool
