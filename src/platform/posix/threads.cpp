/* The engine thread, the global lock and the condition on which waiting
   loops sleep until the engine has handled a datagram (Linux and macOS). */
#include "platform/platform_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern "C" {

/* The one lock: statically initialised, so it exists before the first call
   and for the whole life of the process; an ordinary non-recursive mutex. */
pthread_mutex_t gMutex_Global = PTHREAD_MUTEX_INITIALIZER;
/* The last engine thread started. */
pthread_t hThread_Engine;

} /* extern "C" */

/* The holder of the lock, named by the address of a per-thread marker
   (null when free). Only its holder writes it, so a thread comparing it with
   its own marker always sees the truth about itself. */
static thread_local char tLockMarker;
static std::atomic<const char *> gLockOwner{nullptr};

/* One condition per waiter slot, and one more that nobody signals. */
static pthread_once_t gWaitersOnce = PTHREAD_ONCE_INIT;
static pthread_cond_t gSlotCond[QLX_WAITER_SLOTS + 1];

static void (*gThreadBody)(void) = nullptr;
static int gThreadJoinable = 0;

void QLX_LockAbort(const char *file, int line)
{
    fprintf(stderr, "%s:%d: the global lock is not held as this code expects\n", file, line);
    fflush(stderr);
    abort();
}

/* The lock is held for microseconds at a time, and a thread that finds it
   taken and goes to sleep costs two switches and a wake-up, many times
   that: so a thread first tries again for a moment, up to LOCK_SPINS times,
   and sleeps only then. At most one thread fewer than the processors online
   spins at any moment (on one processor none does), so that a spinning
   thread never keeps the holder from running. */
enum { LOCK_SPINS = 100 };
static std::atomic<int> gSpinners{0};
static std::atomic<int> gSpinLimit{-1};

static inline void CpuRelax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield");
#endif
}

static int SpinLimit(void)
{
    int limit = gSpinLimit.load(std::memory_order_relaxed);
    if (limit >= 0) return limit;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    limit = online > 1 ? (int)(online - 1) : 0;
    gSpinLimit.store(limit, std::memory_order_relaxed);
    return limit;
}

static bool LockBySpinning(void)
{
    if (gSpinners.fetch_add(1, std::memory_order_relaxed) >= SpinLimit()) {
        gSpinners.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    bool taken = false;
    for (int i = 0; i < LOCK_SPINS && !taken; i++) {
        CpuRelax();
        taken = pthread_mutex_trylock(&gMutex_Global) == 0;
    }
    gSpinners.fetch_sub(1, std::memory_order_relaxed);
    return taken;
}

/* The mutex calls of the system carry no annotations: the analysis cannot
   see that these two take and release what QLX_gLockCap stands for. */
QLX_NO_LOCK_ANALYSIS void QLX_Lock(void)
{
#if QLX_LOCK_CHECKS
    /* The mutex is not recursive: taking it twice would hang silently. */
    if (QLX_LockHeldByMe()) QLX_LockAbort(__FILE__, __LINE__);
#endif
    if (pthread_mutex_trylock(&gMutex_Global) != 0 && !LockBySpinning()) pthread_mutex_lock(&gMutex_Global);
    gLockOwner.store(&tLockMarker, std::memory_order_relaxed);
}

QLX_NO_LOCK_ANALYSIS void QLX_Unlock(void)
{
    QLX_ASSERT_LOCKED();
    gLockOwner.store(nullptr, std::memory_order_relaxed);
    pthread_mutex_unlock(&gMutex_Global);
}

/* pthread_mutex_unlock reports 0 for the holder of an ordinary mutex. */
int QLX_UnlockResult(void)
{
    return 0;
}

int QLX_LockHeldByMe(void)
{
    return gLockOwner.load(std::memory_order_relaxed) == &tLockMarker ? 1 : 0;
}

/* Waits are bounded on the monotonic clock, so a change of the wall clock
   neither stretches nor cuts them. */
static void InitWaiters(void)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
#ifndef __APPLE__
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
#endif
    for (int i = 0; i <= QLX_WAITER_SLOTS; i++) pthread_cond_init(&gSlotCond[i], &attr);
    pthread_condattr_destroy(&attr);
}

uint64_t QLX_MonotonicMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

uint32_t QLX_SeedEntropy(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ((uint32_t)getpid() << 16) ^ (uint32_t)now.tv_nsec ^ (uint32_t)now.tv_sec;
}

/* The wait releases the lock and takes it back. */
void QLX_WaitSlot(uint16_t slot, uint64_t deadlineMs)
{
    QLX_ASSERT_LOCKED();
    pthread_once(&gWaitersOnce, InitWaiters);
    uint64_t now = QLX_MonotonicMs();
    if (deadlineMs <= now) return;
    uint64_t ms = deadlineMs - now;
    struct timespec limit;
#ifdef __APPLE__
    limit.tv_sec = (time_t)(ms / 1000u);
    limit.tv_nsec = (long)(ms % 1000u) * 1000000L;
    gLockOwner.store(nullptr, std::memory_order_relaxed);
    pthread_cond_timedwait_relative_np(&gSlotCond[slot], &gMutex_Global, &limit);
#else
    clock_gettime(CLOCK_MONOTONIC, &limit);
    uint64_t ns = (uint64_t)limit.tv_nsec + (ms % 1000u) * 1000000u;
    limit.tv_sec += (time_t)(ms / 1000u + ns / 1000000000u);
    limit.tv_nsec = (long)(ns % 1000000000u);
    gLockOwner.store(nullptr, std::memory_order_relaxed);
    pthread_cond_timedwait(&gSlotCond[slot], &gMutex_Global, &limit);
#endif
    gLockOwner.store(&tLockMarker, std::memory_order_relaxed);
}

/* Signalling needs no lock: the waiter tested under it before it waited. */
void QLX_SignalSlot(uint16_t slot)
{
    pthread_once(&gWaitersOnce, InitWaiters);
    pthread_cond_signal(&gSlotCond[slot]);
}

static void *ThreadTrampoline(void *)
{
    gThreadBody();
    return nullptr;
}

int QLX_ThreadStart(void (*body)(void))
{
    gThreadBody = body;
    if (pthread_create(&hThread_Engine, NULL, ThreadTrampoline, NULL) != 0) return -1;
    gThreadJoinable = 1;
    return 0;
}

void QLX_ThreadJoin(void)
{
    if (gThreadJoinable == 0) return;
    gThreadJoinable = 0;
    pthread_join(hThread_Engine, NULL);
}
