/*
 * What each form costs through reader_read_frame, against the best that
 * form allows on this machine in the same run: the frame read at full depth
 * into a kept buffer, then one pass of the fastest kernel this processor
 * runs (the fused step where there is one) into the caller's buffer.  A
 * form that needs no conversion is timed against the full-depth read into
 * its own buffer.
 *
 * For each kind a movie of noisy 1280x800 frames is written and left in the
 * page cache; each round times a burst of 4 frames by each contender, in an
 * order shuffled every round, cycling through the movie's 8 frames.  The
 * table gives the median time a frame over all rounds and the ratio of the
 * medians.  Before any timing, every form of frame 0 is checked against
 * what the writer's parameters say it must be.
 *
 * Then each pass alone, with each kernel this processor runs.
 *
 *   hix_form_bench [--cpu N] [--rounds N] [--only KIND|passes]
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "frame_reference.h"
#include "hix.h"
#include "movie_writer.h"
#include "reader/reader.h"
#include "reader/sample_convert.h"

namespace mw = movie_writer;
namespace ref = frame_reference;

namespace {

const int32_t width = 1280, height = 800;
const uint32_t frames = 8, burst = 4;

/* Noise over a slope, within the kind's significant bits. */
uint16_t noisy(uint32_t f, int32_t row, int32_t x, int channel, int bits)
{
    uint32_t h = f * 0x9E3779B1u ^ static_cast<uint32_t>(row) * 0x85EBCA77u ^ static_cast<uint32_t>(x) * 0xC2B2AE3Du ^
                 static_cast<uint32_t>(channel) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    const uint32_t top = (1u << bits) - 1;
    return static_cast<uint16_t>((static_cast<uint32_t>(x + row) * (top / 2048 + 1) + (h & 255)) & top);
}

struct form_case {
    const char *name;
    reader_form form;
    ref::depth depth;
};

const form_case forms[] = {
    {"as delivered", {READER_AS_DELIVERED, READER_KEEP_ORDER}, ref::depth::delivered},
    {"as delivered, RGB", {READER_AS_DELIVERED, READER_RGB}, ref::depth::delivered},
    {"full", {READER_FULL_DEPTH, READER_KEEP_ORDER}, ref::depth::full},
    {"full, RGB", {READER_FULL_DEPTH, READER_RGB}, ref::depth::full},
    {"8", {READER_DEPTH_8, READER_KEEP_ORDER}, ref::depth::eight},
    {"8, RGB", {READER_DEPTH_8, READER_RGB}, ref::depth::eight},
    {"16", {READER_DEPTH_16, READER_KEEP_ORDER}, ref::depth::sixteen},
    {"16, RGB", {READER_DEPTH_16, READER_RGB}, ref::depth::sixteen},
};

/* The one pass that turns a full-depth frame into form, as its own step; SAMPLE_COPY when none is needed. */
sample_step pass_for(const reader_properties &p, reader_form form, int *shift)
{
    const bool wide = p.sample_bytes == 2;
    const bool reduce = wide && (form.depth == READER_DEPTH_8 ||
                                 (form.depth == READER_AS_DELIVERED && p.out_pixel_bytes == p.samples));
    const bool widen = !wide && form.depth == READER_DEPTH_16;
    const bool exchange = form.order == READER_RGB && p.order == READER_STORED_BGR;
    *shift = p.sample_bits - 8;
    if (reduce)
        return exchange ? SAMPLE_REDUCE_EXCHANGE : SAMPLE_REDUCE;
    if (widen)
        return exchange ? SAMPLE_WIDEN_EXCHANGE : SAMPLE_WIDEN;
    if (exchange)
        return wide ? SAMPLE_EXCHANGE_16 : SAMPLE_EXCHANGE_8;
    return SAMPLE_COPY;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int run_kind(const char *kind_name, int rounds, std::mt19937 &rng)
{
    const mw::stored_kind *kind = mw::find_kind(kind_name);
    if (!kind)
        return std::fprintf(stderr, "no kind %s\n", kind_name), 1;
    mw::params p(*kind);
    p.width = width;
    p.height = height;
    p.frame_count = frames;
    const int bits = ref::sample_bits(p);
    const mw::sample_fn sample = [bits](uint32_t f, int32_t row, int32_t x, int c) {
        return noisy(f, row, x, c, bits);
    };
    char path[] = "/tmp/hix-form-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return std::perror("mkstemp"), 1;
    close(fd);
    if (!mw::write_file(path, mw::build(p, sample)))
        return std::fprintf(stderr, "%s: cannot be written\n", path), 1;
    reader_status why;
    hix_movie *direct = reader_open(path, &why, nullptr);
    hix_movie *full = reader_open(path, &why, nullptr);
    unlink(path);
    if (!direct || !full)
        return std::fprintf(stderr, "%s: %s\n", path, reader_status_text(why)), 1;
    reader_properties props;
    reader_describe(direct, &props);
    const sample_kernel kernel = sample_kernel_for_this_processor();
    const reader_form full_form = {READER_FULL_DEPTH, READER_KEEP_ORDER};
    std::vector<uint8_t> kept(static_cast<size_t>(props.full_frame_bytes));

    std::printf("\n%s, %dx%d, %d-bit samples, kernel %s\n", kind_name, width, height, bits, sample_kernel_name(kernel));
    std::printf("  %-18s %-24s %10s %14s %7s\n", "form", "pass", "read_frame", "full + pass", "ratio");
    int failures = 0;
    for (const form_case &fc : forms) {
        const size_t bytes = static_cast<size_t>(reader_frame_bytes(direct, fc.form));
        std::vector<uint8_t> out(bytes), baseline_out(bytes);
        int shift = 0;
        const sample_step step = pass_for(props, fc.form, &shift);
        const size_t count = static_cast<size_t>(props.full_frame_bytes) / static_cast<size_t>(props.sample_bytes);
        auto read_direct = [&](int32_t i) {
            return reader_read_frame(direct, i, fc.form, out.data(), out.size()) == READER_OK;
        };
        auto read_best = [&](int32_t i) {
            if (step == SAMPLE_COPY)
                return reader_read_frame(full, i, full_form, baseline_out.data(), baseline_out.size()) == READER_OK;
            if (reader_read_frame(full, i, full_form, kept.data(), kept.size()) != READER_OK)
                return false;
            convert_samples(kernel, step, kept.data(), baseline_out.data(), count, shift);
            return true;
        };
        /* Both contenders must give the form's bytes before either is timed. */
        const bool rgb = fc.form.order == READER_RGB;
        const std::vector<uint8_t> want = ref::frame_in_form(p, 0, fc.depth, rgb, sample);
        if (!read_direct(0) || !read_best(0) || out != want || baseline_out != want) {
            std::fprintf(stderr, "%s, form %s: frame 0 differs from what it must be\n", kind_name, fc.name);
            ++failures;
            continue;
        }
        std::vector<double> direct_us, best_us;
        uint32_t next = 0;
        for (int r = 0; r < rounds; ++r) {
            const bool direct_first = rng() & 1;
            for (int k = 0; k < 2; ++k) {
                const bool is_direct = (k == 0) == direct_first;
                auto start = std::chrono::steady_clock::now();
                for (uint32_t b = 0; b < burst; ++b) {
                    const int32_t i = static_cast<int32_t>((next + b) % frames);
                    if (!(is_direct ? read_direct(i) : read_best(i)))
                        return std::fprintf(stderr, "%s: frame %d cannot be read\n", kind_name, i), 1;
                }
                double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
                (is_direct ? direct_us : best_us).push_back(us / burst);
            }
            next = (next + burst) % frames;
        }
        const double d = median(direct_us), b = median(best_us);
        static const char *const pass_names[] = {"none",        "reduce",          "widen",         "exchange 8",
                                                 "exchange 16", "reduce+exchange", "widen+exchange"};
        std::printf("  %-18s %-24s %8.0f us %11.0f us %7.2f\n", fc.name, pass_names[step], d, b, d / b);
    }
    hix_close(direct);
    hix_close(full);
    return failures ? 1 : 0;
}

/*
 * Each step's pass alone over a frame of 1280x800 three-sample pixels held
 * in the caches' reach, with every kernel this processor runs: whether the
 * kernel the reader chooses is the fastest here.
 */
void time_kernels(int rounds)
{
    const size_t count = size_t{width} * height * 3;
    std::vector<uint8_t> in(2 * count), out(2 * count);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    static const char *const pass_names[] = {"copy",        "reduce",          "widen",         "exchange 8",
                                             "exchange 16", "reduce+exchange", "widen+exchange"};
    const sample_kernel best = sample_kernel_for_this_processor();
    std::printf("\nEach pass alone over %dx%d three-sample pixels, median time a frame\n  %-16s", width, height,
                "pass");
    for (int k = SAMPLE_KERNEL_PORTABLE; k <= best; ++k)
        std::printf(" %10s", sample_kernel_name(static_cast<sample_kernel>(k)));
    std::printf("\n");
    for (int s = SAMPLE_REDUCE; s <= SAMPLE_WIDEN_EXCHANGE; ++s) {
        std::printf("  %-16s", pass_names[s]);
        for (int k = SAMPLE_KERNEL_PORTABLE; k <= best; ++k) {
            std::vector<double> us;
            for (int r = 0; r < rounds; ++r) {
                auto start = std::chrono::steady_clock::now();
                convert_samples(static_cast<sample_kernel>(k), static_cast<sample_step>(s), in.data(), out.data(),
                                count, 4);
                us.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            std::printf(" %7.0f us", median(us));
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 101, cpu = -1;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--cpu" || arg == "--rounds" || arg == "--only") && i + 1 < argc) {
            const char *value = argv[++i];
            if (arg == "--only")
                only = value;
            else
                (arg == "--cpu" ? cpu : rounds) = std::atoi(value);
        } else {
            std::fprintf(stderr, "usage: hix_form_bench [--cpu N] [--rounds N] [--only KIND|passes]\n");
            return 2;
        }
    }
    if (cpu < 0)
        cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::perror("sched_setaffinity");
    std::printf("hix_form_bench: median time a frame, %d rounds of %u frames each, on cpu %d\n", rounds, burst, cpu);
    std::mt19937 rng(12345);
    int status = 0;
    for (const char *kind : {"gray8", "gray12", "rgb24", "rgb48", "raw48"})
        if (only.empty() || only == kind)
            status |= run_kind(kind, rounds, rng);
    if (only.empty() || only == "passes")
        time_kernels(rounds);
    return status;
}
