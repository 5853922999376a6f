/* Server replies that make the library talk to the network: learning the
   local address from a Hello_Ack, and the APS update that an Aliv_Ack_Do
   asks for. The test thread plays the engine and runs single receive passes;
   engine time is moved by shifting the clock base. */
#include "bytes.h"
#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>

#include "compat.h"

#include <cstring>

namespace {

const char kOwnKey[] = "OwnKey0123456789";
const uint16_t kMainPort = 32752;

using testbytes::Be32;

class RepliesNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        memcpy(_QLX_gAES128Key, kOwnKey, 16);
        _QLX_gAES128KeyArray[0] = _QLX_gAES128Key;
        _QLX_gKeyArraySize = 1;
        _QLX_gSkt = _QLX_Socket_Create(kMainPort, 1, 0);
        ASSERT_GE(_QLX_gSkt, 0);
        memset(&gzwqDID, 0, sizeof gzwqDID);
        memcpy(gzwqDID.Prefix, "ABC", 3);
        memcpy(gzwqDID.Suffix, "DEF", 3);
        gzwqDID.SerialNo = 123456;
        (void)_QLX_GetTimeCount();
    }

    void TearDown() override
    {
        if (_QLX_gSkt >= 0) _QLX_Socket_Close(_QLX_gSkt);
        _QLX_gSkt = -1;
    }

    /* Sends one message from peer to the library and runs the pass that
       handles it. */
    void Deliver(TestPeer &from, uint8_t type, const uint8_t *p, uint16_t n)
    {
        /* A Hello_Ack answers a Hello the library sent to that peer. */
        if (type == MSG_HELLO_ACK) {
            QLX_Lock();
            QLX_AskedOpen(&gAsked_Hello[0], &from.Addr(), from.Port());
            QLX_Unlock();
        }
        ASSERT_GT(from.Send(PeerIP("127.0.0.1"), kMainPort, type, p, n), 0);
        pollfd pfd = QLX_TestPollIn(_QLX_gSkt);
        ASSERT_EQ(poll(&pfd, 1, 2000), 1);
        Recv_QLXMessage();
    }
};

TEST_F(RepliesNetTest, HelloAckTeachesTheLocalAddressOnce)
{
    TestPeer veth, loopback;
    ASSERT_TRUE(veth.Open(QLX_TEST_VETH_ADDR, 0, kOwnKey));
    ASSERT_TRUE(loopback.Open("127.0.0.3", 0, kOwnKey));
    memset(&_QLX_gMyLocalIP, 0, sizeof _QLX_gMyLocalIP);
    uint8_t p[QLX_PAYLOAD_MAX];
    uint16_t n = PeerBuild_Hello_Ack(p, PeerIP("203.0.113.5"), 1700000000u, 5000);

    /* Sent to the library's loopback address from the veth address: the
       host reaches that sender through the veth address itself. */
    Deliver(veth, MSG_HELLO_ACK, p, n);
    QLX_Lock();
    EXPECT_EQ(memcmp(_QLX_gMyLocalIP.b, PeerIP(QLX_TEST_VETH_ADDR).b, 16), 0);
    QLX_Unlock();

    Deliver(loopback, MSG_HELLO_ACK, p, n);
    QLX_Lock();
    EXPECT_EQ(memcmp(_QLX_gMyLocalIP.b, PeerIP(QLX_TEST_VETH_ADDR).b, 16), 0) << "learnt once";
    QLX_Unlock();
}

TEST_F(RepliesNetTest, AlivAckDoSendsTheSetToTheNamedServerAtMostOncePer336Seconds)
{
    TestPeer relay, target;
    ASSERT_TRUE(relay.Open("127.0.0.1", 0, kOwnKey));
    ASSERT_TRUE(target.Open("127.0.0.2", QLX_SERVER_PORT, kOwnKey));
    target.Start();
    QLX_Lock();
    gState_APSSelect = 4;
    gTime_DoLastUpdate = 0;
    /* The relay asking is the first of the set; the server it names is
       configured. */
    gpAPSList[0] = {relay.Addr(), 10, relay.Port()};
    gpAPSList[1] = {st_IPa{}, 20, 0};
    gpAPSList[2] = {PeerIP("10.77.0.30"), 30, 32730};
    gAPSList_Number = 3;
    _QLX_gIP_CS[1] = target.Addr();
    QLX_Unlock();
    uint8_t p[QLX_PAYLOAD_MAX];
    uint16_t n = PeerBuild_Aliv_Ack_Do(p, 10, PeerIP("127.0.0.2"));

    Deliver(relay, MSG_ALIV_ACK_DO, p, n);
    PeerMsg m;
    ASSERT_TRUE(target.Expect(MSG_APSUPDATE, &m, 2000));
    ASSERT_EQ(m.len, 64);
    ASSERT_EQ(m.wireLen, 80);
    EXPECT_EQ(memcmp(m.payload, "ABC\0\0\0\0\0DEF\0\0\0\0\0", 16), 0);
    EXPECT_EQ(Be32(m.payload + 16), 123456u);
    EXPECT_EQ(Be32(m.payload + 24), 10u);
    EXPECT_EQ(Be32(m.payload + 28), 0u) << "an empty slot gives 0 in second place";
    EXPECT_EQ(Be32(m.payload + 32), 30u);
    EXPECT_EQ(m.fromPort, kMainPort);

    QLX_TestAdvanceSeconds(100);
    Deliver(relay, MSG_ALIV_ACK_DO, p, n);
    QLX_TestAdvanceSeconds(300);
    Deliver(relay, MSG_ALIV_ACK_DO, p, n);
    ASSERT_TRUE(target.Expect(MSG_APSUPDATE, &m, 2000));
    /* Datagrams of one socket arrive in order: a second update would have
       come before this one. */
    EXPECT_EQ(target.Count(MSG_APSUPDATE), 2);
}

} // namespace
