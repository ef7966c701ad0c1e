/* hix sheet: evenly spaced frames as labelled thumbnails in one picture. */
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "output/image_file.h"
#include "movie_source.h"
#include "output/output_file.h"
#include "output/output_names.h"
#include "output/picture.h"
#include "output/thumbnail.h"
#include "output/tiff_out.h"
#include "tool_support.h"

namespace tool {

namespace {

/* Sheets larger than this many pixels are refused rather than held in memory. */
constexpr uint64_t max_sheet_pixels = uint64_t{1} << 26;

/* What the command line asks for. */
struct sheet_request {
    // The movie to read and the picture to write.
    std::string path, out;
    long long columns = 4, count = 16;
    uint32_t box = 160; /* thumbnails fit in box x box */
    bool stretch = false, by_number = false, skip_damaged = false, force = false;
    picture_form form;
};

// Gathers the options before the movie is opened. Everything stays as set here except the form's
// depth, which run raises when stretching needs it.
sheet_request parse_request(const command_line &cl)
{
    sheet_request r;
    r.path = cl.positional[0];
    r.out = cl.value("output");
    // An -o with an empty name and no -o at all both give an empty value; has() tells them apart
    // for the message.
    if (r.out.empty())
        throw usage_error(cl.has("output") ? "-o needs a name, not an empty one" : "sheet needs -o SHEET.png");
    check_ending(r.out, true);
    r.columns = cl.number("columns", 4);
    r.count = cl.number("count", 16);
    r.box = static_cast<uint32_t>(cl.number("thumb", 160));
    r.stretch = cl.value("levels", "delivered") == "auto";
    r.by_number = cl.value("by", "index") == "number";
    r.skip_damaged = cl.has("skip-damaged");
    r.force = cl.has("force");
    r.form.rgb = cl.value("order", "rgb") == "rgb";
    return r;
}

/* Where everything lies on the sheet. */
struct sheet_layout {
    // What is really drawn, which is less than was asked for when the movie has fewer frames.
    long long count = 0, columns = 0;
    uint32_t tw = 0, th = 0;         /* a thumbnail's size */
    uint32_t scale = 1;              /* of the labels' digits */
    uint32_t gap = 4, label_gap = 0; /* between cells; between a thumbnail and its label */
    // A cell can be wider than its thumbnail, when the label needs more room.
    uint32_t cell_w = 0, cell_h = 0;
    long long base = 0; /* what the labels count from: 0, or frame 0's number */
    // In 64 bits, so that run can test the size of the sheet before draw_sheet narrows it.
    uint64_t width = 0, height = 0;
};

// Needs a movie with at least one frame: with none, columns would be 0 and the row count would
// divide by it. run refuses an empty movie first.
sheet_layout lay_out(const sheet_request &r, const reader_properties &p)
{
    sheet_layout l;
    l.count = std::min<long long>(r.count, p.frame_count);
    // A sheet of 3 frames at 4 columns becomes 3 wide, without an empty column.
    l.columns = std::min(r.columns, l.count);
    // Rounded up for a last row that is only partly filled: 10 frames in 4 columns take 3 rows.
    const long long rows = (l.count + l.columns - 1) / l.columns;
    thumbnail_size(p.width, p.height, r.box, l.tw, l.th);
    // Digits grow with the thumbnail's shorter side: 160 x 120 gives a scale of 2, and sides under
    // 100 give 1.
    l.scale = std::max<uint32_t>(1, std::min(l.tw, l.th) / 50);
    l.label_gap = 2 * l.scale;
    l.cell_h = l.th + l.label_gap + label_height(l.scale);
    /* Cells at least as wide as the widest label, which is at one end: a label cut short names another frame. */
    l.base = r.by_number ? p.first_image_number : 0;
    // Both ends are measured because a minus sign counts too: numbers from -100 to 199 need 4
    // characters, set by the first. At scale 2 that makes (4 * 4 - 1) * 2 = 30 pixels.
    const size_t chars = std::max(std::to_string(l.base).size(), std::to_string(l.base + p.frame_count - 1).size());
    l.cell_w = std::max(l.tw, static_cast<uint32_t>(4 * chars - 1) * l.scale);
    // Each cell brings one gap and one more closes the row: 4 cells of 160 with gaps of 4 make
    // 660.
    l.width = static_cast<uint64_t>(l.columns) * (l.cell_w + l.gap) + l.gap;
    l.height = static_cast<uint64_t>(rows) * (l.cell_h + l.gap) + l.gap;
    return l;
}

/* count evenly spaced frames of frame_count, each rounded to the nearest: the first and the last included. */
std::vector<int32_t> pick_frames(long long count, int32_t frame_count)
{
    std::vector<int32_t> frames;
    const long long span = frame_count - 1;
    // A single frame is taken as frame 0, which also avoids dividing by count - 1 = 0. Four of 11
    // frames give 0, 3, 7 and 10, from 3.33 and 6.67 rounded. As count is at most frame_count, the
    // steps are at least 1 and no frame is picked twice.
    for (long long k = 0; k < count; ++k)
        frames.push_back(count == 1 ? 0 : static_cast<int32_t>((2 * k * span + count - 1) / (2 * (count - 1))));
    return frames;
}

/* The thumbnails of the frames, and which are crossed out; the range of their samples when stretching. */
struct sheet_thumbnails {
    // Indexed like the list of frames, as is crossed; the entry of a crossed-out frame stays
    // empty.
    std::vector<thumbnail> thumbs;
    std::vector<bool> crossed;
    size_t late = 0; /* frames found damaged only when read */
    // Set the wrong way round so that the first sample seen replaces both.
    uint32_t lo = std::numeric_limits<uint32_t>::max(), hi = 0;
};

/* Reads every frame not already crossed out; false (said why) when a frame cannot be read and may not be skipped. */
bool read_thumbnails(movie_source &m, const sheet_request &r, const sheet_layout &l, const std::vector<int32_t> &frames,
                     sheet_thumbnails &t)
{
    std::vector<uint8_t> frame;
    picture pic;
    for (size_t k = 0; k < frames.size(); ++k) {
        if (t.crossed[k])
            continue;
        reader_status status = m.read(frames[k], reader_form_for(r.form), frame);
        if (status != READER_OK) {
            report_damaged(r.path, {{frames[k], status}});
            // Running out of memory says nothing about the frame, so it ends the sheet even with
            // --skip-damaged.
            if (!r.skip_damaged || status == READER_NO_MEMORY)
                return false;
            t.crossed[k] = true;
            ++t.late;
            continue;
        }
        make_picture(m.props(), r.form, frame, pic);
        // The range is taken from the full picture, as the averaging of a thumbnail would lose its
        // extremes. It grows over all frames and is applied only in draw_sheet, so every thumbnail
        // gets the same levels.
        if (r.stretch)
            sample_range(pic, t.lo, t.hi);
        t.thumbs[k] = box_filter(pic, l.tw, l.th);
        // When frame comes back empty, it takes over the picture's buffer for the next read to
        // reuse. This must follow box_filter, which still needs the samples.
        if (frame.empty())
            frame.swap(pic.samples);
    }
    return true;
}

/* The sheet as a picture: each thumbnail or its cross, and its label. */
picture draw_sheet(const sheet_request &r, const sheet_layout &l, const std::vector<int32_t> &frames,
                   const sheet_thumbnails &t)
{
    // The casts hold because run has already limited the product of both sides.
    canvas sheet(static_cast<uint32_t>(l.width), static_cast<uint32_t>(l.height), 40);
    // high stays at least 1 above low, so frames of one even level, say 100 throughout, are placed
    // with 100 to 101 and not with an empty range.
    const double low = r.stretch ? t.lo : 0.0, high = r.stretch ? std::max<double>(t.hi, t.lo + 1.0) : 255.0;
    for (size_t k = 0; k < frames.size(); ++k) {
        // Cells fill row by row: with 4 columns, k = 5 is column 1 of row 1, and cells of 160 put
        // its x at 4 + 164 = 168.
        const uint32_t x = l.gap + static_cast<uint32_t>(static_cast<long long>(k) % l.columns) * (l.cell_w + l.gap);
        const uint32_t y = l.gap + static_cast<uint32_t>(static_cast<long long>(k) / l.columns) * (l.cell_h + l.gap);
        if (t.crossed[k])
            draw_cross(sheet, x, y, l.tw, l.th);
        else
            place(sheet, x, y, t.thumbs[k], low, high);
        // Crossed-out frames are labelled too, so the sheet shows which ones are damaged.
        draw_number(sheet, x, y + l.th + l.label_gap, l.base + frames[k], l.scale, l.cell_w);
    }
    picture image;
    image.width = sheet.width;
    image.height = sheet.height;
    image.channels = 3;
    // Moves the pixels instead of copying them; the canvas is not used after this.
    image.samples = std::move(sheet.rgb);
    return image;
}

// Refuses what it can before decoding a frame, and reads every chosen frame before drawing, since
// stretched levels depend on all of them. Damage is looked for twice: by find_damaged up front and
// again as each frame is read.
int run(const command_line &cl)
{
    sheet_request r = parse_request(cl);

    std::string why;
    std::unique_ptr<movie_source> m = movie_source::open(r.path, why);
    if (!m)
        return fail(r.path, why);
    const reader_properties &p = m->props();
    if (p.frame_count == 0)
        return fail(r.path, "the movie has no frames");
    const std::string problem = form_problem(p, r.form);
    if (!problem.empty())
        return fail(r.path, "cannot draw: " + problem);
    if (is_tiff_name(r.out) && !tiff_available())
        return fail(r.out, why_no_tiff());
    /* Stretching needs every significant bit: full depth where samples have more than 8. */
    if (r.stretch && p.sample_bytes == 2)
        r.form.depth = 16;
    const sheet_layout l = lay_out(r, p);
    if (l.width * l.height > max_sheet_pixels)
        return fail(r.out, "the sheet would be " + std::to_string(l.width) + " x " + std::to_string(l.height) +
                               " pixels; ask for fewer or smaller thumbnails");

    const std::vector<int32_t> frames = pick_frames(l.count, p.frame_count);
    std::vector<damaged_frame> damaged = find_damaged(*m, frames);
    if (!damaged.empty()) {
        report_damaged(r.path, damaged);
        if (!r.skip_damaged)
            return fail(r.path, std::to_string(damaged.size()) + " of the sheet's frames " +
                                    (damaged.size() == 1 ? "is" : "are") +
                                    " damaged, so no sheet was written (--skip-damaged crosses them out)");
    }
    // Reached with damage only under --skip-damaged; a sheet of nothing but crosses is not
    // written.
    if (damaged.size() == frames.size())
        return fail(r.path, "every frame of the sheet is damaged; no sheet was written");
    // The movie's identity goes in along with the output name, so that the check has both files to
    // compare.
    if (const name_refusal refused = check_output_name(r.out, identify(r.path), r.force))
        return fail(refused.name, refused.why);

    sheet_thumbnails t;
    t.thumbs.resize(frames.size());
    t.crossed.assign(frames.size(), false);
    // A damaged frame is given by its index in the movie, while crossed goes by place on the
    // sheet: with frames 0, 3, 7 and 10, frame 7 is place 2.
    for (const damaged_frame &d : damaged)
        t.crossed[static_cast<size_t>(std::find(frames.begin(), frames.end(), d.index) - frames.begin())] = true;
    if (!read_thumbnails(*m, r, l, frames, t))
        return fail(r.path, "no sheet was written");
    // No frame is counted twice, because read_thumbnails passes over those already crossed out.
    const size_t crossed = damaged.size() + t.late;
    if (crossed == frames.size())
        return fail(r.path, "every frame of the sheet is damaged; no sheet was written");

    if (!write_image_file(r.out, draw_sheet(r, l, frames, t), 6, 0, r.force, why))
        return fail(r.out, why);
    // Goes to stderr, apart from the result line on stdout, whose count includes the crossed-out
    // frames.
    if (crossed)
        std::fprintf(stderr, "hix: %s: crossed out %zu damaged frame%s of %zu\n", r.path.c_str(), crossed,
                     crossed == 1 ? "" : "s", frames.size());
    std::printf("wrote a sheet of %lld frames of %s to %s\n", l.count, r.path.c_str(), r.out.c_str());
    return exit_ok;
}

} // namespace

// The lower limits matter to the layout: count and columns of at least 1 keep its divisions valid.
const command sheet_command = {
    "sheet",
    "evenly spaced frames as labelled thumbnails in one picture",
    "FILE -o SHEET.png [--count K] [--levels auto] [options]",
    "Writes one picture of K evenly spaced frames (each the nearest, the first and\n"
    "the last included) as thumbnails, C to a row, each labelled with its index\n"
    "or, with --by number, its number.  Levels are those the library delivers, or\n"
    "with --levels auto stretched so that the darkest sample of the chosen frames\n"
    "is black and the brightest white: a dim movie shows.",
    {{"output", 'o', "SHEET.png", "the picture to write (.tif or .tiff: TIFF)"},
     {"count", 0, "K", "frames on the sheet, 1 to 1000 (default 16)", takes::number, 1, 1000},
     {"columns", 0, "C", "thumbnails to a row, 1 to 100 (default 4)", takes::number, 1, 100},
     {"thumb", 0, "PX", "thumbnails fit in PX x PX, 8 to 1024 (default 160)", takes::number, 8, 1024},
     {"levels", 0, "delivered|auto", "as delivered (the default), or auto: stretched", takes::choice},
     {"by", 0, "index|number", "label frames by index (default) or number", takes::choice},
     {"order", 0, "rgb|bgr", "colour samples red first (the default) or as stored", takes::choice},
     {"skip-damaged", 0, nullptr, "cross out damaged frames instead of stopping"},
     {"force", 0, nullptr, "replace an existing file"}},
    1,
    1,
    "FILE",
    run,
    nullptr,
};

} // namespace tool
