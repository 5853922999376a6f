/* QLX_ZEPA_Recv and QLX_ZEPA_Recv_Break: argument codes, the one-command
   mailbox, break, time limit, a buffer too small, and a command stored
   just before a break or a refusal. The engine's side of the mailbox is
   played by the test (under the lock, as the Command handler writes it). */
#include "delivery/delivery_internal.h"
#include "peer.h"

#include <gtest/gtest.h>
#include <string.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

class Recv : public ::testing::Test {
protected:
    void SetUp() override
    {
        _QLX_gbFlag_Initialized = 1;
        strcpy(_QLX_gDIDString, "ABC-123456-DEF");
    }
    void TearDown() override { _QLX_gbFlag_Initialized = 0; }

    /* Waits (bounded) until a Recv is waiting; lock held on return. */
    static bool LockWhenWaiting()
    {
        for (int i = 0; i < 1000; i++) {
            QLX_Lock();
            if (gFlagRecv == 1) return true;
            QLX_WaitForEngine(5);
            QLX_Unlock();
        }
        return false;
    }
    /* Lock held. As the Command handler stores a command: from a new client
       (an entry allocated for it), or from the known client of entry
       `known`; and as the engine does after each datagram, the waiters are
       woken. */
    static int32_t StoreCommand(const uint8_t *data, uint16_t n, int32_t known = -1)
    {
        int32_t k = known >= 0 ? known : AllocateClientInfo();
        memcpy(gRecvCmdBuf, data, n);
        gRecvCmdSize = n;
        gClientInfoIndex = k;
        gRecvCmdNewClient = known >= 0 ? 0 : 1;
        gFlagRecv = 2;
        QLX_SignalWaiters();
        return k;
    }
    /* Polls (bounded: about ten seconds) until done is set. */
    static bool Returns(const std::atomic<bool> &done)
    {
        for (int i = 0; i < 10000 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done.load();
    }
};

TEST(RecvUninitialised, BothRefused)
{
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 10, 0), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_Recv_Break(), QLX_ERR_NOT_INITIALIZED);
}

TEST_F(Recv, ArgumentCodesInTheirOrder)
{
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    struct Row {
        const char *name;
        void *buf;
        uint16_t *size;
        uint32_t option;
        const char *did;
        int32_t code;
    } rows[] = {
        {"null buffer", nullptr, &size, 0, "ABC-123456-DEF", QLX_ERR_INVALID_DATA},
        {"null size", buf, nullptr, 0, "ABC-123456-DEF", QLX_ERR_INVALID_DATA},
        {"null beats option", nullptr, &size, 2, "", QLX_ERR_INVALID_DATA},
        {"option 2", buf, &size, 2, "ABC-123456-DEF", QLX_ERR_INVALID_PARAMETER},
        {"option beats client-only", buf, &size, 7, "", QLX_ERR_INVALID_PARAMETER},
        {"client-only library", buf, &size, 0, "", QLX_ERR_INVALID_DID},
        {"client-only, option 1", buf, &size, 1, "", QLX_ERR_INVALID_DID},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        strcpy(_QLX_gDIDString, r.did);
        EXPECT_EQ(QLX_ZEPA_Recv(r.buf, r.size, 10, r.option), r.code);
        EXPECT_EQ(gFlagRecv, 0);
        EXPECT_EQ(gLastClientInfoIndex, 0);
    }
}

TEST_F(Recv, NoFreeClientEntry)
{
    QLX_Lock();
    for (int i = 0; i < CH; i++) AllocateClientInfo();
    QLX_Unlock();
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 10, 0), QLX_ERR_CLIENT_TABLE);
    EXPECT_EQ(gFlagRecv, 0);
}

TEST_F(Recv, FreeEntryTestMovesTheAllocationStart)
{
    QLX_Lock();
    ASSERT_EQ(AllocateClientInfo(), 0);
    gClientInfo[1].CmdIndex = 5; /* left over in a free entry */
    QLX_Unlock();
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 10, 0), QLX_ERR_TIMEOUT);
    EXPECT_EQ(gLastClientInfoIndex, 2);
    EXPECT_EQ(gClientInfo[1].bInUse, 0);
    EXPECT_EQ(gClientInfo[1].CmdIndex, 0u);
    EXPECT_EQ(size, sizeof(buf));
}

TEST_F(Recv, SecondRecvIsBusy)
{
    gFlagRecv = 1;
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 10, 0), QLX_ERR_RECV_BUSY);
    EXPECT_EQ(gFlagRecv, 1);
    gFlagRecv = 2;
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 10, 0), QLX_ERR_RECV_BUSY);
}

TEST_F(Recv, TimeLimitEndsTheWait)
{
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    gRecvCmdSize = 9;
    gFlagRecvBreak = 1; /* left from an earlier call: cleared at the start */
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 30, 1), QLX_ERR_TIMEOUT);
    EXPECT_EQ(gFlagRecv, 0);
    EXPECT_EQ(gRecvCmdSize, 0);
    EXPECT_EQ(gRecvOption, 1);
    EXPECT_EQ(size, sizeof(buf));
}

TEST_F(Recv, SecondClockBoundsTheWait)
{
    /* A limit of 100 s ends once the second clock has moved on 101 s. */
    _QLX_GetTimeCount();
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    int32_t result = 1;
    std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 100000, 0); });
    ASSERT_TRUE(LockWhenWaiting());
    QLX_TestAdvanceSeconds(101);
    QLX_SignalWaiters(); /* as the engine's tick does, at least once a second */
    QLX_Unlock();
    recv.join();
    EXPECT_EQ(result, QLX_ERR_TIMEOUT);
}

TEST_F(Recv, BreakEndsAWaitWithoutLimit)
{
    EXPECT_EQ(QLX_ZEPA_Recv_Break(), QLX_ERR_NO_RECV_PENDING);
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    int32_t result = 1;
    std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 0, 0); });
    ASSERT_TRUE(LockWhenWaiting());
    QLX_Unlock();
    EXPECT_EQ(QLX_ZEPA_Recv_Break(), QLX_OK);
    recv.join();
    EXPECT_EQ(result, QLX_ERR_USER_BREAK);
    EXPECT_EQ(gFlagRecv, 0);
    EXPECT_EQ(QLX_ZEPA_Recv_Break(), QLX_ERR_NO_RECV_PENDING);
}

/* A Recv without a time limit sleeps until it is woken: whatever ends its
   wait from an application thread wakes it, and it returns at once (here
   well within the ten seconds polled, against the minute it would sleep
   unwoken). No engine runs here, so nothing else wakes it. */
TEST_F(Recv, AWaitWithoutLimitEndsWhenWoken)
{
    struct Row {
        const char *name;
        int32_t (*end)(void);
    } rows[] = {
        {"Recv_Break", [] { return QLX_ZEPA_Recv_Break(); }},
        {"DeInitialize",
         [] {
             gState_ThreadEngine.store(ENGINE_ENDED); /* stands for an engine that has stopped */
             return QLX_ZEPA_DeInitialize();
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        _QLX_gbFlag_Initialized = 1;
        uint8_t buf[8];
        uint16_t size = sizeof(buf);
        int32_t result = 1;
        std::atomic<bool> done{false};
        std::thread recv([&] {
            result = QLX_ZEPA_Recv(buf, &size, 0, 0);
            done = true;
        });
        ASSERT_TRUE(LockWhenWaiting());
        QLX_Unlock();
        EXPECT_EQ(r.end(), QLX_OK);
        EXPECT_TRUE(Returns(done));
        if (!done.load()) {
            QLX_Lock();
            QLX_SignalWaiters(); /* the break flag is set: end it for the join */
            QLX_Unlock();
        }
        recv.join();
        EXPECT_EQ(result, QLX_ERR_USER_BREAK);
        EXPECT_EQ(gFlagRecv, 0);
    }
}

/* A Recv with a limit has nothing to do before the limit is due: it wakes
   for it once or twice (the second clock, then the end of the cycles), not
   once every cycle of 10 ms (about 100 times in its second). */
TEST_F(Recv, AWaitWithALimitWakesOnlyWhenItIsDue)
{
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    uint32_t before = QLX_WaitsEnded();
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 1000, 0), QLX_ERR_TIMEOUT);
    uint32_t wakes = QLX_WaitsEnded() - before;
    /* A few spare for wake-ups the system makes for no reason. */
    EXPECT_LE(wakes, 6u);
    EXPECT_GE(wakes, 1u);
    EXPECT_EQ(gFlagRecv, 0);
}

TEST_F(Recv, CommandHandedOver)
{
    uint8_t data[100];
    for (int i = 0; i < 100; i++) data[i] = (uint8_t)(i * 7 + 1);
    uint8_t buf[200];
    memset(buf, 0xEE, sizeof(buf));
    uint16_t size = sizeof(buf);
    int32_t result = -1000, k = -1;
    std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 0, 0); });
    ASSERT_TRUE(LockWhenWaiting());
    k = StoreCommand(data, sizeof(data));
    QLX_Unlock();
    recv.join();
    EXPECT_EQ(result, k);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(memcmp(buf, data, 100), 0);
    EXPECT_EQ(buf[100], 0xEE);
    EXPECT_EQ(gFlagRecv, 0);
    EXPECT_EQ(gClientInfo[k].bInUse, 1);
}

TEST_F(Recv, BufferTooSmall)
{
    uint8_t data[100];
    for (int i = 0; i < 100; i++) data[i] = (uint8_t)(255 - i);
    uint8_t buf[60];
    memset(buf, 0xEE, sizeof(buf));
    uint16_t size = 50;
    int32_t result = 1, k = -1;
    std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 0, 0); });
    ASSERT_TRUE(LockWhenWaiting());
    k = StoreCommand(data, sizeof(data));
    QLX_Unlock();
    recv.join();
    EXPECT_EQ(result, QLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 50);
    EXPECT_EQ(memcmp(buf, data, 50), 0);
    EXPECT_EQ(buf[50], 0xEE);
    EXPECT_EQ(gClientInfo[k].bInUse, 0);
    EXPECT_EQ(gFlagRecv, 0);
}

/* A known client's command too long for the buffer is lost, but its entry
   is a handle the application holds (a SendBack may run on it): it stays. */
TEST_F(Recv, BufferTooSmallKeepsAKnownClientsHandle)
{
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    QLX_Lock();
    int32_t known = AllocateClientInfo();
    gClientInfo[known].bSending = 1;
    QLX_Unlock();
    uint8_t buf[4];
    uint16_t size = sizeof buf;
    int32_t result = 1;
    std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 0, 0); });
    ASSERT_TRUE(LockWhenWaiting());
    StoreCommand(data, sizeof(data), known);
    QLX_Unlock();
    recv.join();
    EXPECT_EQ(result, QLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(gClientInfo[known].bInUse, 1);
    EXPECT_EQ(gClientInfo[known].bSending, 1);
    QLX_Lock();
    gClientInfo[known].bSending = 0;
    QLX_Unlock();
}

/* A command stored just before a break or the servers' refusal is handed
   over all the same: its client was already told that it was taken. */
TEST_F(Recv, CommandStoredBeforeABreakOrRefusalIsHandedOver)
{
    struct Row {
        const char *name;
        uint8_t brk, refusal;
        uint16_t capacity;
        int32_t expectTooSmall;
    } rows[] = {
        {"break", 1, 0, 64, 0},
        {"refusal", 0, 1, 64, 0},
        {"break, buffer too small", 1, 0, 2, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint8_t data[5] = {9, 8, 7, 6, 5};
        uint8_t buf[64] = {0};
        uint16_t size = r.capacity;
        int32_t result = -1000, k = -1;
        std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 0, 0); });
        ASSERT_TRUE(LockWhenWaiting());
        k = StoreCommand(data, sizeof(data));
        gFlagRecvBreak = r.brk;
        gGPSListResult = r.refusal;
        QLX_Unlock();
        recv.join();
        if (r.expectTooSmall) {
            EXPECT_EQ(result, QLX_ERR_BUFFER_TOO_SMALL);
            EXPECT_EQ(size, r.capacity);
            EXPECT_EQ(gClientInfo[k].bInUse, 0);
        } else {
            EXPECT_EQ(result, k);
            EXPECT_EQ(size, 5);
            EXPECT_EQ(gClientInfo[k].bInUse, 1);
        }
        EXPECT_EQ(memcmp(buf, data, r.expectTooSmall ? r.capacity : 5), 0);
        EXPECT_EQ(gFlagRecv, 0);
        gGPSListResult = 0;
    }
}

TEST_F(Recv, ServersRefusedTheDID)
{
    gGPSListResult = 1;
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 0, 0), QLX_ERR_INVALID_DID);
    EXPECT_EQ(gFlagRecv, 0);
    /* And for every later call: the refusal is never cleared. */
    EXPECT_EQ(QLX_ZEPA_Recv(buf, &size, 5000, 1), QLX_ERR_INVALID_DID);
}

TEST_F(Recv, RefusalDuringTheWait)
{
    uint8_t buf[8];
    uint16_t size = sizeof(buf);
    int32_t result = 1;
    std::thread recv([&] { result = QLX_ZEPA_Recv(buf, &size, 0, 0); });
    ASSERT_TRUE(LockWhenWaiting());
    gGPSListResult = 2; /* as the handler of the servers' refusal sets it */
    QLX_SignalWaiters();
    QLX_Unlock();
    recv.join();
    EXPECT_EQ(result, QLX_ERR_INVALID_DID);
    EXPECT_EQ(gFlagRecv, 0);
}

} // namespace
