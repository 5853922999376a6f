/* Every send function on the wire: the datagram is captured by a plain test
   socket, decoded, and its bytes compared with the layout written out by
   hand. */
#include "netns.h"
#include "wire_testutil.h"

#include <gtest/gtest.h>

// The starting values stand for "nothing captured": decode is neither 0 nor a code the tests
// expect, so a timeout fails the ASSERT_EQ(0, c.decode) that follows a capture.
struct Captured {
    int decode = -99;
    uint8_t type = 0xEE;
    std::vector<uint8_t> wire, payload;
};

class MessagesTest : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, but TearDown still runs. That is why
    // skt_ starts at -1 and is closed only when it is 0 or more.
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        skt_ = _QLX_Socket_Create(0, 1, 0);
        ASSERT_GE(skt_, 0);
        ASSERT_TRUE(peer_.Open("127.0.0.1"));
        did_ = {};
        // Prefix takes exactly eight letters with no terminator, while the bytes of Suffix after
        // "XYZ" stay zero from the reset above. kDidBytes depends on both.
        memcpy(did_.Prefix, "ABCDEFGH", 8);
        memcpy(did_.Suffix, "XYZ", 3);
        did_.SerialNo = 123456;
    }
    void TearDown() override
    {
        if (skt_ >= 0) _QLX_Socket_Close(skt_);
    }
    // Takes one datagram and decodes it. The key has to be the one the message was sent with, so a
    // test that sends under kKeyB must pass kKeyB here too.
    Captured Capture(const uint8_t *key = kKeyA)
    {
        Captured c;
        if (!peer_.Recv(&c.wire, 2000)) return c;
        c.payload.assign(1400, 0);
        // len goes in as the room in the payload buffer and comes out as the decoded length, so it
        // must be set before the call.
        uint16_t len = 1400;
        c.decode = __QLX_Proto_PacketRead(c.wire.data(), (uint16_t)c.wire.size(), g__QLX_PE_Table, key, &c.type,
                                          c.payload.data(), &len);
        // After a failed decode the payload is emptied, so the 1400 zero bytes of the buffer can't
        // be taken for message content.
        c.payload.resize(c.decode == 0 ? len : 0);
        return c;
    }
    // Waits for a limited time, 100 against the 2000 of Capture(), since a passing test spends
    // this wait in full. A datagram that does arrive is consumed.
    bool NothingArrives()
    {
        std::vector<uint8_t> w;
        return !peer_.Recv(&w, 100);
    }

    int32_t skt_ = -1;
    TestUdp peer_;
    st_IPa to_ = IPv4(127, 0, 0, 1);
    st_DID did_;
};

// did_ as it appears on the wire: Prefix in bytes 0 to 7, Suffix in 8 to 15, and the serial in 16
// to 19, high byte first. 123456 is 0x0001E240, hence 00 01 E2 40.
static const uint8_t kDidBytes[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G',  'H',  'X',  'Y',
                                      'Z', 0,   0,   0,   0,   0,   0x00, 0x01, 0xE2, 0x40};
static const uint8_t kVersion[4] = {0, 6, 4, 0};

TEST_F(MessagesTest, HelloIsAHeaderAlone)
{
    // With no payload the datagram is 16 bytes, which is the header's share of every size in these
    // tests: 64 is 16 + 48, 80 is 16 + 64.
    EXPECT_EQ(16, _QLX_Proto_Send_Hello(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port));
    Captured c = Capture();
    ASSERT_EQ(0, c.decode);
    EXPECT_EQ(16u, c.wire.size());
    EXPECT_EQ(MSG_HELLO, c.type);
    EXPECT_TRUE(c.payload.empty());
}

TEST_F(MessagesTest, RequestsShareTheSelfDescription)
{
    // Alive takes one argument more, the probe flag, and doesn't fit this pointer type. Its rows
    // hold a null fn, and the loop calls it by name instead.
    typedef int (*Plain)(int32_t, const uint8_t *, const uint8_t *, const st_IPa *, uint16_t, const st_DID *,
                         const uint8_t *, const st_IPa *, uint16_t);
    struct Row {
        const char *name;
        Plain fn;
        // Passed on for the Alive rows only. The value -1 in the list requests is never sent; it
        // just makes the expected byte 46 come out as 0.
        int probe;
        uint8_t type;
    };
    const Row rows[] = {
        {"GPSList", _QLX_Proto_Send_GPSList, -1, MSG_GPSLIST},
        {"APSList", _QLX_Proto_Send_APSList, -1, MSG_APSLIST},
        {"Alive probe", nullptr, 1, MSG_ALIVE},
        {"Alive keep-alive", nullptr, 0, MSG_ALIVE},
    };
    const st_IPa local = IPv4(10, 77, 0, 1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int sent = row.fn ? row.fn(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kVersion, &local, 32700)
                          : _QLX_Proto_Send_Alive(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kVersion,
                                                  &local, 32700, (uint8_t)row.probe);
        EXPECT_EQ(64, sent);
        Captured c = Capture();
        ASSERT_EQ(0, c.decode);
        EXPECT_EQ(64u, c.wire.size());
        EXPECT_EQ(row.type, c.type);
        std::vector<uint8_t> expected(48, 0);
        memcpy(&expected[0], kDidBytes, 20);
        expected[36] = 10;
        expected[37] = 77;
        expected[38] = 0;
        expected[39] = 1;
        expected[40] = 0x00;
        expected[41] = 0x06;
        expected[42] = 0x04;
        expected[43] = 0x00;
        // The port in network order: 32700 is 0x7FBC, so 0x7F comes before 0xBC.
        expected[44] = 0x7F;
        expected[45] = 0xBC;
        expected[46] = (uint8_t)(row.probe > 0 ? 1 : 0);
        EXPECT_EQ(expected, c.payload);
    }
}

// An id of all ones and an id of 0 must both go out unchanged. Each id takes four bytes from
// offset 24, high byte first, and the payload is zero from byte 36 to its end at 64.
TEST_F(MessagesTest, APSUpdateCarriesTheIdsAsGiven)
{
    const uint32_t ids[3] = {0xFFFFFFFFu, 0x01020304u, 0};
    EXPECT_EQ(80, _QLX_Proto_Send_APSUpdate(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, ids));
    Captured c = Capture();
    ASSERT_EQ(0, c.decode);
    EXPECT_EQ(80u, c.wire.size());
    EXPECT_EQ(MSG_APSUPDATE, c.type);
    std::vector<uint8_t> expected(64, 0);
    memcpy(&expected[0], kDidBytes, 20);
    const uint8_t idBytes[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
    memcpy(&expected[24], idBytes, 12);
    EXPECT_EQ(expected, c.payload);
}

// Padding keeps the later fields in place: after "ABC" come five zeros, so the suffix still starts
// at byte 8. The eight-letter suffix has no terminator and runs straight into the serial at 16.
TEST_F(MessagesTest, ShortPrefixIsZeroFilled)
{
    st_DID shortDid = {};
    memcpy(shortDid.Prefix, "ABC", 3);
    memcpy(shortDid.Suffix, "DEFGHIJK", 8);
    shortDid.SerialNo = 1;
    const st_IPa local = IPv4(127, 0, 0, 1);
    ASSERT_EQ(64,
              _QLX_Proto_Send_GPSList(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &shortDid, kVersion, &local, 1));
    Captured c = Capture();
    ASSERT_EQ(0, c.decode);
    const uint8_t field[20] = {'A', 'B', 'C', 0, 0, 0, 0, 0, 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 0, 0, 0, 1};
    EXPECT_EQ(0, memcmp(c.payload.data(), field, 20));
}

/* The fixed part of a Command or Response as the test expects it. */
static std::vector<uint8_t> ExpectedCmd(uint16_t n, const std::vector<uint8_t> &data)
{
    // 64 fixed bytes, then the data. The DID fills 0 to 19, 20 to 23 are zero, and the 40 bytes of
    // the table below go to 24 to 63: UCID at 24, address at 32, time at 48, index at 52, n at 56,
    // port at 58.
    std::vector<uint8_t> e(64 + n, 0);
    memcpy(&e[0], kDidBytes, 20);
    const uint8_t fixed[] = {0xFF,
                             0x00,
                             0x00,
                             0x07,
                             0x00,
                             0x00,
                             0x01,
                             0x00, /* UCID */
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             192,
                             168,
                             1,
                             20, /* address */
                             0x65,
                             0x00,
                             0x00,
                             0x01,
                             0x00,
                             0x00,
                             0x00,
                             0x09, /* time, index */
                             (uint8_t)(n >> 8),
                             (uint8_t)n,
                             0x4E,
                             0x20,
                             0,
                             0,
                             0,
                             0}; /* n, port */
    memcpy(&e[24], fixed, sizeof fixed);
    // With n = 0 the vector ends at byte 63, so e[64] would be out of range, and the data vector
    // may be empty too.
    if (n > 0) memcpy(&e[64], data.data(), n);
    return e;
}

// Sent as two big-endian words, which gives FF 00 00 07 00 00 01 00 in ExpectedCmd(). The two must
// be changed together.
static const uint32_t kUcid[2] = {0xFF000007u, 0x100};

TEST_F(MessagesTest, CommandSizesAndFields)
{
    const st_IPa client = IPv4(192, 168, 1, 20);
    // 1320 is the largest size accepted and makes a datagram of 1400 bytes. As 1280 goes first,
    // bytes left over from it would show up in the shorter payloads after it.
    const uint16_t sizes[] = {1280, 0, 1, 1320};
    for (uint16_t n : sizes) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> data = Pattern(n, 0x21);
        EXPECT_EQ(80 + n, _QLX_Proto_Send_Command(skt_, g__QLX_PE_Table, kKeyB, &to_, peer_.port, &did_, kUcid, &client,
                                                  20000, 0x65000001u, 9, n, data.data()));
        Captured c = Capture(kKeyB);
        ASSERT_EQ(0, c.decode);
        EXPECT_EQ(80u + n, c.wire.size());
        EXPECT_EQ(MSG_COMMAND, c.type);
        EXPECT_EQ(ExpectedCmd(n, data), c.payload);
    }
}

TEST_F(MessagesTest, OversizedDataIsNeverSent)
{
    const st_IPa client = IPv4(192, 168, 1, 20);
    std::vector<uint8_t> data = Pattern(1400, 1);
    struct Row {
        uint16_t n;
        int rc;
    };
    // The two codes mark two limits. From 1321 on the datagram, 80 + n, exceeds 1400 bytes and
    // gives -1; from 1337 on the payload alone, 64 + n, exceeds 1400 and gives -2. For 65535 a sum
    // kept in 16 bits would wrap to 63 and look small, yet the result must still be -2.
    const Row rows[] = {{1321, -1}, {1336, -1}, {1337, -2}, {65535, -2}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.n);
        EXPECT_EQ(row.rc, _QLX_Proto_Send_Command(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kUcid, &client,
                                                  20000, 1, 1, row.n, data.data()));
        // Response is sent with the lock held, here and in the next test, while Command is sent
        // without it. The lock is released before the wait below.
        QLX_Lock();
        EXPECT_EQ(row.rc, _QLX_Proto_Send_Response(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kUcid,
                                                   &client, 20000, 1, 1, row.n, data.data()));
        QLX_Unlock();
        // One wait covers both calls above, as a datagram from either of them would end up at the
        // same peer.
        EXPECT_TRUE(NothingArrives());
    }
}

// Sends 100 bytes and then 10 without releasing the lock in between. The second must come out as
// 80 + 10 = 90 bytes, with its own n and data and nothing left of the longer first one.
TEST_F(MessagesTest, SecondResponseIsSizedByItsOwnData)
{
    const st_IPa client = IPv4(192, 168, 1, 20);
    std::vector<uint8_t> first = Pattern(100, 0x50), second = Pattern(10, 0x90);
    QLX_Lock();
    int a = _QLX_Proto_Send_Response(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kUcid, &client, 20000,
                                     0x65000001u, 9, 100, first.data());
    int b = _QLX_Proto_Send_Response(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kUcid, &client, 20000,
                                     0x65000001u, 9, 10, second.data());
    QLX_Unlock();
    EXPECT_EQ(180, a);
    EXPECT_EQ(90, b);
    // The declarators are evaluated from left to right, so c1 is the first datagram and c2 the
    // second.
    Captured c1 = Capture(), c2 = Capture();
    ASSERT_EQ(0, c1.decode);
    ASSERT_EQ(0, c2.decode);
    EXPECT_EQ(180u, c1.wire.size());
    EXPECT_EQ(90u, c2.wire.size());
    EXPECT_EQ(MSG_RESPONSE, c2.type);
    EXPECT_EQ(ExpectedCmd(10, second), c2.payload);
}

// Goes the way of a receiver: decode a Command, read its fields, and send the acknowledgement from
// the values read. A field that is lost or swapped on the way makes the two payloads differ.
TEST_F(MessagesTest, AcknowledgementEchoesTheCommand)
{
    const st_IPa client = IPv4(192, 168, 1, 20);
    std::vector<uint8_t> data = Pattern(30, 2);
    ASSERT_EQ(110, _QLX_Proto_Send_Command(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kUcid, &client,
                                           0x4E20, 0x65000001u, 9, 30, data.data()));
    Captured cmd = Capture();
    ASSERT_EQ(0, cmd.decode);

    st_DID did;
    uint32_t ucid[2];
    st_IPa addr;
    uint16_t port, n;
    uint32_t t, idx;
    // The read function is given no length, so the decode has to be checked before the payload is
    // handed to it.
    _QLX_Proto_Read_Command(cmd.payload.data(), &did, ucid, &addr, &port, &t, &idx, &n);
    ASSERT_EQ(80, _QLX_Proto_Send_Command_AckD(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did, ucid, &addr, port,
                                               t, idx, 0, 0));
    Captured ack = Capture();
    ASSERT_EQ(0, ack.decode);
    EXPECT_EQ(80u, ack.wire.size());
    EXPECT_EQ(MSG_COMMAND_ACKD, ack.type);
    ASSERT_EQ(64u, ack.payload.size());
    EXPECT_EQ(0, memcmp(&ack.payload[0], &cmd.payload[0], 56)) << "DID, UCID, address, time stamp, index";
    // The acknowledgement has no data length. The client port moves from 58 and 59 in the Command
    // to 56 and 57, and the two results take the bytes it left.
    EXPECT_EQ(cmd.payload[58], ack.payload[56]);
    EXPECT_EQ(cmd.payload[59], ack.payload[57]);
    EXPECT_EQ(0, ack.payload[58]);
    for (int i = 59; i < 64; i++) EXPECT_EQ(0, ack.payload[i]) << "byte " << i;
}

TEST_F(MessagesTest, ResponseAckCarriesItsResults)
{
    const st_IPa client = IPv4(192, 168, 1, 20);
    struct Row {
        int8_t result;
        uint8_t byte58;
        uint8_t type;
    };
    // Results are signed bytes in two's complement, so -1 is sent as 0xFF and -3 as 0xFD. The type
    // column also picks the send function in the loop.
    const Row rows[] = {{-1, 0xFF, MSG_RESPONSE_ACKC}, {-3, 0xFD, MSG_RESPONSE_ACKC}, {3, 0x03, MSG_COMMAND_ACKD}};
    for (const Row &row : rows) {
        SCOPED_TRACE((int)row.result);
        int sent = row.type == MSG_RESPONSE_ACKC
                       ? _QLX_Proto_Send_Response_AckC(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kUcid,
                                                       &client, 0x4E20, 0x65000001u, 9, row.result, 0)
                       : _QLX_Proto_Send_Command_AckD(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kUcid,
                                                      &client, 0x4E20, 0x65000001u, 9, row.result, 0);
        EXPECT_EQ(80, sent);
        Captured c = Capture();
        ASSERT_EQ(0, c.decode);
        EXPECT_EQ(row.type, c.type);
        // ExpectedCmd() puts n = 0 at 56 and the port at 58, which is the Command layout, so these
        // four bytes are overwritten to get the acknowledgement's.
        std::vector<uint8_t> expected = ExpectedCmd(0, {});
        expected[56] = 0x4E;
        expected[57] = 0x20; /* the client port moves to 56 */
        expected[58] = row.byte58;
        expected[59] = 0;
        EXPECT_EQ(expected, c.payload);
    }
}

TEST_F(MessagesTest, LanSearchAckCarriesDidAndPort)
{
    EXPECT_EQ(48, _QLX_Proto_Send_LanSearch_Ack(skt_, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, 0x7FC4));
    Captured c = Capture();
    ASSERT_EQ(0, c.decode);
    EXPECT_EQ(48u, c.wire.size());
    EXPECT_EQ(MSG_LANSEARCH_ACK, c.type);
    std::vector<uint8_t> expected(32, 0);
    memcpy(&expected[0], kDidBytes, 20);
    // The port follows the DID field and its four zero bytes: 0x7FC4 is 32708.
    expected[24] = 0x7F;
    expected[25] = 0xC4;
    EXPECT_EQ(expected, c.payload);
}

TEST_F(MessagesTest, LanSearchIsBroadcastToTheLocalNetworks)
{
    /* The copy for the namespace's veth (10.77.0.1/24) goes to 10.77.0.255. */
    TestUdp listener;
    // The listener has to be open before the broadcast, because a datagram sent to a port with no
    // socket is lost. It is bound to the subnet's broadcast address and to the port given to the
    // send call.
    ASSERT_TRUE(listener.Open("10.77.0.255", 32708));
    _QLX_Proto_Broadcase_LanSearch(skt_, g__QLX_PE_Table, kKeyA, 32708, &did_);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(listener.Recv(&wire, 2000));
    EXPECT_EQ(48u, wire.size());
    uint8_t type = 0, payload[64];
    uint16_t len = 64;
    ASSERT_EQ(0,
              __QLX_Proto_PacketRead(wire.data(), (uint16_t)wire.size(), g__QLX_PE_Table, kKeyA, &type, payload, &len));
    EXPECT_EQ(MSG_LANSEARCH, type);
    ASSERT_EQ(32, len);
    // The search has the size of its acknowledgement but carries the DID alone; bytes 24 and 25,
    // the port in the acknowledgement, must be zero here.
    std::vector<uint8_t> expected(32, 0);
    memcpy(&expected[0], kDidBytes, 20);
    EXPECT_EQ(expected, std::vector<uint8_t>(payload, payload + 32));
}

// With -1 as the socket the send itself can't succeed, and the functions must report that instead
// of the size of the message they built.
TEST_F(MessagesTest, FailedSendGivesMinusOne)
{
    const uint32_t ids[3] = {1, 2, 3};
    const st_IPa client = IPv4(192, 168, 1, 20);
    EXPECT_EQ(-1, _QLX_Proto_Send_Hello(-1, g__QLX_PE_Table, kKeyA, &to_, peer_.port));
    EXPECT_EQ(-1, _QLX_Proto_Send_APSUpdate(-1, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, ids));
    EXPECT_EQ(-1, _QLX_Proto_Send_Command_AckD(-1, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, kUcid, &client, 1,
                                               1, 1, 0, 0));
    EXPECT_EQ(-1, _QLX_Proto_Send_LanSearch_Ack(-1, g__QLX_PE_Table, kKeyA, &to_, peer_.port, &did_, 1));
}
