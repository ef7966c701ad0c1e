#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {
/*
 * The temporary files that exist now.  A file is created and registered,
 * and put in place and unregistered, with the lock held, so the signal
 * thread never finds one half done.  Never destroyed: the signal thread
 * may use them while the program exits.
 */
std::mutex &registry_lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

std::set<std::string> &registry()
{
    static std::set<std::string> *s = new std::set<std::string>;
    return *s;
}

std::atomic<bool> progress_open{false};
std::atomic<unsigned> temp_counter{0};

/* What a command that serves until interrupted asked for instead of the exit, or null. */
std::atomic<void (*)(int)> interrupt_action{nullptr};

void wait_for_signals(sigset_t set)
{
    for (;;) {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        registry_lock().lock(); /* held until the exit: no file is created or committed meanwhile */
        for (const std::string &t : registry())
            unlink(t.c_str());
        if (progress_open.load())
            (void)!::write(2, "\n", 1);
        void (*action)(int) = interrupt_action.exchange(nullptr);
        if (!action)
            _exit(128 + signal);
        registry().clear();
        registry_lock().unlock();
        action(signal); /* once: the next signal exits */
    }
}
} // namespace

void start_signal_handling()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_signals, set).detach();
}

void set_interrupt_action(void (*action)(int signal))
{
    interrupt_action.store(action);
}

void set_progress_line_open(bool open)
{
    progress_open.store(open);
}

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

std::string check_output_names(const std::vector<std::string> &names, const file_identity &input, bool force)
{
    std::set<std::string> folders_seen;
    for (const std::string &name : names) {
        struct stat st;
        if (stat(name.c_str(), &st) == 0) {
            if (input.exists && st.st_dev == input.device && st.st_ino == input.inode)
                return name + ": is the movie being read, which is never replaced";
            if (S_ISDIR(st.st_mode))
                return name + ": is a folder";
            if (!force)
                return name + ": already exists (use --force to replace it)";
        } else if (errno != ENOENT) {
            return name + ": " + std::strerror(errno);
        } else if (!force && lstat(name.c_str(), &st) == 0) {
            return name + ": already exists (use --force to replace it)"; /* a dangling symbolic link */
        }
        size_t slash = name.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
        if (!folders_seen.insert(folder).second)
            continue;
        if (stat(folder.c_str(), &st) != 0)
            return name + ": " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode))
            return name + ": " + std::strerror(ENOTDIR);
        if (access(folder.c_str(), W_OK | X_OK) != 0)
            return name + ": " + std::strerror(errno);
    }
    return "";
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
        std::lock_guard<std::mutex> hold(registry_lock());
        unlink(temp_.c_str());
        registry().erase(temp_);
        temp_.clear();
    }
}

bool output_file::open(const std::string &final_path, bool force, std::string &why)
{
    discard();
    final_ = final_path;
    force_ = force;
    error_ = 0;
    std::lock_guard<std::mutex> hold(registry_lock());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = final_path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(temp_counter++);
        /* Mode 0666 less the umask, as for any file a program creates; readable for TIFF, which reads back its directories. */
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = name;
            registry().insert(name);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    why = std::strerror(errno);
    return false;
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

void output_file::note_error(int error)
{
    if (!error_)
        error_ = error ? error : EIO;
}

bool output_file::commit(std::string &why)
{
    if (fd_ < 0) {
        why = std::strerror(EBADF);
        return false;
    }
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && !error_)
        error_ = errno;
    if (error_) {
        why = std::strerror(error_);
        discard();
        return false;
    }
    std::lock_guard<std::mutex> hold(registry_lock());
    bool ok;
    int error = 0;
    bool linked = false;
    if (force_) {
        ok = std::rename(temp_.c_str(), final_.c_str()) == 0;
        error = errno;
    } else {
        /* link() refuses to replace a file that appeared meanwhile. */
        ok = link(temp_.c_str(), final_.c_str()) == 0;
        error = errno;
        linked = ok;
        struct stat st;
        if (!ok && (error == EPERM || error == ENOTSUP || error == EXDEV) && lstat(final_.c_str(), &st) != 0) {
            /* a file system without hard links: the check above, then a plain rename */
            ok = std::rename(temp_.c_str(), final_.c_str()) == 0;
            error = errno;
        }
    }
    if (!ok)
        why = error == EEXIST ? "already exists (use --force to replace it)" : std::strerror(error);
    if (!ok || linked)
        unlink(temp_.c_str());
    registry().erase(temp_);
    temp_.clear();
    return ok;
}

} // namespace tool
