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
 *                   row copied (or reduced) into place bottom up;
 *   scratch         batches of whole rows (128 KiB, or 512 KiB for 16-bit
 *                   samples) through a kept scratch block, the head read
 *                   with the first batch, each batch copied or reduced into
 *                   place;
 *   reversed        the head and every row read straight into place with
 *                   scattered reads (preadv), each row with the gap before
 *                   it; rows that need no reduction only (POSIX only);
 *   exchanged       the head and the rows read in file order into the host's
 *                   buffer with one call, then the rows exchanged in place;
 *                   rows without gaps that need no reduction only;
 *   row by row      one read and one forward seek for every row, as the
 *                   format reads most naively (hot set only);
 *   mapped          the frame block mapped with MAP_POPULATE, each row
 *                   reduced or copied straight from the mapping into place,
 *                   the mapping dropped (POSIX only);
 *   scratch nw      as scratch, the first batch tried without waiting
 *                   (RWF_NOWAIT), the rest of it read waiting (Linux only);
 *   exch nw         as exchanged, the one read tried without waiting first;
 *   probe           as reversed, the head read alone and then only 32 rows
 *                   with the first scattered read (POSIX only);
 *   reversed+       as reversed, rows whose copy out of the page cache would
 *                   land 1 to 31 bytes past their file position modulo a
 *                   page read through scratch (POSIX only).
 *
 * The best reader of a set is the fastest of the readers (one-read on);
 * every reader is checked byte for byte against hix_read and against the
 * frames the writer's parameters say they must deliver before any timing.
 * The readers' reduction is written out for AVX-512 BW and AVX2 and chosen
 * from what the processor reports, so that it runs as fast as the
 * library's own kernels.
 *
 * Every destination buffer is page-aligned, so no contender gains or loses
 * by where its buffer happens to lie.  The program pins itself to one core.
 * Two sets are timed: a hot set of 4 frames read over and over (they stay
 * in the processor's caches), and a stream through a movie three times the
 * size of the last-level cache (as the system reports it; 96 MiB when it
 * does not), each contender at its own place in it so
 * that no contender reads what another has just brought into the cache.  On
 * Linux two more sets read frames the page cache has just dropped: bursts
 * of 4 successive frames, as a movie plays from disk, and single frames
 * anywhere, as a host seeks.
 *
 * Each round times a burst of frames per contender; the tables give the
 * median time a frame over all rounds, and ratios of medians from this one
 * run.
 *
 *   hix_bench [--cpu N] [--rounds N] [--cold-rounds N] [--stream-mib N] [--only NAME]
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/uio.h>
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
void drop_cache(int) {}
void *page_aligned(size_t bytes)
{
    return _aligned_malloc(bytes ? bytes : 1, 4096);
}
void release_aligned(void *p)
{
    _aligned_free(p);
}
/* Bytes of the largest cache the processor reports; 0 when it reports none. */
size_t last_level_cache_bytes()
{
    DWORD bytes = 0;
    GetLogicalProcessorInformation(nullptr, &bytes);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (info.empty() || !GetLogicalProcessorInformation(info.data(), &bytes))
        return 0;
    size_t largest = 0;
    for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION &i : info)
        if (i.Relationship == RelationCache)
            largest = std::max<size_t>(largest, i.Cache.Size);
    return largest;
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
/*
 * Bytes of the last-level cache as the kernel describes it (the C library's
 * sysconf asks the processor, which a virtual machine may answer wrongly);
 * 0 when it says nothing.
 */
size_t last_level_cache_bytes()
{
    int top = 0;
    size_t bytes = 0;
    for (int i = 0; i < 16; ++i) {
        std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
        int level = 0;
        unsigned long kib = 0;
        char unit = 0;
        std::FILE *l = std::fopen((dir + "level").c_str(), "r");
        std::FILE *z = std::fopen((dir + "size").c_str(), "r");
        bool read = l && z && std::fscanf(l, "%d", &level) == 1 && std::fscanf(z, "%lu%c", &kib, &unit) == 2;
        if (l)
            std::fclose(l);
        if (z)
            std::fclose(z);
        if (!read)
            break;
        size_t b = unit == 'K' ? kib << 10 : unit == 'M' ? kib << 20 : kib;
        if (level > top || (level == top && b > bytes)) {
            top = level;
            bytes = b;
        }
    }
    return bytes;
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
    {"gray8", 64, 64},     {"gray8", 256, 256},  {"gray8", 640, 480},  {"gray12", 1280, 800},
    {"gray12", 1001, 600}, {"rgb24", 1280, 800}, {"rgb24", 1001, 600}, {"rgb48", 1024, 768},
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
    buffer *scratch; /* the scratch reader's kept block */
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

/*
 * One row of 16-bit samples reduced: each sample shifted right and
 * saturated at 255.  A shift and a saturating pack a vector, written out
 * for AVX-512 BW and AVX2 (as fast as the library's own kernels, so that
 * no reader loses by its reduction), the plain loop elsewhere; chosen once
 * from what the processor reports.
 */
void reduce_row_plain(const uint8_t *in, uint8_t *out, size_t samples, unsigned shift)
{
    for (size_t i = 0; i < samples; ++i) {
        uint16_t v;
        std::memcpy(&v, in + 2 * i, 2);
        v = static_cast<uint16_t>(v >> shift);
        out[i] = static_cast<uint8_t>(v < 255 ? v : 255);
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define BENCH_X86 1
__attribute__((target("avx2"))) void reduce_row_avx2(const uint8_t *in, uint8_t *out, size_t samples, unsigned shift)
{
    const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift));
    size_t i = 0;
    for (; i + 32 <= samples; i += 32) {
        __m256i a = _mm256_srl_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * i)), by);
        __m256i b = _mm256_srl_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * i + 32)), by);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
    }
    reduce_row_plain(in + 2 * i, out + i, samples - i, shift);
}
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#define BENCH_AVX512 1
__attribute__((target("avx512f,avx512bw"))) void reduce_row_avx512(const uint8_t *in, uint8_t *out, size_t samples,
                                                                   unsigned shift)
{
    const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    size_t i = 0;
    for (; i + 64 <= samples; i += 64) {
        __m512i a = _mm512_srl_epi16(_mm512_loadu_si512(in + 2 * i), by);
        __m512i b = _mm512_srl_epi16(_mm512_loadu_si512(in + 2 * i + 64), by);
        _mm512_storeu_si512(out + i, _mm512_maskz_permutexvar_epi64(0xFF, order, _mm512_packus_epi16(a, b)));
    }
    reduce_row_plain(in + 2 * i, out + i, samples - i, shift);
}
#endif

using reduce_fn = void (*)(const uint8_t *, uint8_t *, size_t, unsigned);

reduce_fn best_reduce()
{
#ifdef BENCH_AVX512
    if (__builtin_cpu_supports("avx512bw"))
        return reduce_row_avx512;
#endif
#ifdef BENCH_X86
    if (__builtin_cpu_supports("avx2"))
        return reduce_row_avx2;
#endif
    return reduce_row_plain;
}

const reduce_fn reduce_row = best_reduce();

struct row_layout {
    size_t stored, delivered, gap, rows;
    bool reduce;
    unsigned shift;
    size_t head; /* the annotation: every frame of the benchmark's movies has the same */
};

row_layout layout_of(const movie_on_disk &m)
{
    const mw::params &p = m.params;
    row_layout l;
    l.reduce = p.bit_count == 16 || (p.bit_count == 48 && p.compression == 0);
    size_t samples = static_cast<size_t>(p.width) * static_cast<size_t>(mw::samples_per_pixel(p.bit_count));
    l.stored = samples * static_cast<size_t>(mw::sample_bytes(p.bit_count));
    l.delivered = l.reduce ? samples : l.stored;
    l.gap = (4 - l.delivered % 4) % 4;
    l.rows = static_cast<size_t>(p.height);
    l.shift = static_cast<unsigned>(ref::sample_bits(p) - 8);
    l.head = p.annotation_size;
    return l;
}

uint32_t annotation_of(const uint8_t *block)
{
    return static_cast<uint32_t>(block[0] | block[1] << 8 | block[2] << 16) | static_cast<uint32_t>(block[3]) << 24;
}

/* Stored row bytes to their place: reduced, or copied. */
inline void deliver(const row_layout &l, const uint8_t *row, uint8_t *target)
{
    if (l.reduce)
        reduce_row(row, target, l.delivered, l.shift);
    else
        std::memcpy(target, row, l.delivered);
}

void run_one_read(contender_state &s, uint32_t frame)
{
    const size_t n = s.movie->block_bytes;
    if (read_at(s.fd, s.movie->blocks[frame], s.kept->data, n) != static_cast<long long>(n)) {
        s.failed = true;
        return;
    }
    const row_layout l = layout_of(*s.movie);
    const uint8_t *row = s.kept->data + annotation_of(s.kept->data);
    for (size_t k = 0; k < l.rows; ++k, row += l.stored + l.gap)
        deliver(l, row, s.out->data + (l.rows - 1 - k) * l.delivered);
}

/* Bytes of one read of the scratch reader: whole rows up to this many. */
size_t scratch_batch_bytes(const row_layout &l)
{
    return l.reduce ? 512 * 1024 : 128 * 1024;
}

/* Bytes of the scratch reader's block: one batch with the head before it, anywhere in a page. */
size_t scratch_block_bytes(const movie_on_disk &m)
{
    const row_layout l = layout_of(m);
    size_t pitch = l.stored + l.gap;
    size_t rows = std::max<size_t>(1, std::min(l.rows, scratch_batch_bytes(l) / pitch));
    return 2 * 4096 + l.head + rows * pitch;
}

/*
 * Where in scratch a read of the file at position lands: 64 bytes past its
 * place modulo a page, clear of the window where this processor's string
 * copy (which the system copies out of its page cache with) is slow.
 */
uint8_t *placed(uint8_t *scratch, uint64_t position)
{
    return scratch + (position + 64) % 4096;
}

void run_scratch(contender_state &s, uint32_t frame)
{
    const row_layout l = layout_of(*s.movie);
    const size_t pitch = l.stored + l.gap;
    const size_t per_batch = std::max<size_t>(1, std::min(l.rows, scratch_batch_bytes(l) / pitch));
    uint64_t position = s.movie->blocks[frame];
    size_t head = l.head;
    for (size_t k = 0; k < l.rows; k += per_batch) {
        size_t rows = std::min(per_batch, l.rows - k);
        size_t want = head + rows * pitch - (k + rows == l.rows ? l.gap : 0);
        uint8_t *into = placed(s.scratch->data, position);
        if (read_at(s.fd, position, into, want) != static_cast<long long>(want)) {
            s.failed = true;
            return;
        }
        const uint8_t *row = into + head;
        for (size_t j = 0; j < rows; ++j, row += pitch)
            deliver(l, row, s.out->data + (l.rows - 1 - k - j) * l.delivered);
        position += want;
        head = 0;
    }
}

/*
 * Exchanges rows a and b of bytes each, in place: the plain loop (which
 * the compiler vectorises for the baseline processor), or, where the
 * processor reports AVX2, 64 bytes of each row a step in four registers
 * (as fast as the library's own exchange; the plain loop took 1.8 times
 * as long on the machine without AVX-512), chosen once.
 */
void exchange_rows_plain(uint8_t *a, uint8_t *b, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

#ifdef BENCH_X86
__attribute__((target("avx2"))) void exchange_rows_avx2(uint8_t *a, uint8_t *b, size_t bytes)
{
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i));
        __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i + 32));
        __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i));
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(a + i), b0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(a + i + 32), b1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + i), a0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + i + 32), a1);
    }
    exchange_rows_plain(a + i, b + i, bytes - i);
}
#endif

using exchange_fn = void (*)(uint8_t *, uint8_t *, size_t);

exchange_fn best_exchange()
{
#ifdef BENCH_X86
    if (__builtin_cpu_supports("avx2"))
        return exchange_rows_avx2;
#endif
    return exchange_rows_plain;
}

const exchange_fn exchange_rows = best_exchange();

bool exchanged_applies(const row_layout &l)
{
    return !l.reduce && l.gap == 0 && l.head <= 1024;
}

void run_exchanged(contender_state &s, uint32_t frame)
{
    const row_layout l = layout_of(*s.movie);
    uint8_t head[1024];
    const size_t rows_bytes = l.rows * l.stored;
#ifdef _WIN32
    long long got = read_at(s.fd, s.movie->blocks[frame], head, l.head);
    got += read_here(s.fd, s.out->data, rows_bytes);
#else
    struct iovec iov[2] = {{head, l.head}, {s.out->data, rows_bytes}};
    long long got = preadv(s.fd, iov, 2, static_cast<off_t>(s.movie->blocks[frame]));
#endif
    if (got != static_cast<long long>(l.head + rows_bytes)) {
        s.failed = true;
        return;
    }
    for (size_t k = 0; k < l.rows / 2; ++k)
        exchange_rows(s.out->data + k * l.stored, s.out->data + (l.rows - 1 - k) * l.stored, l.stored);
}

#ifndef _WIN32
bool reversed_applies(const row_layout &l)
{
    return !l.reduce;
}

/*
 * The head into a kept buffer, then every row into its place, each with the
 * gap before it, which lands in the last bytes of the row above (read later
 * and so overwritten); the top row's gap goes to a dump.  1024 segments a call.
 */
void run_reversed(contender_state &s, uint32_t frame)
{
    const row_layout l = layout_of(*s.movie);
    enum { most = 1024 };
    struct iovec iov[most];
    uint8_t dump[4];
    off_t position = static_cast<off_t>(s.movie->blocks[frame]);
    int n = 0;
    iov[n++] = {s.kept->data, l.head};
    size_t want = l.head;
    for (size_t k = 0; k < l.rows; ++k) {
        uint8_t *target = s.out->data + (l.rows - 1 - k) * l.delivered;
        size_t lead = k > 0 ? l.gap : 0;
        if (lead && k == l.rows - 1) {
            iov[n++] = {dump, lead};
            iov[n++] = {target, l.delivered};
        } else {
            iov[n++] = {target - lead, l.delivered + lead};
        }
        want += l.delivered + lead;
        if (n >= most - 2 || k == l.rows - 1) {
            if (preadv(s.fd, iov, n, position) != static_cast<ssize_t>(want)) {
                s.failed = true;
                return;
            }
            position += static_cast<off_t>(want);
            n = 0;
            want = 0;
        }
    }
}

/*
 * A read of a frame's first bytes that does not wait (RWF_NOWAIT): what
 * the system holds of them, 0 when it holds none; the caller reads on.
 */
long long read_without_waiting(int fd, uint64_t position, const struct iovec *iov, int n)
{
#ifdef RWF_NOWAIT
    ssize_t got = preadv2(fd, iov, n, static_cast<off_t>(position), RWF_NOWAIT);
    return got < 0 ? 0 : got;
#else
    (void)fd;
    (void)position;
    (void)iov;
    (void)n;
    return 0;
#endif
}

/* Reads on into the segments, as if they were one buffer, from done bytes on; the bytes in them then. */
long long read_on(int fd, uint64_t position, const struct iovec *iov, int n, long long done)
{
    long long total = 0;
    for (int i = 0; i < n; ++i)
        total += static_cast<long long>(iov[i].iov_len);
    while (done < total) {
        long long skip = done;
        int first = 0;
        while (first < n && skip >= static_cast<long long>(iov[first].iov_len))
            skip -= static_cast<long long>(iov[first++].iov_len);
        struct iovec rest[1024];
        int m = 0;
        for (int i = first; i < n && m < 1024; ++i)
            rest[m++] = iov[i];
        rest[0].iov_base = static_cast<uint8_t *>(rest[0].iov_base) + skip;
        rest[0].iov_len -= static_cast<size_t>(skip);
        ssize_t got = preadv(fd, rest, m, static_cast<off_t>(position + static_cast<uint64_t>(done)));
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

/*
 * The frame block mapped with MAP_POPULATE (the page tables filled at
 * once), each row reduced or copied straight from the mapping into place,
 * then the mapping dropped.  Rows are taken from the top of the picture
 * down, so that the writes to the caller's buffer ascend.
 */
void run_mapped(contender_state &s, uint32_t frame)
{
    const row_layout l = layout_of(*s.movie);
    const uint64_t block = s.movie->blocks[frame];
    const uint64_t start = block / 4096 * 4096;
    const size_t bytes = static_cast<size_t>(block - start) + s.movie->block_bytes;
    void *map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, s.fd, static_cast<off_t>(start));
    if (map == MAP_FAILED) {
        s.failed = true;
        return;
    }
    const uint8_t *rows = static_cast<const uint8_t *>(map) + (block - start) + l.head;
    const size_t pitch = l.stored + l.gap;
    uint8_t *target = s.out->data;
    for (size_t k = l.rows; k-- > 0; target += l.delivered)
        deliver(l, rows + k * pitch, target);
    munmap(map, bytes);
}

/*
 * Scratch batches, the first (head included) read without waiting; where
 * the system does not hold all of it, the rest is read waiting.
 */
void run_scratch_no_wait(contender_state &s, uint32_t frame)
{
    const row_layout l = layout_of(*s.movie);
    const size_t pitch = l.stored + l.gap;
    const size_t per_batch = std::max<size_t>(1, std::min(l.rows, scratch_batch_bytes(l) / pitch));
    uint64_t position = s.movie->blocks[frame];
    size_t head = l.head;
    for (size_t k = 0; k < l.rows; k += per_batch) {
        size_t rows = std::min(per_batch, l.rows - k);
        size_t want = head + rows * pitch - (k + rows == l.rows ? l.gap : 0);
        uint8_t *into = placed(s.scratch->data, position);
        struct iovec whole = {into, want};
        long long got = k == 0 ? read_without_waiting(s.fd, position, &whole, 1) : 0;
        if (read_on(s.fd, position, &whole, 1, got) != static_cast<long long>(want)) {
            s.failed = true;
            return;
        }
        const uint8_t *row = into + head;
        for (size_t j = 0; j < rows; ++j, row += pitch)
            deliver(l, row, s.out->data + (l.rows - 1 - k - j) * l.delivered);
        position += want;
        head = 0;
    }
}

/* As the exchanged reader, the one read of head and rows tried first without waiting. */
void run_exchanged_no_wait(contender_state &s, uint32_t frame)
{
    const row_layout l = layout_of(*s.movie);
    uint8_t head[1024];
    const size_t rows_bytes = l.rows * l.stored;
    struct iovec iov[2] = {{head, l.head}, {s.out->data, rows_bytes}};
    const uint64_t block = s.movie->blocks[frame];
    if (read_on(s.fd, block, iov, 2, read_without_waiting(s.fd, block, iov, 2)) !=
        static_cast<long long>(l.head + rows_bytes)) {
        s.failed = true;
        return;
    }
    for (size_t k = 0; k < l.rows / 2; ++k)
        exchange_rows(s.out->data + k * l.stored, s.out->data + (l.rows - 1 - k) * l.stored, l.stored);
}

/* A row read into scratch, to be copied into place after the read (without the gap before it). */
struct detour {
    const uint8_t *from;
    uint8_t *to;
    size_t bytes;
};

/*
 * In place, reversed, as the reversed reader, with two changes: the first
 * read holds only probe_rows rows (when not 0: a small first request the
 * disk answers soon, the rest asked for behind it); and, with window, a
 * row whose copy out of the page cache would land 1 to 31 bytes past its
 * file position modulo a page is read into scratch, placed 64 bytes past,
 * and copied into place after the read.
 */
void run_reversed_with(contender_state &s, uint32_t frame, size_t probe_rows, bool window)
{
    const row_layout l = layout_of(*s.movie);
    enum { most = 1024 };
    struct iovec iov[most];
    detour detours[most];
    static uint8_t dump[4];
    const size_t pitch = l.stored + l.gap;
    const uint64_t block = s.movie->blocks[frame];
    const uint64_t rows_at = block + l.head;
    if (pread(s.fd, s.kept->data, l.head, static_cast<off_t>(block)) != static_cast<ssize_t>(l.head)) {
        s.failed = true;
        return;
    }
    for (size_t first = 0; first < l.rows;) {
        const size_t end = std::min(l.rows, first + (first == 0 && probe_rows ? probe_rows : most / 2 - 1));
        int n = 0, detour_count = 0;
        size_t want = 0, scratch_used = 0;
        for (size_t k = first; k < end; ++k) {
            uint8_t *target = s.out->data + (l.rows - 1 - k) * l.delivered;
            size_t lead = k > 0 ? l.gap : 0;
            uint64_t position = rows_at + k * pitch - lead;
            if (lead && k == l.rows - 1) {
                iov[n++] = {dump, lead};
                want += lead;
                position += lead;
                lead = 0;
            }
            uint8_t *to = target - lead;
            const size_t bytes = l.delivered + lead;
            const size_t skew = (reinterpret_cast<uintptr_t>(to) - position) % 4096;
            if (window && skew >= 1 && skew <= 31 && scratch_used + bytes + 8192 <= s.scratch->bytes) {
                uint8_t *into = s.scratch->data + scratch_used;
                into += (position + 64 + 4096 - reinterpret_cast<uintptr_t>(into) % 4096) % 4096;
                scratch_used = static_cast<size_t>(into - s.scratch->data) + bytes;
                iov[n++] = {into, bytes};
                detours[detour_count++] = {into + lead, target, l.delivered}; /* its gap bytes stay behind */
            } else {
                iov[n++] = {to, bytes};
            }
            want += bytes;
        }
        const uint64_t position = rows_at + first * pitch - (first > 0 ? l.gap : 0);
        if (preadv(s.fd, iov, n, static_cast<off_t>(position)) != static_cast<ssize_t>(want)) {
            s.failed = true;
            return;
        }
        for (int i = 0; i < detour_count; ++i)
            std::memcpy(detours[i].to, detours[i].from, detours[i].bytes);
        first = end;
    }
}

void run_probe(contender_state &s, uint32_t frame)
{
    run_reversed_with(s, frame, 32, false);
}

void run_reversed_window(contender_state &s, uint32_t frame)
{
    run_reversed_with(s, frame, 0, true);
}
#endif

void run_row_by_row(contender_state &s, uint32_t frame)
{
    const row_layout l = layout_of(*s.movie);
    uint8_t head[4];
    seek_to(s.fd, s.movie->blocks[frame]);
    long long got = read_here(s.fd, head, 4);
    skip_forward(s.fd, static_cast<long long>(annotation_of(head)) - 4);
    for (size_t k = 0; k < l.rows; ++k) {
        uint8_t *target = s.out->data + (l.rows - 1 - k) * l.delivered;
        if (l.reduce) {
            got += read_here(s.fd, s.kept->data, l.stored);
            reduce_row(s.kept->data, target, l.delivered, l.shift);
        } else {
            got += read_here(s.fd, target, l.delivered);
        }
        skip_forward(s.fd, static_cast<long long>(l.gap));
    }
    if (got != static_cast<long long>(4 + l.rows * l.stored))
        s.failed = true;
}

bool always(const row_layout &)
{
    return true;
}

/* The contenders, named by these for their columns. */
enum contender_id {
    c_hix,
    c_read_floor,
    c_memcpy_floor,
    c_one_read,
    c_scratch,
    c_reversed,
    c_exchanged,
    c_row_by_row,
    c_mapped,
    c_scratch_no_wait,
    c_exchanged_no_wait,
    c_probe,
    c_reversed_window,
    contender_count
};

struct contender {
    contender_id id;
    const char *name;
    void (*run)(contender_state &, uint32_t);
    bool (*applies)(const row_layout &); /* whether it reads frames of this layout */
    bool reader;                         /* delivers frames: checked, and a candidate for the best */
    bool in_stream, when_cold;
};

constexpr contender contenders[] = {
    {c_hix, "hix_read", run_hix_read, always, false, true, true},
    {c_read_floor, "read floor", run_read_floor, always, false, true, true},
    {c_memcpy_floor, "memcpy floor", run_memcpy_floor, always, false, true, false},
    {c_one_read, "one-read", run_one_read, always, true, true, true},
    {c_scratch, "scratch", run_scratch, always, true, true, true},
#ifdef _WIN32
    {c_reversed, "reversed", nullptr, nullptr, true, true, true},
#else
    {c_reversed, "reversed", run_reversed, reversed_applies, true, true, true},
#endif
    {c_exchanged, "exchanged", run_exchanged, exchanged_applies, true, true, true},
    {c_row_by_row, "row by row", run_row_by_row, always, true, false, false},
#ifdef _WIN32
    {c_mapped, "mapped", nullptr, nullptr, true, true, true},
    {c_scratch_no_wait, "scratch nw", nullptr, nullptr, true, true, true},
    {c_exchanged_no_wait, "exch nw", nullptr, nullptr, true, true, true},
    {c_probe, "probe", nullptr, nullptr, true, true, true},
    {c_reversed_window, "reversed+", nullptr, nullptr, true, true, true},
#else
    {c_mapped, "mapped", run_mapped, always, true, true, true},
    {c_scratch_no_wait, "scratch nw", run_scratch_no_wait, always, true, true, true},
    {c_exchanged_no_wait, "exch nw", run_exchanged_no_wait, exchanged_applies, true, true, true},
    {c_probe, "probe", run_probe, reversed_applies, true, true, true},
    {c_reversed_window, "reversed+", run_reversed_window, reversed_applies, true, true, true},
#endif
};
static_assert(sizeof contenders / sizeof contenders[0] == contender_count, "one contender for each id");

constexpr bool ids_in_order(size_t i = 0)
{
    return i == contender_count || (contenders[i].id == static_cast<contender_id>(i) && ids_in_order(i + 1));
}
static_assert(ids_in_order(), "contenders listed in the order of their ids");

bool runs_on(const contender &c, const movie_on_disk &m)
{
    return c.run && c.applies(layout_of(m));
}

/* ---- checking before timing ---- */

bool check_frames(const movie_on_disk &m, contender_state *states, std::initializer_list<uint32_t> frames)
{
    std::vector<uint8_t> from_hix;
    for (uint32_t f : frames) {
        const std::vector<uint8_t> want = ref::delivered_frame(m.params, f);
        for (const contender &c : contenders) {
            if (c.id != c_hix && (!c.reader || !runs_on(c, m)))
                continue;
            contender_state &s = states[c.id];
            std::memset(s.out->data, 0x5A, s.out->bytes);
            c.run(s, f);
            bool same = !s.failed && std::memcmp(s.out->data, want.data(), want.size()) == 0;
            if (c.id == c_hix)
                from_hix.assign(s.out->data, s.out->data + want.size());
            else
                same = same && std::memcmp(s.out->data, from_hix.data(), from_hix.size()) == 0;
            if (!same) {
                std::fprintf(stderr, "%s: frame %u of %s is not the frame the movie holds\n", c.name, f,
                             m.path.c_str());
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
        runs[c] = runs_on(contenders[c], m) &&
                  (kind == hot_set || (kind == stream_set ? contenders[c].in_stream : contenders[c].when_cold));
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
            run_read_floor(states[c_read_floor], f % span);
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

/* The fastest reader of a set other than hix_read; 0 when none ran. */
double best_of(const timings &t, contender_id *which)
{
    double best = 0;
    for (const contender &c : contenders)
        if (c.reader && t.per_frame[c.id] > 0 && (best == 0 || t.per_frame[c.id] < best)) {
            best = t.per_frame[c.id];
            *which = c.id;
        }
    return best;
}

void print_table(const char *title, const std::vector<result> &results, set_kind kind)
{
    std::printf("\n%s\n", title);
    std::printf("%-16s %8s %8s %8s %7s %7s %7s %7s %-10s", "format", "floor us", "hix us", "best us", "hix /", "hix /",
                "hix /", "hix /", "best");
    std::printf("\n%-16s %8s %8s %8s %7s %7s %7s %7s %-10s\n", "", "", "", "", "floor", "best", "memcpy", "1-read",
                "reader");
    for (const result &r : results) {
        const double *t = r.sets[kind].per_frame;
        if (t[c_read_floor] <= 0)
            continue;
        contender_id best_id = c_one_read;
        double best = best_of(r.sets[kind], &best_id);
        std::printf("%-16s %8.1f %8.1f %8.1f %7.2f %7.2f", r.name.c_str(), t[c_read_floor] * 1e6, t[c_hix] * 1e6,
                    best * 1e6, t[c_hix] / t[c_read_floor], t[c_hix] / best);
        if (t[c_memcpy_floor] > 0)
            std::printf(" %7.2f", t[c_hix] / t[c_memcpy_floor]);
        else
            std::printf(" %7s", "");
        std::printf(" %7.2f %-10s\n", t[c_hix] / t[c_one_read], contenders[best_id].name);
    }
    /* Every reader's time, as a ratio to hix_read's. */
    std::printf("%-16s", "reader / hix");
    for (const contender &c : contenders)
        if (c.reader)
            std::printf(" %10s", c.name);
    std::printf("\n");
    for (const result &r : results) {
        const double *t = r.sets[kind].per_frame;
        if (t[c_hix] <= 0)
            continue;
        std::printf("%-16s", r.name.c_str());
        for (const contender &c : contenders)
            if (c.reader) {
                if (t[c.id] > 0)
                    std::printf(" %10.2f", t[c.id] / t[c_hix]);
                else
                    std::printf(" %10s", "-");
            }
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

/* Parses a whole decimal number of at least least; false when text is not one. */
bool parse_number(const char *text, long least, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end || errno || v < least)
        return false;
    *out = v;
    return true;
}

int usage(const char *program, const char *why, const char *what)
{
    std::fprintf(stderr,
                 "%s: %s%s\nusage: %s [--cpu N] [--rounds N] [--cold-rounds N] [--stream-mib N] [--only NAME]\n",
                 program, why, what, program);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int cpu = -1, rounds = 101, cold_rounds = 31;
    const size_t cache = last_level_cache_bytes();
    /* Three times the last-level cache, or 96 MiB where the system does not say how large it is. */
    size_t stream_mib = cache ? std::max<size_t>(1, 3 * (cache >> 20)) : 96;
    const char *only = nullptr;
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        if (a != "--cpu" && a != "--rounds" && a != "--cold-rounds" && a != "--stream-mib" && a != "--only")
            return usage(argv[0], "unknown option ", argv[i]);
        if (i + 1 == argc)
            return usage(argv[0], "no value after ", argv[i]);
        long v = 0;
        if (a == "--only") {
            only = argv[i + 1];
            continue;
        }
        if (!parse_number(argv[i + 1], a == "--cpu" ? 0 : 1, &v) || v > 1 << 20)
            return usage(argv[0], "not a number for ", argv[i]);
        if (a == "--cpu")
            cpu = static_cast<int>(v);
        else if (a == "--rounds")
            rounds = static_cast<int>(v);
        else if (a == "--cold-rounds")
            cold_rounds = static_cast<int>(v);
        else
            stream_mib = static_cast<size_t>(v);
    }
    cpu = pin_to_one_core(cpu);
    std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
    std::printf("%s; %s; pinned to core %d; %d rounds; stream of %lu MiB (last-level cache: %s)\n", date,
                machine().c_str(), cpu, rounds, static_cast<unsigned long>(stream_mib),
                cache ? (std::to_string(cache >> 20) + " MiB").c_str() : "not reported");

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
            buffer kept(m.block_bytes), source(m.delivered_bytes), scratch(scratch_block_bytes(m));
            std::vector<buffer *> outs;
            contender_state states[contender_count];
            for (size_t c = 0; c < contender_count; ++c) {
                outs.push_back(new buffer(m.delivered_bytes));
                states[c] = {
                    &m, open_file(m.path), hix_open(m.path.c_str()), outs.back(), &kept, &source, &scratch, {}, false};
                if (states[c].fd < 0 || !states[c].handle) {
                    std::fprintf(stderr, "cannot open %s\n", m.path.c_str());
                    return 1;
                }
            }
            if (!check_frames(m, states, {0, m.frames - 1}))
                return 1;
            r.sets[set] = time_set(m, states, static_cast<set_kind>(set), set >= cold_in_order ? cold_rounds : rounds);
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
    print_table("Stream: successive frames of a movie three times the size of the last-level cache", results,
                stream_set);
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
