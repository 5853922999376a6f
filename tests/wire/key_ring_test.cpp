/* Which keys the key trial tries, and the key ring that keeps them expanded
   between datagrams. */
#include "wire_testutil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <array>
#include <functional>
#include <memory>

/* The rule written out plainly, quadratic, to compare with. */
static std::vector<int16_t> WorthTryingByHand(const std::vector<const uint8_t *> &keys)
{
    std::vector<int16_t> order;
    for (size_t i = 0; i < keys.size(); i++) {
        bool repeated = false;
        for (size_t j = 0; j < i; j++) repeated = repeated || memcmp(keys[j], keys[i], 16) == 0;
        if (keys[i][0] != 0 && !repeated) order.push_back((int16_t)i);
    }
    return order;
}

static std::vector<int16_t> WorthTrying(const std::vector<const uint8_t *> &keys)
{
    int16_t order[QLX_KEYRING_SLOTS];
    int n = QLX_KeysWorthTrying(keys.data(), (int)keys.size(), order);
    return std::vector<int16_t>(order, order + n);
}

static void Fill(uint8_t key[16], const char *text)
{
    memcpy(key, text, 16);
}

TEST(KeysWorthTrying, LeavesOutEmptyAndRepeatedKeys)
{
    uint8_t c[16], lastDiffers[16], firstDiffers[16];
    const uint8_t zero[16] = {};
    const uint8_t empty[16] = {0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    Fill(c, "third-key-16char");
    memcpy(lastDiffers, kKeyA, 16);
    lastDiffers[15] ^= 0x01;
    memcpy(firstDiffers, kKeyA, 16);
    firstDiffers[0] ^= 0x01;
    struct Row {
        const char *name;
        std::vector<const uint8_t *> keys;
        std::vector<int16_t> order;
    };
    const Row rows[] = {
        {"no keys", {}, {}},
        {"distinct keys, all of them", {kKeyA, kKeyB, c}, {0, 1, 2}},
        {"first byte zero, whatever follows", {empty, kKeyB, kKeyA}, {1, 2}},
        {"all zero", {zero, kKeyA, zero}, {1}},
        {"repeats of the first", {kKeyB, kKeyB, kKeyB, kKeyA}, {0, 3}},
        {"the first of equal keys is kept", {kKeyB, kKeyA, kKeyA}, {0, 1}},
        {"a repeat far from its first", {kKeyA, kKeyB, c, empty, kKeyA, kKeyB}, {0, 1, 2}},
        {"differing in the last byte only", {kKeyA, lastDiffers, kKeyA}, {0, 1}},
        {"differing in the first byte only", {kKeyA, firstDiffers}, {0, 1}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.order, WorthTrying(row.keys));
    }
}

/* Random tables of every size up to the ring's, from pools small enough to
   repeat keys often and large enough to give distinct ones, of random keys
   and of keys that differ in one or two bytes only. */
TEST(KeysWorthTrying, AgreesWithTheRuleOnRandomTables)
{
    srand(17);
    for (int round = 0; round < 400; round++) {
        int count = rand() % (QLX_KEYRING_SLOTS + 1);
        int poolSize = 1 + rand() % 400;
        bool similar = round % 2 == 1;
        std::vector<std::array<uint8_t, 16>> pool(poolSize);
        for (int p = 0; p < poolSize; p++) {
            for (int b = 0; b < 16; b++) pool[p][b] = similar ? (uint8_t)('k' + b) : (uint8_t)rand();
            if (similar) {
                pool[p][14] = (uint8_t)p;
                pool[p][15] = (uint8_t)(p >> 8);
            }
            if (rand() % 8 == 0) pool[p][0] = 0;
        }
        std::vector<const uint8_t *> keys;
        for (int i = 0; i < count; i++) keys.push_back(pool[rand() % poolSize].data());
        ASSERT_EQ(WorthTryingByHand(keys), WorthTrying(keys))
            << "round " << round << ", " << count << " keys from " << poolSize << (similar ? " similar" : " random");
    }
}

/* --- the ring --- */

/* On the heap (it is some 90 KB), zeroed as the engine's static one starts. */
static std::unique_ptr<QLX_KeyRing> NewRing()
{
    return std::unique_ptr<QLX_KeyRing>(new QLX_KeyRing());
}

/* Key i of a test table: "ring-key-000042#". */
static void RingKey(uint8_t key[16], int i)
{
    char text[32];
    snprintf(text, sizeof text, "ring-key-%06d#", i);
    memcpy(key, text, 16);
}

/* A key table as the library holds it: pointers to 16-byte keys, some null. */
struct Table {
    uint8_t bytes[QLX_KEYRING_SLOTS][16] = {};
    uint8_t *keys[QLX_KEYRING_SLOTS] = {};
    int count = 0;

    explicit Table(int n) : count(n)
    {
        for (int i = 0; i < n; i++) {
            RingKey(bytes[i], i);
            keys[i] = bytes[i];
        }
    }
};

/* The ring tries, in order, what the rule picks from the table, each under
   the schedule of its own key. */
static void ExpectRingFollows(const QLX_KeyRing &ring, const Table &t)
{
    static const uint8_t zero[16] = {};
    std::vector<const uint8_t *> seen;
    for (int i = 0; i < t.count; i++) seen.push_back(t.keys[i] != nullptr ? t.keys[i] : zero);
    std::vector<int16_t> expected = WorthTryingByHand(seen);
    ASSERT_EQ(t.count, ring.count);
    ASSERT_EQ(expected, std::vector<int16_t>(ring.tryOrder, ring.tryOrder + ring.tryCount));
    for (int16_t slot : expected) {
        QLX_AesKey fresh;
        QLX_AES128_ExpandKey(seen[slot], &fresh);
        ASSERT_EQ(0, memcmp(&fresh, &ring.schedule[slot], sizeof fresh)) << "schedule of slot " << slot;
    }
}

TEST(KeyRing, FollowsTheKeyTableThroughItsChanges)
{
    std::unique_ptr<QLX_KeyRing> ring = NewRing();
    Table t(QLX_KEYRING_SLOTS);
    /* Two neighbouring slots beyond the ones changed above, inside the table
       of every build (Windows has 17). */
    static constexpr int kPair = QLX_KEYRING_SLOTS - 4 < 20 ? QLX_KEYRING_SLOTS - 4 : 20;
    struct Step {
        const char *name;
        std::function<void(Table &)> change;
    };
    const Step steps[] = {
        {"the table as it starts", [](Table &) {}},
        {"one key changed", [](Table &x) { x.bytes[5][3] ^= 0x40; }},
        {"a record cleared", [](Table &x) { memset(x.bytes[7], 0, 16); }},
        {"a null entry", [](Table &x) { x.keys[9] = nullptr; }},
        {"a record takes the own key", [](Table &x) { memcpy(x.bytes[12], x.bytes[0], 16); }},
        {"the own key changes: the record's copy is now tried", [](Table &x) { x.bytes[0][1] ^= 0x01; }},
        {"the table shrinks", [](Table &x) { x.count = 10; }},
        {"a key outside it changes", [](Table &x) { x.bytes[QLX_KEYRING_SLOTS - 2][2] ^= 0x08; }},
        {"the table grows back", [](Table &x) { x.count = QLX_KEYRING_SLOTS; }},
        {"the cleared record gets its old key back", [](Table &x) { RingKey(x.bytes[7], 7); }},
        {"a key changes to the next one's", [](Table &x) { memcpy(x.bytes[kPair], x.bytes[kPair + 1], 16); }},
        {"and back to its own", [](Table &x) { RingKey(x.bytes[kPair], kPair); }},
        {"no entries", [](Table &x) { x.count = 0; }},
        {"one entry", [](Table &x) { x.count = 1; }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.change(t);
        QLX_KeyRing_Stage(ring.get(), t.keys, t.count);
        QLX_KeyRing_Refresh(ring.get());
        ExpectRingFollows(*ring, t);
    }
}

/* A pass whose keys are the last pass's expands nothing and keeps the try
   list; a changed key is the only one expanded again. */
TEST(KeyRing, ExpandsOnlyTheKeysThatChanged)
{
    std::unique_ptr<QLX_KeyRing> ring = NewRing();
    Table t(QLX_KEYRING_SLOTS);
    QLX_KeyRing_Stage(ring.get(), t.keys, t.count);
    QLX_KeyRing_Refresh(ring.get());

    QLX_KeyRing_Stage(ring.get(), t.keys, t.count);
    EXPECT_EQ(0, ring->changed);

    /* Marked schedules show which slots the refresh expanded again. */
    for (int i = 0; i < t.count; i++) memset(&ring->schedule[i], 0xA5, sizeof ring->schedule[i]);
    /* A slot inside the table of every build (Windows has 17). */
    const int changed = QLX_KEYRING_SLOTS - 3;
    t.bytes[changed][4] ^= 0x10;
    QLX_KeyRing_Stage(ring.get(), t.keys, t.count);
    QLX_KeyRing_Refresh(ring.get());
    QLX_AesKey marked, fresh;
    memset(&marked, 0xA5, sizeof marked);
    QLX_AES128_ExpandKey(t.bytes[changed], &fresh);
    EXPECT_EQ(0, memcmp(&fresh, &ring->schedule[changed], sizeof fresh));
    for (int i = 0; i < t.count; i++) {
        if (i == changed) continue;
        ASSERT_EQ(0, memcmp(&marked, &ring->schedule[i], sizeof marked)) << "slot " << i;
    }
}
