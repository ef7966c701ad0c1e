/* The number of open file descriptors of this process, to catch leaks. */
#ifndef HIX_TEST_DESCRIPTORS_H
#define HIX_TEST_DESCRIPTORS_H

#ifdef _WIN32
#include <io.h>
#include <stdint.h>

inline int open_descriptor_count()
{
    /* The C runtime's descriptors are a small table; probe every slot. */
    int n = 0;
    for (int fd = 0; fd < 2048; ++fd)
        if (_get_osfhandle(fd) != static_cast<intptr_t>(-1))
            ++n;
    return n;
}
#else
#include <filesystem>

inline int open_descriptor_count()
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}
#endif

#endif
