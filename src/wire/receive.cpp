/* Reception: one datagram from a socket, decoded under one key or under the
   first of a list of keys (or of a key ring's keys) that fits. Runs on the
   engine thread only. */
#include "wire_internal.h"

#include <string.h>

uint32_t QLX_gKeyTrialCount = 0;

/* Steps shared by both receive functions: wait, read one datagram into the
   zero-filled buf, check its size against capacity and clear payload.
   Result: the datagram length (1 or more), or the receive functions'
   failure code. */
static int ReceiveDatagram(int32_t skt, uint32_t timeoutMs, uint8_t buf[QLX_PACKET_MAX], uint8_t *payload,
                           uint16_t capacity, st_IPa *from, uint16_t *port)
{
    int ready, got;

    if (timeoutMs != 0) {
        ready = _QLX_Socket_Select(&skt, 1, timeoutMs);
        if (ready == 0) return QLX_RECV_NOTHING;
        if (ready < 0) return QLX_RECV_EMPTY;
    }
    memset(buf, 0, QLX_PACKET_MAX);
    got = _QLX_Socket_Recv(skt, buf, QLX_PACKET_MAX, from, port);
    if (got == 0) return QLX_RECV_EMPTY;
    if (got == -1) return QLX_RECV_NOTHING;
    if (got < 0 || got > capacity + HDR_SIZE) return QLX_RECV_TOO_LONG;
    memset(payload, 0, capacity);
    return got;
}

int _QLX_Proto_Packet_Recv(int32_t skt, uint32_t timeoutMs, const uint8_t *table, const uint8_t key[16], uint8_t *type,
                           uint8_t *payload, uint16_t capacity, st_IPa *from, uint16_t *port)
{
    uint8_t buf[QLX_PACKET_MAX];
    st_IPa sender = {};
    uint16_t senderPort = 0;
    uint16_t len = capacity;
    int got = ReceiveDatagram(skt, timeoutMs, buf, payload, capacity, &sender, &senderPort);

    if (got < 0) return got;
    if (__QLX_Proto_PacketRead(buf, (uint16_t)got, table, key, type, payload, &len) != QLX_PACKET_READ)
        return QLX_RECV_NOT_DECODED;
    *from = sender;
    *port = senderPort;
    return len;
}

/* One key of the key trial, counted. Result: the payload length, or
   QLX_RECV_NOT_DECODED when the datagram does not decode under the key. */
static int TryKey(const uint8_t *buf, int got, const uint8_t *table, const QLX_AesKey *key, uint8_t *type,
                  uint8_t *payload, uint16_t capacity)
{
    uint16_t len = capacity;

    QLX_gKeyTrialCount++;
    if (QLX_ReadPacket(buf, (uint16_t)got, table, key, type, payload, &len) != QLX_PACKET_READ)
        return QLX_RECV_NOT_DECODED;
    return len;
}

/* Both multi-key receives try the own key first, then the device records
   in index order, leaving out the keys QLX_KeysWorthTrying leaves out. The
   sender is named whether or not a key fits, so that the caller can report
   it. A datagram shorter than a header fits no key, and is not tried. */
int QLX_Proto_Packet_RecvWithKeyIndex(int32_t skt, uint32_t timeoutMs, const uint8_t *table, uint8_t *const *keys,
                                      int keyCount, uint8_t *type, uint8_t *payload, uint16_t capacity, st_IPa *from,
                                      uint16_t *port, int *keyIndex)
{
    uint8_t buf[QLX_PACKET_MAX];
    int16_t order[QLX_KEYRING_SLOTS];
    QLX_AesKey schedule;
    st_IPa sender = {};
    uint16_t senderPort = 0;
    int got = ReceiveDatagram(skt, timeoutMs, buf, payload, capacity, &sender, &senderPort);
    int i, n, len;

    if (keyIndex != NULL) *keyIndex = -1;
    if (got < 0) return got;
    *from = sender;
    *port = senderPort;
    if (got < HDR_SIZE) return QLX_RECV_NOT_DECODED;
    n = QLX_KeysWorthTrying(keys, keyCount < QLX_KEYRING_SLOTS ? keyCount : QLX_KEYRING_SLOTS, order);
    for (i = 0; i < n; i++) {
        QLX_AES128_ExpandKey(keys[order[i]], &schedule);
        len = TryKey(buf, got, table, &schedule, type, payload, capacity);
        if (len >= 0) {
            if (keyIndex != NULL) *keyIndex = order[i];
            return len;
        }
    }
    return QLX_RECV_NOT_DECODED;
}

/* The headers are deciphered under QLX_AES_LANES keys at a time; only a key
   under which the header shows the protocol's magic reads the whole packet.
   The keys are still taken, and counted, in their order: the first that
   fits wins, as if each had been tried alone. */
int QLX_DecodeUnderKeyRing(const uint8_t *datagram, int len, const uint8_t *table, QLX_KeyRing *ring, uint8_t *type,
                           uint8_t *payload, uint16_t capacity, int *keyIndex)
{
    const QLX_AesKey *lane[QLX_AES_LANES];
    uint8_t header[QLX_AES_LANES][AES_BLOCK];

    *keyIndex = -1;
    if (len < HDR_SIZE) return QLX_RECV_NOT_DECODED;
    QLX_KeyRing_Refresh(ring);
    for (int first = 0; first < ring->tryCount; first += QLX_AES_LANES) {
        int n = ring->tryCount - first < QLX_AES_LANES ? ring->tryCount - first : QLX_AES_LANES;
        for (int i = 0; i < n; i++) lane[i] = &ring->schedule[ring->tryOrder[first + i]];
        QLX_AES128_DecryptBlockUnderKeys(lane, n, datagram, header);
        for (int i = 0; i < n; i++) {
            if (get32be(header[i] + HDR_MAGIC) != QLX_PACKET_MAGIC) {
                QLX_gKeyTrialCount++;
                continue;
            }
            int got = TryKey(datagram, len, table, lane[i], type, payload, capacity);
            if (got < 0) continue;
            *keyIndex = ring->tryOrder[first + i];
            return got;
        }
    }
    return QLX_RECV_NOT_DECODED;
}

int QLX_Proto_Datagram_Recv(int32_t skt, uint8_t buf[QLX_PACKET_MAX], st_IPa *from, uint16_t *port)
{
    memset(buf, 0, QLX_PACKET_MAX);
    int got = _QLX_Socket_Recv(skt, buf, QLX_PACKET_MAX, from, port);
    if (got == 0) return QLX_RECV_EMPTY;
    if (got < -1) return QLX_RECV_TOO_LONG;
    return got;
}

int QLX_Proto_Packet_RecvWithKeyRing(int32_t skt, uint32_t timeoutMs, const uint8_t *table, QLX_KeyRing *ring,
                                     uint8_t *type, uint8_t *payload, uint16_t capacity, st_IPa *from, uint16_t *port,
                                     int *keyIndex)
{
    uint8_t buf[QLX_PACKET_MAX];
    st_IPa sender = {};
    uint16_t senderPort = 0;
    int got = ReceiveDatagram(skt, timeoutMs, buf, payload, capacity, &sender, &senderPort);
    int slot = -1;

    if (keyIndex != NULL) *keyIndex = -1;
    if (got < 0) return got;
    *from = sender;
    *port = senderPort;
    got = QLX_DecodeUnderKeyRing(buf, got, table, ring, type, payload, capacity, &slot);
    if (keyIndex != NULL) *keyIndex = slot;
    return got;
}

int _QLX_Proto_Packet_RecvWithMultiKey(int32_t skt, uint32_t timeoutMs, const uint8_t *table, uint8_t *const *keys,
                                       int keyCount, uint8_t *type, uint8_t *payload, uint16_t capacity, st_IPa *from,
                                       uint16_t *port)
{
    return QLX_Proto_Packet_RecvWithKeyIndex(skt, timeoutMs, table, keys, keyCount, type, payload, capacity, from, port,
                                             NULL);
}
