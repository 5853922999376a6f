/* Network detection and the status check against configured servers and
   relays played by test peers, with the library initialised as a client. */
#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string.h>
#include <thread>

static const char kKey[] = "status-key-00016";
static const uint16_t kLocalPort = 23457;
static const char *const kCsAddr[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
static const uint16_t kRelayPort[3] = {32721, 32722, 32723};

class Detect : public ::testing::Test {
public:
    TestPeer cs[3];
    TestPeer relay[3];
    std::atomic<bool> csAnswer{false};
    std::atomic<bool> relayAnswer{true};
    bool initialised = false;

    static PeerAutoReply HelloAnswer(std::atomic<bool> *on, const char *wan, uint16_t wanPort)
    {
        st_IPa wanIP = PeerIP(wan);
        return [on, wanIP, wanPort](TestPeer &p, const PeerMsg &m) {
            if (m.type != MSG_HELLO || !on->load()) return;
            uint8_t buf[64];
            uint16_t n = PeerBuild_Hello_Ack(buf, wanIP, 1700000000u, wanPort);
            p.Send(m.from, m.fromPort, MSG_HELLO_ACK, buf, n);
        };
    }

    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(cs[i].Open(kCsAddr[i], 32700, kKey));
            cs[i].Start(HelloAnswer(&csAnswer, "203.0.113.7", 40000));
            ASSERT_TRUE(relay[i].Open(kCsAddr[i], kRelayPort[i], kKey));
            relay[i].Start(HelloAnswer(&relayAnswer, "198.51.100.9", 41000));
        }
        std::string init = PeerInitString(kCsAddr[0], kCsAddr[1], kCsAddr[2]);
        ASSERT_EQ(QLX_ZEPA_Initialize(init.c_str(), kLocalPort, nullptr, kKey), QLX_OK);
        initialised = true;
        SetRelays(0);
        Settle();
    }

    void TearDown() override
    {
        if (initialised) QLX_ZEPA_DeInitialize();
        for (auto &p : cs) p.Stop();
        for (auto &p : relay) p.Stop();
    }

    /* Every datagram the library sent to p so far has been captured once a
       marker sent after it on the same socket is seen. The marker is an
       Alive, which no peer here answers. */
    void Flush(TestPeer &p)
    {
        PeerMsg m;
        QLX_Lock();
        _QLX_Proto_Send_Alive(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &p.Addr(), p.Port(), &gzwqDID, gMyVersion,
                              &_QLX_gMyLocalIP, _QLX_gMyLocalPort, 0);
        QLX_Unlock();
        EXPECT_TRUE(p.Expect(MSG_ALIVE, &m, 3000));
    }
    /* Forget what Initialize sent. */
    void Settle()
    {
        for (auto &p : cs) {
            Flush(p);
            p.ClearCaptured();
        }
        for (auto &p : relay) {
            Flush(p);
            p.ClearCaptured();
        }
    }
    int Hellos(TestPeer &p)
    {
        Flush(p);
        return p.Count(MSG_HELLO);
    }
    void SetRelays(int n)
    {
        QLX_Lock();
        for (int i = 0; i < 3; i++) {
            memset(&gpAPSList[i], 0, sizeof(gpAPSList[i]));
            gpAPSList[i].Addr = relay[i].Addr();
            gpAPSList[i].Port = relay[i].Port();
            gpAPSList[i].ServerID = 500 + i;
        }
        gAPSList_Number = n;
        QLX_Unlock();
    }
};

static bool IsZero(const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++) {
        if (b[i] != 0) return false;
    }
    return true;
}

TEST_F(Detect, NoAnswerLeavesTheClearedRecord)
{
    st_NetInfo info;
    memset(&info, 0xCD, sizeof(info));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QLX_ZEPA_NetworkDetect(&info, 200), QLX_OK);
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(spent.count(), 200) << "returned before its time limit";
    EXPECT_EQ(info.bDetected, 0);
    EXPECT_STREQ(info.MyWanIP, "0.0.0.0");
    EXPECT_STREQ(info.MyLanIP, "0.0.0.0");
    EXPECT_STREQ(info.MyWanIP6, "");
    EXPECT_STREQ(info.MyLanIP6, "");
    EXPECT_TRUE(IsZero(info.MyWanIP + 8, 8));
    EXPECT_TRUE(IsZero(info.MyWanIP6, 40));
    EXPECT_EQ(info.MyWanPort, 0);
    EXPECT_EQ(info.MyLanPort, 0);
    EXPECT_TRUE(IsZero(info.reserved, 3));
    EXPECT_EQ(gFlagOnNetworkDetect.load(), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Hellos(cs[i]), 1) << "Hello to configured server " << i;
}

TEST_F(Detect, ZeroLimitMeansFiveSeconds)
{
    st_NetInfo info;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QLX_ZEPA_NetworkDetect(&info, 0), QLX_OK);
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(spent.count(), 5000) << "returned before the default limit";
    EXPECT_EQ(info.bDetected, 0);
    EXPECT_EQ(gFlagOnNetworkDetect.load(), 0);
}

TEST_F(Detect, AnsweringServerGivesTheWanAndLanAddresses)
{
    csAnswer = true;
    int32_t last = 0;
    EXPECT_EQ(QLX_ZEPA_StatusCheck(&last, nullptr, nullptr), QLX_OK);
    EXPECT_EQ(last, -1) << "no server heard since Initialize";

    st_NetInfo info;
    memset(&info, 0xCD, sizeof(info));
    EXPECT_EQ(QLX_ZEPA_NetworkDetect(&info, 5000), QLX_OK);
    EXPECT_EQ(info.bDetected, 1);
    EXPECT_STREQ(info.MyWanIP, "203.0.113.7");
    EXPECT_STREQ(info.MyWanIP6, "::ffff:203.0.113.7");
    EXPECT_EQ(info.MyWanPort, 40000);
    /* Learnt from the answer: the loopback address the host uses toward the
       servers, and the port the library was given. */
    EXPECT_STREQ(info.MyLanIP, "127.0.0.1");
    EXPECT_STREQ(info.MyLanIP6, "::ffff:127.0.0.1");
    EXPECT_EQ(info.MyLanPort, kLocalPort);
    EXPECT_TRUE(IsZero(info.reserved, 3));
    EXPECT_EQ(gFlagOnNetworkDetect.load(), 0);

    /* The other servers' answers may still move the contact time on; it
       only grows, so the call saw a value between the two read around it. */
    QLX_Lock();
    const uint32_t heardBefore = gTime_LastAckFromServer;
    QLX_Unlock();
    ASSERT_NE(heardBefore, 0xFFFFFFFFu) << "the answer was recorded as contact";
    const uint32_t before = _QLX_GetTimeCount();
    EXPECT_EQ(QLX_ZEPA_StatusCheck(&last, nullptr, nullptr), QLX_OK);
    const uint32_t after = _QLX_GetTimeCount();
    QLX_Lock();
    const uint32_t heardAfter = gTime_LastAckFromServer;
    QLX_Unlock();
    EXPECT_GE(last, (int32_t)(before - heardAfter));
    EXPECT_LE(last, (int32_t)(after - heardBefore));
}

TEST_F(Detect, HelloGoesToTheRelaysWhenTwoOrMoreAreKnown)
{
    struct Row {
        int relays;
        bool toRelays;
    } rows[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.relays);
        SetRelays(row.relays);
        st_NetInfo info;
        EXPECT_EQ(QLX_ZEPA_NetworkDetect(&info, row.toRelays ? 5000 : 100), QLX_OK);
        /* Only the relays answer, so a detection proves they were greeted. */
        EXPECT_EQ(info.bDetected, row.toRelays ? 1 : 0);
        if (row.toRelays) {
            EXPECT_STREQ(info.MyWanIP, "198.51.100.9");
            EXPECT_EQ(info.MyWanPort, 41000);
        }
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(Hellos(cs[i]), row.toRelays ? 0 : 1) << "server " << i;
            EXPECT_EQ(Hellos(relay[i]), row.toRelays && i < row.relays ? 1 : 0) << "relay " << i;
        }
        Settle();
    }
}

TEST_F(Detect, NullRecordDoesNotLeaveTheDetectionClaimed)
{
    EXPECT_EQ(QLX_ZEPA_NetworkDetect(nullptr, 100), QLX_ERR_INVALID_PARAMETER);
    EXPECT_EQ(gFlagOnNetworkDetect.load(), 0);
    st_NetInfo info;
    EXPECT_EQ(QLX_ZEPA_NetworkDetect(&info, 100), QLX_OK);
    EXPECT_EQ(info.bDetected, 0);
}

TEST_F(Detect, SecondCallWhileTheFirstWaitsIsBusy)
{
    st_NetInfo first, second;
    std::atomic<int32_t> firstResult{1};
    std::thread a([&] { firstResult = QLX_ZEPA_NetworkDetect(&first, 1500); });
    for (int i = 0; i < 2000 && gFlagOnNetworkDetect.load() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(gFlagOnNetworkDetect.load(), 0) << "first call never started waiting";
    int32_t busy = 0, busyNull = 0;
    std::thread b([&] {
        busy = QLX_ZEPA_NetworkDetect(&second, 100);
        busyNull = QLX_ZEPA_NetworkDetect(nullptr, 100);
    });
    b.join();
    a.join();
    EXPECT_EQ(busy, QLX_ERR_DETECT_BUSY);
    EXPECT_EQ(busyNull, QLX_ERR_DETECT_BUSY);
    EXPECT_EQ(firstResult.load(), QLX_OK);
    EXPECT_EQ(first.bDetected, 0);
    EXPECT_EQ(gFlagOnNetworkDetect.load(), 0);
}

TEST_F(Detect, OfTwoCallsStartedTogetherExactlyOneRuns)
{
    for (int trial = 0; trial < 20; trial++) {
        SCOPED_TRACE(trial);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        int32_t rc[2] = {1, 1};
        st_NetInfo info[2];
        auto body = [&](int k) {
            ready++;
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!go.load() && std::chrono::steady_clock::now() < limit) {
            }
            rc[k] = QLX_ZEPA_NetworkDetect(&info[k], 150);
        };
        std::thread t0(body, 0), t1(body, 1);
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ready.load() < 2 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        go = true;
        t0.join();
        t1.join();
        int busy = (rc[0] == QLX_ERR_DETECT_BUSY) + (rc[1] == QLX_ERR_DETECT_BUSY);
        int ran = (rc[0] == QLX_OK) + (rc[1] == QLX_OK);
        ASSERT_EQ(busy, 1) << rc[0] << " " << rc[1];
        ASSERT_EQ(ran, 1);
        ASSERT_EQ(gFlagOnNetworkDetect.load(), 0);
    }
}

TEST_F(Detect, NotInitialisedAfterDeInitialize)
{
    ASSERT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    initialised = false;
    st_NetInfo info;
    EXPECT_EQ(QLX_ZEPA_NetworkDetect(&info, 100), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_NetworkDetect(nullptr, 100), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_StatusCheck(nullptr, nullptr, nullptr), QLX_ERR_NOT_INITIALIZED);
}
