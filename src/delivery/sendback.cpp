/* Device reply: QLX_ZEPA_SendBack sends one response to a client handle the
   way the client's commands came (directly to a local-network client, else
   through the relays they came from) and repeats it until the client
   acknowledges, every path is exhausted or the time limit runs out. */
#include "delivery_internal.h"

enum : uint32_t { QLX_TIMESTAMP_WRAP_WAITS = 50 };

/* Through a relay, the client's local address and port are those its command
   stated when it came through that relay. */
void QLX_SendResponseIndexed(int32_t k, int slot, uint32_t index, const uint8_t *data, uint16_t size)
{
    QLX_ASSERT_LOCKED();
    const st_ClientInfo *ci = &gClientInfo[k];
    if (slot < 0) {
        if (ci->LanPort == 0) return;
        _QLX_Proto_Send_Response(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &ci->LanAddr, ci->LanPort, &gzwqDID,
                                 ci->UCID, &ci->LanAddr, ci->LanPort, gTime_UTC, index, size, data);
        return;
    }
    if (ci->Relay[slot].Port == 0) return;
    _QLX_Proto_Send_Response(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &ci->Relay[slot].Addr, ci->Relay[slot].Port,
                             &gzwqDID, ci->UCID, &ci->ClientLocalAddr[slot], ci->ClientLocalPort[slot], gTime_UTC,
                             index, size, data);
}

void __QLX_API_SendResponseLan(int32_t clientIndex, const uint8_t *data, uint16_t size)
{
    QLX_ASSERT_LOCKED();
    QLX_SendResponseIndexed(clientIndex, -1, gClientInfo[clientIndex].RespIndex, data, size);
}

void __QLX_API_SendResponseToPS(int32_t clientIndex, int32_t slot, const uint8_t *data, uint16_t size)
{
    QLX_ASSERT_LOCKED();
    QLX_SendResponseIndexed(clientIndex, slot, gClientInfo[clientIndex].RespIndex, data, size);
}

/* The response of each client entry's running SendBack (the caller's data,
   valid until the call returns), so that the engine can send it again when
   the client shows that it now listens. Guarded by the lock; set and
   cleared while bSending is 1. */
static const uint8_t *sRunningRespData[CH];
static uint16_t sRunningRespSize[CH];

/* Cycle j of total: on the relay path all three relays at once, then single
   relays in turn at j = 1, 2, 30, 60, ... while more than one second plus the
   time already spent is left. */
QLX_REQUIRES_LOCK static void SendCycle(int32_t h, bool local, uint32_t j, uint32_t total, const uint8_t *data,
                                        uint16_t size)
{
    st_ClientInfo *ci = &gClientInfo[h];

    QLX_ASSERT_LOCKED();
    if (local) {
        if (j % 10 == 0) {
            ci->SendCount++;
            __QLX_API_SendResponseLan(h, data, size);
        }
        return;
    }
    if (ci->SendCount == 0) {
        for (int slot = 0; slot < 3; slot++) {
            ci->SendCount++;
            /* An empty slot is no path: nothing to send, nothing to pace. */
            if (ci->Relay[slot].Port == 0) continue;
            __QLX_API_SendResponseToPS(h, slot, data, size);
            QLX_SendGap(1);
        }
    } else if (total - j > j + 100 && (j % 30 == 0 || j <= 2)) {
        int slot = QLX_RepeatSlot(ci->Relay, &ci->SendCount);
        if (slot >= 0) __QLX_API_SendResponseToPS(h, slot, data, size);
        ci->SendCount++;
    }
}

/* The client answered "not receiving" on every path it has: a relay slot that
   no command came through (port 0) is no path, so a client known through one
   or two relays can still be found not receiving, and the application then
   tries again as it does on the local network. */
QLX_REQUIRES_LOCK static bool ClientNotReceiving(const st_ClientInfo *ci)
{
    uint8_t noPath = 0;

    QLX_ASSERT_LOCKED();
    for (int i = 0; i < 3; i++) {
        if (ci->Relay[i].Port == 0) noPath |= (uint8_t)(1u << i);
    }
    uint8_t notRecv = ci->RespAckC_NotRecv & QLX_ALL_SLOTS;
    return notRecv != 0 && (notRecv | noPath) == QLX_ALL_SLOTS;
}

/* The answers that end a send before its time. */
QLX_REQUIRES_LOCK static bool SendBackAnswered(const st_ClientInfo *ci)
{
    QLX_ASSERT_LOCKED();
    return ci->bSendBreak == 1 || ci->RespAckC_OK != 0 || ci->bPeerClosed == 1 || ClientNotReceiving(ci) ||
           ci->RespAckP_Fail == QLX_ALL_SLOTS;
}

/* The lock is released only inside the waits. */
QLX_REQUIRES_LOCK static void SendBackLoop(int32_t h, bool local, uint32_t limitMs, const uint8_t *data, uint16_t size)
{
    const st_ClientInfo *ci = &gClientInfo[h];
    uint32_t start = _QLX_GetTimeCount();
    uint32_t total = limitMs / 10 + 1;
    uint32_t seconds = limitMs / 1000 + 1;

    QLX_ASSERT_LOCKED();
    auto answered = [ci]() QLX_REQUIRES_LOCK { return SendBackAnswered(ci); };
    QLX_Outbox box;
    for (uint32_t j = 0; j < total; j++) {
        uint32_t t = _QLX_GetTimeCount();
        QLX_OutboxOpen(&box);
        SendCycle(h, local, j, total, data, size);
        QLX_FlushOutboxUntil(&box, answered);
        if (answered() || t - start > seconds) return;
        if (QLX_WaitRestOfCycle(QLX_MonotonicMs() + QLX_CYCLE_MS, answered)) return;
    }
}

/* First match wins. */
QLX_REQUIRES_LOCK static int32_t SendBackResult(const st_ClientInfo *ci, bool local)
{
    QLX_ASSERT_LOCKED();
    if (ci->bSendBreak) return QLX_ERR_USER_BREAK;
    if (ci->RespAckC_OK != 0) return QLX_OK;
    if (ci->bPeerClosed) return QLX_ERR_REMOTE_CLOSED;
    if (ClientNotReceiving(ci)) return QLX_ERR_CLIENT_NOT_RECEIVING;
    if (local) return QLX_ERR_CLIENT_NO_ACK;
    if (ci->RespAckP_OK != 0) return QLX_ERR_CLIENT_NO_ACK;
    if (ci->RespAckP_Fail != 0) return QLX_ERR_CLIENT_UNREACHABLE;
    return QLX_ERR_NO_RELAY_REPLY;
}

/* 0 when the send may start, else its error code. A handle out of range is
   never used to read the table. */
QLX_REQUIRES_LOCK static int32_t SendBackCheck(int32_t h, const void *data, uint16_t size)
{
    QLX_ASSERT_LOCKED();
    if (!_QLX_gbFlag_Initialized) return QLX_ERR_NOT_INITIALIZED;
    bool inRange = h >= 0 && h < CH;
    if (inRange && gClientInfo[h].bSending) return QLX_ERR_SENDBACK_BUSY;
    if (size == 0 || size > QLX_DATA_MAX || data == nullptr) return QLX_ERR_INVALID_DATA;
    if (!inRange || gClientInfo[h].bInUse != QLX_ENTRY_IN_USE) return QLX_ERR_INVALID_HANDLE;
    return 0;
}

int32_t QLX_ZEPA_SendBack(int32_t clientHandle, const void *data, uint16_t size, uint32_t timeoutMs)
{
    QLX_Lock();
    int32_t rc = SendBackCheck(clientHandle, data, size);
    if (rc != 0) {
        QLX_Unlock();
        return rc;
    }
    st_ClientInfo *ci = &gClientInfo[clientHandle];
    ci->bSending = 1;
    ci->bSendBreak = 0;
    ci->RespAckP_OK = 0;
    ci->RespAckP_Fail = 0;
    ci->RespAckC_OK = 0;
    ci->RespAckC_NotRecv = 0;
    ci->SendCount = 0;
    /* Kept before the time stamp's wait may release the lock: a command
       taken meanwhile is not the one this answers. */
    QLX_KeepResponse(clientHandle, (const uint8_t *)data, size);
    gRespIndex++;
    ci->RespIndex = (uint32_t)gRespIndex;
    QLX_EnsureSeriesTimeStamp(&gRespIndex, &ci->RespIndex, QLX_TIMESTAMP_WRAP_WAITS);
    bool local = QLX_IsLanUCID(ci->UCID);
    sRunningRespData[clientHandle] = (const uint8_t *)data;
    sRunningRespSize[clientHandle] = size;
    SendBackLoop(clientHandle, local, timeoutMs, (const uint8_t *)data, size);
    rc = SendBackResult(ci, local);
    sRunningRespData[clientHandle] = nullptr;
    sRunningRespSize[clientHandle] = 0;
    ci->bSending = 0;
    QLX_SignalWaiters(); /* a close may wait for this send */
    QLX_Unlock();
    return rc;
}

int32_t QLX_ZEPA_SendBack_Break(int32_t clientHandle)
{
    QLX_Lock();
    int32_t rc = QLX_OK;
    if (!_QLX_gbFlag_Initialized) rc = QLX_ERR_NOT_INITIALIZED;
    else if (clientHandle < 0 || clientHandle >= CH || gClientInfo[clientHandle].bInUse != QLX_ENTRY_IN_USE)
        rc = QLX_ERR_INVALID_HANDLE;
    else if (gClientInfo[clientHandle].bSending == 0) rc = QLX_ERR_NO_SENDBACK_PENDING;
    else {
        gClientInfo[clientHandle].bSendBreak = 1;
        QLX_SignalWaiters(); /* the send ends now, not at its cycle's end */
    }
    QLX_Unlock();
    return rc;
}

/* ------------------------------------------------------------------ */
/* Engine handlers (length rule checked). */

/* Reads an acknowledgement into a; the entry of the running send it is for, or
   -1. */
QLX_REQUIRES_LOCK static int32_t AckedSend(QLX_AckReader read, const QLX_RxMsg *m, QLX_AckIn *a)
{
    QLX_ASSERT_LOCKED();
    QLX_ReadAck(read, m, a);
    if (!DIDisTheSame(&a->did, &gzwqDID)) return -1;
    int32_t k = SearchClientInfoByUCID(a->ucid);
    if (k < 0) return -1;
    const st_ClientInfo *ci = &gClientInfo[k];
    if (ci->bSending != 1 || a->index != ci->RespIndex) return -1;
    return k;
}

/* A poll is the client's sign that its RecvFrom now waits: the running
   response goes at once through the relay the poll came through, whose earlier
   "not receiving" no longer holds. Without this a response whose first copies
   came too early would be repeated only on the sparse schedule, and for a
   limit of two seconds or less not at all. */
void QLX_ResendResponseOnPoll(int32_t clientIndex, const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    st_ClientInfo *ci = &gClientInfo[clientIndex];
    if (ci->bSending != 1 || QLX_IsLanUCID(ci->UCID) || sRunningRespData[clientIndex] == nullptr) return;
    int slot = QLX_RelaySlotOf(ci->Relay, m);
    if (slot < 0) return;
    ci->RespAckC_NotRecv &= (uint8_t) ~(1u << slot);
    __QLX_API_SendResponseToPS(clientIndex, slot, sRunningRespData[clientIndex], sRunningRespSize[clientIndex]);
}

bool QLX_FromClientPath(const st_ClientInfo *ci, const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    if (QLX_IsLanUCID(ci->UCID)) return ci->LanPort != 0 && QLX_FromEndpoint(m, &ci->LanAddr, ci->LanPort);
    return QLX_RelaySlotOf(ci->Relay, m) >= 0;
}

/* A relay of the running response answers: anything else is no sign of a
   server. */
bool QLX_ResponseAckPAsked(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    QLX_AckIn a;
    int32_t k = AckedSend(_QLX_Proto_Read_Response_AckP, m, &a);
    return k >= 0 && QLX_RelaySlotOf(gClientInfo[k].Relay, m) >= 0;
}

void Handle_Response_AckP(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    QLX_AckIn a;
    int32_t k = AckedSend(_QLX_Proto_Read_Response_AckP, m, &a);
    if (k < 0) return;
    st_ClientInfo *ci = &gClientInfo[k];
    if ((uint8_t)a.result == QLX_RELAY_FORWARDED) {
        int i = QLX_RelaySlotOf(ci->Relay, m);
        if (i >= 0) ci->RespAckP_OK |= (uint8_t)(1u << i);
        return;
    }
    /* A refusal counts only for a relay that has not accepted; the first
       accepting slot met in the walk ends it. */
    for (int i = 0; i < 3; i++) {
        if (ci->RespAckP_OK & (1u << i)) return;
        if (QLX_FromEndpoint(m, &ci->Relay[i].Addr, ci->Relay[i].Port)) {
            ci->RespAckP_Fail |= (uint8_t)(1u << i);
            return;
        }
    }
}

void Handle_Response_AckC(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    QLX_AckIn a;
    int32_t k = AckedSend(_QLX_Proto_Read_Response_AckC, m, &a);
    if (k < 0) {
        (void)QLX_ReplayAnswered(m, &a);
        return;
    }
    st_ClientInfo *ci = &gClientInfo[k];
    if (!QLX_FromClientPath(ci, m)) return;
    uint8_t result = (uint8_t)a.result;
    if (result == QLX_ACK_TAKEN) {
        ci->RespAckC_OK = QLX_ALL_SLOTS;
    } else if (result == QLX_ACK_NOT_RECEIVING) {
        if (QLX_IsLanUCID(ci->UCID)) {
            ci->RespAckC_NotRecv = QLX_ALL_SLOTS;
        } else {
            int i = QLX_RelaySlotOf(ci->Relay, m);
            if (i >= 0) ci->RespAckC_NotRecv |= (uint8_t)(1u << i);
        }
    } else if (result == QLX_ACK_NO_PEER) {
        ci->bPeerClosed = 1;
    }
}
