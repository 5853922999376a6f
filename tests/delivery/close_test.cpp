/* QLX_ZEPA_CloseHandle: its codes, what it remembers and clears, and how it
   waits for a call running on the handle. No sockets: the entries have no
   path to send on. */
#include "delivery/delivery_internal.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

class CloseHandle : public ::testing::Test {
protected:
    void SetUp() override { _QLX_gbFlag_Initialized = 1; }
    void TearDown() override
    {
        _QLX_gbFlag_Initialized = 0;
        FreeAll();
    }
    static int32_t NewClient(uint32_t w0, uint32_t w1, uint32_t ts, uint32_t index)
    {
        QLX_Lock();
        int32_t k = AllocateClientInfo();
        gClientInfo[k].UCID[0] = w0;
        gClientInfo[k].UCID[1] = w1;
        gClientInfo[k].CmdTimeStamp = ts;
        gClientInfo[k].CmdIndex = index;
        QLX_Unlock();
        return k;
    }
    static int32_t NewDevice(uint32_t serial, uint32_t ts, uint32_t index)
    {
        QLX_Lock();
        int32_t k = AllocateDeviceInfo();
        memcpy(gDeviceInfo[k].DID.Prefix, "ABC", 3);
        memcpy(gDeviceInfo[k].DID.Suffix, "DEF", 3);
        gDeviceInfo[k].DID.SerialNo = serial;
        gDeviceInfo[k].RespTimeStamp = ts;
        gDeviceInfo[k].RespIndex = index;
        memset(gDeviceInfo[k].Key, 'k', 16);
        QLX_Unlock();
        return k;
    }
    template <class T> static bool AllZero(const T &entry)
    {
        static const T zero{};
        return memcmp(&entry, &zero, sizeof(T)) == 0;
    }
};

TEST(CloseHandleUninitialised, RefusedBeforeAnything)
{
    EXPECT_EQ(QLX_ZEPA_CloseHandle(0), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_CloseHandle(-1), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + DH), QLX_ERR_NOT_INITIALIZED);
}

TEST_F(CloseHandle, CodesOfHandlesThatCannotBeClosed)
{
    struct Row {
        const char *name;
        int32_t handle;
        int32_t code;
    } rows[] = {
        {"-1", -1, QLX_ERR_INVALID_HANDLE},
        {"most negative", INT32_MIN, QLX_ERR_INVALID_HANDLE},
        {"device base + DH", QLX_DEVICE_HANDLE_BASE + DH, QLX_ERR_DEVICE_TABLE},
        {"largest", INT32_MAX, QLX_ERR_DEVICE_TABLE},
        {"CH", CH, QLX_ERR_CLIENT_TABLE},
        {"99999999", QLX_DEVICE_HANDLE_BASE - 1, QLX_ERR_CLIENT_TABLE},
        {"client not in use", 5, QLX_ERR_INVALID_HANDLE},
        {"device not in use", QLX_DEVICE_HANDLE_BASE, QLX_ERR_INVALID_HANDLE},
        {"last device not in use", QLX_DEVICE_HANDLE_BASE + DH - 1, QLX_ERR_INVALID_HANDLE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(QLX_ZEPA_CloseHandle(r.handle), r.code);
    }
    EXPECT_EQ(gLastCmdInexListHead, nullptr);
    EXPECT_EQ(gLastRespInexListHead, nullptr);
}

TEST_F(CloseHandle, ClientHandleRemembersItsPairAndIsCleared)
{
    int32_t other = NewClient(9, 9, 1, 1);
    int32_t k = NewClient(0x11, 0x22, 1700000000u, 42);
    gClientInfo[k].LastCmdSize = 3;
    EXPECT_EQ(QLX_ZEPA_CloseHandle(k), QLX_OK);
    EXPECT_TRUE(AllZero(gClientInfo[k]));
    EXPECT_EQ(gClientInfo[other].bInUse, 1);
    QLX_Lock();
    const uint32_t ucid[2] = {0x11, 0x22};
    uint32_t ts = 0, idx = 0;
    EXPECT_EQ(__QLX_API_GetLastCmdIndex(ucid, &ts, &idx), 0);
    QLX_Unlock();
    EXPECT_EQ(ts, 1700000000u);
    EXPECT_EQ(idx, 42u);
    EXPECT_EQ(QLX_ZEPA_CloseHandle(k), QLX_ERR_INVALID_HANDLE);
}

TEST_F(CloseHandle, DeviceHandleRemembersItsPairAndIsCleared)
{
    NewDevice(1, 1, 1);
    int32_t k = NewDevice(77, 1600000000u, 8);
    ASSERT_EQ(k, 1);
    EXPECT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + k), QLX_OK);
    /* Cleared whole, the key too: the receive key table still points here. */
    EXPECT_TRUE(AllZero(gDeviceInfo[k]));
    EXPECT_EQ(gDeviceInfo[0].bInUse, 1);
    st_DID did{};
    memcpy(did.Prefix, "ABC", 3);
    memcpy(did.Suffix, "DEF", 3);
    did.SerialNo = 77;
    QLX_Lock();
    uint32_t ts = 0, idx = 0;
    EXPECT_EQ(__QLX_API_GetLastRespIndex(&did, &ts, &idx), 0);
    QLX_Unlock();
    EXPECT_EQ(ts, 1600000000u);
    EXPECT_EQ(idx, 8u);
    EXPECT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + k), QLX_ERR_INVALID_HANDLE);
}

TEST_F(CloseHandle, UncheckedVariantClosesAfterTheLibraryStopped)
{
    int32_t c = NewClient(3, 4, 5, 6);
    int32_t d = NewDevice(5, 6, 7);
    _QLX_gbFlag_Initialized = 0;
    EXPECT_EQ(QLX_ZEPA_CloseHandle(c), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_CloseHandleUnchecked(QLX_DEVICE_HANDLE_BASE + d), QLX_OK);
    EXPECT_EQ(QLX_CloseHandleUnchecked(c), QLX_OK);
    EXPECT_EQ(gClientInfo[c].bInUse, 0);
    EXPECT_EQ(gDeviceInfo[d].bInUse, 0);
    EXPECT_EQ(QLX_CloseHandleUnchecked(c), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_CloseHandleUnchecked(-1), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_CloseHandleUnchecked(CH), QLX_ERR_CLIENT_TABLE);
    EXPECT_EQ(QLX_CloseHandleUnchecked(QLX_DEVICE_HANDLE_BASE + DH), QLX_ERR_DEVICE_TABLE);
}

/* A stand-in for a call running on a device entry: it ends when it sees its
   break flag, as SendTo and RecvFrom do, wakes the waiters as they do when
   they end, and reports what it saw. */
void RunUntilBreak(int32_t k, uint8_t st_DeviceInfo::*busy, uint8_t st_DeviceInfo::*brk, int *sawBreak)
{
    for (int i = 0; i < 2000; i++) {
        QLX_Lock();
        if (gDeviceInfo[k].*brk) {
            *sawBreak = 1;
            gDeviceInfo[k].*busy = 0;
            QLX_SignalWaiters();
            QLX_Unlock();
            return;
        }
        QLX_WaitForEngine(5);
        QLX_Unlock();
    }
}

TEST_F(CloseHandle, DeviceCloseWaitsForTheRunningCall)
{
    struct Row {
        const char *name;
        uint8_t st_DeviceInfo::*busy;
        uint8_t st_DeviceInfo::*brk;
    } rows[] = {
        {"send", &st_DeviceInfo::bSending, &st_DeviceInfo::bSendBreak},
        {"receive", &st_DeviceInfo::RecvState, &st_DeviceInfo::bRecvBreak},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int32_t k = NewDevice(10, 1, 1);
        QLX_Lock();
        gDeviceInfo[k].*r.busy = 1;
        QLX_Unlock();
        int saw = 0;
        std::thread call(RunUntilBreak, k, r.busy, r.brk, &saw);
        EXPECT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + k), QLX_OK);
        call.join();
        EXPECT_EQ(saw, 1);
        EXPECT_EQ(gDeviceInfo[k].bInUse, 0);
    }
}

/* A stand-in for a send running on a device entry that, once broken, ends
   only when the test lets it, so that the test can act while the close
   waits. */
struct HeldSend {
    std::atomic<bool> release{false};
    std::atomic<bool> broken{false};
    void Run(int32_t k)
    {
        for (int i = 0; i < 2000 && !release.load(); i++) {
            QLX_Lock();
            if (gDeviceInfo[k].bSendBreak) broken = true;
            QLX_WaitForEngine(5);
            QLX_Unlock();
        }
        QLX_Lock();
        gDeviceInfo[k].bSending = 0;
        QLX_SignalWaiters();
        QLX_Unlock();
    }
};

TEST_F(CloseHandle, AHandleBeingClosedTakesNoNewCall)
{
    int32_t k = NewDevice(20, 1, 1);
    int32_t h = QLX_DEVICE_HANDLE_BASE + k;
    QLX_Lock();
    gDeviceInfo[k].bSending = 1;
    QLX_Unlock();
    HeldSend held;
    std::thread call([&] { held.Run(k); });
    int32_t closed = 1;
    std::thread closer([&] { closed = QLX_ZEPA_CloseHandle(h); });
    for (int i = 0; i < 2000 && !held.broken.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held.broken.load());
    /* A receive started now would clear the close's break flag and keep it
       waiting; a second close would free the entry a second time. */
    uint8_t buf[8];
    uint16_t size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 300), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(h), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_CloseHandle(h), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(closed, 1) << "the first close still waits for the send";
    /* The device's DID no longer names an open handle. */
    QLX_Lock();
    st_DID did = gDeviceInfo[k].DID;
    EXPECT_EQ(SearchDeviceInfoByDID(&did), -1);
    QLX_Unlock();
    held.release = true;
    call.join();
    closer.join();
    EXPECT_EQ(closed, QLX_OK);
    EXPECT_TRUE(AllZero(gDeviceInfo[k]));
}

TEST_F(CloseHandle, TwoClosesOfAClientHandleAtOnce)
{
    int32_t k = NewClient(0x01000001u, 7, 3, 4);
    QLX_Lock();
    gClientInfo[k].bSending = 1;
    QLX_Unlock();
    int32_t first = 1;
    std::thread closer([&] { first = QLX_ZEPA_CloseHandle(k); });
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; i++) {
        QLX_Lock();
        waiting = gClientInfo[k].bSendBreak == 1;
        QLX_Unlock();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting);
    /* The second close must not wait (on its own thread, so that a wrong
       one cannot hang the test). */
    std::atomic<int32_t> second{1};
    std::thread again([&] { second = QLX_ZEPA_CloseHandle(k); });
    for (int i = 0; i < 2000 && second.load() == 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(second.load(), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_SendBack_Break(k), QLX_ERR_INVALID_HANDLE);
    QLX_Lock();
    gClientInfo[k].bSending = 0; /* the send ends, and wakes the waiters */
    QLX_SignalWaiters();
    QLX_Unlock();
    again.join();
    closer.join();
    EXPECT_EQ(first, QLX_OK);
    EXPECT_TRUE(AllZero(gClientInfo[k]));
}

/* A known client's command waits in the mailbox when its handle is closed:
   Recv must not hand out the closed handle, and waits on for another. */
TEST_F(CloseHandle, ACommandWaitingForAClosedHandleIsDropped)
{
    memcpy(_QLX_gDIDString, "ABC-1-DEF", 10);
    int32_t k = NewClient(0x01000001u, 8, 3, 4);
    int32_t got = 1;
    uint8_t buf[16];
    uint16_t size = sizeof buf;
    std::thread recv([&] { got = QLX_ZEPA_Recv(buf, &size, 400, 0); });
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; i++) {
        QLX_Lock();
        waiting = gFlagRecv == 1;
        QLX_Unlock();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting);
    /* As the Command handler stores it, then the close, in one hold of the
       lock: Recv cannot look in between. */
    QLX_Lock();
    memcpy(gRecvCmdBuf, "abc", 3);
    gRecvCmdSize = 3;
    gClientInfoIndex = k;
    gFlagRecv = 2;
    EXPECT_EQ(QLX_CloseHandleLocked(k), QLX_OK);
    QLX_Unlock();
    recv.join();
    EXPECT_EQ(got, QLX_ERR_TIMEOUT);
    EXPECT_EQ(size, sizeof buf);
    memset(_QLX_gDIDString, 0, sizeof _QLX_gDIDString);
}

/* A close of a handle a call is running on breaks the call, and the call
   wakes the close as it ends: the close returns at once (well within the
   ten seconds polled here, against the minute it would sleep unwoken). The
   entries have no path, so each call would otherwise run for its limit. */
TEST_F(CloseHandle, EndsARunningCallWithUserBreakAndReturnsAtOnce)
{
    struct Row {
        const char *name;
        bool device;
    } rows[] = {
        {"SendBack on a client handle", false},
        {"RecvFrom on a device handle", true},
    };
    gTime_UTC = 1700000000u;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int32_t k = r.device ? NewDevice(30, 1, 1) : NewClient(0x01000001u, 2, 3, 4);
        int32_t handle = r.device ? QLX_DEVICE_HANDLE_BASE + k : k;
        int32_t result = 1;
        std::thread call([&] {
            static const uint8_t data[4] = {1, 2, 3, 4};
            uint8_t buf[8];
            uint16_t size = sizeof buf;
            result = r.device ? QLX_ZEPA_RecvFrom(handle, buf, &size, 60000)
                              : QLX_ZEPA_SendBack(handle, data, sizeof(data), 60000);
        });
        bool running = false;
        for (int i = 0; i < 500 && !running; i++) {
            QLX_Lock();
            running = r.device ? gDeviceInfo[k].RecvState != RECV_IDLE : gClientInfo[k].bSending == 1;
            if (!running) QLX_WaitForEngine(10);
            QLX_Unlock();
        }
        ASSERT_TRUE(running);
        std::atomic<int32_t> closed{1};
        std::thread closer([&] { closed = QLX_ZEPA_CloseHandle(handle); });
        for (int i = 0; i < 10000 && closed.load() == 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(closed.load(), QLX_OK);
        call.join();
        closer.join();
        EXPECT_EQ(result, QLX_ERR_USER_BREAK);
        if (r.device) {
            EXPECT_EQ(gDeviceInfo[k].bInUse, 0);
            EXPECT_EQ(gDeviceInfo[k].RecvState, RECV_IDLE);
        } else {
            EXPECT_EQ(gClientInfo[k].bInUse, 0);
            EXPECT_EQ(gClientInfo[k].bSending, 0);
        }
    }
}

} // namespace
