/* Helpers of the client send and receive tests: hand-built DIDs, addresses
   and received messages, and a device entry prepared the way a send leaves
   it. No sockets. */
#ifndef QLX_TEST_SENDTO_UNIT_H
#define QLX_TEST_SENDTO_UNIT_H

#include "delivery/delivery_internal.h"
#include "sockets.h"

#include <string.h>

static const char kOwnKey[] = "K1K1K1K1K1K1K1K1";
static const char kOtherKey[] = "K2K2K2K2K2K2K2K2";
static const char kDIDText[] = "ABC-123456-DEF";

static inline st_DID TestDID(const char *prefix = "ABC", uint32_t serial = 123456, const char *suffix = "DEF")
{
    st_DID d;
    memset(&d, 0, sizeof d);
    memcpy(d.Prefix, prefix, strnlen(prefix, 8));
    memcpy(d.Suffix, suffix, strnlen(suffix, 8));
    d.SerialNo = serial;
    return d;
}

static inline st_ServerEntry TestRelay(uint8_t last, uint32_t id, uint16_t port)
{
    st_ServerEntry s;
    memset(&s, 0, sizeof s);
    s.Addr = TestIP(127, 0, 0, last);
    s.ServerID = id;
    s.Port = port;
    return s;
}

static inline QLX_RxMsg TestMsg(const uint8_t *p, uint16_t len, const st_IPa &from, uint16_t port, uint32_t now,
                                const uint8_t *key = nullptr)
{
    QLX_RxMsg m{};
    m.p = p;
    m.len = len;
    m.from = from;
    m.port = port;
    m.now = now;
    m.key = key;
    return m;
}

/* Lock held. A device entry in use for the test DID, with the own key. */
static inline int32_t TestDeviceEntry(const st_DID &did)
{
    int32_t idx = AllocateDeviceInfo();
    if (idx < 0) return idx;
    gDeviceInfo[idx].DID = did;
    memcpy(gDeviceInfo[idx].Key, kOwnKey, 16);
    return idx;
}

#endif
