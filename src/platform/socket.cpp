/* Upper level of the socket layer: what the rest of the library calls. It
   forwards to the operating-system functions and adds only the start-up flag
   and the create-then-bind sequence with its one printed message. */
#include "platform/platform_internal.h"

#include <stdio.h>
#include <string.h>

/* The outbox this thread collects its sends in, or null. */
static thread_local QLX_Outbox *tOutbox = nullptr;

/* Appends one datagram, with the pause before it, to a box that only the
   calling thread fills; false when it does not fit. */
static bool Put(QLX_Outbox *box, const QLX_OutDatagram *head, const uint8_t *bytes, uint8_t gapMs)
{
    if (box->count >= QLX_OUTBOX_DATAGRAMS || head->len > QLX_OUTBOX_BYTES - box->used) return false;
    QLX_OutDatagram *d = &box->d[box->count++];
    *d = *head;
    d->at = box->used;
    d->gapMs = gapMs;
    memcpy(box->bytes + box->used, bytes, head->len);
    box->used = (uint16_t)(box->used + head->len);
    return true;
}

enum HoldResult { NOT_HELD, HELD, DROPPED };

/* Whether the datagram went into this thread's outbox, or was dropped there
   for want of room. */
static HoldResult HoldBack(const uint8_t *buf, int32_t len, int32_t skt, const st_IPa *to, uint16_t port,
                           uint8_t broadcast)
{
    QLX_Outbox *box = tOutbox;
    if (box == nullptr || len < 0 || len > QLX_DATAGRAM_MAX) return NOT_HELD;
    QLX_OutDatagram head;
    memset(&head, 0, sizeof head);
    head.skt = skt;
    if (to != nullptr) head.to = *to;
    head.port = port;
    head.len = (uint16_t)len;
    head.broadcast = broadcast;
    /* The pause asked for since the last one held goes before this one; a
       dropped datagram leaves it for the next. */
    if (!Put(box, &head, buf, box->count > 0 ? box->gapMs : 0)) {
        box->dropped++;
        return DROPPED;
    }
    box->gapMs = 0;
    return HELD;
}

static void BroadcastNow(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port);

extern "C" {

uint8_t gbFlagSocket_Init = 0;

void _QLX_Socket_Init(void)
{
    if (gbFlagSocket_Init != 0) return;
    _QLX_ArchAPI_InitSocket();
    gbFlagSocket_Init = 1;
}

int32_t _QLX_Socket_Create(uint16_t port, uint8_t nonBlocking, uint8_t reuseAddr)
{
    int32_t skt = _QLX_ArchAPI_Socket(nonBlocking, reuseAddr);
    if (skt < 0) {
        int32_t err = _QLX_ArchAPI_GetSocketErrno();
        printf("_QLX_ArchAPI_Socket PortNo = %d, ret=%d, errno=%d\n", (int)port, (int)skt, (int)err);
        return QLX_SOCK_CREATE_FAIL;
    }
    if (_QLX_ArchAPI_BindPort(skt, port) != 0) {
        /* A socket that cannot take its port is of no use to the caller and
           must not stay open behind its back. */
        _QLX_ArchAPI_CloseSocket(skt);
        return QLX_SOCK_BIND_FAIL;
    }
    return skt;
}

int32_t _QLX_Socket_Close(int32_t skt)
{
    return _QLX_ArchAPI_CloseSocket(skt);
}

int32_t _QLX_Socket_Select(const int32_t *skts, uint16_t count, uint32_t timeoutMs)
{
    return _QLX_ArchAPI_Select(skts, count, timeoutMs);
}

int32_t _QLX_Socket_Recv(int32_t skt, uint8_t *buf, int32_t len, st_IPa *from, uint16_t *port)
{
    return _QLX_ArchAPI_Recv(skt, buf, len, from, port);
}

int32_t _QLX_Socket_Send(const uint8_t *buf, int32_t len, int32_t skt, const st_IPa *to, uint16_t port)
{
    HoldResult held = HoldBack(buf, len, skt, to, port, 0);
    if (held != NOT_HELD) return held == HELD ? len : -1;
    return _QLX_ArchAPI_Send(buf, len, skt, to, port);
}

void _QLX_Socket_Broadcast(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port)
{
    if (HoldBack(buf, len, skt, nullptr, port, 1) != NOT_HELD) return;
    BroadcastNow(buf, len, skt, port);
}

void _QLX_Socket_GetMyLocalIP(const st_IPa *peer, uint16_t peerPort, st_IPa *out)
{
    _QLX_ArchAPI_GetMyLocalIP(peer, peerPort, out);
}

/* Sent at once, never held in an outbox: the wake is what makes a waiting
   engine read the datagrams handed over to it. */
void QLX_WakeSocket(int32_t skt)
{
    static const uint8_t none = 0;
    st_IPa loopback = {};
    uint16_t port = 0;

    if (QLX_SocketLocalPort(skt, &port) != 0) return;
    loopback.b[12] = 127;
    loopback.b[15] = 1;
    (void)_QLX_ArchAPI_Send(&none, 0, skt, &loopback, port);
}

/* The answers for the last few addresses asked about, per thread, each good
   for a second: reading the interfaces costs more than handling the
   datagram that asks, and the same few devices answer every search. */
enum { CONNECTED_CACHE = 8, CONNECTED_FRESH_MS = 1000 };
struct ConnectedAnswer {
    uint64_t atMs;
    uint8_t addr[4];
    int32_t connected;
    bool used;
};
static thread_local ConnectedAnswer tConnected[CONNECTED_CACHE];
static thread_local unsigned tConnectedNext;

int32_t QLX_SocketIsDirectlyConnected(const st_IPa *addr)
{
    uint64_t now = QLX_MonotonicMs();
    for (ConnectedAnswer &a : tConnected) {
        if (a.used && now - a.atMs < CONNECTED_FRESH_MS && memcmp(a.addr, addr->b + 12, 4) == 0) return a.connected;
    }
    int32_t connected = _QLX_ArchAPI_IsDirectlyConnected(addr);
    ConnectedAnswer &slot = tConnected[tConnectedNext++ % CONNECTED_CACHE];
    slot.atMs = now;
    memcpy(slot.addr, addr->b + 12, 4);
    slot.connected = connected;
    slot.used = true;
    return connected;
}

} /* extern "C" */

void QLX_SelectSplit(uint32_t timeoutMs, uint32_t *sec, uint32_t *usec)
{
    *sec = timeoutMs / 1000;
    *usec = (timeoutMs % 1000) * 1000;
}

uint16_t QLX_DistinctSockets(const int32_t *skts, uint16_t count, int32_t *out, uint16_t max)
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < count && n < max; i++) {
        if (skts[i] < 0) continue;
        uint16_t j = 0;
        while (j < n && out[j] != skts[i]) j++;
        if (j == n) out[n++] = skts[i];
    }
    return n;
}

static void Empty(QLX_Outbox *box)
{
    box->count = 0;
    box->used = 0;
    box->dropped = 0;
    box->gapMs = 0;
}

void QLX_OutboxOpen(QLX_Outbox *box)
{
    Empty(box);
    tOutbox = box;
}

void QLX_OutboxClose(void)
{
    tOutbox = nullptr;
}

static void SendOne(const QLX_OutDatagram *d, const uint8_t *bytes)
{
    if (d->broadcast) BroadcastNow(bytes, d->len, d->skt, d->port);
    else _QLX_ArchAPI_Send(bytes, d->len, d->skt, &d->to, d->port);
}

void QLX_OutboxSend(QLX_Outbox *box)
{
    QLX_OutboxSendUntil(box, nullptr, nullptr);
}

/* Handed over by calls that ended before their pauses did; guarded by the
   global lock. The count is also kept atomic, so that the engine looks at
   the list only when it holds something. */
enum { HANDED_OVER_MAX = 16 };
struct HandedDatagram {
    QLX_OutDatagram d;
    uint64_t dueMs;
    uint8_t bytes[QLX_DATAGRAM_MAX];
};
static HandedDatagram sHandedOver[HANDED_OVER_MAX];
static uint16_t sHandedOverCount;
static std::atomic<uint16_t> sHandedOverPending{0};
/* Whether an engine runs that will send them. A call still running while
   the engine stops (DeInitialize stops it before it ends the calls) must
   not leave datagrams behind for the engine of a later initialisation,
   which would send them on whatever socket then has the same descriptor:
   it makes them itself. */
static bool sHandOverOpen;

/* Datagrams from..count of box, due one after the other by their pauses, the
   first one's counted from pauseStartMs; false (nothing taken) when they do
   not all fit. */
QLX_REQUIRES_LOCK static bool HandOver(const QLX_Outbox *box, uint16_t from, uint64_t pauseStartMs)
{
    QLX_ASSERT_LOCKED();
    if (!sHandOverOpen) return false;
    if (sHandedOverCount + (box->count - from) > HANDED_OVER_MAX) return false;
    uint64_t due = pauseStartMs;
    for (uint16_t i = from; i < box->count; i++) {
        HandedDatagram *h = &sHandedOver[sHandedOverCount++];
        due += box->d[i].gapMs;
        h->d = box->d[i];
        h->dueMs = due;
        memcpy(h->bytes, box->bytes + box->d[i].at, box->d[i].len);
    }
    sHandedOverPending.store(sHandedOverCount);
    return true;
}

void QLX_OutboxSendUntil(QLX_Outbox *box, QLX_WaitTest ended, const void *ctx)
{
    for (uint16_t i = 0; i < box->count; i++) {
        const QLX_OutDatagram *d = &box->d[i];
        if (d->gapMs != 0 && ended != nullptr) {
            /* The pause is spent waiting for the call's answer: once it is
               there, the engine takes over what is left. */
            QLX_Lock();
            uint64_t start = QLX_MonotonicMs(), until = start + d->gapMs;
            bool done = ended(ctx) != 0;
            while (!done && QLX_MonotonicMs() < until) {
                QLX_WaitUntil(until, ended, ctx);
                done = ended(ctx) != 0;
            }
            bool handed = done && HandOver(box, i, start);
            QLX_Unlock();
            if (handed) {
                /* The engine may be waiting up to a second for a datagram. */
                QLX_WakeSocket(d->skt);
                break;
            }
            uint64_t now = QLX_MonotonicMs();
            if (now < until) _QLX_mSecSleep((uint32_t)(until - now));
        } else if (d->gapMs != 0) {
            _QLX_mSecSleep(d->gapMs);
        }
        SendOne(d, box->bytes + d->at);
    }
    Empty(box);
}

uint32_t QLX_SendDueHandedOver(uint32_t maxMs)
{
    if (sHandedOverPending.load() == 0) return maxMs;
    /* Static, some 40 KB kept off the engine's stack; engine thread only. */
    static QLX_Outbox due;
    uint64_t next = 0;
    Empty(&due);
    QLX_Lock();
    uint64_t now = QLX_MonotonicMs();
    uint16_t kept = 0;
    for (uint16_t i = 0; i < sHandedOverCount; i++) {
        const HandedDatagram *h = &sHandedOver[i];
        if (h->dueMs <= now) {
            (void)Put(&due, &h->d, h->bytes, 0); /* fits: fewer than a box holds */
            continue;
        }
        if (next == 0 || h->dueMs < next) next = h->dueMs;
        if (kept != i) sHandedOver[kept] = *h;
        kept++;
    }
    sHandedOverCount = kept;
    sHandedOverPending.store(kept);
    QLX_Unlock();
    for (uint16_t i = 0; i < due.count; i++) SendOne(&due.d[i], due.bytes + due.d[i].at);
    if (next == 0) return maxMs;
    uint64_t wait = next > now ? next - now : 0;
    return wait < maxMs ? (uint32_t)wait : maxMs;
}

void QLX_OpenHandOver(void)
{
    QLX_ASSERT_LOCKED();
    sHandOverOpen = true;
}

void QLX_DropHandedOver(void)
{
    QLX_ASSERT_LOCKED();
    sHandOverOpen = false;
    sHandedOverCount = 0;
    sHandedOverPending.store(0);
}

/* Gaps do not add up: the longest asked for between two datagrams holds. */
void QLX_SendGap(uint32_t ms)
{
    QLX_Outbox *box = tOutbox;
    if (box == nullptr) {
        _QLX_mSecSleep(ms);
        return;
    }
    uint8_t gap = ms > 255 ? 255 : (uint8_t)ms;
    if (gap > box->gapMs) box->gapMs = gap;
}

/* The broadcast destinations, kept per thread and listed afresh at most once
   a second: listing the interfaces costs several system calls, and a
   network that comes or goes is heard within the second. Per thread, so
   that sends from several threads need no lock. */
enum { BROADCAST_TARGETS_MAX = 64, BROADCAST_REFRESH_MS = 1000 };
struct BroadcastTargets {
    uint64_t listedAtMs;
    int32_t count;
    bool listed;
    st_IPa to[BROADCAST_TARGETS_MAX];
};
static thread_local BroadcastTargets tTargets;

static void BroadcastNow(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port)
{
    BroadcastTargets &t = tTargets;
    uint64_t now = QLX_MonotonicMs();
    if (!t.listed || now - t.listedAtMs >= BROADCAST_REFRESH_MS) {
        t.count = _QLX_ArchAPI_BroadcastTargets(t.to, BROADCAST_TARGETS_MAX);
        t.listedAtMs = now;
        t.listed = true;
    }
    for (int32_t i = 0; i < t.count; i++) _QLX_ArchAPI_Send(buf, len, skt, &t.to[i], port);
}
