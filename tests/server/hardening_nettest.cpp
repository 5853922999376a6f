/* qlx-server against peers that hold the network key and misuse it: full
   tables, floods of requests whose answers are larger, datagrams that try
   to move a device's route or take a client's UCID, acknowledgements from
   strangers, and floods of log lines. Driven at the wire level by test
   peers, each on an address of its own. */
#include "netns.h"
#include "poll_until.h"
#include "server_wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace srvwire;

namespace {

const char kKey[] = "HardenKey_000001";
const char kOtherKey[] = "NotTheKey_000002";
const uint16_t kCS = 32700;
const st_IPa kS1 = PeerIP("127.0.0.1");
const st_IPa kR = PeerIP("127.0.0.3");
const uint16_t kR11 = 40011, kR12 = 40012;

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
        if (!peer.Expect(MSG_ALIV_ACK, &m, 3000)) return -1000;
        SendTo(peer, kS1, kCS, MSG_APSUPDATE, Update(serial, 11, 12, QLX_NO_SERVER_ID));
        if (!peer.Expect(MSG_APSUPDATE_ACK, &m, 3000)) return -1001;
        return (int8_t)m.payload[24];
    }

    /* The UCID that the configured server grants to peer. */
    std::vector<uint32_t> Ucid(TestPeer &peer, uint32_t serial)
    {
        PeerMsg m;
        SendTo(peer, kS1, kCS, MSG_APSLIST, Request(serial));
        if (!peer.Expect(MSG_APSLIST_ACK, &m, 3000)) return {};
        return {Be32(m.payload + 40), Be32(m.payload + 44)};
    }

    /* Relay IDs the configured server lists for serial. */
    std::vector<uint32_t> Listed(uint32_t serial)
    {
        PeerMsg m;
        SendTo(client, kS1, kCS, MSG_APSLIST, Request(serial));
        if (!client.Expect(MSG_APSLIST_ACK, &m, 3000)) return {999};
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
        return from.Expect(MSG_COMMAND_ACKP, &m, 3000) && m.payload[58] == 0;
    }

    ChildProcess server;
    TestPeer client, device, intruder;
};

} // namespace

TEST_F(HardeningTest, AFullRegistrationTableRefusesNewcomersAndEvictsOnlyExpiredEntries)
{
    /* The lists are asked for until the entries have gone: no answer budget
       holds those answers back. */
    StartServer({"--max-devices", "2", "--expire", "2", "--amp-rate", "0"});
    ASSERT_EQ(Register(device, 1), 0);
    ASSERT_EQ(Register(device, 2), 0);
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
    ASSERT_EQ(Register(device, 1), 0);
    PeerMsg m;
    /* A second device finds no room at the relay: its probe is not
       answered, so that it chooses another relay. */
    SendTo(intruder, kR, kR11, MSG_ALIVE, Request(2, 1));
    EXPECT_FALSE(intruder.Expect(-1, &m, 400));
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_TRUE(Command(client, 1, u, 1));
    EXPECT_TRUE(device.Expect(MSG_COMMAND, &m, 3000));
    EXPECT_TRUE(server.LogHas("not taken by relay 11: every route is live")) << server.Log();
}

TEST_F(HardeningTest, AnswersLargerThanTheirRequestStayWithinTheSourceBudget)
{
    StartServer({"--amp-burst", "3", "--amp-rate", "1", "--list-max", "2"});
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
    ASSERT_TRUE(device.Expect(MSG_GPSLIST_ACK, &m, 3000));
    EXPECT_EQ(m.len, 32 + 2 * 24);
    EXPECT_EQ(Be16(m.payload + 22), 2);
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_GE(Counter(server.Log(), "limited"), (12 - answered) + 9) << server.Log();
}

TEST_F(HardeningTest, AClientThatUsedItsGrantIsNotHeldToTheBudget)
{
    StartServer({"--amp-burst", "2", "--amp-rate", "1"});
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
    StartServer();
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
    EXPECT_TRUE(device.Expect(MSG_ALIV_ACK, &m, 3000));
    EXPECT_TRUE(server.LogHas("alive of ABC-000001-DEF from 127.0.0.4:")) << server.Log();

    /* What a device that really moved does: probe, report, keep-alive. A
       peer with the key can do as much (the protocol has no other proof). */
    EXPECT_EQ(Register(intruder, 1), 0);
    SendTo(intruder, kR, kR11, MSG_ALIVE, Request(1, 0));
    EXPECT_TRUE(intruder.Expect(MSG_ALIV_ACK, &m, 3000));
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
    StartServer();
    ASSERT_EQ(Register(device, 1), 0);
    auto u = Ucid(client, 1);
    ASSERT_EQ(u.size(), 2u);
    ASSERT_TRUE(Command(client, 1, u, 1));
    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000));

    /* The same UCID from another address: refused, not forwarded, and the
       client's route stays. */
    EXPECT_FALSE(Command(intruder, 1, u, 2));
    EXPECT_FALSE(device.Expect(MSG_COMMAND, &m, 300));
    SendTo(device, kR, kR11, MSG_RESPONSE, CmdResp(1, u[0], u[1], 1, 10));
    EXPECT_TRUE(client.Expect(MSG_RESPONSE, &m, 3000));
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
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000));
    SendTo(device, kR, kR11, MSG_RESPONSE, CmdResp(1, u[0], u[1], 1, 10));
    ASSERT_TRUE(client.Expect(MSG_RESPONSE, &m, 3000));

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
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000));
    SendTo(device, kR, kR11, MSG_RESPONSE, CmdResp(1, u[0], u[1], 1, 8, named));
    ASSERT_TRUE(client.Expect(MSG_RESPONSE, &m, 3000));
    /* A command for a device the relay never heard from goes nowhere. */
    client.ClearCaptured();
    SendTo(client, kR, kR12, MSG_COMMAND, CmdResp(1, u[0], u[1], 2, 8, named));
    EXPECT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 3000));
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
            ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000));
        }
        EXPECT_FALSE(Command(neighbour, 1, u, ++index)) << "the relay took another port's command under the UCID";
        /* The device's answer under the UCID goes to the client, if
           anywhere, never to the neighbour. */
        device.ClearCaptured();
        SendTo(device, kR, kR11, MSG_RESPONSE, CmdResp(1, u[0], u[1], index, 8));
        EXPECT_FALSE(neighbour.Expect(MSG_RESPONSE, &m, 400));
    }
    EXPECT_TRUE(client.Expect(MSG_RESPONSE, &m, 3000));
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
    ASSERT_TRUE(device.Expect(MSG_ALIV_ACK, &m, 3000));
    EXPECT_TRUE(Command(client, 1, u, ++index)) << server.Log();
}
