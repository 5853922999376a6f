/* The forwarding names of the clocks and sleep, the clock bases, the wrap
   rule of the millisecond clock, byte order and the random seed. */
#include "platform/platform_internal.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

/* Taken by the first caller of each clock and never reset, so engine time
   keeps counting across DeInitialize and a later Initialize. */
int64_t g__QLX_TimeSec_0 = 0;
uint32_t g__QLX_TickCount_0 = 0;

uint32_t _QLX_GetTickCount(void) { return _QLX_ArchAPI_GetTickCount(); }
uint32_t _QLX_GetTimeCount(void) { return _QLX_ArchAPI_GetTimeCount(); }
int64_t _QLX_Time(void) { return _QLX_ArchAPI_Time(); }
void _QLX_mSecSleep(uint32_t ms) { _QLX_ArchAPI_mSecSleep(ms); }

/* Built from the bytes, so the result is big-endian whatever the host order;
   the same operation converts in both directions. */
uint32_t _QLX_htonl(uint32_t v)
{
    uint8_t b[4] = { (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v };
    uint32_t r;
    memcpy(&r, b, 4);
    return r;
}

uint32_t _QLX_ntohl(uint32_t v)
{
    return _QLX_htonl(v);
}

uint16_t _QLX_htons(uint16_t v)
{
    uint8_t b[2] = { (uint8_t)(v >> 8), (uint8_t)v };
    uint16_t r;
    memcpy(&r, b, 2);
    return r;
}

uint16_t _QLX_ntohs(uint16_t v)
{
    return _QLX_htons(v);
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
