/* The answers kept for repeated commands. A client that polls a device with
   the same command gets, for the second and later copies within the repeat
   window, "taken" without the command reaching the application again (the
   Command handler's same-data rule). The response the application gave to
   the first copy is kept here and sent to the client as the response to the
   copy, so that the client's receive returns it instead of running out its
   time. Where nothing is kept (the application has not answered yet, the
   window has passed, or the slot went to other clients), the copy is only
   acknowledged, as before.

   Memory: QLX_KEPT_RESPONSES slots of QLX_DATA_MAX bytes plus a few words
   each, about 5 KB in all, whatever the size of the client table. A slot
   belongs to one client entry and one take of a command on it (CmdSerial,
   unique in the process), so an entry freed and given to another client
   never finds the last one's response. */
#include "delivery_internal.h"

#include <string.h>

struct st_KeptResponse {
    uint8_t Data[QLX_DATA_MAX];
    uint32_t Serial;    /* CmdSerial of the command it answers; 0: free */
    uint32_t TakenAt;   /* engine second that command was taken */
    uint32_t RespIndex; /* index of the copy being sent, while Replaying */
    int32_t Client;     /* client entry */
    uint16_t Size;
    uint8_t Replaying; /* sent again and not yet acknowledged */
};

/* Guarded by the lock. */
static st_KeptResponse sKeptResponse[QLX_KEPT_RESPONSES];
static uint32_t sLastCmdSerial;

uint32_t QLX_NextCmdSerial(void)
{
    QLX_ASSERT_LOCKED();
    sLastCmdSerial += 1;
    if (sLastCmdSerial == 0) sLastCmdSerial = 1;
    return sLastCmdSerial;
}

static bool WindowOpen(const st_KeptResponse *r, uint32_t now)
{
    return r->TakenAt + QLX_SAME_DATA_WINDOW_SEC > now;
}

static void Clear(st_KeptResponse *r)
{
    memset(r, 0, sizeof(*r));
}

/* Slots whose command's window has passed are cleared: nothing is kept
   longer than it can be used. */
QLX_REQUIRES_LOCK static void ClearExpired(uint32_t now)
{
    QLX_ASSERT_LOCKED();
    for (st_KeptResponse &r : sKeptResponse)
        if (r.Serial != 0 && !WindowOpen(&r, now)) Clear(&r);
}

/* The slot kept for client entry k's command `serial`, or null. */
QLX_REQUIRES_LOCK static st_KeptResponse *KeptFor(int32_t k, uint32_t serial, uint32_t now)
{
    QLX_ASSERT_LOCKED();
    ClearExpired(now);
    for (st_KeptResponse &r : sKeptResponse)
        if (r.Serial != 0 && r.Serial == serial && r.Client == k) return &r;
    return nullptr;
}

/* Entry k's own slot, else a free one, else the one whose command is oldest. */
QLX_REQUIRES_LOCK static st_KeptResponse *SlotFor(int32_t k, uint32_t now)
{
    QLX_ASSERT_LOCKED();
    ClearExpired(now);
    st_KeptResponse *pick = nullptr;
    for (st_KeptResponse &r : sKeptResponse)
        if (r.Serial != 0 && r.Client == k) return &r;
    for (st_KeptResponse &r : sKeptResponse) {
        if (r.Serial == 0) return &r;
        if (pick == nullptr || (int32_t)(r.TakenAt - pick->TakenAt) < 0) pick = &r;
    }
    return pick;
}

void QLX_KeepResponse(int32_t k, const uint8_t *data, uint16_t size)
{
    QLX_ASSERT_LOCKED();
    const st_ClientInfo *ci = &gClientInfo[k];
    uint32_t now = _QLX_GetTimeCount();
    /* Only an answer to the last command taken can answer its repeats: one
       sent after a newer command was taken answers an older one, and a
       handle that was never handed a command answers none. */
    if (ci->HandedSerial == 0 || ci->HandedSerial != ci->CmdSerial || size > QLX_DATA_MAX) {
        QLX_ForgetResponse(k);
        return;
    }
    st_KeptResponse *r = SlotFor(k, now);
    Clear(r);
    memcpy(r->Data, data, size);
    r->Size = size;
    r->Serial = ci->CmdSerial;
    r->TakenAt = ci->TimeCmdData;
    r->Client = k;
}

void QLX_ForgetResponse(int32_t k)
{
    QLX_ASSERT_LOCKED();
    for (st_KeptResponse &r : sKeptResponse)
        if (r.Serial != 0 && r.Client == k) Clear(&r);
}

/* The way a message of client entry k came: -1 for the local network (the
   client's LanAddr:LanPort), else the relay slot it came through, or -2 when
   it came through none of them. */
QLX_REQUIRES_LOCK static int PathOf(const st_ClientInfo *ci, const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    if (QLX_IsLanUCID(ci->UCID)) return -1;
    int slot = QLX_RelaySlotOf(ci->Relay, m);
    return slot >= 0 ? slot : -2;
}

void QLX_ReplayResponse(int32_t k, const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    const st_ClientInfo *ci = &gClientInfo[k];
    /* A SendBack running on the entry still sends its own response, which
       the client takes as the answer to its repeat. */
    if (ci->bSending != 0) return;
    st_KeptResponse *r = KeptFor(k, ci->CmdSerial, m->now);
    if (r == nullptr) return;
    /* A new index never restarts the series here (that waits for the
       servers' time, which the engine cannot); the next SendBack does. */
    if (gRespIndex >= QLX_INDEX_WRAP - 1 || gTime_UTC == 0) return;
    int path = PathOf(ci, m);
    if (path < -1) return;
    gRespIndex++;
    r->RespIndex = (uint32_t)gRespIndex;
    r->Replaying = 1;
    QLX_SendResponseIndexed(k, path, r->RespIndex, r->Data, r->Size);
}

void QLX_ReplayOnPoll(int32_t k, const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    const st_ClientInfo *ci = &gClientInfo[k];
    st_KeptResponse *r = KeptFor(k, ci->CmdSerial, m->now);
    if (r == nullptr || r->Replaying == 0) return;
    int path = PathOf(ci, m);
    if (path < -1) return;
    QLX_SendResponseIndexed(k, path, r->RespIndex, r->Data, r->Size);
}

bool QLX_ReplayAnswered(const QLX_RxMsg *m, const QLX_AckIn *a)
{
    QLX_ASSERT_LOCKED();
    if (!DIDisTheSame(&a->did, &gzwqDID)) return false;
    int32_t k = SearchClientInfoByUCID(a->ucid);
    if (k < 0) return false;
    const st_ClientInfo *ci = &gClientInfo[k];
    st_KeptResponse *r = KeptFor(k, ci->CmdSerial, m->now);
    if (r == nullptr || r->Replaying == 0 || r->RespIndex != a->index) return false;
    if (!QLX_FromClientPath(ci, m)) return false;
    uint8_t result = (uint8_t)a->result;
    /* Taken, or the client holds no exchange with the device: nothing more
       to send. "Not receiving" waits for the polls of its receive. */
    if (result == QLX_ACK_TAKEN || result == QLX_ACK_NO_PEER) r->Replaying = 0;
    return true;
}
