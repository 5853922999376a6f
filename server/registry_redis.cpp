/* The registry in Redis, through hiredis: two connections, one for the
   workers (which take turns on it) and one for the store thread, so that
   the store thread's round trips never make a worker wait. Every key starts
   with the network's prefix, so that one Redis serves several networks;
   every entry expires by its Redis TTL.

   Keys, after the prefix:
     d:<DID in hex>       "ID0 ID1 ID2 ADDR PORT"   a device's report
     u:<UCID in hex>      "ADDR PORT PROVEN"        a grant
     c:<ADDR>:<PORT>      "<UCID in hex>"           the grant of a client
     m<KIND>:<ID>         "ADDR PORT"               a live member
     members<KIND>        set of IDs                the members ever seen
     r<RELAY>:<DID>       "ADDR PORT"               where a relay hears a device
     dexp                 sorted set: DID in hex by the time (Redis's
                          clock, ms) its registration runs out, for the
                          count of live registrations

   A grant is made by a script, so that two servers asked by one client at
   once agree on its UCID and two clients never share one. A registration
   is written and kept alive by scripts too, which keep dexp beside it.

   A request that gets no answer (a time-out, a broken or refused
   connection) opens the circuit breaker: no request is sent for a back-off
   time, each fails at once meanwhile, and only the store thread tries
   Redis again (connecting again, off the workers' lock). */
#include "registry.h"

#include <errno.h>
#include <stdlib.h>

namespace {

bool ParseNumber(const std::string &text, long lo, long hi, int *out)
{
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

/* Splits "[[USER]:PASSWORD@]REST" at the last '@'; false for a login part
   without its ':'. */
bool TakeLogin(std::string *rest, RedisTarget *t)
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

} // namespace

bool Redis_ParseUrl(const std::string &url, RedisTarget *out, std::string *why)
{
    static const char kTcp[] = "redis://", kUnix[] = "unix://";
    RedisTarget t;
    bool unixSocket = url.compare(0, sizeof kUnix - 1, kUnix) == 0;
    if (!unixSocket && url.compare(0, sizeof kTcp - 1, kTcp) != 0) {
        *why = "the store is memory, redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or "
               "unix://[[USER]:PASSWORD@]/PATH[?db=DB]";
        return false;
    }
    std::string rest = url.substr(unixSocket ? sizeof kUnix - 1 : sizeof kTcp - 1);
    std::string shown = Srv_StoreForLog(url);
    if (!TakeLogin(&rest, &t)) {
        *why = "a login is USER:PASSWORD@ (USER may be empty) in " + shown;
        return false;
    }
    if (unixSocket) {
        size_t q = rest.find("?db=");
        if (q != std::string::npos) {
            if (!ParseNumber(rest.substr(q + 4), 0, 1000, &t.db)) {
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
        if (!ParseNumber(rest.substr(slash + 1), 0, 1000, &t.db)) {
            *why = "bad database number in " + shown;
            return false;
        }
        rest = rest.substr(0, slash);
    }
    size_t colon = rest.rfind(':');
    t.host = colon == std::string::npos ? rest : rest.substr(0, colon);
    if (colon != std::string::npos && !ParseNumber(rest.substr(colon + 1), 1, 65535, &t.port)) {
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace {

const char kGrantScript[] =
    "local u = redis.call('GET', KEYS[1])\n"
    "if u then\n"
    "  local g = redis.call('GET', ARGV[1] .. u)\n"
    "  if g and string.sub(g, 1, #ARGV[3] + 1) == ARGV[3] .. ' ' then\n"
    "    local p = string.sub(g, #ARGV[3] + 2)\n"
    "    local ttl = ARGV[4]\n"
    "    if p ~= '1' then ttl = ARGV[5] end\n"
    "    redis.call('PEXPIRE', KEYS[1], ttl)\n"
    "    redis.call('PEXPIRE', ARGV[1] .. u, ttl)\n"
    "    return {u, p}\n"
    "  end\n"
    "end\n"
    "if not redis.call('SET', ARGV[1] .. ARGV[2], ARGV[3] .. ' 0', 'NX', 'PX', ARGV[5]) then return false end\n"
    "redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[5])\n"
    "return {ARGV[2], '0'}\n";

/* ClaimUcid: the UCID taken by nobody becomes the client's, and its grant. */
const char kClaimScript[] = "if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 0 end\n"
                            "redis.call('SET', ARGV[3], ARGV[4], 'PX', ARGV[2])\n"
                            "return 1\n";

const char kProveScript[] = "local g = redis.call('GET', KEYS[1])\n"
                            "if not g then return 0 end\n"
                            "local ip, port = string.match(g, '^(%S+) (%S+)')\n"
                            "redis.call('SET', KEYS[1], ip .. ' ' .. port .. ' 1', 'PX', ARGV[1])\n"
                            "redis.call('PEXPIRE', ARGV[2] .. ip .. ':' .. port, ARGV[1])\n"
                            "return 1\n";

/* The time of Redis's clock, in ms, as a script sees it. */
#define QLX_REDIS_NOW_MS "local t = redis.call('TIME')\nlocal now = t[1] * 1000 + math.floor(t[2] / 1000)\n"

/* KEYS: d:<DID>, dexp. ARGV: value, TTL, DID in hex. */
const char kPutScript[] = QLX_REDIS_NOW_MS "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])\n"
                                           "redis.call('ZADD', KEYS[2], now + ARGV[2], ARGV[3])\n"
                                           "return 1\n";

/* KEYS: d:<DID>, dexp, r<RELAY>:<DID>. ARGV: TTL, DID in hex, the caller's
   copy or "", the relay's route or "", the route's TTL.
   {1, value}: kept alive; {2, copy}: written again; {0}: none. */
const char kRefreshScript[] = QLX_REDIS_NOW_MS
    "if ARGV[4] ~= '' then redis.call('SET', KEYS[3], ARGV[4], 'PX', ARGV[5]) end\n"
    "local v = redis.call('GET', KEYS[1])\n"
    "if v then\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[1])\n"
    "  redis.call('ZADD', KEYS[2], now + ARGV[1], ARGV[2])\n"
    "  return {1, v}\n"
    "end\n"
    "if ARGV[3] == '' then return {0} end\n"
    "redis.call('SET', KEYS[1], ARGV[3], 'PX', ARGV[1])\n"
    "redis.call('ZADD', KEYS[2], now + ARGV[1], ARGV[2])\n"
    "return {2, ARGV[3]}\n";

/* KEYS: c:<ADDR>:<PORT>, d:<DID>. ARGV: the grants' prefix. The client's
   UCID, its grant and the registration, each "" where there is none: a
   relay list's look-up in one round trip, nothing written. */
const char kLookUpScript[] = "local u = redis.call('GET', KEYS[1])\n"
                             "local g = false\n"
                             "if u then g = redis.call('GET', ARGV[1] .. u) end\n"
                             "return {u or '', g or '', redis.call('GET', KEYS[2]) or ''}\n";

/* KEYS: r<RELAY>:<DID>. {route, its time to live left in ms}, or nil. */
const char kRouteScript[] = "local v = redis.call('GET', KEYS[1])\n"
                            "if not v then return false end\n"
                            "return {v, redis.call('PTTL', KEYS[1])}\n";

/* KEYS: dexp. The live registrations; the ones run out are forgotten. */
const char kCountScript[] = QLX_REDIS_NOW_MS "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)\n"
                                             "return redis.call('ZCARD', KEYS[1])\n";

/* Back-off of the circuit breaker: the first retry after this long, each
   failed one doubling it up to the most; short enough that a store that
   came back is used again within seconds. */
const uint64_t kBackoffFirstMs = 500, kBackoffMostMs = 4000;

/* Set on the store thread (Registry_MarkStoreThread). */
thread_local bool tStoreThread = false;
/* What this thread's requests are for, set by each entry point before its
   first request: the label its round trips are counted under. */
thread_local int tStoreFor = SF_UPKEEP;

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

std::string UcidHex(const Ucid &u)
{
    uint8_t b[8];
    put32be(b, u.w[0]);
    put32be(b + 4, u.w[1]);
    return Hex(b, 8);
}

bool UcidFromHex(const char *s, Ucid *u)
{
    if (strlen(s) != 16) return false;
    uint8_t b[8];
    for (int i = 0; i < 8; i++) {
        char two[3] = {s[2 * i], s[2 * i + 1], 0};
        char *end = nullptr;
        b[i] = (uint8_t)strtoul(two, &end, 16);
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

class Reply {
public:
    explicit Reply(redisReply *r) : r_(r) {}
    ~Reply()
    {
        if (r_) freeReplyObject(r_);
    }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    redisReply *operator->() const { return r_; }
    bool Ok() const { return r_ != nullptr && r_->type != REDIS_REPLY_ERROR; }
    bool Nil() const { return r_ != nullptr && r_->type == REDIS_REPLY_NIL; }
    bool Str() const { return r_ != nullptr && r_->type == REDIS_REPLY_STRING; }
    bool Err() const { return r_ == nullptr || r_->type == REDIS_REPLY_ERROR; }
    redisReply *get() const { return r_; }

private:
    redisReply *r_;
};

class RedisRegistry : public Registry {
public:
    RedisRegistry(const RedisTarget &t, const std::string &prefix, const RegistryLimits &lim)
        : target_(t), where_(t.socketPath.empty() ? t.host + ":" + std::to_string(t.port) : t.socketPath),
          prefix_(prefix), lim_(lim)
    {
    }
    const std::string &Where() const { return where_; }
    ~RedisRegistry() override
    {
        for (Conn &k : conns_)
            if (k.c) redisFree(k.c);
    }
    const char *Name() const override { return "redis"; }
    bool Shared() const override { return true; }

    /* Both connections, fresh; false with the reason when either fails. */
    bool Connect(std::string *why)
    {
        for (Conn &k : conns_) {
            std::lock_guard<std::mutex> g(k.m);
            if (k.c) redisFree(k.c);
            k.c = ConnectOne(why);
            if (k.c == nullptr) return false;
        }
        return true;
    }

    StoreResult PutRegistration(const DidKey &did, const Registration &r, uint64_t) override
    {
        tStoreFor = SF_DEVICES;
        std::string hex = Hex(did.b, sizeof did.b);
        std::string key = prefix_ + "d:" + hex, zset = prefix_ + "dexp";
        std::string val = RegistrationText(r), ttl = std::to_string(lim_.registrationTtlMs);
        const char *argv[] = {"EVAL",       kPutScript,  "2",         key.c_str(),
                              zset.c_str(), val.c_str(), ttl.c_str(), hex.c_str()};
        Reply rep(CommandArgv(8, argv));
        if (rep.get() == nullptr) return S_ERROR;
        /* With maxmemory and noeviction, a full Redis refuses the write. */
        if (rep.Err()) return S_REFUSED;
        return S_OK;
    }
    StoreResult GetRegistration(const DidKey &did, uint64_t, Registration *out) override
    {
        tStoreFor = SF_DEVICES;
        std::string key = prefix_ + "d:" + Hex(did.b, sizeof did.b);
        Reply rep(Command("GET %b", key.data(), key.size()));
        if (rep.Err()) return S_ERROR;
        if (!rep.Str()) return S_MISSING;
        return ParseRegistration(rep->str, out) ? S_OK : S_MISSING;
    }
    StoreResult TouchRegistration(const DidKey &did, uint64_t nowMs) override
    {
        RefreshItem it;
        memset(&it, 0, sizeof it);
        it.did = did;
        RefreshRegistrations(&it, 1, nowMs);
        return it.rc;
    }
    /* Pipelined: one script per item, up to a chunk's worth written before
       the replies are read, so one round trip a chunk. The script goes by
       its SHA once Redis has told it (SCRIPT LOAD, at the head of the first
       chunk), not its text with every item; a Redis that forgot it (a
       restart, SCRIPT FLUSH) answers NOSCRIPT, and those items go again
       with the text, in one more round trip. */
    void RefreshRegistrations(RefreshItem *items, size_t n, uint64_t) override
    {
        tStoreFor = SF_DEVICES;
        const size_t kChunk = 256;
        for (size_t i = 0; i < n; i++) items[i].rc = S_ERROR;
        std::vector<size_t> chunk, again;
        for (size_t from = 0; from < n; from += kChunk) {
            chunk.clear();
            for (size_t i = from; i < std::min(n, from + kChunk); i++) chunk.push_back(i);
            if (!RefreshPass(items, chunk, &again)) return;
            if (again.empty()) continue;
            {
                std::lock_guard<std::mutex> g(shaMutex_);
                refreshSha_.clear();
            }
            std::vector<size_t> twice;
            if (!RefreshPass(items, again, &twice)) return;
        }
    }

    StoreResult GrantUcid(const Endpoint &ep, uint64_t, Ucid *out, bool *proven) override
    {
        tStoreFor = SF_CLIENTS;
        std::string client = prefix_ + "c:" + IpText(ep.ip) + ":" + std::to_string(ep.port);
        std::string grants = prefix_ + "u:";
        std::string who = IpText(ep.ip) + " " + std::to_string(ep.port);
        std::string ttl = std::to_string(lim_.grantTtlMs);
        uint64_t unproven = lim_.unprovenTtlMs != 0 && lim_.unprovenTtlMs < lim_.grantTtlMs ? lim_.unprovenTtlMs
                                                                                            : lim_.grantTtlMs;
        std::string brief = std::to_string(unproven);
        for (int tries = 0; tries < 16; tries++) {
            Ucid cand;
            Srv_RandomBytes(cand.w, sizeof cand.w);
            if (!Srv_UcidGrantable(cand)) continue;
            std::string hex = UcidHex(cand);
            const char *argv[] = {"EVAL",      kGrantScript, "1",         client.c_str(), grants.c_str(),
                                  hex.c_str(), who.c_str(),  ttl.c_str(), brief.c_str()};
            Reply rep(CommandArgv(9, argv));
            if (rep.get() == nullptr) return S_ERROR;
            if (rep.Err()) return S_REFUSED;
            if (rep.Nil()) continue; /* the draw was taken: draw again */
            if (rep->type != REDIS_REPLY_ARRAY || rep->elements != 2 || rep->element[0]->type != REDIS_REPLY_STRING ||
                rep->element[1]->type != REDIS_REPLY_STRING)
                return S_ERROR;
            if (!UcidFromHex(rep->element[0]->str, out)) return S_ERROR;
            *proven = strcmp(rep->element[1]->str, "1") == 0;
            return S_OK;
        }
        return S_ERROR;
    }
    StoreResult GetGrant(const Ucid &u, uint64_t, Grant *out) override
    {
        tStoreFor = SF_CLIENTS;
        std::string key = prefix_ + "u:" + UcidHex(u);
        Reply rep(Command("GET %b", key.data(), key.size()));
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
        std::string client = prefix_ + "c:" + IpText(ep.ip) + ":" + std::to_string(ep.port);
        Reply rep(Command("GET %b", client.data(), client.size()));
        if (rep.Err()) return S_ERROR;
        if (!rep.Str() || !UcidFromHex(rep->str, out)) return S_MISSING;
        Grant g;
        StoreResult rc = GetGrant(*out, 0, &g);
        if (rc != S_OK) return rc;
        if (g.to != ep) return S_MISSING;
        *proven = g.proven;
        return S_OK;
    }
    void FindGrantAndRegistration(const Endpoint &ep, const DidKey &did, uint64_t, StoreResult *grant, Ucid *u,
                                  bool *proven, StoreResult *found, Registration *reg) override
    {
        tStoreFor = SF_CLIENTS;
        std::string client = prefix_ + "c:" + IpText(ep.ip) + ":" + std::to_string(ep.port);
        std::string key = prefix_ + "d:" + Hex(did.b, sizeof did.b), grants = prefix_ + "u:";
        const char *argv[] = {"EVAL", kLookUpScript, "2", client.c_str(), key.c_str(), grants.c_str()};
        Reply rep(CommandArgv(6, argv));
        *grant = *found = S_ERROR;
        if (rep.Err() || rep->type != REDIS_REPLY_ARRAY || rep->elements != 3) return;
        for (size_t i = 0; i < 3; i++)
            if (rep->element[i]->type != REDIS_REPLY_STRING) return;
        *found = ParseRegistration(rep->element[2]->str, reg) ? S_OK : S_MISSING;
        *grant = S_MISSING;
        Endpoint to;
        const char *rest = nullptr;
        if (!UcidFromHex(rep->element[0]->str, u) || !ParseAddrPort(rep->element[1]->str, &to, &rest) || to != ep)
            return;
        *proven = strstr(rest, "1") != nullptr;
        *grant = S_OK;
    }
    StoreResult ClaimUcid(const Ucid &u, const Endpoint &ep, uint64_t) override
    {
        tStoreFor = SF_CLIENTS;
        std::string key = prefix_ + "u:" + UcidHex(u);
        std::string val = IpText(ep.ip) + " " + std::to_string(ep.port) + " 1";
        std::string ttl = std::to_string(lim_.grantTtlMs);
        std::string client = prefix_ + "c:" + IpText(ep.ip) + ":" + std::to_string(ep.port);
        std::string hex = UcidHex(u);
        const char *argv[] = {"EVAL",      kClaimScript,   "1",        key.c_str(), val.c_str(),
                              ttl.c_str(), client.c_str(), hex.c_str()};
        Reply rep(CommandArgv(8, argv));
        if (rep.get() == nullptr) return S_ERROR;
        if (rep.Err() || rep->type != REDIS_REPLY_INTEGER) return S_REFUSED;
        return rep->integer == 1 ? S_OK : S_REFUSED;
    }
    StoreResult ProveGrant(const Ucid &u, uint64_t) override
    {
        tStoreFor = SF_CLIENTS;
        std::string key = prefix_ + "u:" + UcidHex(u);
        std::string ttl = std::to_string(lim_.grantTtlMs);
        std::string clients = prefix_ + "c:";
        const char *argv[] = {"EVAL", kProveScript, "1", key.c_str(), ttl.c_str(), clients.c_str()};
        Reply rep(CommandArgv(6, argv));
        if (rep.Err() || rep->type != REDIS_REPLY_INTEGER) return S_ERROR;
        return rep->integer == 1 ? S_OK : S_MISSING;
    }

    StoreResult PutMember(MemberKind kind, const Member &m, uint64_t ttlMs, uint64_t) override
    {
        tStoreFor = SF_UPKEEP;
        if (!Allowed()) return S_ERROR;
        Conn &k = Mine();
        std::lock_guard<std::mutex> g(k.m);
        if (k.c == nullptr) return S_ERROR;
        std::string key = MemberKey(kind, m.id);
        std::string set = prefix_ + "members" + std::to_string((int)kind);
        std::string val = IpText(m.ep.ip) + " " + std::to_string(m.ep.port);
        std::string id = std::to_string(m.id);
        auto t0 = std::chrono::steady_clock::now();
        redisAppendCommand(k.c, "SET %b %s PX %llu", key.data(), key.size(), val.c_str(), (unsigned long long)ttlMs);
        redisAppendCommand(k.c, "SADD %b %s", set.data(), set.size(), id.c_str());
        bool ok = true;
        for (int i = 0; i < 2; i++) {
            void *r = nullptr;
            if (redisGetReply(k.c, &r) != REDIS_OK) r = nullptr;
            int sysErr = errno;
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
        Reply rep(Command("DEL %b", key.data(), key.size()));
        return rep.Ok() ? S_OK : S_ERROR;
    }
    StoreResult Members(MemberKind kind, uint64_t, std::vector<Member> *out) override
    {
        tStoreFor = SF_UPKEEP;
        out->clear();
        std::string set = prefix_ + "members" + std::to_string((int)kind);
        Reply ids(Command("SMEMBERS %b", set.data(), set.size()));
        if (ids.Err() || ids->type != REDIS_REPLY_ARRAY) return S_ERROR;
        if (ids->elements == 0) return S_OK;
        std::vector<std::string> keys;
        std::vector<const char *> argv = {"MGET"};
        for (size_t i = 0; i < ids->elements; i++)
            keys.push_back(MemberKey(kind, (uint32_t)strtoul(ids->element[i]->str, nullptr, 10)));
        for (const std::string &k : keys) argv.push_back(k.c_str());
        Reply vals(CommandArgv((int)argv.size(), argv.data()));
        if (vals.Err() || vals->type != REDIS_REPLY_ARRAY || vals->elements != ids->elements) return S_ERROR;
        for (size_t i = 0; i < vals->elements; i++) {
            Member m;
            m.id = (uint32_t)strtoul(ids->element[i]->str, nullptr, 10);
            if (vals->element[i]->type == REDIS_REPLY_STRING && ParseAddrPort(vals->element[i]->str, &m.ep, nullptr)) {
                out->push_back(m);
            } else {
                /* Expired: forget the id too, so that the set stays small. */
                Reply gone(Command("SREM %b %s", set.data(), set.size(), ids->element[i]->str));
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
        Reply rep(CommandArgv(4, argv));
        if (rep.Err()) return S_ERROR;
        if (rep->type != REDIS_REPLY_ARRAY || rep->elements != 2 || rep->element[0]->type != REDIS_REPLY_STRING ||
            rep->element[1]->type != REDIS_REPLY_INTEGER || rep->element[1]->integer < 0)
            return S_MISSING;
        if (!ParseAddrPort(rep->element[0]->str, at, nullptr)) return S_MISSING;
        *leftMs = (uint64_t)rep->element[1]->integer;
        return S_OK;
    }
    /* One script: the registrations whose time ran out are taken from the
       sorted set (each once), and the rest counted; no scan of the keys. */
    int64_t RegistrationCount(uint64_t) override
    {
        tStoreFor = SF_UPKEEP;
        std::string zset = prefix_ + "dexp";
        const char *argv[] = {"EVAL", kCountScript, "1", zset.c_str()};
        Reply rep(CommandArgv(4, argv));
        if (rep.Err() || rep->type != REDIS_REPLY_INTEGER) return -1;
        return (int64_t)rep->integer;
    }

    StoreHealth Maintain(uint64_t nowMs) override
    {
        int state = state_.load();
        if (state == B_RECOVERING) return H_BACK;
        if (state == B_CLOSED) return H_UP;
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
    };
    /* The breaker: closed (in use), open (not asked until retryAtMs_), or
       recovering (answers again; only the store thread uses it until it
       has written back what this process knows). */
    enum { B_CLOSED = 0, B_OPEN = 1, B_RECOVERING = 2 };

    std::string RouteKey(uint32_t relayId, const DidKey &did) const
    {
        return prefix_ + "r" + std::to_string(relayId) + ":" + Hex(did.b, sizeof did.b);
    }
    std::string MemberKey(MemberKind kind, uint32_t id) const
    {
        return prefix_ + "m" + std::to_string((int)kind) + ":" + std::to_string(id);
    }

    /* One round trip of refreshes: the items of idx, pipelined; those
       Redis answered NOSCRIPT go to *noScript. False when the store did
       not answer. */
    bool RefreshPass(RefreshItem *items, const std::vector<size_t> &idx, std::vector<size_t> *noScript)
    {
        noScript->clear();
        if (!Allowed()) return false;
        Conn &k = Mine();
        std::lock_guard<std::mutex> g(k.m);
        if (k.c == nullptr) return false;
        std::string sha;
        {
            std::lock_guard<std::mutex> s(shaMutex_);
            sha = refreshSha_;
        }
        std::string zset = prefix_ + "dexp", ttl = std::to_string(lim_.registrationTtlMs);
        auto t0 = std::chrono::steady_clock::now();
        bool load = sha.empty();
        if (load) redisAppendCommand(k.c, "SCRIPT LOAD %s", kRefreshScript);
        for (size_t i : idx) {
            const RefreshItem &it = items[i];
            std::string hex = Hex(it.did.b, sizeof it.did.b);
            std::string key = prefix_ + "d:" + hex, route = RouteKey(it.relayId, it.did);
            std::string copy = it.known ? RegistrationText(it.copy) : "";
            std::string at = it.relayId != 0 ? IpText(it.at.ip) + " " + std::to_string(it.at.port) : "";
            std::string routeTtl = std::to_string(it.routeTtlMs);
            std::string own = it.ttlMs != 0 && it.ttlMs < lim_.registrationTtlMs ? std::to_string(it.ttlMs) : ttl;
            const char *argv[] = {load ? "EVAL" : "EVALSHA",
                                  load ? kRefreshScript : sha.c_str(),
                                  "3",
                                  key.c_str(),
                                  zset.c_str(),
                                  route.c_str(),
                                  own.c_str(),
                                  hex.c_str(),
                                  copy.c_str(),
                                  at.c_str(),
                                  routeTtl.c_str()};
            redisAppendCommandArgv(k.c, 11, argv, nullptr);
        }
        bool ok = true;
        for (size_t r = 0; r < idx.size() + (load ? 1 : 0) && ok; r++) {
            void *raw = nullptr;
            if (redisGetReply(k.c, &raw) != REDIS_OK) raw = nullptr;
            int sysErr = errno;
            Reply rep((redisReply *)raw);
            ok = raw != nullptr;
            if (!ok) {
                Answered(k, nullptr, sysErr);
                break;
            }
            if (load && r == 0) {
                if (rep.Str()) {
                    std::lock_guard<std::mutex> s(shaMutex_);
                    refreshSha_ = rep->str;
                }
                continue;
            }
            size_t i = idx[r - (load ? 1 : 0)];
            if (rep.Err() && rep.get() != nullptr && strncmp(rep->str, "NOSCRIPT", 8) == 0) {
                noScript->push_back(i);
                continue;
            }
            ReadRefresh(&items[i], rep);
        }
        if (ok && state_.load() == B_CLOSED) gSrvCount.storeReachable.store(1, std::memory_order_relaxed);
        Timed(t0, ok);
        return ok;
    }
    /* What the refresh script answered for it. */
    static void ReadRefresh(RefreshItem *it, const Reply &rep)
    {
        it->rewritten = false;
        if (rep.Err()) {
            /* With maxmemory and noeviction, a full Redis refuses the write. */
            it->rc = S_REFUSED;
            return;
        }
        if (rep->type != REDIS_REPLY_ARRAY || rep->elements < 1 || rep->element[0]->type != REDIS_REPLY_INTEGER) {
            it->rc = S_ERROR;
            return;
        }
        long long how = rep->element[0]->integer;
        if (how == 0 || rep->elements < 2 || rep->element[1]->type != REDIS_REPLY_STRING ||
            !ParseRegistration(rep->element[1]->str, &it->now)) {
            it->rc = S_MISSING;
            return;
        }
        it->rc = S_OK;
        it->rewritten = how == 2;
    }

    Conn &Mine() { return conns_[tStoreThread ? 1 : 0]; }
    bool Allowed() const
    {
        int state = state_.load();
        return state == B_CLOSED || (state == B_RECOVERING && tStoreThread);
    }

    redisContext *ConnectOne(std::string *why)
    {
        timeval tv = {1, 0};
        redisContext *c = target_.socketPath.empty() ? redisConnectWithTimeout(target_.host.c_str(), target_.port, tv)
                                                     : redisConnectUnixWithTimeout(target_.socketPath.c_str(), tv);
        if (c == nullptr || c->err) {
            if (why) *why = c ? c->errstr : "out of memory";
            if (c) redisFree(c);
            return nullptr;
        }
        timeval cmd = {0, 500 * 1000};
        redisSetTimeout(c, cmd);
        if (!LogIn(c, why)) {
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

    /* Both connections answer. */
    bool Ping(std::string *why)
    {
        for (Conn &k : conns_) {
            std::lock_guard<std::mutex> g(k.m);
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
        bool timedOut = k.c != nullptr && k.c->err == REDIS_ERR_IO && (sysErr == EAGAIN || sysErr == EWOULDBLOCK);
        if (timedOut) gSrvCount.storeTimeouts.fetch_add(1, std::memory_order_relaxed);
        std::string what = k.c != nullptr ? k.c->errstr : "no connection";
        if (k.c) redisFree(k.c);
        k.c = nullptr;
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

    void Timed(std::chrono::steady_clock::time_point t0, bool ok)
    {
        uint64_t us = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                      t0)
                          .count();
        gSrvCount.storeOps.fetch_add(1, std::memory_order_relaxed);
        gSrvCount.storeOpsFor[tStoreFor].fetch_add(1, std::memory_order_relaxed);
        if (!ok) gSrvCount.storeErrors.fetch_add(1, std::memory_order_relaxed);
        gSrvCount.storeLatencySumUs.fetch_add(us, std::memory_order_relaxed);
        int b = 0;
        while (b < SRV_LATENCY_BUCKETS && (double)us / 1e6 > kSrvLatencyBounds[b]) b++;
        gSrvCount.storeLatency[b].fetch_add(1, std::memory_order_relaxed);
    }

    /* One request and its reply; null when the breaker keeps the store
       from being asked or no reply came (which opens it). */
    redisReply *Command(const char *fmt, ...)
    {
        if (!Allowed()) {
            gSrvCount.storeErrors.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        Conn &k = Mine();
        std::lock_guard<std::mutex> g(k.m);
        if (k.c == nullptr) return nullptr;
        auto t0 = std::chrono::steady_clock::now();
        va_list ap;
        va_start(ap, fmt);
        redisReply *r = (redisReply *)redisvCommand(k.c, fmt, ap);
        int sysErr = errno;
        va_end(ap);
        Timed(t0, r != nullptr && r->type != REDIS_REPLY_ERROR);
        Answered(k, r, sysErr);
        if (r != nullptr && state_.load() == B_CLOSED) gSrvCount.storeReachable.store(1, std::memory_order_relaxed);
        return r;
    }
    redisReply *CommandArgv(int argc, const char **argv)
    {
        if (!Allowed()) {
            gSrvCount.storeErrors.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        Conn &k = Mine();
        std::lock_guard<std::mutex> g(k.m);
        if (k.c == nullptr) return nullptr;
        auto t0 = std::chrono::steady_clock::now();
        redisReply *r = (redisReply *)redisCommandArgv(k.c, argc, argv, nullptr);
        int sysErr = errno;
        Timed(t0, r != nullptr && r->type != REDIS_REPLY_ERROR);
        Answered(k, r, sysErr);
        if (r != nullptr && state_.load() == B_CLOSED) gSrvCount.storeReachable.store(1, std::memory_order_relaxed);
        return r;
    }

    RedisTarget target_;
    std::string where_; /* HOST:PORT or the socket's path, for the log */
    std::string prefix_;
    RegistryLimits lim_;
    Conn conns_[2]; /* the workers', the store thread's */
    /* The refresh script's SHA as Redis told it; empty until then, and
       again after a NOSCRIPT. */
    std::mutex shaMutex_;
    std::string refreshSha_;
    std::atomic<int> state_{B_CLOSED};
    std::atomic<uint64_t> retryAtMs_{0};
    std::atomic<uint64_t> backoffMs_{kBackoffFirstMs};
};

} // namespace

std::unique_ptr<Registry> Registry_NewRedis(const std::string &url, const std::string &prefix,
                                            const RegistryLimits &lim, std::string *why)
{
    RedisTarget t;
    if (!Redis_ParseUrl(url, &t, why)) return nullptr;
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

#else

void Registry_MarkStoreThread(void)
{
}

std::unique_ptr<Registry> Registry_NewRedis(const std::string &, const std::string &, const RegistryLimits &,
                                            std::string *why)
{
    *why = "this qlx-server was built without hiredis";
    return nullptr;
}

#endif
