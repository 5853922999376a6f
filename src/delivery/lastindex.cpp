/* Remembered last (time stamp, index) of peers whose handle was closed, so
   that a late copy of their last message is still recognised as a repeat. A
   node stays at least 600 seconds; the first later store whose walk reaches it
   after that removes it. These lists are the library's only heap memory. All
   but FreeAll are called with the lock held (QLX_REQUIRES_LOCK). */
#include "delivery_internal.h"

#include <stdio.h>
#include <stdlib.h>

enum : uint32_t { QLX_LASTINDEX_KEEP_SEC = 600 };

static bool Expired(uint32_t now, uint32_t storedTime)
{
    return now - storedTime > QLX_LASTINDEX_KEEP_SEC;
}

/* Walks the list, freeing expired nodes; returns the node holding ucid, or
   null with *prev at the last node kept (null for an empty list). */
QLX_REQUIRES_LOCK static st_LastCmdIndexList *WalkCmdList(uint32_t now, const uint32_t ucid[2],
                                                          st_LastCmdIndexList **prev)
{
    st_LastCmdIndexList *node = gLastCmdInexListHead;

    QLX_ASSERT_LOCKED();
    *prev = nullptr;
    while (node != nullptr) {
        st_LastCmdIndexList *next = node->next;
        if (Expired(now, node->StoredTime)) {
            if (*prev != nullptr) (*prev)->next = next;
            else gLastCmdInexListHead = next;
            free(node);
        } else if (UCIDisTheSame(node->UCID, ucid)) {
            return node;
        } else {
            *prev = node;
        }
        node = next;
    }
    return nullptr;
}

void __QLX_API_StoreLastCmdIndex(int32_t clientIndex)
{
    QLX_ASSERT_LOCKED();
    const st_ClientInfo *ci = &gClientInfo[clientIndex];
    uint32_t now = _QLX_GetTimeCount();
    st_LastCmdIndexList *prev;
    st_LastCmdIndexList *node = WalkCmdList(now, ci->UCID, &prev);
    if (node == nullptr) {
        node = (st_LastCmdIndexList *)malloc(sizeof(*node));
        if (node == nullptr) {
            printf("Fatal Error: malloc for st_LastCmdIndexList failed!!\n");
            return;
        }
        node->next = nullptr;
        if (prev != nullptr) prev->next = node;
        else gLastCmdInexListHead = node;
    }
    node->UCID[0] = ci->UCID[0];
    node->UCID[1] = ci->UCID[1];
    node->TimeStamp = ci->CmdTimeStamp;
    node->Index = ci->CmdIndex;
    node->StoredTime = now;
}

/* Expired nodes still count: only a store removes them. */
int32_t __QLX_API_GetLastCmdIndex(const uint32_t ucid[2], uint32_t *timeStamp, uint32_t *index)
{
    QLX_ASSERT_LOCKED();
    for (const st_LastCmdIndexList *n = gLastCmdInexListHead; n != nullptr; n = n->next) {
        if (UCIDisTheSame(n->UCID, ucid)) {
            *timeStamp = n->TimeStamp;
            *index = n->Index;
            return 0;
        }
    }
    return -1;
}

/* The same for the response list. */
QLX_REQUIRES_LOCK static st_LastRespIndexList *WalkRespList(uint32_t now, const st_DID *did,
                                                            st_LastRespIndexList **prev)
{
    st_LastRespIndexList *node = gLastRespInexListHead;

    QLX_ASSERT_LOCKED();
    *prev = nullptr;
    while (node != nullptr) {
        st_LastRespIndexList *next = node->next;
        if (Expired(now, node->StoredTime)) {
            if (*prev != nullptr) (*prev)->next = next;
            else gLastRespInexListHead = next;
            free(node);
        } else if (DIDisTheSame(&node->DID, did)) {
            return node;
        } else {
            *prev = node;
        }
        node = next;
    }
    return nullptr;
}

void __QLX_API_StoreLastRespIndex(int32_t deviceIndex)
{
    QLX_ASSERT_LOCKED();
    const st_DeviceInfo *di = &gDeviceInfo[deviceIndex];
    uint32_t now = _QLX_GetTimeCount();
    st_LastRespIndexList *prev;
    st_LastRespIndexList *node = WalkRespList(now, &di->DID, &prev);
    if (node == nullptr) {
        node = (st_LastRespIndexList *)malloc(sizeof(*node));
        if (node == nullptr) {
            printf("Fatal Error: malloc for st_LastRespIndexList failed!!\n");
            return;
        }
        node->next = nullptr;
        if (prev != nullptr) prev->next = node;
        else gLastRespInexListHead = node;
    }
    node->DID = di->DID;
    node->TimeStamp = di->RespTimeStamp;
    node->Index = di->RespIndex;
    node->StoredTime = now;
}

int32_t __QLX_API_GetLastRespIndex(const st_DID *did, uint32_t *timeStamp, uint32_t *index)
{
    QLX_ASSERT_LOCKED();
    for (const st_LastRespIndexList *n = gLastRespInexListHead; n != nullptr; n = n->next) {
        if (DIDisTheSame(&n->DID, did)) {
            *timeStamp = n->TimeStamp;
            *index = n->Index;
            return 0;
        }
    }
    return -1;
}

/* Takes no lock: runs only while the engine thread is not running, which the
   analysis cannot know. */
QLX_NO_LOCK_ANALYSIS void FreeAll(void)
{
    while (gLastCmdInexListHead != nullptr) {
        st_LastCmdIndexList *next = gLastCmdInexListHead->next;
        free(gLastCmdInexListHead);
        gLastCmdInexListHead = next;
    }
    while (gLastRespInexListHead != nullptr) {
        st_LastRespIndexList *next = gLastRespInexListHead->next;
        free(gLastRespInexListHead);
        gLastRespInexListHead = next;
    }
}
