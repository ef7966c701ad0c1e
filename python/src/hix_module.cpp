/*
 * hix._hix: the reader's internal interface as a Python extension.  The
 * package's Python layer (hix/__init__.py) gives it its public shape; this
 * file owns everything that touches a handle: opening with reasons, frames
 * read in the reader's forms into numpy arrays with the GIL released, the
 * checks on a caller's array, and the lock that keeps a handle to one thread
 * at a time.  The pixels themselves are the reader's: no loop here touches
 * them.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "hix.h"
#include "reader/reader.h"

namespace py = pybind11;

namespace {

/* Raises the hix exception class `name` (from hix._errors) built from its arguments. */
[[noreturn]] void raise_hix(const char *name, const py::tuple &args)
{
    py::object cls = py::module_::import("hix._errors").attr(name);
    py::object error = cls(*args);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

/* A refused file: NotAMovie for what the file holds, OSError or MemoryError for the system. */
[[noreturn]] void raise_open_error(reader_status s, int system_error, const py::object &path)
{
    if (s == READER_CANNOT_OPEN) {
        /* OSError(errno, text, filename) becomes FileNotFoundError, PermissionError, ... */
        py::object e = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_OSError, "isO", system_error, std::strerror(system_error), path.ptr()));
        if (!e)
            throw py::error_already_set();
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
        throw py::error_already_set();
    }
    if (s == READER_NO_MEMORY)
        throw std::bad_alloc();
    const char *cls = s == READER_BAD_ARGUMENT ? "Error" : "NotAMovie";
    raise_hix(cls, py::make_tuple(reader_status_name(s), reader_status_text(s), path));
}

/* A frame not delivered: DamagedFrame for what the file holds, else the error that fits. */
[[noreturn]] void raise_frame_error(reader_status s, int64_t index, const py::object &path)
{
    switch (s) {
    case READER_DAMAGED_BLOCK:
    case READER_ROWS_OUTSIDE:
    case READER_READ_ERROR:
        raise_hix("DamagedFrame", py::make_tuple(reader_status_name(s), reader_status_text(s), path, index));
    case READER_PAST_END: throw py::index_error("frame " + std::to_string(index) + " is out of range");
    case READER_NO_MEMORY: throw std::bad_alloc();
    default: raise_hix("Error", py::make_tuple(reader_status_name(s), reader_status_text(s), path));
    }
}

using index_array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

/* The reader's index for a caller's, which the Python layer has checked; anything else is past the end. */
int32_t reader_index(int64_t index)
{
    return index >= 0 && index <= INT32_MAX ? static_cast<int32_t>(index) : -1;
}

/* Results larger than this are obtained only once the file is known to hold their frames. */
constexpr size_t check_first_above = 64 * 1024;

/*
 * Iteration reads frames in batches of about this many bytes (at least one
 * frame) with the GIL released once a batch.  A thread that takes the GIL
 * back while others hold it waits until the holder lets it go and then
 * until the system wakes it: with 8 threads iterating frames of 150 KB,
 * 100 to 140 us a batch, as long as reading 1 MiB of frames from the page
 * cache.  Batches of 2 MiB halve that share; 4 MiB no longer stay in the
 * shared cache while 8 threads each hold one (slower by a tenth on long
 * movies).  Nothing larger than a batch is taken before the file is known
 * to hold it.
 */
constexpr size_t batch_bytes = 2 << 20;

/*
 * The memory of the frames iteration hands out, kept once Python is done
 * with them for the next frames of the same size.  Fresh memory costs a
 * page fault and the zeroing of every page before a read can fill it, as
 * much as the read itself for frames from the page cache, and the
 * allocator gives a batch's worth back to the system as soon as the frames
 * go; kept memory costs nothing of the kind.  At most kept_max bytes are
 * kept (a batch for each of 16 threads), and all of it goes back when the
 * last open movie closes.
 *
 * Used only with the GIL held: blocks are taken before a batch's read
 * releases it, and given back by the capsule that owns each block when its
 * frame's array goes, which Python does with the GIL held.
 */
class frame_pool {
public:
    static constexpr size_t kept_max = 16 * batch_bytes;

    /* A frame array of shape over a block of bytes (> 0), kept or new. */
    static py::array frame(const py::dtype &dtype, const std::vector<py::ssize_t> &shape, size_t bytes)
    {
        void *data = take(bytes);
        py::capsule owner(data, &give_back);
        return py::array(dtype, shape, data, owner);
    }

    static void movie_opened() { ++open_movies(); }

    static void movie_closed()
    {
        if (--open_movies() == 0)
            clear();
    }

private:
    /* A block: a header holding its size, then the frame, aligned for any sample. */
    static constexpr size_t header = 64;

    static void *take(size_t bytes)
    {
        std::vector<void *> &free = kept()[bytes];
        if (!free.empty()) {
            void *data = free.back();
            free.pop_back();
            kept_bytes() -= bytes;
            return data;
        }
        auto *block = static_cast<uint8_t *>(std::malloc(header + bytes));
        if (!block)
            throw std::bad_alloc();
        std::memcpy(block, &bytes, sizeof bytes);
        return block + header;
    }

    static void give_back(void *data)
    {
        uint8_t *block = static_cast<uint8_t *>(data) - header;
        size_t bytes;
        std::memcpy(&bytes, block, sizeof bytes);
        if (open_movies() > 0 && kept_bytes() + bytes <= kept_max) {
            kept()[bytes].push_back(data);
            kept_bytes() += bytes;
            return;
        }
        std::free(block);
    }

    static void clear()
    {
        for (auto &sized : kept())
            for (void *data : sized.second)
                std::free(static_cast<uint8_t *>(data) - header);
        kept().clear();
        kept_bytes() = 0;
    }

    /* Function statics, never destroyed: capsules may give blocks back while the interpreter ends. */
    static std::unordered_map<size_t, std::vector<void *>> &kept()
    {
        static auto *m = new std::unordered_map<size_t, std::vector<void *>>();
        return *m;
    }
    static size_t &kept_bytes()
    {
        static size_t n = 0;
        return n;
    }
    static long &open_movies()
    {
        static long n = 0;
        return n;
    }
};

class movie_handle {
public:
    /* Opens the movie at path, the bytes the platform's open takes. */
    explicit movie_handle(const py::bytes &path)
    {
        std::string bytes = path;
        path_ = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<py::ssize_t>(bytes.size())));
        if (!path_)
            throw py::error_already_set();
        if (bytes.find('\0') != std::string::npos)
            throw py::value_error("embedded null byte in the path");
        reader_status why = READER_OK;
        int error = 0;
        {
            py::gil_scoped_release unlocked;
            movie_ = reader_open(bytes.c_str(), &why, &error);
        }
        if (!movie_)
            raise_open_error(why, error, path_);
        frame_pool::movie_opened();
        reader_describe(movie_, &props_);
        shape_ = {props_.height > 0 ? props_.height : 0, props_.width > 0 ? props_.width : 0};
        if (props_.samples != 1)
            shape_.push_back(props_.samples);
        /* Each depth's frame bytes, the reader's own count, and from them the size of a sample. */
        int64_t elements = 1;
        for (py::ssize_t d : shape_)
            elements *= d;
        for (int d = READER_AS_DELIVERED; d <= READER_DEPTH_16; ++d) {
            const reader_depth depth = static_cast<reader_depth>(d);
            const int64_t frame = reader_frame_bytes(movie_, {depth, READER_KEEP_ORDER});
            frame_bytes_[d] = frame;
            sample_bytes_[d] = elements ? frame / elements
                               : depth == READER_DEPTH_16 || (depth == READER_FULL_DEPTH && props_.sample_bytes == 2)
                                   ? 2
                                   : 1;
        }
    }
    ~movie_handle()
    {
        if (movie_) {
            hix_close(movie_);
            frame_pool::movie_closed();
        }
    }
    movie_handle(const movie_handle &) = delete;
    movie_handle &operator=(const movie_handle &) = delete;

    /* The movie's properties under the names of hix.Movie's. */
    py::dict properties() const
    {
        py::dict d;
        d["width"] = props_.width;
        d["height"] = props_.height;
        d["frame_count"] = props_.frame_count;
        d["frame_rate"] = props_.frame_rate;
        d["pixel_bits"] = props_.pixel_bits;
        d["sample_bits"] = props_.sample_bits;
        d["colours"] = props_.display_bits / 8;
        d["compression"] = props_.compression;
        d["cfa"] = props_.cfa ? py::object(py::int_(props_.cfa)) : py::object(py::none());
        d["saturation"] = props_.saturation;
        d["gamma"] = props_.gamma;
        d["brightness"] = props_.brightness;
        d["contrast"] = props_.contrast;
        d["first_image_number"] = props_.first_image_number;
        d["trigger_microseconds"] = props_.trigger_microseconds;
        d["trigger_seconds"] = props_.trigger_seconds;
        d["trigger_fraction"] = props_.trigger_fraction;
        return d;
    }

    /* One frame's numpy shape. */
    py::tuple frame_shape() const
    {
        py::tuple t(shape_.size());
        for (size_t d = 0; d < shape_.size(); ++d)
            t[d] = shape_[d];
        return t;
    }

    /* The dtype of frames at depth, a reader_depth. */
    py::dtype dtype(int depth) const { return wide(checked_depth(depth)) ? u16_ : u8_; }

    bool closed() const { return movie_ == nullptr; }

    void close()
    {
        use_guard use(*this, false);
        if (movie_) {
            hix_close(movie_);
            movie_ = nullptr;
            frame_pool::movie_closed();
        }
    }

    py::array read(int64_t index, int depth, bool rgb)
    {
        use_guard use(*this);
        const reader_form form = form_of(depth, rgb);
        const int32_t i = reader_index(index);
        if (frame_bytes(form) > check_first_above)
            check_present(&index, 1, false, nullptr);
        py::array out = new_array(form, {});
        reader_status s = READER_OK;
        {
            py::gil_scoped_release unlocked;
            s = fill(i, form, out.mutable_data(), static_cast<size_t>(out.nbytes()));
        }
        if (s != READER_OK)
            raise_frame_error(s, index, path_);
        return out;
    }

    void read_into(int64_t index, const py::object &target, int depth, bool rgb)
    {
        use_guard use(*this);
        const reader_form form = form_of(depth, rgb);
        static const std::vector<py::ssize_t> one_frame;
        py::array out = checked_target(target, form, one_frame);
        reader_status s = READER_OK;
        {
            py::gil_scoped_release unlocked;
            s = fill(reader_index(index), form, out.mutable_data(), static_cast<size_t>(out.nbytes()));
        }
        if (s != READER_OK)
            raise_frame_error(s, index, path_);
    }

    /*
     * Frames at the given indices stacked along a new first axis.  With
     * zero_damaged, a frame the file does not hold whole comes as zeros
     * instead of raising DamagedFrame.
     */
    py::array read_frames(const index_array &indices, int depth, bool rgb, bool zero_damaged)
    {
        use_guard use(*this);
        const reader_form form = form_of(depth, rgb);
        const size_t count = static_cast<size_t>(indices.size());
        std::vector<uint8_t> absent;
        if (count * frame_bytes(form) > check_first_above || zero_damaged)
            check_present(indices.data(), count, zero_damaged, &absent);
        py::array out = new_array(form, {static_cast<py::ssize_t>(count)}, zero_damaged);
        fill_frames(indices, form, out, zero_damaged, absent);
        return out;
    }

    /* The same into the caller's array, of shape lead + the frame's shape. */
    void read_frames_into(const index_array &indices, const std::vector<py::ssize_t> &lead, const py::object &target,
                          int depth, bool rgb, bool zero_damaged)
    {
        use_guard use(*this);
        const reader_form form = form_of(depth, rgb);
        py::ssize_t count = 1;
        for (py::ssize_t d : lead)
            count *= d;
        if (count != indices.size())
            throw py::value_error("the leading shape does not match the indices");
        py::array out = checked_target(target, form, lead);
        std::vector<uint8_t> absent;
        if (zero_damaged)
            check_present(indices.data(), static_cast<size_t>(count), true, &absent);
        fill_frames(indices, form, out, zero_damaged, absent);
    }

    /*
     * For a caller that takes the memory for frames itself (a Dask chunk, a
     * map_frames buffer): when the frames at depth make more than 64 KiB,
     * raises DamagedFrame for the first whose block cannot fit in the file,
     * which is what a header claiming frames far larger than the file comes
     * to.  Found from the frame offset table and the file's size alone: a
     * chunk of many small frames pays no read a frame for it (a scan of
     * their heads cost about two thirds of the chunk's read).  Damage inside
     * a block that fits is found by the read itself.
     */
    void check_held(const index_array &indices, int depth)
    {
        use_guard use(*this);
        const size_t count = static_cast<size_t>(indices.size());
        if (count * frame_bytes(form_of(depth, true)) > check_first_above)
            check_present(indices.data(), count, false, nullptr, reader_scan_fitting_frames);
    }

    /*
     * Reads up to count frames from first into new arrays, one an array,
     * with the GIL released once for all: appends the frames read whole to
     * frames, in order, and returns the status of the first that was not
     * (READER_OK when all were).  A frame larger than batch_bytes, alone
     * in its batch, is taken only once the file is known to hold it, as
     * read() does, and raises at once if it does not; smaller frames come
     * in batches of about batch_bytes (half as many again at the end of
     * the movie), a few MiB at most.
     */
    reader_status read_batch(int64_t first, size_t count, int depth, bool rgb, std::vector<py::array> &frames)
    {
        use_guard use(*this);
        const reader_form form = form_of(depth, rgb);
        const size_t bytes = frame_bytes(form);
        if (count == 1 && bytes > batch_bytes)
            check_present(&first, 1, false, nullptr);
        const size_t had = frames.size();
        std::vector<uint8_t *> to(count);
        for (size_t k = 0; k < count; ++k) {
            frames.push_back(bytes ? frame_pool::frame(wide(form) ? u16_ : u8_, shape_, bytes) : new_array(form, {}));
            to[k] = static_cast<uint8_t *>(frames.back().mutable_data());
        }
        reader_status s = READER_OK;
        size_t done = 0;
        {
            py::gil_scoped_release unlocked;
            for (; done < count; ++done) {
                s = fill(reader_index(first + static_cast<int64_t>(done)), form, to[done], bytes);
                if (s != READER_OK)
                    break;
            }
        }
        frames.resize(had + done);
        return s;
    }

    /* How many frames make a batch at depth: about batch_bytes, at least one. */
    size_t batch_frames(int depth) const
    {
        const size_t bytes = frame_bytes(form_of(depth, true));
        return bytes ? std::max<size_t>(1, (batch_bytes + bytes / 2) / bytes) : 1024; /* the nearest count */
    }

    int32_t frame_count() const { return props_.frame_count; }

    [[noreturn]] void raise_for(reader_status s, int64_t index) const { raise_frame_error(s, index, path_); }

    py::array_t<bool> present()
    {
        use_guard use(*this);
        const int32_t n = std::max(props_.frame_count, 0);
        py::array_t<bool> out(static_cast<py::ssize_t>(n));
        bool *flags = out.mutable_data();
        std::fill(flags, flags + n, true);
        reader_status s = READER_OK;
        {
            py::gil_scoped_release unlocked;
            s = reader_scan_frames(
                movie_, 0, n,
                [](void *user, int32_t index, reader_status) { static_cast<bool *>(user)[index] = false; }, flags);
        }
        if (s != READER_OK)
            raise_frame_error(s, 0, path_);
        return out;
    }

    /*
     * Hands the movie's description (reader_description: its headers, the
     * setup fields read and its frame table) to update, a callable such as
     * a hashlib object's update, in pieces of at most 1 MiB.
     */
    void feed_description(const py::object &update)
    {
        use_guard use(*this);
        constexpr size_t piece = 1 << 20;
        const int64_t length = reader_description(movie_, 0, nullptr, 0);
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(length, piece)));
        for (int64_t at = 0; at < length; at += static_cast<int64_t>(buffer.size())) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(length - at, static_cast<int64_t>(buffer.size())));
            reader_description(movie_, at, buffer.data(), n);
            update(py::memoryview::from_memory(buffer.data(), static_cast<py::ssize_t>(n), true));
        }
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

    /* A reader_depth from the Python layer, which has refused anything else. */
    static reader_depth checked_depth(int depth)
    {
        if (depth < READER_AS_DELIVERED || depth > READER_DEPTH_16)
            throw py::value_error("not a reader_depth: " + std::to_string(depth));
        return static_cast<reader_depth>(depth);
    }

    static reader_form form_of(int depth, bool rgb)
    {
        return {checked_depth(depth), rgb ? READER_RGB : READER_KEEP_ORDER};
    }

    bool wide(reader_depth depth) const { return sample_bytes_[depth] == 2; }
    bool wide(const reader_form &form) const { return wide(form.depth); }

    size_t frame_bytes(const reader_form &form) const { return static_cast<size_t>(frame_bytes_[form.depth]); }

    /*
     * Finds which of count frames the file holds, by scan: reader_scan_frames
     * (one small read a frame) unless told otherwise.  A frame it does not
     * hold raises DamagedFrame, unless mark_absent: then (*absent)[k] says so
     * for indices[k].  Runs of consecutive indices are checked in one call.
     */
    using scan_fn = reader_status (*)(hix_movie *, int32_t, int32_t, reader_missing_fn, void *);
    void check_present(const int64_t *indices, size_t count, bool mark_absent, std::vector<uint8_t> *absent,
                       scan_fn scan = reader_scan_frames)
    {
        if (absent)
            absent->assign(count, 0);
        /* The frames of a run the file does not hold, by their place in the run, and why. */
        std::vector<std::pair<int32_t, reader_status>> missing;
        size_t k = 0;
        while (k < count) {
            size_t run = 1;
            while (k + run < count && indices[k + run] == indices[k] + static_cast<int64_t>(run) &&
                   indices[k + run] <= INT32_MAX)
                ++run;
            const int32_t first = reader_index(indices[k]);
            missing.clear();
            reader_status s = READER_OK;
            {
                py::gil_scoped_release unlocked;
                s = scan(
                    movie_, first, static_cast<int32_t>(run),
                    [](void *user, int32_t index, reader_status why) {
                        static_cast<std::vector<std::pair<int32_t, reader_status>> *>(user)->emplace_back(index, why);
                    },
                    &missing);
            }
            if (s != READER_OK)
                raise_frame_error(s, indices[k], path_);
            for (const auto &[index, why] : missing) {
                const size_t j = static_cast<size_t>(index) - static_cast<size_t>(first);
                if (!mark_absent || why == READER_PAST_END)
                    raise_frame_error(why, indices[k + j], path_);
                (*absent)[k + j] = 1;
            }
            k += run;
        }
    }

    /*
     * Reads the frames one after another into out, with the GIL released
     * once for all.  With zero_damaged, frames marked absent, and any the
     * read itself finds damaged, are left as zeros.
     */
    void fill_frames(const index_array &indices, const reader_form &form, py::array out, bool zero_damaged,
                     const std::vector<uint8_t> &absent)
    {
        const int64_t *idx = indices.data();
        const size_t count = static_cast<size_t>(indices.size());
        const size_t bytes = frame_bytes(form);
        uint8_t *base = static_cast<uint8_t *>(out.mutable_data());
        reader_status s = READER_OK;
        size_t k = 0;
        {
            py::gil_scoped_release unlocked;
            for (; k < count; ++k) {
                uint8_t *to = base + k * bytes;
                if (zero_damaged && absent[k]) {
                    std::memset(to, 0, bytes);
                    continue;
                }
                s = fill(reader_index(idx[k]), form, to, bytes);
                if (s == READER_OK)
                    continue;
                if (!zero_damaged || s == READER_PAST_END || s == READER_NO_MEMORY)
                    break;
                std::memset(to, 0, bytes);
                s = READER_OK;
            }
        }
        if (s != READER_OK)
            raise_frame_error(s, idx[k], path_);
    }

    py::array new_array(const reader_form &form, std::vector<py::ssize_t> shape, bool zeroed = false) const
    {
        shape.insert(shape.end(), shape_.begin(), shape_.end());
        if (zeroed) {
            /* numpy's zeros: pages of a large array are mapped zero, not written. */
            return py::module_::import("numpy").attr("zeros")(py::cast(shape), wide(form) ? u16_ : u8_);
        }
        if (wide(form))
            return py::array_t<uint16_t>(shape);
        return py::array_t<uint8_t>(shape);
    }

    /*
     * The caller's array, when it has the shape lead + this frame's shape and
     * the dtype of form, and can take the frames in place.  Checked on every
     * read, so it builds nothing unless it refuses.
     */
    py::array checked_target(const py::object &target, const reader_form &form,
                             const std::vector<py::ssize_t> &lead) const
    {
        if (!py::isinstance<py::array>(target))
            throw py::type_error("out must be a numpy array, not " +
                                 std::string(py::str(py::type::of(target).attr("__name__"))));
        py::array out = py::reinterpret_borrow<py::array>(target);
        const py::dtype &want = wide(form) ? u16_ : u8_;
        py::dtype have = out.dtype();
        if (!have.is(want) && !have.equal(want))
            throw py::type_error("out has dtype " + std::string(py::str(have)) + "; frames of this movie" +
                                 (form.depth == READER_FULL_DEPTH ? "" : " at this depth") + " need " +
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

    /* Reads one frame in form into bytes at to, which hold exactly one frame. GIL released. */
    reader_status fill(int32_t index, const reader_form &form, void *to, size_t bytes)
    {
        uint8_t empty;
        if (bytes == 0)
            to = &empty; /* frames without pixels are still looked for in the file */
        return reader_read_frame(movie_, index, form, to, bytes);
    }

    hix_movie *movie_ = nullptr;
    reader_properties props_{};
    py::object path_;                /* as a str, for errors: the platform's bytes decoded as os.fsdecode does */
    std::vector<py::ssize_t> shape_; /* of one frame */
    py::dtype u8_ = py::dtype::of<uint8_t>(), u16_ = py::dtype::of<uint16_t>();
    int64_t sample_bytes_[READER_DEPTH_16 + 1] = {}; /* by reader_depth */
    int64_t frame_bytes_[READER_DEPTH_16 + 1] = {};  /* by reader_depth: reader_frame_bytes */
    std::atomic<bool> busy_{false};
};

/*
 * Every frame of a movie in turn, each a new array of its own, read a batch
 * at a time (movie_handle::read_batch).  The frames of a batch are handed
 * out as they are: nothing writes to them again.  A frame the read could
 * not deliver raises when its turn comes, after the frames before it, and
 * ends the iteration, as a generator ends once it raises.  Each step
 * refuses a closed movie, as reading does.
 */
class frame_iterator {
public:
    frame_iterator(py::object owner, int depth, bool rgb)
        : owner_(std::move(owner)), handle_(owner_.cast<movie_handle &>()), depth_(depth), rgb_(rgb),
          count_(handle_.frame_count()), batch_(handle_.batch_frames(depth))
    {
    }

    /* The next frame (a new reference), or null at the end with no exception set. */
    PyObject *next()
    {
        /* Another thread on this iterator, while the GIL is released for a batch, is refused (before the end is
         * looked at: while a batch is read, the iteration looks ended). */
        if (filling_)
            throw std::runtime_error("this hix.Movie's iterator is in use by another thread");
        if (handle_.closed())
            throw py::value_error("I/O operation on a closed movie");
        while (taken_ == frames_.size()) {
            if (failed_ != READER_OK) {
                const reader_status s = failed_;
                const int64_t index = next_;
                failed_ = READER_OK;
                next_ = count_;
                handle_.raise_for(s, index);
            }
            if (next_ >= count_)
                return nullptr;
            const int64_t first = next_;
            /* A last batch of less than half the others joins the one before: it would cost a wait as long. */
            const int64_t left = count_ - first, full = static_cast<int64_t>(batch_);
            const size_t count = static_cast<size_t>(left - full < full / 2 ? left : full);
            std::vector<py::array> batch;
            reader_status s = READER_OK;
            filling_ = true;
            next_ = count_; /* a read that raises ends the iteration, as a generator ends once it raises */
            try {
                s = handle_.read_batch(first, count, depth_, rgb_, batch);
            } catch (...) {
                filling_ = false;
                throw;
            }
            filling_ = false;
            frames_ = std::move(batch);
            taken_ = 0;
            next_ = first + static_cast<int64_t>(frames_.size());
            failed_ = s;
        }
        return frames_[taken_++].release().ptr();
    }

private:
    py::object owner_; /* the handle, kept alive */
    movie_handle &handle_;
    int depth_;
    bool rgb_;
    int64_t count_, next_ = 0;
    size_t batch_, taken_ = 0;
    bool filling_ = false;
    std::vector<py::array> frames_;
    reader_status failed_ = READER_OK;
};

/*
 * The Python type of an iterator, made with the C API rather than bound:
 * each step is a call of tp_iternext that goes straight to next(), and the
 * end is a null with no exception to raise and catch.  With 8 threads on
 * small frames, the GIL each step holds is time the other threads wait.
 */
struct frame_iterator_object {
    PyObject ob_base; /* the head every object starts with (PyObject_HEAD) */
    frame_iterator *it;
};

PyObject *frame_iterator_next(PyObject *self)
{
    frame_iterator *it = reinterpret_cast<frame_iterator_object *>(self)->it;
    if (!it) {
        PyErr_SetString(PyExc_TypeError, "a FrameIterator comes from iterating a hix.Movie");
        return nullptr;
    }
    try {
        return it->next();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

void frame_iterator_dealloc(PyObject *self)
{
    delete reinterpret_cast<frame_iterator_object *>(self)->it;
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type); /* an instance of a heap type holds a reference to it */
}

PyType_Slot frame_iterator_slots[] = {
    {Py_tp_doc, const_cast<char *>("Every frame of a hix.Movie in turn, read a batch at a time.")},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(frame_iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void *>(frame_iterator_dealloc)},
    {0, nullptr},
};

PyType_Spec frame_iterator_spec = {"hix._hix.FrameIterator", sizeof(frame_iterator_object), 0, Py_TPFLAGS_DEFAULT,
                                   frame_iterator_slots};

PyTypeObject *frame_iterator_type = nullptr;

py::object new_frame_iterator(py::object handle, int depth, bool rgb)
{
    auto *o = reinterpret_cast<frame_iterator_object *>(PyType_GenericAlloc(frame_iterator_type, 0));
    if (!o)
        throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
    o->it = new frame_iterator(std::move(handle), depth, rgb);
    return owned;
}

} // namespace

PYBIND11_MODULE(_hix, m)
{
    m.doc() = "The reader's internal interface for the hix package; use hix.open.";
    m.attr("version") = HIX_VERSION_STRING;
    m.attr("FULL_DEPTH") = static_cast<int>(READER_FULL_DEPTH);
    m.attr("DEPTH_8") = static_cast<int>(READER_DEPTH_8);
    m.attr("DEPTH_16") = static_cast<int>(READER_DEPTH_16);
    py::class_<movie_handle>(m, "Handle")
        .def(py::init<const py::bytes &>(), py::arg("path"))
        .def("properties", &movie_handle::properties)
        .def_property_readonly("frame_shape", &movie_handle::frame_shape)
        .def("dtype", &movie_handle::dtype, py::arg("depth"))
        .def_property_readonly("closed", &movie_handle::closed)
        .def("close", &movie_handle::close)
        .def("read", &movie_handle::read, py::arg("index"), py::arg("depth"), py::arg("rgb"))
        .def("read_into", &movie_handle::read_into, py::arg("index"), py::arg("out"), py::arg("depth"), py::arg("rgb"))
        .def("read_frames", &movie_handle::read_frames, py::arg("indices"), py::arg("depth"), py::arg("rgb"),
             py::arg("zero_damaged"))
        .def("read_frames_into", &movie_handle::read_frames_into, py::arg("indices"), py::arg("lead"), py::arg("out"),
             py::arg("depth"), py::arg("rgb"), py::arg("zero_damaged"))
        .def("check_held", &movie_handle::check_held, py::arg("indices"), py::arg("depth"))
        .def("present", &movie_handle::present)
        .def("feed_description", &movie_handle::feed_description, py::arg("update"))
        .def("batch_frames", &movie_handle::batch_frames, py::arg("depth"))
        .def("frames", &new_frame_iterator, py::arg("depth"), py::arg("rgb"));
    frame_iterator_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&frame_iterator_spec));
    if (!frame_iterator_type)
        throw py::error_already_set();
    m.add_object("FrameIterator",
                 py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(frame_iterator_type)));
}
