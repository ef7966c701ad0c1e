/*
 * A progress line on standard error when it is a terminal: frames done of
 * the total, the rate and the time left as m:ss, redrawn at most ten times
 * a second however fast frames complete, from any number of workers.
 */
#ifndef HIX_TOOL_PROGRESS_H
#define HIX_TOOL_PROGRESS_H

#include <chrono>
#include <mutex>

namespace tool {

class progress {
public:
    /* Shown only when show is true and standard error is a terminal. */
    progress(long long total, bool show);
    ~progress();
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    /* One more frame done. */
    void advance();
    /* None done yet again: the frames are done once more from the first. */
    void restart();
    /* Draws the last state and ends the line. */
    void finish();

private:
    void draw(std::chrono::steady_clock::time_point now);
    std::mutex lock_;
    long long total_, done_ = 0;
    bool show_, open_ = false;
    std::chrono::steady_clock::time_point start_, last_draw_;
};

} // namespace tool

#endif
