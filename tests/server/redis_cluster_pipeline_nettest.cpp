/* The cluster client's pipelined batches against three redis-server
   masters of the test's own on loopback: every reply lands at its own
   request, a batch costs a round trip per master (per round of requests)
   where one request after another costs one each, requests of a slot being
   moved (ASK) or moved (MOVED) are still answered, and a master killed
   or hung under a batch leaves null exactly its own requests. Which master holds a
   key is asked of Redis (CLUSTER KEYSLOT). */
#include "netns.h"
#include "redis_child.h"
#if QLX_SERVER_HAVE_REDIS
#include "redis_cluster.h"
#include "redis_cluster_child.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <stdlib.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if QLX_SERVER_HAVE_REDIS

namespace {

/* Commands formatted once, with the keys they are for, and the requests
   that point into them. */
struct Batch {
    std::vector<std::string> keys, cmds;
    std::vector<RedisClusterRequest> reqs;

    void Add(const std::string &key, const char *fmt, const std::string &arg = "")
    {
        char *out = nullptr;
        int len = arg.empty() ? redisFormatCommand(&out, fmt, key.data(), key.size())
                              : redisFormatCommand(&out, fmt, key.data(), key.size(), arg.data(), arg.size());
        ASSERT_GT(len, 0);
        keys.push_back(key);
        cmds.push_back(std::string(out, (size_t)len));
        free(out);
    }
    const RedisClusterRequest *Requests()
    {
        reqs.clear();
        for (size_t i = 0; i < keys.size(); i++)
            reqs.push_back({keys[i].data(), keys[i].size(), cmds[i].data(), cmds[i].size()});
        return reqs.data();
    }
    size_t Size() const { return keys.size(); }
};

/* The replies of one batch, freed with it. */
struct Replies {
    std::vector<redisReply *> r;
    explicit Replies(size_t n) : r(n, nullptr) {}
    ~Replies()
    {
        for (redisReply *x : r)
            if (x) freeReplyObject(x);
    }
    /* What the i'th reply says: "nil", "=TEXT" for a string or status,
       ":N" for an integer, "-TEXT" for an error, "null" for none. */
    std::string Said(size_t i) const
    {
        const redisReply *x = r[i];
        if (x == nullptr) return "null";
        switch (x->type) {
        case REDIS_REPLY_NIL: return "nil";
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS: return "=" + std::string(x->str, x->len);
        case REDIS_REPLY_INTEGER: return ":" + std::to_string(x->integer);
        case REDIS_REPLY_ERROR: return "-" + std::string(x->str, x->len);
        default: return "?";
        }
    }
};

std::string ValueOf(const std::string &key)
{
    return "value of " + key;
}

class ClusterPipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        if (RedisChild::Program().empty())
            GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
        /* As qlx-server does: a write to a master that was killed fails
           with EPIPE instead of ending the process. */
        signal(SIGPIPE, SIG_IGN);
        std::string why;
        ASSERT_TRUE(cluster.Start("127.0.0.1", 17700, 3, &why)) << why << cluster.Logs();
        ASSERT_TRUE(RedisCluster_ParseUrl(cluster.Url(), &cl.seeds, &cl.user, &cl.password, &why)) << why;
        ASSERT_TRUE(RedisCluster_Connect(&cl, &why)) << why;
    }
    void TearDown() override
    {
        RedisCluster_Close(&cl);
        cluster.Stop();
    }

    /* count keys named prefix0, prefix1, ..., how many fall to each
       master, and the master of each. */
    std::vector<std::string> Keys(const std::string &prefix, int count, std::vector<size_t> *perMaster = nullptr,
                                  std::vector<int> *owners = nullptr)
    {
        std::vector<std::string> keys;
        if (perMaster) perMaster->assign((size_t)cluster.Size(), 0);
        for (int i = 0; i < count; i++) {
            keys.push_back(prefix + std::to_string(i));
            if (perMaster == nullptr && owners == nullptr) continue;
            int owner = cluster.OwnerOf(cluster.SlotOf(keys.back()));
            if (perMaster) (*perMaster)[(size_t)owner]++;
            if (owners) owners->push_back(owner);
        }
        return keys;
    }

    /* Each key set to its own value in one batch; false when a reply is
       not OK. */
    bool SetAll(const std::vector<std::string> &keys)
    {
        Batch b;
        for (const std::string &k : keys) b.Add(k, "SET %b %b", ValueOf(k));
        Replies got(b.Size());
        RedisCluster_Pipeline(&cl, b.Requests(), b.Size(), got.r.data());
        for (size_t i = 0; i < b.Size(); i++)
            if (got.Said(i) != "=OK") return false;
        return true;
    }
    /* Each key read back in one batch: the replies that are not its own
       value, and the round trips the batch took. */
    size_t WrongGets(const std::vector<std::string> &keys, uint64_t *trips)
    {
        Batch b;
        for (const std::string &k : keys) b.Add(k, "GET %b");
        Replies got(b.Size());
        uint64_t before = cl.trips;
        size_t nulls = RedisCluster_Pipeline(&cl, b.Requests(), b.Size(), got.r.data());
        *trips = cl.trips - before;
        size_t wrong = 0;
        for (size_t i = 0; i < b.Size(); i++)
            if (got.Said(i) != "=" + ValueOf(keys[i])) {
                if (wrong++ < 5) ADD_FAILURE() << keys[i] << ": " << got.Said(i) << " (" << cl.err << ")";
            }
        EXPECT_EQ(nulls, 0u);
        return wrong;
    }

    RedisClusterChildren cluster;
    RedisCluster cl;
};

} // namespace

/* A batch of a few hundred requests over keys of all three masters, of
   several kinds mixed (a value, a missing key, an error, a count), each
   reply the one of its own request; the batch takes one round trip per
   master, where the same requests one by one take one each. */
TEST_F(ClusterPipelineTest, EveryReplyIsItsOwnRequestsAndABatchCostsARoundTripPerMaster)
{
    std::vector<size_t> perMaster;
    std::vector<std::string> keys = Keys("pipe:k", 300, &perMaster);
    for (int m = 0; m < cluster.Size(); m++) {
        SCOPED_TRACE("master " + std::to_string(m));
        ASSERT_GT(perMaster[(size_t)m], 50u);
    }
    uint64_t before = cl.trips;
    ASSERT_TRUE(SetAll(keys)) << cl.err;
    EXPECT_EQ(cl.trips - before, (uint64_t)cluster.Size());

    /* Row i % 4 chooses the kind of request for key i. */
    struct Kind {
        const char *fmt;
        const char *keySuffix; /* appended to the key: another key */
    };
    const Kind kinds[] = {
        {"GET %b", ""},         /* its own value */
        {"GET %b", ":missing"}, /* nil */
        {"INCR %b", ""},        /* an error: the value is no number */
        {"STRLEN %b", ""},      /* the length of its own value */
    };
    Batch b;
    std::vector<std::string> want;
    for (size_t i = 0; i < keys.size(); i++) {
        const Kind &k = kinds[i % 4];
        b.Add(keys[i] + k.keySuffix, k.fmt);
        switch (i % 4) {
        case 0: want.push_back("=" + ValueOf(keys[i])); break;
        case 1: want.push_back("nil"); break;
        case 2: want.push_back("-ERR value is not an integer or out of range"); break;
        default: want.push_back(":" + std::to_string(ValueOf(keys[i]).size())); break;
        }
    }
    Replies got(b.Size());
    before = cl.trips;
    EXPECT_EQ(RedisCluster_Pipeline(&cl, b.Requests(), b.Size(), got.r.data()), 0u) << cl.err;
    uint64_t pipelined = cl.trips - before;
    for (size_t i = 0; i < b.Size(); i++) {
        SCOPED_TRACE(b.keys[i]);
        EXPECT_EQ(got.Said(i), want[i]);
    }
    /* The missing keys fall to masters of their own; still every master
       once. */
    EXPECT_EQ(pipelined, (uint64_t)cluster.Size());

    before = cl.trips;
    const RedisClusterRequest *reqs = b.Requests();
    for (size_t i = 0; i < b.Size(); i++) {
        redisReply *r = RedisCluster_Command(&cl, reqs[i].key, reqs[i].keyLen, reqs[i].cmd, reqs[i].cmdLen);
        ASSERT_NE(r, nullptr) << cl.err;
        freeReplyObject(r);
    }
    EXPECT_EQ(cl.trips - before, (uint64_t)b.Size());
}

/* A batch of 10,000: more requests per master than one round trip carries,
   so a round trip per master for each share of it, and every reply still
   its own request's. */
TEST_F(ClusterPipelineTest, ALargeBatchGoesInRoundsOfAFewHundredPerMaster)
{
    std::vector<size_t> perMaster;
    std::vector<std::string> keys = Keys("big:", 10000, &perMaster);
    uint64_t rounds = 0;
    for (size_t count : perMaster) rounds += (count + kRedisPipelineChunk - 1) / kRedisPipelineChunk;
    ASSERT_GT(rounds, (uint64_t)cluster.Size());
    uint64_t before = cl.trips;
    ASSERT_TRUE(SetAll(keys)) << cl.err;
    EXPECT_EQ(cl.trips - before, rounds);
    uint64_t trips = 0;
    EXPECT_EQ(WrongGets(keys, &trips), 0u);
    EXPECT_EQ(trips, rounds);
    for (int m = 0; m < cluster.Size(); m++) {
        SCOPED_TRACE("master " + std::to_string(m));
        EXPECT_EQ((size_t)cluster.Keys(m), perMaster[(size_t)m]);
    }
}

/* Keys of one slot (a hash tag) among keys of every master, while an
   operator moves that slot to another master: during the move (its keys
   migrated, the old master answers ASK) each request of the slot costs one
   round trip more, new keys of the slot are written to the new master;
   after it (the old master answers MOVED) the first batch reads the map
   once and sends the slot's requests to the new master, and the next goes
   straight there. Every reply is its own request's throughout. */
TEST_F(ClusterPipelineTest, ABatchFollowsASlotBeingMovedAndMoved)
{
    std::vector<std::string> spread = Keys("mv:spread:", 200);
    std::vector<std::string> tagged = Keys("{mv}k", 20);
    std::vector<std::string> all(spread);
    all.insert(all.end(), tagged.begin(), tagged.end());
    ASSERT_TRUE(SetAll(all)) << cl.err;
    int slot = cluster.SlotOf(tagged[0]);
    int from = cluster.OwnerOf(slot), to = (from + 1) % cluster.Size();
    uint64_t masters = (uint64_t)cluster.Size();

    std::string why;
    ASSERT_TRUE(cluster.Migrate(slot, to, &why)) << why;
    std::vector<std::string> fresh = Keys("{mv}new", 10);
    /* New keys of the slot are the new master's: the old one has them
       not, and sends them on. */
    uint64_t before = cl.trips;
    ASSERT_TRUE(SetAll(fresh)) << cl.err;
    EXPECT_EQ(cl.trips - before, 1 + fresh.size());
    EXPECT_EQ(cluster.KeysLike("{mv}new*", to).size(), fresh.size());
    all.insert(all.end(), fresh.begin(), fresh.end());
    tagged.insert(tagged.end(), fresh.begin(), fresh.end());

    const struct {
        const char *name;
        bool finish; /* the slot given to the new master first */
        uint64_t trips;
    } rows[] = {
        {"while the slot is moved", false, masters + tagged.size()},
        {"the first batch after the move", true, masters + 1 + tagged.size()},
        {"the next batch", false, masters},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.finish) {
            ASSERT_TRUE(cluster.Finish(slot, to, &why)) << why;
        }
        uint64_t trips = 0;
        EXPECT_EQ(WrongGets(all, &trips), 0u);
        EXPECT_EQ(trips, row.trips);
    }
    EXPECT_EQ(cluster.KeysLike("{mv}*", to).size(), tagged.size());
    EXPECT_TRUE(cluster.KeysLike("{mv}*", from).empty());
}

/* A request whose slot the map held has no master (as when the map was
   read while the cluster was being changed) is sent on its own after the
   map is read again, and answered. */
TEST_F(ClusterPipelineTest, ARequestOfASlotWithoutAMasterInTheMapIsAnswered)
{
    std::vector<std::string> keys = Keys("nomaster:", 100);
    ASSERT_TRUE(SetAll(keys)) << cl.err;
    int slot = cluster.SlotOf(keys[7]);
    uint64_t ofSlot = 0;
    for (const std::string &k : keys)
        if (cluster.SlotOf(k) == slot) ofSlot++;
    cl.slotNode[(size_t)slot] = -1;
    uint64_t trips = 0;
    EXPECT_EQ(WrongGets(keys, &trips), 0u);
    EXPECT_GE(cl.slotNode[(size_t)slot], 0);
    /* The others a round trip per master; the map read once, and each
       request of the slot one round trip of its own. */
    EXPECT_EQ(trips, (uint64_t)cluster.Size() + 1 + ofSlot);
}

/* A master lost under a batch of several rounds, killed (by its PID) or
   hung (stopped, so that its replies never come): its requests get no
   reply, the other masters' are all answered, the count of nulls is its
   share, and the reason is kept, a time-out for the hung one. */
struct Outage {
    const char *name;
    int sig;
    bool timedOut;
};

void PrintTo(const Outage &o, std::ostream *os)
{
    *os << o.name;
}

class ClusterPipelineOutageTest : public ClusterPipelineTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(ClusterPipelineOutageTest, ALostMastersRequestsAreNullAndTheOthersAnswered)
{
    std::vector<size_t> perMaster;
    std::vector<int> owners;
    std::vector<std::string> keys = Keys("lost:", 2000, &perMaster, &owners);
    const int kLost = 1;
    ASSERT_GT(perMaster[kLost], kRedisPipelineChunk);
    ASSERT_TRUE(SetAll(keys)) << cl.err;

    if (GetParam().sig == SIGKILL) cluster.Kill(kLost);
    else cluster.Signal(kLost, GetParam().sig);
    Batch b;
    for (const std::string &k : keys) b.Add(k, "GET %b");
    Replies got(b.Size());
    cl.err.clear();
    EXPECT_EQ(RedisCluster_Pipeline(&cl, b.Requests(), b.Size(), got.r.data()), perMaster[kLost]);
    EXPECT_FALSE(cl.err.empty());
    EXPECT_EQ(cl.timedOut, GetParam().timedOut) << cl.err;
    if (GetParam().sig == SIGSTOP) cluster.Signal(kLost, SIGCONT);
    size_t wrong = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        std::string want = owners[i] == kLost ? "null" : "=" + ValueOf(keys[i]);
        if (got.Said(i) != want && wrong++ < 5) ADD_FAILURE() << keys[i] << ": " << got.Said(i) << ", not " << want;
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outages, ClusterPipelineOutageTest,
                         ::testing::Values(Outage{"Killed", SIGKILL, false}, Outage{"Hung", SIGSTOP, true}),
                         [](const ::testing::TestParamInfo<Outage> &p) { return std::string(p.param.name); });

#else

TEST(ClusterPipelineTest, Skipped)
{
    GTEST_SKIP() << ServerWithoutRedis();
}

#endif
