/* QLX_ZEPA_SendBack without a network: argument codes, the send's
   bookkeeping, a send with nowhere to go, the break, and the handlers of
   Response_AckP and Response_AckC driven through the dispatcher. */
#include "delivery/delivery_internal.h"
#include "peer.h"

#include <gtest/gtest.h>
#include <string.h>
#include <thread>

namespace {

// Drives the send-back code directly on the library's global tables, with no engine started and no
// network. The fixture marks the library initialised by hand and claims entries in gClientInfo;
// the tests then either call the send and break functions, some from a second thread, or build an
// acknowledgement and hand it to QLX_Dispatch. Results are read from the return codes and from the
// entry's own fields. The entry table, gRespIndex and gTime_UTC are shared by the tests, and
// access that can meet a running send goes through QLX_Lock.
const uint32_t kRelayUCID[2] = {0x01000001u, 0x0000BEEFu};
// The first word has the form of a local-network UCID: 0xFF000000 + 65536 * 0x7F + 0x1234. An
// entry with it is sent to the client's one address instead of to relay slots.
const uint32_t kLanUCID[2] = {0xFF7F1234u, 0x65000000u};

// The memset clears the bytes behind the three-letter texts, so two results are equal byte for
// byte. SetUp stores one as gzwqDID and Ack echoes another, which is why default acknowledgements
// match.
st_DID OwnDID()
{
    st_DID d;
    memset(&d, 0, sizeof(d));
    memcpy(d.Prefix, "ABC", 3);
    memcpy(d.Suffix, "DEF", 3);
    d.SerialNo = 123456;
    return d;
}

class SendBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        _QLX_gbFlag_Initialized = 1;
        gzwqDID = OwnDID();
        // A nonzero time lets a send stamp its response at once. Tests of the wait or of the wall
        // clock set it back to 0.
        gTime_UTC = 1700000000u;
    }
    void TearDown() override { _QLX_gbFlag_Initialized = 0; }

    /* A client entry; relays (or the local address) are not set, so a send
       on it transmits nothing. */
    static int32_t NewClient(const uint32_t ucid[2])
    {
        QLX_Lock();
        int32_t k = AllocateClientInfo();
        gClientInfo[k].UCID[0] = ucid[0];
        gClientInfo[k].UCID[1] = ucid[1];
        QLX_Unlock();
        // The table index is itself the handle that the send and the break take.
        return k;
    }
    // Slot i answers to bit 1 << i in the RespAck masks, so slot 2 shows up as 4.
    static void SetRelay(int32_t k, int slot, const char *addr, uint16_t port)
    {
        gClientInfo[k].Relay[slot].Addr = PeerIP(addr);
        gClientInfo[k].Relay[slot].Port = port;
    }
};

const uint8_t kData[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Runs without the fixture, so the initialised flag is still 0. Handle 0 names no claimed entry
// here, so the expected code also shows that this check comes before the handle check.
TEST(SendBackUninitialised, BothRefused)
{
    EXPECT_EQ(QLX_ZEPA_SendBack(0, kData, sizeof(kData), 0), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(0), QLX_ERR_NOT_INITIALIZED);
}

// Rows with two faults pin the order of the checks: busy first, then data and size, then the
// handle.
TEST_F(SendBack, ArgumentCodesInTheirOrder)
{
    int32_t busy = NewClient(kRelayUCID);
    gClientInfo[busy].bSending = 1;
    int32_t idle = NewClient(kLanUCID);
    // One byte over the largest size accepted, 1280, which OneCycleWithNowhereToSend uses.
    static uint8_t big[1281];
    struct Row {
        const char *name;
        int32_t handle;
        const void *data;
        uint16_t size;
        int32_t code;
    } rows[] = {
        {"busy beats a bad size", busy, kData, 0, QLX_ERR_SENDBACK_BUSY},
        {"size 0", idle, kData, 0, QLX_ERR_INVALID_DATA},
        {"size 1281", idle, big, 1281, QLX_ERR_INVALID_DATA},
        {"null data", idle, nullptr, 8, QLX_ERR_INVALID_DATA},
        {"bad size beats a bad handle", -1, kData, 0, QLX_ERR_INVALID_DATA},
        {"-1", -1, kData, 8, QLX_ERR_INVALID_HANDLE},
        {"CH", CH, kData, 8, QLX_ERR_INVALID_HANDLE},
        {"device handle", QLX_DEVICE_HANDLE_BASE, kData, 8, QLX_ERR_INVALID_HANDLE},
        {"entry not in use", 7, kData, 8, QLX_ERR_INVALID_HANDLE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(QLX_ZEPA_SendBack(r.handle, r.data, r.size, 0), r.code);
    }
    // A refused call must not use up a response index, nor clear the busy mark that belongs to
    // another send. The 0 holds only if no send was counted earlier in the process.
    EXPECT_EQ(gRespIndex, 0);
    EXPECT_EQ(gClientInfo[busy].bSending, 1);
    EXPECT_EQ(gClientInfo[idle].bSending, 0);
}

TEST_F(SendBack, OneCycleWithNowhereToSend)
{
    static uint8_t max[1280];
    int32_t relay = NewClient(kRelayUCID);
    int32_t lan = NewClient(kLanUCID);
    gRespIndex = 40;
    // Leftovers that would spoil the result if the send kept them: 7 reads as an answer on three
    // slots, and a count of 9 would end at 12 instead of 3.
    gClientInfo[relay].RespAckP_OK = 7;
    gClientInfo[relay].RespAckC_NotRecv = 7;
    gClientInfo[relay].SendCount = 9;
    gClientInfo[relay].bSendBreak = 1;
    /* The flags of an earlier send are cleared: nothing answered, -26. */
    EXPECT_EQ(QLX_ZEPA_SendBack(relay, max, sizeof(max), 0), QLX_ERR_NO_RELAY_REPLY);
    EXPECT_EQ(gClientInfo[relay].RespIndex, 41u);
    EXPECT_EQ(gClientInfo[relay].SendCount, 3); /* all three slots at once */
    EXPECT_EQ(gClientInfo[relay].bSending, 0);
    EXPECT_EQ(gClientInfo[relay].bSendBreak, 0);
    EXPECT_EQ(QLX_ZEPA_SendBack(lan, kData, sizeof(kData), 0), QLX_ERR_CLIENT_NO_ACK);
    EXPECT_EQ(gClientInfo[lan].RespIndex, 42u);
    // A local client has a single destination, so one cycle counts one transmission.
    EXPECT_EQ(gClientInfo[lan].SendCount, 1);
    EXPECT_EQ(gRespIndex, 42);
}

TEST_F(SendBack, WallClockStampWhenNoServerTimeCame)
{
    int32_t k = NewClient(kRelayUCID);
    gTime_UTC = 0;
    QLX_TestAdvanceSeconds(100);
    // The clock is moved on first so that subtracting 10 cannot run below zero on a young count.
    gTime_Initialized = _QLX_GetTimeCount() - 10; /* long after start: no wait */
    int64_t before = _QLX_Time();
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 0), QLX_ERR_NO_RELAY_REPLY);
    int64_t after = _QLX_Time();
    // The stamp is taken somewhere between the two readings, so a range is checked; equality could
    // fail when a second ticks over.
    EXPECT_GE((int64_t)gTime_UTC, before);
    EXPECT_LE((int64_t)gTime_UTC, after);
}

/* Within three seconds of Initialize with no server time yet, the send
   waits for the Hello reply (played here by the test, under the lock as the
   engine's handler writes it) and keeps the time stamp it brings. */
TEST_F(SendBack, ShortlyAfterInitializeTheServerTimeIsAwaited)
{
    int32_t k = NewClient(kRelayUCID);
    gTime_UTC = 0;
    QLX_TestAdvanceSeconds(100);
    // Two seconds is inside the three-second window, where the test above uses ten to be outside
    // it.
    gTime_Initialized = _QLX_GetTimeCount() - 2;
    int32_t result = 1;
    std::thread send([&] { result = QLX_ZEPA_SendBack(k, kData, sizeof(kData), 0); });
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; i++) {
        QLX_Lock();
        // Once bSending is seen with the time still 0, the send has begun and is waiting. Writing
        // the time any earlier would let it skip the wait.
        waiting = gClientInfo[k].bSending == 1;
        if (waiting) {
            EXPECT_EQ(gTime_UTC, 0u) << "still waiting for the server time";
            gTime_UTC = 12345;
        }
        QLX_Unlock();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Not an ASSERT: returning before the join would destroy a running std::thread and end the
    // program.
    EXPECT_TRUE(waiting);
    send.join();
    EXPECT_EQ(result, QLX_ERR_NO_RELAY_REPLY);
    EXPECT_EQ(gTime_UTC, 12345u);
}

TEST_F(SendBack, BreakCodesAndABreakOfARunningSend)
{
    int32_t k = NewClient(kRelayUCID);
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(-1), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(CH), QLX_ERR_INVALID_HANDLE);
    // The entry after k was not claimed, so it fails as a handle, while the idle k is valid but
    // has nothing to break.
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(k + 1), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(k), QLX_ERR_NO_SENDBACK_PENDING);
    EXPECT_EQ(gClientInfo[k].bSendBreak, 0);

    int32_t result = 1;
    // The long last argument keeps the send running, so that the break is what ends it.
    std::thread send([&] { result = QLX_ZEPA_SendBack(k, kData, sizeof(kData), 60000); });
    int32_t rc = QLX_ERR_NO_SENDBACK_PENDING;
    // The thread may not have started its send yet, so only "nothing pending" is retried, for
    // about 2.5 seconds. Another code leaves the loop and is judged below.
    for (int i = 0; i < 500 && rc == QLX_ERR_NO_SENDBACK_PENDING; i++) {
        rc = QLX_ZEPA_SendBack_Break(k);
        if (rc == QLX_ERR_NO_SENDBACK_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(rc, QLX_OK);
    send.join();
    EXPECT_EQ(result, QLX_ERR_USER_BREAK);
    EXPECT_EQ(gClientInfo[k].bSending, 0);
    // A break ends the send but leaves the client's entry, and so its handle, in use.
    EXPECT_EQ(gClientInfo[k].bInUse, 1);
}

TEST_F(SendBack, BusyWhileASendRuns)
{
    int32_t k = NewClient(kLanUCID);
    int32_t result = 1;
    std::thread send([&] { result = QLX_ZEPA_SendBack(k, kData, sizeof(kData), 60000); });
    bool running = false;
    for (int i = 0; i < 500 && !running; i++) {
        QLX_Lock();
        running = gClientInfo[k].bSending == 1;
        QLX_Unlock();
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(running);
    EXPECT_EQ(QLX_ZEPA_SendBack(k, kData, sizeof(kData), 0), QLX_ERR_SENDBACK_BUSY);
    // Without this break the join would have to sit out the long send.
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(k), QLX_OK);
    send.join();
    EXPECT_EQ(result, QLX_ERR_USER_BREAK);
}

/* ---- acknowledgement handlers ---- */

class ResponseAcks : public SendBack {
protected:
    int32_t k = -1;
    void SetUp() override
    {
        SendBack::SetUp();
        k = NewClient(kRelayUCID);
        // Slots 0 and 1 share a port, slots 1 and 2 an address, so a match on only one of the two
        // would pick a wrong slot.
        SetRelay(k, 0, "127.0.0.1", 40000);
        SetRelay(k, 1, "127.0.0.2", 40000);
        SetRelay(k, 2, "127.0.0.2", 40001);
        // Poses as a running send with index 12; the handlers ignore acknowledgements for an entry
        // that is not sending.
        gClientInfo[k].bSending = 1;
        gClientInfo[k].RespIndex = 12;
    }
    /* An acknowledgement from addr:port; the fields it echoes are those of
       the response it answers unless changed. */
    static void Ack(uint8_t type, const char *addr, uint16_t port, int8_t result, uint32_t index = 12,
                    const uint32_t *ucid = kRelayUCID, st_DID did = OwnDID())
    {
        uint8_t resp[QLX_PACKET_MAX], ack[ACK_SIZE];
        st_IPa local = PeerIP("127.0.0.9");
        // The local address and port here are only response contents. The handlers judge the
        // sender by m.from and m.port.
        PeerBuild_CmdResp(resp, did, ucid, local, 5555, 1700000000u, index, kData, sizeof(kData));
        uint16_t len = PeerBuild_Ack(ack, resp, result);
        QLX_RxMsg m{};
        m.p = ack;
        m.len = len;
        m.from = PeerIP(addr);
        m.port = port;
        m.key = _QLX_gAES128Key;
        // The dispatcher is called with the lock held, as it changes the client entry.
        QLX_Lock();
        m.now = _QLX_GetTimeCount();
        QLX_Dispatch(type, &m);
        QLX_Unlock();
    }
    const st_ClientInfo &ci() const { return gClientInfo[k]; }
};

TEST_F(ResponseAcks, AcksForAnotherSendAreDropped)
{
    const uint32_t otherUCID[2] = {kRelayUCID[0], kRelayUCID[1] + 1};
    for (uint8_t type : {MSG_RESPONSE_ACKP, MSG_RESPONSE_ACKC}) {
        SCOPED_TRACE((int)type);
        // These all come from slot 0's true address, so only the altered field can be the reason
        // for the drop: the DID, an index on either side of 12, the UCID, then an idle entry.
        Ack(type, "127.0.0.1", 40000, 0, 12, kRelayUCID, st_DID{});
        Ack(type, "127.0.0.1", 40000, 0, 11);
        Ack(type, "127.0.0.1", 40000, 0, 13);
        Ack(type, "127.0.0.1", 40000, 0, 12, otherUCID);
        gClientInfo[k].bSending = 0;
        Ack(type, "127.0.0.1", 40000, 0);
        gClientInfo[k].bSending = 1;
        EXPECT_EQ(ci().RespAckP_OK, 0);
        EXPECT_EQ(ci().RespAckC_OK, 0);
    }
}

TEST_F(ResponseAcks, RelayAcceptsAndRefusals)
{
    Ack(MSG_RESPONSE_ACKP, "127.0.0.2", 40001, 0);
    EXPECT_EQ(ci().RespAckP_OK, 4);
    Ack(MSG_RESPONSE_ACKP, "127.0.0.3", 40000, 0); /* no such slot */
    // Slot 0's address with slot 2's port belongs to no slot.
    Ack(MSG_RESPONSE_ACKP, "127.0.0.1", 40001, 0);
    EXPECT_EQ(ci().RespAckP_OK, 4);
    /* A refusal by slot 1: no slot before it accepted. */
    Ack(MSG_RESPONSE_ACKP, "127.0.0.2", 40000, 1);
    EXPECT_EQ(ci().RespAckP_Fail, 2);
    /* Slot 0 accepts; a refusal by slot 2 now stops at slot 0's acceptance. */
    Ack(MSG_RESPONSE_ACKP, "127.0.0.1", 40000, 0);
    // Slot 0 adds bit 1 to the 4 already there.
    EXPECT_EQ(ci().RespAckP_OK, 5);
    Ack(MSG_RESPONSE_ACKP, "127.0.0.2", 40001, -1);
    // Had slot 2's refusal been recorded, this would be 2 + 4 = 6.
    EXPECT_EQ(ci().RespAckP_Fail, 2);
    EXPECT_EQ(ci().RespAckC_OK, 0);
}

/* A relay's answer is a sign of a server only from a relay of the running
   response: a forger at another endpoint moves not even the contact time. */
TEST_F(ResponseAcks, AckPCountsAsServerContactOnlyFromARelayOfTheResponse)
{
    struct Row {
        const char *name;
        const char *addr;
        uint16_t port;
        uint32_t index;
        bool contact;
    } rows[] = {
        {"slot 2", "127.0.0.2", 40001, 12, true},
        {"a host that is no relay", "127.0.0.9", 40000, 12, false},
        {"a relay's address, another port", "127.0.0.1", 40002, 12, false},
        {"slot 0, for another response", "127.0.0.1", 40000, 11, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QLX_Lock();
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        QLX_Unlock();
        Ack(MSG_RESPONSE_ACKP, r.addr, r.port, 0, r.index);
        QLX_Lock();
        EXPECT_EQ(gTime_LastAckFromServer != 0xFFFFFFFFu, r.contact);
        QLX_Unlock();
    }
}

TEST_F(ResponseAcks, RefusalByTheFirstSlot)
{
    Ack(MSG_RESPONSE_ACKP, "127.0.0.1", 40000, 5);
    EXPECT_EQ(ci().RespAckP_Fail, 1);
    EXPECT_EQ(ci().RespAckP_OK, 0);
}

TEST_F(ResponseAcks, ClientAnswers)
{
    struct Row {
        const char *name;
        const char *addr;
        uint16_t port;
        int8_t result;
        uint8_t ok, notRecv, closed;
    } rows[] = {
        {"not receiving via slot 1", "127.0.0.2", 40000, -1, 0, 2, 0},
        {"not receiving via no slot", "127.0.0.3", 40000, -1, 0, 2, 0},
        {"not receiving via slot 2", "127.0.0.2", 40001, -1, 0, 6, 0},
        {"an unknown result", "127.0.0.1", 40000, 3, 0, 6, 0},
        {"peer closed", "127.0.0.1", 40000, -3, 0, 6, 1},
        {"taken, forged from no slot", "127.0.0.3", 1, 0, 0, 6, 1},
        {"taken via slot 2", "127.0.0.2", 40001, 0, 7, 6, 1},
    };
    // The rows build on one entry, so their order matters: slot 1 gives 2, slot 2 makes it 6, and
    // the closed mark stays once set. An acceptance through one slot sets the full mask 7, but one
    // from an unknown address changes nothing.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Ack(MSG_RESPONSE_ACKC, r.addr, r.port, r.result);
        EXPECT_EQ(ci().RespAckC_OK, r.ok);
        EXPECT_EQ(ci().RespAckC_NotRecv, r.notRecv);
        EXPECT_EQ(ci().bPeerClosed, r.closed);
    }
    EXPECT_EQ(ci().RespAckP_OK, 0);
}

TEST_F(ResponseAcks, LocalClientNotReceivingOnAnyPath)
{
    // The entry must carry the UCID that the acknowledgements below echo, or they would be dropped
    // for that reason instead of for their sender.
    gClientInfo[k].UCID[0] = kLanUCID[0];
    gClientInfo[k].UCID[1] = kLanUCID[1];
    gClientInfo[k].LanAddr = PeerIP("127.0.0.5");
    gClientInfo[k].LanPort = 1234;
    /* The response went to the client's own address and port only: an
       answer from a relay slot or elsewhere is not the client's. */
    Ack(MSG_RESPONSE_ACKC, "127.0.0.1", 40000, -1, 12, kLanUCID);
    Ack(MSG_RESPONSE_ACKC, "127.0.0.5", 1235, 0, 12, kLanUCID);
    EXPECT_EQ(ci().RespAckC_NotRecv, 0);
    EXPECT_EQ(ci().RespAckC_OK, 0);
    Ack(MSG_RESPONSE_ACKC, "127.0.0.5", 1234, -1, 12, kLanUCID);
    // With a single path, one refusal stands for the whole mask, 7.
    EXPECT_EQ(ci().RespAckC_NotRecv, 7);
}

} // namespace
