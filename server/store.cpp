/* The registration store shared by every role of the process: the relay
   sets the devices reported, where each relay last saw each device, where
   each client is, and the UCIDs given out. Fixed tables; when one is full
   the entry unused for the longest time makes room. */
#include "server.h"

#include <string.h>

// Lookups scan a fixed array from the front and copy their result out to the caller. A setter
// looks for the entry of its key first and asks Slot for a place when there is none, which keeps
// one entry per key. Age is judged at reading time: nothing clears an expired entry, it just stops
// being returned until it is refreshed or its slot is reused. Store_Init must run before the first
// grant, since it sets the first UCID word. No function here takes a lock, so calls from several
// threads need one held around them.
enum { STORE_DEVICES = 4096, STORE_ROUTES = 8192, STORE_CLIENTS = 4096, STORE_UCIDS = 4096 };

struct Registration {
    st_DID did;
    uint32_t ids[3];
    uint64_t lastMs;
    bool inUse;
};
struct DeviceRoute {
    st_DID did;
    int relay;
    st_IPa addr;
    uint16_t port;
    uint64_t lastMs;
    // Kept apart from lastMs because later keep-alives refresh the route without renewing the
    // probe.
    uint64_t probeMs;      /* last probe (Alive with flag 1); 0: none */
    bool inUse;
};
struct ClientRoute {
    uint32_t ucid[2];
    st_IPa addr;
    uint16_t port;
    uint64_t lastMs;
    bool inUse;
};
struct UcidGrant {
    st_IPa addr;
    uint16_t port;
    uint32_t ucid[2];
    uint64_t lastMs;
    bool inUse;
};

static Registration sReg[STORE_DEVICES];
static DeviceRoute sRoute[STORE_ROUTES];
static ClientRoute sClient[STORE_CLIENTS];
static UcidGrant sGrant[STORE_UCIDS];
static uint32_t sUcidHigh;
static uint32_t sUcidNext = 1;

/* The comparison the library uses for DIDs: serial, and both texts over at
   most 8 characters. */
static bool SameDID(const st_DID &a, const st_DID &b)
{
    // strncmp stops at a terminator, so bytes left behind a shorter text do not make two DIDs
    // differ.
    return a.SerialNo == b.SerialNo && strncmp(a.Prefix, b.Prefix, 8) == 0 && strncmp(a.Suffix, b.Suffix, 8) == 0;
}

static bool SameAddr(const st_IPa &a, const st_IPa &b)
{
    return memcmp(a.b, b.b, sizeof a.b) == 0;
}

static bool Live(uint64_t lastMs, uint64_t nowMs)
{
    // The limit itself still counts as live: with expireSec 120, an age of 120000 ms passes and
    // 120001 does not. The cast keeps the product in 64 bits, where a large expireSec would wrap
    // in 32.
    return nowMs - lastMs <= (uint64_t)gSrvCfg.expireSec * 1000u;
}

/* A free slot, or the one unused for the longest time. */
template <class T>
static T *Slot(T *table, int count)
{
    T *oldest = &table[0];
    for (int i = 0; i < count; i++) {
        if (!table[i].inUse) return &table[i];
        // Expiry is not looked at, so in a full table even a live entry can be displaced. On equal
        // times the lower index wins.
        if (table[i].lastMs < oldest->lastMs) oldest = &table[i];
    }
    return oldest;
}

void Store_Init(uint32_t seed)
{
    memset(sReg, 0, sizeof sReg);
    memset(sRoute, 0, sizeof sRoute);
    memset(sClient, 0, sizeof sClient);
    memset(sGrant, 0, sizeof sGrant);
    /* First word: varies per run, top byte 0x01..0x7F so that it is never
       taken for a local-network UCID (top byte 0xFF) nor for {0, 0}. */
    sUcidHigh = ((seed % 0x7Fu) + 1u) << 24 | (seed & 0x00FFFFFFu);
    // Counting restarts with each new first word. A seed of 0x7F, for example, gives the first
    // word 0x0100007F, so the first grant is {0x0100007F, 1}.
    sUcidNext = 1;
}

static Registration *FindRegistration(const st_DID &did)
{
    for (int i = 0; i < STORE_DEVICES; i++) {
        if (sReg[i].inUse && SameDID(sReg[i].did, did)) return &sReg[i];
    }
    return nullptr;
}

bool Store_GetRelaySet(const st_DID &did, uint64_t nowMs, uint32_t ids[3])
{
    Registration *r = FindRegistration(did);
    // On false, ids is left as the caller had it.
    if (r == nullptr || !Live(r->lastMs, nowMs)) return false;
    memcpy(ids, r->ids, sizeof r->ids);
    return true;
}

void Store_SetRelaySet(const st_DID &did, const uint32_t ids[3], uint64_t nowMs)
{
    Registration *r = FindRegistration(did);
    if (r == nullptr) r = Slot(sReg, STORE_DEVICES);
    r->did = did;
    memcpy(r->ids, ids, sizeof r->ids);
    r->lastMs = nowMs;
    r->inUse = true;
}

void Store_TouchRegistration(const st_DID &did, uint64_t nowMs)
{
    Registration *r = FindRegistration(did);
    // An expired registration is not revived here; it takes a new report through
    // Store_SetRelaySet.
    if (r != nullptr && Live(r->lastMs, nowMs)) r->lastMs = nowMs;
}

static DeviceRoute *FindRoute(int relay, const st_DID &did)
{
    for (int i = 0; i < STORE_ROUTES; i++) {
        if (sRoute[i].inUse && sRoute[i].relay == relay && SameDID(sRoute[i].did, did)) return &sRoute[i];
    }
    return nullptr;
}

bool Store_SetDeviceRoute(int relay, const st_DID &did, const st_IPa &addr, uint16_t port, bool probe,
                          uint64_t nowMs)
{
    DeviceRoute *r = FindRoute(relay, did);
    // Must be worked out before the fields below are overwritten. A route that returns after
    // expiry counts as changed even at the same address and port.
    bool changed = r == nullptr || !Live(r->lastMs, nowMs) || !SameAddr(r->addr, addr) || r->port != port;
    if (r == nullptr) {
        r = Slot(sRoute, STORE_ROUTES);
        // The slot may have belonged to another device, whose probe time would otherwise pass to
        // this one.
        r->probeMs = 0;
    }
    if (probe) r->probeMs = nowMs;
    r->did = did;
    r->relay = relay;
    r->addr = addr;
    r->port = port;
    r->lastMs = nowMs;
    r->inUse = true;
    return changed;
}

bool Store_GetDeviceRoute(int relay, const st_DID &did, uint64_t nowMs, st_IPa *addr, uint16_t *port)
{
    DeviceRoute *r = FindRoute(relay, did);
    if (r == nullptr || !Live(r->lastMs, nowMs)) return false;
    *addr = r->addr;
    *port = r->port;
    return true;
}

bool Store_ProbedRecently(int relay, const st_DID &did, uint64_t nowMs)
{
    DeviceRoute *r = FindRoute(relay, did);
    // Without the test for 0, a route that was not probed would seem recently probed while the
    // clock is still below the grace time. Route expiry plays no part here.
    return r != nullptr && r->probeMs != 0 && nowMs - r->probeMs <= SRV_PROBE_GRACE_MS;
}

static ClientRoute *FindClient(const uint32_t ucid[2])
{
    for (int i = 0; i < STORE_CLIENTS; i++) {
        if (sClient[i].inUse && sClient[i].ucid[0] == ucid[0] && sClient[i].ucid[1] == ucid[1]) return &sClient[i];
    }
    return nullptr;
}

void Store_SetClientRoute(const uint32_t ucid[2], const st_IPa &addr, uint16_t port, uint64_t nowMs)
{
    ClientRoute *c = FindClient(ucid);
    // An expired entry of the same UCID is found above and reused in place, so it displaces no
    // other client.
    if (c == nullptr) c = Slot(sClient, STORE_CLIENTS);
    c->ucid[0] = ucid[0];
    c->ucid[1] = ucid[1];
    c->addr = addr;
    c->port = port;
    c->lastMs = nowMs;
    c->inUse = true;
}

bool Store_GetClientRoute(const uint32_t ucid[2], uint64_t nowMs, st_IPa *addr, uint16_t *port)
{
    ClientRoute *c = FindClient(ucid);
    if (c == nullptr || !Live(c->lastMs, nowMs)) return false;
    *addr = c->addr;
    *port = c->port;
    return true;
}

void Store_ClientUCID(const st_IPa &addr, uint16_t port, uint64_t nowMs, uint32_t ucid[2])
{
    UcidGrant *g = nullptr;
    for (int i = 0; i < STORE_UCIDS && g == nullptr; i++) {
        // Grants are matched by address and port without an age test: a sender keeps its UCID
        // until the slot is given to another.
        if (sGrant[i].inUse && sGrant[i].port == port && SameAddr(sGrant[i].addr, addr)) g = &sGrant[i];
    }
    if (g == nullptr) {
        g = Slot(sGrant, STORE_UCIDS);
        g->addr = addr;
        g->port = port;
        g->ucid[0] = sUcidHigh;
        g->ucid[1] = sUcidNext++;
        // After 0xFFFFFFFF the counter wraps to 0, which is skipped, so the second word of a grant
        // is not 0.
        if (sUcidNext == 0) sUcidNext = 1;
        g->inUse = true;
    }
    // Refreshed for old and new grants alike, since Slot picks its victim by this time.
    g->lastMs = nowMs;
    ucid[0] = g->ucid[0];
    ucid[1] = g->ucid[1];
}
