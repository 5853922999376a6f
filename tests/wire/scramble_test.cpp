/*
 * Checks the table-driven payload scramble, from the table and the choice of a single entry up to
 * whole buffers. Each byte is XORed with a table entry. The first entry is chosen by the first
 * salt byte, and each later one by the scrambled byte before it plus a salt byte which that byte
 * selects. Expected values are computed from this rule or obtained by scrambling and unscrambling
 * with the same table and salt.
 */
#include "wire_testutil.h"

#include <gtest/gtest.h>

static const uint8_t kSalt[4] = {0x05, 0x90, 0x3C, 0xF1};

TEST(ScrambleTable, IsAPermutation)
{
    bool seen[256] = {};
    for (int i = 0; i < 256; i++) {
        // 256 entries without a repeat must cover all 256 byte values, so no second pass over seen
        // is needed.
        EXPECT_FALSE(seen[g__QLX_PE_Table[i]]) << "value " << (int)g__QLX_PE_Table[i] << " twice";
        seen[g__QLX_PE_Table[i]] = true;
    }
}

TEST(ScrambleSelect, KeyByteChosenByLowTwoBitsAndSumWraps)
{
    struct Row {
        unsigned int index;
        int keyByte;
    };
    // The larger indexes show that only the low eight bits count: 0xFFFFFF05 acts as 0x05, selects
    // salt byte 1 and gives position 0x05 + 0x90 = 0x95.
    const Row rows[] = {{0x00, 0}, {0x01, 1},  {0x02, 2},  {0x03, 3},
                        {0xFE, 2}, {0x1FF, 3}, {0x100, 0}, {0xFFFFFF05u, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.index);
        unsigned int x = r.index & 0xFF;
        uint8_t expected = g__QLX_PE_Table[(x + kSalt[r.keyByte]) % 256];
        EXPECT_EQ(expected, __QLX_Proprietary_SelectTableElement(g__QLX_PE_Table, kSalt, r.index));
    }
    /* 0x1FF: key[3] = 0xF1, position (0xFF + 0xF1) mod 256 = 0xF0. */
    EXPECT_EQ(g__QLX_PE_Table[0xF0], __QLX_Proprietary_SelectTableElement(g__QLX_PE_Table, kSalt, 0x1FF));
}

TEST(Scramble, OneByteRule)
{
    const uint8_t inputs[] = {0x00, 0x5A, 0xFF};
    const uint8_t keys[][4] = {{0, 0, 0, 0}, {0xAB, 1, 2, 3}, {0xFF, 0xFF, 0xFF, 0xFF}};
    for (const auto &key : keys) {
        for (uint8_t in : inputs) {
            SCOPED_TRACE(testing::Message() << "key0 " << (int)key[0] << " in " << (int)in);
            uint8_t out = 0, back = 0;
            _QLX_Proprietary_Encrypt(g__QLX_PE_Table, &in, 1, key, &out);
            // A single byte depends on key[0] alone, taken directly as the table position; the
            // other three key bytes have no effect.
            EXPECT_EQ((uint8_t)(g__QLX_PE_Table[key[0]] ^ in), out);
            _QLX_Proprietary_Decrypt(g__QLX_PE_Table, &out, 1, key, &back);
            EXPECT_EQ(in, back);
        }
    }
}

TEST(Scramble, ThreeBytesByHand)
{
    const uint8_t in[3] = {0x10, 0x20, 0x30};
    const uint8_t *t = g__QLX_PE_Table;
    uint8_t e0 = (uint8_t)(t[kSalt[0]] ^ in[0]);
    // The scrambled byte, not the plain one, feeds the next step. If e0 were 0xFE, salt byte 2
    // (0x3C) would be added and the sum 0x13A cut to position 0x3A.
    uint8_t e1 = (uint8_t)(t[(uint8_t)(e0 + kSalt[e0 & 3])] ^ in[1]);
    uint8_t e2 = (uint8_t)(t[(uint8_t)(e1 + kSalt[e1 & 3])] ^ in[2]);
    uint8_t out[3];
    _QLX_Proprietary_Encrypt(t, in, 3, kSalt, out);
    EXPECT_EQ(e0, out[0]);
    EXPECT_EQ(e1, out[1]);
    EXPECT_EQ(e2, out[2]);
}

TEST(Scramble, InPlaceScrambleThenUnscrambleRoundTrips)
{
    const size_t lengths[] = {1, 2, 17, 1280, 1384};
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> original = Pattern(n, (uint8_t)n), buf = original, separate(n), back(n);
        _QLX_Proprietary_Encrypt(g__QLX_PE_Table, original.data(), (uint16_t)n, kSalt, separate.data());
        // Input and output are the same buffer here; the result must equal that of separate
        // buffers.
        _QLX_Proprietary_Encrypt(g__QLX_PE_Table, buf.data(), (uint16_t)n, kSalt, buf.data());
        EXPECT_EQ(separate, buf);
        // Very short buffers are exempt: a table entry of 0 leaves its byte unchanged, so one or
        // two bytes could come out equal.
        if (n > 4) {
            EXPECT_NE(original, buf);
        }
        _QLX_Proprietary_Decrypt(g__QLX_PE_Table, buf.data(), (uint16_t)n, kSalt, back.data());
        EXPECT_EQ(original, back);
    }
}

// Unscrambling finds the same entries from the scrambled bytes and XORs them away, so both
// directions only need the same table, whatever its contents.
TEST(Scramble, RoundTripsUnderAnyTable)
{
    uint8_t identity[256], reversed[256];
    for (int i = 0; i < 256; i++) {
        identity[i] = (uint8_t)i;
        reversed[i] = (uint8_t)(255 - i);
    }
    const uint8_t *tables[] = {identity, reversed};
    for (const uint8_t *t : tables) {
        std::vector<uint8_t> in = Pattern(300, 9), mid(300), back(300);
        _QLX_Proprietary_Encrypt(t, in.data(), 300, kSalt, mid.data());
        _QLX_Proprietary_Decrypt(t, mid.data(), 300, kSalt, back.data());
        EXPECT_EQ(in, back);
    }
}

TEST(Scramble, DamageToOneScrambledByteStaysLocal)
{
    const size_t n = 64;
    std::vector<uint8_t> plain = Pattern(n, 1), scrambled(n), good(n), bad(n);
    _QLX_Proprietary_Encrypt(g__QLX_PE_Table, plain.data(), n, kSalt, scrambled.data());
    _QLX_Proprietary_Decrypt(g__QLX_PE_Table, scrambled.data(), n, kSalt, good.data());
    const size_t positions[] = {0, 1, 31, 62, 63};
    for (size_t i : positions) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> damaged = scrambled;
        damaged[i] ^= 0x5C;
        _QLX_Proprietary_Decrypt(g__QLX_PE_Table, damaged.data(), n, kSalt, bad.data());
        EXPECT_NE(good[i], bad[i]);
        for (size_t k = 0; k < n; k++) {
            // A scrambled byte is used twice when unscrambling: for its own position and to choose
            // the entry of the next. Damage at 31 can thus reach 31 and 32 only, and damage at 63
            // has no successor.
            if (k != i && k != i + 1) {
                EXPECT_EQ(good[k], bad[k]) << "position " << k;
            }
        }
    }
}

TEST(Scramble, WritesExactlyTheCutLength)
{
    std::vector<uint8_t> in = Pattern(8, 4), out(8, 0xEE), expected(8, 0xEE);
    // 65541 cut to 16 bits is 5, so bytes 5 to 7 of the output must keep 0xEE.
    int wide = 65536 + 5;
    _QLX_Proprietary_Encrypt(g__QLX_PE_Table, in.data(), (uint16_t)wide, kSalt, out.data());
    _QLX_Proprietary_Encrypt(g__QLX_PE_Table, in.data(), 5, kSalt, expected.data());
    EXPECT_EQ(expected, out);
    EXPECT_EQ(0xEE, out[5]);
}
