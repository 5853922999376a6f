/* Reception: one datagram from a socket, decoded under one key or under the
   first of a list of keys that fits. Runs on the engine thread only. */
#include "wire_internal.h"

#include <string.h>

uint32_t g__QLX_KeyTrialCount = 0;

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
        if (ready == 0)
            return -1;
        if (ready < 0)
            return -4;
    }
    memset(buf, 0, QLX_PACKET_MAX);
    got = _QLX_Socket_Recv(skt, buf, QLX_PACKET_MAX, from, port);
    if (got == 0)
        return -4;
    if (got == -1)
        return -1;
    if (got < 0 || got > capacity + HDR_SIZE)
        return -2;
    memset(payload, 0, capacity);
    return got;
}

int _QLX_Proto_Packet_Recv(int32_t skt, uint32_t timeoutMs, const uint8_t *table, const uint8_t key[16],
                           uint8_t *type, uint8_t *payload, uint16_t capacity, st_IPa *from, uint16_t *port)
{
    uint8_t buf[QLX_PACKET_MAX];
    st_IPa sender = {};
    uint16_t senderPort = 0;
    uint16_t len = capacity;
    int got = ReceiveDatagram(skt, timeoutMs, buf, payload, capacity, &sender, &senderPort);

    if (got < 0)
        return got;
    if (__QLX_Proto_PacketRead(buf, (uint16_t)got, table, key, type, payload, &len) != 0)
        return -3;
    *from = sender;
    *port = senderPort;
    return len;
}

/* keys[i] holds the same 16 bytes as an earlier entry, tried or not. */
static int IsRepeatedKey(uint8_t *const *keys, int i)
{
    for (int j = 0; j < i; j++) {
        if (memcmp(keys[j], keys[i], QLX_KEY_LEN) == 0)
            return 1;
    }
    return 0;
}

int QLX_Proto_Packet_RecvWithKeyIndex(int32_t skt, uint32_t timeoutMs, const uint8_t *table,
                                      uint8_t *const *keys, int keyCount, uint8_t *type, uint8_t *payload,
                                      uint16_t capacity, st_IPa *from, uint16_t *port, int *keyIndex)
{
    uint8_t buf[QLX_PACKET_MAX];
    st_IPa sender = {};
    uint16_t senderPort = 0;
    uint16_t len;
    int got = ReceiveDatagram(skt, timeoutMs, buf, payload, capacity, &sender, &senderPort);
    int i;

    if (keyIndex != NULL)
        *keyIndex = -1;
    if (got < 0)
        return got;
    /* Own key first, then the device records in index order; an empty key
       (a record never used) and a repeated one are not tried. */
    for (i = 0; i < keyCount; i++) {
        if (keys[i][0] == 0 || IsRepeatedKey(keys, i))
            continue;
        g__QLX_KeyTrialCount++;
        len = capacity;
        if (__QLX_Proto_PacketRead(buf, (uint16_t)got, table, keys[i], type, payload, &len) == 0) {
            *from = sender;
            *port = senderPort;
            if (keyIndex != NULL)
                *keyIndex = i;
            return len;
        }
    }
    /* The sender is still named, so that the caller can report it. */
    *from = sender;
    *port = senderPort;
    return -3;
}

int _QLX_Proto_Packet_RecvWithMultiKey(int32_t skt, uint32_t timeoutMs, const uint8_t *table,
                                       uint8_t *const *keys, int keyCount, uint8_t *type, uint8_t *payload,
                                       uint16_t capacity, st_IPa *from, uint16_t *port)
{
    return QLX_Proto_Packet_RecvWithKeyIndex(skt, timeoutMs, table, keys, keyCount, type, payload, capacity,
                                             from, port, NULL);
}
