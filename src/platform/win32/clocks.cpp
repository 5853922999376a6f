/* Clocks and sleep on Windows. */
#include "platform/platform_internal.h"
#include "win32_sys.h"

#include <time.h>

static_assert(sizeof(LONG) == sizeof(uint32_t), "the tick base is swapped as a LONG");
static_assert(sizeof(LONG64) == sizeof(int64_t), "the second base is swapped as a LONG64");

/* The bases are taken by whichever thread asks first (the engine as it
   starts, or Initialize); a compare-and-swap makes that one write race-free
   and lets a late second thread keep the first one's base. */
static uint32_t TickBase(uint32_t count)
{
    volatile LONG *base = (volatile LONG *)&g__QLX_TickCount_0;
    LONG before = InterlockedCompareExchange(base, (LONG)count, 0);
    return before == 0 ? count : (uint32_t)before;
}

static int64_t SecondBase(int64_t now)
{
    volatile LONG64 *base = (volatile LONG64 *)&g__QLX_TimeSec_0;
    LONG64 before = InterlockedCompareExchange64(base, (LONG64)now, 0);
    return before == 0 ? now : (int64_t)before;
}

extern "C" {

uint32_t _QLX_ArchAPI_GetTickCount(void)
{
    uint32_t count = (uint32_t)GetTickCount();
    return QLX_TickElapsed(count, TickBase(count));
}

uint32_t _QLX_ArchAPI_GetTimeCount(void)
{
    int64_t now = (int64_t)_time64(NULL);
    int64_t base = SecondBase(now);
    return (uint32_t)now - (uint32_t)base;
}

int64_t _QLX_ArchAPI_Time(void)
{
    return (int64_t)_time64(NULL);
}

/* Exactly the milliseconds asked; the system's timer granularity may add to
   it. */
void _QLX_ArchAPI_mSecSleep(uint32_t ms)
{
    Sleep(ms);
}

} /* extern "C" */

/* The performance counter is monotonic and finer than the tick count, so the
   10 ms waiting cycles keep their length. */
uint64_t QLX_MonotonicMs(void)
{
    LARGE_INTEGER freq, now;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&now);
    uint64_t f = (uint64_t)freq.QuadPart;
    uint64_t c = (uint64_t)now.QuadPart;
    return c / f * 1000u + c % f * 1000u / f;
}

uint32_t QLX_SeedEntropy(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return ((uint32_t)GetCurrentProcessId() << 16) ^ (uint32_t)now.QuadPart ^ (uint32_t)(now.QuadPart >> 32);
}

/* _time64 follows the system time, whose epoch (1601) lies a whole number of
   seconds before the one of _time64 (1970). */
uint32_t QLX_MsToNextSecond(void)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return 1000u - (uint32_t)(t / 10000u % 1000u);
}
