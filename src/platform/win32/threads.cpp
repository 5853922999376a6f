/* The engine thread, the global lock and the condition on which waiting
   loops sleep until the engine has handled a datagram (Windows). */
#include "platform/platform_internal.h"
#include "win32_sys.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" {

/* The one lock: a slim reader/writer lock taken only exclusively, which is
   an ordinary non-recursive mutex. It is statically initialised, so it exists
   before the first call and for the whole life of the process, and unlike a
   mutex object it pairs with the condition variable below. */
SRWLOCK gMutex_Global = SRWLOCK_INIT;
/* The last engine thread started; null once it has been joined. */
HANDLE hThread_Engine = NULL;

} /* extern "C" */

/* The holder of the lock by thread id (0, which no thread has, when free).
   Only its holder writes it, so a thread comparing it with its own id always
   sees the truth about itself. */
static std::atomic<DWORD> sLockOwner{0};

/* One condition per waiter slot, and one more that nobody signals. */
static CONDITION_VARIABLE sSlotCond[QLX_WAITER_SLOTS + 1];

static void (*sThreadBody)(void) = nullptr;

void QLX_LockAbort(const char *file, int line)
{
    fprintf(stderr, "%s:%d: the global lock is not held as this code expects\n", file, line);
    fflush(stderr);
    abort();
}

/* The mutex calls of the system carry no annotations: the analysis cannot
   see that these two take and release what QLX_gLockCap stands for. */
QLX_NO_LOCK_ANALYSIS void QLX_Lock(void)
{
#if QLX_LOCK_CHECKS
    /* The lock is not recursive: taking it twice would hang silently. */
    if (QLX_LockHeldByMe()) QLX_LockAbort(__FILE__, __LINE__);
#endif
    AcquireSRWLockExclusive(&gMutex_Global);
    sLockOwner.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

QLX_NO_LOCK_ANALYSIS void QLX_Unlock(void)
{
    QLX_ASSERT_LOCKED();
    sLockOwner.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&gMutex_Global);
}

/* Releasing cannot fail and reports nothing; the release of a Windows mutex
   reports success as non-zero, which is what the tick hands back. */
int QLX_UnlockResult(void)
{
    return 1;
}

int QLX_LockHeldByMe(void)
{
    return sLockOwner.load(std::memory_order_relaxed) == GetCurrentThreadId() ? 1 : 0;
}

/* The wait releases the lock and takes it back. The limit is measured by the
   system on a monotonic clock. A zeroed CONDITION_VARIABLE is an initialised
   one, so the static array needs no set-up. */
void QLX_WaitSlot(uint16_t slot, uint64_t deadlineMs)
{
    QLX_ASSERT_LOCKED();
    uint64_t now = QLX_MonotonicMs();
    if (deadlineMs <= now) return;
    uint64_t ms = deadlineMs - now;
    /* INFINITE would be a wait without limit. */
    DWORD limit = ms >= INFINITE ? INFINITE - 1 : (DWORD)ms;
    sLockOwner.store(0, std::memory_order_relaxed);
    SleepConditionVariableSRW(&sSlotCond[slot], &gMutex_Global, limit, 0);
    sLockOwner.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

/* Signalling needs no lock: the waiter tested under it before it waited. */
void QLX_SignalSlot(uint16_t slot)
{
    WakeConditionVariable(&sSlotCond[slot]);
}

static DWORD WINAPI ThreadTrampoline(LPVOID)
{
    sThreadBody();
    return 0;
}

/* Default stack size, no argument. */
int QLX_ThreadStart(void (*body)(void))
{
    sThreadBody = body;
    hThread_Engine = CreateThread(NULL, 0, ThreadTrampoline, NULL, 0, NULL);
    return hThread_Engine != NULL ? 0 : -1;
}

void QLX_ThreadJoin(void)
{
    if (hThread_Engine == NULL) return;
    WaitForSingleObject(hThread_Engine, INFINITE);
    CloseHandle(hThread_Engine);
    hThread_Engine = NULL;
}
