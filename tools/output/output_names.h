/* Output file names: patterns with a frame number, and the names made from a movie's. */
#ifndef HIX_TOOL_OUTPUT_NAMES_H
#define HIX_TOOL_OUTPUT_NAMES_H

#include <string>

namespace tool {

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

} // namespace tool

#endif
