/* Two libraries started within the same wall-clock second, in two processes
   or one after the other, must not seed the random port alike: the port is
   part of the local-network client identifier, and with the same identifier
   and time stamp a device takes the second client's first command for a
   repeat of the first one's. */
#include "api/api_internal.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

TEST(RandomPortSeed, DiffersWithinOneSecond)
{
#ifdef _WIN32
    GTEST_SKIP() << "the other process is a child made by fork, which Windows does not have";
#else
    int counted = 0;
    for (int round = 0; round < 10 && counted < 3; round++) {
        int64_t t0 = _QLX_Time();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            uint32_t seed = QLX_RandomPortSeed();
            _exit(write(fds[1], &seed, sizeof seed) == (ssize_t)sizeof seed ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        uint32_t mine = QLX_RandomPortSeed();
        uint32_t again = QLX_RandomPortSeed();
        uint32_t child = 0;
        ASSERT_EQ(read(fds[0], &child, sizeof child), (ssize_t)sizeof child);
        waitpid(pid, nullptr, 0);
        close(fds[0]);
        close(fds[1]);
        if (_QLX_Time() != t0) continue; /* straddled a second: proves nothing */
        counted++;
        EXPECT_NE(mine, child) << "another process, the same second";
        EXPECT_NE(mine, again) << "a later start, the same second";
    }
    EXPECT_GT(counted, 0);
#endif
}

} // namespace
