/* Remembered-index tables: the cost of a get in a table that has taken
 * 100,000 stores of distinct clients, beside a get in an empty table run in
 * the same process as the yardstick (compare the rows, not their absolute
 * times: the machine is shared). With a table of fixed size the two stay
 * within a small factor of each other. Opens no socket.
 *
 *   build-bench/bench/bench_lastindex
 */
#include "delivery/delivery_internal.h"

#include <benchmark/benchmark.h>

namespace {

void StoreCmd(uint32_t w0)
{
    gClientInfo[0].UCID[0] = w0;
    gClientInfo[0].UCID[1] = 7;
    gClientInfo[0].CmdTimeStamp = 1;
    gClientInfo[0].CmdIndex = w0;
    __QLX_API_StoreLastCmdIndex(0);
}

/* Range 0: the stores made first (0, an empty table). */
void Fill(uint32_t stores)
{
    FreeAll();
    QLX_Lock();
    for (uint32_t k = 1; k <= stores; k++) StoreCmd(k);
    QLX_Unlock();
}

/* A get of one of the most recent clients (present once the table is
   filled), or of clients never stored (the empty table). */
void BM_GetCmd(benchmark::State &state)
{
    const uint32_t stores = (uint32_t)state.range(0);
    Fill(stores);
    QLX_Lock();
    uint32_t k = 0, found = 0;
    for (auto _ : state) {
        const uint32_t ucid[2] = {stores - (k++ & 1023u), 7};
        uint32_t ts = 0, idx = 0;
        found += __QLX_API_GetLastCmdIndex(ucid, &ts, &idx) == 0;
        benchmark::DoNotOptimize(idx);
    }
    QLX_Unlock();
    state.counters["found"] = benchmark::Counter((double)found / (double)(k != 0 ? k : 1));
    FreeAll();
}
BENCHMARK(BM_GetCmd)->Arg(0)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
