/* Relayed exchanges under loss. qlx-server plays the three configured
   servers (127.0.0.1 to .3, port 32700) and two relays; qlx-loss-party
   plays a device and a client, each a process with a library instance of
   its own that uses only the public header. The client goes through the
   relays only. First the exchanges run without loss (the yardstick), then
   the same number again with a share of the UDP datagrams dropped on every
   hop inside the test namespace: an nftables rule on the output hook, which
   every datagram on loopback passes once per hop, or netem on lo where nft
   cannot be had.

   Printed for both runs: exchanges that succeeded, p50 and p99 of their
   time, the lossy/clean ratio of those, and every exchange that did not go
   cleanly by the client's result and the device's SendBack result.

   Always asserted (the harness worked, and nothing is corrupted): the
   server and the device came up and the device registered, every exchange
   without loss completed, datagrams were in fact dropped, at least half of
   the lossy exchanges completed, and no response carried other bytes than
   its command's answer. With QLX_LOSS_STRICT (the default): every lossy
   exchange completed and no command was delivered twice. A device whose
   client took the response but lost the last acknowledgement ends its
   SendBack with -28; that is reported, not failed: nothing can tell it.

   Environment: QLX_LOSS_EXCHANGES (per run; default 200 when strict, else
   60: each exchange that fails costs the client's and the device's time
   limits, 2 to 5 s, and the suite should not wait minutes), QLX_LOSS_PERCENT
   (default 10), QLX_LOSS_STRICT (1 or 0; default: the CMake option of that
   name), QLX_LOSS_REUSE_HANDLE (1: the client keeps its device handle open
   between exchanges instead of closing it after each), QLX_LOSS_KEEP_LOGS (a
   directory: the server's, the device's and both clients' output are
   written there). */
#include "child.h"
#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef QLX_LOSS_STRICT_DEFAULT
#define QLX_LOSS_STRICT_DEFAULT 0
#endif

namespace {

const char kKey[] = "LossNetworkKey16";
const char kDID[] = "LOSS-004711-RELAY";
const uint16_t kCleanPort = 31001, kLossyPort = 31002;

using Clock = std::chrono::steady_clock;

long EnvNumber(const char *name, long dflt, long lo, long hi)
{
    const char *v = getenv(name);
    if (v == nullptr || v[0] == 0) return dflt;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    return (*end == 0 && n >= lo && n <= hi) ? n : dflt;
}

/* Absolute path of an installed program, or "" (the system directories too:
   they need not be on the PATH of a test). */
std::string FindProgram(const std::string &name)
{
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty()) continue;
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

/* Runs a program to its end (bounded); its exit status (-1: killed or
   signalled) and its output. */
int RunTool(const std::string &path, const std::vector<std::string> &args, std::string *out)
{
    ChildProcess p;
    if (!p.Start(path.c_str(), args)) {
        *out = "cannot start " + path;
        return -1;
    }
    int rc = p.Wait(10000);
    if (rc == -2) rc = p.Stop(SIGKILL);
    *out = p.Log();
    return rc;
}

/* With QLX_LOSS_KEEP_LOGS, a child's output is kept under that name. */
void KeepLog(const std::string &name, const std::string &text)
{
    const char *dir = getenv("QLX_LOSS_KEEP_LOGS");
    if (dir == nullptr || dir[0] == 0) return;
    std::ofstream(std::string(dir) + "/" + name + ".log") << text;
}

std::string OneLine(std::string s)
{
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

/* Drops a share of the UDP datagrams in this namespace. */
class Loss {
public:
    ~Loss() { Off(); }

    /* Finds a way to drop; "" when there is one, else why there is none. */
    std::string Probe()
    {
        std::string why, out;
        nft_ = FindProgram("nft");
        if (nft_.empty()) {
            why = "nft (nftables) is not installed";
        } else {
            RunTool(nft_, {"delete", "table", "inet", "qlxloss"}, &out);
            if (Nft({"add", "table", "inet", "qlxloss"}, &out) &&
                Nft({"add", "chain", "inet", "qlxloss", "out", "{ type filter hook output priority 0; }"}, &out)) {
                Nft({"delete", "table", "inet", "qlxloss"}, &out);
                kind_ = kNft;
                return "";
            }
            why = "nft cannot add a table in this namespace: " + OneLine(out);
        }
        tc_ = FindProgram("tc");
        if (tc_.empty()) return why + "; tc (iproute2) is not installed";
        if (RunTool(tc_, {"qdisc", "add", "dev", "lo", "root", "netem", "loss", "0%"}, &out) == 0) {
            RunTool(tc_, {"qdisc", "del", "dev", "lo", "root"}, &out);
            kind_ = kNetem;
            return "";
        }
        return why + "; netem on lo is not available either: " + OneLine(out);
    }

    const char *Method() const { return kind_ == kNft ? "nftables" : "netem"; }

    bool On(int percent, std::string *err)
    {
        std::string pc = std::to_string(percent);
        on_ = true; /* Off removes whatever part was added */
        bool ok;
        if (kind_ == kNft) {
            /* The first rule only counts; the second drops. */
            ok = Nft({"add", "table", "inet", "qlxloss"}, err) &&
                 Nft({"add", "chain", "inet", "qlxloss", "out", "{ type filter hook output priority 0; }"}, err) &&
                 Nft({"add", "rule", "inet", "qlxloss", "out", "meta", "l4proto", "udp", "counter"}, err) &&
                 Nft({"add", "rule", "inet", "qlxloss", "out", "meta", "l4proto", "udp", "numgen", "random", "mod",
                      "100", "<", pc, "counter", "drop"},
                     err);
        } else {
            ok = RunTool(tc_, {"qdisc", "add", "dev", "lo", "root", "netem", "loss", pc + "%"}, err) == 0;
        }
        return ok;
    }

    /* Datagrams that reached the rule and datagrams dropped. */
    bool Counters(long long *seen, long long *dropped)
    {
        std::string out;
        if (kind_ == kNft) {
            if (!Nft({"list", "chain", "inet", "qlxloss", "out"}, &out)) return false;
            std::vector<long long> n;
            for (size_t at = out.find("counter packets "); at != std::string::npos;
                 at = out.find("counter packets ", at + 1))
                n.push_back(atoll(out.c_str() + at + 16));
            if (n.size() != 2) return false;
            *seen = n[0];
            *dropped = n[1];
            return true;
        }
        if (RunTool(tc_, {"-s", "qdisc", "show", "dev", "lo"}, &out) != 0) return false;
        size_t at = out.find(" pkt (dropped ");
        size_t sent = out.rfind("Sent ", at);
        if (at == std::string::npos || sent == std::string::npos) return false;
        size_t bytes = out.find(" bytes ", sent);
        if (bytes == std::string::npos) return false;
        *dropped = atoll(out.c_str() + at + 14);
        *seen = atoll(out.c_str() + bytes + 7) + *dropped;
        return true;
    }

    void Off()
    {
        if (!on_) return;
        std::string out;
        if (kind_ == kNft) Nft({"delete", "table", "inet", "qlxloss"}, &out);
        else RunTool(tc_, {"qdisc", "del", "dev", "lo", "root"}, &out);
        on_ = false;
    }

private:
    bool Nft(const std::vector<std::string> &args, std::string *out) { return RunTool(nft_, args, out) == 0; }

    enum Kind { kNone, kNft, kNetem } kind_ = kNone;
    std::string nft_, tc_;
    bool on_ = false;
};

/* One exchange as the client and the device reported it. */
struct Row {
    std::string token;
    int sendTo = 0, tries = 0, recvFrom = 1, match = 0;
    long long us = 0;
    int delivered = 0; /* times the device took the command */
    int sendBack = 1;  /* the device's last SendBack result (1: never taken) */
    int sendBackTries = 0;
};

struct RunResult {
    std::string name;
    std::vector<Row> rows;
    bool warmupOk = false;
    bool complete = false; /* the client reported every exchange */
    double seconds = 0;    /* the client's start to its last report */
    std::string clientLog;
};

std::vector<std::string> Lines(const std::string &log)
{
    std::vector<std::string> v;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Figures {
    int ok = 0;
    double p50 = 0, p99 = 0;
};

Figures Summarise(const RunResult &r)
{
    std::vector<double> ms;
    for (const Row &x : r.rows)
        if (x.match) ms.push_back((double)x.us / 1000.0);
    Figures f;
    f.ok = (int)ms.size();
    f.p50 = Percentile(ms, 0.50);
    f.p99 = Percentile(ms, 0.99);
    return f;
}

/* How an exchange went, as both sides saw it. */
std::string Shape(const Row &x)
{
    std::string s;
    if (x.sendTo != 0) s = "SendTo " + std::to_string(x.sendTo);
    else if (x.match) s = "response taken";
    else if (x.recvFrom == 0) s = "RecvFrom 0 with other bytes";
    else s = "RecvFrom " + std::to_string(x.recvFrom);
    if (x.delivered == 0) s += ", device never took the command";
    else s += ", device SendBack " + std::to_string(x.sendBack);
    if (x.delivered > 1) s += ", delivered " + std::to_string(x.delivered) + " times";
    return s;
}

std::string Report(const RunResult &r, int exchanges)
{
    Figures f = Summarise(r);
    std::map<std::string, int> shapes;
    int maxTries = 0;
    for (const Row &x : r.rows) {
        maxTries = std::max(maxTries, x.tries);
        if (!x.match || x.sendBack != 0 || x.delivered != 1) shapes[Shape(x)]++;
    }
    char line[256];
    snprintf(line, sizeof line,
             "[%s] %d of %d exchanges succeeded; p50 %.2f ms, p99 %.2f ms (successes); "
             "SendTo calls per exchange at most %d; %.1f s\n",
             r.name.c_str(), f.ok, exchanges, f.p50, f.p99, maxTries, r.seconds);
    std::string s = line;
    for (const auto &kv : shapes) s += "    " + std::to_string(kv.second) + " x " + kv.first + "\n";
    return s;
}

class RelayLossTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        std::string why = loss.Probe();
        if (!why.empty()) GTEST_SKIP() << "no way to drop datagrams in the namespace: " << why;
        init = PeerInitString("127.0.0.1", "127.0.0.2", "127.0.0.3");
        strict = EnvNumber("QLX_LOSS_STRICT", QLX_LOSS_STRICT_DEFAULT, 0, 1) == 1;
        exchanges = (int)EnvNumber("QLX_LOSS_EXCHANGES", strict ? 200 : 60, 1, 100000);
        percent = (int)EnvNumber("QLX_LOSS_PERCENT", 10, 1, 90);
        reuseHandle = EnvNumber("QLX_LOSS_REUSE_HANDLE", 0, 0, 1) == 1;
    }
    void TearDown() override
    {
        loss.Off();
        if (device.Running()) {
            EXPECT_EQ(device.Stop(), 0) << device.Log();
        }
        if (server.Running()) {
            EXPECT_EQ(server.Stop(), 0) << server.Log();
        }
        KeepLog("device", device.Log());
        KeepLog("server", server.Log());
    }

    int RegisteredLines()
    {
        int n = 0;
        for (const std::string &l : Lines(server.Log()))
            if (l.find(std::string("registered ") + kDID + " relays ") != std::string::npos &&
                l.find("1001") != std::string::npos && l.find("1002") != std::string::npos)
                n++;
        return n;
    }

    /* Runs one client for the exchanges, waits (bounded) until the device
       has reported every command it was handed, and joins both reports. */
    RunResult Run(const std::string &name, uint16_t port)
    {
        RunResult r;
        r.name = name;
        auto t0 = Clock::now();
        ChildProcess client;
        std::vector<std::string> args = {"client",
                                         "--did",
                                         kDID,
                                         "--key",
                                         kKey,
                                         "--init",
                                         init,
                                         "--run",
                                         name,
                                         "--count",
                                         std::to_string(exchanges),
                                         "--port",
                                         std::to_string(port),
                                         "--warmup",
                                         "5",
                                         "--recvfrom-ms",
                                         "2000",
                                         "--sendto-budget-ms",
                                         "10000"};
        if (reuseHandle) args.push_back("--reuse-handle");
        if (!client.Start(QLX_LOSS_PARTY_PATH, args)) return r;

        /* Each exchange is bounded by the client's own limits: a minute
           without a report means it is stuck. */
        size_t lastCount = 0;
        auto lastProgress = Clock::now();
        std::string log;
        for (;;) {
            log = client.Log();
            if (log.find("\ndone\n") != std::string::npos) break;
            size_t count = (size_t)std::count(log.begin(), log.end(), '\n');
            if (count != lastCount) {
                lastCount = count;
                lastProgress = Clock::now();
            }
            if (Clock::now() - lastProgress > std::chrono::seconds(60) || client.Wait(0) != -2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }

        std::map<std::string, size_t> at;
        for (const std::string &l : Lines(log)) {
            if (l.rfind("warmup OK", 0) == 0) r.warmupOk = true;
            if (l.rfind("x ", 0) != 0) continue;
            Row x;
            char token[64] = {0};
            if (sscanf(l.c_str(), "x %63s sendto %d tries %d recvfrom %d match %d us %lld", token, &x.sendTo, &x.tries,
                       &x.recvFrom, &x.match, &x.us) != 6)
                continue;
            x.token = token;
            at[x.token] = r.rows.size();
            r.rows.push_back(x);
        }
        r.complete = (int)r.rows.size() == exchanges;
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();

        /* The client stays until the device is done with every command it
           took (a SendBack ends within its own limit). */
        auto joinDevice = [&] {
            std::vector<Row> &rows = r.rows;
            for (Row &x : rows) x.delivered = 0;
            for (const std::string &l : Lines(device.Log())) {
                char token[64] = {0};
                int rc = 0, tries = 0;
                if (sscanf(l.c_str(), "exchange %63s sendback %d tries %d", token, &rc, &tries) != 3) continue;
                auto it = at.find(token);
                if (it == at.end()) continue;
                Row &x = rows[it->second];
                x.delivered++;
                x.sendBack = rc;
                x.sendBackTries = tries;
            }
            for (const Row &x : rows)
                if (x.sendTo == 0 && x.delivered == 0) return false;
            return true;
        };
        for (int i = 0; i < 150 && !joinDevice(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        /* Commands the client gave up on may still be taken late. */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        joinDevice();
        EXPECT_EQ(client.Stop(), 0) << client.Log();
        r.clientLog = client.Log();
        KeepLog("client-" + name, r.clientLog);
        return r;
    }

    Loss loss;
    std::string init;
    int exchanges = 0, percent = 0;
    bool strict = false, reuseHandle = false;
    ChildProcess server, device;
};

} // namespace

TEST_F(RelayLossTest, RelayedExchangesCompleteWhenATenthOfDatagramsIsLostOnEveryHop)
{
    auto t0 = Clock::now();
    std::vector<std::string> serverArgs = {"--key",       kKey,
                                           "--log-level", "info",
                                           "--server",    "127.0.0.1",
                                           "--server",    "127.0.0.2",
                                           "--server",    "127.0.0.3",
                                           "--relay",     "1001@127.0.0.1:32801",
                                           "--relay",     "1002@127.0.0.2:32802"};
    /* Logs that are kept show every forwarded datagram, none held back. */
    const char *keep = getenv("QLX_LOSS_KEEP_LOGS");
    if (keep != nullptr && keep[0] != 0) serverArgs.insert(serverArgs.end(), {"--log-rate", "0"});
    ASSERT_TRUE(server.Start(QLX_SERVER_PATH, serverArgs));
    ASSERT_TRUE(server.LogHas("ready")) << server.Log();
    ASSERT_TRUE(device.Start(QLX_LOSS_PARTY_PATH, {"device", "--did", kDID, "--key", kKey, "--init", init,
                                                   "--sendback-ms", "2000", "--sendback-budget-ms", "2000"}));
    ASSERT_TRUE(device.LogHas("ready")) << device.Log();
    /* Registered with both relays at all three configured servers. */
    for (int i = 0; i < 300 && RegisteredLines() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(RegisteredLines(), 3) << server.Log() << device.Log();

    RunResult clean = Run("clean", kCleanPort);
    std::string err;
    ASSERT_TRUE(loss.On(percent, &err)) << err;
    RunResult lossy = Run("lossy", kLossyPort);
    long long seen = 0, dropped = 0;
    bool counted = loss.Counters(&seen, &dropped);
    loss.Off();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    Figures fc = Summarise(clean), fl = Summarise(lossy);
    std::string report = Report(clean, exchanges) + Report(lossy, exchanges);
    char line[320];
    snprintf(line, sizeof line,
             "[lossy/clean] p50 x%.2f, p99 x%.2f\n"
             "[loss] %s, %d %% per hop: %lld of %lld UDP datagrams dropped (%.1f %%)\n"
             "[run] %d exchanges per run, client %s its device handle, %s, %.1f s in all\n",
             fc.p50 > 0 ? fl.p50 / fc.p50 : 0.0, fc.p99 > 0 ? fl.p99 / fc.p99 : 0.0, loss.Method(), percent, dropped,
             seen, seen > 0 ? 100.0 * (double)dropped / (double)seen : 0.0, exchanges, reuseHandle ? "keeps" : "closes",
             strict ? "strict" : "not strict (QLX_LOSS_STRICT unset)", seconds);
    report += line;
    printf("%s", report.c_str());
    fflush(stdout);
    RecordProperty("clean_succeeded", fc.ok);
    RecordProperty("lossy_succeeded", fl.ok);

    /* The harness worked. */
    ASSERT_TRUE(clean.warmupOk) << clean.clientLog << device.Log() << server.Log();
    ASSERT_TRUE(clean.complete) << clean.clientLog;
    ASSERT_TRUE(lossy.complete) << lossy.clientLog;
    EXPECT_EQ(fc.ok, exchanges) << "exchanges without loss that failed: see [clean] above";
    ASSERT_TRUE(counted);
    EXPECT_GT(dropped, 0) << "the loss rule dropped nothing";
    EXPECT_GE(2 * fl.ok, exchanges) << "fewer than half the lossy exchanges succeeded: see [lossy] above";
    for (const RunResult *r : {&clean, &lossy}) {
        for (const Row &x : r->rows) {
            EXPECT_FALSE(x.recvFrom == 0 && !x.match) << r->name << " " << x.token;
        }
    }

    if (!strict) return;
    /* A device whose client took the response but lost its last
       acknowledgement ends with -28: nothing tells it otherwise, and the
       exchange succeeded. That is counted above, not failed here. */
    int repeated = 0;
    for (const Row &x : lossy.rows) repeated += x.delivered > 1;
    /* Every loss has a repeat behind it: the command's repeats until the
       device acknowledges, the applications' paced retries after "not
       receiving", and, for a response whose copies all went before the
       client listened, the client's repeated polls, each of which the device
       answers with the response again while its SendBack runs. A lossy
       exchange that fails is a hole in those. */
    EXPECT_EQ(fl.ok, exchanges) << "lossy exchanges that failed: see [lossy] above";
    EXPECT_EQ(repeated, 0) << "commands delivered to the device more than once";
}
