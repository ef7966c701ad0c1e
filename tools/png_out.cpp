/*
 * Encodes one picture as PNG through libpng, whose output passes through on_write into a 64 KiB
 * buffer and from there to the output_file. Errors leave libpng by longjmp and land at the setjmp
 * in write_png, which frees the structures and picks the most specific reason. The bytes still
 * buffered when libpng is done need a last flush, and the caller still has to commit the file.
 */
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

    // After a failure nothing more is written and each call returns false. clear() keeps the
    // vector's capacity, on which on_write bases its limits.
    bool flush()
    {
        if (buffer.empty() || !failure.empty())
            return failure.empty();
        bool ok = out->write(buffer.data(), buffer.size(), failure);
        buffer.clear();
        return ok;
    }
};

// libpng requires that its error handler not return, so this stores the message for write_png and
// jumps.
void on_error(png_structp png, png_const_charp message)
{
    static_cast<png_sink *>(png_get_error_ptr(png))->error_message = message;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t size)
{
    auto *sink = static_cast<png_sink *>(png_get_io_ptr(png));
    // With 60000 bytes held and 8192 arriving, 68192 exceeds 65536, so the buffer is emptied first
    // and the insert below never reallocates.
    if (sink->buffer.size() + size > sink->buffer.capacity() && !sink->flush())
        png_error(png, "write failed");
    // A block this large goes straight out. Order is kept, since anything buffered before it was
    // flushed just above.
    if (size >= sink->buffer.capacity()) {
        if (!sink->out->write(data, size, sink->failure))
            png_error(png, "write failed");
        return;
    }
    sink->buffer.insert(sink->buffer.end(), data, data + size);
}

void on_flush(png_structp) {}

bool host_is_little_endian()
{
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}
} // namespace

bool write_png(output_file &out, const picture &pic, int level, std::string &why)
{
    png_sink sink;
    sink.out = &out;
    sink.buffer.reserve(1 << 16);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        why = "out of memory";
        return false;
    }
    // png and info get their values before setjmp and are not reassigned before a jump, so they
    // can be freed here. A failed write also sets the message "write failed", hence the system's
    // reason is tried first.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        why = !sink.failure.empty() ? sink.failure : sink.error_message.empty() ? "cannot write PNG" : sink.error_message;
        return false;
    }
    png_set_write_fn(png, &sink, on_write, on_flush);
    png_set_IHDR(png, info, pic.width, pic.height, pic.bits, pic.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    if (level == 0)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE); /* nothing to compress for */
    if (pic.bits == 16) {
        png_color_8 sig = {};
        // libpng uses gray or the three colours depending on the colour type, so all four are
        // filled.
        sig.red = sig.green = sig.blue = sig.gray = static_cast<png_byte>(pic.significant_bits);
        png_set_sBIT(png, info, &sig);
    }
    png_write_info(png, info);
    if (pic.bits == 16 && host_is_little_endian())
        png_set_swap(png); /* samples in host order; PNG stores them big-endian */
    const size_t stride = pic.row_bytes();
    for (uint32_t y = 0; y < pic.height; ++y)
        png_write_row(png, const_cast<png_bytep>(pic.samples.data() + y * stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // libpng is finished by now, so a failure here is returned directly and not by a jump.
    if (!sink.flush()) {
        why = sink.failure;
        return false;
    }
    return true;
}

} // namespace tool
