/*
 * What an interruption does.  SIGINT, SIGTERM and SIGHUP are taken by a
 * thread of their own, which removes every temporary file that exists at
 * that moment, ends an open progress line and exits with 128 + the
 * signal's number.  Temporary files are listed here while they have a
 * name; the list is held while a file is created or put in place, so the
 * signal thread never finds one half done.
 */
#ifndef HIX_TOOL_INTERRUPT_H
#define HIX_TOOL_INTERRUPT_H

#include <string>

namespace tool {

/*
 * Blocks the three signals in the calling thread (and so in every thread
 * it starts later) and starts the thread that waits for them.  Call once,
 * before any other thread.
 */
void start_signal_handling();

/*
 * For a command that runs until it is interrupted: the next signal removes
 * the temporary files and calls action(signal) on the signal thread
 * instead of exiting; a signal after that exits as before.
 */
void set_interrupt_action(void (*action)(int signal));

/* Whether a progress line is open on standard error, so an interruption ends it. */
void set_progress_line_open(bool open);

/*
 * The list of temporary files, held for as long as this lives: no
 * interruption acts meanwhile.  Create a file and add it, or put it in
 * place and remove it, under one hold.
 */
class temporary_files {
public:
    temporary_files();
    ~temporary_files();
    temporary_files(const temporary_files &) = delete;
    temporary_files &operator=(const temporary_files &) = delete;

    void add(const std::string &path);
    void remove(const std::string &path);
};

} // namespace tool

#endif
