#include "tool_support.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hix.h"

namespace tool {

bool load_props(const std::string &path, movie_props &p, std::string &why)
{
    p.path = path;
    if (hix_info(path.c_str(), &p.width, &p.height, &p.pixel_bits, &p.display_bits, &p.out_pixel_bytes,
                 &p.compression, &p.frame_count, &p.frame_rate, &p.saturation, &p.gamma, &p.brightness,
                 &p.contrast))
        return true;
    /* The library says only no; look at the file to say why. */
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        why = std::strerror(errno);
        return false;
    }
    unsigned char magic[2] = {0, 0};
    size_t got = std::fread(magic, 1, 2, f);
    struct stat st;
    bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    std::fclose(f);
    if (!regular)
        why = "not a regular file";
    else if (got < 2 || magic[0] != 'C' || magic[1] != 'I')
        why = "not a Cine movie (it does not start with \"CI\")";
    else
        why = "damaged or unsupported Cine movie (cut short, sizes out of range, or storage code 1)";
    return false;
}

int64_t frame_bytes(const movie_props &p)
{
    if (p.width <= 0 || p.height <= 0)
        return 0;
    return int64_t{p.width} * p.height * p.out_pixel_bytes;
}

std::string describe_format(const movie_props &p)
{
    const std::string bits = std::to_string(p.pixel_bits) + "-bit";
    const bool reduced_gray = p.pixel_bits >= 10 && p.pixel_bits <= 16;
    if (p.display_bits == 8) {
        std::string s = reduced_gray ? bits + " gray delivered as 8-bit" : bits + " gray";
        if (p.compression != 0)
            s += ", storage code " + std::to_string(p.compression);
        return s;
    }
    if (p.compression >= 2 && p.display_bits == 24 && (p.out_pixel_bytes == 1 || p.out_pixel_bytes == 6)) {
        std::string filter = "filter code " + std::to_string(p.compression - 1) + " (compression " +
                             std::to_string(p.compression) + ")";
        if (p.out_pixel_bytes == 6)
            return "raw colour mosaic, three 16-bit samples a pixel, " + filter;
        if (reduced_gray)
            return "raw colour mosaic, " + bits + " samples delivered as 8-bit, " + filter;
        return "raw colour mosaic, 8-bit samples, " + filter;
    }
    if (p.display_bits == 24 && p.out_pixel_bytes == 3) {
        std::string s = p.pixel_bits == 36 ? "12-bit colour delivered as 8-bit (blue, green, red)"
                                           : "8-bit colour (blue, green, red)";
        if (p.compression != 0)
            s += ", storage code " + std::to_string(p.compression);
        return s;
    }
    return std::to_string(p.display_bits / 8) + " channels of " + std::to_string(p.out_pixel_bytes) +
           " bytes a pixel, " + bits + ", storage code " + std::to_string(p.compression);
}

double duration_seconds(const movie_props &p)
{
    return p.frame_rate > 0 ? static_cast<double>(p.frame_count) / p.frame_rate : -1.0;
}

bool frame_to_image(const movie_props &p, const std::vector<uint8_t> &frame, channel_order order, image &out,
                    std::string &why)
{
    if (p.width <= 0 || p.height <= 0) {
        why = "its frames hold no pixels (" + std::to_string(p.width) + " x " + std::to_string(p.height) + ")";
        return false;
    }
    out.width = static_cast<uint32_t>(p.width);
    out.height = static_cast<uint32_t>(p.height);
    const size_t pixels = size_t{out.width} * out.height;
    switch (p.out_pixel_bytes) {
    case 1: /* gray, and raw mosaics as they were recorded */
        out.kind = png_kind::gray8;
        out.bytes = frame;
        return true;
    case 3:
        out.kind = png_kind::rgb8;
        out.bytes.resize(pixels * 3);
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t *s = &frame[3 * i];
            uint8_t *d = &out.bytes[3 * i];
            d[0] = order == channel_order::bgr ? s[2] : s[0];
            d[1] = s[1];
            d[2] = order == channel_order::bgr ? s[0] : s[2];
        }
        return true;
    case 6: /* three little-endian 16-bit samples; PNG wants them big-endian */
        out.kind = png_kind::rgb16;
        out.bytes.resize(pixels * 6);
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t *s = &frame[6 * i];
            uint8_t *d = &out.bytes[6 * i];
            const int first = order == channel_order::bgr ? 2 : 0;
            for (int c = 0; c < 3; ++c) {
                int from = c == 1 ? 1 : (c == 0 ? first : 2 - first);
                d[2 * c] = s[2 * from + 1];
                d[2 * c + 1] = s[2 * from];
            }
        }
        return true;
    default:
        why = "its pixels (" + std::to_string(p.out_pixel_bytes) + " bytes each) have no PNG form";
        return false;
    }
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

namespace {
/* Finds the one %[0][width]d; returns its position and length, or npos. */
bool scan_pattern(const std::string &pattern, size_t &at, size_t &length, int &conversions)
{
    conversions = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '0')
            ++j;
        size_t digits = 0;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && digits < 2)
            ++j, ++digits;
        if (j >= pattern.size() || pattern[j] != 'd')
            return false;
        at = i;
        length = j + 1 - i;
        ++conversions;
        i = j;
    }
    return true;
}
} // namespace

bool check_pattern(const std::string &pattern, bool many, std::string &why)
{
    size_t at = 0, length = 0;
    int conversions = 0;
    if (!scan_pattern(pattern, at, length, conversions) || conversions > 1) {
        why = "the output pattern may hold one %d (such as %06d) and no other %; write %% for %";
        return false;
    }
    if (many && conversions == 0) {
        why = "several frames need a %d (such as %06d) in the output pattern";
        return false;
    }
    return true;
}

std::string expand_pattern(const std::string &pattern, long long number)
{
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool zero = j < pattern.size() && pattern[j] == '0';
        if (zero)
            ++j;
        int width = 0;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])))
            width = width * 10 + (pattern[j++] - '0');
        std::string digits = std::to_string(number);
        if (static_cast<int>(digits.size()) < width)
            digits.insert(0, static_cast<size_t>(width) - digits.size(), zero ? '0' : ' ');
        out += digits;
        i = j; /* the 'd' */
    }
    return out;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

output_file::~output_file()
{
    discard();
}

void output_file::discard()
{
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
}

bool output_file::open(const std::string &final_path, bool force, std::string &why)
{
    discard();
    final_ = final_path;
    force_ = force;
    if (!force && file_exists(final_path)) {
        why = "already exists (use --force to replace it)";
        return false;
    }
    std::string templ = final_path + ".tmp-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    temp_ = name.data();
    fchmod(fd, 0644);
    file_ = fdopen(fd, "wb");
    if (!file_) {
        why = std::strerror(errno);
        close(fd);
        discard();
        return false;
    }
    return true;
}

bool output_file::commit(std::string &why)
{
    bool ok = file_ && std::fflush(file_) == 0 && !std::ferror(file_);
    if (file_ && std::fclose(file_) != 0)
        ok = false;
    file_ = nullptr;
    if (!ok) {
        why = std::strerror(errno ? errno : EIO);
        discard();
        return false;
    }
    if (force_) {
        ok = std::rename(temp_.c_str(), final_.c_str()) == 0;
    } else {
        /* link() refuses to replace a file that appeared meanwhile. */
        ok = link(temp_.c_str(), final_.c_str()) == 0;
        if (!ok && errno == EEXIST)
            why = "already exists (use --force to replace it)";
        else if (!ok && (errno == EPERM || errno == ENOTSUP || errno == EXDEV) && !file_exists(final_)) {
            /* a file system without hard links: the check above, then a plain rename */
            ok = std::rename(temp_.c_str(), final_.c_str()) == 0;
            if (ok)
                temp_.clear();
        }
    }
    if (!ok) {
        if (why.empty())
            why = std::strerror(errno);
        discard();
        return false;
    }
    if (!force_ && !temp_.empty())
        unlink(temp_.c_str());
    temp_.clear();
    return true;
}

} // namespace tool
