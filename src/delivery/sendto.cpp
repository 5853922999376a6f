/* Client send: QLX_ZEPA_SendToByServer, QLX_ZEPA_SendTo and
   QLX_ZEPA_SendTo_Break. A send first looks for the device on the local
   network, then goes through the relays the target's servers name, and ends
   when the device acknowledged, every path refused, or its cycles ran out. */
#include "delivery_internal.h"

#include <string.h>

enum : uint32_t { OPT_NO_LAN_SEARCH = 1, OPT_NO_RELAYS = 2, OPT_MAX = 2 };
enum { LAN_CYCLES = 100, RELAY_CYCLES = 500, RELAY_SECONDS = 5, WRAP_WAITS = 30 };

/* Steps that need no lock-protected state: the arguments themselves. A key
   shorter than 16 characters is refused, so nothing past its end is read. */
static int32_t CheckSendArgs(const void *data, uint16_t size, uint32_t option, const char *initString, const char *key)
{
    if (initString == nullptr) return QLX_ERR_INVALID_INIT_STRING;
    if (key == nullptr || option > OPT_MAX) return QLX_ERR_INVALID_PARAMETER;
    if (strnlen(key, QLX_KEY_LEN) < QLX_KEY_LEN) return QLX_ERR_INVALID_PARAMETER;
    if (size == 0 || size > QLX_DATA_MAX || data == nullptr) return QLX_ERR_INVALID_DATA;
    return QLX_OK;
}

/* The own init string reuses the addresses Initialize resolved, unless one of
   them never resolved. True when out was filled. */
QLX_REQUIRES_LOCK static bool OwnServersResolved(const char *initString, st_IPa out[3])
{
    QLX_ASSERT_LOCKED();
    if (strcmp(initString, _QLX_gInitString) != 0 || _QLX_IPa_IsNULL(&_QLX_gIP_CS[0]) ||
        _QLX_IPa_IsNULL(&_QLX_gIP_CS[1]) || _QLX_IPa_IsNULL(&_QLX_gIP_CS[2]))
        return false;
    memcpy(out, _QLX_gIP_CS, 3 * sizeof(st_IPa));
    return true;
}

/* Called without the lock: resolving names can take as long as the
   resolver's time-out, and nothing else in the process may wait for that. */
QLX_EXCLUDES_LOCK static int32_t ResolveTargetServers(const char *initString, st_IPa out[3])
{
    int32_t rc = __QLX_API_PharseInitString(initString, out);
    if (rc == -1) return QLX_ERR_INVALID_INIT_STRING;
    if (rc == -3) return QLX_ERR_SERVER_UNRESOLVED;
    return QLX_OK;
}

/* Result: the entry's index, or -16. */
QLX_REQUIRES_LOCK static int32_t TakeDeviceEntry(const st_DID *did, int *allocated)
{
    QLX_ASSERT_LOCKED();
    int32_t idx = SearchDeviceInfoByDID(did);
    *allocated = 0;
    if (idx >= 0) return idx;
    idx = AllocateDeviceInfo();
    if (idx < 0) return QLX_ERR_DEVICE_TABLE;
    *allocated = 1;
    return idx;
}

QLX_REQUIRES_LOCK static void PrepareEntry(st_DeviceInfo *e, const st_DID *did, const st_IPa servers[3],
                                           const char *key)
{
    QLX_ASSERT_LOCKED();
    e->bSending = 1;
    e->DID = *did;
    memcpy(e->Server, servers, 3 * sizeof(st_IPa));
    memcpy(e->Key, key, QLX_KEY_LEN);
    e->CmdAckP_OK = 0;
    e->CmdAckP_Fail = 0;
    e->CmdAckD_OK = 0;
    e->CmdAckD_NotRecv = 0;
    e->SendCount = 0;
    e->bSendBreak = 0;
    gCmdIndex = (int32_t)((uint32_t)gCmdIndex + 1u);
    e->CmdIndex = (uint32_t)gCmdIndex;
}

/* Releases the lock only during the pauses, in which the engine records a
   LanSearch_Ack in the entry. */
QLX_REQUIRES_LOCK static void SearchLocalNetwork(int32_t idx, uint32_t option)
{
    static const uint8_t pauseMs[9] = {10, 15, 20, 25, 30, 35, 40, 45, 50};
    QLX_ASSERT_LOCKED();
    const st_DeviceInfo *e = &gDeviceInfo[idx];
    if ((option & OPT_NO_LAN_SEARCH) != 0 || e->LanPort != 0) return;
    auto found = [e]() QLX_REQUIRES_LOCK { return e->LanPort != 0; };
    QLX_Outbox box;
    for (int i = 0; i < 9; i++) {
        if (found()) return;
        QLX_OutboxOpen(&box);
        QLX_BroadcastLanSearch(idx);
        QLX_FlushOutbox(&box);
        QLX_WaitRestOfCycle(QLX_MonotonicMs() + pauseMs[i], found);
    }
}

/* The work of one cycle at engine second t: the direct path while the device
   is known on the local network, else the relay path (relay list, then the
   command to one relay). */
void QLX_SendCycleWork(QLX_SendLoop *s, uint32_t t)
{
    QLX_ASSERT_LOCKED();
    st_DeviceInfo *e = &gDeviceInfo[s->idx];
    if (e->LanPort != 0) {
        if (s->cyclesLeft % 10 == 0) {
            e->SendCount += 1;
            __QLX_API_SendCommandLan(s->idx, s->data, s->size);
            QLX_BroadcastLanSearch(s->idx);
        }
        return;
    }
    if ((s->option & OPT_NO_RELAYS) != 0) return;
    if (QLX_APSListRequestDue(e, t)) {
        QLX_RequestAPSList(e, t, 1);
        s->start = t;
        s->cyclesLeft = RELAY_CYCLES;
    }
    if (e->APSCount != 0 && (s->cyclesWithList % 30 == 0 || s->cyclesWithList <= 2)) {
        int slot = QLX_RepeatSlot(e->APS, &e->SendCount);
        if (slot >= 0) __QLX_API_SendCommandToPS(s->idx, slot, s->data, s->size);
        e->SendCount += 1;
    }
}

/* The device answered "not receiving" on every path the client has: on the
   local network that sets all three bits at once; through relays, a slot
   without a relay (port 0) is no path, so a device with one or two relays can
   still be found not receiving, and the application then tries again. */
QLX_REQUIRES_LOCK static bool DeviceNotReceiving(const st_DeviceInfo *e)
{
    uint8_t notRecv = e->CmdAckD_NotRecv & QLX_ALL_SLOTS;

    QLX_ASSERT_LOCKED();
    if (notRecv == 0) return false;
    if (notRecv == QLX_ALL_SLOTS) return true;
    if (e->LanPort != 0) return false;
    uint8_t noPath = 0;
    for (int i = 0; i < 3; i++) {
        if (e->APS[i].Port == 0) noPath |= (uint8_t)(1u << i);
    }
    return (notRecv | noPath) == QLX_ALL_SLOTS;
}

int QLX_SendEnded(const st_DeviceInfo *e, uint32_t t, uint32_t start)
{
    QLX_ASSERT_LOCKED();
    return e->bSendBreak != 0 || e->CmdAckD_OK != 0 || e->CmdAckP_Fail == QLX_ALL_SLOTS ||
           e->NoDevice == QLX_ALL_SLOTS || DeviceNotReceiving(e) || e->APSListError != 0 ||
           (uint32_t)(t - start) > RELAY_SECONDS;
}

/* Releases the lock only while waiting out each cycle. An answer that ends the
   send wakes it at once; otherwise the cycle is waited out in full, so no
   datagram goes out early. */
QLX_REQUIRES_LOCK static void RunSendLoop(QLX_SendLoop *s)
{
    QLX_ASSERT_LOCKED();
    st_DeviceInfo *e = &gDeviceInfo[s->idx];
    s->cyclesLeft = (e->LanPort != 0) ? LAN_CYCLES : RELAY_CYCLES;
    s->start = _QLX_GetTimeCount();
    s->cyclesWithList = 0;
    QLX_Outbox box;
    do {
        uint32_t t = _QLX_GetTimeCount();
        QLX_OutboxOpen(&box);
        QLX_SendCycleWork(s, t);
        QLX_FlushOutbox(&box);
        if (QLX_SendEnded(e, t, s->start)) return;
        s->cyclesLeft -= 1;
        uint32_t start = s->start;
        auto ended = [e, t, start]() QLX_REQUIRES_LOCK { return QLX_SendEnded(e, t, start) != 0; };
        if (QLX_WaitRestOfCycle(QLX_MonotonicMs() + QLX_CYCLE_MS, ended)) return;
        if (e->APSCount != 0) s->cyclesWithList += 1;
    } while (s->cyclesLeft >= 1);
}

/* The first matching outcome wins. */
int32_t QLX_SendResult(st_DeviceInfo *e, int32_t idx)
{
    QLX_ASSERT_LOCKED();
    if (e->bSendBreak != 0) return QLX_ERR_USER_BREAK;
    if (e->APSListError != 0) return QLX_ERR_INVALID_DID;
    if (e->CmdAckD_OK != 0) {
        e->bPeerClosed = 0;
        return QLX_DEVICE_HANDLE_BASE + idx;
    }
    if (DeviceNotReceiving(e)) return QLX_ERR_DEVICE_NOT_RECEIVING;
    if (e->NoDevice == QLX_ALL_SLOTS) return QLX_ERR_DEVICE_OFFLINE;
    if (e->LanPort != 0 || e->CmdAckP_OK != 0) return QLX_ERR_DEVICE_NO_ACK;
    if (e->CmdAckP_Fail != 0) return QLX_ERR_DEVICE_OFFLINE;
    if (e->APSCount != 0) return QLX_ERR_NO_RELAY_REPLY;
    if (e->NoDevice != 0) return QLX_ERR_DEVICE_OFFLINE;
    return QLX_ERR_NO_SERVER_REPLY;
}

/* The checks are done. */
QLX_REQUIRES_LOCK static int32_t RunSend(const st_DID *did, const st_IPa servers[3], const uint8_t *data, uint16_t size,
                                         uint32_t option, const char *key)
{
    QLX_ASSERT_LOCKED();
    int allocated = 0;
    int32_t idx = TakeDeviceEntry(did, &allocated);
    if (idx < 0) return idx;
    st_DeviceInfo *e = &gDeviceInfo[idx];
    if (e->bSending != 0) return QLX_ERR_SENDTO_BUSY;
    PrepareEntry(e, did, servers, key);
    QLX_EnsureSeriesTimeStamp(&gCmdIndex, &e->CmdIndex, WRAP_WAITS);
    SearchLocalNetwork(idx, option);
    QLX_SendLoop s = {idx, data, size, option, 0, 0, 0};
    RunSendLoop(&s);
    int32_t rc = QLX_SendResult(e, idx);
    e->bSending = 0;
    QLX_SignalWaiters(); /* a close may wait for this send */
    gSendTaken[idx] = rc >= 0 ? 1 : 0;
    gSendTakenTick[idx] = _QLX_GetTickCount();
    QLX_EndLanSearch(idx);
    if (rc < 0 && allocated) FreeDeviceInfo(idx);
    return rc;
}

/* The checks that come before the target's servers are known, in their
   order. */
QLX_REQUIRES_LOCK static int32_t CheckSend(const char *did, const void *data, uint16_t size, uint32_t option,
                                           const char *initString, const char *key, st_DID *parsed)
{
    QLX_ASSERT_LOCKED();
    if (_QLX_gbFlag_Initialized.load() == 0) return QLX_ERR_NOT_INITIALIZED;
    int32_t rc = CheckSendArgs(data, size, option, initString, key);
    if (rc != QLX_OK) return rc;
    if (__QLX_API_PharseDID(did, parsed) != 0) return QLX_ERR_INVALID_DID;
    return QLX_OK;
}

int32_t QLX_ZEPA_SendToByServer(const char *did, const void *data, uint16_t size, uint32_t option,
                                const char *initString, const char *key)
{
    st_DID parsed;
    st_IPa servers[3];
    memset(servers, 0, sizeof servers);
    QLX_Lock();
    int32_t rc = CheckSend(did, data, size, option, initString, key, &parsed);
    if (rc == QLX_OK && !OwnServersResolved(initString, servers)) {
        /* The lock is held only for short work: the names are resolved
           without it, and the library's state is checked again after. The
           library's own init string is read from a copy meanwhile, since a
           new Initialize may rewrite it. */
        char own[sizeof _QLX_gInitString];
        if (initString == _QLX_gInitString) {
            memcpy(own, _QLX_gInitString, sizeof own);
            initString = own;
        }
        QLX_Unlock();
        rc = ResolveTargetServers(initString, servers);
        QLX_Lock();
        if (rc == QLX_OK && _QLX_gbFlag_Initialized.load() == 0) rc = QLX_ERR_NOT_INITIALIZED;
    }
    if (rc == QLX_OK) rc = RunSend(&parsed, servers, (const uint8_t *)data, size, option, key);
    QLX_Unlock();
    return rc;
}

int32_t QLX_ZEPA_SendTo(const char *did, const void *data, uint16_t size, uint32_t option)
{
    /* The own key is exactly 16 characters (Initialize checked it), so the
       short-key test of the send passes it. */
    return QLX_ZEPA_SendToByServer(did, data, size, option, _QLX_gInitString, (const char *)_QLX_gAES128Key);
}

int32_t QLX_ZEPA_SendTo_Break(const char *did)
{
    st_DID parsed;
    int32_t rc = QLX_OK, idx = -1;
    QLX_Lock();
    if (_QLX_gbFlag_Initialized.load() == 0) {
        rc = QLX_ERR_NOT_INITIALIZED;
    } else if (__QLX_API_PharseDID(did, &parsed) != 0) {
        rc = QLX_ERR_INVALID_DID;
    } else {
        idx = SearchDeviceInfoByDID(&parsed);
        if (idx < 0) rc = QLX_ERR_NO_SENDTO_PENDING;
    }
    /* A send clears the flag when it starts, so a break given while none
       runs does not stop the next one. */
    if (rc == QLX_OK) {
        gDeviceInfo[idx].bSendBreak = 1;
        QLX_SignalWaiters(); /* the send ends now, not at its cycle's end */
    }
    QLX_Unlock();
    return rc;
}
