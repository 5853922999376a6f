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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

/* CLIENT LIST of the Redis at 127.0.0.1:port, one line per connection
   (this one's too); empty when it does not answer. */
std::string RedisClientList(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    const char ask[] = "*2\r\n$6\r\nCLIENT\r\n$4\r\nLIST\r\n";
    if (connect(fd, (const sockaddr *)&sin, sizeof sin) == 0 &&
        write(fd, ask, sizeof ask - 1) == (ssize_t)(sizeof ask - 1)) {
        /* A bulk string: "$LEN\r\n", LEN bytes, "\r\n". */
        char buf[4096];
        for (int reads = 0; reads < 1000; reads++) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
            size_t head = got.find("\r\n");
            if (got[0] != '$' || head == std::string::npos) continue;
            size_t len = strtoul(got.c_str() + 1, nullptr, 10);
            if (got.size() >= head + 2 + len) {
                got = got.substr(head + 2, len);
                break;
            }
        }
    }
    close(fd);
    return got.empty() || got[0] == '$' ? "" : got;
}

/* The connections of CLIENT LIST other than the one that asked. */
int OtherConnections(const std::string &list)
{
    int n = 0;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find('\n', at);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(at, end - at);
        if (line.compare(0, 3, "id=") == 0) n++;
        at = end + 1;
    }
    return n > 0 ? n - 1 : 0;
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

/* The store hangs while a fresh client's relay list waits for it (its
   grant), and the request's time-out is a minute: commands along the
   routes the relay holds in memory are relayed all the same, by the other
   workers, while that request is still waiting and the list unanswered.
   Several clients, so that some are read by a worker other than the one
   that waits (the kernel spreads senders over the workers). */
TEST_F(StoreFailureTest, ACommandAlongARouteInMemoryIsRelayedWhileAnotherDatagramWaitsForTheStore)
{
    std::string why;
    ASSERT_TRUE(redis.Start("127.0.0.1", 16434, &why)) << why;
    setenv("QLX_SERVER_STORE_TIMEOUT_MS", "60000", 1);
    bool started = a.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011",
                                             "--store", redis.Url(), "--store-prefix", "qlx:wait:", "--workers", "4",
                                             "--log-level", "debug", "--log-rate", "0"});
    unsetenv("QLX_SERVER_STORE_TIMEOUT_MS");
    ASSERT_TRUE(started);
    ASSERT_TRUE(a.LogHas("ready")) << a.Log();
    ASSERT_NO_FATAL_FAILURE(Register());
    const int kClients = 8;
    std::unique_ptr<TestPeer> clients[kClients];
    ClientId ucids[kClients];
    for (int i = 0; i < kClients; i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        clients[i].reset(new TestPeer);
        ASSERT_TRUE(clients[i]->Open("127.0.0.5", 0, kKey));
        clients[i]->Start();
        uint32_t relay = 0;
        ASSERT_TRUE(RelayList(*clients[i], &relay, &ucids[i])) << a.Log();
        ASSERT_EQ(relay, 11u);
        ASSERT_TRUE(Commanded(*clients[i], ucids[i], 1)) << a.Log();
    }
    TestPeer fresh;
    ASSERT_TRUE(fresh.Open("127.0.0.6", 0, kKey));
    fresh.Start();

    redis.Signal(SIGSTOP);
    ASSERT_TRUE(PollUntil([&] { return redis.State() == 'T'; }));
    SendTo(fresh, kServer, kCS, MSG_APSLIST, Request(kDevice));
    /* Read and handed to its role: its grant is asked of the store next. */
    ASSERT_TRUE(a.LogHas("bytes from 127.0.0.6:" + std::to_string(fresh.Port()), 20000)) << a.Log();

    device.ClearCaptured();
    bool forwarded = false;
    uint32_t index = 100;
    for (int round = 0; round < 20 && !forwarded; round++) {
        for (int i = 0; i < kClients; i++)
            SendTo(*clients[i], kRelay, kRelayPort, MSG_COMMAND,
                   CmdResp(kDevice, ucids[i].w[0], ucids[i].w[1], index++, 16));
        PeerMsg m;
        forwarded = device.Expect(MSG_COMMAND, &m, 1000);
    }
    /* Seen as the forward arrived: the store still stopped, the relay list
       still waiting for it (neither answered nor timed out). */
    char state = redis.State();
    bool timedOut = a.Log().find("did not answer in time") != std::string::npos;
    int lists = fresh.Count(MSG_APSLIST_ACK);
    EXPECT_TRUE(forwarded) << a.Log();
    EXPECT_EQ(state, 'T');
    EXPECT_FALSE(timedOut) << a.Log();
    EXPECT_EQ(lists, 0);

    /* Once the store answers, the waiting list is answered. */
    redis.Signal(SIGCONT);
    PeerMsg m;
    EXPECT_TRUE(fresh.Expect(MSG_APSLIST_ACK, &m, 20000)) << a.Log();
    EXPECT_EQ(a.Stop(), 0) << a.Log();
    EXPECT_EQ(redis.Stop(), 0);
}

/* Each worker has a connection of its own to the store, besides the store
   thread's: a worker waiting for a reply keeps no other from asking. */
TEST_F(StoreFailureTest, EachWorkerAsksTheStoreOnAConnectionOfItsOwn)
{
    std::string why;
    ASSERT_TRUE(redis.Start("127.0.0.1", 16435, &why)) << why;
    for (int workers : {1, 3}) {
        SCOPED_TRACE("--workers " + std::to_string(workers));
        ASSERT_TRUE(a.Start(QLX_SERVER_PATH,
                            {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011", "--store",
                             redis.Url(), "--store-prefix", "qlx:conns:", "--workers", std::to_string(workers)}));
        ASSERT_TRUE(a.LogHas("ready")) << a.Log();
        std::string list;
        EXPECT_TRUE(PollUntil([&] {
            list = RedisClientList(16435);
            return OtherConnections(list) == workers + 1;
        })) << list;
        for (int w = 0; w < workers; w++)
            EXPECT_NE(list.find("name=qlx-worker-" + std::to_string(w) + " "), std::string::npos) << list;
        EXPECT_NE(list.find("name=qlx-store "), std::string::npos) << list;
        EXPECT_EQ(a.Stop(), 0) << a.Log();
        /* Its connections are gone before the next row counts. */
        EXPECT_TRUE(PollUntil([&] { return OtherConnections(RedisClientList(16435)) == 0; }));
    }
    EXPECT_EQ(redis.Stop(), 0);
}

/* A fresh client's relay list waits for the store twice (what it holds,
   then its grant): the larger answer's budget is taken once. The total
   budget holds exactly one such answer (an empty list is 104 bytes, 40
   more than its request), so taking it again in the second run would
   leave the list unanswered. */
TEST_F(StoreFailureTest, ARelayListThatWaitsForTheStoreTakesItsBudgetOnce)
{
    std::string why;
    ASSERT_TRUE(redis.Start("127.0.0.1", 16436, &why)) << why;
    ASSERT_TRUE(a.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--store", redis.Url(),
                                          "--store-prefix", "qlx:budget:", "--amp-total", "40"}));
    ASSERT_TRUE(a.LogHas("ready")) << a.Log();
    PeerMsg m;
    SendTo(client, kServer, kCS, MSG_APSLIST, Request(kDevice + 1));
    ASSERT_TRUE(client.Expect(MSG_APSLIST_ACK, &m, 5000)) << a.Log();
    EXPECT_TRUE(Be32(m.payload + 40) != 0 || Be32(m.payload + 44) != 0) << "no UCID granted";
    EXPECT_EQ(a.Stop(), 0) << a.Log();
    EXPECT_EQ(redis.Stop(), 0);
}
