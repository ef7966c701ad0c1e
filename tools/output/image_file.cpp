/*
 * Writes one picture as TIFF or PNG, either to a named file or into memory. Both paths open an
 * output_file, let the encoder write into it, and finish with commit or take_memory; each step
 * runs only if the one before succeeded, and a failure leaves its reason in why.
 */
#include "image_file.h"

#include "output/output_file.h"
#include "output/png_out.h"
#include "output/tiff_out.h"

namespace tool {

bool write_image_file(const std::string &name, const picture &pic, const tiff_options &options, double frame_rate,
                      bool force, std::string &why)
{
    output_file out;
    if (!out.open(name, force, why))
        return false;
    // The name alone decides the format: whatever is_tiff_name does not accept is written as PNG,
    // which uses only the level from options.
    bool ok = is_tiff_name(name) ? write_tiff(out, pic, options, frame_rate, why)
                                 : write_png(out, pic, options.level, why);
    return ok && out.commit(why);
}

bool write_image_file(const std::string &name, const picture &pic, int level, double frame_rate, bool force,
                      std::string &why)
{
    // Everything but the level keeps the defaults of tiff_options.
    tiff_options options;
    options.level = level;
    return write_image_file(name, pic, options, frame_rate, force, why);
}

int encode_image_in_memory(bool tiff, const picture &pic, int level, double frame_rate, uint64_t &size,
                           std::string &why)
{
    output_file out;
    if (!out.open_in_memory(why))
        return -1;
    tiff_options options;
    options.level = level;
    if (!(tiff ? write_tiff(out, pic, options, frame_rate, why) : write_png(out, pic, level, why)))
        return -1;
    return out.take_memory(size, why);
}

} // namespace tool
