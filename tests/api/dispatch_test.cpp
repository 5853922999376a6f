/* The dispatcher's message catalogue: the length rule of every type, the
   record of server contact, and the types that are dropped. Messages are
   handed to QLX_Dispatch directly with the lock held; nothing here opens a
   socket (the main socket is -1 and the local address is preset). */
#include "api/api_internal.h"
#include "bytes.h"
#include "sockets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using testbytes::Put16;
using testbytes::Put32;

class DispatcherTest : public ::testing::Test {
protected:
    uint8_t buf_[QLX_PACKET_MAX];

    void SetUp() override
    {
        _QLX_gSkt = -1;
        _QLX_gMyLocalIP = TestIP(10, 77, 0, 1);
        memcpy(_QLX_gAES128Key, "OwnKey0123456789", 16);
        /* Identifiers that an all-zero message never carries, so that only
           the catalogue decides whether a message counts as server contact. */
        gUCID[0] = 0x11111111u;
        gUCID[1] = 0x22222222u;
        gUCID_Lan[0] = 0xFF000033u;
        gUCID_Lan[1] = 0x44444444u;
        memset(&gzwqDID, 0, sizeof gzwqDID);
        memcpy(gzwqDID.Prefix, "ABC", 3);
        memcpy(gzwqDID.Suffix, "DEF", 3);
        gzwqDID.SerialNo = 123456;
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        memset(buf_, 0, sizeof buf_);
        /* The sender of every message here, 127.0.0.1:32700, is a relay of
           the set and a server whose relay list a send of the all-zero DID
           waits for, so that the sender is never what refuses a reply. */
        gState_APSSelect = SEL_WAITING;
        gpAPSList[0] = {kSender, 5, 32700};
        gAPSList_Number = 1;
        st_DeviceInfo &e = gDeviceInfo[0];
        e.bInUse = 1;
        e.bSending = 1;
        e.Server[0] = kSender;
        e.APS[0] = {kSender, 5, 32700};
        /* And a relay of a response that the client of the all-zero
           identifier waits for. */
        st_ClientInfo &c = gClientInfo[0];
        c.bInUse = 1;
        c.bSending = 1;
        c.Relay[0] = {kSender, 5, 32700};
    }

    /* Every request whose answer could come from the sender is open. */
    void AskTheSender(void)
    {
        QLX_AskedOpen(&gAsked_Hello[0], &kSender, 32700);
        QLX_AskedOpen(&gAsked_GPSList[0], &kSender, 32700);
        QLX_AskedOpen(&gAsked_Probe[0], &kSender, 32700);
        QLX_AskedOpen(&gAsked_APSUpdate[0], &kSender, 32700);
        gDeviceInfo[0].APSListAsked = 1;
    }

    const st_IPa kSender = TestIP(127, 0, 0, 1);

    void Dispatch(uint8_t type, uint16_t len, uint32_t now)
    {
        QLX_RxMsg m{};
        m.p = buf_;
        m.len = len;
        m.from = kSender;
        m.port = 32700;
        m.now = now;
        m.key = _QLX_gAES128Key;
        /* A relay's answer to a response names this device. */
        if (type == MSG_RESPONSE_ACKP) {
            memcpy(buf_, gzwqDID.Prefix, 8);
            memcpy(buf_ + 8, gzwqDID.Suffix, 8);
            Put32(buf_ + 16, gzwqDID.SerialNo);
        }
        QLX_Lock();
        AskTheSender();
        QLX_Dispatch(type, &m);
        QLX_Unlock();
    }
};

/* Types that count as a sign of a reachable server as soon as their length
   rule holds; the field, when there is one, is a u16 count or length. */
struct ContactRow {
    const char *name;
    uint8_t type;
    int fieldOffset; /* -1: no field */
    uint16_t field;
    std::vector<uint16_t> accepted;
    std::vector<uint16_t> refused;
};

TEST_F(DispatcherTest, ServerRepliesRecordContactOnlyWhenTheirLengthRuleHolds)
{
    const ContactRow rows[] = {
        {"Hello_Ack", 1, -1, 0, {32}, {0, 31, 33, 48}},
        {"GPSList_Ack, 2 entries", 33, 22, 2, {80}, {32, 79, 81, 56, 104}},
        {"GPSList_Ack, 0 entries", 33, 22, 0, {32}, {31, 33, 56}},
        {"APSList_Ack, 1 entry", 37, 50, 1, {88}, {64, 87, 89, 112}},
        {"APSList_Ack, 0 entries", 37, 50, 0, {64}, {63, 65, 88}},
        {"Aliv_Ack", 49, -1, 0, {32}, {31, 33, 48}},
        {"Aliv_Ack_Do, 16 bytes of data", 51, 28, 16, {48}, {32, 47, 49}},
        {"Aliv_Ack_Do, no data", 51, 28, 0, {32}, {31, 33, 48}},
        {"APSUpdate_Ack", 53, -1, 0, {32}, {31, 33, 64}},
        {"Command_AckP", 65, -1, 0, {64}, {32, 63, 65}},
        {"Response_AckP", 73, -1, 0, {64}, {32, 63, 65}},
    };
    for (const ContactRow &row : rows) {
        for (uint16_t len : row.refused) {
            SCOPED_TRACE(testing::Message() << row.name << ", refused length " << len);
            memset(buf_, 0, sizeof buf_);
            if (row.fieldOffset >= 0) Put16(buf_ + row.fieldOffset, row.field);
            gTime_LastAckFromServer = 0xFFFFFFFFu;
            Dispatch(row.type, len, 700);
            EXPECT_EQ(gTime_LastAckFromServer, 0xFFFFFFFFu);
        }
        for (uint16_t len : row.accepted) {
            SCOPED_TRACE(testing::Message() << row.name << ", accepted length " << len);
            memset(buf_, 0, sizeof buf_);
            if (row.fieldOffset >= 0) Put16(buf_ + row.fieldOffset, row.field);
            gTime_LastAckFromServer = 0xFFFFFFFFu;
            Dispatch(row.type, len, 700);
            EXPECT_EQ(gTime_LastAckFromServer, 700u);
        }
    }
}

TEST_F(DispatcherTest, PeerMessagesAreNoServerContactByType)
{
    struct Row {
        const char *name;
        uint8_t type;
        uint16_t len;
    } rows[] = {
        {"Command", 64, 64},       {"Command_AckD", 66, 64}, {"Response", 72, 64},
        {"Response_AckC", 74, 64}, {"LanSearch", 112, 32},   {"LanSearch_Ack", 113, 32},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        memset(buf_, 0, sizeof buf_);
        Dispatch(row.type, row.len, 700);
        EXPECT_EQ(gTime_LastAckFromServer, 0xFFFFFFFFu);
    }
}

TEST_F(DispatcherTest, RequestTypesAndUnknownTypesAreDropped)
{
    const uint8_t types[] = {0, 32, 36, 48, 52, 2, 34, 50, 54, 67, 75, 111, 114, 255};
    const uint16_t lens[] = {0, 16, 32, 48, 64, 80};
    for (uint8_t type : types) {
        for (uint16_t len : lens) {
            SCOPED_TRACE(testing::Message() << "type " << (int)type << " length " << len);
            memset(buf_, 0, sizeof buf_);
            Dispatch(type, len, 700);
            EXPECT_EQ(gTime_LastAckFromServer, 0xFFFFFFFFu);
        }
    }
}

TEST_F(DispatcherTest, HelloAckOf33BytesChangesNothing)
{
    Put32(buf_ + 16, 1700000000u);
    Put16(buf_ + 20, 4321);
    buf_[15] = 9;
    gTime_UTC = 0;
    _QLX_gMyWanPort = 0;
    Dispatch(MSG_HELLO_ACK, 33, 5);
    EXPECT_EQ(gTime_UTC, 0u);
    EXPECT_EQ(_QLX_gMyWanPort, 0);
    Dispatch(MSG_HELLO_ACK, 32, 5);
    EXPECT_EQ(gTime_UTC, 1700000000u);
    EXPECT_EQ(_QLX_gMyWanPort, 4321);
}

TEST_F(DispatcherTest, GPSListAckWhoseSizeDoesNotMatchItsCountIsDropped)
{
    gState_GPSUpdate = 2;
    gGPSList_MaxNo = QLX_GPSLIST_MAX;
    Put16(buf_ + 22, 3);
    for (int i = 0; i < 3; i++) Put32(buf_ + 32 + 24 * i + 16, 100u + (uint32_t)i);
    const uint16_t wrong[] = {32 + 24 * 2, 32 + 24 * 3 - 1, 32 + 24 * 3 + 1, 32 + 24 * 4};
    for (uint16_t len : wrong) {
        SCOPED_TRACE(len);
        Dispatch(MSG_GPSLIST_ACK, len, 5);
        EXPECT_EQ(gState_GPSUpdate, 2);
        EXPECT_EQ(gGPSList_Number, 0u);
    }
    Dispatch(MSG_GPSLIST_ACK, 32 + 24 * 3, 5);
    EXPECT_EQ(gState_GPSUpdate, 3);
    EXPECT_EQ(gGPSList_Number, 3u);
    EXPECT_EQ(gpGPSList[2].ServerID, 102u);
}

TEST_F(DispatcherTest, LanSearchAckReachesItsHandlerOnlyWithThirtyTwoBytes)
{
    st_DeviceInfo &e = gDeviceInfo[4];
    e.bInUse = 1;
    memcpy(e.DID.Prefix, "XYZ", 3);
    memcpy(e.DID.Suffix, "QQ", 2);
    e.DID.SerialNo = 77;
    memcpy(e.Key, _QLX_gAES128Key, sizeof e.Key); /* the search went out under the own key */
    memcpy(buf_ + 0, "XYZ", 3);
    memcpy(buf_ + 8, "QQ", 2);
    Put32(buf_ + 16, 77);
    Put16(buf_ + 24, 32700);
    gLanSearchRunning[&e - gDeviceInfo] = 1; /* a send is searching */
    const uint16_t wrong[] = {31, 33, 64};
    for (uint16_t len : wrong) {
        SCOPED_TRACE(len);
        Dispatch(MSG_LANSEARCH_ACK, len, 5);
        EXPECT_EQ(e.LanPort, 0);
    }
    Dispatch(MSG_LANSEARCH_ACK, 32, 5);
    EXPECT_EQ(e.LanPort, 32700);
    EXPECT_EQ(e.LanAddr.b[15], 1);
    gLanSearchRunning[&e - gDeviceInfo] = 0;
}

TEST_F(DispatcherTest, CommandLengthIsItsDataLengthPlus64)
{
    /* A waiting Recv and a command of 5 bytes for the own DID from a client
       on the local network. */
    gFlagRecv = 1;
    memcpy(buf_ + 0, "ABC", 3);
    memcpy(buf_ + 8, "DEF", 3);
    Put32(buf_ + 16, 123456);
    Put32(buf_ + 24, 0xFF000099u);
    Put32(buf_ + 28, 7);
    Put32(buf_ + 48, 1700000000u);
    Put32(buf_ + 52, 1);
    Put16(buf_ + 56, 5);
    memcpy(buf_ + 64, "hello", 5);
    const uint16_t wrong[] = {64, 68, 70, 64 + 1280};
    for (uint16_t len : wrong) {
        SCOPED_TRACE(len);
        Dispatch(MSG_COMMAND, len, 5);
        EXPECT_EQ(gFlagRecv, 1);
    }
    Dispatch(MSG_COMMAND, 69, 5);
    EXPECT_EQ(gFlagRecv, 2);
    EXPECT_EQ(gRecvCmdSize, 5);
    EXPECT_EQ(memcmp(gRecvCmdBuf, "hello", 5), 0);
}

} // namespace
