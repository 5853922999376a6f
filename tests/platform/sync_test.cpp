/* The global lock, its owner tracking, the engine wait and the thread calls. */
#include "platform/platform_internal.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

TEST(Lock, OwnerIsTrackedPerThread)
{
    EXPECT_EQ(QLX_LockHeldByMe(), 0);
    QLX_Lock();
    EXPECT_EQ(QLX_LockHeldByMe(), 1);
    int otherSees = -1;
    std::thread other([&] { otherSees = QLX_LockHeldByMe(); });
    other.join();
    EXPECT_EQ(otherSees, 0);
    QLX_Unlock();
    EXPECT_EQ(QLX_LockHeldByMe(), 0);
}

/* Two threads, and more threads than processors: then some find the
   spinning places taken and sleep at once, and some spin past a holder that
   keeps the lock longer than a spin lasts. A plain counter loses updates
   when two threads are ever inside together. */
TEST(Lock, ExcludesOtherThreads)
{
    const int many = 2 * (int)std::max(1u, std::thread::hardware_concurrency()) + 1;
    for (int threads : {2, many}) {
        SCOPED_TRACE(threads);
        std::atomic<int> inside{0};
        std::atomic<int> overlap{0};
        long counter = 0;
        const int rounds = 20000 / threads;
        auto worker = [&] {
            for (int i = 0; i < rounds; i++) {
                QLX_Lock();
                if (inside.fetch_add(1) != 0) overlap.store(1);
                counter++;
                /* Now and then a hold of some microseconds. */
                if (i % 64 == 0)
                    for (volatile int k = 0; k < 2000; k = k + 1) {
                    }
                inside.fetch_sub(1);
                QLX_Unlock();
            }
        };
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) pool.emplace_back(worker);
        for (std::thread &t : pool) t.join();
        EXPECT_EQ(overlap.load(), 0);
        EXPECT_EQ(counter, (long)rounds * threads);
    }
}

/* A thread that finds the lock held for far longer than it spins sleeps,
   and takes the lock once it is free. */
TEST(Lock, LongHoldIsWaitedFor)
{
    std::atomic<int> taken{0};
    QLX_Lock();
    std::thread other([&] {
        QLX_Lock();
        taken.store(1);
        QLX_Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken.load(), 0);
    QLX_Unlock();
    other.join();
    EXPECT_EQ(taken.load(), 1);
}

TEST(LockDeathTest, AbortNamesFileAndLine)
{
    EXPECT_DEATH(QLX_LockAbort("somewhere.cpp", 42), "somewhere.cpp:42");
}

#if QLX_LOCK_CHECKS
TEST(LockDeathTest, AssertAbortsWithoutTheLock)
{
    EXPECT_DEATH(QLX_ASSERT_LOCKED(), "sync_test.cpp:");
}

TEST(LockDeathTest, TakingTheLockTwiceAborts)
{
    EXPECT_DEATH(
        {
            QLX_Lock();
            QLX_Lock();
        },
        "");
}

TEST(LockDeathTest, UnlockWithoutTheLockAborts)
{
    EXPECT_DEATH(QLX_Unlock(), "");
}
#endif

TEST(EngineWait, ReturnsOnSignalFromAnotherThread)
{
    const uint32_t limitMs = 20000;
    std::atomic<int> waiting{0};
    std::atomic<int> signallerHeld{-1};
    std::thread signaller([&] {
        /* Bounded: the waiter sets the flag before it waits, under the lock. */
        for (int i = 0; i < 20000; i++) {
            QLX_Lock();
            if (waiting.load() == 1) {
                signallerHeld.store(QLX_LockHeldByMe());
                QLX_SignalWaiters();
                QLX_Unlock();
                return;
            }
            QLX_Unlock();
            std::this_thread::yield();
        }
    });
    QLX_Lock();
    waiting.store(1);
    uint64_t start = QLX_MonotonicMs();
    /* The signaller can take the lock only once this wait has released it. */
    QLX_WaitForEngine(limitMs);
    uint64_t waited = QLX_MonotonicMs() - start;
    EXPECT_EQ(QLX_LockHeldByMe(), 1);
    QLX_Unlock();
    signaller.join();
    EXPECT_EQ(signallerHeld.load(), 1);
    /* Not a speed check: reaching the limit would mean the signal was lost. */
    EXPECT_LT(waited, (uint64_t)limitMs);
}

TEST(EngineWait, ReleasesTheLockAndReturnsAtItsLimit)
{
    std::atomic<int> otherHadLock{0};
    QLX_Lock();
    std::thread other([&] {
        QLX_Lock();
        otherHadLock.store(1);
        QLX_Unlock();
    });
    /* Nobody signals: each wait ends at its limit, and the other thread gets
       the lock only while this one waits. */
    int waits = 0;
    while (otherHadLock.load() == 0 && waits < 400) {
        QLX_WaitForEngine(50);
        waits++;
        EXPECT_EQ(QLX_LockHeldByMe(), 1);
    }
    QLX_Unlock();
    other.join();
    EXPECT_EQ(otherHadLock.load(), 1);
}

/* A waiter names what it waits for; the engine wakes only the waiters
   whose test holds after a datagram. */
static int FlagSet(const void *ctx)
{
    return static_cast<const std::atomic<int> *>(ctx)->load();
}

TEST(EngineWait, OnlyTheWaiterWhoseTestHoldsIsWoken)
{
    std::atomic<int> flagA{0}, flagB{0}, waitingA{0}, waitingB{0}, doneA{0}, doneB{0};
    auto waiter = [](std::atomic<int> *flag, std::atomic<int> *waiting, std::atomic<int> *done, uint32_t ms) {
        QLX_Lock();
        uint64_t deadline = QLX_MonotonicMs() + ms;
        waiting->store(1);
        while (!flag->load() && QLX_MonotonicMs() < deadline) QLX_WaitUntil(deadline, FlagSet, flag);
        done->store(1);
        QLX_Unlock();
    };
    std::thread a(waiter, &flagA, &waitingA, &doneA, 20000u);
    std::thread b(waiter, &flagB, &waitingB, &doneB, 20000u);
    for (int i = 0; i < 20000 && !(waitingA.load() && waitingB.load()); i++) std::this_thread::yield();
    /* Both wait once this thread holds the lock (each set its mark under it
       and released it only by waiting). */
    QLX_Lock();
    flagA.store(1);
    QLX_WakeList list;
    QLX_CollectWakeups(&list);
    QLX_Unlock();
    EXPECT_EQ(list.count, 1) << "only A's test holds";
    QLX_WakeCollected(&list);
    a.join();
    EXPECT_EQ(doneA.load(), 1);
    EXPECT_EQ(doneB.load(), 0) << "B is still waiting";
    QLX_Lock();
    flagB.store(1);
    QLX_SignalWaiters();
    QLX_Unlock();
    b.join();
    EXPECT_EQ(doneB.load(), 1);
}

/* The engine changes the state and wakes after releasing the lock, while
   the waiter tests, then waits, in one hold of it: no wake-up is lost
   however the two interleave. A lost one would leave a waiter until its
   20 s deadline; the round counts stay bounded either way. */
TEST(EngineWait, NoWakeUpIsLostBetweenTheTestAndTheWait)
{
    const int rounds = 2000;
    std::atomic<int> flag{0}, round{0}, lost{0};
    std::thread engine([&] {
        for (int r = 1; r <= rounds; r++) {
            for (int i = 0; i < 2000000 && round.load() < r; i++) std::this_thread::yield();
            QLX_Lock();
            flag.store(1);
            QLX_WakeList list;
            QLX_CollectWakeups(&list);
            QLX_Unlock();
            QLX_WakeCollected(&list);
        }
    });
    for (int r = 1; r <= rounds; r++) {
        QLX_Lock();
        flag.store(0);
        round.store(r);
        uint64_t deadline = QLX_MonotonicMs() + 20000;
        while (!flag.load() && QLX_MonotonicMs() < deadline) QLX_WaitUntil(deadline, FlagSet, &flag);
        if (!flag.load()) lost++;
        QLX_Unlock();
        if (lost.load() != 0) break;
    }
    if (lost.load() != 0) round.store(rounds + 1);
    engine.join();
    EXPECT_EQ(lost.load(), 0);
}

TEST(EngineWait, ZeroLimitReturns)
{
    QLX_Lock();
    QLX_WaitForEngine(0);
    EXPECT_EQ(QLX_LockHeldByMe(), 1);
    QLX_Unlock();
    EXPECT_EQ(QLX_LockHeldByMe(), 0);
}

static std::atomic<int> gBodyRuns{0};
static void CountingBody(void)
{
    gBodyRuns.fetch_add(1);
}

TEST(Thread, StartRunsTheBodyAndJoinWaitsForIt)
{
    gBodyRuns.store(0);
    ASSERT_EQ(QLX_ThreadStart(CountingBody), 0);
    QLX_ThreadJoin();
    EXPECT_EQ(gBodyRuns.load(), 1);
    /* A second join has nothing left to join. */
    QLX_ThreadJoin();
    ASSERT_EQ(QLX_ThreadStart(CountingBody), 0);
    QLX_ThreadJoin();
    EXPECT_EQ(gBodyRuns.load(), 2);
}

TEST(Thread, JoinWithoutThreadDoesNothing)
{
    gBodyRuns.store(0);
    QLX_ThreadJoin();
    EXPECT_EQ(gBodyRuns.load(), 0);
}
