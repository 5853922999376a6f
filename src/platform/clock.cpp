/* The forwarding names of the clocks and sleep, the clock bases, the wrap
   rule of the millisecond clock and the random seed. */
#include "platform/platform_internal.h"

#include <stdlib.h>

extern "C" {

/* Taken by the first caller of each clock and never reset, so engine time
   keeps counting across DeInitialize and a later Initialize. */
int64_t g__QLX_TimeSec_0 = 0;
uint32_t g__QLX_TickCount_0 = 0;

uint32_t _QLX_GetTickCount(void)
{
    return _QLX_ArchAPI_GetTickCount();
}
uint32_t _QLX_GetTimeCount(void)
{
    return _QLX_ArchAPI_GetTimeCount();
}
int64_t _QLX_Time(void)
{
    return _QLX_ArchAPI_Time();
}
void _QLX_mSecSleep(uint32_t ms)
{
    _QLX_ArchAPI_mSecSleep(ms);
}

void _QLX_srand(uint32_t seed)
{
    srand(seed);
}

} /* extern "C" */

uint32_t QLX_TickElapsed(uint32_t count, uint32_t base)
{
    if (count >= base) return count - base;
    return (uint32_t)(count + (0xFFFFFFFFu - base));
}
