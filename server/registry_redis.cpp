/* The registry in Redis, through hiredis: a connection for each worker
   and one for the store thread, so that no thread's round trip makes
   another wait (each is named by CLIENT SETNAME: qlx-worker-N,
   qlx-store). They share one circuit breaker. Every key starts
   with the network's prefix, so that one Redis serves several networks;
   every entry expires by its Redis TTL. The store is one Redis
   (redis://, unix://) or a Redis Cluster (redis-cluster://,
   redis_cluster.cpp), with the same keys and scripts.

   Keys, after the prefix ({...} is a hash tag: on a cluster, the keys one
   script touches share a slot by it; one Redis ignores it):
     d:{S}<DID in hex>     "ID0 ID1 ID2 ADDR PORT"   a device's report
     dexp{S}               sorted set: DID in hex by the time (Redis's
                           clock, ms) its registration runs out, for the
                           count of live registrations
     r<RELAY>:{S}<DID>     "ADDR PORT"               where a relay hears a device
     u:{S}<UCID in hex>    "ADDR PORT PROVEN"        a grant
     c:{S}<ADDR>:<PORT>    "<UCID in hex>"           the grant of a client
     m<KIND>{m<KIND>}:<ID> "ADDR PORT"               a live member
     members{m<KIND>}      set of IDs                the members ever seen
   S is the tag of one of kShares shares, each in its own range of slots
   (RedisCluster_ShareTag), so that the shares spread evenly over the
   masters. A DID's share is the CRC16 of its bytes, a client's the CRC16
   of "ADDR:PORT", a UCID's its low bits; a server draws the UCID it grants
   in its client's share, so that the grant is one script. The count of
   live registrations is the sum over the kShares sorted sets.

   A grant is made by a script, so that two servers asked by one client at
   once agree on its UCID and two clients never share one. Every key a
   script touches is one of its KEYS: none is built inside. A registration
   is written and kept alive by plain commands, pipelined (a script costs
   Redis several times what its commands cost, and these are most of what
   a network of a million devices asks): a report is SET beside its place
   in dexp, and a relay's refresh extends it (PEXPIRE, which says whether it
   is there) and reads it; one that was lost goes back with SET NX, so
   that a report written meanwhile wins.

   A request that gets no answer (a time-out, a broken or refused
   connection) opens the circuit breaker: no request is sent for a back-off
   time, each fails at once meanwhile, and only the store thread tries
   Redis again (connecting again, off the workers' lock). Behind sentinels
   (redis.h), every connect asks them where the master is, and a READONLY
   reply counts as no answer. */
#include "registry.h"
#include "redis.h"

#include <errno.h>
#include <stdlib.h>

bool Redis_ParseNumber(const std::string &text, long lo, long hi, int *out)
{
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

/* Splits "[[USER]:PASSWORD@]REST" at the last '@'; false for a login part
   without its ':'. */
bool Redis_TakeLogin(std::string *rest, RedisTarget *t)
{
    size_t at = rest->rfind('@');
    if (at == std::string::npos) return true;
    std::string login = rest->substr(0, at);
    *rest = rest->substr(at + 1);
    size_t colon = login.find(':');
    if (colon == std::string::npos) return false;
    t->user = login.substr(0, colon);
    t->password = login.substr(colon + 1);
    return true;
}

bool Redis_ParseUrl(const std::string &url, RedisTarget *out, std::string *why)
{
    static const char kTcp[] = "redis://", kUnix[] = "unix://", kSentinel[] = "redis-sentinel://",
                      kCluster[] = "redis-cluster://";
    if (url.compare(0, sizeof kSentinel - 1, kSentinel) == 0) return Sentinel_ParseUrl(url, out, why);
    RedisTarget t;
    if (url.compare(0, sizeof kCluster - 1, kCluster) == 0) {
        if (!RedisCluster_ParseUrl(url, &t.seeds, &t.user, &t.password, why)) return false;
        t.host = t.seeds[0].host;
        t.port = t.seeds[0].port;
        *out = t;
        return true;
    }
    bool unixSocket = url.compare(0, sizeof kUnix - 1, kUnix) == 0;
    if (!unixSocket && url.compare(0, sizeof kTcp - 1, kTcp) != 0) {
        *why = "the store is memory, redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], "
               "unix://[[USER]:PASSWORD@]/PATH[?db=DB] or "
               "redis-sentinel://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]/MASTER[/DB][?sentinel-password=PW] or "
               "redis-cluster://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]";
        return false;
    }
    std::string rest = url.substr(unixSocket ? sizeof kUnix - 1 : sizeof kTcp - 1);
    std::string shown = Srv_StoreForLog(url);
    if (!Redis_TakeLogin(&rest, &t)) {
        *why = "a login is USER:PASSWORD@ (USER may be empty) in " + shown;
        return false;
    }
    if (unixSocket) {
        size_t q = rest.find("?db=");
        if (q != std::string::npos) {
            if (!Redis_ParseNumber(rest.substr(q + 4), 0, 1000, &t.db)) {
                *why = "bad database number in " + shown;
                return false;
            }
            rest = rest.substr(0, q);
        }
        if (rest.empty() || rest[0] != '/') {
            *why = "no socket path in " + shown;
            return false;
        }
        t.socketPath = rest;
        *out = t;
        return true;
    }
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        if (!Redis_ParseNumber(rest.substr(slash + 1), 0, 1000, &t.db)) {
            *why = "bad database number in " + shown;
            return false;
        }
        rest = rest.substr(0, slash);
    }
    size_t colon = rest.rfind(':');
    t.host = colon == std::string::npos ? rest : rest.substr(0, colon);
    if (colon != std::string::npos && !Redis_ParseNumber(rest.substr(colon + 1), 1, 65535, &t.port)) {
        *why = "bad port in " + shown;
        return false;
    }
    if (t.host.empty()) {
        *why = "no host in " + shown;
        return false;
    }
    *out = t;
    return true;
}

std::string Srv_StoreForLog(const std::string &url)
{
    /* The sentinels' password is the rest of the URL. */
    static const char kSentinelPassword[] = "?sentinel-password=";
    size_t pw = url.rfind(kSentinelPassword);
    if (pw != std::string::npos) return Srv_StoreForLog(url.substr(0, pw)) + kSentinelPassword + "***";
    size_t scheme = url.find("://");
    size_t at = url.rfind('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) return url;
    /* After the user's ':', or the whole login where it has none. */
    size_t colon = url.find(':', scheme + 3);
    size_t from = colon != std::string::npos && colon < at ? colon + 1 : scheme + 3;
    return url.substr(0, from) + "***" + url.substr(at);
}

#ifdef QLX_SERVER_HAVE_REDIS

#include <hiredis/hiredis.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>

namespace {

/* KEYS: c:<client>, u:<the UCID the caller takes the client to hold> (the
   candidate's key where it takes it to hold none), u:<candidate>. ARGV: that
   UCID or "", the candidate, "ADDR PORT", TTL, TTL while unproven.
   {UCID, proven}: the grant; nil: the candidate is taken; {"", UCID}: the
   client holds another UCID than the caller said, ask again with its key. */
const char kGrantScript[] =
    "local u = redis.call('GET', KEYS[1])\n"
    "if u and u ~= ARGV[1] then return {'', u} end\n"
    "if u then\n"
    "  local g = redis.call('GET', KEYS[2])\n"
    "  if g and string.sub(g, 1, #ARGV[3] + 1) == ARGV[3] .. ' ' then\n"
    "    local p = string.sub(g, #ARGV[3] + 2)\n"
    "    local ttl = ARGV[4]\n"
    "    if p ~= '1' then ttl = ARGV[5] end\n"
    "    redis.call('PEXPIRE', KEYS[1], ttl)\n"
    "    redis.call('PEXPIRE', KEYS[2], ttl)\n"
    "    return {u, p}\n"
    "  end\n"
    "end\n"
    "if not redis.call('SET', KEYS[3], ARGV[3] .. ' 0', 'NX', 'PX', ARGV[5]) then return false end\n"
    "redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[5])\n"
    "return {ARGV[2], '0'}\n";

/* ClaimUcid: the UCID taken by nobody becomes the client's, and its grant.
   KEYS: u:<UCID>, and c:<client> where it shares the UCID's slot (else the
   caller writes it after). ARGV: the grant, TTL, the UCID in hex. */
const char kClaimScript[] = "if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 0 end\n"
                            "if KEYS[2] then redis.call('SET', KEYS[2], ARGV[3], 'PX', ARGV[2]) end\n"
                            "return 1\n";

/* KEYS: u:<UCID>. ARGV: TTL. The grant marked proven; "ADDR:PORT" of its
   client, whose c: key the caller keeps alive after; nil: no grant. */
const char kProveScript[] = "local g = redis.call('GET', KEYS[1])\n"
                            "if not g then return false end\n"
                            "local ip, port = string.match(g, '^(%S+) (%S+)')\n"
                            "redis.call('SET', KEYS[1], ip .. ' ' .. port .. ' 1', 'PX', ARGV[1])\n"
                            "return ip .. ':' .. port\n";

/* The time of Redis's clock, in ms, as a script sees it. */
#define QLX_REDIS_NOW_MS "local t = redis.call('TIME')\nlocal now = t[1] * 1000 + math.floor(t[2] / 1000)\n"

/* KEYS: r<RELAY>:<DID>. {route, its time to live left in ms}, or nil. */
const char kRouteScript[] = "local v = redis.call('GET', KEYS[1])\n"
                            "if not v then return false end\n"
                            "return {v, redis.call('PTTL', KEYS[1])}\n";

/* KEYS: dexp of shares (on a cluster one, whose slot is its own; on one
   Redis all). Their live registrations; the ones run out are forgotten. */
const char kCountScript[] = QLX_REDIS_NOW_MS "local n = 0\n"
                                             "for _, k in ipairs(KEYS) do\n"
                                             "  redis.call('ZREMRANGEBYSCORE', k, '-inf', now)\n"
                                             "  n = n + redis.call('ZCARD', k)\n"
                                             "end\n"
                                             "return n\n";

/* The shares of the per-device and per-client keys (see the layout above):
   enough that they spread over the masters of a cluster evenly, few enough
   that the count, a script per share, stays cheap. A power of two, since a
   UCID's share is its low bits. */
const int kShares = 64;

/* Items of a batch (refreshes, reports) written before their replies are
   read: a round trip each this many. */
const size_t kChunk = 256;
/* How often the store thread reads Redis's clock. */
const uint64_t kClockReadMs = 10000;

/* Back-off of the circuit breaker: the first retry after this long, each
   failed one doubling it up to the most; short enough that a store that
   came back is used again within seconds. */
const uint64_t kBackoffFirstMs = 500, kBackoffMostMs = 4000;

/* Set on the store thread (Registry_MarkStoreThread) and on each worker
   (Registry_MarkWorker). */
thread_local bool tStoreThread = false;
thread_local int tWorker = 0;
/* What this thread's requests are for, set by each entry point before its
   first request: the label its round trips are counted under. */
thread_local int tStoreFor = SF_UPKEEP;

/* How long a request may wait for its reply; longer, for tests and for
   measuring, by QLX_SERVER_STORE_TIMEOUT_MS. */
const uint64_t kTimeoutMs = 500;

uint64_t TimeoutMs(void)
{
    const char *text = getenv("QLX_SERVER_STORE_TIMEOUT_MS");
    if (text == nullptr || text[0] == 0) return kTimeoutMs;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end != 0 || v == 0 || v > 600000) return kTimeoutMs;
    return (uint64_t)v;
}

// Two lowercase digits for each byte, high half first: 0x4F gives "4f". Keys are compared as text,
// so writers and readers must all use this form.
std::string Hex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// The words are laid out big-endian, so servers of different byte order build the same key: the
// words 1 and 0xAB give "00000001000000ab".
std::string UcidHex(const Ucid &u)
{
    uint8_t b[8];
    put32be(b, u.w[0]);
    put32be(b + 4, u.w[1]);
    return Hex(b, 8);
}

bool UcidFromHex(const char *s, Ucid *u)
{
    // The exact length keeps the pairs read below inside the string.
    if (strlen(s) != 16) return false;
    uint8_t b[8];
    for (int i = 0; i < 8; i++) {
        char two[3] = {s[2 * i], s[2 * i + 1], 0};
        char *end = nullptr;
        b[i] = (uint8_t)strtoul(two, &end, 16);
        // strtoul stops at the first character that is no hex digit, so a pair such as "4g" leaves
        // end short of the terminator.
        if (*end != 0) return false;
    }
    u->w[0] = get32be(b);
    u->w[1] = get32be(b + 4);
    return true;
}

std::string IpText(uint32_t ip)
{
    char s[16];
    snprintf(s, sizeof s, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return s;
}

/* "ADDR PORT" at the start of text. */
bool ParseAddrPort(const char *text, Endpoint *ep, const char **rest)
{
    char addr[16];
    unsigned port = 0;
    int used = 0;
    if (sscanf(text, "%15s %u%n", addr, &port, &used) != 2 || port == 0 || port > 65535) return false;
    if (!Srv_ParseIPv4(addr, &ep->ip)) return false;
    ep->port = (uint16_t)port;
    if (rest) *rest = text + used;
    return true;
}

std::string RegistrationText(const Registration &r)
{
    char val[96];
    snprintf(val, sizeof val, "%u %u %u %s %u", (unsigned)r.ids[0], (unsigned)r.ids[1], (unsigned)r.ids[2],
             IpText(r.from.ip).c_str(), (unsigned)r.from.port);
    return val;
}

bool ParseRegistration(const char *text, Registration *out)
{
    unsigned a, b, c;
    int used = 0;
    if (sscanf(text, "%u %u %u %n", &a, &b, &c, &used) != 3) return false;
    if (!ParseAddrPort(text + used, &out->from, nullptr)) return false;
    out->ids[0] = a;
    out->ids[1] = b;
    out->ids[2] = c;
    return true;
}

// Sole owner of one hiredis reply. It cannot be copied, since two owners would free the same reply
// twice.
class Reply {
public:
    explicit Reply(redisReply *r) : r_(r) {}
    ~Reply()
    {
        if (r_) freeReplyObject(r_);
    }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    // Must not be used on a null reply; callers rule that out with Err, Str or get first.
    redisReply *operator->() const { return r_; }
    bool Ok() const { return r_ != nullptr && r_->type != REDIS_REPLY_ERROR; }
    bool Nil() const { return r_ != nullptr && r_->type == REDIS_REPLY_NIL; }
    bool Str() const { return r_ != nullptr && r_->type == REDIS_REPLY_STRING; }
    // True for a null reply, where no answer came, as well as for an error that Redis sent.
    // Callers that must tell the two apart test get() before this.
    bool Err() const { return r_ == nullptr || r_->type == REDIS_REPLY_ERROR; }
    redisReply *get() const { return r_; }

private:
    redisReply *r_;
};

class RedisRegistry : public Registry {
public:
    RedisRegistry(const RedisTarget &t, const std::string &prefix, const RegistryLimits &lim)
        : target_(t), where_(!t.sentinels.empty()   ? Sentinel_Describe(t)
                             : t.socketPath.empty() ? t.host + ":" + std::to_string(t.port)
                                                    : t.socketPath),
          prefix_(prefix), lim_(lim), timeoutMs_(TimeoutMs()), cluster_(!t.seeds.empty())
    {
        count_ = 1 + (lim.workers > 1 ? (lim.workers < SRV_MAX_WORKERS ? lim.workers : SRV_MAX_WORKERS) : 1);
        if (cluster_) where_ = "the cluster of " + where_;
        for (int i = 0; i < kShares; i++) shareTags_[i] = "{" + RedisCluster_ShareTag(i, kShares) + "}";
        for (int i = 0; i < count_; i++) {
            Conn &k = conns_[i];
            k.cl.seeds = t.seeds;
            k.cl.user = t.user;
            k.cl.password = t.password;
        }
    }
    const std::string &Where() const { return where_; }
    ~RedisRegistry() override
    {
        for (int i = 0; i < count_; i++) {
            Conn &k = conns_[i];
            if (k.c) redisFree(k.c);
            RedisCluster_Close(&k.cl);
        }
    }
    const char *Name() const override { return "redis"; }
    bool Shared() const override { return true; }

    /* Every connection, fresh; false with the reason when one fails. */
    bool Connect(std::string *why)
    {
        for (int i = 0; i < count_; i++) {
            Conn &k = conns_[i];
            std::lock_guard<std::mutex> g(k.m);
            if (cluster_) {
                RedisCluster_Close(&k.cl);
                if (!RedisCluster_Connect(&k.cl, why)) return false;
                continue;
            }
            if (k.c) redisFree(k.c);
            k.c = ConnectOne(i, why);
            if (k.c == nullptr) return false;
        }
        return true;
    }

    StoreResult PutRegistration(const DidKey &did, const Registration &r, uint64_t nowMs) override
    {
        PutItem it;
        memset(&it, 0, sizeof it);
        it.did = did;
        it.reg = r;
        PutRegistrations(&it, 1, nowMs);
        return it.rc;
    }
    /* Pipelined: the reports of a worker's batch share round trips, where
       one by one each would wait for the one before. A reply that does not
       come fails the rest (S_ERROR, as preset). */
    void PutRegistrations(PutItem *items, size_t n, uint64_t) override
    {
        tStoreFor = SF_DEVICES;
        for (size_t i = 0; i < n; i++) items[i].rc = S_ERROR;
        const std::string ttl = std::to_string(lim_.registrationTtlMs);
        for (size_t from = 0; from < n; from += kChunk) {
            size_t to = std::min(n, from + kChunk);
            const std::string score = std::to_string(RedisNowMs() + lim_.registrationTtlMs);
            Batch b;
            for (size_t i = from; i < to; i++) {
                const PutItem &it = items[i];
                std::string key = RegKey(it.did);
                b.Add(key, {"SET", key, RegistrationText(it.reg), "PX", ttl});
                b.Add(key, {"ZADD", ExpKey(DidShare(it.did)), score, Hex(it.did.b, sizeof it.did.b)});
            }
            Replies r;
            if (!Send(b, &r)) return;
            /* With maxmemory and noeviction, a full Redis refuses the write. */
            for (size_t i = from; i < to; i++) items[i].rc = Failed(r.at[2 * (i - from)]) ? S_REFUSED : S_OK;
        }
    }
    StoreResult GetRegistration(const DidKey &did, uint64_t, Registration *out) override
    {
        tStoreFor = SF_DEVICES;
        std::string key = RegKey(did);
        Reply rep(Command(key, "GET %b", key.data(), key.size()));
        if (rep.Err()) return S_ERROR;
        if (!rep.Str()) return S_MISSING;
        return ParseRegistration(rep->str, out) ? S_OK : S_MISSING;
    }
    /* The refresh, then (the registration being there) its place in the
       count: a keep-alive counts it as a report does. */
    StoreResult TouchRegistration(const DidKey &did, uint64_t nowMs) override
    {
        RefreshItem it;
        memset(&it, 0, sizeof it);
        it.did = did;
        RefreshRegistrations(&it, 1, nowMs);
        if (it.rc != S_OK) return it.rc;
        Batch b;
        std::string key = RegKey(did);
        b.Add(key, {"ZADD", ExpKey(DidShare(did)), ScoreOf(it), Hex(did.b, sizeof did.b)});
        Replies r;
        return Send(b, &r) ? S_OK : S_ERROR;
    }
    /* Pipelined, a chunk of items a round trip (a second one for the
       registrations the store lost, rare). */
    void RefreshRegistrations(RefreshItem *items, size_t n, uint64_t) override
    {
        tStoreFor = SF_DEVICES;
        for (size_t i = 0; i < n; i++) items[i].rc = S_ERROR;
        for (size_t from = 0; from < n; from += kChunk)
            if (!RefreshChunk(items + from, std::min(kChunk, n - from))) return;
    }

    /* On one Redis, one MGET of the registration and the client's key; on
       a cluster, where the two lie in the slots of different shares, two
       requests, each to its master. */
    StoreResult GetRegistrationAndHeld(const DidKey &did, const Endpoint &ep, uint64_t nowMs, Registration *out,
                                       bool *held, Ucid *u) override
    {
        tStoreFor = SF_DEVICES;
        *held = false;
        std::string key = RegKey(did), client = ClientKey(ep);
        if (cluster_) {
            StoreResult rc = GetRegistration(did, nowMs, out);
            if (rc == S_ERROR) return rc;
            tStoreFor = SF_CLIENTS;
            Reply c(Command(client, "GET %b", client.data(), client.size()));
            if (c.Err()) return S_ERROR;
            *held = c.Str() && UcidFromHex(c->str, u);
            return rc;
        }
        Reply rep(Command(key, "MGET %b %b", key.data(), key.size(), client.data(), client.size()));
        if (rep.Err() || rep->type != REDIS_REPLY_ARRAY || rep->elements != 2) return S_ERROR;
        const redisReply *r = rep->element[0], *c = rep->element[1];
        *held = c->type == REDIS_REPLY_STRING && UcidFromHex(c->str, u);
        if (r->type != REDIS_REPLY_STRING) return S_MISSING;
        return ParseRegistration(r->str, out) ? S_OK : S_MISSING;
    }

    StoreResult GrantUcid(const Endpoint &ep, uint64_t nowMs, Ucid *out, bool *proven) override
    {
        return GrantUcidHeld(ep, nowMs, nullptr, out, proven);
    }
    StoreResult GrantUcidHeld(const Endpoint &ep, uint64_t, const Ucid *hint, Ucid *out, bool *proven) override
    {
        tStoreFor = SF_CLIENTS;
        std::string client = ClientKey(ep);
        std::string who = IpText(ep.ip) + " " + std::to_string(ep.port);
        std::string ttl = std::to_string(lim_.grantTtlMs);
        uint64_t unproven = lim_.unprovenTtlMs != 0 && lim_.unprovenTtlMs < lim_.grantTtlMs ? lim_.unprovenTtlMs
                                                                                            : lim_.grantTtlMs;
        std::string brief = std::to_string(unproven);
        int share = ClientShare(ep);
        /* The UCID the caller takes the client to hold: none at first, or
           the hint; the script says which when it holds another. */
        std::string held = hint != nullptr ? UcidHex(*hint) : "";
        for (int tries = 0; tries < 16; tries++) {
            Ucid cand;
            Srv_RandomBytes(cand.w, sizeof cand.w);
            /* Drawn in the client's share, so that its key shares the
               client's slot. */
            cand.w[1] = (cand.w[1] & ~(uint32_t)(kShares - 1)) | (uint32_t)share;
            if (!Srv_UcidGrantable(cand)) continue;
            std::string hex = UcidHex(cand), candKey = GrantKey(cand), heldKey = candKey;
            Ucid h;
            if (!held.empty() && UcidFromHex(held.c_str(), &h)) {
                if (UcidShare(h) == share) {
                    heldKey = GrantKey(h);
                } else {
                    /* A claimed UCID, of another share than its client:
                       its grant is looked at apart; if it is gone, the
                       script grants anew. */
                    StoreResult rc = KeepApart(h, ep, client, ttl, brief, proven);
                    if (rc == S_OK) *out = h;
                    if (rc != S_MISSING) return rc;
                }
            }
            const char *argv[] = {"EVAL",          kGrantScript,    "3",          client.c_str(),
                                  heldKey.c_str(), candKey.c_str(), held.c_str(), hex.c_str(),
                                  who.c_str(),     ttl.c_str(),     brief.c_str()};
            Reply rep(CommandArgv(client, 11, argv));
            if (rep.get() == nullptr) return S_ERROR;
            if (rep.Err()) return S_REFUSED;
            if (rep.Nil()) continue; /* the draw was taken: draw again */
            if (rep->type != REDIS_REPLY_ARRAY || rep->elements != 2 || rep->element[0]->type != REDIS_REPLY_STRING ||
                rep->element[1]->type != REDIS_REPLY_STRING)
                return S_ERROR;
            if (rep->element[0]->len == 0) {
                held = rep->element[1]->str; /* ask again about the one it holds */
                continue;
            }
            if (!UcidFromHex(rep->element[0]->str, out)) return S_ERROR;
            *proven = strcmp(rep->element[1]->str, "1") == 0;
            return S_OK;
        }
        return S_ERROR;
    }
    StoreResult GetGrant(const Ucid &u, uint64_t, Grant *out) override
    {
        tStoreFor = SF_CLIENTS;
        std::string key = GrantKey(u);
        Reply rep(Command(key, "GET %b", key.data(), key.size()));
        if (rep.Err()) return S_ERROR;
        if (!rep.Str()) return S_MISSING;
        const char *rest = nullptr;
        if (!ParseAddrPort(rep->str, &out->to, &rest)) return S_MISSING;
        out->proven = strstr(rest, "1") != nullptr;
        return S_OK;
    }
    StoreResult FindGrant(const Endpoint &ep, uint64_t, Ucid *out, bool *proven) override
    {
        tStoreFor = SF_CLIENTS;
        std::string client = ClientKey(ep);
        Reply rep(Command(client, "GET %b", client.data(), client.size()));
        if (rep.Err()) return S_ERROR;
        if (!rep.Str() || !UcidFromHex(rep->str, out)) return S_MISSING;
        Grant g;
        StoreResult rc = GetGrant(*out, 0, &g);
        if (rc != S_OK) return rc;
        if (g.to != ep) return S_MISSING;
        *proven = g.proven;
        return S_OK;
    }
    StoreResult ClaimUcid(const Ucid &u, const Endpoint &ep, uint64_t) override
    {
        tStoreFor = SF_CLIENTS;
        std::string key = GrantKey(u);
        std::string val = IpText(ep.ip) + " " + std::to_string(ep.port) + " 1";
        std::string ttl = std::to_string(lim_.grantTtlMs);
        std::string client = ClientKey(ep);
        std::string hex = UcidHex(u);
        bool together = UcidShare(u) == ClientShare(ep);
        /* The client's key is one of the KEYS where it shares the UCID's
           slot; else it is written after. */
        std::vector<const char *> argv = {"EVAL", kClaimScript, together ? "2" : "1", key.c_str()};
        if (together) argv.push_back(client.c_str());
        argv.insert(argv.end(), {val.c_str(), ttl.c_str(), hex.c_str()});
        Reply rep(CommandArgv(key, (int)argv.size(), argv.data()));
        if (rep.get() == nullptr) return S_ERROR;
        if (rep.Err() || rep->type != REDIS_REPLY_INTEGER) return S_REFUSED;
        if (rep->integer != 1) return S_REFUSED;
        if (!together) {
            Reply set(Command(client, "SET %b %s PX %s", client.data(), client.size(), hex.c_str(), ttl.c_str()));
            if (!set.Ok()) return S_ERROR;
        }
        return S_OK;
    }
    StoreResult ProveGrant(const Ucid &u, uint64_t) override
    {
        tStoreFor = SF_CLIENTS;
        std::string key = GrantKey(u);
        std::string ttl = std::to_string(lim_.grantTtlMs);
        const char *argv[] = {"EVAL", kProveScript, "1", key.c_str(), ttl.c_str()};
        Reply rep(CommandArgv(key, 5, argv));
        if (rep.Err()) return S_ERROR;
        if (!rep.Str()) return S_MISSING;
        std::string client = ClientKeyOf(rep->str);
        Reply keep(Command(client, "PEXPIRE %b %s", client.data(), client.size(), ttl.c_str()));
        return keep.Ok() ? S_OK : S_ERROR;
    }

    StoreResult PutMember(MemberKind kind, const Member &m, uint64_t ttlMs, uint64_t) override
    {
        tStoreFor = SF_UPKEEP;
        std::string key = MemberKey(kind, m.id);
        std::string set = MemberSet(kind);
        std::string val = IpText(m.ep.ip) + " " + std::to_string(m.ep.port);
        std::string id = std::to_string(m.id);
        if (cluster_) {
            Reply a(Command(key, "SET %b %s PX %llu", key.data(), key.size(), val.c_str(), (unsigned long long)ttlMs));
            if (!a.Ok()) return S_ERROR;
            Reply b(Command(set, "SADD %b %s", set.data(), set.size(), id.c_str()));
            return b.Ok() ? S_OK : S_ERROR;
        }
        if (!Allowed()) return S_ERROR;
        Conn &k = Mine();
        std::lock_guard<std::mutex> g(k.m);
        if (k.c == nullptr) return S_ERROR;
        auto t0 = std::chrono::steady_clock::now();
        redisAppendCommand(k.c, "SET %b %s PX %llu", key.data(), key.size(), val.c_str(), (unsigned long long)ttlMs);
        redisAppendCommand(k.c, "SADD %b %s", set.data(), set.size(), id.c_str());
        bool ok = true;
        for (int i = 0; i < 2; i++) {
            void *r = nullptr;
            if (redisGetReply(k.c, &r) != REDIS_OK) r = nullptr;
            int sysErr = errno;
            r = Demoted(k, (redisReply *)r);
            Answered(k, (redisReply *)r, sysErr);
            if (r == nullptr) {
                ok = false;
                break;
            }
            Reply rep((redisReply *)r);
            ok = ok && rep.Ok();
        }
        Timed(t0, ok);
        return ok ? S_OK : S_ERROR;
    }
    StoreResult RemoveMember(MemberKind kind, uint32_t id) override
    {
        tStoreFor = SF_UPKEEP;
        std::string key = MemberKey(kind, id);
        Reply rep(Command(key, "DEL %b", key.data(), key.size()));
        return rep.Ok() ? S_OK : S_ERROR;
    }
    StoreResult Members(MemberKind kind, uint64_t, std::vector<Member> *out) override
    {
        tStoreFor = SF_UPKEEP;
        out->clear();
        std::string set = MemberSet(kind);
        Reply ids(Command(set, "SMEMBERS %b", set.data(), set.size()));
        if (ids.Err() || ids->type != REDIS_REPLY_ARRAY) return S_ERROR;
        if (ids->elements == 0) return S_OK;
        std::vector<std::string> keys;
        std::vector<const char *> argv = {"MGET"};
        for (size_t i = 0; i < ids->elements; i++)
            keys.push_back(MemberKey(kind, (uint32_t)strtoul(ids->element[i]->str, nullptr, 10)));
        for (const std::string &k : keys) argv.push_back(k.c_str());
        /* One slot: every member's key shares the set's tag. */
        Reply vals(CommandArgv(set, (int)argv.size(), argv.data()));
        if (vals.Err() || vals->type != REDIS_REPLY_ARRAY || vals->elements != ids->elements) return S_ERROR;
        for (size_t i = 0; i < vals->elements; i++) {
            Member m;
            m.id = (uint32_t)strtoul(ids->element[i]->str, nullptr, 10);
            if (vals->element[i]->type == REDIS_REPLY_STRING && ParseAddrPort(vals->element[i]->str, &m.ep, nullptr)) {
                out->push_back(m);
            } else {
                /* Expired: forget the id too, so that the set stays small. */
                Reply gone(Command(set, "SREM %b %s", set.data(), set.size(), ids->element[i]->str));
            }
        }
        std::sort(out->begin(), out->end(), [](const Member &a, const Member &b) { return a.id < b.id; });
        return S_OK;
    }
    StoreResult GetRoute(uint32_t relayId, const DidKey &did, Endpoint *at, uint64_t *leftMs) override
    {
        tStoreFor = SF_DEVICES;
        std::string key = RouteKey(relayId, did);
        const char *argv[] = {"EVAL", kRouteScript, "1", key.c_str()};
        Reply rep(CommandArgv(key, 4, argv));
        if (rep.Err()) return S_ERROR;
        if (rep->type != REDIS_REPLY_ARRAY || rep->elements != 2 || rep->element[0]->type != REDIS_REPLY_STRING ||
            rep->element[1]->type != REDIS_REPLY_INTEGER || rep->element[1]->integer < 0)
            return S_MISSING;
        if (!ParseAddrPort(rep->element[0]->str, at, nullptr)) return S_MISSING;
        *leftMs = (uint64_t)rep->element[1]->integer;
        return S_OK;
    }
    /* The registrations whose time ran out are taken from the shares'
       sorted sets (each once), and the rest counted; no scan of the keys.
       One script on one Redis; on a cluster, one per share. */
    int64_t RegistrationCount(uint64_t) override
    {
        tStoreFor = SF_UPKEEP;
        int64_t sum = 0;
        int per = cluster_ ? 1 : kShares;
        for (int from = 0; from < kShares; from += per) {
            std::vector<std::string> zsets;
            for (int i = from; i < from + per; i++) zsets.push_back(ExpKey(i));
            std::string count = std::to_string(per);
            std::vector<const char *> argv = {"EVAL", kCountScript, count.c_str()};
            for (const std::string &z : zsets) argv.push_back(z.c_str());
            Reply rep(CommandArgv(zsets[0], (int)argv.size(), argv.data()));
            if (rep.Err() || rep->type != REDIS_REPLY_INTEGER) return -1;
            sum += (int64_t)rep->integer;
        }
        return sum;
    }

    StoreHealth Maintain(uint64_t nowMs) override
    {
        int state = state_.load();
        if (state == B_RECOVERING) return H_BACK;
        if (state == B_CLOSED) {
            if (clockReadMs_ == 0 || nowMs - clockReadMs_ >= kClockReadMs) {
                ReadClock();
                clockReadMs_ = nowMs;
            }
            return H_UP;
        }
        if (nowMs < retryAtMs_.load()) return H_DOWN;
        std::string why;
        bool ok = Connect(&why) && Ping(&why);
        if (!ok) {
            uint64_t next = std::min(backoffMs_.load() * 2, kBackoffMostMs);
            backoffMs_.store(next);
            retryAtMs_.store(Srv_NowMs() + next);
            Srv_Log(SRV_LOG_INFO, "store: redis at %s still unreachable (%s): not asked for %llu ms", where_.c_str(),
                    why.c_str(), (unsigned long long)next);
            return H_DOWN;
        }
        backoffMs_.store(kBackoffFirstMs);
        state_.store(B_RECOVERING);
        Srv_Log(SRV_LOG_INFO, "store: redis at %s answers again: writing back what this process knows", where_.c_str());
        return H_BACK;
    }
    void Reopen() override
    {
        int was = B_RECOVERING;
        if (!state_.compare_exchange_strong(was, B_CLOSED)) return;
        gSrvCount.storeReachable.store(1, std::memory_order_relaxed);
        Srv_Log(SRV_LOG_INFO, "store: redis at %s in use again", where_.c_str());
    }

private:
    /* One connection and the lock of whoever uses it. */
    struct Conn {
        std::mutex m;
        redisContext *c = nullptr;
        RedisCluster cl; /* on a cluster, instead of c */
    };
    /* The breaker: closed (in use), open (not asked until retryAtMs_), or
       recovering (answers again; only the store thread uses it until it
       has written back what this process knows). */
    enum { B_CLOSED = 0, B_OPEN = 1, B_RECOVERING = 2 };

    /* The keys (see the layout at the top). */
    static int DidShare(const DidKey &did) { return RedisCluster_Crc16(did.b, sizeof did.b) % kShares; }
    static int UcidShare(const Ucid &u) { return (int)(u.w[1] % kShares); }
    static int ClientShare(const Endpoint &ep)
    {
        std::string at = IpText(ep.ip) + ":" + std::to_string(ep.port);
        return RedisCluster_Crc16(at.data(), at.size()) % kShares;
    }
    std::string RegKey(const DidKey &did) const
    {
        return prefix_ + "d:" + shareTags_[DidShare(did)] + Hex(did.b, sizeof did.b);
    }
    std::string ExpKey(int share) const { return prefix_ + "dexp" + shareTags_[share]; }
    std::string RouteKey(uint32_t relayId, const DidKey &did) const
    {
        return prefix_ + "r" + std::to_string(relayId) + ":" + shareTags_[DidShare(did)] + Hex(did.b, sizeof did.b);
    }
    std::string GrantKey(const Ucid &u) const { return prefix_ + "u:" + shareTags_[UcidShare(u)] + UcidHex(u); }
    std::string ClientKey(const Endpoint &ep) const
    {
        return prefix_ + "c:" + shareTags_[ClientShare(ep)] + IpText(ep.ip) + ":" + std::to_string(ep.port);
    }
    /* From "ADDR:PORT" as a grant's script gives it back. */
    std::string ClientKeyOf(const std::string &at) const
    {
        return prefix_ + "c:" + shareTags_[RedisCluster_Crc16(at.data(), at.size()) % kShares] + at;
    }
    std::string MemberKey(MemberKind kind, uint32_t id) const
    {
        return prefix_ + "m" + std::to_string((int)kind) + "{m" + std::to_string((int)kind) + "}:" + std::to_string(id);
    }
    std::string MemberSet(MemberKind kind) const { return prefix_ + "members{m" + std::to_string((int)kind) + "}"; }

    /* The client's grant is ucid, of another share than the client (a
       claim): kept alive when it is still the client's, each key on its
       own. S_MISSING when it is not, so that a new one is granted. */
    StoreResult KeepApart(const Ucid &ucid, const Endpoint &ep, const std::string &client, const std::string &ttl,
                          const std::string &brief, bool *proven)
    {
        Grant g;
        StoreResult rc = GetGrant(ucid, 0, &g);
        if (rc != S_OK) return rc;
        if (g.to != ep) return S_MISSING;
        std::string key = GrantKey(ucid);
        const std::string &keep = g.proven ? ttl : brief;
        Reply a(Command(key, "PEXPIRE %b %s", key.data(), key.size(), keep.c_str()));
        Reply b(Command(client, "PEXPIRE %b %s", client.data(), client.size(), keep.c_str()));
        if (!a.Ok() || !b.Ok()) return S_ERROR;
        *proven = g.proven;
        return S_OK;
    }

    /* The refreshes of items: for each, its route (where a relay has one),
       the registration's life (PEXPIRE, 0 when it is not there), the
       registration itself, and its place in the count where that is due
       and this relay keeps it (CountsHere). A registration the store lost
       goes back from the relay's copy (SET NX, then GET: a report written
       meanwhile wins and is what the relay learns), counted; one without a
       copy is missing. False when the store did not answer. */
    bool RefreshChunk(RefreshItem *items, size_t n)
    {
        Batch b;
        std::vector<size_t> at(n);
        for (size_t i = 0; i < n; i++) {
            const RefreshItem &it = items[i];
            std::string key = RegKey(it.did), ttl = ItemTtl(it);
            if (it.relayId != 0)
                b.Add(key, {"SET", RouteKey(it.relayId, it.did), IpText(it.at.ip) + " " + std::to_string(it.at.port),
                            "PX", std::to_string(it.routeTtlMs)});
            at[i] = b.Size();
            b.Add(key, {"PEXPIRE", key, ttl});
            b.Add(key, {"GET", key});
            if (it.count && CountsHere(it))
                b.Add(key, {"ZADD", ExpKey(DidShare(it.did)), ScoreOf(it), Hex(it.did.b, sizeof it.did.b)});
        }
        Replies r;
        if (!Send(b, &r)) return false;
        Batch back;
        std::vector<size_t> lost, lostAt;
        for (size_t i = 0; i < n; i++) {
            RefreshItem &it = items[i];
            const redisReply *alive = r.at[at[i]], *v = r.at[at[i] + 1];
            it.rewritten = false;
            if (Failed(alive) || Failed(v)) {
                it.rc = S_REFUSED;
                continue;
            }
            if (alive->type == REDIS_REPLY_INTEGER && alive->integer == 1 && v->type == REDIS_REPLY_STRING) {
                it.rc = ParseRegistration(v->str, &it.now) ? S_OK : S_MISSING;
                continue;
            }
            std::string key = RegKey(it.did), zset = ExpKey(DidShare(it.did)), hex = Hex(it.did.b, sizeof it.did.b);
            if (!it.known) {
                /* Not counted either: a look without a copy keeps no place
                   in the count. */
                it.rc = S_MISSING;
                continue;
            }
            lost.push_back(i);
            lostAt.push_back(back.Size());
            back.Add(key, {"SET", key, RegistrationText(it.copy), "PX", ItemTtl(it), "NX"});
            back.Add(key, {"GET", key});
            back.Add(key, {"ZADD", zset, ScoreOf(it), hex});
        }
        Replies w;
        if (!Send(back, &w)) return false;
        for (size_t j = 0; j < lost.size(); j++) {
            RefreshItem &it = items[lost[j]];
            const redisReply *set = w.at[lostAt[j]], *v = w.at[lostAt[j] + 1];
            if (Failed(set) || Failed(v)) {
                it.rc = S_REFUSED;
                continue;
            }
            it.rewritten = set->type == REDIS_REPLY_STATUS;
            it.rc = v->type == REDIS_REPLY_STRING && ParseRegistration(v->str, &it.now) ? S_OK : S_MISSING;
            if (it.rc != S_OK) it.rewritten = false;
        }
        return true;
    }
    /* The registration's time to live from the item's refresh, in ms. */
    uint64_t ItemTtlMs(const RefreshItem &it) const
    {
        return it.ttlMs != 0 && it.ttlMs < lim_.registrationTtlMs ? it.ttlMs : lim_.registrationTtlMs;
    }
    std::string ItemTtl(const RefreshItem &it) const { return std::to_string(ItemTtlMs(it)); }
    /* Where the item's registration runs out, in Redis's time: its score
       in the count. */
    std::string ScoreOf(const RefreshItem &it) const { return std::to_string(RedisNowMs() + ItemTtlMs(it)); }
    /* Whether this refresh keeps the registration's place in the count:
       the refresh by the first relay of the device's set, and any refresh
       where there is no such relay (no copy, a refresh without a relay, a
       relay the set does not name). The other relays' refreshes keep the
       registration alive without it, so that a device on several relays
       costs the count one update a sweep. Should the first relay be gone,
       the device reports a set without it at its next keep-alive cycle. */
    static bool CountsHere(const RefreshItem &it)
    {
        if (!it.known || it.relayId == 0) return true;
        uint32_t first = 0;
        bool listed = false;
        for (uint32_t id : it.copy.ids) {
            if (id == 0 || id == QLX_NO_SERVER_ID) continue;
            if (first == 0) first = id;
            if (id == it.relayId) listed = true;
        }
        return !listed || first == it.relayId;
    }
    /* A reply that is missing or an error (with maxmemory and noeviction,
       a full Redis refuses a write). */
    static bool Failed(const redisReply *r) { return r == nullptr || r->type == REDIS_REPLY_ERROR; }

    /* The time of Redis's clock, as this host reckons it: its own wall
       clock and how far Redis's was ahead at the last reading. */
    uint64_t RedisNowMs() const { return (uint64_t)((int64_t)WallMs() + redisAheadMs_.load()); }
    static uint64_t WallMs(void)
    {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    }
    /* Reads Redis's clock (TIME), taking the middle of the round trip as
       the moment it was read. */
    void ReadClock(void)
    {
        tStoreFor = SF_UPKEEP;
        uint64_t before = WallMs();
        std::string any = ExpKey(0);
        Reply rep(Command(any, "TIME"));
        uint64_t after = WallMs();
        if (rep.Err() || rep->type != REDIS_REPLY_ARRAY || rep->elements != 2 ||
            rep->element[0]->type != REDIS_REPLY_STRING || rep->element[1]->type != REDIS_REPLY_STRING)
            return;
        int64_t redisMs = strtoll(rep->element[0]->str, nullptr, 10) * 1000 +
                          strtoll(rep->element[1]->str, nullptr, 10) / 1000;
        redisAheadMs_.store(redisMs - (int64_t)(before + (after - before) / 2));
    }

    /* Requests of one round trip, each formatted, with the key that
       chooses its master on a cluster. */
    struct Batch {
        std::vector<std::string> keys;
        std::vector<char *> cmds;
        std::vector<size_t> lens;
        Batch() = default;
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;
        ~Batch()
        {
            for (char *c : cmds) free(c);
        }
        void Add(const std::string &key, std::initializer_list<std::string> args)
        {
            std::vector<const char *> v;
            std::vector<size_t> l;
            for (const std::string &a : args) {
                v.push_back(a.data());
                l.push_back(a.size());
            }
            char *cmd = nullptr;
            int len = redisFormatCommandArgv(&cmd, (int)v.size(), v.data(), l.data());
            keys.push_back(key);
            cmds.push_back(len >= 0 ? cmd : nullptr);
            lens.push_back(len >= 0 ? (size_t)len : 0);
        }
        size_t Size() const { return cmds.size(); }
    };
    /* The replies of a batch, in its order. */
    struct Replies {
        std::vector<redisReply *> at;
        Replies() = default;
        Replies(const Replies &) = delete;
        Replies &operator=(const Replies &) = delete;
        ~Replies()
        {
            for (redisReply *r : at)
                if (r != nullptr) freeReplyObject(r);
        }
    };
    /* The batch, pipelined: every request written before any reply is
       read, so one round trip on one Redis (on a cluster, one per master,
       RedisCluster_Pipeline). False, with the replies that did not come
       left null, when the breaker keeps the store from being asked or a
       reply did not come (which opens it). */
    bool Send(const Batch &b, Replies *out)
    {
        out->at.assign(b.Size(), nullptr);
        if (b.Size() == 0) return true;
        if (!Allowed()) {
            gSrvCount.storeErrors.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        Conn &k = Mine();
        std::lock_guard<std::mutex> g(k.m);
        if (!Up(k)) return false;
        auto t0 = std::chrono::steady_clock::now();
        bool ok = true;
        int sysErr = 0;
        uint64_t trips = 1;
        for (size_t i = 0; i < b.Size(); i++)
            if (b.cmds[i] == nullptr) return false;
        if (cluster_) {
            std::vector<RedisClusterRequest> reqs(b.Size());
            for (size_t i = 0; i < b.Size(); i++) reqs[i] = {b.keys[i].data(), b.keys[i].size(), b.cmds[i], b.lens[i]};
            uint64_t before = k.cl.trips;
            ok = RedisCluster_Pipeline(&k.cl, reqs.data(), reqs.size(), out->at.data()) == 0;
            trips = k.cl.trips - before;
        } else {
            for (size_t i = 0; i < b.Size(); i++) redisAppendFormattedCommand(k.c, b.cmds[i], b.lens[i]);
            for (size_t i = 0; i < b.Size() && ok; i++) {
                void *raw = nullptr;
                if (redisGetReply(k.c, &raw) != REDIS_OK) raw = nullptr;
                sysErr = errno;
                out->at[i] = Demoted(k, (redisReply *)raw);
                ok = out->at[i] != nullptr;
            }
        }
        Timed(t0, ok, trips);
        if (!ok) Answered(k, nullptr, sysErr);
        else if (state_.load() == B_CLOSED) gSrvCount.storeReachable.store(1, std::memory_order_relaxed);
        return ok;
    }

    /* The store thread's is the first, then one per worker. */
    Conn &Mine() { return conns_[tStoreThread ? 0 : 1 + (tWorker >= 0 && tWorker < count_ - 1 ? tWorker : 0)]; }
    bool Allowed() const
    {
        int state = state_.load();
        return state == B_CLOSED || (state == B_RECOVERING && tStoreThread);
    }

    redisContext *ConnectOne(int index, std::string *why)
    {
        if (!target_.sentinels.empty()) return ConnectMaster(index, why);
        return ConnectAt(index, target_.host, target_.port, why);
    }

    /* Asks the sentinels in turn, from the one that answered last, where
       the master is, and connects to the first node named that says it is
       the master: a sentinel that lags behind a failover names the old
       one, which is down or a replica now. */
    redisContext *ConnectMaster(int index, std::string *why)
    {
        size_t n = target_.sentinels.size();
        std::string reasons;
        for (size_t k = 0; k < n; k++) {
            size_t i = (sentinelFirst_ + k) % n;
            RedisNode master;
            std::string w;
            redisContext *c = nullptr;
            if (Sentinel_AskMaster(target_, i, &master, &w)) {
                c = ConnectAt(index, master.host, master.port, &w);
                if (c != nullptr && !Sentinel_IsMaster(c, &w)) {
                    redisFree(c);
                    c = nullptr;
                }
                if (c == nullptr)
                    w = "sentinel " + target_.sentinels[i].host + ":" + std::to_string(target_.sentinels[i].port) +
                        " names " + master.host + ":" + std::to_string(master.port) + ": " + w;
            }
            if (c == nullptr) {
                reasons += (reasons.empty() ? "" : "; ") + w;
                continue;
            }
            sentinelFirst_ = i;
            std::string at = master.host + ":" + std::to_string(master.port);
            if (at != masterAt_) {
                masterAt_ = at;
                Srv_Log(SRV_LOG_INFO, "store: master %s is at %s (sentinel %s:%d)", target_.masterName.c_str(),
                        at.c_str(), target_.sentinels[i].host.c_str(), target_.sentinels[i].port);
            }
            return c;
        }
        if (why) *why = reasons;
        return nullptr;
    }

    /* Called with k.m held. A reply of a node the sentinels no longer name
       as the master counts as a lost connection: the reply is let go and
       the connection marked broken with its reason, so that the breaker
       opens and the next connect asks the sentinels again. */
    redisReply *Demoted(Conn &k, redisReply *r)
    {
        if (target_.sentinels.empty() || !Sentinel_Demoted(r)) return r;
        k.c->err = REDIS_ERR_OTHER;
        snprintf(k.c->errstr, sizeof k.c->errstr, "%s", r->str);
        freeReplyObject(r);
        return nullptr;
    }

    /* A node at host:port (or the unix socket), logged in and named as the
       connection index of this process. */
    redisContext *ConnectAt(int index, const std::string &host, int port, std::string *why)
    {
        timeval tv = {1, 0};
        redisContext *c = target_.socketPath.empty() ? redisConnectWithTimeout(host.c_str(), port, tv)
                                                     : redisConnectUnixWithTimeout(target_.socketPath.c_str(), tv);
        if (c == nullptr || c->err) {
            if (why) *why = c ? c->errstr : "out of memory";
            if (c) redisFree(c);
            return nullptr;
        }
        timeval cmd = {(time_t)(timeoutMs_ / 1000), (suseconds_t)(timeoutMs_ % 1000 * 1000)};
        redisSetTimeout(c, cmd);
        if (!LogIn(c, why)) {
            redisFree(c);
            return nullptr;
        }
        /* Which thread of which process a connection serves, for CLIENT
           LIST; a Redis that knows no names still serves. */
        std::string name = index == 0 ? "qlx-store" : "qlx-worker-" + std::to_string(index - 1);
        Reply named((redisReply *)redisCommand(c, "CLIENT SETNAME %s", name.c_str()));
        if (named.get() == nullptr) {
            if (why) *why = c->errstr;
            redisFree(c);
            return nullptr;
        }
        return c;
    }

    /* AUTH (with the user where one is named) and SELECT on a fresh
       connection; the reason of a refusal is Redis's, which does not repeat
       the password. */
    bool LogIn(redisContext *c, std::string *why)
    {
        if (!target_.password.empty()) {
            redisReply *r = target_.user.empty() ? (redisReply *)redisCommand(c, "AUTH %s", target_.password.c_str())
                                                 : (redisReply *)redisCommand(c, "AUTH %s %s", target_.user.c_str(),
                                                                              target_.password.c_str());
            Reply rep(r);
            if (!rep.Ok()) {
                if (why) *why = std::string("login refused: ") + (rep.Err() && r ? r->str : c->errstr);
                return false;
            }
        }
        if (target_.db != 0) {
            Reply rep((redisReply *)redisCommand(c, "SELECT %d", target_.db));
            if (!rep.Ok()) {
                if (why) *why = "SELECT failed";
                return false;
            }
        }
        return true;
    }

    /* Every connection answers. */
    bool Ping(std::string *why)
    {
        for (int i = 0; i < count_; i++) {
            Conn &k = conns_[i];
            std::lock_guard<std::mutex> g(k.m);
            if (cluster_) {
                if (!RedisCluster_Ping(&k.cl, why)) return false;
                continue;
            }
            Reply rep(k.c ? (redisReply *)redisCommand(k.c, "PING") : nullptr);
            if (!rep.Ok()) {
                if (why) *why = k.c ? k.c->errstr : "no connection";
                return false;
            }
        }
        return true;
    }

    /* Called with k.m held. A request without a reply lost the connection:
       a time-out or a broken link is said as such, the connection is let
       go, and the breaker opens (once: the first failure says why). */
    void Answered(Conn &k, const redisReply *r, int sysErr)
    {
        if (r != nullptr) return;
        bool timedOut = cluster_
                            ? k.cl.timedOut
                            : k.c != nullptr && k.c->err == REDIS_ERR_IO && (sysErr == EAGAIN || sysErr == EWOULDBLOCK);
        if (timedOut) gSrvCount.storeTimeouts.fetch_add(1, std::memory_order_relaxed);
        std::string what = cluster_ ? k.cl.err : k.c != nullptr ? k.c->errstr : "no connection";
        if (k.c) redisFree(k.c);
        k.c = nullptr;
        RedisCluster_Close(&k.cl);
        gSrvCount.storeReachable.store(0, std::memory_order_relaxed);
        retryAtMs_.store(Srv_NowMs() + backoffMs_.load());
        int was = state_.exchange(B_OPEN);
        if (was == B_OPEN) return;
        gSrvCount.storeBreakerOpens.fetch_add(1, std::memory_order_relaxed);
        Srv_Log(SRV_LOG_INFO, "store: redis at %s %s: %s", where_.c_str(),
                timedOut ? "did not answer in time" : "failed", what.c_str());
        Srv_Log(SRV_LOG_INFO, "store: redis at %s not asked for %llu ms, requests fail at once meanwhile",
                where_.c_str(), (unsigned long long)backoffMs_.load());
    }

    /* trips: the round trips the request took (a cluster's redirections
       add to them). */
    void Timed(std::chrono::steady_clock::time_point t0, bool ok, uint64_t trips = 1)
    {
        uint64_t us = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                      t0)
                          .count();
        gSrvCount.storeOps.fetch_add(1, std::memory_order_relaxed);
        gSrvCount.storeOpsFor[tStoreFor].fetch_add(trips, std::memory_order_relaxed);
        if (!ok) gSrvCount.storeErrors.fetch_add(1, std::memory_order_relaxed);
        gSrvCount.storeLatencySumUs.fetch_add(us, std::memory_order_relaxed);
        int b = 0;
        while (b < SRV_LATENCY_BUCKETS && (double)us / 1e6 > kSrvLatencyBounds[b]) b++;
        gSrvCount.storeLatency[b].fetch_add(1, std::memory_order_relaxed);
    }

    /* Called with k.m held. Whether k can be asked: connected to one Redis,
       or holding a cluster's slot map. */
    bool Up(const Conn &k) const { return cluster_ ? RedisCluster_Ready(&k.cl) : k.c != nullptr; }

    /* Called with k.m held. The formatted command sent on the connection
       for key: the one Redis, or the master of key's slot; takes cmd. */
    redisReply *SendFor(Conn &k, const std::string &key, char *cmd, int len, uint64_t *trips)
    {
        *trips = 1;
        if (len < 0) return nullptr;
        redisReply *r;
        if (cluster_) {
            uint64_t before = k.cl.trips;
            r = RedisCluster_Command(&k.cl, key.data(), key.size(), cmd, (size_t)len);
            *trips = k.cl.trips - before;
        } else {
            redisAppendFormattedCommand(k.c, cmd, (size_t)len);
            void *raw = nullptr;
            r = redisGetReply(k.c, &raw) == REDIS_OK ? (redisReply *)raw : nullptr;
        }
        free(cmd);
        return r;
    }

    /* One request about key and its reply; null when the breaker keeps
       the store from being asked or no reply came (which opens it). */
    redisReply *Command(const std::string &key, const char *fmt, ...)
    {
        if (!Allowed()) {
            gSrvCount.storeErrors.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        Conn &k = Mine();
        std::lock_guard<std::mutex> g(k.m);
        if (!Up(k)) return nullptr;
        auto t0 = std::chrono::steady_clock::now();
        va_list ap;
        va_start(ap, fmt);
        char *cmd = nullptr;
        int len = redisvFormatCommand(&cmd, fmt, ap);
        va_end(ap);
        uint64_t trips = 1;
        redisReply *r = SendFor(k, key, cmd, len, &trips);
        int sysErr = errno;
        r = Demoted(k, r);
        Timed(t0, r != nullptr && r->type != REDIS_REPLY_ERROR, trips);
        Answered(k, r, sysErr);
        if (r != nullptr && state_.load() == B_CLOSED) gSrvCount.storeReachable.store(1, std::memory_order_relaxed);
        return r;
    }
    redisReply *CommandArgv(const std::string &key, int argc, const char **argv)
    {
        if (!Allowed()) {
            gSrvCount.storeErrors.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        Conn &k = Mine();
        std::lock_guard<std::mutex> g(k.m);
        if (!Up(k)) return nullptr;
        auto t0 = std::chrono::steady_clock::now();
        char *cmd = nullptr;
        int len = redisFormatCommandArgv(&cmd, argc, argv, nullptr);
        uint64_t trips = 1;
        redisReply *r = SendFor(k, key, cmd, len, &trips);
        int sysErr = errno;
        r = Demoted(k, r);
        Timed(t0, r != nullptr && r->type != REDIS_REPLY_ERROR, trips);
        Answered(k, r, sysErr);
        if (r != nullptr && state_.load() == B_CLOSED) gSrvCount.storeReachable.store(1, std::memory_order_relaxed);
        return r;
    }

    RedisTarget target_;
    std::string where_; /* HOST:PORT or the socket's path, for the log */
    std::string prefix_;
    RegistryLimits lim_;
    uint64_t timeoutMs_;
    bool cluster_;                   /* redis-cluster:// */
    std::string shareTags_[kShares]; /* "{TAG}" of each share */
    /* the store thread's, then each worker's; count_ of them in use */
    Conn conns_[1 + SRV_MAX_WORKERS];
    int count_;
    /* Redis's clock ahead of this host's wall clock, in ms, as the store
       thread last read it (ReadClock): the count's sorted sets are scored
       in Redis's time, which the count reads. */
    std::atomic<int64_t> redisAheadMs_{0};
    uint64_t clockReadMs_ = 0; /* of the store thread */
    std::atomic<int> state_{B_CLOSED};
    std::atomic<uint64_t> retryAtMs_{0};
    std::atomic<uint64_t> backoffMs_{kBackoffFirstMs};
    /* Of the thread that connects (the store thread, or the start): the
       sentinel asked first, and where the master was last found. */
    size_t sentinelFirst_ = 0;
    std::string masterAt_;
};

} // namespace

std::unique_ptr<Registry> Registry_NewRedis(const std::string &url, const std::string &prefix,
                                            const RegistryLimits &lim, std::string *why)
{
    RedisTarget t;
    if (!Redis_ParseUrl(url, &t, why)) return nullptr;
    if (!t.seeds.empty() && prefix.find_first_of("{}") != std::string::npos) {
        /* A brace of the prefix would be taken for the start of a hash
           tag, and the keys of one script spread over slots. */
        *why = "on a cluster, the store prefix may not hold '{' or '}'";
        return nullptr;
    }
    std::unique_ptr<RedisRegistry> r(new RedisRegistry(t, prefix, lim));
    if (!r->Connect(why)) {
        *why = "cannot reach redis at " + r->Where() + ": " + *why;
        return nullptr;
    }
    return std::unique_ptr<Registry>(r.release());
}

void Registry_MarkStoreThread(void)
{
    tStoreThread = true;
}

void Registry_MarkWorker(int index)
{
    tWorker = index;
}

std::string Redis_RegistrationKey(const std::string &prefix, const DidKey &did)
{
    int share = RedisCluster_Crc16(did.b, sizeof did.b) % kShares;
    return prefix + "d:{" + RedisCluster_ShareTag(share, kShares) + "}" + Hex(did.b, sizeof did.b);
}

#else

void Registry_MarkStoreThread(void)
{
}

void Registry_MarkWorker(int)
{
}

std::string Redis_RegistrationKey(const std::string &prefix, const DidKey &did)
{
    (void)did;
    return prefix; /* no Redis store in this build */
}

// The same signature without hiredis, so callers need no condition of their own: they get null and
// a reason, as with a bad URL.
std::unique_ptr<Registry> Registry_NewRedis(const std::string &, const std::string &, const RegistryLimits &,
                                            std::string *why)
{
    *why = "this qlx-server was built without hiredis";
    return nullptr;
}

#endif
