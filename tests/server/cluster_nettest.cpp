/* qlx-server on a Redis Cluster, end to end: three redis-server masters of
   the test's own on loopback made one cluster, qlx-server given one of
   them as its seed, and test peers as the devices and the client. The
   server learns the other masters from the slot map, its keys spread over
   all three, and a device whose slot an operator moves to another master
   (its keys migrated, then the slot given over) is still found: during the
   move through ASK, after it through MOVED. */
#include "netns.h"
#include "poll_until.h"
#include "redis_child.h"
#include "registry.h"
#include "server_wire.h"
#if QLX_SERVER_HAVE_REDIS
#include "redis_cluster_child.h"
#endif

#include <gtest/gtest.h>

using namespace srvwire;

#if QLX_SERVER_HAVE_REDIS

namespace {

const char kKey[] = "ClusterTestKey16";
const uint16_t kCS = 32700;
const uint16_t kRelayPort = 40011;
const uint32_t kDevice = 515000;

struct ClientId {
    uint32_t w[2];
};

class ClusterStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        if (RedisChild::Program().empty())
            GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
        std::string why;
        ASSERT_TRUE(cluster.Start("127.0.0.1", 17300, 3, &why)) << why << cluster.Logs();
        ASSERT_TRUE(device.Open("127.0.0.2", 0, kKey));
        ASSERT_TRUE(client.Open("127.0.0.5", 0, kKey));
        device.Start();
        client.Start();
        /* One seed: the other masters come from its slot map. */
        ASSERT_TRUE(srv.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011",
                                                "--store", cluster.Url(1), "--store-prefix", "qlx:cl:"}));
        ASSERT_TRUE(srv.LogHas("ready")) << srv.Log();
    }
    void TearDown() override
    {
        if (srv.Running()) {
            EXPECT_EQ(srv.Stop(), 0) << srv.Log();
        }
        cluster.Stop();
    }

    bool Alive(uint32_t serial, uint8_t probe = 0)
    {
        PeerMsg m;
        SendTo(device, kRelay, kRelayPort, MSG_ALIVE, Request(serial, probe));
        return device.Expect(MSG_ALIV_ACK, &m, 5000);
    }
    /* The device probes the relay, reports relay 11 to the configured
       server, and keeps alive once more. */
    void Register(uint32_t serial)
    {
        PeerMsg m;
        ASSERT_TRUE(Alive(serial, 1)) << srv.Log();
        device.ClearCaptured();
        SendTo(device, kServer, kCS, MSG_APSUPDATE, Update(serial, 11, QLX_NO_SERVER_ID, 0));
        ASSERT_TRUE(device.Expect(MSG_APSUPDATE_ACK, &m, 5000)) << srv.Log();
        ASSERT_EQ(m.payload[20], 0);
        ASSERT_TRUE(Alive(serial)) << srv.Log();
    }
    /* The first relay of the device's list for the client, 0 when no list
       came. */
    uint32_t FirstRelay(uint32_t serial, ClientId *ucid = nullptr)
    {
        PeerMsg m;
        client.ClearCaptured();
        SendTo(client, kServer, kCS, MSG_APSLIST, Request(serial));
        if (!client.Expect(MSG_APSLIST_ACK, &m, 3000)) return 0;
        if (ucid) *ucid = ClientId{{Be32(m.payload + 40), Be32(m.payload + 44)}};
        return Be32(m.payload + 64 + 16);
    }
    /* A command from the client through the relay, forwarded to the device. */
    bool Commanded(uint32_t serial, const ClientId &u, uint32_t index)
    {
        PeerMsg m;
        SendTo(client, kRelay, kRelayPort, MSG_COMMAND, CmdResp(serial, u.w[0], u.w[1], index, 16));
        while (device.Expect(MSG_COMMAND, &m, 5000)) {
            if (Be32(m.payload + 52) == index) return true;
        }
        return false;
    }
    std::string Logs() { return "qlx-server:\n" + srv.Log() + "\n" + cluster.Logs(); }

    const st_IPa kServer = PeerIP("127.0.0.1");
    const st_IPa kRelay = PeerIP("127.0.0.3");
    RedisClusterChildren cluster;
    TestPeer device, client;
    ChildProcess srv;
};

} // namespace

/* Registrations of devices whose keys fall to every master (the keys of a
   device share one of 64 slots spread over the masters; 30 devices miss a
   master with odds of some 1 in 60,000, and the serials are fixed), each
   found for the client, and a command relayed to one. */
TEST_F(ClusterStoreTest, DevicesAreReachedAndTheirKeysLandOnEveryMaster)
{
    const uint32_t kDevices = 30;
    for (uint32_t i = 0; i < kDevices; i++) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(Register(kDevice + i));
    }
    for (uint32_t i = 0; i < kDevices; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(FirstRelay(kDevice + i), 11u) << Logs();
    }
    ClientId u;
    ASSERT_EQ(FirstRelay(kDevice, &u), 11u);
    EXPECT_TRUE(Commanded(kDevice, u, 1)) << Logs();

    EXPECT_EQ(cluster.KeysLike("qlx:cl:d:*").size(), kDevices);
    std::vector<int> perMaster(3, 0);
    for (const std::string &k : cluster.KeysLike("qlx:cl:d:*")) perMaster[(size_t)cluster.OwnerOf(cluster.SlotOf(k))]++;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("master " + std::to_string(i));
        EXPECT_GT(perMaster[(size_t)i], 0);
        EXPECT_GT(cluster.Keys(i), 0);
    }
}

/* The device's slot moved to another master while the server runs: its
   keys migrated first (the old master answers ASK for them), then the slot
   given to the new master on every node (the old one answers MOVED). The
   client is given the device's relay at each step, the device's
   keep-alives go on, and a command reaches it. */
TEST_F(ClusterStoreTest, ADeviceWhoseSlotMovesIsStillReached)
{
    ASSERT_NO_FATAL_FAILURE(Register(kDevice));
    ClientId u;
    ASSERT_EQ(FirstRelay(kDevice, &u), 11u) << Logs();
    std::vector<std::string> keys = cluster.KeysLike("qlx:cl:d:*");
    ASSERT_EQ(keys.size(), 1u);
    int slot = cluster.SlotOf(keys[0]);
    int from = cluster.OwnerOf(slot), to = (from + 1) % 3;
    long long before = cluster.Keys(to);

    std::string why;
    ASSERT_TRUE(cluster.Migrate(slot, to, &why)) << why;
    EXPECT_GT(cluster.Keys(to), before);
    EXPECT_EQ(FirstRelay(kDevice), 11u) << "during the move\n" << Logs();
    EXPECT_TRUE(Alive(kDevice)) << Logs();

    ASSERT_TRUE(cluster.Finish(slot, to, &why)) << why;
    EXPECT_EQ(FirstRelay(kDevice), 11u) << "after the move\n" << Logs();
    EXPECT_TRUE(Alive(kDevice)) << Logs();
    EXPECT_TRUE(Commanded(kDevice, u, 1)) << Logs();
    /* The registration is on the new master only. */
    EXPECT_EQ(cluster.KeysLike("qlx:cl:d:*", to), keys);
    EXPECT_TRUE(cluster.KeysLike("qlx:cl:d:*", from).empty());
}

/* The limits the registry tests below give the store: entries that outlive
   the test, room for what it writes. */
static RegistryLimits TestLimits()
{
    RegistryLimits lim{};
    lim.registrationTtlMs = 60000;
    lim.grantTtlMs = 60000;
    lim.maxDevices = 1000;
    lim.maxGrants = 1000;
    return lim;
}

/* A master of the cluster dies: the request that finds it so opens the
   store's breaker, and every request fails at once, whichever master it is
   for. Once the master is back (its data lost), the store's retry reads
   the slot map again and connects afresh, and every master is written and
   read again, the restarted one too. */
TEST(ClusterBreaker, AMasterThatDiesTakesTheStoreOutUntilTheClusterIsWholeAgain)
{
    QLX_REQUIRE_NETNS();
    if (RedisChild::Program().empty()) GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    gSrvCfg.logLevel = SRV_LOG_QUIET;
    RedisClusterChildren cluster;
    std::string why;
    ASSERT_TRUE(cluster.Start("127.0.0.1", 17400, 3, &why)) << why << cluster.Logs();
    RegistryLimits lim = TestLimits();
    std::unique_ptr<Registry> reg = Registry_NewRedis(cluster.Url(), "qlx:brk:", lim, &why);
    ASSERT_TRUE(reg) << why;
    /* Devices on every master: the first found on each (asked of Redis). */
    std::vector<DidKey> on(3);
    std::vector<bool> found(3, false);
    for (uint32_t serial = 1; serial < 10000 && !(found[0] && found[1] && found[2]); serial++) {
        uint8_t f[20];
        PutDID(f, serial);
        DidKey d = Srv_DidKeyOf(f);
        int owner = cluster.OwnerOf(cluster.SlotOf(Redis_RegistrationKey("qlx:brk:", d)));
        if (!found[(size_t)owner]) on[(size_t)owner] = d;
        found[(size_t)owner] = true;
    }
    ASSERT_TRUE(found[0] && found[1] && found[2]);
    Registration r = {{11, 0, 0}, Endpoint{0x7F000002u, 30000}};
    for (int i = 0; i < 3; i++) ASSERT_EQ(reg->PutRegistration(on[(size_t)i], r, 0), S_OK) << i;

    cluster.Kill(1);
    Registration got;
    EXPECT_EQ(reg->GetRegistration(on[1], 0, &got), S_ERROR);
    /* Out of use: the other masters are not asked either. */
    EXPECT_EQ(reg->GetRegistration(on[0], 0, &got), S_ERROR);
    EXPECT_EQ(reg->Maintain(Srv_NowMs() + 60000), H_DOWN);

    ASSERT_TRUE(cluster.Restart(1, &why)) << why << cluster.Logs();
    StoreHealth h = H_DOWN;
    /* Each retry comes after its back-off (at most 4 s), by the clock. */
    EXPECT_TRUE(PollUntil([&] { return (h = reg->Maintain(Srv_NowMs())) == H_BACK; }, 2000)) << h;
    reg->Reopen();
    EXPECT_EQ(reg->GetRegistration(on[0], 0, &got), S_OK);
    EXPECT_EQ(reg->GetRegistration(on[2], 0, &got), S_OK);
    EXPECT_EQ(reg->GetRegistration(on[1], 0, &got), S_MISSING);
    EXPECT_EQ(reg->PutRegistration(on[1], r, 0), S_OK);
    EXPECT_EQ(reg->GetRegistration(on[1], 0, &got), S_OK);
}

/* qlx_store_operations_total counts round trips, a cluster's too: a
   request for a slot that is being moved goes twice (the old master's
   ASK, then the new one), and the first after the move once more (the old
   master's MOVED, the slot map read again, the new master); the next goes
   straight to the new master. */
TEST(ClusterOperations, ARedirectedRequestCountsEveryRoundTripItTook)
{
    QLX_REQUIRE_NETNS();
    if (RedisChild::Program().empty()) GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    gSrvCfg.logLevel = SRV_LOG_QUIET;
    RedisClusterChildren cluster;
    std::string why;
    ASSERT_TRUE(cluster.Start("127.0.0.1", 17600, 3, &why)) << why << cluster.Logs();
    RegistryLimits lim = TestLimits();
    std::unique_ptr<Registry> reg = Registry_NewRedis(cluster.Url(), "qlx:ops:", lim, &why);
    ASSERT_TRUE(reg) << why;
    uint8_t f[20];
    PutDID(f, kDevice);
    DidKey did = Srv_DidKeyOf(f);
    Registration r = {{11, 0, 0}, Endpoint{0x7F000002u, 30000}};
    ASSERT_EQ(reg->PutRegistration(did, r, 0), S_OK);
    int slot = cluster.SlotOf(Redis_RegistrationKey("qlx:ops:", did));
    int to = (cluster.OwnerOf(slot) + 1) % 3;
    enum { NONE, MIGRATE, FINISH };
    const struct {
        const char *name;
        int before;
        uint64_t trips;
    } rows[] = {
        {"on its master", NONE, 1},
        {"while its slot is moved", MIGRATE, 2},
        {"the first after the move", FINISH, 3},
        {"the next", NONE, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before == MIGRATE) {
            ASSERT_TRUE(cluster.Migrate(slot, to, &why)) << why;
        }
        if (row.before == FINISH) {
            ASSERT_TRUE(cluster.Finish(slot, to, &why)) << why;
        }
        uint64_t before = gSrvCount.storeOpsFor[SF_DEVICES].load();
        Registration got;
        EXPECT_EQ(reg->GetRegistration(did, 0, &got), S_OK);
        EXPECT_EQ(gSrvCount.storeOpsFor[SF_DEVICES].load() - before, row.trips);
    }
}

/* The reports of a worker's batch and the relays' refreshes go to each
   master as one pipeline: a batch costs a round trip per master and chunk,
   not one per registration. */
TEST(ClusterOperations, ABatchCostsARoundTripPerMasterNotPerRegistration)
{
    QLX_REQUIRE_NETNS();
    if (RedisChild::Program().empty()) GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    gSrvCfg.logLevel = SRV_LOG_QUIET;
    RedisClusterChildren cluster;
    std::string why;
    ASSERT_TRUE(cluster.Start("127.0.0.1", 17700, 3, &why)) << why << cluster.Logs();
    RegistryLimits lim = TestLimits();
    std::unique_ptr<Registry> reg = Registry_NewRedis(cluster.Url(), "qlx:batch:", lim, &why);
    ASSERT_TRUE(reg) << why;
    const size_t kItems = 200;
    std::vector<PutItem> puts(kItems);
    std::vector<RefreshItem> refreshes(kItems);
    for (size_t i = 0; i < kItems; i++) {
        uint8_t f[20];
        PutDID(f, 700000 + (uint32_t)i);
        memset(&puts[i], 0, sizeof puts[i]);
        puts[i].did = Srv_DidKeyOf(f);
        puts[i].reg = Registration{{11, 12, 0}, Endpoint{0x7F000002u, (uint16_t)(30000 + i)}};
        memset(&refreshes[i], 0, sizeof refreshes[i]);
        refreshes[i].did = puts[i].did;
        refreshes[i].known = true;
        refreshes[i].copy = puts[i].reg;
        refreshes[i].relayId = 12;
        refreshes[i].at = puts[i].reg.from;
        refreshes[i].routeTtlMs = 60000;
    }
    uint64_t before = gSrvCount.storeOpsFor[SF_DEVICES].load();
    reg->PutRegistrations(puts.data(), kItems, 0);
    uint64_t putTrips = gSrvCount.storeOpsFor[SF_DEVICES].load() - before;
    before = gSrvCount.storeOpsFor[SF_DEVICES].load();
    reg->RefreshRegistrations(refreshes.data(), kItems, 0);
    uint64_t refreshTrips = gSrvCount.storeOpsFor[SF_DEVICES].load() - before;
    for (size_t i = 0; i < kItems; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(puts[i].rc, S_OK);
        ASSERT_EQ(refreshes[i].rc, S_OK);
        EXPECT_EQ(refreshes[i].now.from, puts[i].reg.from) << "each reply is its own registration's";
    }
    EXPECT_LE(putTrips, 3u) << "the reports";
    EXPECT_LE(refreshTrips, 3u) << "the refreshes";
}

#else

TEST(ClusterStoreTest, Skipped)
{
    GTEST_SKIP() << ServerWithoutRedis();
}

#endif
