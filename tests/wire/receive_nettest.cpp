/* The receive functions on loopback sockets: a library socket receives what
   a plain test socket sends. */
#include "netns.h"
#include "wire_testutil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <memory>

// Gives each test a fresh library socket and a plain sender on loopback; the receive helpers leave
// their outputs in the members. Datagrams queue in the socket, so each Send needs exactly one
// matching receive, or the next row would read a leftover.
class ReceiveTest : public testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        skt_ = _QLX_Socket_Create(0, 1, 0);
        ASSERT_GE(skt_, 0);
        port_ = LocalPortOf(skt_);
        ASSERT_TRUE(sender_.Open("127.0.0.1"));
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early; skt_ is then still negative and there is
        // nothing to close.
        if (skt_ >= 0) _QLX_Socket_Close(skt_);
    }
    void Send(const std::vector<uint8_t> &bytes)
    {
        // A failed assertion leaves only this helper, not the calling test.
        ASSERT_EQ((int)bytes.size(), sender_.SendTo(port_, bytes.data(), bytes.size()));
    }
    /* One receive with a wait long enough for a loopback datagram. */
    int RecvOne(const uint8_t *key, uint16_t capacity)
    {
        return _QLX_Proto_Packet_Recv(skt_, 2000, g__QLX_PE_Table, key, &type_, payload_, capacity, &from_, &fromPort_);
    }
    int RecvMulti(std::vector<const uint8_t *> keys, uint16_t capacity = 1400, int *index = nullptr)
    {
        std::vector<uint8_t *> list;
        // The library's list takes non-const pointers, while the test keys are const.
        for (const uint8_t *k : keys) list.push_back(const_cast<uint8_t *>(k));
        return QLX_Proto_Packet_RecvWithKeyIndex(skt_, 2000, g__QLX_PE_Table, list.data(), (int)list.size(), &type_,
                                                 payload_, capacity, &from_, &fromPort_, index);
    }
    /* The same trial through a key ring staged with keys, as the engine
       does it; the ring stays with the fixture, so that a test can change
       its keys between datagrams. */
    int RecvRing(std::vector<const uint8_t *> keys, uint16_t capacity = 1400, int *index = nullptr)
    {
        std::vector<uint8_t *> list;
        for (const uint8_t *k : keys) list.push_back(const_cast<uint8_t *>(k));
        // Staging has to precede the receive, because the ring is the only argument through which
        // the keys reach it.
        QLX_KeyRing_Stage(ring_.get(), list.data(), (int)list.size());
        return QLX_Proto_Packet_RecvWithKeyRing(skt_, 2000, g__QLX_PE_Table, ring_.get(), &type_, payload_, capacity,
                                                &from_, &fromPort_, index);
    }
    /* Receive way 0: one key; 1: a list of keys; 2: a key ring. */
    int RecvBy(int way, const std::vector<const uint8_t *> &keys, uint16_t capacity = 1400, int *index = nullptr)
    {
        // The one-key receive uses only the first key and has no index to report, so tests that
        // look at the index start at way 1.
        if (way == 0) return RecvOne(keys[0], capacity);
        if (way == 1) return RecvMulti(keys, capacity, index);
        return RecvRing(keys, capacity, index);
    }
    // Call it before a receive: the members keep the results of the previous one, which could pass
    // for new output.
    void FillSentinels()
    {
        memset(payload_, 0xEE, sizeof payload_);
        memset(&from_, 0xEE, sizeof from_);
        fromPort_ = 0xEEEE;
        type_ = 0xEE;
    }

    int32_t skt_ = -1;
    uint16_t port_ = 0;
    TestUdp sender_;
    uint8_t type_ = 0;
    // 100 bytes larger than the usual capacity of 1400, so that a write past the capacity stays
    // inside the array and can be detected.
    uint8_t payload_[1500];
    st_IPa from_;
    uint16_t fromPort_ = 0;
    std::unique_ptr<QLX_KeyRing> ring_{new QLX_KeyRing()};
};

// Indexed by the way number of RecvBy.
static const char *const kWayName[] = {" (one key)", " (key list)", " (key ring)"};

TEST_F(ReceiveTest, DecodesAPacketAndNamesItsSender)
{
    HandHeader h;
    h.type = MSG_COMMAND;
    std::vector<uint8_t> data = Pattern(100, 3);
    Send(HandPacket(h, data, kKeyA));
    FillSentinels();
    // On success the return value is the payload length, here 100, without the 16 header bytes.
    ASSERT_EQ(100, RecvOne(kKeyA, 1400));
    EXPECT_EQ(MSG_COMMAND, type_);
    EXPECT_EQ(0, memcmp(payload_, data.data(), 100));
    // Unlike the bare packet reader, the receive clears the payload buffer up to its capacity:
    // bytes 100 to 1399 turn from 0xEE to 0, while byte 1400 lies outside and keeps its sentinel.
    for (int i = 100; i < 1400; i++) ASSERT_EQ(0, payload_[i]) << "payload is zero past its length, byte " << i;
    EXPECT_EQ(0xEE, payload_[1400]);
    // All 16 address bytes are compared: an IPv4 address occupies the last four and the first
    // twelve are zero.
    EXPECT_EQ(0, memcmp(from_.b, IPv4(127, 0, 0, 1).b, 16));
    EXPECT_EQ(sender_.port, fromPort_);
}

// Sends the same datagrams through all three receive ways and expects the same code from each: -2
// for too long, -3 for not decodable, -4 for empty. The exact fit of 116 bytes with capacity 100
// marks the border to -2.
TEST_F(ReceiveTest, FailuresOfBothReceiveFunctions)
{
    std::vector<uint8_t> fifteen = HandPacket(HandHeader(), Pattern(10, 1), kKeyA);
    fifteen.resize(15);
    std::vector<uint8_t> exactFit = HandPacket(HandHeader(), Pattern(100, 2), kKeyA); /* 116 bytes */
    // One byte over 100 + 16. The filler is no valid packet either, but the length decides first:
    // the result is -2 and not -3.
    std::vector<uint8_t> tooLong(117, 0x42);
    struct Row {
        const char *name;
        std::vector<uint8_t> datagram;
        uint16_t capacity;
        int rc;
    };
    const Row rows[] = {
        {"15-byte datagram cannot be decoded", fifteen, 1400, -3},
        {"longer than capacity + 16 is dropped", tooLong, 100, -2},
        {"exactly capacity + 16 is decoded", exactFit, 100, 100},
        {"empty datagram", {}, 1400, -4},
        {"wrong key", HandPacket(HandHeader(), Pattern(10, 1), kKeyB), 1400, -3},
    };
    for (int way = 0; way < 3; way++) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << row.name << kWayName[way]);
            Send(row.datagram);
            FillSentinels();
            int rc = RecvBy(way, {kKeyA}, row.capacity);
            EXPECT_EQ(row.rc, rc);
            // The payload must stay untouched when the datagram is dropped or empty. For -3 this
            // test makes no statement about the buffer.
            if (rc == -2 || rc == -4) {
                for (size_t i = 0; i < sizeof payload_; i++) ASSERT_EQ(0xEE, payload_[i]) << "payload byte " << i;
            }
        }
    }
}

TEST_F(ReceiveTest, NothingArrivedGivesMinusOne)
{
    FillSentinels();
    // A wait of 0 returns at once and a wait of 20 runs out; both count as nothing arrived and not
    // as an error.
    EXPECT_EQ(-1, _QLX_Proto_Packet_Recv(skt_, 0, g__QLX_PE_Table, kKeyA, &type_, payload_, 1400, &from_, &fromPort_));
    EXPECT_EQ(-1, _QLX_Proto_Packet_Recv(skt_, 20, g__QLX_PE_Table, kKeyA, &type_, payload_, 1400, &from_, &fromPort_));
    uint8_t *keys[1] = {const_cast<uint8_t *>(kKeyA)};
    EXPECT_EQ(-1, _QLX_Proto_Packet_RecvWithMultiKey(skt_, 0, g__QLX_PE_Table, keys, 1, &type_, payload_, 1400, &from_,
                                                     &fromPort_));
    EXPECT_EQ(0xEE, payload_[0]);
}

TEST_F(ReceiveTest, WaitFailureGivesMinusFour)
{
    int32_t closed = _QLX_Socket_Create(0, 1, 0);
    ASSERT_GE(closed, 0);
    // Closing makes the wait itself fail, which is told apart from a timeout: -4, not -1. The
    // receive follows directly, since a descriptor opened in between could take over the same
    // number.
    _QLX_Socket_Close(closed);
    EXPECT_EQ(-4,
              _QLX_Proto_Packet_Recv(closed, 10, g__QLX_PE_Table, kKeyA, &type_, payload_, 1400, &from_, &fromPort_));
}

// With one key, a packet that does not decode leaves sender and type as they were. The key list
// and the key ring differ here: they store the sender even when no key fits.
TEST_F(ReceiveTest, OneKeyFailureLeavesSenderOutputsAlone)
{
    Send(HandPacket(HandHeader(), Pattern(10, 1), kKeyB));
    FillSentinels();
    EXPECT_EQ(-3, RecvOne(kKeyA, 1400));
    EXPECT_EQ(0xEEEE, fromPort_);
    EXPECT_EQ(0xEE, type_);
}

TEST_F(ReceiveTest, KeyTrialSkipsEmptyAndRepeatedKeys)
{
    const uint8_t empty[16] = {0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    struct Row {
        const char *name;
        std::vector<const uint8_t *> keys;
        int index;
        uint32_t tried;
    };
    const Row rows[] = {
        {"(empty, B, A): third entry", {empty, kKeyB, kKeyA}, 2, 2},
        {"(B, B, B, A): A is the second key tried", {kKeyB, kKeyB, kKeyB, kKeyA}, 3, 2},
        {"(A, B): own key first", {kKeyA, kKeyB}, 0, 1},
        {"(B, A, A): first of equal keys decodes", {kKeyB, kKeyA, kKeyA}, 1, 2},
    };
    for (int way = 1; way < 3; way++) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << row.name << kWayName[way]);
            HandHeader h;
            h.type = MSG_RESPONSE;
            Send(HandPacket(h, Pattern(64, 4), kKeyA));
            FillSentinels();
            int index = -7;
            uint32_t before = QLX_gKeyTrialCount;
            EXPECT_EQ(64, RecvBy(way, row.keys, 1400, &index));
            EXPECT_EQ(row.index, index);
            EXPECT_EQ(row.tried, QLX_gKeyTrialCount - before);
            EXPECT_EQ(MSG_RESPONSE, type_);
            EXPECT_EQ(sender_.port, fromPort_);
        }
    }
}

TEST_F(ReceiveTest, NoKeyFitsStoresTheSender)
{
    const uint8_t other[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (int way = 1; way < 3; way++) {
        SCOPED_TRACE(kWayName[way]);
        Send(HandPacket(HandHeader(), Pattern(20, 4), kKeyA));
        FillSentinels();
        int index = -7;
        uint32_t before = QLX_gKeyTrialCount;
        EXPECT_EQ(-3, RecvBy(way, {kKeyB, other, kKeyB}, 1400, &index));
        EXPECT_EQ(-1, index);
        EXPECT_EQ(2u, QLX_gKeyTrialCount - before);
        EXPECT_EQ(0, memcmp(from_.b, IPv4(127, 0, 0, 1).b, 16));
        EXPECT_EQ(sender_.port, fromPort_);
        EXPECT_EQ(0xEE, type_);
    }
}

/* A full key table of distinct keys: a packet under the last one is found
   after every key was tried, one under none of them after the same. */
TEST_F(ReceiveTest, FullTableOfDistinctKeys)
{
    static uint8_t store[QLX_KEYRING_SLOTS][16];
    std::vector<const uint8_t *> keys;
    for (int i = 0; i < QLX_KEYRING_SLOTS; i++) {
        char text[32];
        snprintf(text, sizeof text, "full-table-%05d", i);
        memcpy(store[i], text, 16);
        keys.push_back(store[i]);
    }
    struct Row {
        const char *name;
        const uint8_t *key;
        int rc, index;
    };
    const Row rows[] = {
        {"under the last key", store[QLX_KEYRING_SLOTS - 1], 30, QLX_KEYRING_SLOTS - 1},
        {"under none", kKeyA, -3, -1},
    };
    for (int way = 1; way < 3; way++) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << row.name << kWayName[way]);
            Send(HandPacket(HandHeader(), Pattern(30, 9), row.key));
            int index = -7;
            uint32_t before = QLX_gKeyTrialCount;
            EXPECT_EQ(row.rc, RecvBy(way, keys, 1400, &index));
            EXPECT_EQ(row.index, index);
            EXPECT_EQ((uint32_t)QLX_KEYRING_SLOTS, QLX_gKeyTrialCount - before);
        }
    }
}

/* The ring is kept from datagram to datagram: a key changed in the table
   between two of them is the one tried for the second. */
TEST_F(ReceiveTest, KeyRingFollowsAKeyChangedBetweenDatagrams)
{
    const uint8_t other[16] = {'c', 'h', 'a', 'n', 'g', 'e', 'd', '-', 'k', 'e', 'y', '-', '0', '0', '0', '1'};
    struct Row {
        const char *name;
        std::vector<const uint8_t *> table;
        const uint8_t *sentUnder;
        int rc, index;
    };
    // The row order matters, because all rows share one ring and each starts from what the row
    // before left in it. A stale A in slot 1 would let the second row return 40 instead of -3. In
    // the last row slot 1 merely repeats B, so A is gone from the ring.
    const Row rows[] = {
        {"A in slot 1", {kKeyB, kKeyA}, kKeyA, 40, 1},
        {"slot 1 changed from A: A fits no more", {kKeyB, other}, kKeyA, -3, -1},
        {"its new key fits", {kKeyB, other}, other, 40, 1},
        {"slot 1 back to A", {kKeyB, kKeyA}, kKeyA, 40, 1},
        {"slot 1 takes slot 0's key: not tried", {kKeyB, kKeyB}, kKeyA, -3, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Send(HandPacket(HandHeader(), Pattern(40, 2), row.sentUnder));
        int index = -7;
        // Stages the row's table into the kept ring before receiving.
        EXPECT_EQ(row.rc, RecvRing(row.table, 1400, &index));
        EXPECT_EQ(row.index, index);
    }
}
