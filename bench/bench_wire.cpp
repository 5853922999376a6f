/* Wire-format benchmarks: the header cipher, checksum and scramble, packet
   building and decoding, and the multi-key trial of the main socket.
   The key-trial benchmarks use a loopback socket pair and run only inside
   the test network namespace:
     tests/netns-run.sh build-bench/bench/bench_wire
   Elsewhere they are reported as skipped; the others run anywhere. */
#include "wire/wire_internal.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

const uint8_t kKey[16] = { 'B', 'e', 'n', 'c', 'h', 'K', 'e', 'y', '1', '6', 'C', 'h', 'a', 'r', 's', '!' };
const uint8_t kSalt[4] = { 0x12, 0x9A, 0x3C, 0xE7 };

std::vector<uint8_t> Bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 31 + 7);
    return v;
}

void BM_AES128_EncryptBlock(benchmark::State &state)
{
    uint8_t block[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    for (auto _ : state) {
        _QLX_AES128_Encrypt(block, kKey, block);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_AES128_EncryptBlock);

void BM_AES128_DecryptBlock(benchmark::State &state)
{
    uint8_t block[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    for (auto _ : state) {
        _QLX_AES128_Decrypt(block, kKey, block);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_AES128_DecryptBlock);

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

/* --- key trial on a loopback socket (network namespace only) --- */

enum { kKeyCount = DH + 1 };

struct KeyTrialRig {
    uint8_t store[kKeyCount][16];
    uint8_t *keys[kKeyCount];
    uint8_t stranger[16];
    int32_t rx = -1, tx = -1;
    uint16_t rxPort = 0;
    st_IPa loopback = {};

    /* An error text, or NULL when the rig is ready. */
    const char *Open()
    {
        const char *inside = getenv("QLX_IN_NETNS");
        if (inside == NULL || strcmp(inside, "1") != 0)
            return "needs the test network namespace: run via tests/netns-run.sh";
        for (int i = 0; i < kKeyCount; i++) {
            char text[17];
            snprintf(text, sizeof text, "TrialKey-%07d", i);
            memcpy(store[i], text, 16);
            keys[i] = store[i];
        }
        memcpy(stranger, "NotInTheList-123", 16);
        loopback.b[12] = 127;
        loopback.b[15] = 1;
        /* The port is found by trying a bounded range: the library's socket
           layer binds to a given port only. */
        for (uint16_t port = 32720; port < 32760 && rx < 0; port++) {
            rx = _QLX_Socket_Create(port, 1, 0);
            rxPort = port;
        }
        tx = _QLX_Socket_Create(0, 1, 0);
        if (rx < 0 || tx < 0)
            return "cannot create the loopback sockets";
        return NULL;
    }
    ~KeyTrialRig()
    {
        if (rx >= 0) _QLX_Socket_Close(rx);
        if (tx >= 0) _QLX_Socket_Close(tx);
    }
};

/* Each iteration sends one 80-byte acknowledgement over loopback and
   receives it through the key trial, so the figure includes one send, one
   wait and one receive besides the trial itself. */
void KeyTrial(benchmark::State &state, bool underLastKey)
{
    KeyTrialRig rig;
    const char *why = rig.Open();
    if (why != NULL) {
        state.SkipWithError(why);
        return;
    }
    const uint8_t *key = underLastKey ? rig.keys[kKeyCount - 1] : rig.stranger;
    std::vector<uint8_t> payload = Bytes(ACK_SIZE);
    uint8_t pkt[QLX_SMALL_PACKET], out[QLX_PACKET_MAX], type = 0;
    int total = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, key, MSG_COMMAND_ACKD, payload.data(),
                                        ACK_SIZE);
    int expected = underLastKey ? ACK_SIZE : -3;
    uint32_t triedBefore = g__QLX_KeyTrialCount;
    for (auto _ : state) {
        st_IPa from;
        uint16_t port = 0;
        _QLX_Socket_Send(pkt, total, rig.tx, &rig.loopback, rig.rxPort);
        int rc = _QLX_Proto_Packet_RecvWithMultiKey(rig.rx, 1000, g__QLX_PE_Table, rig.keys, kKeyCount, &type, out,
                                                    QLX_PACKET_MAX, &from, &port);
        if (rc != expected) {
            state.SkipWithError("unexpected receive result");
            break;
        }
    }
    state.counters["keys_tried"] =
        benchmark::Counter((double)(g__QLX_KeyTrialCount - triedBefore), benchmark::Counter::kAvgIterations);
}

void BM_KeyTrial257_LastKey(benchmark::State &state) { KeyTrial(state, true); }
void BM_KeyTrial257_NoKey(benchmark::State &state) { KeyTrial(state, false); }
BENCHMARK(BM_KeyTrial257_LastKey);
BENCHMARK(BM_KeyTrial257_NoKey);

/* The trial without the socket: 257 header decryptions and the repeated-key
   comparisons, as the receive does them, for the share of the figure above
   that the sockets do not take. */
void BM_KeyTrial257_DecodeOnly(benchmark::State &state)
{
    uint8_t store[kKeyCount][16];
    for (int i = 0; i < kKeyCount; i++) {
        char text[17];
        snprintf(text, sizeof text, "TrialKey-%07d", i);
        memcpy(store[i], text, 16);
    }
    std::vector<uint8_t> payload = Bytes(ACK_SIZE);
    uint8_t pkt[QLX_SMALL_PACKET], out[QLX_PACKET_MAX], type = 0;
    int total = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, store[kKeyCount - 1], MSG_COMMAND_ACKD,
                                        payload.data(), ACK_SIZE);
    for (auto _ : state) {
        int found = -1;
        for (int i = 0; i < kKeyCount && found < 0; i++) {
            bool repeated = false;
            for (int j = 0; j < i && !repeated; j++) repeated = memcmp(store[j], store[i], 16) == 0;
            if (repeated) continue;
            uint16_t len = QLX_PACKET_MAX;
            if (__QLX_Proto_PacketRead(pkt, (uint16_t)total, g__QLX_PE_Table, store[i], &type, out, &len) == 0)
                found = i;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_KeyTrial257_DecodeOnly);

} // namespace

BENCHMARK_MAIN();
