/* Byte order on Linux and macOS. */
#include "platform/platform_internal.h"

#include <string.h>

extern "C" {

/* Built from the bytes, so the result is big-endian whatever the host order;
   the same operation converts in both directions. */
uint32_t _QLX_htonl(uint32_t v)
{
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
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
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    uint16_t r;
    memcpy(&r, b, 2);
    return r;
}

uint16_t _QLX_ntohs(uint16_t v)
{
    return _QLX_htons(v);
}

} /* extern "C" */
