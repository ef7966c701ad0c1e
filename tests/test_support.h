/* Helpers shared by the tests: temporary movie files and the expected frames. */
#ifndef HIX_TEST_SUPPORT_H
#define HIX_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "descriptors.h"
#include "frame_reference.h"
#include "hix.h"
#include "movie_writer.h"

namespace test_support {

namespace mw = movie_writer;

/* A fresh path in the test's temporary folder; the file is removed with the object. */
class temp_file {
public:
    explicit temp_file(const std::string &stem);
    ~temp_file();
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

/* A temporary movie file written from params. */
class movie_file : public temp_file {
public:
    explicit movie_file(const mw::params &p, const mw::sample_fn &sample = mw::default_sample);
    explicit movie_file(const mw::movie &m);
    explicit movie_file(const std::vector<uint8_t> &bytes);
};

/* The twelve values hix_info reports, in its order. */
struct movie_info {
    int32_t width, height, pixel_bits, display_bits, out_pixel_bytes, compression, frame_count, frame_rate, saturation,
        gamma, brightness, contrast;
};
int get_info(const char *path, movie_info &out);

/* The frame a reader must deliver for frame f of a movie written from p. */
std::vector<uint8_t> expected_frame(const mw::params &p, uint32_t f, const mw::sample_fn &sample = mw::default_sample);

/* Bytes of one delivered frame. */
size_t frame_bytes(const mw::params &p);

/* Cuts or extends the file at path to size bytes. */
bool resize_file(const std::string &path, uint64_t size);

std::vector<uint8_t> gray_ramp();

/*
 * Stored kinds the writer's catalogue leaves out because no camera writes
 * them: bit counts other than 8, 16, 24 and 48, and 48 bits under an
 * unknown storage code.  Their pixels are delivered as stored, (B + 7) / 8
 * bytes a pixel.
 */
extern const mw::stored_kind unlisted_kinds[];
extern const size_t unlisted_kind_count;

/* The writer's catalogue of stored kinds, then the unlisted ones. */
std::vector<mw::stored_kind> every_kind();

/* A test's row of expectations for the kind named kind (rows name it in .kind), or null. */
template <class Row, size_t N>
const Row *row_for(const Row (&rows)[N], const char *kind)
{
    for (const Row &row : rows)
        if (std::strcmp(row.kind, kind) == 0)
            return &row;
    return nullptr;
}

#ifndef _WIN32
/*
 * Waits at most `seconds` for the child pid to end, and sets *status as
 * waitpid does.  False when it had not ended by then: it is killed
 * (SIGKILL) and reaped, so that no test waits for ever on a child or leaves
 * one behind.
 */
bool wait_child(pid_t pid, int *status, double seconds);

/*
 * A child that is killed and reaped when the guard goes out of scope, as
 * when an ASSERT ends the test early; release() once the child was waited for.
 */
class child_guard {
public:
    explicit child_guard(pid_t pid) : pid_(pid) {}
    ~child_guard();
    child_guard(const child_guard &) = delete;
    child_guard &operator=(const child_guard &) = delete;
    void release() { pid_ = -1; }

private:
    pid_t pid_;
};
#endif

} // namespace test_support

#endif
