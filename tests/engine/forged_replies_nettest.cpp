/* Replies of the server conversation forged by a host of the network that
   holds the key: the configured servers and relays are test peers, the
   forger is one more peer on the loopback, and the test thread plays the
   engine, stepping the machines and running the receive passes that handle
   what the peers sent. Only the sender's endpoint tells the forger from the
   server it imitates. */
#include "aps_sm_fixture.h"

#include "compat.h"

namespace {

class ForgedReplies : public SmNetTest {
protected:
    void SetUp() override
    {
        SmNetTest::SetUp();
        _QLX_gAES128KeyArray[0] = _QLX_gAES128Key;
        _QLX_gKeyArraySize = 1;
    }

    /* The library's port, as the first configured server saw it. */
    uint16_t LibraryPort()
    {
        PeerMsg m;
        for (const PeerMsg &c : cs[0].Captured()) {
            if (c.decode == 0) return c.fromPort;
        }
        if (cs[0].Expect(-1, &m, 3000)) return m.fromPort;
        return 0;
    }

    /* from sends one message to the library, which handles it in one
       receive pass. */
    void Deliver(TestPeer &from, uint8_t type, const uint8_t *p, uint16_t n)
    {
        ASSERT_GT(from.Send(PeerIP("127.0.0.1"), port_, type, p, n), 0);
        pollfd pfd = QLX_TestPollIn(_QLX_gSkt);
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        Recv_QLXMessage();
    }

    uint16_t port_ = 0;
};

/* Forgers of the network: a host that is no server, at the server port, and
   a configured server's own address at another port. */
struct Forger {
    const char *name;
    const char *addr;
    uint16_t port;
};
const Forger kForgers[] = {
    {"another host at the server port", "127.0.0.9", 32700},
    {"a configured server's address, another port", "127.0.0.1", 40001},
};

TEST_F(ForgedReplies, RefusalFromAForgerDoesNotStopTheDevice)
{
    gState_GPSUpdate = GPS_IDLE;
    gGPSListResult = 0;
    StepAt(RunSM_GPS_Update, 1000);
    port_ = LibraryPort();
    ASSERT_NE(port_, 0);
    uint8_t p[QLX_PAYLOAD_MAX];
    uint16_t n = PeerBuild_GPSList_Ack(p, 1, {RelayEntry(0)});
    for (const Forger &f : kForgers) {
        SCOPED_TRACE(f.name);
        TestPeer forger;
        ASSERT_TRUE(forger.Open(f.addr, f.port, kSmKey));
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        Deliver(forger, MSG_GPSLIST_ACK, p, n);
        QLX_Lock();
        EXPECT_EQ(gGPSListResult, 0);
        EXPECT_EQ(gTime_LastAckFromServer, 0xFFFFFFFFu) << "no sign of a server";
        QLX_Unlock();
    }
    /* The list of a server asked is taken, and the refusal of another one
       still stops the device. */
    uint8_t list[QLX_PAYLOAD_MAX];
    uint16_t ln = PeerBuild_GPSList_Ack(list, 0, {RelayEntry(0), RelayEntry(1)});
    Deliver(cs[1], MSG_GPSLIST_ACK, list, ln);
    Deliver(cs[2], MSG_GPSLIST_ACK, p, n);
    QLX_Lock();
    EXPECT_EQ(gState_GPSUpdate, GPS_HELD);
    EXPECT_EQ(gGPSList_Number, 2u);
    EXPECT_EQ(gGPSListResult, 1);
    QLX_Unlock();
}

/* Probe answers sprayed under the identifier of a listed relay do not make
   the forger a relay of the set: the set holds the endpoints probed. */
TEST_F(ForgedReplies, ProbeAnswersOfAForgerAreNotChosen)
{
    for (const Forger &f : kForgers) {
        SCOPED_TRACE(f.name);
        ClearAll();
        gState_GPSUpdate = GPS_HELD;
        SetGPSList(3);
        memset(gpAPSList, 0, sizeof gpAPSList);
        memset(gFlagConfirmed_APSAlive, 0, sizeof gFlagConfirmed_APSAlive);
        gState_APSSelect = SEL_PROBE;
        StepAt(RunSM_APS_Select, 2000);
        port_ = 0;
        PeerMsg m;
        ASSERT_TRUE(relay[0].Expect(MSG_ALIVE, &m, 3000));
        port_ = m.fromPort;
        TestPeer forger;
        ASSERT_TRUE(forger.Open(f.addr, f.port, kSmKey));
        uint8_t p[QLX_PAYLOAD_MAX];
        for (int r = 0; r < 3; r++) {
            uint16_t n = PeerBuild_Aliv_Ack(p, 0, 1001 + r);
            Deliver(forger, MSG_ALIV_ACK, p, n);
        }
        QLX_Lock();
        EXPECT_EQ(gGPSListR_Number, 0u);
        QLX_Unlock();
        for (int r = 0; r < 3; r++) {
            uint16_t n = PeerBuild_Aliv_Ack(p, 0, 1001 + r);
            Deliver(relay[r], MSG_ALIV_ACK, p, n);
        }
        StepAt(RunSM_APS_Select, 2001);
        QLX_Lock();
        ASSERT_EQ(gState_APSSelect, SEL_WATCH);
        ASSERT_EQ(gAPSList_Number, 3u);
        for (int r = 0; r < 3; r++) {
            SCOPED_TRACE(r);
            EXPECT_EQ(gpAPSList[r].Port, kRelayPort[r]);
            EXPECT_EQ(memcmp(gpAPSList[r].Addr.b, relay[r].Addr().b, 16), 0);
            EXPECT_EQ(gpAPSList[r].ServerID, 1001u + r);
        }
        QLX_Unlock();
    }
}

/* A forger answering the keep-alive for a relay that has gone silent does not
   keep it in the set: the verdict marks it and the selection probes again. */
TEST_F(ForgedReplies, KeepAliveAnswersOfAForgerDoNotHideASilentRelay)
{
    for (const Forger &f : kForgers) {
        SCOPED_TRACE(f.name);
        ClearAll();
        gState_APSSelect = SEL_WATCH;
        for (int r = 0; r < 3; r++) gpAPSList[r] = RelayEntry(r);
        gAPSList_Number = 3;
        gState_APSAlive = ALIVE_START;
        StepAt(RunSM_APS_Alive, 3000);
        PeerMsg m;
        ASSERT_TRUE(relay[2].Expect(MSG_ALIVE, &m, 3000));
        port_ = m.fromPort;
        TestPeer forger;
        ASSERT_TRUE(forger.Open(f.addr, f.port, kSmKey));
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t n = PeerBuild_Aliv_Ack(p, 0, 1003);
        Deliver(forger, MSG_ALIV_ACK, p, n);
        for (int r = 0; r < 2; r++) {
            n = PeerBuild_Aliv_Ack(p, 0, 1001 + r);
            Deliver(relay[r], MSG_ALIV_ACK, p, n);
        }
        StepAt(RunSM_APS_Alive, 3005); /* the answer wait is over */
        QLX_Lock();
        EXPECT_EQ(gAPS_AliveAckCounter, 2u);
        EXPECT_EQ(gState_APSSelect, SEL_PROBE) << "the silent relay sends the selection back";
        EXPECT_EQ(gpAPSList[2].ServerID, kNoId);
        QLX_Unlock();
    }
}

/* A demand to report the set is taken from a relay of the set only, and the
   report goes to a configured server only. */
TEST_F(ForgedReplies, ReportDemandOfAForgerSendsNothing)
{
    struct Row {
        const char *name;
        const char *fromAddr; /* null: relay 0 of the set */
        uint16_t fromPort;
        const char *named;
        int reportTo; /* the configured server reported to, -1 none */
    } rows[] = {
        {"a forger naming a configured server", "127.0.0.8", 32700, "127.0.0.2", -1},
        {"a forger at a relay's address, another port", "127.0.0.1", 40001, "127.0.0.2", -1},
        {"the relay naming a host that is no server", nullptr, 0, "127.0.0.9", -1},
        {"the relay naming a configured server", nullptr, 0, "127.0.0.2", 1},
    };
    TestPeer sink;
    ASSERT_TRUE(sink.Open("127.0.0.9", 32700, kSmKey));
    sink.Start();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ClearAll();
        sink.ClearCaptured();
        gState_APSSelect = SEL_WATCH;
        gpAPSList[0] = RelayEntry(0);
        gAPSList_Number = 1;
        gTime_DoLastUpdate = 0;
        /* The library's port, from what it sends to the relay. */
        _QLX_Proto_Send_Hello(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &relay[0].Addr(), relay[0].Port());
        PeerMsg m;
        ASSERT_TRUE(relay[0].Expect(MSG_HELLO, &m, 3000));
        port_ = m.fromPort;
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t n = PeerBuild_Aliv_Ack_Do(p, 1001, PeerIP(row.named));
        if (row.fromAddr == nullptr) {
            Deliver(relay[0], MSG_ALIV_ACK_DO, p, n);
        } else {
            TestPeer forger;
            ASSERT_TRUE(forger.Open(row.fromAddr, row.fromPort, kSmKey));
            Deliver(forger, MSG_ALIV_ACK_DO, p, n);
        }
        for (int s = 0; s < 3; s++) {
            SCOPED_TRACE(s);
            EXPECT_EQ(Got(cs[s], MSG_APSUPDATE).size(), s == row.reportTo ? 1u : 0u);
        }
        EXPECT_TRUE(Got(sink, MSG_APSUPDATE).empty());
    }
}

} // namespace
