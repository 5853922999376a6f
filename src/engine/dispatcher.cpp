/* The receive pass: the only reader of the library's sockets. It waits for a
   datagram, decodes one, and hands it by its type to that type's handler
   under the global lock; a pass that saw nothing for a second carries out a
   pending re-creation of the main socket instead. */
#include "engine_internal.h"

#include <stdio.h>
#include <string.h>

enum { RECV_WAIT_MS = 1000 };

/* The rest of the table, and the handle test, as the layer on top handed
   them over (QLX_EngineConnect). */
static const QLX_DispatchRow *sDispatchRows QLX_GUARDED_BY_LOCK = nullptr;
static int sDispatchCount QLX_GUARDED_BY_LOCK = 0;
static bool (*sAnyHandleInUse)(void) QLX_GUARDED_BY_LOCK = nullptr;

void QLX_EngineConnect(const QLX_DispatchRow *rows, int count, bool (*anyHandleInUse)(void))
{
    QLX_Lock();
    sDispatchRows = rows;
    sDispatchCount = rows != nullptr && count > 0 ? count : 0;
    sAnyHandleInUse = anyHandleInUse;
    QLX_Unlock();
}

QLX_REQUIRES_LOCK static const QLX_DispatchRow *FindRow(uint8_t type)
{
    QLX_ASSERT_LOCKED();
    for (const QLX_DispatchRow &row : kQLX_EngineDispatch) {
        if (row.type == type) return &row;
    }
    for (int i = 0; i < sDispatchCount; i++) {
        if (sDispatchRows[i].type == type) return &sDispatchRows[i];
    }
    return nullptr;
}

void QLX_Dispatch(uint8_t type, const QLX_RxMsg *m)
{
    const QLX_DispatchRow *row = FindRow(type);

    QLX_ASSERT_LOCKED();
    if (row == nullptr) return;
    if (!QLX_MsgLengthHolds(QLX_MsgLayoutOf(type), m->p, m->len)) return;
    /* A reply no server was asked for is no sign of a server either. */
    if (row->asked != nullptr && !row->asked(m)) return;
    if (row->serverContact) gTime_LastAckFromServer = m->now;
    row->handler(m);
}

/* --- socket re-creation --- */

QLX_REQUIRES_LOCK static bool AnyHandleInUse(void)
{
    QLX_ASSERT_LOCKED();
    return sAnyHandleInUse != nullptr && sAnyHandleInUse();
}

/* A random port walks around its base (p-1, p+1, p-2, ... p+5, then from p-1
   again), so that a port the network has stopped serving is left while the
   port stays near the one chosen at start. */
QLX_REQUIRES_LOCK static void MoveRandomPort(void)
{
    QLX_ASSERT_LOCKED();
    if (gFalgSocketResetCounter == 10) {
        _QLX_gMyLocalPort = (uint16_t)(_QLX_gMyLocalPort - 5);
        gFalgSocketResetCounter = 0;
    }
    gFalgSocketResetCounter += 1;
    if (gFalgSocketResetCounter % 2 == 1) {
        _QLX_gMyLocalPort = (uint16_t)(_QLX_gMyLocalPort - gFalgSocketResetCounter);
    } else {
        _QLX_gMyLocalPort = (uint16_t)(_QLX_gMyLocalPort + gFalgSocketResetCounter);
    }
}

/* A failure leaves the request standing, so the next idle pass tries again. */
QLX_REQUIRES_LOCK static void RecreateMainSocket(void)
{
    QLX_ASSERT_LOCKED();
    if (_QLX_gSkt >= 0) _QLX_Socket_Close(_QLX_gSkt);
    if (gUseRandomPort == 1) MoveRandomPort();
    _QLX_gSkt = _QLX_Socket_Create(_QLX_gMyLocalPort, 1, 0);
    if (_QLX_gSkt >= 0) gFlagResetSocket = 0;
}

void QLX_IdlePass(void)
{
    QLX_Lock();
    if (_QLX_gSkt < 0) {
        /* An earlier re-creation failed: without a main socket the library
           can neither send nor receive, so it is made again whatever handles
           are in use (dropping the request here would leave it deaf until
           every handle is closed). */
        RecreateMainSocket();
    } else if (gFlagResetSocket != 0) {
        /* A handle in use has told its peer this port; the request is
           dropped, not deferred, and a state machine asks again later. */
        if (AnyHandleInUse()) {
            gFlagResetSocket = 0;
        } else {
            RecreateMainSocket();
        }
    }
    QLX_Unlock();
}

/* --- the receive pass --- */

void (*QLX_gDecodedHook)(void) = nullptr;

/* What one pass read: the decoded message, or why there is none. */
struct RxPass {
    uint8_t payload[QLX_PACKET_MAX];
    uint8_t type;
    int received; /* the payload length, or a QLX_RECV_ result */
    st_IPa from;
    uint16_t port;
    /* The key the packet decoded under, copied: a device entry's key is
       cleared when its handle is closed, which may happen between the
       decoding and the handling, and the answer still goes out under it. */
    uint8_t key[16];
    int fromLanSocket;
};

/* The invalid-packet message is driven by remote traffic, so it is limited:
   the first INVALID_SHOWN_PER_SECOND undecodable datagrams of each engine
   second are named, the rest of that second only counted, and the count is
   printed once the second is over. A flood then costs at most eleven lines a
   second. Touched only by the engine thread (the receive pass), so these
   need no lock. */
enum { INVALID_SHOWN_PER_SECOND = 10 };
static uint32_t sInvalidSecond = 0; /* engine second of the reports counted below */
static uint32_t sInvalidShown = 0;  /* named in that second */
static uint32_t sInvalidHidden = 0; /* counted in that second, not named */

/* Engine thread only. Prints the count held back once its second is over. */
static void ReportHiddenInvalidPackets(uint32_t now)
{
    if (sInvalidHidden == 0 || now == sInvalidSecond) return;
    printf("Receving invalid packet: %u more not shown\n", (unsigned)sInvalidHidden);
    fflush(stdout);
    sInvalidHidden = 0;
}

/* Engine thread only. */
static void ReportInvalidPacket(const RxPass *pass)
{
    char text[40];
    uint32_t now = _QLX_GetTimeCount();

    ReportHiddenInvalidPackets(now);
    if (now != sInvalidSecond) {
        sInvalidSecond = now;
        sInvalidShown = 0;
    }
    if (sInvalidShown >= INVALID_SHOWN_PER_SECOND) {
        sInvalidHidden += 1;
        return;
    }
    sInvalidShown += 1;
    _QLX_IPa_to_IP6s(&pass->from, text);
    printf("Receving invalid packet from [%s]:%d\n", text, pass->port);
    fflush(stdout);
}

/* The keys of the key table as they stand when a datagram is waiting. The
   device entries' keys are written by API threads under the lock, so they
   are copied under it and the datagram is decoded, without the lock, under
   the copies; a key set before the packet it answers was sent is in it. The
   copies are a key ring, kept from pass to pass with each key's schedule, so
   that only a key that changed is expanded again. Engine thread only: the
   one snapshot is ReadMainSocket's, and only the receive pass reads the
   main socket, so the ring needs no lock. */
struct KeySnapshot {
    QLX_KeyRing ring;
};

/* True when a key changed since the ring was last staged. */
static bool TakeKeySnapshot(KeySnapshot *snap)
{
    int count;

    QLX_Lock();
    count = _QLX_gKeyArraySize < (uint32_t)(DH + 1) ? (int)_QLX_gKeyArraySize : DH + 1;
    QLX_KeyRing_Stage(&snap->ring, _QLX_gAES128KeyArray, count);
    QLX_Unlock();
    bool changed = snap->ring.changed != 0;
    /* The keys that changed are expanded after the lock is released. */
    QLX_KeyRing_Refresh(&snap->ring);
    return changed;
}

/* Called once the datagram was read into raw (got bytes). */
static int DecodeUnderSnapshot(RxPass *pass, const uint8_t *raw, int got, KeySnapshot *snap, int *keyIndex)
{
    memset(pass->payload, 0, sizeof pass->payload);
    return QLX_DecodeUnderKeyRing(raw, got, g__QLX_PE_Table, &snap->ring, &pass->type, pass->payload,
                                  sizeof pass->payload, keyIndex);
}

/* Reads one datagram of the main socket under every key of the key table.
   The keys are copied for the first read of a pass only; a later datagram
   that fits none of the copies is tried again under the keys as they are
   now, when one changed since, so that it may answer a key set meanwhile.
   Returns false when there is nothing to handle: none was waiting, or the
   one read is not ours (then pass->received is another QLX_RECV_ result
   than QLX_RECV_NOTHING). */
static bool ReadMainSocket(RxPass *pass, bool firstOfPass)
{
    /* Static, so that the schedules outlive the pass (and some 90 KB stay
       off the engine's stack); engine thread only. */
    static KeySnapshot snap;
    static uint8_t raw[QLX_PACKET_MAX];
    int keyIndex = -1;

    if (firstOfPass) (void)TakeKeySnapshot(&snap);
    int got = QLX_Proto_Datagram_Recv(_QLX_gSkt, raw, &pass->from, &pass->port);
    if (got < 0) {
        pass->received = got;
        return false;
    }
    pass->received = DecodeUnderSnapshot(pass, raw, got, &snap, &keyIndex);
    if (pass->received == QLX_RECV_NOT_DECODED && !firstOfPass && TakeKeySnapshot(&snap))
        pass->received = DecodeUnderSnapshot(pass, raw, got, &snap, &keyIndex);
    if (pass->received == QLX_RECV_NOT_DECODED) ReportInvalidPacket(pass);
    if (pass->received <= 0) return false;
    /* A peer that addressed this library under a device entry's key is
       answered under that key. */
    const QLX_KeyRing *ring = &snap.ring;
    const uint8_t *key = (keyIndex > 0 && keyIndex < ring->count) ? ring->raw[keyIndex] : _QLX_gAES128Key;
    memcpy(pass->key, key, sizeof pass->key);
    pass->fromLanSocket = 0;
    return true;
}

/* Reads one datagram of the LAN-search socket under the own key alone: only
   a searcher of this library's own network may find it. Returns false when
   there is nothing to handle. */
static bool ReadLanSocket(RxPass *pass)
{
    if (_QLX_gSkt_LanSearch < 0) return false;
    pass->received = _QLX_Proto_Packet_Recv(_QLX_gSkt_LanSearch, 0, g__QLX_PE_Table, _QLX_gAES128Key, &pass->type,
                                            pass->payload, sizeof pass->payload, &pass->from, &pass->port);
    if (pass->received < 0) return false;
    memcpy(pass->key, _QLX_gAES128Key, sizeof pass->key);
    pass->fromLanSocket = 1;
    return true;
}

/* One hold of the lock handles the datagrams read together and, when asked,
   runs the tick after them; what they send is held back and leaves once the
   lock is free, and only then are the waiters that the datagrams concern
   woken: a waiter woken first would answer before the reply it waits for has
   left. */
static void HandleUnderLock(const RxPass *passes, int count, bool withTick)
{
    static_assert(sizeof(QLX_Outbox) + sizeof(QLX_WakeList) < 65536, "the outbox lives on the engine's stack");
    QLX_Outbox box;
    QLX_WakeList wake;

    QLX_Lock();
    QLX_OutboxOpen(&box);
    for (int i = 0; i < count; i++) {
        const RxPass *pass = &passes[i];
        QLX_RxMsg m;
        m.p = pass->payload;
        m.len = (uint16_t)pass->received;
        m.from = pass->from;
        m.port = pass->port;
        m.now = _QLX_GetTimeCount();
        m.key = pass->key;
        m.fromLanSocket = pass->fromLanSocket;
        m.type = pass->type;
        m.holdable = 1;
        QLX_Dispatch(pass->type, &m);
    }
    QLX_ReleaseDueHeld();
    if (withTick) QLX_TickLocked();
    QLX_CollectWakeups(&wake);
    QLX_OutboxClose();
    QLX_Unlock();
    QLX_OutboxSend(&box);
    QLX_WakeCollected(&wake);
}

extern "C" void Recv_QLXMessage(void)
{
    (void)QLX_ReceivePass(false);
}

/* Engine thread only. The sockets are waited on and read without the lock;
   the lock is held only while the datagrams read are handled. What waits on
   the sockets is read together, up to RX_BATCH datagrams and RX_READS reads
   a pass (so a flood of datagrams that are not ours cannot hold the pass),
   and handled in one hold of the lock: under load the engine then wakes,
   locks and sends once for several datagrams. */
enum { RX_BATCH = 8, RX_READS = 16 };

int QLX_ReceivePass(bool withTick)
{
    int32_t skts[2];
    uint16_t count = 0;
    /* Static, some 11 KB kept off the engine's stack; engine thread only. */
    static RxPass batch[RX_BATCH];
    int n = 0, reads = 0;

    /* A count held back is printed even when no further invalid datagram
       comes; the clock is read only when there is one. */
    if (sInvalidHidden != 0) ReportHiddenInvalidPackets(_QLX_GetTimeCount());
    /* A failed re-creation left no main socket to wait on: pause as long as
       a wait would have lasted, then try the re-creation again. */
    if (_QLX_gSkt < 0) {
        _QLX_mSecSleep(RECV_WAIT_MS);
        QLX_IdlePass();
        return 0;
    }
    skts[count++] = _QLX_gSkt;
    if (_QLX_gSkt_LanSearch >= 0) skts[count++] = _QLX_gSkt_LanSearch;
    /* Datagrams that calls handed over leave when due; the wait is cut to
       the next one, and such a short wait is no idle pass. */
    uint32_t waitMs = QLX_HeldWaitMs(QLX_SendDueHandedOver(RECV_WAIT_MS));
    if (_QLX_Socket_Select(skts, count, waitMs) == 0) {
        if (waitMs == RECV_WAIT_MS) QLX_IdlePass();
        return 0;
    }
    /* A failed wait is treated like a readable socket: the reads below find
       nothing. The main socket is read first, then the LAN-search one. */
    for (; n < RX_BATCH && reads < RX_READS; reads++) {
        if (ReadMainSocket(&batch[n], reads == 0)) n++;
        else if (batch[n].received >= QLX_RECV_NOTHING) break; /* nothing more waiting */
    }
    for (; n < RX_BATCH && reads < RX_READS; reads++) {
        if (!ReadLanSocket(&batch[n])) break;
        n++;
    }
    if (n == 0) return 0;
    if (QLX_gDecodedHook != nullptr) QLX_gDecodedHook();
    HandleUnderLock(batch, n, withTick);
    return withTick ? 1 : 0;
}
