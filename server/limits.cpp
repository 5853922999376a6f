/* Per-source budgets.

   Every answer takes a token of its source socket's answer bucket, address
   and port (--source-rate, --source-burst): a bound on the work one socket
   makes. It is the socket's own, not its address's: a forger sending from
   an address but other ports (which nothing here can tell from the clients
   behind that address's NAT) would otherwise spend the answers of every
   client there, and a new one would find none left.

   An answer larger than its request is what a forged source address could
   turn against its owner, so the bytes by which it is larger are paid for
   from the bucket of the source's address and port (--amp-rate,
   --amp-burst, in bytes): after its burst, a forged socket gets back about
   its requests' size. What sockets take beyond their bursts, at their
   rates, is paid for once more from one bucket shared by every source
   (--amp-total, bytes a second, with a second of it as its burst). A
   socket's burst is not charged to that shared bucket: a new socket cannot
   be told from a forged one, so if their first answers drew on a shared
   bucket, a flood of forged sources would spend it and leave every new
   client without an answer. A client that has shown it receives what is
   sent to its address and port is not charged at all (the callers look
   for that proof).

   Both tables hold every bucket as tentative: when they are full, the
   bucket unused the longest makes room, so a flood of forged sources never
   leaves a new client without one. */
#include "server.h"
#include "table.h"

#include <algorithm>

namespace {

struct Bucket {
    double tokens;
    uint64_t lastMs;
    /* Of the burst the bucket was made with, what is not spent yet: taken
       from no shared bucket. Not refilled. */
    double fresh;
};

struct EndpointHash {
    size_t operator()(const Endpoint &e) const { return std::hash<uint64_t>()(((uint64_t)e.ip << 16) | e.port); }
};

ExpiringTable<Endpoint, Bucket, EndpointHash> sAnswers;
ExpiringTable<Endpoint, Bucket, EndpointHash> sLarger;
Bucket sTotal;

/* An idle bucket is forgotten once it would be full again. */
uint64_t IdleMs(uint32_t rate, uint32_t burst)
{
    double s = rate ? (double)burst / rate : 0;
    return (uint64_t)(s * 1000.0) + 1000;
}

void Refill(Bucket *b, uint32_t rate, uint32_t burst, uint64_t nowMs)
{
    /* A reading earlier than the bucket's last refill adds nothing: a
       wrapped difference would fill it at once. */
    uint64_t elapsed = nowMs > b->lastMs ? nowMs - b->lastMs : 0;
    b->tokens += (double)rate * (double)elapsed / 1000.0;
    if (b->tokens > (double)burst) b->tokens = (double)burst;
    if (nowMs > b->lastMs) b->lastMs = nowMs;
}

template <class T> Bucket *BucketOf(T &table, const typename T::Key &k, uint32_t rate, uint32_t burst, uint64_t nowMs)
{
    bool created = false;
    Bucket *b = table.Put(k, nowMs, &created, true);
    if (b == nullptr) return nullptr;
    if (created) *b = Bucket{(double)burst, nowMs, (double)burst};
    else Refill(b, rate, burst, nowMs);
    return b;
}

void Configure(void)
{
    uint64_t a = IdleMs(gSrvCfg.sourceRate, gSrvCfg.sourceBurst);
    uint64_t l = IdleMs(gSrvCfg.ampRate, gSrvCfg.ampBurst);
    sAnswers.Configure(gSrvCfg.maxSources, a, a);
    sLarger.Configure(gSrvCfg.maxSources, l, l);
}

} // namespace

void Limits_Init(void)
{
    sAnswers.Clear();
    sLarger.Clear();
    Configure();
    sTotal = Bucket{(double)gSrvCfg.ampTotal, 0, 0};
}

void Limits_Reconfigure(void)
{
    Configure();
}

bool Limits_AllowAnswer(const Endpoint &src, uint64_t nowMs)
{
    if (gSrvCfg.sourceRate == 0) return true;
    Bucket *b = BucketOf(sAnswers, src, gSrvCfg.sourceRate, gSrvCfg.sourceBurst, nowMs);
    if (b == nullptr) {
        gSrvCount.refusals[T_SOURCES].fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (b->tokens < 1.0) return false;
    b->tokens -= 1.0;
    return true;
}

bool Limits_AllowLarger(const Endpoint &src, int extraBytes, uint64_t nowMs)
{
    if (extraBytes <= 0) return true;
    double extra = (double)extraBytes;
    Bucket *b = nullptr;
    if (gSrvCfg.ampRate != 0) {
        b = BucketOf(sLarger, src, gSrvCfg.ampRate, gSrvCfg.ampBurst, nowMs);
        if (b == nullptr) {
            gSrvCount.refusals[T_SOURCES].fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (b->tokens < extra) return false;
    }
    /* Without a bucket of its own (--amp-rate 0), all of it is shared. */
    double own = b != nullptr ? std::min(b->fresh, extra) : 0.0;
    double shared = extra - own;
    if (gSrvCfg.ampTotal != 0 && shared > 0) {
        Refill(&sTotal, gSrvCfg.ampTotal, gSrvCfg.ampTotal, nowMs);
        if (sTotal.tokens < shared) return false;
        sTotal.tokens -= shared;
    }
    if (b != nullptr) {
        b->tokens -= extra;
        b->fresh -= own;
    }
    return true;
}
