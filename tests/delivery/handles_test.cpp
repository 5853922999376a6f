/* Handle tables: round-robin allocation, search by UCID and DID, release,
   and the two key comparisons. Pure table tests: no sockets. */
#include "delivery/delivery_internal.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

/* One of the two tables, seen through its four functions, so that every
   allocation rule is checked on both. */
struct Table {
    const char *name;
    int32_t (*allocate)(void);
    void (*release)(int32_t);
    // Points at the library's own cursor, the index where the next allocation scan begins, so a
    // test can both read it and set it.
    int32_t *cursor;
    int32_t size;
    // Returns the mark's address because the two entry types differ and a shared test cannot index
    // both tables itself.
    uint8_t *(*inUse)(int32_t);
};

// There is no range check: i must be at least 0 and below CH, or below DH for the device variant.
uint8_t *ClientInUse(int32_t i)
{
    return &gClientInfo[i].bInUse;
}
uint8_t *DeviceInUse(int32_t i)
{
    return &gDeviceInfo[i].bInUse;
}

const Table kTables[] = {
    {"client", AllocateClientInfo, FreeClientInfo, &gLastClientInfoIndex, CH, ClientInUse},
    {"device", AllocateDeviceInfo, FreeDeviceInfo, &gLastDeviceInfoIndex, DH, DeviceInUse},
};

// Holds the library lock for the whole test body, as the table functions are called with it held.
// Nothing is cleared here: the tests count on empty tables at their start, and most of them on a
// cursor at 0.
class HandleTables : public ::testing::Test {
protected:
    void SetUp() override { QLX_Lock(); }
    void TearDown() override { QLX_Unlock(); }
};

st_DID MakeDID(const char *prefix, uint32_t serial, const char *suffix)
{
    st_DID d;
    // Zeroing first pads short names and clears the reserved bytes. A name of eight characters
    // fills its field and leaves no terminator, which the comparison tests rely on.
    memset(&d, 0, sizeof(d));
    memcpy(d.Prefix, prefix, strnlen(prefix, 8));
    memcpy(d.Suffix, suffix, strnlen(suffix, 8));
    d.SerialNo = serial;
    return d;
}

TEST_F(HandleTables, FreedIndexComesBackOnlyAfterTheOthers)
{
    for (const Table &t : kTables) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.allocate(), 0);
        EXPECT_EQ(t.allocate(), 1);
        EXPECT_EQ(t.allocate(), 2);
        t.release(1);
        EXPECT_EQ(*t.inUse(1), 0);
        // Index 1 is free again, but the scan starts at the cursor, which stands at 3, and not at
        // the lowest free index.
        EXPECT_EQ(t.allocate(), 3);
        EXPECT_EQ(*t.cursor, 4);
        /* The rest of the table, then the scan wraps: 0 is taken, 1 is free. */
        for (int32_t i = 4; i < t.size; i++) ASSERT_EQ(t.allocate(), i);
        // Taking the last index wraps the cursor to 0 instead of leaving it at the table size.
        EXPECT_EQ(*t.cursor, 0);
        EXPECT_EQ(t.allocate(), 1);
        EXPECT_EQ(*t.cursor, 2);
    }
}

TEST_F(HandleTables, FullTableRefusesAndKeepsTheCursor)
{
    for (const Table &t : kTables) {
        SCOPED_TRACE(t.name);
        *t.cursor = 5;
        // Starting at 5, the scan yields 5 up to the last index and then 0 to 4. After a full
        // round the cursor is back at 5.
        for (int32_t i = 0; i < t.size; i++) ASSERT_EQ(t.allocate(), (5 + i) % t.size);
        EXPECT_EQ(*t.cursor, 5);
        EXPECT_EQ(t.allocate(), -1);
        // A failed allocation must leave the cursor alone, so that the next success starts from
        // the same place.
        EXPECT_EQ(*t.cursor, 5);
        t.release(t.size - 1);
        // The one free entry is the last, so the scan runs from 5 to the end of the table and the
        // cursor then wraps to 0.
        EXPECT_EQ(t.allocate(), t.size - 1);
        EXPECT_EQ(*t.cursor, 0);
    }
}

TEST_F(HandleTables, AllocationZeroesTheEntryReleaseKeepsIt)
{
    // The non-zero fill makes any byte that allocation fails to clear visible. Clearing bInUse
    // afterwards lets the entry count as free.
    memset(&gClientInfo[0], 0xA5, sizeof(gClientInfo[0]));
    gClientInfo[0].bInUse = 0;
    memset(&gDeviceInfo[0], 0x5A, sizeof(gDeviceInfo[0]));
    gDeviceInfo[0].bInUse = 0;
    ASSERT_EQ(AllocateClientInfo(), 0);
    ASSERT_EQ(AllocateDeviceInfo(), 0);

    st_ClientInfo ci;
    // memcmp also compares padding, so the expected entry is built from zeroed memory and not by
    // an initializer.
    memset(&ci, 0, sizeof(ci));
    ci.bInUse = 1;
    EXPECT_EQ(memcmp(&gClientInfo[0], &ci, sizeof(ci)), 0);
    st_DeviceInfo di;
    memset(&di, 0, sizeof(di));
    di.bInUse = 1;
    EXPECT_EQ(memcmp(&gDeviceInfo[0], &di, sizeof(di)), 0);

    /* Release clears the in-use mark only; a device entry keeps its Key. */
    gClientInfo[0].CmdIndex = 77;
    memset(gDeviceInfo[0].Key, 'k', sizeof(gDeviceInfo[0].Key));
    FreeClientInfo(0);
    FreeDeviceInfo(0);
    EXPECT_EQ(gClientInfo[0].bInUse, 0);
    EXPECT_EQ(gClientInfo[0].CmdIndex, 77u);
    EXPECT_EQ(gDeviceInfo[0].bInUse, 0);
    EXPECT_EQ(gDeviceInfo[0].Key[15], 'k');
}

TEST_F(HandleTables, SearchByUCIDFindsOnlyEntriesInUse)
{
    const uint32_t a[2] = {0x01020304u, 0x0A0B0C0Du};
    const uint32_t b[2] = {0xFF000001u, 7u};
    for (int i = 0; i < 4; i++) ASSERT_EQ(AllocateClientInfo(), i);
    memcpy(gClientInfo[1].UCID, a, sizeof(a));
    memcpy(gClientInfo[3].UCID, a, sizeof(a));
    memcpy(gClientInfo[2].UCID, b, sizeof(b));
    // Entries 1 and 3 hold the same UCID, and the lower index wins. Once 1 is released the search
    // moves on to 3, although entry 1 still contains the value.
    EXPECT_EQ(SearchClientInfoByUCID(a), 1);
    EXPECT_EQ(SearchClientInfoByUCID(b), 2);
    FreeClientInfo(1);
    EXPECT_EQ(SearchClientInfoByUCID(a), 3);
    FreeClientInfo(3);
    EXPECT_EQ(SearchClientInfoByUCID(a), -1);
    /* A never-used entry holds UCID {0, 0} but is not in use. */
    const uint32_t zero[2] = {0, 0};
    // Entry 0 is in use and still has the zero UCID that allocation gave it, so it is a proper
    // match.
    EXPECT_EQ(SearchClientInfoByUCID(zero), 0);
    FreeClientInfo(0);
    EXPECT_EQ(SearchClientInfoByUCID(zero), -1);
}

TEST_F(HandleTables, SearchByDIDFindsOnlyEntriesInUse)
{
    st_DID d = MakeDID("ABC", 123456, "DEF");
    // Differs from d in the serial alone, so a search that looked at prefix and suffix only would
    // return entry 1 for both.
    st_DID e = MakeDID("ABC", 123457, "DEF");
    for (int i = 0; i < 3; i++) ASSERT_EQ(AllocateDeviceInfo(), i);
    gDeviceInfo[1].DID = d;
    gDeviceInfo[2].DID = e;
    EXPECT_EQ(SearchDeviceInfoByDID(&d), 1);
    EXPECT_EQ(SearchDeviceInfoByDID(&e), 2);
    FreeDeviceInfo(1);
    EXPECT_EQ(SearchDeviceInfoByDID(&d), -1);
    EXPECT_EQ(SearchDeviceInfoByDID(&e), 2);
}

TEST(HandleCompare, UCIDBothWords)
{
    struct Row {
        const char *name;
        uint32_t a[2], b[2];
        int same;
    } rows[] = {
        {"equal", {1, 2}, {1, 2}, 1},
        {"first word differs", {1, 2}, {3, 2}, 0},
        {"second word differs", {1, 2}, {1, 3}, 0},
        {"words swapped", {1, 2}, {2, 1}, 0},
        {"lan marker", {0xFF000000u, 0}, {0xFF000000u, 0}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both results are reduced to true or false, since any non-zero value counts as equal. The
        // second check swaps the arguments, because the order must not matter.
        EXPECT_EQ(UCIDisTheSame(r.a, r.b) != 0, r.same != 0);
        EXPECT_EQ(UCIDisTheSame(r.b, r.a) != 0, r.same != 0);
    }
}

TEST(HandleCompare, DIDAsTextOfAtMostEightCharacters)
{
    st_DID base = MakeDID("ABC", 123456, "DEF");
    st_DID afterNul = base;
    afterNul.Prefix[5] = 'X'; /* behind the terminator at [3] */
    afterNul.Suffix[7] = 'Y';
    st_DID reserved = base;
    reserved.reserved[0] = 9;
    // These names have no NUL in their fields, so the comparison has to stop after eight
    // characters. The two variants below change just the eighth, which must still count.
    st_DID full = MakeDID("ABCDEFGH", 1, "STUVWXYZ");
    st_DID full8 = MakeDID("ABCDEFGX", 1, "STUVWXYZ");
    st_DID fullSuffix8 = MakeDID("ABCDEFGH", 1, "STUVWXYQ");
    struct Row {
        const char *name;
        st_DID a, b;
        int same;
    } rows[] = {
        {"equal", base, base, 1},
        {"bytes after a NUL", base, afterNul, 1},
        {"reserved bytes", base, reserved, 1},
        {"serial differs", base, MakeDID("ABC", 123457, "DEF"), 0},
        {"prefix differs", base, MakeDID("ABD", 123456, "DEF"), 0},
        {"suffix differs", base, MakeDID("ABC", 123456, "DEG"), 0},
        {"prefix longer", base, MakeDID("ABCD", 123456, "DEF"), 0},
        {"full fields equal", full, full, 1},
        {"eighth prefix character", full, full8, 0},
        {"eighth suffix character", full, fullSuffix8, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(DIDisTheSame(&r.a, &r.b) != 0, r.same != 0);
        EXPECT_EQ(DIDisTheSame(&r.b, &r.a) != 0, r.same != 0);
    }
}

} // namespace
