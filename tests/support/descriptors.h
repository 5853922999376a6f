/* A process with many files open: every descriptor up to a number taken, so
   that the next socket opened lands above it, where a select set (1024
   descriptors) could not name it. */
#ifndef QLX_TEST_DESCRIPTORS_H
#define QLX_TEST_DESCRIPTORS_H

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <string>
#include <vector>

class HighDescriptors {
public:
    HighDescriptors() = default;
    ~HighDescriptors() { Release(); }
    HighDescriptors(const HighDescriptors &) = delete;
    HighDescriptors &operator=(const HighDescriptors &) = delete;

    /* Raises the soft descriptor limit (up to the hard one) and takes every
       free descriptor up to and including last. Returns an empty text, or
       why it could not (the test then skips), with nothing kept. On Windows
       it always says why not: sockets there are handles, not the lowest free
       numbers, and a select set names up to 64 of them by value, so there
       is no number for a socket to land above. */
    std::string Occupy(int last);
    /* Closes the descriptors taken and puts the limit back. */
    void Release();

private:
    std::vector<int> fds_;
#ifndef _WIN32
    struct rlimit saved_ {};
#endif
    bool raised_ = false;
};

#endif
