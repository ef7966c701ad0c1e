/*
 * Writes a small HTML page that redirects to the viewer's address, then starts the desktop's
 * opener on that file. The object remembers the folder and file it made, and its destructor
 * removes them, so it must live as long as the browser may still need the page. A failed open()
 * leaves its cleanup to the same destructor.
 */
#include "view/view_browser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interrupt.h"

extern char **environ;

namespace tool {

namespace {
/* $XDG_RUNTIME_DIR when it is this user's own folder that no one else may enter; else "". */
std::string runtime_folder()
{
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a folder is refused too. The mask 077
    // covers all group and other bits: mode 0700 passes, 0750 does not.
    if (!dir || dir[0] != '/' || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        return "";
    return dir;
}

bool write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

bool have_desktop()
{
#if defined(__APPLE__)
    return true;
#else
    const char *display = std::getenv("DISPLAY"), *wayland = std::getenv("WAYLAND_DISPLAY");
    return (display && *display) || (wayland && *wayland);
#endif
}

bool browser_page::open(const std::string &url, std::string &why)
{
    std::string base = runtime_folder();
    if (base.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string folder = base + "/hix-view-XXXXXX";
    // mkdtemp replaces the X's in place, so folder holds the real name afterwards.
    if (!mkdtemp(&folder[0])) { /* mode 0700 */
        why = folder + ": " + std::strerror(errno);
        return false;
    }
    // Recorded before anything else can fail, so the destructor removes the folder even when no
    // page gets written.
    folder_ = folder;
    const std::string file = folder + "/open.html";
    /* The address has only digits, letters, dots, colons and slashes: nothing to escape. */
    const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                             "<meta http-equiv=\"refresh\" content=\"0;url=" +
                             url +
                             "\">\n"
                             "<title>hix view</title></head>\n<body><p><a href=\"" +
                             url + "\">hix view</a></p></body></html>\n";
    {
        temporary_files held;
        // O_EXCL makes the open fail if the name already exists, so an existing file is never
        // written to.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            why = file + ": " + std::strerror(errno);
            return false;
        }
        file_ = file;
        held.add(file);
        const bool written = fchmod(fd, 0600) == 0 && write_all(fd, page);
        // Saved because close may overwrite errno; the message below then gives the reason of
        // whichever step failed first.
        const int error = errno;
        if (::close(fd) != 0 || !written) {
            why = file + ": " + std::strerror(written ? errno : error);
            return false;
        }
    }
#if defined(__APPLE__)
    const char *opener = "open";
#else
    const char *opener = "xdg-open";
#endif
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string name = opener, address = "file://" + file;
    // posix_spawnp takes non-const argument strings, hence the local copies, which must last until
    // it returns.
    char *argv[] = {&name[0], &address[0], nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        why = std::string("could not start ") + opener + " (" + std::strerror(error) + ")";
        return false;
    }
    // Reaps the opener when it exits so that no zombie stays behind, without making open() wait.
    // The pid is captured by value because the thread can outlive this call.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

browser_page::~browser_page()
{
    // The file goes before the folder, since rmdir removes only an empty one.
    if (!file_.empty()) {
        temporary_files held;
        ::unlink(file_.c_str());
        held.remove(file_);
    }
    if (!folder_.empty())
        ::rmdir(folder_.c_str());
}

} // namespace tool
