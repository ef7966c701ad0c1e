#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interrupt.h"

namespace tool {

namespace {
std::atomic<unsigned> temp_counter{0};
} // namespace

file_identity identify(const std::string &path)
{
    file_identity id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

namespace {
std::string folder_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const char *kind_of(mode_t mode)
{
    return S_ISDIR(mode)    ? "folder"
           : S_ISFIFO(mode) ? "FIFO"
           : S_ISCHR(mode)  ? "character device"
           : S_ISBLK(mode)  ? "block device"
           : S_ISSOCK(mode) ? "socket"
                            : "file of an unknown kind";
}

/*
 * Why what stands at name (whose stat, following links, is st) is never
 * replaced, or "" for a regular file or a link to one.  A device, a FIFO
 * or a link into /proc is not a place to put a file, with or without
 * --force, and replacing one would lose what it was.
 */
std::string not_replaceable(const std::string &name, const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return "";
    if (S_ISDIR(st.st_mode))
        return "is a folder";
    struct stat own;
    const bool link = lstat(name.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    return std::string(link ? "is a symbolic link to a " : "is a ") + kind_of(st.st_mode) +
           "; only regular files are replaced";
}
} // namespace

name_refusal check_output_names(size_t count, const std::function<std::string(size_t)> &name_of,
                                const file_identity &input, bool force)
{
    std::string last_folder;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = name_of(i);
        struct stat st;
        if (stat(name.c_str(), &st) == 0) {
            if (input.exists && st.st_dev == input.device && st.st_ino == input.inode)
                return {name, "is the movie being read, which is never replaced"};
            const std::string kind = not_replaceable(name, st);
            if (!kind.empty())
                return {name, kind};
            if (!force)
                return {name, "already exists (use --force to replace it)"};
        } else if (errno != ENOENT) {
            return {name, std::strerror(errno)};
        } else if (!force && lstat(name.c_str(), &st) == 0) {
            return {name, "already exists (use --force to replace it)"}; /* a dangling symbolic link */
        }
        /* Names come in frame order, so a folder shared by many is checked once. */
        std::string folder = folder_of(name);
        if (folder == last_folder)
            continue;
        last_folder = folder;
        if (stat(folder.c_str(), &st) != 0)
            return {name, std::strerror(errno)};
        if (!S_ISDIR(st.st_mode))
            return {name, std::strerror(ENOTDIR)};
        if (access(folder.c_str(), W_OK | X_OK) != 0)
            return {name, std::strerror(errno)};
    }
    return {};
}

name_refusal check_output_name(const std::string &name, const file_identity &input, bool force)
{
    return check_output_names(
        1, [&](size_t) { return name; }, input, force);
}

output_file::~output_file()
{
    discard();
}

void output_file::discard()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        temporary_files held;
        unlink(temp_.c_str());
        held.remove(temp_);
        temp_.clear();
    }
}

namespace {
/*
 * A short name in folder for a temporary file, whatever the length of the
 * final name: ".hix-PID-N.tmp" fits in any folder that holds a file.
 */
std::string short_temporary_name(const std::string &folder)
{
    return folder + "/.hix-" + std::to_string(getpid()) + "-" + std::to_string(temp_counter++) + ".tmp";
}

/* Whether an unnamed file can be given a name: through its entry in /proc/self/fd. */
bool can_link_unnamed()
{
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}

std::string proc_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}
} // namespace

bool output_file::open(const std::string &final_path, bool force, std::string &why)
{
    discard();
    final_ = final_path;
    force_ = force;
    error_ = 0;
    const std::string folder = folder_of(final_path);
    /*
     * Mode 0666 less the umask, as for any file a program creates; readable
     * for TIFF, which reads back its directories.  Where the file system
     * has them the file is unnamed until commit, so nothing is left behind
     * however the run ends; elsewhere it has a short name of its own.
     */
#ifdef O_TMPFILE
    if (can_link_unnamed()) {
        int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            return true;
        }
        /* EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without it. */
        if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
            why = std::strerror(errno);
            return false;
        }
    }
#endif
    temporary_files held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = short_temporary_name(folder);
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = name;
            held.add(name);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    why = std::strerror(errno);
    return false;
}

bool output_file::open_in_memory(std::string &why)
{
    discard();
    final_.clear();
    error_ = 0;
#if defined(__linux__)
    int fd = memfd_create("hix-answer", MFD_CLOEXEC);
#else
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/hix-answer-XXXXXX";
    int fd = mkstemp(&name[0]);
    if (fd >= 0)
        unlink(name.c_str());
#endif
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    fd_ = fd;
    return true;
}

int output_file::take_memory(uint64_t &size, std::string &why)
{
    struct stat st;
    if (fd_ >= 0 && !error_ && fstat(fd_, &st) != 0)
        error_ = errno;
    if (fd_ < 0 || error_) {
        why = std::strerror(fd_ < 0 ? EBADF : error_);
        discard();
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

/*
 * Writes all size bytes through write_some(bytes, count, done), retrying
 * interrupted and short writes; the system's error, or EIO for a write that
 * makes no progress, or 0.
 */
template <typename Write>
static int write_all(const char *bytes, size_t size, Write &&write_some)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = write_some(bytes + done, size - done, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

bool output_file::write(const void *data, size_t size, std::string &why)
{
    if (!error_)
        error_ = write_all(static_cast<const char *>(data), size,
                           [&](const char *p, size_t n, size_t) { return ::write(fd_, p, n); });
    if (error_)
        why = std::strerror(error_);
    return !error_;
}

bool output_file::restart(std::string &why)
{
    if (!error_ && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0))
        error_ = errno;
    if (error_)
        why = std::strerror(error_);
    return !error_;
}

bool output_file::write_at(uint64_t offset, const void *data, size_t size, std::string &why)
{
    if (!error_)
        error_ = write_all(static_cast<const char *>(data), size, [&](const char *p, size_t n, size_t done) {
            return ::pwrite(fd_, p, n, static_cast<off_t>(offset + done));
        });
    if (error_)
        why = std::strerror(error_);
    return !error_;
}

/*
 * Gives the unnamed file open on fd the name to, which must not exist:
 * false with errno when it cannot.
 */
static bool link_unnamed(int fd, const std::string &to)
{
    return linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool output_file::commit(std::string &why)
{
    if (fd_ < 0) {
        why = std::strerror(EBADF);
        return false;
    }
    if (error_) {
        why = std::strerror(error_);
        discard();
        return false;
    }
    const bool unnamed = temp_.empty();
    if (!unnamed) {
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) {
            why = std::strerror(errno);
            discard();
            return false;
        }
    }
    temporary_files held;
    std::string refused;
    int error = 0;
    bool ok = false;
    if (force_) {
        /* What was checked before the first frame may since have been replaced by a device or a FIFO. */
        struct stat st;
        if (stat(final_.c_str(), &st) == 0)
            refused = not_replaceable(final_, st);
        if (refused.empty() && unnamed) {
            /* A file is replaced by a rename, so the unnamed one first gets a short name beside it. */
            const std::string folder = folder_of(final_);
            for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
                std::string name = short_temporary_name(folder);
                if (link_unnamed(fd_, name))
                    temp_ = name;
                else if (errno != EEXIST)
                    break;
            }
            error = errno;
        }
        if (refused.empty() && !temp_.empty()) {
            ok = std::rename(temp_.c_str(), final_.c_str()) == 0;
            error = errno;
        }
    } else if (unnamed) {
        /* linkat() refuses to replace a file that appeared meanwhile. */
        ok = link_unnamed(fd_, final_);
        error = errno;
    } else {
        /* link() refuses to replace a file that appeared meanwhile. */
        ok = link(temp_.c_str(), final_.c_str()) == 0;
        error = errno;
        struct stat st;
        if (!ok && (error == EPERM || error == ENOTSUP || error == EXDEV) && lstat(final_.c_str(), &st) != 0) {
            /* a file system without hard links: the check above, then a plain rename */
            ok = std::rename(temp_.c_str(), final_.c_str()) == 0;
            error = errno;
        } else if (ok) {
            unlink(temp_.c_str());
        }
    }
    if (!ok) {
        why = !refused.empty()  ? refused
              : error == EEXIST ? "already exists (use --force to replace it)"
                                : std::strerror(error);
        if (!temp_.empty())
            unlink(temp_.c_str());
    }
    held.remove(temp_);
    temp_.clear();
    if (fd_ >= 0) {
        /* An unnamed file is closed once named: a close that fails takes the new file away again. */
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0 && ok) {
            why = std::strerror(errno);
            unlink(final_.c_str());
            ok = false;
        }
    }
    return ok;
}

} // namespace tool
