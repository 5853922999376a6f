/* What the devices cost a Redis store, counted by qlx-server itself
   (qlx_store_operations_total{for="devices"}: round trips, a pipelined
   batch counting once). One qlx-server is configured server and relay 11,
   with a Redis of the test's own; each device is a test peer of its own
   address. Keep-alive periods pass on the server's test clock
   (QLX_SERVER_TEST_CLOCK_FILE), moved ahead by the test instead of waited
   for; Redis keeps its own time, in which the test lasts seconds, far less
   than a registration's life. */
#include "metrics_fetch.h"
#include "netns.h"
#include "poll_until.h"
#include "redis_child.h"
#include "server_wire.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

using namespace srvwire;

namespace {

const char kKey[] = "StoreCallsKey_16";
const uint16_t kCS = 32700;
const uint16_t kRelayPort = 40011;
const uint16_t kMetricsPort = 19491;
const uint32_t kFirstDevice = 515000;
/* Devices that keep alive side by side, each from an address of its own. */
const int kDevices = 10;
/* The library's keep-alive period, and the server's --expire (its default). */
const uint64_t kKeepAliveMs = 35000;
const uint64_t kExpireMs = 120000;
/* What a registration (Hello, GPSList, probe, report, keep-alive) may cost
   the store: the report (one script writes the registration and its entry
   in the count index) and the relay's look at it on the first keep-alive
   (one script refreshes it, reads it, and keeps the route). */
const double kCallsPerRegistration = 2;
/* What a registered device may cost the store per keep-alive period. */
const double kCallsPerPeriod = 0.2;

const char *const kDevicesOps = "qlx_store_operations_total{for=\"devices\"}";

class StoreCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
#if !QLX_SERVER_HAVE_MICROHTTPD
        GTEST_SKIP() << "this build's qlx-server has no metrics endpoint (libmicrohttpd was not found for its target)";
#endif
        if (RedisChild::Program().empty())
            GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
        char tmpl[] = "/tmp/qlx-clock-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        clockFile = tmpl;
        ASSERT_EQ(setenv("QLX_SERVER_TEST_CLOCK_FILE", clockFile.c_str(), 1), 0);
        for (int i = 0; i < kDevices; i++) {
            devices.emplace_back(new TestPeer);
            std::string addr = "127.0.0." + std::to_string(10 + i);
            ASSERT_TRUE(devices.back()->Open(addr.c_str(), 0, kKey));
            devices.back()->Start();
        }
        std::string why;
        ASSERT_TRUE(redis.Start("127.0.0.1", 16441, &why)) << why;
        ASSERT_TRUE(
            server.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011",
                                           "--store", redis.Url(), "--store-prefix", "qlx:calls:", "--metrics",
                                           "127.0.0.1:" + std::to_string(kMetricsPort)}));
        ASSERT_TRUE(server.LogHas("ready")) << server.Log();
    }
    void TearDown() override
    {
        if (server.Running()) {
            EXPECT_EQ(server.Stop(), 0) << server.Log();
        }
        redis.Stop();
        unsetenv("QLX_SERVER_TEST_CLOCK_FILE");
        if (!clockFile.empty()) unlink(clockFile.c_str());
    }

    /* The server's clock moved ahead by ms more, and seen by the server. */
    void Shift(uint64_t ms)
    {
        shiftMs += ms;
        std::string tmp = clockFile + ".new";
        FILE *f = fopen(tmp.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%llu\n", (unsigned long long)shiftMs);
        ASSERT_EQ(fclose(f), 0);
        ASSERT_EQ(rename(tmp.c_str(), clockFile.c_str()), 0);
        ASSERT_TRUE(server.LogHas("test clock ahead by " + std::to_string(shiftMs) + " ms", 20000)) << server.Log();
    }

    /* Device i's keep-alive (or probe) at the relay, answered as a
       registered device's is. */
    bool Alive(int i, uint8_t probe = 0)
    {
        PeerMsg m;
        SendTo(*devices[i], kRelay, kRelayPort, MSG_ALIVE, Request(kFirstDevice + i, probe));
        return devices[i]->Expect(MSG_ALIV_ACK, &m, 5000);
    }
    /* Device i registers as the library does: greeting, server list, probe,
       report of relay 11, keep-alive. */
    void Register(int i)
    {
        TestPeer &d = *devices[i];
        PeerMsg m;
        d.Send(kServer, kCS, MSG_HELLO, nullptr, 0);
        ASSERT_TRUE(d.Expect(MSG_HELLO_ACK, &m, 5000)) << server.Log();
        SendTo(d, kServer, kCS, MSG_GPSLIST, Request(kFirstDevice + i));
        ASSERT_TRUE(d.Expect(MSG_GPSLIST_ACK, &m, 5000)) << server.Log();
        ASSERT_TRUE(Alive(i, 1)) << server.Log();
        SendTo(d, kServer, kCS, MSG_APSUPDATE, Update(kFirstDevice + i, 11, QLX_NO_SERVER_ID, 0));
        ASSERT_TRUE(d.Expect(MSG_APSUPDATE_ACK, &m, 5000)) << server.Log();
        ASSERT_EQ(m.payload[20], 0);
        ASSERT_TRUE(Alive(i)) << server.Log();
    }
    void RegisterAll()
    {
        for (int i = 0; i < kDevices; i++) {
            SCOPED_TRACE("device " + std::to_string(i));
            ASSERT_NO_FATAL_FAILURE(Register(i));
        }
    }
    double DeviceOps()
    {
        std::string body = Body(HttpGet(kMetricsPort, "/metrics"));
        double v = Sample(body, kDevicesOps);
        EXPECT_GE(v, 0) << body;
        return v;
    }
    int AskedToReport()
    {
        int n = 0;
        for (auto &d : devices) n += d->Count(MSG_ALIV_ACK_DO);
        return n;
    }

    const st_IPa kServer = PeerIP("127.0.0.1");
    const st_IPa kRelay = PeerIP("127.0.0.3");
    std::vector<std::unique_ptr<TestPeer>> devices;
    RedisChild redis;
    ChildProcess server;
    std::string clockFile;
    uint64_t shiftMs = 0;
};

} // namespace

/* A registration costs the store what its consistency needs and no more:
   the probe is answered without a look, and the relay's look at the first
   keep-alive also proves the route (no second read). */
TEST_F(StoreCallsTest, ARegistrationCostsTheReportAndOneLook)
{
    double before = DeviceOps();
    ASSERT_NO_FATAL_FAILURE(RegisterAll());
    double calls = DeviceOps() - before;
    printf("store calls per registration: %.2f\n", calls / kDevices);
    EXPECT_GE(calls, kDevices) << "every report is stored: " << server.Log();
    EXPECT_LE(calls, kCallsPerRegistration * kDevices) << server.Log();
}

/* A client's relay list, with the grant of its UCID, costs the store two
   round trips: the read of the device's registration, and the grant (one
   script), which may only follow once the answer is known to fit the
   client's budget; the budget itself is decided without the store. */
TEST_F(StoreCallsTest, ARelayListCostsARegistrationReadAndAGrant)
{
    ASSERT_NO_FATAL_FAILURE(Register(0));
    TestPeer client;
    ASSERT_TRUE(client.Open("127.0.0.5", 0, kKey));
    client.Start();
    const char *const kClientsOps = "qlx_store_operations_total{for=\"clients\"}";
    for (const char *row : {"the first, which grants", "the next, with the grant not yet used"}) {
        SCOPED_TRACE(row);
        std::string body = Body(HttpGet(kMetricsPort, "/metrics"));
        double before = Sample(body, kDevicesOps) + Sample(body, kClientsOps);
        PeerMsg m;
        client.ClearCaptured();
        SendTo(client, kServer, kCS, MSG_APSLIST, Request(kFirstDevice));
        ASSERT_TRUE(client.Expect(MSG_APSLIST_ACK, &m, 5000)) << server.Log();
        EXPECT_EQ(Be32(m.payload + 64 + 16), 11u) << "the relay of the registration";
        EXPECT_NE(Be32(m.payload + 40) | Be32(m.payload + 44), 0u) << "a UCID";
        body = Body(HttpGet(kMetricsPort, "/metrics"));
        double calls = Sample(body, kDevicesOps) + Sample(body, kClientsOps) - before;
        printf("store calls for a relay list (%s): %.0f\n", row, calls);
        EXPECT_LE(calls, 2) << body;
    }
}

/* Registered devices keep alive every 35 s, each at its own moment, for
   eight periods (more than two lives of a registration): every keep-alive
   is answered as a registered device's without a store call, and the
   registrations are kept alive by the relay's sweeps, all devices of one
   sweep in one round trip. Then, with the devices still heard, the clock
   passes more than three eighths of --expire, the longest a registration
   in hand waits for its refresh: the store is called again, with no
   keep-alive to cause it. */
TEST_F(StoreCallsTest, ARegisteredDeviceCostsAFifthOfACallPerKeepAlivePeriod)
{
    ASSERT_NO_FATAL_FAILURE(RegisterAll());
    const int kPeriods = 8;
    double before = DeviceOps();
#if QLX_SERVER_HAVE_REDIS
    long long zaddsBefore = RedisCallsOf(16441, "zadd");
#endif
    for (int step = 0; step < kPeriods * kDevices; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_NO_FATAL_FAILURE(Shift(kKeepAliveMs / kDevices));
        ASSERT_TRUE(Alive(step % kDevices)) << server.Log();
    }
    double calls = DeviceOps() - before;
    printf("store calls per device and keep-alive period: %.3f\n", calls / (kDevices * kPeriods));
    EXPECT_LE(calls / (kDevices * kPeriods), kCallsPerPeriod) << calls << " calls\n" << server.Log();
    EXPECT_EQ(AskedToReport(), 0) << server.Log();
#if QLX_SERVER_HAVE_REDIS
    /* A registration's place in the count lives --expire: the sweeps, a
       quarter of it apart, keep it every other one. */
    long long zadds = RedisCallsOf(16441, "zadd") - zaddsBefore;
    EXPECT_LE(zadds, kDevices * (long long)(kPeriods * kKeepAliveMs / (kExpireMs / 2) + 1));
    EXPECT_GE(zadds, kDevices) << "the count was kept";
#endif

    double settled = DeviceOps();
    const uint64_t kLongestWaitMs = kExpireMs * 3 / 8;
    for (uint64_t passed = 0; passed <= kLongestWaitMs; passed += kKeepAliveMs / 2) {
        ASSERT_NO_FATAL_FAILURE(Shift(kKeepAliveMs / 2));
        for (int i = 0; i < kDevices; i++) ASSERT_TRUE(Alive(i)) << server.Log();
    }
    EXPECT_TRUE(PollUntil([&] { return DeviceOps() > settled; })) << server.Log();
    EXPECT_EQ(AskedToReport(), 0) << server.Log();
}
