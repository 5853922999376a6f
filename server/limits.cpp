/* Per-source budgets.

   Every answer takes a token of its source address's answer bucket
   (--source-rate, --source-burst): a bound on the work one address makes.

   An answer larger than its request is what a forged source address could
   turn against its owner, so the bytes by which it is larger are paid for
   twice: from the bucket of the source's address and port (--amp-rate,
   --amp-burst, in bytes), and from one bucket shared by every source
   (--amp-total, bytes a second, with a second of it as its burst), which
   bounds what all forged sources together get beyond their requests. The
   budget of a client is its own socket's: the clients behind one NAT
   address each have their own, and a forger who sends from that address
   but another port spends only budgets nobody else uses. A client that has
   shown it receives what is sent to its address and port is not charged
   at all (the callers ask the registry for that proof).

   Both tables hold every bucket as tentative: when they are full, the
   bucket unused the longest makes room, so a flood of forged sources never
   leaves a new client without one. */
#include "server.h"
#include "table.h"

namespace {

struct Bucket {
    double tokens;
    uint64_t lastMs;
};

struct EndpointHash {
    size_t operator()(const Endpoint &e) const { return std::hash<uint64_t>()(((uint64_t)e.ip << 16) | e.port); }
};

ExpiringTable<uint32_t, Bucket> sAnswers;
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
    if (created) *b = Bucket{(double)burst, nowMs};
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
    sTotal = Bucket{(double)gSrvCfg.ampTotal, 0};
}

void Limits_Reconfigure(void)
{
    Configure();
}

bool Limits_AllowAnswer(uint32_t srcIp, uint64_t nowMs)
{
    if (gSrvCfg.sourceRate == 0) return true;
    Bucket *b = BucketOf(sAnswers, srcIp, gSrvCfg.sourceRate, gSrvCfg.sourceBurst, nowMs);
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
    Bucket *b = nullptr;
    if (gSrvCfg.ampRate != 0) {
        b = BucketOf(sLarger, src, gSrvCfg.ampRate, gSrvCfg.ampBurst, nowMs);
        if (b == nullptr) {
            gSrvCount.refusals[T_SOURCES].fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (b->tokens < (double)extraBytes) return false;
    }
    if (gSrvCfg.ampTotal != 0) {
        Refill(&sTotal, gSrvCfg.ampTotal, gSrvCfg.ampTotal, nowMs);
        if (sTotal.tokens < (double)extraBytes) return false;
        sTotal.tokens -= (double)extraBytes;
    }
    if (b != nullptr) b->tokens -= (double)extraBytes;
    return true;
}
