/* QLX_ZEPA_SendBack on the wire: a device library answers a client through
   three relay peers or directly; the peers count the Responses they get
   and answer as a relay or the client would. */
#include "poll_until.h"
#include "recv_device_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

const uint32_t kRelayUCID[2] = {0x01000001u, 0x0000BEEFu};
const uint32_t kLanUCID[2] = {0xFF7F1234u, 0x65000000u};
const uint8_t kData[6] = {'a', 'n', 's', 'w', 'e', 'r'};

/* How a peer answers each Response it gets. */
enum Reply { SILENT, ACKP_OK, ACKP_REFUSE, ACKC_OK, ACKC_NOT_RECEIVING, ACKC_CLOSED };

class SendBackNet : public DeviceLibrary {
protected:
    TestPeer relays[3];
    std::atomic<int> reply[3] = {{SILENT}, {SILENT}, {SILENT}};
    std::atomic<int> clientReply{SILENT};

    void SetUp() override
    {
        DeviceLibrary::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        static const char *const addrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(relays[i].Open(addrs[i], 0, kDevKey));
            relays[i].Start(Answering(&reply[i]));
        }
        client.Stop();
        client.Start(Answering(&clientReply));
    }
    void TearDown() override
    {
        for (TestPeer &r : relays) r.Close();
        DeviceLibrary::TearDown();
    }

    static PeerAutoReply Answering(std::atomic<int> *how)
    {
        return [how](TestPeer &peer, const PeerMsg &m) {
            if (m.type != MSG_RESPONSE) return;
            uint8_t type = MSG_RESPONSE_ACKC;
            int8_t result = 0;
            switch (how->load()) {
            case ACKP_OK: type = MSG_RESPONSE_ACKP; break;
            case ACKP_REFUSE:
                type = MSG_RESPONSE_ACKP;
                result = 1;
                break;
            case ACKC_OK: break;
            case ACKC_NOT_RECEIVING: result = -1; break;
            case ACKC_CLOSED: result = -3; break;
            default: return;
            }
            uint8_t ack[ACK_SIZE];
            uint16_t n = PeerBuild_Ack(ack, m.payload, result);
            peer.Send(m.from, m.fromPort, type, ack, n);
        };
    }

    /* A client whose commands came through the three relay peers. */
    int32_t RelayClient()
    {
        QLX_Lock();
        int32_t k = AllocateClientInfo();
        st_ClientInfo &ci = gClientInfo[k];
        memcpy(ci.UCID, kRelayUCID, sizeof(ci.UCID));
        for (int i = 0; i < 3; i++) {
            ci.Relay[i].Addr = relays[i].Addr();
            ci.Relay[i].Port = relays[i].Port();
            char addr[16];
            snprintf(addr, sizeof(addr), "127.0.0.%d", 20 + i);
            ci.ClientLocalAddr[i] = PeerIP(addr);
            ci.ClientLocalPort[i] = (uint16_t)(7000 + i);
        }
        QLX_Unlock();
        return k;
    }
    /* A client on the local network: the client peer. */
    int32_t LanClient()
    {
        QLX_Lock();
        int32_t k = AllocateClientInfo();
        st_ClientInfo &ci = gClientInfo[k];
        memcpy(ci.UCID, kLanUCID, sizeof(ci.UCID));
        ci.LanAddr = client.Addr();
        ci.LanPort = client.Port();
        QLX_Unlock();
        return k;
    }
    /* The engine's Hello reply handler writes it. */
    static uint32_t TimeStamp()
    {
        QLX_Lock();
        uint32_t t = gTime_UTC;
        QLX_Unlock();
        return t;
    }
    int Responses(TestPeer &p) { return p.Count(MSG_RESPONSE); }
    int RelayResponses() { return Responses(relays[0]) + Responses(relays[1]) + Responses(relays[2]); }
    void SetAll(int how)
    {
        for (auto &r : reply) r = how;
    }
    static void WaitRunning(int32_t k)
    {
        for (int i = 0; i < 1000; i++) {
            QLX_Lock();
            bool running = gClientInfo[k].bSending == 1;
            QLX_Unlock();
            if (running) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

TEST_F(SendBackNet, RelayRepeatScheduleWithoutAnyAnswer)
{
    int32_t k = RelayClient();
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_NO_RELAY_REPLY);
    /* Cycles 0 (slots 0, 1, 2), 1 (0), 2 (1), 30 (2), 60 (0), 90 (1),
       120 (2), 150 (0), 180 (1); none from cycle 210 on. */
    EXPECT_EQ(Responses(relays[0]), 4);
    EXPECT_EQ(Responses(relays[1]), 4);
    EXPECT_EQ(Responses(relays[2]), 3);

    const st_ClientInfo &ci = gClientInfo[k];
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        PeerMsg m;
        ASSERT_TRUE(relays[i].Expect(MSG_RESPONSE, &m, 1000));
        EXPECT_EQ(m.len, CMD_DATA + sizeof(kData));
        EXPECT_EQ(m.fromPort, LibPort());
        EXPECT_EQ(m.keyIndex, 0);
        st_DID did;
        QLX_GetDIDField(m.payload + CMD_DID, &did);
        st_DID own = DevDID();
        EXPECT_TRUE(DIDisTheSame(&did, &own));
        EXPECT_EQ(get32be(m.payload + CMD_UCID), kRelayUCID[0]);
        EXPECT_EQ(get32be(m.payload + CMD_UCID + 4), kRelayUCID[1]);
        EXPECT_EQ(memcmp(m.payload + CMD_CLIENTADDR, ci.ClientLocalAddr[i].b, 16), 0);
        EXPECT_EQ(get16be(m.payload + CMD_CLIENTPORT), 7000 + i);
        EXPECT_EQ(get32be(m.payload + CMD_TIME), TimeStamp());
        EXPECT_EQ(get32be(m.payload + CMD_INDEX), ci.RespIndex);
        EXPECT_EQ(get16be(m.payload + CMD_LEN), sizeof(kData));
        EXPECT_EQ(memcmp(m.payload + CMD_DATA, kData, sizeof(kData)), 0);
    }
    EXPECT_EQ(ci.SendCount, 11);
}

/* A client known through two relays: the repeats that would fall on the
   empty slot go to the next relay instead, so both relays get every other
   one and none is lost on a slot that is no path. */
TEST_F(SendBackNet, RelayRepeatsWithTwoRelaysSkipTheEmptySlot)
{
    int32_t k = RelayClient();
    QLX_Lock();
    gClientInfo[k].Relay[2] = st_ServerEntry{};
    QLX_Unlock();
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_NO_RELAY_REPLY);
    /* Cycles 0 (slots 0, 1), 1 (0), 2 (1), 30 (0), 60 (1), 90 (0),
       120 (1), 150 (0), 180 (1). */
    EXPECT_EQ(Responses(relays[0]), 5);
    EXPECT_EQ(Responses(relays[1]), 5);
    EXPECT_EQ(Responses(relays[2]), 0);
}

/* The first copies came before the client's RecvFrom waited: one relay's
   client answered "not receiving", the other's answer was lost, and with a
   limit under a second nothing is repeated. The client's RecvFrom then
   polls through a relay: the device sends the response through it at once,
   and still answers the poll. */
TEST_F(SendBackNet, APollThroughARelayFetchesTheRunningResponse)
{
    int32_t k = RelayClient();
    QLX_Lock();
    gClientInfo[k].Relay[2] = st_ServerEntry{};
    uint32_t cmdTime = gClientInfo[k].CmdTimeStamp;
    QLX_Unlock();
    reply[0] = ACKC_NOT_RECEIVING;
    int32_t rc = 1;
    std::thread send([&] { rc = QLX_ZEPA_SendBack(k, kData, sizeof(kData), 900); });
    WaitRunning(k);
    bool refused = false, running = true;
    for (int i = 0; i < 1500 && !refused && running; i++) {
        QLX_Lock();
        refused = gClientInfo[k].RespAckC_NotRecv == 1;
        running = gClientInfo[k].bSending == 1;
        QLX_Unlock();
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!refused && !running) {
        send.join();
        GTEST_SKIP() << "the send ended (" << rc << ") before the test saw its first copy refused: too slow a machine";
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(Responses(relays[0]), 1);
    reply[0] = ACKC_OK;
    uint8_t poll[CMD_DATA];
    st_DID own = DevDID();
    uint16_t n = PeerBuild_CmdResp(poll, own, kRelayUCID, PeerIP("127.0.0.20"), 7000, cmdTime, 9, nullptr, 0);
    ASSERT_GT(relays[0].Send(Loopback(), LibPort(), MSG_COMMAND, poll, n), 0);
    send.join();
    EXPECT_EQ(rc, QLX_OK) << "responses through relay 0: " << Responses(relays[0])
                          << ", relay 1: " << Responses(relays[1]);
    EXPECT_EQ(Responses(relays[0]), 2);
    /* The second relay's copy may still be on its way from the engine, when
       the answer came before its pause was over. */
    for (int i = 0; i < 3000 && Responses(relays[1]) < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Responses(relays[1]), 1);
    PeerMsg ack;
    ASSERT_TRUE(relays[0].Expect(MSG_COMMAND_ACKD, &ack, 1000));
    EXPECT_EQ(ack.payload[ACK_RESULT], 3);
}

/* The first relay's copy leaves while the others are still to go out, with
   the lock released: a close, or a break, given right then from another
   thread ends the send with -31, and the close waits for it. */
TEST_F(SendBackNet, ACloseOrBreakWhileTheResponseIsOnItsWay)
{
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "close" : "break");
        int32_t k = RelayClient();
        std::atomic<int32_t> stopped{1};
        relays[0].Stop();
        relays[0].Start([&, k](TestPeer &, const PeerMsg &m) {
            if (m.type != MSG_RESPONSE || stopped.load() != 1) return;
            stopped = close ? QLX_ZEPA_CloseHandle(k) : QLX_ZEPA_SendBack_Break(k);
        });
        EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_USER_BREAK);
        for (int i = 0; i < 500 && stopped.load() == 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(stopped.load(), QLX_OK);
        QLX_Lock();
        EXPECT_EQ(gClientInfo[k].bInUse, close ? 0 : 1);
        EXPECT_EQ(gClientInfo[k].bSending, 0);
        QLX_Unlock();
        relays[0].Stop();
        if (!close) {
            EXPECT_EQ(QLX_ZEPA_CloseHandle(k), QLX_OK);
        }
    }
}

TEST_F(SendBackNet, RelayLimitBelowASecondSendsOnlyTheFirstThree)
{
    int32_t k = RelayClient();
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 900), QLX_ERR_NO_RELAY_REPLY);
    EXPECT_EQ(Responses(relays[0]), 1);
    EXPECT_EQ(Responses(relays[1]), 1);
    EXPECT_EQ(Responses(relays[2]), 1);
}

TEST_F(SendBackNet, LocalClientEveryTenCycles)
{
    int32_t k = LanClient();
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 500), QLX_ERR_CLIENT_NO_ACK);
    /* Cycles 0, 10, 20, 30, 40 and 50 of 51. */
    EXPECT_EQ(Responses(client), 6);
    EXPECT_EQ(RelayResponses(), 0);
    PeerMsg m;
    ASSERT_TRUE(client.Expect(MSG_RESPONSE, &m, 1000));
    EXPECT_EQ(memcmp(m.payload + CMD_CLIENTADDR, client.Addr().b, 16), 0);
    EXPECT_EQ(get16be(m.payload + CMD_CLIENTPORT), client.Port());
    EXPECT_EQ(get32be(m.payload + CMD_UCID), kLanUCID[0]);
}

TEST_F(SendBackNet, ClientTookTheResponse)
{
    struct Row {
        const char *name;
        bool lan;
    } rows[] = {{"through relays", false}, {"directly", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int32_t k = r.lan ? LanClient() : RelayClient();
        reply[1] = ACKC_OK;
        clientReply = ACKC_OK;
        EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_OK);
        EXPECT_EQ(gClientInfo[k].bSending, 0);
    }
}

/* The first relay's client takes the response at once: the call returns
   without waiting out the pauses before the other two copies, which still
   leave, spaced as before, from the engine. */
TEST_F(SendBackNet, CopiesStillDueWhenTheClientAnsweredLeaveAllTheSame)
{
    int32_t k = RelayClient();
    reply[0] = ACKC_OK;
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_OK);
    for (int i = 0; i < 3000 && (Responses(relays[1]) < 1 || Responses(relays[2]) < 1); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Responses(relays[0]), 1);
    EXPECT_EQ(Responses(relays[1]), 1);
    EXPECT_EQ(Responses(relays[2]), 1);
}

TEST_F(SendBackNet, ClientNotReceivingOnEveryPath)
{
    int32_t k = RelayClient();
    SetAll(ACKC_NOT_RECEIVING);
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_CLIENT_NOT_RECEIVING);
    /* Ended on the answers of cycle 0, long before the repeats of cycle 30. */
    EXPECT_LE(RelayResponses(), 5);

    int32_t lan = LanClient();
    clientReply = ACKC_NOT_RECEIVING;
    EXPECT_EQ(QLX_ZEPA_SendBack(lan, kData, sizeof(kData), 5000), QLX_ERR_CLIENT_NOT_RECEIVING);
    EXPECT_EQ(Responses(client), 1);
}

TEST_F(SendBackNet, NotReceivingOnSomePathsOnly)
{
    int32_t k = RelayClient();
    reply[0] = ACKC_NOT_RECEIVING;
    reply[2] = ACKC_NOT_RECEIVING;
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 300), QLX_ERR_NO_RELAY_REPLY);
    EXPECT_EQ(gClientInfo[k].RespAckC_NotRecv, 5);
}

/* A client whose commands came through one relay only: that relay is its
   every path, and its "not receiving" ends the send with -24 (so that the
   device tries again), not with -28 after the whole limit. */
TEST_F(SendBackNet, NotReceivingOnTheOnlyPathOfAClientBehindOneRelay)
{
    int32_t k = RelayClient();
    QLX_Lock();
    for (int i = 1; i < 3; i++) gClientInfo[k].Relay[i] = st_ServerEntry{};
    QLX_Unlock();
    reply[0] = ACKC_NOT_RECEIVING;
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_CLIENT_NOT_RECEIVING);
    EXPECT_EQ(Responses(relays[0]), 1) << "ended on the first answer";
    EXPECT_EQ(Responses(relays[1]) + Responses(relays[2]), 0);
}

TEST_F(SendBackNet, ClientClosedItsHandle)
{
    int32_t k = RelayClient();
    reply[2] = ACKC_CLOSED;
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_REMOTE_CLOSED);
    /* Every later send on the handle ends after its first cycle. The relays
       count in their own threads: the first send's three copies are counted
       before the later ones are. */
    SetAll(SILENT);
    for (int i = 0; i < 1000 && RelayResponses() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int before = RelayResponses();
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_REMOTE_CLOSED);
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_REMOTE_CLOSED);
    for (int i = 0; i < 1000 && RelayResponses() < before + 6; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RelayResponses(), before + 6);
}

TEST_F(SendBackNet, RelayAcceptedButTheClientNeverAnswered)
{
    int32_t k = RelayClient();
    reply[1] = ACKP_OK;
    reply[2] = ACKP_REFUSE;
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 300), QLX_ERR_CLIENT_NO_ACK);
    EXPECT_EQ(gClientInfo[k].RespAckP_OK, 2);
}

TEST_F(SendBackNet, RelaysRefusedToForward)
{
    int32_t k = RelayClient();
    SetAll(ACKP_REFUSE);
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_ERR_CLIENT_UNREACHABLE);
    EXPECT_LE(RelayResponses(), 5);

    /* One refusal and silence elsewhere: the same, at the end of the limit. */
    SetAll(SILENT);
    reply[0] = ACKP_REFUSE;
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 300), QLX_ERR_CLIENT_UNREACHABLE);
    EXPECT_EQ(gClientInfo[k].RespAckP_Fail, 1);
}

TEST_F(SendBackNet, BreakThenANormalSend)
{
    int32_t k = RelayClient();
    int32_t result = 1;
    std::thread send([&] { result = QLX_ZEPA_SendBack(k, kData, sizeof(kData), 60000); });
    WaitRunning(k);
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 100), QLX_ERR_SENDBACK_BUSY);
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(k), QLX_OK);
    send.join();
    EXPECT_EQ(result, QLX_ERR_USER_BREAK);
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(k), QLX_ERR_NO_SENDBACK_PENDING);

    reply[0] = ACKC_OK;
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 5000), QLX_OK);
}

TEST_F(SendBackNet, IndexWrapTakesANewTimeStamp)
{
    /* Wait for the servers' time, so that the stamp before the wrap is known. */
    for (int i = 0; i < 2000 && TimeStamp() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int32_t k = RelayClient();
    QLX_Lock();
    gRespIndex = 0x7FFFFFFE;
    gTime_UTC = 12345;
    QLX_Unlock();
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 0), QLX_ERR_NO_RELAY_REPLY);
    EXPECT_EQ(gRespIndex, 1);
    EXPECT_EQ(gClientInfo[k].RespIndex, 1u);
    PeerMsg m;
    ASSERT_TRUE(relays[0].Expect(MSG_RESPONSE, &m, 2000));
    EXPECT_EQ(get32be(m.payload + CMD_INDEX), 1u);
    /* The configured servers' Hello reply carries 1700000000. */
    EXPECT_EQ(get32be(m.payload + CMD_TIME), 1700000000u);
}

/* --- a client repeating its last command ---
   A client polls the device with the same command. The copy is taken and not
   handed to the application again; the response the application gave to the
   first is sent to the client as the copy's response, directly or through
   the relay the copy came through. */

const uint8_t kStatus[6] = {'s', 't', 'a', 't', 'u', 's'};
const uint8_t kReading[5] = {'2', '1', '.', '5', 'C'};
const uint32_t kClientStamp = 1711000000u;

/* A waiting QLX_ZEPA_Recv of the device's application, on its own thread. */
struct AppRecv {
    std::thread th;
    std::atomic<int32_t> rc{1};
    uint8_t buf[1400];
    uint16_t size = sizeof(buf);
    ~AppRecv()
    {
        if (th.joinable()) {
            QLX_ZEPA_Recv_Break();
            th.join();
        }
    }
};

class RepeatedCommand : public SendBackNet {
protected:
    /* The client's side of the path: the client peer itself on the local
       network, or the relay peer in slot 0. */
    TestPeer &Side(bool lan) { return lan ? client : relays[0]; }
    std::atomic<int> &ReplyOf(bool lan) { return lan ? clientReply : reply[0]; }
    /* The client's time stamp: a new one starts a new series of indexes, as
       a client started again does. */
    uint32_t stamp_ = kClientStamp;
    /* The local-network client's UCID: several clients may share the peer. */
    uint32_t lanUCID_[2] = {kLanUCID[0], kLanUCID[1]};

    /* A command (n = 0: a poll) from the client, the way the path goes. */
    void SendCommand(bool lan, uint32_t index, const uint8_t *data, uint16_t n)
    {
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t len = PeerBuild_CmdResp(p, DevDID(), lan ? lanUCID_ : kRelayUCID, PeerIP("127.0.0.9"), 4321, stamp_,
                                         index, data, n);
        Side(lan).Send(Loopback(), LibPort(), MSG_COMMAND, p, len);
    }
    /* Result of the Command_AckD that answers index, or -1. */
    int Acked(bool lan, uint32_t index)
    {
        PeerMsg m;
        for (int i = 0; i < 100 && Side(lan).Expect(MSG_COMMAND_ACKD, &m, 5000); i++)
            if (get32be(m.payload + ACK_INDEX) == index) return m.payload[ACK_RESULT];
        return -1;
    }
    /* A poll, answered "known client" (3). Whatever the device sent for the
       datagrams before it has arrived once its answer has. */
    void Poll(bool lan, uint32_t index)
    {
        SendCommand(lan, index, nullptr, 0);
        EXPECT_EQ(Acked(lan, index), 3);
    }
    static bool RecvWaits()
    {
        QLX_Lock();
        bool w = gFlagRecv == RECV_WAITING;
        QLX_Unlock();
        return w;
    }
    void StartRecv(AppRecv &r)
    {
        r.size = sizeof(r.buf);
        /* The limit only bounds a test gone wrong: every wait ends on a
           command or a break. */
        r.th = std::thread([&r] { r.rc = QLX_ZEPA_Recv(r.buf, &r.size, 60000, 0); });
        ASSERT_TRUE(PollUntil(RecvWaits));
    }
    static int32_t EndRecv(AppRecv &r)
    {
        if (r.th.joinable()) r.th.join();
        return r.rc;
    }
    /* The client's first command, handed to the application; answered with
       kReading when `answer`. Returns the handle, or -1. */
    int32_t FirstExchange(bool lan, bool answer)
    {
        AppRecv r;
        StartRecv(r);
        SendCommand(lan, 1, kStatus, sizeof(kStatus));
        EXPECT_EQ(Acked(lan, 1), 0);
        int32_t h = EndRecv(r);
        EXPECT_GE(h, 0);
        EXPECT_EQ(r.size, sizeof(kStatus));
        if (h < 0 || !answer) return h;
        ReplyOf(lan) = ACKC_OK;
        EXPECT_EQ(QLX_ZEPA_SendBack(h, kReading, sizeof(kReading), 3000), QLX_OK);
        return h;
    }
    /* The next Response to the client: its index, after checking that it
       carries kReading to this client; 0 when none came. */
    /* From here on only responses sent from now count: a late copy of an
       earlier send's response may still be on its way to the peer. */
    void Fresh(bool lan)
    {
        QLX_Lock();
        base_ = (uint32_t)gRespIndex;
        QLX_Unlock();
        Side(lan).ClearCaptured();
    }
    /* Responses under an index handed out since Fresh. */
    int NewResponses(bool lan)
    {
        int n = 0;
        for (const PeerMsg &m : Side(lan).Captured())
            if (m.decode == 0 && m.type == MSG_RESPONSE && get32be(m.payload + CMD_INDEX) > base_) n++;
        return n;
    }
    /* The next new Response (see Fresh), whole. */
    bool NextNew(bool lan, PeerMsg *m)
    {
        for (int i = 0; i < 100; i++) {
            if (!Side(lan).Expect(MSG_RESPONSE, m, 5000)) return false;
            if (get32be(m->payload + CMD_INDEX) > base_) return true;
        }
        return false;
    }
    uint32_t base_ = 0;

    uint32_t Reading(bool lan)
    {
        PeerMsg m;
        if (!NextNew(lan, &m)) return 0;
        EXPECT_EQ(m.len, CMD_DATA + sizeof(kReading));
        EXPECT_EQ(memcmp(m.payload + CMD_DATA, kReading, sizeof(kReading)), 0);
        const uint32_t *ucid = lan ? lanUCID_ : kRelayUCID;
        EXPECT_EQ(get32be(m.payload + CMD_UCID), ucid[0]);
        EXPECT_EQ(get32be(m.payload + CMD_UCID + 4), ucid[1]);
        EXPECT_EQ(get32be(m.payload + CMD_TIME), TimeStamp());
        if (!lan) {
            EXPECT_EQ(memcmp(m.payload + CMD_CLIENTADDR, PeerIP("127.0.0.9").b, 16), 0);
            EXPECT_EQ(get16be(m.payload + CMD_CLIENTPORT), 4321);
        }
        return get32be(m.payload + CMD_INDEX);
    }
};

struct PathRow {
    const char *name;
    bool lan;
};
const PathRow kPaths[] = {{"local network", true}, {"through a relay", false}};

TEST_F(RepeatedCommand, ACopyGetsTheResponseToTheFirstAndTheApplicationSeesItOnce)
{
    for (const PathRow &row : kPaths) {
        SCOPED_TRACE(row.name);
        int32_t h = FirstExchange(row.lan, true);
        ASSERT_GE(h, 0);
        QLX_Lock();
        uint32_t first = gClientInfo[h].RespIndex;
        QLX_Unlock();
        AppRecv r;
        StartRecv(r);
        Fresh(row.lan);

        SendCommand(row.lan, 2, kStatus, sizeof(kStatus));
        EXPECT_EQ(Acked(row.lan, 2), 0);
        uint32_t second = Reading(row.lan);
        EXPECT_GT(second, first) << "a response of its own, under a new index";
        EXPECT_TRUE(RecvWaits()) << "the application saw the command once";

        /* The third copy: the client does not acknowledge at once, and its
           receive's polls fetch the response again until it does. */
        ReplyOf(row.lan) = SILENT;
        SendCommand(row.lan, 3, kStatus, sizeof(kStatus));
        EXPECT_EQ(Acked(row.lan, 3), 0);
        PeerMsg third;
        ASSERT_TRUE(NextNew(row.lan, &third));
        uint32_t thirdIndex = get32be(third.payload + CMD_INDEX);
        EXPECT_GT(thirdIndex, second);
        Poll(row.lan, 103);
        EXPECT_EQ(Reading(row.lan), thirdIndex) << "sent again on the poll";
        uint8_t ack[ACK_SIZE];
        uint16_t n = PeerBuild_Ack(ack, third.payload, 0);
        Side(row.lan).Send(Loopback(), LibPort(), MSG_RESPONSE_ACKC, ack, n);
        int before = NewResponses(row.lan);
        Poll(row.lan, 104);
        Poll(row.lan, 105);
        EXPECT_EQ(NewResponses(row.lan), before) << "acknowledged: not sent again";

        EXPECT_TRUE(RecvWaits());
        ASSERT_EQ(QLX_ZEPA_Recv_Break(), QLX_OK);
        EXPECT_EQ(EndRecv(r), QLX_ERR_USER_BREAK);
        ASSERT_EQ(QLX_ZEPA_CloseHandle(h), QLX_OK);
    }
}

/* Where the device holds no response to the command, a copy is only
   acknowledged, as it always was; once the window has passed, it is a new
   command. */
TEST_F(RepeatedCommand, WithoutAKeptResponseACopyIsOnlyAcknowledged)
{
    struct Row {
        const char *name;
        bool answered;  /* the application answered the first */
        uint32_t later; /* seconds between the first and the copy */
        bool handed;    /* the copy reaches the application */
    } rows[] = {
        {"not answered yet", false, 0, false},
        {"answered, 61 s later", true, 61, true},
        {"not answered, 61 s later", false, 61, true},
    };
    for (const Row &row : rows) {
        for (const PathRow &path : kPaths) {
            SCOPED_TRACE(std::string(row.name) + ", " + path.name);
            stamp_ += 1;
            int32_t h = FirstExchange(path.lan, row.answered);
            ASSERT_GE(h, 0);
            if (row.later != 0) {
                QLX_Lock();
                QLX_TestAdvanceSeconds(row.later);
                QLX_Unlock();
            }
            AppRecv r;
            StartRecv(r);
            Fresh(path.lan);
            SendCommand(path.lan, 2, kStatus, sizeof(kStatus));
            EXPECT_EQ(Acked(path.lan, 2), 0);
            Poll(path.lan, 102);
            EXPECT_EQ(NewResponses(path.lan), 0);
            if (row.handed) {
                EXPECT_EQ(EndRecv(r), h);
            } else {
                EXPECT_TRUE(RecvWaits());
                ASSERT_EQ(QLX_ZEPA_Recv_Break(), QLX_OK);
                EXPECT_EQ(EndRecv(r), QLX_ERR_USER_BREAK);
            }
            ASSERT_EQ(QLX_ZEPA_CloseHandle(h), QLX_OK);
        }
    }
}

/* The device keeps the answers of QLX_KEPT_RESPONSES clients: one client
   more, and the one whose command is oldest has its copy only acknowledged,
   while the others still get their answers. */
TEST_F(RepeatedCommand, AnswersAreKeptForAFewClientsTheOldestGoesFirst)
{
    const int kClients = (int)QLX_KEPT_RESPONSES + 1;
    int32_t handles[kClients];
    for (int i = 0; i < kClients; i++) {
        SCOPED_TRACE(i);
        lanUCID_[1] = kLanUCID[1] + (uint32_t)i;
        handles[i] = FirstExchange(true, true);
        ASSERT_GE(handles[i], 0);
        /* The next client's command is a second younger. */
        QLX_Lock();
        QLX_TestAdvanceSeconds(1);
        QLX_Unlock();
    }
    struct Row {
        int client;
        bool answered;
    } rows[] = {{0, false}, {1, true}, {kClients - 1, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.client);
        lanUCID_[1] = kLanUCID[1] + (uint32_t)row.client;
        AppRecv r;
        StartRecv(r);
        Fresh(true);
        SendCommand(true, 2, kStatus, sizeof(kStatus));
        EXPECT_EQ(Acked(true, 2), 0);
        if (row.answered) {
            EXPECT_NE(Reading(true), 0u);
        }
        Poll(true, 102);
        /* The poll may already have brought the kept response once more. */
        if (row.answered) {
            EXPECT_GE(NewResponses(true), 1);
        } else {
            EXPECT_EQ(NewResponses(true), 0);
        }
        EXPECT_TRUE(RecvWaits());
    }
    for (int32_t h : handles) EXPECT_EQ(QLX_ZEPA_CloseHandle(h), QLX_OK);
}

} // namespace
