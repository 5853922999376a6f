/* Closing a handle: any call running on it is asked to stop and waited for,
   the peer's last (time stamp, index) is remembered so that late copies of
   its last message stay repeats, and the entry is cleared. */
#include "delivery_internal.h"

#include <string.h>

/* Only reads. */
QLX_REQUIRES_LOCK static int DeviceCallsEnded(const void *ctx)
{
    QLX_ASSERT_LOCKED();
    const st_DeviceInfo *di = static_cast<const st_DeviceInfo *>(ctx);
    return di->bSending != 1 && di->RecvState == RECV_IDLE ? 1 : 0;
}

/* Only reads. */
QLX_REQUIRES_LOCK static int ClientCallEnded(const void *ctx)
{
    QLX_ASSERT_LOCKED();
    return static_cast<const st_ClientInfo *>(ctx)->bSending != 1 ? 1 : 0;
}

/* The wait releases the lock. The break flags just set end the running call's
   wait at once (the waiters are woken to look at them), and the call wakes the
   close when it has ended. */
QLX_REQUIRES_LOCK static void WaitForCallsOn(QLX_WaitTest ended, const void *entry)
{
    QLX_ASSERT_LOCKED();
    QLX_SignalWaiters();
    while (!ended(entry)) QLX_WaitUntil(QLX_MonotonicMs() + QLX_UNSIGNALLED_WAIT_MS, ended, entry);
}

/* The running call sees its break flag at once; the wait releases the lock
   meanwhile, so that call can finish. The entry is marked closing first: a
   call started during the wait would clear the break flags when it starts and
   keep the close waiting, or take the entry and lose it to the close, so it is
   refused (-15), as is a second close. */
QLX_REQUIRES_LOCK static int32_t CloseDeviceHandle(int32_t index)
{
    st_DeviceInfo *di = &gDeviceInfo[index];

    QLX_ASSERT_LOCKED();
    if (di->bInUse != QLX_ENTRY_IN_USE) return QLX_ERR_INVALID_HANDLE;
    di->bInUse = QLX_ENTRY_CLOSING;
    /* From here a response held back for this handle's receive is one for a
       closed handle, whatever later takes the entry or the device. */
    gDeviceInfoGen[index] += 1;
    gSendTaken[index] = 0;
    QLX_ReleaseHeld(MSG_RESPONSE, index);
    di->bSendBreak = 1;
    di->bRecvBreak = 1;
    WaitForCallsOn(DeviceCallsEnded, di);
    __QLX_API_StoreLastRespIndex(index);
    /* Zero, not FreeDeviceInfo: a closed entry holds an all-zero Key. */
    memset(di, 0, sizeof(*di));
    return QLX_OK;
}

/* The lock is released only while waiting for a SendBack running on the
   handle. */
QLX_REQUIRES_LOCK static int32_t CloseClientHandle(int32_t index)
{
    st_ClientInfo *ci = &gClientInfo[index];

    QLX_ASSERT_LOCKED();
    if (ci->bInUse != QLX_ENTRY_IN_USE) return QLX_ERR_INVALID_HANDLE;
    ci->bInUse = QLX_ENTRY_CLOSING;
    QLX_DropStoredCommandOf(index);
    ci->bSendBreak = 1;
    WaitForCallsOn(ClientCallEnded, ci);
    __QLX_API_StoreLastCmdIndex(index);
    QLX_ForgetResponse(index);
    memset(ci, 0, sizeof(*ci));
    return QLX_OK;
}

/* What the close answers goes into the caller's outbox. A value above 99999999
   is a device handle. */
int32_t QLX_CloseHandleLocked(int32_t handle)
{
    QLX_ASSERT_LOCKED();
    if (handle < 0) return QLX_ERR_INVALID_HANDLE;
    if (handle >= QLX_DEVICE_HANDLE_BASE) {
        int32_t index = handle - QLX_DEVICE_HANDLE_BASE;
        if (index > DH - 1) return QLX_ERR_DEVICE_TABLE;
        return CloseDeviceHandle(index);
    }
    if (handle > CH - 1) return QLX_ERR_CLIENT_TABLE;
    return CloseClientHandle(handle);
}

/* Takes the lock itself. The answers to datagrams held back for the handle
   leave once the lock is free. */
static int32_t CloseAndAnswer(int32_t handle, bool whenInitialized)
{
    QLX_Outbox box;
    int32_t rc = QLX_ERR_NOT_INITIALIZED;
    QLX_Lock();
    QLX_OutboxOpen(&box);
    if (!whenInitialized || _QLX_gbFlag_Initialized) rc = QLX_CloseHandleLocked(handle);
    QLX_OutboxClose();
    QLX_Unlock();
    QLX_OutboxSend(&box);
    return rc;
}

int32_t QLX_ZEPA_CloseHandle(int32_t handle)
{
    return CloseAndAnswer(handle, true);
}

/* DeInitialize closes every handle after it has marked the library
   uninitialised, so it skips that test. */
int32_t QLX_CloseHandleUnchecked(int32_t handle)
{
    return CloseAndAnswer(handle, false);
}
