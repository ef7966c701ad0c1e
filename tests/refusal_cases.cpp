/*
 * Builds, in memory, movies that are broken in a known way and pairs each with the status the
 * reader should give for it. A row starts from a small valid movie and spoils it in up to three
 * ways: by changing the params before the build, by overwriting one 32-bit header field of the
 * finished bytes, or by cutting the end off. Nothing is built until a row's make function is
 * called, and each call returns a fresh buffer. Row order matters only to a reader of the table,
 * but the two-fault rows at the end depend on the order of the reader's checks.
 */
#include "refusal_cases.h"

#include "movie_writer.h"

namespace refusal_cases {

namespace mw = movie_writer;

namespace {

/* File header fields the rows break, by offset. */
enum { image_count_at = 20, bitmap_offset_at = 24, setup_offset_at = 28, table_offset_at = 32 };

/* A small movie of two frames, with params changed first and then one 32-bit field. */
template <class Edit>
std::vector<uint8_t> movie(Edit edit)
{
    mw::params p;
    p.frame_count = 2;
    // Runs after the frame count is set, so an edit may replace it; huge_frame and the oversized
    // rows set it to 0 this way.
    edit(p);
    return mw::build(p).flat();
}

std::vector<uint8_t> plain()
{
    return movie([](mw::params &) {});
}

// Takes the buffer by value and changes one field after the build, so the rest of the file still
// describes the movie as built.
std::vector<uint8_t> patched(std::vector<uint8_t> b, uint64_t at, uint32_t value)
{
    mw::put_u32(b, at, value);
    return b;
}

std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t size)
{
    b.resize(size);
    return b;
}

/* Rows too large for a 32-bit host, in movies without frames. */
void huge_frame(mw::params &p)
{
    // 65536 * 32768 is 2^31 pixels, so at one byte each the frame is one byte over 2^31 - 1.
    p.width = 65536;
    p.height = 32768;
    p.frame_count = 0;
}

} // namespace

// The make member is a plain function pointer, so these lambdas cannot capture anything; each must
// build all it needs itself.
const refusal refusals[] = {
    {"magic in lower case", READER_NOT_A_MOVIE,
     [] {
         return movie([](mw::params &p) {
             p.magic[0] = 'c';
             p.magic[1] = 'i';
         });
     }},
    {"magic swapped", READER_NOT_A_MOVIE,
     [] {
         return movie([](mw::params &p) {
             p.magic[0] = 'I';
             p.magic[1] = 'C';
         });
     }},
    {"second magic byte off", READER_NOT_A_MOVIE, [] { return movie([](mw::params &p) { p.magic[1] = 'J'; }); }},
    {"empty file", READER_NOT_A_MOVIE, [] { return std::vector<uint8_t>(); }},
    {"only the magic", READER_NOT_A_MOVIE,
     [] {
         return std::vector<uint8_t>{'C', 'I'};
     }},
    {"header size 35", READER_HEADER_SIZE, [] { return movie([](mw::params &p) { p.header_size = 35; }); }},
    {"header size 0", READER_HEADER_SIZE, [] { return movie([](mw::params &p) { p.header_size = 0; }); }},
    {"file header cut short", READER_HEADER_CUT, [] { return cut(plain(), 40); }},
    {"bitmap header past the end", READER_HEADER_CUT, [] { return patched(plain(), bitmap_offset_at, 0xFFFFFFF0u); }},
    {"bitmap header cut by the end", READER_HEADER_CUT,
     [] {
         // Leaves 39 bytes from the bitmap header's offset to the end, one short of its 40.
         std::vector<uint8_t> b = plain();
         return patched(b, bitmap_offset_at, static_cast<uint32_t>(b.size() - 39));
     }},
    {"setup block past the end", READER_HEADER_CUT, [] { return patched(plain(), setup_offset_at, 0x80000000u); }},
    {"setup block cut by the end", READER_HEADER_CUT,
     [] {
         // The offset itself lies inside the file, but only 823 bytes follow it.
         std::vector<uint8_t> b = plain();
         return patched(b, setup_offset_at, static_cast<uint32_t>(b.size() - 823));
     }},
    {"file cut inside the setup block", READER_HEADER_CUT,
     [] {
         // Repeats the params plain() uses, because only the build result tells where the setup
         // block starts; the two must stay alike for the cut to land 100 bytes into it.
         mw::params p;
         p.frame_count = 2;
         return cut(plain(), static_cast<size_t>(mw::build(p).setup_offset + 100));
     }},
    {"storage code 1", READER_STORAGE_CODE, [] { return movie([](mw::params &p) { p.compression = 1; }); }},
    {"raw data with filter code 0", READER_STORAGE_CODE,
     [] { return movie([](mw::params &p) { p.compression = 2; }); }},
    {"raw data with filter code 256", READER_STORAGE_CODE,
     [] {
         return movie([](mw::params &p) {
             p.compression = 2;
             // One more than a byte holds: its low byte is 0, so a check of that byte alone would
             // see filter code 0.
             p.cfa_code = 256;
         });
     }},
    {"2^31 frames", READER_TOO_MANY_FRAMES, [] { return patched(plain(), image_count_at, 0x80000000u); }},
    {"2^32 - 1 frames", READER_TOO_MANY_FRAMES, [] { return patched(plain(), image_count_at, 0xFFFFFFFFu); }},
    {"frame table past the end", READER_TABLE_CUT,
     [] {
         // An offset equal to the size leaves no bytes at all for the table.
         std::vector<uint8_t> b = plain();
         return patched(b, table_offset_at, static_cast<uint32_t>(b.size()));
     }},
    {"frame table cut by the end", READER_TABLE_CUT,
     [] {
         std::vector<uint8_t> b = plain();
         // Leaves 15 bytes for the entries of two frames.
         return patched(b, table_offset_at, static_cast<uint32_t>(b.size() - 15));
     }},
    {"more frames than the table holds", READER_TABLE_CUT,
     [] { return patched(plain(), image_count_at, 1000000000u); }},
    {"stored 16-bit row over 2^31 - 1 bytes", READER_TOO_LARGE,
     [] {
         return movie([](mw::params &p) {
             p.bit_count = 16;
             // 2^30 samples of two bytes make a row of 2^31 bytes; with height 0 the frame size is
             // 0, so only the row length can be at fault.
             p.width = 1 << 30;
             p.height = 0;
             p.frame_count = 0;
         });
     }},
    {"raw 48-bit row over 2^31 - 1 bytes", READER_TOO_LARGE,
     [] {
         return movie([](mw::params &p) {
             p.bit_count = 48;
             p.compression = 2;
             p.cfa_code = 1;
             // Six bytes a pixel give 2400000000 bytes in a row, again with no height to make the
             // frame large.
             p.width = 400000000;
             p.height = 0;
             p.frame_count = 0;
         });
     }},
    {"delivered frame of 2^31 bytes", READER_TOO_LARGE, [] { return movie(huge_frame); }},
    {"stored frame over 2^31 - 1 bytes, delivered one under", READER_TOO_LARGE,
     [] {
         return movie([](mw::params &p) {
             p.bit_count = 16;
             // 1200000000 pixels take 2400000000 bytes stored at 16 bits, but 1200000000 delivered
             // at 8, so checking the delivered size alone would miss it.
             p.width = 40000;
             p.height = 30000;
             p.frame_count = 0;
         });
     }},
    {"rows with gaps over 2^31 - 1 bytes", READER_TOO_LARGE,
     [] {
         return movie([](mw::params &p) {
             // The pixels alone take 600000000 bytes; with each one-byte row padded to four, the
             // frame takes 2400000000.
             p.width = 1;
             p.height = 600000000;
             p.frame_count = 0;
         });
     }},

    /*
     * Two faults each, one for every pair of checks that follow each other
     * and can both be seen (a folder, not regular and without "CI", is a
     * path, not bytes: each suite has its own).  With the checks in any
     * other order, one of these reports its second fault.
     */
    {"magic in lower case and header size 35", READER_NOT_A_MOVIE,
     [] {
         return movie([](mw::params &p) {
             p.magic[0] = 'c';
             p.header_size = 35;
         });
     }},
    {"header size 35 and the file header cut short", READER_HEADER_SIZE,
     [] { return cut(movie([](mw::params &p) { p.header_size = 35; }), 40); }},
    /* A storage code is known only once the setup block is read, so it cannot come with a cut header. */
    {"storage code 1 and 2^31 frames", READER_STORAGE_CODE,
     [] { return patched(movie([](mw::params &p) { p.compression = 1; }), image_count_at, 0x80000000u); }},
    {"2^31 + 1000 frames and a table past the end", READER_TOO_MANY_FRAMES,
     [] { return patched(plain(), image_count_at, 0x80000000u + 1000u); }},
    {"frame table past the end and a frame of 2^31 bytes", READER_TABLE_CUT,
     [] { return patched(movie(huge_frame), image_count_at, 1000000u); }},
};
// Taken here because the header declares the array without a bound, where sizeof cannot be used on
// it.
const size_t refusal_count = sizeof refusals / sizeof refusals[0];

} // namespace refusal_cases
