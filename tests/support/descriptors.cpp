/* Descriptors taken up to a number; see descriptors.h. */
#include "descriptors.h"

#ifdef _WIN32

std::string HighDescriptors::Occupy(int)
{
    return "Linux only: Windows sockets are handles, not the lowest free descriptor numbers, "
           "and its select set holds any 64 sockets by value";
}

void HighDescriptors::Release()
{
}

#else

#include <fcntl.h>
#include <unistd.h>

/* Room above the taken descriptors for the sockets of the test and of the
   library. */
enum { ROOM_ABOVE = 70, LIMIT_WANTED = 4096 };

std::string HighDescriptors::Occupy(int last)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return "cannot read the descriptor limit";
    const rlim_t needed = (rlim_t)(last + ROOM_ABOVE);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < needed) {
        return "hard descriptor limit " + std::to_string((unsigned long long)lim.rlim_max) + " is below " +
               std::to_string((unsigned long long)needed);
    }
    saved_ = lim;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < needed) {
        struct rlimit raised = lim;
        const rlim_t wanted = LIMIT_WANTED;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > wanted ? wanted : lim.rlim_max;
        if (raised.rlim_cur < needed) raised.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return "cannot raise the soft descriptor limit";
        raised_ = true;
    }
    int first = open("/dev/null", O_RDONLY);
    if (first < 0) {
        Release();
        return "cannot open /dev/null";
    }
    fds_.push_back(first);
    /* Each copy takes the lowest free number, so once one lands at last or
       above, every number below it is taken. */
    for (int i = 0; i <= last && fds_.back() < last; i++) {
        int fd = dup(first);
        if (fd < 0) {
            Release();
            return "cannot take descriptors up to " + std::to_string(last);
        }
        fds_.push_back(fd);
    }
    if (fds_.back() < last) {
        Release();
        return "descriptors below " + std::to_string(last) + " did not fill";
    }
    return "";
}

void HighDescriptors::Release()
{
    while (!fds_.empty()) {
        close(fds_.back());
        fds_.pop_back();
    }
    if (raised_) setrlimit(RLIMIT_NOFILE, &saved_);
    raised_ = false;
}

#endif
