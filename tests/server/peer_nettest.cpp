/* The test peer itself: two peers exchange packets through the loopback,
   Expect finds them by type, and the automatic server and relay replies carry
   the fields a library reads, checked at their byte offsets. */
#include "bytes.h"
#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>
#include <cstring>

namespace {

// Two peers on different loopback addresses send each other packets, and a test takes them from
// the receiver's capture with Expect. This key is given to Open and gets index 0; the second gets
// index 1 once AddKey has added it, and until then packets sealed with it arrive undecoded.
// Automatic replies need Start with a responder, while plain capture also works on a peer that was
// never started. In the exchanges below a reply has the type of its request plus one, such as 32
// and 33.
const char kKey[] = "0123456789ABCDEF";
const char kKey2[] = "FEDCBA9876543210";

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        // Port 0 lets the system choose, so the tests ask Port() for the real number and cannot
        // collide on a fixed one.
        ASSERT_TRUE(a.Open("127.0.0.1", 0, kKey));
        ASSERT_TRUE(b.Open("127.0.0.2", 0, kKey));
        ASSERT_NE(a.Port(), 0);
        ASSERT_NE(b.Port(), 0);
    }
    TestPeer a, b;
};

using testbytes::Be16;
using testbytes::Be32;
bool IsV4(const uint8_t *field, uint8_t x, uint8_t y, uint8_t z, uint8_t w)
{
    // An IPv4 address fills the last 4 bytes of a 16-byte field after 12 zero bytes. The mapped
    // form with FF FF before the address would not match.
    static const uint8_t zero[12] = {0};
    return memcmp(field, zero, 12) == 0 && field[12] == x && field[13] == y && field[14] == z && field[15] == w;
}

/* A GPSList/APSList/Alive request payload for device ABC-123456-DEF. */
void Request(uint8_t p[48])
{
    // Prefix and suffix take 8 bytes each, padded with zeros, and the serial number follows in
    // big-endian order: 0x0001E240 is 123456. These first 20 bytes are what replies echo.
    memset(p, 0, 48);
    memcpy(p, "ABC", 3);
    memcpy(p + 8, "DEF", 3);
    p[16] = 0x00;
    p[17] = 0x01;
    p[18] = 0xE2;
    p[19] = 0x40; /* 123456 */
}

} // namespace

TEST_F(PeerTest, PacketIsCapturedWithSenderAndFoundByType)
{
    uint8_t data[20];
    for (int i = 0; i < 20; i++) data[i] = (uint8_t)(i * 7);
    // Send returns the size on the wire, which is the payload and 16 bytes of header: 20 + 16 =
    // 36, and 4 + 16 = 20 for the next one.
    ASSERT_EQ(a.Send(b.Addr(), b.Port(), 64, data, sizeof data), 36);
    ASSERT_EQ(a.Send(b.Addr(), b.Port(), 66, data, 4), 20);

    PeerMsg m;
    ASSERT_TRUE(b.Expect(66, &m, 3000));
    EXPECT_EQ(m.decode, 0);
    EXPECT_EQ(m.len, 4);
    EXPECT_EQ(m.wireLen, 20);
    EXPECT_TRUE(IsV4(m.from.b, 127, 0, 0, 1));
    EXPECT_EQ(m.fromPort, a.Port());
    EXPECT_EQ(m.keyIndex, 0);

    /* The earlier message of another type is still there to be taken. */
    ASSERT_TRUE(b.Expect(64, &m, 3000));
    EXPECT_EQ(m.len, 20);
    EXPECT_EQ(memcmp(m.payload, data, 20), 0);
    EXPECT_EQ(m.wireLen, 36);
    // Count still includes messages that Expect has taken, and -1 stands for any type. Only
    // ClearCaptured brings it back to 0.
    EXPECT_EQ(b.Count(64), 1);
    EXPECT_EQ(b.Count(-1), 2);

    /* Both taken: nothing more to find. */
    EXPECT_FALSE(b.Expect(-1, &m, 200));
    b.ClearCaptured();
    EXPECT_EQ(b.Count(-1), 0);
}

TEST_F(PeerTest, UndecodableDatagramIsCapturedRawAndDecodesUnderAddedKey)
{
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 72, data, sizeof data, kKey2), 0);
    PeerMsg m;
    // The type cannot be read without the key, so only -1 finds this packet and Count(72) stays 0.
    // Its 24 bytes are the 8 of data and the header.
    ASSERT_TRUE(b.Expect(-1, &m, 3000));
    EXPECT_NE(m.decode, 0);
    EXPECT_EQ(m.keyIndex, 0xFF);
    EXPECT_EQ(m.wireLen, 24);
    EXPECT_EQ(b.Count(72), 0);

    // The key is added while the peer is stopped. The same data is then sent again and decodes
    // under index 1.
    b.Stop();
    b.AddKey(kKey2);
    b.Start();
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 72, data, sizeof data, kKey2), 0);
    ASSERT_TRUE(b.Expect(72, &m, 3000));
    EXPECT_EQ(m.keyIndex, 1);
    EXPECT_EQ(memcmp(m.payload, data, 8), 0);

    // Five bytes are less than a header, and SendRaw adds none, so the capture must hold exactly
    // these bytes.
    const uint8_t junk[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(a.SendRaw(b.Addr(), b.Port(), junk, sizeof junk), 5);
    ASSERT_TRUE(b.Expect(-1, &m, 3000));
    EXPECT_NE(m.decode, 0);
    EXPECT_EQ(m.wireLen, 5);
    EXPECT_EQ(memcmp(m.wire, junk, 5), 0);
}

TEST_F(PeerTest, ConfiguredServerAnswersHelloGPSListAPSUpdateAPSList)
{
    st_ServerEntry r1{PeerIP("127.0.0.3"), 0x11223344u, 40001};
    st_ServerEntry r2{PeerIP("10.77.0.1"), 7u, 40002};
    b.AddKey(kKey2);
    b.Start(PeerConfiguredServer({r1, r2}, 1700000123u));
    PeerMsg m;

    SCOPED_TRACE("Hello");
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 0, nullptr, 0), 0);
    ASSERT_TRUE(a.Expect(1, &m, 3000));
    ASSERT_EQ(m.len, 32);
    EXPECT_TRUE(IsV4(m.payload, 127, 0, 0, 1));
    EXPECT_EQ(Be32(m.payload + 16), 1700000123u);
    EXPECT_EQ(Be16(m.payload + 20), a.Port());
    EXPECT_TRUE(IsV4(m.from.b, 127, 0, 0, 2));
    EXPECT_EQ(m.fromPort, b.Port());

    uint8_t req[48];
    Request(req);
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 32, req, 48), 0);
    ASSERT_TRUE(a.Expect(33, &m, 3000));
    // A head of 32 bytes is followed by 24 per relay: the address in 16, the ID in 4, the port in
    // 2 and 2 more. The second entry therefore starts at 56, with its ID at 72 and its port at 76.
    ASSERT_EQ(m.len, 32 + 2 * 24);
    EXPECT_EQ(Be16(m.payload + 22), 2);
    EXPECT_EQ(m.payload[24], 0);
    EXPECT_TRUE(IsV4(m.payload + 32, 127, 0, 0, 3));
    EXPECT_EQ(Be32(m.payload + 48), 0x11223344u);
    EXPECT_EQ(Be16(m.payload + 52), 40001);
    EXPECT_TRUE(IsV4(m.payload + 56, 10, 77, 0, 1));
    EXPECT_EQ(Be32(m.payload + 72), 7u);
    EXPECT_EQ(Be16(m.payload + 76), 40002);

    uint8_t upd[64] = {0};
    memcpy(upd, req, 20);
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 52, upd, 64), 0);
    ASSERT_TRUE(a.Expect(53, &m, 3000));
    ASSERT_EQ(m.len, 32);
    EXPECT_EQ(memcmp(m.payload, req, 20), 0);
    EXPECT_EQ(m.payload[24], 0);

    /* Answered under the key the request came with. */
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 36, req, 48, kKey2), 0);
    ASSERT_TRUE(a.Expect(-1, &m, 3000));
    // Peer a does not know kKey2 yet, so a reply it cannot decode shows that the sender did not
    // fall back to the first key. With the key added, the repeated request gives a readable reply.
    EXPECT_NE(m.decode, 0);
    a.Stop();
    a.AddKey(kKey2);
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 36, req, 48, kKey2), 0);
    ASSERT_TRUE(a.Expect(37, &m, 3000));
    EXPECT_EQ(m.keyIndex, 1);
    // This list has a head of 64 bytes, not 32, so the first relay's ID is at 64 + 16 and the
    // count at 50.
    ASSERT_EQ(m.len, 64 + 2 * 24);
    EXPECT_EQ(memcmp(m.payload, req, 20), 0);
    EXPECT_EQ(Be32(m.payload + 40), 0x00010203u);
    EXPECT_EQ(Be32(m.payload + 44), 0x04050607u);
    EXPECT_EQ(Be16(m.payload + 50), 2);
    EXPECT_EQ(m.payload[52], 0);
    EXPECT_EQ(Be16(m.payload + 54), 1);
    EXPECT_EQ(Be32(m.payload + 64 + 16), 0x11223344u);

    /* Wrong lengths are not answered. */
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 32, req, 47), 0);
    EXPECT_FALSE(a.Expect(33, &m, 300));
}

TEST_F(PeerTest, ConfiguredServerWithoutRelaysGivesNoUsableEntry)
{
    b.Start(PeerConfiguredServer({}));
    uint8_t req[48];
    Request(req);
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 36, req, 48), 0);
    PeerMsg m;
    ASSERT_TRUE(a.Expect(37, &m, 3000));
    // With no relays the reply still counts one entry, whose ID is 0xFFFFFFFF. A reader has to
    // look at the ID, not just at the count.
    ASSERT_EQ(m.len, 64 + 24);
    EXPECT_EQ(Be16(m.payload + 50), 1);
    EXPECT_EQ(m.payload[52], 0);
    EXPECT_EQ(Be32(m.payload + 64 + 16), 0xFFFFFFFFu);
}

TEST_F(PeerTest, RelayAnswersAliveWithItsServerID)
{
    b.Start(PeerRelayAlive(0xA1B2C3D4u));
    uint8_t req[48];
    Request(req);
    req[46] = 1;
    ASSERT_GT(a.Send(b.Addr(), b.Port(), 48, req, 48), 0);
    PeerMsg m;
    ASSERT_TRUE(a.Expect(49, &m, 3000));
    ASSERT_EQ(m.len, 32);
    EXPECT_EQ(Be32(m.payload + 16), 0u);
    EXPECT_EQ(Be32(m.payload + 24), 0xA1B2C3D4u);
    EXPECT_EQ(m.fromPort, b.Port());
}

TEST(PeerBuilders, AckEchoesTheAckedMessageAndMovesThePort)
{
    uint8_t cmd[64 + 3];
    st_DID did{};
    memcpy(did.Prefix, "ABCDEFGH", 8);
    memcpy(did.Suffix, "XY", 2);
    did.SerialNo = 0x01020304u;
    const uint32_t ucid[2] = {0xAABBCCDDu, 0x11223344u};
    const uint8_t data[3] = {5, 6, 7};
    // The fixed part is 64 bytes and the data follows it, 64 + 3 = 67. The data length stands at
    // 56 and the port at 58, both big-endian.
    ASSERT_EQ(PeerBuild_CmdResp(cmd, did, ucid, PeerIP("192.168.1.5"), 0x7FBC, 0x5566AA00u, 9, data, 3), 67);
    const uint8_t head[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'X', 'Y', 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(memcmp(cmd, head, 20), 0);
    EXPECT_EQ(cmd[56], 0);
    EXPECT_EQ(cmd[57], 3);
    EXPECT_EQ(cmd[58], 0x7F);
    EXPECT_EQ(cmd[59], 0xBC);
    EXPECT_EQ(cmd[64], 5);

    uint8_t ack[64];
    // The acknowledgement is built from the message itself. It has no data length, so the port
    // moves from 58 to 56, and the result -1 becomes the single byte 0xFF at 58.
    ASSERT_EQ(PeerBuild_Ack(ack, cmd, -1), 64);
    EXPECT_EQ(memcmp(ack, head, 20), 0);
    EXPECT_EQ(Be32(ack + 24), 0xAABBCCDDu);
    EXPECT_EQ(Be32(ack + 28), 0x11223344u);
    EXPECT_TRUE(IsV4(ack + 32, 192, 168, 1, 5));
    EXPECT_EQ(Be32(ack + 48), 0x5566AA00u);
    EXPECT_EQ(Be32(ack + 52), 9u);
    EXPECT_EQ(Be16(ack + 56), 0x7FBC);
    EXPECT_EQ(ack[58], 0xFF);
    EXPECT_EQ(ack[59], 0);

    uint8_t doMsg[48];
    ASSERT_EQ(PeerBuild_Aliv_Ack_Do(doMsg, 5, PeerIP("127.0.0.1")), 48);
    EXPECT_EQ(Be32(doMsg + 24), 5u);
    EXPECT_EQ(Be16(doMsg + 28), 16);
    EXPECT_TRUE(IsV4(doMsg + 32, 127, 0, 0, 1));
}

TEST(PeerHelpers, InitStringDecodesToTheThreeNames)
{
    std::string s = PeerInitString("127.0.0.1", "127.0.0.2", "srv-3.example");
    const char plain[] = "127.0.0.1,127.0.0.2,srv-3.example,";
    // Every character becomes two letters from A to P, and a comma also follows the last name: 34
    // characters give 68 letters.
    ASSERT_EQ(s.size(), 2 * strlen(plain));
    for (char c : s) EXPECT_TRUE(c >= 'A' && c <= 'P');
    uint8_t out[128] = {0};
    ASSERT_EQ(_QLX_InitString_Decode(s.c_str(), out, sizeof out), 0);
    EXPECT_STREQ((const char *)out, plain);
}

TEST(PeerHelpers, AdvanceSecondsMovesEngineTimeForward)
{
    uint32_t before = _QLX_GetTimeCount();
    QLX_TestAdvanceSeconds(1000);
    uint32_t after = _QLX_GetTimeCount();
    // The unsigned difference stays right even if the counter wraps between the two reads. The
    // upper bound leaves room for real time passing but catches an advance in the wrong unit.
    EXPECT_GE(after - before, 1000u);
    EXPECT_LT(after - before, 1100u);
}
