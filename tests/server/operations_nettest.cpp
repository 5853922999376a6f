/* What an operator sees of qlx-server: the metrics endpoint (fetched over
   HTTP and checked with promtool), time-stamped log lines, and the
   configuration file as an alternative to the flags. */
#include "metrics_fetch.h"
#include "redis_child.h"
#include "netns.h"
#include "server_wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

using namespace srvwire;

namespace {

// The server's --key and the test peer's key in each test. The wrong-key datagram below is sealed
// with another key of the same 16 characters in length, so only the content differs.
const char kKey[] = "OperateKey_00016";
// No command line or configuration in these tests gives this port, so it has to match the one the
// server takes by itself for --server 127.0.0.1.
const uint16_t kCS = 32700;
const uint16_t kMetricsPort = 19477;

// The first of the two paths that is executable, or empty, which the caller turns into a skip of
// the lint.
std::string Promtool()
{
    for (const char *p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

// mkstemp writes the chosen name over the X's, so path is a writable array and is returned only
// after the call. Empty on failure. The caller has to remove the file, here by adding it to files.
std::string TempFile(const std::string &content)
{
    char path[] = "/tmp/qlx-ops-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    if (write(fd, content.data(), content.size()) != (ssize_t)content.size()) {
        close(fd);
        return "";
    }
    close(fd);
    return path;
}

class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        ASSERT_TRUE(peer.Open("127.0.0.2", 0, kKey));
        peer.Start();
    }
    // Runs after a failed ASSERT as well, so a server left running by any test is stopped here and
    // has to exit with 0. One that was never started, or that the test stopped itself, is passed
    // over. The files go last, when the server can no longer read them.
    void TearDown() override
    {
        if (server.Running()) {
            EXPECT_EQ(server.Stop(), 0) << server.Log();
        }
        for (const std::string &f : files) unlink(f.c_str());
    }
    ChildProcess server;
    TestPeer peer;
    // Paths to unlink in TearDown. Tests add a path right after making the file, before an ASSERT
    // can leave the test.
    std::vector<std::string> files;
};

} // namespace

// Sends a known set of datagrams, one after the other, and then compares the exported counters
// with exact numbers. A datagram added to or taken from the sequence changes the rows further
// down.
TEST_F(OperationsTest, MetricsCountWhatHappenedAndPassPromtool)
{
#if !QLX_SERVER_HAVE_MICROHTTPD
    GTEST_SKIP() << "this build's qlx-server has no metrics endpoint (libmicrohttpd was not found for its target); "
                    "OperationsCommandLine checks that it refuses --metrics";
#endif
    ASSERT_TRUE(server.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011",
                                               "--metrics", "127.0.0.1:" + std::to_string(kMetricsPort)}));
    ASSERT_TRUE(server.LogHas("ready")) << server.Log();
    /* Log lines start with a UTC time stamp. */
    EXPECT_TRUE(
        std::regex_search(server.Log(), std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ready$",
                                                   std::regex::multiline)))
        << server.Log();
    const st_IPa cs = PeerIP("127.0.0.1"), relay = PeerIP("127.0.0.3");
    PeerMsg m;
    SendTo(peer, cs, kCS, MSG_HELLO, {});
    ASSERT_TRUE(peer.Expect(MSG_HELLO_ACK, &m, 3000));
    SendTo(peer, relay, 40011, MSG_ALIVE, Request(1, 1));
    ASSERT_TRUE(peer.Expect(MSG_ALIV_ACK, &m, 3000));
    SendTo(peer, cs, kCS, MSG_APSUPDATE, Update(1, 11, QLX_NO_SERVER_ID, 0));
    ASSERT_TRUE(peer.Expect(MSG_APSUPDATE_ACK, &m, 3000));
    // The refusal is still acknowledged on the wire, but it has to be counted under outcome
    // "refused", not "answered".
    SendTo(peer, relay, 40011, MSG_COMMAND, CmdResp(2, 0x11000001u, 5, 1, 4)); /* an unknown device */
    ASSERT_TRUE(peer.Expect(MSG_COMMAND_ACKP, &m, 3000));
    // No reply is awaited for this one or the next; the closing Hello is what shows that both were
    // taken in.
    peer.Send(cs, kCS, MSG_HELLO, nullptr, 0, "AnotherKey_00016");
    // Five bytes go out: the initializer fills three and the language sets the other two to zero.
    const uint8_t junk[5] = {1, 2, 3}; /* shorter than a header */
    peer.SendRaw(cs, kCS, junk, sizeof junk);
    /* A Hello after the rest: once it is answered, everything before it on
       that socket was counted. */
    SendTo(peer, cs, kCS, MSG_HELLO, {});
    ASSERT_TRUE(peer.Expect(MSG_HELLO_ACK, &m, 3000));

    std::string body;
    /* The route gauge is refreshed once a second (polled for up to 20 s). */
    for (int i = 0; i < 200; i++) {
        // body keeps the last fetch, and the rows below are read from that same text. If the gauge
        // never reaches 1, the loop just ends and the gauge's own row reports the failure.
        body = Body(HttpGet(kMetricsPort, "/metrics"));
        if (Sample(body, "qlx_routes{kind=\"device\"}") == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The seven received are two Hellos under the right key, one ALIVE, one APSUPDATE, one
    // COMMAND, the Hello under the other key and the five junk bytes. The wrong-key Hello appears
    // in the wrong_key series and not among the answered ones, so "hello" stands at 2 and not 3.
    struct {
        const char *series;
        double value;
    } rows[] = {
        {"qlx_datagrams_total{type=\"hello\",outcome=\"answered\"}", 2},
        {"qlx_datagrams_total{type=\"alive\",outcome=\"answered\"}", 1},
        {"qlx_datagrams_total{type=\"apsupdate\",outcome=\"answered\"}", 1},
        {"qlx_datagrams_total{type=\"command\",outcome=\"refused\"}", 1},
        {"qlx_datagrams_total{type=\"undecoded\",outcome=\"bad\"}", 1},
        {"qlx_wrong_key_total", 1},
        {"qlx_drops_total{reason=\"wrong_key\"}", 1},
        {"qlx_received_total", 7},
        {"qlx_registrations_total", 1},
        {"qlx_registrations", 1},
        {"qlx_routes{kind=\"device\"}", 1},
        {"qlx_route_changes_total", 1},
        {"qlx_refusals_total{table=\"devices\"}", 0},
        {"qlx_relays", 1},
        {"qlx_store_up", 1},
        {"qlx_store_timeouts_total", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.series);
        // Sample gives -1 for a series that is absent, so the rows expecting 0 also prove that the
        // series is exported. The counts are small whole numbers, which a double holds exactly, so
        // plain equality will do.
        EXPECT_EQ(Sample(body, row.series), row.value) << body;
    }
    // The spaces around the number tie the match to the status line, whichever HTTP version the
    // server answers with.
    EXPECT_NE(HttpGet(kMetricsPort, "/other").find(" 404 "), std::string::npos);
    std::string health = HttpGet(kMetricsPort, "/healthz");
    EXPECT_NE(health.find(" 200 "), std::string::npos) << health;
    EXPECT_EQ(Body(health), "ok\n");

    std::string tool = Promtool();
    // Skipping this late drops the lint only: a check that failed above still makes the test fail.
    if (tool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the text was not linted";
    std::string file = TempFile(body);
    files.push_back(file);
    ChildProcess check;
    // The shell is there for the "<": promtool check metrics reads the exposition from its
    // standard input.
    ASSERT_TRUE(check.Start("/bin/sh", {"-c", tool + " check metrics < " + file}));
    EXPECT_EQ(check.Wait(20000), 0) << check.Log() << body;
}

/* A Redis that hangs (stopped, its connection open): each request waits out
   the store's time-out, which is said in the log, counted, and shown by the
   health endpoint and the gauge until the store answers again. */
TEST_F(OperationsTest, AStoreThatHangsIsLoggedCountedAndShownUnhealthy)
{
#if !QLX_SERVER_HAVE_MICROHTTPD
    GTEST_SKIP() << "this build's qlx-server has no metrics endpoint (libmicrohttpd was not found for its target)";
#endif
    if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
    RedisChild redis;
    std::string why;
    if (!redis.Start("127.0.0.1", 16399, &why)) {
        // A missing redis-server is a reason to skip; one that is installed but does not come up
        // is a failure.
        if (RedisChild::Program().empty()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    ASSERT_TRUE(server.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011",
                                               "--store", redis.Url(), "--metrics",
                                               "127.0.0.1:" + std::to_string(kMetricsPort)}));
    ASSERT_TRUE(server.LogHas("ready")) << server.Log();
    const st_IPa cs = PeerIP("127.0.0.1");
    PeerMsg m;
    // One registration and whether its acknowledgement came within 5 s. Callers pass a new serial
    // each time.
    auto report = [&](uint32_t serial) {
        SendTo(peer, cs, kCS, MSG_APSUPDATE, Update(serial, 11, QLX_NO_SERVER_ID, 0));
        return peer.Expect(MSG_APSUPDATE_ACK, &m, 5000);
    };
    // HttpGet answers empty when it cannot connect, so an endpoint that is gone counts as
    // unhealthy too.
    auto healthy = [&]() { return HttpGet(kMetricsPort, "/healthz").find(" 200 ") != std::string::npos; };
    ASSERT_TRUE(report(1));
    EXPECT_TRUE(healthy());

    // A stopped process keeps its sockets open, so the server sees no closed connection and only
    // its own time-out can end the wait. The report that follows serves to make the server ask the
    // store; whether it is acknowledged is left open.
    redis.Signal(SIGSTOP);
    (void)report(2);
    EXPECT_TRUE(server.LogHas("store: redis at 127.0.0.1:16399 did not answer in time")) << server.Log();
    std::string unhealthy = HttpGet(kMetricsPort, "/healthz");
    EXPECT_NE(unhealthy.find(" 503 "), std::string::npos) << unhealthy;
    EXPECT_EQ(Body(unhealthy), "store unreachable\n");
    std::string body = Body(HttpGet(kMetricsPort, "/metrics"));
    EXPECT_EQ(Sample(body, "qlx_store_up"), 0) << body;
    // At least 1, not exactly 1, because the test does not fix how often the store is asked while
    // it hangs.
    EXPECT_GE(Sample(body, "qlx_store_timeouts_total"), 1) << body;

    redis.Signal(SIGCONT);
    /* The next requests connect again; bounded. */
    bool back = false;
    // Serials go on from 3, after the 1 and 2 used above. The health endpoint is asked only once a
    // report was acknowledged, and one round with both ends the loop.
    for (uint32_t i = 0; i < 50 && !back; i++) back = report(3 + i) && healthy();
    EXPECT_TRUE(back) << server.Log();
    EXPECT_EQ(redis.Stop(), 0);
}

/* A Redis that asks for a password, or listens on a unix socket: the server
   logs in, keeps its registrations there, and never shows the password. */
TEST_F(OperationsTest, ARedisBehindAPasswordOrOnAUnixSocketIsUsed)
{
    if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
    if (RedisChild::Program().empty()) GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    const std::string pw = "Pw-of-this-test-7", sock = "/tmp/qlx-ops-redis-" + std::to_string(getpid()) + ".sock";
    // The store URLs carry their ports as text while the loop counts up from 16401, so the order
    // of the rows matters: the third row has to name 16403. The unix socket row gets 16404 for its
    // TCP side, but the server reaches it by the socket path.
    struct {
        const char *name;
        std::vector<std::string> redisArgs;
        std::string store;
        bool works;
    } rows[] = {
        {"password", {"--requirepass", pw}, "redis://:" + pw + "@127.0.0.1:16401", true},
        {"user and password", {"--user", "qlx", "on", ">" + pw, "~*", "+@all"}, "redis://qlx:" + pw + "@127.0.0.1:16402", true},
        {"wrong password", {"--requirepass", pw}, "redis://:not-" + pw + "@127.0.0.1:16403", false},
        {"unix socket", {"--unixsocket", sock, "--unixsocketperm", "700"}, "unix://" + sock, true},
    };
    int port = 16401;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        RedisChild redis;
        std::string why;
        ASSERT_TRUE(redis.Start("127.0.0.1", port++, &why, {}, row.redisArgs)) << why;
        // A server for each row, apart from the fixture's, since every row needs another --store.
        ChildProcess srv;
        ASSERT_TRUE(srv.Start(QLX_SERVER_PATH,
                              {"--key", kKey, "--server", "127.0.0.1", "--relay", "11@127.0.0.3:40011", "--store", row.store}));
        if (!row.works) {
            // A refused login ends the start with 1, so this row waits for the exit and not for
            // "ready".
            EXPECT_EQ(srv.Wait(10000), 1);
            EXPECT_NE(srv.Log().find("login refused"), std::string::npos) << srv.Log();
        } else {
            ASSERT_TRUE(srv.LogHas("ready")) << srv.Log();
            PeerMsg m;
            SendTo(peer, PeerIP("127.0.0.1"), kCS, MSG_APSUPDATE, Update(1, 11, QLX_NO_SERVER_ID, 0));
            ASSERT_TRUE(peer.Expect(MSG_APSUPDATE_ACK, &m, 5000));
            // The acknowledgement alone is not enough: this byte of its payload has to be 0 as
            // well.
            EXPECT_EQ((int8_t)m.payload[24], 0) << srv.Log();
            EXPECT_EQ(srv.Stop(), 0);
        }
        // Read after the server has exited in either case, so the log is complete. The wrong
        // password is "not-" followed by pw, so this search would find that one too.
        EXPECT_EQ(srv.Log().find(pw), std::string::npos) << "the log shows the password: " << srv.Log();
        EXPECT_EQ(redis.Stop(), 0);
    }
    // Does no harm if Redis has already removed its socket.
    unlink(sock.c_str());
}

TEST_F(OperationsTest, AConfigurationFileTakesTheOptionsOfTheCommandLine)
{
    // The text goes through the forms a file may use: a comment on its own line and one after a
    // value, an empty line, an option given twice, and a name written with its leading dashes.
    std::string conf = TempFile("# the network of this test\n"
                                "key " +
                                std::string(kKey) +
                                "\n"
                                "server 127.0.0.1   # configured server\n"
                                "\n"
                                "relay 11@127.0.0.3:40011\n"
                                "relay 12@127.0.0.3:40012\n"
                                "--list-max 1\n");
    files.push_back(conf);
    // The level comes from a flag next to the file, so both sources are used in one start. Debug
    // is needed for the "server list" line looked for below.
    ASSERT_TRUE(server.Start(QLX_SERVER_PATH, {"--config", conf, "--log-level", "debug"}));
    ASSERT_TRUE(server.LogHas("ready")) << server.Log();
    PeerMsg m;
    SendTo(peer, PeerIP("127.0.0.1"), kCS, MSG_GPSLIST, Request(1));
    ASSERT_TRUE(peer.Expect(MSG_GPSLIST_ACK, &m, 3000));
    // Two relays are configured and list-max is 1, so a count of 1 shows that both the relay lines
    // and the limit were read.
    EXPECT_EQ(Be16(m.payload + 22), 1);
    EXPECT_TRUE(server.LogHas("server list (1 relays)")) << server.Log();
}

/* SIGHUP reads the configuration again: what a running server can change
   takes effect, what it cannot is named, a file that does not parse leaves
   the running configuration, and the server goes on in every case. */
TEST_F(OperationsTest, AHangupReadsTheConfigurationAgain)
{
    // Ends with a newline, so each step can append whole option lines to it.
    const std::string base = "key " + std::string(kKey) + "\nserver 127.0.0.1\nrelay 11@127.0.0.3:40011\n";
    std::string conf = TempFile(base + "log-level info\n");
    files.push_back(conf);
    ASSERT_TRUE(server.Start(QLX_SERVER_PATH, {"--config", conf}));
    ASSERT_TRUE(server.LogHas("ready")) << server.Log();
    const st_IPa cs = PeerIP("127.0.0.1");
    PeerMsg m;
    // Writes over the same path the server was started with. The stream closes when the lambda
    // returns, so the text is in the file before SIGHUP is sent.
    auto rewrite = [&](const std::string &text) {
        std::ofstream f(conf, std::ios::trunc);
        f << text;
    };
    /* A server list is logged at debug level only. */
    SendTo(peer, cs, kCS, MSG_GPSLIST, Request(1));
    ASSERT_TRUE(peer.Expect(MSG_GPSLIST_ACK, &m, 3000));
    // The baseline for the steps: at level info the line stays out, so its later appearance is due
    // to the reload. The wait is short because nothing is expected.
    EXPECT_FALSE(server.LogHas("server list (1 relays)", 200)) << server.Log();

    // The steps build on each other. The first turns debug on, the bad file must leave it on, and
    // the third asks for it again beside an option that cannot change, so the list is logged in
    // all three.
    struct {
        const char *name;
        std::string text;
        const char *said;
    } steps[] = {
        {"a changeable option", base + "log-level debug\n", "configuration reloaded\n"},
        {"a bad file", base + "log-level loud\n",
         "configuration not reloaded, the running one stays: qlx-server: --log-level is quiet, info or debug"},
        {"an option fixed at start", base + "log-level debug\nstore-prefix other:\n",
         "changed, but only at the next start: store-prefix"},
    };
    // How many list lines the log held after the step before. LogHas is also satisfied by an old
    // line, so from the second step on only a growing count proves that the level is still debug.
    size_t lines = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        rewrite(step.text);
        server.Signal(SIGHUP);
        ASSERT_TRUE(server.LogHas(step.said)) << server.Log();
        // Hangup ends a process that does not handle it, so this also shows that the signal was
        // taken.
        ASSERT_TRUE(server.Running());
        /* The server still answers, at the level in force. */
        SendTo(peer, cs, kCS, MSG_GPSLIST, Request(1));
        ASSERT_TRUE(peer.Expect(MSG_GPSLIST_ACK, &m, 3000));
        EXPECT_TRUE(server.LogHas("server list (1 relays)")) << server.Log();
        size_t now = (size_t)LinesWith(server.Log(), "server list (1 relays)");
        EXPECT_GT(now, lines) << "the debug level did not stay: " << server.Log();
        lines = now;
    }
}

/* Under systemd (Type=notify) the server says when it is ready, reloading
   and stopping, on the socket named by NOTIFY_SOCKET. */
TEST_F(OperationsTest, ReadinessReloadAndStopAreNotified)
{
#if !QLX_SERVER_HAVE_SYSTEMD
    GTEST_SKIP() << "this build's qlx-server has no readiness notification (libsystemd was not found)";
#endif
    std::string path = "/tmp/qlx-notify-" + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    // bind fails on a path that exists, so a leftover of the same name has to go first.
    unlink(path.c_str());
    ASSERT_EQ(bind(fd, (const sockaddr *)&sun, sizeof sun), 0);
    // Each datagram is one notification, waited for up to 10 s. The two texts in parentheses match
    // no expected message, and show in the failure what went wrong.
    auto next = [&]() -> std::string {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return "(nothing)";
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, (size_t)n) : "(error)";
    };
    /* Started with the signals it handles blocked, as some supervisors
       leave them: the server must still hear the reload and the stop. */
    sigset_t handled, was;
    sigemptyset(&handled);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGTERM);
    // A blocked mask is inherited through fork and exec, so the server begins with both signals
    // blocked. The old mask is kept in was and put back once the child is started.
    pthread_sigmask(SIG_BLOCK, &handled, &was);
    // Set only around the start: the child inherits it, and children started later by this process
    // must not.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    bool started = server.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1"});
    unsetenv("NOTIFY_SOCKET");
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    // Checked only after the environment and the mask are restored, since a failed ASSERT leaves
    // the test at once.
    ASSERT_TRUE(started);
    EXPECT_EQ(next(), "READY=1");
    server.Signal(SIGHUP);
    EXPECT_EQ(next(), "RELOADING=1") << server.Log();
    EXPECT_EQ(next(), "READY=1") << server.Log();
    EXPECT_EQ(server.Stop(), 0);
    // The server has already exited here; the message waited in the socket's queue, which outlives
    // its sender.
    EXPECT_EQ(next(), "STOPPING=1") << server.Log();
    close(fd);
    unlink(path.c_str());
}

/* A store that cannot be had ends the start with 1 (the options were good:
   the parser's refusals are tested by config_test). */
TEST(OperationsCommandLine, AStoreThatCannotBeReachedEndsTheStart)
{
    QLX_REQUIRE_NETNS();
    ChildProcess p;
    // Nothing in this test listens on port 1, so the connection cannot be made.
    ASSERT_TRUE(p.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--store", "redis://127.0.0.1:1"}));
    EXPECT_EQ(p.Wait(10000), 1);
#if QLX_SERVER_HAVE_REDIS
    EXPECT_NE(p.Log().find("cannot reach redis at 127.0.0.1:1"), std::string::npos) << p.Log();
#else
    /* A server without the Redis store says so instead of serving from
       memory what was meant to be shared. */
    EXPECT_NE(p.Log().find("this qlx-server was built without hiredis"), std::string::npos) << p.Log();
#endif
#if !QLX_SERVER_HAVE_MICROHTTPD
    // The port does not matter here: a server without the endpoint has to refuse the option itself
    // and exit with 1.
    ChildProcess m;
    ASSERT_TRUE(m.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--metrics", "127.0.0.1:1"}));
    EXPECT_EQ(m.Wait(10000), 1);
    EXPECT_NE(m.Log().find("built without libmicrohttpd, cannot serve metrics"), std::string::npos) << m.Log();
#endif
}
