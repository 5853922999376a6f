/* Client receive: QLX_ZEPA_RecvFrom waits for the device's response on a
   device handle and keeps the way to the device open with polls (commands
   without data); QLX_ZEPA_RecvFrom_Break stops it; Handle_Response is the
   engine's side, which stores a new response for the waiting call. */
#include "delivery_internal.h"

#include <string.h>

enum : int32_t { IDX_LAST_FOR_POLLS = QLX_INDEX_WRAP - 1 };

/* Index of the entry of a device handle in use, or -1; a handle outside the
   table never indexes it. */
QLX_REQUIRES_LOCK static int32_t DeviceIndexOf(int32_t handle)
{
    QLX_ASSERT_LOCKED();
    if (handle < QLX_DEVICE_HANDLE_BASE || handle - QLX_DEVICE_HANDLE_BASE >= DH) return -1;
    int32_t idx = handle - QLX_DEVICE_HANDLE_BASE;
    return gDeviceInfo[idx].bInUse == QLX_ENTRY_IN_USE ? idx : -1;
}

/* The polls of a receive that runs alone take a new index. They never take
   QLX_INDEX_WRAP: the send that reaches that value restarts the series under a
   new time stamp, and an increment past it would overflow. At the value below
   it the polls keep the current index, which a device does not check for a
   poll. */
QLX_REQUIRES_LOCK static void TakePollIndex(st_DeviceInfo *e)
{
    QLX_ASSERT_LOCKED();
    if (gCmdIndex < IDX_LAST_FOR_POLLS) gCmdIndex += 1;
    e->CmdIndex = (uint32_t)gCmdIndex;
}

/* Steps before the first cycle. */
QLX_REQUIRES_LOCK static void PrepareReceive(st_DeviceInfo *e)
{
    QLX_ASSERT_LOCKED();
    e->RecvState = RECV_WAITING;
    e->RespSize = 0;
    e->bRecvBreak = 0;
    memset(e->RespBuf, 0, sizeof e->RespBuf);
    if (e->APSCount == 0) e->TimeNextAPSList = 0;
    e->PollAck = QLX_ALL_SLOTS;
    if (e->bSending != 0) return; /* the polls carry the running send's index */
    e->CmdAckP_OK = 0;
    e->CmdAckP_Fail = 0;
    e->CmdAckD_OK = 0;
    e->CmdAckD_NotRecv = 0;
    TakePollIndex(e);
}

/* Through the relays, a receive that has no response yet polls again every
   POLL_REPEAT_CYCLES cycles, one relay in turn, during its first
   POLL_REPEAT_SPAN cycles: as long, and as often, as a send repeats its
   command. A device answers every poll of a client it holds an exchange with
   by sending its running response again through that relay, so these repeats
   fetch a response whose copies all went out (and were refused as "not
   receiving", or lost) before the receive began, when the receive's first
   polls are lost too: the device repeats a response by itself only during the
   first half of its time limit, so without them nothing would reach the
   client until the poll 30 seconds later. */
enum : uint32_t { POLL_REPEAT_CYCLES = 30, POLL_REPEAT_SPAN = 500 };

/* The slot of relay n of the list, counting only the slots that hold a relay
   (n modulo their number), or -1 when none does. */
QLX_REQUIRES_LOCK static int NthRelaySlot(const st_ServerEntry slots[3], uint32_t n)
{
    QLX_ASSERT_LOCKED();
    uint32_t held = 0;
    for (int i = 0; i < 3; i++)
        if (slots[i].Port != 0) held++;
    if (held == 0) return -1;
    n %= held;
    for (int i = 0; i < 3; i++) {
        if (slots[i].Port == 0) continue;
        if (n == 0) return i;
        n--;
    }
    return -1;
}

/* Polls at engine second t: on the local network at the start and every
   second, repeated every 5 cycles until answered; through the relays to every
   relay at the start, every 30 seconds and when a fresh relay list arrived,
   and in between the repeats above to one relay at a time. A repeat leaves
   PollAck and lastPoll alone: "unanswered" still counts from the last poll of
   every relay. */
void QLX_RecvCycleWork(QLX_RecvLoop *s, uint32_t t)
{
    static const uint8_t noData = 0;
    QLX_ASSERT_LOCKED();
    st_DeviceInfo *e = &gDeviceInfo[s->idx];
    if (s->local) {
        if (s->cyclesDone % 5 != 0) return;
        if (s->cyclesDone % 100 == 0) e->PollAck = 0;
        if (e->PollAck != 0) return;
        s->lastPoll = t;
        __QLX_API_SendCommandLan(s->idx, &noData, 0);
        return;
    }
    if (e->bSending == 0 && QLX_APSListRequestDue(e, t)) QLX_RequestAPSList(e, t, 0);
    if (e->APSCount == 0) return;
    if (s->cyclesDone == 0 || t > s->lastPoll + 30 || e->bNewAPSList == 1) {
        e->PollAck = 0;
        for (int i = 0; i < 3; i++) {
            __QLX_API_SendCommandToPS(s->idx, i, &noData, 0);
            QLX_SendGap(1);
        }
        s->lastPoll = t;
        e->bNewAPSList = 0;
    } else if (s->cyclesDone % POLL_REPEAT_CYCLES == 0 && s->cyclesDone < POLL_REPEAT_SPAN) {
        int slot = NthRelaySlot(e->APS, s->cyclesDone / POLL_REPEAT_CYCLES - 1);
        if (slot >= 0) __QLX_API_SendCommandToPS(s->idx, slot, &noData, 0);
    }
}

/* Why a receive's cycle ends, in the order of the contract. */
enum RecvEnd {
    GOES_ON = 0,
    RESPONSE_STORED,
    LIMIT_REACHED,
    SECONDS_PASSED,
    BROKEN,
    EVERY_RELAY_REFUSED,
    POLL_UNANSWERED
};

/* The end test of a cycle at engine second t; it changes nothing, so the
   engine can run it to decide whether to wake the receive. */
QLX_REQUIRES_LOCK static RecvEnd RecvEndReason(const QLX_RecvLoop *s, uint32_t t)
{
    QLX_ASSERT_LOCKED();
    const st_DeviceInfo *e = &gDeviceInfo[s->idx];
    if (e->RecvState == RECV_STORED) return RESPONSE_STORED;
    if (s->limit != 0 && s->left == 0) return LIMIT_REACHED;
    if (s->limit != 0 && (uint32_t)(t - s->start) > s->seconds) return SECONDS_PASSED;
    if (e->bRecvBreak != 0 || e->bPeerClosed != 0) return BROKEN;
    if ((e->CmdAckP_Fail & QLX_ALL_SLOTS) == QLX_ALL_SLOTS) return EVERY_RELAY_REFUSED;
    if (e->PollAck != 0) return GOES_ON;
    if (s->local && s->cyclesDone % 100 == 99) return POLL_UNANSWERED;
    return t > s->lastPoll + 5 ? POLL_UNANSWERED : GOES_ON;
}

/* The end test with what ending means: a stored response is seen, the seconds
   passed count as the limit reached, and refusals by every relay of the stored
   list mark the device offline. */
int QLX_RecvEnded(QLX_RecvLoop *s, uint32_t t)
{
    QLX_ASSERT_LOCKED();
    st_DeviceInfo *e = &gDeviceInfo[s->idx];
    RecvEnd why = RecvEndReason(s, t);
    if (why == RESPONSE_STORED) e->RecvState = RECV_SEEN;
    if (why == SECONDS_PASSED) s->left = 0;
    if (why == EVERY_RELAY_REFUSED) {
        /* Offline for good only if the refusals came from the relays that the
           stored list names, not from a list replaced since. */
        int same = 1;
        for (int i = 0; i < 3; i++)
            if (e->APSIdSnapshot[i] != e->APS[i].ServerID) same = 0;
        if (same) e->bOffline = 1;
    }
    return why != GOES_ON;
}

/* Releases the lock only while waiting out each cycle. A response or an answer
   wakes it at once; otherwise the cycle is waited out in full, so no poll goes
   out early and no cycle is counted early. */
QLX_REQUIRES_LOCK static void RunRecvLoop(QLX_RecvLoop *s)
{
    QLX_ASSERT_LOCKED();
    QLX_Outbox box;
    for (;;) {
        uint32_t t = _QLX_GetTimeCount();
        auto ended = [s, t]() QLX_REQUIRES_LOCK { return RecvEndReason(s, t) != GOES_ON; };
        QLX_OutboxOpen(&box);
        /* A response held back until this receive started is handled first. */
        if (s->cyclesDone == 0) QLX_ReleaseHeld(MSG_RESPONSE, s->idx);
        QLX_RecvCycleWork(s, t);
        QLX_FlushOutboxUntil(&box, ended);
        if (QLX_RecvEnded(s, t)) return;
        if (QLX_WaitRestOfCycle(QLX_MonotonicMs() + QLX_CYCLE_MS, ended)) {
            (void)QLX_RecvEnded(s, t);
            return;
        }
        s->cyclesDone += 1;
        if (s->limit != 0) s->left -= 1;
    }
}

/* The first matching outcome wins. */
int32_t QLX_RecvResult(st_DeviceInfo *e, const QLX_RecvLoop *s, uint8_t *buf, uint16_t *size, uint16_t capacity)
{
    QLX_ASSERT_LOCKED();
    if (e->RespSize > capacity) {
        memcpy(buf, e->RespBuf, capacity);
        return QLX_ERR_BUFFER_TOO_SMALL;
    }
    if (e->RespSize != 0) {
        memcpy(buf, e->RespBuf, e->RespSize);
        *size = e->RespSize;
        return QLX_OK;
    }
    if (s->limit != 0 && s->left == 0) return QLX_ERR_TIMEOUT;
    if (e->bRecvBreak != 0) return QLX_ERR_USER_BREAK;
    if (e->bPeerClosed != 0) return QLX_ERR_REMOTE_CLOSED;
    if ((e->CmdAckP_Fail & QLX_ALL_SLOTS) == QLX_ALL_SLOTS) return QLX_ERR_DEVICE_OFFLINE;
    if (e->PollAck != 0) return QLX_ERR_NO_RESPONSE_DATA;
    return QLX_ERR_DEVICE_NO_ACK;
}

/* The handle is valid and idle. */
QLX_REQUIRES_LOCK static int32_t RunReceive(int32_t idx, uint8_t *buf, uint16_t *size, uint32_t limit)
{
    QLX_ASSERT_LOCKED();
    st_DeviceInfo *e = &gDeviceInfo[idx];
    uint16_t capacity = *size;
    PrepareReceive(e);
    QLX_RecvLoop s = {idx, e->LanPort != 0, limit, limit / 10, limit / 1000 + 1, _QLX_GetTimeCount(), 0, 0};
    RunRecvLoop(&s);
    int32_t rc = QLX_RecvResult(e, &s, buf, size, capacity);
    e->RecvState = RECV_IDLE;
    QLX_SignalWaiters(); /* a close may wait for this receive */
    return rc;
}

int32_t QLX_ZEPA_RecvFrom(int32_t deviceHandle, void *buf, uint16_t *size, uint32_t timeoutMs)
{
    int32_t rc, idx;
    QLX_Lock();
    if (_QLX_gbFlag_Initialized.load() == 0) {
        rc = QLX_ERR_NOT_INITIALIZED;
        goto done;
    }
    if (buf == nullptr || size == nullptr) {
        rc = QLX_ERR_INVALID_DATA;
        goto done;
    }
    idx = DeviceIndexOf(deviceHandle);
    if (idx < 0) {
        rc = QLX_ERR_INVALID_HANDLE;
        goto done;
    }
    if (gDeviceInfo[idx].RecvState != RECV_IDLE) rc = QLX_ERR_RECVFROM_BUSY;
    else if (gDeviceInfo[idx].bPeerClosed != 0) rc = QLX_ERR_REMOTE_CLOSED;
    else if (gDeviceInfo[idx].bOffline != 0) rc = QLX_ERR_DEVICE_OFFLINE;
    else rc = RunReceive(idx, (uint8_t *)buf, size, timeoutMs);
done:
    QLX_Unlock();
    return rc;
}

int32_t QLX_ZEPA_RecvFrom_Break(int32_t deviceHandle)
{
    int32_t rc = QLX_OK, idx = -1;
    QLX_Lock();
    if (_QLX_gbFlag_Initialized.load() == 0) {
        rc = QLX_ERR_NOT_INITIALIZED;
    } else {
        idx = DeviceIndexOf(deviceHandle);
        if (idx < 0) rc = QLX_ERR_INVALID_HANDLE;
        else if (gDeviceInfo[idx].RecvState == RECV_IDLE) rc = QLX_ERR_NO_RECVFROM_PENDING;
    }
    if (rc == QLX_OK) {
        gDeviceInfo[idx].bRecvBreak = 1;
        QLX_SignalWaiters(); /* the receive ends now, not at its cycle's end */
    }
    QLX_Unlock();
    return rc;
}

/* The acknowledgement goes back the way the response came, under the key that
   decoded it: a device of another network (reached with SendToByServer) and
   its relays know only that network's key. */
QLX_REQUIRES_LOCK static void AnswerResponse(const QLX_RxMsg *m, uint8_t result)
{
    QLX_ASSERT_LOCKED();
    st_DID did;
    uint32_t ucid[2], timeStamp, index;
    st_IPa clientAddr;
    uint16_t clientPort, n;
    _QLX_Proto_Read_Response(m->p, &did, ucid, &clientAddr, &clientPort, &timeStamp, &index, &n);
    const uint8_t *key = (m->key != nullptr) ? m->key : _QLX_gAES128Key;
    (void)_QLX_Proto_Send_Response_AckC(_QLX_gSkt, g__QLX_PE_Table, key, &m->from, m->port, &did, ucid, &clientAddr,
                                        clientPort, timeStamp, index, (int8_t)result, 0);
}

/* Result to answer for a response to entry e that is neither remembered nor a
   repeat, or -1 for no answer. */
QLX_REQUIRES_LOCK static int TakeResponse(st_DeviceInfo *e, const QLX_RxMsg *m, uint32_t timeStamp, uint32_t index,
                                          uint16_t n)
{
    QLX_ASSERT_LOCKED();
    const uint8_t *data = m->p + CMD_DATA;
    /* The same data again under a new index within a minute is a copy, and
       is answered so whether or not a receive waits: a device that sends
       again a response this client has already taken (its SendBack was told
       "not receiving" by an early copy) must hear that it was taken, not
       "not receiving" for as long as it keeps trying. But once the device
       has taken a new send since, the same bytes are its answer to that send
       (a status polled with the same command often reads the same), and are
       taken as such. */
    if (e->bSendSinceResp == 0 && e->LastRespSize == n && n != 0 &&
        e->TimeRespData + QLX_SAME_DATA_WINDOW_SEC > m->now && memcmp(data, e->LastRespData, n) == 0)
        return QLX_ACK_TAKEN;
    if (e->RecvState == RECV_IDLE) return QLX_ACK_NOT_RECEIVING;
    if (e->RecvState != RECV_WAITING) return -1; /* one stored and not yet returned */
    if (n == 0) return QLX_ACK_TAKEN;
    memcpy(e->LastRespData, data, n);
    memcpy(e->RespBuf, data, n);
    e->LastRespSize = n;
    e->RespSize = n;
    e->TimeRespData = m->now;
    e->RespTimeStamp = timeStamp;
    e->RespIndex = index;
    e->RecvState = RECV_STORED;
    e->bSendSinceResp = 0;
    return QLX_ACK_TAKEN;
}

/* True while the client is between a send the device took and the receive that
   collects its answer: the send has its acknowledgement but has not returned
   yet, or returned a moment ago. */
QLX_REQUIRES_LOCK static bool ReceiveAboutToStart(int32_t idx)
{
    QLX_ASSERT_LOCKED();
    const st_DeviceInfo *e = &gDeviceInfo[idx];
    if (e->bSending != 0 && e->CmdAckD_OK != 0) return true;
    return QLX_RecentlyAt(gSendTaken[idx], gSendTakenTick[idx]);
}

/* Length rule checked. */
void Handle_Response(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    st_DID did;
    uint32_t ucid[2], timeStamp, index, lastStamp = 0, lastIndex = 0;
    st_IPa clientAddr;
    uint16_t clientPort, n;
    _QLX_Proto_Read_Response(m->p, &did, ucid, &clientAddr, &clientPort, &timeStamp, &index, &n);
    if (UCIDisTheSame(ucid, gUCID)) gTime_LastAckFromServer = m->now;
    else if (!UCIDisTheSame(ucid, gUCID_Lan)) return;
    (void)__QLX_API_GetLastRespIndex(&did, &lastStamp, &lastIndex);
    if (QLX_IsRememberedCopy(timeStamp, index, lastStamp, lastIndex)) {
        AnswerResponse(m, QLX_ACK_TAKEN); /* the last response of a closed handle */
        return;
    }
    /* Held back for a receive on a handle that has been closed since: the
       response is that closed handle's, not one for whatever exchange now
       runs with the device, and is answered so. */
    if (QLX_HeldForEndedExchange(m)) {
        AnswerResponse(m, QLX_ACK_NO_PEER);
        return;
    }
    int32_t idx = SearchDeviceInfoByDID(&did);
    if (idx < 0) {
        AnswerResponse(m, QLX_ACK_NO_PEER);
        return;
    }
    st_DeviceInfo *e = &gDeviceInfo[idx];
    /* A response is the device's only when it comes from the device on the
       local network or through one of its relays; a forgery from elsewhere
       gets no answer. */
    if (!QLX_FromDevicePath(e, m)) return;
    if (timeStamp != e->RespTimeStamp) e->RespIndex = 0; /* the device started a new series */
    if (index <= e->RespIndex) {
        AnswerResponse(m, QLX_ACK_TAKEN);
        return;
    }
    int result = TakeResponse(e, m, timeStamp, index, n);
    /* A response that beats the client's receive, which follows the send the
       device has just taken, is held back for that receive for a moment. */
    if (result == QLX_ACK_NOT_RECEIVING && ReceiveAboutToStart(idx) && QLX_HoldDatagram(m, QLX_DeviceOwner(idx)))
        return;
    if (result >= 0) AnswerResponse(m, (uint8_t)result);
}
