/* The device's Command handler, branch by branch, with its Command_AckD
   captured by a client peer; and a command over the wire into a waiting
   QLX_ZEPA_Recv. The handler is driven through the dispatcher, with the
   lock held, as the engine drives it. */
#include "held.h"
#include "recv_device_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

const uint32_t kRelayUCID[2] = {0x01000001u, 0x0000BEEFu};
const uint32_t kLanUCID[2] = {0xFF120000u | 4321u, 0x65000000u};

struct CmdFields {
    st_DID did = DevDID();
    uint32_t ucid[2] = {kRelayUCID[0], kRelayUCID[1]};
    uint32_t ts = 1700000000u;
    uint32_t index = 1;
    std::vector<uint8_t> data = {0x10, 0x20, 0x30};
    uint16_t fromPort = 0; /* 0: the client peer's port */
    int64_t now = -1;      /* -1: the engine clock */
    const uint8_t *rxKey = nullptr;
    st_IPa statedAddr = PeerIP("127.0.0.9");
    uint16_t statedPort = 4321;
    bool holdable = false; /* as from the network: the handler may hold it */
};

class CommandHandler : public DeviceLibrary {
protected:
    uint8_t payload_[QLX_PACKET_MAX];

    void Deliver(const CmdFields &c)
    {
        QLX_Lock();
        DeliverLocked(c);
        QLX_Unlock();
    }
    /* Lock held: the engine's server replies also write the contact time,
       so a test of it must look under the same lock. */
    void DeliverLocked(const CmdFields &c)
    {
        memset(payload_, 0, sizeof(payload_));
        uint16_t len = PeerBuild_CmdResp(payload_, c.did, c.ucid, c.statedAddr, c.statedPort, c.ts, c.index,
                                         c.data.data(), (uint16_t)c.data.size());
        QLX_RxMsg m{};
        m.p = payload_;
        m.len = len;
        m.from = Loopback();
        m.port = c.fromPort != 0 ? c.fromPort : client.Port();
        m.key = c.rxKey != nullptr ? c.rxKey : _QLX_gAES128Key;
        m.now = c.now >= 0 ? (uint32_t)c.now : _QLX_GetTimeCount();
        m.type = MSG_COMMAND;
        m.holdable = c.holdable ? 1 : 0;
        QLX_Dispatch(MSG_COMMAND, &m);
    }
    /* Result byte of the next Command_AckD, which must answer index; -1 if
       none came. */
    int Answer(uint32_t index, PeerMsg *out = nullptr)
    {
        PeerMsg msg;
        if (!client.Expect(MSG_COMMAND_ACKD, &msg, 3000)) return -1;
        EXPECT_EQ(get32be(msg.payload + ACK_INDEX), index);
        if (out != nullptr) *out = msg;
        return msg.payload[ACK_RESULT];
    }
    int DeliverAndAnswer(const CmdFields &c)
    {
        Deliver(c);
        return Answer(c.index);
    }
    /* A Recv is waiting (the mailbox is empty). */
    static void RecvWaiting(int32_t option = 0)
    {
        QLX_Lock();
        gFlagRecv = 1;
        gRecvCmdSize = 0;
        gRecvOption = option;
        QLX_Unlock();
    }
    static int32_t Find(const uint32_t ucid[2])
    {
        QLX_Lock();
        int32_t k = SearchClientInfoByUCID(ucid);
        QLX_Unlock();
        return k;
    }
    /* A client entry as a taken command leaves it. */
    static int32_t KnownClient(const uint32_t ucid[2], uint32_t ts, uint32_t index)
    {
        QLX_Lock();
        int32_t k = AllocateClientInfo();
        gClientInfo[k].UCID[0] = ucid[0];
        gClientInfo[k].UCID[1] = ucid[1];
        gClientInfo[k].CmdTimeStamp = ts;
        gClientInfo[k].CmdIndex = index;
        QLX_Unlock();
        return k;
    }
};

TEST_F(CommandHandler, OtherDIDDroppedAnswersUnderTheOwnKeyEchoingTheCommand)
{
    RecvWaiting();
    CmdFields other;
    other.did = DevDID(123457);
    other.index = 7;
    Deliver(other);
    CmdFields otherPrefix;
    otherPrefix.did = DevDID(123456, "ABD");
    otherPrefix.index = 8;
    Deliver(otherPrefix);

    /* Decoded under another network's key (a device-entry key): still
       answered under the own key. */
    uint8_t foreignKey[16];
    memcpy(foreignKey, kOtherKey, 16);
    CmdFields own;
    own.index = 9;
    own.rxKey = foreignKey;
    own.statedPort = 0x1234;
    own.ts = 0xA1B2C3D4u;
    Deliver(own);
    PeerMsg ack;
    ASSERT_EQ(Answer(9, &ack), 0);
    EXPECT_EQ(ack.keyIndex, 0);
    EXPECT_EQ(ack.len, ACK_SIZE);
    EXPECT_EQ(ack.fromPort, LibPort());
    st_DID did;
    QLX_GetDIDField(ack.payload + ACK_DID, &did);
    EXPECT_TRUE(DIDisTheSame(&did, &own.did));
    EXPECT_EQ(get32be(ack.payload + ACK_UCID), kRelayUCID[0]);
    EXPECT_EQ(get32be(ack.payload + ACK_UCID + 4), kRelayUCID[1]);
    EXPECT_EQ(memcmp(ack.payload + ACK_CLIENTADDR, own.statedAddr.b, 16), 0);
    EXPECT_EQ(get32be(ack.payload + ACK_TIME), 0xA1B2C3D4u);
    EXPECT_EQ(get16be(ack.payload + ACK_CLIENTPORT), 0x1234);
    EXPECT_EQ(ack.payload[ACK_RESULT2], 0);
    /* Nothing else was answered: the two for other DIDs were dropped. */
    EXPECT_EQ(client.Count(MSG_COMMAND_ACKD), 1);
}

TEST_F(CommandHandler, PollsOfUnknownAndKnownClients)
{
    RecvWaiting();
    CmdFields poll;
    poll.data.clear();
    poll.index = 3;
    EXPECT_EQ(DeliverAndAnswer(poll), 253);
    EXPECT_EQ(Find(kRelayUCID), -1);

    int32_t k = KnownClient(kRelayUCID, poll.ts, 1);
    poll.index = 4;
    poll.fromPort = 40001;
    Deliver(poll); /* answered to port 40001, where nobody listens */
    poll.fromPort = 0;
    poll.index = 5;
    EXPECT_EQ(DeliverAndAnswer(poll), 3);
    EXPECT_EQ(gFlagRecv, 1);
    /* A known client's poll notes where it came from. */
    EXPECT_EQ(gClientInfo[k].Relay[0].Port, 40001);
    EXPECT_EQ(gClientInfo[k].Relay[1].Port, client.Port());
    EXPECT_EQ(gClientInfo[k].CmdIndex, 1u);
}

TEST_F(CommandHandler, RememberedPairOfAClosedHandle)
{
    const uint32_t T = 1700000000u;
    struct Row {
        const char *name;
        uint32_t ts, index;
        int taken;
    } rows[] = {
        {"same pair", T, 5, 0},
        {"older index", T, 4, 0},
        /* Another series, also under an earlier time stamp (a client that
           restarted with its clock behind), is new whatever its index. */
        {"older time stamp", T - 1, 5, 1},
        {"older both", T - 9, 1, 1},
        {"newer index", T, 6, 1},
        {"newer time stamp, older index", T + 1, 2, 1},
    };
    for (uint32_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        const uint32_t ucid[2] = {0x02000000u, i};
        int32_t k = KnownClient(ucid, T, 5);
        ASSERT_EQ(QLX_ZEPA_CloseHandle(k), QLX_OK);
    }
    for (uint32_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.name);
        RecvWaiting();
        CmdFields c;
        c.ucid[0] = 0x02000000u;
        c.ucid[1] = i;
        c.ts = r.ts;
        c.index = r.index;
        EXPECT_EQ(DeliverAndAnswer(c), 0);
        EXPECT_EQ(gFlagRecv, r.taken ? 2 : 1);
        EXPECT_EQ(Find(c.ucid) >= 0, r.taken != 0);
    }
}

TEST_F(CommandHandler, RefusedWhileNoRecvWaits)
{
    CmdFields c;
    EXPECT_EQ(DeliverAndAnswer(c), 255);
    EXPECT_EQ(Find(kRelayUCID), -1);

    /* A command already stored: a new client is refused too. */
    QLX_Lock();
    gFlagRecv = 2;
    QLX_Unlock();
    c.index = 2;
    EXPECT_EQ(DeliverAndAnswer(c), 255);
    EXPECT_EQ(Find(kRelayUCID), -1);

    /* And so is a known client's new command, which is not recorded. */
    int32_t k = KnownClient(kRelayUCID, c.ts, 1);
    c.index = 3;
    EXPECT_EQ(DeliverAndAnswer(c), 255);
    EXPECT_EQ(gClientInfo[k].CmdIndex, 1u);
    EXPECT_EQ(gClientInfo[k].LastCmdSize, 0);

    /* Sent again once a Recv waits: taken. */
    RecvWaiting();
    EXPECT_EQ(DeliverAndAnswer(c), 0);
    EXPECT_EQ(gFlagRecv, 2);
    EXPECT_EQ(gClientInfoIndex, k);
}

TEST_F(CommandHandler, OptionOneTakesFirstCommandsOnlyFromTheLocalNetwork)
{
    RecvWaiting(1);
    CmdFields relay;
    EXPECT_EQ(DeliverAndAnswer(relay), 255);
    EXPECT_EQ(Find(kRelayUCID), -1);

    CmdFields lan;
    memcpy(lan.ucid, kLanUCID, sizeof(lan.ucid));
    EXPECT_EQ(DeliverAndAnswer(lan), 0);
    EXPECT_EQ(gFlagRecv, 2);
    EXPECT_GE(Find(kLanUCID), 0);

    /* A relay client already known keeps being served. */
    int32_t k = KnownClient(kRelayUCID, relay.ts, 0);
    RecvWaiting(1);
    relay.index = 2;
    EXPECT_EQ(DeliverAndAnswer(relay), 0);
    EXPECT_EQ(gFlagRecv, 2);
    EXPECT_EQ(gClientInfoIndex, k);
}

TEST_F(CommandHandler, FullClientTableRefusesANewClient)
{
    QLX_Lock();
    for (int i = 0; i < CH; i++) {
        int32_t k = AllocateClientInfo();
        gClientInfo[k].UCID[0] = 0x03000000u;
        gClientInfo[k].UCID[1] = (uint32_t)i;
    }
    QLX_Unlock();
    RecvWaiting();
    CmdFields c;
    EXPECT_EQ(DeliverAndAnswer(c), 255);
    EXPECT_EQ(gFlagRecv, 1);
}

TEST_F(CommandHandler, RelaySlotsTakeNewSendersInTurn)
{
    int32_t k = KnownClient(kRelayUCID, 1700000000u, 0);
    struct Row {
        uint16_t from;
        uint16_t statedPort;
        const char *statedAddr;
        uint8_t slot; /* where the sender must be found afterwards */
        uint8_t next;
    } rows[] = {
        {40001, 1001, "127.0.0.11", 0, 1}, {40002, 1002, "127.0.0.12", 1, 2},
        {40003, 1003, "127.0.0.13", 2, 0}, {40002, 1999, "127.0.0.99", 1, 0}, /* known: nothing changes */
        {40004, 1004, "127.0.0.14", 0, 1},                                    /* replaces the oldest */
    };
    uint32_t index = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.from);
        CmdFields poll;
        poll.data.clear();
        poll.index = index++;
        poll.fromPort = r.from;
        poll.statedPort = r.statedPort;
        poll.statedAddr = PeerIP(r.statedAddr);
        Deliver(poll);
        QLX_Lock();
        const st_ClientInfo &ci = gClientInfo[k];
        EXPECT_EQ(ci.Relay[r.slot].Port, r.from);
        st_IPa lo = Loopback();
        EXPECT_TRUE(_QLX_IPa_IsTheSame(&ci.Relay[r.slot].Addr, &lo));
        EXPECT_EQ(ci.Relay[r.slot].ServerID, 0u);
        EXPECT_EQ(ci.NextRelaySlot, r.next);
        QLX_Unlock();
    }
    const st_ClientInfo &ci = gClientInfo[k];
    const uint16_t ports[3] = {1004, 1002, 1003};
    const char *addrs[3] = {"127.0.0.14", "127.0.0.12", "127.0.0.13"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ci.ClientLocalPort[i], ports[i]);
        st_IPa a = PeerIP(addrs[i]);
        EXPECT_TRUE(_QLX_IPa_IsTheSame(&ci.ClientLocalAddr[i], &a));
    }
    EXPECT_EQ(ci.Relay[0].Port, 40004);
}

TEST_F(CommandHandler, NewTimeStampStartsANewSeries)
{
    KnownClient(kRelayUCID, 1700000000u, 10);
    RecvWaiting();
    CmdFields c;
    c.ts = 1700000000u;
    c.index = 3;
    EXPECT_EQ(DeliverAndAnswer(c), 0); /* a repeat of the old series */
    EXPECT_EQ(gFlagRecv, 1);
    c.ts = 1700000500u;
    c.index = 1;
    EXPECT_EQ(DeliverAndAnswer(c), 0);
    EXPECT_EQ(gFlagRecv, 2);
    int32_t k = Find(kRelayUCID);
    EXPECT_EQ(gClientInfo[k].CmdTimeStamp, 1700000500u);
    EXPECT_EQ(gClientInfo[k].CmdIndex, 1u);
}

/* Index 0 never comes from a library (indexes start at 1); from a client
   without an entry it is answered as taken before, and leaves no entry in
   use behind, so such commands cannot fill the table. */
TEST_F(CommandHandler, IndexZeroFromANewClientKeepsNoEntry)
{
    RecvWaiting();
    CmdFields c;
    c.index = 0;
    EXPECT_EQ(DeliverAndAnswer(c), 0);
    EXPECT_EQ(gFlagRecv, 1);
    QLX_Lock();
    int inUse = 0;
    for (int i = 0; i < CH; i++) inUse += gClientInfo[i].bInUse;
    QLX_Unlock();
    EXPECT_EQ(inUse, 0);
}

TEST_F(CommandHandler, RepeatsAndTheSameDataWithinAMinute)
{
    RecvWaiting();
    CmdFields c;
    c.index = 1;
    c.now = 5000;
    EXPECT_EQ(DeliverAndAnswer(c), 0);
    ASSERT_EQ(gFlagRecv, 2);
    int32_t k = gClientInfoIndex;
    EXPECT_EQ(gClientInfo[k].TimeCmdData, 5000u);

    struct Row {
        const char *name;
        uint32_t index;
        uint32_t now;
        std::vector<uint8_t> data;
        int taken;
    } rows[] = {
        {"the same command again", 1, 5001, {0x10, 0x20, 0x30}, 0},
        {"same data, new index, 59 s later", 2, 5059, {0x10, 0x20, 0x30}, 0},
        {"other data, new index", 3, 5059, {0x10, 0x20, 0x31}, 1},
        {"longer data, new index", 4, 5059, {0x10, 0x20, 0x31, 0x00}, 1},
        {"same data as the last taken, 60 s later", 5, 5059 + 60, {0x10, 0x20, 0x31, 0x00}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        RecvWaiting();
        CmdFields n;
        n.index = r.index;
        n.now = r.now;
        n.data = r.data;
        EXPECT_EQ(DeliverAndAnswer(n), 0);
        EXPECT_EQ(gFlagRecv, r.taken ? 2 : 1);
        if (r.taken) {
            EXPECT_EQ(gClientInfo[k].CmdIndex, r.index);
            EXPECT_EQ(gClientInfo[k].TimeCmdData, r.now);
            EXPECT_EQ(gRecvCmdSize, r.data.size());
        }
    }
}

TEST_F(CommandHandler, TakenCommandFromARelayClient)
{
    RecvWaiting();
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13);
    CmdFields c;
    c.data = data;
    c.ts = 1711111111u;
    c.index = 77;
    c.now = 4242;
    QLX_Lock();
    gTime_LastAckFromServer = 1;
    DeliverLocked(c);
    EXPECT_EQ(gTime_LastAckFromServer, 4242u);
    QLX_Unlock();
    EXPECT_EQ(Answer(c.index), 0);
    ASSERT_EQ(gFlagRecv, 2);
    int32_t k = gClientInfoIndex;
    ASSERT_EQ(Find(kRelayUCID), k);
    const st_ClientInfo &ci = gClientInfo[k];
    EXPECT_EQ(gRecvCmdSize, 1000);
    EXPECT_EQ(memcmp(gRecvCmdBuf, data.data(), 1000), 0);
    EXPECT_EQ(ci.LastCmdSize, 1000);
    EXPECT_EQ(memcmp(ci.LastCmdData, data.data(), 1000), 0);
    EXPECT_EQ(ci.TimeCmdData, 4242u);
    EXPECT_EQ(ci.TimeLastCmd, 4242u);
    EXPECT_EQ(ci.CmdTimeStamp, 1711111111u);
    EXPECT_EQ(ci.CmdIndex, 77u);
    EXPECT_EQ(ci.LanPort, 0);
}

TEST_F(CommandHandler, TakenCommandFromALocalClient)
{
    RecvWaiting();
    CmdFields c;
    memcpy(c.ucid, kLanUCID, sizeof(c.ucid));
    c.now = 999;
    QLX_Lock();
    gTime_LastAckFromServer = 1;
    DeliverLocked(c);
    EXPECT_EQ(gTime_LastAckFromServer, 1u);
    QLX_Unlock();
    EXPECT_EQ(Answer(c.index), 0);
    ASSERT_EQ(gFlagRecv, 2);
    const st_ClientInfo &ci = gClientInfo[gClientInfoIndex];
    EXPECT_EQ(ci.LanPort, client.Port());
    st_IPa lo = Loopback();
    EXPECT_TRUE(_QLX_IPa_IsTheSame(&ci.LanAddr, &lo));
}

/* Between two Recvs (one has just handed a command over), a command is held
   back for the next Recv instead of being refused: that Recv takes the held
   commands in their order of arrival, one each, a known client's and a new
   one's alike, and each is answered only when taken. */
TEST_F(CommandHandler, HeldBetweenTwoRecvsForTheNextOne)
{
    LongHold hold;
    int32_t known = KnownClient(kRelayUCID, 1700000000u, 1);
    QLX_Lock();
    gRecvHanded = 1;
    gRecvHandedTick = _QLX_GetTickCount();
    QLX_Unlock();
    CmdFields a;
    a.index = 2;
    a.holdable = true;
    CmdFields b;
    memcpy(b.ucid, kLanUCID, sizeof b.ucid);
    b.index = 5;
    b.data = {0x55};
    b.holdable = true;
    Deliver(a);
    Deliver(b);
    EXPECT_EQ(Find(kLanUCID), -1) << "a held command keeps no entry";

    uint8_t buf[16];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 1000, 0), known);
    ASSERT_EQ(size, 3);
    EXPECT_EQ(memcmp(buf, a.data.data(), 3), 0);
    EXPECT_EQ(Answer(a.index), 0) << "answered only now, and taken";

    size = sizeof buf;
    int32_t k = QLX_ZEPA_Recv(buf, &size, 1000, 0);
    EXPECT_EQ(k, Find(kLanUCID));
    ASSERT_EQ(size, 1);
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(Answer(b.index), 0);
}

/* A held command whose time is over is refused as if it had only then
   arrived; with every slot taken, or with no Recv lately, a command is
   refused at once. */
TEST_F(CommandHandler, HeldCommandsRefusedOnceTheirTimeIsOver)
{
    LongHold hold;
    CmdFields c;
    c.holdable = true;
    EXPECT_EQ(DeliverAndAnswer(c), 255) << "no Recv handed a command over lately";

    QLX_Lock();
    gRecvHanded = 1;
    gRecvHandedTick = _QLX_GetTickCount();
    QLX_Unlock();
    for (uint32_t i = 0; i <= QLX_HELD_SLOTS; i++) {
        c.ucid[1] = 0x100 + i;
        c.index = 10 + i;
        Deliver(c);
    }
    EXPECT_EQ(Answer(10 + QLX_HELD_SLOTS), 255) << "no slot left for the last";
    hold.EndNow();
    for (uint32_t i = 0; i < QLX_HELD_SLOTS; i++) EXPECT_EQ(Answer(10 + i), 255) << i;
    c.ucid[1] = 0x200;
    EXPECT_EQ(DeliverAndAnswer(c), 255) << "a hold of 0 holds nothing";
}

/* A command held back for a known client whose handle the device then
   closes opens an exchange of its own (it answers none): the next Recv takes
   it as one from a client without a handle, under a new handle of that
   client, never under the closed entry when another client has taken that
   entry meanwhile; and it is answered only then, as taken. */
TEST_F(CommandHandler, AHeldCommandOfAClosedHandleGetsANewOne)
{
    struct Row {
        const char *name;
        bool reused;
    } rows[] = {{"the entry taken again by another client", true}, {"the entry left free", false}};
    LongHold hold;
    uint32_t row = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        row += 1;
        const uint32_t ucid[2] = {kRelayUCID[0], 0x1000u + row};
        int32_t k = KnownClient(ucid, 1700000000u, 1);
        QLX_Lock();
        gRecvHanded = 1;
        gRecvHandedTick = _QLX_GetTickCount();
        QLX_Unlock();
        CmdFields held;
        memcpy(held.ucid, ucid, sizeof held.ucid);
        held.index = 2;
        held.data = {0x40, (uint8_t)row};
        held.holdable = true;
        Deliver(held);
        ASSERT_EQ(QLX_ZEPA_CloseHandle(k), QLX_OK);
        const uint32_t other[2] = {kRelayUCID[0], 0x2000u + row};
        int32_t otherEntry = -1;
        if (r.reused) {
            QLX_Lock();
            gLastClientInfoIndex = k;
            QLX_Unlock();
            otherEntry = KnownClient(other, 1700000000u, 1);
            ASSERT_EQ(otherEntry, k);
        }

        uint8_t buf[16];
        uint16_t size = sizeof buf;
        int32_t h = QLX_ZEPA_Recv(buf, &size, 1000, 0);
        EXPECT_GE(h, 0);
        EXPECT_NE(h, otherEntry) << "not under the other client's entry";
        EXPECT_EQ(h, Find(ucid)) << "a handle of the client that sent it";
        ASSERT_EQ(size, 2);
        EXPECT_EQ(buf[1], row);
        EXPECT_EQ(Answer(held.index), 0);
        if (h >= 0) {
            EXPECT_EQ(QLX_ZEPA_CloseHandle(h), QLX_OK);
        }
        if (r.reused) {
            EXPECT_EQ(QLX_ZEPA_CloseHandle(otherEntry), QLX_OK);
        }
    }
}

/* Held commands do not outlive the initialisation they arrived in: after
   DeInitialize and Initialize as the same device, the first Recv hands out
   none of them, a known client's or a new one's. */
TEST_F(CommandHandler, HeldCommandsEndWithTheInitialisation)
{
    LongHold hold;
    KnownClient(kRelayUCID, 1700000000u, 1);
    QLX_Lock();
    gRecvHanded = 1;
    gRecvHandedTick = _QLX_GetTickCount();
    QLX_Unlock();
    CmdFields known;
    known.index = 2;
    known.holdable = true;
    CmdFields fresh;
    memcpy(fresh.ucid, kLanUCID, sizeof fresh.ucid);
    fresh.index = 5;
    fresh.holdable = true;
    Deliver(known);
    Deliver(fresh);

    ASSERT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    initialised = false;
    std::string init = PeerInitString("127.0.0.1", "127.0.0.2", "127.0.0.3");
    ASSERT_EQ(QLX_ZEPA_Initialize(init.c_str(), 0, kDevDIDText, kDevKey), QLX_OK);
    initialised = true;
    uint8_t buf[16];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 200, 0), QLX_ERR_TIMEOUT);
    CmdFields next;
    next.ucid[1] = 0x3000u;
    next.index = 7;
    EXPECT_EQ(DeliverAndAnswer(next), 255) << "no answer to a held one came first";
}

/* Over the wire: a command from the client peer into a waiting Recv. */
class RecvDevice : public DeviceLibrary {};

TEST_F(RecvDevice, TakesACommandFromTheNetworkOnce)
{
    uint8_t buf[64];
    uint16_t size = sizeof(buf);
    int32_t result = -1000;
    std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 10000, 0); });
    for (int i = 0; i < 500; i++) {
        QLX_Lock();
        bool waiting = gFlagRecv == 1;
        QLX_Unlock();
        if (waiting) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
    uint8_t p[QLX_PACKET_MAX];
    st_IPa local = PeerIP("127.0.0.9");
    uint16_t len = PeerBuild_CmdResp(p, DevDID(), kRelayUCID, local, 5555, 1700000000u, 1, data, 5);
    st_IPa lib = Loopback();
    ASSERT_GT(client.Send(lib, LibPort(), MSG_COMMAND, p, len), 0);
    recv.join();
    ASSERT_GE(result, 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(memcmp(buf, data, 5), 0);
    PeerMsg ack;
    ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKD, &ack, 3000));
    EXPECT_EQ(ack.payload[ACK_RESULT], 0);

    /* The same datagram again: answered 0, not delivered a second time. */
    ASSERT_GT(client.Send(lib, LibPort(), MSG_COMMAND, p, len), 0);
    ASSERT_TRUE(client.Expect(MSG_COMMAND_ACKD, &ack, 3000));
    EXPECT_EQ(ack.payload[ACK_RESULT], 0);
    size = sizeof(buf);
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 100, 0), QLX_ERR_TIMEOUT);
}

/* A Recv with a limit sleeps until the limit is due by its own reckoning;
   when the second clock moves on faster (here shifted by 101 s), the
   engine, which tests the waiters at every tick, wakes it within about a
   second (polled here for ten, against the 100 s it would sleep). */
TEST_F(RecvDevice, TheEngineEndsALimitTheSecondClockHasPassed)
{
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    std::atomic<int32_t> result{1};
    std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 100000, 0); });
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; i++) {
        QLX_Lock();
        waiting = gFlagRecv == 1;
        QLX_Unlock();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting);
    QLX_TestAdvanceSeconds(101);
    for (int i = 0; i < 10000 && result.load() == 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(result.load(), QLX_ERR_TIMEOUT);
    if (result.load() == 1) {
        EXPECT_EQ(QLX_ZEPA_Recv_Break(), QLX_OK); /* ends it for the join */
    }
    recv.join();
}

} // namespace
