/*
 * hix._hix: the reader's internal interface as a Python extension.  The
 * package's Python layer (hix/__init__.py) gives it its public shape; this
 * file owns everything that touches a handle: opening with reasons, frames
 * read into numpy arrays with the GIL released, colour order, the checks on
 * a caller's array, and the lock that keeps a handle to one thread at a time.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "hix.h"
#include "reader/reader.h"

namespace py = pybind11;

namespace {

/* How the caller wants a frame; the numbers are the Python layer's `depth` codes. */
enum class depth_mode { full = 0, eight = 8, sixteen = 16 };

/* The reasons' short names, as hix.Error.reason gives them. */
const char *reason_name(reader_status s)
{
    switch (s) {
    case READER_OK: return "ok";
    case READER_CANNOT_OPEN: return "cannot_open";
    case READER_NOT_REGULAR: return "not_regular";
    case READER_NOT_A_MOVIE: return "not_a_movie";
    case READER_HEADER_SIZE: return "header_size";
    case READER_HEADER_CUT: return "header_cut";
    case READER_STORAGE_CODE: return "storage_code";
    case READER_TOO_MANY_FRAMES: return "too_many_frames";
    case READER_TABLE_CUT: return "table_cut";
    case READER_TOO_LARGE: return "too_large";
    case READER_PAST_END: return "past_end";
    case READER_DAMAGED_BLOCK: return "damaged_block";
    case READER_ROWS_OUTSIDE: return "rows_outside";
    case READER_READ_ERROR: return "read_error";
    case READER_BUFFER_TOO_SMALL: return "buffer_too_small";
    case READER_NO_MEMORY: return "no_memory";
    case READER_BAD_ARGUMENT: return "bad_argument";
    }
    return "unknown";
}

/* Raises the hix exception class `name` (from hix._errors) built from its arguments. */
[[noreturn]] void raise_hix(const char *name, py::tuple args)
{
    py::object cls = py::module_::import("hix._errors").attr(name);
    py::object error = cls(*args);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

/* A refused file: NotAMovie for what the file holds, OSError or MemoryError for the system. */
[[noreturn]] void raise_open_error(reader_status s, int system_error, const py::object &path_obj,
                                   const std::string &path)
{
    if (s == READER_CANNOT_OPEN) {
        /* OSError(errno, text, filename) becomes FileNotFoundError, PermissionError, ... */
        py::object e = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_OSError, "isO", system_error, std::strerror(system_error),
                                  path_obj.ptr()));
        if (!e)
            throw py::error_already_set();
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
        throw py::error_already_set();
    }
    if (s == READER_NO_MEMORY)
        throw std::bad_alloc();
    const char *cls = s == READER_BAD_ARGUMENT ? "Error" : "NotAMovie";
    raise_hix(cls, py::make_tuple(reason_name(s), reader_status_text(s), path));
}

/* A frame not delivered: DamagedFrame for what the file holds, else the error that fits. */
[[noreturn]] void raise_frame_error(reader_status s, int64_t index, const std::string &path)
{
    switch (s) {
    case READER_DAMAGED_BLOCK:
    case READER_ROWS_OUTSIDE:
    case READER_READ_ERROR:
        raise_hix("DamagedFrame", py::make_tuple(reason_name(s), reader_status_text(s), path, index));
    case READER_PAST_END:
        throw py::index_error("frame " + std::to_string(index) + " is out of range");
    case READER_NO_MEMORY: throw std::bad_alloc();
    default:
        raise_hix("Error", py::make_tuple(reason_name(s), reader_status_text(s), path));
    }
}

/* Swaps the first and third sample of each of `pixels` three-sample pixels in place. */
template <typename T>
void swap_outer_samples_plain(T *p, size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i) {
        T first = p[3 * i];
        p[3 * i] = p[3 * i + 2];
        p[3 * i + 2] = first;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
/*
 * The same with one byte shuffle for every 16 bytes: each window holds
 * whole pixels (five of 8-bit samples, two of 16-bit ones) and a tail kept
 * as it is, and the windows follow each other by the bytes of those whole
 * pixels.  Each window is loaded before the one before it is stored: the
 * tail, the only byte range both cover, is stored unchanged, so every load
 * sees the file's bytes, and no load waits on an overlapping store.
 */
template <typename T>
__attribute__((target("ssse3"))) void swap_outer_samples_ssse3(T *p, size_t pixels)
{
    constexpr size_t window_pixels = sizeof(T) == 1 ? 5 : 2;
    constexpr size_t step = window_pixels * 3 * sizeof(T);
    const __m128i order = sizeof(T) == 1
        ? _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15)
        : _mm_setr_epi8(4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7, 12, 13, 14, 15);
    uint8_t *b = reinterpret_cast<uint8_t *>(p);
    size_t windows = pixels / window_pixels;
    /* The last window reads 16 bytes: it must not pass the frame's end. */
    while (windows && (windows - 1) * step + 16 > pixels * 3 * sizeof(T))
        --windows;
    if (windows) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
        for (size_t w = 0; w + 1 < windows; ++w) {
            __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + (w + 1) * step));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(b + w * step), _mm_shuffle_epi8(v, order));
            v = next;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + (windows - 1) * step), _mm_shuffle_epi8(v, order));
    }
    size_t done = windows * window_pixels;
    swap_outer_samples_plain(p + 3 * done, pixels - done);
}

/*
 * The same with 32-byte windows: ten pixels of 8-bit samples (five of 16-bit
 * ones) and a two-byte tail, one store for every 30 bytes.  The pixel that
 * straddles the two 16-byte lanes takes its swapped bytes from a copy of the
 * window with its lanes exchanged.
 */
struct avx2_swap_masks {
    alignas(32) uint8_t in_lane[32];
    alignas(32) uint8_t cross[32];
    alignas(32) uint8_t take_cross[32];
    explicit avx2_swap_masks(size_t sample_bytes)
    {
        const size_t pixel = 3 * sample_bytes, step = 32 / pixel * pixel;
        for (size_t j = 0; j < 32; ++j) {
            size_t from = j;
            if (j < step) {
                size_t k = j / pixel, sample = j % pixel / sample_bytes, byte = j % sample_bytes;
                from = k * pixel + (2 - sample) * sample_bytes + byte;
            }
            bool same_lane = from / 16 == j / 16;
            in_lane[j] = same_lane ? static_cast<uint8_t>(from % 16) : 0x80;
            cross[j] = same_lane ? 0x80 : static_cast<uint8_t>(from % 16);
            take_cross[j] = same_lane ? 0 : 0xFF;
        }
    }
};

__attribute__((target("avx2"))) inline __m256i swap_window_avx2(__m256i v, __m256i in_lane, __m256i cross,
                                                                 __m256i take_cross)
{
    __m256i exchanged = _mm256_permute2x128_si256(v, v, 0x01);
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(v, in_lane), _mm256_shuffle_epi8(exchanged, cross), take_cross);
}

template <typename T>
__attribute__((target("avx2"))) void swap_outer_samples_avx2(T *p, size_t pixels)
{
    static const avx2_swap_masks masks(sizeof(T));
    constexpr size_t window_pixels = 32 / (3 * sizeof(T));
    constexpr size_t step = window_pixels * 3 * sizeof(T);
    const __m256i in_lane = _mm256_load_si256(reinterpret_cast<const __m256i *>(masks.in_lane));
    const __m256i cross = _mm256_load_si256(reinterpret_cast<const __m256i *>(masks.cross));
    const __m256i take_cross = _mm256_load_si256(reinterpret_cast<const __m256i *>(masks.take_cross));
    uint8_t *b = reinterpret_cast<uint8_t *>(p);
    size_t windows = pixels / window_pixels;
    while (windows && (windows - 1) * step + 32 > pixels * 3 * sizeof(T))
        --windows;
    if (windows) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
        for (size_t w = 0; w + 1 < windows; ++w) {
            __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + (w + 1) * step));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + w * step),
                                swap_window_avx2(v, in_lane, cross, take_cross));
            v = next;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + (windows - 1) * step),
                            swap_window_avx2(v, in_lane, cross, take_cross));
    }
    size_t done = windows * window_pixels;
    swap_outer_samples_ssse3(p + 3 * done, pixels - done);
}

template <typename T>
void swap_outer_samples(T *p, size_t pixels)
{
    static const int level = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("ssse3") ? 1 : 0;
    if (level == 2)
        swap_outer_samples_avx2(p, pixels);
    else if (level == 1)
        swap_outer_samples_ssse3(p, pixels);
    else
        swap_outer_samples_plain(p, pixels);
}
#else
template <typename T>
void swap_outer_samples(T *p, size_t pixels)
{
    swap_outer_samples_plain(p, pixels);
}
#endif

/* 8-bit samples widened to 16 bits, the first and third of each pixel swapped when asked. */
void widen_samples(const uint8_t *from, uint16_t *to, size_t samples, bool swap_three)
{
    if (!swap_three) {
        for (size_t i = 0; i < samples; ++i)
            to[i] = from[i];
        return;
    }
    for (size_t i = 0; i + 2 < samples; i += 3) {
        to[i] = from[i + 2];
        to[i + 1] = from[i + 1];
        to[i + 2] = from[i];
    }
}

using index_array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

class movie_handle {
public:
    movie_handle(const py::object &path_obj, const py::bytes &encoded, const std::string &path)
        : path_(path)
    {
        std::string bytes = encoded;
        if (bytes.find('\0') != std::string::npos)
            throw py::value_error("embedded null byte in the path");
        reader_status why = READER_OK;
        int error = 0;
        {
            py::gil_scoped_release unlocked;
            movie_ = reader_open(bytes.c_str(), &why, &error);
        }
        if (!movie_)
            raise_open_error(why, error, path_obj, path_);
        reader_describe(movie_, &props_);
        shape_ = {props_.height > 0 ? props_.height : 0, props_.width > 0 ? props_.width : 0};
        if (props_.samples != 1)
            shape_.push_back(props_.samples);
    }
    ~movie_handle() { hix_close(movie_); }
    movie_handle(const movie_handle &) = delete;
    movie_handle &operator=(const movie_handle &) = delete;

    py::dict properties() const
    {
        py::dict d;
        d["width"] = props_.width;
        d["height"] = props_.height;
        d["frame_count"] = props_.frame_count;
        d["frame_rate"] = props_.frame_rate;
        d["pixel_bits"] = props_.pixel_bits;
        d["sample_bits"] = props_.sample_bits;
        d["channels"] = props_.display_bits / 8;
        d["samples"] = props_.samples;
        d["compression"] = props_.compression;
        d["cfa"] = props_.cfa ? py::object(py::int_(props_.cfa)) : py::object(py::none());
        d["saturation"] = props_.saturation;
        d["gamma"] = props_.gamma;
        d["brightness"] = props_.brightness;
        d["contrast"] = props_.contrast;
        d["sample_bytes"] = props_.sample_bytes;
        d["order"] = props_.order == READER_ORDER_BGR ? "bgr" : props_.order == READER_ORDER_ONE ? "one" : "stored";
        return d;
    }

    bool closed() const { return movie_ == nullptr; }

    void close()
    {
        use_guard use(*this, false);
        hix_close(movie_);
        movie_ = nullptr;
    }

    py::array read(int64_t index, int depth, bool rgb)
    {
        use_guard use(*this);
        depth_mode mode = check_depth(depth);
        check_index(index);
        py::array out = new_array(mode, {});
        reader_status s = READER_OK;
        {
            py::gil_scoped_release unlocked;
            s = fill(static_cast<int32_t>(index), mode, rgb, out.mutable_data(),
                     static_cast<size_t>(out.nbytes()));
        }
        if (s != READER_OK)
            raise_frame_error(s, index, path_);
        return out;
    }

    void read_into(int64_t index, const py::object &target, int depth, bool rgb)
    {
        use_guard use(*this);
        depth_mode mode = check_depth(depth);
        check_index(index);
        static const std::vector<py::ssize_t> one_frame;
        py::array out = checked_target(target, mode, one_frame);
        reader_status s = READER_OK;
        {
            py::gil_scoped_release unlocked;
            s = fill(static_cast<int32_t>(index), mode, rgb, out.mutable_data(),
                     static_cast<size_t>(out.nbytes()));
        }
        if (s != READER_OK)
            raise_frame_error(s, index, path_);
    }

    /* Frames at the given indices stacked along a new first axis. */
    py::array read_frames(const index_array &indices, int depth, bool rgb)
    {
        use_guard use(*this);
        depth_mode mode = check_depth(depth);
        check_indices(indices);
        py::array out = new_array(mode, {static_cast<py::ssize_t>(indices.size())});
        fill_frames(indices, mode, rgb, out);
        return out;
    }

    /* The same into the caller's array, of shape lead + the frame's shape. */
    void read_frames_into(const index_array &indices, const std::vector<py::ssize_t> &lead,
                          const py::object &target, int depth, bool rgb)
    {
        use_guard use(*this);
        depth_mode mode = check_depth(depth);
        check_indices(indices);
        py::ssize_t count = 1;
        for (py::ssize_t d : lead)
            count *= d;
        if (count != indices.size())
            throw py::value_error("the leading shape does not match the indices");
        fill_frames(indices, mode, rgb, checked_target(target, mode, lead));
    }

    py::array_t<bool> present()
    {
        use_guard use(*this);
        const int32_t n = props_.frame_count;
        std::vector<reader_status> status(static_cast<size_t>(n));
        reader_status s = READER_OK;
        {
            py::gil_scoped_release unlocked;
            s = n ? reader_check_frames(movie_, 0, n, status.data()) : READER_OK;
        }
        if (s != READER_OK)
            raise_frame_error(s, 0, path_);
        py::array_t<bool> out(static_cast<py::ssize_t>(n));
        bool *flags = out.mutable_data();
        for (int32_t i = 0; i < n; ++i)
            flags[i] = status[static_cast<size_t>(i)] == READER_OK;
        return out;
    }

private:
    /*
     * Holds the handle for one call.  A handle is for one thread at a time:
     * a second thread that comes while a read runs with the GIL released is
     * refused at once rather than made to wait or let in.
     */
    class use_guard {
    public:
        explicit use_guard(movie_handle &h, bool need_open = true) : h_(h)
        {
            if (h_.busy_.exchange(true))
                throw std::runtime_error("this hix.Movie is in use by another thread: a Movie is for one "
                                         "thread at a time, so open the movie once in each thread");
            if (need_open && !h_.movie_) {
                h_.busy_.store(false);
                throw py::value_error("I/O operation on a closed movie");
            }
        }
        ~use_guard() { h_.busy_.store(false); }
        use_guard(const use_guard &) = delete;
        use_guard &operator=(const use_guard &) = delete;

    private:
        movie_handle &h_;
    };

    depth_mode check_depth(int depth) const
    {
        switch (depth) {
        case 0: return depth_mode::full;
        case 8:
            /* Raw 48-bit samples are delivered unreduced, as hix_read gives them to a host. */
            if (props_.sample_bytes == 2 && props_.out_pixel_bytes == 2 * props_.samples)
                throw py::value_error("this movie's 16-bit samples are delivered unreduced (raw 48-bit "
                                      "pixels), so its frames have no 8-bit form: read them at full depth");
            return depth_mode::eight;
        case 16: return depth_mode::sixteen;
        default: throw py::value_error("depth is 'full', 8 or 16");
        }
    }

    void check_index(int64_t index) const
    {
        if (index < 0 || index >= props_.frame_count)
            throw py::index_error("frame " + std::to_string(index) + " is out of range for a movie of " +
                                  std::to_string(props_.frame_count) + " frames");
    }

    void check_indices(const index_array &indices) const
    {
        const int64_t *idx = indices.data();
        for (py::ssize_t k = 0; k < indices.size(); ++k)
            check_index(idx[k]);
    }

    /* Reads the frames one after another into out, with the GIL released once for all. */
    void fill_frames(const index_array &indices, depth_mode mode, bool rgb, py::array out)
    {
        const int64_t *idx = indices.data();
        const size_t count = static_cast<size_t>(indices.size());
        const size_t frame_bytes = count ? static_cast<size_t>(out.nbytes()) / count : 0;
        uint8_t *base = static_cast<uint8_t *>(out.mutable_data());
        reader_status s = READER_OK;
        size_t k = 0;
        {
            py::gil_scoped_release unlocked;
            for (; k < count; ++k) {
                s = fill(static_cast<int32_t>(idx[k]), mode, rgb, base + k * frame_bytes, frame_bytes);
                if (s != READER_OK)
                    break;
            }
        }
        if (s != READER_OK)
            raise_frame_error(s, idx[k], path_);
    }

    bool wide(depth_mode mode) const
    {
        return mode == depth_mode::sixteen || (mode == depth_mode::full && props_.sample_bytes == 2);
    }

    py::array new_array(depth_mode mode, std::vector<py::ssize_t> shape) const
    {
        shape.insert(shape.end(), shape_.begin(), shape_.end());
        if (wide(mode))
            return py::array_t<uint16_t>(shape);
        return py::array_t<uint8_t>(shape);
    }

    /*
     * The caller's array, when it has the shape lead + this frame's shape and
     * the dtype of mode, and can take the frames in place.  Checked on every
     * read, so it builds nothing unless it refuses.
     */
    py::array checked_target(const py::object &target, depth_mode mode, const std::vector<py::ssize_t> &lead) const
    {
        if (!py::isinstance<py::array>(target))
            throw py::type_error("out must be a numpy array, not " +
                                 std::string(py::str(py::type::of(target).attr("__name__"))));
        py::array out = py::reinterpret_borrow<py::array>(target);
        const py::dtype &want = wide(mode) ? u16_ : u8_;
        py::dtype have = out.dtype();
        if (!have.is(want) && !have.equal(want))
            throw py::type_error("out has dtype " + std::string(py::str(have)) + "; frames of this movie" +
                                 (mode == depth_mode::full ? "" : " at this depth") + " need " +
                                 std::string(py::str(py::handle(want))));
        const size_t n = lead.size();
        bool same = static_cast<size_t>(out.ndim()) == n + shape_.size();
        for (size_t d = 0; same && d < n + shape_.size(); ++d)
            same = out.shape(static_cast<py::ssize_t>(d)) == (d < n ? lead[d] : shape_[d - n]);
        if (!same) {
            py::tuple need(n + shape_.size());
            for (size_t d = 0; d < n + shape_.size(); ++d)
                need[d] = d < n ? lead[d] : shape_[d - n];
            throw py::value_error("out has shape " + std::string(py::str(target.attr("shape"))) + "; " +
                                  (n ? "the frames chosen need shape " : "a frame of this movie has shape ") +
                                  std::string(py::str(need)));
        }
        if (!(out.flags() & py::array::c_style))
            throw py::value_error("out must be C-contiguous (np.ascontiguousarray makes such a copy)");
        if (!out.writeable())
            throw py::value_error("out is read-only");
        return out;
    }

    /* Reads one frame into bytes at to, which hold exactly one frame at mode. GIL released. */
    reader_status fill(int32_t index, depth_mode mode, bool rgb, void *to, size_t bytes)
    {
        const bool swap = rgb && props_.order == READER_ORDER_BGR;
        const size_t pixels = static_cast<size_t>(props_.full_frame_bytes) /
                              static_cast<size_t>(props_.samples * props_.sample_bytes > 0
                                                      ? props_.samples * props_.sample_bytes
                                                      : 1);
        uint8_t empty;
        if (bytes == 0)
            to = &empty; /* frames without pixels are still looked for in the file */
        if (mode == depth_mode::sixteen && props_.sample_bytes == 1) {
            try {
                scratch_.resize(static_cast<size_t>(props_.full_frame_bytes) + 1);
            } catch (const std::bad_alloc &) {
                return READER_NO_MEMORY;
            }
            reader_status s = reader_read_frame(movie_, index, {READER_FULL_DEPTH, READER_STORED_ORDER}, scratch_.data(),
                                              scratch_.size());
            if (s == READER_OK)
                widen_samples(scratch_.data(), static_cast<uint16_t *>(to), bytes / 2, swap);
            return s;
        }
        reader_depth depth = mode == depth_mode::eight ? READER_AS_DELIVERED : READER_FULL_DEPTH;
        reader_status s = reader_read_frame(movie_, index, {depth, READER_STORED_ORDER}, to, bytes);
        if (s == READER_OK && swap) {
            if (wide(mode))
                swap_outer_samples(static_cast<uint16_t *>(to), pixels);
            else
                swap_outer_samples(static_cast<uint8_t *>(to), pixels);
        }
        return s;
    }

    hix_movie *movie_ = nullptr;
    reader_properties props_{};
    std::string path_;
    std::vector<py::ssize_t> shape_; /* of one frame */
    py::dtype u8_ = py::dtype::of<uint8_t>(), u16_ = py::dtype::of<uint16_t>();
    std::atomic<bool> busy_{false};
    std::vector<uint8_t> scratch_;
};

} // namespace

PYBIND11_MODULE(_hix, m)
{
    m.doc() = "The reader's internal interface for the hix package; use hix.open.";
    m.attr("version") = HIX_VERSION_STRING;
    py::class_<movie_handle>(m, "Handle")
        .def(py::init<const py::object &, const py::bytes &, const std::string &>(), py::arg("path_obj"),
             py::arg("encoded"), py::arg("path"))
        .def("properties", &movie_handle::properties)
        .def_property_readonly("closed", &movie_handle::closed)
        .def("close", &movie_handle::close)
        .def("read", &movie_handle::read, py::arg("index"), py::arg("depth"), py::arg("rgb"))
        .def("read_into", &movie_handle::read_into, py::arg("index"), py::arg("out"), py::arg("depth"),
             py::arg("rgb"))
        .def("read_frames", &movie_handle::read_frames, py::arg("indices"), py::arg("depth"), py::arg("rgb"))
        .def("read_frames_into", &movie_handle::read_frames_into, py::arg("indices"), py::arg("lead"),
             py::arg("out"), py::arg("depth"), py::arg("rgb"))
        .def("present", &movie_handle::present);
}
