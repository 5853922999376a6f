/* Clocks, sleep, the millisecond wrap rule and the split of a wait limit. */
#include "platform/platform_internal.h"

#include <gtest/gtest.h>
#include <chrono>
#include <time.h>

// Checks the tick, seconds and wall clocks, the sleep length and the arithmetic for elapsed ticks
// and wait limits. The tick and seconds clocks count from process-wide bases that start at zero
// and are taken by the first call, so their tests must run before anything else in the process
// reads those clocks. Both then move the base back to simulate elapsed time without waiting.
TEST(Clock, TickWrapRule)
{
    // A count below its base has wrapped: 0x10 with base 0xFFFFFFF0 gives 0x10 + (0xFFFFFFFF -
    // 0xFFFFFFF0) = 0x1F, one less than plain 32-bit subtraction would.
    struct Row {
        uint32_t count, base, elapsed;
    } rows[] = {
        {0x10u, 0xFFFFFFF0u, 0x1Fu}, {0x00u, 0xFFFFFFFFu, 0x00u}, {0x00u, 0x00000001u, 0xFFFFFFFEu},
        {1000u, 1000u, 0u},          {1500u, 1000u, 500u},        {0xFFFFFFFFu, 0x1u, 0xFFFFFFFEu},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "count 0x" << r.count << " base 0x" << r.base);
        EXPECT_EQ(QLX_TickElapsed(r.count, r.base), r.elapsed);
    }
}

TEST(Clock, FirstTickCountIsZeroAndTakesTheBase)
{
    ASSERT_EQ(g__QLX_TickCount_0, 0u);
    EXPECT_EQ(_QLX_GetTickCount(), 0u);
    EXPECT_NE(g__QLX_TickCount_0, 0u);
    /* Moving the base back makes the clock read at least that much. */
    g__QLX_TickCount_0 -= 5000;
    EXPECT_GE(_QLX_ArchAPI_GetTickCount(), 5000u);
}

TEST(Clock, FirstTimeCountIsZeroAndTakesTheBase)
{
    ASSERT_EQ(g__QLX_TimeSec_0, 0);
    int64_t before = (int64_t)time(NULL);
    EXPECT_EQ(_QLX_GetTimeCount(), 0u);
    int64_t after = (int64_t)time(NULL);
    EXPECT_GE(g__QLX_TimeSec_0, before);
    EXPECT_LE(g__QLX_TimeSec_0, after);
    // A base 100 seconds earlier must show up as at least 100 seconds on the clock.
    g__QLX_TimeSec_0 -= 100;
    uint32_t t = _QLX_ArchAPI_GetTimeCount();
    EXPECT_GE(t, 100u);
    EXPECT_LE(t, 100u + 60u); /* generous: only to catch a wrong base */
}

TEST(Clock, WallClockIsTimeOfDay)
{
    int64_t before = (int64_t)time(NULL);
    int64_t t = _QLX_Time();
    int64_t after = (int64_t)time(NULL);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_GE(_QLX_ArchAPI_Time(), t);
}

TEST(Clock, SleepLastsOnePercentLonger)
{
    auto start = std::chrono::steady_clock::now();
    _QLX_mSecSleep(100);
    auto took = std::chrono::steady_clock::now() - start;
#ifdef _WIN32
    /* Windows sleeps exactly the milliseconds asked (Sleep); the POSIX layer
       adds one percent. */
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), 100000);
#else
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), 101000);
#endif
}

TEST(SocketWait, LimitSplitsIntoSecondsAndMicroseconds)
{
    // The largest limit, 4294967295 ms, splits into 4294967 s and a rest of 295 ms, which is
    // 295000 microseconds.
    struct Row {
        uint32_t ms, sec, usec;
    } rows[] = {
        {1500u, 1u, 500000u}, {999u, 0u, 999000u}, {1000u, 1u, 0u},
        {0u, 0u, 0u},         {1u, 0u, 1000u},     {0xFFFFFFFFu, 4294967u, 295000u},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ms);
        // Neither 77 is an expected result, so an output left unwritten fails even where zero is
        // wanted.
        uint32_t sec = 77, usec = 77;
        QLX_SelectSplit(r.ms, &sec, &usec);
        EXPECT_EQ(sec, r.sec);
        EXPECT_EQ(usec, r.usec);
    }
}
