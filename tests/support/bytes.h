/* Big-endian fields of packets that tests build and read by hand. Written
   apart from the library's own put/get helpers, so that a test never checks
   the codec against itself. */
#ifndef QLX_TEST_BYTES_H
#define QLX_TEST_BYTES_H

#include <stdint.h>

namespace testbytes {

inline uint16_t Be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}
inline uint32_t Be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void Put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void Put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

} // namespace testbytes

#endif
