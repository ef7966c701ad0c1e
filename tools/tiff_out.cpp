/*
 * Writes pictures as the pages of a TIFF file, with libtiff's input and output redirected to the
 * descriptor of an output_file. The constructor opens the TIFF, add_page writes one page with its
 * directory, and finish releases the handle; the caller commits the output_file afterwards. The
 * callbacks share a state object that keeps the first failed write's reason, which the methods
 * report in preference to a general message. Without libtiff the same interface is built from
 * stubs that fail with an explanation.
 */
#include "tiff_out.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "tool_support.h"

#if HIX_TOOL_TIFF
#include <tiffio.h>
#endif

namespace tool {

bool is_tiff_name(const std::string &name)
{
    return ends_with_nocase(name, ".tif") || ends_with_nocase(name, ".tiff");
}

#if HIX_TOOL_TIFF

bool tiff_available()
{
    return true;
}

const char *why_no_tiff()
{
    return "";
}

struct tiff_writer::state {
    output_file *out = nullptr;
    TIFF *tif = nullptr;
    int level = 0;
    std::string failure; /* the first write that failed, with the system's reason */
};

namespace {
/* libtiff's input and output, on the output file's descriptor. */
tsize_t on_read(thandle_t h, tdata_t data, tsize_t size)
{
    auto *s = static_cast<tiff_writer::state *>(h);
    return ::read(s->out->fd(), data, static_cast<size_t>(size));
}

tsize_t on_write(thandle_t h, tdata_t data, tsize_t size)
{
    auto *s = static_cast<tiff_writer::state *>(h);
    std::string why;
    // Once a write has failed, later ones are refused without being tried, so the first reason
    // survives.
    if (!s->failure.empty() || !s->out->write(data, static_cast<size_t>(size), why)) {
        if (s->failure.empty())
            s->failure = why;
        return -1;
    }
    return size;
}

toff_t on_seek(thandle_t h, toff_t offset, int whence)
{
    // output_file::write() writes at the descriptor's current offset, so this seek decides where
    // the next on_write lands. libtiff depends on that to go back and fill in directory offsets.
    auto *s = static_cast<tiff_writer::state *>(h);
    off_t at = lseek(s->out->fd(), static_cast<off_t>(offset), whence);
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

int on_close(thandle_t)
{
    return 0; /* the output file closes its descriptor */
}

toff_t on_size(thandle_t h)
{
    auto *s = static_cast<tiff_writer::state *>(h);
    struct stat st;
    return fstat(s->out->fd(), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

// Returning 0 declines memory mapping, so libtiff uses the read callback instead.
int on_map(thandle_t, tdata_t *, toff_t *)
{
    return 0;
}

void on_unmap(thandle_t, tdata_t, toff_t) {}

/* libtiff reports through process-wide handlers; the failure that matters is kept per file. */
void quiet(const char *, const char *, va_list) {}
} // namespace

tiff_writer::tiff_writer(output_file &out, int level, uint64_t expected_bytes) : s_(new state)
{
    // A static local is initialised once, even with several threads constructing writers, and here
    // before the first TIFF is opened.
    static const bool handlers_set = (TIFFSetErrorHandler(quiet), TIFFSetWarningHandler(quiet), true);
    (void)handlers_set;
    s_->out = &out;
    s_->level = level;
    /* Classic TIFF addresses 4 GiB; leave room for the directories. */
    const char *mode = expected_bytes > 0xF0000000ull ? "w8" : "w";
    // Mode "w8" asks for BigTIFF, with 64-bit offsets; the threshold lies 256 MiB below 4 GiB. The
    // state must be filled in by now, because opening for writing already sends the file header
    // through on_write. On failure tif stays null, which add_page and finish check.
    s_->tif = TIFFClientOpen("hix", mode, s_.get(), on_read, on_write, on_seek, on_close, on_size, on_map, on_unmap);
}

tiff_writer::~tiff_writer()
{
    // Reached with a handle when finish() was not called or not reached. Cleanup may still flush
    // through the callbacks, so the output_file has to outlive this writer.
    if (s_->tif)
        TIFFCleanup(s_->tif);
}

bool tiff_writer::add_page(const picture &pic, uint32_t page, uint32_t pages, std::string &why)
{
    TIFF *tif = s_->tif;
    if (!tif) {
        why = s_->failure.empty() ? "cannot start a TIFF file" : s_->failure;
        return false;
    }
    const uint16_t photometric = pic.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // Writing a directory resets the fields, so they are set again for each page. The chain stops
    // at the first field libtiff refuses.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pic.width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, pic.height) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(pic.channels)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(pic.bits)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // The compression comes first because the quality and predictor tags belong to the codec it
    // selects. The horizontal predictor stores differences between neighbouring samples, so 100,
    // 102, 103 becomes 100, 2, 1, which usually deflates better. Level 0 means no compression at
    // all.
    if (ok && s_->level > 0)
        ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
             TIFFSetField(tif, TIFFTAG_ZIPQUALITY, s_->level) &&
             TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    else if (ok)
        ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // The page number tag holds two 16-bit values, so larger numbers are held at 65535 instead of
    // wrapping round. Numbering starts at 0.
    if (ok && pages > 1)
        ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
             TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page > 65535 ? 65535 : page),
                          static_cast<uint16_t>(pages > 65535 ? 65535 : pages));
    const size_t stride = pic.row_bytes();
    // The default strip size is worked out from the row's length, so width, channels and bits must
    // already be set.
    if (ok)
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    for (uint32_t y = 0; ok && y < pic.height; ++y)
        ok = TIFFWriteScanline(tif, const_cast<uint8_t *>(pic.samples.data() + y * stride), y, 0) == 1;
    // Ends the page; the next add_page starts a fresh directory.
    if (ok)
        ok = TIFFWriteDirectory(tif) == 1;
    if (!ok)
        why = s_->failure.empty() ? "cannot write TIFF" : s_->failure;
    return ok;
}

bool tiff_writer::finish(std::string &why)
{
    if (!s_->tif) {
        why = s_->failure.empty() ? "cannot start a TIFF file" : s_->failure;
        return false;
    }
    /* Every page was written with its directory; what is left is the handle. */
    TIFFFlush(s_->tif);
    TIFFCleanup(s_->tif);
    // Keeps the destructor from releasing the handle twice, and makes a later add_page fail
    // instead of using it.
    s_->tif = nullptr;
    // Looked at only after the cleanup, since a write made while flushing leaves its reason here.
    if (!s_->failure.empty()) {
        why = s_->failure;
        return false;
    }
    return true;
}

#else /* built without libtiff */

// The stubs keep the signatures of the real build, so write_tiff below compiles in both and here
// returns false with why_no_tiff()'s text.
bool tiff_available()
{
    return false;
}

const char *why_no_tiff()
{
    return "this hix was built without libtiff, so it cannot write TIFF; install Debian's libtiff-dev "
           "(scripts/tool-deps.sh does it as root) and build again, or write PNG";
}

struct tiff_writer::state {};

tiff_writer::tiff_writer(output_file &, int, uint64_t) {}

tiff_writer::~tiff_writer() = default;

bool tiff_writer::add_page(const picture &, uint32_t, uint32_t, std::string &why)
{
    why = why_no_tiff();
    return false;
}

bool tiff_writer::finish(std::string &why)
{
    why = why_no_tiff();
    return false;
}

#endif

bool write_tiff(output_file &out, const picture &pic, int level, std::string &why)
{
    // The uncompressed size serves as the estimate for choosing between classic TIFF and BigTIFF.
    // If add_page fails, finish is skipped and the destructor frees the handle.
    tiff_writer w(out, level, pic.samples.size());
    return w.add_page(pic, 0, 1, why) && w.finish(why);
}

} // namespace tool
