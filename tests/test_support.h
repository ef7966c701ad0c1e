/* Helpers shared by the tests: temporary movie files and the expected frames. */
#ifndef HIX_TEST_SUPPORT_H
#define HIX_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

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
    int32_t width, height, pixel_bits, display_bits, out_pixel_bytes, compression, frame_count,
        frame_rate, saturation, gamma, brightness, contrast;
};
int get_info(const char *path, movie_info &out);

/* The frame a reader must deliver for frame f of a movie written from p. */
std::vector<uint8_t> expected_frame(const mw::params &p, uint32_t f,
                                    const mw::sample_fn &sample = mw::default_sample);

/* Bytes of one delivered frame. */
size_t frame_bytes(const mw::params &p);

/* Cuts or extends the file at path to size bytes. */
bool resize_file(const std::string &path, uint64_t size);

std::vector<uint8_t> gray_ramp();

} // namespace test_support

#endif
