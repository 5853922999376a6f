/* AES-128 (FIPS-197) on one 16-byte block: the cipher of every packet header.
   A key is expanded once into a QLX_AesKey, which then serves any number of
   blocks, from any number of threads, since it is only read. The blocks go
   through the processor's AES instructions where it has them (aes128_ni.cpp,
   aes128_armce.cpp) and through the portable code here elsewhere; both read
   the same schedule, so a schedule made before the choice stays good after
   it.

   The portable code works on columns: byte i of a block is state row i % 4,
   column i / 4, and a column is a 32-bit word with row 0 in its low byte.
   A round is then four table look-ups per column. The cipher's table holds,
   for byte x, what SubBytes and MixColumns make of x in row 0: the column
   {02 01 01 03} * S(x); rotated by 8 r bits it is the share of row r. The
   inverse cipher runs in FIPS-197's equivalent form (InvMixColumns applied
   to the inner round keys), whose rounds have the same shape with the table
   {0e 09 0d 0b} * InvS(x); it is also the form the processor's instructions
   take. */
#include "wire_internal.h"

#include <string.h>
#include <atomic>

static constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9,
    0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f,
    0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07,
    0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3,
    0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58,
    0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3,
    0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f,
    0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88,
    0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac,
    0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a,
    0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70,
    0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11,
    0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42,
    0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

static constexpr uint8_t kInvSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb, 0x7c, 0xe3, 0x39,
    0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb, 0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2,
    0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e, 0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76,
    0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25, 0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc,
    0x5d, 0x65, 0xb6, 0x92, 0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d,
    0x84, 0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06, 0xd0, 0x2c,
    0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b, 0x3a, 0x91, 0x11, 0x41, 0x4f,
    0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73, 0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85,
    0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e, 0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62,
    0x0e, 0xaa, 0x18, 0xbe, 0x1b, 0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd,
    0x5a, 0xf4, 0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f, 0x60,
    0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef, 0xa0, 0xe0, 0x3b, 0x4d,
    0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61, 0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6,
    0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};


/* Round constants of the key expansion, rounds 1 to 10. */
static const uint8_t kRcon[AES_ROUNDS] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

/* Doubling in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. */
static constexpr uint8_t XTime(uint8_t x)
{
    return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00));
}

/* x times m in GF(2^8): the doublings of x that the bits of m select. */
static constexpr uint8_t GfMul(uint8_t x, uint8_t m)
{
    uint8_t product = 0;

    while (m != 0) {
        if (m & 1) product = (uint8_t)(product ^ x);
        x = XTime(x);
        m = (uint8_t)(m >> 1);
    }
    return product;
}

static constexpr uint32_t Column(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3)
{
    return (uint32_t)r0 | ((uint32_t)r1 << 8) | ((uint32_t)r2 << 16) | ((uint32_t)r3 << 24);
}

struct RoundTables {
    uint32_t enc[256]; /* {02 01 01 03} * S(x) */
    uint32_t dec[256]; /* {0e 09 0d 0b} * InvS(x) */
};

static constexpr RoundTables MakeRoundTables(void)
{
    RoundTables t = {};

    for (int x = 0; x < 256; x++) {
        uint8_t s = kSbox[x], v = kInvSbox[x];
        t.enc[x] = Column(GfMul(s, 0x02), s, s, GfMul(s, 0x03));
        t.dec[x] = Column(GfMul(v, 0x0e), GfMul(v, 0x09), GfMul(v, 0x0d), GfMul(v, 0x0b));
    }
    return t;
}
static constexpr RoundTables kRound = MakeRoundTables();

static inline uint8_t Row(uint32_t column, int r)
{
    return (uint8_t)(column >> (8 * r));
}

static inline uint32_t Rotate(uint32_t column, int bits)
{
    return (column << bits) | (column >> (32 - bits));
}

static inline uint32_t LoadColumn(const uint8_t *p)
{
    return Column(p[0], p[1], p[2], p[3]);
}

static inline void StoreColumn(uint8_t *p, uint32_t column)
{
    p[0] = Row(column, 0);
    p[1] = Row(column, 1);
    p[2] = Row(column, 2);
    p[3] = Row(column, 3);
}

/* One output column of a cipher round. ShiftRows brings row r from r
   columns to the right, so the caller passes the columns from this one on. */
static inline uint32_t EncColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint8_t *roundKey)
{
    return kRound.enc[Row(a, 0)] ^ Rotate(kRound.enc[Row(b, 1)], 8) ^ Rotate(kRound.enc[Row(c, 2)], 16) ^
           Rotate(kRound.enc[Row(d, 3)], 24) ^ LoadColumn(roundKey);
}

/* The last round has no MixColumns. */
static inline uint32_t EncLastColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint8_t *roundKey)
{
    return Column(kSbox[Row(a, 0)], kSbox[Row(b, 1)], kSbox[Row(c, 2)], kSbox[Row(d, 3)]) ^ LoadColumn(roundKey);
}

/* InvShiftRows brings row r from r columns to the left: the caller passes
   this column, then the ones to its left. */
static inline uint32_t DecColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint8_t *roundKey)
{
    return kRound.dec[Row(a, 0)] ^ Rotate(kRound.dec[Row(b, 1)], 8) ^ Rotate(kRound.dec[Row(c, 2)], 16) ^
           Rotate(kRound.dec[Row(d, 3)], 24) ^ LoadColumn(roundKey);
}

static inline uint32_t DecLastColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint8_t *roundKey)
{
    return Column(kInvSbox[Row(a, 0)], kInvSbox[Row(b, 1)], kInvSbox[Row(c, 2)], kInvSbox[Row(d, 3)]) ^
           LoadColumn(roundKey);
}

/* InvMixColumns of one column: the table entry of S(x) is InvMixColumns'
   share of x, since InvS(S(x)) = x. */
static uint32_t InvMixColumn(uint32_t column)
{
    return kRound.dec[kSbox[Row(column, 0)]] ^ Rotate(kRound.dec[kSbox[Row(column, 1)]], 8) ^
           Rotate(kRound.dec[kSbox[Row(column, 2)]], 16) ^ Rotate(kRound.dec[kSbox[Row(column, 3)]], 24);
}

void QLX_AES128_ExpandKey(const uint8_t key[16], QLX_AesKey *out)
{
    uint32_t w[4] = {LoadColumn(key), LoadColumn(key + 4), LoadColumn(key + 8), LoadColumn(key + 12)};
    int round, c;

    for (round = 0; round <= AES_ROUNDS; round++) {
        if (round > 0) {
            /* RotWord, SubWord, then the round constant: in a column, RotWord
               brings row 1 to row 0. */
            uint32_t t = w[3];
            w[0] ^= Column((uint8_t)(kSbox[Row(t, 1)] ^ kRcon[round - 1]), kSbox[Row(t, 2)], kSbox[Row(t, 3)],
                           kSbox[Row(t, 0)]);
            w[1] ^= w[0];
            w[2] ^= w[1];
            w[3] ^= w[2];
        }
        for (c = 0; c < 4; c++) StoreColumn(out->enc[round] + 4 * c, w[c]);
    }
    memcpy(out->dec[0], out->enc[AES_ROUNDS], AES_BLOCK);
    for (round = 1; round < AES_ROUNDS; round++) {
        for (c = 0; c < 4; c++)
            StoreColumn(out->dec[round] + 4 * c, InvMixColumn(LoadColumn(out->enc[AES_ROUNDS - round] + 4 * c)));
    }
    memcpy(out->dec[AES_ROUNDS], out->enc[0], AES_BLOCK);
}

/* in and out may be the same block: it is read whole before out is written. */
static void EncryptPortable(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16])
{
    uint32_t s0 = LoadColumn(in) ^ LoadColumn(k->enc[0]);
    uint32_t s1 = LoadColumn(in + 4) ^ LoadColumn(k->enc[0] + 4);
    uint32_t s2 = LoadColumn(in + 8) ^ LoadColumn(k->enc[0] + 8);
    uint32_t s3 = LoadColumn(in + 12) ^ LoadColumn(k->enc[0] + 12);
    const uint8_t *rk;

    for (int round = 1; round < AES_ROUNDS; round++) {
        rk = k->enc[round];
        uint32_t t0 = EncColumn(s0, s1, s2, s3, rk);
        uint32_t t1 = EncColumn(s1, s2, s3, s0, rk + 4);
        uint32_t t2 = EncColumn(s2, s3, s0, s1, rk + 8);
        uint32_t t3 = EncColumn(s3, s0, s1, s2, rk + 12);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk = k->enc[AES_ROUNDS];
    StoreColumn(out, EncLastColumn(s0, s1, s2, s3, rk));
    StoreColumn(out + 4, EncLastColumn(s1, s2, s3, s0, rk + 4));
    StoreColumn(out + 8, EncLastColumn(s2, s3, s0, s1, rk + 8));
    StoreColumn(out + 12, EncLastColumn(s3, s0, s1, s2, rk + 12));
}

static void DecryptPortable(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16])
{
    uint32_t s0 = LoadColumn(in) ^ LoadColumn(k->dec[0]);
    uint32_t s1 = LoadColumn(in + 4) ^ LoadColumn(k->dec[0] + 4);
    uint32_t s2 = LoadColumn(in + 8) ^ LoadColumn(k->dec[0] + 8);
    uint32_t s3 = LoadColumn(in + 12) ^ LoadColumn(k->dec[0] + 12);
    const uint8_t *rk;

    for (int round = 1; round < AES_ROUNDS; round++) {
        rk = k->dec[round];
        uint32_t t0 = DecColumn(s0, s3, s2, s1, rk);
        uint32_t t1 = DecColumn(s1, s0, s3, s2, rk + 4);
        uint32_t t2 = DecColumn(s2, s1, s0, s3, rk + 8);
        uint32_t t3 = DecColumn(s3, s2, s1, s0, rk + 12);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk = k->dec[AES_ROUNDS];
    StoreColumn(out, DecLastColumn(s0, s3, s2, s1, rk));
    StoreColumn(out + 4, DecLastColumn(s1, s0, s3, s2, rk + 4));
    StoreColumn(out + 8, DecLastColumn(s2, s1, s0, s3, rk + 8));
    StoreColumn(out + 12, DecLastColumn(s3, s2, s1, s0, rk + 12));
}

/* --- which code runs the blocks --- */

/* Decided on the first block: a relaxed atomic, since every thread that
   decides finds the same answer, and a decision never overrides the test
   switch. */
enum : uint8_t { AES_PATH_UNDECIDED = 0, AES_PATH_PORTABLE = 1, AES_PATH_HARDWARE = 2 };
static std::atomic<uint8_t> sAesPath{AES_PATH_UNDECIDED};

static uint8_t AesPath(void)
{
    uint8_t path = sAesPath.load(std::memory_order_relaxed);

    if (path != AES_PATH_UNDECIDED) return path;
#ifdef QLX_AES_HW
    path = QLX_AES128_HW_Present() ? AES_PATH_HARDWARE : AES_PATH_PORTABLE;
#else
    path = AES_PATH_PORTABLE;
#endif
    uint8_t undecided = AES_PATH_UNDECIDED;
    if (!sAesPath.compare_exchange_strong(undecided, path, std::memory_order_relaxed)) return undecided;
    return path;
}

int QLX_AES128_HardwareInUse(void)
{
    return AesPath() == AES_PATH_HARDWARE;
}

void QLX_AES128_ForcePortable(int on)
{
    sAesPath.store(on ? AES_PATH_PORTABLE : AES_PATH_UNDECIDED, std::memory_order_relaxed);
}

void QLX_AES128_EncryptBlock(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16])
{
#ifdef QLX_AES_HW
    if (AesPath() == AES_PATH_HARDWARE) {
        QLX_AES128_HW_Encrypt(k, in, out);
        return;
    }
#endif
    EncryptPortable(k, in, out);
}

void QLX_AES128_DecryptBlock(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16])
{
#ifdef QLX_AES_HW
    if (AesPath() == AES_PATH_HARDWARE) {
        QLX_AES128_HW_Decrypt(k, in, out);
        return;
    }
#endif
    DecryptPortable(k, in, out);
}

void QLX_AES128_DecryptBlockUnderKeys(const QLX_AesKey *const *keys, int n, const uint8_t in[16],
                                      uint8_t out[][AES_BLOCK])
{
#ifdef QLX_AES_HW
    if (n == QLX_AES_LANES && AesPath() == AES_PATH_HARDWARE) {
        QLX_AES128_HW_DecryptLanes(keys, in, out);
        return;
    }
#endif
    for (int i = 0; i < n && i < QLX_AES_LANES; i++) QLX_AES128_DecryptBlock(keys[i], in, out[i]);
}

/* --- schedules kept per thread --- */

/* The last keys a thread used, with their schedules. Each thread has its
   own, so senders on several threads share nothing and need no lock. A few
   entries suffice: a thread works under its own key and a handful of
   devices' keys at a time. Plain data, so a thread's copy needs no
   constructor or destructor. */
enum { THREAD_SCHEDULES = 4 };
struct ScheduleCache {
    QLX_AesKey schedule[THREAD_SCHEDULES];
    uint8_t key[THREAD_SCHEDULES][16];
    uint8_t filled; /* entries in use */
    uint8_t next;   /* the entry a new key takes: the oldest once all are in use */
};
static thread_local ScheduleCache tSchedules;

const QLX_AesKey *QLX_AES128_ThreadSchedule(const uint8_t key[16])
{
    ScheduleCache *cache = &tSchedules;
    int i;

    for (i = 0; i < cache->filled; i++) {
        if (memcmp(cache->key[i], key, AES_BLOCK) == 0) return &cache->schedule[i];
    }
    i = cache->next;
    cache->next = (uint8_t)((i + 1) % THREAD_SCHEDULES);
    if (cache->filled < THREAD_SCHEDULES) cache->filled++;
    /* Expanded from the copy, so that the entry's bytes and its schedule
       agree even if the caller's key is being rewritten. */
    memcpy(cache->key[i], key, AES_BLOCK);
    QLX_AES128_ExpandKey(cache->key[i], &cache->schedule[i]);
    return &cache->schedule[i];
}

/* --- one block under a raw key --- */

/* The schedule lives in the call's own storage, so these stay reentrant. */
void _QLX_AES128_Encrypt(const uint8_t in[16], const uint8_t key[16], uint8_t out[16])
{
    QLX_AesKey k;

    QLX_AES128_ExpandKey(key, &k);
    QLX_AES128_EncryptBlock(&k, in, out);
}

void _QLX_AES128_Decrypt(const uint8_t in[16], const uint8_t key[16], uint8_t out[16])
{
    QLX_AesKey k;

    QLX_AES128_ExpandKey(key, &k);
    QLX_AES128_DecryptBlock(&k, in, out);
}
