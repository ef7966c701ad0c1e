/*
 * Figures for `hix export` to video, not a test.
 *   hix_video_bench speed HIX FOLDER [FRAMES] [ROUNDS]
 *       writes FOLDER/clip.cine, FRAMES (default 1000) frames of 1280x800
 *       12-bit gray (a slope, a disc that crosses it and camera-like noise),
 *       then in turn, ROUNDS times (default 3): `HIX export clip.cine -o
 *       FOLDER/hix.mp4`, and the same encoder pipeline fed the same frames
 *       already in memory, as I420, from this process.  Prints each time,
 *       the medians and their ratio.
 *   hix_video_bench memory HIX FOLDER
 *       the largest resident memory of `HIX export` (levels full and auto,
 *       MP4 and WebM) of a 1,000-frame and a 100,000-frame clip of 64x48
 *       12-bit frames, and of 1280x800 frames, 100 and 1,000 of them;
 *       this process holds no frames, so its children's figures are theirs.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "movie_writer.h"
#include "output/video_out.h"

namespace mw = movie_writer;

namespace {

uint16_t picture(uint32_t f, int32_t row, int32_t x, int32_t w, int32_t h)
{
    uint32_t n = f * 0x9E3779B1u ^ static_cast<uint32_t>(row) * 0x85EBCA77u ^ static_cast<uint32_t>(x) * 0xC2B2AE3Du;
    n ^= n >> 15;
    n *= 0x2C1B3C6Du;
    n ^= n >> 12;
    const int cx = static_cast<int>((f * 7) % static_cast<uint32_t>(w)), cy = h / 2, r = h / 6;
    int v = 600 + 2000 * x / w + 800 * row / h + static_cast<int>(n % 48) - 24;
    if ((x - cx) * (x - cx) + (row - cy) * (row - cy) < r * r)
        v += 1200;
    return static_cast<uint16_t>(std::min(4095, std::max(0, v)));
}

bool write_clip(const std::string &path, int32_t w, int32_t h, uint32_t frames)
{
    mw::params p(*mw::find_kind("gray12"));
    p.width = w;
    p.height = h;
    p.frame_count = frames;
    p.frame_rate = 10000;
    const mw::sample_fn s = [&](uint32_t fr, int32_t row, int32_t x, int) { return picture(fr, row, x, w, h); };
    if (!mw::write_file_streamed(path, p, s))
        return std::perror(path.c_str()), false;
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* Runs argv, waits, and gives its wall time and largest resident memory in KiB; false when it failed. */
bool run(const std::vector<std::string> &args, double &wall, long &max_rss_kib)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        return false;
    wall = seconds_since(t0);
    max_rss_kib = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int speed(const std::string &hix, const std::string &folder, uint32_t frames, int rounds)
{
    const int32_t w = 1280, h = 800;
    const std::string clip = folder + "/clip.cine";
    if (!write_clip(clip, w, h, frames))
        return 1;
    /* The frames as hix makes them at full levels (the 12 bits down to 8), then as I420, all in memory. */
    tool::video_settings s;
    s.kind = tool::video_kind::mp4;
    s.width = w;
    s.height = h;
    s.channels = 1;
    std::vector<std::vector<uint8_t>> i420;
    std::vector<uint8_t> gray(size_t{w} * h);
    for (uint32_t f = 0; f < frames; ++f) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                gray[size_t{static_cast<uint32_t>(y)} * w + x] = static_cast<uint8_t>(picture(f, y, x, w, h) >> 4);
        i420.push_back(tool::video_writer::to_i420(s, gray.data()));
    }
    std::printf("%u frames of %dx%d 12-bit to H.264 in MP4 at the default quality, %d rounds in turn\n", frames, w, h,
                rounds);
    std::vector<double> from_file, from_memory;
    for (int r = 0; r < rounds; ++r) {
        double wall = 0;
        long rss = 0;
        if (!run({hix, "export", clip, "-o", folder + "/hix.mp4", "--force"}, wall, rss) || !(rss > 0))
            return std::fprintf(stderr, "hix export failed\n"), 1;
        from_file.push_back(wall);
        const auto t0 = std::chrono::steady_clock::now();
        tool::video_writer v;
        std::string why;
        bool ok = v.open(folder + "/memory.mp4", s, true, why);
        for (uint32_t f = 0; ok && f < frames; ++f)
            ok = v.add_i420(i420[f].data(), why);
        ok = ok && v.finish(why);
        if (!ok)
            return std::fprintf(stderr, "the pipeline from memory failed: %s\n", why.c_str()), 1;
        from_memory.push_back(seconds_since(t0));
        /* No memory figure here: a child forked from this process, which holds every frame, counts them too. */
        std::printf("  round %d: hix export %.2f s (%.1f frames/s); from memory %.2f s (%.1f frames/s)\n", r + 1,
                    from_file.back(), frames / from_file.back(), from_memory.back(), frames / from_memory.back());
        std::fflush(stdout);
    }
    std::printf("median: hix export %.2f s, from memory %.2f s: ratio %.3f (the goal: at most 1.2)\n",
                median(from_file), median(from_memory), median(from_file) / median(from_memory));
    return 0;
}

int memory(const std::string &hix, const std::string &folder)
{
    struct clip {
        int32_t w, h;
        uint32_t frames;
    };
    const clip clips[] = {{64, 48, 1000}, {64, 48, 100000}, {1280, 800, 100}, {1280, 800, 1000}};
    std::printf("largest resident memory of hix export\n");
    for (const clip &c : clips) {
        const std::string path = folder + "/m" + std::to_string(c.frames) + ".cine";
        if (!write_clip(path, c.w, c.h, c.frames))
            return 1;
        for (const char *ending : {".mp4", ".webm"})
            for (const char *levels : {"full", "auto"}) {
                double wall = 0;
                long rss = 0;
                if (!run({hix, "export", path, "-o", folder + "/m" + ending, "--force", "--levels", levels}, wall, rss))
                    return std::fprintf(stderr, "hix export failed\n"), 1;
                std::printf("  %4dx%-3d %6u frames, %-5s levels %-4s: %6.1f MiB at most, %.1f s\n", c.w, c.h, c.frames,
                            ending, levels, rss / 1024.0, wall);
                std::fflush(stdout);
            }
        std::remove(path.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "speed") == 0)
        return speed(argv[2], argv[3], argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 1000,
                     argc > 5 ? std::atoi(argv[5]) : 3);
    if (argc >= 4 && std::strcmp(argv[1], "memory") == 0)
        return memory(argv[2], argv[3]);
    std::fprintf(stderr, "usage: hix_video_bench speed HIX FOLDER [FRAMES] [ROUNDS]\n"
                         "       hix_video_bench memory HIX FOLDER\n");
    return 2;
}
