/* Handlers of the servers' replies, driven through the dispatcher with the
   lock held and the globals set by hand; nothing here opens a socket (the
   local address is preset so that no handler needs to learn it, and the main
   socket is -1, so the one send of Aliv_Ack_Do goes nowhere). */
#include "delivery/delivery_internal.h"
#include "bytes.h"
#include "sockets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Compares all 16 bytes, so the plain and the mapped form of one IPv4 address count as different
// here, although the APSUpdate_Ack handler treats them as the same sender.
bool SameIP(const st_IPa &x, const st_IPa &y)
{
    return memcmp(x.b, y.b, 16) == 0;
}

using testbytes::Put16;
using testbytes::Put32;

/* Payloads built byte by byte at the offsets of the message layouts. */
std::vector<uint8_t> HelloAck(const st_IPa &wan, uint32_t serverTime, uint16_t wanPort)
{
    // Address at 0, server time at 16, port at 20; the rest stays zero up to the fixed length of
    // 32, without which the dispatcher would drop the message.
    std::vector<uint8_t> p(32, 0);
    memcpy(&p[0], wan.b, 16);
    Put32(&p[16], serverTime);
    Put16(&p[20], wanPort);
    return p;
}

// One server as it stands in a GPS list: 16 + 4 + 2 bytes, padded with two zero bytes to the 24 of
// an entry.
struct Entry {
    st_IPa addr;
    uint32_t id;
    uint16_t port;
};

std::vector<uint8_t> GPSListAck(uint8_t result, const std::vector<Entry> &entries)
{
    std::vector<uint8_t> p(32 + 24 * entries.size(), 0);
    // The count is taken from the same vector as the size, so the length rule holds for any list:
    // two entries give 32 + 48 = 80 bytes, an empty list just the 32-byte head.
    Put16(&p[22], (uint16_t)entries.size());
    p[24] = result;
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t *e = &p[32 + 24 * i];
        memcpy(e, entries[i].addr.b, 16);
        Put32(e + 16, entries[i].id);
        Put16(e + 20, entries[i].port);
    }
    return p;
}

// Carries no address or port, so whatever the handler stores of these must come from the sender
// given to Deliver.
std::vector<uint8_t> AlivAck(uint32_t status, uint32_t id)
{
    std::vector<uint8_t> p(32, 0);
    Put32(&p[16], status);
    Put32(&p[24], id);
    return p;
}

std::vector<uint8_t> AlivAckDo(uint32_t id, const st_IPa &updateTo)
{
    std::vector<uint8_t> p(48, 0);
    Put32(&p[24], id);
    // Announces the 16 bytes of address that follow the 32-byte head. The dispatcher checks the
    // total of 48 against this value.
    Put16(&p[28], 16);
    memcpy(&p[32], updateTo.b, 16);
    return p;
}

std::vector<uint8_t> APSUpdateAck(const char *prefix, const char *suffix, uint32_t serial, int8_t result)
{
    std::vector<uint8_t> p(32, 0);
    /* Fixed fields of 8 bytes, zero-filled, with no terminating zero when full. */
    memcpy(&p[0], prefix, strnlen(prefix, 8));
    memcpy(&p[8], suffix, strnlen(suffix, 8));
    Put32(&p[16], serial);
    // The sign survives as a bit pattern: -1 travels as 0xFF and has to be read back as a signed
    // byte for the refusals to be recognised.
    p[24] = (uint8_t)result;
    return p;
}

const st_IPa kServerA = TestIP(127, 0, 0, 1);
const st_IPa kServerB = TestIP(127, 0, 0, 2);
const st_IPa kServerC = TestIP(127, 0, 0, 3);
const st_IPa kRelay = TestIP(10, 77, 0, 9);

class RepliesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _QLX_gSkt = -1;
        _QLX_gMyLocalIP = TestIP(10, 77, 0, 1);
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        gGPSList_MaxNo = QLX_GPSLIST_MAX;
        _QLX_gIP_CS[0] = kServerA;
        _QLX_gIP_CS[1] = kServerB;
        _QLX_gIP_CS[2] = kServerC;
        memset(&gzwqDID, 0, sizeof gzwqDID);
        memcpy(gzwqDID.Prefix, "ABC", 3);
        memcpy(gzwqDID.Suffix, "DEF", 3);
        gzwqDID.SerialNo = 123456;
        QLX_Lock();
        QLX_ForgetAsked();
        QLX_Unlock();
    }

    /* Notes a request to addr:port as the sender of the request does. */
    static void Ask(QLX_Asked *slot, const st_IPa &addr, uint16_t port)
    {
        QLX_Lock();
        QLX_AskedOpen(slot, &addr, port);
        QLX_Unlock();
    }
    /* The three configured servers asked for a GPS list, or for the
       confirmation of a report. */
    static void AskConfigured(QLX_Asked list[3])
    {
        for (int s = 0; s < 3; s++) Ask(&list[s], _QLX_gIP_CS[s], 32700);
    }

    /* One message as the dispatcher hands it over: a 1400-byte buffer, zero
       past the payload. */
    void Deliver(uint8_t type, const std::vector<uint8_t> &payload, const st_IPa &from, uint16_t port, uint32_t now)
    {
        static uint8_t buf[QLX_PACKET_MAX];
        // The buffer is static and keeps the previous message, so it is cleared before a shorter
        // payload goes in. The payload must not be larger than QLX_PACKET_MAX.
        memset(buf, 0, sizeof buf);
        memcpy(buf, payload.data(), payload.size());
        QLX_RxMsg m{};
        m.p = buf;
        m.len = (uint16_t)payload.size();
        m.from = from;
        m.port = port;
        m.now = now;
        m.key = _QLX_gAES128Key;
        m.fromLanSocket = 0;
        QLX_Lock();
        QLX_Dispatch(type, &m);
        QLX_Unlock();
    }
};

/* --- Hello_Ack --- */

TEST_F(RepliesTest, HelloAckSetsWanAddressAndTakesServerTimeOnlyOnce)
{
    AskConfigured(gAsked_Hello);
    Deliver(MSG_HELLO_ACK, HelloAck(TestIP(203, 0, 113, 7), 1700000000u, 40001), kServerA, 32700, 50);
    EXPECT_TRUE(SameIP(_QLX_gMyWanIP, TestIP(203, 0, 113, 7)));
    EXPECT_EQ(_QLX_gMyWanPort, 40001);
    EXPECT_EQ(gTime_UTC, 1700000000u);
    EXPECT_EQ(gTime_LastAckFromServer, 50u);

    /* A later answer moves the address and port, not the time stamp. */
    Deliver(MSG_HELLO_ACK, HelloAck(TestIP(198, 51, 100, 2), 1800000000u, 40002), kServerB, 32700, 60);
    EXPECT_TRUE(SameIP(_QLX_gMyWanIP, TestIP(198, 51, 100, 2)));
    EXPECT_EQ(_QLX_gMyWanPort, 40002);
    EXPECT_EQ(gTime_UTC, 1700000000u);
    EXPECT_EQ(gTime_LastAckFromServer, 60u);
    /* A local address already known is kept. */
    EXPECT_TRUE(SameIP(_QLX_gMyLocalIP, TestIP(10, 77, 0, 1)));
}

TEST_F(RepliesTest, HelloAckSignalsOnlyAWaitingNetworkDetect)
{
    struct Row {
        uint8_t before, after;
    } rows[] = {{0, 0}, {1, 2}, {2, 2}, {3, 3}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "detect state " << (int)row.before);
        gFlagOnNetworkDetect.store(row.before);
        Ask(&gAsked_Hello[0], kServerA, 32700);
        Deliver(MSG_HELLO_ACK, HelloAck(TestIP(203, 0, 113, 7), 1, 2), kServerA, 32700, 5);
        EXPECT_EQ(gFlagOnNetworkDetect.load(), row.after);
    }
}

/* --- GPSList_Ack --- */

TEST_F(RepliesTest, GPSListAckStoresTheFirstListAndIgnoresTheSecond)
{
    gState_GPSUpdate = 2;
    gGPSList_Number = 0;
    gTime_now = 500;
    AskConfigured(gAsked_GPSList);
    const std::vector<Entry> first = {{TestIP(10, 77, 0, 11), 11, 32701},
                                      {TestIP(10, 77, 0, 12), 12, 32702},
                                      {TestIP(10, 77, 0, 13), 13, 32703}};
    Deliver(MSG_GPSLIST_ACK, GPSListAck(0, first), kServerA, 32700, 600);
    EXPECT_EQ(gState_GPSUpdate, 3);
    EXPECT_EQ(gGPSList_Number, 3u);
    EXPECT_EQ(gTime_SM_GPSUpdate, 500u) << "the time of the last tick, not of the packet";
    EXPECT_EQ(gTime_LastAckFromServer, 600u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(SameIP(gpGPSList[i].Addr, first[i].addr));
        EXPECT_EQ(gpGPSList[i].ServerID, first[i].id);
        EXPECT_EQ(gpGPSList[i].Port, first[i].port);
    }

    const std::vector<Entry> second = {{TestIP(10, 77, 0, 21), 21, 1}, {TestIP(10, 77, 0, 22), 22, 2}};
    Deliver(MSG_GPSLIST_ACK, GPSListAck(0, second), kServerB, 32700, 601);
    EXPECT_EQ(gGPSList_Number, 3u);
    EXPECT_EQ(gpGPSList[0].ServerID, 11u);
    EXPECT_EQ(gTime_LastAckFromServer, 601u);
}

TEST_F(RepliesTest, GPSListAckStoresEmptyEntriesAsTheyCome)
{
    gState_GPSUpdate = 2;
    AskConfigured(gAsked_GPSList);
    const std::vector<Entry> list = {{st_IPa{}, 0xFFFFFFFFu, 0}, {TestIP(10, 77, 0, 12), 12, 32702}};
    Deliver(MSG_GPSLIST_ACK, GPSListAck(0, list), kServerA, 32700, 7);
    EXPECT_EQ(gGPSList_Number, 2u);
    EXPECT_EQ(gpGPSList[0].ServerID, 0xFFFFFFFFu);
    EXPECT_EQ(gpGPSList[1].ServerID, 12u);
}

TEST_F(RepliesTest, GPSListAckCountsOnlyTheEntriesItStores)
{
    /* A list held before was refreshed (state 1) and the requests have not
       gone out yet, so the old count is still there when a reply comes. */
    gState_GPSUpdate = 1;
    gGPSList_Number = 50;
    AskConfigured(gAsked_GPSList);
    Deliver(MSG_GPSLIST_ACK, GPSListAck(0, {{TestIP(10, 77, 0, 11), 11, 1}, {TestIP(10, 77, 0, 12), 12, 2}}), kServerA,
            32700, 7);
    EXPECT_EQ(gGPSList_Number, 2u);
    EXPECT_EQ(gState_GPSUpdate, 3);
}

TEST_F(RepliesTest, GPSListAckRefusalIsRecordedEvenWithAListHeld)
{
    struct Row {
        uint8_t state;
        uint8_t result;
    } rows[] = {{2, 1}, {3, 7}, {3, 0xFF}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "state " << (int)row.state << " result " << (int)row.result);
        gGPSListResult = 0;
        gState_GPSUpdate = row.state;
        gGPSList_Number = 0;
        AskConfigured(gAsked_GPSList);
        Deliver(MSG_GPSLIST_ACK, GPSListAck(row.result, {{TestIP(10, 77, 0, 11), 11, 1}}), kServerA, 32700, 9);
        EXPECT_EQ(gGPSListResult, row.result);
        EXPECT_EQ(gState_GPSUpdate, row.state);
        EXPECT_EQ(gGPSList_Number, 0u);
        EXPECT_EQ(gTime_LastAckFromServer, 9u);
    }
}

TEST_F(RepliesTest, GPSListAckWithoutEntriesOnlyRecordsTheContact)
{
    gState_GPSUpdate = 2;
    gTime_SM_GPSUpdate = 77;
    AskConfigured(gAsked_GPSList);
    Deliver(MSG_GPSLIST_ACK, GPSListAck(0, {}), kServerA, 32700, 88);
    EXPECT_EQ(gState_GPSUpdate, 2);
    EXPECT_EQ(gGPSList_Number, 0u);
    EXPECT_EQ(gTime_SM_GPSUpdate, 77u);
    EXPECT_EQ(gTime_LastAckFromServer, 88u);
}

/* --- Aliv_Ack --- */

TEST_F(RepliesTest, AlivAckStatusAboveTheLimitIsIgnored)
{
    struct Row {
        uint32_t status;
        uint32_t collected;
    } rows[] = {{0xC0000001u, 0}, {0xFFFFFFFFu, 0}, {0xC0000000u, 1}, {0, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.status);
        gState_APSSelect = 2;
        gGPSList_Number = 3;
        gGPSListR_Number = 0;
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        Ask(&gAsked_Probe[0], kRelay, 32705);
        Deliver(MSG_ALIV_ACK, AlivAck(row.status, 41), kRelay, 32705, 12);
        EXPECT_EQ(gGPSListR_Number, row.collected);
        EXPECT_EQ(gTime_LastAckFromServer, 12u);
    }
}

TEST_F(RepliesTest, AlivAckProbeAnswersJoinOncePerServerInOrderOfArrival)
{
    gState_APSSelect = 2;
    gGPSList_Number = 3;
    /* One candidate kept from the previous set. */
    gpGPSListR[0] = {TestIP(10, 77, 0, 30), 30, 32730};
    gGPSListR_Number = 1;
    Ask(&gAsked_Probe[0], TestIP(10, 77, 0, 41), 32741);
    Ask(&gAsked_Probe[1], TestIP(10, 77, 0, 99), 32799);
    Ask(&gAsked_Probe[2], TestIP(10, 77, 0, 42), 32742);
    Ask(&gAsked_Probe[3], TestIP(10, 77, 0, 43), 32743);

    Deliver(MSG_ALIV_ACK, AlivAck(0, 41), TestIP(10, 77, 0, 41), 32741, 1);
    Deliver(MSG_ALIV_ACK, AlivAck(0, 41), TestIP(10, 77, 0, 41), 32741, 2);
    EXPECT_EQ(gTime_LastAckFromServer, 1u) << "a probe is answered once";
    /* The kept server answers too, from another endpoint that was probed:
       matched by identifier, so no second entry. */
    Deliver(MSG_ALIV_ACK, AlivAck(0, 30), TestIP(10, 77, 0, 99), 32799, 1);
    ASSERT_EQ(gGPSListR_Number, 2u);
    EXPECT_EQ(gpGPSListR[1].ServerID, 41u);
    EXPECT_TRUE(SameIP(gpGPSListR[1].Addr, TestIP(10, 77, 0, 41)));
    EXPECT_EQ(gpGPSListR[1].Port, 32741);

    Deliver(MSG_ALIV_ACK, AlivAck(0, 42), TestIP(10, 77, 0, 42), 32742, 1);
    EXPECT_EQ(gGPSListR_Number, 3u);
    /* The answer list never grows beyond the GPS list. */
    Deliver(MSG_ALIV_ACK, AlivAck(0, 43), TestIP(10, 77, 0, 43), 32743, 1);
    EXPECT_EQ(gGPSListR_Number, 3u);
}

TEST_F(RepliesTest, AlivAckOutsideAProbeCollectsNothing)
{
    // Value 2 is left out because it is the state in which a probe collects answers; in these the
    // same message must leave the list empty.
    const uint8_t states[] = {0, 1, 3, 4};
    for (uint8_t state : states) {
        SCOPED_TRACE((int)state);
        gState_APSSelect = state;
        gGPSList_Number = 3;
        gGPSListR_Number = 0;
        Deliver(MSG_ALIV_ACK, AlivAck(0, 41), kRelay, 1, 1);
        EXPECT_EQ(gGPSListR_Number, 0u);
    }
}

TEST_F(RepliesTest, AlivAckConfirmsEachKeepAliveEntryOnce)
{
    gState_APSAlive = 2;
    gAPSList_Number = 3;
    gpAPSList[0] = {TestIP(10, 77, 0, 10), 10, 1};
    gpAPSList[1] = {TestIP(10, 77, 0, 20), 20, 2};
    gpAPSList[2] = {TestIP(10, 77, 0, 30), 30, 3};
    Deliver(MSG_ALIV_ACK, AlivAck(0, 20), TestIP(10, 77, 0, 20), 2, 1);
    Deliver(MSG_ALIV_ACK, AlivAck(0, 20), TestIP(10, 77, 0, 20), 2, 1);
    EXPECT_EQ(gFlagConfirmed_APSAlive[0], 0);
    EXPECT_EQ(gFlagConfirmed_APSAlive[1], 1);
    EXPECT_EQ(gFlagConfirmed_APSAlive[2], 0);
    EXPECT_EQ(gAPS_AliveAckCounter, 1u);
    Deliver(MSG_ALIV_ACK, AlivAck(0, 30), TestIP(10, 77, 0, 30), 3, 1);
    EXPECT_EQ(gAPS_AliveAckCounter, 2u);
    /* An identifier outside the set counts for nothing. */
    Deliver(MSG_ALIV_ACK, AlivAck(0, 99), TestIP(10, 77, 0, 10), 1, 1);
    EXPECT_EQ(gAPS_AliveAckCounter, 2u);
    EXPECT_EQ(gFlagConfirmed_APSAlive[0], 0);
}

TEST_F(RepliesTest, AlivAckKeepAliveLooksOnlyAtTheEntriesOfTheSet)
{
    gState_APSAlive = 2;
    gAPSList_Number = 1;
    gpAPSList[0] = {TestIP(10, 77, 0, 10), 10, 1};
    // Filled but outside the set, because gAPSList_Number is 1. An answer from server 20 must not
    // match such a leftover.
    gpAPSList[1] = {TestIP(10, 77, 0, 20), 20, 2};
    Deliver(MSG_ALIV_ACK, AlivAck(0, 20), TestIP(10, 77, 0, 20), 2, 1);
    EXPECT_EQ(gFlagConfirmed_APSAlive[1], 0);
    EXPECT_EQ(gAPS_AliveAckCounter, 0u);
    gState_APSAlive = 3;
    Deliver(MSG_ALIV_ACK, AlivAck(0, 10), TestIP(10, 77, 0, 10), 1, 1);
    EXPECT_EQ(gAPS_AliveAckCounter, 0u) << "no cycle is waiting";
}

TEST_F(RepliesTest, AlivAckServesProbeAndKeepAliveAtOnce)
{
    gState_APSSelect = 2;
    gGPSList_Number = 2;
    gGPSListR_Number = 0;
    gState_APSAlive = 2;
    gAPSList_Number = 1;
    gpAPSList[0] = {TestIP(10, 77, 0, 10), 10, 1};
    Ask(&gAsked_Probe[0], TestIP(10, 77, 0, 10), 1);
    Deliver(MSG_ALIV_ACK, AlivAck(0, 10), TestIP(10, 77, 0, 10), 1, 1);
    EXPECT_EQ(gGPSListR_Number, 1u);
    EXPECT_EQ(gAPS_AliveAckCounter, 1u);
}

/* --- Aliv_Ack_Do (sending is checked in the networked test) --- */

TEST_F(RepliesTest, AlivAckDoWaitsForAnAPSSet)
{
    const uint8_t states[] = {0, 1, 2};
    for (uint8_t state : states) {
        SCOPED_TRACE((int)state);
        gState_APSSelect = state;
        gTime_DoLastUpdate = 0;
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        gpAPSList[0] = {kRelay, 10, 1};
        gAPSList_Number = 1;
        Deliver(MSG_ALIV_ACK_DO, AlivAckDo(10, kServerB), kRelay, 1, 1000);
        EXPECT_EQ(gTime_DoLastUpdate, 0u);
        EXPECT_EQ(gTime_LastAckFromServer, 1000u);
    }
}

TEST_F(RepliesTest, AlivAckDoAllowsOneUpdateIn336Seconds)
{
    gState_APSSelect = 4;
    gTime_DoLastUpdate = 0;
    gpAPSList[0] = {kRelay, 10, 1};
    gAPSList_Number = 1;
    /* No update sent yet: the first demand is met at once. */
    Deliver(MSG_ALIV_ACK_DO, AlivAckDo(10, kServerB), kRelay, 1, 1000);
    EXPECT_EQ(gTime_DoLastUpdate, 1001u);
    struct Row {
        uint32_t now;
        uint32_t lastAfter;
    } rows[] = {{1100, 1001}, {1335, 1001}, {1336, 1337}, {1337, 1337}, {1671, 1337}, {1672, 1673}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.now);
        Deliver(MSG_ALIV_ACK_DO, AlivAckDo(10, kServerB), kRelay, 1, row.now);
        EXPECT_EQ(gTime_DoLastUpdate, row.lastAfter);
        EXPECT_EQ(gTime_LastAckFromServer, row.now);
    }
}

/* --- APSUpdate_Ack --- */

TEST_F(RepliesTest, APSUpdateAckConfirmsPerConfiguredServer)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> payload;
        st_IPa from;
        uint16_t port;
        int confirmedSlot; /* -1: nothing confirmed */
        bool contact;      /* taken as an answer of the server asked */
    } rows[] = {
        {"result 0 from the second server", APSUpdateAck("ABC", "DEF", 123456, 0), kServerB, 32700, 1, true},
        {"result -1 refused", APSUpdateAck("ABC", "DEF", 123456, -1), kServerB, 32700, -1, true},
        {"result -2 refused", APSUpdateAck("ABC", "DEF", 123456, -2), kServerA, 32700, -1, true},
        {"result -3 refused", APSUpdateAck("ABC", "DEF", 123456, -3), kServerC, 32700, -1, true},
        {"result -4 accepted", APSUpdateAck("ABC", "DEF", 123456, -4), kServerC, 32700, 2, true},
        {"result 1 accepted", APSUpdateAck("ABC", "DEF", 123456, 1), kServerA, 32700, 0, true},
        {"other port of a configured server", APSUpdateAck("ABC", "DEF", 123456, 0), kServerA, 5555, -1, false},
        {"suffix is not compared", APSUpdateAck("ABC", "XYZ", 123456, 0), kServerA, 32700, 0, true},
        {"other prefix", APSUpdateAck("ABD", "DEF", 123456, 0), kServerA, 32700, -1, true},
        {"other serial number", APSUpdateAck("ABC", "DEF", 123457, 0), kServerA, 32700, -1, true},
        {"sender not configured", APSUpdateAck("ABC", "DEF", 123456, 0), TestIP(127, 0, 0, 9), 32700, -1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        memset(gFlagConfirmed_APSUpdate, 0, sizeof gFlagConfirmed_APSUpdate);
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        AskConfigured(gAsked_APSUpdate);
        Deliver(MSG_APSUPDATE_ACK, row.payload, row.from, row.port, 31);
        for (int s = 0; s < 3; s++) EXPECT_EQ(gFlagConfirmed_APSUpdate[s], s == row.confirmedSlot ? 1 : 0) << s;
        EXPECT_EQ(gTime_LastAckFromServer, row.contact ? 31u : 0xFFFFFFFFu);
    }
}

TEST_F(RepliesTest, APSUpdateAckComparesTheFullEightCharacterPrefix)
{
    memcpy(gzwqDID.Prefix, "ABCDEFGH", 8);
    AskConfigured(gAsked_APSUpdate);
    Deliver(MSG_APSUPDATE_ACK, APSUpdateAck("ABCDEFGX", "DEF", 123456, 0), kServerA, 32700, 1);
    EXPECT_EQ(gFlagConfirmed_APSUpdate[0], 0);
    Deliver(MSG_APSUPDATE_ACK, APSUpdateAck("ABCDEFGH", "DEF", 123456, 0), kServerA, 32700, 1);
    EXPECT_EQ(gFlagConfirmed_APSUpdate[0], 1);
}

TEST_F(RepliesTest, APSUpdateAckSenderInMappedFormIsTheSameServer)
{
    st_IPa mapped = kServerC;
    mapped.b[10] = 0xFF;
    mapped.b[11] = 0xFF;
    AskConfigured(gAsked_APSUpdate);
    Deliver(MSG_APSUPDATE_ACK, APSUpdateAck("ABC", "DEF", 123456, 0), mapped, 32700, 1);
    EXPECT_EQ(gFlagConfirmed_APSUpdate[2], 1);
}

/* --- identifier list of the set --- */

TEST_F(RepliesTest, APSIdListNamesTheNonEmptySlots)
{
    struct Row {
        const char *name;
        bool used[3];
        uint32_t expect[3];
    } rows[] = {
        {"empty set", {false, false, false}, {0xFFFFFFFFu, 0, 0}},
        {"only slot 0", {true, false, false}, {10, 0, 0}},
        {"only slot 1", {false, true, false}, {0xFFFFFFFFu, 20, 0}},
        {"only slot 2", {false, false, true}, {0xFFFFFFFFu, 0, 30}},
        {"all three", {true, true, true}, {10, 20, 30}},
    };
    const uint32_t ids[3] = {10, 20, 30};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 3; i++) {
            gpAPSList[i].Addr = row.used[i] ? TestIP(10, 77, 0, (uint8_t)(10 + i)) : st_IPa{};
            // Set for unused slots as well, which shows that a slot counts as empty by its address
            // and not by its identifier.
            gpAPSList[i].ServerID = ids[i];
        }
        gAPSList_Number = 0; /* every slot is looked at, whatever the count */
        // Starts at 1, a value no row expects, so a place that QLX_APSIdList fails to write is
        // noticed.
        uint32_t out[3] = {1, 1, 1};
        QLX_Lock();
        QLX_APSIdList(out);
        QLX_Unlock();
        for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], row.expect[i]) << i;
    }
}

/* --- replies only from the server asked, while it is asked --- */

/* Each reply type, its genuine sender and what taking it changes; then the
   same reply from a forger of the network: the asked address at another
   port, another address at the asked port, and the asked endpoint once the
   request is no longer open. None of those changes anything, not even the
   contact time. */
TEST_F(RepliesTest, RepliesAreTakenOnlyFromTheEndpointAskedWhileItIsAsked)
{
    const st_IPa relayAddr = TestIP(10, 77, 0, 41);
    const uint16_t relayPort = 32741;
    struct Case {
        const char *name;
        uint8_t type;
        std::vector<uint8_t> payload;
        st_IPa addr;
        uint16_t port;
        std::function<void()> ask;   /* the state while the request is open */
        std::function<void()> close; /* the same request no longer open */
        std::function<bool()> taken;
    } cases[] = {
        {"Hello_Ack", MSG_HELLO_ACK, HelloAck(TestIP(203, 0, 113, 7), 1234, 1), kServerA, 32700,
         [&] {
             gTime_UTC = 0;
             Ask(&gAsked_Hello[0], kServerA, 32700);
         },
         [&] { gAsked_Hello[0].open = 0; }, [&] { return gTime_UTC == 1234; }},
        {"GPSList_Ack refusing the device", MSG_GPSLIST_ACK, GPSListAck(1, {{relayAddr, 41, relayPort}}), kServerA,
         32700,
         [&] {
             gState_GPSUpdate = GPS_WAITING;
             gGPSListResult = 0;
             Ask(&gAsked_GPSList[0], kServerA, 32700);
         },
         [&] { gAsked_GPSList[0].open = 0; }, [&] { return gGPSListResult == 1; }},
        {"GPSList_Ack with a list", MSG_GPSLIST_ACK, GPSListAck(0, {{relayAddr, 41, relayPort}}), kServerB, 32700,
         [&] {
             gState_GPSUpdate = GPS_WAITING;
             gGPSList_Number = 0;
             Ask(&gAsked_GPSList[1], kServerB, 32700);
         },
         [&] { gAsked_GPSList[1].open = 0; }, [&] { return gState_GPSUpdate == GPS_HELD; }},
        {"Aliv_Ack to a probe", MSG_ALIV_ACK, AlivAck(0, 41), relayAddr, relayPort,
         [&] {
             gState_APSSelect = SEL_WAITING;
             gGPSList_Number = 3;
             gGPSListR_Number = 0;
             Ask(&gAsked_Probe[5], relayAddr, relayPort);
         },
         [&] { gState_APSSelect = SEL_REPORT; }, [&] { return gGPSListR_Number == 1; }},
        {"Aliv_Ack to a keep-alive", MSG_ALIV_ACK, AlivAck(0, 41), relayAddr, relayPort,
         [&] {
             gState_APSAlive = ALIVE_WAITING;
             gpAPSList[0] = {TestIP(10, 77, 0, 50), 50, 32750};
             gpAPSList[1] = {relayAddr, 41, relayPort};
             gAPSList_Number = 2;
             memset(gFlagConfirmed_APSAlive, 0, sizeof gFlagConfirmed_APSAlive);
             gAPS_AliveAckCounter = 0;
         },
         [&] { gState_APSAlive = ALIVE_PAUSE; }, [&] { return gAPS_AliveAckCounter == 1; }},
        {"Aliv_Ack_Do", MSG_ALIV_ACK_DO, AlivAckDo(41, kServerB), relayAddr, relayPort,
         [&] {
             gState_APSSelect = SEL_WATCH;
             gTime_DoLastUpdate = 0;
             gpAPSList[0] = {relayAddr, 41, relayPort};
             gAPSList_Number = 1;
         },
         [&] { gpAPSList[0].ServerID = QLX_NO_SERVER_ID; }, [&] { return gTime_DoLastUpdate != 0; }},
        {"APSUpdate_Ack", MSG_APSUPDATE_ACK, APSUpdateAck("ABC", "DEF", 123456, 0), kServerC, 32700,
         [&] {
             memset(gFlagConfirmed_APSUpdate, 0, sizeof gFlagConfirmed_APSUpdate);
             Ask(&gAsked_APSUpdate[2], kServerC, 32700);
         },
         [&] { gAsked_APSUpdate[2].open = 0; }, [&] { return gFlagConfirmed_APSUpdate[2] == 1; }},
    };
    enum Sender { ASKED, OTHER_PORT, OTHER_ADDRESS, NO_LONGER_ASKED };
    const char *const senderNames[] = {"the endpoint asked", "its address, another port",
                                       "another address, its port", "the endpoint, request not open"};
    for (const Case &c : cases) {
        for (int sender = ASKED; sender <= NO_LONGER_ASKED; sender++) {
            SCOPED_TRACE(testing::Message() << c.name << " from " << senderNames[sender]);
            QLX_Lock();
            QLX_ForgetAsked();
            QLX_Unlock();
            c.ask();
            if (sender == NO_LONGER_ASKED) c.close();
            st_IPa from = sender == OTHER_ADDRESS ? TestIP(10, 77, 0, 99) : c.addr;
            uint16_t port = sender == OTHER_PORT ? (uint16_t)(c.port + 1) : c.port;
            gTime_LastAckFromServer = 0xFFFFFFFFu;
            Deliver(c.type, c.payload, from, port, 70);
            EXPECT_EQ(c.taken(), sender == ASKED);
            EXPECT_EQ(gTime_LastAckFromServer, sender == ASKED ? 70u : 0xFFFFFFFFu);
        }
    }
}

TEST_F(RepliesTest, AlivAckDoReportsOnlyToAConfiguredServer)
{
    struct Row {
        const char *name;
        st_IPa named;
        bool sent;
    } rows[] = {
        {"the second configured server", kServerB, true},
        {"a peer of the network", TestIP(10, 77, 0, 77), false},
        {"no address", st_IPa{}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QLX_Lock();
        QLX_ForgetAsked();
        QLX_Unlock();
        gState_APSSelect = SEL_WATCH;
        gTime_DoLastUpdate = 0;
        gpAPSList[0] = {kRelay, 10, 1};
        gAPSList_Number = 1;
        Deliver(MSG_ALIV_ACK_DO, AlivAckDo(10, row.named), kRelay, 1, 500);
        EXPECT_EQ(gTime_DoLastUpdate, row.sent ? 501u : 0u);
        /* The report sent awaits its confirmation from that server only. */
        EXPECT_EQ(gAsked_APSUpdate[1].open, row.sent ? 1 : 0);
        EXPECT_EQ(gAsked_APSUpdate[0].open + gAsked_APSUpdate[2].open, 0);
    }
}

TEST_F(RepliesTest, KeepAliveAnswerMustNameTheServerOfItsEntry)
{
    gState_APSAlive = ALIVE_WAITING;
    gpAPSList[0] = {TestIP(10, 77, 0, 10), 10, 1};
    gpAPSList[1] = {TestIP(10, 77, 0, 20), 20, 2};
    gAPSList_Number = 2;
    /* The second relay's endpoint answering with the first one's name
       confirms neither. */
    Deliver(MSG_ALIV_ACK, AlivAck(0, 10), TestIP(10, 77, 0, 20), 2, 1);
    EXPECT_EQ(gFlagConfirmed_APSAlive[0], 0);
    EXPECT_EQ(gFlagConfirmed_APSAlive[1], 0);
    EXPECT_EQ(gAPS_AliveAckCounter, 0u);
}

/* --- a choice after a larger set --- */

/* The entries beyond the chosen count keep an older set's servers; the
   report must still name every server once. */
TEST_F(RepliesTest, ReportAfterAChoiceNamesEachServerOnce)
{
    const st_ServerEntry a = {TestIP(10, 77, 0, 1), 1001, 32701};
    const st_ServerEntry b = {TestIP(10, 77, 0, 2), 1002, 32702};
    const st_ServerEntry c = {TestIP(10, 77, 0, 3), 1003, 32703};
    const st_ServerEntry none = {st_IPa{}, 0, 0};
    struct Row {
        const char *name;
        st_ServerEntry old[3];
        std::vector<st_ServerEntry> candidates;
        uint32_t expect[3];
    } rows[] = {
        {"two, then the survivor alone", {a, b, none}, {b}, {1002, 0, 0}},
        {"three, then the second alone", {a, b, c}, {b}, {1002, 0, 1003}},
        {"three, then the third and first", {a, b, c}, {c, a}, {1003, 1001, 0}},
        {"three, then all three reordered", {a, b, c}, {c, b, a}, {1003, 1002, 1001}},
        {"one, then another", {a, none, none}, {b}, {1002, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 3; i++) gpAPSList[i] = row.old[i];
        memset(gpGPSListR, 0, sizeof gpGPSListR);
        for (size_t i = 0; i < row.candidates.size(); i++) gpGPSListR[i] = row.candidates[i];
        gGPSListR_Number = (uint32_t)row.candidates.size();
        gGPSList_Number = 5;
        gState_APSSelect = SEL_WAITING;
        gTime_SM_APSSelect = 100;
        QLX_Lock();
        gTime_now = 106; /* the probe wait is over */
        RunSM_APS_Select();
        uint32_t ids[3] = {1, 1, 1};
        QLX_APSIdList(ids);
        QLX_Unlock();
        ASSERT_EQ(gState_APSSelect, SEL_WATCH);
        for (int i = 0; i < 3; i++) EXPECT_EQ(ids[i], row.expect[i]) << i;
    }
}

} // namespace
