/* The store on a Redis Cluster: key slots, the slot map and the
   redirections, for the Redis registry (registry_redis.cpp). hiredis
   speaks to one node; this adds what a cluster needs on top of it:
   CRC16 key slots with hash tags, the map of slots to masters read with
   CLUSTER SLOTS (at connect and after every MOVED), a connection per
   master opened when first needed, ASK followed once with ASKING, and
   batches pipelined: one round trip per master for many requests.

   One RedisCluster belongs to one user at a time (the registry keeps one
   per connection of its own, each under that connection's lock). */
#ifndef QLX_SERVER_REDIS_CLUSTER_H
#define QLX_SERVER_REDIS_CLUSTER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* The key slots of a cluster. */
const int kRedisSlots = 16384;

/* CRC16/XMODEM (polynomial 0x1021, start 0), the checksum of key slots. */
uint16_t RedisCluster_Crc16(const void *p, size_t n);
/* The slot of a key: of the text between the first '{' and the first '}'
   after it when that is not empty (its hash tag), else of the whole key. */
int RedisCluster_KeySlot(const char *key, size_t n);
/* A hash tag (without its braces) whose slot lies in the share'th of
   shares equal ranges of the slots, so that shares tagged sets are spread
   evenly over masters that hold ranges of slots. */
std::string RedisCluster_ShareTag(int share, int shares);

struct RedisNodeAddr {
    std::string host;
    int port = 6379;
};

/* A --store of redis-cluster://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]:
   the nodes asked for the slot map (any number, any of them will do) and
   the login, which every node of the cluster takes. */
bool RedisCluster_ParseUrl(const std::string &url, std::vector<RedisNodeAddr> *seeds, std::string *user,
                           std::string *password, std::string *why);

#ifdef QLX_SERVER_HAVE_REDIS

struct redisContext;
struct redisReply;

struct RedisClusterNode {
    RedisNodeAddr addr;
    redisContext *c = nullptr;
};

struct RedisCluster {
    std::vector<RedisNodeAddr> seeds;
    std::string user, password;
    std::vector<RedisClusterNode> nodes; /* every master seen, by index */
    std::vector<int16_t> slotNode;       /* the master of each slot, -1 none */
    /* The last failure without a reply: what hiredis said, and whether it
       was a time-out. */
    std::string err;
    bool timedOut = false;
    /* Round trips made (a redirection and a map read each add one; ASKING
       goes with its command). */
    uint64_t trips = 0;
};

/* Reads the slot map from the first seed (or known master) that answers;
   false with the reason. Keeps the connections of masters still in it. */
bool RedisCluster_Connect(RedisCluster *cl, std::string *why);
/* Every connection closed and the map forgotten. */
void RedisCluster_Close(RedisCluster *cl);
/* Whether a map is held (Connect succeeded since the last Close). */
bool RedisCluster_Ready(const RedisCluster *cl);
/* Every master of the map answers PING. */
bool RedisCluster_Ping(RedisCluster *cl, std::string *why);
/* The command (formatted by redisFormatCommand...) sent to the master of
   key's slot, following MOVED (the map read again) and ASK (ASKING, then
   the command once at the node named), a few redirections at most. Null
   when a node gave no reply (its connection is closed, err and timedOut
   say why); else the reply, which may be an error. */
redisReply *RedisCluster_Command(RedisCluster *cl, const char *key, size_t keyLen, const char *cmd, size_t cmdLen);

/* Requests written to one master before its replies are read: enough that
   a round trip carries many, few enough that the bytes buffered on both
   sides stay small however large the batch. */
const size_t kRedisPipelineChunk = 512;
/* One request of a batch: the key whose slot chooses the master, and the
   command formatted by redisFormatCommand... (kept by the caller). */
struct RedisClusterRequest {
    const char *key;
    size_t keyLen;
    const char *cmd;
    size_t cmdLen;
};
/* The requests, each to the master of its key's slot: the requests of one
   master written together and their replies read together (every master's
   written before any is read), so a batch costs about one round trip per
   master instead of one per request. A master is sent kRedisPipelineChunk
   requests at most in one round trip; a larger batch takes more rounds,
   each to the map as the last round left it. A reply that is a MOVED or
   ASK redirection is followed as RedisCluster_Command follows it, that
   request alone; a request whose slot has no master in the map goes
   through RedisCluster_Command. replies[i] gets the i'th reply (the caller frees
   it), which may be an error reply; null where no reply came (that node's
   connection is closed, err and timedOut say why, and the node's later
   requests of the batch are null too). Returns how many are null.
   cl->trips grows by one per master asked in each round plus the
   redirections. */
size_t RedisCluster_Pipeline(RedisCluster *cl, const RedisClusterRequest *reqs, size_t n, redisReply **replies);

#endif

#endif
