/* The key ring of the multi-key receive: the key table's keys as the
   receiver last saw them, each with its schedule, and which of them a
   datagram is tried under. Engine thread only (the ring's owner), so no
   lock; the key table itself is read by the caller under its lock. */
#include "wire_internal.h"

#include <string.h>

/* The set of keys seen while the try list is made: open addressing over at
   least twice as many cells as keys, so a probe ends within a few cells. */
static constexpr int KeySetCells(int keys)
{
    int cells = 1;

    while (cells < 2 * keys) cells *= 2;
    return cells;
}
enum { KEYSET_CELLS = KeySetCells(QLX_KEYRING_SLOTS) };

/* A full 64-bit mix (each input bit reaches every output bit): keys often
   differ in a few bytes only, such as a serial number at the end. */
static uint64_t Mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

/* The keys are chosen by the library's users, not by remote peers, so an
   unkeyed hash serves. */
static uint32_t KeyHash(const uint8_t key[16])
{
    uint64_t lo, hi;

    memcpy(&lo, key, 8);
    memcpy(&hi, key + 8, 8);
    return (uint32_t)Mix64(lo ^ Mix64(hi));
}

/* cells hold 1 + the index of a key already taken, 0 when free. Result: 1
   when keys[i] has the bytes of a key taken before; otherwise it is taken. */
static int SeenBefore(int16_t cells[KEYSET_CELLS], const uint8_t *const *keys, int i)
{
    uint32_t cell = KeyHash(keys[i]) & (KEYSET_CELLS - 1);

    while (cells[cell] != 0) {
        if (memcmp(keys[cells[cell] - 1], keys[i], 16) == 0) return 1;
        cell = (cell + 1) & (KEYSET_CELLS - 1);
    }
    cells[cell] = (int16_t)(i + 1);
    return 0;
}

/* A repeated key is compared with the earlier keys that were taken only:
   an earlier one with its bytes that was not taken is empty, and so is
   this one. */
int QLX_KeysWorthTrying(const uint8_t *const *keys, int count, int16_t order[])
{
    int16_t cells[KEYSET_CELLS];
    int n = 0;

    memset(cells, 0, sizeof cells);
    for (int i = 0; i < count; i++) {
        if (keys[i][0] == 0 || SeenBefore(cells, keys, i)) continue;
        order[n++] = (int16_t)i;
    }
    return n;
}

void QLX_KeyRing_Stage(QLX_KeyRing *ring, uint8_t *const *keys, int count)
{
    static const uint8_t kEmpty[16] = {0};

    if (count < 0) count = 0;
    if (count > QLX_KEYRING_SLOTS) count = QLX_KEYRING_SLOTS;
    if (ring->count != count) {
        ring->count = (int16_t)count;
        ring->changed = 1;
    }
    for (int i = 0; i < count; i++) {
        const uint8_t *key = keys[i] != NULL ? keys[i] : kEmpty;
        if (memcmp(ring->raw[i], key, 16) == 0) continue;
        memcpy(ring->raw[i], key, 16);
        ring->stale[i] = 1;
        ring->changed = 1;
    }
}

/* A slot staged but outside count keeps its mark, and is expanded when
   count takes it in again. An empty slot is never tried, so it is not
   expanded. */
void QLX_KeyRing_Refresh(QLX_KeyRing *ring)
{
    const uint8_t *rows[QLX_KEYRING_SLOTS];

    if (!ring->changed) return;
    for (int i = 0; i < ring->count; i++) {
        if (ring->stale[i] && ring->raw[i][0] != 0) QLX_AES128_ExpandKey(ring->raw[i], &ring->schedule[i]);
        ring->stale[i] = 0;
        rows[i] = ring->raw[i];
    }
    ring->tryCount = (int16_t)QLX_KeysWorthTrying(rows, ring->count, ring->tryOrder);
    ring->changed = 0;
}
