/* AES-128 blocks through the ARMv8 cryptography extension on 64-bit ARM
   Linux, where most application processors of cameras, hubs and boards have
   it. Only these functions are compiled for the extension, by their target
   attribute, so the library still runs on a processor without it, where
   aes128.cpp keeps to the portable code; it asks QLX_AES128_HW_Present once,
   which reads the kernel's hardware capability bits.

   The schedule is the portable code's. ARM's AESE and AESD add the round
   key before they substitute and shift, where x86's instructions add it
   after, so each round here takes the key of the round before: the
   equivalent inverse cipher's keys in order, with InvMixColumns (AESIMC)
   after every AESD but the last, and the last key added on its own. */
#include "wire_internal.h"

#ifdef QLX_AES_ARMV8

#include <arm_neon.h>
#include <sys/auxv.h>

#ifndef HWCAP_AES
#define HWCAP_AES (1 << 3) /* the kernel's bit for AESE, AESD, AESMC, AESIMC */
#endif

#define QLX_TARGET_AES __attribute__((target("+crypto")))

int QLX_AES128_HW_Present(void)
{
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
}

QLX_TARGET_AES void QLX_AES128_HW_Encrypt(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16])
{
    uint8x16_t s = vld1q_u8(in);

    for (int round = 0; round < AES_ROUNDS - 1; round++) s = vaesmcq_u8(vaeseq_u8(s, vld1q_u8(k->enc[round])));
    s = vaeseq_u8(s, vld1q_u8(k->enc[AES_ROUNDS - 1]));
    vst1q_u8(out, veorq_u8(s, vld1q_u8(k->enc[AES_ROUNDS])));
}

QLX_TARGET_AES void QLX_AES128_HW_Decrypt(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16])
{
    uint8x16_t s = vld1q_u8(in);

    for (int round = 0; round < AES_ROUNDS - 1; round++) s = vaesimcq_u8(vaesdq_u8(s, vld1q_u8(k->dec[round])));
    s = vaesdq_u8(s, vld1q_u8(k->dec[AES_ROUNDS - 1]));
    vst1q_u8(out, veorq_u8(s, vld1q_u8(k->dec[AES_ROUNDS])));
}

/* The lanes interleaved round by round, so that each lane's round runs
   while the others' are still in flight. */
QLX_TARGET_AES void QLX_AES128_HW_DecryptLanes(const QLX_AesKey *const keys[QLX_AES_LANES], const uint8_t in[16],
                                               uint8_t out[QLX_AES_LANES][AES_BLOCK])
{
    static_assert(QLX_AES_LANES == 4, "four lanes, written out");
    const uint8x16_t block = vld1q_u8(in);
    uint8x16_t s0 = block, s1 = block, s2 = block, s3 = block;

    for (int round = 0; round < AES_ROUNDS - 1; round++) {
        s0 = vaesimcq_u8(vaesdq_u8(s0, vld1q_u8(keys[0]->dec[round])));
        s1 = vaesimcq_u8(vaesdq_u8(s1, vld1q_u8(keys[1]->dec[round])));
        s2 = vaesimcq_u8(vaesdq_u8(s2, vld1q_u8(keys[2]->dec[round])));
        s3 = vaesimcq_u8(vaesdq_u8(s3, vld1q_u8(keys[3]->dec[round])));
    }
    const int last = AES_ROUNDS - 1;
    vst1q_u8(out[0], veorq_u8(vaesdq_u8(s0, vld1q_u8(keys[0]->dec[last])), vld1q_u8(keys[0]->dec[AES_ROUNDS])));
    vst1q_u8(out[1], veorq_u8(vaesdq_u8(s1, vld1q_u8(keys[1]->dec[last])), vld1q_u8(keys[1]->dec[AES_ROUNDS])));
    vst1q_u8(out[2], veorq_u8(vaesdq_u8(s2, vld1q_u8(keys[2]->dec[last])), vld1q_u8(keys[2]->dec[AES_ROUNDS])));
    vst1q_u8(out[3], veorq_u8(vaesdq_u8(s3, vld1q_u8(keys[3]->dec[last])), vld1q_u8(keys[3]->dec[AES_ROUNDS])));
}

#endif
