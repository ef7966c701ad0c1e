/*
 * Figures for the hix tool, not a test.
 *   hix_tool_bench write PATH [FRAMES]  writes a noisy 1280x800 12-bit movie (default 200 frames)
 *                                       to time `hix export -j N` on
 *   hix_tool_bench read PATH [ROUNDS]   times a full-depth read of each frame through the
 *                                       reader's interface against hix_read of the same frame,
 *                                       streaming through the movie and with the frame in the
 *                                       caches, after checking the first against the writer's
 *                                       samples
 *   hix_tool_bench stack HIX PATH [JOBS] [ROUNDS]
 *                                       times `HIX export PATH --depth 16 -j JOBS` (default:
 *                                       every core) as one --stack TIFF against the same frames
 *                                       as separate TIFF files, in turn, ROUNDS times (default 5),
 *                                       into a folder of its own beside PATH
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hix.h"
#include "movie_writer.h"
#include "reader/reader.h"

namespace mw = movie_writer;

namespace {

/* A gradient with noise of about +-128 levels: hard to compress, as camera noise is. */
uint16_t noisy(uint32_t f, int32_t row, int32_t x, int)
{
    uint32_t h = f * 0x9E3779B1u ^ static_cast<uint32_t>(row) * 0x85EBCA77u ^ static_cast<uint32_t>(x) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    int v = 1000 + x + row - 128 + static_cast<int>(h & 255);
    return static_cast<uint16_t>(std::min(4095, std::max(0, v)));
}

mw::params noisy_params(uint32_t frames)
{
    mw::params p(*mw::find_kind("gray12"));
    p.width = 1280;
    p.height = 800;
    p.frame_count = frames;
    return p;
}

int write_movie(const char *path, uint32_t frames)
{
    mw::params p = noisy_params(frames);
    if (!mw::write_file_streamed(path, p, noisy))
        return std::fprintf(stderr, "%s: write failed\n", path), 1;
    std::printf("wrote %s: %u noisy 1280x800 12-bit frames\n", path, frames);
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int time_reads(const char *path, int rounds)
{
    reader_status why;
    int error;
    hix_movie *m = reader_open(path, &why, &error);
    hix_movie *h = hix_open(path);
    if (!m || !h)
        return std::fprintf(stderr, "%s: %s\n", path, reader_status_text(why)), 1;
    reader_properties p;
    reader_describe(m, &p);
    std::vector<uint8_t> full(static_cast<size_t>(p.full_frame_bytes)),
        delivered(static_cast<size_t>(p.delivered_frame_bytes));
    uint8_t palette[768];
    const reader_form full_form = {READER_FULL_DEPTH, READER_KEEP_ORDER};
    if (reader_read_frame(m, 0, full_form, full.data(), full.size()) != READER_OK)
        return std::fprintf(stderr, "frame 0 cannot be read\n"), 1;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) {
            uint16_t v;
            std::memcpy(&v, &full[2 * (static_cast<size_t>(y) * p.width + x)], 2);
            if (v != noisy(0, y, x, 0))
                return std::fprintf(stderr, "frame 0 differs from the writer's samples at (%d, %d)\n", x, y), 1;
        }
    using clock = std::chrono::steady_clock;
    auto full_read = [&](int32_t i) {
        return reader_read_frame(m, i, full_form, full.data(), full.size()) == READER_OK;
    };
    auto host_read = [&](int32_t i) { return hix_seek(h, i) && hix_read(h, delivered.data(), palette); };
    auto timed = [&](bool full_depth, int32_t i, std::vector<double> &into) {
        auto a = clock::now();
        bool ok = full_depth ? full_read(i) : host_read(i);
        into.push_back(std::chrono::duration<double, std::micro>(clock::now() - a).count());
        return ok;
    };

    /*
     * Streaming: each round reads every frame with one reader, then every
     * frame with the other, the order swapped each round, so that neither
     * finds the frame it reads left in the processor's caches by the other.
     */
    std::vector<double> stream_full, stream_hix;
    for (int r = 0; r < rounds; ++r)
        for (int pass = 0; pass < 2; ++pass) {
            bool full_depth = (pass == 0) == (r % 2 == 0);
            for (int32_t i = 0; i < p.frame_count; ++i)
                if (!timed(full_depth, i, full_depth ? stream_full : stream_hix))
                    return std::fprintf(stderr, "frame %d cannot be read\n", i), 1;
        }
    /* Hot: a frame read over and over, the two readers in turn, both finding it in the caches. */
    std::vector<double> hot_full, hot_hix;
    for (int32_t i = 0; i < std::min(p.frame_count, 16); ++i) {
        if (!full_read(i) || !host_read(i))
            return 1;
        for (int k = 0; k < 4 * rounds; ++k)
            if (!timed(k % 2 == 0, i, k % 2 == 0 ? hot_full : hot_hix))
                return 1;
    }
    const double sf = median(stream_full), sh = median(stream_hix), hf = median(hot_full), hh = median(hot_hix);
    std::printf("%d x %d, %d-bit, medians a frame: full-depth read / hix_read\n", p.width, p.height, p.sample_bits);
    std::printf("  streaming through the movie: %7.1f us / %7.1f us = %.3f\n", sf, sh, sf / sh);
    std::printf("  a frame in the caches:       %7.1f us / %7.1f us = %.3f\n", hf, hh, hf / hh);
    hix_close(m);
    hix_close(h);
    return 0;
}

/* Wall-clock seconds of one shell command; negative when it fails. */
double seconds_of(const std::string &command)
{
    auto a = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

int time_stack(const char *hix, const char *path, int jobs, int rounds)
{
    const std::string folder = std::string(path) + ".stack-bench";
    const std::string q = "'" + folder + "'";
    if (std::system(("rm -rf " + q + " && mkdir " + q).c_str()) != 0)
        return std::fprintf(stderr, "%s: cannot be made\n", folder.c_str()), 1;
    const std::string common = "'" + std::string(hix) + "' export '" + path + "' --depth 16 --force -j " +
                               std::to_string(jobs) + " ";
    const std::string stack = common + "--stack -o " + q + "/stack.tif >/dev/null";
    const std::string files = common + "-o " + q + "/f%04d.tif >/dev/null";
    std::vector<double> stacked, separate;
    for (int r = 0; r < rounds; ++r)
        for (int pass = 0; pass < 2; ++pass) {
            /* Each first in turn, so that neither always finds the movie in the page cache first. */
            const bool as_stack = (pass == 0) == (r % 2 == 0);
            const double t = seconds_of(as_stack ? stack : files);
            if (t < 0)
                return std::fprintf(stderr, "export failed: %s\n", (as_stack ? stack : files).c_str()), 1;
            (as_stack ? stacked : separate).push_back(t);
        }
    std::system(("rm -rf " + q).c_str());
    const double a = median(stacked), b = median(separate);
    std::printf("hix export --depth 16 -j %d, medians of %d: --stack %.3f s, separate TIFF files %.3f s: %.2f times\n",
                jobs, rounds, a, b, a / b);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0)
        return write_movie(argv[2], argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 200);
    if (argc >= 3 && std::strcmp(argv[1], "read") == 0)
        return time_reads(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
    if (argc >= 4 && std::strcmp(argv[1], "stack") == 0) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        return time_stack(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : std::max(1, cores),
                          argc > 5 ? std::atoi(argv[5]) : 5);
    }
    std::fprintf(stderr,
                 "usage: hix_tool_bench write PATH [FRAMES] | read PATH [ROUNDS] | stack HIX PATH [JOBS] [ROUNDS]\n");
    return 2;
}
