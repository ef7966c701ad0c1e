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

int run(const command_line &cl)
{
    const std::string path = cl.positional[0];
    const std::string out = cl.value("output");
    if (out.empty())
        throw usage_error(cl.has("output") ? "-o needs a name, not an empty one" : "sheet needs -o SHEET.png");
    check_ending(out, true);
    long long columns = cl.number("columns", 4);
    long long count = cl.number("count", 16);
    const uint32_t box = static_cast<uint32_t>(cl.number("thumb", 160));
    const bool stretch = cl.value("levels", "delivered") == "auto";
    const bool by_number = cl.value("by", "index") == "number";
    const bool skip_damaged = cl.has("skip-damaged"), force = cl.has("force");
    picture_form form;
    form.rgb = cl.value("order", "rgb") == "rgb";

    std::string why;
    std::unique_ptr<movie_source> m = movie_source::open(path, why);
    if (!m)
        return fail(path, why);
    const reader_properties &p = m->props();
    if (p.frame_count == 0)
        return fail(path, "the movie has no frames");
    const std::string problem = form_problem(p, form);
    if (!problem.empty())
        return fail(path, "cannot draw: " + problem);
    if (is_tiff_name(out) && !tiff_available())
        return fail(out, why_no_tiff());
    /* Stretching needs every significant bit: full depth where samples have more than 8. */
    if (stretch && p.sample_bytes == 2)
        form.depth = 16;

    count = std::min<long long>(count, p.frame_count);
    columns = std::min(columns, count);
    const long long rows = (count + columns - 1) / columns;
    uint32_t tw = 0, th = 0;
    thumbnail_size(p.width, p.height, box, tw, th);
    const uint32_t scale = std::max<uint32_t>(1, std::min(tw, th) / 50);
    const uint32_t gap = 4, label_gap = 2 * scale, cell_h = th + label_gap + label_height(scale);
    /* Cells at least as wide as the widest label, which is at one end: a label cut short names another frame. */
    const long long base = by_number ? p.first_image_number : 0;
    const size_t chars = std::max(std::to_string(base).size(), std::to_string(base + p.frame_count - 1).size());
    const uint32_t cell_w = std::max(tw, static_cast<uint32_t>(4 * chars - 1) * scale);
    const uint64_t sheet_w = static_cast<uint64_t>(columns) * (cell_w + gap) + gap;
    const uint64_t sheet_h = static_cast<uint64_t>(rows) * (cell_h + gap) + gap;
    if (sheet_w * sheet_h > max_sheet_pixels)
        return fail(out, "the sheet would be " + std::to_string(sheet_w) + " x " + std::to_string(sheet_h) +
                             " pixels; ask for fewer or smaller thumbnails");

    /* Evenly spaced, each rounded to the nearest frame: the first and the last frame included. */
    std::vector<int32_t> frames;
    const long long span = p.frame_count - 1;
    for (long long k = 0; k < count; ++k)
        frames.push_back(count == 1 ? 0 : static_cast<int32_t>((2 * k * span + count - 1) / (2 * (count - 1))));
    std::vector<damaged_frame> damaged = find_damaged(*m, frames);
    if (!damaged.empty()) {
        report_damaged(path, damaged);
        if (!skip_damaged)
            return fail(path, std::to_string(damaged.size()) + " of the sheet's frames " +
                                  (damaged.size() == 1 ? "is" : "are") +
                                  " damaged, so no sheet was written (--skip-damaged crosses them out)");
    }
    if (damaged.size() == frames.size())
        return fail(path, "every frame of the sheet is damaged; no sheet was written");
    if (const name_refusal refused = check_output_name(out, identify(path), force))
        return fail(refused.name, refused.why);

    std::vector<thumbnail> thumbs(frames.size());
    std::vector<bool> crossed(frames.size(), false);
    for (const damaged_frame &d : damaged)
        crossed[static_cast<size_t>(std::find(frames.begin(), frames.end(), d.index) - frames.begin())] = true;
    uint32_t lo = std::numeric_limits<uint32_t>::max(), hi = 0;
    std::vector<uint8_t> frame;
    picture pic;
    size_t late = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        if (crossed[k])
            continue;
        reader_status status = m->read(frames[k], reader_form_for(form), frame);
        if (status != READER_OK) {
            report_damaged(path, {{frames[k], status}});
            if (!skip_damaged || status == READER_NO_MEMORY)
                return fail(path, "no sheet was written");
            crossed[k] = true;
            ++late;
            continue;
        }
        make_picture(p, form, frame, pic);
        if (stretch)
            sample_range(pic, lo, hi);
        thumbs[k] = box_filter(pic, tw, th);
        if (frame.empty())
            frame.swap(pic.samples);
    }
    if (damaged.size() + late == frames.size())
        return fail(path, "every frame of the sheet is damaged; no sheet was written");

    canvas sheet(static_cast<uint32_t>(sheet_w), static_cast<uint32_t>(sheet_h), 40);
    const double low = stretch ? lo : 0.0, high = stretch ? std::max<double>(hi, lo + 1.0) : 255.0;
    for (size_t k = 0; k < frames.size(); ++k) {
        const uint32_t x = gap + static_cast<uint32_t>(static_cast<long long>(k) % columns) * (cell_w + gap);
        const uint32_t y = gap + static_cast<uint32_t>(static_cast<long long>(k) / columns) * (cell_h + gap);
        if (crossed[k])
            draw_cross(sheet, x, y, tw, th);
        else
            place(sheet, x, y, thumbs[k], low, high);
        draw_number(sheet, x, y + th + label_gap, base + frames[k], scale, cell_w);
    }
    picture image;
    image.width = sheet.width;
    image.height = sheet.height;
    image.channels = 3;
    image.samples = std::move(sheet.rgb);
    if (!write_image_file(out, image, 6, 0, force, why))
        return fail(out, why);
    if (!damaged.empty() || late)
        std::fprintf(stderr, "hix: %s: crossed out %zu damaged frame%s of %zu\n", path.c_str(), damaged.size() + late,
                     damaged.size() + late == 1 ? "" : "s", frames.size());
    std::printf("wrote a sheet of %lld frames of %s to %s\n", count, path.c_str(), out.c_str());
    return exit_ok;
}

} // namespace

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
