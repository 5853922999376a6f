/* Datagrams held back for a moment. A response that arrives while its
   client is between the end of its send and the start of its receive, or a
   command that arrives while the device application is between answering one
   command and waiting for the next, would be refused as "not receiving"
   although the call that takes it is only microseconds away; the peer would
   then start over, a whole round trip later, or a cycle later through the
   relays. Such a datagram is kept for at most QLX_HOLD_MS and handled again
   when the call that may take it starts, or once its time is over, exactly as
   if it had only then arrived: a network may always deliver a datagram that
   much later. */
#include "engine_internal.h"

#include <atomic>
#include <string.h>

namespace {

struct HeldDatagram {
    uint8_t payload[QLX_PACKET_MAX];
    uint8_t key[16];
    st_IPa from;
    uint32_t sinceTick; /* _QLX_GetTickCount when it first arrived */
    uint32_t order;     /* arrival order, for handling in turn */
    QLX_HeldOwner owner;
    uint16_t len;
    uint16_t port;
    uint8_t type;
    uint8_t fromLanSocket;
    uint8_t inUse;
};

HeldDatagram gHeld[QLX_HELD_SLOTS] QLX_GUARDED_BY_LOCK;
uint32_t gHeldOrder QLX_GUARDED_BY_LOCK;
/* Read by the engine without the lock to bound its wait: whether any
   datagram is held, and the arrival tick of the oldest. Written under it. */
std::atomic<uint8_t> gHeldAny{0};
std::atomic<uint32_t> gHeldOldestTick{0};

QLX_REQUIRES_LOCK void NoteOldest(void)
{
    QLX_ASSERT_LOCKED();
    uint8_t any = 0;
    uint32_t oldest = 0, now = _QLX_GetTickCount(), age = 0;
    for (const HeldDatagram &h : gHeld) {
        if (!h.inUse) continue;
        uint32_t a = QLX_TickElapsed(now, h.sinceTick);
        if (!any || a > age) {
            age = a;
            oldest = h.sinceTick;
        }
        any = 1;
    }
    gHeldOldestTick.store(oldest);
    gHeldAny.store(any);
}

/* Takes slot s out of the store and dispatches it again; final means it may
   not be held any longer. */
QLX_REQUIRES_LOCK void HandleAgain(int s, bool final)
{
    QLX_ASSERT_LOCKED();
    static HeldDatagram copy; /* one at a time, under the lock */
    copy = gHeld[s];
    gHeld[s].inUse = 0;
    QLX_RxMsg m;
    m.p = copy.payload;
    m.len = copy.len;
    m.from = copy.from;
    m.port = copy.port;
    m.now = _QLX_GetTimeCount();
    m.key = copy.key;
    m.fromLanSocket = copy.fromLanSocket;
    m.type = copy.type;
    m.holdable = final ? 0 : 1;
    m.wasHeld = 1;
    m.heldSince = copy.sinceTick;
    m.heldOrder = copy.order;
    m.heldFor = copy.owner;
    QLX_Dispatch(copy.type, &m);
}

} // namespace

std::atomic<uint32_t> QLX_gHoldMs{QLX_HOLD_MS};

bool QLX_HoldDatagram(const QLX_RxMsg *m, QLX_HeldOwner owner)
{
    QLX_ASSERT_LOCKED();
    if (!m->holdable || m->len > QLX_PACKET_MAX) return false;
    uint32_t now = _QLX_GetTickCount();
    if (m->wasHeld && QLX_TickElapsed(now, m->heldSince) >= QLX_gHoldMs.load()) return false;
    for (HeldDatagram &h : gHeld) {
        if (h.inUse) continue;
        memcpy(h.payload, m->p, m->len);
        memcpy(h.key, m->key != nullptr ? m->key : _QLX_gAES128Key, sizeof h.key);
        h.from = m->from;
        h.port = m->port;
        h.len = m->len;
        h.type = m->type;
        h.fromLanSocket = (uint8_t)m->fromLanSocket;
        h.sinceTick = m->wasHeld ? m->heldSince : now;
        h.order = m->wasHeld ? m->heldOrder : ++gHeldOrder;
        h.owner = owner;
        h.inUse = 1;
        NoteOldest();
        return true;
    }
    return false;
}

void QLX_ReleaseHeld(uint8_t type, int32_t entry)
{
    QLX_ASSERT_LOCKED();
    if (!gHeldAny.load()) return;
    /* In order of arrival; a datagram held again meanwhile keeps its order
       and may land in a slot listed later, which the order test skips. */
    int slot[QLX_HELD_SLOTS];
    uint32_t order[QLX_HELD_SLOTS];
    int n = 0;
    for (int s = 0; s < (int)QLX_HELD_SLOTS; s++) {
        if (!gHeld[s].inUse || gHeld[s].type != type) continue;
        if (entry != QLX_HELD_FOR_NONE && gHeld[s].owner.entry != entry) continue;
        int i = n++;
        while (i > 0 && order[i - 1] > gHeld[s].order) {
            slot[i] = slot[i - 1];
            order[i] = order[i - 1];
            i--;
        }
        slot[i] = s;
        order[i] = gHeld[s].order;
    }
    for (int i = 0; i < n; i++) {
        if (gHeld[slot[i]].inUse && gHeld[slot[i]].order == order[i]) HandleAgain(slot[i], false);
    }
    NoteOldest();
}

void QLX_ReleaseDueHeld(void)
{
    QLX_ASSERT_LOCKED();
    if (!gHeldAny.load()) return;
    uint32_t now = _QLX_GetTickCount();
    for (int s = 0; s < (int)QLX_HELD_SLOTS; s++) {
        if (gHeld[s].inUse && QLX_TickElapsed(now, gHeld[s].sinceTick) >= QLX_gHoldMs.load()) HandleAgain(s, true);
    }
    NoteOldest();
}

uint32_t QLX_HeldWaitMs(uint32_t waitMs)
{
    if (!gHeldAny.load()) return waitMs;
    uint32_t age = QLX_TickElapsed(_QLX_GetTickCount(), gHeldOldestTick.load());
    uint32_t hold = QLX_gHoldMs.load();
    uint32_t left = age >= hold ? 0 : hold - age;
    return left < waitMs ? left : waitMs;
}

void QLX_ClearHeld(void)
{
    QLX_ASSERT_LOCKED();
    for (HeldDatagram &h : gHeld) h.inUse = 0;
    NoteOldest();
}
