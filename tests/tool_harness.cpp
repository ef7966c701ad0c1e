/*
 * Writes, reads back and compares the pictures and text that tests of a command-line tool depend
 * on. Sample functions such as noise compute a value from its position alone, so expected_image
 * can work out a frame again without keeping the movie. read_png and read_tiff bring files into
 * one common form, decoded, with rows top first and samples as numbers; same_image then compares
 * that form with the expectation, and file_holds joins the two steps for one path. Failures come
 * back as false or as an AssertionResult, so the calling test decides whether to go on.
 */
#include "tool_harness.h"

namespace tool_harness {

std::string slurp(const std::string &path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file, so a test
    // that compares two files should also check that one of them holds something.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mw::params sized(const mw::stored_kind &kind, int32_t width, int32_t height, uint32_t frames)
{
    mw::params p(kind);
    p.width = width;
    p.height = height;
    p.frame_count = frames;
    return p;
}

mw::params sized(const char *kind, int32_t width, int32_t height, uint32_t frames)
{
    // The result of find_kind is dereferenced at once, so kind must be a name in the writer's
    // catalogue.
    return sized(*mw::find_kind(kind), width, height, frames);
}

std::string quoted(const std::string &s)
{
    // Nothing inside s is escaped: a single quote in it would end the shell's quoting early, so
    // names passed here must hold none.
    return "'" + s + "'";
}

/* A hash of (frame, row, x, channel): samples that look like noise. */
uint16_t noise(uint32_t f, int32_t row, int32_t x, int c)
{
    // The casts to uint32_t come before the products, so a negative row or x and a product past 32
    // bits wrap in a defined way and the same position gives the same sample on each call.
    uint32_t h = f * 0x9E3779B1u ^ static_cast<uint32_t>(row) * 0x85EBCA77u ^ static_cast<uint32_t>(x) * 0xC2B2AE3Du ^
                 static_cast<uint32_t>(c) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return static_cast<uint16_t>(h);
}

/* The same within 12 bits, so that no sample saturates. */
uint16_t noise12(uint32_t f, int32_t row, int32_t x, int c)
{
    return static_cast<uint16_t>(noise(f, row, x, c) & 4095);
}

bool read_png(const std::string &path, decoded &img, bool honour_sbit)
{
    img = decoded();
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, from whichever call below failed, so this
    // branch has to release both the read structure and the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    const int type = png_get_color_type(png, info);
    // A palette or a picture with alpha gets -1 channels, which the return at the end turns into
    // false.
    img.channels = type == PNG_COLOR_TYPE_RGB ? 3 : type == PNG_COLOR_TYPE_GRAY ? 1 : -1;
    png_color_8p sig = nullptr;
    // For colour the red entry stands for the three channels; without the chunk, significant stays
    // 0 and sig is not used.
    img.significant = png_get_sBIT(png, info, &sig) ? (img.channels == 3 ? sig->red : sig->gray) : 0;
    if (honour_sbit && img.significant)
        png_set_shift(png, sig);
    // The shift asked for above takes effect on the rows only if it is set before this call, and
    // the bit depth and row size below are read after it.
    png_read_update_info(png, info);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    img.bits = png_get_bit_depth(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    std::vector<uint8_t> row(stride);
    for (uint32_t y = 0; y < img.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        // PNG stores 16-bit samples high byte first, so the bytes 0x12 0x34 become 0x1234; at 8
        // bits the step is one byte.
        for (size_t i = 0; i < stride; i += static_cast<size_t>(img.bits / 8))
            img.samples.push_back(img.bits == 16 ? static_cast<uint16_t>(row[i] << 8 | row[i + 1]) : row[i]);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    /* A decoder that honours sBIT is asked only of 16-bit files: the ones that carry it. */
    return img.channels > 0 && (!honour_sbit || img.bits == 16);
}

/* Every page of a TIFF; false when it cannot be read. */
bool read_tiff(const std::string &path, std::vector<decoded> &pages)
{
#if HIX_TOOL_TIFF
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return false;
    bool ok = true;
    do {
        decoded img;
        uint16_t spp = 0, bps = 0, photometric = 0, planar = 0;
        // Photometric has no default in libtiff and so must be present in the file; the Defaulted
        // calls accept a file that leaves out the tag's usual value.
        ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &img.width) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &img.height) &&
             TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp) &&
             TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps) &&
             TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) &&
             TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        // Scanlines are read below as interleaved samples, so separate planes are refused, as are
        // inverted gray and palettes.
        ok = ok && planar == PLANARCONFIG_CONTIG &&
             ((spp == 1 && photometric == PHOTOMETRIC_MINISBLACK) || (spp == 3 && photometric == PHOTOMETRIC_RGB));
        if (!ok)
            break;
        img.channels = spp;
        img.bits = bps;
        std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
        for (uint32_t y = 0; ok && y < img.height; ++y) {
            ok = TIFFReadScanline(tif, row.data(), y, 0) == 1;
            for (size_t i = 0; ok && i < row.size(); i += static_cast<size_t>(bps / 8)) {
                uint16_t v = row[i];
                if (bps == 16)
                    std::memcpy(&v, &row[i], 2); /* libtiff gives samples in host order */
                img.samples.push_back(v);
            }
        }
        // A page whose scanline failed is still added, and ok then ends the loop; pages is
        // meaningful only when the result is true.
        pages.push_back(std::move(img));
    } while (ok && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return ok;
#else
    (void)path;
    (void)pages;
    return false;
#endif
}

bool read_image(const std::string &path, decoded &img)
{
    // A size above 4 keeps both size() - 4 and size() - 5 from wrapping below zero; "a.tif", 5
    // long, passes.
    if (path.size() > 4 &&
        (path.compare(path.size() - 4, 4, ".tif") == 0 || path.compare(path.size() - 5, 5, ".tiff") == 0)) {
        std::vector<decoded> pages;
        // A TIFF of several pages is refused here, so a stack or a colour frame split into planes
        // has to be read with read_tiff.
        if (!read_tiff(path, pages) || pages.size() != 1)
            return false;
        img = pages[0];
        return true;
    }
    return read_png(path, img);
}

/*
 * What an exported frame must hold, from the writer's samples and the
 * format's rules alone: at depth 16 the stored samples; at depth 8 what the
 * library delivers, three-sample raw mosaics (delivered unreduced) by their
 * high byte; colour turned from the stored order to red, green, blue.
 */
decoded expected_image(const mw::params &p, uint32_t f, int depth, bool stored_bgr, const mw::sample_fn &sample)
{
    decoded img;
    img.width = static_cast<uint32_t>(p.width);
    img.height = static_cast<uint32_t>(p.height);
    img.channels = mw::samples_per_pixel(p.bit_count);
    img.bits = depth;
    const bool reduced = p.bit_count == 16 || (p.bit_count == 48 && p.compression == 0);
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < img.channels; ++c) {
                const int from = img.channels == 3 && stored_bgr ? 2 - c : c;
                const uint16_t v = sample(f, y, x, from);
                uint16_t out = v;
                // At depth 8 one of three rules applies: a one-byte sample is cut to its low byte,
                // a reduced kind goes through the reference's reduce, and the rest keep the high
                // byte, so 0xABCD becomes 0xAB.
                if (depth == 8)
                    out = mw::sample_bytes(p.bit_count) == 1 ? static_cast<uint8_t>(v)
                          : reduced                          ? ref::reduce(v, ref::pixel_bits(p))
                                                             : static_cast<uint16_t>(v >> 8);
                img.samples.push_back(out);
            }
    return img;
}

/* The same image, compared sample by sample; says where they first differ. */
::testing::AssertionResult same_image(const decoded &got, const decoded &want)
{
    // The shape is compared first because the loop below indexes got by want's length.
    if (got.width != want.width || got.height != want.height || got.channels != want.channels || got.bits != want.bits)
        return ::testing::AssertionFailure()
               << "got " << got.width << "x" << got.height << ", " << got.channels << " channels of " << got.bits
               << " bits; want " << want.width << "x" << want.height << ", " << want.channels << " of " << want.bits;
    for (size_t i = 0; i < want.samples.size(); ++i)
        if (got.samples[i] != want.samples[i])
            return ::testing::AssertionFailure()
                   << "sample " << i << " (pixel " << i / static_cast<size_t>(want.channels) << ") is "
                   << got.samples[i] << ", want " << want.samples[i];
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult file_holds(const std::string &path, const decoded &want)
{
    decoded got;
    if (!read_image(path, got))
        return ::testing::AssertionFailure() << path << " cannot be read";
    return same_image(got, want) << " in " << path;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

decoded composite(const std::vector<decoded> &pages, size_t first)
{
    // The copy supplies width, height and bits; at() throws when fewer than three pages follow
    // first.
    decoded img = pages.at(first);
    img.channels = 3;
    img.samples.clear();
    for (size_t i = 0; i < pages[first].samples.size(); ++i)
        for (size_t c = 0; c < 3; ++c)
            img.samples.push_back(pages.at(first + c).samples.at(i));
    return img;
}

bool read_until_closed(int fd, std::string &out, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[4096];
    for (;;) {
        // Time left is worked out anew on each turn, so signals and small reads cannot stretch the
        // total wait; less than one millisecond counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return false;
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace tool_harness
