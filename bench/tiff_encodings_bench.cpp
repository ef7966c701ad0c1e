/*
 * Figures for choosing the tool's TIFF encoding, not a test: each
 * compression a reader might decode, written through libtiff on one thread
 * as a stack of pictures, for its size and its time.
 *   hix_tiff_encodings_bench FOLDER [FRAMES] [LEVEL]
 * writes FOLDER/KIND-ENCODING.tif for every kind of picture (a noisy 12-bit
 * gray frame at 16 bits, the same at 8 bits, 8-bit RGB, 16-bit colour as
 * three gray pages a frame) and every encoding (none, PackBits, LZW,
 * Deflate, and LZW and Deflate after horizontal differencing), FRAMES
 * pictures of 1280x800 each (default 40), Deflate at LEVEL (default 3, the
 * tool's), and prints a table of bytes a frame, the ratio to the samples
 * and milliseconds a frame (the median of three runs).  The files stay, to
 * be opened in other programs.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <tiffio.h>

namespace {

constexpr uint32_t width = 1280, height = 800;

uint32_t hash(uint32_t f, uint32_t y, uint32_t x, uint32_t c)
{
    uint32_t h = f * 0x9E3779B1u ^ y * 0x85EBCA77u ^ x * 0xC2B2AE3Du ^ c * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

/*
 * A camera's 12-bit picture: a dim, smooth scene (a gradient and a
 * brighter disc) under noise of about +-64 levels, the sum of two uniform
 * draws, so that the low bits are noise as a real sensor's are.
 */
uint16_t camera12(uint32_t f, uint32_t y, uint32_t x, uint32_t c)
{
    const int dx = static_cast<int>(x) - static_cast<int>(300 + 8 * f % 700), dy = static_cast<int>(y) - 400;
    int v = 200 + static_cast<int>(x + y) / 4 + 150 * static_cast<int>(c) + (dx * dx + dy * dy < 150 * 150 ? 1500 : 0);
    const uint32_t h = hash(f, y, x, c);
    v += static_cast<int>(h & 63) + static_cast<int>((h >> 8) & 63) - 63;
    return static_cast<uint16_t>(std::min(4095, std::max(0, v)));
}

struct kind {
    const char *name;
    int bits, samples, pages; /* pages a frame: 3 for 16-bit colour */
};

const kind kinds[] = {
    {"gray12-as-16bit", 16, 1, 1},
    {"gray12-as-8bit", 8, 1, 1},
    {"rgb24", 8, 3, 1},
    {"rgb48-composite", 16, 1, 3},
};

struct encoding {
    const char *name;
    uint16_t compression, predictor;
};

const encoding encodings[] = {
    {"none", COMPRESSION_NONE, PREDICTOR_NONE},
    {"packbits", COMPRESSION_PACKBITS, PREDICTOR_NONE},
    {"lzw", COMPRESSION_LZW, PREDICTOR_NONE},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE},
    {"lzw-predictor", COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"deflate-predictor", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
};

/* The page of frame f (page: its channel for a composite) of kind k. */
std::vector<uint8_t> page_of(const kind &k, uint32_t f, int page)
{
    std::vector<uint8_t> b(size_t{width} * height * static_cast<size_t>(k.samples * k.bits / 8));
    size_t at = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < k.samples; ++c) {
                const uint16_t v = camera12(f, y, x, static_cast<uint32_t>(k.samples == 3 ? c : page));
                if (k.bits == 16) {
                    std::memcpy(&b[at], &v, 2);
                    at += 2;
                } else {
                    b[at++] = static_cast<uint8_t>(v >> 4);
                }
            }
    return b;
}

/* Writes the stack; returns the seconds it took, or a negative number on failure. */
double write_stack(const std::string &path, const kind &k, const encoding &e, int level,
                   const std::vector<std::vector<uint8_t>> &pages)
{
    const auto start = std::chrono::steady_clock::now();
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return -1;
    const size_t row = size_t{width} * static_cast<size_t>(k.samples * k.bits / 8);
    const uint32_t rows_per_strip = static_cast<uint32_t>(std::max<size_t>(1, 256 * 1024 / row));
    bool ok = true;
    for (size_t i = 0; ok && i < pages.size(); ++i) {
        ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
             TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(k.samples)) &&
             TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(k.bits)) &&
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
             TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
             TIFFSetField(tif, TIFFTAG_COMPRESSION, e.compression);
        if (ok && e.compression == COMPRESSION_ADOBE_DEFLATE)
            ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, level);
        if (ok && e.predictor != PREDICTOR_NONE)
            ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, e.predictor);
        /* libtiff encodes in place: each strip from a copy. */
        std::vector<uint8_t> strip;
        for (uint32_t s = 0, top = 0; ok && top < height; ++s, top += rows_per_strip) {
            const uint32_t rows = std::min(rows_per_strip, height - top);
            strip.assign(pages[i].begin() + static_cast<std::ptrdiff_t>(top * row),
                         pages[i].begin() + static_cast<std::ptrdiff_t>((top + rows) * row));
            ok = TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
        }
        ok = ok && TIFFWriteDirectory(tif) == 1;
    }
    TIFFClose(tif);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? t : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: hix_tiff_encodings_bench FOLDER [FRAMES] [LEVEL]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const uint32_t frames = argc > 2 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[2]))) : 40;
    const int level = argc > 3 ? std::max(1, std::min(9, std::atoi(argv[3]))) : 3;
    mkdir(folder.c_str(), 0777);
    std::printf("%u frames of 1280x800 a file, Deflate at level %d, one thread, medians of 3 runs\n", frames, level);
    std::printf("%-16s %-18s %12s %7s %10s\n", "picture", "encoding", "bytes/frame", "ratio", "ms/frame");
    for (const kind &k : kinds) {
        std::vector<std::vector<uint8_t>> pages;
        for (uint32_t f = 0; f < frames; ++f)
            for (int p = 0; p < k.pages; ++p)
                pages.push_back(page_of(k, f, p));
        const double plain = static_cast<double>(pages[0].size()) * k.pages;
        for (const encoding &e : encodings) {
            const std::string path = folder + "/" + k.name + "-" + e.name + ".tif";
            std::vector<double> t;
            for (int r = 0; r < 3; ++r)
                t.push_back(write_stack(path, k, e, level, pages));
            std::sort(t.begin(), t.end());
            struct stat st;
            if (t[0] < 0 || stat(path.c_str(), &st) != 0) {
                std::fprintf(stderr, "%s: cannot write\n", path.c_str());
                return 1;
            }
            const double per_frame = static_cast<double>(st.st_size) / frames;
            std::printf("%-16s %-18s %12.0f %7.3f %10.2f\n", k.name, e.name, per_frame, per_frame / plain,
                        1000 * t[1] / frames);
        }
    }
    return 0;
}
