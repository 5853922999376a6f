/* The layouts of a real network, end to end, with hosts played by network
   namespaces: a home network behind a masquerading router holds the device
   (the example qlx-device) and a client on its LAN; a remote client sits
   behind another masquerading router; the servers are public hosts on one
   switch. The library runs unchanged in those processes.

     home LAN 10.78.1.0/24 -- home router 10.78.0.100 --+
     away LAN 10.78.2.0/24 -- away router 10.78.0.101 --+-- switch 10.78.0.0/24: servers, Redis
     cloud LAN 10.78.3.0/24 -- 1:1 NAT 10.78.0.30 ------+

   Each layout checks that the device registers through its NAT with every
   live relay of the network, that the remote client reaches it through the
   relays and the LAN client directly, and what that layout is for. */
#include "hosts.h"
#include "netns.h"
#include "peer.h"
#include "redis_child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace {

const char kKey[] = "LayoutNetKey_016";
const char kDID[] = "LAYOUT-001001-DEV";
const char kDID2[] = "LAYOUT-001002-DEV";
const char kRedisUrl[] = "redis://10.78.0.5:6379";

using Clock = std::chrono::steady_clock;

/* "A,B,C," encoded as the library's init string. */
std::string InitString()
{
    return PeerInitString("10.78.0.11", "10.78.0.12", "10.78.0.13");
}

/* Lines of a log that match a regular expression. */
int Matching(const std::string &log, const std::string &re)
{
    std::regex r(re);
    std::istringstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += std::regex_search(line, r) ? 1 : 0;
    return n;
}

bool WaitMatching(const ChildProcess &p, const std::string &re, int ms, int atLeast = 1)
{
    for (int i = 0; i <= ms / 50; i++) {
        if (Matching(p.Log(), re) >= atLeast) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        std::string why = Hosts::Problem();
        if (!why.empty()) GTEST_SKIP() << "layouts not tested: " << why;
        ASSERT_TRUE(BuildHomeAndAway(&why)) << why;
    }
    void TearDown() override
    {
        for (auto &p : procs) {
            if (p->proc.Running()) p->proc.Stop(SIGKILL);
        }
    }

    /* The switch, the two masquerading routers and the hosts behind them. */
    bool BuildHomeAndAway(std::string *why)
    {
        const char *masquerade =
            "table ip nat {\n"
            "  chain post { type nat hook postrouting priority 100; policy accept; oifname \"eth0\" masquerade; }\n"
            "}\n";
        for (const char *h : {"switch", "home", "dev", "dev2", "lan", "away", "remote"}) {
            if (!hosts.Add(h, why)) return false;
        }
        return hosts.Bridge("switch", "br0", "", {}, why) &&
               hosts.Attach("home", "switch", "br0", "10.78.0.100/24", "", why) &&
               hosts.Bridge("home", "brl", "10.78.1.1/24", {}, why) && hosts.Forward("home", why) &&
               hosts.Nft("home", masquerade, why) &&
               hosts.Attach("dev", "home", "brl", "10.78.1.10/24", "10.78.1.1", why) &&
               hosts.Attach("dev2", "home", "brl", "10.78.1.12/24", "10.78.1.1", why) &&
               hosts.Attach("lan", "home", "brl", "10.78.1.11/24", "10.78.1.1", why) &&
               hosts.Attach("away", "switch", "br0", "10.78.0.101/24", "", why) &&
               hosts.Bridge("away", "brl", "10.78.2.1/24", {}, why) && hosts.Forward("away", why) &&
               hosts.Nft("away", masquerade, why) &&
               hosts.Attach("remote", "away", "brl", "10.78.2.10/24", "10.78.2.1", why);
    }

    /* A public host with these addresses (CIDR) on the switch. */
    bool PublicHost(const std::string &name, const std::vector<std::string> &addrs, std::string *why)
    {
        if (!hosts.Add(name, why) || !hosts.Attach(name, "switch", "br0", addrs[0], "", why)) return false;
        for (size_t i = 1; i < addrs.size(); i++) {
            if (!hosts.Run(name, {"ip", "addr", "add", addrs[i], "dev", "eth0"}, why)) return false;
        }
        return true;
    }

    /* A host behind a 1:1 NAT: public address pub, private address priv. */
    bool CloudHost(const std::string &name, const std::string &pub, const std::string &priv, std::string *why)
    {
        std::string router = name + "-nat";
        std::string script =
            "table ip nat {\n"
            "  chain pre { type nat hook prerouting priority -100; policy accept; iifname \"eth0\" ip daddr " +
            pub + " dnat to " + priv +
            "; }\n"
            "  chain post { type nat hook postrouting priority 100; policy accept; oifname \"eth0\" ip saddr " +
            priv + " snat to " + pub + "; }\n}\n";
        return hosts.Add(router, why) && hosts.Attach(router, "switch", "br0", pub + "/24", "", why) &&
               hosts.Bridge(router, "brl", "10.78.3.1/24", {}, why) && hosts.Forward(router, why) &&
               hosts.Nft(router, script, why) && hosts.Add(name, why) &&
               hosts.Attach(name, router, "brl", priv + "/24", "10.78.3.1", why);
    }

    HostProcess *Run(const std::string &host, const char *path, const std::vector<std::string> &args)
    {
        procs.emplace_back(new HostProcess);
        HostProcess *p = procs.back().get();
        EXPECT_TRUE(p->Start(hosts, host, path, args));
        return p;
    }

    HostProcess *Server(const std::string &host, std::vector<std::string> args)
    {
        /* Every live relay named to every device (a network this small
           shares nothing out), so that each layout shows every relay
           carrying the device and each host's death seen by it. */
        std::vector<std::string> all = {"--key", kKey, "--relays-per-device", "0"};
        all.insert(all.end(), args.begin(), args.end());
        HostProcess *p = Run(host, QLX_SERVER_PATH, all);
        EXPECT_TRUE(p->proc.LogHas("ready", 10000)) << p->proc.Log();
        return p;
    }

    HostProcess *Device(const std::string &host, const char *did)
    {
        HostProcess *p = Run(host, QLX_DEVICE_PATH, {"--did", did, "--key", kKey, "--init", InitString(), "--echo"});
        EXPECT_TRUE(p->proc.LogHas("ready, waiting for commands", 10000)) << p->proc.Log();
        return p;
    }

    /* One exchange by qlx-send from host; its output, or why it failed. */
    std::string Send(const std::string &host, const char *how, const std::string &message)
    {
        HostProcess p;
        if (!p.Start(hosts, host, QLX_SEND_PATH,
                     {"--did", kDID, "--key", kKey, "--init", InitString(), how, "--timeout-ms", "15000", message}))
            return "not started";
        int rc = p.proc.Wait(40000);
        if (rc == -2) p.proc.Stop(SIGKILL);
        std::string out = p.proc.Log();
        return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
    }

    void ExpectExchanges(const std::string &what)
    {
        SCOPED_TRACE(what);
        EXPECT_EQ(Send("remote", "--relay-only", "via the relays " + what), "via the relays " + what + "\n");
        EXPECT_EQ(Send("lan", "--lan-only", "on the LAN " + what), "on the LAN " + what + "\n");
    }

    std::string Logs()
    {
        std::string s;
        for (auto &p : procs) s += "----\n" + p->proc.Log();
        return s;
    }

    Hosts hosts;
    std::vector<std::unique_ptr<HostProcess>> procs;
};

/* "relays 1001,1002,..." in any order of those ids, reported through the
   home router. */
std::string Registered(const char *did, const std::vector<int> &ids)
{
    std::string re = std::string("registered ") + did + " relays ";
    std::string set = "(";
    for (size_t i = 0; i < ids.size(); i++) set += (i ? "|" : "") + std::to_string(ids[i]);
    set += ")";
    for (size_t i = 0; i < ids.size(); i++) re += (i ? "," : "") + set;
    return re + "(,-1|,0)* from 10\\.78\\.0\\.100:";
}

} // namespace

/* One process, the memory store: what this layout cannot show is a relay
   host dying on its own, a relay started later (every relay is on the
   command line) and a restart without loss (the registrations live in the
   process; devices report again when their next keep-alive is answered with
   a request to). */
TEST_F(LayoutTest, OneProcessServesTheConfiguredServersAndTheRelays)
{
    std::string why;
    ASSERT_TRUE(PublicHost("srv", {"10.78.0.11/24", "10.78.0.12/24", "10.78.0.13/24"}, &why)) << why;
    HostProcess *srv = Server("srv",
                              {"--server", "10.78.0.11", "--server", "10.78.0.12", "--server", "10.78.0.13", "--relay",
                               "1001@10.78.0.11:32801", "--relay", "1002@10.78.0.12:32802", "--expire", "45"});
    Device("dev", kDID);
    auto registeredAt = Clock::now();
    EXPECT_TRUE(WaitMatching(srv->proc, Registered(kDID, {1001, 1002}), 20000, 3)) << Logs();
    int reports = Matching(srv->proc.Log(), std::string("registered ") + kDID + " ");
    ExpectExchanges("in one process");
    /* Fresh clients one after another from one NAT address (the away
       router's), as a shell loop runs them: every one is answered. */
    for (int i = 0; i < 10; i++) {
        std::string text = "fresh client " + std::to_string(i);
        EXPECT_EQ(Send("remote", "--relay-only", text), text + "\n") << Logs();
    }

    /* Past --expire, kept alive by the keep-alives at the relays alone. */
    std::this_thread::sleep_until(registeredAt + std::chrono::seconds(50));
    EXPECT_EQ(Send("remote", "--relay-only", "kept alive"), "kept alive\n") << Logs();
    EXPECT_EQ(Matching(srv->proc.Log(), std::string("registered ") + kDID + " "), reports) << srv->proc.Log();
    EXPECT_EQ(Matching(srv->proc.Log(), "not taken|refused|moved|asked to report"), 0) << srv->proc.Log();
}

TEST_F(LayoutTest, ConfiguredServerHostsAndRelayHostsShareOneRedis)
{
    if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
    if (RedisChild::Program().empty()) GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    std::string why;
    ASSERT_TRUE(PublicHost("redis", {"10.78.0.5/24"}, &why)) << why;
    for (int i = 1; i <= 3; i++)
        ASSERT_TRUE(PublicHost("cs" + std::to_string(i), {"10.78.0." + std::to_string(10 + i) + "/24"}, &why)) << why;
    ASSERT_TRUE(PublicHost("r1", {"10.78.0.21/24"}, &why)) << why;
    ASSERT_TRUE(PublicHost("r3", {"10.78.0.23/24"}, &why)) << why;
    /* Relay 1002 runs in a cloud host that binds a private address and is
       reached at the public one of its 1:1 NAT. */
    ASSERT_TRUE(CloudHost("r2", "10.78.0.30", "10.78.3.5", &why)) << why;
    RedisChild redis;
    ASSERT_TRUE(redis.Start("10.78.0.5", 6379, &why, hosts.In("redis"))) << why;

    /* A registration outlives --expire only through the keep-alives. */
    const std::vector<std::string> shared = {"--store", kRedisUrl, "--store-prefix", "qlx:layout:", "--expire", "45"};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), shared.begin(), shared.end());
        return a;
    };
    Server("r1", with({"--relay", "1001@10.78.0.21:32801"}));
    Server("r2", with({"--relay", "1002@10.78.3.5:32802", "--advertise", "1002@10.78.0.30:32802"}));
    std::vector<HostProcess *> cs;
    for (int i = 1; i <= 3; i++)
        cs.push_back(Server("cs" + std::to_string(i), with({"--server", "10.78.0." + std::to_string(10 + i)})));
    const std::string both = "relays listed: 1001@10\\.78\\.0\\.21:32801 1002@10\\.78\\.0\\.30:32802$";
    for (HostProcess *p : cs) ASSERT_TRUE(WaitMatching(p->proc, both, 10000)) << p->proc.Log();

    Device("dev", kDID);
    auto registeredAt = Clock::now();
    for (HostProcess *p : cs) EXPECT_TRUE(WaitMatching(p->proc, Registered(kDID, {1001, 1002}), 20000)) << Logs();
    ExpectExchanges("with relays on their own hosts");

    /* Every configured server restarted: the registrations are in Redis,
       so the next client succeeds at once, and nobody reported again. */
    std::vector<HostProcess *> again;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(cs[i]->proc.Stop(), 0) << cs[i]->proc.Log();
        again.push_back(Server("cs" + std::to_string(i + 1), with({"--server", "10.78.0." + std::to_string(11 + i)})));
    }
    for (HostProcess *p : again) ASSERT_TRUE(WaitMatching(p->proc, both, 10000)) << p->proc.Log();
    EXPECT_EQ(Send("remote", "--relay-only", "after the restart"), "after the restart\n") << Logs();

    /* A relay started later is listed to a device that asks afterwards. */
    Server("r3", with({"--relay", "1003@10.78.0.23:32803"}));
    for (HostProcess *p : again)
        ASSERT_TRUE(WaitMatching(p->proc, "relays listed: .*1003@10\\.78\\.0\\.23:32803", 10000)) << p->proc.Log();
    Device("dev2", kDID2);
    EXPECT_TRUE(WaitMatching(again[0]->proc, Registered(kDID2, {1001, 1002, 1003}), 20000)) << Logs();

    /* The later relay's host dies: within a keep-alive period the second
       device drops it and reports the other two. */
    HostProcess *r3 = procs.back().get();
    for (auto &p : procs)
        if (p->proc.Log().find("relay 1003 on") != std::string::npos) r3 = p.get();
    r3->proc.Stop(SIGKILL);
    hosts.Remove("r3");
    auto r3Died = Clock::now();

    /* Past --expire, kept alive by the keep-alives at the relays alone: no
       server saw a report since its restart, nor was one asked for. */
    std::this_thread::sleep_until(registeredAt + std::chrono::seconds(50));
    EXPECT_EQ(Send("remote", "--relay-only", "kept alive"), "kept alive\n") << Logs();
    for (HostProcess *p : again)
        EXPECT_EQ(Matching(p->proc.Log(), std::string("registered ") + kDID + " "), 0) << p->proc.Log();
    EXPECT_EQ(Matching(Logs(), "asked to report|not taken|moved"), 0) << Logs();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r3Died + std::chrono::seconds(60) - Clock::now());
    EXPECT_TRUE(WaitMatching(again[0]->proc,
                             std::string("registered ") + kDID2 + " relays (1001|1002)(,(1001|1002|-1|0))* from",
                             (int)std::max<long long>(left.count(), 1000)))
        << Logs();
    EXPECT_EQ(redis.Stop(), 0);
}

/* One qlx-server per host: h<i> is configured server 10.78.0.1<i> and relay
   100<i> on the same address. */
class PerHostTest : public LayoutTest {
protected:
    HostProcess *PerHost(int i)
    {
        std::string own = "10.78.0." + std::to_string(10 + i);
        return Server("h" + std::to_string(i),
                      {"--server", own, "--relay", std::to_string(1000 + i) + "@" + own + ":32801", "--store",
                       kRedisUrl, "--store-prefix", "qlx:perhost:", "--expire", "45"});
    }
    /* Redis and three hosts; the device registered with the three relays and
       reached through them and on its LAN. */
    void StartThreeHosts()
    {
        if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
        if (RedisChild::Program().empty())
            GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
        std::string why;
        ASSERT_TRUE(PublicHost("redis", {"10.78.0.5/24"}, &why)) << why;
        for (int i = 1; i <= 3; i++)
            ASSERT_TRUE(PublicHost("h" + std::to_string(i), {"10.78.0." + std::to_string(10 + i) + "/24"}, &why))
                << why;
        ASSERT_TRUE(redis.Start("10.78.0.5", 6379, &why, hosts.In("redis"))) << why;
        for (int i = 1; i <= 3; i++) srv.push_back(PerHost(i));
        for (HostProcess *p : srv) ASSERT_TRUE(WaitMatching(p->proc, kAllThree, 10000)) << p->proc.Log();
        Device("dev", kDID);
        registeredAt = Clock::now();
        for (HostProcess *p : srv)
            EXPECT_TRUE(WaitMatching(p->proc, Registered(kDID, {1001, 1002, 1003}), 20000)) << Logs();
        ExpectExchanges("with one server per host");
    }
    const char *kAllThree = "relays listed:(?=.* 1001@)(?=.* 1002@)(?=.* 1003@)";
    RedisChild redis;
    std::vector<HostProcess *> srv;
    Clock::time_point registeredAt;
};

TEST_F(PerHostTest, OneServerPerHostSharingOneRedisListsEveryRelayAndSurvivesAHost)
{
    ASSERT_NO_FATAL_FAILURE(StartThreeHosts());
    if (IsSkipped()) return;
    std::vector<int> reports;
    for (HostProcess *p : srv) reports.push_back(Matching(p->proc.Log(), std::string("registered ") + kDID + " "));

    /* Past --expire, kept alive by the keep-alives at the relays alone: the
       store is shared, so a keep-alive at any relay is one at every
       configured server. */
    std::this_thread::sleep_until(registeredAt + std::chrono::seconds(50));
    EXPECT_EQ(Send("remote", "--relay-only", "kept alive"), "kept alive\n") << Logs();
    for (size_t i = 0; i < srv.size(); i++)
        EXPECT_EQ(Matching(srv[i]->proc.Log(), std::string("registered ") + kDID + " "), reports[i])
            << srv[i]->proc.Log();
    EXPECT_EQ(Matching(Logs(), "asked to report|not taken|moved"), 0) << Logs();

    /* Host 2 dies, and host 4 comes up. Within a keep-alive period the device
       drops relay 1002 and reports the rest; clients get through all along;
       a device that asks afterwards is given relay 1004. */
    srv[1]->proc.Stop(SIGKILL);
    hosts.Remove("h2");
    std::string why;
    ASSERT_TRUE(PublicHost("h4", {"10.78.0.14/24"}, &why)) << why;
    HostProcess *h4 = PerHost(4);
    const char *later = "relays listed:(?=.* 1001@)(?=.* 1003@)(?=.* 1004@)(?!.* 1002@)";
    for (HostProcess *p : {srv[0], srv[2], h4}) ASSERT_TRUE(WaitMatching(p->proc, later, 30000)) << p->proc.Log();
    Device("dev2", kDID2);
    EXPECT_TRUE(WaitMatching(srv[0]->proc, Registered(kDID2, {1001, 1003, 1004}), 20000)) << Logs();
    EXPECT_TRUE(
        WaitMatching(srv[0]->proc,
                     std::string("registered ") + kDID + " relays (1001|1003|1004)(,(1001|1003|1004|-1|0))* from",
                     60000))
        << Logs();
    EXPECT_EQ(Send("remote", "--relay-only", "after a host died"), "after a host died\n") << Logs();
    EXPECT_EQ(redis.Stop(), 0);
}

/* Every host restarted, the way an operator does it: two at once, then,
   once their relays have heard the device again, the third. The
   registrations are in Redis: the next client succeeds at once each time,
   and the device is never asked to report again. */
TEST_F(PerHostTest, OneServerPerHostSharingOneRedisRestartsEveryServerWithoutLosingARegistration)
{
    ASSERT_NO_FATAL_FAILURE(StartThreeHosts());
    if (IsSkipped()) return;
    std::vector<HostProcess *> again(3);
    for (int i : {0, 1}) {
        EXPECT_EQ(srv[i]->proc.Stop(), 0) << srv[i]->proc.Log();
        again[i] = PerHost(i + 1);
    }
    for (int i : {0, 1}) ASSERT_TRUE(WaitMatching(again[i]->proc, kAllThree, 10000)) << again[i]->proc.Log();
    EXPECT_EQ(Send("remote", "--relay-only", "after restarting two hosts"), "after restarting two hosts\n") << Logs();
    for (int i : {0, 1}) {
        /* Heard again, or its route taken from the store for the client. */
        std::string heard = std::string("device ") + kDID + " at .* via relay " + std::to_string(1001 + i) +
                            "(: route taken from the store)?$";
        EXPECT_TRUE(WaitMatching(again[i]->proc, heard, 45000)) << again[i]->proc.Log();
    }
    EXPECT_EQ(srv[2]->proc.Stop(), 0) << srv[2]->proc.Log();
    again[2] = PerHost(3);
    ASSERT_TRUE(WaitMatching(again[2]->proc, kAllThree, 10000)) << again[2]->proc.Log();
    EXPECT_EQ(Send("remote", "--relay-only", "after restarting the third"), "after restarting the third\n") << Logs();
    EXPECT_EQ(Send("lan", "--lan-only", "on the LAN after the restarts"), "on the LAN after the restarts\n") << Logs();
    for (HostProcess *p : again)
        EXPECT_EQ(Matching(p->proc.Log(), std::string("registered ") + kDID + " "), 0) << p->proc.Log();
    EXPECT_EQ(Matching(Logs(), "asked to report|not taken|moved"), 0) << Logs();
    EXPECT_EQ(redis.Stop(), 0);
}

/* Every host restarted at once: no relay has heard the device since its
   start, but each takes the route it kept in Redis, so the next client
   succeeds at once and the device is never asked to report again. */
TEST_F(PerHostTest, OneServerPerHostSharingOneRedisRestartsEveryHostAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartThreeHosts());
    if (IsSkipped()) return;
    for (HostProcess *p : srv) EXPECT_EQ(p->proc.Stop(), 0) << p->proc.Log();
    std::vector<HostProcess *> again;
    for (int i = 1; i <= 3; i++) again.push_back(PerHost(i));
    for (HostProcess *p : again) ASSERT_TRUE(WaitMatching(p->proc, kAllThree, 10000)) << p->proc.Log();
    EXPECT_EQ(Send("remote", "--relay-only", "after restarting every host"), "after restarting every host\n") << Logs();
    EXPECT_GE(Matching(Logs(), "route taken from the store"), 1) << Logs();
    for (HostProcess *p : again)
        EXPECT_EQ(Matching(p->proc.Log(), std::string("registered ") + kDID + " "), 0) << p->proc.Log();
    EXPECT_EQ(Matching(Logs(), "asked to report|not taken|moved"), 0) << Logs();
    EXPECT_EQ(redis.Stop(), 0);
}
