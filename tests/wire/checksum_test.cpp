#include "wire_testutil.h"

#include <gtest/gtest.h>

#include <string>

struct ChecksumVector {
    const char *name;
    std::string data;
    uint8_t expected[4];
};

static const ChecksumVector kVectors[] = {
    {"empty input is the seed ZWQN", "", {0x5A, 0x57, 0x51, 0x4E}},
    {"abc", "abc", {0x74, 0x54, 0x66, 0x4E}},
    {"abcdef exercises all four rules", "abcdef", {0x59, 0x46, 0x46, 0x4F}},
};

TEST(Checksum, PublishedVectors)
{
    for (const ChecksumVector &v : kVectors) {
        SCOPED_TRACE(v.name);
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        _QLX_CheckSum_Calculate((const uint8_t *)v.data.data(), (uint16_t)v.data.size(), out);
        EXPECT_EQ(0, memcmp(out, v.expected, 4))
            << std::hex << (int)out[0] << " " << (int)out[1] << " " << (int)out[2] << " " << (int)out[3];
        EXPECT_EQ(0, _QLX_CheckSum_Verify((const uint8_t *)v.data.data(), (int)v.data.size(), v.expected));
    }
}

TEST(Checksum, OneByteByHand)
{
    /* i = 0 only: c0 = c3 ^ c0 ^ d0, c1 = c1 ^ c0' ^ d0; c2, c3 unchanged. */
    const uint8_t d[1] = {0x10};
    uint8_t c0 = (uint8_t)(0x4E ^ 0x5A ^ 0x10);
    uint8_t expected[4] = {c0, (uint8_t)(0x57 ^ c0 ^ 0x10), 0x51, 0x4E};
    uint8_t out[4];
    _QLX_CheckSum_Calculate(d, 1, out);
    EXPECT_EQ(0, memcmp(out, expected, 4));
}

TEST(Checksum, LengthIsCutTo16Bits)
{
    /* A length of 65536 + 3 over a buffer that starts with "abc" checks only
       those three bytes. */
    std::vector<uint8_t> buf(8, 0xFF);
    memcpy(buf.data(), "abc", 3);
    const uint8_t abc[4] = {0x74, 0x54, 0x66, 0x4E};
    const uint8_t seed[4] = {0x5A, 0x57, 0x51, 0x4E};
    EXPECT_EQ(0, _QLX_CheckSum_Verify(buf.data(), 65536 + 3, abc));
    EXPECT_EQ(0, _QLX_CheckSum_Verify(buf.data(), 65536, seed));
}

TEST(Checksum, VerifyRejectsAnySingleByteDifference)
{
    const uint8_t *abc = (const uint8_t *)"abc";
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        uint8_t expected[4] = {0x74, 0x54, 0x66, 0x4E};
        expected[k] ^= 0x80;
        EXPECT_EQ(-1, _QLX_CheckSum_Verify(abc, 3, expected));
    }
}

TEST(Checksum, MirroredBytesMatter)
{
    /* The last byte enters the even-index step of index 0 through the mirror,
       so changing it changes c1 even for a long input. */
    std::vector<uint8_t> a = Pattern(100, 3), b = a;
    b[99] ^= 0x01;
    uint8_t ca[4], cb[4];
    _QLX_CheckSum_Calculate(a.data(), 100, ca);
    _QLX_CheckSum_Calculate(b.data(), 100, cb);
    EXPECT_NE(0, memcmp(ca, cb, 4));
    EXPECT_EQ(-1, _QLX_CheckSum_Verify(b.data(), 100, ca));
}
