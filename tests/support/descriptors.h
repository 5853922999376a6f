/* A process with many files open: every descriptor up to a number taken, so
   that the next socket opened lands above it, where a select set (1024
   descriptors) could not name it. */
#ifndef QLX_TEST_DESCRIPTORS_H
#define QLX_TEST_DESCRIPTORS_H

#include <sys/resource.h>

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
       why it could not (the test then skips), with nothing kept. */
    std::string Occupy(int last);
    /* Closes the descriptors taken and puts the limit back. */
    void Release();

private:
    std::vector<int> fds_;
    struct rlimit saved_ {};
    bool raised_ = false;
};

#endif
