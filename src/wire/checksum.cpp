/* Packet checksum: four bytes over the plain header fields and payload, with
   which a receiver detects a damaged packet. */
#include "wire_internal.h"

static const uint8_t kChecksumSeed[4] = {0x5A, 0x57, 0x51, 0x4E}; /* "ZWQN" */

void _QLX_CheckSum_Calculate(const uint8_t *data, uint16_t len, uint8_t out[4])
{
    uint8_t c0 = kChecksumSeed[0], c1 = kChecksumSeed[1];
    uint8_t c2 = kChecksumSeed[2], c3 = kChecksumSeed[3];
    uint16_t i;
    /* i % 2, i % 3 and i % 5, kept as counters: a relay checks every byte
       it forwards, and three divisions a byte cost more than the rest of
       the step. */
    unsigned m2 = 0, m3 = 0, m5 = 0;

    /* Each step uses the bytes the previous steps of the same index left;
       the even and mod-5 steps mix in the byte mirrored from the end. */
    for (i = 0; i < len; i++) {
        uint8_t mirrored = data[len - 1 - i];
        c0 = (uint8_t)(c3 ^ c0 ^ data[i]);
        if (m2 == 0) c1 = (uint8_t)(c1 ^ c0 ^ mirrored);
        if (m3 == 2) c2 = (uint8_t)(c1 ^ c2 ^ data[i]);
        if (m5 >= 3) c3 = (uint8_t)(c3 ^ c2 ^ mirrored);
        m2 ^= 1u;
        m3 = m3 == 2 ? 0 : m3 + 1;
        m5 = m5 == 4 ? 0 : m5 + 1;
    }
    out[0] = c0;
    out[1] = c1;
    out[2] = c2;
    out[3] = c3;
}

int _QLX_CheckSum_Verify(const uint8_t *data, int len, const uint8_t expected[4])
{
    uint8_t actual[4];
    int k;

    _QLX_CheckSum_Calculate(data, (uint16_t)len, actual);
    for (k = 0; k < 4; k++) {
        if (actual[k] != expected[k]) return -1;
    }
    return 0;
}
