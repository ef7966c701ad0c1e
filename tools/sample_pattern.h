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

/* How the pattern looks: as bright as the samples allow, or dim and noisy as a real camera's frames often are. */
struct pattern_look {
    int dim_percent = 100; /* the brightest level, as a percentage of the samples' top */
    int noise = 0;         /* the noise's standard deviation, in stored levels */
};

/*
 * The pattern scaled to dim_percent of the top, on a black level of three
 * times the noise (so that little noise is cut off at 0), with noise added:
 * a deterministic draw from (f, y, x, c), near Gaussian, clamped to the
 * samples' range.
 */
uint16_t pattern_sample(const movie_writer::params &p, int bits, uint32_t f, int32_t y, int32_t x, int c,
                        const pattern_look &look);

} // namespace tool

#endif
