/*
 * A writer of Cine raw movies, for the tests, the fuzzer's seeds, the
 * benchmark and `hix sample`.  It lays out every field from the format's
 * byte offsets on its own, without the library's structures, so what it
 * writes checks the reader rather than mirroring it.  Every field has a knob,
 * so a test can break exactly one of them.
 */
#ifndef HIX_MOVIE_WRITER_H
#define HIX_MOVIE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace movie_writer {

/* The bytes the writer puts in each row gap, so a reader that delivers them shows. */
constexpr uint8_t gap_fill = 0xEE;

/* One way of storing pixels, as the headers say it. */
struct stored_kind {
    const char *name;
    uint16_t compression; /* 0 plain, 2 raw mosaic, 3 an unknown code kept as stored */
    uint16_t bit_count;
    uint32_t clr_important; /* range of 16-bit samples */
    uint32_t cfa_code;      /* colour filter code of a raw mosaic */
};

/*
 * Every stored kind the tests, the fuzzer's seeds, the benchmark and
 * `hix sample` use, one list for all of them.
 */
extern const stored_kind stored_kinds[];
extern const size_t stored_kind_count;

/* The kind named name, or null. */
const stored_kind *find_kind(const char *name);

struct params {
    uint8_t magic[2] = {'C', 'I'};
    uint16_t header_size = 44;
    uint16_t compression = 0; /* 0 plain, 1 refused, 2 raw mosaic */
    uint16_t bit_count = 8;   /* 8, 16, 24 or 48 */
    int32_t width = 4;
    int32_t height = 3;
    uint32_t clr_important = 0;     /* range of 16-bit samples */
    uint32_t frame_count = 1;       /* frames written */
    int64_t image_count = -1;       /* the header's count; -1: frame_count */
    int32_t first_image_number = 0; /* frame 0's number relative to the trigger */
    uint32_t trigger_fraction = 0;  /* the trigger's time: fraction of a second in 2^-32 s, */
    uint32_t trigger_seconds = 0;   /* and seconds since 1970-01-01 UTC */
    uint16_t frame_rate = 1000;
    int16_t saturation = 0;
    int32_t brightness = 0;
    int32_t contrast = 0;
    int32_t gamma = 0;
    uint32_t cfa_code = 0; /* the 32-bit colour filter code at setup + 808 */
    uint32_t annotation_size = 8;
    int gap = -1; /* bytes after each row; -1: by the format's rule */
    /* Placement; 0 lays each part after the one before. */
    uint32_t bitmap_offset = 0;
    uint32_t setup_offset = 0;
    uint32_t table_offset = 0;
    std::vector<uint64_t> frame_offsets; /* empty: frames one after another */

    params() = default;
    /* Defaults but for the kind's header fields. */
    explicit params(const stored_kind &kind);
};

/* The stored value of sample `channel` of pixel (x, row) of a frame; row 0 is the top. */
using sample_fn = std::function<uint16_t(uint32_t frame, int32_t row, int32_t x, int channel)>;

/* A sample function giving every sample a distinct-looking value. */
uint16_t default_sample(uint32_t frame, int32_t row, int32_t x, int channel);

struct chunk {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

/*
 * A movie as pieces at file offsets; what lies between them is zero.  The
 * pieces are the file header, bitmap header, setup block, frame offset table
 * (when there are frames) and then each frame block, in that order.
 */
struct movie {
    std::vector<chunk> chunks;
    uint64_t bitmap_offset = 0;
    uint64_t setup_offset = 0;
    uint64_t table_offset = 0;
    std::vector<uint64_t> frame_offsets;
    /* The setup block and frame f's block (annotation, then rows), as pieces to change. */
    std::vector<uint8_t> &setup();
    std::vector<uint8_t> &frame_block(uint32_t f);
    uint64_t size() const;
    std::vector<uint8_t> flat() const; /* the whole file in memory */
};

/* Samples per stored pixel, bytes per stored sample, bytes per delivered pixel. */
int samples_per_pixel(uint16_t bit_count);
int sample_bytes(uint16_t bit_count);
int delivered_pixel_bytes(uint16_t bit_count, uint16_t compression);
/* Bytes after each stored row: what brings the delivered row to a multiple of 4. */
int row_gap(const params &p);

movie build(const params &p, const sample_fn &sample = default_sample);

/*
 * For writing a movie a frame at a time: build_head gives the file header,
 * bitmap header and setup block (its table_offset says where the frame
 * offset table goes, 8 bytes a frame), and build_frame_block frame f's
 * block, frame_block_size bytes.  Laid one after another behind the table,
 * they make the file build() makes when p.frame_offsets is empty.
 */
movie build_head(const params &p);
uint64_t frame_block_size(const params &p);
std::vector<uint8_t> build_frame_block(const params &p, uint32_t f, const sample_fn &sample = default_sample);

/* Writes the movie to path; gaps between pieces become holes. false on failure. */
bool write_file(const std::string &path, const movie &m);
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);
/*
 * Writes the movie p describes (p.frame_offsets empty) to path a frame at a
 * time: the head, the frame offset table, then each block as it is made, so
 * one frame is held however many there are.  false on failure.
 */
bool write_file_streamed(const std::string &path, const params &p, const sample_fn &sample = default_sample);

/* Little-endian stores into a byte vector, growing it as needed. */
void put_u16(std::vector<uint8_t> &b, uint64_t at, uint16_t v);
void put_u32(std::vector<uint8_t> &b, uint64_t at, uint32_t v);
void put_u64(std::vector<uint8_t> &b, uint64_t at, uint64_t v);

} // namespace movie_writer

#endif
