/*
 * What a reader must deliver for a movie the writer wrote, worked out from
 * the format's rules and the writer's parameters alone: the pixel format
 * table, the reduction by significant bits, and whole frames in every form
 * a frame can be read in.  Free of GoogleTest, so the benchmark and the Windows host
 * test use it as the tests do.
 */
#ifndef HIX_FRAME_REFERENCE_H
#define HIX_FRAME_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "movie_writer.h"

namespace frame_reference {

namespace mw = movie_writer;

/* pixel_bits for a movie written from p: significant bits per stored pixel. */
int32_t pixel_bits(const mw::params &p);

/* Significant bits of one stored sample: 8, 10, 12, 14 or 16. */
int32_t sample_bits(const mw::params &p);

/* The delivered byte for a 16-bit sample v of a movie with this pixel_bits. */
uint8_t reduce(uint16_t v, int32_t pixel_bits);

/* Bytes of one delivered frame and of one full-depth frame; 0 without pixels. */
size_t delivered_frame_bytes(const mw::params &p);
size_t full_frame_bytes(const mw::params &p);

/* The depths a frame can be read at, as the reader's forms name them. */
enum class depth {
    delivered, /* as hix_read delivers it */
    full,      /* the stored samples, 16-bit ones in host byte order */
    eight,     /* every sample as 8 bits: 16-bit ones reduced by their significant bits */
    sixteen    /* every sample as 16 bits in host byte order, 8-bit ones keeping their values */
};

/* Bytes of one frame at depth d; 0 without pixels. */
size_t frame_bytes(const mw::params &p, depth d);

/*
 * Frame f at depth d, rows top first, no gaps; with rgb the first and
 * third samples of every three-sample pixel exchanged (red first).
 */
std::vector<uint8_t> frame_in_form(const mw::params &p, uint32_t f, depth d, bool rgb,
                                   const mw::sample_fn &sample = mw::default_sample);

/* Frame f as hix_read delivers it: rows top first, no gaps. */
std::vector<uint8_t> delivered_frame(const mw::params &p, uint32_t f, const mw::sample_fn &sample = mw::default_sample);

/* Frame f at full depth: the stored samples, 16-bit ones in host byte order, rows top first. */
std::vector<uint8_t> full_frame(const mw::params &p, uint32_t f, const mw::sample_fn &sample = mw::default_sample);

} // namespace frame_reference

#endif
