/* Status check and network detection: what the application can learn about
   the library's contact with the outside. */
#include "api_internal.h"

#include <stdio.h>
#include <string.h>

static const uint32_t kDetectDefaultMs = 5000;
static const uint32_t kDetectCycleMs = 10;
/* The millisecond limit gets this much slack, so that a reply in the last
   cycle is still seen. */
static const uint32_t kDetectSlackMs = 10;
int32_t QLX_ZEPA_StatusCheck(int32_t *lastContact, int32_t *deviceCount, int32_t *clientCount)
{
    QLX_Lock();
    if (_QLX_gbFlag_Initialized.load() == 0) {
        QLX_Unlock();
        return QLX_ERR_NOT_INITIALIZED;
    }
    if (lastContact != nullptr) {
        if (gTime_LastAckFromServer == QLX_NO_SERVER_HEARD) {
            *lastContact = -1;
        } else {
            *lastContact = (int32_t)(_QLX_GetTimeCount() - gTime_LastAckFromServer);
        }
    }
    if (deviceCount != nullptr) {
        int32_t n = 0;
        for (int i = 0; i < DH; i++) {
            n += gDeviceInfo[i].bInUse != QLX_ENTRY_FREE;
        }
        *deviceCount = n;
    }
    if (clientCount != nullptr) {
        int32_t n = 0;
        for (int i = 0; i < CH; i++) {
            n += gClientInfo[i].bInUse != QLX_ENTRY_FREE;
        }
        *clientCount = n;
    }
    QLX_Unlock();
    return QLX_OK;
}

/* The three argument tests in their fixed order. The busy test and the claim
   are one compare-exchange, so that of two calls started together exactly one
   runs; a call with a null record never claims. */
static int32_t Detect_Claim(const st_NetInfo *info)
{
    uint8_t idle = DETECT_IDLE;

    if (_QLX_gbFlag_Initialized.load() == 0) {
        return QLX_ERR_NOT_INITIALIZED;
    }
    if (info == nullptr) {
        return gFlagOnNetworkDetect.load() != DETECT_IDLE ? QLX_ERR_DETECT_BUSY : QLX_ERR_INVALID_PARAMETER;
    }
    if (!gFlagOnNetworkDetect.compare_exchange_strong(idle, DETECT_WAITING)) {
        return QLX_ERR_DETECT_BUSY;
    }
    return QLX_OK;
}

/* Takes the lock: the relay set and the socket belong to the engine. A device
   with at least two relays greets them; anything else greets the configured
   servers. */
QLX_EXCLUDES_LOCK static void Detect_SendHello(void)
{
    QLX_Outbox box;
    QLX_Lock();
    QLX_OutboxOpen(&box);
    if (gAPSList_Number < 2) {
        for (int i = 0; i < 3; i++) {
            _QLX_Proto_Send_Hello(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &_QLX_gIP_CS[i], QLX_SERVER_PORT);
            QLX_AskedOpen(&gAsked_Hello[i], &_QLX_gIP_CS[i], QLX_SERVER_PORT);
        }
    } else {
        uint32_t n = gAPSList_Number < QLX_APS_MAX ? gAPSList_Number : (uint32_t)QLX_APS_MAX;
        QLX_AskedCloseAll(&gAsked_Hello[QLX_HELLO_RELAY_SLOT], QLX_HELLO_ASKED - QLX_HELLO_RELAY_SLOT);
        for (uint32_t i = 0; i < n; i++) {
            _QLX_Proto_Send_Hello(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &gpAPSList[i].Addr, gpAPSList[i].Port);
            QLX_AskedOpen(&gAsked_Hello[QLX_HELLO_RELAY_SLOT + i], &gpAPSList[i].Addr, gpAPSList[i].Port);
        }
    }
    QLX_OutboxClose();
    QLX_Unlock();
    QLX_OutboxSend(&box);
}

/* The engine has moved the flag on: the reply came. */
static int Detect_Replied(const void *)
{
    return gFlagOnNetworkDetect.load() != DETECT_WAITING;
}

/* Takes the lock itself and waits for the Hello reply in cycles of 10 ms.
   Returns 1 with the lock still held (as its name says) when the dispatcher
   moved the flag on, 0 (lock released, flag back to idle) when either time
   limit ran out. The limit is checked on both clocks so that
   a jump of either one cannot stretch the wait. */
QLX_TRY_ACQUIRES_LOCK(1) QLX_EXCLUDES_LOCK static int Detect_WaitKeepsLockOnReply(uint32_t limitMs)
{
    uint32_t t0 = _QLX_GetTickCount();
    uint32_t s0 = _QLX_GetTimeCount();

    QLX_Lock();
    for (;;) {
        uint32_t ms = _QLX_GetTickCount() - t0;
        if ((uint64_t)ms > (uint64_t)limitMs + kDetectSlackMs || _QLX_GetTimeCount() - s0 > limitMs / 1000 + 1) {
            gFlagOnNetworkDetect.store(DETECT_IDLE);
            QLX_Unlock();
            return 0;
        }
        uint64_t c0 = QLX_MonotonicMs();
        for (;;) {
            if (gFlagOnNetworkDetect.load() != DETECT_WAITING) {
                return 1;
            }
            uint64_t spent = QLX_MonotonicMs() - c0;
            if (spent >= kDetectCycleMs) {
                break;
            }
            QLX_WaitUntil(c0 + kDetectCycleMs, Detect_Replied, nullptr);
        }
    }
}

static void Detect_Dotted(const st_IPa *ip, char out[16])
{
    snprintf(out, 16, "%d.%d.%d.%d", ip->b[12], ip->b[13], ip->b[14], ip->b[15]);
}

/* Addresses and ports come from one moment. */
QLX_REQUIRES_LOCK static void Detect_Copy(st_NetInfo *info)
{
    QLX_ASSERT_LOCKED();
    Detect_Dotted(&_QLX_gMyWanIP, info->MyWanIP);
    Detect_Dotted(&_QLX_gMyLocalIP, info->MyLanIP);
    _QLX_IPa_to_IP6s(&_QLX_gMyWanIP, info->MyWanIP6);
    _QLX_IPa_to_IP6s(&_QLX_gMyLocalIP, info->MyLanIP6);
    info->bDetected = 1;
    gFlagOnNetworkDetect.store(DETECT_COPYING);
    info->MyWanPort = _QLX_gMyWanPort;
    info->MyLanPort = _QLX_gMyLocalPort;
}

int32_t QLX_ZEPA_NetworkDetect(st_NetInfo *info, uint32_t timeoutMs)
{
    int32_t rc = Detect_Claim(info);
    if (rc != QLX_OK) {
        return rc;
    }
    Detect_SendHello();
    memset(info, 0, sizeof(*info));
    strcpy(info->MyWanIP, "0.0.0.0");
    strcpy(info->MyLanIP, "0.0.0.0");
    if (Detect_WaitKeepsLockOnReply(timeoutMs == 0 ? kDetectDefaultMs : timeoutMs) == 0) {
        return QLX_OK;
    }
    Detect_Copy(info);
    QLX_Unlock();
    gFlagOnNetworkDetect.store(DETECT_IDLE);
    return QLX_OK;
}
