/* End to end: this process is a device of the real library, qlx-server
   plays its three configured servers and the relays, and a client in a
   process of its own, with its own library instance (the example client
   qlx-send, or a forked copy of this process), sends it commands through
   the relays. The device's registration is read from the library's
   globals; engine time is moved by shifting the clock base rather than
   waited for. */
#include "child.h"
#include "netns.h"
#include "peer.h"
#include "retry.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kKey[] = "E2eNetworkKey_01";
const char kDID[] = "QLX-424242-END";
const char *const kRelayArg[3] = {"1@127.0.0.1:40001", "2@127.0.0.2:40002", "3@127.0.0.3:40003"};

/* The relays as the configured servers list them, in their order. */
struct RelayRow {
    uint32_t id;
    uint8_t last; /* 127.0.0.last */
    uint16_t port;
};
const RelayRow kRelays[3] = {{1, 1, 40001}, {2, 2, 40002}, {3, 3, 40003}};

bool EntryIs(const st_ServerEntry &e, const RelayRow &r)
{
    static const uint8_t zero[12] = {0};
    return memcmp(e.Addr.b, zero, 12) == 0 && e.Addr.b[12] == 127 && e.Addr.b[13] == 0 && e.Addr.b[14] == 0 &&
           e.Addr.b[15] == r.last && e.ServerID == r.id && e.Port == r.port;
}
/* The relay row an entry names, or -1. */
int RowOf(const st_ServerEntry &e)
{
    for (int i = 0; i < 3; i++) {
        if (EntryIs(e, kRelays[i])) return i;
    }
    return -1;
}

template <class F> bool WaitUntil(F cond, int ms)
{
    for (int i = 0; i <= ms / 10; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
/* Bounded wait for a condition on the library's globals, read under its
   lock. */
template <class F> bool WaitLocked(F cond, int ms)
{
    return WaitUntil(
        [&] {
            QLX_Lock();
            bool ok = cond();
            QLX_Unlock();
            return ok;
        },
        ms);
}

/* Engine time moved forward by n seconds, under the lock that guards the
   clock readings of the engine. */
void AdvanceEngine(uint32_t n)
{
    QLX_Lock();
    /* The clock is read without the lock too (by waiting calls): the shift
       is one atomic step, and the base is taken first so that a later
       first reading cannot overwrite it. */
    (void)_QLX_GetTimeCount();
    __atomic_fetch_sub(&g__QLX_TimeSec_0, (int64_t)n, __ATOMIC_RELAXED);
    QLX_Unlock();
}

/* Lines of a log that hold every one of the texts. */
int CountLines(const std::string &log, const std::vector<std::string> &texts)
{
    std::istringstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        bool all = true;
        for (const std::string &t : texts) all = all && line.find(t) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}
bool WaitLines(const ChildProcess &p, const std::vector<std::string> &texts, int atLeast = 1, int ms = 5000)
{
    for (int i = 0; i <= ms / 10; i++) {
        if (CountLines(p.Log(), texts) >= atLeast) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/* The device application: waits for a command, answers it with "re:" and
   the command, closes the client handle. A client whose RecvFrom is not
   waiting yet answers "not receiving" (-24): the answer is sent again,
   within its own bound. Recv waits in short slices so that the loop sees
   its stop flag, and so that a shift of engine time only ends a slice. */
class DeviceApp {
public:
    explicit DeviceApp(uint32_t sendBackLimitMs) : limitMs_(sendBackLimitMs) {}
    ~DeviceApp() { Stop(); }

    void Start()
    {
        thread_ = std::thread([this] { Loop(); });
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    struct Exchange {
        std::string command;
        int32_t sendBack; /* last result of SendBack */
        int tries;        /* SendBack calls */
    };
    std::vector<Exchange> Exchanges()
    {
        std::lock_guard<std::mutex> g(mu_);
        return done_;
    }
    /* Recv results other than a handle or the end of a slice. */
    std::vector<int32_t> RecvFailures()
    {
        std::lock_guard<std::mutex> g(mu_);
        return recvFailures_;
    }
    /* For failure messages. */
    std::string Describe()
    {
        std::lock_guard<std::mutex> g(mu_);
        std::string s = "device side:\n";
        for (const Exchange &x : done_)
            s += "  \"" + x.command + "\": SendBack " + std::to_string(x.sendBack) + " after " +
                 std::to_string(x.tries) + " tries\n";
        for (int32_t rc : recvFailures_) s += "  Recv " + std::to_string(rc) + "\n";
        return s;
    }

private:
    void Loop()
    {
        while (!stop_) {
            uint8_t buf[1400];
            uint16_t size = sizeof buf;
            int32_t h = QLX_ZEPA_Recv(buf, &size, 500, 0);
            if (h < 0) {
                if (h != QLX_ERR_TIMEOUT) {
                    std::lock_guard<std::mutex> g(mu_);
                    recvFailures_.push_back(h);
                }
                continue;
            }
            Exchange x;
            x.command.assign((const char *)buf, size);
            std::string reply = "re:" + x.command;
            x.sendBack = RetryPaced(
                [&] {
                    return stop_ ? QLX_ERR_TIMEOUT
                                 : QLX_ZEPA_SendBack(h, reply.data(), (uint16_t)reply.size(), limitMs_);
                },
                QLX_ERR_CLIENT_NOT_RECEIVING, std::chrono::steady_clock::now() + std::chrono::seconds(30), &x.tries);
            QLX_ZEPA_CloseHandle(h);
            std::lock_guard<std::mutex> g(mu_);
            done_.push_back(x);
        }
    }

    uint32_t limitMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Exchange> done_;
    std::vector<int32_t> recvFailures_;
};

/* A client with a library instance of its own: a process forked before
   this process initialises the library (the copy then holds no library
   state). It initialises as a client and, once told to, runs one exchange
   per message through the relays only: SendTo, tried again while the
   device answers that it is not receiving (-23), then RecvFrom; it reports
   each on a socket pair as "<SendTo result> <tries> <RecvFrom result> <data>". It
   stays initialised, answering repeats of the responses, until told to
   finish. Every wait of the child is bounded. */
class ForkedClient {
public:
    ~ForkedClient()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    /* One stream socket pair carries the signals and the reports: unlike a
       pipe, it lets a write to a child that has died fail instead of
       killing the test with SIGPIPE. */
    bool Start(const std::string &init, uint16_t port, const std::vector<std::string> &messages)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(sv[0]);
            _exit(Run(sv[1], init, port, messages));
        }
        close(sv[1]);
        fd_ = sv[0];
        return true;
    }

    /* The first signal starts the exchanges, the second ends the client. */
    bool Signal() { return send(fd_, "g", 1, MSG_NOSIGNAL) == 1; }

    /* Reads (bounded) until n report lines have arrived. */
    bool ReadReports(size_t n, int ms, std::vector<std::string> *lines)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (lines->size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t k = recv(fd_, buf, sizeof buf, 0);
            if (k <= 0) break;
            pending_.append(buf, (size_t)k);
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                lines->push_back(pending_.substr(0, nl));
                pending_.erase(0, nl + 1);
            }
        }
        return lines->size() >= n;
    }

    /* Exit status of the child (bounded wait), or -2 while it runs on. */
    int Wait(int ms) { return WaitForChild(&pid_, ms); }

private:
    static bool AwaitSignal(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        char c;
        return poll(&p, 1, 120000) == 1 && recv(fd, &c, 1, 0) == 1;
    }

    /* The child's whole life; its result is the exit status. */
    static int Run(int fd, const std::string &init, uint16_t port, const std::vector<std::string> &messages)
    {
        if (!AwaitSignal(fd)) return 3;
        if (QLX_ZEPA_Initialize(init.c_str(), port, nullptr, kKey) != 0) return 4;
        for (const std::string &msg : messages) {
            int tries = 0;
            int32_t dh = RetryPaced([&] { return QLX_ZEPA_SendTo(kDID, msg.data(), (uint16_t)msg.size(), 1); },
                                    QLX_ERR_DEVICE_NOT_RECEIVING,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(30), &tries);
            int32_t rr = 1;
            std::string data;
            if (dh >= 0) {
                uint8_t buf[1400];
                uint16_t size = sizeof buf;
                rr = QLX_ZEPA_RecvFrom(dh, buf, &size, 20000);
                if (rr == 0) data.assign((const char *)buf, size);
                QLX_ZEPA_CloseHandle(dh);
            }
            std::string line = std::to_string(dh >= 0 ? 0 : dh) + " " + std::to_string(tries) + " " +
                               std::to_string(rr) + " " + data + "\n";
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return 5;
        }
        bool told = AwaitSignal(fd);
        QLX_ZEPA_DeInitialize();
        return told ? 0 : 6;
    }

    pid_t pid_ = 0;
    int fd_ = -1;
    std::string pending_;
};

class E2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        init = PeerInitString("127.0.0.1", "127.0.0.2", "127.0.0.3");
    }
    void TearDown() override
    {
        if (app) app->Stop();
        if (initialized) {
            EXPECT_EQ(QLX_ZEPA_DeInitialize(), 0);
        }
        if (relay3.Running()) {
            EXPECT_EQ(relay3.Stop(), 0) << relay3.Log();
        }
        if (servers.Running()) {
            EXPECT_EQ(servers.Stop(), 0) << servers.Log();
        }
    }

    /* The configured servers on 127.0.0.1 to .3 and relays 1 to 3. With
       relay3Apart, relay 3 is served by a process of its own and only
       announced by the configured servers. Every live relay is named to
       the device (these tests follow it on every relay), unless
       defaultShare asks for the share the servers name by default. */
    void StartNetwork(const std::vector<std::string> &extra, const char *level = "info", bool relay3Apart = false,
                      bool defaultShare = false)
    {
        std::vector<std::string> args = {"--key",     kKey,         "--log-level",
                                         level,       "--server",   "127.0.0.1",
                                         "--server",  "127.0.0.2",  "--server",
                                         "127.0.0.3", "--relay",    kRelayArg[0],
                                         "--relay",   kRelayArg[1], relay3Apart ? "--announce-relay" : "--relay",
                                         kRelayArg[2]};
        if (!defaultShare) args.insert(args.end(), {"--relays-per-device", "0"});
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(servers.Start(QLX_SERVER_PATH, args));
        ASSERT_TRUE(servers.LogHas("ready")) << servers.Log();
        if (relay3Apart) {
            ASSERT_TRUE(relay3.Start(QLX_SERVER_PATH, {"--key", kKey, "--log-level", level, "--relay", kRelayArg[2]}));
            ASSERT_TRUE(relay3.LogHas("ready")) << relay3.Log();
        }
    }

    void StartDevice()
    {
        ASSERT_EQ(QLX_ZEPA_Initialize(init.c_str(), 0, kDID, kKey), 0);
        initialized = true;
    }

    /* Registered with n relays: the set chosen and reported to, and
       confirmed by, all three configured servers, and a keep-alive cycle
       over in which every relay of the set answered, with the pause before
       the next one begun (the period counts from there, so engine time is
       moved only then). */
    static bool RegisteredWith(uint32_t n)
    {
        bool confirmed = gFlagConfirmed_APSUpdate[0] == 1 && gFlagConfirmed_APSUpdate[1] == 1 &&
                         gFlagConfirmed_APSUpdate[2] == 1;
        bool aliveOver = gState_APSAlive == 3 && gAPS_AliveAckCounter == n;
        for (uint32_t i = 0; i < n; i++) aliveOver = aliveOver && gFlagConfirmed_APSAlive[i] == 1;
        return gState_GPSUpdate == 3 && gState_APSSelect == 4 && gAPSList_Number == n && confirmed && aliveOver;
    }

    /* With a set of relays (three, each live relay named to the device). */
    void WaitRegistered(uint32_t relays = 3)
    {
        ASSERT_TRUE(WaitLocked([relays] { return RegisteredWith(relays); }, 20000)) << servers.Log();
    }

    /* The rows of the set, in set order. */
    static std::vector<int> SetRows()
    {
        QLX_Lock();
        std::vector<int> rows;
        for (uint32_t i = 0; i < gAPSList_Number && i < 3; i++) rows.push_back(RowOf(gpAPSList[i]));
        QLX_Unlock();
        return rows;
    }

    /* One exchange by qlx-send through the relays only; its exit status,
       and its output in out. Each client gets a port of its own: the
       library's random port is seeded by the wall-clock second, so two
       clients started within one second would share a port, and with it
       the UCID that the servers assign by address and port; the device
       would then take the second client's first command for a repeat of
       the first client's. */
    int Send(const std::string &message, std::string *out)
    {
        ChildProcess client;
        std::string port = std::to_string(31000 + ++clients);
        if (!client.Start(QLX_SEND_PATH, {"--did", kDID, "--key", kKey, "--init", init, "--relay-only", "--timeout-ms",
                                          "30000", "--port", port, message}))
            return -100;
        int rc = client.Wait(60000);
        if (rc == -2) rc = client.Stop(SIGKILL) - 1000;
        *out = client.Log();
        return rc;
    }

    std::string init;
    int clients = 0;
    bool initialized = false;
    ChildProcess servers, relay3;
    std::unique_ptr<DeviceApp> app;
};

} // namespace

TEST_F(E2ETest, DeviceRegistersWithItsServersAndKeepsItsRelaysAlive)
{
    /* debug: the server logs every keep-alive it answers. */
    StartNetwork({}, "debug");
    StartDevice();
    WaitRegistered();

    QLX_Lock();
    EXPECT_EQ(gGPSListResult, 0);
    ASSERT_EQ(gGPSList_Number, 3u);
    /* Every relay, each once: the server lists a device's share heaviest
       first for its DID, not in the order of the configuration. */
    std::set<int> listed;
    for (int i = 0; i < 3; i++) listed.insert(RowOf(gpGPSList[i]));
    EXPECT_EQ(listed, (std::set<int>{0, 1, 2}));
    uint32_t aliveStamp = gTime_SM_APSAlive;
    QLX_Unlock();
    /* The set is the three relays, in the order in which they answered. */
    std::vector<int> rows = SetRows();
    ASSERT_EQ(std::set<int>(rows.begin(), rows.end()), (std::set<int>{0, 1, 2}));

    /* Each configured server recorded the set the device holds. */
    std::string ids = std::to_string(kRelays[rows[0]].id) + "," + std::to_string(kRelays[rows[1]].id) + "," +
                      std::to_string(kRelays[rows[2]].id);
    for (const char *server : {"127.0.0.1:32700", "127.0.0.2:32700", "127.0.0.3:32700"}) {
        SCOPED_TRACE(server);
        EXPECT_TRUE(WaitLines(servers, {"registered QLX-424242-END relays " + ids, std::string("at server ") + server}))
            << servers.Log();
    }
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(WaitLines(servers, {"alive (probe 0) from QLX-424242-END at relay " + std::to_string(i + 1)}))
            << servers.Log();
    }

    /* One keep-alive period later the next cycle runs, every relay answers
       again, and the set stays. */
    AdvanceEngine(36);
    ASSERT_TRUE(WaitLocked([&] { return gTime_SM_APSAlive > aliveStamp + 35 && RegisteredWith(3); }, 10000))
        << servers.Log();
    EXPECT_EQ(SetRows(), rows);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(WaitLines(servers, {"alive (probe 0) from QLX-424242-END at relay " + std::to_string(i + 1)}, 2))
            << servers.Log();
    }
}

TEST_F(E2ETest, CommandAndResponseTravelThroughTheRelays)
{
    StartNetwork({});
    StartDevice();
    WaitRegistered();
    app.reset(new DeviceApp(5000));
    app->Start();

    std::string out;
    ASSERT_EQ(Send("hello device", &out), 0) << out << servers.Log();
    EXPECT_EQ(out, "re:hello device\n");

    auto done = app->Exchanges();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].command, "hello device");
    EXPECT_EQ(done[0].sendBack, 0);
    EXPECT_TRUE(app->RecvFailures().empty());

    /* The relays carried the command to the device and the response to the
       client, and each acknowledgement back. */
    EXPECT_TRUE(WaitLines(servers, {"command #", "(12 bytes)", "-> QLX-424242-END 127.0.0."})) << servers.Log();
    EXPECT_TRUE(WaitLines(servers, {"command ack #", "(result 0) of QLX-424242-END"})) << servers.Log();
    EXPECT_TRUE(WaitLines(servers, {"response #", "(15 bytes) QLX-424242-END 127.0.0."})) << servers.Log();
    EXPECT_TRUE(WaitLines(servers, {"response ack #", "(result 0) of QLX-424242-END"})) << servers.Log();
    EXPECT_EQ(CountLines(servers.Log(), {"refused"}), 0) << servers.Log();
}

/* With six relays live each device is named its own share of two: it
   probes those, registers with both, and a client reaches it there; the
   other four relays are left to other devices. */
TEST_F(E2ETest, ADeviceAmongSixRelaysIsNamedItsShareOfTwoAndReached)
{
    StartNetwork({"--relay", "4@127.0.0.4:40004", "--relay", "5@127.0.0.5:40005", "--relay", "6@127.0.0.6:40006"},
                 "info", false, true);
    StartDevice();
    WaitRegistered(2);
    std::set<uint32_t> share, set;
    QLX_Lock();
    uint32_t listed = gGPSList_Number;
    for (uint32_t i = 0; i < listed && i < 56; i++) {
        const st_ServerEntry &e = gpGPSList[i];
        SCOPED_TRACE(e.ServerID);
        EXPECT_TRUE(e.ServerID >= 1 && e.ServerID <= 6);
        EXPECT_EQ(e.Addr.b[15], e.ServerID);
        EXPECT_EQ(e.Port, 40000 + e.ServerID);
        share.insert(e.ServerID);
    }
    for (uint32_t i = 0; i < gAPSList_Number && i < 3; i++) set.insert(gpAPSList[i].ServerID);
    QLX_Unlock();
    EXPECT_EQ(listed, 2u);
    EXPECT_EQ(share.size(), 2u);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_TRUE(std::includes(share.begin(), share.end(), set.begin(), set.end()));

    app.reset(new DeviceApp(5000));
    app->Start();
    std::string out;
    ASSERT_EQ(Send("hello device", &out), 0) << out << servers.Log();
    EXPECT_EQ(out, "re:hello device\n");
}

TEST_F(E2ETest, StoppedRelayIsReplacedAfterAKeepAliveAndExchangesGoOn)
{
    StartNetwork({}, "info", true);
    StartDevice();
    WaitRegistered();
    app.reset(new DeviceApp(5000));
    app->Start();
    std::string out;
    ASSERT_EQ(Send("before the stop", &out), 0) << out << servers.Log() << relay3.Log();
    EXPECT_EQ(out, "re:before the stop\n");

    ASSERT_EQ(relay3.Stop(), 0);
    uint32_t aliveStamp;
    QLX_Lock();
    aliveStamp = gTime_SM_APSAlive;
    QLX_Unlock();

    /* The next keep-alive cycle: relays 1 and 2 answer, relay 3 does not. */
    AdvanceEngine(36);
    ASSERT_TRUE(WaitLocked(
        [&] { return gTime_SM_APSAlive > aliveStamp + 35 && gState_APSAlive == 2 && gAPS_AliveAckCounter == 2; },
        10000));
    /* Past the answer wait: the verdict sends the selection to a new probe,
       which keeps the two that answered and waits for further answers. */
    AdvanceEngine(5);
    ASSERT_TRUE(WaitLocked([] { return gState_APSSelect == 2 && gGPSListR_Number == 2; }, 10000));
    /* Past the probe wait: the two are the new set. */
    AdvanceEngine(6);
    ASSERT_TRUE(WaitLocked([] { return RegisteredWith(2); }, 10000)) << servers.Log();
    std::vector<int> rows = SetRows();
    EXPECT_EQ(std::set<int>(rows.begin(), rows.end()), (std::set<int>{0, 1}));

    ASSERT_EQ(Send("after the stop", &out), 0) << out << servers.Log();
    EXPECT_EQ(out, "re:after the stop\n");
    auto done = app->Exchanges();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].command, "after the stop");
    EXPECT_EQ(done[1].sendBack, 0);
    EXPECT_TRUE(app->RecvFailures().empty());
}

TEST_F(E2ETest, ExchangesCompleteThroughRelaysThatDropAFifthOfWhatTheyForward)
{
    const int kExchanges = 10;
    std::vector<std::string> messages;
    for (int i = 0; i < kExchanges; i++) messages.push_back("exchange " + std::to_string(i + 1) + " of ten");
    /* Forked first, while this process holds no library state and runs no
       other thread. */
    ForkedClient client;
    ASSERT_TRUE(client.Start(init, 31100, messages));

    StartNetwork({"--drop", "20"});
    StartDevice();
    WaitRegistered();
    /* Long enough that the response is repeated for seconds after the
       client starts to wait for it. */
    app.reset(new DeviceApp(20000));
    app->Start();

    ASSERT_TRUE(client.Signal());
    std::vector<std::string> reports;
    bool all = client.ReadReports(kExchanges, 100000, &reports);
    /* The client stays until the device has seen the last acknowledgement. */
    EXPECT_TRUE(WaitUntil([&] { return app->Exchanges().size() >= (size_t)kExchanges; }, 30000));
    ASSERT_TRUE(client.Signal());
    EXPECT_EQ(client.Wait(10000), 0);
    ASSERT_TRUE(all) << reports.size() << " reports\n" << app->Describe() << servers.Log();
    for (int i = 0; i < kExchanges; i++) {
        SCOPED_TRACE(i);
        /* SendTo gave a handle (after any number of "not receiving"), and
           RecvFrom the device's answer. */
        std::istringstream in(reports[i]);
        int sendTo = 1, tries = 0, recvFrom = 1;
        std::string data;
        in >> sendTo >> tries >> recvFrom;
        std::getline(in, data);
        EXPECT_EQ(sendTo, 0) << reports[i];
        EXPECT_EQ(recvFrom, 0) << reports[i];
        EXPECT_EQ(data, " re:" + messages[i]) << reports[i];
    }
    auto done = app->Exchanges();
    ASSERT_EQ(done.size(), (size_t)kExchanges) << app->Describe();
    for (int i = 0; i < kExchanges; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(done[i].command, messages[i]);
        EXPECT_EQ(done[i].sendBack, 0);
    }
    EXPECT_TRUE(app->RecvFailures().empty()) << app->Describe();

    /* The loss did happen. */
    ASSERT_EQ(servers.Stop(), 0);
    std::string log = servers.Log();
    size_t at = log.find("counters:");
    ASSERT_NE(at, std::string::npos) << log;
    at = log.find(", dropped ", at);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GT(std::stoul(log.substr(at + 10)), 0ul) << log;
}

/* Four workers read every address, each on sockets of its own; the kernel
   picks a worker by the sender's address and port. The device's keep-alives
   and responses and each client's commands (every client on a port of its
   own) so mostly reach different workers, and each exchange works only
   when what one worker learned is seen by the others. */
TEST_F(E2ETest, ExchangesWorkThroughRelaysOfFourWorkers)
{
    /* Every party is 127.0.0.1 here: no budget of larger answers, so
       that six clients in a row each get their lists. */
    StartNetwork({"--workers", "4", "--amp-rate", "0"});
    ASSERT_TRUE(servers.LogHas("4 workers on every address")) << servers.Log();
    StartDevice();
    WaitRegistered();
    app.reset(new DeviceApp(5000));
    app->Start();

    const int kClients = 6;
    for (int i = 0; i < kClients; i++) {
        SCOPED_TRACE(i);
        std::string message = "client " + std::to_string(i + 1) + " of six", out;
        ASSERT_EQ(Send(message, &out), 0) << out << servers.Log();
        EXPECT_EQ(out, "re:" + message + "\n");
    }
    auto done = app->Exchanges();
    ASSERT_EQ(done.size(), (size_t)kClients) << app->Describe();
    for (const auto &x : done) EXPECT_EQ(x.sendBack, 0) << app->Describe();
    EXPECT_EQ(CountLines(servers.Log(), {"refused"}), 0) << servers.Log();
    EXPECT_EQ(CountLines(servers.Log(), {"not taken"}), 0) << servers.Log();
    ASSERT_EQ(servers.Stop(), 0) << servers.Log();
}
