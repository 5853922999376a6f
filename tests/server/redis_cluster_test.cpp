/* The cluster side of the Redis store without a cluster: the CRC16 of key
   slots and hash tags against published values and slots a redis-server in
   cluster mode gave for the same keys (CLUSTER KEYSLOT), the share tags,
   and the redis-cluster:// form of --store. */
#include "redis_cluster.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(RedisClusterSlots, Crc16IsXmodem)
{
    struct Row {
        const char *text;
        uint16_t crc;
    };
    /* CRC-16/XMODEM's published check value, the empty input, and one
       byte worked out apart from this code. */
    const Row rows[] = {{"123456789", 0x31C3}, {"", 0x0000}, {"A", 0x58E5}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(RedisCluster_Crc16(r.text, strlen(r.text)), r.crc);
    }
}

TEST(RedisClusterSlots, KeySlotsAreRedisOwnWithHashTags)
{
    struct Row {
        const char *key;
        int slot;
    };
    /* 12739 is 0x31C3 mod 16384; the rest as CLUSTER KEYSLOT answers. */
    const Row rows[] = {
        {"123456789", 12739},
        {"foo", 12182},
        {"bar", 5061},
        {"hello", 866},
        {"somekey", 11058},
        {"foo{hello}xyz", 866},  /* the tag alone */
        {"foo{bar}{zap}", 5061}, /* the first tag */
        {"foo{{bar}}zap", 4015}, /* the tag is "{bar" */
        {"{bar", 4015},          /* no '}': the whole key */
        {"{}foo", 9500},         /* an empty tag: the whole key */
        {"foo{}{bar}", 8363},    /* the first '{' opens an empty tag */
        {"{user1000}.following", 3443},
        {"user1000", 3443},
        {"a}b{c}", 7365}, /* a '}' before the '{' closes nothing */
        {"a{b", 13340},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(RedisCluster_KeySlot(r.key, strlen(r.key)), r.slot);
    }
}

TEST(RedisClusterSlots, EachShareTagLiesInItsOwnRangeOfSlots)
{
    for (int shares : {1, 3, 64}) {
        std::set<std::string> seen;
        for (int i = 0; i < shares; i++) {
            SCOPED_TRACE(std::to_string(i) + " of " + std::to_string(shares));
            std::string tag = RedisCluster_ShareTag(i, shares);
            std::string key = "qlx:d:{" + tag + "}00ff";
            int slot = RedisCluster_KeySlot(key.data(), key.size());
            EXPECT_GE(slot, i * 16384 / shares);
            EXPECT_LT(slot, (i + 1) * 16384 / shares);
            EXPECT_TRUE(seen.insert(tag).second);
        }
    }
}

TEST(RedisClusterUrl, SeedsAndLoginAreTakenAndBadFormsRefused)
{
    struct Row {
        const char *url;
        bool ok;
        const char *seeds; /* "host:port,..." */
        const char *user, *password;
    };
    const Row rows[] = {
        {"redis-cluster://127.0.0.1:7000", true, "127.0.0.1:7000", "", ""},
        {"redis-cluster://a:7000,b:7001,c", true, "a:7000,b:7001,c:6379", "", ""},
        {"redis-cluster://:s3cr@t@h:7000,h:7001", true, "h:7000,h:7001", "", "s3cr@t"},
        {"redis-cluster://qlx:pw@h", true, "h:6379", "qlx", "pw"},
        {"redis-cluster://nologin@h:7000", false, "", "", ""},
        {"redis-cluster://", false, "", "", ""},
        {"redis-cluster://h:7000,", false, "", "", ""},
        {"redis-cluster://h:0", false, "", "", ""},
        {"redis-cluster://h:7000/1", false, "", "", ""},
        {"redis://h:7000", false, "", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.url);
        std::vector<RedisNodeAddr> seeds;
        std::string user, password, why;
        bool ok = RedisCluster_ParseUrl(r.url, &seeds, &user, &password, &why);
        ASSERT_EQ(ok, r.ok) << why;
        if (!ok) {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(why.find("s3cr"), std::string::npos);
            continue;
        }
        std::string got;
        for (const RedisNodeAddr &a : seeds) got += (got.empty() ? "" : ",") + a.host + ":" + std::to_string(a.port);
        EXPECT_EQ(got, r.seeds);
        EXPECT_EQ(user, r.user);
        EXPECT_EQ(password, r.password);
        /* The store option takes the same form, and a log shows no password. */
        RedisTarget t;
        EXPECT_TRUE(Redis_ParseUrl(r.url, &t, &why)) << why;
        EXPECT_EQ(t.seeds.size(), seeds.size());
        if (r.password[0] != 0) {
            EXPECT_EQ(Srv_StoreForLog(r.url).find(r.password), std::string::npos);
        }
    }
}

} // namespace
