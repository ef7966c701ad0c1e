/*
 * How close hix_read comes to the cost of getting a frame's bytes at all.
 *
 * For each format a movie is written and left in the page cache, and these
 * contenders get its frames, alternating within every round:
 *
 *   hix_read        the library, into a host buffer, palette included;
 *   read floor      one positioned read of the frame block (pread on POSIX,
 *                   a seek and one _read on Windows) into a kept buffer;
 *   memcpy floor    copying the delivered frame's bytes from a kept buffer,
 *                   the cost of writing the host's buffer and nothing else;
 *   one-read        a simple reader: the read floor's one read, then each
 *                   row copied (or reduced, one sample at a time) into place
 *                   bottom up;
 *   row by row      one read and one forward seek for every row, as the
 *                   format reads most naively (hot set only).
 *
 * Every destination buffer is page-aligned, so no contender gains or loses
 * by where its buffer happens to lie.  The program pins itself to one core.
 * Two sets are timed: a hot set of 4 frames read over and over (they stay
 * in the processor's caches), and a stream through a movie three times the
 * size of the last-level cache, each contender at its own place in it so
 * that no contender reads what another has just brought into the cache.  On
 * Linux two more sets read frames the page cache has just dropped: bursts
 * of 4 successive frames, as a movie plays from disk, and single frames
 * anywhere, as a host seeks.
 *
 * Each round times a burst of frames per contender; the tables give the
 * median time a frame over all rounds, and ratios of medians from this one
 * run.  Before any timing, hix_read and the one-read reader are checked
 * against the frames the writer's parameters say they must deliver.
 *
 *   hix_bench [--cpu N] [--rounds N] [--stream-mib N] [--only NAME]
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include "frame_reference.h"
#include "hix.h"
#include "movie_writer.h"

namespace mw = movie_writer;
namespace ref = frame_reference;

namespace {

/* ---- the platform: files, pinning, aligned buffers ---- */

#ifdef _WIN32
int open_file(const std::string &path)
{
    return _open(path.c_str(), _O_RDONLY | _O_BINARY);
}
void close_file(int fd)
{
    _close(fd);
}
/* As a Windows host reads: position, then one _read. */
long long read_at(int fd, uint64_t position, void *buffer, size_t count)
{
    if (_lseeki64(fd, static_cast<long long>(position), SEEK_SET) < 0)
        return -1;
    return _read(fd, buffer, static_cast<unsigned>(count));
}
long long read_here(int fd, void *buffer, size_t count)
{
    return _read(fd, buffer, static_cast<unsigned>(count));
}
void skip_forward(int fd, long long bytes)
{
    _lseeki64(fd, bytes, SEEK_CUR);
}
void seek_to(int fd, uint64_t position)
{
    _lseeki64(fd, static_cast<long long>(position), SEEK_SET);
}
int pin_to_one_core(int cpu)
{
    if (cpu < 0)
        cpu = static_cast<int>(GetCurrentProcessorNumber());
    return SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) ? cpu : -1;
}
bool can_drop_cache()
{
    return false;
}
void drop_cache(int)
{
}
void *page_aligned(size_t bytes)
{
    return _aligned_malloc(bytes ? bytes : 1, 4096);
}
void release_aligned(void *p)
{
    _aligned_free(p);
}
std::string machine()
{
    /* Wine says which it is through ntdll; Windows itself has no such call. */
    typedef const char *(*version_fn)(void);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC wine = ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
    if (!wine)
        return "32-bit DLL on Windows";
    return std::string("32-bit DLL under Wine ") + reinterpret_cast<version_fn>(reinterpret_cast<void *>(wine))();
}
#else
int open_file(const std::string &path)
{
    return open(path.c_str(), O_RDONLY);
}
void close_file(int fd)
{
    close(fd);
}
long long read_at(int fd, uint64_t position, void *buffer, size_t count)
{
    return pread(fd, buffer, count, static_cast<off_t>(position));
}
long long read_here(int fd, void *buffer, size_t count)
{
    return read(fd, buffer, count);
}
void skip_forward(int fd, long long bytes)
{
    lseek(fd, static_cast<off_t>(bytes), SEEK_CUR);
}
void seek_to(int fd, uint64_t position)
{
    lseek(fd, static_cast<off_t>(position), SEEK_SET);
}
int pin_to_one_core(int cpu)
{
    if (cpu < 0)
        cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}
bool can_drop_cache()
{
    return true;
}
/* Clean pages of a file are dropped on request, without privileges. */
void drop_cache(int fd)
{
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}
void *page_aligned(size_t bytes)
{
    void *p = nullptr;
    return posix_memalign(&p, 4096, bytes ? bytes : 1) == 0 ? p : nullptr;
}
void release_aligned(void *p)
{
    free(p);
}
std::string machine()
{
    struct utsname u;
    std::string cpu = "unknown processor";
    if (std::FILE *f = std::fopen("/proc/cpuinfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "model name", 10) == 0) {
                const char *colon = std::strchr(line, ':');
                cpu = colon ? colon + 2 : line;
                cpu.erase(cpu.find_last_not_of("\n ") + 1);
                break;
            }
        std::fclose(f);
    }
    return uname(&u) == 0 ? cpu + ", " + u.sysname + " " + u.release : cpu;
}
#endif

struct buffer {
    explicit buffer(size_t n) : bytes(n), data(static_cast<uint8_t *>(page_aligned(n)))
    {
        if (!data) {
            std::fprintf(stderr, "out of memory\n");
            std::exit(1);
        }
        std::memset(data, 0, bytes ? bytes : 1);
    }
    ~buffer() { release_aligned(data); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    size_t bytes;
    uint8_t *data;
};

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string temp_dir()
{
#ifdef _WIN32
    char dir[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, dir);
    return n ? std::string(dir, n) : ".\\";
#else
    const char *t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/";
#endif
}

/* ---- the movies ---- */

struct format {
    const char *kind;
    int32_t width, height;
};

const format formats[] = {
    {"gray8", 64, 64},     {"gray8", 256, 256},    {"gray8", 640, 480},   {"gray12", 1280, 800},
    {"gray12", 1001, 600}, {"rgb24", 1280, 800},   {"rgb24", 1001, 600},  {"rgb48", 1024, 768},
};

std::string format_name(const format &f)
{
    return std::string(f.kind) + " " + std::to_string(f.width) + "x" + std::to_string(f.height);
}

struct movie_on_disk {
    mw::params params;
    std::vector<uint64_t> blocks;
    std::string path;
    size_t block_bytes = 0; /* one frame block: annotation and rows */
    size_t delivered_bytes = 0;
    uint32_t frames = 0;
    ~movie_on_disk() { std::remove(path.c_str()); }
};

bool write_movie(movie_on_disk &m, const format &f, uint32_t frames, const char *tag)
{
    m.params = mw::params(*mw::find_kind(f.kind));
    m.params.width = f.width;
    m.params.height = f.height;
    m.params.frame_count = frames;
    mw::movie layout = mw::build(m.params);
    m.blocks = layout.frame_offsets;
    m.block_bytes = layout.frame_block(0).size();
    m.delivered_bytes = ref::delivered_frame_bytes(m.params);
    m.frames = frames;
    m.path = temp_dir() + "hix-bench-" + tag + "-" + f.kind + "-" + std::to_string(f.width) + ".cine";
    return mw::write_file(m.path, layout);
}

/* ---- the contenders ---- */

struct contender_state {
    const movie_on_disk *movie;
    int fd;
    hix_movie *handle;
    buffer *out;     /* the delivered frame */
    buffer *kept;    /* the read floor's and the one-read reader's kept buffer */
    buffer *source;  /* what the memcpy floor copies */
    uint8_t palette[768];
    bool failed;
};

void run_hix_read(contender_state &s, uint32_t frame)
{
    if (!hix_seek(s.handle, static_cast<int32_t>(frame)) || !hix_read(s.handle, s.out->data, s.palette))
        s.failed = true;
}

void run_read_floor(contender_state &s, uint32_t frame)
{
    if (read_at(s.fd, s.movie->blocks[frame], s.kept->data, s.movie->block_bytes) !=
        static_cast<long long>(s.movie->block_bytes))
        s.failed = true;
}

void run_memcpy_floor(contender_state &s, uint32_t)
{
    std::memcpy(s.out->data, s.source->data, s.movie->delivered_bytes);
}

/* One row of 16-bit samples reduced as a host would write it: a test and a shift a sample. */
void reduce_row(const uint8_t *in, uint8_t *out, size_t samples, unsigned shift, unsigned top)
{
    for (size_t i = 0; i < samples; ++i) {
        unsigned v = static_cast<unsigned>(in[2 * i] | in[2 * i + 1] << 8);
        out[i] = v > top ? 255 : static_cast<uint8_t>(v >> shift);
    }
}

struct row_layout {
    size_t stored, delivered, gap, rows;
    bool reduce;
    unsigned shift, top; /* samples above top deliver 255 */
};

row_layout layout_of(const mw::params &p)
{
    row_layout l;
    l.reduce = p.bit_count == 16 || (p.bit_count == 48 && p.compression == 0);
    size_t samples = static_cast<size_t>(p.width) * static_cast<size_t>(mw::samples_per_pixel(p.bit_count));
    l.stored = samples * static_cast<size_t>(mw::sample_bytes(p.bit_count));
    l.delivered = l.reduce ? samples : l.stored;
    l.gap = (4 - l.delivered % 4) % 4;
    l.rows = static_cast<size_t>(p.height);
    int32_t bits = ref::sample_bits(p);
    l.shift = static_cast<unsigned>(bits - 8);
    l.top = (1u << bits) - 2;
    return l;
}

uint32_t annotation_of(const uint8_t *block)
{
    return static_cast<uint32_t>(block[0] | block[1] << 8 | block[2] << 16) | static_cast<uint32_t>(block[3]) << 24;
}

void run_one_read(contender_state &s, uint32_t frame)
{
    const size_t n = s.movie->block_bytes;
    if (read_at(s.fd, s.movie->blocks[frame], s.kept->data, n) != static_cast<long long>(n)) {
        s.failed = true;
        return;
    }
    const row_layout l = layout_of(s.movie->params);
    const uint8_t *row = s.kept->data + annotation_of(s.kept->data);
    for (size_t k = 0; k < l.rows; ++k, row += l.stored + l.gap) {
        uint8_t *target = s.out->data + (l.rows - 1 - k) * l.delivered;
        if (l.reduce)
            reduce_row(row, target, l.delivered, l.shift, l.top);
        else
            std::memcpy(target, row, l.delivered);
    }
}

void run_row_by_row(contender_state &s, uint32_t frame)
{
    const row_layout l = layout_of(s.movie->params);
    uint8_t head[4];
    seek_to(s.fd, s.movie->blocks[frame]);
    long long got = read_here(s.fd, head, 4);
    skip_forward(s.fd, static_cast<long long>(annotation_of(head)) - 4);
    for (size_t k = 0; k < l.rows; ++k) {
        uint8_t *target = s.out->data + (l.rows - 1 - k) * l.delivered;
        if (l.reduce) {
            got += read_here(s.fd, s.kept->data, l.stored);
            reduce_row(s.kept->data, target, l.delivered, l.shift, l.top);
        } else {
            got += read_here(s.fd, target, l.delivered);
        }
        skip_forward(s.fd, static_cast<long long>(l.gap));
    }
    if (got != static_cast<long long>(4 + l.rows * l.stored))
        s.failed = true;
}

struct contender {
    const char *name;
    void (*run)(contender_state &, uint32_t);
    bool in_stream, when_cold;
};

const contender contenders[] = {
    {"hix_read", run_hix_read, true, true},
    {"read floor", run_read_floor, true, true},
    {"memcpy floor", run_memcpy_floor, true, false},
    {"one-read", run_one_read, true, true},
    {"row by row", run_row_by_row, false, false},
};
constexpr size_t contender_count = sizeof contenders / sizeof contenders[0];

/* ---- checking before timing ---- */

bool check_frames(const movie_on_disk &m, contender_state *states, std::initializer_list<uint32_t> frames)
{
    for (uint32_t f : frames) {
        const std::vector<uint8_t> want = ref::delivered_frame(m.params, f);
        for (size_t c = 0; c < contender_count; ++c) {
            if (contenders[c].run == run_read_floor || contenders[c].run == run_memcpy_floor)
                continue;
            contender_state &s = states[c];
            std::memset(s.out->data, 0x5A, s.out->bytes);
            contenders[c].run(s, f);
            if (s.failed || std::memcmp(s.out->data, want.data(), want.size()) != 0) {
                std::fprintf(stderr, "%s: frame %u of %s is not the frame the movie holds\n",
                             contenders[c].name, f, m.path.c_str());
                return false;
            }
        }
    }
    return true;
}

/* ---- timing ---- */

struct timings {
    double per_frame[contender_count]; /* median seconds; 0 when not run */
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

enum set_kind { hot_set, stream_set, cold_in_order, cold_at_random, set_kinds };

timings time_set(const movie_on_disk &m, contender_state *states, set_kind kind, int rounds)
{
    const bool cold = kind == cold_in_order || kind == cold_at_random;
    bool runs[contender_count];
    size_t active = 0;
    for (size_t c = 0; c < contender_count; ++c) {
        runs[c] = kind == hot_set || (kind == stream_set ? contenders[c].in_stream : contenders[c].when_cold);
        active += runs[c];
    }
    const uint32_t span = kind == hot_set ? std::min<uint32_t>(4, m.frames) : m.frames;
    /* Each contender starts at its own place, spread evenly over the movie. */
    uint32_t next[contender_count];
    for (size_t c = 0, i = 0; c < contender_count; ++c)
        if (runs[c])
            next[c] = static_cast<uint32_t>(i++ * span / active);

    /*
     * Bursts of about 2 ms, by the read floor's speed, and at least 4
     * frames: long enough for each contender to reach its own steady state
     * after the others have used the caches.  Cold, the file leaves the page
     * cache before each burst: 4 successive frames, as a movie plays from
     * disk, or one frame somewhere else each time.
     */
    size_t burst = kind == cold_in_order ? 4 : 1;
    uint32_t jump = 0x9E3779B1u % span;
    if (!cold) {
        auto start = clock_type::now();
        for (uint32_t f = 0; f < 8; ++f)
            run_read_floor(states[1], f % span);
        double each = seconds_since(start) / 8;
        burst = static_cast<size_t>(std::min(8192.0, std::max(4.0, 2e-3 / each)));
    }

    /*
     * A fresh order every round, so that no contender always follows the
     * same one: a contender that leaves the processor in a poor state (the
     * row-by-row reader's thousands of system calls) would otherwise slow
     * down whichever comes after it, every round.
     */
    size_t order[contender_count];
    for (size_t c = 0; c < contender_count; ++c)
        order[c] = c;
    std::mt19937 shuffler(20261222);
    std::vector<double> samples[contender_count];
    for (int r = 0; r < rounds; ++r) {
        std::shuffle(order, order + contender_count, shuffler);
        for (size_t i = 0; i < contender_count; ++i) {
            size_t c = order[i];
            if (!runs[c])
                continue;
            if (cold)
                drop_cache(states[c].fd);
            if (kind == cold_at_random)
                next[c] = static_cast<uint32_t>((next[c] + static_cast<uint64_t>(jump)) % span);
            auto start = clock_type::now();
            for (size_t b = 0; b < burst; ++b) {
                contenders[c].run(states[c], next[c]);
                next[c] = next[c] + 1 == span ? 0 : next[c] + 1;
            }
            samples[c].push_back(seconds_since(start) / static_cast<double>(burst));
        }
    }
    timings t = {};
    for (size_t c = 0; c < contender_count; ++c) {
        if (states[c].failed) {
            std::fprintf(stderr, "%s failed to read a frame of %s\n", contenders[c].name, m.path.c_str());
            std::exit(1);
        }
        t.per_frame[c] = median(samples[c]);
    }
    return t;
}

struct result {
    std::string name;
    timings sets[set_kinds];
};

void print_table(const char *title, const std::vector<result> &results, set_kind kind)
{
    std::printf("\n%s\n", title);
    std::printf("%-18s %9s %9s %8s %9s %9s", "format", "floor us", "hix us", "hix /", "hix /", "hix /");
    if (kind == hot_set)
        std::printf(" %11s", "row by row /");
    std::printf("\n%-18s %9s %9s %8s %9s %9s", "", "", "", "floor", "memcpy", "one-read");
    if (kind == hot_set)
        std::printf(" %11s", "floor");
    std::printf("\n");
    for (const result &r : results) {
        const double *t = r.sets[kind].per_frame;
        if (t[1] <= 0)
            continue;
        std::printf("%-18s %9.1f %9.1f %8.2f", r.name.c_str(), t[1] * 1e6, t[0] * 1e6, t[0] / t[1]);
        if (t[2] > 0)
            std::printf(" %9.2f", t[0] / t[2]);
        else
            std::printf(" %9s", "");
        std::printf(" %9.2f", t[0] / t[3]);
        if (kind == hot_set)
            std::printf(" %11.2f", t[4] / t[1]);
        std::printf("\n");
    }
}

double time_open_close(const std::string &path)
{
    std::vector<double> samples;
    for (int i = 0; i < 51; ++i) {
        auto start = clock_type::now();
        hix_movie *movie = hix_open(path.c_str());
        hix_close(movie);
        samples.push_back(seconds_since(start));
        if (!movie)
            return 0;
    }
    return median(samples);
}

} // namespace

int main(int argc, char **argv)
{
    int cpu = -1, rounds = 101;
    size_t stream_mib = 96; /* three times this machine's 32 MiB L3 */
    const char *only = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--cpu")
            cpu = std::atoi(argv[i + 1]);
        else if (a == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--stream-mib")
            stream_mib = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
        else if (a == "--only")
            only = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--cpu N] [--rounds N] [--stream-mib N] [--only NAME]\n", argv[0]);
            return 2;
        }
    }
    cpu = pin_to_one_core(cpu);
    std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
    std::printf("%s; %s; pinned to core %d; %d rounds; stream of %lu MiB\n", date, machine().c_str(), cpu,
                rounds, static_cast<unsigned long>(stream_mib));

    std::vector<result> results;
    for (const format &f : formats) {
        std::string name = format_name(f);
        if (only && name.find(only) == std::string::npos)
            continue;
        result r;
        r.name = name;
        movie_on_disk hot, stream;
        if (!write_movie(hot, f, 4, "hot")) {
            std::fprintf(stderr, "cannot write %s\n", hot.path.c_str());
            return 1;
        }
        uint32_t frames = static_cast<uint32_t>(std::max<size_t>(16, (stream_mib << 20) / hot.block_bytes));
        if (!write_movie(stream, f, frames, "stream")) {
            std::fprintf(stderr, "cannot write %s\n", stream.path.c_str());
            return 1;
        }
        for (int set = hot_set; set < set_kinds; ++set) {
            if (set >= cold_in_order && !can_drop_cache())
                continue;
            const movie_on_disk &m = set == hot_set ? hot : stream;
            buffer kept(m.block_bytes), source(m.delivered_bytes);
            std::vector<buffer *> outs;
            contender_state states[contender_count];
            for (size_t c = 0; c < contender_count; ++c) {
                outs.push_back(new buffer(m.delivered_bytes));
                states[c] = {&m, open_file(m.path), hix_open(m.path.c_str()), outs.back(), &kept, &source, {}, false};
                if (states[c].fd < 0 || !states[c].handle) {
                    std::fprintf(stderr, "cannot open %s\n", m.path.c_str());
                    return 1;
                }
            }
            if (!check_frames(m, states, {0, m.frames - 1}))
                return 1;
            r.sets[set] = time_set(m, states, static_cast<set_kind>(set), set >= cold_in_order ? 31 : rounds);
            for (size_t c = 0; c < contender_count; ++c) {
                hix_close(states[c].handle);
                close_file(states[c].fd);
                delete outs[c];
            }
        }
        results.push_back(r);
        std::fprintf(stderr, "%s done\n", name.c_str());
    }

    print_table("Hot set: 4 frames read over and over (medians per frame; ratios of medians)", results, hot_set);
    print_table("Stream: successive frames of a movie three times the size of the L3 cache", results, stream_set);
    if (can_drop_cache()) {
        print_table("Cold, in order: 4 successive frames after the page cache dropped the file", results,
                    cold_in_order);
        print_table("Cold, at random: one frame after the page cache dropped the file", results, cold_at_random);
    }

    if (!only) {
        mw::params many;
        many.width = 8;
        many.height = 2;
        many.frame_count = 100000;
        movie_on_disk big;
        big.path = temp_dir() + "hix-bench-100000.cine";
        if (!mw::write_file(big.path, mw::build(many))) {
            std::fprintf(stderr, "cannot write %s\n", big.path.c_str());
            return 1;
        }
        std::printf("\nhix_open + hix_close, 100,000 frames: %.1f us\n", time_open_close(big.path) * 1e6);
    }
    return 0;
}
