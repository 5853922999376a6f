#include "wire_testutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#ifdef QLX_AES_ARMV8
#include <sys/auxv.h>
#endif
#include <thread>

struct AesVector {
    const char *name;
    uint8_t key[16], plain[16], cipher[16];
};

static const AesVector kAes[] = {
    {"FIPS-197 Appendix C.1",
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
     {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}},
    {"FIPS-197 Appendix B",
     {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
     {0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d, 0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34},
     {0x39, 0x25, 0x84, 0x1d, 0x02, 0xdc, 0x09, 0xfb, 0xdc, 0x11, 0x85, 0x97, 0x19, 0x6a, 0x0b, 0x32}},
};

/* Holds the block functions to one code path for a scope. */
struct AesPath {
    const char *name;
    bool portable;
};
struct UsePath {
    explicit UsePath(const AesPath &p) { QLX_AES128_ForcePortable(p.portable ? 1 : 0); }
    ~UsePath() { QLX_AES128_ForcePortable(0); }
};

/* The paths this machine has: the portable code always, the processor's
   instructions where it has them. */
static std::vector<AesPath> PathsHere()
{
    std::vector<AesPath> paths = {{"portable", true}};
    QLX_AES128_ForcePortable(0);
    if (QLX_AES128_HardwareInUse()) paths.push_back({"hardware", false});
    return paths;
}

static void RandomBytes(uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) p[i] = (uint8_t)rand();
}

TEST(Aes128, HardwareIsUsedExactlyWhereTheProcessorHasIt)
{
    QLX_AES128_ForcePortable(0);
#if defined(QLX_AES_X86)
    __builtin_cpu_init();
    EXPECT_EQ(__builtin_cpu_supports("aes") != 0, QLX_AES128_HardwareInUse() != 0);
#elif defined(QLX_AES_ARMV8)
    /* The processor's own identification register (the kernel answers the
       read where it offers that, HWCAP_CPUID): its AES field, bits 4 to 7. */
    if ((getauxval(AT_HWCAP) & (1ul << 11)) == 0) GTEST_SKIP() << "the kernel does not answer reads of ID registers";
    uint64_t isar0;
    __asm__ __volatile__("mrs %0, ID_AA64ISAR0_EL1" : "=r"(isar0));
    EXPECT_EQ(((isar0 >> 4) & 0xF) != 0, QLX_AES128_HardwareInUse() != 0);
#else
    EXPECT_EQ(0, QLX_AES128_HardwareInUse());
#endif
    QLX_AES128_ForcePortable(1);
    EXPECT_EQ(0, QLX_AES128_HardwareInUse());
    QLX_AES128_ForcePortable(0);
}

/* Round keys 1 and 10 of the expansion worked through in FIPS-197
   Appendix A.1 (key 2b7e1516 28aed2a6 abf71588 09cf4f3c). */
TEST(Aes128, KeyExpansionMatchesThePublishedRoundKeys)
{
    const uint8_t round1[16] = {0xa0, 0xfa, 0xfe, 0x17, 0x88, 0x54, 0x2c, 0xb1,
                                0x23, 0xa3, 0x39, 0x39, 0x2a, 0x6c, 0x76, 0x05};
    const uint8_t round10[16] = {0xd0, 0x14, 0xf9, 0xa8, 0xc9, 0xee, 0x25, 0x89,
                                 0xe1, 0x3f, 0x0c, 0xc8, 0xb6, 0x63, 0x0c, 0xa6};
    QLX_AesKey k;
    QLX_AES128_ExpandKey(kAes[1].key, &k);
    EXPECT_EQ(0, memcmp(k.enc[0], kAes[1].key, 16));
    EXPECT_EQ(0, memcmp(k.enc[1], round1, 16));
    EXPECT_EQ(0, memcmp(k.enc[10], round10, 16));
    /* The decryption starts and ends with the cipher's outer round keys. */
    EXPECT_EQ(0, memcmp(k.dec[0], round10, 16));
    EXPECT_EQ(0, memcmp(k.dec[10], kAes[1].key, 16));
}

TEST(Aes128, PublishedVectorsBothWaysOnEveryPath)
{
    for (const AesPath &path : PathsHere()) {
        UsePath use(path);
        for (const AesVector &v : kAes) {
            SCOPED_TRACE(testing::Message() << v.name << ", " << path.name);
            uint8_t out[16];
            QLX_AesKey k;
            QLX_AES128_ExpandKey(v.key, &k);
            QLX_AES128_EncryptBlock(&k, v.plain, out);
            EXPECT_EQ(0, memcmp(out, v.cipher, 16));
            QLX_AES128_DecryptBlock(&k, v.cipher, out);
            EXPECT_EQ(0, memcmp(out, v.plain, 16));
            _QLX_AES128_Encrypt(v.plain, v.key, out);
            EXPECT_EQ(0, memcmp(out, v.cipher, 16)) << "raw-key encryption";
            _QLX_AES128_Decrypt(v.cipher, v.key, out);
            EXPECT_EQ(0, memcmp(out, v.plain, 16)) << "raw-key decryption";
        }
    }
}

TEST(Aes128, InPlaceGivesTheSameResultOnEveryPath)
{
    for (const AesPath &path : PathsHere()) {
        UsePath use(path);
        for (const AesVector &v : kAes) {
            SCOPED_TRACE(testing::Message() << v.name << ", " << path.name);
            uint8_t block[16];
            QLX_AesKey k;
            QLX_AES128_ExpandKey(v.key, &k);
            memcpy(block, v.plain, 16);
            QLX_AES128_EncryptBlock(&k, block, block);
            EXPECT_EQ(0, memcmp(block, v.cipher, 16));
            QLX_AES128_DecryptBlock(&k, block, block);
            EXPECT_EQ(0, memcmp(block, v.plain, 16));
            _QLX_AES128_Encrypt(block, v.key, block);
            EXPECT_EQ(0, memcmp(block, v.cipher, 16));
            _QLX_AES128_Decrypt(block, v.key, block);
            EXPECT_EQ(0, memcmp(block, v.plain, 16));
        }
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

/* The two paths share nothing but the schedule, so agreeing on many random
   keys and blocks is a strong check of each. */
TEST(Aes128, HardwareAndPortableAgreeOnRandomBlocks)
{
    QLX_AES128_ForcePortable(0);
    if (!QLX_AES128_HardwareInUse()) GTEST_SKIP() << "the processor has no AES instructions";
    srand(11);
    for (int round = 0; round < 2000; round++) {
        uint8_t key[16], block[16], hwEnc[16], swEnc[16], hwDec[16], swDec[16];
        QLX_AesKey k;
        RandomBytes(key, 16);
        RandomBytes(block, 16);
        QLX_AES128_ExpandKey(key, &k);
        QLX_AES128_ForcePortable(0);
        QLX_AES128_EncryptBlock(&k, block, hwEnc);
        QLX_AES128_DecryptBlock(&k, block, hwDec);
        QLX_AES128_ForcePortable(1);
        QLX_AES128_EncryptBlock(&k, block, swEnc);
        QLX_AES128_DecryptBlock(&k, block, swDec);
        ASSERT_EQ(0, memcmp(hwEnc, swEnc, 16)) << "encryption, round " << round;
        ASSERT_EQ(0, memcmp(hwDec, swDec, 16)) << "decryption, round " << round;
    }
    QLX_AES128_ForcePortable(0);
}

/* The key trial's lanes: every lane must give what its key alone gives, for
   every count of lanes, on every path; a lane swapped or a key reused shows
   as a wrong block. */
TEST(Aes128, DecryptUnderSeveralKeysMatchesEachKeyAlone)
{
    srand(23);
    for (const AesPath &path : PathsHere()) {
        SCOPED_TRACE(path.name);
        UsePath use(path);
        for (int round = 0; round < 200; round++) {
            QLX_AesKey k[QLX_AES_LANES];
            const QLX_AesKey *lanes[QLX_AES_LANES];
            uint8_t block[16];
            RandomBytes(block, 16);
            for (int i = 0; i < QLX_AES_LANES; i++) {
                uint8_t key[16];
                RandomBytes(key, 16);
                QLX_AES128_ExpandKey(key, &k[i]);
                lanes[i] = &k[i];
            }
            for (int n = 1; n <= QLX_AES_LANES; n++) {
                uint8_t out[QLX_AES_LANES][AES_BLOCK];
                QLX_AES128_DecryptBlockUnderKeys(lanes, n, block, out);
                for (int i = 0; i < n; i++) {
                    uint8_t alone[16];
                    QLX_AES128_DecryptBlock(&k[i], block, alone);
                    ASSERT_EQ(0, memcmp(out[i], alone, 16)) << "round " << round << ", " << n << " lanes, lane " << i;
                }
            }
        }
    }
}

TEST(Aes128, DecryptInvertsEncryptAndOtherKeysDoNotFit)
{
    for (const AesPath &path : PathsHere()) {
        UsePath use(path);
        SCOPED_TRACE(path.name);
        srand(7);
        int magicUnderWrongKey = 0;
        for (int round = 0; round < 200; round++) {
            uint8_t block[16], key[16], other[16], enc[16], dec[16];
            RandomBytes(block, 16);
            RandomBytes(key, 16);
            RandomBytes(other, 16);
            put32be(block + HDR_MAGIC, QLX_PACKET_MAGIC);
            _QLX_AES128_Encrypt(block, key, enc);
            _QLX_AES128_Decrypt(enc, key, dec);
            ASSERT_EQ(0, memcmp(dec, block, 16)) << "round " << round;
            _QLX_AES128_Decrypt(enc, other, dec);
            if (get32be(dec + HDR_MAGIC) == QLX_PACKET_MAGIC) magicUnderWrongKey++;
        }
        EXPECT_EQ(0, magicUnderWrongKey);
    }
}

/* More keys than the cache holds, in turns and in runs: every schedule it
   hands out must be the one of the key asked for. */
TEST(Aes128, ThreadScheduleIsAlwaysTheKeysOwn)
{
    enum { KEYS = 7 };
    uint8_t keys[KEYS][16];
    QLX_AesKey fresh[KEYS];
    srand(3);
    for (int i = 0; i < KEYS; i++) {
        RandomBytes(keys[i], 16);
        /* Keys 4 to 6 differ from key 3 in their last byte only. */
        if (i > 3) {
            memcpy(keys[i], keys[3], 16);
            keys[i][15] = (uint8_t)(keys[3][15] + i);
        }
        QLX_AES128_ExpandKey(keys[i], &fresh[i]);
    }
    const int sequence[] = {0, 1, 2, 3, 0, 1, 2, 3, 4, 0, 4, 5, 6, 6, 6, 0, 1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0};
    for (size_t step = 0; step < sizeof sequence / sizeof sequence[0]; step++) {
        int i = sequence[step];
        const QLX_AesKey *got = QLX_AES128_ThreadSchedule(keys[i]);
        ASSERT_EQ(0, memcmp(got, &fresh[i], sizeof fresh[i])) << "step " << step << ", key " << i;
    }
}

/* A thread that works under four keys keeps all four expanded: each is
   found where it was put, and all four are good at once. */
TEST(Aes128, ThreadScheduleKeepsTheLastFourKeys)
{
    uint8_t keys[4][16];
    const QLX_AesKey *first[4];
    srand(9);
    for (int i = 0; i < 4; i++) {
        RandomBytes(keys[i], 16);
        first[i] = QLX_AES128_ThreadSchedule(keys[i]);
        for (int j = 0; j < i; j++) ASSERT_NE(first[j], first[i]) << "keys " << j << " and " << i;
    }
    const int order[] = {2, 0, 3, 1, 1, 2, 3, 0};
    for (int i : order) EXPECT_EQ(first[i], QLX_AES128_ThreadSchedule(keys[i])) << "key " << i;
    for (int i = 0; i < 4; i++) {
        QLX_AesKey fresh;
        QLX_AES128_ExpandKey(keys[i], &fresh);
        EXPECT_EQ(0, memcmp(&fresh, first[i], sizeof fresh)) << "key " << i;
    }
}

/* Threads that encrypt at once, each under keys of its own and some keys of
   all, each get their own keys' results (run under ThreadSanitizer too). */
TEST(Aes128, ThreadSchedulesOfConcurrentThreadsStayApart)
{
    enum { THREADS = 4, KEYS = 6, ROUNDS = 3000 };
    static uint8_t keys[THREADS][KEYS][16];
    static uint8_t expected[THREADS][KEYS][16];
    const uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    srand(5);
    for (int t = 0; t < THREADS; t++) {
        for (int k = 0; k < KEYS; k++) {
            if (k < 2) {
                memcpy(keys[t][k], kAes[k].key, 16); /* shared by all threads */
            } else {
                RandomBytes(keys[t][k], 16);
            }
            _QLX_AES128_Encrypt(block, keys[t][k], expected[t][k]);
        }
    }
    int wrong[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t, &block, &wrong] {
            for (int r = 0; r < ROUNDS; r++) {
                int k = (r * 5 + t) % KEYS; /* every key of the thread, in turn */
                uint8_t out[16];
                QLX_AES128_EncryptBlock(QLX_AES128_ThreadSchedule(keys[t][k]), block, out);
                if (memcmp(out, expected[t][k], 16) != 0) wrong[t]++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(0, wrong[t]) << "thread " << t;
}
