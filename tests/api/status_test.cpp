/* Status check and the argument tests of network detection, without any
   network: the library is marked initialised by hand where needed. */
#include "api/api_internal.h"

#include <gtest/gtest.h>
#include <string.h>

static const int32_t kUntouched = 0x5A5A5A5A;

TEST(StatusCheck, NotInitialisedWritesNothing)
{
    int32_t a = kUntouched, b = kUntouched, c = kUntouched;
    gDeviceInfo[0].bInUse = 1;
    EXPECT_EQ(QLX_ZEPA_StatusCheck(&a, &b, &c), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(a, kUntouched);
    EXPECT_EQ(b, kUntouched);
    EXPECT_EQ(c, kUntouched);
}

TEST(StatusCheck, ThreeNullPointersGiveZero)
{
    _QLX_gbFlag_Initialized = 1;
    EXPECT_EQ(QLX_ZEPA_StatusCheck(nullptr, nullptr, nullptr), QLX_OK);
}

TEST(StatusCheck, NoServerHeardGivesMinusOne)
{
    _QLX_gbFlag_Initialized = 1;
    gTime_LastAckFromServer = 0xFFFFFFFFu;
    int32_t last = kUntouched;
    EXPECT_EQ(QLX_ZEPA_StatusCheck(&last, nullptr, nullptr), QLX_OK);
    EXPECT_EQ(last, -1);
}

TEST(StatusCheck, LastContactIsEngineSecondsSinceTheLastServerPacket)
{
    _QLX_gbFlag_Initialized = 1;
    QLX_Lock();
    gTime_LastAckFromServer = _QLX_GetTimeCount();
    QLX_Unlock();
    const uint32_t heard = gTime_LastAckFromServer;
    g__QLX_TimeSec_0 -= 100;
    int32_t last = kUntouched;
    const uint32_t before = _QLX_GetTimeCount();
    EXPECT_EQ(QLX_ZEPA_StatusCheck(&last, nullptr, nullptr), QLX_OK);
    const uint32_t after = _QLX_GetTimeCount();
    /* The call read the clock between the two readings around it. */
    EXPECT_GE(before - heard, 100u);
    EXPECT_GE(last, (int32_t)(before - heard));
    EXPECT_LE(last, (int32_t)(after - heard));
}

TEST(StatusCheck, CountsTheHandlesInUse)
{
    _QLX_gbFlag_Initialized = 1;
    struct Row {
        std::vector<int> devices, clients;
    } rows[] = {
        {{}, {}},
        {{0}, {}},
        {{}, {CH - 1}},
        {{0, 7, DH - 1}, {1, 2}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.devices.size() << " devices, " << row.clients.size() << " clients");
        for (int i = 0; i < DH; i++) gDeviceInfo[i].bInUse = 0;
        for (int i = 0; i < CH; i++) gClientInfo[i].bInUse = 0;
        for (int i : row.devices) gDeviceInfo[i].bInUse = 1;
        for (int i : row.clients) gClientInfo[i].bInUse = 1;
        int32_t d = kUntouched, c = kUntouched;
        EXPECT_EQ(QLX_ZEPA_StatusCheck(nullptr, &d, &c), QLX_OK);
        EXPECT_EQ(d, (int32_t)row.devices.size());
        EXPECT_EQ(c, (int32_t)row.clients.size());
    }
}

TEST(StatusCheck, EachPointerIsOptional)
{
    _QLX_gbFlag_Initialized = 1;
    gTime_LastAckFromServer = 0xFFFFFFFFu;
    gDeviceInfo[3].bInUse = 1;
    gClientInfo[4].bInUse = 1;
    gClientInfo[5].bInUse = 1;
    int32_t a = kUntouched, b = kUntouched, c = kUntouched;
    EXPECT_EQ(QLX_ZEPA_StatusCheck(&a, nullptr, nullptr), QLX_OK);
    EXPECT_EQ(QLX_ZEPA_StatusCheck(nullptr, &b, nullptr), QLX_OK);
    EXPECT_EQ(QLX_ZEPA_StatusCheck(nullptr, nullptr, &c), QLX_OK);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
}

/* The three errors of network detection, in their order. None of these
   calls gets as far as sending. */
TEST(NetworkDetectArguments, ErrorsComeInTheirFixedOrder)
{
    struct Row {
        const char *name;
        uint8_t initialised, flag;
        bool record;
        int32_t want;
    } rows[] = {
        {"not initialised, null record", 0, 0, false, QLX_ERR_NOT_INITIALIZED},
        {"not initialised, busy", 0, 1, true, QLX_ERR_NOT_INITIALIZED},
        {"busy, null record", 1, 1, false, QLX_ERR_DETECT_BUSY},
        {"busy copying", 1, 3, true, QLX_ERR_DETECT_BUSY},
        {"busy, reply in", 1, 2, true, QLX_ERR_DETECT_BUSY},
        {"null record", 1, 0, false, QLX_ERR_INVALID_PARAMETER},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        st_NetInfo info;
        memset(&info, 0xAB, sizeof(info));
        _QLX_gbFlag_Initialized = row.initialised;
        gFlagOnNetworkDetect = row.flag;
        EXPECT_EQ(QLX_ZEPA_NetworkDetect(row.record ? &info : nullptr, 100), row.want);
        EXPECT_EQ(gFlagOnNetworkDetect.load(), row.flag) << "a refused call leaves the flag as it was";
        EXPECT_EQ(info.MyWanIP[0], (char)0xAB) << "a refused call leaves the record alone";
    }
}
