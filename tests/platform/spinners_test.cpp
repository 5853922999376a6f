/* How many threads may spin on the lock: one fewer than the processors the
   process may really use, which a reduced affinity mask or a cgroup's
   cpu.max quota makes fewer than those online. */
#include "platform/platform_internal.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>
#ifdef __linux__
#include <sched.h>
#endif

#ifndef _WIN32

TEST(LockSpinners, CpuMaxText)
{
    struct Row {
        const char *text;
        int processors;
    } rows[] = {
        {"max 100000\n", 0},
        {"max\n", 0},
        {"100000 100000\n", 1},
        {"150000 100000\n", 2},
        {"50000 100000\n", 1},
        {"400000 100000", 4},
        {"1 1000000\n", 1},
        {"0 100000\n", 0},
        {"100000 0\n", 0},
        {"100000\n", 0},
        {"", 0},
        {"100000  100000\n", 0},
        {"-100000 100000\n", 0},
        {"100000 100000x", 0},
        {"1234567890123456789 1\n", 0},
        {"200000 100000\n\n", 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << '"' << r.text << '"');
        EXPECT_EQ(QLX_CpuMaxProcessors(r.text), r.processors);
    }
}

/* The quota of the process's own cgroup or of any above it, the least of
   them, read from a tree of cpu.max files made here. */
TEST(LockSpinners, CgroupQuotaOfTheProcessAndItsParents)
{
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char *name;
        const char *cgroup;
        Files files;
        int processors;
    } rows[] = {
        {"root cgroup, no limit", "0::/\n", {{"cpu.max", "max 100000\n"}}, 0},
        {"own quota", "0::/a/b\n", {{"a/b/cpu.max", "200000 100000\n"}, {"a/cpu.max", "max 100000\n"}}, 2},
        {"a parent's quota is less",
         "0::/a/b\n",
         {{"a/b/cpu.max", "300000 100000\n"}, {"a/cpu.max", "150000 100000\n"}},
         2},
        {"the mount's own quota, as in a container",
         "0::/a/b\n",
         {{"a/b/cpu.max", "max 100000\n"}, {"cpu.max", "100000 100000\n"}},
         1},
        {"the unified line among others, a level without the file",
         "12:cpu,cpuacct:/x\n4:memory:/y\n0::/a/b\n",
         {{"a/cpu.max", "300000 100000\n"}},
         3},
        {"a trailing slash", "0::/a/b/\n", {{"a/b/cpu.max", "200000 100000\n"}}, 2},
        {"no unified line",
         "12:cpu,cpuacct:/a\n",
         {{"a/cpu.max", "100000 100000\n"}, {"cpu.max", "100000 100000\n"}},
         0},
        {"no such cgroup", "0::/gone\n", {}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char tmpl[] = "/tmp/qlx_cgroup_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::filesystem::path root(tmpl);
        for (const auto &f : r.files) {
            std::filesystem::create_directories((root / f.first).parent_path());
            std::ofstream(root / f.first) << f.second;
        }
        EXPECT_EQ(QLX_CgroupProcessors(r.cgroup, tmpl), r.processors);
        std::filesystem::remove_all(root);
    }
}

#ifdef __linux__
/* The cap follows the calling thread's affinity mask: confined to k of
   the processors, at most k - 1 threads spin, whatever the machine has
   online; on one processor none does. */
TEST(LockSpinners, CapFollowsTheAffinityMask)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const int allowed = CPU_COUNT(&all);
    const int unconfined = QLX_LockSpinnerCap();
    EXPECT_GE(unconfined, 0);
    EXPECT_LE(unconfined, allowed - 1);
    for (int k : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << k << " of " << allowed << " processors");
        if (k > allowed) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < k; cpu++) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &some);
                taken++;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
        EXPECT_EQ(QLX_UsableProcessors(), std::min(k, unconfined + 1));
        EXPECT_EQ(QLX_LockSpinnerCap(), std::min(k, unconfined + 1) - 1);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(QLX_LockSpinnerCap(), unconfined);
}
#endif

#endif
