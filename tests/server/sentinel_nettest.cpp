/* The Redis store behind sentinels, with real processes on loopback in the
   test's namespace: a master redis-server, a replica of it and sentinels
   (redis-server --sentinel) with a short down-after time.

   The master is killed while exchanges run: the sentinels promote the
   replica, qlx-server follows it (its writes reach the new master), the
   registrations Redis kept are there, and a fresh client's exchange
   succeeds. And, on the store itself: a node that is no longer the master
   (a READONLY reply) is left, and a node the sentinels name that says it
   is a replica is not used. */
#include "netns.h"
#include "poll_until.h"
#include "redis_child.h"
#include "registry.h"
#include "server_wire.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#if QLX_SERVER_HAVE_REDIS
#include <hiredis/hiredis.h>
#endif

using namespace srvwire;

namespace {

const char kKey[] = "SentinelTestK016";
const char kDataPassword[] = "d4ta-pw", kSentinelPassword[] = "s3nt-pw";
const char kMaster[] = "qlxm";
const uint16_t kCS = 32700;
const uint16_t kRelayPort = 40011;

using Clock = std::chrono::steady_clock;

struct ClientId {
    uint32_t w[2];
};

#if QLX_SERVER_HAVE_REDIS
/* A reply as text: strings, status and errors as they are, integers in
   decimal, nil as "(nil)", an array's elements one a line. */
std::string Flatten(const redisReply *r)
{
    switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_ARRAY: {
        std::string s;
        for (size_t i = 0; i < r->elements; i++) s += (i ? "\n" : "") + Flatten(r->element[i]);
        return s;
    }
    default: return "(nil)";
    }
}
#endif

/* One request to the node at 127.0.0.1:port, on a connection of its own
   (logged in with password where one is given); its reply as text, or
   empty when none came. */
std::string Ask(int port, const std::string &password, const std::vector<std::string> &args)
{
#if QLX_SERVER_HAVE_REDIS
    timeval tv = {2, 0};
    redisContext *c = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (c == nullptr || c->err) {
        if (c) redisFree(c);
        return "";
    }
    redisSetTimeout(c, tv);
    std::string text;
    redisReply *r = password.empty() ? nullptr : (redisReply *)redisCommand(c, "AUTH %s", password.c_str());
    if (r) freeReplyObject(r);
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (const std::string &a : args) {
        argv.push_back(a.c_str());
        lens.push_back(a.size());
    }
    r = (redisReply *)redisCommandArgv(c, (int)argv.size(), argv.data(), lens.data());
    if (r) {
        text = Flatten(r);
        freeReplyObject(r);
    }
    redisFree(c);
    return text;
#else
    (void)port;
    (void)password;
    (void)args;
    return "";
#endif
}

std::string Addr(int port)
{
    return "127.0.0.1\n" + std::to_string(port);
}

/* The processes of a sentinel layout, in a directory of their own that is
   removed at the end; every one stopped by its PID. */
class SentinelLayout {
public:
    ~SentinelLayout()
    {
        for (ChildProcess &s : sentinels_)
            if (s.Running()) s.Stop();
        for (RedisChild &n : nodes_) n.Stop();
        if (!dir_.empty()) {
            ChildProcess rm;
            if (rm.Start("/bin/rm", {"-rf", dir_})) rm.Wait(10000);
        }
    }

    /* A master on masterPort and a replica of it on replicaPort, in sync;
       then one sentinel on each of sentinelPorts, monitoring the master
       with quorum, which know each other and the replica. password: of the
       data nodes and of the sentinels (empty for none). */
    bool Start(int masterPort, int replicaPort, const std::vector<int> &sentinelPorts, int quorum, int downAfterMs,
               const std::string &dataPassword, const std::string &sentinelPassword, std::string *why)
    {
        char tmpl[] = "/tmp/qlx-sentinel-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            *why = "mkdtemp failed";
            return false;
        }
        dir_ = tmpl;
        dataPassword_ = dataPassword;
        sentinelPassword_ = sentinelPassword;
        std::vector<std::string> common = {"--dir", dir_};
        if (!dataPassword.empty())
            common.insert(common.end(), {"--requirepass", dataPassword, "--masterauth", dataPassword});
        std::vector<std::string> master = common, replica = common;
        master.insert(master.end(), {"--dbfilename", "master.rdb"});
        replica.insert(replica.end(),
                       {"--dbfilename", "replica.rdb", "--replicaof", "127.0.0.1", std::to_string(masterPort)});
        if (!nodes_[0].Start("127.0.0.1", masterPort, why, {}, master)) return false;
        if (!nodes_[1].Start("127.0.0.1", replicaPort, why, {}, replica)) return false;
        if (!PollUntil([&] {
                return Ask(replicaPort, dataPassword, {"INFO", "replication"}).find("master_link_status:up") !=
                       std::string::npos;
            })) {
            *why = "the replica did not sync: " + nodes_[1].Log();
            return false;
        }
        if (sentinelPorts.size() > kMostSentinels) {
            *why = "too many sentinels";
            return false;
        }
        ports_ = sentinelPorts;
        for (size_t i = 0; i < sentinelPorts.size(); i++) {
            std::string conf = dir_ + "/sentinel" + std::to_string(i) + ".conf";
            FILE *f = fopen(conf.c_str(), "w");
            if (f == nullptr) {
                *why = "cannot write " + conf;
                return false;
            }
            fprintf(f, "port %d\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\ndir %s\n", sentinelPorts[i],
                    dir_.c_str());
            if (!sentinelPassword.empty()) fprintf(f, "requirepass %s\n", sentinelPassword.c_str());
            fprintf(f, "sentinel monitor %s 127.0.0.1 %d %d\n", kMaster, masterPort, quorum);
            if (!dataPassword.empty()) fprintf(f, "sentinel auth-pass %s %s\n", kMaster, dataPassword.c_str());
            fprintf(f, "sentinel down-after-milliseconds %s %d\n", kMaster, downAfterMs);
            fprintf(f, "sentinel failover-timeout %s 5000\nsentinel parallel-syncs %s 1\n", kMaster, kMaster);
            fclose(f);
            if (!sentinels_[i].Start(RedisChild::Program().c_str(), {conf, "--sentinel"})) {
                *why = "cannot start a sentinel";
                return false;
            }
        }
        for (size_t i = 0; i < sentinelPorts.size(); i++) {
            std::string others = std::to_string(sentinelPorts.size()) + " usable";
            if (!PollUntil([&] {
                    return Sentinel(i, {"SENTINEL", "ckquorum", kMaster}).find(others) != std::string::npos &&
                           Sentinel(i, {"SENTINEL", "replicas", kMaster}).find(std::to_string(replicaPort)) !=
                               std::string::npos;
                })) {
                *why = "sentinel " + std::to_string(i) +
                       " did not see the others and the replica: " + Sentinel(i, {"SENTINEL", "ckquorum", kMaster}) +
                       "\n" + sentinels_[i].Log();
                return false;
            }
        }
        return true;
    }

    std::string Sentinel(size_t i, const std::vector<std::string> &args) const
    {
        return Ask(ports_[i], sentinelPassword_, args);
    }
    /* Every sentinel names the node at port as the master. */
    bool AllName(int port) const
    {
        for (size_t i = 0; i < ports_.size(); i++)
            if (Sentinel(i, {"SENTINEL", "get-master-addr-by-name", kMaster}) != Addr(port)) return false;
        return true;
    }
    std::string Urls() const
    {
        std::string s;
        for (int p : ports_) s += (s.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
        return s;
    }
    RedisChild &Node(int i) { return nodes_[i]; }
    std::string Logs() const
    {
        std::string s;
        for (size_t i = 0; i < ports_.size(); i++) s += "sentinel " + std::to_string(i) + ":\n" + sentinels_[i].Log();
        return s + "master:\n" + nodes_[0].Log() + "replica:\n" + nodes_[1].Log();
    }

private:
    RedisChild nodes_[2];
    static const size_t kMostSentinels = 3;
    ChildProcess sentinels_[kMostSentinels];
    std::vector<int> ports_;
    std::string dir_, dataPassword_, sentinelPassword_;
};

/* Keys of the node at port that match pattern, sorted. */
std::vector<std::string> Keys(int port, const std::string &pattern, const std::string &password = kDataPassword)
{
    std::string text = Ask(port, password, {"KEYS", pattern});
    std::vector<std::string> keys;
    for (size_t from = 0; !text.empty() && from <= text.size();) {
        size_t nl = text.find('\n', from);
        keys.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

class SentinelFailover : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
        if (RedisChild::Program().empty())
            GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    }
    void TearDown() override
    {
        if (server.Running()) {
            EXPECT_EQ(server.Stop(), 0) << server.Log();
        }
    }

    bool Alive(TestPeer &dev, uint32_t serial, uint8_t probe = 0)
    {
        PeerMsg m;
        SendTo(dev, kRelay, kRelayPort, MSG_ALIVE, Request(serial, probe));
        return dev.Expect(MSG_ALIV_ACK, &m, 5000);
    }
    /* The device probes the relay, reports relay 11 to the configured
       server, and keeps alive once more. */
    void Register(TestPeer &dev, uint32_t serial)
    {
        PeerMsg m;
        ASSERT_TRUE(Alive(dev, serial, 1)) << server.Log();
        SendTo(dev, kServer, kCS, MSG_APSUPDATE, Update(serial, 11, QLX_NO_SERVER_ID, 0));
        ASSERT_TRUE(dev.Expect(MSG_APSUPDATE_ACK, &m, 5000)) << server.Log();
        ASSERT_EQ(m.payload[20], 0) << server.Log();
        ASSERT_TRUE(Alive(dev, serial)) << server.Log();
    }
    /* The relay list of serial for peer; false when none came. */
    bool RelayList(TestPeer &peer, uint32_t serial, uint32_t *relay, ClientId *ucid = nullptr)
    {
        PeerMsg m;
        peer.ClearCaptured();
        SendTo(peer, kServer, kCS, MSG_APSLIST, Request(serial));
        if (!peer.Expect(MSG_APSLIST_ACK, &m, 3000)) return false;
        *relay = Be32(m.payload + 64 + 16);
        if (ucid) *ucid = ClientId{{Be32(m.payload + 40), Be32(m.payload + 44)}};
        return true;
    }
    /* A command from peer under u through the relay, forwarded to the device. */
    bool Commanded(TestPeer &peer, const ClientId &u, uint32_t index)
    {
        PeerMsg m;
        SendTo(peer, kRelay, kRelayPort, MSG_COMMAND, CmdResp(kDevice, u.w[0], u.w[1], index, 16));
        while (device.Expect(MSG_COMMAND, &m, 5000)) {
            if (Be32(m.payload + 52) == index) return true;
        }
        return false;
    }

    static const uint32_t kDevice = 515151, kQuiet = 525252, kLater = 535353;
    const st_IPa kServer = PeerIP("127.0.0.1");
    const st_IPa kRelay = PeerIP("127.0.0.3");
    TestPeer device, quiet, later, client;
    ChildProcess server;
};

} // namespace

/* The master is killed (SIGKILL) while a client's commands go through the
   relay and the device keeps alive. The sentinels promote the replica;
   qlx-server, which asks them on every reconnect, follows it: what it
   writes afterwards is on the new master, the registrations written before
   the kill are there, and a fresh client is granted, listed and relayed.
   Neither password shows in its log. */
TEST_F(SentinelFailover, AKilledMasterIsFollowedToThePromotedReplica)
{
    const int kMasterPort = 16511, kReplicaPort = 16512;
    SentinelLayout layout;
    std::string why;
    ASSERT_TRUE(
        layout.Start(kMasterPort, kReplicaPort, {26511, 26512, 26513}, 2, 1000, kDataPassword, kSentinelPassword, &why))
        << why;
    ASSERT_TRUE(device.Open("127.0.0.2", 0, kKey));
    ASSERT_TRUE(quiet.Open("127.0.0.4", 0, kKey));
    ASSERT_TRUE(later.Open("127.0.0.7", 0, kKey));
    ASSERT_TRUE(client.Open("127.0.0.5", 0, kKey));
    for (TestPeer *p : {&device, &quiet, &later, &client}) p->Start();

    const std::string url = "redis-sentinel://:" + std::string(kDataPassword) + "@" + layout.Urls() + "/" + kMaster +
                            "?sentinel-password=" + kSentinelPassword;
    ASSERT_TRUE(server.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011",
                                               "--store", url, "--store-prefix", "qlx:sent:"}));
    ASSERT_TRUE(server.LogHas("ready")) << server.Log();
    ASSERT_TRUE(server.LogHas("store: master qlxm is at 127.0.0.1:16511")) << server.Log();
    ASSERT_NO_FATAL_FAILURE(Register(device, kDevice));
    ASSERT_NO_FATAL_FAILURE(Register(quiet, kQuiet));
    uint32_t relay = 0;
    ClientId u;
    ASSERT_TRUE(RelayList(client, kDevice, &relay, &u)) << server.Log();
    ASSERT_EQ(relay, 11u);
    ASSERT_TRUE(Commanded(client, u, 1)) << server.Log();

    /* What Redis kept: the registrations, on the replica too. */
    const std::vector<std::string> kept = Keys(kMasterPort, "qlx:sent:d:*");
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_TRUE(PollUntil([&] { return Keys(kReplicaPort, "qlx:sent:d:*") == kept; })) << layout.Logs();

    layout.Node(0).Kill();
    /* Exchanges through the relay's own routes all along, until the
       sentinels name the replica and qlx-server uses the store again. */
    uint32_t index = 2;
    const Clock::time_point killedAt = Clock::now();
    bool followed = false;
    for (int i = 0; i < 3000 && !followed && Clock::now() - killedAt < std::chrono::seconds(60); i++) {
        ASSERT_TRUE(Alive(device, kDevice)) << server.Log();
        ASSERT_TRUE(Commanded(client, u, index++)) << server.Log();
        followed = layout.AllName(kReplicaPort) && server.LogHas("store: master qlxm is at 127.0.0.1:16512", 0) &&
                   server.LogHas("in use again", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(followed) << server.Log() << layout.Logs();
    EXPECT_TRUE(PollUntil([&] { return Ask(kReplicaPort, kDataPassword, {"ROLE"}).rfind("master", 0) == 0; }));

    /* The registrations written before the kill are on the new master. */
    std::vector<std::string> now = Keys(kReplicaPort, "qlx:sent:d:*");
    for (const std::string &k : kept) {
        EXPECT_NE(std::find(now.begin(), now.end(), k), now.end()) << k << " is lost";
    }
    /* What qlx-server writes now reaches the new master. */
    ASSERT_NO_FATAL_FAILURE(Register(later, kLater));
    EXPECT_TRUE(PollUntil([&] { return Keys(kReplicaPort, "qlx:sent:d:*").size() == kept.size() + 1; }))
        << server.Log();

    /* A fresh client is granted and listed from the new master, and relayed. */
    TestPeer fresh;
    ASSERT_TRUE(fresh.Open("127.0.0.6", 0, kKey));
    fresh.Start();
    ClientId v;
    ASSERT_TRUE(RelayList(fresh, kQuiet, &relay)) << server.Log();
    EXPECT_EQ(relay, 11u) << server.Log();
    ASSERT_TRUE(RelayList(fresh, kDevice, &relay, &v)) << server.Log();
    EXPECT_EQ(relay, 11u) << server.Log();
    EXPECT_TRUE(Commanded(fresh, v, index++)) << server.Log();
    EXPECT_FALSE(Keys(kReplicaPort, "qlx:sent:u:*").empty());

    std::string log = server.Log();
    EXPECT_EQ(log.find(kDataPassword), std::string::npos) << log;
    EXPECT_EQ(log.find(kSentinelPassword), std::string::npos) << log;
}

/* On the store itself, through the sentinels' own commands. The master is
   made a replica of the other node behind the sentinel's back: the next
   write gets READONLY, which must take the store out of use (an error, not
   a refusal such as a full Redis gives), and while the sentinel still names
   the demoted node, a reconnect must not use it. Once the sentinel names
   the other node, the store answers again there. The store's clock is
   moved past each back-off instead of waiting it out. */
TEST_F(SentinelFailover, TheStoreLeavesADemotedMasterAndUsesOnlyAMaster)
{
    const int kMasterPort = 16521, kReplicaPort = 16522;
    SentinelLayout layout;
    std::string why;
    ASSERT_TRUE(layout.Start(kMasterPort, kReplicaPort, {26521}, 1, 60000, "", "", &why)) << why;
    gSrvCfg.logLevel = SRV_LOG_QUIET;
    RegistryLimits lim;
    lim.registrationTtlMs = 600000;
    lim.grantTtlMs = 600000;
    lim.maxDevices = 1000;
    lim.maxGrants = 1000;
    std::unique_ptr<Registry> reg = Registry_NewRedis("redis-sentinel://" + layout.Urls() + "/" + kMaster,
                                                      "qlx:role:", lim, &why);
    ASSERT_TRUE(reg) << why;

    uint8_t field[20];
    PutDID(field, 4711);
    DidKey did = Srv_DidKeyOf(field);
    Registration r;
    memset(&r, 0, sizeof r);
    r.ids[0] = 11;
    r.from = Endpoint{0x7F000002u, 5000};
    ASSERT_EQ(reg->PutRegistration(did, r, 0), S_OK);

    ASSERT_EQ(Ask(kReplicaPort, "", {"REPLICAOF", "NO", "ONE"}), "OK");
    ASSERT_EQ(Ask(kMasterPort, "", {"REPLICAOF", "127.0.0.1", std::to_string(kReplicaPort)}), "OK");
    ASSERT_TRUE(PollUntil([&] { return Ask(kMasterPort, "", {"ROLE"}).rfind("slave", 0) == 0; }));

    EXPECT_EQ(reg->PutRegistration(did, r, 0), S_ERROR);
    const uint64_t kPastAnyBackoff = Srv_NowMs() + 3600 * 1000;
    EXPECT_EQ(reg->Maintain(kPastAnyBackoff), H_DOWN) << "a replica was taken for the master";
    EXPECT_EQ(layout.Sentinel(0, {"SENTINEL", "get-master-addr-by-name", kMaster}), Addr(kMasterPort))
        << "the sentinel moved on by itself: the reconnect above did not test the role";

    ASSERT_EQ(layout.Sentinel(0, {"SENTINEL", "REMOVE", kMaster}), "OK");
    ASSERT_EQ(layout.Sentinel(0, {"SENTINEL", "MONITOR", kMaster, "127.0.0.1", std::to_string(kReplicaPort), "1"}),
              "OK");
    ASSERT_EQ(layout.Sentinel(0, {"SENTINEL", "get-master-addr-by-name", kMaster}), Addr(kReplicaPort));
    ASSERT_EQ(reg->Maintain(kPastAnyBackoff), H_BACK);
    reg->Reopen();
    EXPECT_EQ(reg->PutRegistration(did, r, 0), S_OK);
    Registration got;
    EXPECT_EQ(reg->GetRegistration(did, 0, &got), S_OK);
    EXPECT_EQ(got.ids[0], 11u);
    EXPECT_EQ(Keys(kReplicaPort, "qlx:role:d:*", "").size(), 1u);
}
