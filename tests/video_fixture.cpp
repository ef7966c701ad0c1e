/*
 * Movies for the browser tests of video export (make video-test):
 *   hix_video_fixture KIND WxH FRAMES MOVIE.cine
 * writes a movie whose colour changes slowly across the frame, as light
 * does, while a bright bar with sharp edges sweeps across it and the level
 * rises from frame to frame: what 4:2:0 video holds well, unlike the
 * saturated per-pixel colour of `hix sample`'s gradients.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "movie_writer.h"

namespace mw = movie_writer;

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: hix_video_fixture KIND WxH FRAMES MOVIE.cine\n");
        return 2;
    }
    const mw::stored_kind *kind = mw::find_kind(argv[1]);
    int width = 0, height = 0;
    if (!kind || std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        std::fprintf(stderr, "hix_video_fixture: bad kind or size\n");
        return 2;
    }
    mw::params p(*kind);
    p.width = width;
    p.height = height;
    p.frame_count = static_cast<uint32_t>(std::atoi(argv[3]));
    p.frame_rate = 1000;
    const bool wide = mw::sample_bytes(p.bit_count) == 2;
    const mw::sample_fn sample = [&](uint32_t f, int32_t row, int32_t x, int c) {
        int v = 400 + 2400 * x / width + 1200 * row / height + 40 * static_cast<int>(f) + 300 * c;
        const int at = (x - 3 * static_cast<int>(f)) % 40;
        if (at >= 0 && at < 8)
            v += 1400;
        v = std::min(4095, std::max(0, v));
        return static_cast<uint16_t>(wide ? v : v >> 4);
    };
    if (!mw::write_file(argv[4], mw::build(p, sample))) {
        std::perror(argv[4]);
        return 1;
    }
    return 0;
}
