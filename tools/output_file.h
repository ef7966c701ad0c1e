/*
 * Output files that appear whole or not at all.  Each is written under a
 * temporary name beside its final one and put in place by commit(); one
 * never committed is removed, and so is every temporary file still open
 * when SIGINT, SIGTERM or SIGHUP arrives.  Files are created with the
 * umask applied, and every failure carries the system's reason.
 */
#ifndef HIX_TOOL_OUTPUT_FILE_H
#define HIX_TOOL_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
 * thread it starts later) and starts a thread that waits for them.  When
 * one arrives it removes the temporary files, ends an open progress line
 * and exits with 128 + the signal's number.  Call once, before any thread.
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

/* The file at path: its device and inode, when it exists. */
struct file_identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};
file_identity identify(const std::string &path);

/*
 * Checks, before anything is written, that every output name may be
 * written: none is the input file (by device and inode, whatever the
 * path), none is a folder, each one's folder exists, and none exists
 * unless force.  Returns "" or the first problem as "NAME: why".
 */
std::string check_output_names(const std::vector<std::string> &names, const file_identity &input, bool force);

class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    /* Creates the temporary file beside final_path. */
    bool open(const std::string &final_path, bool force, std::string &why);
    int fd() const { return fd_; }

    /* Writes all of data at the current end (write) or at offset (write_at); false and why on failure. */
    bool write(const void *data, size_t size, std::string &why);
    bool write_at(uint64_t offset, const void *data, size_t size, std::string &why);

    /* Records a failure met by another writer of the descriptor (errno at the time). */
    void note_error(int error);

    /* Closes and puts the file in place: false with why when anything failed. */
    bool commit(std::string &why);

private:
    void discard();
    std::string final_, temp_;
    int fd_ = -1;
    int error_ = 0;
    bool force_ = false;
};

} // namespace tool

#endif
