/* AES-128 (the header cipher) with its key schedules, the processor's AES
   instructions where there are any, and the key ring with which the main
   socket's datagrams are tried under every key of the key table. */
#ifndef QLX_WIRE_AES_H
#define QLX_WIRE_AES_H

#include "wire_codec.h"

#include <stdint.h>

/* --- AES-128 with the key expanded once (aes128.cpp) --- */

enum { AES_BLOCK = 16, AES_ROUNDS = 10 };
/* A key's round keys, each in block byte order: enc for the cipher, dec for
   the equivalent inverse cipher (enc in reverse order, the inner nine passed
   through InvMixColumns). Both the portable code and the processor's AES
   instructions read this one layout. Only read once made, so any number of
   threads may use one schedule at once. */
struct QLX_AesKey {
    alignas(16) uint8_t enc[AES_ROUNDS + 1][AES_BLOCK];
    alignas(16) uint8_t dec[AES_ROUNDS + 1][AES_BLOCK];
};
void QLX_AES128_ExpandKey(const uint8_t key[16], QLX_AesKey *out);
/* in and out may be the same block. */
void QLX_AES128_EncryptBlock(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16]);
void QLX_AES128_DecryptBlock(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16]);
/* One block deciphered under n (1 to QLX_AES_LANES) schedules at once, into
   out[0..n-1]: the first step of a key trial, the header under each
   candidate key. The processor's AES instructions run the lanes side by
   side, several times faster than one after the other. */
enum { QLX_AES_LANES = 4 };
void QLX_AES128_DecryptBlockUnderKeys(const QLX_AesKey *const *keys, int n, const uint8_t in[16],
                                      uint8_t out[][AES_BLOCK]);
/* The schedule of key from the calling thread's cache of the last few keys
   it used, expanded on a miss. Valid until the same thread's next call; no
   lock, as no other thread sees the cache. */
const QLX_AesKey *QLX_AES128_ThreadSchedule(const uint8_t key[16]);
/* 1 when blocks go through the processor's AES instructions. The choice is
   made on first use, from what the processor offers. */
int QLX_AES128_HardwareInUse(void);
/* For tests: on (non-zero) holds every thread to the portable code, off
   lets the next block choose again. */
void QLX_AES128_ForcePortable(int on);

/* The processor's AES instructions, compiled in where the compiler can target
   them function by function (GCC and clang), so the rest of the build needs
   no extra flags: x86's AES-NI (aes128_ni.cpp) and the ARMv8 cryptography
   extension on 64-bit ARM Linux (aes128_armce.cpp). Other processors have
   the portable code only. */
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QLX_AES_HW  1
#define QLX_AES_X86 1
#elif defined(__aarch64__) && defined(__GNUC__) && defined(__linux__)
#define QLX_AES_HW    1
#define QLX_AES_ARMV8 1
#endif
#ifdef QLX_AES_HW
/* Whether the processor has the instructions; asked on first use. */
int QLX_AES128_HW_Present(void);
void QLX_AES128_HW_Encrypt(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16]);
void QLX_AES128_HW_Decrypt(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16]);
void QLX_AES128_HW_DecryptLanes(const QLX_AesKey *const keys[QLX_AES_LANES], const uint8_t in[16],
                                uint8_t out[QLX_AES_LANES][AES_BLOCK]);
#endif

/* --- packets under an expanded key --- */

/* As __QLX_Proto_PacketRead, under key's schedule. */
int QLX_ReadPacket(const uint8_t *pkt, uint16_t pktLen, const uint8_t *table, const QLX_AesKey *key, uint8_t *type,
                   uint8_t *payload, uint16_t *len);

/* --- the key ring of the multi-key receive (key_ring.cpp) --- */

/* The keys a datagram of the main socket is tried under, one slot per entry
   of the key table (the own key, then each device record's), each held with
   its schedule, so that a trial expands no key. A slot is expanded again
   only when its bytes change, and the list of slots worth trying is made
   again only when some slot changed. Not locked: one thread owns a ring
   (the engine thread, for the main socket) and alone uses it. Plain data:
   a ring of static storage starts with every slot empty. */
enum { QLX_KEYRING_SLOTS = DH + 1 };
struct QLX_KeyRing {
    uint8_t raw[QLX_KEYRING_SLOTS][16];
    QLX_AesKey schedule[QLX_KEYRING_SLOTS]; /* of raw, for every non-empty slot */
    uint8_t stale[QLX_KEYRING_SLOTS];       /* raw changed since its schedule was made */
    int16_t tryOrder[QLX_KEYRING_SLOTS];    /* the slots worth trying, in index order */
    int16_t count;                          /* slots in use: 0 to count - 1 */
    int16_t tryCount;                       /* entries of tryOrder */
    uint8_t changed;                        /* a slot or count changed since tryOrder was made */
};
/* Takes keys[0..count-1] (a null entry reads as an empty key; count at most
   QLX_KEYRING_SLOTS) into the ring's slots. Copies and marks only the slots
   whose bytes differ and expands nothing, so it is cheap enough to run
   under the lock that guards the keys. */
void QLX_KeyRing_Stage(QLX_KeyRing *ring, uint8_t *const *keys, int count);
/* Expands the slots staged since the last refresh and makes the list of
   slots worth trying again; nothing when nothing changed. */
void QLX_KeyRing_Refresh(QLX_KeyRing *ring);
/* The key trial's rule: of keys[0..count-1] (count at most
   QLX_KEYRING_SLOTS), the indexes of the ones worth trying, in index order,
   are written to order; the result is how many. An empty key (first byte
   zero: a record never used) is not worth trying, nor one with the 16 bytes
   of an earlier entry. O(count). */
int QLX_KeysWorthTrying(const uint8_t *const *keys, int count, int16_t order[]);

/* The key trial of one received datagram of len bytes under the ring's
   slots, refreshed first when staged since. Result: the payload length,
   with *keyIndex the slot that decoded it; or QLX_RECV_NOT_DECODED (no
   slot did), with
   *keyIndex -1. Called by the ring's owner. */
int QLX_DecodeUnderKeyRing(const uint8_t *datagram, int len, const uint8_t *table, QLX_KeyRing *ring, uint8_t *type,
                           uint8_t *payload, uint16_t capacity, int *keyIndex);
/* As QLX_Proto_Packet_RecvWithKeyIndex, under the ring's slots (refreshed
   first when staged since), *keyIndex naming the slot that decoded the
   packet. Called by the ring's owner. */
int QLX_Proto_Packet_RecvWithKeyRing(int32_t skt, uint32_t timeoutMs, const uint8_t *table, QLX_KeyRing *ring,
                                     uint8_t *type, uint8_t *payload, uint16_t capacity, st_IPa *from, uint16_t *port,
                                     int *keyIndex);

extern "C" {

/* Number of keys tried by the multi-key receives since the process started
   (one per key a datagram was decoded under). Written only by the thread
   that receives; read by tests and benchmarks. */
extern uint32_t QLX_gKeyTrialCount;

/* --- AES-128, one block under a raw key (the key expanded in the call) --- */
void _QLX_AES128_Encrypt(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]);
void _QLX_AES128_Decrypt(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]);

} /* extern "C" */

#endif
