/*
 * Counts finished frames and redraws one terminal line with a bar, the rate and the time left. The
 * counter and the drawing state are shared by the workers, so the public methods take lock_ and
 * draw() relies on its caller holding it. The first draw also marks the line open for the signal
 * thread, and finish() clears that mark.
 */
#include "progress.h"

#include <cstdio>
#include <string>

#include <unistd.h>

#include "interrupt.h"

namespace tool {

namespace {
constexpr std::chrono::milliseconds redraw_interval{100};

std::string minutes_seconds(double seconds)
{
    // The negated test also catches NaN; draw() passes -1 while no rate is known.
    if (!(seconds >= 0) || seconds > 1e8)
        return "-:--";
    // Rounds to the nearest second: 89.6 becomes 90 and prints as 1:30.
    long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}
} // namespace

// Setting last_draw_ one interval back lets the very first advance() draw.
progress::progress(long long total, bool show)
    : total_(total), show_(show && isatty(2)), start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - redraw_interval)
{
}

progress::~progress()
{
    finish();
}

void progress::advance()
{
    std::lock_guard<std::mutex> hold(lock_);
    ++done_;
    auto now = std::chrono::steady_clock::now();
    if (show_ && now - last_draw_ >= redraw_interval)
        draw(now);
}

void progress::restart()
{
    std::lock_guard<std::mutex> hold(lock_);
    done_ = 0;
}

void progress::draw(std::chrono::steady_clock::time_point now)
{
    last_draw_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double rate = elapsed > 0 ? done_ / elapsed : 0;
    double left = rate > 0 ? (total_ - done_) / rate : -1;
    const int bar = 30;
    int filled = total_ > 0 ? static_cast<int>(done_ * bar / total_) : bar;
    std::fprintf(stderr, "\r[%.*s%*s] %lld/%lld frames, %.1f frames/s, %s left ", filled,
                 "##############################", bar - filled, "", done_, total_, rate,
                 minutes_seconds(left).c_str());
    std::fflush(stderr);
    if (!open_)
        set_progress_line_open(open_ = true);
}

void progress::finish()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Clearing show_ at the end makes a second call, such as the destructor's, do nothing.
    if (!show_)
        return;
    draw(std::chrono::steady_clock::now());
    std::fputc('\n', stderr);
    std::fflush(stderr);
    set_progress_line_open(open_ = false);
    show_ = false;
}

} // namespace tool
