/*
 * Drives the whole public interface, and the reader's internal interface
 * beside it, with one input: the input, less a few
 * trailing bytes, is the movie file; the trailing bytes choose a sequence of
 * hix_read and hix_seek calls.  Beyond "no crash", it checks that hix_info
 * and hix_open agree, that frame_count is not negative and a frame fits in
 * 2^31 - 1 bytes, that hix_seek accepts exactly the frames 0 to
 * frame_count - 1, and that reading on from frame 0 delivers no more than
 * frame_count frames (damaged ones may stop it sooner).  Through the
 * internal interface it checks that reader_open agrees with hix_open and
 * reader_describe with hix_info, that reader_check_frames gives each frame
 * the status that reading it at full depth gives, that a frame read as
 * delivered is the frame hix_read delivers, and that the movie's
 * description is its headers and frame table, in one piece or in pieces.
 * The forms agree where they must: depth 8 is what hix_read delivers
 * wherever that is a byte a sample, depth 16 the full depth of 16-bit
 * samples, and red first the stored samples with the first and third of a
 * blue-first pixel exchanged.  Frames over 32 MiB are not read.
 *
 * Trailer: the last byte's low four bits give the number of operation
 * bytes before it.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "hix.h"
#include "reader/reader.h"

/* Frames larger than this are not read: the fuzzer's own buffer would be the problem. */
static const int64_t max_frame_bytes = 32 << 20;

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

/*
 * Frame i of movie in the other forms against full, its full-depth bytes,
 * and delivered, what hix_read delivers; each read must say what status
 * did.  other holds a full-depth frame.
 */
static void check_forms(hix_movie *movie, const reader_properties &props, int32_t i, reader_status status,
                        const uint8_t *full, const uint8_t *delivered, uint8_t *other)
{
    const size_t full_size = static_cast<size_t>(props.full_frame_bytes);
    const size_t delivered_size = static_cast<size_t>(props.delivered_frame_bytes);
    if (props.out_pixel_bytes == props.samples) {
        reader_status got = reader_read_frame(movie, i, {READER_DEPTH_8, READER_KEEP_ORDER}, other, delivered_size);
        check(got == status, "depth 8 gives the same status");
        check(got != READER_OK || memcmp(other, delivered, delivered_size) == 0, "depth 8 is what hix_read delivers");
    }
    if (props.sample_bytes == 2) {
        reader_status got = reader_read_frame(movie, i, {READER_DEPTH_16, READER_KEEP_ORDER}, other, full_size);
        check(got == status, "depth 16 gives the same status");
        check(got != READER_OK || memcmp(other, full, full_size) == 0, "depth 16 of 16-bit samples is the full depth");
    }
    reader_status got = reader_read_frame(movie, i, {READER_FULL_DEPTH, READER_RGB}, other, full_size);
    check(got == status, "red first gives the same status");
    if (got != READER_OK)
        return;
    if (props.order != READER_STORED_BGR) {
        check(memcmp(other, full, full_size) == 0, "red first leaves pixels that are not blue-first as they are");
        return;
    }
    const size_t sample = static_cast<size_t>(props.sample_bytes);
    for (size_t at = 0; at + 3 * sample <= full_size; at += 3 * sample)
        check(memcmp(other + at, full + at + 2 * sample, sample) == 0 &&
                  memcmp(other + at + sample, full + at + sample, sample) == 0 &&
                  memcmp(other + at + 2 * sample, full + at, sample) == 0,
              "red first exchanges the first and third samples of blue-first pixels");
}

/* The description: the headers and the frame table, the same bytes in one piece or in small ones. */
static void check_description(const hix_movie *movie, const reader_properties &props)
{
    const int64_t length = reader_description(movie, 0, nullptr, 0);
    check(length == READER_DESCRIPTION_FIXED + 8 * int64_t{props.frame_count},
          "the description is the headers and the table");
    uint8_t *whole = static_cast<uint8_t *>(malloc(static_cast<size_t>(length)));
    uint8_t piece[5];
    if (!whole)
        return;
    check(reader_description(movie, 0, whole, static_cast<size_t>(length)) == length, "the description's length");
    check(whole[0] == 'C' && whole[1] == 'I', "the description starts with the file header");
    for (int64_t at = 3; at < length; at += sizeof piece) {
        reader_description(movie, at, piece, sizeof piece);
        const size_t n = length - at < static_cast<int64_t>(sizeof piece) ? static_cast<size_t>(length - at)
                                                                          : sizeof piece;
        check(memcmp(piece, whole + at, n) == 0, "the description in pieces is the description");
    }
    free(whole);
}

/* The internal interface on the same file: it must tell the same story as the public one. */
static void check_reader(const char *path, const int32_t *info)
{
    reader_status why = READER_OK;
    hix_movie *movie = reader_open(path, &why, nullptr);
    check((movie != nullptr) == (why == READER_OK), "reader_open gives a reason exactly when it fails");
    check((movie != nullptr) == (info != nullptr), "reader_open agrees with hix_open");
    if (!movie)
        return;
    reader_properties props;
    reader_describe(movie, &props);
    check(memcmp(&props, info, 12 * sizeof(int32_t)) == 0, "reader_describe agrees with hix_info");
    check(props.full_frame_bytes >= 0 && props.full_frame_bytes <= INT32_MAX, "a full-depth frame is addressable");
    check_description(movie, props);
    const int32_t frames = props.frame_count < 16 ? props.frame_count : 16;
    if (props.full_frame_bytes <= max_frame_bytes && props.delivered_frame_bytes <= max_frame_bytes) {
        size_t full_size = static_cast<size_t>(props.full_frame_bytes);
        size_t delivered_size = static_cast<size_t>(props.delivered_frame_bytes);
        uint8_t *full = static_cast<uint8_t *>(malloc(full_size ? full_size : 1));
        uint8_t *ours = static_cast<uint8_t *>(malloc(delivered_size ? delivered_size : 1));
        uint8_t *theirs = static_cast<uint8_t *>(malloc(delivered_size ? delivered_size : 1));
        uint8_t *other = static_cast<uint8_t *>(malloc(full_size ? full_size : 1));
        reader_status present[16];
        if (full && ours && theirs && other && reader_check_frames(movie, 0, frames, present) == READER_OK) {
            for (int32_t i = 0; i < frames; ++i) {
                reader_status got = reader_read_frame(movie, i, {READER_FULL_DEPTH, READER_KEEP_ORDER}, full,
                                                      full_size);
                check(got == present[i], "a frame reads as reader_check_frames said it would");
                got = reader_read_frame(movie, i, {READER_AS_DELIVERED, READER_KEEP_ORDER}, ours, delivered_size);
                check(got == present[i], "both depths agree on a frame's status");
                if (got == READER_OK && hix_seek(movie, i)) {
                    check(hix_read(movie, theirs, nullptr) == 1, "hix_read delivers what the reader delivers");
                    check(memcmp(ours, theirs, delivered_size) == 0, "hix_read delivers the same bytes");
                }
                check_forms(movie, props, i, got, full, ours, other);
            }
        }
        free(full);
        free(ours);
        free(theirs);
        free(other);
    }
    hix_close(movie);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t op_count = size ? data[size - 1] & 15u : 0;
    if (op_count + 1 > size)
        op_count = size ? size - 1 : 0;
    size_t file_size = size ? size - 1 - op_count : 0;
    const uint8_t *ops = data + file_size;

    int fd = memfd_create("hix-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (file_size && write(fd, data, file_size) != static_cast<ssize_t>(file_size)) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    int32_t v[12];
    int info = hix_info(path, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]);
    hix_movie *movie = hix_open(path);
    check((info == 1) == (movie != nullptr), "hix_info and hix_open agree");
    check_reader(path, movie ? v : nullptr);
    if (!movie) {
        close(fd);
        return 0;
    }
    const int32_t width = v[0], height = v[1], display_bits = v[3], out_pixel_bytes = v[4], frame_count = v[6];
    check(frame_count >= 0, "frame_count is not negative");
    int64_t frame_bytes = width > 0 && height > 0 ? int64_t{width} * height * out_pixel_bytes : 0;
    check(frame_bytes >= 0 && frame_bytes <= INT32_MAX, "a frame is addressable");

    check(hix_seek(movie, -1) == 0 && hix_seek(movie, frame_count) == 0, "out-of-range seeks are refused");
    if (frame_bytes <= max_frame_bytes) {
        /* exactly the size hix_info reported, so any overrun is caught */
        uint8_t *pixels = static_cast<uint8_t *>(malloc(frame_bytes ? static_cast<size_t>(frame_bytes) : 1));
        uint8_t *palette = display_bits == 8 ? static_cast<uint8_t *>(malloc(768)) : nullptr;
        if (pixels && (palette || display_bits != 8)) {
            for (size_t i = 0; i < op_count; ++i) {
                uint8_t op = ops[i];
                if (op & 1) {
                    int32_t index = static_cast<int32_t>(op >> 1) - 2;
                    int r = hix_seek(movie, index);
                    check(r == (index >= 0 && index < frame_count), "hix_seek accepts exactly the frames");
                } else {
                    hix_read(movie, pixels, palette);
                }
            }
            /* From the start: every frame read, then no more. */
            if (frame_count > 0 && frame_count <= 64 && hix_seek(movie, 0)) {
                int32_t read = 0;
                while (read <= frame_count && hix_read(movie, pixels, palette) == 1)
                    ++read;
                check(read <= frame_count, "reads stop at the last frame");
            }
        }
        free(pixels);
        free(palette);
    }
    hix_close(movie);
    close(fd);
    return 0;
}
