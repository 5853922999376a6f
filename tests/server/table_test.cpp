/* The relays' tables are walked in slices, the lock let go between them:
   a walk meets every live entry once, whatever the slice (within one of
   the table's maps or across them), and no expired one. */
#include "table.h"

#include <gtest/gtest.h>

#include <map>

namespace {

const uint64_t kT = 5000000, kTtl = 1000;

TEST(ExpiringTableWalk, SlicesMeetEveryLiveEntryOnceAndNoExpiredOne)
{
    ExpiringTable<uint32_t, int> t;
    t.Configure(5000, kTtl);
    /* Every third entry was last refreshed too long ago. */
    for (uint32_t k = 0; k < 3000; k++) ASSERT_NE(t.Put(k, k % 3 == 0 ? kT - 2 * kTtl : kT), nullptr);
    for (size_t slice : {(size_t)1, (size_t)7, (size_t)256, t.Buckets()}) {
        SCOPED_TRACE(slice);
        std::map<uint32_t, int> met;
        size_t cursor = 0, walks = 0;
        bool through = false;
        while (!through && walks <= t.Buckets()) {
            through = t.ForEachLiveFrom(&cursor, slice, kT, [&](const uint32_t &k, int &) { met[k]++; });
            walks++;
        }
        ASSERT_TRUE(through);
        EXPECT_EQ(walks, (t.Buckets() + slice - 1) / slice);
        EXPECT_EQ(met.size(), 2000u);
        for (const auto &m : met) {
            EXPECT_NE(m.first % 3, 0u) << "an expired entry was met";
            EXPECT_EQ(m.second, 1) << "entry " << m.first;
        }
    }
}

} // namespace
