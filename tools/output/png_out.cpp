#include "png_out.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace tool {

namespace {
/* libpng's output, gathered into large writes; the first failure is kept with its reason. */
struct png_sink {
    output_file *out;
    std::vector<uint8_t> buffer;
    std::string failure;
    std::string error_message;

    bool flush()
    {
        if (buffer.empty() || !failure.empty())
            return failure.empty();
        bool ok = out->write(buffer.data(), buffer.size(), failure);
        buffer.clear();
        return ok;
    }
};

void on_error(png_structp png, png_const_charp message)
{
    static_cast<png_sink *>(png_get_error_ptr(png))->error_message = message;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t size)
{
    auto *sink = static_cast<png_sink *>(png_get_io_ptr(png));
    if (sink->buffer.size() + size > sink->buffer.capacity() && !sink->flush())
        png_error(png, "write failed");
    if (size >= sink->buffer.capacity()) {
        if (!sink->out->write(data, size, sink->failure))
            png_error(png, "write failed");
        return;
    }
    sink->buffer.insert(sink->buffer.end(), data, data + size);
}

void on_flush(png_structp) {}

/*
 * One row of 16-bit samples with s significant bits as PNG has them: scaled
 * to the full 16 bits by repeating their bits from the top (s = 12: 4095 is
 * 65535), big-endian.  A decoder that honours sBIT shifts them back to the
 * stored values; one that does not sees the full range.  A value above
 * 2^s - 1, which only an odd or damaged movie holds, becomes 65535.
 */
void scale_row(const uint8_t *samples, size_t count, int s, uint8_t *out)
{
    const unsigned top = (1u << s) - 1;
    for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, samples + 2 * i, 2);
        unsigned wide = v > top ? 0xFFFFu : s >= 16 ? v : (v << (16 - s) | v >> (2 * s - 16)) & 0xFFFFu;
        out[2 * i] = static_cast<uint8_t>(wide >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(wide);
    }
}
} // namespace

bool write_png(output_file &out, const picture &pic, int level, std::string &why)
{
    png_sink sink;
    sink.out = &out;
    sink.buffer.reserve(1 << 16);
    std::vector<uint8_t> row; /* before setjmp: a longjmp skips no destructor */
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        why = "out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        why = !sink.failure.empty()        ? sink.failure
              : sink.error_message.empty() ? "cannot write PNG"
                                           : sink.error_message;
        return false;
    }
    png_set_write_fn(png, &sink, on_write, on_flush);
    png_set_IHDR(png, info, pic.width, pic.height, pic.bits,
                 pic.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    if (level == 0)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE); /* nothing to compress for */
    if (pic.bits == 16) {
        png_color_8 sig = {};
        sig.red = sig.green = sig.blue = sig.gray = static_cast<png_byte>(pic.significant_bits);
        png_set_sBIT(png, info, &sig);
    }
    png_write_info(png, info);
    const size_t stride = pic.row_bytes();
    row.resize(pic.bits == 16 ? stride : 0);
    for (uint32_t y = 0; y < pic.height; ++y) {
        const uint8_t *samples = pic.samples.data() + y * stride;
        if (pic.bits == 16) {
            scale_row(samples, stride / 2, pic.significant_bits, row.data());
            samples = row.data();
        }
        png_write_row(png, const_cast<png_bytep>(samples));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    if (!sink.flush()) {
        why = sink.failure;
        return false;
    }
    return true;
}

} // namespace tool
