/* qlx-server's --announce-relay: a relay that one process lists in its
   server and relay lists while another process serves it, so that a test
   can stop that relay alone. Driven at the wire level by test peers. */
#include "child.h"
#include "netns.h"
#include "bytes.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char kKey[] = "AnnounceKey_0001";
const uint16_t kCS = 32700;
const st_IPa kS1 = PeerIP("127.0.0.1");
const st_IPa kR11Addr = PeerIP("127.0.0.2");
const st_IPa kR12Addr = PeerIP("127.0.0.3");
const uint16_t kR11 = 40011, kR12 = 40012;

using testbytes::Be16;
using testbytes::Be32;
using testbytes::Put32;
bool IsV4(const uint8_t *f, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    static const uint8_t zero[12] = {0};
    return memcmp(f, zero, 12) == 0 && f[12] == a && f[13] == b && f[14] == c && f[15] == d;
}

/* GPSList / APSList / Alive payload for ABC-777-DEF, by hand. */
std::vector<uint8_t> Request(uint8_t probe = 0)
{
    std::vector<uint8_t> p(48, 0);
    memcpy(&p[0], "ABC", 3);
    memcpy(&p[8], "DEF", 3);
    Put32(&p[16], 777);
    p[41] = 6;
    p[42] = 4;
    p[46] = probe;
    return p;
}
/* Command of n data bytes from a client with UCID {0x11000001, 5}. */
std::vector<uint8_t> Command(uint32_t index, uint16_t n)
{
    std::vector<uint8_t> p(64 + n, 0);
    memcpy(&p[0], "ABC", 3);
    memcpy(&p[8], "DEF", 3);
    Put32(&p[16], 777);
    Put32(&p[24], 0x11000001u);
    Put32(&p[28], 5);
    Put32(&p[48], 0x65000000u);
    Put32(&p[52], index);
    p[56] = (uint8_t)(n >> 8);
    p[57] = (uint8_t)n;
    for (uint16_t i = 0; i < n; i++) p[64 + i] = (uint8_t)(i + 7);
    return p;
}

/* A Hello answered from addr:port, asked again every 100 ms for some 10 s. */
bool Answers(TestPeer &peer, const st_IPa &addr, uint16_t port)
{
    PeerMsg m;
    for (int i = 0; i < 100; i++) {
        peer.Send(addr, port, MSG_HELLO, nullptr, 0);
        if (peer.Expect(MSG_HELLO_ACK, &m, 100)) return m.fromPort == port && memcmp(m.from.b, addr.b, 16) == 0;
    }
    return false;
}

class AnnounceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        ASSERT_TRUE(client.Open("127.0.0.1", 0, kKey));
        ASSERT_TRUE(device.Open("127.0.0.2", 0, kKey));
        client.Start();
        device.Start();
        /* Configured server and relay 11 here; relay 12 only announced. */
        ASSERT_TRUE(main.Start(QLX_SERVER_PATH, {"--key", kKey, "--server", "127.0.0.1", "--relay",
                                                 "11@127.0.0.2:40011", "--announce-relay", "12@127.0.0.3:40012"}));
        ASSERT_TRUE(main.LogHas("ready")) << main.Log();
    }
    void TearDown() override
    {
        if (relay.Running()) {
            EXPECT_EQ(relay.Stop(), 0) << relay.Log();
        }
        if (main.Running()) {
            EXPECT_EQ(main.Stop(), 0) << main.Log();
        }
    }

    ChildProcess main, relay;
    TestPeer client, device;
};

} // namespace

TEST_F(AnnounceTest, AnnouncedRelayIsListedButNotServedByTheAnnouncingProcess)
{
    EXPECT_TRUE(main.LogHas("relay 12 on 127.0.0.3:40012 announced, served elsewhere")) << main.Log();
    /* Its address and port are free: this process did not bind them. */
    {
        TestPeer squatter;
        EXPECT_TRUE(squatter.Open("127.0.0.3", kR12, kKey));
    }
    EXPECT_TRUE(Answers(client, kR11Addr, kR11));

    auto req = Request();
    ASSERT_GT(device.Send(kS1, kCS, MSG_GPSLIST, req.data(), 48), 0);
    PeerMsg m;
    ASSERT_TRUE(device.Expect(MSG_GPSLIST_ACK, &m, 3000));
    ASSERT_EQ(m.len, 32 + 2 * 24);
    EXPECT_EQ(Be16(m.payload + 22), 2);
    struct {
        uint32_t id;
        uint8_t last;
        uint16_t port;
    } rows[] = {{11, 2, kR11}, {12, 3, kR12}};
    /* In the order of the device's share, which its DID decides. */
    bool turned = Be32(m.payload + 32 + 16) != rows[0].id;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const uint8_t *e = m.payload + 32 + 24 * (turned ? 1 - i : i);
        EXPECT_TRUE(IsV4(e, 127, 0, 0, rows[i].last));
        EXPECT_EQ(Be32(e + 16), rows[i].id);
        EXPECT_EQ(Be16(e + 20), rows[i].port);
    }
}

TEST_F(AnnounceTest, RelayOfItsOwnProcessCarriesCommandsAndCanStopAlone)
{
    ASSERT_TRUE(relay.Start(QLX_SERVER_PATH, {"--key", kKey, "--relay", "12@127.0.0.3:40012"}));
    ASSERT_TRUE(relay.LogHas("ready")) << relay.Log();
    PeerMsg m;

    /* The relay process has no configured server: a keep-alive of a device
       it has never seen registered gets a plain answer, no request to
       report (it could not name where to). */
    auto alive = Request(0);
    ASSERT_GT(device.Send(kR12Addr, kR12, MSG_ALIVE, alive.data(), 48), 0);
    ASSERT_TRUE(device.Expect(-1, &m, 3000));
    ASSERT_EQ(m.decode, 0);
    EXPECT_EQ(m.type, MSG_ALIV_ACK);
    EXPECT_EQ(Be32(m.payload + 24), 12u);

    /* Reported to the announcing process, relay 12 is handed to clients. */
    std::vector<uint8_t> upd(64, 0);
    memcpy(&upd[0], alive.data(), 20);
    Put32(&upd[24], 12);
    Put32(&upd[28], 11);
    Put32(&upd[32], 0xFFFFFFFFu);
    ASSERT_GT(device.Send(kS1, kCS, MSG_APSUPDATE, upd.data(), 64), 0);
    ASSERT_TRUE(device.Expect(MSG_APSUPDATE_ACK, &m, 3000));
    auto req = Request();
    ASSERT_GT(client.Send(kS1, kCS, MSG_APSLIST, req.data(), 48), 0);
    ASSERT_TRUE(client.Expect(MSG_APSLIST_ACK, &m, 3000));
    ASSERT_EQ(m.len, 64 + 2 * 24);
    EXPECT_EQ(Be32(m.payload + 64 + 16), 12u);
    EXPECT_TRUE(IsV4(m.payload + 64, 127, 0, 0, 3));
    EXPECT_EQ(Be16(m.payload + 64 + 20), kR12);
    EXPECT_EQ(Be32(m.payload + 88 + 16), 11u);

    /* The relay process forwards a command to the device it saw. */
    auto cmd = Command(1, 20);
    ASSERT_GT(client.Send(kR12Addr, kR12, MSG_COMMAND, cmd.data(), (uint16_t)cmd.size()), 0);
    ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKP, &m, 3000));
    EXPECT_EQ(m.payload[58], 0);
    ASSERT_TRUE(device.Expect(MSG_COMMAND, &m, 3000));
    EXPECT_EQ(m.fromPort, kR12);
    EXPECT_EQ(Be16(m.payload + 56), 20);
    EXPECT_TRUE(relay.LogHas("command #1 (20 bytes)")) << relay.Log();

    /* Stopped, relay 12 is silent; the announcing process serves on and
       still lists it. */
    ASSERT_EQ(relay.Stop(), 0);
    client.ClearCaptured();
    ASSERT_GT(client.Send(kR12Addr, kR12, MSG_HELLO, nullptr, 0), 0);
    EXPECT_FALSE(client.Expect(-1, &m, 300));
    EXPECT_TRUE(Answers(client, kS1, kCS));
    EXPECT_TRUE(Answers(client, kR11Addr, kR11));
    ASSERT_GT(device.Send(kS1, kCS, MSG_GPSLIST, req.data(), 48), 0);
    ASSERT_TRUE(device.Expect(MSG_GPSLIST_ACK, &m, 3000));
    EXPECT_EQ(Be16(m.payload + 22), 2);
}
