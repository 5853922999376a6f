/* Redis behind sentinels (redis_sentinel.cpp): the sentinel form of the
   --store URL, and the address of the current master as the sentinels name
   it. The Redis store (registry_redis.cpp) asks for it on every connect, so
   that after a failover it follows the promoted replica. */
#ifndef QLX_SERVER_REDIS_H
#define QLX_SERVER_REDIS_H

#include "registry.h"

#include <string>

/* The most sentinels one URL may name. */
const size_t kRedisMostSentinels = 16;
/* The port of a sentinel the URL gives none for. */
const int kRedisSentinelPort = 26379;

/* A URL of the sentinel form (its scheme included) into *out; false with
   the reason in *why, which never holds either password. */
bool Sentinel_ParseUrl(const std::string &url, RedisTarget *out, std::string *why);
/* "MASTER of sentinels HOST:PORT,...": the store as the log names it. */
std::string Sentinel_Describe(const RedisTarget &t);

/* What the URL forms share (registry_redis.cpp): a decimal number within
   [lo, hi], and the login taken off the front of the rest of a URL. */
bool Redis_ParseNumber(const std::string &text, long lo, long hi, int *out);
bool Redis_TakeLogin(std::string *rest, RedisTarget *t);

#ifdef QLX_SERVER_HAVE_REDIS

#include <hiredis/hiredis.h>

/* Asks sentinel i of t where the master is; false with the reason when it
   cannot be reached, refuses the login or does not know the master. */
bool Sentinel_AskMaster(const RedisTarget &t, size_t i, RedisNode *master, std::string *why);
/* ROLE on a connection, logged in: true when the node is a master. */
bool Sentinel_IsMaster(redisContext *c, std::string *why);
/* A reply of a node that is no longer the master (READONLY): the sentinels
   promoted another, which the store must look for. */
bool Sentinel_Demoted(const redisReply *r);

#endif

#endif
