/* qlx-server against peers that hold the network key and misuse it: full
   tables, floods of requests whose answers are larger, datagrams that try
   to move a device's route or take a client's UCID, acknowledgements from
   strangers, and floods of log lines. Driven at the wire level by test
   peers, each on an address of its own. */
#include "metrics_fetch.h"
#include "netns.h"
#include "poll_until.h"
#include "redis_child.h"
#include "server_wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

using namespace srvwire;

namespace {

const char kKey[] = "HardenKey_000001";
const char kOtherKey[] = "NotTheKey_000002";
const uint16_t kCS = 32700;
/* How long an answer the test expects may take: it comes within
   milliseconds, but a server run under an emulator on a loaded machine may
   take seconds for its first datagrams. */
const uint32_t kAnswerMs = 10000;
const st_IPa kS1 = PeerIP("127.0.0.1");
const st_IPa kR = PeerIP("127.0.0.3");
const uint16_t kR11 = 40011, kR12 = 40012;

/* Many clients or devices behind one address (a NAT's, or a forger's):
   one socket each on that address, driven together by the test's thread
   at the wire level. */
class Crowd {
public:
    ~Crowd()
    {
        for (int fd : fds_) close(fd);
    }
    /* n sockets on addr, each on a port of its own; false when one cannot
       be bound. */
    bool Open(const char *addr, int n)
    {
        for (int i = 0; i < n; i++) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (fd < 0) return false;
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            inet_pton(AF_INET, addr, &sin.sin_addr);
            if (bind(fd, (const sockaddr *)&sin, sizeof sin) != 0) {
                close(fd);
                return false;
            }
            fds_.push_back(fd);
        }
        return true;
    }
    int Size() const { return (int)fds_.size(); }
    void Send(int i, const st_IPa &to, uint16_t port, uint8_t type, const std::vector<uint8_t> &payload)
    {
        std::vector<uint8_t> pkt = Packet(type, payload, kKey);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        memcpy(&sin.sin_addr, to.b + 12, 4);
        (void)sendto(fds_[i], pkt.data(), pkt.size(), 0, (const sockaddr *)&sin, sizeof sin);
    }
    /* Each socket of who sends what make(i) gives, in turns of at most 64
       sockets, and waits for an answer of type; a socket still without one
       asks again, up to tries times. The answers' payloads by socket
       (empty: none came). */
    std::vector<std::vector<uint8_t>> Ask(const std::vector<int> &who, const st_IPa &to, uint16_t port, uint8_t type,
                                          const std::function<std::vector<uint8_t>(int)> &make, uint8_t answer,
                                          int tries = 3)
    {
        std::vector<std::vector<uint8_t>> got(fds_.size());
        for (int round = 0; round < tries; round++) {
            std::vector<int> missing;
            for (int i : who)
                if (got[i].empty()) missing.push_back(i);
            /* A short pause after each turn keeps the server's queue short;
               what comes later is still taken by the round's last wait. */
            for (size_t at = 0; at < missing.size(); at += 64) {
                std::vector<int> turn(missing.begin() + at, missing.begin() + std::min(missing.size(), at + 64));
                for (int i : turn) Send(i, to, port, type, make(i));
                Collect(turn, answer, &got, 100);
            }
            Collect(missing, answer, &got, kAnswerMs);
        }
        return got;
    }

    /* Answers of type that come to the sockets of who, until none has come
       for quietMs (the first may take kAnswerMs). */
    int CountArriving(const std::vector<int> &who, uint8_t type, int quietMs = 500)
    {
        std::vector<pollfd> pfds;
        for (int i : who) pfds.push_back(pollfd{fds_[i], POLLIN, 0});
        int n = 0;
        for (int wait = (int)kAnswerMs; poll(pfds.data(), pfds.size(), wait) > 0; wait = quietMs) {
            for (size_t k = 0; k < pfds.size(); k++) {
                if ((pfds[k].revents & POLLIN) == 0) continue;
                uint8_t buf[1500], payload[QLX_PAYLOAD_MAX];
                ssize_t len;
                while ((len = recv(pfds[k].fd, buf, sizeof buf, 0)) > 0) {
                    uint8_t t = 0;
                    uint16_t plen = sizeof payload;
                    n += __QLX_Proto_PacketRead(buf, (uint16_t)len, g__QLX_PE_Table, (const uint8_t *)kKey, &t, payload,
                                                &plen) == 0 &&
                         t == type;
                }
            }
        }
        return n;
    }

private:
    /* Waits until every socket of who has an answer of type, or for
       boundMs without any new one. */
    void Collect(const std::vector<int> &who, uint8_t type, std::vector<std::vector<uint8_t>> *got, int boundMs)
    {
        std::vector<pollfd> pfds;
        for (int i : who) pfds.push_back(pollfd{fds_[i], POLLIN, 0});
        size_t have = 0;
        for (int i : who) have += !(*got)[i].empty();
        while (have < who.size()) {
            int r = poll(pfds.data(), pfds.size(), boundMs);
            if (r <= 0) return;
            for (size_t k = 0; k < pfds.size(); k++) {
                if ((pfds[k].revents & POLLIN) == 0) continue;
                uint8_t buf[1500], payload[QLX_PAYLOAD_MAX];
                ssize_t n;
                while ((n = recv(pfds[k].fd, buf, sizeof buf, 0)) > 0) {
                    uint8_t t = 0;
                    uint16_t len = sizeof payload;
                    if (__QLX_Proto_PacketRead(buf, (uint16_t)n, g__QLX_PE_Table, (const uint8_t *)kKey, &t, payload,
                                               &len) != 0 ||
                        t != type)
                        continue;
                    std::vector<uint8_t> &slot = (*got)[who[k]];
                    if (slot.empty()) have++;
                    slot.assign(payload, payload + len);
                    if (slot.empty()) slot.push_back(0);
                }
            }
        }
    }
    std::vector<int> fds_;
};

std::vector<int> Everyone(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(i);
    return v;
}

int Answered(const std::vector<std::vector<uint8_t>> &got)
{
    int n = 0;
    for (const auto &g : got) n += !g.empty();
    return n;
}

class HardeningTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        ASSERT_TRUE(client.Open("127.0.0.1", 0, kKey));
        ASSERT_TRUE(device.Open("127.0.0.2", 0, kKey));
        ASSERT_TRUE(intruder.Open("127.0.0.4", 0, kKey));
        for (TestPeer *p : {&client, &device, &intruder}) p->Start();
    }
    void TearDown() override
    {
        if (server.Running()) {
            EXPECT_EQ(server.Stop(), 0) << server.Log();
        }
    }

    void StartServer(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"--key",    kKey,
                                         "--server", "127.0.0.1",
                                         "--relay",  "11@127.0.0.3:40011",
                                         "--relay",  "12@127.0.0.3:40012",
                                         "--relay",  "13@127.0.0.3:40013"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.Start(QLX_SERVER_PATH, args));
        ASSERT_TRUE(server.LogHas("ready")) << server.Log();
    }

    /* peer probes relay 11 and reports {11, 12}; the report's result. */
    int Register(TestPeer &peer, uint32_t serial)
    {
        PeerMsg m;
        SendTo(peer, kR, kR11, MSG_ALIVE, Request(serial, 1));
        if (!peer.Expect(MSG_ALIV_ACK, &m, kAnswerMs)) return -1000;
        SendTo(peer, kS1, kCS, MSG_APSUPDATE, Update(serial, 11, 12, QLX_NO_SERVER_ID));
        if (!peer.Expect(MSG_APSUPDATE_ACK, &m, kAnswerMs)) return -1001;
        return (int8_t)m.payload[24];
    }

    /* Register, then the keep-alive that follows a report: the relay hears
       the device from the address it reported from, which proves the
       registration and the route. The report's result, or below -1000 when
       the keep-alive was not answered as a registered device's. */
    int RegisterProven(TestPeer &peer, uint32_t serial)
    {
        int rc = Register(peer, serial);
        if (rc != 0) return rc;
        PeerMsg m;
        SendTo(peer, kR, kR11, MSG_ALIVE, Request(serial, 0));
        /* The keep-alive's own answer: a request to report again (the
           relay holds no registration) is a failure of its own. */
        if (!peer.Expect(MSG_ALIV_ACK, &m, kAnswerMs)) return peer.Expect(MSG_ALIV_ACK_DO, &m, 0) ? -1003 : -1002;
        return 0;
    }

    /* The UCID that the configured server grants to peer. */
    std::vector<uint32_t> Ucid(TestPeer &peer, uint32_t serial)
    {
        PeerMsg m;
        SendTo(peer, kS1, kCS, MSG_APSLIST, Request(serial));
        if (!peer.Expect(MSG_APSLIST_ACK, &m, kAnswerMs)) return {};
        return {Be32(m.payload + 40), Be32(m.payload + 44)};
    }

    /* Relay IDs the configured server lists for serial. */
    std::vector<uint32_t> Listed(uint32_t serial)
    {
        PeerMsg m;
        SendTo(client, kS1, kCS, MSG_APSLIST, Request(serial));
        if (!client.Expect(MSG_APSLIST_ACK, &m, kAnswerMs)) return {999};
        std::vector<uint32_t> ids;
        for (int i = 0; i < Be16(m.payload + 50); i++) {
            uint32_t id = Be32(m.payload + 64 + 24 * i + 16);
            if (id != QLX_NO_SERVER_ID) ids.push_back(id);
        }
        return ids;
    }

    /* A command from client through relay 11 with UCID u: true when the
       relay accepted it (Command_AckP 0). */
    bool Command(TestPeer &from, uint32_t serial, const std::vector<uint32_t> &u, uint32_t index)
    {
        PeerMsg m;
        SendTo(from, kR, kR11, MSG_COMMAND, CmdResp(serial, u[0], u[1], index, 8));
        return from.Expect(MSG_COMMAND_ACKP, &m, kAnswerMs) && m.payload[58] == 0;
    }

    /* body, once with each store: in memory, and in a Redis of the test's
       own (where the relay's looks at the registry and the grants are
       made while no other datagram waits for them). */
    void RouteMovesOnlyAfterAProbeAndAReport();
    void UcidWorksOnlyFromItsAddress();

    template <class Body> void WithEachStore(int redisPort, Body body)
    {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(shared ? "shared store" : "memory store");
            if (shared && ServerWithoutRedis()) continue;
            if (shared && RedisChild::Program().empty()) continue;
            RedisChild redis;
            std::vector<std::string> extra;
            if (shared) {
                std::string why;
                ASSERT_TRUE(redis.Start("127.0.0.1", redisPort, &why)) << why;
                extra = {"--store", redis.Url()};
            }
            for (TestPeer *p : {&client, &device, &intruder}) p->ClearCaptured();
            StartServer(extra);
            body();
            EXPECT_EQ(server.Stop(), 0) << server.Log();
            if (shared) {
                EXPECT_EQ(redis.Stop(), 0);
            }
        }
    }

    ChildProcess server;
    TestPeer client, device, intruder;
};

} // namespace

TEST_F(HardeningTest, AFullRegistrationTableRefusesNewcomersAndEvictsOnlyExpiredOrUnprovenEntries)
{
    /* The lists are asked for until the entries have gone: no answer budget
       holds those answers back. */
    StartServer({"--max-devices", "2", "--expire", "2", "--amp-rate", "0"});
    ASSERT_EQ(RegisterProven(device, 1), 0);
    ASSERT_EQ(RegisterProven(device, 2), 0);
    /* The third is refused (result -1, which the library takes as a
       refusal), and the two live ones stay listed. */
    EXPECT_EQ(Register(device, 3), -1);
    EXPECT_EQ(Listed(1), (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(Listed(2), (std::vector<uint32_t>{11, 12}));
    EXPECT_TRUE(Listed(3).empty());
    EXPECT_TRUE(server.LogHas("report of ABC-000003-DEF from 127.0.0.2")) << server.Log();
    /* Once the first two have expired (no Alive for 2 s), the newcomer
       finds room. */
    ASSERT_TRUE(PollUntil([&] { return Listed(1).empty() && Listed(2).empty(); })) << server.Log();
    EXPECT_EQ(Register(device, 3), 0);
    EXPECT_EQ(Listed(3), (std::vector<uint32_t>{11, 12}));
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_EQ(Counter(server.Log(), "refused"), 1) << server.Log();
}

TEST_F(HardeningTest, AFullRouteTableLeavesTheLiveRouteInPlace)
{
    StartServer({"--max-routes", "1"});
    ASSERT_EQ(RegisterProven(device, 1), 0);
    PeerMsg m;
    /* A second device finds no room at the relay: its probe is not
       answered, so that it chooses another relay. */
    SendTo(intruder, kR, kR11, MSG_ALIVE, Request(2, 1));
    EXPECT_FALSE(intruder.Expect(-1, &m, 400));
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_TRUE(Command(client, 1, u, 1));
    EXPECT_TRUE(device.Expect(MSG_COMMAND, &m, kAnswerMs));
    EXPECT_TRUE(server.LogHas("not taken by relay 11: every route is live")) << server.Log();
}

TEST_F(HardeningTest, AnswersLargerThanTheirRequestStayWithinTheSourceBudget)
{
    /* With two relays listed, a GPSList_Ack (96 bytes) is 32 bytes larger
       than its request (64), as a Hello_Ack (48) is than a Hello (16): a
       burst of three such answers, then one a second. */
    StartServer({"--amp-burst", "96", "--amp-rate", "32", "--list-max", "2"});
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; i++) SendTo(intruder, kS1, kCS, MSG_GPSLIST, Request(1));
    int answered = CountArriving(intruder, MSG_GPSLIST_ACK);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    /* The burst, and one a second after it. */
    EXPECT_GE(answered, 3);
    EXPECT_LE(answered, 3 + (int)seconds + 1);
    for (int i = 0; i < 12; i++) SendTo(intruder, kS1, kCS, MSG_HELLO, {});
    EXPECT_LE(CountArriving(intruder, MSG_HELLO_ACK, 500), 3);

    /* Answers no larger than their request are not held back. */
    for (int i = 0; i < 12; i++) SendTo(intruder, kR, kR11, MSG_ALIVE, Request(1, 1));
    EXPECT_EQ(CountArriving(intruder, MSG_ALIV_ACK), 12);
    /* Another source has a budget of its own; and the list is capped. */
    SendTo(device, kS1, kCS, MSG_GPSLIST, Request(2));
    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_GPSLIST_ACK, &m, kAnswerMs));
    EXPECT_EQ(m.len, 32 + 2 * 24);
    EXPECT_EQ(Be16(m.payload + 22), 2);
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_GE(Counter(server.Log(), "limited"), (12 - answered) + 9) << server.Log();
}

/* The budget of larger answers is a socket's own: a forger sending from a
   client's address but another port spends only its own, with the
   defaults. */
TEST_F(HardeningTest, ForgedRequestsFromAnotherPortOfAnAddressLeaveItsClientsBudgetAlone)
{
    StartServer();
    ASSERT_EQ(RegisterProven(device, 1), 0);
    Crowd site;
    ASSERT_TRUE(site.Open("127.0.0.7", 2));
    const int forger = 0, client = 1;
    struct {
        const char *name;
        uint8_t type, answer;
        std::vector<uint8_t> payload;
    } kinds[] = {
        {"Hello", MSG_HELLO, MSG_HELLO_ACK, {}},
        {"GPSList", MSG_GPSLIST, MSG_GPSLIST_ACK, Request(1)},
        {"APSList", MSG_APSLIST, MSG_APSLIST_ACK, Request(1)},
    };
    /* Far more than a burst of larger answers, of each kind. */
    int forged = 0;
    for (int round = 0; round < 40; round++) {
        for (const auto &k : kinds) {
            site.Send(forger, kS1, kCS, k.type, k.payload);
            forged++;
        }
    }
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        /* Asked once: a budget that refills could answer a second ask. */
        auto answer = site.Ask(
            {client}, kS1, kCS, k.type, [&](int) { return k.payload; }, k.answer, 1);
        EXPECT_EQ(Answered(answer), 1) << server.Log();
    }
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_GE(Counter(server.Log(), "limited"), forged / 2) << "the forger was not held to its budget";
}

/* The answer budget is a socket's own: a forger sending far above the
   source rate from an address, but from other ports, spends only its own
   sockets' answers; a client new at that address is answered. */
TEST_F(HardeningTest, AForgerFloodingFromAnAddressLeavesANewClientThereItsOwnAnswers)
{
    StartServer({"--source-rate", "1", "--source-burst", "5"});
    Crowd site;
    ASSERT_TRUE(site.Open("127.0.0.7", 4));
    const std::vector<int> forgers = {0, 1, 2};
    const int newcomer = 3;
    struct {
        const char *name;
        st_IPa to;
        uint16_t port;
        uint8_t type, answer;
        std::vector<uint8_t> payload;
    } kinds[] = {
        {"Hello", kS1, kCS, MSG_HELLO, MSG_HELLO_ACK, {}},
        {"GPSList", kS1, kCS, MSG_GPSLIST, MSG_GPSLIST_ACK, Request(1)},
        {"probe", kR, kR11, MSG_ALIVE, MSG_ALIV_ACK, Request(1, 1)},
    };
    int forged = 0;
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        /* Each forger socket far beyond its burst, just before the
           newcomer asks: they are handled first, and take whatever the
           second that passed gave back. */
        for (int round = 0; round < 10; round++) {
            for (int f : forgers) {
                site.Send(f, k.to, k.port, k.type, k.payload);
                forged++;
            }
        }
        /* Asked once: a budget that refills could answer a second ask. */
        auto answer = site.Ask(
            {newcomer}, k.to, k.port, k.type, [&](int) { return k.payload; }, k.answer, 1);
        EXPECT_EQ(Answered(answer), 1) << server.Log();
    }
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_GE(Counter(server.Log(), "limited"), forged / 4) << "the forgers were not held to their budgets";
}

/* What sockets take beyond their bursts of larger answers is bounded for
   all sources together (--amp-total), however many ports or addresses
   they send from; a socket's burst is not taken from that total, so that
   forgers who spent it leave a new client its first answers. */
TEST_F(HardeningTest, ForgersThatSpentTheTotalBudgetLeaveANewClientItsFirstAnswers)
{
    /* All together, one Hello_Ack's excess (32 bytes) a second, as the
       burst too; each socket a burst of three, enough for the longest
       relay list (88 bytes more than its request), and refilled at once:
       what goes beyond the bursts is the total's to bound. */
    StartServer({"--amp-total", "32", "--amp-burst", "96", "--amp-rate", "1000000"});
    ASSERT_EQ(RegisterProven(device, 1), 0);
    Crowd forgers;
    ASSERT_TRUE(forgers.Open("127.0.0.8", 20));
    auto start = std::chrono::steady_clock::now();
    /* Three Hellos from each: its burst. */
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < forgers.Size(); i++) forgers.Send(i, kS1, kCS, MSG_HELLO, {});
    }
    EXPECT_EQ(forgers.CountArriving(Everyone(forgers.Size()), MSG_HELLO_ACK), 3 * forgers.Size());
    /* Two more from each, once their buckets are full again: beyond their
       bursts, the total's burst of one, then one a second. */
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < forgers.Size(); i++) forgers.Send(i, kS1, kCS, MSG_HELLO, {});
    }
    int beyond = forgers.CountArriving(Everyone(forgers.Size()), MSG_HELLO_ACK);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(beyond, 1);
    EXPECT_LE(beyond, 1 + (int)seconds + 1);

    /* A new client, one socket for each kind, asks once each. */
    Crowd fresh;
    struct {
        const char *name;
        uint8_t type, answer;
        std::vector<uint8_t> payload;
    } kinds[] = {
        {"Hello", MSG_HELLO, MSG_HELLO_ACK, {}},
        {"GPSList", MSG_GPSLIST, MSG_GPSLIST_ACK, Request(1)},
        {"APSList", MSG_APSLIST, MSG_APSLIST_ACK, Request(1)},
    };
    ASSERT_TRUE(fresh.Open("127.0.0.9", 3));
    int socket = 0;
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        /* The forgers go on spending the total just before. */
        for (int i = 0; i < forgers.Size(); i++) forgers.Send(i, kS1, kCS, MSG_HELLO, {});
        auto answer = fresh.Ask(
            {socket++}, kS1, kCS, k.type, [&](int) { return k.payload; }, k.answer, 1);
        EXPECT_EQ(Answered(answer), 1) << server.Log();
    }
}

/* With the defaults: a thousand fresh clients behind one NAT address, each
   on a port of its own, greet the server, get a relay list with a UCID of
   their own, and have a command taken by the relay. */
TEST_F(HardeningTest, AThousandFreshClientsBehindOneAddressEachCompleteAnExchange)
{
    const int n = 1000;
    StartServer();
    ASSERT_EQ(RegisterProven(device, 1), 0);
    Crowd nat;
    ASSERT_TRUE(nat.Open("127.0.0.5", n));
    auto all = Everyone(n);
    /* Each asks twice at most (a datagram lost on a busy machine). */
    auto hello = nat.Ask(
        all, kS1, kCS, MSG_HELLO, [](int) { return std::vector<uint8_t>{}; }, MSG_HELLO_ACK, 2);
    EXPECT_EQ(Answered(hello), n);
    auto lists = nat.Ask(
        all, kS1, kCS, MSG_APSLIST, [](int) { return Request(1); }, MSG_APSLIST_ACK, 2);
    EXPECT_EQ(Answered(lists), n);
    std::vector<int> listed;
    std::set<std::pair<uint32_t, uint32_t>> ucids;
    for (int i = 0; i < n; i++) {
        const auto &l = lists[i];
        if (l.size() < 64 + 24 || Be32(l.data() + 64 + 16) != 11) continue;
        listed.push_back(i);
        ucids.insert({Be32(l.data() + 40), Be32(l.data() + 44)});
    }
    EXPECT_EQ((int)listed.size(), n);
    EXPECT_EQ(ucids.size(), listed.size()) << "clients behind one address shared a UCID";
    auto acks = nat.Ask(
        listed, kR, kR11, MSG_COMMAND,
        [&](int i) { return CmdResp(1, Be32(lists[i].data() + 40), Be32(lists[i].data() + 44), (uint32_t)i + 1, 8); },
        MSG_COMMAND_ACKP);
    int taken = 0;
    for (const auto &a : acks) taken += a.size() > 58 && a[58] == 0;
    EXPECT_EQ(taken, n) << server.Log();
}

/* With the defaults: 64 devices start at once behind one address, each on
   a port of its own: greeting, server list, probe, report and the first
   keep-alive, all answered, every report taken. */
TEST_F(HardeningTest, SixtyFourDevicesStartingAtOnceBehindOneAddressAllRegister)
{
    const int n = 64;
    StartServer();
    Crowd nat;
    ASSERT_TRUE(nat.Open("127.0.0.6", n));
    auto all = Everyone(n);
    auto serial = [](int i) { return (uint32_t)(200 + i); };
    struct {
        const char *name;
        st_IPa to;
        uint16_t port;
        uint8_t type, answer;
        std::function<std::vector<uint8_t>(int)> make;
    } steps[] = {
        {"Hello", kS1, kCS, MSG_HELLO, MSG_HELLO_ACK, [](int) { return std::vector<uint8_t>{}; }},
        {"GPSList", kS1, kCS, MSG_GPSLIST, MSG_GPSLIST_ACK, [&](int i) { return Request(serial(i)); }},
        {"probe", kR, kR11, MSG_ALIVE, MSG_ALIV_ACK, [&](int i) { return Request(serial(i), 1); }},
        {"report", kS1, kCS, MSG_APSUPDATE, MSG_APSUPDATE_ACK,
         [&](int i) { return Update(serial(i), 11, 12, QLX_NO_SERVER_ID); }},
        /* Answered as a registered device's keep-alive (not asked to
           report). */
        {"keep-alive", kR, kR11, MSG_ALIVE, MSG_ALIV_ACK, [&](int i) { return Request(serial(i), 0); }},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        auto got = nat.Ask(all, step.to, step.port, step.type, step.make, step.answer);
        EXPECT_EQ(Answered(got), n) << server.Log();
        if (step.type == MSG_APSUPDATE) {
            int taken = 0;
            for (const auto &a : got) taken += a.size() > 24 && a[24] == 0;
            EXPECT_EQ(taken, n);
        }
    }
}

/* A client that used its UCID is never held to the budget of larger
   answers, however often it asks: with a store shared by several
   processes, and after the store lost its grants while the client kept
   the UCID it had first. */
TEST_F(HardeningTest, AClientThatUsedItsUcidIsAnsweredHoweverOftenItAsks)
{
    RedisChild redis;
    struct {
        const char *name;
        bool shared;
        bool restart; /* the grants are lost: the server starts again */
    } cases[] = {
        {"memory store", false, false},
        {"shared store", true, false},
        {"grants lost, the first UCID kept", false, true},
    };
    uint32_t index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra;
        if (c.shared) {
            if (ServerWithoutRedis()) continue;
            std::string why;
            ASSERT_TRUE(redis.Start("127.0.0.1", 16800 + (int)(getpid() % 500), &why)) << why;
            extra = {"--store", redis.Url()};
        }
        StartServer(extra);
        device.ClearCaptured();
        client.ClearCaptured();
        ASSERT_EQ(RegisterProven(device, 1), 0);
        auto first = Ucid(client, 1);
        ASSERT_EQ(first.size(), 2u);
        ASSERT_TRUE(Command(client, 1, first, ++index));
        if (c.restart) {
            ASSERT_EQ(server.Stop(), 0);
            StartServer(extra);
            device.ClearCaptured();
            ASSERT_EQ(RegisterProven(device, 1), 0);
            /* A new UCID is granted; the client keeps its first. */
            auto since = Ucid(client, 1);
            ASSERT_EQ(since.size(), 2u);
            EXPECT_NE(since, first);
            ASSERT_TRUE(Command(client, 1, first, ++index));
        }
        /* Far beyond a burst of larger answers (2048 bytes), and read
           together: the server is held while they queue, so that none of
           them waits for another's look at the store to know the client. */
        server.Signal(SIGSTOP);
        for (int i = 0; i < 80; i++) SendTo(client, kS1, kCS, MSG_APSLIST, Request(1));
        server.Signal(SIGCONT);
        EXPECT_EQ(CountArriving(client, MSG_APSLIST_ACK), 80) << server.Log();
        ASSERT_EQ(server.Stop(), 0);
        if (c.shared) {
            ASSERT_EQ(redis.Stop(), 0);
        }
    }
}

/* With a store on the network, a request over its budget of larger
   answers is refused before the store is asked anything (a grant, a
   registration): a flood of forged requests makes no store requests. */
TEST_F(HardeningTest, RequestsOverTheBudgetMakeNoStoreRequests)
{
    if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
#if !QLX_SERVER_HAVE_MICROHTTPD
    GTEST_SKIP() << "this build's qlx-server has no metrics endpoint (libmicrohttpd was not found for its target)";
#endif
    const uint16_t metricsPort = 19478;
    RedisChild redis;
    std::string why;
    ASSERT_TRUE(redis.Start("127.0.0.1", 17400 + (int)(getpid() % 500), &why)) << why;
    /* A budget of one byte: every larger answer to an unproven source is
       over it. */
    StartServer({"--store", redis.Url(), "--amp-burst", "1", "--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
    auto metric = [&](const std::string &series) { return Sample(Body(HttpGet(metricsPort, "/metrics")), series); };
    const std::string ops = "qlx_store_latency_seconds_count";
    ASSERT_EQ(RegisterProven(device, 1), 0);
    ASSERT_GT(metric(ops), 0) << "the store's requests are not counted";
    Crowd forgers;
    ASSERT_TRUE(forgers.Open("127.0.0.4", 20));
    struct {
        const char *name;
        const char *kind;
        uint8_t type;
        std::vector<uint8_t> payload;
    } kinds[] = {
        {"Hello", "hello", MSG_HELLO, {}},
        {"GPSList", "gpslist", MSG_GPSLIST, Request(1)},
        {"APSList", "apslist", MSG_APSLIST, Request(1)},
    };
    const int perSocket = 10;
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string limited = std::string("qlx_datagrams_total{type=\"") + k.kind + "\",outcome=\"limited\"}";
        double limitedBefore = std::max(0.0, metric(limited));
        double before = metric(ops);
        for (int round = 0; round < perSocket; round++) {
            for (int i = 0; i < forgers.Size(); i++) forgers.Send(i, kS1, kCS, k.type, k.payload);
        }
        const int forged = perSocket * forgers.Size();
        ASSERT_TRUE(PollUntil([&] { return metric(limited) >= limitedBefore + forged; })) << server.Log();
        /* The store thread's own requests (heartbeats, the members) go on
           meanwhile: a few a second, far fewer than the forged requests. */
        EXPECT_LT(metric(ops) - before, forged / 4) << "forged requests over their budget reached the store";
    }
    ASSERT_EQ(server.Stop(), 0);
    ASSERT_EQ(redis.Stop(), 0);
}

/* Forged requests fill no table against a real newcomer: a grant, a
   report or a route that nobody proved makes room for it, and so does the
   budget of the source idle longest. */
TEST_F(HardeningTest, TablesFullOfForgedEntriesMakeRoomForARealNewcomer)
{
    Crowd forgers;
    ASSERT_TRUE(forgers.Open("127.0.0.4", 20));
    struct {
        const char *name;
        const char *option;
        std::function<void(Crowd &, int)> forge;
    } rows[] = {
        {"grants", "--max-grants", [](Crowd &f, int i) { f.Send(i, kS1, kCS, MSG_APSLIST, Request(1)); }},
        {"registrations", "--max-devices",
         [](Crowd &f, int i) { f.Send(i, kS1, kCS, MSG_APSUPDATE, Update(100 + i, 11, 12, QLX_NO_SERVER_ID)); }},
        {"routes", "--max-routes", [](Crowd &f, int i) { f.Send(i, kR, kR11, MSG_ALIVE, Request(100 + i, 1)); }},
        {"sources", "--max-sources", [](Crowd &f, int i) { f.Send(i, kS1, kCS, MSG_HELLO, {}); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        client.ClearCaptured();
        device.ClearCaptured();
        StartServer({row.option, "4"});
        for (int i = 0; i < forgers.Size(); i++) row.forge(forgers, i);
        /* The forged requests are handled before the newcomer's: one more
           from the last forger, answered without a table (a command under
           no UCID, refused), comes after them all. */
        ASSERT_EQ(Answered(forgers.Ask(
                      {forgers.Size() - 1}, kR, kR11, MSG_COMMAND, [](int) { return CmdResp(99, 0, 0, 1, 8); },
                      MSG_COMMAND_ACKP)),
                  1);
        EXPECT_EQ(RegisterProven(device, 1), 0) << server.Log();
        PeerMsg m;
        SendTo(client, kS1, kCS, MSG_HELLO, {});
        EXPECT_TRUE(client.Expect(MSG_HELLO_ACK, &m, kAnswerMs));
        auto u = Ucid(client, 1);
        EXPECT_EQ(u.size(), 2u);
        if (u.size() == 2) {
            EXPECT_TRUE(Command(client, 1, u, 1)) << server.Log();
        }
        EXPECT_EQ(Listed(1), (std::vector<uint32_t>{11, 12}));
        ASSERT_EQ(server.Stop(), 0);
        client.ClearCaptured();
        device.ClearCaptured();
    }
}

TEST_F(HardeningTest, AClientThatUsedItsGrantIsNotHeldToTheBudget)
{
    /* A relay list is taken from the budget as one of three relays (152
       bytes, 88 larger than its request): a burst of one, then about one a
       second. */
    StartServer({"--amp-burst", "128", "--amp-rate", "64"});
    ASSERT_EQ(Register(device, 1), 0);
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    /* The command carries the UCID from the address it was granted to: the
       client there received the grant, so its address is not forged. */
    ASSERT_TRUE(Command(client, 1, u, 1));
    for (int i = 0; i < 10; i++) SendTo(client, kS1, kCS, MSG_APSLIST, Request(1));
    EXPECT_EQ(CountArriving(client, MSG_APSLIST_ACK), 10);
    /* A stranger asking the same is held to its budget. */
    for (int i = 0; i < 10; i++) SendTo(intruder, kS1, kCS, MSG_APSLIST, Request(1));
    EXPECT_LE(CountArriving(intruder, MSG_APSLIST_ACK), 4);
}

TEST_F(HardeningTest, TheAnswerBudgetOfASourceHoldsBackAFlood)
{
    StartServer({"--source-rate", "1", "--source-burst", "5"});
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++) SendTo(intruder, kR, kR11, MSG_ALIVE, Request(1, 1));
    int answered = CountArriving(intruder, MSG_ALIV_ACK);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(answered, 5);
    EXPECT_LE(answered, 5 + (int)seconds + 1);
    /* Others are still answered. */
    EXPECT_EQ(Register(device, 2), 0);
}

TEST_F(HardeningTest, ADeviceRouteMovesOnlyAfterAProbeAndAReportFromTheNewAddress)
{
    WithEachStore(16441, [&] { RouteMovesOnlyAfterAProbeAndAReport(); });
}

void HardeningTest::RouteMovesOnlyAfterAProbeAndAReport()
{
    ASSERT_EQ(Register(device, 1), 0);
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    PeerMsg m;
    uint32_t index = 0;
    /* Where a command for the device goes now: to whichever of the two
       peers it reaches first, looked for in turns for some 3 s. */
    auto deliveredTo = [&]() -> std::string {
        device.ClearCaptured();
        intruder.ClearCaptured();
        if (!Command(client, 1, u, ++index)) return "refused";
        for (int i = 0; i < 60; i++) {
            if (device.Expect(MSG_COMMAND, &m, 25)) return "device";
            if (intruder.Expect(MSG_COMMAND, &m, 25)) return "intruder";
        }
        return "nowhere";
    };
    ASSERT_EQ(deliveredTo(), "device");

    struct {
        const char *name;
        uint8_t type;
        std::vector<uint8_t> payload;
        bool answered;
        const char *then;
    } steps[] = {
        /* A keep-alive from elsewhere is not answered and moves nothing. */
        {"keep-alive", MSG_ALIVE, Request(1, 0), false, "device"},
        /* A probe is answered (a device may choose this relay), but the
           route waits for a report from there. */
        {"probe", MSG_ALIVE, Request(1, 1), true, "device"},
        {"keep-alive after the probe", MSG_ALIVE, Request(1, 0), false, "device"},
        {"response", MSG_RESPONSE, CmdResp(1, u[0], u[1], 1, 4), true, "device"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        intruder.ClearCaptured();
        SendTo(intruder, kR, kR11, s.type, s.payload);
        /* An answer is waited for as long as it may take; its absence for
           400 ms, which a late answer could only hide, not fake. */
        bool got = intruder.Expect(-1, &m, s.answered ? 3000 : 400);
        EXPECT_EQ(got && (m.type == MSG_ALIV_ACK || m.type == MSG_RESPONSE_ACKP), s.answered);
        if (got && m.type == MSG_RESPONSE_ACKP) {
            EXPECT_NE(m.payload[58], 0); /* refused */
        }
        EXPECT_EQ(deliveredTo(), s.then);
    }
    /* The device's own keep-alive is answered as before. */
    SendTo(device, kR, kR11, MSG_ALIVE, Request(1, 0));
    EXPECT_TRUE(device.Expect(MSG_ALIV_ACK, &m, kAnswerMs));
    EXPECT_TRUE(server.LogHas("alive of ABC-000001-DEF from 127.0.0.4:")) << server.Log();

    /* What a device that really moved does: probe, report, keep-alive. A
       peer with the key can do as much (the protocol has no other proof). */
    EXPECT_EQ(Register(intruder, 1), 0);
    SendTo(intruder, kR, kR11, MSG_ALIVE, Request(1, 0));
    EXPECT_TRUE(intruder.Expect(MSG_ALIV_ACK, &m, kAnswerMs));
    EXPECT_EQ(deliveredTo(), "intruder");
    EXPECT_TRUE(server.LogHas("device ABC-000001-DEF moved from 127.0.0.2:")) << server.Log();
    EXPECT_TRUE(server.LogHas("it probed and reported from there")) << server.Log();
}

TEST_F(HardeningTest, ADeviceRouteSilentForAKeepAlivePeriodMovesToTheNextKeepAlive)
{
    StartServer({"--keepalive", "1"});
    ASSERT_EQ(Register(device, 1), 0);
    /* A keep-alive from elsewhere is not taken while the route is live and
       is not answered; once the device has been silent for a second, it
       moves the route and is answered. */
    PeerMsg m;
    EXPECT_TRUE(PollUntil([&] {
        SendTo(intruder, kR, kR11, MSG_ALIVE, Request(1, 0));
        return intruder.Expect(MSG_ALIV_ACK, &m, 200);
    }));
    EXPECT_TRUE(server.LogHas("the old route was silent for a keep-alive period")) << server.Log();
}

TEST_F(HardeningTest, AUcidWorksOnlyFromTheAddressItWasGrantedTo)
{
    WithEachStore(16442, [&] { UcidWorksOnlyFromItsAddress(); });
}

void HardeningTest::UcidWorksOnlyFromItsAddress()
{
    ASSERT_EQ(Register(device, 1), 0);
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    ASSERT_TRUE(Command(client, 1, u, 1));
    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, kAnswerMs));

    /* The same UCID from another address: refused, not forwarded, and the
       client's route stays. */
    EXPECT_FALSE(Command(intruder, 1, u, 2));
    EXPECT_FALSE(device.Expect(MSG_COMMAND, &m, 300));
    SendTo(device, kR, kR11, MSG_RESPONSE, CmdResp(1, u[0], u[1], 1, 10));
    EXPECT_TRUE(client.Expect(MSG_RESPONSE, &m, kAnswerMs));
    EXPECT_FALSE(intruder.Expect(MSG_RESPONSE, &m, 300));
    EXPECT_TRUE(server.LogHas("is not the sender's")) << server.Log();

    /* UCIDs that no server grants are not taken either. */
    EXPECT_FALSE(Command(intruder, 1, {0, 0}, 3));
    EXPECT_FALSE(Command(intruder, 1, {0xFF000001u, 7}, 4));
}

TEST_F(HardeningTest, AcknowledgementsAreForwardedOnlyFromTheRouteOfTheirSender)
{
    StartServer();
    ASSERT_EQ(Register(device, 1), 0);
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    ASSERT_TRUE(Command(client, 1, u, 1));
    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, kAnswerMs));
    SendTo(device, kR, kR11, MSG_RESPONSE, CmdResp(1, u[0], u[1], 1, 10));
    ASSERT_TRUE(client.Expect(MSG_RESPONSE, &m, kAnswerMs));

    auto cmd = CmdResp(1, u[0], u[1], 1, 8);
    struct {
        const char *name;
        uint8_t type;
        TestPeer *from;
        TestPeer *to;
        bool forwarded;
    } rows[] = {
        {"Command_AckD from a stranger", MSG_COMMAND_ACKD, &intruder, &client, false},
        {"Response_AckC from a stranger", MSG_RESPONSE_ACKC, &intruder, &device, false},
        {"Command_AckD from the device", MSG_COMMAND_ACKD, &device, &client, true},
        {"Response_AckC from the client", MSG_RESPONSE_ACKC, &client, &device, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.to->ClearCaptured();
        SendTo(*row.from, kR, kR11, row.type, AckOf(cmd, 0));
        EXPECT_EQ(row.to->Expect(row.type, &m, row.forwarded ? 3000 : 400), row.forwarded);
    }
}

TEST_F(HardeningTest, ARelayForwardsOnlyToRoutesItLearnedNotToAddressesADatagramNames)
{
    TestPeer victim;
    ASSERT_TRUE(victim.Open("127.0.0.5", 0, kKey));
    victim.Start();
    StartServer();
    ASSERT_EQ(Register(device, 1), 0);
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    const uint8_t named[4] = {127, 0, 0, 5};
    PeerMsg m;
    SendTo(client, kR, kR11, MSG_COMMAND, CmdResp(1, u[0], u[1], 1, 8, named));
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, kAnswerMs));
    SendTo(device, kR, kR11, MSG_RESPONSE, CmdResp(1, u[0], u[1], 1, 8, named));
    ASSERT_TRUE(client.Expect(MSG_RESPONSE, &m, kAnswerMs));
    /* A command for a device the relay never heard from goes nowhere. */
    client.ClearCaptured();
    SendTo(client, kR, kR12, MSG_COMMAND, CmdResp(1, u[0], u[1], 2, 8, named));
    EXPECT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, kAnswerMs));
    EXPECT_NE(m.payload[58], 0);
    EXPECT_FALSE(victim.Expect(-1, &m, 400));
}

TEST_F(HardeningTest, LogLinesOfOneKindAreLimitedAndWhatWasHeldBackIsCounted)
{
    StartServer({"--log-rate", "3"});
    for (int i = 0; i < 40; i++) intruder.Send(kS1, kCS, MSG_HELLO, nullptr, 0, kOtherKey);
    /* The summary comes once the second is over. */
    /* It quotes a line of the kind as written, values and all. */
    ASSERT_TRUE(server.LogHas("37 more lines like \"datagram of ", 5000)) << server.Log();
    EXPECT_TRUE(server.LogHas("bytes from 127.0.0.4:")) << server.Log();
    EXPECT_EQ(LinesWith(server.Log(), "%d"), 0) << server.Log();
    /* Three written, and the summary that quotes one. */
    EXPECT_EQ(LinesWith(server.Log(), "is not under this network's key"), 3 + 1) << server.Log();
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_EQ(Counter(server.Log(), "key"), 40) << server.Log();
}

TEST_F(HardeningTest, AUcidIsTheClientsAtTheAddressAndPortItWasGrantedTo)
{
    /* A neighbour: the client's address, another port. */
    TestPeer neighbour;
    ASSERT_TRUE(neighbour.Open("127.0.0.1", 0, kKey));
    neighbour.Start();
    StartServer();
    ASSERT_EQ(Register(device, 1), 0);
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    PeerMsg m;
    struct {
        const char *name;
        bool clientFirst;
    } cases[] = {
        {"before the client used it", false},
        {"after the client used it", true},
    };
    uint32_t index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.clientFirst) {
            ASSERT_TRUE(Command(client, 1, u, ++index));
            ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, kAnswerMs));
        }
        EXPECT_FALSE(Command(neighbour, 1, u, ++index)) << "the relay took another port's command under the UCID";
        /* The device's answer under the UCID goes to the client, if
           anywhere, never to the neighbour. */
        device.ClearCaptured();
        SendTo(device, kR, kR11, MSG_RESPONSE, CmdResp(1, u[0], u[1], index, 8));
        EXPECT_FALSE(neighbour.Expect(MSG_RESPONSE, &m, 400));
    }
    EXPECT_TRUE(client.Expect(MSG_RESPONSE, &m, kAnswerMs));
}

/* A device the relay has not heard for longer than a keep-alive period is
   off or cut off: commands for it are refused as for an unreachable device
   (the client tells the application it is offline) instead of forwarded
   into silence, until the device is heard again. */
TEST_F(HardeningTest, CommandsForADeviceSilentForAKeepAlivePeriodAreRefused)
{
    StartServer({"--keepalive", "1"});
    ASSERT_EQ(Register(device, 1), 0);
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    uint32_t index = 0;
    ASSERT_TRUE(Command(client, 1, u, ++index)) << server.Log();
    /* Polled: the second the relay waits is not timed here. */
    bool refused = false;
    for (int i = 0; i < 100 && !refused; i++) {
        refused = !Command(client, 1, u, ++index);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(refused) << server.Log();
    EXPECT_TRUE(server.LogHas("refused: device silent for")) << server.Log();
    /* Heard again: forwarded again. */
    PeerMsg m;
    SendTo(device, kR, kR11, MSG_ALIVE, Request(1, 0));
    ASSERT_TRUE(device.Expect(MSG_ALIV_ACK, &m, kAnswerMs));
    EXPECT_TRUE(Command(client, 1, u, ++index)) << server.Log();
}
