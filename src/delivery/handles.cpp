/* The client table (kept by a device, one entry per client) and the device
   table (kept by a client, one entry per target device). A handle is the index
   of its entry (plus QLX_DEVICE_HANDLE_BASE for a device handle). Every
   function here is called with the lock held (QLX_REQUIRES_LOCK). */
#include "delivery_internal.h"

#include <string.h>

int UCIDisTheSame(const uint32_t a[2], const uint32_t b[2])
{
    return a[1] == b[1] && a[0] == b[0];
}

/* Prefix and Suffix are text of at most 8 characters: bytes after a NUL do
   not count, and a full field has no terminator. */
int DIDisTheSame(const st_DID *a, const st_DID *b)
{
    if (a->SerialNo != b->SerialNo) return 0;
    if (strncmp(a->Prefix, b->Prefix, sizeof(a->Prefix)) != 0) return 0;
    return strncmp(a->Suffix, b->Suffix, sizeof(a->Suffix)) == 0;
}

int32_t SearchClientInfoByUCID(const uint32_t ucid[2])
{
    QLX_ASSERT_LOCKED();
    for (int32_t i = 0; i < CH; i++) {
        if (gClientInfo[i].bInUse == QLX_ENTRY_IN_USE && UCIDisTheSame(gClientInfo[i].UCID, ucid)) return i;
    }
    return -1;
}

/* Round robin from just after the entry allocated last, so that a freed
   index is handed out again only after the other free ones. */
int32_t AllocateClientInfo(void)
{
    QLX_ASSERT_LOCKED();
    int32_t s = gLastClientInfoIndex;
    for (int32_t i = 0; i < CH; i++) {
        int32_t k = (s + i) % CH;
        if (gClientInfo[k].bInUse != QLX_ENTRY_FREE) continue;
        gLastClientInfoIndex = (k + 1) % CH;
        memset(&gClientInfo[k], 0, sizeof(gClientInfo[k]));
        gClientInfo[k].bInUse = QLX_ENTRY_IN_USE;
        QLX_ForgetResponse(k);
        return k;
    }
    return -1;
}

/* Only the in-use mark goes: the rest stays until the entry is reused. A
   closing entry is left to its close, which clears it once the call it broke
   has returned: freed earlier, it could be handed out and then cleared. */
void FreeClientInfo(int32_t index)
{
    QLX_ASSERT_LOCKED();
    if (gClientInfo[index].bInUse == QLX_ENTRY_CLOSING) return;
    gClientInfo[index].bInUse = QLX_ENTRY_FREE;
}

int32_t SearchDeviceInfoByDID(const st_DID *did)
{
    QLX_ASSERT_LOCKED();
    for (int32_t i = 0; i < DH; i++) {
        if (gDeviceInfo[i].bInUse == QLX_ENTRY_IN_USE && DIDisTheSame(&gDeviceInfo[i].DID, did)) return i;
    }
    return -1;
}

/* The entry is zeroed in place: the receive key table points at its Key. */
int32_t AllocateDeviceInfo(void)
{
    QLX_ASSERT_LOCKED();
    int32_t s = gLastDeviceInfoIndex;
    for (int32_t i = 0; i < DH; i++) {
        int32_t k = (s + i) % DH;
        if (gDeviceInfo[k].bInUse != QLX_ENTRY_FREE) continue;
        gLastDeviceInfoIndex = (k + 1) % DH;
        memset(&gDeviceInfo[k], 0, sizeof(gDeviceInfo[k]));
        gDeviceInfo[k].bInUse = QLX_ENTRY_IN_USE;
        gDeviceInfoGen[k] += 1;
        /* A send taken on the entry's last use is no send of this one. */
        gSendTaken[k] = 0;
        return k;
    }
    return -1;
}

/* Keeps the last Key (still listed in the receive key table) until reuse.
   A closing entry is left to its close, as for the client table. */
void FreeDeviceInfo(int32_t index)
{
    QLX_ASSERT_LOCKED();
    if (gDeviceInfo[index].bInUse == QLX_ENTRY_CLOSING) return;
    gDeviceInfo[index].bInUse = QLX_ENTRY_FREE;
    gDeviceInfoGen[index] += 1;
}
