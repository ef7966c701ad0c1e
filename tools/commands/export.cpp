/* hix export: frames as PNG or TIFF files, or as one TIFF stack, on several workers. */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "commands/commands.h"
#include "commands/export_video.h"
#include "output/image_file.h"
#include "movie_source.h"
#include "output/output_file.h"
#include "output/output_names.h"
#include "output/picture.h"
#include "progress.h"
#include "output/tiff_out.h"
#include "tool_support.h"
#include "output/video_out.h"

namespace tool {

bool frame_range(const std::string &text, int32_t frame_count, long long base, long long &first, long long &last)
{
    first = 0;
    last = static_cast<long long>(frame_count) - 1;
    if (text == "all")
        return true;
    /* Numbers run on from frame 0's, an int32, so the last may lie beyond INT32_MAX. */
    const long long lo = INT32_MIN, hi = static_cast<long long>(INT32_MAX) + INT32_MAX;
    size_t dash = text.find('-', 1);
    bool ok = dash == std::string::npos ? parse_number(text, lo, hi, first) && (last = first, true)
                                        : parse_number(text.substr(0, dash), lo, hi, first) &&
                                              parse_number(text.substr(dash + 1), lo, hi, last);
    if (!ok || first > last)
        throw usage_error("--frames takes N, A-B (A no larger than B) or all, not \"" + text + "\"");
    first -= base;
    last -= base;
    return first >= 0 && last < frame_count;
}

namespace {

/* What every worker shares. */
struct export_run {
    std::string path;
    reader_properties props;
    picture_form form;
    tiff_options tiff; /* level for PNG too */
    bool level_given = false;
    bool force = false, skip_damaged = false;
    std::vector<int32_t> frames;         /* the frames to write */
    const name_pattern *names = nullptr; /* their files' names */
    long long base = 0;                  /* what %d counts from: 0, or frame 0's number */
    progress *bar = nullptr;

    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<long long> written{0};
    std::mutex lock;
    std::vector<damaged_frame> damaged_late; /* frames found damaged only when read */
    size_t failed_at = SIZE_MAX;             /* the first frame (by position) that failed */
    std::string failed_what, failure;        /* what failed, and why */

    void fail_at(size_t i, const std::string &what, const std::string &why)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (i < failed_at) {
            failed_at = i;
            failed_what = what;
            failure = why;
        }
        stop = true;
    }
};

/* Reads a frame, telling apart a damaged one (skipped when asked) and a failure. */
bool read_or_skip(export_run &run, movie_source &m, size_t i, std::vector<uint8_t> &frame, bool &skip)
{
    skip = false;
    reader_status status = m.read(run.frames[i], reader_form_for(run.form), frame);
    if (status == READER_OK)
        return true;
    if (run.skip_damaged && status != READER_NO_MEMORY) {
        std::lock_guard<std::mutex> hold(run.lock);
        run.damaged_late.push_back({run.frames[i], status});
        skip = true;
        return false;
    }
    run.fail_at(i, run.path, "frame " + std::to_string(run.frames[i]) + ": " + reader_status_text(status));
    return false;
}

/*
 * The loop of every worker, on a handle of its own: frames taken in turn
 * until none are left or the run stops.  ready(i) may wait before frame i
 * is read, and says whether to go on; each frame is read (skipped(i) for a
 * damaged one skipped as asked) and made a picture, which made(i, pic)
 * writes or queues, saying whether to go on (its failure it records in the
 * run).  Running out of memory fails the run.
 */
struct frame_steps {
    std::function<bool(size_t)> ready = [](size_t) { return true; };
    std::function<void(size_t)> skipped;
    std::function<bool(size_t, picture &)> made;
};

void work_frames(export_run &run, movie_source &own, const frame_steps &steps)
{
    try {
        std::vector<uint8_t> frame;
        picture pic;
        while (!run.stop) {
            const size_t i = run.next++;
            if (i >= run.frames.size() || !steps.ready(i))
                break;
            bool skipped = false;
            if (!read_or_skip(run, own, i, frame, skipped)) {
                if (!skipped)
                    break;
                steps.skipped(i);
                continue;
            }
            make_picture(run.props, run.form, frame, pic);
            if (!steps.made(i, pic))
                break;
            if (frame.empty())
                frame.swap(pic.samples); /* keep the buffer for the next frame */
        }
    } catch (const std::bad_alloc &) {
        run.fail_at(run.next, run.path, "out of memory");
    }
}

/* A worker of a run of files: each frame written as a file of its own. */
void export_worker(export_run &run, movie_source &own)
{
    std::string why;
    frame_steps steps;
    steps.skipped = [&](size_t) { run.bar->advance(); };
    steps.made = [&](size_t i, picture &pic) {
        const std::string name = run.names->expand(run.base + run.frames[i]);
        if (!write_image_file(name, pic, run.tiff, run.props.frame_rate, run.force, why)) {
            run.fail_at(i, name, why);
            return false;
        }
        ++run.written;
        run.bar->advance();
        return true;
    };
    work_frames(run, own, steps);
}

/* Descriptors this process may still open, or -1 when there is no limit to speak of. */
long long free_descriptors(long long &limit)
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
        return -1;
    limit = static_cast<long long>(r.rlim_cur);
    long long open = 16; /* a guess where /proc is missing */
    if (DIR *d = opendir("/proc/self/fd")) {
        open = -1; /* the folder's own descriptor */
        while (readdir(d))
            ++open;
        closedir(d);
        open -= 2; /* . and .. */
    }
    return limit - open;
}

/*
 * How many workers: as asked, no more than frames, their buffers within a
 * quarter of memory, and each with a descriptor for its output file (a
 * few kept for the libraries); said once when the descriptors are fewer
 * than asked.
 */
int worker_count(int jobs, size_t frames, const reader_properties &p)
{
    long long workers = std::min<long long>(jobs, static_cast<long long>(frames));
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    /* a frame buffer, its picture and the encoder's rows */
    long long per_worker = 3 * std::max<long long>(p.full_frame_bytes, 1);
    if (pages > 0 && page > 0)
        workers = std::min(workers, std::max(1LL, static_cast<long long>(pages) * page / 4 / per_worker));
    const long long kept_back = 4;
    long long limit = 0;
    const long long free = free_descriptors(limit);
    if (free >= 0 && workers > free - kept_back) {
        workers = std::max(1LL, free - kept_back);
        std::fprintf(stderr, "hix: %lld worker%s, as many as the limit of %lld open files allows\n", workers,
                     workers == 1 ? "" : "s", limit);
    }
    return static_cast<int>(std::max(1LL, workers));
}

/*
 * The handles of every worker but the one on `first`.  Each reads the file
 * the first handle opened, through a handle opened again from it, so a movie
 * renamed over the path meanwhile is never read; the first handle is closed
 * after all of them.
 */
std::vector<std::unique_ptr<movie_source>> worker_handles(const export_run &run, movie_source &first, int jobs)
{
    const int workers = worker_count(jobs, run.frames.size(), run.props);
    std::vector<std::unique_ptr<movie_source>> handles;
    for (int w = 1; w < workers; ++w) {
        std::unique_ptr<movie_source> again = first.open_again();
        if (!again)
            break; /* out of memory: fewer workers */
        handles.push_back(std::move(again));
    }
    return handles;
}

void write_frames(export_run &run, movie_source &first, int jobs)
{
    std::vector<std::unique_ptr<movie_source>> handles = worker_handles(run, first, jobs);
    std::vector<std::thread> threads;
    for (std::unique_ptr<movie_source> &h : handles)
        threads.emplace_back(export_worker, std::ref(run), std::ref(*h));
    export_worker(run, first);
    for (std::thread &t : threads)
        t.join();
    handles.clear();
}

/*
 * The pictures of a stack on their way from the workers, which read and
 * compress them in any order, to the one writer, which appends them in
 * frame order: the file is the same whatever the number of workers.
 */
struct stack_queue {
    std::mutex lock;
    std::condition_variable changed;
    std::map<size_t, std::unique_ptr<tiff_pages>> ready; /* by position; null for a frame skipped */
    size_t written = 0;                                  /* positions the writer is done with */
    size_t window = 1;                                   /* workers run at most this far ahead of the writer */

    void put(size_t i, std::unique_ptr<tiff_pages> pages)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            ready[i] = std::move(pages);
        }
        changed.notify_all();
    }
    /* Wakes every waiter to look at run.stop again. */
    void wake()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
        }
        changed.notify_all();
    }
};

/* A stack worker: frames read, compressed and queued, no further ahead of the writer than the window. */
void stack_worker(export_run &run, stack_queue &q, movie_source &own)
{
    std::string why;
    frame_steps steps;
    steps.ready = [&](size_t i) {
        std::unique_lock<std::mutex> hold(q.lock);
        q.changed.wait(hold, [&] { return run.stop || i < q.written + q.window; });
        return !run.stop;
    };
    steps.skipped = [&](size_t i) { q.put(i, nullptr); };
    steps.made = [&](size_t i, picture &pic) {
        std::unique_ptr<tiff_pages> pages(new tiff_pages);
        if (!encode_pages(pic, run.tiff, *pages, why)) {
            run.fail_at(i, run.names->expand(0), why);
            return false;
        }
        q.put(i, std::move(pages));
        return true;
    };
    work_frames(run, own, steps);
    q.wake();
}

/*
 * How a stack of expected bytes of samples is laid out first: BigTIFF when
 * asked for; classic TIFF up to tiff_classic_limit, and past it too while
 * it is compressed (classic_may_overflow is then set: written_past_end
 * says what to write if it does not fit); uncompressed past it, ImageJ's
 * layout for large stacks.
 */
tiff_layout stack_layout(const export_run &run, uint64_t expected, bool &classic_may_overflow)
{
    classic_may_overflow = false;
    if (run.tiff.bigtiff)
        return tiff_layout::bigtiff;
    if (expected <= tiff_classic_limit_in_force())
        return tiff_layout::classic;
    if (run.tiff.level == 0)
        return tiff_layout::imagej_large;
    classic_may_overflow = true;
    return tiff_layout::classic;
}

/*
 * What a compressed stack that does not fit in classic TIFF is written
 * again as: BigTIFF when --level asked for compression, else ImageJ's
 * layout for large stacks, uncompressed, which ImageJ 1.x opens.  Says
 * which, and why, on standard error.
 */
tiff_layout written_past_end(export_run &run, const std::string &name, uint64_t expected)
{
    const uint64_t limit = tiff_classic_limit_in_force();
    const std::string past = "compressed, its " + std::to_string(expected) + " bytes of samples pass the " +
                             std::to_string(tiff_classic_end_in_force()) + " bytes classic TIFF holds" +
                             (limit == tiff_classic_limit ? "" : " (lowered for a test)");
    if (run.level_given) {
        std::fprintf(stderr,
                     "hix: %s: %s, so it is written again as BigTIFF, which ImageJ 1.x does not open (--level 0 "
                     "writes ImageJ's own layout, uncompressed)\n",
                     name.c_str(), past.c_str());
        run.tiff.bigtiff = true;
        return tiff_layout::bigtiff;
    }
    std::fprintf(stderr,
                 "hix: %s: %s, so it is written again uncompressed in ImageJ's own layout for large stacks "
                 "(--bigtiff keeps it compressed, as BigTIFF, which ImageJ 1.x does not open)\n",
                 name.c_str(), past.c_str());
    run.tiff.level = 0;
    return tiff_layout::imagej_large;
}

/*
 * One pass over the frames into tiff: read and compressed on the workers,
 * appended in order.  Pages written, or -1 when the run stopped; -2 when
 * classic TIFF cannot hold the pages (the run left ready to start again).
 */
long long write_pages(export_run &run, movie_source &first, int jobs, tiff_writer &tiff, const std::string &name)
{
    std::string why;
    std::vector<std::unique_ptr<movie_source>> handles = worker_handles(run, first, jobs);
    stack_queue q;
    q.window = 2 * (handles.size() + 1);
    std::vector<std::thread> threads;
    threads.emplace_back(stack_worker, std::ref(run), std::ref(q), std::ref(first));
    for (std::unique_ptr<movie_source> &h : handles)
        threads.emplace_back(stack_worker, std::ref(run), std::ref(q), std::ref(*h));
    long long pages = 0;
    bool past_end = false;
    for (size_t k = 0; k < run.frames.size(); ++k) {
        std::unique_ptr<tiff_pages> next;
        {
            std::unique_lock<std::mutex> hold(q.lock);
            q.changed.wait(hold, [&] { return run.stop || q.ready.count(k) != 0; });
            if (run.stop)
                break;
            next = std::move(q.ready[k]);
            q.ready.erase(k);
        }
        if (next && !tiff.add(*next, why)) {
            if (tiff.past_classic_end()) {
                past_end = true;
                run.stop = true;
            } else {
                run.fail_at(k, name, why);
            }
            break;
        }
        pages += next ? 1 : 0;
        run.bar->advance();
        {
            std::lock_guard<std::mutex> hold(q.lock);
            q.written = k + 1;
        }
        q.changed.notify_all();
    }
    q.wake();
    for (std::thread &t : threads)
        t.join();
    handles.clear();
    if (past_end && run.failure.empty()) {
        /* Every frame again from the first; those found damaged are found again. */
        run.stop = false;
        run.next = 0;
        run.damaged_late.clear();
        run.bar->restart();
        return -2;
    }
    return run.stop ? -1 : pages;
}

/* Every frame as a page of one TIFF, in order, compressed on several workers. */
void write_stack(export_run &run, movie_source &first, int jobs)
{
    const std::string name = run.names->expand(0);
    output_file out;
    std::string why;
    if (!out.open(name, run.force, why)) {
        run.fail_at(0, name, why);
        return;
    }
    const reader_properties &p = run.props;
    const uint64_t frame_bytes = static_cast<uint64_t>(first.frame_bytes(reader_form_for(run.form)));
    const uint64_t expected = frame_bytes * static_cast<uint64_t>(run.frames.size());
    bool may_overflow = false;
    tiff_layout layout = stack_layout(run, expected, may_overflow);
    long long pages = 0;
    std::unique_ptr<tiff_writer> tiff;
    for (;;) {
        tiff.reset(new tiff_writer(out, static_cast<uint32_t>(run.frames.size()), p.frame_rate, layout));
        pages = write_pages(run, first, jobs, *tiff, name);
        if (pages != -2)
            break;
        tiff.reset();
        if (!may_overflow || !out.restart(why)) {
            run.fail_at(0, name, why.empty() ? "the pages pass the end of classic TIFF" : why);
            return;
        }
        layout = written_past_end(run, name, expected);
        may_overflow = false;
    }
    if (pages < 0)
        return;
    if (pages == 0) {
        run.fail_at(0, run.path, "every selected frame is damaged; nothing was written");
        return;
    }
    if (!tiff->finish(why) || !out.commit(why)) {
        run.fail_at(0, name, why);
        return;
    }
    run.written = pages;
}

/* What the command line asks for beyond what the workers share. */
struct export_request {
    int jobs = 1;
    bool by_number = false, stack = false, verbose = false;
    std::string frames; /* the --frames range, as given */
    long long step = 1;
    long long first = 0, last = 0; /* the range, as indices */
};

/* The options into run and r; a mistake in them is a usage_error. */
export_request parse_request(const command_line &cl, export_run &run)
{
    for (const char *video_only : {"fps", "slow", "levels", "crop", "width", "label", "quality", "lossless"})
        if (cl.has(video_only))
            throw usage_error(std::string("--") + video_only + " is for video (-o NAME.mp4 or NAME.webm)");
    export_request r;
    run.path = cl.positional[0];
    run.form.depth = cl.value("depth", "8") == "16" ? 16 : 8;
    run.form.rgb = cl.value("order", "rgb") == "rgb";
    run.tiff.level = static_cast<int>(cl.number("level", 3));
    run.level_given = cl.has("level");
    run.tiff.predictor = cl.has("predictor");
    run.tiff.bigtiff = cl.has("bigtiff");
    r.jobs = static_cast<int>(cl.number("jobs", available_cores()));
    r.by_number = cl.value("by", "index") == "number";
    r.stack = cl.has("stack");
    run.force = cl.has("force");
    run.skip_damaged = cl.has("skip-damaged");
    r.verbose = cl.has("verbose");
    r.frames = cl.value("frames", "all");
    r.step = cl.number("step", 1);
    if (cl.has("output") && cl.value("output").empty())
        throw usage_error("-o needs a name, not an empty one");
    return r;
}

/* Whether the movie can be exported as asked: the range inside it and the form possible; else says why. */
bool check_movie(export_request &r, export_run &run)
{
    const reader_properties &p = run.props;
    if (p.frame_count == 0)
        return fail(run.path, "the movie has no frames"), false;
    run.base = r.by_number ? p.first_image_number : 0;
    if (!frame_range(r.frames, p.frame_count, run.base, r.first, r.last))
        return fail(run.path, "frames " + r.frames + " are outside the movie, which has " +
                                  std::to_string(p.frame_count) + " frames (" + (r.by_number ? "numbers " : "") +
                                  std::to_string(run.base) + " to " + std::to_string(run.base + p.frame_count - 1) +
                                  ")"),
               false;
    const std::string problem = form_problem(p, run.form);
    if (!problem.empty())
        return fail(run.path, "cannot export: " + problem), false;
    return true;
}

/* Whether the output's name fits what is asked (usage errors throw); false, said why, when TIFF is not here. */
bool check_pattern(const export_request &r, const export_run &run, const name_pattern &pattern)
{
    const bool tiff = is_tiff_name(pattern.text());
    if (r.stack && !tiff)
        throw usage_error("--stack writes one multi-page TIFF: give it a name ending in .tif or .tiff");
    if (r.stack && pattern.numbered())
        throw usage_error("--stack writes one file, so its name holds no %d");
    check_ending(pattern.expand(run.base + r.first), false);
    if (!r.stack && r.last > r.first && !pattern.numbered())
        throw usage_error("several frames need a %d (such as %06d) in the output name");
    if (!tiff && (run.tiff.predictor || run.tiff.bigtiff))
        throw usage_error(std::string(run.tiff.bigtiff ? "--bigtiff" : "--predictor") +
                          " is for TIFF: give a name ending in .tif or .tiff");
    if (tiff && !tiff_available())
        return fail(pattern.text(), why_no_tiff()), false;
    return true;
}

/*
 * run.frames: every step-th frame of the range that the file holds.  The
 * damaged ones are found before anything is written, without reading
 * pixels or sizing a buffer, named, and stop the command unless they are
 * to be skipped; false, said why, when nothing is left to write.
 */
bool select_frames(movie_source &m, const export_request &r, export_run &run, std::vector<damaged_frame> &damaged)
{
    damaged = find_damaged(m, static_cast<int32_t>(r.first), static_cast<int32_t>(r.last));
    damaged.erase(std::remove_if(damaged.begin(), damaged.end(),
                                 [&](const damaged_frame &d) { return (d.index - r.first) % r.step != 0; }),
                  damaged.end());
    if (!damaged.empty()) {
        report_damaged(run.path, damaged, r.verbose);
        if (!run.skip_damaged)
            return fail(run.path, std::to_string(damaged.size()) + " of the selected frames " +
                                      (damaged.size() == 1 ? "is" : "are") +
                                      " damaged, so nothing was written (--skip-damaged writes the others)"),
                   false;
    }
    run.frames.reserve(static_cast<size_t>((r.last - r.first) / r.step + 1) - damaged.size());
    for (long long n = r.first, d = 0; n <= r.last; ++n) {
        if (static_cast<size_t>(d) < damaged.size() && damaged[static_cast<size_t>(d)].index == n)
            ++d;
        else if ((n - r.first) % r.step == 0)
            run.frames.push_back(static_cast<int32_t>(n));
    }
    if (run.frames.empty())
        return fail(run.path, "every selected frame is damaged; nothing was written"), false;
    return true;
}

/* What the run did: a failure and the files it left, damaged frames skipped, or what was written. */
int report(const export_request &r, export_run &run, const name_pattern &pattern, size_t damaged_first)
{
    std::sort(run.damaged_late.begin(), run.damaged_late.end(),
              [](const damaged_frame &a, const damaged_frame &b) { return a.index < b.index; });
    report_damaged(run.path, run.damaged_late, r.verbose);
    if (!run.failure.empty()) {
        fail(run.failed_what, run.failure);
        /* What a stack leaves is nothing; files written one a frame stay, and are whole. */
        const long long left = run.written;
        if (!r.stack && left == 0)
            std::fprintf(stderr, "hix: no file was written before the failure\n");
        else if (!r.stack)
            std::fprintf(stderr, "hix: %lld file%s written before the failure, each of them whole\n", left,
                         left == 1 ? " was" : "s were");
        return exit_failure;
    }
    const long long selected = (r.last - r.first) / r.step + 1;
    const size_t skipped = damaged_first + run.damaged_late.size();
    if (skipped)
        std::fprintf(stderr, "hix: %s: skipped %zu damaged frame%s of %lld\n", run.path.c_str(), skipped,
                     skipped == 1 ? "" : "s", selected);
    const long long written = run.written;
    if (written == 0)
        return fail(run.path, "every selected frame is damaged; nothing was written");
    const std::string shown = r.stack                  ? pattern.expand(0)
                              : run.frames.size() == 1 ? pattern.expand(run.base + run.frames[0])
                                                       : pattern.text();
    std::printf("wrote %lld frame%s of %s as %s%s\n", written, written == 1 ? "" : "s", run.path.c_str(),
                r.stack ? "pages of " : "", shown.c_str());
    return exit_ok;
}

int run(const command_line &cl)
{
    if (cl.has("output") && video_kind_of(cl.value("output")) != video_kind::none) {
        /* One file: its name is taken literally but for %%, and holds no %d. */
        const name_pattern video_name(cl.value("output"));
        if (video_name.numbered())
            throw usage_error("a video is one file, so its name holds no %d");
        return export_video(cl, video_name.expand(0));
    }
    export_run run;
    export_request r = parse_request(cl, run);

    std::string why;
    std::unique_ptr<movie_source> m = movie_source::open(run.path, why);
    if (!m)
        return fail(run.path, why);
    run.props = m->props();
    if (!check_movie(r, run))
        return exit_failure;
    const std::string stem = escape_pattern(movie_stem(run.path));
    const name_pattern pattern(cl.value("output", r.stack ? stem + ".tif" : stem + "-%06d.png"));
    if (!check_pattern(r, run, pattern))
        return exit_failure;
    std::vector<damaged_frame> damaged;
    if (!select_frames(*m, r, run, damaged))
        return exit_failure;

    /* Every name is checked before the first frame is written, each made as it is checked. */
    run.names = &pattern;
    const name_refusal refused = check_output_names(
        r.stack ? 1 : run.frames.size(),
        [&](size_t i) { return pattern.expand(r.stack ? 0 : run.base + run.frames[i]); }, identify(run.path),
        run.force);
    if (refused)
        return fail(refused.name, refused.why);

    progress bar(static_cast<long long>(run.frames.size()), run.frames.size() > 1);
    run.bar = &bar;
    if (r.stack)
        write_stack(run, *m, r.jobs);
    else
        write_frames(run, *m, r.jobs);
    bar.finish();
    return report(r, run, pattern, damaged.size());
}

} // namespace

const command export_command = {
    "export",
    "frames as PNG or TIFF files, or as an MP4 or WebM video",
    "FILE [--frames N|A-B|all] [-o NAME] [--depth 8|16] [options]",
    "Writes frames as image files: gray frames and raw mosaics as gray, colour as\n"
    "RGB; a name ending in .png writes PNG, .tif or .tiff TIFF (.mp4 and .webm:\n"
    "video, below), and any other ending is refused.  The default names are\n"
    "MOVIE-%06d.png in the current folder, MOVIE.tif with --stack.  At\n"
    "depth 8 (the default) samples are written as the library delivers them; at\n"
    "depth 16 the stored values: unscaled in TIFF, scaled to 16 bits in PNG with\n"
    "their significant bits in its sBIT chunk.  TIFF carries ImageJ's description.\n"
    "Every output name is checked before the first frame is written, and the\n"
    "movie itself is never replaced, even with --force.\n"
    "\n"
    "A name ending in .mp4 writes one video, H.264 in MP4 (8-bit 4:2:0, which\n"
    "browsers, presentation programs and phones play), and .webm VP9 in WebM:\n"
    "the frames in order at --fps (default 30) or at the recording's rate over\n"
    "--slow, so that the file lasts frames / rate; gray frames and raw mosaics\n"
    "as gray, colour as RGB, at constant quality.  --levels maps the stored\n"
    "values at full depth: full range (the default), BLACK:WHITE, or auto, the\n"
    "clip's own 0.1 % and 99.9 % points over all its frames (a first pass\n"
    "counts them).  A damaged frame is refused, or with --skip-damaged replaced\n"
    "by the last good one.  An odd size that H.264 cannot take is padded by one\n"
    "pixel, and said so; a picture below 16 x 16 pixels is refused.  For slow\n"
    "motion from a 10,000 frames/s recording:\n"
    "  hix export shot.cine --slow 400 --levels auto --label -o shot.mp4",
    {{"frames", 0, "N|A-B|all", "one frame, frames A to B, or all (the default)"},
     {"by", 0, "index|number", "--frames and %d count by index (default) or number", takes::choice},
     {"step", 0, "K", "every K-th frame of those (default 1)", takes::number, 1, INT32_MAX},
     {"output", 'o', "NAME", "file names; %d or %06d is the frame's index or number"},
     {"depth", 0, "8|16", "bits a sample in the files (default 8)", takes::choice},
     {"stack", 0, nullptr, "every frame as a page of one TIFF (no %d)"},
     {"order", 0, "rgb|bgr", "colour samples red first (the default) or as stored", takes::choice},
     {"jobs", 'j', "N", "frames written at once (default: all cores)", takes::number, 1, 1024},
     {"level", 0, "0-9", "compression, 0 (none) to 9 (default 3)", takes::number, 0, 9},
     {"predictor", 0, nullptr, "denser TIFF (differenced); ImageJ 1.53t misreads it"},
     {"bigtiff", 0, nullptr, "BigTIFF, compressed at any size (not for ImageJ 1.x)"},
     {"skip-damaged", 0, nullptr, "name damaged frames, write the rest (video: repeat the last good one)"},
     {"verbose", 'v', nullptr, "name every run of damaged frames, not only the first ten"},
     {"force", 0, nullptr, "replace existing files"},
     {"fps", 0, "N", "video: frames a second in playback, 1 to 240 (default 30)", takes::number, 1, 240},
     {"slow", 0, "X", "video: play at the recording's rate over X (such as 100)"},
     {"levels", 0, "full|auto|B:W", "video: levels from the stored values (default full)"},
     {"crop", 0, "X,Y,W,H", "video: only this rectangle of each frame"},
     {"width", 0, "W", "video: shrunk to W pixels wide, the height in proportion", takes::number, 1, INT32_MAX},
     {"label", 0, nullptr, "video: each frame's number and time from the trigger in a corner"},
     {"quality", 0, "Q", "video: lower is better; H.264 1-50 (default 18), VP9 0-63 (24)", takes::number, 0, 63},
     {"lossless", 0, nullptr, "video: the codec's lossless mode (of the 4:2:0 frames)"}},
    1,
    1,
    "FILE",
    run,
    [] {
        static const std::string tail = (tiff_available() ? "" : "This hix writes no TIFF: " + why_no_tiff() + ".\n") +
                                        (video_available() ? ""
                                                           : "This hix writes no video: " + why_no_video() + ".\n");
        return tail.c_str();
    },
};

} // namespace tool
