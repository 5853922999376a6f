/* The second and millisecond clocks at wall times a device meets in its
   life: past January 2038 (where a 32-bit time_t ends), past 2106 (where
   the seconds since 1970 no longer fit in 32 bits), and with the
   millisecond count wrapping, as it does every 49.7 days. The C library's
   wall clock is replaced in this program by a scripted one, so the clocks
   are driven to those times without waiting; the bases are reset through
   their globals between cases. */
#include "platform/platform_internal.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <limits>
#include <sys/time.h>
#include <time.h>

namespace {

/* The scripted wall clock, in milliseconds since 1970. */
int64_t sNowMs = 0;

/* Whether time_t holds the scripted time; where it does not, the C library
   fails the call with EOVERFLOW, and so does the script. */
bool Representable(int64_t seconds)
{
    return seconds <= (int64_t)std::numeric_limits<time_t>::max();
}

} // namespace

/* These replace the C library's functions for the library's objects linked
   into this program. Where the C library is asked for a 64-bit time_t on a
   32-bit machine its headers rename them, and these definitions follow. */
extern "C" time_t time(time_t *out) noexcept
{
    int64_t s = sNowMs / 1000;
    if (!Representable(s)) {
        errno = EOVERFLOW;
        return (time_t)-1;
    }
    if (out) *out = (time_t)s;
    return (time_t)s;
}

extern "C" int gettimeofday(struct timeval *tv, void *) noexcept
{
    int64_t s = sNowMs / 1000;
    if (!Representable(s)) {
        errno = EOVERFLOW;
        return -1;
    }
    tv->tv_sec = (time_t)s;
    tv->tv_usec = (suseconds_t)((sNowMs % 1000) * 1000);
    return 0;
}

namespace {

void FreshClocks(int64_t nowMs)
{
    sNowMs = nowMs;
    g__QLX_TimeSec_0 = 0;
    g__QLX_TickCount_0 = 0;
}

/* The millisecond count after advanceMs from a start at startMs, by the
   wrap rule: the count is the 32-bit reading less the one taken first, and
   one short when the reading has wrapped below it meanwhile. */
uint32_t CountAfter(int64_t startMs, int64_t advanceMs)
{
    bool wrapped = (uint32_t)(startMs + advanceMs) < (uint32_t)startMs;
    return (uint32_t)advanceMs - (wrapped ? 1u : 0u);
}

constexpr int64_t kSec = 1000;
constexpr int64_t kDay = 86400 * kSec;

} // namespace

TEST(WallClock, SecondAndMillisecondClocksCountOnAtEveryWallTime)
{
    struct Row {
        const char *name;
        int64_t startMs;
        int64_t advanceMs;
    } rows[] = {
        {"an ordinary day (2025)", 1750000000 * kSec + 123, 90 * kSec + 456},
        {"across 2038-01-19 03:14:08, where a 32-bit time_t ends", (INT64_C(0x7FFFFFFF) - 5) * kSec, 10 * kSec + 250},
        {"a year after 2038", (INT64_C(0x7FFFFFFF) + 365 * 86400) * kSec, 3 * kSec},
        {"across 2106-02-07, where seconds since 1970 pass 32 bits", (INT64_C(0xFFFFFFFF) - 2) * kSec + 999,
         4 * kSec + 2},
        {"the millisecond reading wraps its 32 bits meanwhile", INT64_C(0xFFFFFF00), INT64_C(0x200)},
        {"two days", 1750000000 * kSec, 2 * kDay},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        FreshClocks(r.startMs);
        ASSERT_EQ(_QLX_GetTimeCount(), 0u);
        ASSERT_EQ(_QLX_GetTickCount(), 0u);
        int64_t startSec = r.startMs / 1000;
        sNowMs += r.advanceMs;
        EXPECT_EQ(_QLX_GetTimeCount(), (uint32_t)(sNowMs / 1000 - startSec));
        EXPECT_EQ(_QLX_GetTickCount(), CountAfter(r.startMs, r.advanceMs));
        EXPECT_EQ(_QLX_Time(), sNowMs / 1000);
    }
}

TEST(WallClock, MillisecondCountWrapsAfter49DaysWhileSecondsGoOn)
{
    FreshClocks(1750000000 * kSec);
    ASSERT_EQ(_QLX_GetTickCount(), 0u);
    ASSERT_EQ(_QLX_GetTimeCount(), 0u);
    /* 2^32 ms is 49 days 17:02:47.296. Just before it the reading is 16
       below the first one, so the count is one short of 2^32 - 16; just
       after it the count is small again; the elapsed rule, applied to the
       two counts, still gives the 32 ms between them. */
    const int64_t wrapMs = INT64_C(0x100000000);
    sNowMs += wrapMs - 16;
    uint32_t before = _QLX_GetTickCount();
    EXPECT_EQ(before, 0xFFFFFFEFu);
    sNowMs += 32;
    uint32_t after = _QLX_GetTickCount();
    EXPECT_EQ(after, 0x10u);
    EXPECT_EQ(QLX_TickElapsed(after, before), 32u);
    EXPECT_EQ(_QLX_GetTimeCount(), (uint32_t)((wrapMs + 16) / 1000));
}
