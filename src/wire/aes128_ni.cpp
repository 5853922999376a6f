/* AES-128 blocks through the x86 AES instructions (AES-NI). Only these
   functions are compiled for the instructions, by their target attribute,
   so the library still runs on an x86 without them, where aes128.cpp keeps
   to the portable code; it asks QLX_AES128_HW_Present once. The schedule is
   the portable code's: the instructions take round keys in the same byte
   order, and the decryption's are already in the equivalent inverse form
   that AESDEC expects. Other processors compile nothing of this file. */
#include "wire_internal.h"

#ifdef QLX_AES_X86

#include <emmintrin.h>
#include <wmmintrin.h>

#define QLX_TARGET_AES __attribute__((target("aes,sse2")))

int QLX_AES128_HW_Present(void)
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}

QLX_TARGET_AES static inline __m128i Load(const uint8_t *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}

QLX_TARGET_AES void QLX_AES128_HW_Encrypt(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16])
{
    __m128i s = _mm_xor_si128(Load(in), Load(k->enc[0]));

    for (int round = 1; round < AES_ROUNDS; round++) s = _mm_aesenc_si128(s, Load(k->enc[round]));
    s = _mm_aesenclast_si128(s, Load(k->enc[AES_ROUNDS]));
    _mm_storeu_si128((__m128i *)out, s);
}

QLX_TARGET_AES void QLX_AES128_HW_Decrypt(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16])
{
    __m128i s = _mm_xor_si128(Load(in), Load(k->dec[0]));

    for (int round = 1; round < AES_ROUNDS; round++) s = _mm_aesdec_si128(s, Load(k->dec[round]));
    s = _mm_aesdeclast_si128(s, Load(k->dec[AES_ROUNDS]));
    _mm_storeu_si128((__m128i *)out, s);
}

/* The lanes interleaved round by round, so that each lane's round runs
   while the others' are still in flight. */
QLX_TARGET_AES void QLX_AES128_HW_DecryptLanes(const QLX_AesKey *const keys[QLX_AES_LANES], const uint8_t in[16],
                                               uint8_t out[QLX_AES_LANES][AES_BLOCK])
{
    static_assert(QLX_AES_LANES == 4, "four lanes, written out");
    const __m128i block = Load(in);
    __m128i s0 = _mm_xor_si128(block, Load(keys[0]->dec[0]));
    __m128i s1 = _mm_xor_si128(block, Load(keys[1]->dec[0]));
    __m128i s2 = _mm_xor_si128(block, Load(keys[2]->dec[0]));
    __m128i s3 = _mm_xor_si128(block, Load(keys[3]->dec[0]));

    for (int round = 1; round < AES_ROUNDS; round++) {
        s0 = _mm_aesdec_si128(s0, Load(keys[0]->dec[round]));
        s1 = _mm_aesdec_si128(s1, Load(keys[1]->dec[round]));
        s2 = _mm_aesdec_si128(s2, Load(keys[2]->dec[round]));
        s3 = _mm_aesdec_si128(s3, Load(keys[3]->dec[round]));
    }
    _mm_storeu_si128((__m128i *)out[0], _mm_aesdeclast_si128(s0, Load(keys[0]->dec[AES_ROUNDS])));
    _mm_storeu_si128((__m128i *)out[1], _mm_aesdeclast_si128(s1, Load(keys[1]->dec[AES_ROUNDS])));
    _mm_storeu_si128((__m128i *)out[2], _mm_aesdeclast_si128(s2, Load(keys[2]->dec[AES_ROUNDS])));
    _mm_storeu_si128((__m128i *)out[3], _mm_aesdeclast_si128(s3, Load(keys[3]->dec[AES_ROUNDS])));
}

#endif
