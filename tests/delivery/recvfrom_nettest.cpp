/* Client receive against test peers: the poll schedules (driven cycle by
   cycle), whole receives with their outcomes, and the Response handler's
   answers as a device or relay receives them. */
#include "held.h"
#include "sendto_netfixture.h"

namespace {

class RecvFromNet : public ClientNet {
protected:
    /* A device handle for the test DID as a successful send leaves it: on
       the local network (lanMain_) or behind the relays. */
    int32_t LanHandle(const char *key = kOwnKey)
    {
        QLX_Lock();
        int32_t idx = KnownLanEntry(key);
        gCmdIndex += 1;
        gDeviceInfo[idx].CmdIndex = (uint32_t)gCmdIndex;
        QLX_Unlock();
        return QLX_DEVICE_HANDLE_BASE + idx;
    }
    int32_t RelayHandle()
    {
        QLX_Lock();
        int32_t idx = TestDeviceEntry(TestDID());
        st_DeviceInfo *e = &gDeviceInfo[idx];
        std::vector<st_ServerEntry> list = RelayEntries();
        for (size_t i = 0; i < list.size() && i < 3; i++) {
            e->APS[i] = list[i];
            e->APSIdSnapshot[i] = list[i].ServerID;
        }
        e->APSCount = (uint8_t)list.size();
        for (int i = 0; i < 3; i++) e->Server[i] = servers_[i].Addr();
        e->TimeNextAPSList = _QLX_GetTimeCount() + 10;
        gUCID[0] = kAssignedUCID[0];
        gUCID[1] = kAssignedUCID[1];
        QLX_Unlock();
        return QLX_DEVICE_HANDLE_BASE + idx;
    }
    /* A Response from the device, sent by `from` to the client's socket. */
    void SendResponse(TestPeer &from, const uint32_t *ucidGlobal, uint32_t ts, uint32_t index, const uint8_t *data,
                      uint16_t n, const char *key = nullptr)
    {
        uint32_t ucid[2];
        QLX_Lock();
        ucid[0] = ucidGlobal[0];
        ucid[1] = ucidGlobal[1];
        QLX_Unlock();
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t len = PeerBuild_CmdResp(p, TestDID(), ucid, TestIP(127, 0, 0, 1), _QLX_gMyLocalPort, ts, index, data,
                                         n);
        from.Send(TestIP(127, 0, 0, 1), _QLX_gMyLocalPort, MSG_RESPONSE, p, len, key);
    }
    struct Recv {
        std::thread th;
        std::atomic<int32_t> rc{1};
        uint8_t buf[1400];
        uint16_t size = 0;
    };
    void StartRecv(Recv *r, int32_t h, uint16_t cap, uint32_t limit)
    {
        r->size = cap;
        memset(r->buf, 0, sizeof r->buf);
        r->th = std::thread([r, h, limit] { r->rc = QLX_ZEPA_RecvFrom(h, r->buf, &r->size, limit); });
    }
    bool Receiving(int32_t h)
    {
        int32_t idx = h - QLX_DEVICE_HANDLE_BASE;
        return WaitLocked([idx] { return gDeviceInfo[idx].RecvState == 1; });
    }
};

const uint16_t kSentinel = 3;

/* Local network: a poll at cycle 0, again every 5 cycles until answered,
   and again every 100 cycles. */
TEST_F(RecvFromNet, LocalPollScheduleCycleByCycle)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.pollAckD = NO_ANSWER;
    InitClient();
    int32_t idx = LanHandle() - QLX_DEVICE_HANDLE_BASE;
    QLX_Lock();
    st_DeviceInfo *e = &gDeviceInfo[idx];
    e->PollAck = 7;
    QLX_RecvLoop s = {idx, 1, 0, 0, 1, _QLX_GetTimeCount(), 0, 0};
    uint32_t t = _QLX_GetTimeCount() + 1000; /* never 0, which marks "no poll" below */
    int polled[206] = {0};
    for (uint32_t c = 0; c < 206; c++) {
        s.cyclesDone = c;
        uint32_t before = s.lastPoll;
        s.lastPoll = 0;
        QLX_RecvCycleWork(&s, t + c);
        polled[c] = s.lastPoll != 0;
        if (!polled[c]) s.lastPoll = before;
        if (c == 12 || c == 102) e->PollAck = 7; /* the device answered */
    }
    static const uint8_t mark[kSentinel] = {7, 7, 7};
    __QLX_API_SendCommandLan(idx, mark, kSentinel);
    QLX_Unlock();
    for (uint32_t c = 0; c < 206; c++) {
        SCOPED_TRACE(c);
        /* Answered after cycles 12 and 102, not after 200. */
        bool expected = c == 0 || c == 5 || c == 10 || c == 100 || c == 200 || c == 205;
        EXPECT_EQ(polled[c], expected ? 1 : 0);
    }
    EXPECT_EQ(CountBefore(lanMain_, MSG_COMMAND, 0, kSentinel), 6);
    PeerMsg m;
    ASSERT_TRUE(lanMain_.Expect(MSG_COMMAND, &m, 1000));
    EXPECT_EQ(m.len, CMD_DATA);
    EXPECT_EQ(Be32(m.payload + CMD_INDEX), gDeviceInfo[idx].CmdIndex);
    EXPECT_EQ(Be32(m.payload + CMD_UCID), gUCID_Lan[0]);
    EXPECT_EQ(m.payload[CMD_UCID], 0xFF);
}

/* Through relays: all three at the start, again when a fresh list came or
   30 seconds after the last poll; a list request while no send runs. */
TEST_F(RecvFromNet, RelayPollScheduleCycleByCycle)
{
    AddRelays(3);
    StartServers(RelayEntries(), true, false);
    StartRelays();
    for (auto &p : plays_) p->pollAckP = p->pollAckD = NO_ANSWER;
    InitClient();
    int32_t idx = RelayHandle() - QLX_DEVICE_HANDLE_BASE;
    QLX_Lock();
    st_DeviceInfo *e = &gDeviceInfo[idx];
    uint32_t t = _QLX_GetTimeCount();
    QLX_RecvLoop s = {idx, 0, 0, 0, 1, t, 0, 0};
    struct Step {
        uint32_t c, dt;
        uint8_t newList;
        int polls;
    } steps[] = {{0, 0, 0, 1}, {1, 0, 0, 0}, {2, 30, 0, 0}, {3, 31, 0, 1}, {4, 31, 0, 0}, {5, 32, 1, 1}, {6, 32, 0, 0}};
    int sent = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.c);
        s.cyclesDone = st.c;
        e->bNewAPSList = st.newList;
        e->PollAck = 7;
        QLX_RecvCycleWork(&s, t + st.dt);
        EXPECT_EQ(e->PollAck, st.polls ? 0 : 7);
        if (st.polls) {
            EXPECT_EQ(s.lastPoll, t + st.dt);
        }
        EXPECT_EQ(e->bNewAPSList, 0);
        sent += st.polls;
    }
    for (auto &sv : servers_) EXPECT_EQ(sv.Count(MSG_APSLIST), 0) << "a list is held";
    /* No list: a request goes out, unless a send runs. */
    e->APSCount = 0;
    e->TimeNextAPSList = 0;
    e->bSending = 1;
    QLX_RecvCycleWork(&s, t + 40);
    e->bSending = 0;
    QLX_RecvCycleWork(&s, t + 41);
    EXPECT_EQ(e->TimeNextAPSList, t + 51);
    EXPECT_EQ(e->APSListRank, 65535);
    static const uint8_t mark[kSentinel] = {7, 7, 7};
    e->APSCount = 3;
    for (int i = 0; i < 3; i++) __QLX_API_SendCommandToPS(idx, i, mark, kSentinel);
    QLX_Unlock();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CountBefore(*relays_[i], MSG_COMMAND, 0, kSentinel), sent);
        ASSERT_TRUE(WaitCount(servers_[i], MSG_APSLIST, 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto &sv : servers_) EXPECT_EQ(sv.Count(MSG_APSLIST), 1);
}

/* Through relays, while no response has come: a poll to every relay at the
   start, then again every 30 cycles to one relay at a time (the slots that
   hold a relay in turn) until cycle 500, as long as a send repeats its
   command. The repeats leave the poll's answer and time alone. */
TEST_F(RecvFromNet, RelayPollRepeatsToOneRelayAtATimeWhileNoResponseCame)
{
    AddRelays(2);
    StartServers(RelayEntries(), true, false);
    StartRelays();
    for (auto &p : plays_) p->pollAckP = p->pollAckD = NO_ANSWER;
    InitClient();
    int32_t idx = RelayHandle() - QLX_DEVICE_HANDLE_BASE;
    QLX_Lock();
    st_DeviceInfo *e = &gDeviceInfo[idx];
    uint32_t t = _QLX_GetTimeCount();
    QLX_RecvLoop s = {idx, 0, 0, 0, 1, t, 0, 0};
    std::vector<uint32_t> touched; /* cycles whose work changed PollAck or lastPoll */
    for (uint32_t c = 0; c < 600; c++) {
        s.cyclesDone = c;
        e->PollAck = 4;
        uint32_t before = s.lastPoll;
        QLX_RecvCycleWork(&s, t);
        if (e->PollAck != 4 || s.lastPoll != before) touched.push_back(c);
    }
    static const uint8_t mark[kSentinel] = {7, 7, 7};
    for (int i = 0; i < 2; i++) __QLX_API_SendCommandToPS(idx, i, mark, kSentinel);
    QLX_Unlock();
    EXPECT_EQ(touched, std::vector<uint32_t>{0}) << "only the poll of every relay counts as a poll";
    /* Cycle 0 to both; 30, 90, ..., 450 to the first; 60, 120, ..., 480 to
       the second; none from cycle 500 on. */
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CountBefore(*relays_[i], MSG_COMMAND, 0, kSentinel), 1 + 8);
    }
}

/* The device's response went out, and was refused or lost, before the
   receive began, and the receive's first polls are lost. A device with a
   running response sends it again through the relay of each poll it
   receives; the receive's repeated polls fetch it well within its limit
   (with only the first polls, it would wait 30 seconds for the next). */
TEST_F(RecvFromNet, RepeatedPollsFetchAResponseWhenTheFirstPollsAreLost)
{
    AddRelays(2);
    StartServers(RelayEntries(), true, false);
    InitClient();
    int32_t h = RelayHandle();
    static const uint8_t answer[4] = {0x52, 0x45, 0x3A, 0x31};
    std::atomic<int> polls[2] = {{0}, {0}};
    for (size_t i = 0; i < relays_.size(); i++) {
        std::atomic<int> *count = &polls[i];
        relays_[i]->Start([count](TestPeer &peer, const PeerMsg &m) {
            if (m.type != MSG_COMMAND || m.len != CMD_DATA) return;
            if (count->fetch_add(1) == 0) return; /* the first poll through each relay is lost */
            const char *key = peer.Key(m.keyIndex);
            uint8_t ack[ACK_SIZE];
            PeerBuild_Ack(ack, m.payload, 3);
            peer.Send(m.from, m.fromPort, MSG_COMMAND_ACKD, ack, ACK_SIZE, key);
            uint8_t p[QLX_PAYLOAD_MAX];
            uint16_t len = PeerBuild_CmdResp(p, TestDID(), kAssignedUCID, TestIP(127, 0, 0, 1), m.fromPort, 900, 7,
                                             answer, sizeof answer);
            peer.Send(m.from, m.fromPort, MSG_RESPONSE, p, len, key);
        });
    }
    uint8_t buf[16];
    uint16_t size = sizeof buf;
    ASSERT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 20000), QLX_OK);
    ASSERT_EQ(size, sizeof answer);
    EXPECT_EQ(memcmp(buf, answer, sizeof answer), 0);
    EXPECT_GE(polls[0].load() + polls[1].load(), 3);
}

/* No answer on the local network: polls at cycles 0, 5, ..., 95, then -27. */
TEST_F(RecvFromNet, LocalPollUnansweredEndsAtCycle99)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.pollAckD = NO_ANSWER;
    InitClient();
    int32_t h = LanHandle();
    int32_t idxBefore = gCmdIndex;
    QLX_Lock();
    gDeviceInfo[0].CmdAckP_Fail = 7; /* left by an earlier send: cleared */
    QLX_Unlock();
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 0), QLX_ERR_DEVICE_NO_ACK);
    EXPECT_EQ(gCmdIndex, idxBefore + 1) << "a receive alone takes a new index";
    EXPECT_EQ(gDeviceInfo[0].RecvState, 0);
    static const uint8_t mark[kSentinel] = {7, 7, 7};
    QLX_Lock();
    __QLX_API_SendCommandLan(0, mark, kSentinel);
    QLX_Unlock();
    EXPECT_EQ(CountBefore(lanMain_, MSG_COMMAND, 0, kSentinel), 20);
}

/* Without a relay list a receive asks for one in its first cycle, however
   far off the time of the next request was. */
TEST_F(RecvFromNet, WithoutARelayListOneIsAskedForAtOnce)
{
    StartServers({}, true, false);
    InitClient();
    QLX_Lock();
    int32_t idx = TestDeviceEntry(TestDID());
    for (int i = 0; i < 3; i++) gDeviceInfo[idx].Server[i] = servers_[i].Addr();
    gDeviceInfo[idx].TimeNextAPSList = _QLX_GetTimeCount() + 100;
    QLX_Unlock();
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(QLX_DEVICE_HANDLE_BASE + idx, buf, &size, 50), QLX_ERR_TIMEOUT);
    for (auto &sv : servers_) EXPECT_TRUE(WaitCount(sv, MSG_APSLIST, 1));
}

TEST_F(RecvFromNet, ShortLimitIsOneCycle)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.pollAckD = NO_ANSWER;
    InitClient();
    int32_t h = LanHandle();
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 9), QLX_ERR_TIMEOUT);
    EXPECT_EQ(size, sizeof buf);
    static const uint8_t mark[kSentinel] = {7, 7, 7};
    QLX_Lock();
    __QLX_API_SendCommandLan(0, mark, kSentinel);
    QLX_Unlock();
    EXPECT_EQ(CountBefore(lanMain_, MSG_COMMAND, 0, kSentinel), 1);
}

TEST_F(RecvFromNet, ResponseIsDeliveredAndAcknowledged)
{
    StartServers({});
    StartLanDevice(false);
    InitClient();
    int32_t h = LanHandle();
    QLX_Lock();
    gUCID_Lan[0] = 0xFF010203u;
    gUCID_Lan[1] = 99;
    QLX_Unlock();
    Recv r;
    StartRecv(&r, h, 1400, 0);
    ASSERT_TRUE(lanMain_.Expect(MSG_COMMAND, nullptr, 3000));
    uint8_t data[1280];
    for (int i = 0; i < 1280; i++) data[i] = (uint8_t)(i * 3);
    SendResponse(lanMain_, gUCID_Lan, 500, 1, data, 1280);
    r.th.join();
    ASSERT_EQ(r.rc.load(), QLX_OK);
    EXPECT_EQ(r.size, 1280);
    EXPECT_EQ(memcmp(r.buf, data, 1280), 0);
    PeerMsg m;
    ASSERT_TRUE(lanMain_.Expect(MSG_RESPONSE_ACKC, &m, 1000));
    EXPECT_EQ(m.keyIndex, 0);
    EXPECT_EQ(m.payload[ACK_RESULT], 0);
    EXPECT_EQ(m.payload[ACK_RESULT2], 0);
    EXPECT_EQ(Be32(m.payload + ACK_INDEX), 1u);
    EXPECT_EQ(Be32(m.payload + ACK_TIME), 500u);
    EXPECT_EQ(Be16(m.payload + ACK_CLIENTPORT), _QLX_gMyLocalPort);
    EXPECT_EQ(Be32(m.payload + ACK_UCID), 0xFF010203u);
    EXPECT_EQ(Entry(0).RecvState, 0);
}

TEST_F(RecvFromNet, LongResponseIsCutAndConsumed)
{
    StartServers({});
    StartLanDevice(false);
    InitClient();
    int32_t h = LanHandle();
    Recv r;
    StartRecv(&r, h, 100, 0);
    ASSERT_TRUE(lanMain_.Expect(MSG_COMMAND, nullptr, 3000));
    uint8_t data[200];
    for (int i = 0; i < 200; i++) data[i] = (uint8_t)(200 - i);
    SendResponse(lanMain_, gUCID_Lan, 500, 1, data, 200);
    r.th.join();
    EXPECT_EQ(r.rc.load(), QLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.size, 100);
    EXPECT_EQ(memcmp(r.buf, data, 100), 0);
    EXPECT_EQ(r.buf[100], 0);
    /* A copy of it is not delivered again. */
    Recv again;
    StartRecv(&again, h, 1400, 300);
    ASSERT_TRUE(Receiving(h));
    SendResponse(lanMain_, gUCID_Lan, 500, 1, data, 200);
    again.th.join();
    EXPECT_EQ(again.rc.load(), QLX_ERR_TIMEOUT);
    PeerMsg m;
    ASSERT_TRUE(lanMain_.Expect(MSG_RESPONSE_ACKC, &m, 1000));
    ASSERT_TRUE(lanMain_.Expect(MSG_RESPONSE_ACKC, &m, 1000));
    EXPECT_EQ(m.payload[ACK_RESULT], 0);
}

TEST_F(RecvFromNet, BusyAndBroken)
{
    StartServers({});
    StartLanDevice(false);
    InitClient();
    int32_t h = LanHandle();
    Recv r;
    StartRecv(&r, h, 100, 0);
    ASSERT_TRUE(Receiving(h));
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 5), QLX_ERR_RECVFROM_BUSY);
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(h), QLX_OK);
    r.th.join();
    EXPECT_EQ(r.rc.load(), QLX_ERR_USER_BREAK);
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(h), QLX_ERR_NO_RECVFROM_PENDING);
    /* The break is cleared by the next receive. */
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 5), QLX_ERR_TIMEOUT);
}

TEST_F(RecvFromNet, BrokenByCloseHandle)
{
    StartServers({});
    StartLanDevice(false);
    InitClient();
    int32_t h = LanHandle();
    Recv r;
    StartRecv(&r, h, 100, 0);
    ASSERT_TRUE(Receiving(h));
    EXPECT_EQ(QLX_ZEPA_CloseHandle(h), QLX_OK);
    r.th.join();
    EXPECT_EQ(r.rc.load(), QLX_ERR_USER_BREAK);
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 5), QLX_ERR_INVALID_HANDLE);
}

/* 253 to a poll: -36 now and on every later call, until a send succeeds. */
TEST_F(RecvFromNet, DeviceClosedTheExchange)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.pollAckD = -3;
    InitClient();
    int32_t h = LanHandle();
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 0), QLX_ERR_REMOTE_CLOSED);
    static const uint8_t mark1[3] = {1, 1, 1}, mark2[4] = {2, 2, 2, 2};
    QLX_Lock();
    __QLX_API_SendCommandLan(0, mark1, 3);
    QLX_Unlock();
    int polls = CountBefore(lanMain_, MSG_COMMAND, 0, 3);
    EXPECT_GE(polls, 1);
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 0), QLX_ERR_REMOTE_CLOSED);
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 1000), QLX_ERR_REMOTE_CLOSED);
    QLX_Lock();
    __QLX_API_SendCommandLan(0, mark2, 4);
    QLX_Unlock();
    EXPECT_EQ(CountBefore(lanMain_, MSG_COMMAND, 0, 4), polls) << "refused at once, without a poll";
    lanPlay_.pollAckD = 3;
    lanPlay_.ackD = 0;
    ASSERT_EQ(SendBytes(10, 1), h);
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 200), QLX_ERR_TIMEOUT);
    EXPECT_GE(lanMain_.Count(MSG_COMMAND), polls + 2) << "the send and a new poll";
}

/* Every relay refuses the poll: -29, and for good while the relays stay. */
TEST_F(RecvFromNet, DeviceOffline)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) {
        p->pollAckP = 2;
        p->pollAckD = NO_ANSWER;
    }
    InitClient();
    int32_t h = RelayHandle();
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 0), QLX_ERR_DEVICE_OFFLINE);
    EXPECT_EQ(Entry(0).bOffline, 1);
    int polls = relays_[0]->Count(MSG_COMMAND);
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 0), QLX_ERR_DEVICE_OFFLINE);
    static const uint8_t mark[kSentinel] = {7, 7, 7};
    QLX_Lock();
    __QLX_API_SendCommandToPS(0, 0, mark, kSentinel);
    QLX_Unlock();
    EXPECT_EQ(CountBefore(*relays_[0], MSG_COMMAND, 0, kSentinel), polls);
}

TEST_F(RecvFromNet, ResponseThroughARelay)
{
    AddRelays(3);
    StartServers(RelayEntries());
    StartRelays();
    for (auto &p : plays_) p->pollAckP = p->pollAckD = NO_ANSWER;
    InitClient();
    int32_t h = RelayHandle();
    Recv r;
    StartRecv(&r, h, 100, 3000);
    for (auto &rl : relays_) ASSERT_TRUE(rl->Expect(MSG_COMMAND, nullptr, 3000));
    QLX_Lock();
    gTime_LastAckFromServer = 0xFFFFFFFFu;
    QLX_Unlock();
    uint8_t data[1] = {0x5A};
    SendResponse(*relays_[1], gUCID, 700, 3, data, 1);
    r.th.join();
    ASSERT_EQ(r.rc.load(), QLX_OK);
    EXPECT_EQ(r.size, 1);
    EXPECT_EQ(r.buf[0], 0x5A);
    EXPECT_NE(Locked([] { return gTime_LastAckFromServer; }), 0xFFFFFFFFu)
        << "a response through a relay is server contact";
    PeerMsg m;
    ASSERT_TRUE(relays_[1]->Expect(MSG_RESPONSE_ACKC, &m, 1000));
    EXPECT_EQ(m.payload[ACK_RESULT], 0);
}

/* The acknowledgement of a response from a device of another network goes
   out under that network's key, so that the device and its relays can read
   it. */
TEST_F(RecvFromNet, AcknowledgementUnderTheKeyOfTheDevicesNetwork)
{
    StartServers({});
    StartLanDevice(false, kOtherKey);
    InitClient();
    int32_t h = LanHandle(kOtherKey);
    Recv r;
    StartRecv(&r, h, 100, 3000);
    PeerMsg m;
    ASSERT_TRUE(lanMain_.Expect(MSG_COMMAND, &m, 3000));
    EXPECT_EQ(m.keyIndex, 0) << "the poll went out under the device's key";
    uint8_t data[4] = {1, 2, 3, 4};
    SendResponse(lanMain_, gUCID_Lan, 800, 1, data, 4);
    r.th.join();
    ASSERT_EQ(r.rc.load(), QLX_OK);
    ASSERT_TRUE(lanMain_.Expect(-1, &m, 1000));
    while (m.decode == 0 && m.type == MSG_COMMAND) ASSERT_TRUE(lanMain_.Expect(-1, &m, 1000));
    EXPECT_EQ(m.decode, 0) << "the device cannot read the acknowledgement";
    EXPECT_EQ(m.type, MSG_RESPONSE_ACKC);
    EXPECT_EQ(m.payload[ACK_RESULT], 0);
}

/* The polls never move the index to 0x7FFFFFFF, so the next send still
   restarts the series. */
TEST_F(RecvFromNet, PollsLeaveTheIndexWrapToTheSend)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.ackD = 0;
    InitClient();
    int32_t h = LanHandle();
    QLX_Lock();
    gCmdIndex = 0x7FFFFFFD;
    QLX_Unlock();
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 5), QLX_ERR_TIMEOUT);
    EXPECT_EQ(Locked([] { return gCmdIndex; }), 0x7FFFFFFE);
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 5), QLX_ERR_TIMEOUT);
    EXPECT_EQ(Locked([] { return gCmdIndex; }), 0x7FFFFFFE);
    EXPECT_EQ(Entry(0).CmdIndex, 0x7FFFFFFEu);
    ASSERT_EQ(SendBytes(10, 1), h);
    EXPECT_EQ(Locked([] { return gCmdIndex; }), 1);
    EXPECT_EQ(Entry(0).CmdIndex, 1u);
}

/* --- the Response handler, called directly; the answers are captured --- */

class ResponseHandler : public RecvFromNet {
protected:
    void SetUp() override
    {
        RecvFromNet::SetUp();
        if (IsSkipped()) return;
        /* No server answers, so that no late Hello reply moves the contact
           time these tests look at. */
        StartServers({}, false);
        StartLanDevice(false);
        InitClient(false);
        QLX_Lock();
        idx_ = KnownLanEntry();
        gUCID[0] = kAssignedUCID[0];
        gUCID[1] = kAssignedUCID[1];
        gUCID_Lan[0] = 0xFF000001u;
        gUCID_Lan[1] = 2;
        QLX_Unlock();
        e_ = &gDeviceInfo[idx_];
    }
    /* Hands a Response to the handler as the dispatcher would, and returns
       the result of the answer (-1: none). */
    int Handle(const uint32_t ucid[2], uint32_t ts, uint32_t index, const uint8_t *data, uint16_t n,
               const st_DID &did = TestDID())
    {
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t len = PeerBuild_CmdResp(p, did, ucid, TestIP(127, 0, 0, 1), 4321, ts, index, data, n);
        QLX_RxMsg m = TestMsg(p, len, lanMain_.Addr(), lanMain_.Port(), now_, _QLX_gAES128Key);
        m.type = MSG_RESPONSE;
        m.holdable = holdable_ ? 1 : 0;
        static const uint8_t mark[kSentinel] = {1, 1, 1};
        QLX_Lock();
        Handle_Response(&m);
        /* Marks the end of the answers, whatever became of the entry. */
        _QLX_Proto_Send_Command(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &m.from, m.port, &did, ucid,
                                &_QLX_gMyLocalIP, _QLX_gMyLocalPort, 0, 0, kSentinel, mark);
        QLX_Unlock();
        PeerMsg a;
        int result = -2;
        while (result == -2) {
            if (!lanMain_.Expect(-1, &a, 2000)) return -3;
            if (a.decode != 0) continue;
            if (a.type == MSG_COMMAND) result = -1;
            if (a.type == MSG_RESPONSE_ACKC) {
                result = a.payload[ACK_RESULT];
                EXPECT_EQ(Be32(a.payload + ACK_INDEX), index);
                EXPECT_EQ(Be32(a.payload + ACK_TIME), ts);
                EXPECT_EQ(Be16(a.payload + ACK_CLIENTPORT), 4321);
                lanMain_.Expect(MSG_COMMAND, nullptr, 2000);
            }
        }
        return result;
    }
    int32_t idx_ = -1;
    st_DeviceInfo *e_ = nullptr;
    uint32_t now_ = 1000;
    bool holdable_ = false; /* as from the network: the handler may hold it */
};

TEST_F(ResponseHandler, Branches)
{
    const uint8_t a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 6};
    const uint32_t stranger[2] = {1, 2};
    EXPECT_EQ(Handle(stranger, 10, 1, a, 5), -1) << "unknown UCID: no answer";
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, a, 5), 255) << "no receive waiting";
    EXPECT_EQ(e_->RespIndex, 0u);
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, a, 5, TestDID("ABC", 1, "DEF")), 253) << "no entry for the DID";

    e_->RecvState = 1;
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, a, 5), 0);
    EXPECT_EQ(e_->RecvState, 2);
    EXPECT_EQ(e_->RespSize, 5);
    EXPECT_EQ(memcmp(e_->RespBuf, a, 5), 0);
    EXPECT_EQ(e_->LastRespSize, 5);
    EXPECT_EQ(e_->TimeRespData, now_);
    EXPECT_EQ(e_->RespTimeStamp, 10u);
    EXPECT_EQ(e_->RespIndex, 1u);

    EXPECT_EQ(Handle(gUCID_Lan, 10, 2, b, 5), -1) << "one stored and not yet returned";
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, a, 5), 0) << "a repeat, whatever the state";
    e_->RecvState = 1;
    e_->RespSize = 0;
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, b, 5), 0) << "same index, other data: still a repeat";
    EXPECT_EQ(e_->RecvState, 1);
    EXPECT_EQ(Handle(gUCID_Lan, 10, 2, a, 5), 0) << "same data within 60 s";
    EXPECT_EQ(e_->RecvState, 1);
    EXPECT_EQ(e_->RespIndex, 1u);
    EXPECT_EQ(Handle(gUCID_Lan, 10, 3, nullptr, 0), 0) << "no data";
    EXPECT_EQ(e_->RecvState, 1);
    now_ += 60;
    EXPECT_EQ(Handle(gUCID_Lan, 10, 4, a, 5), 0) << "same data 60 s later is new";
    EXPECT_EQ(e_->RecvState, 2);
    EXPECT_EQ(e_->RespIndex, 4u);
    e_->RecvState = 1;
    EXPECT_EQ(Handle(gUCID_Lan, 10, 5, b, 5), 0) << "other data";
    EXPECT_EQ(e_->RecvState, 2);
    e_->RecvState = 1;
    EXPECT_EQ(Handle(gUCID_Lan, 11, 1, b, 5), 0) << "a new series starts again at 1";
    EXPECT_EQ(e_->RecvState, 1) << "but the same data within 60 s is still a copy";
    EXPECT_EQ(e_->RespIndex, 0u);
    EXPECT_EQ(Handle(gUCID_Lan, 11, 1, a, 4), 0);
    EXPECT_EQ(e_->RecvState, 2);
    EXPECT_EQ(e_->RespTimeStamp, 11u);
}

TEST_F(ResponseHandler, ServerContactOnlyThroughRelays)
{
    const uint8_t a[1] = {1};
    QLX_Lock();
    gTime_LastAckFromServer = 0xFFFFFFFFu;
    QLX_Unlock();
    Handle(gUCID_Lan, 10, 1, a, 1);
    EXPECT_EQ(Locked([] { return gTime_LastAckFromServer; }), 0xFFFFFFFFu);
    Handle(gUCID, 10, 1, a, 1, TestDID("NONE", 1, "X"));
    EXPECT_EQ(Locked([] { return gTime_LastAckFromServer; }), now_);
}

/* The device sends again, under a new index, a response the client has
   already taken and returned (its SendBack heard "not receiving" from an
   early copy): the client says it has it, also with no receive waiting, so
   the device is not kept sending until its limit. Other data with no
   receive waiting is still refused. */
TEST_F(ResponseHandler, AResponseAlreadyTakenIsAcknowledgedWithoutAReceive)
{
    const uint8_t a[4] = {4, 3, 2, 1}, b[4] = {4, 3, 2, 0};
    e_->RecvState = 1;
    ASSERT_EQ(Handle(gUCID_Lan, 10, 1, a, 4), 0);
    e_->RecvState = 0; /* the receive returned it */
    EXPECT_EQ(Handle(gUCID_Lan, 10, 2, a, 4), 0);
    EXPECT_EQ(Handle(gUCID_Lan, 10, 3, b, 4), 255);
    EXPECT_EQ(e_->RespIndex, 1u);
}

/* A response that beats the receive following a send the device took (the
   send has its acknowledgement and has not returned, or returned a moment
   ago) is held back, not refused: the receive that starts takes it at once.
   Held past its time, it is refused as if it had only then arrived, and one
   whose handle was closed meanwhile is answered as for a closed handle. */
TEST_F(ResponseHandler, HeldForTheReceiveThatFollowsATakenSend)
{
    const uint8_t a[3] = {9, 8, 7};
    LongHold hold;
    holdable_ = true;
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, a, 3), 255) << "no send taken lately";

    QLX_Lock();
    gSendTaken[idx_] = 1;
    gSendTakenTick[idx_] = _QLX_GetTickCount();
    QLX_Unlock();
    EXPECT_EQ(Handle(gUCID_Lan, 10, 2, a, 3), -1) << "held, not answered yet";
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(QLX_DEVICE_HANDLE_BASE + idx_, buf, &size, 1000), QLX_OK);
    ASSERT_EQ(size, 3);
    EXPECT_EQ(memcmp(buf, a, 3), 0);
    PeerMsg ack;
    ASSERT_TRUE(lanMain_.Expect(MSG_RESPONSE_ACKC, &ack, 2000));
    EXPECT_EQ(ack.payload[ACK_RESULT], 0);
    EXPECT_EQ(Be32(ack.payload + ACK_INDEX), 2u);

    const uint8_t b[3] = {1, 1, 1}, c[3] = {2, 2, 2};
    QLX_Lock();
    gSendTaken[idx_] = 0;
    e_->bSending = 1;
    e_->CmdAckD_OK = 7;
    QLX_Unlock();
    EXPECT_EQ(Handle(gUCID_Lan, 10, 3, b, 3), -1) << "the send has its answer and has not returned";
    QLX_Lock();
    e_->bSending = 0;
    QLX_Unlock();
    hold.EndNow();
    ASSERT_TRUE(lanMain_.Expect(MSG_RESPONSE_ACKC, &ack, 2000));
    EXPECT_EQ(ack.payload[ACK_RESULT], 255) << "no receive came in time";
    EXPECT_EQ(Be32(ack.payload + ACK_INDEX), 3u);

    QLX_gHoldMs.store(60000);
    QLX_Lock();
    gSendTaken[idx_] = 1;
    gSendTakenTick[idx_] = _QLX_GetTickCount();
    QLX_Unlock();
    EXPECT_EQ(Handle(gUCID_Lan, 10, 4, c, 3), -1);
    EXPECT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + idx_), QLX_OK);
    hold.EndNow();
    ASSERT_TRUE(lanMain_.Expect(MSG_RESPONSE_ACKC, &ack, 2000));
    EXPECT_EQ(ack.payload[ACK_RESULT], 253) << "the handle was closed meanwhile";
    EXPECT_EQ(Be32(ack.payload + ACK_INDEX), 4u);
}

/* A response held back for the receive of a handle that is then closed is
   that handle's: the close answers it as for a closed handle, and the next
   send to the same device (whether it gets the same entry again or another)
   never receives it as the answer to its own command; the device's real
   answer to that command is taken. */
TEST_F(ResponseHandler, AHeldResponseGoesWithItsClosedHandle)
{
    const uint8_t old[3] = {6, 6, 6}, fresh[3] = {5, 4, 3};
    struct Row {
        const char *name;
        bool sameEntry;
    } rows[] = {{"the closed entry is taken again", true}, {"another entry for the device", false}};
    LongHold hold;
    holdable_ = true;
    int32_t idx = idx_;
    uint32_t index = 10;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lanMain_.ClearCaptured(); /* the last row's polls */
        QLX_Lock();
        gSendTaken[idx] = 1;
        gSendTakenTick[idx] = _QLX_GetTickCount();
        QLX_Unlock();
        index += 1;
        ASSERT_EQ(Handle(gUCID_Lan, 10, index, old, 3), -1) << "held for the receive";
        ASSERT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + idx), QLX_OK);
        PeerMsg ack;
        bool answered = lanMain_.Expect(MSG_RESPONSE_ACKC, &ack, 3000);
        EXPECT_TRUE(answered) << "answered by the close";
        if (answered) {
            EXPECT_EQ(Be32(ack.payload + ACK_INDEX), index);
            EXPECT_EQ(ack.payload[ACK_RESULT], QLX_ACK_NO_PEER);
        }

        /* The next send to the device was taken: its entry, then its receive. */
        QLX_Lock();
        if (row.sameEntry) gLastDeviceInfoIndex = idx;
        int32_t next = KnownLanEntry();
        gSendTaken[next] = 1;
        gSendTakenTick[next] = _QLX_GetTickCount();
        QLX_Unlock();
        ASSERT_EQ(next == idx, row.sameEntry);
        Recv r;
        StartRecv(&r, QLX_DEVICE_HANDLE_BASE + next, sizeof r.buf, 5000);
        bool receiving = WaitLocked([next] { return gDeviceInfo[next].RecvState != 0; });
        index += 1;
        SendResponse(lanMain_, gUCID_Lan, 10, index, fresh, 3);
        r.th.join();
        EXPECT_EQ(r.rc.load(), QLX_OK);
        ASSERT_EQ(r.size, 3);
        EXPECT_EQ(memcmp(r.buf, fresh, 3), 0) << "the answer to the new command, not the held one";
        ASSERT_TRUE(receiving);
        ASSERT_TRUE(lanMain_.Expect(MSG_RESPONSE_ACKC, &ack, 3000));
        EXPECT_EQ(Be32(ack.payload + ACK_INDEX), index);
        EXPECT_EQ(ack.payload[ACK_RESULT], QLX_ACK_TAKEN);
        idx = next;
    }
}

/* A response from neither the device's address and port nor one of its
   relays is a forgery, even under the right key and UCID: not taken, not
   answered. Here the entry knows the device at another port of the host the
   response comes from; then it knows that host:port as a relay. */
TEST_F(ResponseHandler, TakenOnlyFromThePathsToTheDevice)
{
    const uint8_t a[3] = {7, 7, 7};
    e_->RecvState = 1;
    e_->LanPort = (uint16_t)(lanMain_.Port() + 1);
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, a, 3), -1);
    EXPECT_EQ(e_->RecvState, 1);
    EXPECT_EQ(e_->RespSize, 0);
    e_->LanPort = 0;
    e_->APS[1] = TestRelay(1, 102, (uint16_t)(lanMain_.Port() + 1));
    e_->APSCount = 1;
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, a, 3), -1) << "the relay's address with another port";
    e_->APS[1].Port = lanMain_.Port();
    EXPECT_EQ(Handle(gUCID_Lan, 10, 1, a, 3), 0) << "through the relay";
    EXPECT_EQ(e_->RecvState, 2);
    EXPECT_EQ(e_->RespSize, 3);
}

/* The pair of a closed handle still answers its late copies 0. */
TEST_F(ResponseHandler, RememberedPairOfAClosedHandle)
{
    const uint8_t a[2] = {1, 2};
    e_->RecvState = 1;
    ASSERT_EQ(Handle(gUCID_Lan, 10, 7, a, 2), 0);
    e_->RecvState = 0;
    ASSERT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + idx_), QLX_OK);
    EXPECT_EQ(Handle(gUCID_Lan, 10, 7, a, 2), 0) << "no entry, but remembered";
    EXPECT_EQ(Handle(gUCID_Lan, 10, 6, a, 2), 0) << "an older index of the series";
    /* A device that restarted with its clock behind starts a new series:
       not a copy, and with no handle for it the client says so. */
    EXPECT_EQ(Handle(gUCID_Lan, 9, 3, a, 2), 253) << "older in both";
    EXPECT_EQ(Handle(gUCID_Lan, 10, 8, a, 2), 253) << "a newer index";
    EXPECT_EQ(Handle(gUCID_Lan, 11, 1, a, 2), 253) << "a newer time stamp";
}

} // namespace
