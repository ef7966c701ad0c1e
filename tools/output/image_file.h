/* One picture to one file, PNG or TIFF as its name says, whole or not at all. */
#ifndef HIX_TOOL_IMAGE_FILE_H
#define HIX_TOOL_IMAGE_FILE_H

#include <cstdint>
#include <string>

#include "output/picture.h"
#include "output/tiff_out.h"

namespace tool {

/*
 * frame_rate (0 when unknown) goes into a TIFF's description; options.level
 * is PNG's compression level too.
 */
bool write_image_file(const std::string &name, const picture &pic, const tiff_options &options, double frame_rate,
                      bool force, std::string &why);

/* The same with the default options at this level. */
bool write_image_file(const std::string &name, const picture &pic, int level, double frame_rate, bool force,
                      std::string &why);

/*
 * The same file's bytes in memory, never named: a descriptor of a file in
 * memory holding size bytes (output_file::open_in_memory), or -1 with why.
 */
int encode_image_in_memory(bool tiff, const picture &pic, int level, double frame_rate, uint64_t &size,
                           std::string &why);

} // namespace tool

#endif
