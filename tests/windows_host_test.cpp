/*
 * A Windows host program's view of the DLL: load it by name, resolve the
 * five functions by name and by ordinal, check that both agree, and read
 * movies through the resolved pointers: narrow and wide rows with every
 * row gap, frames of one read and of several, and rows wider than a read,
 * all through the DLL's Windows path (every row through its scratch block).
 */
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame_reference.h"
#include "movie_writer.h"

namespace mw = movie_writer;
namespace ref = frame_reference;

// The run has three stages, each relying on the one before. The exports are resolved first, and a
// failure there ends the run, since later calls go through those pointers. One small movie then
// exercises the return codes of info, read and seek, and last a table of sizes compares whole
// frames with bytes computed from the movie's parameters. A failed check is counted and the run
// goes on where it can; the exit status is 1 if there was one.
typedef int (*info_fn)(const char *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *,
                       int32_t *, int32_t *, int32_t *, int32_t *, int32_t *);
// GetProcAddress returns an address without its real signature, so the compiler cannot compare
// these types with the DLL: a parameter changed there must be changed here by hand.
typedef void *(*open_fn)(const char *);
typedef int (*read_fn)(void *, uint8_t *, uint8_t *);
typedef int (*seek_fn)(void *, int32_t);
typedef void (*close_fn)(void *);

static int failures = 0, checks = 0;

// Does not stop the caller, so a pointer must still be tested after its check and before its use.
static void check(bool ok, const char *what)
{
    ++checks;
    if (!ok) {
        ++failures;
        std::printf("FAILED: %s\n", what);
    }
}

int main()
{
    HMODULE dll = LoadLibraryA("libhix-1.1.3.dll");
    check(dll != nullptr, "LoadLibrary libhix-1.1.3.dll");
    if (!dll)
        return 1;
    const char *names[] = {"hix_info", "hix_open", "hix_read", "hix_seek", "hix_close"};
    FARPROC by_name[5];
    for (int i = 0; i < 5; ++i) {
        by_name[i] = GetProcAddress(dll, names[i]);
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        check(by_name[i] != nullptr, names[i]);
        // Ordinals count from 1 and names from 0: hix_read, at index 2, must be ordinal 3. The
        // order of names is therefore part of the test.
        check(by_name[i] == by_ordinal, (std::string("ordinal ") + std::to_string(i + 1) + " is " + names[i]).c_str());
    }
    check(GetProcAddress(dll, MAKEINTRESOURCEA(6)) == nullptr, "no sixth ordinal");
    if (failures)
        return 1;
    auto info = reinterpret_cast<info_fn>(reinterpret_cast<void *>(by_name[0]));
    auto open = reinterpret_cast<open_fn>(reinterpret_cast<void *>(by_name[1]));
    auto read = reinterpret_cast<read_fn>(reinterpret_cast<void *>(by_name[2]));
    auto seek = reinterpret_cast<seek_fn>(reinterpret_cast<void *>(by_name[3]));
    auto close = reinterpret_cast<close_fn>(reinterpret_cast<void *>(by_name[4]));

    mw::params p;
    p.bit_count = 16;
    // 1024 levels are 2 to the 10th, hence the 10 expected in v[2] although a sample is stored in
    // 16 bits.
    p.clr_important = 1024;
    p.width = 9;
    p.height = 5;
    p.frame_count = 4;
    p.frame_rate = 7000;
    char dir[MAX_PATH];
    // The path comes back with a trailing backslash, so file names are appended directly.
    GetTempPathA(MAX_PATH, dir);
    std::string path = std::string(dir) + "hix-host-test.cine";
    check(mw::write_file(path, mw::build(p)), "write the movie");

    int32_t v[12] = {};
    check(info(path.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) == 1,
          "hix_info");
    check(v[0] == 9 && v[1] == 5 && v[2] == 10 && v[3] == 8 && v[4] == 1 && v[6] == 4 && v[7] == 7000,
          "hix_info values");
    void *movie = open(path.c_str());
    check(movie != nullptr, "hix_open");
    if (movie) {
        std::vector<uint8_t> frame(9 * 5), palette(768);
        for (uint32_t f = 0; f < 4; ++f) {
            check(read(movie, frame.data(), palette.data()) == 1, "hix_read");
            /* top-left pixel: sample of row 0, column 0, 10-bit range */
            unsigned sample = mw::default_sample(f, 0, 0, 0);
            // Ten bits become eight by dropping the lowest two: 512 gives 128, and 1020 to 1023
            // give 255.
            unsigned want = sample > 1022 ? 255 : sample >> 2;
            check(frame[0] == want, "frame pixel");
        }
        // The four reads above moved through all four frames, so a fifth reports the end with 0;
        // the seek that follows must make reading possible again.
        check(read(movie, frame.data(), palette.data()) == 0, "hix_read at the end");
        check(seek(movie, 1) == 1 && read(movie, frame.data(), palette.data()) == 1, "seek and read");
        // The palette has 256 entries of three bytes, so entry 200 starts at byte 600.
        check(palette[3 * 200] == 200, "gray palette");
        close(movie);
    }
    DeleteFileA(path.c_str());

    /* Delivered row widths with each gap (3, 2, 1, 0 bytes), below and above 2 KiB. */
    struct row_case {
        const char *kind;
        int32_t widths[8];
        int32_t height;
    };
    // Widths are in pixels, so the gap depends on the kind: 683 pixels of rgb24 are 2049 bytes, 3
    // short of a multiple of four, and 686 are 2058, 2 short.
    const row_case cases[] = {
        {"gray8", {5, 6, 7, 8, 2049, 2050, 2051, 2052}, 300},
        {"gray12", {5, 6, 7, 8, 2049, 2050, 2051, 2052}, 300},
        {"rgb24", {1, 2, 3, 4, 683, 686, 685, 684}, 300},
        {"rgb48", {1, 2, 3, 4, 683, 686, 685, 684}, 150},
        {"raw48", {1, 2, 3, 4, 342, 343, 344, 345}, 150},
        /* stored rows wider than a read: read in pieces */
        {"gray12", {300001, 300002, 0, 0, 0, 0, 0, 0}, 2},
        {"rgb24", {200001, 200002, 0, 0, 0, 0, 0, 0}, 2},
    };
    for (const row_case &c : cases)
        for (int32_t width : c.widths) {
            // Zeros only fill up the shorter lists of widths.
            if (width == 0)
                continue;
            mw::params q(*mw::find_kind(c.kind));
            q.width = width;
            q.height = c.height;
            q.frame_count = 3;
            std::string name = std::string(c.kind) + " " + std::to_string(width) + "x" + std::to_string(c.height);
            std::string file = std::string(dir) + "hix-host-rows.cine";
            check(mw::write_file(file, mw::build(q)), ("write " + name).c_str());
            void *m = open(file.c_str());
            check(m != nullptr, ("hix_open " + name).c_str());
            if (!m)
                continue;
            std::vector<uint8_t> frame(ref::delivered_frame_bytes(q)), pal(768);
            // The last step goes back from frame 2 to frame 1, so seeking is tested in both
            // directions.
            for (int32_t f : {0, 1, 2, 1}) {
                // Clears out the previous frame, so that bytes a read leaves untouched do not pass
                // as delivered.
                std::fill(frame.begin(), frame.end(), uint8_t{0x5A});
                bool ok = seek(m, f) == 1 && read(m, frame.data(), pal.data()) == 1;
                check(ok && frame == ref::delivered_frame(q, static_cast<uint32_t>(f)),
                      ("frame " + std::to_string(f) + " of " + name).c_str());
            }
            // Closed before the file is deleted, because the next case writes its movie to the
            // same path.
            close(m);
            DeleteFileA(file.c_str());
        }
    // The resolved pointers are invalid from here on, so every call and close must come earlier.
    FreeLibrary(dll);
    std::printf("%d passed, %d failed\n", checks - failures, failures);
    return failures ? 1 : 0;
}
