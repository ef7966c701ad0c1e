/*
 * Private to libhix: the on-disk layout of a Cine raw movie, as far as the
 * reader uses it.  Every structure is declared once here, byte-packed, with
 * its size and field offsets checked at compile time.  Integer fields are
 * little-endian byte arrays: take them out with the cine_le helpers only.
 *
 * A movie file holds, at the offsets the file header gives, a bitmap header
 * describing every frame's pixels, a camera setup block and a frame offset
 * table of 64-bit positions, one per frame.  Each frame block is an
 * annotation section followed by the frame's rows, bottom row first, each
 * row followed by the 0 to 3 bytes that bring the delivered row size to a
 * multiple of four.
 */
#ifndef HIX_CINE_FORMAT_H
#define HIX_CINE_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#pragma pack(push, 1)

/* At file offset 0. */
struct cine_file_header {
    uint8_t magic[2];       /* "CI" */
    uint8_t header_size[2]; /* u16: bytes taken as the file header */
    uint8_t compression[2]; /* u16: 0 plain, 1 refused, 2 raw sensor data */
    uint8_t reserved_6[10];
    uint8_t first_image_no[4];       /* i32: the first stored frame's number relative to the trigger */
    uint8_t image_count[4];          /* u32: frames, and entries in the offset table */
    uint8_t bitmap_header_offset[4]; /* u32 */
    uint8_t setup_offset[4];         /* u32 */
    uint8_t frame_table_offset[4];   /* u32 */
    uint8_t trigger_fraction[4];     /* u32: the trigger's fraction of a second, in 2^-32 s */
    uint8_t trigger_seconds[4];      /* u32: the trigger's seconds since 1970-01-01 UTC */
};

/* At bitmap_header_offset: the Windows BITMAPINFOHEADER. */
struct cine_bitmap_header {
    uint8_t bi_size[4];
    uint8_t bi_width[4];  /* i32: pixels per row */
    uint8_t bi_height[4]; /* i32: rows per frame */
    uint8_t bi_planes[2];
    uint8_t bi_bit_count[2]; /* u16: 8, 16, 24 or 48 bits per stored pixel */
    uint8_t bi_compression_to_clr_used[20];
    uint8_t bi_clr_important[4]; /* u32: range of 16-bit samples, 0 meaning 4096 */
};

/* The first bytes of the setup block at setup_offset; the rest is not read. */
struct cine_setup {
    uint8_t frame_rate[2]; /* u16: frames per second */
    uint8_t reserved_2[745];
    uint8_t saturation[2]; /* i16, at the odd offset 747 */
    uint8_t reserved_749[59];
    uint8_t cfa_pattern[4]; /* u32: only its lowest byte is the filter code */
    uint8_t brightness[4];  /* i32 */
    uint8_t contrast[4];    /* i32 */
    uint8_t gamma[4];       /* i32 */
};

/* At the start of each frame block. */
struct cine_frame_block {
    uint8_t annotation_size[4]; /* u32: bytes before the rows, this field included */
};

#pragma pack(pop)

static_assert(sizeof(cine_file_header) == 44, "file header");
static_assert(offsetof(cine_file_header, header_size) == 2, "header_size");
static_assert(offsetof(cine_file_header, compression) == 4, "compression");
static_assert(offsetof(cine_file_header, first_image_no) == 16, "first_image_no");
static_assert(offsetof(cine_file_header, image_count) == 20, "image_count");
static_assert(offsetof(cine_file_header, bitmap_header_offset) == 24, "bitmap_header_offset");
static_assert(offsetof(cine_file_header, setup_offset) == 28, "setup_offset");
static_assert(offsetof(cine_file_header, frame_table_offset) == 32, "frame_table_offset");
static_assert(offsetof(cine_file_header, trigger_fraction) == 36, "trigger time");

static_assert(sizeof(cine_bitmap_header) == 40, "bitmap header");
static_assert(offsetof(cine_bitmap_header, bi_width) == 4, "biWidth");
static_assert(offsetof(cine_bitmap_header, bi_height) == 8, "biHeight");
static_assert(offsetof(cine_bitmap_header, bi_bit_count) == 14, "biBitCount");
static_assert(offsetof(cine_bitmap_header, bi_clr_important) == 36, "biClrImportant");

static_assert(sizeof(cine_setup) == 824, "setup block as read");
static_assert(offsetof(cine_setup, saturation) == 747, "saturation");
static_assert(offsetof(cine_setup, cfa_pattern) == 808, "cfa_pattern");
static_assert(offsetof(cine_setup, brightness) == 812, "brightness");
static_assert(offsetof(cine_setup, contrast) == 816, "contrast");
static_assert(offsetof(cine_setup, gamma) == 820, "gamma");

static_assert(sizeof(cine_frame_block) == 4, "frame block head");

/* The file header's offsets and count are all read only when it has this many bytes. */
enum { CINE_MIN_HEADER_SIZE = offsetof(cine_file_header, trigger_fraction) };

/* Bytes of a frame offset table entry. */
enum { CINE_FRAME_OFFSET_SIZE = 8 };

/* The smallest annotation section: annotation_size and image_size themselves. */
enum { CINE_MIN_ANNOTATION_SIZE = 8 };

/*
 * Little-endian fields, on any host and at any alignment.  On a
 * little-endian host a field is its bytes as they are: one unaligned load.
 */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CINE_HOST_IS_LITTLE_ENDIAN 1
#else
#define CINE_HOST_IS_LITTLE_ENDIAN 0
#endif

static inline uint16_t cine_le16(const uint8_t *p)
{
#if CINE_HOST_IS_LITTLE_ENDIAN
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
#else
    return static_cast<uint16_t>(p[0] | p[1] << 8);
#endif
}

static inline uint32_t cine_le32(const uint8_t *p)
{
#if CINE_HOST_IS_LITTLE_ENDIAN
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
#else
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
#endif
}

static inline uint64_t cine_le64(const uint8_t *p)
{
#if CINE_HOST_IS_LITTLE_ENDIAN
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
#else
    return static_cast<uint64_t>(cine_le32(p)) | static_cast<uint64_t>(cine_le32(p + 4)) << 32;
#endif
}

static inline int16_t cine_le16s(const uint8_t *p)
{
    return static_cast<int16_t>(cine_le16(p));
}

static inline int32_t cine_le32s(const uint8_t *p)
{
    return static_cast<int32_t>(cine_le32(p));
}

#endif /* HIX_CINE_FORMAT_H */
