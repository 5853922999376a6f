/* A remembered-index node that cannot be allocated: the fixed message on
   standard output, nothing stored, the list unchanged. The program is
   linked with malloc wrapped (tests/delivery/CMakeLists.txt), so that one
   allocation of a node's size can be made to fail. */
#include "delivery/delivery_internal.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

static size_t gFailSize; /* 0: every allocation goes through */

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (gFailSize != 0 && size == gFailSize) return nullptr;
    return __real_malloc(size);
}

namespace {

std::string StoreWithFailingMalloc(size_t nodeSize, void (*store)(int32_t))
{
    testing::internal::CaptureStdout();
    QLX_Lock();
    gFailSize = nodeSize;
    store(0);
    gFailSize = 0;
    QLX_Unlock();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(LastIndexOutOfMemory, CmdNodeMessageAndNothingStored)
{
    gClientInfo[0].UCID[0] = 1;
    gClientInfo[0].CmdIndex = 4;
    QLX_Lock();
    __QLX_API_StoreLastCmdIndex(0);
    QLX_Unlock();
    gClientInfo[0].UCID[0] = 2;
    std::string out = StoreWithFailingMalloc(sizeof(st_LastCmdIndexList), __QLX_API_StoreLastCmdIndex);
    EXPECT_EQ(out, "Fatal Error: malloc for st_LastCmdIndexList failed!!\n");
    ASSERT_NE(gLastCmdInexListHead, nullptr);
    EXPECT_EQ(gLastCmdInexListHead->UCID[0], 1u);
    EXPECT_EQ(gLastCmdInexListHead->next, nullptr);
    /* An update in place needs no allocation. */
    gClientInfo[0].UCID[0] = 1;
    gClientInfo[0].CmdIndex = 5;
    EXPECT_EQ(StoreWithFailingMalloc(sizeof(st_LastCmdIndexList), __QLX_API_StoreLastCmdIndex), "");
    EXPECT_EQ(gLastCmdInexListHead->Index, 5u);
    FreeAll();
}

TEST(LastIndexOutOfMemory, RespNodeMessageAndNothingStored)
{
    gDeviceInfo[0].DID.SerialNo = 9;
    std::string out = StoreWithFailingMalloc(sizeof(st_LastRespIndexList), __QLX_API_StoreLastRespIndex);
    EXPECT_EQ(out, "Fatal Error: malloc for st_LastRespIndexList failed!!\n");
    EXPECT_EQ(gLastRespInexListHead, nullptr);
    FreeAll();
}

} // namespace
