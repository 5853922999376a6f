/* The engine thread's start and stop handshake and the scheduler tick.
   No socket is opened: the main socket is -1, so every send goes nowhere and
   a receive pass only pauses. */
#include "delivery/delivery_internal.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

int TaskCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

/* An ended thread leaves the task list a moment after it was joined: the
   count once it is no more than expected (or after ten seconds). Fewer is
   no leak: under qemu-user a thread joined just before the first count
   may still have been listed then. */
int SettledTaskCount(int expected)
{
    int n = TaskCount();
    for (int i = 0; i < 1000 && n > expected; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = TaskCount();
    }
    return n;
}

bool WaitForState(uint8_t state)
{
    for (int i = 0; i < 500; i++) {
        if (gState_ThreadEngine.load() == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

uint32_t Now()
{
    return _QLX_GetTimeCount();
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _QLX_gSkt = -1;
        _QLX_gSkt_LanSearch = -1;
        memset(_QLX_gDIDString, 0, sizeof _QLX_gDIDString);
        (void)Now();
    }
    void BeDevice() { strcpy(_QLX_gDIDString, "ABC-123456-DEF"); }
};

/* RunQLX_SM returns what the platform's unlock gave: 0 from
   pthread_mutex_unlock, 1 (TRUE) from Windows' ReleaseMutex. */
#ifdef _WIN32
const int kTickResult = 1;
#else
const int kTickResult = 0;
#endif

TEST_F(ThreadTest, TickInClientModeOnlyReadsTheClock)
{
    gState_GPSUpdate = 0;
    gState_APSSelect = 0;
    gState_APSAlive = 0;
    g__QLX_TimeSec_0 -= 1000;
    const uint32_t before = Now();
    EXPECT_EQ(RunQLX_SM(), kTickResult);
    EXPECT_GE(gTime_now, before);
    EXPECT_GE(gTime_now, 1000u);
    EXPECT_EQ(gState_GPSUpdate, 0);
    EXPECT_EQ(gState_APSSelect, 0);
    EXPECT_EQ(gState_APSAlive, 0);
}

TEST_F(ThreadTest, FirstDeviceTickRunsTheGPSUpdateFromItsStart)
{
    BeDevice();
    gState_GPSUpdate = 0;
    EXPECT_EQ(RunQLX_SM(), kTickResult);
    EXPECT_EQ(gState_GPSUpdate, 2) << "requests sent, waiting for the list";
}

/* A GPS list of one server whose probe answer is in: the selection chooses
   it, and the keep-alive starts its cycle with it in the same tick. */
void PrepareChoice(void)
{
    const uint32_t now = Now();
    st_ServerEntry relay{};
    relay.Addr.b[12] = 10;
    relay.Addr.b[13] = 77;
    relay.Addr.b[15] = 9;
    relay.ServerID = 5;
    relay.Port = 32709;
    gState_GPSUpdate = 3;
    gTime_SM_GPSUpdate = now;
    gGPSList_MaxNo = QLX_GPSLIST_MAX;
    gpGPSList[0] = relay;
    gGPSList_Number = 1;
    gState_APSSelect = 2;
    gTime_SM_APSSelect = now;
    gpGPSListR[0] = relay;
    gGPSListR_Number = 1;
    gState_APSAlive = 0;
}

TEST_F(ThreadTest, EachMachineSeesTheStateTheOneBeforeReachedInTheSameTick)
{
    BeDevice();
    PrepareChoice();
    RunQLX_SM();
    EXPECT_EQ(gState_APSSelect, 4);
    EXPECT_EQ(gpAPSList[0].ServerID, 5u);
    EXPECT_EQ(gState_APSAlive, 2) << "the keep-alive ran after the choice, in the same tick";
}

/* The tick itself decides which machine runs: the selection only while a GPS
   list is held, the keep-alive only while the selection has a set, even
   while the GPS list is being fetched again. Every stamp is the current
   time, so no timer of any machine runs out in this tick. */
TEST_F(ThreadTest, TickRunsEachMachineOnlyInTheStateItNeeds)
{
    struct Row {
        const char *name;
        uint8_t gps, select, alive;
        uint8_t wantSelect, wantAlive;
    } rows[] = {
        {"no list: the probe that is due waits", 2, 1, 1, 1, 1},
        {"list held, probe answers awaited: no keep-alive", 3, 2, 1, 2, 1},
        {"list being fetched again, report due: keep-alive goes on", 2, 3, 1, 3, 2},
        {"list being fetched again, set watched: keep-alive goes on", 2, 4, 1, 4, 2},
    };
    BeDevice();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t now = Now();
        gState_GPSUpdate = row.gps;
        gTime_SM_GPSUpdate = now;
        gGPSList_MaxNo = QLX_GPSLIST_MAX;
        gGPSList_Number = 2;
        gGPSListR_Number = 0;
        gState_APSSelect = row.select;
        gTime_SM_APSSelect = now;
        gState_APSUpdateTime = now;
        gState_APSAlive = row.alive;
        gTime_SM_APSAlive = now;
        RunQLX_SM();
        EXPECT_EQ(gState_GPSUpdate, row.gps);
        EXPECT_EQ(gState_APSSelect, row.wantSelect);
        EXPECT_EQ(gState_APSAlive, row.wantAlive);
    }
}

TEST_F(ThreadTest, ClientTickRunsNoMachineWhateverTheirState)
{
    PrepareChoice();
    RunQLX_SM();
    EXPECT_EQ(gState_GPSUpdate, 3);
    EXPECT_EQ(gState_APSSelect, 2);
    EXPECT_EQ(gState_APSAlive, 0);
    EXPECT_EQ(gAPSList_Number, 0u);
}

TEST_F(ThreadTest, EngineNotWantedEndsAtOnceWithoutTouchingAnything)
{
    const uint8_t states[] = {0, 2, 3, 4};
    for (uint8_t state : states) {
        SCOPED_TRACE((int)state);
        BeDevice();
        gState_ThreadEngine.store(state);
        gTime_now = 0xA5A5A5A5u;
        gTime_SM_APSSelect = 0x5A5A5A5Au;
        Thread_Engine();
        EXPECT_EQ(gState_ThreadEngine.load(), state);
        EXPECT_EQ(gTime_now, 0xA5A5A5A5u);
        EXPECT_EQ(gTime_SM_APSSelect, 0x5A5A5A5Au);
    }
}

TEST_F(ThreadTest, EngineStartsStampsTheMachinesAndStopsOnRequest)
{
    /* A sanitizer runtime may start a thread of its own with the first
       thread of the process; let that happen before counting. */
    std::thread([] {}).join();
    const int tasks = TaskCount();
    BeDevice();
    gState_GPSUpdate = 0;
    gState_APSSelect = 0;
    gTime_SM_APSSelect = 0xFFFFFFFFu;
    gTime_SM_APSAlive = 0xFFFFFFFFu;
    g__QLX_TimeSec_0 -= 50;
    const uint32_t before = Now();
    gState_ThreadEngine.store(1);
    ASSERT_EQ(QLX_ThreadStart(Thread_Engine), 0);
    ASSERT_TRUE(WaitForState(2));
    gState_ThreadEngine.store(3);
    ASSERT_TRUE(WaitForState(4));
    QLX_ThreadJoin();
    const uint32_t after = Now();
    /* The selection and the keep-alive did not run (no GPS list), so their
       stamps are still those of the start. */
    EXPECT_GE(gTime_SM_APSSelect, before);
    EXPECT_LE(gTime_SM_APSSelect, after);
    EXPECT_EQ(gTime_SM_APSAlive, gTime_SM_APSSelect);
    EXPECT_LE(SettledTaskCount(tasks), tasks) << "the engine thread is still listed";
}

TEST_F(ThreadTest, HostTicksRunBesideTheEngineThread)
{
    gState_ThreadEngine.store(1);
    ASSERT_EQ(QLX_ThreadStart(Thread_Engine), 0);
    ASSERT_TRUE(WaitForState(2));
    std::vector<int> results;
    std::thread host([&results] {
        for (int i = 0; i < 50; i++) results.push_back(RunQLX_SM());
    });
    host.join();
    gState_ThreadEngine.store(3);
    ASSERT_TRUE(WaitForState(4));
    QLX_ThreadJoin();
    EXPECT_EQ(results, std::vector<int>(50, kTickResult));
}

} // namespace
