/* Wire-format benchmarks: the header cipher (under a raw key, and under an
   expanded key on the portable and the hardware path), checksum and
   scramble, packet building and decoding, and the multi-key trial of the
   main socket: a datagram tried under 257 distinct keys that fits none of
   them (what a junk flood costs) or fits the last. One AES block is the
   yardstick of the trial's figures.
   The key-trial benchmarks named without _Decode use a loopback socket pair
   and run only inside the test network namespace:
     tests/netns-run.sh build-bench/bench/bench_wire
   Elsewhere they are reported as skipped; the others run anywhere. */
#include "wire/wire_internal.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <memory>
#include <vector>

namespace {

const uint8_t kKey[16] = {'B', 'e', 'n', 'c', 'h', 'K', 'e', 'y', '1', '6', 'C', 'h', 'a', 'r', 's', '!'};
const uint8_t kSalt[4] = {0x12, 0x9A, 0x3C, 0xE7};

std::vector<uint8_t> Bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 31 + 7);
    return v;
}

void BM_AES128_EncryptBlock(benchmark::State &state)
{
    uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        _QLX_AES128_Encrypt(block, kKey, block);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_AES128_EncryptBlock);

void BM_AES128_DecryptBlock(benchmark::State &state)
{
    uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        _QLX_AES128_Decrypt(block, kKey, block);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_AES128_DecryptBlock);

void BM_AES128_ExpandKey(benchmark::State &state)
{
    QLX_AesKey k;
    uint8_t key[16];
    memcpy(key, kKey, 16);
    for (auto _ : state) {
        QLX_AES128_ExpandKey(key, &k);
        key[0] ^= k.enc[10][0];
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_AES128_ExpandKey);

/* Holds the block functions to one path while a benchmark runs. Result:
   false (the benchmark skipped) when the hardware path is asked for and the
   processor has none. */
bool UsePath(benchmark::State &state, bool portable)
{
    QLX_AES128_ForcePortable(portable ? 1 : 0);
    if (!portable && !QLX_AES128_HardwareInUse()) {
        state.SkipWithError("the processor has no AES instructions");
        return false;
    }
    return true;
}

/* One block under an expanded key: the cost of one key of the key trial. */
void AesBlock(benchmark::State &state, bool decrypt, bool portable)
{
    QLX_AesKey k;
    uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (!UsePath(state, portable)) return;
    QLX_AES128_ExpandKey(kKey, &k);
    for (auto _ : state) {
        if (decrypt) {
            QLX_AES128_DecryptBlock(&k, block, block);
        } else {
            QLX_AES128_EncryptBlock(&k, block, block);
        }
        benchmark::DoNotOptimize(block);
    }
    QLX_AES128_ForcePortable(0);
}
BENCHMARK_CAPTURE(AesBlock, Encrypt_Portable, false, true);
BENCHMARK_CAPTURE(AesBlock, Encrypt_Hardware, false, false);
BENCHMARK_CAPTURE(AesBlock, Decrypt_Portable, true, true);
BENCHMARK_CAPTURE(AesBlock, Decrypt_Hardware, true, false);

void BM_Checksum1280(benchmark::State &state)
{
    std::vector<uint8_t> data = Bytes(1280);
    uint8_t sum[4];
    for (auto _ : state) {
        _QLX_CheckSum_Calculate(data.data(), 1280, sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1280);
}
BENCHMARK(BM_Checksum1280);

void BM_Scramble1280(benchmark::State &state)
{
    std::vector<uint8_t> data = Bytes(1280), out(1280);
    for (auto _ : state) {
        _QLX_Proprietary_Encrypt(g__QLX_PE_Table, data.data(), 1280, kSalt, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1280);
}
BENCHMARK(BM_Scramble1280);

void BM_Unscramble1280(benchmark::State &state)
{
    std::vector<uint8_t> data = Bytes(1280), out(1280);
    for (auto _ : state) {
        _QLX_Proprietary_Decrypt(g__QLX_PE_Table, data.data(), 1280, kSalt, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1280);
}
BENCHMARK(BM_Unscramble1280);

/* 1344 bytes: a Command's 64-byte fixed part and 1280 data bytes. */
void BM_PacketWrite1344(benchmark::State &state)
{
    std::vector<uint8_t> payload = Bytes(1344);
    uint8_t pkt[QLX_PACKET_MAX];
    for (auto _ : state) {
        int n = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, kKey, MSG_COMMAND, payload.data(), 1344);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1360);
}
BENCHMARK(BM_PacketWrite1344);

void BM_PacketRead1344(benchmark::State &state)
{
    std::vector<uint8_t> payload = Bytes(1344);
    uint8_t pkt[QLX_PACKET_MAX], out[QLX_PACKET_MAX], type = 0;
    int total = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, kKey, MSG_COMMAND, payload.data(), 1344);
    for (auto _ : state) {
        uint16_t len = sizeof out;
        int rc = __QLX_Proto_PacketRead(pkt, (uint16_t)total, g__QLX_PE_Table, kKey, &type, out, &len);
        if (rc != 0) {
            state.SkipWithError("packet did not decode");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1360);
}
BENCHMARK(BM_PacketRead1344);

/* --- the key trial --- */

enum { kKeyCount = QLX_KEYRING_SLOTS };

/* A full key table of distinct keys, and one key outside it. */
struct TrialKeys {
    uint8_t store[kKeyCount][16];
    uint8_t *keys[kKeyCount];
    uint8_t stranger[16];

    TrialKeys()
    {
        for (int i = 0; i < kKeyCount; i++) {
            char text[32];
            snprintf(text, sizeof text, "TrialKey-%07d", i);
            memcpy(store[i], text, 16);
            keys[i] = store[i];
        }
        memcpy(stranger, "NotInTheList-123", 16);
    }
    /* An 80-byte acknowledgement under the last key or the stranger. */
    int Packet(bool underLastKey, uint8_t pkt[QLX_SMALL_PACKET]) const
    {
        std::vector<uint8_t> payload = Bytes(ACK_SIZE);
        return __QLX_Proto_PacketWrite(pkt, QLX_SMALL_PACKET, g__QLX_PE_Table,
                                       underLastKey ? store[kKeyCount - 1] : stranger, MSG_COMMAND_ACKD, payload.data(),
                                       ACK_SIZE);
    }
};

/* The engine's trial without the socket: per datagram the key table is
   staged into the ring (unchanged, so nothing is expanded) and the datagram
   is tried under the ring's keys. */
void KeyTrialDecode(benchmark::State &state, bool underLastKey, bool portable)
{
    static TrialKeys trial;
    std::unique_ptr<QLX_KeyRing> ring(new QLX_KeyRing());
    uint8_t pkt[QLX_SMALL_PACKET], out[QLX_PACKET_MAX], type = 0;
    int total = trial.Packet(underLastKey, pkt);
    int expected = underLastKey ? ACK_SIZE : -3;
    if (!UsePath(state, portable)) return;
    QLX_KeyRing_Stage(ring.get(), trial.keys, kKeyCount);
    QLX_KeyRing_Refresh(ring.get());
    uint32_t triedBefore = QLX_gKeyTrialCount;
    for (auto _ : state) {
        int slot;
        QLX_KeyRing_Stage(ring.get(), trial.keys, kKeyCount);
        int rc = QLX_DecodeUnderKeyRing(pkt, total, g__QLX_PE_Table, ring.get(), &type, out, QLX_PACKET_MAX, &slot);
        if (rc != expected) {
            state.SkipWithError("unexpected decoding result");
            break;
        }
        benchmark::DoNotOptimize(slot);
    }
    state.counters["keys_tried"] = benchmark::Counter((double)(QLX_gKeyTrialCount - triedBefore),
                                                      benchmark::Counter::kAvgIterations);
    QLX_AES128_ForcePortable(0);
}
BENCHMARK_CAPTURE(KeyTrialDecode, NoKey_Hardware, false, false);
BENCHMARK_CAPTURE(KeyTrialDecode, NoKey_Portable, false, true);
BENCHMARK_CAPTURE(KeyTrialDecode, LastKey_Hardware, true, false);
BENCHMARK_CAPTURE(KeyTrialDecode, LastKey_Portable, true, true);

/* The staging alone, as the engine does it under the lock for every
   datagram: 257 keys compared with the ring's copies. */
void BM_KeyRing_StageUnchanged257(benchmark::State &state)
{
    static TrialKeys trial;
    std::unique_ptr<QLX_KeyRing> ring(new QLX_KeyRing());
    QLX_KeyRing_Stage(ring.get(), trial.keys, kKeyCount);
    QLX_KeyRing_Refresh(ring.get());
    for (auto _ : state) {
        QLX_KeyRing_Stage(ring.get(), trial.keys, kKeyCount);
        benchmark::DoNotOptimize(ring->changed);
    }
}
BENCHMARK(BM_KeyRing_StageUnchanged257);

/* One key of the 257 changed and changed back: two stagings, two key
   expansions and two try lists made afresh. */
void BM_KeyRing_OneKeyChanged257(benchmark::State &state)
{
    static TrialKeys trial;
    std::unique_ptr<QLX_KeyRing> ring(new QLX_KeyRing());
    QLX_KeyRing_Stage(ring.get(), trial.keys, kKeyCount);
    QLX_KeyRing_Refresh(ring.get());
    for (auto _ : state) {
        for (int flip = 0; flip < 2; flip++) {
            trial.store[100][5] ^= 0x01;
            QLX_KeyRing_Stage(ring.get(), trial.keys, kKeyCount);
            QLX_KeyRing_Refresh(ring.get());
        }
        benchmark::DoNotOptimize(ring->tryCount);
    }
}
BENCHMARK(BM_KeyRing_OneKeyChanged257);

/* --- the key trial on a loopback socket (network namespace only) --- */

struct SocketPair {
    int32_t rx = -1, tx = -1;
    uint16_t rxPort = 0;
    st_IPa loopback = {};

    /* An error text, or NULL when the pair is ready. */
    const char *Open()
    {
        const char *inside = getenv("QLX_IN_NETNS");
        if (inside == NULL || strcmp(inside, "1") != 0)
            return "needs the test network namespace: run via tests/netns-run.sh";
        loopback.b[12] = 127;
        loopback.b[15] = 1;
        /* The port is found by trying a bounded range: the library's socket
           layer binds to a given port only. */
        for (uint16_t port = 32720; port < 32760 && rx < 0; port++) {
            rx = _QLX_Socket_Create(port, 1, 0);
            rxPort = port;
        }
        tx = _QLX_Socket_Create(0, 1, 0);
        if (rx < 0 || tx < 0) return "cannot create the loopback sockets";
        return NULL;
    }
    ~SocketPair()
    {
        if (rx >= 0) _QLX_Socket_Close(rx);
        if (tx >= 0) _QLX_Socket_Close(tx);
    }
};

/* Each iteration sends one 80-byte acknowledgement over loopback and
   receives it through the key trial, so the figure includes one send, one
   wait and one receive besides the trial itself. The engine's way is the
   key ring, staged per datagram; the key list (each key expanded for the
   datagram) is there to show what the ring saves. */
void KeyTrial(benchmark::State &state, bool underLastKey, bool keyList)
{
    static TrialKeys trial;
    std::unique_ptr<QLX_KeyRing> ring(new QLX_KeyRing());
    SocketPair pair;
    const char *why = pair.Open();
    if (why != NULL) {
        state.SkipWithError(why);
        return;
    }
    uint8_t pkt[QLX_SMALL_PACKET], out[QLX_PACKET_MAX], type = 0;
    int total = trial.Packet(underLastKey, pkt);
    int expected = underLastKey ? ACK_SIZE : -3;
    uint32_t triedBefore = QLX_gKeyTrialCount;
    for (auto _ : state) {
        st_IPa from;
        uint16_t port = 0;
        int rc, slot;
        _QLX_Socket_Send(pkt, total, pair.tx, &pair.loopback, pair.rxPort);
        if (keyList) {
            rc = _QLX_Proto_Packet_RecvWithMultiKey(pair.rx, 1000, g__QLX_PE_Table, trial.keys, kKeyCount, &type, out,
                                                    QLX_PACKET_MAX, &from, &port);
        } else {
            QLX_KeyRing_Stage(ring.get(), trial.keys, kKeyCount);
            rc = QLX_Proto_Packet_RecvWithKeyRing(pair.rx, 1000, g__QLX_PE_Table, ring.get(), &type, out,
                                                  QLX_PACKET_MAX, &from, &port, &slot);
        }
        if (rc != expected) {
            state.SkipWithError("unexpected receive result");
            break;
        }
    }
    state.counters["keys_tried"] = benchmark::Counter((double)(QLX_gKeyTrialCount - triedBefore),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(KeyTrial, NoKey, false, false);
BENCHMARK_CAPTURE(KeyTrial, LastKey, true, false);
BENCHMARK_CAPTURE(KeyTrial, NoKey_KeyList, false, true);

} // namespace

BENCHMARK_MAIN();
