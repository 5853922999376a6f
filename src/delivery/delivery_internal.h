/* Message delivery: the handle tables, the client send and receive, the
   device receive and reply, the local-network search, duplicate suppression
   and handle closing. */
#ifndef QLX_DELIVERY_INTERNAL_H
#define QLX_DELIVERY_INTERNAL_H

#include "../engine/engine_internal.h"

#include <stdint.h>

/* Relay-slot masks: bit i is slot i; 7 is all three (and the local path). */
enum : uint8_t { QLX_ALL_SLOTS = 7 };

/* bInUse of a handle-table entry. A closing entry still belongs to the close
   that waits for the call it broke, but is no longer a handle: no new call
   takes it, no search finds it, and no allocation hands it out. */
enum : uint8_t { QLX_ENTRY_FREE = 0, QLX_ENTRY_IN_USE = 1, QLX_ENTRY_CLOSING = 2 };

/* Kept by a device: one per client that sent it a command. */
struct st_ClientInfo {
    uint8_t LastCmdData[1400];
    st_ServerEntry Relay[3];
    st_IPa ClientLocalAddr[3];
    st_IPa LanAddr;
    uint32_t UCID[2];
    uint32_t TimeLastCmd;
    uint32_t CmdTimeStamp;
    uint32_t CmdIndex;
    uint32_t RespIndex;
    uint32_t TimeCmdData;
    /* Which take the last command taken was (a number unique in the
       process, 0 for none), and which of them a Recv last handed to the
       application: a response is kept as the answer to a command only when
       the application answers the last one taken. */
    uint32_t CmdSerial;
    uint32_t HandedSerial;
    uint16_t LastCmdSize;
    uint16_t ClientLocalPort[3];
    uint16_t LanPort;
    uint8_t SendCount;
    uint8_t RespAckP_OK;
    uint8_t RespAckP_Fail;
    uint8_t RespAckC_OK;
    uint8_t RespAckC_NotRecv;
    uint8_t NextRelaySlot;
    uint8_t bSending;
    uint8_t bSendBreak;
    uint8_t bPeerClosed;
    uint8_t bInUse;
};

/* Kept by a client: one per target device. */
struct st_DeviceInfo {
    uint8_t LastRespData[1400];
    uint8_t RespBuf[1400];
    st_ServerEntry APS[3];
    st_IPa Server[3];
    st_IPa LanAddr;
    st_DID DID;
    uint8_t Key[16];
    uint32_t APSIdSnapshot[3];
    uint32_t TimeNextAPSList;
    uint32_t RespTimeStamp;
    uint32_t CmdIndex;
    uint32_t RespIndex;
    uint32_t TimeRespData;
    uint16_t LastRespSize;
    uint16_t RespSize;
    uint16_t LanPort;
    uint16_t APSListRank;
    /* Bit i: the relay-list request went to Server[i] and its answer is
       awaited. */
    uint8_t APSListAsked;
    uint8_t SendCount;
    uint8_t CmdAckP_OK;
    uint8_t CmdAckP_Fail;
    uint8_t CmdAckD_OK;
    uint8_t CmdAckD_NotRecv;
    uint8_t PollAck;
    /* 1 once the device has taken a send on the entry and no response has
       been taken since: a response then answers that send, even one whose
       bytes equal the last response's. */
    uint8_t bSendSinceResp;
    uint8_t NoDevice;
    uint8_t APSCount;
    uint8_t bNewAPSList;
    uint8_t bSending;
    uint8_t RecvState; /* RECV_IDLE ... RECV_SEEN */
    uint8_t APSListError;
    uint8_t bSendBreak;
    uint8_t bRecvBreak;
    uint8_t bPeerClosed;
    uint8_t bOffline;
    uint8_t bInUse;
};

/* RecvState of a device entry: IDLE, no receive runs; WAITING for a
   response; STORED, one was taken and waits to be returned; SEEN, the
   receive has it and ends. */
enum : uint8_t { RECV_IDLE = 0, RECV_WAITING = 1, RECV_STORED = 2, RECV_SEEN = 3 };
/* Data equal to the last taken under a new index within this many seconds
   is a copy of it. */
enum : uint32_t { QLX_SAME_DATA_WINDOW_SEC = 60 };

/* The remembered last (time stamp, index) of peers whose handle was closed,
   so that a late copy of a peer's last message is still recognised as a
   repeat: one fixed table for the clients' commands (keyed by UCID) and one
   for the devices' responses (keyed by DID). An entry is kept at least
   QLX_LASTINDEX_KEEP_SEC after it was written. A full table makes room by
   dropping its oldest entry, so no number of closed peers grows memory or
   slows a lookup. */
enum : uint32_t {
    QLX_LASTINDEX_KEEP_SEC = 600,
    QLX_LASTINDEX_ENTRIES = 4096, /* per table; below 0xFFFF, links are u16 */
    QLX_LASTINDEX_BUCKETS = 8192, /* a power of two */
};
static_assert(QLX_LASTINDEX_ENTRIES < 0xFFFFu, "entry links are 16 bits, 0 for none");
static_assert((QLX_LASTINDEX_BUCKETS & (QLX_LASTINDEX_BUCKETS - 1)) == 0, "bucket count is a power of two");

/* The bookkeeping of one table, entries named by number. Every link holds
   an entry number plus one, 0 for none, so that the all-zero table at load
   is an empty one. */
struct st_LastIndexLinks {
    uint16_t bucket[QLX_LASTINDEX_BUCKETS]; /* first entry of each hash bucket */
    uint16_t chain[QLX_LASTINDEX_ENTRIES];  /* next entry of the same bucket, or of the free list */
    uint16_t home[QLX_LASTINDEX_ENTRIES];   /* the bucket of each entry in use */
    uint16_t older[QLX_LASTINDEX_ENTRIES];  /* age order: the entry written just before */
    uint16_t newer[QLX_LASTINDEX_ENTRIES];  /* and just after */
    uint16_t oldest;
    uint16_t newest;
    uint16_t freeList; /* entries given back, linked through chain */
    uint16_t fresh;    /* entries never used yet are those from this one on */
    uint16_t count;    /* entries in use */
    uint32_t seed;     /* of the hash, drawn when the table is empty */
};

/* Remembered last command of a client whose handle was closed. */
struct st_LastCmdIndexList {
    uint32_t UCID[2];
    uint32_t StoredTime;
    uint32_t TimeStamp;
    uint32_t Index;
};
/* Remembered last response of a device whose handle was closed. */
struct st_LastRespIndexList {
    st_DID DID;
    uint32_t StoredTime;
    uint32_t TimeStamp;
    uint32_t Index;
};
struct st_LastCmdIndexTable {
    st_LastIndexLinks links;
    st_LastCmdIndexList entry[QLX_LASTINDEX_ENTRIES];
};
struct st_LastRespIndexTable {
    st_LastIndexLinks links;
    st_LastRespIndexList entry[QLX_LASTINDEX_ENTRIES];
};

enum : uint32_t { QLX_LAN_UCID_MARK = 0xFF000000u };
static inline bool QLX_IsLanUCID(const uint32_t ucid[2])
{
    return (ucid[0] & 0xFF000000u) == QLX_LAN_UCID_MARK;
}

extern "C" {

/* All guarded by the global lock. */
extern st_ClientInfo gClientInfo[CH] QLX_GUARDED_BY_LOCK;
extern st_DeviceInfo gDeviceInfo[DH] QLX_GUARDED_BY_LOCK;
extern int32_t gLastClientInfoIndex QLX_GUARDED_BY_LOCK;
extern int32_t gLastDeviceInfoIndex QLX_GUARDED_BY_LOCK;
/* The one-command mailbox between the Command handler and QLX_ZEPA_Recv. */
extern int32_t gClientInfoIndex QLX_GUARDED_BY_LOCK;
/* The mailbox's state, in the values of RecvState (no SEEN): IDLE, no
   receive; WAITING, a receive waits; STORED, a command is held for it. */
extern uint8_t gFlagRecv QLX_GUARDED_BY_LOCK;
extern uint8_t gFlagRecvBreak QLX_GUARDED_BY_LOCK;
extern uint8_t gRecvCmdBuf[1400] QLX_GUARDED_BY_LOCK;
extern uint16_t gRecvCmdSize QLX_GUARDED_BY_LOCK;
extern int32_t gRecvOption QLX_GUARDED_BY_LOCK;
/* 1 when the stored command's client entry was allocated for it. */
extern uint8_t gRecvCmdNewClient QLX_GUARDED_BY_LOCK;
/* When a Recv last handed a command over (a tick, valid once set): a command
   arriving shortly after, while the application is answering the last one,
   is held back for its next Recv rather than refused. */
extern uint32_t gRecvHandedTick QLX_GUARDED_BY_LOCK;
extern uint8_t gRecvHanded QLX_GUARDED_BY_LOCK;
/* The same for each device entry: when its last send was taken by the
   device; a response arriving before the client's receive starts is held
   back for it. */
extern uint32_t gSendTakenTick[DH];
extern uint8_t gSendTaken[DH];
/* The generation of each device entry: bumped whenever the entry is
   allocated, freed or closed, so that a response held back for the receive
   of one exchange on the entry is told from a later use of it. (A held
   command needs none: it opens an exchange rather than answering one, and is
   looked up afresh by its client's UCID when it is handled again, so it
   never reaches another client's entry; a client whose handle was closed
   meanwhile gets a new one, as its next repeat would.) */
extern uint32_t gDeviceInfoGen[DH];
/* The receive on a device entry as it is now. */
QLX_REQUIRES_LOCK static inline QLX_HeldOwner QLX_DeviceOwner(int32_t idx)
{
    QLX_HeldOwner o;
    o.entry = idx;
    o.gen = gDeviceInfoGen[idx];
    return o;
}
/* True when m was held back for the receive on a device entry that has been
   freed, closed or allocated again since: m belongs to no exchange that runs
   now. */
QLX_REQUIRES_LOCK static inline bool QLX_HeldForEndedExchange(const QLX_RxMsg *m)
{
    return m->wasHeld != 0 && m->heldFor.entry != QLX_HELD_FOR_NONE &&
           gDeviceInfoGen[m->heldFor.entry] != m->heldFor.gen;
}
/* True within the hold time of a moment recorded by one of the pairs above. */
QLX_REQUIRES_LOCK static inline bool QLX_RecentlyAt(uint8_t set, uint32_t tick)
{
    return set != 0 && QLX_TickElapsed(_QLX_GetTickCount(), tick) < QLX_gHoldMs.load();
}
/* The index series of commands and responses. The one that reaches
   QLX_INDEX_WRAP starts again from 1 under a new time stamp. */
extern int32_t gCmdIndex QLX_GUARDED_BY_LOCK;
extern int32_t gRespIndex QLX_GUARDED_BY_LOCK;
enum : int32_t { QLX_INDEX_WRAP = 0x7FFFFFFF };
/* The two tables of remembered indexes. */
extern st_LastCmdIndexTable gLastCmdIndexTable;
extern st_LastRespIndexTable gLastRespIndexTable;
/* Exported names kept for what links against them: the remembered indexes
   were once lists hanging from these. Always null now. */
extern st_LastCmdIndexList *gLastCmdInexListHead;
extern st_LastRespIndexList *gLastRespInexListHead;
extern uint32_t gUCID[2];
extern uint32_t gUCID_Lan[2];
/* Per device entry: the local-network search of a send on it. IDLE: no
   send searches; OPEN: the send searches and the first answer is taken;
   ANSWERED: the send's search was answered, and later answers are not
   taken until the next send. */
extern uint8_t gLanSearchRunning[DH];
enum : uint8_t { QLX_LAN_SEARCH_IDLE = 0, QLX_LAN_SEARCH_OPEN = 1, QLX_LAN_SEARCH_ANSWERED = 2 };

/* --- handle tables --- */
QLX_REQUIRES_LOCK int UCIDisTheSame(const uint32_t a[2], const uint32_t b[2]);
QLX_REQUIRES_LOCK int DIDisTheSame(const st_DID *a, const st_DID *b);
QLX_REQUIRES_LOCK int32_t SearchClientInfoByUCID(const uint32_t ucid[2]);
QLX_REQUIRES_LOCK int32_t AllocateClientInfo(void);
QLX_REQUIRES_LOCK void FreeClientInfo(int32_t index);
QLX_REQUIRES_LOCK int32_t SearchDeviceInfoByDID(const st_DID *did);
QLX_REQUIRES_LOCK int32_t AllocateDeviceInfo(void);
QLX_REQUIRES_LOCK void FreeDeviceInfo(int32_t index);

/* --- duplicate suppression --- A store writes the entry of the handle's peer,
   a new one or its own in place; a get gives the remembered pair (0) or -1
   with the outputs untouched, whatever the entry's age. */
QLX_REQUIRES_LOCK void __QLX_API_StoreLastCmdIndex(int32_t clientIndex);
QLX_REQUIRES_LOCK int32_t __QLX_API_GetLastCmdIndex(const uint32_t ucid[2], uint32_t *timeStamp, uint32_t *index);
QLX_REQUIRES_LOCK void __QLX_API_StoreLastRespIndex(int32_t deviceIndex);
QLX_REQUIRES_LOCK int32_t __QLX_API_GetLastRespIndex(const st_DID *did, uint32_t *timeStamp, uint32_t *index);
/* Empties both tables; runs only while the engine thread is not running. */
void FreeAll(void);

/* --- sending routines --- */
QLX_REQUIRES_LOCK void __QLX_API_SendCommandLan(int32_t deviceIndex, const uint8_t *data, uint16_t size);
QLX_REQUIRES_LOCK void __QLX_API_SendCommandToPS(int32_t deviceIndex, int32_t slot, const uint8_t *data, uint16_t size);
QLX_REQUIRES_LOCK void __QLX_API_SendResponseLan(int32_t clientIndex, const uint8_t *data, uint16_t size);
QLX_REQUIRES_LOCK void __QLX_API_SendResponseToPS(int32_t clientIndex, int32_t slot, const uint8_t *data,
                                                  uint16_t size);

} /* extern "C" */

/* A message (time stamp, index) is a late copy of the series remembered for
   its peer (remembered time stamp and index): the same series, index not
   above. A peer that starts again under another time stamp, also an earlier
   one (a restart with its clock behind), starts a new series, whose messages
   are new whatever their index. */
static inline bool QLX_IsRememberedCopy(uint32_t timeStamp, uint32_t index, uint32_t lastStamp, uint32_t lastIndex)
{
    return timeStamp == lastStamp && index <= lastIndex;
}

/* The slot a one-slot relay repeat goes to: slot sendCount mod 3, or the
   next one after it that holds a relay, counting the empty slots passed
   into sendCount, so that a repeat is never spent on a slot without a relay
   (no path). With three relays it is always slot sendCount mod 3. -1 when
   no slot holds one. */
static inline int QLX_RepeatSlot(const st_ServerEntry slots[3], uint8_t *sendCount)
{
    for (int i = 0; i < 3; i++) {
        int slot = *sendCount % 3;
        if (slots[slot].Port != 0) return slot;
        *sendCount = (uint8_t)(*sendCount + 1);
    }
    return -1;
}

/* The wait test made of an end test (a function or lambda that reads state
   only): the engine calls it, under the lock, through the plain function
   pointer, which carries no annotation, so it is annotated here. */
template <class EndTest> QLX_REQUIRES_LOCK static inline int QLX_EndTestHolds(const void *ctx)
{
    return (*static_cast<const EndTest *>(ctx))() ? 1 : 0;
}

/* The waits release the lock. The rest of one waiting cycle. The loop wakes
   whenever the engine has handled a datagram and then asks ended(); if that is
   false it waits on until the cycle's deadline (QLX_MonotonicMs), so no
   datagram goes out early and no cycle is counted early. Returns true when
   ended() became true before the deadline. */
template <class EndTest> QLX_REQUIRES_LOCK static inline bool QLX_WaitRestOfCycle(uint64_t deadlineMs, EndTest ended)
{
    /* The engine runs the same test after each datagram it handles, and
       wakes this thread only when it holds: ended() must change nothing. */
    QLX_WaitTest test = QLX_EndTestHolds<EndTest>;
    for (;;) {
        if (QLX_MonotonicMs() >= deadlineMs) return false;
        QLX_WaitUntil(deadlineMs, test, &ended);
        if (ended()) return true;
    }
}

/* Closes the outbox that a cycle's work filled and sends what it holds with
   the lock released, so that no datagram, broadcast or gap between two of them
   is made under the lock; the caller tests its end condition again
   afterwards. */
QLX_REQUIRES_LOCK static inline void QLX_FlushOutbox(QLX_Outbox *box)
{
    QLX_OutboxClose();
    if (box->count == 0) return;
    QLX_Unlock();
    QLX_OutboxSend(box);
    QLX_Lock();
}

/* The same for a call whose answer may come while its datagrams are still
   spaced out: once ended() holds, the rest leave from the engine on the same
   schedule, and the call goes on at once. ended() must change nothing. */
template <class EndTest> QLX_REQUIRES_LOCK static inline void QLX_FlushOutboxUntil(QLX_Outbox *box, EndTest ended)
{
    QLX_OutboxClose();
    if (box->count == 0) return;
    QLX_WaitTest test = QLX_EndTestHolds<EndTest>;
    QLX_Unlock();
    QLX_OutboxSendUntil(box, test, &ended);
    QLX_Lock();
}
/* Length of one waiting cycle in milliseconds (a 10 ms sleep runs 1% long). */
enum { QLX_CYCLE_MS = 10 };
/* A wait with nothing due until something wakes it (a Recv without limit, a
   close waiting for a call on its handle) still looks at its state once a
   minute. Everything that ends such a wait wakes the waiters at once; this
   only bounds how long a wake-up that went missing could keep it. */
enum { QLX_UNSIGNALLED_WAIT_MS = 60000 };

/* The wait releases the lock. The time stamp of commands and responses.
   QLX_RestartTimeStamp after an index wrap asks the servers for their time
   again; QLX_EnsureTimeStamp waits up to `waits` times 100 ms for it (0: as
   the first seconds after Initialize call for), else takes the wall clock. */
QLX_REQUIRES_LOCK void QLX_RestartTimeStamp(void);
QLX_REQUIRES_LOCK void QLX_EnsureTimeStamp(uint32_t waits);
/* The lock is released only while the Hellos go out and while waiting. The
   time stamp of a message just given the next index of its series (gCmdIndex
   or gRespIndex): the series starts again from 1, and the message's own index
   (*index) with it, under a new time stamp before it would overflow, so a peer
   never sees the index fall within one series; the new time stamp is waited
   for up to wrapWaits times 100 ms. Otherwise as QLX_EnsureTimeStamp(0). */
QLX_REQUIRES_LOCK void QLX_EnsureSeriesTimeStamp(int32_t *series, uint32_t *index, uint32_t wrapWaits);

/* Closes one handle as QLX_ZEPA_CloseHandle does, without the initialised
   test; DeInitialize uses it. Takes the lock itself. */
QLX_EXCLUDES_LOCK int32_t QLX_CloseHandleUnchecked(int32_t handle);
/* The same; the lock is released only while the close waits for a call running
   on the handle. */
QLX_REQUIRES_LOCK int32_t QLX_CloseHandleLocked(int32_t handle);
/* Drops a command waiting in the Recv mailbox for this client entry, whose
   handle is being closed. */
QLX_REQUIRES_LOCK void QLX_DropStoredCommandOf(int32_t clientIndex);

/* --- the client's send and receive: the relay-list request both make, and
   the steps of their waiting loops (exposed so that tests can drive the loops
   cycle by cycle) --- */

/* True when a new relay list may be asked for at engine second t: not before
   TimeNextAPSList, and only when a relay has refused since, no list is held,
   or the list is more than an hour old. */
QLX_REQUIRES_LOCK int QLX_APSListRequestDue(const st_DeviceInfo *e, uint32_t t);

/* Asks the target's three servers for the device's relays, under the target's
   key; pauseMs after each request (the send paces them by 1 ms, the receive
   not at all). */
QLX_REQUIRES_LOCK void QLX_RequestAPSList(st_DeviceInfo *e, uint32_t t, uint32_t pauseMs);
/* Called by the dispatcher. True when a relay list came from a server that the
   entry's request went to, while a send or a receive of that entry waits for
   it. */
QLX_REQUIRES_LOCK bool QLX_APSListAckAsked(const QLX_RxMsg *m);

/* State of one running send, kept by the calling thread. */
struct QLX_SendLoop {
    int32_t idx;
    const uint8_t *data;
    uint16_t size;
    uint32_t option;
    int32_t cyclesLeft;
    uint32_t start;          /* engine second of the last relay-list request */
    uint32_t cyclesWithList; /* cycles in which a relay list was known */
};
/* The work of one send cycle at engine second t; its end test; the outcome
   once it ended (a device handle or a negative code). */
QLX_REQUIRES_LOCK void QLX_SendCycleWork(QLX_SendLoop *s, uint32_t t);
QLX_REQUIRES_LOCK int QLX_SendEnded(const st_DeviceInfo *e, uint32_t t, uint32_t start);
QLX_REQUIRES_LOCK int32_t QLX_SendResult(st_DeviceInfo *e, int32_t idx);

/* State of one running receive, kept by the calling thread. */
struct QLX_RecvLoop {
    int32_t idx;
    int local;        /* polls go straight to the device */
    uint32_t limit;   /* milliseconds, 0 = none */
    uint32_t left;    /* cycles left when limited */
    uint32_t seconds; /* engine seconds the limit allows */
    uint32_t start;
    uint32_t cyclesDone;
    uint32_t lastPoll; /* engine second of the last poll */
};
/* The work of one receive cycle at engine second t; its end test (which
   changes state only when it ends); the outcome, copying a stored response
   into buf. */
QLX_REQUIRES_LOCK void QLX_RecvCycleWork(QLX_RecvLoop *s, uint32_t t);
QLX_REQUIRES_LOCK int QLX_RecvEnded(QLX_RecvLoop *s, uint32_t t);
QLX_REQUIRES_LOCK int32_t QLX_RecvResult(st_DeviceInfo *e, const QLX_RecvLoop *s, uint8_t *buf, uint16_t *size,
                                         uint16_t capacity);

/* The relay slot of slots whose address and port are those of the sender,
   or -1; an empty slot (port 0) is nobody's. */
static inline int QLX_RelaySlotOf(const st_ServerEntry slots[3], const QLX_RxMsg *m)
{
    for (int i = 0; i < 3; i++) {
        if (slots[i].Port != 0 && QLX_FromEndpoint(m, &slots[i].Addr, slots[i].Port)) return i;
    }
    return -1;
}

/* True when a message came from one of the paths to the device of entry e: its
   local-network address and port, or a relay slot's address and port. */
QLX_REQUIRES_LOCK int QLX_FromDevicePath(const st_DeviceInfo *e, const QLX_RxMsg *m);

/* The local-network search of a running send: its first broadcast for the
   entry opens the search, so that the device's first answer is taken; the end
   of the send ends it. */
QLX_REQUIRES_LOCK void QLX_BroadcastLanSearch(int32_t deviceIndex);
QLX_REQUIRES_LOCK void QLX_EndLanSearch(int32_t deviceIndex);

/* A poll from the client of entry clientIndex came in through a relay: a
   response being sent to it goes out through that relay at once. */
QLX_REQUIRES_LOCK void QLX_ResendResponseOnPoll(int32_t clientIndex, const QLX_RxMsg *m);

/* --- the answers kept for repeated commands ---
   A client that sends a device the same command again within
   QLX_SAME_DATA_WINDOW_SEC is told that it was taken, and the device's
   application does not see it again. So that the client is not left waiting
   for an answer that never comes, the response the application gave to that
   command is kept for a few clients (QLX_KEPT_RESPONSES, each up to
   QLX_DATA_MAX bytes, for as long as the repeat window of its command) and
   sent to the client again as the response to the repeat, under a new
   response index. */
enum : uint32_t { QLX_KEPT_RESPONSES = 4 };
/* A take's number for CmdSerial: never 0. */
QLX_REQUIRES_LOCK uint32_t QLX_NextCmdSerial(void);
/* A SendBack on client entry k starts with this response. */
QLX_REQUIRES_LOCK void QLX_KeepResponse(int32_t k, const uint8_t *data, uint16_t size);
/* Client entry k is freed or closed: what was kept for it goes. */
QLX_REQUIRES_LOCK void QLX_ForgetResponse(int32_t k);
/* The command m, just answered as a repeat of client k's last command, is
   answered with the response kept for that command, if one is. */
QLX_REQUIRES_LOCK void QLX_ReplayResponse(int32_t k, const QLX_RxMsg *m);
/* A poll of client k: a kept response it has not acknowledged goes again,
   the way the poll came. */
QLX_REQUIRES_LOCK void QLX_ReplayOnPoll(int32_t k, const QLX_RxMsg *m);
/* A Response_AckC (read into a) that answers no running SendBack: true when
   it answered a kept response sent again, which is then settled. */
struct QLX_AckIn;
QLX_REQUIRES_LOCK bool QLX_ReplayAnswered(const QLX_RxMsg *m, const QLX_AckIn *a);
/* Sends a Response with the given index and data to the local-network client
   of entry k (slot -1) or through relay slot `slot`; nothing when that path
   has no port. */
QLX_REQUIRES_LOCK void QLX_SendResponseIndexed(int32_t k, int slot, uint32_t index, const uint8_t *data, uint16_t size);
/* The client's acknowledgement counts only from where the response went: the
   local-network client's address and port, or one of the relay slots. */
QLX_REQUIRES_LOCK bool QLX_FromClientPath(const st_ClientInfo *ci, const QLX_RxMsg *m);

/* Engine handlers of delivery messages (length rule checked). */

/* One of the four acknowledgements (Command_AckP and _AckD, Response_AckP
   and _AckC) as its handler reads it: they share one layout. */
struct QLX_AckIn {
    st_DID did;
    uint32_t ucid[2];
    st_IPa clientAddr;
    uint16_t clientPort;
    uint32_t timeStamp;
    uint32_t index;
    int8_t result;
    int8_t result2;
};
/* The read function of one of them (wire); they differ only in name. */
typedef void (*QLX_AckReader)(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr, uint16_t *clientPort,
                              uint32_t *timeStamp, uint32_t *index, int8_t *result, int8_t *result2);
static inline void QLX_ReadAck(QLX_AckReader read, const QLX_RxMsg *m, QLX_AckIn *a)
{
    read(m->p, &a->did, a->ucid, &a->clientAddr, &a->clientPort, &a->timeStamp, &a->index, &a->result, &a->result2);
}

QLX_REQUIRES_LOCK void Handle_APSList_Ack(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_Command(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_Command_AckP(const QLX_RxMsg *m);
/* Called by the dispatcher: the relay answers come from a relay of the running
   exchange. */
QLX_REQUIRES_LOCK bool QLX_CommandAckPAsked(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK bool QLX_ResponseAckPAsked(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_Command_AckD(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_Response(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_Response_AckP(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_Response_AckC(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_LanSearch(const QLX_RxMsg *m);
QLX_REQUIRES_LOCK void Handle_LanSearch_Ack(const QLX_RxMsg *m);

#endif
