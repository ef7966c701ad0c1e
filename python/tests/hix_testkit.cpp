/*
 * hix_testkit: what the Python tests and the Python benchmark need from the
 * C++ side, never installed.  The shared movie writer writes their movies
 * and the frame reference says what each frame must hold, so the Python
 * tests check the module against the same oracle as the C++ tests.  It also
 * times the reader's own full-depth read, the yardstick of the benchmark.
 *
 * A movie is described by keyword arguments: `kind` (a name from the
 * writer's catalogue of stored kinds) and any field of movie_writer::params.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>

#include "frame_reference.h"
#include "hix.h"
#include "movie_writer.h"
#include "reader/reader.h"
#include "refusal_cases.h"

namespace py = pybind11;
namespace mw = movie_writer;
namespace ref = frame_reference;
namespace rc = refusal_cases;

namespace {

// Starts from the writer's defaults, or from a stored kind's values, then lets each remaining
// keyword overwrite one field. An unknown keyword raises ValueError, so a misspelt field can't
// leave a test running on a default. Each value is cast to its field's own integer type, so
// bit_count=70000 raises an error instead of wrapping to 4464.
mw::params params_from(const py::kwargs &kw)
{
    mw::params p;
    // The kind is applied before the loop because it replaces the whole of p. Applied in keyword
    // order, it would wipe out fields given earlier: with width=64, kind=..., the width must still
    // be 64 at the end.
    if (kw.contains("kind")) {
        std::string name = py::cast<std::string>(kw["kind"]);
        const mw::stored_kind *kind = mw::find_kind(name.c_str());
        if (!kind)
            throw py::value_error("no stored kind " + name);
        p = mw::params(*kind);
    }
    for (auto item : kw) {
        std::string key = py::cast<std::string>(item.first);
        py::handle v = item.second;
        if (key == "kind")
            continue;
        else if (key == "magic") {
            // The value must be a Python bytes object; a str raises TypeError. The bytes are taken
            // as they are, without text decoding, so values above 0x7F reach the header unchanged.
            std::string m = py::cast<std::string>(py::bytes(py::reinterpret_borrow<py::object>(v)));
            if (m.size() != 2)
                throw py::value_error("magic is two bytes");
            p.magic[0] = static_cast<uint8_t>(m[0]);
            p.magic[1] = static_cast<uint8_t>(m[1]);
        } else if (key == "header_size")
            p.header_size = py::cast<uint16_t>(v);
        else if (key == "compression")
            p.compression = py::cast<uint16_t>(v);
        else if (key == "bit_count")
            p.bit_count = py::cast<uint16_t>(v);
        else if (key == "width")
            p.width = py::cast<int32_t>(v);
        else if (key == "height")
            p.height = py::cast<int32_t>(v);
        else if (key == "clr_important")
            p.clr_important = py::cast<uint32_t>(v);
        else if (key == "frame_count")
            p.frame_count = py::cast<uint32_t>(v);
        else if (key == "image_count")
            p.image_count = py::cast<int64_t>(v);
        else if (key == "frame_rate")
            p.frame_rate = py::cast<uint16_t>(v);
        else if (key == "first_image_number")
            p.first_image_number = py::cast<int32_t>(v);
        else if (key == "trigger_seconds")
            p.trigger_seconds = py::cast<uint32_t>(v);
        else if (key == "trigger_fraction")
            p.trigger_fraction = py::cast<uint32_t>(v);
        else if (key == "saturation")
            p.saturation = py::cast<int16_t>(v);
        else if (key == "brightness")
            p.brightness = py::cast<int32_t>(v);
        else if (key == "contrast")
            p.contrast = py::cast<int32_t>(v);
        else if (key == "gamma")
            p.gamma = py::cast<int32_t>(v);
        else if (key == "cfa_code")
            p.cfa_code = py::cast<uint32_t>(v);
        else if (key == "annotation_size")
            p.annotation_size = py::cast<uint32_t>(v);
        else if (key == "gap")
            p.gap = py::cast<int>(v);
        else if (key == "bitmap_offset")
            p.bitmap_offset = py::cast<uint32_t>(v);
        else if (key == "setup_offset")
            p.setup_offset = py::cast<uint32_t>(v);
        else if (key == "table_offset")
            p.table_offset = py::cast<uint32_t>(v);
        else if (key == "frame_offsets")
            p.frame_offsets = py::cast<std::vector<uint64_t>>(v);
        else
            throw py::value_error("the writer has no field " + key);
    }
    return p;
}

const reader_form full_depth = {READER_FULL_DEPTH, READER_KEEP_ORDER};

// Copies the vector into a new Python object, so a temporary may be passed. It creates a Python
// object, so the caller must hold the GIL.
py::bytes as_bytes(const std::vector<uint8_t> &b)
{
    return py::bytes(reinterpret_cast<const char *>(b.data()), b.size());
}

/* Seconds of each of `repeats` full-depth reads of frame index (red first when rgb), through the reader's interface. */
std::vector<double> c_read_seconds(const std::string &path, int32_t index, int repeats, bool rgb)
{
    const reader_form form = {READER_FULL_DEPTH, rgb ? READER_RGB : READER_KEEP_ORDER};
    reader_status why = READER_OK;
    hix_movie *movie = reader_open(path.c_str(), &why, nullptr);
    if (!movie)
        throw std::runtime_error(path + ": " + reader_status_text(why));
    // The frame's size depends on the form, so the same form must be used here and in the read.
    // The extra byte keeps the vector non-empty whatever the size. Allocating before the loop
    // keeps that cost out of the timings.
    std::vector<uint8_t> frame(static_cast<size_t>(reader_frame_bytes(movie, form)) + 1);
    std::vector<double> seconds;
    {
        // Nothing inside this scope touches a Python object. The result list and any exception are
        // dealt with after it, once the GIL is held again.
        py::gil_scoped_release unlocked;
        for (int r = 0; r < repeats; ++r) {
            auto start = std::chrono::steady_clock::now();
            why = reader_read_frame(movie, index, form, frame.data(), frame.size());
            auto end = std::chrono::steady_clock::now();
            // A failed read leaves the loop before its time is recorded, and why carries the
            // reason out of the scope. With repeats at 0 or less the loop never runs and the
            // result is an empty list.
            if (why != READER_OK)
                break;
            seconds.push_back(std::chrono::duration<double>(end - start).count());
        }
    }
    // Closing comes before the status check so that a failed read releases the movie too.
    hix_close(movie);
    if (why != READER_OK)
        throw std::runtime_error(path + ": " + reader_status_text(why));
    return seconds;
}

/* Now on the monotonic clock, in seconds: the clock Python's time.monotonic() reads. */
double monotonic_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // For example, 12 s and 500000000 ns give 12.5. A double still resolves about 0.12 ns at an
    // uptime of 1000000 s, so short intervals survive the subtraction of two readings.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/*
 * Reads every frame of the movie `passes` times at full depth, GIL released,
 * into `into` (a writable buffer of at least a frame's bytes) when given,
 * else into a buffer of its own.  Once the movie is open it waits at `ready`
 * (a threading.Barrier) when given, so that threads start reading together.
 * Returns when the reads began and ended, on the monotonic clock.
 */
py::tuple c_read_movie(const std::string &path, int passes, const py::object &into, const py::object &ready)
{
    reader_status why = READER_OK;
    // The deleter closes the movie on every way out, including exceptions from the buffer request
    // or the barrier below.
    std::unique_ptr<hix_movie, void (*)(hix_movie *)> movie(reader_open(path.c_str(), &why, nullptr), hix_close);
    if (!movie)
        throw std::runtime_error(path + ": " + reader_status_text(why));
    reader_properties props;
    reader_describe(movie.get(), &props);
    const size_t frame_bytes = static_cast<size_t>(props.full_frame_bytes);
    std::vector<uint8_t> own;
    // Declared outside the branch because it holds the view on the caller's buffer, and frame
    // points into that memory. It must outlive the reads, and it is released on return, when the
    // GIL is held again.
    py::buffer_info kept;
    uint8_t *frame = nullptr;
    if (into.is_none()) {
        own.resize(frame_bytes + 1);
        frame = own.data();
    } else {
        // Asking for a writable view makes a read-only object such as bytes raise an error here,
        // before anything is written. An object without the buffer interface is refused by the
        // same call.
        kept = py::reinterpret_borrow<py::buffer>(into).request(true);
        // size counts items, not bytes: 100 items of 2 bytes make 200 bytes to compare with the
        // frame's size.
        if (static_cast<size_t>(kept.size * kept.itemsize) < frame_bytes)
            throw std::invalid_argument("the buffer is smaller than a frame");
        frame = static_cast<uint8_t *>(kept.ptr);
    }
    // By now the movie is open and the buffer ready, so none of that set-up falls between the
    // threads' start and their reads. The call needs the GIL, so it has to come before the release
    // below.
    if (!ready.is_none())
        ready.attr("wait")();
    double start = 0, end = 0;
    {
        py::gil_scoped_release unlocked;
        // Both clock readings are taken inside the unlocked scope, so time spent waiting to get
        // the GIL back is not counted in end.
        start = monotonic_seconds();
        // Both loops test why, so the first failure ends all the passes and its status is still
        // there for the check below. Every read overwrites the same buffer, which holds the last
        // frame after a successful run.
        for (int r = 0; r < passes && why == READER_OK; ++r)
            for (int32_t i = 0; i < props.frame_count && why == READER_OK; ++i)
                why = reader_read_frame(movie.get(), i, full_depth, frame, frame_bytes);
        end = monotonic_seconds();
    }
    if (why != READER_OK)
        throw std::runtime_error(path + ": " + reader_status_text(why));
    return py::make_tuple(start, end);
}

} // namespace

// Named parameters such as path, frame, depth and rgb are bound first, and only the other keywords
// land in kw. params_from therefore never sees them and doesn't reject them as unknown fields. A
// new named parameter must not share its name with a writer field, or that field could no longer
// be set through kw.
PYBIND11_MODULE(hix_testkit, m)
{
    m.doc() = "The shared movie writer and frame reference, for hix's Python tests only.";

    m.def(
        "kinds",
        [] {
            std::vector<py::dict> out;
            for (size_t i = 0; i < mw::stored_kind_count; ++i) {
                const mw::stored_kind &k = mw::stored_kinds[i];
                py::dict d;
                d["name"] = k.name;
                d["compression"] = k.compression;
                d["bit_count"] = k.bit_count;
                d["clr_important"] = k.clr_important;
                d["cfa_code"] = k.cfa_code;
                out.push_back(d);
            }
            return out;
        },
        "The writer's catalogue of stored kinds, as dicts.");

    m.def(
        "refusals",
        [] {
            std::vector<py::tuple> out;
            for (size_t i = 0; i < rc::refusal_count; ++i) {
                const rc::refusal &r = rc::refusals[i];
                // Each file is built afresh on every call. The reason is passed as the status's
                // name, so Python can compare it as text.
                out.push_back(py::make_tuple(r.name, reader_status_name(r.why), as_bytes(r.make())));
            }
            return out;
        },
        "The files the reader must refuse, as (name, reason, bytes), from the tests' one table.");

    m.def(
        "write",
        [](const std::string &path, const py::kwargs &kw) { return mw::write_file(path, mw::build(params_from(kw))); },
        py::arg("path"), "Writes the movie to path; False when the file system cannot hold it.");

    m.def(
        "write_claim",
        [](const std::string &path, const py::kwargs &kw) {
            mw::params p = params_from(kw);
            mw::movie movie = mw::build_head(p);
            mw::chunk table{movie.table_offset, {}};
            // Frames are taken to start right after the table, at 8 bytes an entry. With
            // table_offset 1000 and 3 frames, first is 1024; with blocks of 5000 bytes the entries
            // are 1024, 6024 and 11024. The 64-bit product matters: 2^29 frames need 2^32 bytes of
            // table, which would wrap to 0 in 32 bits.
            const uint64_t first = movie.table_offset + 8 * uint64_t{p.frame_count};
            for (uint32_t f = 0; f < p.frame_count; ++f) {
                uint64_t at = first + f * mw::frame_block_size(p);
                // Bytes go out lowest first whatever the host's order, as the format requires:
                // 0x1234 is stored as 34 12 followed by six zeros.
                for (int b = 0; b < 8; ++b)
                    table.bytes.push_back(static_cast<uint8_t>(at >> (8 * b)));
            }
            movie.chunks.push_back(table);
            return mw::write_file(path, movie);
        },
        py::arg("path"), "Writes the headers and the frame table of the movie, and none of its frames.");

    m.def(
        "write_streamed",
        [](const std::string &path, const py::kwargs &kw) {
            mw::params p = params_from(kw);
            // Explicit offsets could not be honoured, since the frames below are simply appended
            // in order and the table is computed on that basis.
            if (!p.frame_offsets.empty())
                throw py::value_error("write_streamed lays the frames one after another");
            mw::movie head = mw::build_head(p);
            const uint64_t block = mw::frame_block_size(p), first = head.table_offset + 8 * uint64_t{p.frame_count};
            std::vector<uint8_t> table;
            for (uint32_t f = 0; f < p.frame_count; ++f)
                for (int b = 0; b < 8; ++b)
                    table.push_back(static_cast<uint8_t>((first + f * block) >> (8 * b)));
            head.chunks.push_back({head.table_offset, table});
            // The head goes first because the frames are appended to the file it leaves. The table
            // is true only if that file ends exactly at first and each frame block is exactly
            // block bytes long.
            if (!mw::write_file(path, head))
                return false;
            // From here on only C++ data is used, so other Python threads can run during a long
            // write.
            py::gil_scoped_release unlocked;
            // Append mode keeps the headers and table just written; mode "wb" would truncate them
            // away.
            std::FILE *file = std::fopen(path.c_str(), "ab");
            bool ok = file != nullptr;
            // Only one frame's bytes are in memory at a time, as the vector is freed at the end of
            // each turn. A short write clears ok and stops the loop.
            for (uint32_t f = 0; ok && f < p.frame_count; ++f) {
                std::vector<uint8_t> bytes = mw::build_frame_block(p, f);
                ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
            }
            // fclose is evaluated before ok so that the file is closed even after a failed write.
            // Its own result counts because buffered bytes may fail only when they are flushed. If
            // the file never opened, the first test yields false and fclose is not called.
            return file && std::fclose(file) == 0 && ok;
        },
        py::arg("path"), "Writes the movie as write() does, a frame at a time: for movies larger than memory allows.");

    m.def(
        "layout",
        [](const py::kwargs &kw) {
            // This is the same build that write() uses, so the offsets match the file it would
            // write for the same keywords. The movie is built whole, frames included, just to read
            // them.
            mw::movie movie = mw::build(params_from(kw));
            py::dict d;
            d["bitmap_offset"] = movie.bitmap_offset;
            d["setup_offset"] = movie.setup_offset;
            d["table_offset"] = movie.table_offset;
            d["frame_offsets"] = movie.frame_offsets;
            d["size"] = movie.size();
            return d;
        },
        "Where the writer puts the headers, the setup block, the table and the frame blocks; the file's size.");

    m.def(
        "full_frame", [](uint32_t f, const py::kwargs &kw) { return as_bytes(ref::full_frame(params_from(kw), f)); },
        py::arg("frame"), "Frame f at full depth: stored samples, 16-bit ones in host order, rows top first.");

    m.def(
        "frame_in_form",
        [](uint32_t f, const std::string &depth, bool rgb, const py::kwargs &kw) {
            // The last branch throws instead of giving a value, so a depth such as "24" raises
            // ValueError before the movie's keywords are even looked at.
            ref::depth d = depth == "full"        ? ref::depth::full
                           : depth == "8"         ? ref::depth::eight
                           : depth == "16"        ? ref::depth::sixteen
                           : depth == "delivered" ? ref::depth::delivered
                                                  : throw py::value_error("depth is full, 8, 16 or delivered");
            return as_bytes(ref::frame_in_form(params_from(kw), f, d, rgb));
        },
        py::arg("frame"), py::arg("depth"), py::arg("rgb"),
        "Frame f at depth (\"full\", \"8\", \"16\" or \"delivered\"), red first when rgb, as the reader's forms give it.");

    m.def(
        "delivered_frame",
        [](uint32_t f, const py::kwargs &kw) { return as_bytes(ref::delivered_frame(params_from(kw), f)); },
        py::arg("frame"), "Frame f as hix_read delivers it.");

    m.def(
        "describe",
        [](const py::kwargs &kw) {
            // Only the parameters are needed, so no movie is built and a large frame_count costs
            // nothing here.
            mw::params p = params_from(kw);
            py::dict d;
            d["samples"] = mw::samples_per_pixel(p.bit_count);
            d["sample_bytes"] = mw::sample_bytes(p.bit_count);
            d["delivered_pixel_bytes"] = mw::delivered_pixel_bytes(p.bit_count, p.compression);
            d["pixel_bits"] = ref::pixel_bits(p);
            d["sample_bits"] = ref::sample_bits(p);
            d["width"] = p.width;
            d["height"] = p.height;
            d["frame_count"] = p.frame_count;
            d["compression"] = p.compression;
            d["cfa_code"] = p.cfa_code;
            return d;
        },
        "What the writer and the frame reference say of the movie: samples a pixel, bytes a sample, ...");

    m.def("c_read_seconds", &c_read_seconds, py::arg("path"), py::arg("index"), py::arg("repeats"),
          py::arg("rgb") = false,
          "Seconds of each full-depth read of frame index through reader_read_frame, GIL released; "
          "in the reader's RGB form when rgb.");
    // Bound without a call guard that would release the GIL for the whole call: the function needs
    // it for the buffer, the barrier and the returned tuple, and releases it itself around the
    // reads.
    m.def("c_read_movie", &c_read_movie, py::arg("path"), py::arg("passes"), py::arg("into") = py::none(),
          py::arg("ready") = py::none(),
          "Reads every frame `passes` times at full depth through reader_read_frame, GIL released, into the "
          "writable buffer `into` when given, after waiting at the barrier `ready` when given; returns when "
          "the reads began and ended, in seconds of time.monotonic()'s clock.");
}
