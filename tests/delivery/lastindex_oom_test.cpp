/* The remembered-index tables take nothing from the heap: with every
   allocation failing, stores of many peers of both kinds still remember
   them, print nothing, and never call malloc. The program is linked with
   malloc wrapped (tests/delivery/CMakeLists.txt). */
#include "delivery/delivery_internal.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

static std::atomic<bool> gFailAll{false}; /* false: every allocation goes through */
static std::atomic<int> gCalls{0};        /* calls while gFailAll is set */

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (gFailAll.load()) {
        gCalls++;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

TEST(LastIndexOutOfMemory, StoresNeedNoAllocation)
{
    const uint32_t peers = 2 * QLX_LASTINDEX_ENTRIES;
    testing::internal::CaptureStdout();
    QLX_Lock();
    gFailAll = true;
    for (uint32_t k = 1; k <= peers; k++) {
        gClientInfo[0].UCID[0] = k;
        gClientInfo[0].CmdIndex = k;
        __QLX_API_StoreLastCmdIndex(0);
        gDeviceInfo[0].DID.SerialNo = k;
        gDeviceInfo[0].RespIndex = k;
        __QLX_API_StoreLastRespIndex(0);
    }
    gFailAll = false;
    uint32_t ts = 0, idx = 0;
    const uint32_t ucid[2] = {peers, 0};
    EXPECT_EQ(__QLX_API_GetLastCmdIndex(ucid, &ts, &idx), 0);
    EXPECT_EQ(idx, peers);
    st_DID did = gDeviceInfo[0].DID;
    EXPECT_EQ(__QLX_API_GetLastRespIndex(&did, &ts, &idx), 0);
    EXPECT_EQ(idx, peers);
    QLX_Unlock();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gCalls.load(), 0);
    FreeAll();
}

} // namespace
