#include "tiff_out.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tool_support.h"

#include <algorithm>

#if HIX_TOOL_TIFF
#include "module_load.h"
#include "output/tiff_module.h"
#endif

namespace tool {

bool is_tiff_name(const std::string &name)
{
    return ends_with_nocase(name, ".tif") || ends_with_nocase(name, ".tiff");
}

namespace {
/* Strips of about this many bytes: large enough for Deflate, small enough to stay in cache. */
constexpr size_t strip_bytes = 256 * 1024;

/* Each sample less the one before it in its row and channel, in place, from the right. */
template <typename T>
void difference_rows(uint8_t *bytes, uint32_t width, uint32_t rows, int samples)
{
    const size_t stride = size_t{width} * static_cast<size_t>(samples), step = static_cast<size_t>(samples);
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t *row = bytes + y * stride * sizeof(T);
        for (size_t i = stride; i-- > step;) {
            T v, left;
            std::memcpy(&v, row + i * sizeof(T), sizeof(T));
            std::memcpy(&left, row + (i - step) * sizeof(T), sizeof(T));
            v = static_cast<T>(v - left);
            std::memcpy(row + i * sizeof(T), &v, sizeof(T));
        }
    }
}
} // namespace

bool encode_pages(const picture &pic, const tiff_options &options, tiff_pages &out, std::string &why)
{
    const int level = options.level;
    out.width = pic.width;
    out.height = pic.height;
    out.bits = pic.bits;
    out.significant_bits = pic.significant_bits;
    /* ImageJ has no colour of 16 bits a sample: a channel a page. */
    out.pages = pic.channels == 3 && pic.bits == 16 ? 3 : 1;
    out.samples = out.pages == 3 ? 1 : pic.channels;
    out.compressed = level > 0;
    out.predictor = out.compressed && options.predictor;
    const size_t sample = static_cast<size_t>(pic.bits / 8);
    const size_t row = size_t{pic.width} * static_cast<size_t>(out.samples) * sample;
    out.rows_per_strip = static_cast<uint32_t>(
        std::max<size_t>(1, std::min<size_t>(pic.height, strip_bytes / std::max<size_t>(row, 1))));
    const uint32_t strips = pic.height == 0 ? 0 : (pic.height + out.rows_per_strip - 1) / out.rows_per_strip;
    out.strips.assign(static_cast<size_t>(out.pages) * strips, {});
    std::vector<uint8_t> plain;
    for (int page = 0; page < out.pages; ++page) {
        for (uint32_t k = 0; k < strips; ++k) {
            const uint32_t top = k * out.rows_per_strip, rows = std::min(out.rows_per_strip, pic.height - top);
            const size_t bytes = row * rows;
            const uint8_t *from = pic.samples.data() + top * pic.row_bytes();
            plain.resize(bytes);
            if (out.pages == 1) {
                std::memcpy(plain.data(), from, bytes);
            } else {
                /* One channel of interleaved red, green, blue. */
                const size_t count = size_t{pic.width} * rows;
                for (size_t i = 0; i < count; ++i)
                    std::memcpy(&plain[2 * i], from + (3 * i + static_cast<size_t>(page)) * 2, 2);
            }
            std::vector<uint8_t> &strip = out.strips[static_cast<size_t>(page) * strips + k];
            if (!out.compressed) {
                strip.swap(plain);
                continue;
            }
            if (out.predictor && sample == 2)
                difference_rows<uint16_t>(plain.data(), pic.width, rows, out.samples);
            else if (out.predictor)
                difference_rows<uint8_t>(plain.data(), pic.width, rows, out.samples);
            uLongf size = compressBound(static_cast<uLong>(bytes));
            strip.resize(size);
            const int z = compress2(strip.data(), &size, plain.data(), static_cast<uLong>(bytes), level);
            if (z != Z_OK) {
                why = z == Z_MEM_ERROR ? "out of memory" : "cannot compress a TIFF strip";
                return false;
            }
            strip.resize(size);
        }
    }
    return true;
}

#if HIX_TOOL_TIFF

namespace {

/* libtiff's side of TIFF, loaded the first time it is needed; null with why. */
const tiff_module *libtiff(std::string &why)
{
    auto *entry = reinterpret_cast<const tiff_module *(*)()>(module_entry("hix-tiff.so", "hix_tiff_module", why));
    return entry ? entry() : nullptr;
}

} // namespace

bool tiff_available()
{
    std::string why;
    return libtiff(why) != nullptr;
}

std::string why_no_tiff()
{
    std::string why;
    libtiff(why);
    return why;
}

struct tiff_writer::state {
    output_file *out = nullptr;
    const tiff_module *m = nullptr;
    tiff_file *file = nullptr;   /* libtiff's, for classic TIFF and BigTIFF */
    bool contiguous = false;     /* ImageJ's layout for large stacks, written here without libtiff */
    uint64_t description_at = 0; /* there: where the description lies, and its length */
    size_t description_size = 0;
    uint32_t frames = 0, added = 0; /* pictures announced and appended */
    double frame_rate = 0;
    tiff_pages form;                        /* the first picture's, strips aside */
    bool classic = false, past_end = false; /* classic TIFF, and a picture that would not fit in it */
    std::string failure;                    /* why libtiff's file could not be started */
};

/*
 * ImageJ's description of a file of frames pictures of this form: ImageJ
 * reads its lines of key=value from the first page.
 */
static std::string imagej_description(const tiff_pages &form, uint32_t frames, double frame_rate)
{
    std::string d = "ImageJ=1.11a\nimages=" + std::to_string(uint64_t{frames} * static_cast<uint64_t>(form.pages)) +
                    "\n";
    if (form.pages > 1)
        d += "channels=" + std::to_string(form.pages) + "\n";
    if (frames > 1)
        d += "frames=" + std::to_string(frames) + "\n";
    if (form.pages > 1)
        d += "hyperstack=true\nmode=composite\n";
    if (frame_rate > 0) {
        char interval[64];
        std::snprintf(interval, sizeof interval, "finterval=%.10g\ntunit=sec\n", 1.0 / frame_rate);
        d += interval;
    }
    d += "min=0.0\nmax=" + std::to_string((1u << form.significant_bits) - 1) + ".0\nloop=false\n";
    return d;
}

tiff_writer::tiff_writer(output_file &out, uint32_t frames, double frame_rate, tiff_layout layout) : s_(new state)
{
    s_->out = &out;
    s_->frames = frames;
    s_->frame_rate = frame_rate;
    s_->contiguous = layout == tiff_layout::imagej_large;
    s_->classic = layout == tiff_layout::classic;
    if (!s_->contiguous && (s_->m = libtiff(s_->failure)))
        s_->file = s_->m->open(out, layout == tiff_layout::bigtiff, s_->failure);
}

namespace {
/* A TIFF directory entry in the host's byte order, which the file's header names. */
void put_entry(std::vector<uint8_t> &b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    uint8_t e[12] = {};
    std::memcpy(e, &tag, 2);
    std::memcpy(e + 2, &type, 2);
    std::memcpy(e + 4, &count, 4);
    if (type == 3 && count == 1) {
        const uint16_t v = static_cast<uint16_t>(value); /* a SHORT sits in the first two bytes */
        std::memcpy(e + 8, &v, 2);
    } else {
        std::memcpy(e + 8, &value, 4);
    }
    b.insert(b.end(), e, e + 12);
}
} // namespace

/*
 * ImageJ's own layout for large stacks, which ImageJ and tifffile read:
 * one directory, for the first page, with the description that says how
 * many images follow; the samples of every page, uncompressed, one after
 * another from the first page's strip on.  No offset in the file passes
 * 4 GiB, so it is classic TIFF, of any size.
 */
static bool start_contiguous(tiff_writer::state &s, const tiff_pages &p, std::string &why)
{
    std::string description = imagej_description(p, s.frames, s.frame_rate);
    description += '\0';
    const uint16_t entries = 11;
    const uint32_t ifd = 8, extras = ifd + 2 + 12 * entries + 4;
    const uint32_t bits_at = extras, description_at = bits_at + 6;
    const uint32_t data_at = description_at + static_cast<uint32_t>(description.size());
    const uint32_t page_bytes = p.width * p.height * static_cast<uint32_t>(p.samples * p.bits / 8);
    std::vector<uint8_t> b = {static_cast<uint8_t>(host_is_little_endian() ? 'I' : 'M'),
                              static_cast<uint8_t>(host_is_little_endian() ? 'I' : 'M')};
    const uint16_t magic = 42;
    b.insert(b.end(), reinterpret_cast<const uint8_t *>(&magic), reinterpret_cast<const uint8_t *>(&magic) + 2);
    b.insert(b.end(), reinterpret_cast<const uint8_t *>(&ifd), reinterpret_cast<const uint8_t *>(&ifd) + 4);
    b.insert(b.end(), reinterpret_cast<const uint8_t *>(&entries), reinterpret_cast<const uint8_t *>(&entries) + 2);
    const uint16_t SHORT = 3, LONG = 4, ASCII = 2;
    put_entry(b, 254, LONG, 1, 0);
    put_entry(b, 256, LONG, 1, p.width);
    put_entry(b, 257, LONG, 1, p.height);
    if (p.samples == 3)
        put_entry(b, 258, SHORT, 3, bits_at);
    else
        put_entry(b, 258, SHORT, 1, static_cast<uint32_t>(p.bits));
    put_entry(b, 259, SHORT, 1, 1);
    put_entry(b, 262, SHORT, 1, p.samples == 3 ? 2 : 1);
    put_entry(b, 270, ASCII, static_cast<uint32_t>(description.size()), description_at);
    put_entry(b, 273, LONG, 1, data_at);
    put_entry(b, 277, SHORT, 1, static_cast<uint32_t>(p.samples));
    put_entry(b, 278, LONG, 1, p.height);
    put_entry(b, 279, LONG, 1, page_bytes);
    b.insert(b.end(), 4, 0); /* no next directory */
    for (int k = 0; k < 3; ++k) {
        const uint16_t bits = static_cast<uint16_t>(p.bits);
        b.insert(b.end(), reinterpret_cast<const uint8_t *>(&bits), reinterpret_cast<const uint8_t *>(&bits) + 2);
    }
    b.insert(b.end(), description.begin(), description.end());
    s.description_at = description_at;
    s.description_size = description.size();
    return s.out->write(b.data(), b.size(), why);
}

tiff_writer::~tiff_writer()
{
    if (s_->file)
        s_->m->close(s_->file);
}

bool tiff_writer::add(const tiff_pages &p, std::string &why)
{
    if (s_->contiguous) {
        if (p.compressed) {
            why = "ImageJ's layout for large stacks holds uncompressed pages only";
            return false;
        }
        if (s_->added == 0) {
            s_->form = p;
            s_->form.strips.clear();
            if (!start_contiguous(*s_, p, why))
                return false;
        }
        for (const std::vector<uint8_t> &strip : p.strips)
            if (!s_->out->write(strip.data(), strip.size(), why))
                return false;
        ++s_->added;
        return true;
    }
    if (!s_->file) {
        why = s_->failure;
        return false;
    }
    if (s_->added == 0) {
        s_->form = p;
        s_->form.strips.clear();
    }
    if (s_->classic) {
        /* The strips, their offsets and counts, and a directory of at most a few hundred bytes a page. */
        uint64_t bytes = 0;
        for (const std::vector<uint8_t> &strip : p.strips)
            bytes += strip.size() + 8;
        bytes += 512 * static_cast<uint64_t>(p.pages);
        struct stat st;
        const uint64_t size = fstat(s_->out->fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (size + bytes > tiff_classic_end_in_force()) {
            s_->past_end = true;
            why = "the pages pass the end of classic TIFF";
            return false;
        }
    }
    const uint64_t pages = uint64_t{s_->frames} * static_cast<uint64_t>(p.pages);
    const uint64_t first = uint64_t{s_->added} * static_cast<uint64_t>(p.pages);
    if (!s_->m->add(*s_->file, p, first, pages, first == 0 ? imagej_description(p, s_->frames, s_->frame_rate) : "",
                    why))
        return false;
    ++s_->added;
    return true;
}

bool tiff_writer::past_classic_end() const
{
    return s_->past_end;
}

bool tiff_writer::finish(std::string &why)
{
    if (s_->contiguous) {
        if (s_->added == 0 || s_->added == s_->frames)
            return true;
        /* Frames found damaged only when read: the count of images, written again in the same room. */
        std::string d = imagej_description(s_->form, s_->added, s_->frame_rate);
        d.resize(s_->description_size - 1, '\n');
        d += '\0';
        return s_->out->write_at(s_->description_at, d.data(), d.size(), why);
    }
    if (!s_->file) {
        why = s_->failure;
        return false;
    }
    /* Frames found damaged only when read: the first page's description says how many came. */
    const std::string again = s_->added > 0 && s_->added < s_->frames
                                  ? imagej_description(s_->form, s_->added, s_->frame_rate)
                                  : std::string();
    const bool ok = s_->m->finish(*s_->file, again, why);
    s_->m->close(s_->file);
    s_->file = nullptr;
    return ok;
}

#else /* built without libtiff */

bool tiff_available()
{
    return false;
}

std::string why_no_tiff()
{
    return "this hix was built without libtiff, so it cannot write TIFF; install Debian's libtiff-dev "
           "(scripts/tool-deps.sh does it as root) and build again, or write PNG";
}

struct tiff_writer::state {};

tiff_writer::tiff_writer(output_file &, uint32_t, double, tiff_layout) {}

tiff_writer::~tiff_writer() = default;

bool tiff_writer::past_classic_end() const
{
    return false;
}

bool tiff_writer::add(const tiff_pages &, std::string &why)
{
    why = why_no_tiff();
    return false;
}

bool tiff_writer::finish(std::string &why)
{
    why = why_no_tiff();
    return false;
}

#endif

uint64_t tiff_classic_limit_in_force()
{
    static const uint64_t limit = [] {
        const char *text = std::getenv("HIX_TEST_TIFF_CLASSIC_LIMIT");
        char *end = nullptr;
        const unsigned long long v = text && *text ? std::strtoull(text, &end, 10) : 0;
        return text && *text && *end == '\0' && v < tiff_classic_limit ? static_cast<uint64_t>(v) : tiff_classic_limit;
    }();
    return limit;
}

uint64_t tiff_classic_end_in_force()
{
    const uint64_t limit = tiff_classic_limit_in_force();
    return limit == tiff_classic_limit ? (uint64_t{1} << 32) - 65536 : limit + limit / 16;
}

bool write_tiff(output_file &out, const picture &pic, const tiff_options &options, double frame_rate, std::string &why)
{
    tiff_pages pages;
    if (!tiff_available()) {
        why = why_no_tiff();
        return false;
    }
    if (!encode_pages(pic, options, pages, why))
        return false;
    tiff_writer w(out, 1, frame_rate, options.bigtiff ? tiff_layout::bigtiff : tiff_layout::classic);
    return w.add(pages, why) && w.finish(why);
}

} // namespace tool
