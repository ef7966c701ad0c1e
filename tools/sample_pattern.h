/* The moving pattern `hix sample` writes. */
#ifndef HIX_TOOL_SAMPLE_PATTERN_H
#define HIX_TOOL_SAMPLE_PATTERN_H

#include <cstdint>

#include "movie_writer.h"

namespace tool {

/* Significant bits of one sample of this kind, as the reader counts them. */
int kind_sample_bits(const movie_writer::stored_kind &kind);

/*
 * Sample c of pixel (x, y) of frame f, using all of bits: a gradient for
 * each channel and a bright disc that crosses the frame as it plays.
 */
uint16_t pattern_sample(const movie_writer::params &p, int bits, uint32_t f, int32_t y, int32_t x, int c);

} // namespace tool

#endif
