/* Per-source token buckets, by source address: every answer takes a token
   of the source's answer bucket (--source-rate, --source-burst), and an
   answer larger than its request takes one of its amplification bucket as
   well (--amp-rate, --amp-burst). A source whose address is forged cannot
   so be made to receive more than its burst and then its rate of larger
   answers. A source beyond the table's size gets no larger answer at all,
   since it has no bucket to take it from. */
#include "server.h"
#include "table.h"

namespace {

struct Bucket {
    double answers;
    double larger;
    uint64_t lastMs;
};

ExpiringTable<uint32_t, Bucket> sBuckets;

/* An idle source is forgotten once both of its buckets would be full again. */
uint64_t IdleMs()
{
    double a = gSrvCfg.sourceRate ? (double)gSrvCfg.sourceBurst / gSrvCfg.sourceRate : 0;
    double b = gSrvCfg.ampRate ? (double)gSrvCfg.ampBurst / gSrvCfg.ampRate : 0;
    double s = a > b ? a : b;
    return (uint64_t)(s * 1000.0) + 1000;
}

void Refill(double *tokens, uint32_t rate, uint32_t burst, uint64_t elapsedMs)
{
    *tokens += (double)rate * (double)elapsedMs / 1000.0;
    if (*tokens > (double)burst) *tokens = (double)burst;
}

} // namespace

void Limits_Init(void)
{
    sBuckets.Clear();
    sBuckets.Configure(gSrvCfg.maxSources, IdleMs());
}

void Limits_Reconfigure(void)
{
    sBuckets.Configure(gSrvCfg.maxSources, IdleMs());
}

/* The bucket of src, refilled to now; null when the table is full. */
static Bucket *BucketOf(uint32_t srcIp, uint64_t nowMs)
{
    bool created = false;
    Bucket *b = sBuckets.Put(srcIp, nowMs, &created);
    if (b == nullptr) {
        gSrvCount.refusals[T_SOURCES].fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    if (created) {
        b->answers = gSrvCfg.sourceBurst;
        b->larger = gSrvCfg.ampBurst;
    } else {
        /* A reading earlier than the bucket's last refill adds nothing: a
           wrapped difference would fill it at once. */
        uint64_t elapsed = nowMs > b->lastMs ? nowMs - b->lastMs : 0;
        Refill(&b->answers, gSrvCfg.sourceRate, gSrvCfg.sourceBurst, elapsed);
        Refill(&b->larger, gSrvCfg.ampRate, gSrvCfg.ampBurst, elapsed);
    }
    if (created || nowMs > b->lastMs) b->lastMs = nowMs;
    return b;
}

bool Limits_AllowAnswer(uint32_t srcIp, uint64_t nowMs)
{
    if (gSrvCfg.sourceRate == 0) return true;
    Bucket *b = BucketOf(srcIp, nowMs);
    if (b == nullptr) return true;
    if (b->answers < 1.0) return false;
    b->answers -= 1.0;
    return true;
}

bool Limits_AllowLarger(uint32_t srcIp, uint64_t nowMs)
{
    if (gSrvCfg.ampRate == 0) return true;
    Bucket *b = BucketOf(srcIp, nowMs);
    if (b == nullptr || b->larger < 1.0) return false;
    b->larger -= 1.0;
    return true;
}
