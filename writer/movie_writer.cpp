/*
 * Lays out a movie file as a list of byte pieces, each with its file offset, and writes such lists
 * to disk. The head pieces come first and fix the offsets, then the table of 64-bit frame offsets,
 * then a block for each frame, filled from the caller's sample function. Offsets given in params
 * can make pieces overlap, and then the later piece wins. build() holds the whole movie in memory,
 * while the streamed writer holds one frame block at a time.
 */
#include "movie_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace movie_writer {

const stored_kind stored_kinds[] = {
    {"gray8", 0, 8, 0, 0},
    {"gray10", 0, 16, 1024, 0},
    {"gray12", 0, 16, 4096, 0},
    {"gray12-range0", 0, 16, 0, 0},
    {"gray14", 0, 16, 16384, 0},
    {"gray16", 0, 16, 2048, 0},
    {"rgb24", 0, 24, 0, 0},
    {"rgb48", 0, 48, 0, 0},
    {"raw8", 2, 8, 0, 2},
    {"raw12", 2, 16, 4096, 2},
    {"raw48", 2, 48, 0, 2},
    {"code3-gray8", 3, 8, 0, 0},
    {"code3-gray16", 3, 16, 1024, 0},
    {"code3-rgb24", 3, 24, 0, 0},
};
const size_t stored_kind_count = sizeof stored_kinds / sizeof stored_kinds[0];

// The match is exact, and null means no entry has the name. The result points into the static
// table, so it must not be freed.
const stored_kind *find_kind(const char *name)
{
    for (size_t i = 0; i < stored_kind_count; ++i)
        if (std::strcmp(stored_kinds[i].name, name) == 0)
            return &stored_kinds[i];
    return nullptr;
}

params::params(const stored_kind &kind)
    : compression(kind.compression), bit_count(kind.bit_count), clr_important(kind.clr_important),
      cfa_code(kind.cfa_code)
{
}

namespace {
/* Sizes of the structures written. */
constexpr uint64_t header_bytes = 44;
constexpr uint64_t bitmap_bytes = 40;
// The last field add_head() writes is four bytes at 820, ending exactly here; a field placed
// further on would make the block grow over the table's default place.
constexpr uint64_t setup_bytes = 824;
constexpr uint8_t annotation_fill = 0xA5;

/* Where build() puts the pieces: header, bitmap header, setup block, table, frame blocks. */
constexpr size_t setup_chunk = 2;

// Plain fseek takes a long, which on Windows is 32 bits and cannot reach past 2 GiB.
bool seek_to(std::FILE *f, uint64_t offset)
{
#ifdef _WIN32
    return _fseeki64(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}
} // namespace

// Little-endian on any host and at any alignment (add_head() writes at the odd offset 747). A
// buffer that is too short grows, with zeros; the streamed writer's table starts empty and relies
// on this.
void put_u16(std::vector<uint8_t> &b, uint64_t at, uint16_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(std::vector<uint8_t> &b, uint64_t at, uint32_t v)
{
    put_u16(b, at, static_cast<uint16_t>(v));
    put_u16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

void put_u64(std::vector<uint8_t> &b, uint64_t at, uint64_t v)
{
    put_u32(b, at, static_cast<uint32_t>(v));
    put_u32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// The sum wraps modulo 65536. Frame 1, row 2, x 3, channel 1 gives 7919 + 262 + 51 + 5003 = 13235;
// a kind with one-byte samples stores only its low byte, 179.
uint16_t default_sample(uint32_t frame, int32_t row, int32_t x, int channel)
{
    return static_cast<uint16_t>(frame * 7919u + static_cast<uint32_t>(row) * 131u + static_cast<uint32_t>(x) * 17u +
                                 static_cast<uint32_t>(channel) * 5003u);
}

int samples_per_pixel(uint16_t bit_count)
{
    switch (bit_count) {
    case 16: return 1;
    case 48: return 3;
    default: return (bit_count + 7) / 8;
    }
}

int sample_bytes(uint16_t bit_count)
{
    return bit_count == 16 || bit_count == 48 ? 2 : 1;
}

// Used only for padding, and not always the stored size: 16 bits are stored as 2 bytes but count
// as 1, and uncompressed 48 bits are stored as 6 but count as 3. With any other compression, 48
// bits count as 6.
int delivered_pixel_bytes(uint16_t bit_count, uint16_t compression)
{
    if (bit_count == 16)
        return 1;
    if (bit_count == 48 && compression == 0)
        return 3;
    return (bit_count + 7) / 8;
}

// Pads the delivered row, not the stored one, to a multiple of 4. Width 5 at 16 bits delivers 5
// bytes, so the gap is 3 and the stored row takes 10 + 3 = 13. A gap of 0 or more in params is
// used as it is.
int row_gap(const params &p)
{
    if (p.gap >= 0)
        return p.gap;
    if (p.width <= 0)
        return 0;
    int64_t delivered = static_cast<int64_t>(p.width) * delivered_pixel_bytes(p.bit_count, p.compression);
    return static_cast<int>((4 - delivered % 4) % 4);
}

// Relies on add_head() pushing the setup block third; at() throws if the piece is not there.
std::vector<uint8_t> &movie::setup()
{
    return chunks.at(setup_chunk).bytes;
}

std::vector<uint8_t> &movie::frame_block(uint32_t f)
{
    /* The blocks are the last frame_offsets.size() pieces, in frame order. */
    return chunks.at(chunks.size() - frame_offsets.size() + f).bytes;
}

// Takes the furthest end, not the last piece's, because a given offset may put a later piece
// before an earlier one.
uint64_t movie::size() const
{
    uint64_t end = 0;
    for (const chunk &c : chunks)
        end = std::max(end, c.offset + c.bytes.size());
    return end;
}

// Bytes that no piece covers stay zero. Copying in list order gives overlaps the same result as
// write_file().
std::vector<uint8_t> movie::flat() const
{
    std::vector<uint8_t> out(size());
    for (const chunk &c : chunks)
        std::copy(c.bytes.begin(), c.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(c.offset));
    return out;
}

namespace {
/* The file header, bitmap header and setup block, at the offsets m says. */
void add_head(const params &p, movie &m)
{
    // An offset of 0 in params means the default, which follows the piece before it, wherever that
    // was put. With none given and a header_size up to 44, the offsets are 44, 84 and 908.
    m.bitmap_offset = p.bitmap_offset ? p.bitmap_offset : std::max<uint64_t>(header_bytes, p.header_size);
    m.setup_offset = p.setup_offset ? p.setup_offset : m.bitmap_offset + bitmap_bytes;
    m.table_offset = p.table_offset ? p.table_offset : m.setup_offset + setup_bytes;

    std::vector<uint8_t> header(header_bytes);
    header[0] = p.magic[0];
    header[1] = p.magic[1];
    put_u16(header, 2, p.header_size);
    put_u16(header, 4, p.compression);
    // A negative image_count stands for the real frame count; any other value is written even if
    // it differs from the table's number of entries.
    put_u32(header, 20, p.image_count >= 0 ? static_cast<uint32_t>(p.image_count) : p.frame_count);
    put_u32(header, 24, static_cast<uint32_t>(m.bitmap_offset));
    put_u32(header, 28, static_cast<uint32_t>(m.setup_offset));
    put_u32(header, 32, static_cast<uint32_t>(m.table_offset));
    put_u32(header, 16, static_cast<uint32_t>(p.first_image_number));
    put_u32(header, 36, p.trigger_fraction);
    put_u32(header, 40, p.trigger_seconds);
    m.chunks.push_back({0, header});

    std::vector<uint8_t> bitmap(bitmap_bytes);
    put_u32(bitmap, 0, 40);
    put_u32(bitmap, 4, static_cast<uint32_t>(p.width));
    put_u32(bitmap, 8, static_cast<uint32_t>(p.height));
    put_u16(bitmap, 12, 1);
    put_u16(bitmap, 14, p.bit_count);
    put_u32(bitmap, 36, p.clr_important);
    m.chunks.push_back({m.bitmap_offset, bitmap});

    std::vector<uint8_t> setup(setup_bytes);
    put_u16(setup, 0, p.frame_rate);
    put_u16(setup, 747, static_cast<uint16_t>(p.saturation));
    put_u32(setup, 808, p.cfa_code);
    put_u32(setup, 812, static_cast<uint32_t>(p.brightness));
    put_u32(setup, 816, static_cast<uint32_t>(p.contrast));
    put_u32(setup, 820, static_cast<uint32_t>(p.gamma));
    m.chunks.push_back({m.setup_offset, setup});
}
} // namespace

// With width 5, height 2, 16 bits, the default gap and an annotation of 8, this is 8 + 2 * (10 +
// 3) = 34. build_frame_block() fills exactly this many bytes without bounds checks, so the two
// must change together.
uint64_t frame_block_size(const params &p)
{
    const int64_t width = std::max(p.width, 0);
    const int64_t height = std::max(p.height, 0);
    const uint64_t row_bytes = static_cast<uint64_t>(width * samples_per_pixel(p.bit_count) *
                                                     sample_bytes(p.bit_count));
    const uint64_t pixel_bytes = static_cast<uint64_t>(height) * (row_bytes + static_cast<uint64_t>(row_gap(p)));
    return std::max<uint32_t>(p.annotation_size, 8) + pixel_bytes;
}

std::vector<uint8_t> build_frame_block(const params &p, uint32_t f, const sample_fn &sample)
{
    const int spp = samples_per_pixel(p.bit_count);
    const int sbytes = sample_bytes(p.bit_count);
    const int gap = row_gap(p);
    const int64_t width = std::max(p.width, 0);
    const int64_t height = std::max(p.height, 0);
    // At least 8, so that the size in the first four bytes and the pixel byte count in the last
    // four do not overlap. The first field still holds annotation_size as given, even when it is
    // below 8.
    const uint64_t annotation = std::max<uint32_t>(p.annotation_size, 8);
    const uint64_t block_bytes = frame_block_size(p);
    std::vector<uint8_t> block(block_bytes, annotation_fill);
    put_u32(block, 0, p.annotation_size);
    put_u32(block, annotation - 4, static_cast<uint32_t>(block_bytes - annotation));
    uint64_t pos = annotation;
    for (int64_t stored = 0; stored < height; ++stored) {
        // Rows are stored from the highest number down, so row 0 comes last in the block.
        int32_t row = static_cast<int32_t>(height - 1 - stored);
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < spp; ++c) {
                uint16_t v = sample(f, row, x, c);
                block[pos++] = static_cast<uint8_t>(v);
                if (sbytes == 2)
                    block[pos++] = static_cast<uint8_t>(v >> 8);
            }
        for (int i = 0; i < gap; ++i)
            block[pos++] = gap_fill;
    }
    return block;
}

movie build_head(const params &p)
{
    movie m;
    add_head(p, m);
    return m;
}

movie build(const params &p, const sample_fn &sample)
{
    movie m;
    add_head(p, m);
    const uint64_t block_bytes = frame_block_size(p);
    uint64_t next = m.table_offset + 8ull * p.frame_count;
    std::vector<uint8_t> table(8ull * p.frame_count);
    for (uint32_t f = 0; f < p.frame_count; ++f) {
        uint64_t at = f < p.frame_offsets.size() ? p.frame_offsets[f] : next;
        // Frames without a given offset go after the furthest block so far. With 34-byte blocks,
        // frame 0 given at 2000 puts frame 1 at 2034; an offset below next does not move next
        // back.
        next = std::max(next, at + block_bytes);
        m.frame_offsets.push_back(at);
        put_u64(table, 8ull * f, at);
    }
    if (!table.empty())
        m.chunks.push_back({m.table_offset, table});

    /* Frame blocks come last, in frame order. */
    for (uint32_t f = 0; f < p.frame_count; ++f)
        m.chunks.push_back({m.frame_offsets[f], build_frame_block(p, f, sample)});
    return m;
}

bool write_file(const std::string &path, const movie &m)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = true;
    /* Pieces are written in order, so a later one may overwrite an earlier one on purpose. */
    for (const chunk &c : m.chunks) {
        if (c.bytes.empty())
            continue;
        ok = ok && seek_to(f, c.offset) && std::fwrite(c.bytes.data(), 1, c.bytes.size(), f) == c.bytes.size();
    }
    // fclose comes first so that the file is closed even after a failed write; it also reports
    // errors from flushing buffered bytes. A failure leaves a partial file behind.
    return std::fclose(f) == 0 && ok;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    movie m;
    m.chunks.push_back({0, bytes});
    return write_file(path, m);
}

// Gives the same bytes as build() with write_file() when p.frame_offsets is empty: blocks lie back
// to back after the table.
bool write_file_streamed(const std::string &path, const params &p, const sample_fn &sample)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const movie head = build_head(p);
    bool ok = true;
    for (const chunk &c : head.chunks)
        ok = ok && seek_to(f, c.offset) && std::fwrite(c.bytes.data(), 1, c.bytes.size(), f) == c.bytes.size();
    const uint64_t block = frame_block_size(p), first = head.table_offset + 8ull * p.frame_count;
    std::vector<uint8_t> table;
    for (uint32_t i = 0; i < p.frame_count; ++i)
        put_u64(table, 8ull * i, first + i * block);
    ok = ok && seek_to(f, head.table_offset) && std::fwrite(table.data(), 1, table.size(), f) == table.size();
    // No seek is needed: the table ends at first, where block 0 belongs, and each block ends where
    // the next begins.
    for (uint32_t i = 0; ok && i < p.frame_count; ++i) {
        const std::vector<uint8_t> b = build_frame_block(p, i, sample);
        ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    }
    return std::fclose(f) == 0 && ok;
}

} // namespace movie_writer
