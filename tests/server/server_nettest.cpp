/* qlx-server as a child process, driven at the wire level by test peers:
   the configured-server answers, the relay's routing of commands, responses
   and their acknowledgements, the request to re-register, the handling of
   malformed datagrams, expiry, loss and the command line. */
#include "netns.h"
#include "poll_until.h"
#include "server_wire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both keys are 16 characters long. The server and the peers of every test here run with kKey;
// kOtherKey seals the one datagram the server has to recognise as another network's.
const char kKey[] = "NetworkKey_0001!";
const char kOtherKey[] = "SomeOtherKey_002";
// StartServer passes --server an address without a port, so this has to equal the port the server
// takes by default. The address-in-use test expects the same number in the error text.
const uint16_t kCS = 32700;

using srvwire::AckOf;
using srvwire::CmdResp;
using srvwire::Request;
using srvwire::Update;
using testbytes::Be16;
using testbytes::Be32;

bool IsV4(const uint8_t *f, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    static const uint8_t zero[12] = {0};
    return memcmp(f, zero, 12) == 0 && f[12] == a && f[13] == b && f[14] == c && f[15] == d;
}

// Builds the complete datagram, for tests that compare forwarded bytes on the wire or damage them
// before sending. An empty payload gives 16 bytes, so a packet is its payload plus 16.
std::vector<uint8_t> Packet(uint8_t type, const std::vector<uint8_t> &payload, const char *key = kKey)
{
    return srvwire::Packet(type, payload, key);
}

const st_IPa kS1 = PeerIP("127.0.0.1");
const st_IPa kS2 = PeerIP("127.0.0.2");
const st_IPa kR = PeerIP("127.0.0.3");
const uint16_t kR11 = 40011, kR12 = 40012;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before any socket is opened, because the tests rely on fixed addresses and ports
        // that have to be free.
        QLX_REQUIRE_NETNS();
        ASSERT_TRUE(client.Open("127.0.0.1", 0, kKey));
        ASSERT_TRUE(device.Open("127.0.0.2", 0, kKey));
        client.Start();
        device.Start();
    }
    void TearDown() override
    {
        // A test that has to read the final counters stops the server itself and clears the flag,
        // so it is not stopped twice. For all the others this is where a clean exit status of 0 is
        // checked.
        if (started) {
            EXPECT_EQ(server.Stop(), 0) << server.Log();
        }
    }

    /* Starts the server with the standard roles and any extra options and
       waits until its first configured server answers. */
    void StartServer(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--key", kKey, "--server", "127.0.0.1", "--server", "127.0.0.2", "--relay",
                                         "11@127.0.0.3:40011", "--relay", "12@127.0.0.3:40012", "--relay",
                                         "13@10.77.0.1:40013",
                                         /* every relay named to every device */
                                         "--relays-per-device", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.Start(QLX_SERVER_PATH, args));
        // Set before waiting for readiness, so that TearDown still stops the child when one of the
        // checks below fails.
        started = true;
        PeerMsg m;
        // A Hello sent before the server has bound its socket gets no answer, hence the repeats:
        // up to 400 tries of 50 ms each, about 20 seconds in all.
        for (int i = 0; i < 400; i++) {
            client.Send(kS1, kCS, MSG_HELLO, nullptr, 0);
            if (client.Expect(MSG_HELLO_ACK, &m, 50)) break;
        }
        ASSERT_EQ(m.type, MSG_HELLO_ACK) << server.Log();
        ASSERT_TRUE(server.LogHas("ready")) << server.Log();
        // Several Hellos may have been answered by now. Tests that accept a message of whatever
        // type next would mistake a leftover answer for their own.
        client.ClearCaptured();
    }

    /* The device tells relay 11 where it is and reports the set {12, 11}. */
    void RegisterDevice(uint32_t serial = 123456)
    {
        PeerMsg m;
        // The 1 marks a probe, which is answered plainly even though the device is not registered
        // yet. A keep-alive at this point would bring the request to re-register instead of
        // MSG_ALIV_ACK.
        auto alive = Request(serial, 1);
        // Relay 11 alone hears from the device here. The set reported below also names relay 12,
        // which still has no route to the device; the refusal test depends on that difference.
        device.Send(kR, kR11, MSG_ALIVE, alive.data(), 48);
        ASSERT_TRUE(device.Expect(MSG_ALIV_ACK, &m, 3000));
        // Order matters: 12 comes before 11, and the third slot is left empty.
        auto upd = Update(serial, 12, 11, QLX_NO_SERVER_ID);
        device.Send(kS1, kCS, MSG_APSUPDATE, upd.data(), 64);
        ASSERT_TRUE(device.Expect(MSG_APSUPDATE_ACK, &m, 3000));
        device.ClearCaptured();
    }

    ChildProcess server;
    // True while TearDown is responsible for stopping the child.
    bool started = false;
    TestPeer client, device;
};

} // namespace

TEST_F(ServerTest, HelloIsAnsweredOnEveryAddressWithTheSenderAsSeenAndTheClock)
{
    StartServer();
    // Both roles have to answer a Hello in the same way, so the rows mix configured servers with
    // relays, including the one off the loopback range.
    struct {
        const char *name;
        st_IPa addr;
        uint16_t port;
    } rows[] = {{"configured 1", kS1, kCS},
                {"configured 2", kS2, kCS},
                {"relay 11", kR, kR11},
                {"relay 13", PeerIP("10.77.0.1"), 40013}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The server's clock is the host's clock, so the time it reports must lie between two
        // readings taken around the exchange, with no tolerance. If the second changes from 1000
        // to 1001 in between, either value passes.
        uint32_t before = (uint32_t)time(nullptr);
        ASSERT_GT(device.Send(row.addr, row.port, MSG_HELLO, nullptr, 0), 0);
        PeerMsg m;
        ASSERT_TRUE(device.Expect(MSG_HELLO_ACK, &m, 3000));
        uint32_t after = (uint32_t)time(nullptr);
        ASSERT_EQ(m.len, 32);
        EXPECT_TRUE(IsV4(m.payload, 127, 0, 0, 2));
        EXPECT_EQ(Be16(m.payload + 20), device.Port());
        EXPECT_GE(Be32(m.payload + 16), before);
        EXPECT_LE(Be32(m.payload + 16), after);
        // The answer has to leave from the very address and port that were asked, even though one
        // process serves several of them.
        EXPECT_EQ(memcmp(m.from.b, row.addr.b, 16), 0);
        EXPECT_EQ(m.fromPort, row.port);
    }
}

TEST_F(ServerTest, GPSListNamesEveryRelay)
{
    StartServer();
    auto req = Request(123456);
    ASSERT_GT(device.Send(kS2, kCS, MSG_GPSLIST, req.data(), 48), 0);
    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_GPSLIST_ACK, &m, 3000));
    // A 32-byte head and three entries of 24 bytes make 104. The entry count is at offset 22 of
    // the head.
    ASSERT_EQ(m.len, 32 + 3 * 24);
    EXPECT_EQ(Be16(m.payload + 22), 3);
    EXPECT_EQ(m.payload[24], 0);
    struct {
        uint32_t id;
        uint8_t last;
        uint8_t first;
        uint16_t port;
    } rows[] = {{11, 3, 127, 40011}, {12, 3, 127, 40012}, {13, 1, 10, 40013}};
    /* Each relay once, in the order of the device's share (its DID decides). */
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const uint8_t *e = nullptr;
        // Finds the entry by its id, 16 bytes into the entry: for k = 2 that is offset 32 + 48 +
        // 16 = 96. As there are exactly three entries and three different ids are found, none can
        // be listed twice.
        for (int k = 0; k < 3; k++)
            if (Be32(m.payload + 32 + 24 * k + 16) == rows[i].id) e = m.payload + 32 + 24 * k;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e[12], rows[i].first);
        EXPECT_EQ(e[15], rows[i].last);
        EXPECT_EQ(Be32(e + 16), rows[i].id);
        EXPECT_EQ(Be16(e + 20), rows[i].port);
    }
}

TEST_F(ServerTest, APSUpdateIsAcknowledgedAndAPSListOfAnyServerGivesTheSet)
{
    StartServer();
    // Three relays are reported, but the list below has two entries: 99 is left out, and 12 and 11
    // keep their reported order.
    auto upd = Update(123456, 12, 99, 11); /* 99: a relay this process does not know */
    ASSERT_GT(device.Send(kS1, kCS, MSG_APSUPDATE, upd.data(), 64), 0);
    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_APSUPDATE_ACK, &m, 3000));
    ASSERT_EQ(m.len, 32);
    EXPECT_EQ(memcmp(m.payload, upd.data(), 20), 0);
    EXPECT_EQ(m.payload[24], 0);
    EXPECT_TRUE(server.LogHas("registered ABC-123456-DEF")) << server.Log();

    auto req = Request(123456);
    uint32_t first[2] = {0, 0};
    // The update went to the first configured server alone, so the second can give the same set
    // only if registrations are shared between them.
    const st_IPa servers[] = {kS1, kS2};
    for (int s = 0; s < 2; s++) {
        SCOPED_TRACE(s);
        ASSERT_GT(client.Send(servers[s], kCS, MSG_APSLIST, req.data(), 48), 0);
        ASSERT_TRUE(client.Expect(MSG_APSLIST_ACK, &m, 3000));
        // The head is 64 bytes here, so the two entries start at 64 and 88 and the whole is 112
        // bytes.
        ASSERT_EQ(m.len, 64 + 2 * 24);
        EXPECT_EQ(memcmp(m.payload, req.data(), 20), 0);
        EXPECT_EQ(Be16(m.payload + 50), 2);
        EXPECT_EQ(m.payload[52], 0);
        EXPECT_LT(Be16(m.payload + 54), 65535);
        EXPECT_EQ(Be32(m.payload + 64 + 16), 12u);
        EXPECT_TRUE(IsV4(m.payload + 64, 127, 0, 0, 3));
        EXPECT_EQ(Be16(m.payload + 64 + 20), kR12);
        EXPECT_EQ(Be32(m.payload + 88 + 16), 11u);
        EXPECT_EQ(Be16(m.payload + 88 + 20), kR11);
        // The UCID takes the eight bytes at offset 40. It may be neither zero as a whole nor have
        // 0xFF as its top byte.
        uint32_t u0 = Be32(m.payload + 40), u1 = Be32(m.payload + 44);
        EXPECT_FALSE(u0 == 0 && u1 == 0);
        EXPECT_NE(u0 >> 24, 0xFFu);
        if (s == 0) {
            first[0] = u0;
            first[1] = u1;
        } else {
            EXPECT_EQ(u0, first[0]); /* one UCID per client address and port */
            EXPECT_EQ(u1, first[1]);
        }
    }
    /* Another client gets another UCID. */
    TestPeer other;
    // Same address as the first client but another port, so a UCID derived from the address alone
    // would fail here.
    ASSERT_TRUE(other.Open("127.0.0.1", 0, kKey));
    ASSERT_GT(other.Send(kS1, kCS, MSG_APSLIST, req.data(), 48), 0);
    ASSERT_TRUE(other.Expect(MSG_APSLIST_ACK, &m, 3000));
    EXPECT_FALSE(Be32(m.payload + 40) == first[0] && Be32(m.payload + 44) == first[1]);
}

TEST_F(ServerTest, APSListOfAnUnknownDeviceHasNoUsableEntry)
{
    StartServer();
    auto req = Request(777);
    ASSERT_GT(client.Send(kS1, kCS, MSG_APSLIST, req.data(), 48), 0);
    PeerMsg m;
    ASSERT_TRUE(client.Expect(MSG_APSLIST_ACK, &m, 3000));
    // The answer still carries one entry and a count of 1, not an empty list. What marks the entry
    // as unusable is its id of 0xFFFFFFFF.
    ASSERT_EQ(m.len, 64 + 24);
    EXPECT_EQ(m.payload[52], 0);
    EXPECT_EQ(Be16(m.payload + 50), 1);
    EXPECT_EQ(Be32(m.payload + 64 + 16), 0xFFFFFFFFu);
}

TEST_F(ServerTest, AliveIsAnsweredWithTheRelaysServerID)
{
    StartServer();
    PeerMsg m;
    struct {
        const char *name;
        uint16_t port;
        uint32_t id;
        uint8_t probe;
        bool registered;
    } rows[] = {{"probe, not registered", kR11, 11, 1, false},
                {"probe at relay 12", kR12, 12, 1, false},
                {"keep-alive, registered", kR12, 12, 0, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.registered) RegisterDevice();
        auto alive = Request(123456, row.probe);
        ASSERT_GT(device.Send(kR, row.port, MSG_ALIVE, alive.data(), 48), 0);
        // Accepts whatever type comes next, so a request to re-register fails the type check below
        // instead of being passed over while waiting for the expected answer.
        ASSERT_TRUE(device.Expect(-1, &m, 3000));
        ASSERT_EQ(m.decode, 0);
        ASSERT_EQ(m.type, MSG_ALIV_ACK);
        ASSERT_EQ(m.len, 32);
        EXPECT_EQ(Be32(m.payload + 16), 0u);
        EXPECT_EQ(Be32(m.payload + 24), row.id);
        EXPECT_EQ(m.fromPort, row.port);
    }
}

TEST_F(ServerTest, KeepAliveOfAnUnregisteredDeviceAsksForAnUpdate)
{
    StartServer();
    auto alive = Request(123456, 0);
    ASSERT_GT(device.Send(kR, kR11, MSG_ALIVE, alive.data(), 48), 0);
    PeerMsg m;
    ASSERT_TRUE(device.Expect(-1, &m, 3000));
    ASSERT_EQ(m.decode, 0);
    ASSERT_EQ(m.type, MSG_ALIV_ACK_DO);
    // The plain answer's 32 bytes are followed by a 16-byte address. The field at offset 28 states
    // that length, and the address is that of the first configured server, where the device is to
    // report.
    ASSERT_EQ(m.len, 48);
    EXPECT_EQ(Be32(m.payload + 24), 11u);
    EXPECT_EQ(Be16(m.payload + 28), 16);
    EXPECT_TRUE(IsV4(m.payload + 32, 127, 0, 0, 1));

    /* Right after a probe the device is about to report its set: no
       request yet, a plain answer. */
    auto probe = Request(123456, 1);
    ASSERT_GT(device.Send(kR, kR12, MSG_ALIVE, probe.data(), 48), 0);
    ASSERT_TRUE(device.Expect(-1, &m, 3000));
    EXPECT_EQ(m.type, MSG_ALIV_ACK);
    // These are the same keep-alive bytes that made relay 11 ask for an update. Relay 12 answers
    // plainly because the probe came just before.
    ASSERT_GT(device.Send(kR, kR12, MSG_ALIVE, alive.data(), 48), 0);
    ASSERT_TRUE(device.Expect(-1, &m, 3000));
    EXPECT_EQ(m.type, MSG_ALIV_ACK);
    EXPECT_EQ(Be32(m.payload + 24), 12u);

    /* Reported again: a plain answer. */
    RegisterDevice();
    ASSERT_GT(device.Send(kR, kR11, MSG_ALIVE, alive.data(), 48), 0);
    ASSERT_TRUE(device.Expect(-1, &m, 3000));
    EXPECT_EQ(m.type, MSG_ALIV_ACK);
}

/* A configured server behind 1:1 NAT binds its private address; devices
   are asked to report to the public one it is advertised as. */
TEST_F(ServerTest, AnUnregisteredDeviceIsAskedToReportToTheAdvertisedServer)
{
    StartServer({"--advertise", "127.0.0.1@192.0.2.7"});
    auto alive = Request(123456, 0);
    ASSERT_GT(device.Send(kR, kR11, MSG_ALIVE, alive.data(), 48), 0);
    PeerMsg m;
    ASSERT_TRUE(device.Expect(-1, &m, 3000));
    ASSERT_EQ(m.type, MSG_ALIV_ACK_DO);
    EXPECT_TRUE(IsV4(m.payload + 32, 192, 0, 2, 7));
}

TEST_F(ServerTest, CommandIsForwardedUnchangedAndBothAcknowledgementsReachTheClient)
{
    StartServer();
    RegisterDevice();
    auto cmd = CmdResp(123456, 0x11000001u, 5, 1, 100);
    auto pkt = Packet(MSG_COMMAND, cmd);
    // 16 bytes of packet overhead, the 64-byte command head and 100 data bytes.
    ASSERT_EQ(pkt.size(), 180u);
    ASSERT_GT(client.SendRaw(kR, kR11, pkt.data(), (uint16_t)pkt.size()), 0);

    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000));
    ASSERT_EQ(m.wireLen, pkt.size());
    // Compares the datagram as sent, not the decoded payload, so a relay that decoded the command
    // and sealed it anew with any difference would fail.
    EXPECT_EQ(memcmp(m.wire, pkt.data(), pkt.size()), 0);
    // The device sees the relay as the sender, not the client, and therefore sends its
    // acknowledgement back through the relay.
    EXPECT_TRUE(IsV4(m.from.b, 127, 0, 0, 3));
    EXPECT_EQ(m.fromPort, kR11);

    ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 3000));
    ASSERT_EQ(m.len, 64);
    EXPECT_EQ(m.fromPort, kR11);
    // This first acknowledgement is the relay's own, built from the command's fields with result
    // 0. The one that follows is made by the device and merely passed on.
    auto expect = AckOf(cmd, 0);
    EXPECT_EQ(memcmp(m.payload, expect.data(), 64), 0);

    auto ackD = Packet(MSG_COMMAND_ACKD, AckOf(cmd, 0));
    ASSERT_GT(device.SendRaw(kR, kR11, ackD.data(), (uint16_t)ackD.size()), 0);
    ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKD, &m, 3000));
    ASSERT_EQ(m.wireLen, ackD.size());
    EXPECT_EQ(memcmp(m.wire, ackD.data(), ackD.size()), 0);
    EXPECT_EQ(m.fromPort, kR11);
    EXPECT_TRUE(server.LogHas("command #1 (100 bytes)")) << server.Log();
}

/* The relay reads what queued up as one batch and sends the forwards and
   acknowledgements together, those of one length to one address as one
   segmented send. Two lengths interleaved to each party, the longer ones
   the longest a command can be and more of them than one segmented send
   can carry: every datagram arrives intact, once, and in the order sent. */
TEST_F(ServerTest, ABatchOfCommandsReachesTheDeviceInOrderAndEachIsAcknowledgedInOrder)
{
    StartServer();
    RegisterDevice();
    PeerMsg m;
    // One command goes through completely first, which shows that the route works and leaves
    // nothing queued before the server is frozen.
    auto first = CmdResp(123456, 0x11000001u, 5, 1, 10);
    ASSERT_GT(client.Send(kR, kR11, MSG_COMMAND, first.data(), (uint16_t)first.size()), 0);
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000)) << server.Log();
    ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 3000)) << server.Log();

    const uint32_t kCount = 100;
    std::vector<std::vector<uint8_t>> sent;
    // A stopped process reads nothing, so all 100 commands pile up in the relay's socket and are
    // waiting together when it resumes.
    server.Signal(SIGSTOP);
    for (uint32_t i = 0; i < kCount; i++) {
        // With 1280 data bytes a packet is 16 + 64 + 1280 = 1360 bytes, with 20 it is 100. The
        // fifty long ones come to 68000 bytes, more than one UDP send can hold, so the relay has
        // to split them.
        auto cmd = CmdResp(123456, 0x11000001u, 5, 2 + i, i % 2 == 0 ? 1280 : 20);
        sent.push_back(Packet(MSG_COMMAND, cmd));
        ASSERT_GT(client.SendRaw(kR, kR11, sent.back().data(), (uint16_t)sent.back().size()), 0);
    }
    server.Signal(SIGCONT);
    for (uint32_t i = 0; i < kCount; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000)) << server.Log();
        // Neighbours differ in length and each command has its own number, so a swapped, merged or
        // repeated datagram shows up at the index where it happens.
        ASSERT_EQ(m.wireLen, sent[i].size());
        EXPECT_EQ(memcmp(m.wire, sent[i].data(), sent[i].size()), 0);
        ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 3000)) << server.Log();
        ASSERT_EQ(m.len, 64);
        // Offset 52 holds the command's number, which starts at 2 because the first command used
        // 1. Offset 58 is the result, where 0 means accepted.
        EXPECT_EQ(Be32(m.payload + 52), 2 + i);
        EXPECT_EQ(m.payload[58], 0);
    }
    // Nothing may arrive twice. The 200 ms wait here also gives a stray acknowledgement time to
    // reach the client, so the next check needs hardly any.
    EXPECT_FALSE(device.Expect(MSG_COMMAND, &m, 200));
    EXPECT_FALSE(client.Expect(MSG_COMMAND_ACKP, &m, 1));
}

TEST_F(ServerTest, CommandForADeviceTheRelayDoesNotKnowIsRefused)
{
    StartServer();
    // The reported set names relay 12 as well, but that relay has had no Alive from the device and
    // so has no address to forward to.
    RegisterDevice(); /* known at relay 11 only */
    auto cmd = CmdResp(123456, 0x11000001u, 5, 2, 0);
    ASSERT_GT(client.Send(kR, kR12, MSG_COMMAND, cmd.data(), (uint16_t)cmd.size()), 0);
    PeerMsg m;
    ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 3000));
    EXPECT_NE((int8_t)m.payload[58], 0);
    EXPECT_EQ(m.fromPort, kR12);
    // A refused command must not reach the device by another way, such as through relay 11, which
    // does know it.
    EXPECT_FALSE(device.Expect(-1, &m, 300));
}

TEST_F(ServerTest, ResponseReachesTheClientByUCIDAndItsAcknowledgementTheDevice)
{
    StartServer();
    RegisterDevice();
    PeerMsg m;
    /* The relay learns the client from its command. */
    auto cmd = CmdResp(123456, 0x11000001u, 5, 1, 10);
    ASSERT_GT(client.Send(kR, kR11, MSG_COMMAND, cmd.data(), (uint16_t)cmd.size()), 0);
    ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 3000));
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000));

    // Carries the same UCID as the command above, 0x11000001. That value is how the relay finds
    // the client, since the response contains no client address for the test to set.
    auto resp = CmdResp(123456, 0x11000001u, 5, 1, 200);
    auto pkt = Packet(MSG_RESPONSE, resp);
    ASSERT_GT(device.SendRaw(kR, kR11, pkt.data(), (uint16_t)pkt.size()), 0);
    ASSERT_TRUE(client.Expect(MSG_RESPONSE, &m, 3000));
    ASSERT_EQ(m.wireLen, pkt.size());
    EXPECT_EQ(memcmp(m.wire, pkt.data(), pkt.size()), 0);
    EXPECT_EQ(m.fromPort, kR11);

    ASSERT_TRUE(device.Expect(MSG_RESPONSE_ACKP, &m, 3000));
    // As with commands, the relay acknowledges with result 0 on its own account, before the client
    // has confirmed anything.
    auto expect = AckOf(resp, 0);
    EXPECT_EQ(memcmp(m.payload, expect.data(), 64), 0);

    // The client's confirmation takes the opposite path to the response and must reach the device
    // byte for byte.
    auto ackC = Packet(MSG_RESPONSE_ACKC, AckOf(resp, 0));
    ASSERT_GT(client.SendRaw(kR, kR11, ackC.data(), (uint16_t)ackC.size()), 0);
    ASSERT_TRUE(device.Expect(MSG_RESPONSE_ACKC, &m, 3000));
    ASSERT_EQ(m.wireLen, ackC.size());
    EXPECT_EQ(memcmp(m.wire, ackC.data(), ackC.size()), 0);
    EXPECT_EQ(m.fromPort, kR11);
}

TEST_F(ServerTest, ResponseForAnUnknownClientIsRefused)
{
    StartServer();
    RegisterDevice();
    // No command has carried this UCID, so the relay has no client to link it to. The device gets
    // a non-zero result and the client hears nothing.
    auto resp = CmdResp(123456, 0x22000002u, 9, 1, 4);
    ASSERT_GT(device.Send(kR, kR11, MSG_RESPONSE, resp.data(), (uint16_t)resp.size()), 0);
    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_RESPONSE_ACKP, &m, 3000));
    EXPECT_NE((int8_t)m.payload[58], 0);
    EXPECT_FALSE(client.Expect(-1, &m, 300));
}

TEST_F(ServerTest, MalformedDatagramsAreCountedAndDroppedAndTheServerKeepsAnswering)
{
    StartServer();
    auto cmd = CmdResp(123456, 1, 2, 3, 10);
    std::vector<uint8_t> lyingLen = cmd;
    // Byte 57 is the low byte of the data length: the command carries 10 data bytes and now claims
    // 11. The packet is sealed after this change, so the length is its one defect.
    lyingLen[57] = 11; /* states one data byte more than it carries */
    std::vector<uint8_t> trailing = Packet(MSG_HELLO, {});
    trailing.push_back(0);
    std::vector<uint8_t> truncated = Packet(MSG_GPSLIST, Request(1));
    // A GPSList request is 16 + 48 = 64 bytes; cutting it to 40 leaves the start intact and the
    // end missing.
    truncated.resize(40);
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        st_IPa to;
        uint16_t port;
    } rows[] = {
        {"empty", {}, kS1, kCS},
        {"five bytes", {1, 2, 3, 4, 5}, kS1, kCS},
        {"fifteen bytes", std::vector<uint8_t>(15, 0xAB), kR, kR11},
        {"another network's key", Packet(MSG_HELLO, {}, kOtherKey), kS1, kCS},
        {"hello with a payload", Packet(MSG_HELLO, {0}), kS1, kCS},
        {"GPSList of 47 bytes", Packet(MSG_GPSLIST, std::vector<uint8_t>(47, 0)), kS2, kCS},
        {"APSUpdate of 65 bytes", Packet(MSG_APSUPDATE, std::vector<uint8_t>(65, 0)), kS1, kCS},
        {"Command whose length field lies", Packet(MSG_COMMAND, lyingLen), kR, kR11},
        {"Command_AckD of 63 bytes", Packet(MSG_COMMAND_ACKD, std::vector<uint8_t>(63, 0)), kR, kR11},
        {"a trailing byte", trailing, kS1, kCS},
        {"truncated packet", truncated, kS1, kCS},
        {"longer than any packet", std::vector<uint8_t>(1401, 0x55), kR, kR12},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Compared with the exact size, not with zero, because sending the empty datagram
        // successfully returns 0.
        ASSERT_EQ(client.SendRaw(row.to, row.port, row.bytes.data(), (uint16_t)row.bytes.size()),
                  (int)row.bytes.size());
    }
    /* Each socket reads in order, so once a socket answers a Hello sent
       after the junk, it has dealt with all the junk sent to it; and the
       answers to these Hellos are the only datagrams that come back. */
    struct {
        st_IPa addr;
        uint16_t port;
    } used[] = {{kS1, kCS}, {kS2, kCS}, {kR, kR11}, {kR, kR12}};
    // These are the four sockets that received junk above. Each has to be asked separately, since
    // an answer from one says nothing about how far another has read.
    for (const auto &u : used) {
        SCOPED_TRACE(u.port);
        ASSERT_GT(client.Send(u.addr, u.port, MSG_HELLO, nullptr, 0), 0);
        PeerMsg m;
        ASSERT_TRUE(client.Expect(-1, &m, 3000));
        EXPECT_EQ(m.decode, 0);
        EXPECT_EQ(m.type, MSG_HELLO_ACK);
        EXPECT_EQ(m.fromPort, u.port);
    }
    // Also checks that SIGINT ends the server with status 0. The flag is cleared next because the
    // server is already stopped.
    ASSERT_EQ(server.Stop(SIGINT), 0);
    started = false;
    std::string log = server.Log();
    /* The datagram under another key is counted apart, and told at the
       default level. */
    EXPECT_NE(log.find("bad 11, wrong key 1,"), std::string::npos) << log;
    // The 16 bytes are the Hello under the other key, which has no payload.
    EXPECT_NE(log.find("datagram of 16 bytes from 127.0.0.1:" + std::to_string(client.Port()) +
                       " is not under this network's key"),
              std::string::npos)
        << log;
}

TEST_F(ServerTest, RequestsOfTheWrongRoleAreCountedAsUnexpected)
{
    StartServer();
    auto alive = Request(123456, 1);
    // Both requests are well formed and under the right key. They are therefore counted as
    // unexpected, not as bad, and get no answer.
    ASSERT_GT(device.Send(kS1, kCS, MSG_ALIVE, alive.data(), 48), 0); /* relay's job */
    auto req = Request(123456);
    ASSERT_GT(client.Send(kR, kR11, MSG_APSLIST, req.data(), 48), 0); /* configured server's job */
    /* A Hello after each request: its answer comes once the request before
       it on the same socket was dealt with, and it is the only answer. */
    PeerMsg m;
    ASSERT_GT(device.Send(kS1, kCS, MSG_HELLO, nullptr, 0), 0);
    ASSERT_GT(client.Send(kR, kR11, MSG_HELLO, nullptr, 0), 0);
    ASSERT_TRUE(device.Expect(-1, &m, 3000));
    EXPECT_EQ(m.type, MSG_HELLO_ACK);
    ASSERT_TRUE(client.Expect(-1, &m, 3000));
    EXPECT_EQ(m.type, MSG_HELLO_ACK);
    ASSERT_EQ(server.Stop(), 0);
    started = false;
    EXPECT_NE(server.Log().find("unexpected 2,"), std::string::npos) << server.Log();
}

TEST_F(ServerTest, RegistrationAndRouteExpireWithoutAlive)
{
    /* The list is asked for until the entry has gone: no answer budget
       holds those answers back. */
    StartServer({"--expire", "1", "--amp-rate", "0"});
    RegisterDevice();
    /* With no Alive for a second, the configured server lists no relay
       for the device, and the relay refuses a command for it. */
    PeerMsg m;
    auto req = Request(123456);
    // Polls instead of sleeping a fixed time, as the exact moment of expiry is not known. The
    // requests come from the client, so they do not stand in for the device's Alive and keep the
    // entry going.
    EXPECT_TRUE(PollUntil([&] {
        return client.Send(kS1, kCS, MSG_APSLIST, req.data(), 48) > 0 && client.Expect(MSG_APSLIST_ACK, &m, 3000) &&
               Be32(m.payload + 64 + 16) == 0xFFFFFFFFu;
    })) << server.Log();
    auto cmd = CmdResp(123456, 0x11000001u, 5, 1, 0);
    // The relay's route is checked apart from the configured server's list. Until it expires these
    // commands are still accepted with result 0, and none of them may prolong it.
    EXPECT_TRUE(PollUntil([&] {
        return client.Send(kR, kR11, MSG_COMMAND, cmd.data(), (uint16_t)cmd.size()) > 0 &&
               client.Expect(MSG_COMMAND_ACKP, &m, 3000) && m.payload[58] != 0;
    })) << server.Log();
}

TEST_F(ServerTest, DropDiscardsForwardedDatagramsButNotTheRelaysOwnAnswers)
{
    // At 100 percent the outcome does not depend on chance. RegisterDevice still works because
    // Alive and update answers are the server's own and not forwarded.
    StartServer({"--drop", "100"});
    RegisterDevice();
    auto cmd = CmdResp(123456, 0x11000001u, 5, 1, 3);
    PeerMsg m;
    for (int i = 0; i < 5; i++) {
        ASSERT_GT(client.Send(kR, kR11, MSG_COMMAND, cmd.data(), (uint16_t)cmd.size()), 0);
        ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 3000));
        // The relay reports success even though the forward was discarded, so to the client the
        // loss looks like one on the way to the device.
        EXPECT_EQ(m.payload[58], 0);
    }
    EXPECT_FALSE(device.Expect(MSG_COMMAND, &m, 300));
    ASSERT_EQ(server.Stop(), 0);
    started = false;
    // Five commands give exactly five drops: the same command sent again counts each time, and the
    // acknowledgements sent to the client are not counted.
    EXPECT_NE(server.Log().find("dropped 5"), std::string::npos) << server.Log();
}

/* What each parser result becomes (the parser itself is tested by
   config_test): help and --check end with 0 and their text on standard
   output, a bad command line with 2 and its reason on standard error. */
TEST(ServerCommandLine, TheParsersVerdictBecomesTheExitStatus)
{
    QLX_REQUIRE_NETNS();
    // Status 2 stands for a bad command line and 1 for a valid one that cannot be carried out. The
    // unreachable store gives 1, which also shows that --check really connects to it.
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *text;
    } rows[] = {
        {"help", {"--help"}, 0, "Usage: qlx-server"},
        {"version", {"--version"}, 0, "qlx-server "},
        {"check", {"--key", kKey, "--server", "127.0.0.1", "--check"}, 0, "configuration ok"},
        {"bad level", {"--key", kKey, "--server", "127.0.0.1", "--log-level", "loud"}, 2, "quiet, info or debug"},
#if QLX_SERVER_HAVE_REDIS
        /* Nothing listens on port 1 of the namespace's loopback. */
        {"check, store unreachable",
         {"--key", kKey, "--server", "127.0.0.1", "--store", "redis://127.0.0.1:1", "--check"},
         1,
         "127.0.0.1:1"},
#endif
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ChildProcess p;
        ASSERT_TRUE(p.Start(QLX_SERVER_PATH, row.args));
        // Each of these command lines must end by itself; a server that kept running would not
        // give the expected status within five seconds.
        EXPECT_EQ(p.Wait(5000), row.status);
        EXPECT_NE(p.Log().find(row.text), std::string::npos) << p.Log();
    }
}

TEST(ServerCommandLine, AnAddressInUseEndsWithAnError)
{
    QLX_REQUIRE_NETNS();
    TestPeer squatter;
    // Holds the default port for the whole test, so the server's own bind to it has to fail.
    ASSERT_TRUE(squatter.Open("127.0.0.1", 32700, kKey));
    // Expecting the same failure with --check means that --check tries the bind as well, and does
    // not stop at parsing the arguments.
    for (bool check : {false, true}) {
        SCOPED_TRACE(check ? "--check" : "start");
        std::vector<std::string> args = {"--key", kKey, "--server", "127.0.0.1"};
        if (check) args.push_back("--check");
        ChildProcess p;
        ASSERT_TRUE(p.Start(QLX_SERVER_PATH, args));
        EXPECT_EQ(p.Wait(5000), 1);
        EXPECT_NE(p.Log().find("cannot bind 127.0.0.1:32700"), std::string::npos) << p.Log();
        // The approval must not be printed before the bind has been tried, or a caller reading the
        // text would be told the opposite of the exit status.
        EXPECT_EQ(p.Log().find("configuration ok"), std::string::npos) << p.Log();
    }
}
