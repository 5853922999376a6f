/* The workers share their tables under one lock, but each batch carries the
   clock reading its worker took: a batch handled after another may carry a
   slightly earlier reading. What the later batch does must not undo what the
   earlier one recorded. */
#include "server.h"
#include "table.h"

#include <gtest/gtest.h>

namespace {

const uint64_t kT = 5000000, kTtl = 1000;

TEST(ClockOrder, AnEntryRefreshedByALaterReadingIsLiveForAnEarlierOne)
{
    ExpiringTable<uint32_t, int> t;
    t.Configure(4, kTtl);
    ASSERT_NE(t.Put(7, kT), nullptr);
    *t.Find(7, kT) = 42;
    /* A reading a millisecond older than the refresh. */
    int *v = t.Find(7, kT - 1);
    ASSERT_NE(v, nullptr) << "an earlier reading called the entry expired";
    EXPECT_EQ(*v, 42);
    EXPECT_TRUE(t.Touch(7, kT - 1));
    uint64_t last = 0;
    ASSERT_TRUE(t.LastRefresh(7, kT - 1, &last));
    EXPECT_EQ(last, kT) << "an earlier reading moved the refresh back";
    bool created = true;
    ASSERT_NE(t.Put(7, kT - 1, &created), nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(t.Live(kT - 1), 1u);
    /* It still expires its time after the latest refresh. */
    EXPECT_NE(t.Find(7, kT + kTtl), nullptr);
    EXPECT_EQ(t.Find(7, kT + kTtl + 1), nullptr);
}

TEST(ClockOrder, AnEmptiedBucketIsNotRefilledByAnEarlierReading)
{
    gSrvCfg.sourceRate = 1;
    gSrvCfg.sourceBurst = 3;
    gSrvCfg.ampRate = 1;
    gSrvCfg.ampBurst = 2;
    gSrvCfg.ampTotal = 0;
    gSrvCfg.maxSources = 16;
    Limits_Init();
    const Endpoint ep = {0x0A000001u, 4000};
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Limits_AllowAnswer(ep, kT)) << i;
    for (int i = 0; i < 2; i++) ASSERT_TRUE(Limits_AllowLarger(ep, 1, kT)) << i;
    EXPECT_FALSE(Limits_AllowAnswer(ep, kT - 1)) << "the answer bucket came back full";
    EXPECT_FALSE(Limits_AllowLarger(ep, 1, kT - 1)) << "the amplification bucket came back full";
    /* Time that really passed still refills it, counted from the latest
       reading. */
    EXPECT_FALSE(Limits_AllowAnswer(ep, kT + 500));
    EXPECT_TRUE(Limits_AllowAnswer(ep, kT + 1000));
}

} // namespace
