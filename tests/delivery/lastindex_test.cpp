/* Remembered-index tables: store and update in place, get, expiry by a later
   store after 600 seconds, a full table dropping its oldest entry, chains
   that stay short for keys that differ in one field only, and FreeAll.
   Engine time is moved by shifting the clock base. */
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
    /* The entry numbers of a table in use, oldest first. */
    static std::vector<uint32_t> AgeOrder(const st_LastIndexLinks &t)
    {
        std::vector<uint32_t> entries;
        for (uint16_t at = t.oldest; at != 0 && entries.size() <= QLX_LASTINDEX_ENTRIES; at = t.newer[at - 1])
            entries.push_back(at - 1u);
        return entries;
    }
    /* The first words of the remembered UCIDs, oldest first. */
    static std::vector<uint32_t> CmdKeys()
    {
        std::vector<uint32_t> keys;
        for (uint32_t e : AgeOrder(gLastCmdIndexTable.links)) keys.push_back(gLastCmdIndexTable.entry[e].UCID[0]);
        return keys;
    }
    static uint32_t CmdEntryOf(uint32_t w0)
    {
        for (uint32_t e : AgeOrder(gLastCmdIndexTable.links))
            if (gLastCmdIndexTable.entry[e].UCID[0] == w0) return e;
        return QLX_LASTINDEX_ENTRIES;
    }
    static int GetCmd(uint32_t w0, uint32_t w1, uint32_t *ts, uint32_t *idx)
    {
        const uint32_t ucid[2] = {w0, w1};
        return __QLX_API_GetLastCmdIndex(ucid, ts, idx);
    }
    static bool HasCmd(uint32_t w0, uint32_t w1)
    {
        uint32_t ts = 0, idx = 0;
        return GetCmd(w0, w1, &ts, &idx) == 0;
    }

    static st_DID DID(uint32_t serial, const char *prefix = "ABC", const char *suffix = "XYZ")
    {
        st_DID d;
        memset(&d, 0, sizeof(d));
        memcpy(d.Prefix, prefix, strnlen(prefix, sizeof(d.Prefix)));
        memcpy(d.Suffix, suffix, strnlen(suffix, sizeof(d.Suffix)));
        d.SerialNo = serial;
        return d;
    }
    static void StoreRespDID(const st_DID &did, uint32_t timeStamp, uint32_t index)
    {
        gDeviceInfo[0].DID = did;
        gDeviceInfo[0].RespTimeStamp = timeStamp;
        gDeviceInfo[0].RespIndex = index;
        __QLX_API_StoreLastRespIndex(0);
    }
    static void StoreResp(uint32_t serial, uint32_t timeStamp, uint32_t index)
    {
        StoreRespDID(DID(serial), timeStamp, index);
    }
    static std::vector<uint32_t> RespKeys()
    {
        std::vector<uint32_t> keys;
        for (uint32_t e : AgeOrder(gLastRespIndexTable.links))
            keys.push_back(gLastRespIndexTable.entry[e].DID.SerialNo);
        return keys;
    }
    static bool HasResp(const st_DID &did)
    {
        uint32_t ts = 0, idx = 0;
        return __QLX_API_GetLastRespIndex(&did, &ts, &idx) == 0;
    }
    /* The longest hash chain of a table, walked from its buckets. */
    static uint32_t LongestChain(const st_LastIndexLinks &t)
    {
        uint32_t longest = 0;
        for (uint32_t b = 0; b < QLX_LASTINDEX_BUCKETS; b++) {
            uint32_t n = 0;
            for (uint16_t at = t.bucket[b]; at != 0 && n <= QLX_LASTINDEX_ENTRIES; at = t.chain[at - 1]) n++;
            if (n > longest) longest = n;
        }
        return longest;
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
    uint32_t entry = CmdEntryOf(1);
    uint32_t before = _QLX_GetTimeCount();
    StoreCmd(1, 2, 1001, 9);
    uint32_t after = _QLX_GetTimeCount();
    /* The same entry, now the newest; no second one for the key. */
    EXPECT_EQ(CmdEntryOf(1), entry);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(gLastCmdIndexTable.links.count, 2u);
    ASSERT_EQ(GetCmd(1, 2, &ts, &idx), 0);
    EXPECT_EQ(ts, 1001u);
    EXPECT_EQ(idx, 9u);
    EXPECT_GE(gLastCmdIndexTable.entry[entry].StoredTime, before);
    EXPECT_LE(gLastCmdIndexTable.entry[entry].StoredTime, after);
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

/* Age counts from the last write: a refreshed entry outlives one written
   before it, whichever key the expiring store is for. */
TEST_F(LastIndex, CmdExpiryFollowsTheLastWrite)
{
    StoreCmd(1, 1, 10, 1);
    StoreCmd(2, 2, 20, 2);
    Advance(400);
    StoreCmd(1, 1, 11, 4); /* refreshes entry 1 */
    Advance(201);          /* entry 2 is 601 s old, entry 1 201 s */
    StoreCmd(1, 1, 12, 5);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{1}));
    EXPECT_FALSE(HasCmd(2, 2));
    EXPECT_TRUE(HasCmd(1, 1));
}

TEST_F(LastIndex, CmdExpiredEntryOfTheKeyIsWrittenAnew)
{
    StoreCmd(1, 1, 10, 1);
    StoreCmd(2, 2, 20, 2);
    Advance(601);
    StoreCmd(2, 2, 21, 3); /* both expired: dropped, then 2 is stored anew */
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(gLastCmdIndexTable.links.count, 1u);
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
    EXPECT_EQ(RespKeys(), (std::vector<uint32_t>{2, 1}));
    ASSERT_EQ(__QLX_API_GetLastRespIndex(&d1, &ts, &idx), 0);
    EXPECT_EQ(ts, 101u);
    EXPECT_EQ(idx, 5u);
    ASSERT_EQ(__QLX_API_GetLastRespIndex(&d2, &ts, &idx), 0);
    EXPECT_EQ(ts, 200u);
    EXPECT_EQ(idx, 4u);
    /* The DID compares as text: bytes after the NUL do not count, in the
       lookup as in the comparison. */
    st_DID d1b = d1;
    d1b.Prefix[6] = 'Q';
    d1b.Suffix[5] = 'R';
    EXPECT_EQ(__QLX_API_GetLastRespIndex(&d1b, &ts, &idx), 0);
    StoreRespDID(d1b, 102, 6);
    EXPECT_EQ(RespKeys(), (std::vector<uint32_t>{2, 1}));

    Advance(601);
    StoreResp(3, 300, 6);
    EXPECT_EQ(RespKeys(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(__QLX_API_GetLastRespIndex(&d2, &ts, &idx), -1);
}

/* A full table makes room by dropping the entry written longest ago, and
   only that one: a flood of new keys never grows it and leaves the most
   recent ones found. */
TEST_F(LastIndex, FullTableDropsTheOldestWrite)
{
    const uint32_t n = QLX_LASTINDEX_ENTRIES;
    for (uint32_t k = 1; k <= n; k++) StoreCmd(k, 7, k, k);
    EXPECT_EQ(gLastCmdIndexTable.links.count, n);
    for (uint32_t k = 1; k <= n; k++) ASSERT_TRUE(HasCmd(k, 7)) << "key " << k;

    StoreCmd(1, 7, 1, 2); /* key 1 written again: key 2 is now the oldest */
    StoreCmd(n + 1, 7, 0, 1);
    EXPECT_EQ(gLastCmdIndexTable.links.count, n);
    EXPECT_TRUE(HasCmd(1, 7));
    EXPECT_FALSE(HasCmd(2, 7));
    EXPECT_TRUE(HasCmd(3, 7));
    EXPECT_TRUE(HasCmd(n + 1, 7));

    /* Twice the table's worth of new keys: the last n stay, all else goes. */
    for (uint32_t k = n + 2; k <= 3 * n + 1; k++) StoreCmd(k, 7, 0, k);
    EXPECT_EQ(gLastCmdIndexTable.links.count, n);
    EXPECT_EQ(AgeOrder(gLastCmdIndexTable.links).size(), n);
    EXPECT_FALSE(HasCmd(1, 7));
    EXPECT_FALSE(HasCmd(2 * n + 1, 7));
    for (uint32_t k = 2 * n + 2; k <= 3 * n + 1; k++) ASSERT_TRUE(HasCmd(k, 7)) << "key " << k;
    EXPECT_LE(LongestChain(gLastCmdIndexTable.links), 16u);

    /* Then all expire at once. */
    Advance(601);
    StoreCmd(5, 5, 0, 1);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{5}));
    EXPECT_EQ(LongestChain(gLastCmdIndexTable.links), 1u);
}

TEST_F(LastIndex, FullResponseTableDropsTheOldestWrite)
{
    const uint32_t n = QLX_LASTINDEX_ENTRIES;
    for (uint32_t k = 1; k <= n + 1; k++) StoreResp(k, k, k);
    EXPECT_EQ(gLastRespIndexTable.links.count, n);
    EXPECT_FALSE(HasResp(DID(1)));
    EXPECT_TRUE(HasResp(DID(2)));
    EXPECT_TRUE(HasResp(DID(n + 1)));
}

/* A full table of keys that differ in one field only still spreads over its
   buckets: every lookup walks a short chain, and the first and last key
   stored are both found. */
TEST_F(LastIndex, KeysDifferingInOneFieldStayOnShortChains)
{
    struct Row {
        const char *name;
        void (*store)(uint32_t k);
        bool (*has)(uint32_t k);
        const st_LastIndexLinks *links;
    } rows[] = {
        {"UCID word 0 counting", [](uint32_t k) { StoreCmd(k, 0, 1, 1); }, [](uint32_t k) { return HasCmd(k, 0); },
         &gLastCmdIndexTable.links},
        {"UCID word 0, high bits only", [](uint32_t k) { StoreCmd(k << 20, 9, 1, 1); },
         [](uint32_t k) { return HasCmd(k << 20, 9); }, &gLastCmdIndexTable.links},
        {"UCID word 1 counting", [](uint32_t k) { StoreCmd(QLX_LAN_UCID_MARK, k, 1, 1); },
         [](uint32_t k) { return HasCmd(QLX_LAN_UCID_MARK, k); }, &gLastCmdIndexTable.links},
        {"DID serial counting", [](uint32_t k) { StoreResp(k, 1, 1); }, [](uint32_t k) { return HasResp(DID(k)); },
         &gLastRespIndexTable.links},
        {"DID serial, high bits only", [](uint32_t k) { StoreResp(k << 19, 1, 1); },
         [](uint32_t k) { return HasResp(DID(k << 19)); }, &gLastRespIndexTable.links},
        {"DID suffix only",
         [](uint32_t k) {
             char suffix[9];
             snprintf(suffix, sizeof(suffix), "S%07u", (unsigned)k);
             StoreRespDID(DID(1, "ABCDEFGH", suffix), 1, 1);
         },
         [](uint32_t k) {
             char suffix[9];
             snprintf(suffix, sizeof(suffix), "S%07u", (unsigned)k);
             return HasResp(DID(1, "ABCDEFGH", suffix));
         },
         &gLastRespIndexTable.links},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        for (uint32_t k = 0; k < QLX_LASTINDEX_ENTRIES; k++) r.store(k);
        EXPECT_EQ(r.links->count, QLX_LASTINDEX_ENTRIES);
        /* Evenly spread, 4096 keys in 8192 buckets seldom share more than
           six or seven to a bucket; a hash that misses the field piles them
           all into one. */
        EXPECT_LE(LongestChain(*r.links), 16u);
        EXPECT_TRUE(r.has(0));
        EXPECT_TRUE(r.has(QLX_LASTINDEX_ENTRIES - 1));
        QLX_Unlock();
        FreeAll();
        QLX_Lock();
    }
}

TEST_F(LastIndex, FreeAllEmptiesBothTables)
{
    StoreCmd(1, 1, 10, 1);
    StoreCmd(2, 2, 20, 2);
    StoreResp(1, 100, 3);
    QLX_Unlock();
    FreeAll();
    QLX_Lock();
    EXPECT_EQ(gLastCmdIndexTable.links.count, 0u);
    EXPECT_EQ(gLastRespIndexTable.links.count, 0u);
    EXPECT_EQ(LongestChain(gLastCmdIndexTable.links), 0u);
    EXPECT_FALSE(HasCmd(1, 1));
    EXPECT_FALSE(HasCmd(2, 2));
    EXPECT_FALSE(HasResp(DID(1)));
    /* The tables work again afterwards. */
    StoreCmd(4, 4, 40, 4);
    EXPECT_EQ(CmdKeys(), (std::vector<uint32_t>{4}));
    EXPECT_TRUE(HasCmd(4, 4));
}

} // namespace
