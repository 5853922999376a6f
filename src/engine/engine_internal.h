/* Engine: the engine thread and its scheduler tick, the receive dispatcher,
   the handlers of server replies and the device's server state machines.
   Everything here is called with the lock held (QLX_REQUIRES_LOCK) unless said
   otherwise. */
#ifndef QLX_ENGINE_INTERNAL_H
#define QLX_ENGINE_INTERNAL_H

#include "../wire/wire_internal.h"

#include <atomic>
#include <stdint.h>

enum { QLX_GPSLIST_MAX = 56, QLX_APS_MAX = 3 };

/* The exchange a held datagram was held for: a handle-table entry and the
   generation it had then (the table's owner bumps it whenever the entry is
   allocated, freed or closed), or entry QLX_HELD_FOR_NONE. The engine only
   keeps it; the handler that held the datagram compares it. */
enum : int32_t { QLX_HELD_FOR_NONE = -1 };
struct QLX_HeldOwner {
    int32_t entry = QLX_HELD_FOR_NONE;
    uint32_t gen = 0;
};

/* One received message as the dispatcher hands it to a handler. The payload
   buffer is the pass's own, 1400 bytes, zero past len. */
struct QLX_RxMsg {
    const uint8_t *p;
    uint16_t len;
    st_IPa from;
    uint16_t port;
    uint32_t now;       /* engine seconds, read once the lock was taken */
    const uint8_t *key; /* the 16-byte key under which the packet decoded */
    int fromLanSocket;  /* 1 when it arrived on the LAN-search socket */
    uint8_t type = 0;   /* the message type it was dispatched under */
    /* 1 when a handler may hold it back for a moment (see QLX_HoldDatagram);
       0 for a message that is not from the network, or is held no longer. */
    uint8_t holdable = 0;
    uint8_t wasHeld = 0;    /* handled again after being held */
    uint32_t heldSince = 0; /* then: the tick of its arrival */
    uint32_t heldOrder = 0; /* then: its place in the order of arrival */
    QLX_HeldOwner heldFor;  /* then: the exchange it was held for */
};
typedef void (*QLX_Handler)(const QLX_RxMsg *m);

/* What the engine adds to a catalogue row of a type the library reads:
   whether the type is a sign that a server is reachable, its handler, and,
   for an answer to a request of this library to a server, the test that it
   came from a server asked while the request is open. The length rule is the
   catalogue's (wire). */
typedef bool (*QLX_AskedTest)(const QLX_RxMsg *m);
struct QLX_DispatchRow {
    uint8_t type;
    uint8_t serverContact;
    QLX_Handler handler;
    QLX_AskedTest asked;
};

extern "C" {

/* --- engine thread and scheduler --- */
extern uint32_t gTime_now QLX_GUARDED_BY_LOCK;

/* --- server state (guarded by the global lock) --- */
/* The server-list request: HELD once a GPS list came, which lets the relay
   choice run. */
extern uint8_t gState_GPSUpdate QLX_GUARDED_BY_LOCK;
enum : uint8_t { GPS_IDLE = 0, GPS_REQUEST = 1, GPS_WAITING = 2, GPS_HELD = 3 };
/* The relay choice: probing the list, WAITING for probe answers, REPORTing
   the chosen set, then WATCHing it; past WAITING a set is held, which lets
   the keep-alive run. */
extern uint8_t gState_APSSelect QLX_GUARDED_BY_LOCK;
enum : uint8_t { SEL_IDLE = 0, SEL_PROBE = 1, SEL_WAITING = 2, SEL_REPORT = 3, SEL_WATCH = 4 };
/* The keep-alive cycle of the held set: OVER between cycles, START when one
   is due, WAITING for the answers, PAUSE until the next. */
extern uint8_t gState_APSAlive QLX_GUARDED_BY_LOCK;
enum : uint8_t { ALIVE_OVER = 0, ALIVE_START = 1, ALIVE_WAITING = 2, ALIVE_PAUSE = 3 };
extern uint8_t gState_APSAliveCounter QLX_GUARDED_BY_LOCK;
extern uint32_t gState_APSUpdateTime QLX_GUARDED_BY_LOCK;
extern uint8_t gState_APSUpdateCounter QLX_GUARDED_BY_LOCK;
extern uint32_t gTime_SM_GPSUpdate QLX_GUARDED_BY_LOCK;
extern uint32_t gTime_SM_APSSelect QLX_GUARDED_BY_LOCK;
extern uint32_t gTime_SM_APSAlive QLX_GUARDED_BY_LOCK;
extern uint32_t gTime_DoLastUpdate QLX_GUARDED_BY_LOCK;
extern int8_t gAPSSelectFailureCounter QLX_GUARDED_BY_LOCK;
extern uint32_t gAPS_AliveAckCounter QLX_GUARDED_BY_LOCK;
extern uint32_t gAPSList_Number QLX_GUARDED_BY_LOCK;
extern uint8_t gGPSListResult QLX_GUARDED_BY_LOCK;
extern uint32_t gGPSListR_Number QLX_GUARDED_BY_LOCK;
extern uint32_t gGPSList_Number QLX_GUARDED_BY_LOCK;
extern uint32_t gGPSList_MaxNo QLX_GUARDED_BY_LOCK;
extern st_ServerEntry gpGPSList[QLX_GPSLIST_MAX] QLX_GUARDED_BY_LOCK;
extern st_ServerEntry gpGPSListR[QLX_GPSLIST_MAX] QLX_GUARDED_BY_LOCK;
extern st_ServerEntry gpAPSList[QLX_APS_MAX] QLX_GUARDED_BY_LOCK;
extern uint8_t gFlagConfirmed_APSAlive[QLX_APS_MAX] QLX_GUARDED_BY_LOCK;
extern uint8_t gFlagConfirmed_APSUpdate[3] QLX_GUARDED_BY_LOCK;
extern uint8_t gFlagResetSocket;
extern int32_t gFalgSocketResetCounter;

/* The engine thread's body: receive pass and tick until told to stop.
   Runs without the lock except inside the pass and the tick. */
QLX_EXCLUDES_LOCK void Thread_Engine(void);
/* One receive pass. Takes the lock itself; engine thread only. */
QLX_EXCLUDES_LOCK void Recv_QLXMessage(void);
/* State machines, called by RunQLX_SM. */
QLX_REQUIRES_LOCK void RunSM_GPS_Update(void);
QLX_REQUIRES_LOCK void RunSM_APS_Select(void);
QLX_REQUIRES_LOCK void RunSM_APS_Alive(void);

} /* extern "C" */

/* The receive pass of the engine thread: as Recv_QLXMessage, and when
   withTick is set the tick runs in the same hold of the lock as the
   datagram's handling. 1 when the tick ran, so the loop need not run it. */
int QLX_ReceivePass(bool withTick);
/* RunQLX_SM takes the lock for it. The scheduler tick's work. */
QLX_REQUIRES_LOCK void QLX_TickLocked(void);

/* --- datagrams held back for a moment (held.cpp) --- */
/* How long at most, and how many at once. One cycle of a call's loop: long
   enough for the call that takes the datagram to start, short against every
   repeat of its sender. */
enum : uint32_t { QLX_HOLD_MS = 10, QLX_HELD_SLOTS = 8 };
/* The hold time in use: QLX_HOLD_MS; tests lengthen it so that no hold ends
   while they look. */
extern std::atomic<uint32_t> QLX_gHoldMs;
/* Called by a handler that would refuse m only because the call that takes it
   has not started yet. Keeps a copy, bound to the exchange owner, to be
   handled again (with m->heldFor = owner); false when m may not be held (not
   from the network, its time is over, or no slot is free), and the handler
   answers it now. */
QLX_REQUIRES_LOCK bool QLX_HoldDatagram(const QLX_RxMsg *m, QLX_HeldOwner owner);
/* Called by a call that may take held datagrams of the type held for the entry
   (QLX_HELD_FOR_NONE: for any entry or none): each is handled again in order
   of arrival, and may be held once more for what remains of its time. */
QLX_REQUIRES_LOCK void QLX_ReleaseHeld(uint8_t type, int32_t entry);
/* The datagrams whose time is over are handled again for good. */
QLX_REQUIRES_LOCK void QLX_ReleaseDueHeld(void);
/* Without the lock: how long, at most waitMs, until a held datagram's time
   is over. */
QLX_EXCLUDES_LOCK uint32_t QLX_HeldWaitMs(uint32_t waitMs);
/* Forgets every held datagram. */
QLX_REQUIRES_LOCK void QLX_ClearHeld(void);

/* --- requests to servers whose answers are awaited ---
   Every request to a server notes where it went, address and port. A reply
   is taken only from a noted endpoint whose request is still open, and the
   dispatcher drops every other reply before it changes anything, the time
   of the last server contact included: from anywhere else, even under the
   network key, it is a forgery. An answer closes its request, so each
   request is answered once. */
struct QLX_Asked {
    st_IPa addr;
    uint16_t port;
    uint8_t open;
};
/* Hello goes to the three configured servers (Initialize, NetworkDetect) and
   to up to three relays of the set (NetworkDetect): slots 0-2 and 3-5. */
enum { QLX_HELLO_ASKED = 6, QLX_HELLO_RELAY_SLOT = 3 };
extern "C" {
extern QLX_Asked gAsked_Hello[QLX_HELLO_ASKED];
/* GPSList, per configured server; open from its request until its answer or
   the next request cycle. */
extern QLX_Asked gAsked_GPSList[3];
/* The selection's probes, one per entry probed; taken only while the probe
   wait runs. */
extern QLX_Asked gAsked_Probe[QLX_GPSLIST_MAX];
/* APSUpdate, per configured server; open while its report is unconfirmed. */
extern QLX_Asked gAsked_APSUpdate[3];
}

/* True when a message came from addr and port. */
static inline bool QLX_FromEndpoint(const QLX_RxMsg *m, const st_IPa *addr, uint16_t port)
{
    return _QLX_IPa_IsTheSame(addr, &m->from) && port == m->port;
}

/* Notes a request to addr:port; an empty address is nobody, whose answer
   cannot come, and is not noted. */
QLX_REQUIRES_LOCK void QLX_AskedOpen(QLX_Asked *a, const st_IPa *addr, uint16_t port);
/* The first open request of list[0..n-1] that went to the sender of m, or
   -1. */
QLX_REQUIRES_LOCK int QLX_AskedFind(const QLX_Asked *list, int n, const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void QLX_AskedCloseAll(QLX_Asked *list, int n);
/* Forgets every open request to a server: a new start asks anew. */
QLX_REQUIRES_LOCK void QLX_ForgetAsked(void);
/* The entry of the APS set whose endpoint sent m, among the first
   gAPSList_Number entries that still name a server, or -1. */
QLX_REQUIRES_LOCK int QLX_APSSlotOf(const QLX_RxMsg *m);

/* Called by the dispatcher before anything else: true when a reply of that
   type came from a server asked for it while the request is open. */
QLX_REQUIRES_LOCK bool QLX_HelloAckAsked(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK bool QLX_GPSListAckAsked(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK bool QLX_AlivAckAsked(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK bool QLX_AlivAckDoAsked(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK bool QLX_APSUpdateAckAsked(const QLX_RxMsg *m);

/* The identifier list of the APS set, as every report carries it. */
QLX_REQUIRES_LOCK void QLX_APSIdList(uint32_t ids[3]);

/* Handlers of server replies (length rule already checked). */
QLX_REQUIRES_LOCK void Handle_Hello_Ack(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_GPSList_Ack(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_Aliv_Ack(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_Aliv_Ack_Do(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_APSUpdate_Ack(const QLX_RxMsg *m);

/* The types whose handlers are the engine's own: the servers' answers to its
   requests. The receive pass finds the rest in the table the layer on top
   hands over (QLX_EngineConnect). */
inline constexpr QLX_DispatchRow kQLX_EngineDispatch[] = {
    {MSG_HELLO_ACK, 1, Handle_Hello_Ack, QLX_HelloAckAsked},
    {MSG_GPSLIST_ACK, 1, Handle_GPSList_Ack, QLX_GPSListAckAsked},
    {MSG_ALIV_ACK, 1, Handle_Aliv_Ack, QLX_AlivAckAsked},
    {MSG_ALIV_ACK_DO, 1, Handle_Aliv_Ack_Do, QLX_AlivAckDoAsked},
    {MSG_APSUPDATE_ACK, 1, Handle_APSUpdate_Ack, QLX_APSUpdateAckAsked},
};

/* Dispatches one decoded message by type under the lock: applies the type's
   length rule, records server contact where the type is one, calls the
   handler. Unknown types and broken lengths are dropped. Exposed for tests. */
QLX_REQUIRES_LOCK void QLX_Dispatch(uint8_t type, const QLX_RxMsg *m);
/* The rest of the dispatch table names handlers of the layers above the
   engine, and whether the main socket may be made again depends on their
   handle tables: the layer on top hands both over (QLX_ConnectEngine) before
   the engine runs. Until then a message of a type not in kQLX_EngineDispatch
   is dropped and no handle counts as in use. The table is kept, not copied.
   Takes the lock itself. */
QLX_EXCLUDES_LOCK void QLX_EngineConnect(const QLX_DispatchRow *rows, int count, bool (*anyHandleInUse)(void));
/* The idle part of a receive pass: carries out a pending re-creation of the
   main socket. Takes the lock itself; engine thread only. Exposed for tests. */
QLX_EXCLUDES_LOCK void QLX_IdlePass(void);
/* Tests only: when set, the engine thread calls it before it claims its
   start, so that a test can hold the start back. Null in normal use. */
extern void (*QLX_gEngineStartHook)(void);
/* Tests only: when set, a receive pass calls it between decoding a datagram
   and handling it, without the lock, so that a test can act in between.
   Null in normal use. */
extern void (*QLX_gDecodedHook)(void);

#endif
