#include "wire_testutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>

struct AesVector {
    const char *name;
    uint8_t key[16], plain[16], cipher[16];
};

static const AesVector kAes[] = {
    { "FIPS-197 Appendix C.1",
      { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f },
      { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff },
      { 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a } },
    { "FIPS-197 Appendix B",
      { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c },
      { 0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d, 0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34 },
      { 0x39, 0x25, 0x84, 0x1d, 0x02, 0xdc, 0x09, 0xfb, 0xdc, 0x11, 0x85, 0x97, 0x19, 0x6a, 0x0b, 0x32 } },
};

TEST(Aes128, PublishedVectorsBothWays)
{
    for (const AesVector &v : kAes) {
        SCOPED_TRACE(v.name);
        uint8_t out[16];
        _QLX_AES128_Encrypt(v.plain, v.key, out);
        EXPECT_EQ(0, memcmp(out, v.cipher, 16));
        _QLX_AES128_Decrypt(v.cipher, v.key, out);
        EXPECT_EQ(0, memcmp(out, v.plain, 16));
    }
}

TEST(Aes128, InPlaceGivesTheSameResult)
{
    for (const AesVector &v : kAes) {
        SCOPED_TRACE(v.name);
        uint8_t block[16];
        memcpy(block, v.plain, 16);
        _QLX_AES128_Encrypt(block, v.key, block);
        EXPECT_EQ(0, memcmp(block, v.cipher, 16));
        _QLX_AES128_Decrypt(block, v.key, block);
        EXPECT_EQ(0, memcmp(block, v.plain, 16));
    }
}

TEST(Aes128, InputIsLeftUntouched)
{
    const AesVector &v = kAes[0];
    uint8_t in[16], out[16];
    memcpy(in, v.plain, 16);
    _QLX_AES128_Encrypt(in, v.key, out);
    EXPECT_EQ(0, memcmp(in, v.plain, 16));
}

TEST(Aes128, DecryptInvertsEncryptAndOtherKeysDoNotFit)
{
    srand(7);
    int magicUnderWrongKey = 0;
    for (int round = 0; round < 200; round++) {
        uint8_t block[16], key[16], other[16], enc[16], dec[16];
        for (int i = 0; i < 16; i++) {
            block[i] = (uint8_t)rand();
            key[i] = (uint8_t)rand();
            other[i] = (uint8_t)rand();
        }
        put32be(block + HDR_MAGIC, QLX_PACKET_MAGIC);
        _QLX_AES128_Encrypt(block, key, enc);
        _QLX_AES128_Decrypt(enc, key, dec);
        ASSERT_EQ(0, memcmp(dec, block, 16)) << "round " << round;
        _QLX_AES128_Decrypt(enc, other, dec);
        if (get32be(dec + HDR_MAGIC) == QLX_PACKET_MAGIC) magicUnderWrongKey++;
    }
    EXPECT_EQ(0, magicUnderWrongKey);
}
