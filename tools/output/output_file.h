/*
 * Output files that appear whole or not at all.  Each is written as an
 * unnamed file in its final folder (O_TMPFILE) and given its name by
 * commit(), or, where the file system has no unnamed files, under a short
 * temporary name beside its final one, so any name the folder allows can
 * be written.  One never committed is removed, and so is every temporary
 * file still named when the tool is interrupted (interrupt.h).  Only a
 * regular file is ever replaced.  Files are created with the umask
 * applied, and every failure carries the system's reason.
 */
#ifndef HIX_TOOL_OUTPUT_FILE_H
#define HIX_TOOL_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tool {

/* The file at path: its device and inode, when it exists. */
struct file_identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};
file_identity identify(const std::string &path);

/* A name that may not be written, and why; both empty when every name may be. */
struct name_refusal {
    std::string name, why;
    explicit operator bool() const { return !why.empty(); }
};

/*
 * Checks, before anything is written, that every output name may be
 * written: none is the input file (by device and inode, whatever the
 * path), none is anything but a regular file or a link to one (a folder,
 * a FIFO, a device, a socket: refused with its kind named, even with
 * force), each one's folder exists, and none exists unless force.
 * name_of(i) gives the i-th of count names, made as it is checked, so no
 * list of them is kept.
 */
name_refusal check_output_names(size_t count, const std::function<std::string(size_t)> &name_of,
                                const file_identity &input, bool force);

/* The same for one name. */
name_refusal check_output_name(const std::string &name, const file_identity &input, bool force);

class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    /* Creates the file that will become final_path, unnamed or under a short temporary name. */
    bool open(const std::string &final_path, bool force, std::string &why);
    int fd() const { return fd_; }

    /* Writes all of data at the current end (write) or at offset (write_at); false and why on failure. */
    bool write(const void *data, size_t size, std::string &why);
    bool write_at(uint64_t offset, const void *data, size_t size, std::string &why);

    /* Empties the file, to write it again from the start; false and why on failure. */
    bool restart(std::string &why);

    /* Closes and puts the file in place: false with why when anything failed. */
    bool commit(std::string &why);

    /*
     * Or a file that lives in memory only and is never named (a memfd on
     * Linux; elsewhere a temporary file unlinked at once), for bytes that
     * are sent rather than kept.  take_memory() then hands over its
     * descriptor and size: -1 with why when a write failed.
     */
    bool open_in_memory(std::string &why);
    int take_memory(uint64_t &size, std::string &why);

private:
    void discard();
    std::string final_, temp_; /* temp_ is empty while the file is unnamed */
    int fd_ = -1;
    int error_ = 0;
    bool force_ = false;
};

} // namespace tool

#endif
