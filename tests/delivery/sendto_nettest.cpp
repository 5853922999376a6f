/* Client send against test peers: the configured servers' relay lists, the
   relays and the device behind them, and a device on the local network.
   Schedules are checked by driving the send's cycle step by step; outcomes
   by running whole sends. */
#include "sendto_netfixture.h"

#include <time.h>

namespace {

const uint16_t kData = 100;   /* data length of the test commands */
const uint16_t kSentinel = 3; /* data length of a marker sent last */

class SendToNet : public ClientNet {
protected:
    /* Lock held. A send's entry as step 7 leaves it, for driving cycles. */
    int32_t PreparedEntry(uint32_t option, QLX_SendLoop *s)
    {
        int32_t idx = TestDeviceEntry(TestDID());
        st_DeviceInfo *e = &gDeviceInfo[idx];
        for (int i = 0; i < 3; i++) e->Server[i] = servers_[i].Addr();
        e->bSending = 1;
        gCmdIndex += 1;
        e->CmdIndex = (uint32_t)gCmdIndex;
        static uint8_t data[kData];
        for (int i = 0; i < kData; i++) data[i] = (uint8_t)i;
        *s = QLX_SendLoop{idx, data, kData, option, 500, _QLX_GetTimeCount(), 0};
        return idx;
    }
    /* LanSearches for the test DID that the search listener got before the
       one for the marker DID with markSerial (sent last by the test), or -1
       when the marker never arrives. */
    int SearchesBefore(uint32_t markSerial)
    {
        for (int i = 0; i < 300; i++) {
            int n = 0;
            for (const PeerMsg &c : lanSearch_.Captured()) {
                if (c.decode != 0 || c.type != MSG_LANSEARCH) continue;
                st_DID d;
                QLX_GetDIDField(c.payload + LS_DID, &d);
                if (d.SerialNo == markSerial) return n;
                if (d.SerialNo == TestDID().SerialNo) n++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void MarkSearches(int32_t idx, uint32_t markSerial)
    {
        st_DID markDID = TestDID("MARK", markSerial, "X");
        QLX_Lock();
        _QLX_Proto_Broadcase_LanSearch(_QLX_gSkt, g__QLX_PE_Table, gDeviceInfo[idx].Key, QLX_LANSEARCH_PORT, &markDID);
        QLX_Unlock();
    }
    /* Lock held. Cycles k = 0 .. count-1 of a send whose relay list is known. */
    static void DriveCycles(QLX_SendLoop *s, uint32_t t, uint32_t count)
    {
        for (uint32_t k = 0; k < count; k++) {
            s->cyclesWithList = k;
            QLX_SendCycleWork(s, t);
        }
    }
    void SentinelToRelays(int32_t idx)
    {
        static const uint8_t mark[kSentinel] = {9, 9, 9};
        QLX_Lock();
        for (int i = 0; i < 3; i++) __QLX_API_SendCommandToPS(idx, i, mark, kSentinel);
        QLX_Unlock();
    }
};

/* The first cycle asks every server; the relays then get the command at
   k = 0, 1, 2 (slots 0, 1, 2) and once every 30 cycles in turn. */
TEST_F(SendToNet, RelayScheduleCycleByCycle)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackP = NO_ANSWER;
    InitClient();
    QLX_SendLoop s;
    QLX_Lock();
    int32_t idx = PreparedEntry(1, &s);
    st_DeviceInfo *e = &gDeviceInfo[idx];
    uint32_t t = _QLX_GetTimeCount();
    s.cyclesLeft = 321;
    s.start = t - 4;
    QLX_SendCycleWork(&s, t);
    EXPECT_EQ(e->TimeNextAPSList, t + 10);
    EXPECT_EQ(e->APSListRank, 65535);
    EXPECT_EQ(s.cyclesLeft, 500);
    EXPECT_EQ(s.start, t);
    EXPECT_EQ(e->SendCount, 0) << "no relay known yet";
    QLX_Unlock();

    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        PeerMsg m;
        ASSERT_TRUE(servers_[i].Expect(MSG_APSLIST, &m, 3000));
        EXPECT_EQ(m.keyIndex, 0);
        EXPECT_EQ(m.len, REQ_SIZE);
        st_DID did;
        QLX_GetDIDField(m.payload + REQ_DID, &did);
        EXPECT_EQ(memcmp(&did, &e->DID, 20), 0);
        const uint8_t version[4] = {0, 6, 4, 0};
        EXPECT_EQ(memcmp(m.payload + REQ_VERSION, version, 4), 0);
        EXPECT_EQ(Be16(m.payload + REQ_LOCALPORT), _QLX_gMyLocalPort);
        EXPECT_EQ(m.payload[REQ_LOCALADDR + 15], 1) << "the local address toward 127.0.0.1";
    }
    ASSERT_TRUE(WaitLocked([e] { return e->APSCount == 3; }));

    QLX_Lock();
    DriveCycles(&s, t, 96);
    EXPECT_EQ(e->SendCount, 6);
    QLX_Unlock();
    SentinelToRelays(idx);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CountBefore(*relays_[i], MSG_COMMAND, kData, kSentinel), 2);
        EXPECT_EQ(servers_[i].Count(MSG_APSLIST), 1) << "within ten seconds: no new request";
    }
    PeerMsg m;
    ASSERT_TRUE(relays_[0]->Expect(MSG_COMMAND, &m, 1000));
    EXPECT_EQ(m.len, CMD_DATA + kData);
    EXPECT_EQ(Be32(m.payload + CMD_UCID), kAssignedUCID[0]);
    EXPECT_EQ(Be32(m.payload + CMD_UCID + 4), kAssignedUCID[1]);
    EXPECT_EQ(Be32(m.payload + CMD_TIME), kServerTime);
    EXPECT_EQ(Be32(m.payload + CMD_INDEX), e->CmdIndex);
    EXPECT_EQ(Be16(m.payload + CMD_CLIENTPORT), _QLX_gMyLocalPort);
    EXPECT_EQ(m.payload[CMD_CLIENTADDR + 15], 1);
    EXPECT_EQ(m.payload[CMD_DATA + 99], 99);
}

/* With two relays the repeat that would fall on the empty slot goes to the
   next relay: k = 0 (slot 0), 1 (1), 2 (0), 30 (1), 60 (0), 90 (1). */
TEST_F(SendToNet, RelayScheduleWithTwoRelaysSkipsTheEmptySlot)
{
    AddRelays(2);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackP = NO_ANSWER;
    InitClient();
    QLX_SendLoop s;
    QLX_Lock();
    int32_t idx = PreparedEntry(1, &s);
    st_DeviceInfo *e = &gDeviceInfo[idx];
    uint32_t t = _QLX_GetTimeCount();
    QLX_SendCycleWork(&s, t);
    QLX_Unlock();
    ASSERT_TRUE(WaitLocked([e] { return e->APSCount == 2; }));
    QLX_Lock();
    DriveCycles(&s, t, 96);
    EXPECT_EQ(e->SendCount, 8);
    QLX_Unlock();
    SentinelToRelays(idx);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CountBefore(*relays_[i], MSG_COMMAND, kData, kSentinel), 3);
    }
}

TEST_F(SendToNet, ListRequestRules)
{
    InitClient(false);
    QLX_SendLoop s;
    QLX_Lock();
    int32_t idx = PreparedEntry(1, &s);
    st_DeviceInfo *e = &gDeviceInfo[idx];
    struct Row {
        const char *name;
        uint32_t next, t;
        uint8_t count, fail;
        int due;
    } rows[] = {
        {"no list", 0, 100, 0, 0, 1},
        {"no list, too early", 110, 100, 0, 0, 0},
        {"no list, at the time", 110, 110, 0, 0, 1},
        {"list held", 110, 200, 2, 0, 0},
        {"list an hour past", 110, 3710, 2, 0, 0},
        {"list more than an hour past", 110, 3711, 2, 0, 1},
        {"a relay refused, at the time", 110, 110, 2, 1, 0},
        {"a relay refused, later", 110, 111, 2, 4, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        e->TimeNextAPSList = r.next;
        e->APSCount = r.count;
        e->CmdAckP_Fail = r.fail;
        EXPECT_EQ(QLX_APSListRequestDue(e, r.t), r.due);
    }
    QLX_Unlock();
}

TEST_F(SendToNet, EveryRelayRefusesAtOnce)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackP = 1;
    InitClient();
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_DEVICE_OFFLINE);
    /* Ended before k = 30: each relay saw the command once. */
    for (auto &r : relays_) EXPECT_EQ(r->Count(MSG_COMMAND), 1);
    EXPECT_EQ(Entry(0).bInUse, 0) << "a failed first send frees its entry";
}

TEST_F(SendToNet, DeviceNotReceivingOnEveryRelay)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackD = -1; /* 255 */
    InitClient();
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_DEVICE_NOT_RECEIVING);
    for (auto &r : relays_) EXPECT_EQ(r->Count(MSG_COMMAND), 1);
}

/* A device with two relays: the two are every path, and "not receiving"
   through both is -23 (the client tries again), not -27 after the cycles. */
TEST_F(SendToNet, DeviceNotReceivingThroughBothOfItsTwoRelays)
{
    AddRelays(2);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackD = -1; /* 255 */
    InitClient();
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_DEVICE_NOT_RECEIVING);
    for (auto &r : relays_) EXPECT_EQ(r->Count(MSG_COMMAND), 1);
}

TEST_F(SendToNet, DeviceNotReceivingOnSomeRelays)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    plays_[0]->ackD = -1;
    plays_[1]->ackD = -1;
    plays_[2]->ackP = NO_ANSWER;
    InitClient();
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_DEVICE_NO_ACK);
    EXPECT_GE(relays_[2]->Count(MSG_COMMAND), 1);
}

TEST_F(SendToNet, NoServerKnowsARelay)
{
    AddRelays(3);
    StartServers({});
    StartRelays();
    InitClient();
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_DEVICE_OFFLINE);
    for (auto &r : relays_) EXPECT_EQ(r->Count(MSG_COMMAND), 0);
    for (auto &sv : servers_) EXPECT_EQ(sv.Count(MSG_APSLIST), 1);
}

TEST_F(SendToNet, RelaysNeverAnswer)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackP = NO_ANSWER;
    InitClient();
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_NO_RELAY_REPLY);
    for (auto &r : relays_) EXPECT_GE(r->Count(MSG_COMMAND), 1);
}

TEST_F(SendToNet, NoServerAnswersTheListRequest)
{
    StartServers({}, true, false);
    InitClient();
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_NO_SERVER_REPLY);
    for (auto &sv : servers_) EXPECT_GE(sv.Count(MSG_APSLIST), 1);
}

TEST_F(SendToNet, NoRelaysWithoutLanDeviceAsksNoServer)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    InitClient();
    EXPECT_EQ(SendBytes(kData, 2), QLX_ERR_NO_SERVER_REPLY);
    /* A Hello from the client's socket marks the end of what it sent. */
    QLX_Lock();
    for (int i = 0; i < 3; i++)
        _QLX_Proto_Send_Hello(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &_QLX_gIP_CS[i], QLX_SERVER_PORT);
    QLX_Unlock();
    for (auto &sv : servers_) {
        ASSERT_TRUE(WaitCount(sv, MSG_HELLO, 2));
        EXPECT_EQ(sv.Count(MSG_APSLIST), 0);
    }
}

TEST_F(SendToNet, AcknowledgedThroughARelayKeepsTheList)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    plays_[1]->ackD = 0;
    InitClient();
    int32_t h = SendBytes(kData, 1);
    ASSERT_EQ(h, QLX_DEVICE_HANDLE_BASE + 0);
    QLX_Lock();
    EXPECT_EQ(gDeviceInfo[0].bInUse, 1);
    EXPECT_EQ(gDeviceInfo[0].CmdAckD_OK & 2, 2) << "relay 1 carried the acknowledgement";
    EXPECT_EQ(gDeviceInfo[0].bSending, 0);
    gDeviceInfo[0].bPeerClosed = 1;
    QLX_Unlock();
    /* The next send uses the stored relays at once. */
    EXPECT_EQ(SendBytes(kData, 1, 7), h);
    EXPECT_EQ(Entry(0).bPeerClosed, 0) << "a success clears the closed mark";
    for (auto &sv : servers_) EXPECT_EQ(sv.Count(MSG_APSLIST), 1);
    EXPECT_GE(relays_[0]->Count(MSG_COMMAND), 2);
}

/* A smaller rank replaces the relays, a larger one is ignored; the replies
   come in the order the test sends them. */
TEST_F(SendToNet, RankRuleOverTheWire)
{
    AddRelays(3);
    for (auto &p : plays_) p->ackP = NO_ANSWER;
    plays_[2]->ackP = 0;
    plays_[2]->ackD = 0;
    StartRelays();
    std::vector<st_ServerEntry> all = RelayEntries();
    servers_[0].Start([all](TestPeer &peer, const PeerMsg &m) {
        uint8_t out[QLX_PAYLOAD_MAX];
        if (m.type == MSG_HELLO) {
            uint16_t n = PeerBuild_Hello_Ack(out, m.from, kServerTime, m.fromPort);
            peer.Send(m.from, m.fromPort, MSG_HELLO_ACK, out, n);
        } else if (m.type == MSG_APSLIST) {
            st_DID did;
            QLX_GetDIDField(m.payload + REQ_DID, &did);
            uint16_t n = PeerBuild_APSList_Ack(out, did, kAssignedUCID, 0, 10, {all[0]});
            peer.Send(m.from, m.fromPort, MSG_APSLIST_ACK, out, n);
        }
    });
    InitClient();
    std::atomic<int32_t> rc{0};
    std::thread sender([&] { rc = SendBytes(kData, 1); });
    PeerMsg m1, m2;
    ASSERT_TRUE(relays_[0]->Expect(MSG_COMMAND, nullptr, 3000));
    ASSERT_TRUE(servers_[1].Expect(MSG_APSLIST, &m1, 3000));
    ASSERT_TRUE(servers_[2].Expect(MSG_APSLIST, &m2, 3000));
    uint8_t out[QLX_PAYLOAD_MAX];
    st_DID did = TestDID();
    uint16_t n = PeerBuild_APSList_Ack(out, did, kAssignedUCID, 0, 20, {all[1]});
    servers_[1].Send(m1.from, m1.fromPort, MSG_APSLIST_ACK, out, n);
    n = PeerBuild_APSList_Ack(out, did, kAssignedUCID, 0, 5, {all[2]});
    servers_[2].Send(m2.from, m2.fromPort, MSG_APSLIST_ACK, out, n);
    sender.join();
    EXPECT_EQ(rc.load(), QLX_DEVICE_HANDLE_BASE + 0);
    EXPECT_EQ(relays_[1]->Count(MSG_COMMAND), 0);
    EXPECT_GE(relays_[2]->Count(MSG_COMMAND), 1);
    EXPECT_EQ(Entry(0).APSListRank, 5);
    EXPECT_EQ(Entry(0).APS[0].Port, relays_[2]->Port());
}

TEST_F(SendToNet, BusyThenBrokenBySendToBreak)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackP = NO_ANSWER;
    InitClient();
    std::atomic<int32_t> rc{0};
    std::thread sender([&] { rc = SendBytes(kData, 1); });
    ASSERT_TRUE(relays_[0]->Expect(MSG_COMMAND, nullptr, 3000));
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_SENDTO_BUSY);
    EXPECT_EQ(QLX_ZEPA_SendTo_Break(kDIDText), QLX_OK);
    sender.join();
    EXPECT_EQ(rc.load(), QLX_ERR_USER_BREAK);
    EXPECT_EQ(Entry(0).bInUse, 0);
    EXPECT_EQ(QLX_ZEPA_SendTo_Break(kDIDText), QLX_ERR_NO_SENDTO_PENDING);
}

TEST_F(SendToNet, BrokenByCloseHandle)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackP = NO_ANSWER;
    InitClient();
    std::atomic<int32_t> rc{0};
    std::thread sender([&] { rc = SendBytes(kData, 1); });
    ASSERT_TRUE(relays_[0]->Expect(MSG_COMMAND, nullptr, 3000));
    EXPECT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + 0), QLX_OK);
    sender.join();
    EXPECT_EQ(rc.load(), QLX_ERR_USER_BREAK);
    EXPECT_EQ(Entry(0).bInUse, 0);
    EXPECT_EQ(Entry(0).Key[0], 0);
}

/* A send to the device of a handle being closed must not take the closing
   entry (the close would free it under the new handle): it gets an entry of
   its own, which outlives the close. */
TEST_F(SendToNet, SendDuringACloseGetsAHandleOfItsOwn)
{
    StartServers({});
    StartLanDevice(true);
    lanPlay_.ackD = 0;
    InitClient();
    int32_t first = SendBytes(kData, 0, 1);
    ASSERT_GE(first, QLX_DEVICE_HANDLE_BASE);
    int32_t idx = first - QLX_DEVICE_HANDLE_BASE;
    /* A receive runs on the handle and ends only when the test says. */
    QLX_Lock();
    gDeviceInfo[idx].RecvState = 1;
    QLX_Unlock();
    std::atomic<int32_t> closed{1};
    std::thread closer([&] { closed = QLX_ZEPA_CloseHandle(first); });
    ASSERT_TRUE(WaitLocked([idx] { return gDeviceInfo[idx].bRecvBreak == 1; }));
    int32_t second = SendBytes(kData, 0, 2);
    EXPECT_GE(second, QLX_DEVICE_HANDLE_BASE);
    EXPECT_NE(second, first);
    EXPECT_EQ(closed.load(), 1) << "the close still waits";
    QLX_Lock();
    gDeviceInfo[idx].RecvState = 0;
    QLX_Unlock();
    closer.join();
    EXPECT_EQ(closed.load(), QLX_OK);
    EXPECT_EQ(Entry(idx).bInUse, 0);
    ASSERT_GE(second, QLX_DEVICE_HANDLE_BASE);
    EXPECT_EQ(Entry(second - QLX_DEVICE_HANDLE_BASE).bInUse, 1);
    EXPECT_EQ(QLX_ZEPA_CloseHandle(second), QLX_OK);
}

TEST_F(SendToNet, BreakWithoutARunningSendIsForgotten)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->ackD = 0;
    InitClient();
    int32_t h = SendBytes(kData, 1);
    ASSERT_EQ(h, QLX_DEVICE_HANDLE_BASE);
    EXPECT_EQ(QLX_ZEPA_SendTo_Break(kDIDText), QLX_OK);
    EXPECT_EQ(SendBytes(kData, 1, 5), h);
}

/* At 0x7FFFFFFF the series restarts: index 1 under the time stamp of a
   fresh Hello reply. */
TEST_F(SendToNet, IndexWrapTakesANewTimeStamp)
{
    AddRelays(1);
    StartServers(RelayEntries());
    StartRelays();
    plays_[0]->ackD = 0;
    InitClient();
    QLX_Lock();
    gCmdIndex = 0x7FFFFFFE;
    gTime_UTC = 5;
    QLX_Unlock();
    ASSERT_EQ(SendBytes(kData, 1), QLX_DEVICE_HANDLE_BASE);
    EXPECT_EQ(Locked([] { return gCmdIndex; }), 1);
    EXPECT_EQ(Entry(0).CmdIndex, 1u);
    EXPECT_EQ(Locked([] { return gTime_UTC; }), kServerTime);
    for (auto &sv : servers_) EXPECT_EQ(sv.Count(MSG_HELLO), 2);
    PeerMsg m;
    ASSERT_TRUE(relays_[0]->Expect(MSG_COMMAND, &m, 1000));
    EXPECT_EQ(Be32(m.payload + CMD_INDEX), 1u);
    EXPECT_EQ(Be32(m.payload + CMD_TIME), kServerTime);
}

TEST_F(SendToNet, WithoutHelloReplyTheWallClockIsTheTimeStamp)
{
    AddRelays(1);
    StartServers(RelayEntries(), false);
    StartRelays();
    plays_[0]->ackD = 0;
    InitClient(false);
    int64_t before = (int64_t)time(nullptr);
    ASSERT_EQ(SendBytes(kData, 1), QLX_DEVICE_HANDLE_BASE);
    int64_t after = (int64_t)time(nullptr);
    int64_t stamp = Locked([] { return (int64_t)gTime_UTC; });
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    PeerMsg m;
    ASSERT_TRUE(relays_[0]->Expect(MSG_COMMAND, &m, 1000));
    EXPECT_EQ(Be32(m.payload + CMD_TIME), (uint32_t)stamp);
}

/* Within three seconds of Initialize with no server time yet, the send
   waits for a Hello reply (ten waits of 100 ms per second since the start)
   and takes the server's time stamp when it comes meanwhile. */
TEST_F(SendToNet, ShortlyAfterInitializeTheServerTimeIsAwaited)
{
    StartServers({}, false);
    StartLanDevice(false);
    lanPlay_.ackD = 0;
    InitClient(false);
    QLX_Lock();
    KnownLanEntry();
    gTime_Initialized = _QLX_GetTimeCount() - 2;
    QLX_Unlock();
    std::atomic<int32_t> rc{0};
    std::thread sender([&] { rc = SendBytes(kData, 1); });
    EXPECT_TRUE(WaitLocked([] { return gDeviceInfo[0].bSending == 1; }));
    EXPECT_EQ(Locked([] { return gTime_UTC; }), 0u) << "still waiting for the server time";
    uint8_t out[QLX_PAYLOAD_MAX];
    st_IPa client = TestIP(127, 0, 0, 1);
    uint16_t n = PeerBuild_Hello_Ack(out, client, kServerTime, _QLX_gMyLocalPort);
    servers_[0].Send(client, _QLX_gMyLocalPort, MSG_HELLO_ACK, out, n);
    sender.join();
    EXPECT_EQ(rc.load(), QLX_DEVICE_HANDLE_BASE);
    PeerMsg m;
    ASSERT_TRUE(lanMain_.Expect(MSG_COMMAND, &m, 1000));
    EXPECT_EQ(Be32(m.payload + CMD_TIME), kServerTime);
}

/* --- the local network --- */

TEST_F(SendToNet, KnownLanAddressIsUsedWithoutSearch)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.ackD = 0;
    InitClient();
    QLX_Lock();
    KnownLanEntry();
    QLX_Unlock();
    ASSERT_EQ(SendBytes(kData, 1), QLX_DEVICE_HANDLE_BASE);
    PeerMsg m;
    ASSERT_TRUE(lanMain_.Expect(MSG_COMMAND, &m, 1000));
    uint32_t word0 = 0xFF000000u + 65536u * 1u + _QLX_gMyLocalPort;
    EXPECT_EQ(Be32(m.payload + CMD_UCID), word0);
    EXPECT_EQ(Be32(m.payload + CMD_UCID + 4), kServerTime);
    EXPECT_EQ(gUCID_Lan[0], word0);
    EXPECT_EQ(gUCID_Lan[1], kServerTime);
    for (auto &sv : servers_) EXPECT_EQ(sv.Count(MSG_APSLIST), 0);
}

/* No acknowledgement: 100 cycles, a command and a LanSearch every 10. */
TEST_F(SendToNet, LanPathWithoutAcknowledgement)
{
    StartServers({});
    StartLanDevice(true);
    lanAnswer_ = false;
    lanPlay_.ackP = NO_ANSWER;
    InitClient();
    QLX_Lock();
    int32_t idx = KnownLanEntry();
    /* What an earlier send left in the entry is cleared when this one
       starts: any of it would end the send at once or shift its count. */
    st_DeviceInfo *e = &gDeviceInfo[idx];
    e->bSendBreak = 1;
    e->CmdAckD_OK = 7;
    e->CmdAckD_NotRecv = 7;
    e->CmdAckP_Fail = 7;
    e->CmdAckP_OK = 7;
    e->SendCount = 50;
    QLX_Unlock();
    EXPECT_EQ(SendBytes(kData, 1), QLX_ERR_DEVICE_NO_ACK);
    static const uint8_t mark[kSentinel] = {1, 2, 3};
    QLX_Lock();
    EXPECT_EQ(gDeviceInfo[idx].SendCount, 10);
    EXPECT_EQ(gDeviceInfo[idx].bInUse, 1) << "a later send keeps the entry";
    __QLX_API_SendCommandLan(idx, mark, kSentinel);
    QLX_Unlock();
    MarkSearches(idx, 1);
    EXPECT_EQ(CountBefore(lanMain_, MSG_COMMAND, kData, kSentinel), 10);
    EXPECT_EQ(SearchesBefore(1), 10);
    for (auto &sv : servers_) EXPECT_EQ(sv.Count(MSG_APSLIST), 0);
}

/* A device that does not answer: option 1 searches not at all, option 0
   broadcasts nine times; both then go through the relay. */
TEST_F(SendToNet, SearchIsNineBroadcastsUnlessOptionOne)
{
    AddRelays(1);
    StartServers(RelayEntries());
    StartRelays();
    plays_[0]->ackD = 0;
    StartLanDevice(true);
    lanAnswer_ = false;
    InitClient();
    struct Row {
        uint32_t option;
        int searchesSoFar;
    } rows[] = {{1, 0}, {0, 9}};
    uint32_t markSerial = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.option);
        ASSERT_EQ(SendBytes(kData, r.option), QLX_DEVICE_HANDLE_BASE);
        MarkSearches(0, markSerial);
        EXPECT_EQ(SearchesBefore(markSerial), r.searchesSoFar);
        markSerial++;
    }
    EXPECT_GE(relays_[0]->Count(MSG_COMMAND), 2);
}

/* The search finds the device; the datagram's source port is taken, not the
   port the answer states. */
TEST_F(SendToNet, SearchFindsTheDeviceAndTheCommandGoesDirectly)
{
    AddRelays(1);
    StartServers(RelayEntries());
    StartRelays();
    StartLanDevice(true, kOwnKey, 1234);
    lanPlay_.ackD = 0;
    InitClient();
    ASSERT_EQ(gUCID_Lan[0], 0u);
    ASSERT_EQ(SendBytes(kData, 0), QLX_DEVICE_HANDLE_BASE);
    EXPECT_EQ(Entry(0).LanPort, lanMain_.Port());
    EXPECT_NE(gUCID_Lan[0], 0u);
    PeerMsg m;
    ASSERT_TRUE(lanSearch_.Expect(MSG_LANSEARCH, &m, 1000));
    EXPECT_EQ(m.len, LS_SIZE);
    EXPECT_EQ(m.wireLen, 48);
    EXPECT_TRUE(lanMain_.Expect(MSG_COMMAND, &m, 1000));
    EXPECT_EQ(relays_[0]->Count(MSG_COMMAND), 0);
    for (auto &sv : servers_) EXPECT_EQ(sv.Count(MSG_APSLIST), 0);
}

/* Someone on the local network with the key answers every search right
   after the device: the device's answer, the first of the send, holds, so
   every command goes to the device. The device acknowledges only the
   second command it gets, so the send runs on through the searches that
   follow the first command, which are answered the same way. */
TEST_F(SendToNet, AnswerAfterTheDevicesDoesNotRedirectTheSend)
{
    StartServers({});
    InitClient();
    TestPeer forger;
    /* The listener answers through the forger: it stops first. */
    struct StopFirst {
        TestPeer &peer;
        ~StopFirst() { peer.Close(); }
    } stopListener{lanSearch_};
    ASSERT_TRUE(forger.Open("127.0.0.9", 0, kOwnKey));
    forger.Start();
    ASSERT_TRUE(lanMain_.Open("127.0.0.1", 0, kOwnKey));
    auto commands = std::make_shared<std::atomic<int>>(0);
    lanMain_.Start([commands](TestPeer &peer, const PeerMsg &m) {
        if (m.type != MSG_COMMAND || m.len < CMD_DATA) return;
        if (commands->fetch_add(1) == 0) return;
        uint8_t ack[ACK_SIZE];
        PeerBuild_Ack(ack, m.payload, 0);
        peer.Send(m.from, m.fromPort, MSG_COMMAND_ACKD, ack, ACK_SIZE);
    });
    ASSERT_TRUE(lanSearch_.Open("0.0.0.0", QLX_LANSEARCH_PORT, kOwnKey));
    TestPeer *device = &lanMain_, *other = &forger;
    lanSearch_.Start([device, other](TestPeer &, const PeerMsg &m) {
        if (m.type != MSG_LANSEARCH) return;
        st_DID did;
        QLX_GetDIDField(m.payload + LS_DID, &did);
        uint8_t out[LS_SIZE];
        PeerBuild_LanSearch_Ack(out, did, device->Port());
        device->Send(m.from, m.fromPort, MSG_LANSEARCH_ACK, out, LS_SIZE);
        PeerBuild_LanSearch_Ack(out, did, other->Port());
        other->Send(m.from, m.fromPort, MSG_LANSEARCH_ACK, out, LS_SIZE);
    });

    ASSERT_EQ(SendBytes(kData, 0), QLX_DEVICE_HANDLE_BASE);
    st_DeviceInfo e = Entry(0);
    EXPECT_TRUE(_QLX_IPa_IsTheSame(&e.LanAddr, &lanMain_.Addr()));
    EXPECT_EQ(e.LanPort, lanMain_.Port());
    EXPECT_EQ(commands->load(), 2);
    EXPECT_EQ(forger.Count(MSG_COMMAND), 0);
    EXPECT_TRUE(WaitCount(lanSearch_, MSG_LANSEARCH, 2)) << "the send searched again after its first command";
}

/* A device of another network, reached with its own servers and key: the
   search, the list request and the commands all go under that key. */
TEST_F(SendToNet, SendToByServerUsesTheTargetsKey)
{
    AddRelays(1);
    StartServers(RelayEntries());
    StartRelays();
    plays_[0]->ackD = 0;
    InitClient();
    std::string init = PeerInitString("127.0.0.3", "127.0.0.2", "127.0.0.1");
    uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(QLX_ZEPA_SendToByServer(kDIDText, data, 4, 1, init.c_str(), kOtherKey), QLX_DEVICE_HANDLE_BASE);
    PeerMsg m;
    ASSERT_TRUE(servers_[0].Expect(MSG_APSLIST, &m, 1000));
    EXPECT_EQ(m.keyIndex, 1);
    ASSERT_TRUE(relays_[0]->Expect(MSG_COMMAND, &m, 1000));
    EXPECT_EQ(m.keyIndex, 1);
    st_DeviceInfo e = Entry(0);
    EXPECT_EQ(memcmp(e.Key, kOtherKey, 16), 0);
    EXPECT_EQ(e.Server[0].b[15], 3);
}

/* A host of the network with the key sprays relay lists of rank 0 that name
   itself as the device's relay, from an address that is no server the
   client asked. The client takes the servers' list: its commands go to the
   genuine relay and its identifier is the one the servers assigned. */
TEST_F(SendToNet, RelayListFromAHostNotAskedIsNotTaken)
{
    const uint16_t clientPort = 33117;
    AddRelays(1);
    StartServers(RelayEntries());
    StartRelays();
    plays_[0]->ackD = 0;
    TestPeer forger;
    ASSERT_TRUE(forger.Open("127.0.0.9", QLX_SERVER_PORT, kOwnKey));
    forger.Start();
    InitClient(true, clientPort);
    std::atomic<bool> stop{false};
    std::atomic<int> sprayed{0};
    std::thread spray([&] {
        const uint32_t forgedUCID[2] = {0x0BADBAD0u, 0x0BADBAD1u};
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t n = PeerBuild_APSList_Ack(p, TestDID(), forgedUCID, 0, 0, {TestRelay(9, 909, QLX_SERVER_PORT)});
        for (int i = 0; i < 20000 && !stop.load(); i++) {
            if (forger.Send(PeerIP("127.0.0.1"), clientPort, MSG_APSLIST_ACK, p, n) > 0) sprayed++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    /* The spray is running before the send asks for the list. */
    for (int i = 0; i < 1000 && sprayed.load() < 5; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(sprayed.load(), 5);
    int32_t h = SendBytes(kData, 1);
    stop.store(true);
    spray.join();
    EXPECT_EQ(h, QLX_DEVICE_HANDLE_BASE);
    st_DeviceInfo e = Entry(0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(e.APS[i].Port == QLX_SERVER_PORT && e.APS[i].Addr.b[15] == 9) << "the forger is a relay";
    }
    EXPECT_EQ(e.APS[0].Port, relays_[0]->Port());
    UCIDCopy ucid = Locked([] { return UCIDCopy{{gUCID[0], gUCID[1]}}; });
    EXPECT_EQ(ucid.w[0], kAssignedUCID[0]);
    EXPECT_EQ(ucid.w[1], kAssignedUCID[1]);
    PeerMsg m;
    EXPECT_TRUE(relays_[0]->Expect(MSG_COMMAND, &m, 1000));
}

} // namespace
