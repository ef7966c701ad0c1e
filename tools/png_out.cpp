#include "png_out.h"

#include <png.h>

#include <csetjmp>

namespace tool {

namespace {
struct png_error_state {
    std::string message;
};

void on_error(png_structp png, png_const_charp message)
{
    auto *state = static_cast<png_error_state *>(png_get_error_ptr(png));
    state->message = message;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

int color_type(png_kind k)
{
    return k == png_kind::gray8 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
}

size_t bytes_per_pixel(png_kind k)
{
    return k == png_kind::gray8 ? 1 : k == png_kind::rgb8 ? 3 : 6;
}
} // namespace

bool write_png(std::FILE *out, const image &img, std::string &error)
{
    png_error_state state;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    const size_t stride = img.width * bytes_per_pixel(img.kind);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = state.message.empty() ? "cannot write PNG" : state.message;
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, img.width, img.height, img.kind == png_kind::rgb16 ? 16 : 8, color_type(img.kind),
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (uint32_t y = 0; y < img.height; ++y)
        png_write_row(png, const_cast<png_bytep>(img.bytes.data() + y * stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace tool
