/* qlx-server with a Redis that fails, end to end: a Redis of the test's own
   that hangs (SIGSTOP) or dies and comes back with its data (SIGKILL, then
   started again on its append-only file), and test peers as the device and
   the clients. Relaying from the relay's own routes goes on meanwhile, the
   store is taken out of use instead of being waited for by every request,
   and what the relays know is written back before it is read again. */
#include "metrics_fetch.h"
#include "netns.h"
#include "poll_until.h"
#include "redis_child.h"
#include "server_wire.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

using namespace srvwire;

namespace {

const char kKey[] = "StoreFailKey_016";
const uint16_t kCS = 32700;
const uint16_t kRelayPort = 40011;
const uint16_t kMetricsPort = 19481;
const uint32_t kDevice = 424242;

using Clock = std::chrono::steady_clock;

/* A member's heartbeat lives 15 s in the store (the README's "gone from
   the lists within 15 s"). */
const int kMemberLivesMs = 15000;

struct ClientId {
    uint32_t w[2];
};

class StoreFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
        if (RedisChild::Program().empty())
            GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
        ASSERT_TRUE(device.Open("127.0.0.2", 0, kKey));
        ASSERT_TRUE(client.Open("127.0.0.5", 0, kKey));
        device.Start();
        client.Start();
    }
    void TearDown() override
    {
        for (ChildProcess *p : {&a, &b}) {
            if (p->Running()) {
                EXPECT_EQ(p->Stop(), 0) << p->Log();
            }
        }
        redis.Stop();
        if (!dir.empty()) {
            ChildProcess rm;
            if (rm.Start("/bin/rm", {"-rf", dir})) rm.Wait(10000);
        }
    }

    /* A keep-alive (or a probe) at the relay, answered. */
    bool Alive(uint8_t probe = 0)
    {
        PeerMsg m;
        SendTo(device, kRelay, kRelayPort, MSG_ALIVE, Request(kDevice, probe));
        return device.Expect(MSG_ALIV_ACK, &m, 5000);
    }
    /* The device probes the relay, reports relay 11 to the configured
       server, and keeps alive once more, so that the relay has seen the
       registration. */
    void Register()
    {
        PeerMsg m;
        ASSERT_TRUE(Alive(1)) << Logs();
        SendTo(device, kServer, kCS, MSG_APSUPDATE, Update(kDevice, 11, QLX_NO_SERVER_ID, 0));
        ASSERT_TRUE(device.Expect(MSG_APSUPDATE_ACK, &m, 5000)) << Logs();
        ASSERT_EQ(m.payload[20], 0);
        ASSERT_TRUE(Alive()) << Logs();
    }
    /* The relay list of the device for peer; false when none came. *relay:
       the first entry's ServerID. */
    bool RelayList(TestPeer &peer, uint32_t *relay, ClientId *ucid = nullptr, int waitMs = 3000)
    {
        PeerMsg m;
        peer.ClearCaptured();
        SendTo(peer, kServer, kCS, MSG_APSLIST, Request(kDevice));
        if (!peer.Expect(MSG_APSLIST_ACK, &m, (uint32_t)waitMs)) return false;
        *relay = Be32(m.payload + 64 + 16);
        if (ucid) *ucid = ClientId{{Be32(m.payload + 40), Be32(m.payload + 44)}};
        return true;
    }
    /* A command from peer under u through the relay, forwarded to the device. */
    bool Commanded(TestPeer &peer, const ClientId &u, uint32_t index)
    {
        PeerMsg m;
        auto cmd = CmdResp(kDevice, u.w[0], u.w[1], index, 16);
        SendTo(peer, kRelay, kRelayPort, MSG_COMMAND, cmd);
        while (device.Expect(MSG_COMMAND, &m, 5000)) {
            if (Be32(m.payload + 52) == index) return true;
        }
        return false;
    }
    std::string Logs() const { return "configured server:\n" + a.Log() + "\nrelay:\n" + b.Log(); }

    const st_IPa kServer = PeerIP("127.0.0.1");
    const st_IPa kRelay = PeerIP("127.0.0.3");
    TestPeer device, client;
    RedisChild redis;
    ChildProcess a, b;
    std::string dir;
};

std::string Metrics()
{
    return Body(HttpGet(kMetricsPort, "/metrics"));
}

} // namespace

/* A Redis that hangs: the request that finds it so waits out the time-out,
   and the store is then not asked while its back-off lasts; requests that
   need it fail at once (counted as store errors) instead of each waiting
   out a time-out with the workers' lock held. Commands and keep-alives of
   routes the relay holds are relayed and answered all along. Once Redis
   answers, the store is used again. */
TEST_F(StoreFailureTest, AHangingStoreIsTakenOutOfUseWhileRelayingGoesOn)
{
#if !QLX_SERVER_HAVE_MICROHTTPD
    GTEST_SKIP() << "this build's qlx-server has no metrics endpoint (libmicrohttpd was not found for its target)";
#endif
    std::string why;
    ASSERT_TRUE(redis.Start("127.0.0.1", 16431, &why)) << why;
    ASSERT_TRUE(a.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011",
                                          "--store", redis.Url(), "--store-prefix", "qlx:hang:", "--metrics",
                                          "127.0.0.1:" + std::to_string(kMetricsPort)}));
    ASSERT_TRUE(a.LogHas("ready")) << a.Log();
    ASSERT_NO_FATAL_FAILURE(Register());
    uint32_t relay = 0;
    ClientId u;
    ASSERT_TRUE(RelayList(client, &relay, &u)) << a.Log();
    ASSERT_EQ(relay, 11u);
    ASSERT_TRUE(Commanded(client, u, 1)) << a.Log();

    redis.Signal(SIGSTOP);
    /* Relay lists need the store: each one is dropped. Rounds apart by the
       store's retries, each of which found it still hanging: a store asked
       again by the workers between them would make each round's request
       wait out a time-out too. */
    const std::string dropped = "qlx_datagrams_total{type=\"apslist\",outcome=\"store_error\"}";
    std::string body;
    const int kRounds = 4;
    /* The time-outs of the requests under way when it began to hang (one
       per connection at most: the workers' and the store thread's), all
       over once a retry found it still hanging. */
    double before = -1;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(PollUntil([&] { return LinesWith(a.Log(), "still unreachable") >= round; })) << a.Log();
        if (round == 1) before = Sample(Metrics(), "qlx_store_timeouts_total");
        SendTo(client, kServer, kCS, MSG_APSLIST, Request(kDevice));
        ASSERT_TRUE(PollUntil([&] {
            body = Metrics();
            return Sample(body, dropped) >= round + 1;
        })) << body
            << a.Log();
    }
    EXPECT_TRUE(a.LogHas("store: redis at 127.0.0.1:16431 did not answer in time")) << a.Log();
    EXPECT_TRUE(a.LogHas("store: redis at 127.0.0.1:16431 not asked for")) << a.Log();
    EXPECT_EQ(Sample(body, "qlx_store_up"), 0) << body;
    EXPECT_EQ(Sample(body, "qlx_store_breaker_opens_total"), 1) << body;
    /* Only the requests that found it hanging waited for it. */
    EXPECT_GE(before, 1) << body;
    EXPECT_LE(before, 2) << body;
    EXPECT_EQ(Sample(body, "qlx_store_timeouts_total"), before) << body;

    /* The relay's own routes need no store. */
    EXPECT_TRUE(Alive()) << a.Log();
    EXPECT_TRUE(Commanded(client, u, 2)) << a.Log();
    EXPECT_TRUE(Alive()) << a.Log();

    redis.Signal(SIGCONT);
    EXPECT_TRUE(a.LogHas("store: redis at 127.0.0.1:16431 in use again", 30000)) << a.Log();
    EXPECT_TRUE(PollUntil([&] { return RelayList(client, &relay, nullptr, 1000) && relay == 11u; }, 30)) << a.Log();
    body = Metrics();
    EXPECT_EQ(Sample(body, "qlx_store_up"), 1) << body;
    EXPECT_EQ(redis.Stop(), 0);
}

/* Redis dies and comes back with its data after longer than --expire and
   than a member's time to live: every registration and heartbeat it held
   ran out meanwhile. The relay (a process of its own) writes the
   registration of the device it hears back, and its heartbeat, before it
   reads; the configured server (another process) keeps listing the relay
   although the store lost it. A client that asks once both use the store
   again succeeds at the first try, and the device is never asked to report
   again. */
TEST_F(StoreFailureTest, AnOutageLongerThanTheExpiryLosesNoRegistration)
{
    char tmpl[] = "/tmp/qlx-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::vector<std::string> persist = {"--appendonly", "yes", "--appendfsync", "always", "--dir", dir};
    std::string why;
    ASSERT_TRUE(redis.Start("127.0.0.1", 16432, &why, {}, persist)) << why;
    const std::vector<std::string> shared = {"--key",          kKey,          "--store",  redis.Url(),
                                             "--store-prefix", "qlx:outage:", "--expire", "5"};
    std::vector<std::string> server = shared, relay = shared;
    server.insert(server.end(), {"--server", "127.0.0.1"});
    relay.insert(relay.end(), {"--relay", "11@127.0.0.3:40011"});
    ASSERT_TRUE(a.Start(QLX_SERVER_PATH, server));
    ASSERT_TRUE(b.Start(QLX_SERVER_PATH, relay));
    ASSERT_TRUE(b.LogHas("ready")) << Logs();
    ASSERT_TRUE(a.LogHas("relays listed: 11@127.0.0.3:40011", 20000)) << Logs();
    ASSERT_NO_FATAL_FAILURE(Register());
    uint32_t listed = 0;
    ASSERT_TRUE(RelayList(client, &listed)) << Logs();
    ASSERT_EQ(listed, 11u);

    /* The outage: past the expiry of the registration and of the members'
       heartbeats, the device keeping alive at the relay all along. */
    redis.Kill();
    const Clock::time_point downAt = Clock::now();
    const auto outage = std::chrono::milliseconds(kMemberLivesMs + 2000);
    for (int i = 0; i < 1000 && Clock::now() - downAt < outage; i++) {
        ASSERT_TRUE(Alive()) << Logs();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(redis.Start("127.0.0.1", 16432, &why, {}, persist)) << why;

    /* Both processes use the store again (the device keeps alive). */
    bool back = false;
    for (int i = 0; i < 200 && !back; i++) {
        ASSERT_TRUE(Alive()) << Logs();
        back = a.LogHas("in use again", 100) && b.LogHas("in use again", 100);
    }
    ASSERT_TRUE(back) << Logs();
    EXPECT_TRUE(b.LogHas("written back by relay 11: the store had lost it")) << b.Log();

    TestPeer fresh;
    ASSERT_TRUE(fresh.Open("127.0.0.6", 0, kKey));
    fresh.Start();
    ClientId u;
    ASSERT_TRUE(RelayList(fresh, &listed, &u)) << Logs();
    EXPECT_EQ(listed, 11u) << "the client was given no relay: " << Logs();
    EXPECT_TRUE(Commanded(fresh, u, 7)) << Logs();
    ASSERT_TRUE(Alive()) << Logs();

    EXPECT_EQ(device.Count(MSG_ALIV_ACK_DO), 0) << "the device was asked to report again: " << Logs();
    EXPECT_EQ(LinesWith(a.Log(), "relays listed: none"), 0) << a.Log();
    EXPECT_EQ(LinesWith(b.Log(), "not registered"), 0) << b.Log();
    EXPECT_EQ(redis.Stop(), 0);
}

/* A relay that restarts has lost its routes; with a shared store it takes
   the route it kept there for a command, so that the first client after
   the restart reaches the device without waiting for its next keep-alive.
   A relay of another ServerID finds nothing of it. */
TEST_F(StoreFailureTest, ARestartedRelayRelaysAtOnceFromTheRouteItKeptInTheStore)
{
    std::string why;
    ASSERT_TRUE(redis.Start("127.0.0.1", 16433, &why)) << why;
    struct {
        const char *name;
        const char *relay; /* played by the process after the restart */
        bool forwarded;
    } rows[] = {
        {"the same relay", "11@127.0.0.3:40011", true},
        {"another relay on its address", "12@127.0.0.3:40011", false},
    };
    uint32_t serialBase = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> base = {"--key",          kKey,
                                               "--server",       "127.0.0.1",
                                               "--store",        redis.Url(),
                                               "--store-prefix", "qlx:restart:" + std::to_string(serialBase)};
        std::vector<std::string> before = base, after = base;
        before.insert(before.end(), {"--relay", "11@127.0.0.3:40011"});
        after.insert(after.end(), {"--relay", row.relay});
        serialBase++;
        ASSERT_TRUE(a.Start(QLX_SERVER_PATH, before));
        ASSERT_TRUE(a.LogHas("ready")) << a.Log();
        ASSERT_NO_FATAL_FAILURE(Register());
        EXPECT_EQ(a.Stop(), 0) << a.Log();

        ASSERT_TRUE(a.Start(QLX_SERVER_PATH, after));
        ASSERT_TRUE(a.LogHas("ready")) << a.Log();
        device.ClearCaptured();
        /* The client is told of relay 11 by the registration; whoever
           listens at its address now has heard nothing from the device. */
        ClientId u = {{0x11000001u + serialBase, 7}};
        PeerMsg m;
        auto cmd = CmdResp(kDevice, u.w[0], u.w[1], 1, 16);
        SendTo(client, kRelay, kRelayPort, MSG_COMMAND, cmd);
        ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 5000)) << a.Log();
        /* The relay forwards before it acknowledges: a refusal means nothing went. */
        EXPECT_EQ(m.payload[58], row.forwarded ? 0 : 0xFF) << a.Log();
        if (row.forwarded) {
            EXPECT_TRUE(device.Expect(MSG_COMMAND, &m, 5000)) << a.Log();
        }
        EXPECT_EQ(LinesWith(a.Log(), "route taken from the store"), row.forwarded ? 1 : 0) << a.Log();
        EXPECT_EQ(a.Stop(), 0) << a.Log();
        client.ClearCaptured();
    }
    EXPECT_EQ(redis.Stop(), 0);
}
