/* The store thread: with a store on the network, what reaches the store
   without a datagram waiting for its answer is done here, never holding
   gSrvMutex while a request is on its way: the sweeps that keep alive the
   registrations the relays hold a copy of, the proofs of grants written
   behind, the heartbeats, the reading of the members, the registrations'
   count, and the retries of a store the breaker took out of use.

   When such a store answers again, this thread writes back, before any
   worker may read from it, the registration of every device a relay of
   this process heard within a keep-alive period (the store may have lost
   them: a restart without its data, TTLs that ran out during the outage),
   and this process's heartbeats; and the member lists keep what a read
   misses for a member TTL, until every member has beaten again. */
#include "registry.h"

#include <condition_variable>
#include <thread>

namespace {

/* Proofs wait here (guarded by gSrvMutex) until the store thread takes
   them. A full queue refuses: the caller asks the store itself. */
enum { QUEUE_SIZE = 8192 };

struct Pending {
    std::vector<Ucid> proofs;
};

Pending sPending;
bool sRunning;
bool sStopping;
std::condition_variable sWake;
std::thread sThread;

/* How often the store thread looks at the queue and the clock when nothing
   wakes it. */
const uint64_t kIdleMs = 200;
/* The registrations' count is read this often. */
const uint64_t kCountMs = 5000;

/* Called with gSrvMutex held. */
void Take(Pending *out)
{
    out->proofs.clear();
    out->proofs.swap(sPending.proofs);
}

void Refresh(std::vector<RefreshItem> *items, uint64_t nowMs)
{
    if (items->empty()) return;
    gRegistry->RefreshRegistrations(items->data(), items->size(), nowMs);
    std::lock_guard<std::mutex> g(gSrvMutex);
    Relay_RefreshDone(items->data(), items->size(), nowMs, Srv_SharedNowMs());
}

/* A walk over the relays' copies takes this many buckets of their table at
   a time: about as many routes, a few pipelined round trips, and the lock
   held for a millisecond or two to collect them and as long to take in
   what the store said. */
const size_t kSlice = 2048;

/* What a walk collected is refreshed once there is this much of it, or at
   the end of a step: a sparsely filled table costs a round trip per chunk
   of the store's pipeline, not one per slice. */
const size_t kBatch = 1024;

/* What a walk collected and refreshed. */
struct Collected {
    std::vector<RefreshItem> items;
    size_t refreshed = 0, rewritten = 0;
};

void RefreshCollected(Collected *c, uint64_t nowMs)
{
    Refresh(&c->items, nowMs);
    c->refreshed += c->items.size();
    for (const RefreshItem &it : c->items) c->rewritten += it.rewritten ? 1 : 0;
    c->items.clear();
}

/* One slice of a walk from *cursor collected, and refreshed with what came
   before it once there is enough; true once the walk is through. */
bool CollectSlice(size_t *cursor, uint64_t freshMs, uint64_t nowMs, Collected *c)
{
    bool through;
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        through = Relay_CollectCopies(&c->items, Srv_SharedNowMs(), freshMs, cursor, kSlice);
    }
    if (c->items.size() >= kBatch) RefreshCollected(c, nowMs);
    return through;
}

/* The sweep under way (store thread only): its slices are spread over the
   first half of its period, each step of it at most kStepMs long, so that
   the heartbeats, the proofs and the members' reading are not held up
   behind it (a relay that missed its heartbeats for a member TTL would be
   taken for gone). */
struct Walk {
    bool active = false;
    bool behind = false; /* the last step ended short of what was due */
    size_t cursor = 0;
    uint64_t startMs = 0;
};
Walk sWalk;
const int kStepMs = 50;

/* The slices of the sweep that are due by nowMs (by the table's size now,
   which grows while a storm fills it), and more while they hold less than
   a batch: a walk over a small table is one round trip. */
void SweepStep(uint64_t nowMs)
{
    uint64_t spreadMs = Relay_SweepMs() / 2, elapsed = nowMs - sWalk.startMs;
    size_t due;
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        size_t buckets = Relay_CopyBuckets();
        due = elapsed >= spreadMs ? buckets : (size_t)((double)buckets * (double)elapsed / (double)spreadMs) + kSlice;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    Collected c;
    bool timeLeft = true;
    while (sWalk.active && (sWalk.cursor < due || c.items.size() < kBatch) && timeLeft) {
        sWalk.active = !CollectSlice(&sWalk.cursor, Relay_SweepMs() / 2, nowMs, &c);
        timeLeft = std::chrono::steady_clock::now() < until;
    }
    RefreshCollected(&c, nowMs);
    sWalk.behind = sWalk.active && sWalk.cursor < due;
}

void ReadMembers(uint64_t nowMs)
{
    NetMembers read;
    Net_Read(nowMs, &read);
    std::lock_guard<std::mutex> g(gSrvMutex);
    Net_Apply(read, Srv_SharedNowMs());
}

/* The store answers again: what this process knows goes back first. */
void WriteBack(uint64_t nowMs)
{
    Pending dropped;
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        /* Proofs queued meanwhile are let go: a grant lives far longer
           than the time until its next proof. */
        Take(&dropped);
        Net_StoreBack(Srv_SharedNowMs());
    }
    /* Every copy at once, a slice at a time: the workers wait for this. */
    size_t cursor = 0;
    Collected c;
    uint64_t beat = Srv_NowMs();
    for (size_t i = 0; i < ((size_t)1 << 24) && !CollectSlice(&cursor, 0, nowMs, &c); i++) {
        /* A long write back still beats, lest this process be taken for
           gone meanwhile. */
        if (Srv_NowMs() - beat >= SRV_HEARTBEAT_MS) {
            Net_Heartbeat(Srv_NowMs());
            beat = Srv_NowMs();
        }
    }
    RefreshCollected(&c, nowMs);
    Net_Heartbeat(nowMs);
    gRegistry->Reopen();
    Srv_Log(SRV_LOG_INFO, "store: %zu registrations of live routes refreshed, %zu of them written back", c.refreshed,
            c.rewritten);
}

void Run(void)
{
    Registry_MarkStoreThread();
    uint64_t lastBeat = 0, lastRead = 0, lastCount = 0, lastSweep = Srv_NowMs();
    Pending work;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(gSrvMutex);
            if (!sStopping && sPending.proofs.empty() && !sWalk.behind)
                sWake.wait_for(g, std::chrono::milliseconds(kIdleMs));
            if (sStopping) return;
        }
        uint64_t now = Srv_NowMs();
        StoreHealth h = gRegistry->Maintain(now);
        if (h == H_DOWN) {
            /* Nothing is asked of a store the breaker keeps out of use:
               what is queued, and the sweep under way, are covered by the
               write back (and the wait above is the breaker's pace). */
            sWalk = Walk();
            std::lock_guard<std::mutex> g(gSrvMutex);
            Take(&work);
            continue;
        }
        if (h == H_BACK) {
            /* What the write back does, the sweep under way need not. */
            sWalk = Walk();
            WriteBack(now);
            lastBeat = now;
            lastRead = 0;
            lastSweep = now;
        }
        {
            std::lock_guard<std::mutex> g(gSrvMutex);
            Take(&work);
        }
        for (const Ucid &u : work.proofs) gRegistry->ProveGrant(u, now);
        if (!sWalk.active && now - lastSweep >= Relay_SweepMs()) {
            sWalk = Walk();
            sWalk.active = true;
            sWalk.startMs = now;
            lastSweep = now;
        }
        if (sWalk.active) SweepStep(now);
        if (lastBeat == 0 || now - lastBeat >= SRV_HEARTBEAT_MS) {
            Net_Heartbeat(now);
            lastBeat = now;
        }
        if (lastRead == 0 || now - lastRead >= SRV_MEMBER_REFRESH_MS) {
            ReadMembers(now);
            lastRead = now;
        }
        if (lastCount == 0 || now - lastCount >= kCountMs) {
            int64_t n = gRegistry->RegistrationCount(now);
            if (n >= 0) gSrvCount.liveRegistrations.store(n, std::memory_order_relaxed);
            lastCount = now;
        }
    }
}

} // namespace

void Store_Start(void)
{
    if (sRunning || gRegistry == nullptr || !gRegistry->Shared()) return;
    sStopping = false;
    sRunning = true;
    sWalk = Walk();
    sThread = std::thread(Run);
}

void Store_Stop(void)
{
    if (!sRunning) return;
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        sStopping = true;
    }
    sWake.notify_all();
    sThread.join();
    sRunning = false;
    Pending dropped;
    std::lock_guard<std::mutex> g(gSrvMutex);
    Take(&dropped);
}

bool Store_Sweeps(void)
{
    return sRunning;
}

bool Store_QueueProve(const Ucid &u)
{
    if (!sRunning || sPending.proofs.size() >= QUEUE_SIZE) return false;
    bool wake = sPending.proofs.empty();
    sPending.proofs.push_back(u);
    if (wake) sWake.notify_one();
    return true;
}
