/*
 * TIFF through libtiff, as the module hix-tiff.so: the table of
 * tiff_module.h behind tiff_writer, so that only a TIFF export (or a TIFF
 * download in `hix view`) loads libtiff and the codecs it brings.
 */
#include <algorithm>
#include <cstdarg>
#include <memory>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include "hix.h"
#include "module_load.h"
#include "output/tiff_module.h"

namespace tool {

// Backs tiff_writer with a table of four functions that run libtiff on an output file opened
// elsewhere. The table's open makes the handle, add appends pages in order, finish flushes and
// frees it, and close releases the rest, even after a failure. libtiff calls back into the on_
// functions with the tiff_file as its client data, so that object must outlive the handle. The
// first write error is kept in failure, which add and finish prefer to a general message.
struct tiff_file {
    output_file *out = nullptr;
    TIFF *tif = nullptr;
    std::string failure; /* the first write that failed, with the system's reason */
};

namespace {
/* libtiff's input and output, on the output file's descriptor. */
tsize_t on_read(thandle_t h, tdata_t data, tsize_t size)
{
    auto *f = static_cast<tiff_file *>(h);
    return ::read(f->out->fd(), data, static_cast<size_t>(size));
}

// Takes the whole block or returns -1. After one failed write every later one is refused, so
// nothing lands behind a gap and the first reason is not overwritten.
tsize_t on_write(thandle_t h, tdata_t data, tsize_t size)
{
    auto *f = static_cast<tiff_file *>(h);
    std::string why;
    if (!f->failure.empty() || !f->out->write(data, static_cast<size_t>(size), why)) {
        if (f->failure.empty())
            f->failure = why;
        return -1;
    }
    return size;
}

toff_t on_seek(thandle_t h, toff_t offset, int whence)
{
    auto *f = static_cast<tiff_file *>(h);
    off_t at = lseek(f->out->fd(), static_cast<off_t>(offset), whence);
    // toff_t is unsigned, so a failed seek is returned as all ones.
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

int on_close(thandle_t)
{
    return 0; /* the output file closes its descriptor */
}

toff_t on_size(thandle_t h)
{
    auto *f = static_cast<tiff_file *>(h);
    struct stat st;
    return fstat(f->out->fd(), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

// Zero means that no mapping exists, so libtiff reads through on_read.
int on_map(thandle_t, tdata_t *, toff_t *)
{
    return 0;
}

void on_unmap(thandle_t, tdata_t, toff_t) {}

/* libtiff reports through process-wide handlers; the failure that matters is kept per file. */
void quiet(const char *, const char *, va_list) {}

tiff_file *open(output_file &out, bool bigtiff, std::string &why)
{
    // A static initialiser runs once even when threads open files together.
    static const bool handlers_set = (TIFFSetErrorHandler(quiet), TIFFSetWarningHandler(quiet), true);
    (void)handlers_set;
    std::unique_ptr<tiff_file> f(new (std::nothrow) tiff_file);
    if (!f) {
        why = "out of memory";
        return nullptr;
    }
    // Set before TIFFClientOpen, which writes the header through on_write.
    f->out = &out;
    f->tif = TIFFClientOpen("hix", bigtiff ? "w8" : "w", f.get(), on_read, on_write, on_seek, on_close, on_size, on_map,
                            on_unmap);
    if (!f->tif) {
        why = f->failure.empty() ? "cannot start a TIFF file" : f->failure;
        return nullptr;
    }
    // The caller now owns the object and gives it back through close; earlier returns free it
    // here.
    return f.release();
}

bool add(tiff_file &f, const tiff_pages &p, uint64_t first_page, uint64_t all_pages, const std::string &description,
         std::string &why)
{
    TIFF *tif = f.tif;
    // Strips lie page by page, equally many to each. A 1000 x 1000 picture of 16-bit colour gives
    // 3 pages of 8 strips, so strip 1 of page 2 is at 2 * 8 + 1 = 17.
    const size_t strips = p.strips.size() / static_cast<size_t>(p.pages);
    const uint16_t photometric = p.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    bool ok = true;
    for (int k = 0; ok && k < p.pages; ++k) {
        const uint64_t page = first_page + static_cast<uint64_t>(k);
        // TIFFWriteDirectory leaves an empty directory behind, so each page sets all its tags
        // anew.
        ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height) &&
             TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(p.samples)) &&
             TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(p.bits)) &&
             TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
             TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
             TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
        // Compression comes first because libtiff knows the predictor tag only once the Deflate
        // codec is chosen.
        if (ok && p.compressed)
            ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
                 (!p.predictor || TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL));
        else if (ok)
            ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        if (ok && page == 0)
            ok = TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        // Both numbers are 16-bit fields, so they stop at 65535: page 70000 of 80000 is recorded
        // as 65535 of 65535.
        if (ok && all_pages > 1)
            ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                 TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(std::min<uint64_t>(page, 65535)),
                              static_cast<uint16_t>(std::min<uint64_t>(all_pages, 65535)));
        for (size_t j = 0; ok && j < strips; ++j) {
            const std::vector<uint8_t> &strip = p.strips[static_cast<size_t>(k) * strips + j];
            // Raw writing bypasses the codec: the bytes must already be encoded as the tags say.
            ok = TIFFWriteRawStrip(tif, static_cast<uint32_t>(j), const_cast<uint8_t *>(strip.data()),
                                   static_cast<tmsize_t>(strip.size())) >= 0;
        }
        if (ok)
            ok = TIFFWriteDirectory(tif) == 1;
    }
    if (!ok)
        why = f.failure.empty() ? "cannot write TIFF" : f.failure;
    return ok;
}

bool finish(tiff_file &f, const std::string &description, std::string &why)
{
    /* Every page was written with its directory; what is left is the handle. */
    TIFFFlush(f.tif);
    // Frees the handle without calling on_close; the null then keeps close from freeing it twice.
    TIFFCleanup(f.tif);
    f.tif = nullptr;
    if (f.failure.empty() && !description.empty()) {
        // Reopening for update makes the first directory current, so the new description replaces
        // page 0's.
        TIFF *tif = TIFFClientOpen("hix", "r+", &f, on_read, on_write, on_seek, on_close, on_size, on_map, on_unmap);
        const bool ok = tif && TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) &&
                        TIFFRewriteDirectory(tif) == 1;
        if (tif)
            TIFFClose(tif);
        if (!ok && f.failure.empty())
            f.failure = "cannot write the TIFF's description again";
    }
    if (!f.failure.empty()) {
        why = f.failure;
        return false;
    }
    return true;
}

void close(tiff_file *f)
{
    // The handle goes before f, which its callbacks use.
    if (f && f->tif)
        TIFFCleanup(f->tif);
    delete f;
}

// The order must match the fields of tiff_module.
const tiff_module table = {open, add, finish, close};

} // namespace

} // namespace tool

HIX_MODULE_VERSION;

// C linkage keeps the name unmangled, as the lookup by string in libtiff() needs.
extern "C" const tool::tiff_module *hix_tiff_module()
{
    return &tool::table;
}
