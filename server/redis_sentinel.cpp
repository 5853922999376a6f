/* Redis behind sentinels: the URL that names them and the master, and the
   questions the store asks them. A sentinel is asked on its own short-lived
   connection, which is closed again at once: the store's connections go to
   the master it names, and only a connect asks again. */
#include "redis.h"

namespace {

const char kScheme[] = "redis-sentinel://";
const char kSentinelPassword[] = "?sentinel-password=";

/* "HOST[:PORT]" into *node; false when the host is empty or the port bad. */
bool ParseNode(const std::string &text, RedisNode *node)
{
    size_t colon = text.rfind(':');
    node->host = colon == std::string::npos ? text : text.substr(0, colon);
    node->port = kRedisSentinelPort;
    if (colon != std::string::npos && !Redis_ParseNumber(text.substr(colon + 1), 1, 65535, &node->port)) return false;
    return !node->host.empty();
}

} // namespace

bool Sentinel_ParseUrl(const std::string &url, RedisTarget *out, std::string *why)
{
    RedisTarget t;
    std::string shown = Srv_StoreForLog(url);
    std::string rest = url.substr(sizeof kScheme - 1);
    /* The sentinels' password is the rest of the URL, taken off before the
       login so that either may hold an '@'. */
    size_t q = rest.rfind(kSentinelPassword);
    if (q != std::string::npos) {
        t.sentinelPassword = rest.substr(q + sizeof kSentinelPassword - 1);
        rest = rest.substr(0, q);
        if (t.sentinelPassword.empty()) {
            *why = "an empty sentinel-password in " + shown;
            return false;
        }
    }
    if (!Redis_TakeLogin(&rest, &t)) {
        *why = "a login is USER:PASSWORD@ (USER may be empty) in " + shown;
        return false;
    }
    size_t slash = rest.find('/');
    std::string nodes = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    size_t second = path.find('/');
    t.masterName = path.substr(0, second);
    if (t.masterName.empty()) {
        *why = "no master name (redis-sentinel://HOST[:PORT][,...]/MASTER[/DB]) in " + shown;
        return false;
    }
    if (second != std::string::npos && !Redis_ParseNumber(path.substr(second + 1), 0, 1000, &t.db)) {
        *why = "bad database number in " + shown;
        return false;
    }
    for (size_t from = 0; from <= nodes.size();) {
        size_t comma = nodes.find(',', from);
        std::string one = nodes.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        RedisNode node;
        if (!ParseNode(one, &node)) {
            *why = "bad sentinel \"" + one + "\" (HOST[:PORT]) in " + shown;
            return false;
        }
        if (t.sentinels.size() == kRedisMostSentinels) {
            *why = "more than " + std::to_string(kRedisMostSentinels) + " sentinels in " + shown;
            return false;
        }
        t.sentinels.push_back(node);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    *out = t;
    return true;
}

std::string Sentinel_Describe(const RedisTarget &t)
{
    std::string s = t.masterName + " of sentinels ";
    for (size_t i = 0; i < t.sentinels.size(); i++)
        s += (i ? "," : "") + t.sentinels[i].host + ":" + std::to_string(t.sentinels[i].port);
    return s;
}

#ifdef QLX_SERVER_HAVE_REDIS

namespace {

/* A sentinel that takes longer than this to connect or to answer is passed
   over for the next: it is asked while the store is out of use. */
const timeval kSentinelWait = {0, 500 * 1000};

/* The reply's text for a reason: an error's message, else what hiredis
   says of the connection. */
std::string Reason(redisContext *c, const redisReply *r)
{
    if (r != nullptr && r->type == REDIS_REPLY_ERROR) return r->str;
    if (r != nullptr) return "unexpected reply";
    return c->errstr[0] ? c->errstr : "no reply";
}

} // namespace

bool Sentinel_AskMaster(const RedisTarget &t, size_t i, RedisNode *master, std::string *why)
{
    const RedisNode &s = t.sentinels[i];
    std::string who = "sentinel " + s.host + ":" + std::to_string(s.port);
    redisContext *c = redisConnectWithTimeout(s.host.c_str(), s.port, kSentinelWait);
    if (c == nullptr || c->err) {
        *why = who + ": " + (c ? c->errstr : "out of memory");
        if (c) redisFree(c);
        return false;
    }
    redisSetTimeout(c, kSentinelWait);
    bool ok = true;
    if (!t.sentinelPassword.empty()) {
        redisReply *r = (redisReply *)redisCommand(c, "AUTH %s", t.sentinelPassword.c_str());
        if (r == nullptr || r->type == REDIS_REPLY_ERROR) {
            *why = who + ": login refused: " + Reason(c, r);
            ok = false;
        }
        if (r) freeReplyObject(r);
    }
    if (ok) {
        redisReply *r = (redisReply *)redisCommand(c, "SENTINEL get-master-addr-by-name %s", t.masterName.c_str());
        ok = r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
             r->element[0]->type == REDIS_REPLY_STRING && r->element[1]->type == REDIS_REPLY_STRING &&
             r->element[0]->len > 0 && Redis_ParseNumber(r->element[1]->str, 1, 65535, &master->port);
        if (ok) master->host = r->element[0]->str;
        else if (r != nullptr && r->type == REDIS_REPLY_NIL) *why = who + " knows no master " + t.masterName;
        else *why = who + ": " + Reason(c, r);
        if (r) freeReplyObject(r);
    }
    redisFree(c);
    return ok;
}

bool Sentinel_IsMaster(redisContext *c, std::string *why)
{
    redisReply *r = (redisReply *)redisCommand(c, "ROLE");
    bool master = r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements >= 1 &&
                  r->element[0]->type == REDIS_REPLY_STRING && strcmp(r->element[0]->str, "master") == 0;
    if (!master) {
        if (r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements >= 1 &&
            r->element[0]->type == REDIS_REPLY_STRING)
            *why = std::string("the node named is a ") + r->element[0]->str + ", not the master";
        else *why = "ROLE: " + Reason(c, r);
    }
    if (r) freeReplyObject(r);
    return master;
}

bool Sentinel_Demoted(const redisReply *r)
{
    return r != nullptr && r->type == REDIS_REPLY_ERROR && strncmp(r->str, "READONLY", 8) == 0;
}

#endif
