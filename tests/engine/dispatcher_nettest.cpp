/* The receive pass on real sockets: which socket is read when, the keys a
   datagram is decoded under, the invalid-packet message, and the idle pass
   that re-creates the main socket. The test thread plays the engine thread
   and runs single passes itself; no engine thread is started. */
#include "netns.h"
#include "peer.h"
#include "sockets.h"

#include <gtest/gtest.h>

#include "compat.h"
#ifndef _WIN32
#include <dirent.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <cstring>
#include <string>

namespace {

const char kOwnKey[] = "OwnKey0123456789";
const char kDeviceKey[] = "DeviceKey5abcdef";
const uint16_t kMainPort = 32750;

bool WaitReadable(int fd, int timeoutMs = 2000)
{
    pollfd p = QLX_TestPollIn(fd);
    return poll(&p, 1, timeoutMs) == 1;
}

int BoundPort(int fd)
{
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (getsockname(fd, (sockaddr *)&sin, &len) != 0) return -1;
    return ntohs(sin.sin_port);
}

/* The re-created main socket must not share its port: a second socket bound
   to it would take the datagrams meant for this one. */
int ReusesAddress(int fd)
{
    int on = -1;
    socklen_t len = sizeof on;
    if (getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len) != 0) return -1;
    return on != 0;
}

#ifdef _WIN32
int FdCount()
{
    return QLX_TestHandleCount();
}
#else
int FdCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}
#endif

class DispatcherNetTest : public ::testing::Test {
protected:
    TestPeer peer_;
    st_IPa local_ = PeerIP("127.0.0.1");

    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        memcpy(_QLX_gAES128Key, kOwnKey, 16);
        _QLX_gAES128KeyArray[0] = _QLX_gAES128Key;
        for (int i = 0; i < DH; i++) _QLX_gAES128KeyArray[1 + i] = gDeviceInfo[i].Key;
        _QLX_gKeyArraySize = DH + 1;
        _QLX_gMyLocalIP = PeerIP("127.0.0.1");
        _QLX_gMyLocalPort = kMainPort;
        _QLX_gSkt = _QLX_Socket_Create(kMainPort, 1, 0);
        ASSERT_GE(_QLX_gSkt, 0);
        ASSERT_TRUE(peer_.Open("127.0.0.1", 0, kOwnKey));
    }

    void TearDown() override
    {
        peer_.Close();
        if (_QLX_gSkt >= 0) _QLX_Socket_Close(_QLX_gSkt);
        if (_QLX_gSkt_LanSearch >= 0) _QLX_Socket_Close(_QLX_gSkt_LanSearch);
        _QLX_gSkt = -1;
        _QLX_gSkt_LanSearch = -1;
    }

    void OpenLanSocket()
    {
        _QLX_gSkt_LanSearch = _QLX_Socket_Create(QLX_LANSEARCH_PORT, 1, 1);
        ASSERT_GE(_QLX_gSkt_LanSearch, 0);
    }

    /* The library greeted the peer once more: one more Hello_Ack from it is
       awaited. The slots are used in turn, so that several answers sent
       before a pass are each awaited. */
    void AwaitHelloAck()
    {
        static int next = 0;
        QLX_Lock();
        QLX_AskedOpen(&gAsked_Hello[next], &peer_.Addr(), peer_.Port());
        QLX_Unlock();
        next = (next + 1) % QLX_HELLO_ASKED;
    }

    void SendHelloAck(uint16_t toPort, uint16_t wanPort, const char *key = nullptr)
    {
        AwaitHelloAck();
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t n = PeerBuild_Hello_Ack(p, PeerIP("203.0.113.5"), 1700000000u, wanPort);
        ASSERT_GT(peer_.Send(local_, toPort, MSG_HELLO_ACK, p, n, key), 0);
    }

    uint16_t WanPort()
    {
        QLX_Lock();
        uint16_t v = _QLX_gMyWanPort;
        QLX_Unlock();
        return v;
    }
};

std::string Pass()
{
    testing::internal::CaptureStdout();
    Recv_QLXMessage();
    return testing::internal::GetCapturedStdout();
}

/* An undecodable datagram is reported once and does not end the pass: the
   LAN-search datagram waiting behind it is handled in the same pass. */
TEST_F(DispatcherNetTest, UndecodableDatagramIsReportedOnceAndTheRestIsHandled)
{
    OpenLanSocket();
    SendHelloAck(QLX_LANSEARCH_PORT, 2222);
    SendHelloAck(kMainPort, 1111, "WrongKey01234567");
    ASSERT_TRUE(WaitReadable(_QLX_gSkt_LanSearch));
    ASSERT_TRUE(WaitReadable(_QLX_gSkt));

    std::string out = Pass();
    EXPECT_EQ(out, "Receving invalid packet from [::ffff:127.0.0.1]:" + std::to_string(peer_.Port()) + "\n");
    EXPECT_EQ(WanPort(), 2222);
}

TEST_F(DispatcherNetTest, EmptyDatagramIsDroppedSilentlyAndUndecodableOnesAreNamed)
{
    uint8_t big[QLX_PACKET_MAX + 1];
    memset(big, 0x5A, sizeof big);
    const std::string named = "Receving invalid packet from [::ffff:127.0.0.1]:" + std::to_string(peer_.Port()) + "\n";
    struct Row {
        const char *name;
        uint16_t len;
        bool reported;
    } rows[] = {
        {"empty", 0, false},
        {"15 bytes, shorter than a header", 15, true},
        /* Read into the 1400-byte buffer, the rest cut off: it does not
           decode. Windows refuses the read of a datagram larger than the
           buffer (WSAEMSGSIZE) and drops it: nothing to name. */
        {"1401 bytes", (uint16_t)sizeof big, !QLX_TEST_ON_WINDOWS},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(peer_.SendRaw(local_, kMainPort, big, row.len), row.len);
        ASSERT_TRUE(WaitReadable(_QLX_gSkt));
        EXPECT_EQ(Pass(), row.reported ? named : "");
        EXPECT_EQ(WanPort(), 0);
    }
}

/* A remote sender must not drive the output: of the undecodable datagrams of
   one engine second the first ten are named, and the number of the others
   follows once that second is over, printed by the next invalid datagram or
   by the next pass whatever it reads. */
TEST_F(DispatcherNetTest, InvalidPacketMessagesAreLimitedToTenPerSecond)
{
    const std::string named = "Receving invalid packet from [::ffff:127.0.0.1]:" + std::to_string(peer_.Port()) + "\n";
    uint8_t junk[15];
    memset(junk, 0x5A, sizeof junk);
    struct Row {
        const char *name;
        int burst;
        bool thenJunk;
    } rows[] = {
        {"fifty, then one more in the next second", 50, true},
        {"fifty, then a valid datagram in the next second", 50, false},
        {"eleven, then one more in the next second", 11, true},
        {"ten, then one more in the next second", 10, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bool judged = false;
        for (int attempt = 0; attempt < 3 && !judged; attempt++) {
            /* A second of its own, in which no earlier report counts. */
            QLX_TestAdvanceSeconds(1);
            const uint32_t before = _QLX_GetTimeCount();
            int passes = 0;
            testing::internal::CaptureStdout();
            for (int i = 0; i < row.burst; i++) {
                if (peer_.SendRaw(local_, kMainPort, junk, sizeof junk) != (int)sizeof junk) break;
                if (!WaitReadable(_QLX_gSkt)) break;
                Recv_QLXMessage();
                passes++;
            }
            const uint32_t after = _QLX_GetTimeCount();
            QLX_TestAdvanceSeconds(1);
            bool sent = false;
            if (row.thenJunk) {
                sent = peer_.SendRaw(local_, kMainPort, junk, sizeof junk) == (int)sizeof junk;
            } else {
                uint8_t p[QLX_PAYLOAD_MAX];
                uint16_t n = PeerBuild_Hello_Ack(p, PeerIP("203.0.113.5"), 1700000000u, (uint16_t)(3000 + attempt));
                AwaitHelloAck();
                sent = peer_.Send(local_, kMainPort, MSG_HELLO_ACK, p, n) > 0;
            }
            const bool last = sent && WaitReadable(_QLX_gSkt);
            if (last) Recv_QLXMessage();
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_EQ(passes, row.burst);
            ASSERT_TRUE(last);
            if (after != before) continue; /* the burst straddled a second: proves nothing */
            judged = true;
            std::string expected;
            for (int i = 0; i < row.burst && i < 10; i++) expected += named;
            if (row.burst > 10) {
                expected += "Receving invalid packet: " + std::to_string(row.burst - 10) + " more not shown\n";
            }
            if (row.thenJunk) expected += named;
            EXPECT_EQ(out, expected);
            if (!row.thenJunk) {
                EXPECT_EQ(WanPort(), 3000 + attempt) << "the valid datagram was handled";
            }
        }
        EXPECT_TRUE(judged) << "every burst straddled a second";
    }
}

TEST_F(DispatcherNetTest, EmptyPayloadOnTheMainSocketLetsTheLanSocketBeReadInTheSamePass)
{
    OpenLanSocket();
    SendHelloAck(QLX_LANSEARCH_PORT, 2222);
    ASSERT_GT(peer_.Send(local_, kMainPort, MSG_HELLO, nullptr, 0), 0);
    ASSERT_TRUE(WaitReadable(_QLX_gSkt_LanSearch));
    ASSERT_TRUE(WaitReadable(_QLX_gSkt));
    EXPECT_EQ(Pass(), "");
    EXPECT_EQ(WanPort(), 2222);
    pollfd p = QLX_TestPollIn(_QLX_gSkt);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the empty packet was consumed";
}

/* What waits on both sockets is handled in one pass, the main socket's in
   the order of arrival first: the last WAN port written is the LAN-search
   datagram's, though it was sent first. */
TEST_F(DispatcherNetTest, OnePassHandlesTheMainSocketThenTheLanSocket)
{
    OpenLanSocket();
    SendHelloAck(QLX_LANSEARCH_PORT, 2222);
    SendHelloAck(kMainPort, 1111);
    SendHelloAck(kMainPort, 1112);
    ASSERT_TRUE(WaitReadable(_QLX_gSkt_LanSearch));
    ASSERT_TRUE(WaitReadable(_QLX_gSkt));
    Pass();
    EXPECT_EQ(WanPort(), 2222);
    EXPECT_FALSE(WaitReadable(_QLX_gSkt, 0)) << "both main-socket datagrams were read";
}

TEST_F(DispatcherNetTest, LanSocketDecodesUnderTheOwnKeyOnly)
{
    OpenLanSocket();
    memcpy(gDeviceInfo[5].Key, kDeviceKey, 16);
    gDeviceInfo[5].bInUse = 1;
    SendHelloAck(QLX_LANSEARCH_PORT, 2222, kDeviceKey);
    ASSERT_TRUE(WaitReadable(_QLX_gSkt_LanSearch));
    EXPECT_EQ(Pass(), "") << "no message for the LAN-search socket";
    EXPECT_EQ(WanPort(), 0);
}

TEST_F(DispatcherNetTest, ClientModeHandlesTheMainSocketAlone)
{
    ASSERT_EQ(_QLX_gSkt_LanSearch, -1);
    SendHelloAck(kMainPort, 1111);
    ASSERT_TRUE(WaitReadable(_QLX_gSkt));
    Pass();
    EXPECT_EQ(WanPort(), 1111);
}

TEST_F(DispatcherNetTest, PacketUnderADeviceEntryKeyIsDecodedAndAnsweredUnderThatKey)
{
    TestPeer device;
    ASSERT_TRUE(device.Open("127.0.0.2", 0, kDeviceKey));
    QLX_Lock();
    st_DeviceInfo &e = gDeviceInfo[5];
    e.bInUse = 1;
    memcpy(e.Key, kDeviceKey, 16);
    memcpy(e.DID.Prefix, "XYZ", 3);
    memcpy(e.DID.Suffix, "QQ", 2);
    e.DID.SerialNo = 77;
    gUCID_Lan[0] = 0xFF000001u;
    gUCID_Lan[1] = 0x00000002u;
    gLanSearchRunning[5] = 1; /* a send to the device is searching */
    QLX_Unlock();

    uint8_t p[QLX_PAYLOAD_MAX];
    st_DID did{};
    memcpy(did.Prefix, "XYZ", 3);
    memcpy(did.Suffix, "QQ", 2);
    did.SerialNo = 77;
    uint16_t n = PeerBuild_LanSearch_Ack(p, did, 4444);
    ASSERT_GT(device.Send(PeerIP("127.0.0.1"), kMainPort, MSG_LANSEARCH_ACK, p, n), 0);
    ASSERT_TRUE(WaitReadable(_QLX_gSkt));
    EXPECT_EQ(Pass(), "");
    QLX_Lock();
    EXPECT_EQ(e.LanPort, device.Port());
    EXPECT_EQ(e.LanAddr.b[15], 2);
    QLX_Unlock();

    /* A response for a device the library holds no entry for is refused;
       the refusal goes back under the key the response came under. */
    st_DID other{};
    memcpy(other.Prefix, "NOP", 3);
    memcpy(other.Suffix, "X", 1);
    other.SerialNo = 1;
    n = PeerBuild_CmdResp(p, other, gUCID_Lan, PeerIP("127.0.0.1"), kMainPort, 1700000000u, 1, (const uint8_t *)"r", 1);
    ASSERT_GT(device.Send(PeerIP("127.0.0.1"), kMainPort, MSG_RESPONSE, p, n), 0);
    ASSERT_TRUE(WaitReadable(_QLX_gSkt));
    EXPECT_EQ(Pass(), "");
    PeerMsg ack;
    ASSERT_TRUE(device.Expect(MSG_RESPONSE_ACKC, &ack, 2000));
    EXPECT_EQ(ack.keyIndex, 0);
    EXPECT_EQ(ack.fromPort, kMainPort);

    /* The handle is closed between the decoding and the handling, which
       clears the entry's key: the refusal still goes out under the key the
       response came under, which the device can read. */
    n = PeerBuild_CmdResp(p, did, gUCID_Lan, PeerIP("127.0.0.1"), kMainPort, 1700000000u, 2, (const uint8_t *)"s", 1);
    ASSERT_GT(device.Send(PeerIP("127.0.0.1"), kMainPort, MSG_RESPONSE, p, n), 0);
    ASSERT_TRUE(WaitReadable(_QLX_gSkt));
    _QLX_gbFlag_Initialized = 1;
    QLX_gDecodedHook = [] { EXPECT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + 5), QLX_OK); };
    EXPECT_EQ(Pass(), "");
    QLX_gDecodedHook = nullptr;
    _QLX_gbFlag_Initialized = 0;
    ASSERT_TRUE(device.Expect(-1, &ack, 2000));
    EXPECT_EQ(ack.decode, 0);
    EXPECT_EQ(ack.type, MSG_RESPONSE_ACKC);
    EXPECT_EQ(ack.keyIndex, 0);
}

/* --- idle pass --- */

TEST_F(DispatcherNetTest, RandomPortWalksAroundItsBase)
{
    _QLX_Socket_Close(_QLX_gSkt);
    const uint16_t base = 20000;
    _QLX_gSkt = _QLX_Socket_Create(base, 1, 0);
    ASSERT_GE(_QLX_gSkt, 0);
    _QLX_gMyLocalPort = base;
    gUseRandomPort = 1;
    gFalgSocketResetCounter = 0;
    const int fds = FdCount();
    const uint16_t expected[] = {19999, 20001, 19998, 20002, 19997, 20003, 19996, 20004, 19995, 20005, 19999};
    for (uint16_t port : expected) {
        SCOPED_TRACE(port);
        gFlagResetSocket = 1;
        QLX_IdlePass();
        EXPECT_EQ(gFlagResetSocket, 0);
        EXPECT_EQ(_QLX_gMyLocalPort, port);
        ASSERT_GE(_QLX_gSkt, 0);
        EXPECT_EQ(BoundPort(_QLX_gSkt), port);
        EXPECT_EQ(FdCount(), fds) << "the old socket is closed";
    }
}

TEST_F(DispatcherNetTest, FixedPortIsBoundAgain)
{
    gUseRandomPort = 0;
    gFalgSocketResetCounter = 4;
    gFlagResetSocket = 1;
    const int fds = FdCount();
    QLX_IdlePass();
    EXPECT_EQ(gFlagResetSocket, 0);
    EXPECT_EQ(_QLX_gMyLocalPort, kMainPort);
    EXPECT_EQ(gFalgSocketResetCounter, 4);
    ASSERT_GE(_QLX_gSkt, 0);
    EXPECT_EQ(BoundPort(_QLX_gSkt), kMainPort);
    EXPECT_EQ(ReusesAddress(_QLX_gSkt), 0);
#ifndef _WIN32
    /* Windows Sockets cannot report a socket's blocking mode; there the
       reads of the other tests of the pass show it. */
    EXPECT_NE(fcntl(_QLX_gSkt, F_GETFL) & O_NONBLOCK, 0) << "a pass must never block on a read";
#endif
    EXPECT_EQ(FdCount(), fds);
}

TEST_F(DispatcherNetTest, RequestIsDroppedWhileAHandleIsInUse)
{
    struct Row {
        const char *name;
        uint8_t *inUse;
    } rows[] = {
        {"first client entry", &gClientInfo[0].bInUse},
        {"last client entry", &gClientInfo[CH - 1].bInUse},
        {"first device entry", &gDeviceInfo[0].bInUse},
        {"last device entry", &gDeviceInfo[DH - 1].bInUse},
    };
    gUseRandomPort = 1;
    gFalgSocketResetCounter = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int32_t skt = _QLX_gSkt;
        *row.inUse = 1;
        gFlagResetSocket = 1;
        QLX_IdlePass();
        *row.inUse = 0;
        EXPECT_EQ(gFlagResetSocket, 0);
        EXPECT_EQ(_QLX_gSkt, skt);
        EXPECT_EQ(BoundPort(_QLX_gSkt), kMainPort);
        EXPECT_EQ(_QLX_gMyLocalPort, kMainPort);
        EXPECT_EQ(gFalgSocketResetCounter, 0);
    }
}

TEST_F(DispatcherNetTest, NoRequestLeavesTheSocketAlone)
{
    const int32_t skt = _QLX_gSkt;
    gFlagResetSocket = 0;
    gUseRandomPort = 1;
    QLX_IdlePass();
    EXPECT_EQ(_QLX_gSkt, skt);
    EXPECT_EQ(_QLX_gMyLocalPort, kMainPort);
}

TEST_F(DispatcherNetTest, QuietPassCarriesOutAPendingRecreation)
{
    gUseRandomPort = 0;
    gFlagResetSocket = 1;
    Recv_QLXMessage();
    EXPECT_EQ(gFlagResetSocket, 0);
    ASSERT_GE(_QLX_gSkt, 0);
    EXPECT_EQ(BoundPort(_QLX_gSkt), kMainPort);
}

/* A failed re-creation leaves no main socket; a handle that comes into use
   meanwhile must not keep the library without one. */
TEST_F(DispatcherNetTest, MissingMainSocketIsMadeAgainWhileAHandleIsInUse)
{
    _QLX_Socket_Close(_QLX_gSkt);
    _QLX_gSkt = -1;
    _QLX_gMyLocalPort = 20010;
    gUseRandomPort = 0;
    gFlagResetSocket = 1;
    gClientInfo[3].bInUse = 1;
    QLX_IdlePass();
    gClientInfo[3].bInUse = 0;
    ASSERT_GE(_QLX_gSkt, 0);
    EXPECT_EQ(BoundPort(_QLX_gSkt), 20010);
    EXPECT_EQ(gFlagResetSocket, 0);
}

TEST_F(DispatcherNetTest, FailedRecreationIsRetriedByTheNextPass)
{
    _QLX_Socket_Close(_QLX_gSkt);
    const uint16_t base = 20000;
    _QLX_gSkt = _QLX_Socket_Create(base, 1, 0);
    ASSERT_GE(_QLX_gSkt, 0);
    _QLX_gMyLocalPort = base;
    gUseRandomPort = 1;
    gFalgSocketResetCounter = 0;
    int blocker = TestHoldPort(19999);
    ASSERT_GE(blocker, 0);

    gFlagResetSocket = 1;
    QLX_IdlePass();
    EXPECT_LT(_QLX_gSkt, 0);
    EXPECT_EQ(gFlagResetSocket, 1);
    EXPECT_EQ(_QLX_gMyLocalPort, 19999);

    /* With no socket to wait on, the pass pauses and tries again. */
    Recv_QLXMessage();
    QLX_TestCloseSocket(blocker);
    EXPECT_EQ(gFlagResetSocket, 0);
    EXPECT_EQ(_QLX_gMyLocalPort, 20001);
    ASSERT_GE(_QLX_gSkt, 0);
    EXPECT_EQ(BoundPort(_QLX_gSkt), 20001);
}

} // namespace
