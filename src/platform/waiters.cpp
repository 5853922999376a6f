/* Waiting for the engine: each waiting thread takes a slot with a condition
   of its own and names the test that ends its wait. After handling a
   datagram the engine tests the waiters and wakes only those whose test now
   holds, so a datagram for one exchange does not wake the threads of every
   other. The slots and the list of active ones are guarded by the global
   lock; each operating system supplies the condition of a slot. */
#include "platform/platform_internal.h"

namespace {

struct WaiterSlot {
    QLX_WaitTest test;
    const void *ctx;
    uint16_t activeAt; /* position in gActive while active */
    uint8_t active;
};

WaiterSlot gSlot[QLX_WAITER_SLOTS] QLX_GUARDED_BY_LOCK;
/* Free slots as a stack, and the active ones in no order. */
uint16_t gFree[QLX_WAITER_SLOTS];
uint16_t gFreeCount;
uint16_t gActive[QLX_WAITER_SLOTS];
uint16_t gActiveCount;
bool gReady;
uint32_t gWaitsEnded;

QLX_REQUIRES_LOCK void MakeReady(void)
{
    QLX_ASSERT_LOCKED();
    if (gReady) return;
    for (uint16_t i = 0; i < QLX_WAITER_SLOTS; i++) gFree[i] = (uint16_t)(QLX_WAITER_SLOTS - 1 - i);
    gFreeCount = QLX_WAITER_SLOTS;
    gReady = true;
}

QLX_REQUIRES_LOCK void Deactivate(uint16_t slot)
{
    WaiterSlot &w = gSlot[slot];

    QLX_ASSERT_LOCKED();
    if (!w.active) return;
    uint16_t last = gActive[--gActiveCount];
    gActive[w.activeAt] = last;
    gSlot[last].activeAt = w.activeAt;
    w.active = 0;
}

int AlwaysWake(const void *)
{
    return 1;
}

} // namespace

void QLX_WaitUntil(uint64_t deadlineMs, QLX_WaitTest test, const void *ctx)
{
    QLX_ASSERT_LOCKED();
    MakeReady();
    uint64_t now = QLX_MonotonicMs();
    if (now >= deadlineMs) return;
    if (gFreeCount == 0) {
        /* More waiting threads than slots: this one is not woken early, and
           waits out its time on a condition nobody signals. */
        QLX_WaitSlot(QLX_WAITER_SLOTS, deadlineMs);
        gWaitsEnded++;
        return;
    }
    uint16_t slot = gFree[--gFreeCount];
    WaiterSlot &w = gSlot[slot];
    w.test = test;
    w.ctx = ctx;
    w.activeAt = gActiveCount;
    w.active = 1;
    gActive[gActiveCount++] = slot;
    QLX_WaitSlot(slot, deadlineMs);
    gWaitsEnded++;
    Deactivate(slot);
    gFree[gFreeCount++] = slot;
}

uint32_t QLX_WaitsEnded(void)
{
    QLX_Lock();
    uint32_t n = gWaitsEnded;
    QLX_Unlock();
    return n;
}

void QLX_WaitForEngine(uint32_t ms)
{
    QLX_WaitUntil(QLX_MonotonicMs() + ms, AlwaysWake, nullptr);
}

void QLX_CollectWakeups(QLX_WakeList *out)
{
    QLX_ASSERT_LOCKED();
    out->count = 0;
    /* Walked from the end, so that taking one off the list (which moves the
       last into its place) never skips an untested waiter. */
    for (uint16_t i = gActiveCount; i-- > 0;) {
        uint16_t slot = gActive[i];
        if (!gSlot[slot].test(gSlot[slot].ctx)) continue;
        Deactivate(slot);
        out->slot[out->count++] = slot;
    }
}

/* A woken slot may meanwhile have timed out and been taken by another
   waiter: that one wakes early, tests again and waits on. */
void QLX_WakeCollected(const QLX_WakeList *list)
{
    for (uint16_t i = 0; i < list->count; i++) QLX_SignalSlot(list->slot[i]);
}

void QLX_SignalWaiters(void)
{
    QLX_WakeList list;
    QLX_CollectWakeups(&list);
    QLX_WakeCollected(&list);
}
