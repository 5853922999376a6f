/* Remembered last (time stamp, index) of peers whose handle was closed, so
   that a late copy of their last message is still recognised as a repeat.

   Each kind is a fixed table (delivery_internal.h): a hash of the key picks
   one of QLX_LASTINDEX_BUCKETS chains of entries, and every entry in use is
   also on a list in the order the entries were written, oldest first. A
   store first drops the entries older than QLX_LASTINDEX_KEEP_SEC from the
   old end of that list, then updates the key's entry in place or takes a new
   one; either way the entry becomes the newest. Every entry is dropped once
   at most per write, so a store costs a constant on average, and a get walks
   one short chain.

   A full table makes room by dropping its oldest entry. That is the sound
   choice for a table whose keys anybody with the network key can choose: a
   flood of closed fake peers can only shorten how long the others are
   remembered, never grow memory or slow a lookup, and what it pushes out
   first is the memory least likely to still meet a late copy. Refusing new
   entries instead would let the same flood keep every later peer from being
   remembered at all. An ordinary device closes far fewer than
   QLX_LASTINDEX_ENTRIES handles within QLX_LASTINDEX_KEEP_SEC and so never
   drops an entry early. The hash is seeded afresh whenever a table is
   empty, so that keys cannot be picked in advance to fill one chain.

   Memory, fixed at load: per table 48 KiB of links, and 80 KiB of command
   entries and 144 KiB of response entries, 320 KiB in all; zero at load, so
   only the pages ever written are committed. Nothing is taken from the heap.
   All but FreeAll are called with the lock held (QLX_REQUIRES_LOCK). */
#include "delivery_internal.h"

#include <string.h>

static const uint32_t kNone = QLX_LASTINDEX_ENTRIES;

static bool Expired(uint32_t now, uint32_t storedTime)
{
    return now - storedTime > QLX_LASTINDEX_KEEP_SEC;
}

static inline uint16_t LinkTo(uint32_t e)
{
    return (uint16_t)(e + 1);
}

/* One round of a 32-bit finaliser over the running hash and the next word:
   every bit of the word reaches every bit of the result. */
static inline uint32_t Mix(uint32_t h, uint32_t w)
{
    h ^= w;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

/* Takes entry e off the age list. */
QLX_REQUIRES_LOCK static void UnlinkAge(st_LastIndexLinks *t, uint32_t e)
{
    QLX_ASSERT_LOCKED();
    if (t->older[e] != 0) t->newer[t->older[e] - 1] = t->newer[e];
    else t->oldest = t->newer[e];
    if (t->newer[e] != 0) t->older[t->newer[e] - 1] = t->older[e];
    else t->newest = t->older[e];
    t->older[e] = 0;
    t->newer[e] = 0;
}

/* Puts entry e at the new end of the age list. */
QLX_REQUIRES_LOCK static void AppendNewest(st_LastIndexLinks *t, uint32_t e)
{
    QLX_ASSERT_LOCKED();
    t->older[e] = t->newest;
    t->newer[e] = 0;
    if (t->newest != 0) t->newer[t->newest - 1] = LinkTo(e);
    else t->oldest = LinkTo(e);
    t->newest = LinkTo(e);
}

/* Drops entry e: off its chain and the age list, onto the free list. */
QLX_REQUIRES_LOCK static void Release(st_LastIndexLinks *t, uint32_t e)
{
    QLX_ASSERT_LOCKED();
    uint16_t *at = &t->bucket[t->home[e]];
    for (uint32_t i = 0; i < QLX_LASTINDEX_ENTRIES && *at != 0; i++) {
        if (*at == LinkTo(e)) {
            *at = t->chain[e];
            break;
        }
        at = &t->chain[*at - 1];
    }
    UnlinkAge(t, e);
    t->chain[e] = t->freeList;
    t->freeList = LinkTo(e);
    t->count--;
}

/* A new entry in bucket b, the newest: a free one, or the oldest when none is
   free. */
QLX_REQUIRES_LOCK static uint32_t Take(st_LastIndexLinks *t, uint32_t b)
{
    QLX_ASSERT_LOCKED();
    uint32_t e;
    if (t->freeList == 0 && t->fresh < QLX_LASTINDEX_ENTRIES) {
        e = t->fresh++;
    } else {
        if (t->freeList == 0) Release(t, t->oldest - 1u);
        e = t->freeList - 1u;
        t->freeList = t->chain[e];
    }
    t->count++;
    t->home[e] = (uint16_t)b;
    t->chain[e] = t->bucket[b];
    t->bucket[b] = LinkTo(e);
    AppendNewest(t, e);
    return e;
}

/* Once the table is empty its chains are too, and the hash may change. */
QLX_REQUIRES_LOCK static void SeedIfEmpty(st_LastIndexLinks *t)
{
    QLX_ASSERT_LOCKED();
    if (t->count == 0) t->seed = Mix(t->seed + 0x9E3779B9u, QLX_SeedEntropy());
}

static uint32_t CmdBucket(const uint32_t ucid[2])
{
    return Mix(Mix(gLastCmdIndexTable.links.seed, ucid[0]), ucid[1]) & (QLX_LASTINDEX_BUCKETS - 1u);
}

/* The entry of ucid in bucket b, or kNone. */
QLX_REQUIRES_LOCK static uint32_t FindCmd(uint32_t b, const uint32_t ucid[2])
{
    QLX_ASSERT_LOCKED();
    const st_LastIndexLinks *t = &gLastCmdIndexTable.links;
    uint16_t at = t->bucket[b];
    for (uint32_t i = 0; i < QLX_LASTINDEX_ENTRIES && at != 0; i++, at = t->chain[at - 1]) {
        if (UCIDisTheSame(gLastCmdIndexTable.entry[at - 1].UCID, ucid)) return at - 1u;
    }
    return kNone;
}

void __QLX_API_StoreLastCmdIndex(int32_t clientIndex)
{
    QLX_ASSERT_LOCKED();
    const st_ClientInfo *ci = &gClientInfo[clientIndex];
    st_LastIndexLinks *t = &gLastCmdIndexTable.links;
    uint32_t now = _QLX_GetTimeCount();
    while (t->oldest != 0 && Expired(now, gLastCmdIndexTable.entry[t->oldest - 1].StoredTime))
        Release(t, t->oldest - 1u);
    SeedIfEmpty(t);
    uint32_t b = CmdBucket(ci->UCID);
    uint32_t e = FindCmd(b, ci->UCID);
    if (e == kNone) {
        e = Take(t, b);
    } else {
        UnlinkAge(t, e);
        AppendNewest(t, e);
    }
    st_LastCmdIndexList *node = &gLastCmdIndexTable.entry[e];
    node->UCID[0] = ci->UCID[0];
    node->UCID[1] = ci->UCID[1];
    node->TimeStamp = ci->CmdTimeStamp;
    node->Index = ci->CmdIndex;
    node->StoredTime = now;
}

/* An entry past its time still counts until a store drops it. */
int32_t __QLX_API_GetLastCmdIndex(const uint32_t ucid[2], uint32_t *timeStamp, uint32_t *index)
{
    QLX_ASSERT_LOCKED();
    uint32_t e = FindCmd(CmdBucket(ucid), ucid);
    if (e == kNone) return -1;
    *timeStamp = gLastCmdIndexTable.entry[e].TimeStamp;
    *index = gLastCmdIndexTable.entry[e].Index;
    return 0;
}

/* The eight bytes of a DID text field as DIDisTheSame sees them: those
   after a NUL count as zero. */
static uint32_t TextWord(const char field[8], int word)
{
    uint8_t bytes[8] = {0};
    for (int i = 0; i < 8 && field[i] != '\0'; i++) bytes[i] = (uint8_t)field[i];
    uint32_t w;
    memcpy(&w, bytes + 4 * word, sizeof(w));
    return w;
}

static uint32_t RespBucket(const st_DID *did)
{
    uint32_t h = Mix(gLastRespIndexTable.links.seed, did->SerialNo);
    for (int word = 0; word < 2; word++) h = Mix(Mix(h, TextWord(did->Prefix, word)), TextWord(did->Suffix, word));
    return h & (QLX_LASTINDEX_BUCKETS - 1u);
}

/* The entry of did in bucket b, or kNone. */
QLX_REQUIRES_LOCK static uint32_t FindResp(uint32_t b, const st_DID *did)
{
    QLX_ASSERT_LOCKED();
    const st_LastIndexLinks *t = &gLastRespIndexTable.links;
    uint16_t at = t->bucket[b];
    for (uint32_t i = 0; i < QLX_LASTINDEX_ENTRIES && at != 0; i++, at = t->chain[at - 1]) {
        if (DIDisTheSame(&gLastRespIndexTable.entry[at - 1].DID, did)) return at - 1u;
    }
    return kNone;
}

void __QLX_API_StoreLastRespIndex(int32_t deviceIndex)
{
    QLX_ASSERT_LOCKED();
    const st_DeviceInfo *di = &gDeviceInfo[deviceIndex];
    st_LastIndexLinks *t = &gLastRespIndexTable.links;
    uint32_t now = _QLX_GetTimeCount();
    while (t->oldest != 0 && Expired(now, gLastRespIndexTable.entry[t->oldest - 1].StoredTime))
        Release(t, t->oldest - 1u);
    SeedIfEmpty(t);
    uint32_t b = RespBucket(&di->DID);
    uint32_t e = FindResp(b, &di->DID);
    if (e == kNone) {
        e = Take(t, b);
    } else {
        UnlinkAge(t, e);
        AppendNewest(t, e);
    }
    st_LastRespIndexList *node = &gLastRespIndexTable.entry[e];
    node->DID = di->DID;
    node->TimeStamp = di->RespTimeStamp;
    node->Index = di->RespIndex;
    node->StoredTime = now;
}

int32_t __QLX_API_GetLastRespIndex(const st_DID *did, uint32_t *timeStamp, uint32_t *index)
{
    QLX_ASSERT_LOCKED();
    uint32_t e = FindResp(RespBucket(did), did);
    if (e == kNone) return -1;
    *timeStamp = gLastRespIndexTable.entry[e].TimeStamp;
    *index = gLastRespIndexTable.entry[e].Index;
    return 0;
}

/* Takes no lock: runs only while the engine thread is not running. Only the
   links are cleared (entries not in use are never read), and only in a table
   that was used, so that an unused one stays untouched. */
void FreeAll(void)
{
    if (gLastCmdIndexTable.links.fresh != 0) memset(&gLastCmdIndexTable.links, 0, sizeof(gLastCmdIndexTable.links));
    if (gLastRespIndexTable.links.fresh != 0) memset(&gLastRespIndexTable.links, 0, sizeof(gLastRespIndexTable.links));
}
