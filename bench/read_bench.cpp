/*
 * How close hix_read comes to copying a frame's bytes out of the page cache.
 *
 * For each format, three ways of getting successive frames of a movie that
 * sits in the page cache are timed: hix_read; the floor, one pread of the
 * frame's stored bytes into a buffer; and a row-by-row reader, one read and
 * one forward move per row as the format is naively read.  The table at the
 * end gives the median of each as a ratio to the floor.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hix.h"
#include "movie_writer.h"

namespace mw = movie_writer;

namespace {

struct format {
    const char *name;
    uint16_t bit_count;
    uint32_t clr_important;
    int32_t width, height;
};

const format formats[] = {
    {"gray8 640x480", 8, 0, 640, 480},
    {"gray16 (12-bit) 1280x800", 16, 4096, 1280, 800},
    {"rgb24 1280x800", 24, 0, 1280, 800},
    {"rgb48 1024x768", 48, 0, 1024, 768},
    {"gray16 (12-bit) 1001x600", 16, 4096, 1001, 600},
};

constexpr uint32_t bench_frames = 16;

struct movie_on_disk {
    const format *fmt;
    mw::params params;
    mw::movie layout;
    std::string path;
    size_t delivered_bytes;
    size_t stored_bytes; /* one frame block: annotation and rows */
};

std::string temp_dir()
{
    const char *t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

movie_on_disk make_movie(const format &f)
{
    movie_on_disk m;
    m.fmt = &f;
    m.params.bit_count = f.bit_count;
    m.params.clr_important = f.clr_important;
    m.params.width = f.width;
    m.params.height = f.height;
    m.params.frame_count = bench_frames;
    m.layout = mw::build(m.params);
    m.path = temp_dir() + "/hix-bench-" + std::to_string(f.bit_count) + "-" + std::to_string(f.width) + ".cine";
    if (!mw::write_file(m.path, m.layout)) {
        std::fprintf(stderr, "cannot write %s\n", m.path.c_str());
        std::exit(1);
    }
    m.delivered_bytes = static_cast<size_t>(f.width) * static_cast<size_t>(f.height) *
                        static_cast<size_t>(mw::delivered_pixel_bytes(f.bit_count, 0));
    m.stored_bytes = m.layout.chunks.back().bytes.size();
    return m;
}

void bench_hix_read(benchmark::State &state, const movie_on_disk *m)
{
    hix_movie *movie = hix_open(m->path.c_str());
    std::vector<uint8_t> pixels(m->delivered_bytes), palette(768);
    for (auto _ : state) {
        if (!hix_read(movie, pixels.data(), palette.data())) {
            hix_seek(movie, 0);
            if (!hix_read(movie, pixels.data(), palette.data()))
                state.SkipWithError("hix_read failed");
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    hix_close(movie);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m->stored_bytes));
}

void bench_floor(benchmark::State &state, const movie_on_disk *m)
{
    int fd = open(m->path.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(m->stored_bytes);
    uint32_t frame = 0;
    for (auto _ : state) {
        if (pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(m->layout.frame_offsets[frame])) !=
            static_cast<ssize_t>(buffer.size()))
            state.SkipWithError("pread failed");
        frame = (frame + 1) % bench_frames;
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m->stored_bytes));
}

/* Row by row: a read and a forward move for every row, a scratch row for reduction. */
void bench_row_by_row(benchmark::State &state, const movie_on_disk *m)
{
    int fd = open(m->path.c_str(), O_RDONLY);
    const format &f = *m->fmt;
    const bool reduce = f.bit_count == 16 || f.bit_count == 48;
    const size_t stored_row = static_cast<size_t>(f.width) * (f.bit_count / 8u);
    const size_t row = reduce ? stored_row / 2 : stored_row;
    const off_t gap = static_cast<off_t>((4 - row % 4) % 4);
    std::vector<uint8_t> pixels(m->delivered_bytes), scratch(stored_row);
    uint32_t frame = 0;
    for (auto _ : state) {
        uint8_t head[4];
        lseek(fd, static_cast<off_t>(m->layout.frame_offsets[frame]), SEEK_SET);
        ssize_t got = read(fd, head, 4);
        uint32_t annotation = static_cast<uint32_t>(head[0] | head[1] << 8 | head[2] << 16) |
                              static_cast<uint32_t>(head[3]) << 24;
        lseek(fd, static_cast<off_t>(annotation - 8), SEEK_CUR);
        got += read(fd, head, 4);
        for (int32_t y = f.height - 1; y >= 0; --y) {
            uint8_t *target = pixels.data() + static_cast<size_t>(y) * row;
            if (!reduce) {
                got += read(fd, target, row);
            } else {
                got += read(fd, scratch.data(), stored_row);
                for (size_t i = 0; i < row; ++i) {
                    unsigned v = static_cast<unsigned>(scratch[2 * i] | scratch[2 * i + 1] << 8);
                    target[i] = v > 4094 ? 255 : static_cast<uint8_t>(v >> 4);
                }
            }
            lseek(fd, gap, SEEK_CUR);
        }
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(pixels.data());
        frame = (frame + 1) % bench_frames;
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m->stored_bytes));
}

void bench_open_close(benchmark::State &state, const std::string *path)
{
    for (auto _ : state) {
        hix_movie *movie = hix_open(path->c_str());
        if (!movie)
            state.SkipWithError("hix_open failed");
        hix_close(movie);
    }
}

/* Keeps the median of every benchmark and prints the ratios after the run. */
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<movie_on_disk> movies;
    for (const format &f : formats)
        movies.push_back(make_movie(f));

    mw::params many;
    many.width = 8;
    many.height = 2;
    many.frame_count = 100000;
    std::string many_path = temp_dir() + "/hix-bench-100000.cine";
    if (!mw::write_file(many_path, mw::build(many))) {
        std::fprintf(stderr, "cannot write %s\n", many_path.c_str());
        return 1;
    }

    for (const movie_on_disk &m : movies) {
        std::string n = m.fmt->name;
        benchmark::RegisterBenchmark(("hix_read/" + n).c_str(), bench_hix_read, &m);
        benchmark::RegisterBenchmark(("floor/" + n).c_str(), bench_floor, &m);
        benchmark::RegisterBenchmark(("row_by_row/" + n).c_str(), bench_row_by_row, &m);
    }
    benchmark::RegisterBenchmark("open_close/100000 frames", bench_open_close, &many_path);

    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=7", aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(reps.data());
    args.push_back(aggregates.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-28s %11s %14s %17s %19s %22s\n", "format", "floor (us)", "hix_read (us)",
                "hix_read / floor", "row_by_row / floor", "hix_read / row_by_row");
    for (const movie_on_disk &m : movies) {
        std::string n = m.fmt->name;
        double fl = reporter.medians["floor/" + n], hr = reporter.medians["hix_read/" + n],
               rb = reporter.medians["row_by_row/" + n];
        if (fl > 0)
            std::printf("%-28s %11.1f %14.1f %17.2f %19.2f %22.2f\n", n.c_str(), fl / 1e3, hr / 1e3, hr / fl,
                        rb / fl, rb > 0 ? hr / rb : 0.0);
    }
    double oc = reporter.medians["open_close/100000 frames"];
    if (oc > 0)
        std::printf("\nhix_open + hix_close, 100,000 frames: %.1f us\n", oc / 1e3);

    for (const movie_on_disk &m : movies)
        std::remove(m.path.c_str());
    std::remove(many_path.c_str());
    return 0;
}
