/* The APS keep-alive: pause, cycle start, re-sends to silent entries and the
   verdict. Answers are written into the globals as the Aliv_Ack handler
   would write them. */
#include "aps_sm_fixture.h"

// Runs RunSM_APS_Alive with a clock value chosen per step and checks the states, stamps and
// packets that come out. A case sets the globals, steps the machine, plants answers and steps
// again; answers must follow the step that starts a cycle, because that step zeroes the flags and
// the count. In the keep-alive state 0 is over, 1 starts a cycle, 2 waits for answers and 3
// pauses. A verdict with a silent entry also writes to the selection: it sets that back to state 1
// and marks entries in gpAPSList. The last case uses TickAt to see both machines act within one
// tick.
class APSAlive : public SmNetTest {
public:
    /* A chosen set of the first n relays, the selection watching it. */
    void SetOfFirst(int n)
    {
        // Fills three entries whatever n is, so a keep-alive sent past the set would reach a real
        // relay and be counted.
        for (int i = 0; i < 3; i++) gpAPSList[i] = RelayEntry(i);
        gAPSList_Number = n;
        gState_APSSelect = 4;
        // The early stamp serves as a mark: a case that still finds 1 knows the selection was left
        // alone.
        gTime_SM_APSSelect = 1;
    }
    /* What the Aliv_Ack handler does for entry j during a cycle. */
    void Answer(int j)
    {
        QLX_Lock();
        // The flag guards the count, so a second answer from the same entry adds nothing and the
        // count stays the number of different entries that answered.
        if (gFlagConfirmed_APSAlive[j] == 0) {
            gFlagConfirmed_APSAlive[j] = 1;
            gAPS_AliveAckCounter++;
        }
        QLX_Unlock();
    }
    int KeepAlives(int r)
    {
        int n = 0;
        // Probes of the selection have the same message type, and only the byte at REQ_PROBE tells
        // them apart. Got does not use up messages, so counts grow until ClearAll.
        for (const PeerMsg &m : Got(relay[r], MSG_ALIVE)) n += m.len == 48 && m.payload[REQ_PROBE] == 0;
        return n;
    }
    std::vector<int> AllKeepAlives()
    {
        std::vector<int> v;
        for (int r = 0; r < 3; r++) v.push_back(KeepAlives(r));
        return v;
    }
};

TEST_F(APSAlive, OverWaitsForASetAndThenPauses)
{
    SetOfFirst(3);
    const uint8_t noSet[] = {0, 1, 2};
    for (uint8_t s : noSet) {
        SCOPED_TRACE((int)s);
        gState_APSSelect = s;
        gState_APSAlive = 0;
        gTime_SM_APSAlive = 9;
        StepAt(RunSM_APS_Alive, 100);
        EXPECT_EQ(gState_APSAlive, 0);
        EXPECT_EQ(gTime_SM_APSAlive, 9u);
    }
    // State 3 counts as having a set too: the choice is made and only its report is still due.
    const uint8_t withSet[] = {3, 4};
    for (uint8_t s : withSet) {
        SCOPED_TRACE((int)s);
        gState_APSSelect = s;
        gState_APSAlive = 0;
        StepAt(RunSM_APS_Alive, 100);
        EXPECT_EQ(gState_APSAlive, 3);
        EXPECT_EQ(gTime_SM_APSAlive, 100u);
    }
    EXPECT_EQ(AllKeepAlives(), std::vector<int>({0, 0, 0}));
}

TEST_F(APSAlive, PauseOfThirtyFiveSecondsThenTheCycleStartsInTheSameStep)
{
    SetOfFirst(2);
    gState_APSAlive = 3;
    gTime_SM_APSAlive = 500;
    // Set beforehand so that the cycle start has something to clear; at 535 the pause is exactly
    // 35 s old and does not end yet.
    gFlagResetSocket = 1;
    StepAt(RunSM_APS_Alive, 535);
    EXPECT_EQ(gState_APSAlive, 3);
    EXPECT_EQ(AllKeepAlives(), std::vector<int>({0, 0, 0}));

    // Leftovers of a full earlier cycle. If the start kept them, three old answers would pass for
    // answers to the new keep-alive.
    memset(gFlagConfirmed_APSAlive, 1, 3);
    gAPS_AliveAckCounter = 3;
    gState_APSAliveCounter = 3;
    StepAt(RunSM_APS_Alive, 536);
    EXPECT_EQ(gState_APSAlive, 2);
    EXPECT_EQ(gTime_SM_APSAlive, 536u);
    EXPECT_EQ(gFlagResetSocket, 0);
    EXPECT_EQ(gState_APSAliveCounter, 0);
    EXPECT_EQ(gAPS_AliveAckCounter, 0u);
    const uint8_t zero[3] = {0, 0, 0};
    EXPECT_EQ(0, memcmp(gFlagConfirmed_APSAlive, zero, 3));

    std::vector<uint8_t> want = ExpectedRequest(0);
    for (int r = 0; r < 2; r++) {
        std::vector<PeerMsg> got = Got(relay[r], MSG_ALIVE);
        ASSERT_EQ(got.size(), 1u) << r;
        ASSERT_EQ(got[0].len, 48);
        EXPECT_EQ(0, memcmp(got[0].payload, want.data(), 48)) << r;
    }
    EXPECT_TRUE(Got(relay[2], MSG_ALIVE).empty()) << "only the entries of the set";
}

TEST_F(APSAlive, SilentEntryGetsThreeResendsThenIsMarkedDead)
{
    SetOfFirst(3);
    gState_APSAlive = 1;
    StepAt(RunSM_APS_Alive, 1000);
    ASSERT_EQ(gState_APSAlive, 2);
    Answer(0);
    Answer(2);
    // Drops the first keep-alives of the cycle, so the rows below count re-sends alone.
    ClearAll();

    // One re-send falls due per elapsed second, up to three. The second step at 1001 sends nothing
    // because the counter is already 1, and at 1004 the limit of 3 holds although another second
    // has passed.
    struct Row {
        uint32_t t;
        uint8_t counter;
        int resent;
    } rows[] = {
        {1000, 0, 0}, {1001, 1, 1}, {1001, 1, 0}, {1002, 2, 1}, {1003, 3, 1}, {1004, 3, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.t);
        StepAt(RunSM_APS_Alive, row.t);
        EXPECT_EQ(gState_APSAlive, 2);
        EXPECT_EQ(gState_APSAliveCounter, row.counter);
        EXPECT_EQ(AllKeepAlives(), std::vector<int>({0, row.resent, 0}));
        ClearAll();
    }

    gFlagResetSocket = 0;
    StepAt(RunSM_APS_Alive, 1005);
    EXPECT_EQ(gState_APSAlive, 0);
    EXPECT_EQ(gTime_SM_APSAlive, 1005u);
    EXPECT_EQ(gState_APSSelect, 1);
    EXPECT_EQ(gTime_SM_APSSelect, 1005u);
    EXPECT_EQ(gFlagResetSocket, 0) << "two servers answered: the socket is fine";
    EXPECT_EQ(gpAPSList[0].ServerID, 1001u);
    EXPECT_EQ(gpAPSList[1].ServerID, kNoId);
    EXPECT_EQ(gpAPSList[2].ServerID, 1003u);
    EXPECT_EQ(AllKeepAlives(), std::vector<int>({0, 0, 0}));

    /* The new probe keeps the two that answered, in their order. */
    gState_GPSUpdate = 3;
    SetGPSList(5);
    // The verdict left the selection in state 1, so this step starts the probe. Entry 1 is skipped
    // and entry 2 moves up into its place.
    StepAt(RunSM_APS_Select, 1006);
    ASSERT_EQ(gGPSListR_Number, 2u);
    EXPECT_EQ(gpGPSListR[0].ServerID, 1001u);
    EXPECT_EQ(gpGPSListR[1].ServerID, 1003u);
}

TEST_F(APSAlive, AllAnsweredGivesTheVerdictAtTheNextTickAndANewCycleLater)
{
    SetOfFirst(3);
    gState_APSAlive = 1;
    StepAt(RunSM_APS_Alive, 2000);
    Answer(1);
    Answer(0);
    Answer(2);
    // One second has passed, which would bring a re-send to a silent entry; with three answers for
    // three entries the cycle ends instead, well before the wait runs out.
    StepAt(RunSM_APS_Alive, 2001);
    EXPECT_EQ(gState_APSAlive, 0);
    EXPECT_EQ(gTime_SM_APSAlive, 2001u);
    EXPECT_EQ(gState_APSSelect, 4);
    EXPECT_EQ(gTime_SM_APSSelect, 1u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(gpAPSList[i].ServerID, 1001u + i);

    ClearAll();
    uint32_t started = 0;
    // The upper bound ends the loop if no cycle starts; started then stays 0 and the check fails.
    for (uint32_t t = 2002; t <= 2100 && started == 0; t++) {
        StepAt(RunSM_APS_Alive, t);
        if (gState_APSAlive == 2) started = t;
    }
    /* Over to pause at 2002, the pause runs out at 2002 + 36. */
    EXPECT_EQ(started, 2038u);
    EXPECT_EQ(AllKeepAlives(), std::vector<int>({1, 1, 1}));
}

TEST_F(APSAlive, VerdictWithoutAnyAnswerAsksForANewSocketAndMarksAllThree)
{
    struct Row {
        const char *name;
        int n;
    } rows[] = {{"set of two", 2}, {"empty set", 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetOfFirst(row.n);
        gState_APSAlive = 1;
        StepAt(RunSM_APS_Alive, 3000);
        gFlagResetSocket = 0;
        // An empty set has as many answers as entries, none, so its verdict comes in the next step
        // at the same second. The set of two must wait until 3005.
        StepAt(RunSM_APS_Alive, row.n == 0 ? 3000 : 3005);
        EXPECT_EQ(gState_APSAlive, 0);
        EXPECT_EQ(gState_APSSelect, 1);
        EXPECT_EQ(gFlagResetSocket, 1);
        for (int i = 0; i < 3; i++) EXPECT_EQ(gpAPSList[i].ServerID, kNoId) << i;
    }
}

TEST_F(APSAlive, AnswerWaitEdgeIsFourSeconds)
{
    SetOfFirst(2);
    gState_APSAlive = 1;
    StepAt(RunSM_APS_Alive, 4000);
    Answer(0);
    // These steps also send the re-sends to entry 1, which do not prolong the wait: it is measured
    // from the start at 4000.
    for (uint32_t t = 4001; t <= 4004; t++) {
        StepAt(RunSM_APS_Alive, t);
        ASSERT_EQ(gState_APSAlive, 2) << t;
    }
    StepAt(RunSM_APS_Alive, 4005);
    EXPECT_EQ(gState_APSAlive, 0);
    EXPECT_EQ(gState_APSSelect, 1);
    EXPECT_EQ(gpAPSList[1].ServerID, kNoId);
    EXPECT_EQ(gpAPSList[2].ServerID, kNoId) << "an entry past the set has no answer either";
}

TEST_F(APSAlive, UnknownStatesDoNothing)
{
    SetOfFirst(3);
    const uint8_t states[] = {4, 100, 255};
    for (uint8_t s : states) {
        SCOPED_TRACE((int)s);
        gState_APSAlive = s;
        gTime_SM_APSAlive = 3;
        // The clock is far past the pause and the answer wait, so a state wrongly treated as
        // either would act here.
        StepAt(RunSM_APS_Alive, 90000);
        EXPECT_EQ(gState_APSAlive, s);
        EXPECT_EQ(gTime_SM_APSAlive, 3u);
        EXPECT_EQ(gState_APSSelect, 4);
    }
    EXPECT_EQ(AllKeepAlives(), std::vector<int>({0, 0, 0}));
}

/* Through the scheduler: a choice starts a cycle in its own tick, and a
   failed verdict stops the keep-alive until the next choice. */
TEST_F(APSAlive, FailedVerdictStopsTheKeepAliveUntilTheNextChoice)
{
    gState_GPSUpdate = 3;
    SetGPSList(3);
    gState_APSSelect = 0;
    TickAt(6000);
    QLX_Lock();
    // Written after the first tick, because the probe start empties this list.
    for (int r = 0; r < 3; r++) gpGPSListR[gGPSListR_Number++] = RelayEntry(r);
    QLX_Unlock();
    TickAt(6001);
    ASSERT_EQ(gState_APSSelect, 4);
    // The selection runs before the keep-alive in a tick, so the start it asks for is taken up at
    // once.
    ASSERT_EQ(gState_APSAlive, 2);
    Answer(0);
    Answer(1);
    // Relay 2 stays silent, and at 6006 the wait that began at 6001 is over. The selection has had
    // its turn by then, so its new probe goes out at 6007.
    for (uint32_t t = 6002; t <= 6006; t++) TickAt(t);
    EXPECT_EQ(gState_APSAlive, 0);
    EXPECT_EQ(gState_APSSelect, 1);
    ClearAll();
    TickAt(6007); /* new probe; no keep-alive while the selection probes */
    EXPECT_EQ(gState_APSSelect, 2);
    EXPECT_EQ(gState_APSAlive, 0);
    ASSERT_EQ(gGPSListR_Number, 2u);
    EXPECT_EQ(gpGPSListR[0].ServerID, 1001u);
    EXPECT_EQ(gpGPSListR[1].ServerID, 1002u);
    TickAt(6008); /* 2 of 3 listed: wait for the third or the probe wait */
    EXPECT_EQ(gState_APSSelect, 2);
    EXPECT_EQ(AllKeepAlives(), std::vector<int>({0, 0, 0}));
}
