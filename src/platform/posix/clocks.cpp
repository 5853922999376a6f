/* Clocks and sleep on Linux and macOS. */
#include "platform/platform_internal.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

/* The bases are taken by whichever thread asks first (the engine as it
   starts, or Initialize); a compare-and-swap makes that one write race-free
   and lets a late second thread keep the first one's base. */
static uint32_t TickBase(uint32_t count)
{
    uint32_t base = __atomic_load_n(&g__QLX_TickCount_0, __ATOMIC_RELAXED);
    if (base != 0) return base;
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&g__QLX_TickCount_0, &expected, count, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        return count;
    }
    return expected;
}

static int64_t SecondBase(int64_t now)
{
    int64_t base = __atomic_load_n(&g__QLX_TimeSec_0, __ATOMIC_RELAXED);
    if (base != 0) return base;
    int64_t expected = 0;
    if (__atomic_compare_exchange_n(&g__QLX_TimeSec_0, &expected, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        return now;
    }
    return expected;
}

extern "C" {

uint32_t _QLX_ArchAPI_GetTickCount(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    uint32_t count = (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
    return QLX_TickElapsed(count, TickBase(count));
}

uint32_t _QLX_ArchAPI_GetTimeCount(void)
{
    int64_t now = (int64_t)time(NULL);
    int64_t base = SecondBase(now);
    return (uint32_t)now - (uint32_t)base;
}

int64_t _QLX_ArchAPI_Time(void)
{
    return (int64_t)time(NULL);
}

/* Sleeps 1% longer than asked (ms x 1010 microseconds), which the library's
   waiting cycles are measured against. A signal does not cut it short. */
void _QLX_ArchAPI_mSecSleep(uint32_t ms)
{
    uint64_t us = (uint64_t)ms * 1010u;
    struct timespec left;
    left.tv_sec = (time_t)(us / 1000000u);
    left.tv_nsec = (long)(us % 1000000u) * 1000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} /* extern "C" */

/* time() follows the same wall clock, with the seconds cut off. */
uint32_t QLX_MsToNextSecond(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return 1000u - (uint32_t)(tv.tv_usec / 1000);
}
