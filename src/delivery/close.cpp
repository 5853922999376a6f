/* Closing a handle: any call running on it is asked to stop and waited for,
   the peer's last (time stamp, index) is remembered so that late copies of
   its last message stay repeats, and the entry is cleared. */
#include "delivery_internal.h"

#include <string.h>

/* The running call sees its break flag within one cycle; the wait releases the
   lock meanwhile, so that call can finish. The entry is marked closing first:
   a call started during the wait would clear the break flags when it starts
   and keep the close waiting, or take the entry and lose it to the close, so
   it is refused (-15), as is a second close. */
QLX_REQUIRES_LOCK static int32_t CloseDeviceHandle(int32_t index)
{
    st_DeviceInfo *di = &gDeviceInfo[index];

    QLX_ASSERT_LOCKED();
    if (di->bInUse != QLX_ENTRY_IN_USE) return QLX_ERR_INVALID_HANDLE;
    di->bInUse = QLX_ENTRY_CLOSING;
    di->bSendBreak = 1;
    di->bRecvBreak = 1;
    while (di->bSending == 1 || di->RecvState > RECV_IDLE) QLX_WaitForEngine(QLX_CYCLE_MS);
    __QLX_API_StoreLastRespIndex(index);
    /* Zero, not FreeDeviceInfo: a closed entry holds an all-zero Key. */
    memset(di, 0, sizeof(*di));
    return QLX_OK;
}

QLX_REQUIRES_LOCK static int32_t CloseClientHandle(int32_t index)
{
    st_ClientInfo *ci = &gClientInfo[index];
    if (ci->bInUse != QLX_ENTRY_IN_USE) return QLX_ERR_INVALID_HANDLE;
    ci->bInUse = QLX_ENTRY_CLOSING;
    QLX_DropStoredCommandOf(index);
    ci->bSendBreak = 1;
    while (ci->bSending == 1) QLX_WaitForEngine(QLX_CYCLE_MS);
    __QLX_API_StoreLastCmdIndex(index);
    memset(ci, 0, sizeof(*ci));
    return QLX_OK;
}

/* A value above 99999999 is a device handle. */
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

int32_t QLX_ZEPA_CloseHandle(int32_t handle)
{
    QLX_Lock();
    if (!_QLX_gbFlag_Initialized) {
        QLX_Unlock();
        return QLX_ERR_NOT_INITIALIZED;
    }
    int32_t rc = QLX_CloseHandleLocked(handle);
    QLX_Unlock();
    return rc;
}

/* DeInitialize closes every handle after it has marked the library
   uninitialised, so it skips that test. */
int32_t QLX_CloseHandleUnchecked(int32_t handle)
{
    QLX_Lock();
    int32_t rc = QLX_CloseHandleLocked(handle);
    QLX_Unlock();
    return rc;
}
