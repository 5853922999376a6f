/* Remembered-index lists: store and update in place, get, expiry by a later
   store after 600 seconds, and FreeAll. Engine time is moved by shifting the
   clock base. */
#include "delivery/delivery_internal.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

class LastIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        _QLX_GetTimeCount(); /* fixes the clock base before it is shifted */
        QLX_Lock();
    }
    void TearDown() override
    {
        QLX_Unlock();
        FreeAll();
    }
    static void Advance(uint32_t seconds) { g__QLX_TimeSec_0 -= seconds; }

    /* Client entry 0 as a closing handle leaves it. */
    static void StoreCmd(uint32_t w0, uint32_t w1, uint32_t timeStamp, uint32_t index)
    {
        gClientInfo[0].UCID[0] = w0;
        gClientInfo[0].UCID[1] = w1;
        gClientInfo[0].CmdTimeStamp = timeStamp;
        gClientInfo[0].CmdIndex = index;
        __QLX_API_StoreLastCmdIndex(0);
    }
    static std::vector<uint32_t> CmdKeys()
    {
        std::vector<uint32_t> keys;
        for (st_LastCmdIndexList *n = gLastCmdInexListHead; n != nullptr; n = n->next) keys.push_back(n->UCID[0]);
        return keys;
    }
    static int GetCmd(uint32_t w0, uint32_t w1, uint32_t *ts, uint32_t *idx)
    {
        const uint32_t ucid[2] = {w0, w1};
        return __QLX_API_GetLastCmdIndex(ucid, ts, idx);
    }

    static st_DID DID(uint32_t serial)
    {
        st_DID d;
        memset(&d, 0, sizeof(d));
        memcpy(d.Prefix, "ABC", 3);
        memcpy(d.Suffix, "XYZ", 3);
        d.SerialNo = serial;
        return d;
    }
    static void StoreResp(uint32_t serial, uint32_t timeStamp, uint32_t index)
    {
        gDeviceInfo[0].DID = DID(serial);
        gDeviceInfo[0].RespTimeStamp = timeStamp;
        gDeviceInfo[0].RespIndex = index;
        __QLX_API_StoreLastRespIndex(0);
    }
    static std::vector<uint32_t> RespKeys()
    {
        std::vector<uint32_t> keys;
        for (st_LastRespIndexList *n = gLastRespInexListHead; n != nullptr; n = n->next)
            keys.push_back(n->DID.SerialNo);
        return keys;
    }
};

TEST_F(LastIndex, CmdStoreGetAndUpdateInPlace)
{
    uint32_t ts = 0xDEAD, idx = 0xBEEF;
    EXPECT_EQ(GetCmd(1, 2, &ts, &idx), -1);
    EXPECT_EQ(ts, 0xDEADu);
    EXPECT_EQ(idx, 0xBEEFu);

    StoreCmd(1, 2, 1000, 5);
    StoreCmd(3, 4, 2000, 6);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{1, 3}));
    ASSERT_EQ(GetCmd(1, 2, &ts, &idx), 0);
    EXPECT_EQ(ts, 1000u);
    EXPECT_EQ(idx, 5u);
    ASSERT_EQ(GetCmd(3, 4, &ts, &idx), 0);
    EXPECT_EQ(ts, 2000u);
    EXPECT_EQ(idx, 6u);
    /* Both words are the key. */
    EXPECT_EQ(GetCmd(1, 4, &ts, &idx), -1);

    Advance(100);
    uint32_t before = _QLX_GetTimeCount();
    StoreCmd(1, 2, 1001, 9);
    uint32_t after = _QLX_GetTimeCount();
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{1, 3}));
    ASSERT_EQ(GetCmd(1, 2, &ts, &idx), 0);
    EXPECT_EQ(ts, 1001u);
    EXPECT_EQ(idx, 9u);
    EXPECT_GE(gLastCmdInexListHead->StoredTime, before);
    EXPECT_LE(gLastCmdInexListHead->StoredTime, after);
}

TEST_F(LastIndex, CmdExpiryByALaterStore)
{
    uint32_t ts = 0, idx = 0;
    StoreCmd(1, 1, 10, 1);
    /* A second boundary may pass between two stores; the margins of one
       second on either side of 600 keep the outcome fixed. */
    Advance(599);
    StoreCmd(2, 2, 20, 2); /* at most 600 s: kept */
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{1, 2}));
    Advance(2);
    /* A get does not look at the age. */
    EXPECT_EQ(GetCmd(1, 1, &ts, &idx), 0);
    StoreCmd(3, 3, 30, 3);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(GetCmd(1, 1, &ts, &idx), -1);
}

TEST_F(LastIndex, CmdWalkStopsAtTheNodeFound)
{
    uint32_t ts = 0, idx = 0;
    StoreCmd(1, 1, 10, 1);
    StoreCmd(2, 2, 20, 2);
    Advance(400);
    StoreCmd(1, 1, 11, 4); /* refreshes node 1 */
    Advance(201);          /* node 2 is 601 s old, node 1 201 s */
    StoreCmd(1, 1, 12, 5);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(GetCmd(2, 2, &ts, &idx), 0);
    StoreCmd(3, 3, 30, 3);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(LastIndex, CmdExpiredHeadIsUnlinked)
{
    StoreCmd(1, 1, 10, 1);
    StoreCmd(2, 2, 20, 2);
    Advance(601);
    StoreCmd(2, 2, 21, 3); /* both expired: removed, then 2 is stored anew */
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{2}));
    uint32_t ts = 0, idx = 0;
    ASSERT_EQ(GetCmd(2, 2, &ts, &idx), 0);
    EXPECT_EQ(ts, 21u);
    EXPECT_EQ(idx, 3u);
}

TEST_F(LastIndex, RespStoreGetUpdateAndExpiry)
{
    uint32_t ts = 7, idx = 8;
    st_DID d1 = DID(1), d2 = DID(2);
    EXPECT_EQ(__QLX_API_GetLastRespIndex(&d1, &ts, &idx), -1);
    EXPECT_EQ(ts, 7u);
    EXPECT_EQ(idx, 8u);
    StoreResp(1, 100, 3);
    StoreResp(2, 200, 4);
    StoreResp(1, 101, 5);
    EXPECT_EQ(RespKeys(), (std::vector<uint32_t>{1, 2}));
    ASSERT_EQ(__QLX_API_GetLastRespIndex(&d1, &ts, &idx), 0);
    EXPECT_EQ(ts, 101u);
    EXPECT_EQ(idx, 5u);
    ASSERT_EQ(__QLX_API_GetLastRespIndex(&d2, &ts, &idx), 0);
    EXPECT_EQ(ts, 200u);
    EXPECT_EQ(idx, 4u);
    /* The DID compares as text: bytes after the NUL do not count. */
    st_DID d1b = d1;
    d1b.Prefix[6] = 'Q';
    EXPECT_EQ(__QLX_API_GetLastRespIndex(&d1b, &ts, &idx), 0);

    Advance(601);
    StoreResp(3, 300, 6);
    EXPECT_EQ(RespKeys(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(__QLX_API_GetLastRespIndex(&d2, &ts, &idx), -1);
}

TEST_F(LastIndex, FreeAllEmptiesBothLists)
{
    StoreCmd(1, 1, 10, 1);
    StoreCmd(2, 2, 20, 2);
    StoreResp(1, 100, 3);
    QLX_Unlock();
    FreeAll();
    QLX_Lock();
    EXPECT_EQ(gLastCmdInexListHead, nullptr);
    EXPECT_EQ(gLastRespInexListHead, nullptr);
    uint32_t ts = 0, idx = 0;
    EXPECT_EQ(GetCmd(1, 1, &ts, &idx), -1);
    /* The lists work again afterwards. */
    StoreCmd(4, 4, 40, 4);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{4}));
}

} // namespace
