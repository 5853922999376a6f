/* The engine thread, the global lock and the condition on which waiting
   loops sleep until the engine has handled a datagram (Linux and macOS). */
#include "platform/platform_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>
#ifdef __linux__
#include <sched.h>
#endif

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
static std::atomic<const char *> sLockOwner{nullptr};

/* One condition per waiter slot, and one more that nobody signals. */
static pthread_once_t sWaitersOnce = PTHREAD_ONCE_INIT;
static pthread_cond_t sSlotCond[QLX_WAITER_SLOTS + 1];

static void (*sThreadBody)(void) = nullptr;
static int sThreadJoinable = 0;

void QLX_LockAbort(const char *file, int line)
{
    fprintf(stderr, "%s:%d: the global lock is not held as this code expects\n", file, line);
    fflush(stderr);
    abort();
}

/* The lock is held for microseconds at a time, and a thread that finds it
   taken and goes to sleep costs two switches and a wake-up, many times
   that: so a thread first tries again for a moment, up to LOCK_SPINS times,
   and sleeps only then. At most one thread fewer than the processors this
   process may run on spins at any moment (on one processor none does), so
   that a spinning thread never keeps the holder from running. */
enum { LOCK_SPINS = 100 };
static std::atomic<int> sSpinners{0};
static std::atomic<int> sSpinLimit{-1};

static inline void CpuRelax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield");
#endif
}

static inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* Reads one decimal number of at most 18 digits at *p, moving *p past it;
   false when there is none or it is longer. */
static bool ReadDecimal(const char **p, uint64_t *value)
{
    int digits = 0;
    *value = 0;
    for (; IsDigit(**p); (*p)++) {
        if (++digits > 18) return false;
        *value = *value * 10u + (uint64_t)(**p - '0');
    }
    return digits > 0;
}

int QLX_CpuMaxProcessors(const char *text)
{
    const char *p = text;
    uint64_t quota, period;
    if (!ReadDecimal(&p, &quota) || *p++ != ' ' || !ReadDecimal(&p, &period)) return 0;
    if ((*p != '\0' && *p != '\n') || quota == 0 || period == 0) return 0;
    uint64_t n = (quota + period - 1u) / period;
    return n > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)n;
}

/* A small file read whole into buf, terminated; its length, or -1. */
static int ReadSmallFile(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return (int)n;
}

/* Paths of the cgroup tree longer than this are not followed. */
enum { CGROUP_PATH_MAX = 1024 };

int QLX_CgroupProcessors(const char *cgroupText, const char *root)
{
    const char *line = cgroupText;
    while (strncmp(line, "0::", 3) != 0) {
        line = strchr(line, '\n');
        if (line == nullptr) return 0;
        line++;
    }
    line += 3;
    const size_t rootLen = strlen(root);
    size_t len = strcspn(line, "\n");
    char dir[CGROUP_PATH_MAX];
    if (rootLen + len >= sizeof(dir)) return 0;
    memcpy(dir, root, rootLen);
    memcpy(dir + rootLen, line, len);
    len += rootLen;
    while (len > rootLen && dir[len - 1] == '/') len--;
    dir[len] = '\0';
    int fewest = 0;
    /* From the process's own cgroup up to the root, one level each time. */
    for (int level = 0; level < CGROUP_PATH_MAX; level++) {
        char file[CGROUP_PATH_MAX + sizeof("/cpu.max")];
        memcpy(file, dir, len);
        memcpy(file + len, "/cpu.max", sizeof("/cpu.max"));
        char text[64];
        if (ReadSmallFile(file, text, sizeof(text)) > 0) {
            int n = QLX_CpuMaxProcessors(text);
            if (n > 0 && (fewest == 0 || n < fewest)) fewest = n;
        }
        char *slash = strrchr(dir, '/');
        if (len <= rootLen || slash == nullptr || slash < dir + rootLen) break;
        *slash = '\0';
        len = (size_t)(slash - dir);
    }
    return fewest;
}

int QLX_UsableProcessors(void)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int n = online > 1 ? (int)online : 1;
#ifdef __linux__
    /* taskset, a cpuset: the processors this thread may run on. */
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int allowed = CPU_COUNT(&set);
        if (allowed > 0 && allowed < n) n = allowed;
    }
    /* A container's quota: its processes see every processor online and
       may run on all of them, but only for that share of the time. */
    char cgroup[4096];
    if (ReadSmallFile("/proc/self/cgroup", cgroup, sizeof(cgroup)) > 0) {
        int granted = QLX_CgroupProcessors(cgroup, "/sys/fs/cgroup");
        if (granted > 0 && granted < n) n = granted;
    }
#endif
    return n;
}

int QLX_LockSpinnerCap(void)
{
    int usable = QLX_UsableProcessors();
    return usable > 1 ? usable - 1 : 0;
}

/* Counted once, by the first thread that finds the lock taken. */
static int SpinLimit(void)
{
    int limit = sSpinLimit.load(std::memory_order_relaxed);
    if (limit >= 0) return limit;
    limit = QLX_LockSpinnerCap();
    sSpinLimit.store(limit, std::memory_order_relaxed);
    return limit;
}

static bool LockBySpinning(void)
{
    if (sSpinners.fetch_add(1, std::memory_order_relaxed) >= SpinLimit()) {
        sSpinners.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    bool taken = false;
    for (int i = 0; i < LOCK_SPINS && !taken; i++) {
        CpuRelax();
        taken = pthread_mutex_trylock(&gMutex_Global) == 0;
    }
    sSpinners.fetch_sub(1, std::memory_order_relaxed);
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
    sLockOwner.store(&tLockMarker, std::memory_order_relaxed);
}

QLX_NO_LOCK_ANALYSIS void QLX_Unlock(void)
{
    QLX_ASSERT_LOCKED();
    sLockOwner.store(nullptr, std::memory_order_relaxed);
    pthread_mutex_unlock(&gMutex_Global);
}

/* pthread_mutex_unlock reports 0 for the holder of an ordinary mutex. */
int QLX_UnlockResult(void)
{
    return 0;
}

int QLX_LockHeldByMe(void)
{
    return sLockOwner.load(std::memory_order_relaxed) == &tLockMarker ? 1 : 0;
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
    for (int i = 0; i <= QLX_WAITER_SLOTS; i++) pthread_cond_init(&sSlotCond[i], &attr);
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
    pthread_once(&sWaitersOnce, InitWaiters);
    uint64_t now = QLX_MonotonicMs();
    if (deadlineMs <= now) return;
    uint64_t ms = deadlineMs - now;
    struct timespec limit;
#ifdef __APPLE__
    limit.tv_sec = (time_t)(ms / 1000u);
    limit.tv_nsec = (long)(ms % 1000u) * 1000000L;
    sLockOwner.store(nullptr, std::memory_order_relaxed);
    pthread_cond_timedwait_relative_np(&sSlotCond[slot], &gMutex_Global, &limit);
#else
    clock_gettime(CLOCK_MONOTONIC, &limit);
    uint64_t ns = (uint64_t)limit.tv_nsec + (ms % 1000u) * 1000000u;
    limit.tv_sec += (time_t)(ms / 1000u + ns / 1000000000u);
    limit.tv_nsec = (long)(ns % 1000000000u);
    sLockOwner.store(nullptr, std::memory_order_relaxed);
    pthread_cond_timedwait(&sSlotCond[slot], &gMutex_Global, &limit);
#endif
    sLockOwner.store(&tLockMarker, std::memory_order_relaxed);
}

/* Signalling needs no lock: the waiter tested under it before it waited. */
void QLX_SignalSlot(uint16_t slot)
{
    pthread_once(&sWaitersOnce, InitWaiters);
    pthread_cond_signal(&sSlotCond[slot]);
}

static void *ThreadTrampoline(void *)
{
    sThreadBody();
    return nullptr;
}

int QLX_ThreadStart(void (*body)(void))
{
    sThreadBody = body;
    if (pthread_create(&hThread_Engine, NULL, ThreadTrampoline, NULL) != 0) return -1;
    sThreadJoinable = 1;
    return 0;
}

void QLX_ThreadJoin(void)
{
    if (sThreadJoinable == 0) return;
    sThreadJoinable = 0;
    pthread_join(hThread_Engine, NULL);
}
