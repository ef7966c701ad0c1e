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

/*
 * The endings of the files the tool writes, the one table of them: a name
 * whose ending is not here is refused before anything is written.  Endings
 * are matched in any case.
 */
struct written_ending {
    const char *ending; /* ".png" */
    const char *format; /* "PNG" */
    bool picture;       /* a still picture, which `sheet` writes too; not a video */
};
extern const written_ending written_endings[];
extern const size_t written_ending_count;

/* The entry name ends with, or null. */
const written_ending *find_ending(const std::string &name);

/*
 * Throws usage_error, one line naming the endings the command writes,
 * unless name ends with one of them (pictures_only: still pictures alone).
 */
void check_ending(const std::string &name, bool pictures_only);

/* Doubles every %, so that name appears literally in a pattern. */
std::string escape_pattern(const std::string &name);

/* The file name of path without its folders and without its last extension. */
std::string movie_stem(const std::string &path);

} // namespace tool

#endif
