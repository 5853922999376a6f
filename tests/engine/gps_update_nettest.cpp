/* The GPS list update: requests to the three configured servers, the answer
   wait, the daily refresh and a refused device. */
#include "aps_sm_fixture.h"

class GPSUpdate : public SmNetTest {};

static void ExpectOneRequestEach(SmNetTest *t, TestPeer *cs)
{
    std::vector<uint8_t> want = ExpectedRequest(0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(kCsAddr[i]);
        std::vector<PeerMsg> got = t->Got(cs[i], MSG_GPSLIST);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].len, 48);
        EXPECT_EQ(0, memcmp(got[0].payload, want.data(), 48));
    }
}

TEST_F(GPSUpdate, FirstStepAsksAllThreeServersAndWaits)
{
    gState_GPSUpdate = 0;
    gFlagResetSocket = 1;
    SetGPSList(4);
    StepAt(RunSM_GPS_Update, 1000);
    EXPECT_EQ(gState_GPSUpdate, 2);
    EXPECT_EQ(gTime_SM_GPSUpdate, 1000u);
    EXPECT_EQ(gFlagResetSocket, 0);
    EXPECT_EQ(gGPSList_Number, 0u);
    static const uint8_t zero[sizeof(gpGPSList)] = {0};
    EXPECT_EQ(0, memcmp(gpGPSList, zero, sizeof(gpGPSList)));
    ExpectOneRequestEach(this, cs);
    /* Each server is asked on port 32700 and sees the library's socket. */
    std::vector<PeerMsg> all = cs[0].Captured();
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all[0].fromPort, 0);
}

TEST_F(GPSUpdate, AnswerWaitRunsOutAfterFiveSecondsAndAsksAgainNextTick)
{
    gState_GPSUpdate = 0;
    StepAt(RunSM_GPS_Update, 1000);
    ClearAll();

    StepAt(RunSM_GPS_Update, 1005); /* stamp + 5: not yet */
    EXPECT_EQ(gState_GPSUpdate, 2);
    EXPECT_EQ(gTime_SM_GPSUpdate, 1000u);
    EXPECT_EQ(gFlagResetSocket, 0);

    StepAt(RunSM_GPS_Update, 1006); /* stamp + 6: runs out, nothing sent yet */
    EXPECT_EQ(gState_GPSUpdate, 1);
    EXPECT_EQ(gTime_SM_GPSUpdate, 1006u);
    EXPECT_EQ(gFlagResetSocket, 1);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Got(cs[i], MSG_GPSLIST).empty()) << i;

    SetGPSList(2);
    StepAt(RunSM_GPS_Update, 1007);
    EXPECT_EQ(gState_GPSUpdate, 2);
    EXPECT_EQ(gTime_SM_GPSUpdate, 1007u);
    EXPECT_EQ(gFlagResetSocket, 0);
    EXPECT_EQ(gGPSList_Number, 0u);
    ExpectOneRequestEach(this, cs);
}

TEST_F(GPSUpdate, HeldListIsRefreshedAfterOneDayAndRequestedOneTickLater)
{
    const uint32_t stored = 5000;
    gState_GPSUpdate = 3;
    gTime_SM_GPSUpdate = stored;
    SetGPSList(3);
    gpAPSList[0] = RelayEntry(0);
    gAPSList_Number = 1;

    StepAt(RunSM_GPS_Update, stored + 86399);
    EXPECT_EQ(gState_GPSUpdate, 3);
    EXPECT_EQ(gTime_SM_GPSUpdate, stored);

    StepAt(RunSM_GPS_Update, stored + 86400);
    EXPECT_EQ(gState_GPSUpdate, 1);
    EXPECT_EQ(gTime_SM_GPSUpdate, stored + 86400);
    EXPECT_EQ(gGPSList_Number, 3u) << "the list is cleared only by the request step";
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Got(cs[i], MSG_GPSLIST).empty()) << i;

    StepAt(RunSM_GPS_Update, stored + 86401);
    EXPECT_EQ(gState_GPSUpdate, 2);
    EXPECT_EQ(gGPSList_Number, 0u);
    EXPECT_EQ(gpGPSList[0].ServerID, 0u);
    ExpectOneRequestEach(this, cs);
    EXPECT_EQ(gpAPSList[0].ServerID, 1001u) << "the APS set is not touched by a refresh";
    EXPECT_EQ(gAPSList_Number, 1u);
}

TEST_F(GPSUpdate, RefusedDeviceCyclesButNeverSends)
{
    gGPSListResult = 7;
    gState_GPSUpdate = 0;
    uint32_t t = 100;
    StepAt(RunSM_GPS_Update, t);
    EXPECT_EQ(gState_GPSUpdate, 2);
    for (int cycle = 0; cycle < 3; cycle++) {
        SCOPED_TRACE(cycle);
        t += 6;
        StepAt(RunSM_GPS_Update, t);
        EXPECT_EQ(gState_GPSUpdate, 1);
        EXPECT_EQ(gFlagResetSocket, 1);
        t += 1;
        StepAt(RunSM_GPS_Update, t);
        EXPECT_EQ(gState_GPSUpdate, 2);
        EXPECT_EQ(gFlagResetSocket, 0);
    }
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Got(cs[i], MSG_GPSLIST).empty()) << i;
}

TEST_F(GPSUpdate, UnknownStatesDoNothing)
{
    const uint8_t states[] = {4, 9, 255};
    for (uint8_t s : states) {
        SCOPED_TRACE((int)s);
        gState_GPSUpdate = s;
        gTime_SM_GPSUpdate = 10;
        gFlagResetSocket = 1;
        SetGPSList(2);
        StepAt(RunSM_GPS_Update, 200000);
        EXPECT_EQ(gState_GPSUpdate, s);
        EXPECT_EQ(gTime_SM_GPSUpdate, 10u);
        EXPECT_EQ(gFlagResetSocket, 1);
        EXPECT_EQ(gGPSList_Number, 2u);
    }
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Got(cs[i], MSG_GPSLIST).empty()) << i;
}

/* The request step asks every slot in order; a list that arrives in between
   (the reply handler's move to 3) is not undone by later ticks. */
TEST_F(GPSUpdate, ArrivedListIsHeldUntilItsLifetimeEnds)
{
    gState_GPSUpdate = 0;
    StepAt(RunSM_GPS_Update, 300);
    /* What the GPSList_Ack handler does with a list of two. */
    QLX_Lock();
    SetGPSList(2);
    gState_GPSUpdate = 3;
    gTime_SM_GPSUpdate = 302;
    QLX_Unlock();
    ClearAll();
    const uint32_t ticks[] = {303, 308, 309, 1000, 302 + 86399};
    for (uint32_t t : ticks) {
        SCOPED_TRACE(t);
        StepAt(RunSM_GPS_Update, t);
        EXPECT_EQ(gState_GPSUpdate, 3);
        EXPECT_EQ(gGPSList_Number, 2u);
    }
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Got(cs[i], MSG_GPSLIST).empty()) << i;
}

/* An empty configured slot is asked all the same. A datagram to the empty
   address reaches the host itself, so the first server, which listens on
   127.0.0.1:32700, receives the empty slot's request besides its own. */
TEST_F(GPSUpdate, EmptySlotIsAskedToo)
{
    memset(&_QLX_gIP_CS[1], 0, sizeof(st_IPa));
    gState_GPSUpdate = 1;
    StepAt(RunSM_GPS_Update, 400);
    EXPECT_EQ(gState_GPSUpdate, 2);
    EXPECT_EQ(Got(cs[0], MSG_GPSLIST).size(), 2u);
    EXPECT_TRUE(Got(cs[1], MSG_GPSLIST).empty());
    EXPECT_EQ(Got(cs[2], MSG_GPSLIST).size(), 1u);
}
