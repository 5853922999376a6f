/* libFuzzer target: the packet decoder. The first input byte picks a mode,
   the next two the capacity:
   0 - the rest is a received datagram, deciphered under a fixed key;
   1 - the rest is a plain header and payload; the header is enciphered here,
       so the fuzzer controls magic, version and total length;
   2 - the rest is a payload; writing and reading it back must agree. */
#include "wire/wire_aes.h"
#include "wire/wire_codec.h"
#include "wire/wire_layout.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

static const uint8_t kKey[16] = {'F', 'u', 'z', 'z', 'K', 'e', 'y', '-', '0', '1', '2', '3', '4', '5', '6', '7'};

static void DecodeOnce(const std::vector<uint8_t> &pkt, uint16_t capacity)
{
    /* Exact-size heap copies, so that a read past pktLen or a write past
       capacity is caught by AddressSanitizer. */
    std::vector<uint8_t> in(pkt);
    uint8_t *payload = (uint8_t *)malloc(capacity == 0 ? 1 : capacity);
    uint8_t type = 0;
    uint16_t len = capacity;
    int rc = __QLX_Proto_PacketRead(in.empty() ? nullptr : in.data(), (uint16_t)in.size(), g__QLX_PE_Table, kKey, &type,
                                    payload, &len);
    if (rc == 0 && (len > capacity || len > QLX_PAYLOAD_MAX)) abort();
    if (rc != 0 && len != capacity) abort();
    free(payload);
}

static void RoundTrip(const uint8_t *data, size_t size, uint8_t type)
{
    uint8_t pkt[QLX_PACKET_MAX];
    uint8_t back[QLX_PAYLOAD_MAX];
    uint16_t n = (uint16_t)(size > (size_t)QLX_PAYLOAD_MAX ? (size_t)QLX_PAYLOAD_MAX : size);
    uint16_t len = QLX_PAYLOAD_MAX;
    uint8_t gotType = 0;
    int total = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, kKey, type, data, n);
    if (total != n + HDR_SIZE) abort();
    if (__QLX_Proto_PacketRead(pkt, (uint16_t)total, g__QLX_PE_Table, kKey, &gotType, back, &len) != 0) abort();
    if (gotType != type || len != n || (n > 0 && memcmp(back, data, n) != 0)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 4096) return 0;
    uint8_t mode = data[0] % 3;
    uint16_t capacity = (uint16_t)((data[1] << 8) | data[2]);
    std::vector<uint8_t> pkt(data + 3, data + size);

    if (mode == 2) {
        RoundTrip(pkt.data(), pkt.size(), data[1]);
        return 0;
    }
    if (mode == 1 && pkt.size() >= HDR_SIZE) _QLX_AES128_Encrypt(pkt.data(), kKey, pkt.data());
    DecodeOnce(pkt, capacity);
    return 0;
}
