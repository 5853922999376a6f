/* Byte order through Windows Sockets. */
#include "platform/platform_internal.h"
#include "win32_sys.h"

extern "C" {

uint32_t _QLX_htonl(uint32_t v)
{
    // u_long is 32 bits even on 64-bit Windows, so neither cast loses bits.
    return (uint32_t)htonl((u_long)v);
}
uint32_t _QLX_ntohl(uint32_t v)
{
    return (uint32_t)ntohl((u_long)v);
}
uint16_t _QLX_htons(uint16_t v)
{
    return (uint16_t)htons((u_short)v);
}
// On a little-endian machine this swaps the two bytes: 0x5000 as read from a packet becomes
// 0x0050, port 80.
uint16_t _QLX_ntohs(uint16_t v)
{
    return (uint16_t)ntohs((u_short)v);
}

} /* extern "C" */
