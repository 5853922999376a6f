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

/* The relays' copies that are due, refreshed together. */
void Sweep(uint64_t nowMs)
{
    std::vector<RefreshItem> items;
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        Relay_CollectCopies(&items, Srv_SharedNowMs(), Relay_SweepMs() / 2);
    }
    Refresh(&items, nowMs);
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
    std::vector<RefreshItem> items;
    Pending dropped;
    {
        std::lock_guard<std::mutex> g(gSrvMutex);
        /* Proofs queued meanwhile are let go: a grant lives far longer
           than the time until its next proof. */
        Take(&dropped);
        Relay_CollectCopies(&items, Srv_SharedNowMs(), 0);
        Net_StoreBack(Srv_SharedNowMs());
    }
    Refresh(&items, nowMs);
    size_t rewritten = 0;
    for (const RefreshItem &it : items) rewritten += it.rewritten ? 1 : 0;
    Net_Heartbeat(nowMs);
    gRegistry->Reopen();
    Srv_Log(SRV_LOG_INFO, "store: %zu registrations of live routes refreshed, %zu of them written back", items.size(),
            rewritten);
}

void Run(void)
{
    Registry_MarkStoreThread();
    uint64_t lastBeat = 0, lastRead = 0, lastCount = 0, lastSweep = Srv_NowMs();
    Pending work;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(gSrvMutex);
            if (!sStopping && sPending.proofs.empty()) sWake.wait_for(g, std::chrono::milliseconds(kIdleMs));
            if (sStopping) return;
        }
        uint64_t now = Srv_NowMs();
        StoreHealth h = gRegistry->Maintain(now);
        if (h == H_DOWN) {
            /* Nothing is asked of a store the breaker keeps out of use:
               what is queued is covered by the write back. */
            std::lock_guard<std::mutex> g(gSrvMutex);
            Take(&work);
            continue;
        }
        if (h == H_BACK) {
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
        if (now - lastSweep >= Relay_SweepMs()) {
            Sweep(now);
            lastSweep = now;
        }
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
