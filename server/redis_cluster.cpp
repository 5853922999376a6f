/* Redis Cluster for the Redis registry: see redis_cluster.h. */
#include "redis_cluster.h"

#include <stdlib.h>
#include <string.h>

uint16_t RedisCluster_Crc16(const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(b[i] << 8);
        for (int bit = 0; bit < 8; bit++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

int RedisCluster_KeySlot(const char *key, size_t n)
{
    const char *open = (const char *)memchr(key, '{', n);
    if (open != nullptr) {
        size_t from = (size_t)(open - key) + 1;
        const char *close = (const char *)memchr(key + from, '}', n - from);
        if (close != nullptr && close > key + from)
            return RedisCluster_Crc16(key + from, (size_t)(close - (key + from))) % kRedisSlots;
    }
    return RedisCluster_Crc16(key, n) % kRedisSlots;
}

std::string RedisCluster_ShareTag(int share, int shares)
{
    int lo = (int)((long)share * kRedisSlots / shares), hi = (int)((long)(share + 1) * kRedisSlots / shares);
    /* About shares draws are needed; the bound is far beyond any share
       count in use (each draw lands in the range with odds 1/shares). */
    for (int j = 0; j < 1000000; j++) {
        std::string tag = std::to_string(share) + "." + std::to_string(j);
        int slot = RedisCluster_KeySlot(tag.data(), tag.size());
        if (slot >= lo && slot < hi) return tag;
    }
    return std::to_string(share);
}

namespace {

bool ParsePort(const std::string &text, int *out)
{
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < 1 || v > 65535) return false;
    *out = (int)v;
    return true;
}

} // namespace

bool RedisCluster_ParseUrl(const std::string &url, std::vector<RedisNodeAddr> *seeds, std::string *user,
                           std::string *password, std::string *why)
{
    static const char kScheme[] = "redis-cluster://";
    if (url.compare(0, sizeof kScheme - 1, kScheme) != 0) {
        *why = "a cluster is redis-cluster://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]";
        return false;
    }
    std::string rest = url.substr(sizeof kScheme - 1);
    user->clear();
    password->clear();
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string login = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = login.find(':');
        if (colon == std::string::npos) {
            *why = "a login is USER:PASSWORD@ (USER may be empty) in a redis-cluster:// store";
            return false;
        }
        *user = login.substr(0, colon);
        *password = login.substr(colon + 1);
    }
    seeds->clear();
    size_t from = 0;
    while (from <= rest.size()) {
        size_t comma = rest.find(',', from);
        std::string one = rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        RedisNodeAddr a;
        size_t colon = one.rfind(':');
        a.host = colon == std::string::npos ? one : one.substr(0, colon);
        if (one.find('/') != std::string::npos) {
            *why = "a cluster has no database number: redis-cluster:// takes HOST[:PORT] only";
            return false;
        }
        if (a.host.empty()) {
            *why = "no host in a node of the redis-cluster:// store";
            return false;
        }
        if (colon != std::string::npos && !ParsePort(one.substr(colon + 1), &a.port)) {
            *why = "bad port in a node of the redis-cluster:// store";
            return false;
        }
        seeds->push_back(a);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return true;
}

#ifdef QLX_SERVER_HAVE_REDIS

#include <errno.h>
#include <hiredis/hiredis.h>

namespace {

/* Redirections followed for one command: a slot moves once at a time, so
   a MOVED and an ASK at most are expected; the rest is headroom. */
const int kMostHops = 5;
/* Writes of one round's requests to one master: each write moves at least
   one byte, and a round's requests are far fewer bytes than this (a
   socket moves many KB a write). */
const size_t kMostWrites = 1u << 20;

void Fail(RedisCluster *cl, redisContext *c, int sysErr)
{
    cl->timedOut = c != nullptr && c->err == REDIS_ERR_IO && (sysErr == EAGAIN || sysErr == EWOULDBLOCK);
    cl->err = c != nullptr ? c->errstr : "out of memory";
}

redisContext *ConnectNode(RedisCluster *cl, const RedisNodeAddr &a, std::string *why)
{
    timeval tv = {1, 0};
    redisContext *c = redisConnectWithTimeout(a.host.c_str(), a.port, tv);
    if (c == nullptr || c->err) {
        *why = a.host + ":" + std::to_string(a.port) + ": " + (c ? c->errstr : "out of memory");
        if (c) redisFree(c);
        return nullptr;
    }
    timeval cmd = {0, 500 * 1000};
    redisSetTimeout(c, cmd);
    if (!cl->password.empty()) {
        redisReply *r = cl->user.empty()
                            ? (redisReply *)redisCommand(c, "AUTH %s", cl->password.c_str())
                            : (redisReply *)redisCommand(c, "AUTH %s %s", cl->user.c_str(), cl->password.c_str());
        bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
        *why = std::string("login refused: ") + (r != nullptr && r->type == REDIS_REPLY_ERROR ? r->str : c->errstr);
        if (r) freeReplyObject(r);
        if (!ok) {
            redisFree(c);
            return nullptr;
        }
    }
    return c;
}

/* The index of the master at a, added when new. */
int NodeIndex(RedisCluster *cl, const RedisNodeAddr &a)
{
    for (size_t i = 0; i < cl->nodes.size(); i++)
        if (cl->nodes[i].addr.host == a.host && cl->nodes[i].addr.port == a.port) return (int)i;
    RedisClusterNode n;
    n.addr = a;
    cl->nodes.push_back(n);
    return (int)cl->nodes.size() - 1;
}

redisContext *NodeContext(RedisCluster *cl, int i)
{
    RedisClusterNode &n = cl->nodes[(size_t)i];
    if (n.c == nullptr) {
        std::string why;
        n.c = ConnectNode(cl, n.addr, &why);
        if (n.c == nullptr) {
            cl->err = why;
            cl->timedOut = false;
        }
    }
    return n.c;
}

void DropNode(RedisCluster *cl, int i)
{
    RedisClusterNode &n = cl->nodes[(size_t)i];
    if (n.c) redisFree(n.c);
    n.c = nullptr;
}

/* The map from one CLUSTER SLOTS reply; asked: the node that gave it, whose
   host stands for a master named without one. */
bool TakeMap(RedisCluster *cl, const redisReply *r, const RedisNodeAddr &asked)
{
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements == 0) return false;
    std::vector<int16_t> map((size_t)kRedisSlots, (int16_t)-1);
    for (size_t i = 0; i < r->elements; i++) {
        const redisReply *e = r->element[i];
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 3 || e->element[0]->type != REDIS_REPLY_INTEGER ||
            e->element[1]->type != REDIS_REPLY_INTEGER || e->element[2]->type != REDIS_REPLY_ARRAY ||
            e->element[2]->elements < 2 || e->element[2]->element[1]->type != REDIS_REPLY_INTEGER)
            return false;
        long long lo = e->element[0]->integer, hi = e->element[1]->integer;
        if (lo < 0 || hi >= kRedisSlots || lo > hi) return false;
        const redisReply *host = e->element[2]->element[0];
        RedisNodeAddr a;
        a.port = (int)e->element[2]->element[1]->integer;
        bool named = host->type == REDIS_REPLY_STRING && host->len > 0 && strcmp(host->str, "?") != 0;
        a.host = named ? std::string(host->str, host->len) : asked.host;
        int idx = NodeIndex(cl, a);
        for (long long s = lo; s <= hi; s++) map[(size_t)s] = (int16_t)idx;
    }
    cl->slotNode.swap(map);
    return true;
}

bool ReadMap(RedisCluster *cl, std::string *why)
{
    /* The masters known first (the map may have moved on from the seeds),
       then the seeds. */
    std::vector<RedisNodeAddr> ask;
    for (const RedisClusterNode &n : cl->nodes) ask.push_back(n.addr);
    ask.insert(ask.end(), cl->seeds.begin(), cl->seeds.end());
    *why = "no node to ask";
    for (const RedisNodeAddr &a : ask) {
        int idx = NodeIndex(cl, a);
        redisContext *c = NodeContext(cl, idx);
        if (c == nullptr) {
            *why = cl->err;
            continue;
        }
        cl->trips++;
        redisReply *r = (redisReply *)redisCommand(c, "CLUSTER SLOTS");
        if (r == nullptr) {
            *why = cl->nodes[(size_t)idx].addr.host + ": " + c->errstr;
            DropNode(cl, idx);
            continue;
        }
        bool ok = TakeMap(cl, r, cl->nodes[(size_t)idx].addr);
        if (!ok) *why = r->type == REDIS_REPLY_ERROR ? r->str : "CLUSTER SLOTS gave no map";
        freeReplyObject(r);
        if (ok) return true;
    }
    return false;
}

/* "MOVED 3999 HOST:PORT" or "ASK 3999 HOST:PORT": the node named; an empty
   host is the one that answered. */
bool Redirection(const redisReply *r, const RedisNodeAddr &from, bool *moved, RedisNodeAddr *to)
{
    if (r->type != REDIS_REPLY_ERROR) return false;
    *moved = strncmp(r->str, "MOVED ", 6) == 0;
    if (!*moved && strncmp(r->str, "ASK ", 4) != 0) return false;
    const char *addr = strchr(r->str + (*moved ? 6 : 4), ' ');
    if (addr == nullptr) return false;
    std::string text(addr + 1);
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || !ParsePort(text.substr(colon + 1), &to->port)) return false;
    to->host = colon == 0 ? from.host : text.substr(0, colon);
    return true;
}

/* The command sent to one node (ASKING first when asking) and its reply;
   null when the node gave none (its connection is then closed). */
redisReply *AskNode(RedisCluster *cl, int node, bool asking, const char *cmd, size_t cmdLen)
{
    redisContext *c = NodeContext(cl, node);
    if (c == nullptr) return nullptr;
    if (asking) redisAppendCommand(c, "ASKING");
    redisAppendFormattedCommand(c, cmd, cmdLen);
    cl->trips++;
    void *raw = nullptr;
    if (asking) {
        /* ASKING's own OK, then the command's reply. */
        if (redisGetReply(c, &raw) == REDIS_OK && raw != nullptr) freeReplyObject(raw);
        else raw = nullptr;
        if (raw == nullptr) {
            Fail(cl, c, errno);
            DropNode(cl, node);
            return nullptr;
        }
        raw = nullptr;
    }
    if (redisGetReply(c, &raw) != REDIS_OK) raw = nullptr;
    if (raw == nullptr) {
        Fail(cl, c, errno);
        DropNode(cl, node);
    }
    return (redisReply *)raw;
}

/* r, the reply node gave to cmd (for slot), with the redirections it names
   followed: a MOVED reads the map again and sends the command to the node
   named, an ASK sends it there once after ASKING, a few redirections at
   most. */
redisReply *Follow(RedisCluster *cl, int slot, int node, redisReply *r, const char *cmd, size_t cmdLen)
{
    for (int hop = 0; r != nullptr; hop++) {
        bool moved = false;
        RedisNodeAddr to;
        if (hop >= kMostHops || !Redirection(r, cl->nodes[(size_t)node].addr, &moved, &to)) return r;
        freeReplyObject(r);
        node = NodeIndex(cl, to);
        if (moved && cl->slotNode[(size_t)slot] != node) {
            /* The slot has a new master for good, and likely others with
               it: the whole map is read again (unless an earlier request
               already learnt the move), and the node named is used for
               this slot whatever the map says meanwhile. */
            std::string why;
            ReadMap(cl, &why);
            cl->slotNode[(size_t)slot] = (int16_t)node;
        }
        r = AskNode(cl, node, !moved, cmd, cmdLen);
    }
    return nullptr;
}

/* Every formatted command the context holds written out. Each write moves
   some bytes or fails (a blocking socket with a time-out), so the buffer
   runs out within its length in writes. */
bool Flush(RedisCluster *cl, redisContext *c)
{
    int done = 0;
    for (size_t w = 0; !done; w++) {
        if (redisBufferWrite(c, &done) != REDIS_OK) {
            Fail(cl, c, errno);
            return false;
        }
        if (w >= kMostWrites) {
            cl->err = "the requests were not written out";
            cl->timedOut = false;
            return false;
        }
    }
    return true;
}

} // namespace

bool RedisCluster_Connect(RedisCluster *cl, std::string *why)
{
    return ReadMap(cl, why);
}

void RedisCluster_Close(RedisCluster *cl)
{
    for (size_t i = 0; i < cl->nodes.size(); i++) DropNode(cl, (int)i);
    cl->nodes.clear();
    cl->slotNode.clear();
}

bool RedisCluster_Ready(const RedisCluster *cl)
{
    return !cl->slotNode.empty();
}

bool RedisCluster_Ping(RedisCluster *cl, std::string *why)
{
    std::vector<bool> master(cl->nodes.size(), false);
    for (int16_t n : cl->slotNode)
        if (n >= 0) master[(size_t)n] = true;
    for (size_t i = 0; i < cl->nodes.size(); i++) {
        if (!master[i]) continue;
        redisContext *c = NodeContext(cl, (int)i);
        redisReply *r = c ? (redisReply *)redisCommand(c, "PING") : nullptr;
        bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
        if (!ok)
            *why = cl->nodes[i].addr.host + ":" + std::to_string(cl->nodes[i].addr.port) + ": " +
                   (c == nullptr   ? cl->err
                    : r == nullptr ? std::string(c->errstr)
                                   : std::string(r->str));
        if (r) freeReplyObject(r);
        if (c != nullptr && r == nullptr) DropNode(cl, (int)i);
        if (!ok) return false;
    }
    return true;
}

redisReply *RedisCluster_Command(RedisCluster *cl, const char *key, size_t keyLen, const char *cmd, size_t cmdLen)
{
    if (!RedisCluster_Ready(cl)) {
        cl->err = "no slot map";
        cl->timedOut = false;
        return nullptr;
    }
    int slot = RedisCluster_KeySlot(key, keyLen);
    int node = cl->slotNode[(size_t)slot];
    if (node < 0) {
        std::string why;
        if (ReadMap(cl, &why)) node = cl->slotNode[(size_t)slot];
        if (node < 0) {
            cl->err = "slot " + std::to_string(slot) + " has no master";
            cl->timedOut = false;
            return nullptr;
        }
    }
    return Follow(cl, slot, node, AskNode(cl, node, false, cmd, cmdLen), cmd, cmdLen);
}

size_t RedisCluster_Pipeline(RedisCluster *cl, const RedisClusterRequest *reqs, size_t n, redisReply **replies)
{
    for (size_t i = 0; i < n; i++) replies[i] = nullptr;
    if (n == 0) return 0;
    if (!RedisCluster_Ready(cl)) {
        cl->err = "no slot map";
        cl->timedOut = false;
        return n;
    }
    std::vector<int> slots(n);
    for (size_t i = 0; i < n; i++) slots[i] = RedisCluster_KeySlot(reqs[i].key, reqs[i].keyLen);
    /* Whether each request has been written (or settled without it), and
       those that go alone because their slot had no master. */
    std::vector<char> sent(n, 0);
    std::vector<size_t> alone;
    /* Masters given up on for this batch: a connection that failed (here,
       or closed by a redirection or a map read since it was used) is not
       opened again until the next batch, so that a dead master costs the
       batch one failure and not one per round. */
    std::vector<char> dead, used;
    size_t unsent = n, from = 0;
    /* Each round writes at least the first request not yet written, so n
       rounds at most. */
    for (size_t round = 0; round < n && unsent > 0; round++) {
        size_t nodes = cl->nodes.size();
        dead.resize(nodes, 0);
        used.resize(nodes, 0);
        std::vector<std::vector<size_t>> chunk(nodes);
        /* The masters that can still take requests this round: once every
           one has its fill the rest wait for the next round (with none
           left, every request is settled now). */
        std::vector<char> master(nodes, 0);
        size_t room = 0;
        for (int16_t k : cl->slotNode)
            if (k >= 0 && !master[(size_t)k] && !dead[(size_t)k]) {
                master[(size_t)k] = 1;
                room++;
            }
        while (from < n && sent[from]) from++;
        /* The requests of this round, each to its slot's master in the map
           as it is now (a MOVED of the last round may have changed it). */
        bool settleAll = room == 0;
        for (size_t i = from; i < n && (room > 0 || settleAll); i++) {
            if (sent[i]) continue;
            int node = cl->slotNode[(size_t)slots[i]];
            if (node < 0) {
                alone.push_back(i);
            } else if (dead[(size_t)node]) {
                /* No reply: null. */
            } else if (chunk[(size_t)node].size() < kRedisPipelineChunk) {
                chunk[(size_t)node].push_back(i);
                if (chunk[(size_t)node].size() == kRedisPipelineChunk) room--;
            } else {
                continue;
            }
            sent[i] = 1;
            unsent--;
        }
        /* Every master's requests written before any reply is read. */
        for (size_t k = 0; k < nodes; k++) {
            if (chunk[k].empty()) continue;
            if (used[k] && cl->nodes[k].c == nullptr) {
                dead[k] = 1;
                continue;
            }
            used[k] = 1;
            redisContext *c = NodeContext(cl, (int)k);
            if (c == nullptr) {
                dead[k] = 1;
                continue;
            }
            for (size_t i : chunk[k]) redisAppendFormattedCommand(c, reqs[i].cmd, reqs[i].cmdLen);
            cl->trips++;
            if (!Flush(cl, c)) {
                DropNode(cl, (int)k);
                dead[k] = 1;
            }
        }
        /* Then each master's replies, in the order its requests were
           written. */
        for (size_t k = 0; k < nodes; k++) {
            if (chunk[k].empty() || dead[k]) continue;
            redisContext *c = cl->nodes[k].c;
            for (size_t i : chunk[k]) {
                void *raw = nullptr;
                if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
                    Fail(cl, c, errno);
                    DropNode(cl, (int)k);
                    dead[k] = 1;
                    break;
                }
                replies[i] = (redisReply *)raw;
            }
        }
        /* The redirections, each request alone, once no master has replies
           outstanding (following one may read the map again). */
        for (size_t k = 0; k < nodes; k++)
            for (size_t i : chunk[k])
                if (replies[i] != nullptr)
                    replies[i] = Follow(cl, slots[i], (int)k, replies[i], reqs[i].cmd, reqs[i].cmdLen);
    }
    /* A slot without a master: the map is read again for it. */
    for (size_t i : alone)
        replies[i] = RedisCluster_Command(cl, reqs[i].key, reqs[i].keyLen, reqs[i].cmd, reqs[i].cmdLen);
    size_t none = 0;
    for (size_t i = 0; i < n; i++)
        if (replies[i] == nullptr) none++;
    return none;
}

#endif
