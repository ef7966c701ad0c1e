#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace tool {

namespace {
/*
 * The temporary files that exist now, and their lock.  Never destroyed:
 * the signal thread may use them while the program exits.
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

temporary_files::temporary_files()
{
    registry_lock().lock();
}

temporary_files::~temporary_files()
{
    registry_lock().unlock();
}

void temporary_files::add(const std::string &path)
{
    registry().insert(path);
}

void temporary_files::remove(const std::string &path)
{
    registry().erase(path);
}

} // namespace tool
