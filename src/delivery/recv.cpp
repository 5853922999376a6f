/* Device receive: QLX_ZEPA_Recv waits for one command, which the engine's
   Command handler puts into the one-slot mailbox (gFlagRecv, gRecvCmdBuf,
   gRecvCmdSize, gClientInfoIndex); the handler answers every command with a
   Command_AckD. */
#include "delivery_internal.h"

#include <string.h>

/* Command_AckD results (signed bytes on the wire). */


/* True when the wait for a command is over: a command stored, a break, or the
   servers' refusal. */
QLX_REQUIRES_LOCK static bool RecvWaitEnded(void)
{
    QLX_ASSERT_LOCKED();
    return gGPSListResult != 0 || gFlagRecv == RECV_STORED || gFlagRecvBreak == 1;
}

enum {
    /* time() may show a new second a few milliseconds after the finer wall
       clock does; waking that much later finds it moved. */
    SECOND_CLOCK_LAG_MS = 5,
};

/* The time limit of one Recv (limitMs 0: none). It is reached after
   limit / 10 + 1 cycles of QLX_CYCLE_MS (the first count of cycles above the
   limit), and at the latest once the second clock has moved on
   limit / 1000 + 1 seconds. Nothing is due before either moment, so the
   wait sleeps until the earlier one instead of counting out its cycles. */
struct RecvLimit {
    uint32_t limitMs;
    uint32_t startSec;
    uint32_t seconds;
    uint64_t endMs; /* QLX_MonotonicMs at the end of the last cycle */
};

static RecvLimit RecvLimitFrom(uint32_t limitMs)
{
    RecvLimit l;
    l.limitMs = limitMs;
    l.startSec = _QLX_GetTimeCount();
    l.seconds = limitMs / 1000 + 1;
    l.endMs = QLX_MonotonicMs() + ((uint64_t)limitMs / QLX_CYCLE_MS + 1) * QLX_CYCLE_MS;
    return l;
}

static bool RecvLimitReached(const RecvLimit *l)
{
    if (l->limitMs == 0) return false;
    return QLX_MonotonicMs() >= l->endMs || _QLX_GetTimeCount() - l->startSec >= l->seconds;
}

/* The end test of the wait; the engine runs it after each datagram and each
   tick (so a second clock moved on is seen within a second even when it
   jumps), and it only reads. */
QLX_REQUIRES_LOCK static int RecvWaitOver(const void *ctx)
{
    QLX_ASSERT_LOCKED();
    return RecvWaitEnded() || RecvLimitReached(static_cast<const RecvLimit *>(ctx)) ? 1 : 0;
}

/* When the wait is to look at its limit again: the end of the cycles, or
   the moment the second clock will have moved on the limit's seconds,
   whichever is earlier. */
static uint64_t RecvWakeAt(const RecvLimit *l, uint64_t now)
{
    if (l->limitMs == 0) return now + QLX_UNSIGNALLED_WAIT_MS;
    uint32_t moved = _QLX_GetTimeCount() - l->startSec;
    if (moved >= l->seconds) return now;
    uint64_t secondsAt = now + (uint64_t)(l->seconds - moved - 1) * 1000u + QLX_MsToNextSecond() + SECOND_CLOCK_LAG_MS;
    return secondsAt < l->endMs ? secondsAt : l->endMs;
}

/* The lock is released only inside the waits. Ends on a command, a break, the
   servers' refusal, or the time limit. Whoever changes one of the first three
   wakes the waiters (the engine after each datagram, Recv_Break and
   DeInitialize when they set the break), so the thread sleeps until then or
   until its limit is due. */
QLX_REQUIRES_LOCK static void RecvWait(uint32_t limitMs)
{
    RecvLimit l = RecvLimitFrom(limitMs);

    QLX_ASSERT_LOCKED();
    while (!RecvWaitOver(&l)) QLX_WaitUntil(RecvWakeAt(&l, QLX_MonotonicMs()), RecvWaitOver, &l);
}

/* A stored command is handed over even when a break or the servers' refusal
   came after it: its client was already answered that it was taken. */
QLX_REQUIRES_LOCK static int32_t RecvOutcome(uint8_t *buf, uint16_t *size)
{
    QLX_ASSERT_LOCKED();
    if (gFlagRecv == RECV_STORED) {
        int32_t k = gClientInfoIndex;
        gFlagRecv = RECV_IDLE;
        gRecvHanded = 1;
        gRecvHandedTick = _QLX_GetTickCount();
        gClientInfo[k].HandedSerial = gClientInfo[k].CmdSerial;
        if (gRecvCmdSize > *size) {
            memcpy(buf, gRecvCmdBuf, *size);
            /* Only an entry allocated for this very command goes with it: a
               known client's entry is a handle the application holds,
               perhaps with a SendBack running on it. */
            if (gRecvCmdNewClient) FreeClientInfo(k);
            return QLX_ERR_BUFFER_TOO_SMALL;
        }
        memcpy(buf, gRecvCmdBuf, gRecvCmdSize);
        *size = gRecvCmdSize;
        return k;
    }
    gFlagRecv = RECV_IDLE;
    if (gGPSListResult != 0) return QLX_ERR_INVALID_DID;
    if (gFlagRecvBreak == 1) return QLX_ERR_USER_BREAK;
    return QLX_ERR_TIMEOUT;
}

/* 0 when a Recv may start waiting, else its error code. */
QLX_REQUIRES_LOCK static int32_t RecvCheck(const void *buf, const uint16_t *size, uint32_t option)
{
    QLX_ASSERT_LOCKED();
    if (!_QLX_gbFlag_Initialized) return QLX_ERR_NOT_INITIALIZED;
    if (buf == nullptr || size == nullptr) return QLX_ERR_INVALID_DATA;
    if (option > 1) return QLX_ERR_INVALID_PARAMETER;
    if (_QLX_gDIDString[0] == 0) return QLX_ERR_INVALID_DID;
    /* A client entry must be free to take a new client's command; the test
       moves the allocation start on. */
    int32_t k = AllocateClientInfo();
    if (k < 0) return QLX_ERR_CLIENT_TABLE;
    FreeClientInfo(k);
    if (gFlagRecv != RECV_IDLE) return QLX_ERR_RECV_BUSY;
    return 0;
}

/* Releases the lock only to send. Commands held back since the last Recv
   handed one over are handled now that a Recv waits; the first is taken, and
   the rest wait on for the next. */
QLX_REQUIRES_LOCK static void TakeHeldCommands(void)
{
    QLX_Outbox box;

    QLX_ASSERT_LOCKED();
    QLX_OutboxOpen(&box);
    QLX_ReleaseHeld(MSG_COMMAND, QLX_HELD_FOR_NONE);
    QLX_FlushOutbox(&box);
}

int32_t QLX_ZEPA_Recv(void *buf, uint16_t *size, uint32_t timeoutMs, uint32_t option)
{
    QLX_Lock();
    int32_t rc = RecvCheck(buf, size, option);
    if (rc != 0) {
        QLX_Unlock();
        return rc;
    }
    gFlagRecv = RECV_WAITING;
    memset(gRecvCmdBuf, 0, sizeof(gRecvCmdBuf));
    gFlagRecvBreak = 0;
    gRecvCmdSize = 0;
    gRecvOption = (int32_t)option;
    TakeHeldCommands();
    RecvWait(timeoutMs);
    rc = RecvOutcome((uint8_t *)buf, size);
    QLX_Unlock();
    /* A refused device is told so only after a pause, so that an application
       calling Recv in a loop does not spin. */
    if (rc == QLX_ERR_INVALID_DID) _QLX_mSecSleep(1000);
    return rc;
}

/* A command stored for a client whose handle is being closed is the closed
   handle's: the waiting Recv must not hand out that handle, so it goes on
   waiting for the next command. */
void QLX_DropStoredCommandOf(int32_t clientIndex)
{
    QLX_ASSERT_LOCKED();
    if (gFlagRecv != RECV_STORED || gClientInfoIndex != clientIndex) return;
    gFlagRecv = RECV_WAITING;
    gRecvCmdSize = 0;
}

int32_t QLX_ZEPA_Recv_Break(void)
{
    QLX_Lock();
    int32_t rc = QLX_ERR_NO_RECV_PENDING;
    if (!_QLX_gbFlag_Initialized) {
        rc = QLX_ERR_NOT_INITIALIZED;
    } else if (gFlagRecv != RECV_IDLE) {
        gFlagRecvBreak = 1;
        QLX_SignalWaiters();
        rc = QLX_OK;
    }
    QLX_Unlock();
    return rc;
}

/* ------------------------------------------------------------------ */
/* The Command handler (engine thread, length rule checked). */

struct QLX_CmdIn {
    st_DID did;
    uint32_t ucid[2];
    st_IPa clientAddr;
    uint16_t clientPort;
    uint32_t timeStamp;
    uint32_t index;
    uint16_t size;
    const uint8_t *data;
};

/* Every answer goes to where the command came from, under the own key. */
static void AnswerCommand(const QLX_RxMsg *m, const QLX_CmdIn *c, uint8_t result)
{
    _QLX_Proto_Send_Command_AckD(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &m->from, m->port, &gzwqDID, c->ucid,
                                 &c->clientAddr, c->clientPort, c->timeStamp, c->index, (int8_t)result, 0);
}

/* True while the application is between two Recvs: one is about to return a
   command, or returned one a moment ago. A command arriving meanwhile is held
   back for the next Recv for a moment rather than refused
   (QLX_HoldDatagram). */
QLX_REQUIRES_LOCK static bool RecvResuming(void)
{
    QLX_ASSERT_LOCKED();
    return gFlagRecv == RECV_STORED || QLX_RecentlyAt(gRecvHanded, gRecvHandedTick);
}

/* A client without an entry: -1 after answering or holding the command
   back, else the new entry. */
QLX_REQUIRES_LOCK static int32_t AdmitNewClient(const QLX_RxMsg *m, const QLX_CmdIn *c)
{
    if (c->size == 0) {
        AnswerCommand(m, c, QLX_ACK_NO_PEER);
        return -1;
    }
    uint32_t lastTime = 0, lastIndex = 0;
    __QLX_API_GetLastCmdIndex(c->ucid, &lastTime, &lastIndex);
    if (QLX_IsRememberedCopy(c->timeStamp, c->index, lastTime, lastIndex)) {
        AnswerCommand(m, c, QLX_ACK_TAKEN);
        return -1;
    }
    if (gFlagRecv != RECV_WAITING && RecvResuming() && QLX_HoldDatagram(m, QLX_HeldOwner())) return -1;
    /* Refused (the client repeats it): no Recv waiting, a first command from
       behind a relay while only local clients are taken, or no free entry. */
    bool acceptable = gFlagRecv == RECV_WAITING && (gRecvOption != 1 || QLX_IsLanUCID(c->ucid));
    int32_t k = acceptable ? AllocateClientInfo() : -1;
    if (k < 0) AnswerCommand(m, c, QLX_ACK_NOT_RECEIVING);
    return k;
}

/* Responses go back through the (address, port) pairs commands came from;
   a new pair replaces the oldest. */
static void NoteRelay(st_ClientInfo *ci, const QLX_RxMsg *m, const QLX_CmdIn *c)
{
    for (int i = 0; i < 3; i++) {
        if (QLX_FromEndpoint(m, &ci->Relay[i].Addr, ci->Relay[i].Port)) return;
    }
    uint8_t s = ci->NextRelaySlot;
    ci->Relay[s].Addr = m->from;
    ci->Relay[s].Port = m->port;
    ci->ClientLocalAddr[s] = c->clientAddr;
    ci->ClientLocalPort[s] = c->clientPort;
    ci->NextRelaySlot = (uint8_t)((s + 1) % 3);
}

/* The same bytes under a new index within a minute are a repeat too. */
static bool SameDataAgain(const st_ClientInfo *ci, const QLX_CmdIn *c, uint32_t now)
{
    return ci->LastCmdSize == c->size && ci->TimeCmdData + QLX_SAME_DATA_WINDOW_SEC > now &&
           memcmp(ci->LastCmdData, c->data, c->size) == 0;
}

QLX_REQUIRES_LOCK static void TakeCommand(int32_t k, const QLX_RxMsg *m, const QLX_CmdIn *c, bool fresh)
{
    st_ClientInfo *ci = &gClientInfo[k];
    memcpy(ci->LastCmdData, c->data, c->size);
    memcpy(gRecvCmdBuf, c->data, c->size);
    ci->LastCmdSize = c->size;
    ci->TimeCmdData = m->now;
    ci->TimeLastCmd = m->now;
    ci->CmdTimeStamp = c->timeStamp;
    ci->CmdIndex = c->index;
    ci->CmdSerial = QLX_NextCmdSerial();
    ci->UCID[0] = c->ucid[0];
    ci->UCID[1] = c->ucid[1];
    gRecvCmdSize = c->size;
    gFlagRecv = RECV_STORED;
    gClientInfoIndex = k;
    gRecvCmdNewClient = fresh ? 1 : 0;
    if (QLX_IsLanUCID(c->ucid)) {
        ci->LanAddr = m->from;
        ci->LanPort = m->port;
    } else {
        gTime_LastAckFromServer = m->now;
    }
}

void Handle_Command(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    QLX_CmdIn c;
    _QLX_Proto_Read_Command(m->p, &c.did, c.ucid, &c.clientAddr, &c.clientPort, &c.timeStamp, &c.index, &c.size);
    c.data = m->p + CMD_DATA;
    if (!DIDisTheSame(&c.did, &gzwqDID)) return;
    int32_t k = SearchClientInfoByUCID(c.ucid);
    bool fresh = false;
    if (k < 0) {
        k = AdmitNewClient(m, &c);
        if (k < 0) return;
        fresh = true;
    }
    st_ClientInfo *ci = &gClientInfo[k];
    NoteRelay(ci, m, &c);
    if (c.size == 0) {
        AnswerCommand(m, &c, QLX_ACK_POLL_OK);
        QLX_ResendResponseOnPoll(k, m);
        QLX_ReplayOnPoll(k, m);
        return;
    }
    /* A new time stamp means the client started a new series of indexes. */
    if (c.timeStamp != ci->CmdTimeStamp) ci->CmdIndex = 0;
    if (c.index <= ci->CmdIndex) {
        /* Only index 0 gets here from a client without an entry: nothing is
           taken, so the entry allocated for it is not kept either (else such
           commands would fill the table). */
        if (fresh) FreeClientInfo(k);
        AnswerCommand(m, &c, QLX_ACK_TAKEN);
        return;
    }
    /* Refused, not kept: the client repeats it until a Recv is waiting; but
       held back for a moment while the application is between two Recvs. */
    if (gFlagRecv != RECV_WAITING) {
        if (RecvResuming() && QLX_HoldDatagram(m, QLX_HeldOwner())) return;
        AnswerCommand(m, &c, QLX_ACK_NOT_RECEIVING);
        return;
    }
    /* A copy of the last command is not handed over again, but answered
       with the response the application gave to it, when one is kept. */
    bool copy = SameDataAgain(ci, &c, m->now);
    if (!copy) TakeCommand(k, m, &c, fresh);
    AnswerCommand(m, &c, QLX_ACK_TAKEN);
    if (copy) QLX_ReplayResponse(k, m);
}
