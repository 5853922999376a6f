/* The APS selection: probe, choice, report cycles, refill check and hourly
   refresh. Probe answers and report confirmations are written into the
   globals as the Aliv_Ack and APSUpdate_Ack handlers would write them. */
#include "aps_sm_fixture.h"

// Runs RunSM_APS_Select through its states with a chosen clock and checks the lists, counters,
// stamps and packets. State 0 is idle, 1 starts a probe, 2 waits for its answers, 3 reports the
// set to the configured servers and 4 watches it. One step may pass through several states, as
// from idle to a sent probe, or from the last needed answer to a sent report. Probe answers
// collect in gpGPSListR, and the choice copies up to three of them to gpAPSList. Cases that use
// StepAt keep the other machines still, while those with TickAt let GPS update, selection and
// keep-alive act on each other.
class APSSelect : public SmNetTest {
public:
    /* A device that holds a GPS list of n relays and probes it at time t. */
    void ProbeAt(int n, uint32_t t)
    {
        gState_GPSUpdate = 3;
        SetGPSList(n);
        gState_APSSelect = 0;
        StepAt(RunSM_APS_Select, t);
        // A failed ASSERT leaves only this helper, so the calling case goes on after it.
        ASSERT_EQ(gState_APSSelect, 2);
    }
    /* A probe answer from relay r, as the Aliv_Ack handler appends it. */
    void Answer(int r)
    {
        QLX_Lock();
        // Appends in order of the calls, and that order decides the order of the chosen set. Call
        // it after the step that starts the probe, since that step sets the count back to 0.
        gpGPSListR[gGPSListR_Number++] = RelayEntry(r);
        QLX_Unlock();
    }
    void ConfirmAll() { memset(gFlagConfirmed_APSUpdate, 1, 3); }
    /* A chosen set of the given relays, watched since t. */
    void WatchSet(std::vector<int> rs, int listSize, uint32_t t)
    {
        gState_GPSUpdate = 3;
        SetGPSList(listSize);
        // Entries past the given relays keep what they held; gAPSList_Number alone tells how many
        // belong to the set.
        for (size_t i = 0; i < rs.size(); i++) gpAPSList[i] = RelayEntry(rs[i]);
        gAPSList_Number = rs.size();
        gState_APSSelect = 4;
        gTime_SM_APSSelect = t;
        gState_APSUpdateTime = t;
        // A counter of 3 and full confirmations both rule out a report retry, so a case sees just
        // the refill check and the hourly refresh unless it changes one of them.
        gState_APSUpdateCounter = 3;
        ConfirmAll();
    }
    int AliveCount(int r, int probeByte)
    {
        int n = 0;
        // With probeByte 1 this counts probes, with 0 keep-alives; both are 48 bytes long and
        // share one message type.
        for (const PeerMsg &m : Got(relay[r], MSG_ALIVE)) n += m.len == 48 && m.payload[REQ_PROBE] == probeByte;
        return n;
    }
};

TEST_F(APSSelect, IdleWaitsForAGPSList)
{
    gState_GPSUpdate = 2;
    // The list is filled on purpose: what holds the selection back is the GPS update state, not an
    // empty list.
    SetGPSList(3);
    gState_APSSelect = 0;
    gTime_SM_APSSelect = 7;
    StepAt(RunSM_APS_Select, 500);
    EXPECT_EQ(gState_APSSelect, 0);
    EXPECT_EQ(gTime_SM_APSSelect, 7u);
    for (int r = 0; r < 3; r++) EXPECT_TRUE(Got(relay[r], MSG_ALIVE).empty()) << r;
}

TEST_F(APSSelect, ProbeGoesToEveryListedServerWithAnAddressInTheSameStep)
{
    gState_GPSUpdate = 3;
    SetGPSList(4);
    /* An entry without an address is skipped. Its port is relay 0's: a send
       to the empty address would reach relay 0 through loopback as well. */
    gpGPSList[2] = Entry("0.0.0.0", 1003, kRelayPort[0]);
    // Old answers that the probe start must wipe. The later checks look at the entries as well as
    // the count, as a reset of the count alone would leave them in place.
    for (int i = 0; i < 5; i++) gpGPSListR[i] = RelayEntry(4);
    gGPSListR_Number = 5;
    gFlagResetSocket = 1;
    gState_APSSelect = 0;

    StepAt(RunSM_APS_Select, 800);
    EXPECT_EQ(gState_APSSelect, 2);
    EXPECT_EQ(gTime_SM_APSSelect, 800u);
    EXPECT_EQ(gFlagResetSocket, 0);
    EXPECT_EQ(gGPSListR_Number, 0u);
    EXPECT_EQ(gpGPSListR[0].ServerID, 0u);
    EXPECT_EQ(gpGPSListR[4].Port, 0);

    std::vector<uint8_t> want = ExpectedRequest(1);
    // Relay 2 gets nothing because its entry was replaced, and relay 4 lies past the list of four.
    // Exactly one at relay 0 shows that nothing came in by loopback.
    const int expected[kRelays] = {1, 1, 0, 1, 0};
    for (int r = 0; r < kRelays; r++) {
        SCOPED_TRACE(r);
        std::vector<PeerMsg> got = Got(relay[r], MSG_ALIVE);
        ASSERT_EQ((int)got.size(), expected[r]);
        for (const PeerMsg &m : got) {
            ASSERT_EQ(m.len, 48);
            EXPECT_EQ(0, memcmp(m.payload, want.data(), 48));
        }
    }
}

TEST_F(APSSelect, ProbeKeepsTheMembersThatAnsweredTheLastKeepAlive)
{
    // A member is carried over only with an alive flag, a port and an id other than kNoId. Each
    // row but the first breaks one of these, and the members left close up without a gap.
    struct Row {
        const char *name;
        uint8_t alive[3];
        uint16_t port1;
        uint32_t id0;
        std::vector<uint32_t> kept;
    } rows[] = {
        {"all answered", {1, 1, 1}, kRelayPort[1], 1001, {1001, 1002, 1003}},
        {"first silent", {0, 1, 1}, kRelayPort[1], 1001, {1002, 1003}},
        {"second without port", {1, 1, 1}, 0, 1001, {1001, 1003}},
        {"first marked dead", {1, 1, 1}, kRelayPort[1], kNoId, {1002, 1003}},
        {"none answered", {0, 0, 0}, kRelayPort[1], 1001, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 3; i++) gpAPSList[i] = RelayEntry(i);
        gpAPSList[1].Port = row.port1;
        gpAPSList[0].ServerID = row.id0;
        memcpy(gFlagConfirmed_APSAlive, row.alive, 3);
        gState_APSSelect = 1;
        SetGPSList(5);
        StepAt(RunSM_APS_Select, 900);
        ASSERT_EQ(gGPSListR_Number, row.kept.size());
        for (size_t k = 0; k < row.kept.size(); k++) EXPECT_EQ(gpGPSListR[k].ServerID, row.kept[k]) << k;
        EXPECT_EQ(gState_APSSelect, 2);
    }
}

TEST_F(APSSelect, ProbeWaitOfFiveSecondsWithoutAnswers)
{
    ProbeAt(5, 1000);
    // Without this the first probe would be counted below, where zero has to mean that the failing
    // step sent no new one.
    ClearAll();
    gAPSSelectFailureCounter = 0;

    // The wait has to exceed 5 s: 1005 is exactly 5 s after the probe and still waits, 1006 is 6 s
    // after it and fails.
    StepAt(RunSM_APS_Select, 1005);
    EXPECT_EQ(gState_APSSelect, 2);
    EXPECT_EQ(gAPSSelectFailureCounter, 0);
    EXPECT_EQ(gFlagResetSocket, 0);

    StepAt(RunSM_APS_Select, 1006);
    EXPECT_EQ(gState_APSSelect, 1);
    EXPECT_EQ(gTime_SM_APSSelect, 1006u);
    EXPECT_EQ(gAPSSelectFailureCounter, 1);
    EXPECT_EQ(gFlagResetSocket, 1);
    EXPECT_EQ(gState_GPSUpdate, 3);
    for (int r = 0; r < kRelays; r++) EXPECT_EQ(AliveCount(r, 1), 0) << "the new probe waits for the next tick";
}

TEST_F(APSSelect, FailureCounterDecidesBetweenNewProbeAndNewGPSList)
{
    // The new count decides: 1 and 2 lead to another probe, 3 and more send both machines back to
    // state 0. At 127 the count stays put, since a wrap to -128 would look like fewer than three
    // failures.
    struct Row {
        int8_t before, after;
        uint8_t selState, gpsState;
    } rows[] = {
        {0, 1, 1, 3}, {1, 2, 1, 3}, {2, 3, 0, 0}, {3, 4, 0, 0}, {126, 127, 0, 0}, {127, 127, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE((int)row.before);
        gState_GPSUpdate = 3;
        // This old stamp must survive a plain new probe; only a restart of the GPS update may move
        // it to 2006.
        gTime_SM_GPSUpdate = 1;
        SetGPSList(2);
        gState_APSSelect = 2;
        gTime_SM_APSSelect = 2000;
        gGPSListR_Number = 0;
        gAPSSelectFailureCounter = row.before;
        gFlagResetSocket = 0;
        StepAt(RunSM_APS_Select, 2006);
        EXPECT_EQ(gAPSSelectFailureCounter, row.after);
        EXPECT_EQ(gState_APSSelect, row.selState);
        EXPECT_EQ(gTime_SM_APSSelect, 2006u);
        EXPECT_EQ(gState_GPSUpdate, row.gpsState);
        EXPECT_EQ(gTime_SM_GPSUpdate, row.gpsState == 0 ? 2006u : 1u);
        EXPECT_EQ(gFlagResetSocket, 1);
    }
}

TEST_F(APSSelect, ThirdSilentProbeFetchesANewListAndSoDoesEveryFurtherOne)
{
    gState_GPSUpdate = 3;
    SetGPSList(5);
    gState_APSSelect = 0;
    gAPSSelectFailureCounter = 0;
    uint32_t t = 100;
    for (int probe = 1; probe <= 3; probe++) {
        SCOPED_TRACE(probe);
        TickAt(t); /* probe sent */
        EXPECT_EQ(gState_APSSelect, 2);
        // Six seconds is the shortest silence that fails. The probes go out at 100, 107 and 114,
        // and the failures come at 106, 113 and 120.
        t += 6;
        TickAt(t); /* silent: failure */
        EXPECT_EQ(gAPSSelectFailureCounter, probe);
        t += 1;
        if (probe < 3) {
            EXPECT_EQ(gState_APSSelect, 1);
        }
    }
    /* After the third: the GPS update starts over and asks in the tick that
       follows; the selection stays idle without a list. */
    EXPECT_EQ(gState_APSSelect, 0);
    EXPECT_EQ(gState_GPSUpdate, 0);
    EXPECT_EQ(gTime_SM_GPSUpdate, t - 1);
    // The failing tick only resets the GPS update; no request has gone out yet.
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Got(cs[i], MSG_GPSLIST).empty()) << i;
    TickAt(t);
    t += 1;
    EXPECT_EQ(gState_APSSelect, 0);
    EXPECT_EQ(gState_GPSUpdate, 2);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Got(cs[i], MSG_GPSLIST).size(), 1u) << i;
    for (int r = 0; r < kRelays; r++) EXPECT_EQ(AliveCount(r, 1), 3) << r;

    /* A new list arrives; its probe fails too: straight to a new list. */
    QLX_Lock();
    SetGPSList(5);
    gState_GPSUpdate = 3;
    gTime_SM_GPSUpdate = t;
    QLX_Unlock();
    TickAt(t);
    EXPECT_EQ(gState_APSSelect, 2);
    TickAt(t + 6);
    // The new list did not reset the failure count, so one more silent probe takes it from 3 to 4
    // and there is no second try with this list.
    EXPECT_EQ(gAPSSelectFailureCounter, 4);
    EXPECT_EQ(gState_APSSelect, 0);
    EXPECT_EQ(gState_GPSUpdate, 0);
    TickAt(t + 7);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Got(cs[i], MSG_GPSLIST).size(), 2u) << i;
}

TEST_F(APSSelect, ThreeAnswersAreChosenAtOnceInOrderOfAnswer)
{
    ProbeAt(5, 1000);
    // These four settings are leftovers the choice has to replace. Confirmations that survived
    // would suppress the report for the new set, and an update counter left at 3 would stand for
    // used-up cycles.
    gAPSSelectFailureCounter = 2;
    gState_APSUpdateCounter = 3;
    gState_APSAlive = 3;
    memset(gFlagConfirmed_APSUpdate, 1, 3);
    Answer(3);
    Answer(1);
    StepAt(RunSM_APS_Select, 1001);
    EXPECT_EQ(gState_APSSelect, 2) << "two of five: keep waiting";
    Answer(0);
    StepAt(RunSM_APS_Select, 1002);

    ASSERT_EQ(gAPSList_Number, 3u);
    // Relays in the order they answered, not in list order: 3, 1, 0 gives the ids 1004, 1002, 1001
    // in the set and in the report.
    const int order[3] = {3, 1, 0};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(gpAPSList[i].ServerID, 1001u + order[i]) << i;
        EXPECT_EQ(gpAPSList[i].Port, kRelayPort[order[i]]) << i;
    }
    EXPECT_EQ(gState_APSSelect, 4);
    EXPECT_EQ(gTime_SM_APSSelect, 1002u);
    // Only the selection was stepped, so its request for a keep-alive cycle is still waiting to be
    // taken up.
    EXPECT_EQ(gState_APSAlive, 1);
    EXPECT_EQ(gState_APSUpdateCounter, 1);
    EXPECT_EQ(gAPSSelectFailureCounter, 0);
    EXPECT_EQ(gState_APSUpdateTime, 1002u);
    // This stamp lies one second ahead of the step that sent the report.
    EXPECT_EQ(gTime_DoLastUpdate, 1003u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        std::vector<PeerMsg> got = Got(cs[i], MSG_APSUPDATE);
        ASSERT_EQ(got.size(), 1u) << "confirmations of an earlier set do not count";
        ASSERT_EQ(got[0].len, 64);
        EXPECT_EQ(0, memcmp(got[0].payload, ExpectedRequest(0).data(), 20)) << "own DID";
        EXPECT_EQ(IdAt(got[0], 0), 1004u);
        EXPECT_EQ(IdAt(got[0], 1), 1002u);
        EXPECT_EQ(IdAt(got[0], 2), 1001u);
    }
}

TEST_F(APSSelect, MoreThanThreeCandidatesGiveASetOfThree)
{
    for (int i = 0; i < 3; i++) gpAPSList[i] = RelayEntry(i);
    memset(gFlagConfirmed_APSAlive, 1, 3);
    gState_GPSUpdate = 3;
    SetGPSList(5);
    gState_APSSelect = 1;
    StepAt(RunSM_APS_Select, 50);
    // The three members that answered the last keep-alive are already candidates, so the answer
    // below becomes the fourth. It is left out and the third place stays with 1003.
    ASSERT_EQ(gGPSListR_Number, 3u);
    Answer(4);
    StepAt(RunSM_APS_Select, 51);
    EXPECT_EQ(gAPSList_Number, 3u);
    EXPECT_EQ(gpAPSList[2].ServerID, 1003u);
    EXPECT_EQ(gState_APSSelect, 4);
}

TEST_F(APSSelect, FewerAnswersAreChosenWhenTheWaitRunsOut)
{
    // Two answers replace the first two entries only, yet the report always has room for three
    // ids. The third is then read from the old entry: 1005 or kNoId as it stands, but 0 if that
    // entry has no address.
    struct Row {
        const char *name;
        uint32_t oldThirdId;
        const char *oldThirdAddr;
        uint32_t wantThird;
    } rows[] = {
        {"old third kept", 1005, kRelayAddr[4], 1005},
        {"old third marked dead", kNoId, kRelayAddr[4], kNoId},
        {"old third empty", 1005, "0.0.0.0", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ClearAll();
        for (int i = 0; i < 3; i++) gpAPSList[i] = RelayEntry(2 + i);
        gpAPSList[2] = Entry(row.oldThirdAddr, row.oldThirdId, kRelayPort[4]);
        gAPSList_Number = 3;
        // Without alive flags the probe carries over none of the old members, so just the two
        // answers below count.
        memset(gFlagConfirmed_APSAlive, 0, 3);
        ProbeAt(5, 3000);
        Answer(1);
        Answer(0);
        StepAt(RunSM_APS_Select, 3005);
        EXPECT_EQ(gState_APSSelect, 2);
        StepAt(RunSM_APS_Select, 3006);
        EXPECT_EQ(gState_APSSelect, 4);
        ASSERT_EQ(gAPSList_Number, 2u);
        EXPECT_EQ(gpAPSList[2].ServerID, row.oldThirdId) << "entries past the set keep their contents";
        for (int i = 0; i < 3; i++) {
            std::vector<PeerMsg> got = Got(cs[i], MSG_APSUPDATE);
            ASSERT_EQ(got.size(), 1u) << i;
            EXPECT_EQ(IdAt(got[0], 0), 1002u);
            EXPECT_EQ(IdAt(got[0], 1), 1001u);
            EXPECT_EQ(IdAt(got[0], 2), row.wantThird);
        }
    }
}

TEST_F(APSSelect, ListOfOneIsChosenWithoutWaitingAndNeverRefilled)
{
    ProbeAt(1, 4000);
    Answer(0);
    // The choice needs three candidates or as many as the list holds, whichever is less. One of
    // one is enough, even in the second of the probe itself.
    StepAt(RunSM_APS_Select, 4000);
    EXPECT_EQ(gState_APSSelect, 4);
    EXPECT_EQ(gAPSList_Number, 1u);
    ConfirmAll();
    // The first tick is past the 35 s refill edge and the last is exactly 3600 s old, one short of
    // the refresh. A set as large as its list has nothing to be refilled from.
    const uint32_t ticks[] = {4036, 4037, 4100, 4000 + 3600};
    for (uint32_t t : ticks) {
        SCOPED_TRACE(t);
        StepAt(RunSM_APS_Select, t);
        EXPECT_EQ(gState_APSSelect, 4);
    }
}

TEST_F(APSSelect, ReportGoesOnlyToUnconfirmedPresentServers)
{
    // The watch stamp moves only in the row where all three servers are sent to. A partial report
    // keeps the old stamp and so does not put off the hourly refresh.
    struct Row {
        const char *name;
        uint8_t confirmed[3];
        int emptySlot;
        int sent[3];
        bool stampMoves;
    } rows[] = {
        {"none confirmed", {0, 0, 0}, -1, {1, 1, 1}, true},
        {"first and third confirmed", {1, 0, 1}, -1, {0, 1, 0}, false},
        {"all confirmed", {1, 1, 1}, -1, {0, 0, 0}, false},
        /* A send to the empty slot would reach the first server via loopback. */
        {"second slot empty", {0, 0, 0}, 1, {1, 0, 1}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ClearAll();
        // Restores all addresses for each row, because a row with an empty slot wipes one of them.
        for (int i = 0; i < 3; i++) _QLX_gIP_CS[i] = cs[i].Addr();
        if (row.emptySlot >= 0) memset(&_QLX_gIP_CS[row.emptySlot], 0, sizeof(st_IPa));
        for (int i = 0; i < 3; i++) gpAPSList[i] = RelayEntry(i);
        gAPSList_Number = 3;
        memcpy(gFlagConfirmed_APSUpdate, row.confirmed, 3);
        gState_APSSelect = 3;
        gState_APSUpdateCounter = 1;
        gTime_SM_APSSelect = 10;
        gTime_DoLastUpdate = 5;
        StepAt(RunSM_APS_Select, 6000);
        EXPECT_EQ(gState_APSSelect, 4);
        // The cycle counts even if every server had confirmed and nothing was sent.
        EXPECT_EQ(gState_APSUpdateCounter, 2);
        EXPECT_EQ(gState_APSUpdateTime, 6000u);
        EXPECT_EQ(gTime_SM_APSSelect, row.stampMoves ? 6000u : 10u);
        bool anySent = row.sent[0] || row.sent[1] || row.sent[2];
        EXPECT_EQ(gTime_DoLastUpdate, anySent ? 6001u : 5u);
        if (row.emptySlot >= 0) {
            // An absent server is marked as confirmed; otherwise its open flag would keep calling
            // for retries that cannot be answered.
            EXPECT_EQ(gFlagConfirmed_APSUpdate[row.emptySlot], 1);
        }
        for (int i = 0; i < 3; i++) EXPECT_EQ((int)Got(cs[i], MSG_APSUPDATE).size(), row.sent[i]) << i;
    }
}

TEST_F(APSSelect, HourlyRefreshReportsTheSetAgain)
{
    WatchSet({0, 1, 2}, 5, 7000);
    StepAt(RunSM_APS_Select, 7000 + 3600);
    EXPECT_EQ(gState_APSSelect, 4);
    StepAt(RunSM_APS_Select, 7000 + 3601);
    // The refresh step only clears the flags and the counter and goes to state 3. The report
    // follows in the next step, as the empty queues below show.
    EXPECT_EQ(gState_APSSelect, 3);
    EXPECT_EQ(gTime_SM_APSSelect, 7000u + 3601);
    EXPECT_EQ(gState_APSUpdateCounter, 0);
    const uint8_t zero[3] = {0, 0, 0};
    EXPECT_EQ(0, memcmp(gFlagConfirmed_APSUpdate, zero, 3));
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Got(cs[i], MSG_APSUPDATE).empty());
    StepAt(RunSM_APS_Select, 7000 + 3602);
    EXPECT_EQ(gState_APSSelect, 4);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Got(cs[i], MSG_APSUPDATE).size(), 1u) << i;
}

TEST_F(APSSelect, HourlyRefreshComesBeforeRefillAndRetry)
{
    WatchSet({0, 1}, 5, 7000);
    // With one flag open, two of five servers in the set and 3601 s gone, the retry, the refill
    // and the refresh are all due in the same step.
    gState_APSUpdateCounter = 1;
    gFlagConfirmed_APSUpdate[1] = 0;
    gState_APSUpdateTime = 7000;
    StepAt(RunSM_APS_Select, 7000 + 3601);
    EXPECT_EQ(gState_APSSelect, 3);
    // State 3 alone would also fit a retry, but a retry leaves the counter at 1 and the stamp at
    // 7000.
    EXPECT_EQ(gState_APSUpdateCounter, 0);
    EXPECT_EQ(gTime_SM_APSSelect, 7000u + 3601);
}

TEST_F(APSSelect, RefillComesBeforeRetry)
{
    WatchSet({0, 1}, 5, 7000);
    gState_APSUpdateCounter = 1;
    gFlagConfirmed_APSUpdate[1] = 0;
    gState_APSUpdateTime = 7000;
    // At 36 s both the refill and the retry are due. A retry would give state 3 and keep the
    // counter at 1.
    StepAt(RunSM_APS_Select, 7036);
    EXPECT_EQ(gState_APSSelect, 1);
    EXPECT_EQ(gState_APSUpdateCounter, 0);
}

TEST_F(APSSelect, RefillCheckProbesASmallSetAfterThirtyFiveSeconds)
{
    // A refill needs a set below three and a list longer than the set. Two of two is left alone
    // since no further server is listed, while an empty set with a list of one is probed.
    struct Row {
        std::vector<int> set;
        int listSize;
        bool refill;
    } rows[] = {
        {{0, 1}, 5, true}, {{0}, 2, true}, {{}, 1, true}, {{0, 1}, 2, false}, {{0, 1, 2}, 5, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.set.size() << " of " << row.listSize);
        WatchSet(row.set, row.listSize, 8000);
        StepAt(RunSM_APS_Select, 8035);
        EXPECT_EQ(gState_APSSelect, 4);
        StepAt(RunSM_APS_Select, 8036);
        if (row.refill) {
            EXPECT_EQ(gState_APSSelect, 1);
            EXPECT_EQ(gTime_SM_APSSelect, 8036u);
            // WatchSet had set all three flags, so a zero here shows that going back to the probe
            // dropped the confirmations.
            EXPECT_EQ(gFlagConfirmed_APSUpdate[0] | gFlagConfirmed_APSUpdate[1] | gFlagConfirmed_APSUpdate[2], 0);
        } else {
            EXPECT_EQ(gState_APSSelect, 4);
            EXPECT_EQ(gTime_SM_APSSelect, 8000u);
        }
        EXPECT_EQ(gState_APSUpdateCounter, row.refill ? 0 : 3);
    }
}

TEST_F(APSSelect, ReportRetryAfterThreeSecondsForAtMostThreeCycles)
{
    struct Row {
        const char *name;
        uint8_t confirmed[3];
        uint8_t counter;
        bool retry;
    } rows[] = {
        {"one unconfirmed, first cycle", {1, 0, 1}, 1, true},
        {"one unconfirmed, second cycle", {1, 0, 1}, 2, true},
        {"one unconfirmed, third cycle done", {1, 0, 1}, 3, false},
        {"all confirmed", {1, 1, 1}, 1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WatchSet({0, 1, 2}, 3, 9000);
        // Differs from the watch stamp 9000 to show which time the retry is measured from: 9013 is
        // 3 s after the last report and waits, 9014 is 4 s after it and acts.
        gState_APSUpdateTime = 9010;
        gState_APSUpdateCounter = row.counter;
        memcpy(gFlagConfirmed_APSUpdate, row.confirmed, 3);
        StepAt(RunSM_APS_Select, 9013);
        EXPECT_EQ(gState_APSSelect, 4);
        StepAt(RunSM_APS_Select, 9014);
        EXPECT_EQ(gState_APSSelect, row.retry ? 3 : 4);
        EXPECT_EQ(gTime_SM_APSSelect, 9000u);
        // The counter rises when a report is sent, not when the retry is decided, so it is
        // unchanged in this step.
        EXPECT_EQ(gState_APSUpdateCounter, row.counter);
    }
}

TEST_F(APSSelect, UnconfirmedServerGetsThreeReportsThenNothingUntilTheRefresh)
{
    ProbeAt(5, 1000);
    Answer(0);
    Answer(1);
    Answer(2);
    StepAt(RunSM_APS_Select, 1000);
    ASSERT_EQ(gState_APSSelect, 4);
    /* The first and third servers confirm the first report. */
    gFlagConfirmed_APSUpdate[0] = 1;
    gFlagConfirmed_APSUpdate[2] = 1;
    std::vector<uint32_t> cycles;
    uint8_t counter = gState_APSUpdateCounter;
    for (uint32_t t = 1001; t <= 1000 + 3602; t++) {
        StepAt(RunSM_APS_Select, t);
        // Records each second in which the counter changes. That covers the sent reports and also
        // the refresh, which sets it back to 0.
        if (gState_APSUpdateCounter != counter) cycles.push_back(t);
        counter = gState_APSUpdateCounter;
        // The last second before the refresh: the silent server has had its first report and two
        // retries, the others one report each.
        if (t == 1000 + 3600) {
            EXPECT_EQ(Got(cs[0], MSG_APSUPDATE).size(), 1u);
            EXPECT_EQ(Got(cs[1], MSG_APSUPDATE).size(), 3u);
            EXPECT_EQ(Got(cs[2], MSG_APSUPDATE).size(), 1u);
        }
    }
    /* Retries 5 s apart (state 3 once 3 s have passed, the send one tick
       later); the refresh 3601 s after the choice, its report one tick later
       with a counter started afresh. */
    const std::vector<uint32_t> want = {1005, 1010, 1000 + 3601, 1000 + 3602};
    EXPECT_EQ(cycles, want);
    EXPECT_EQ(gState_APSUpdateCounter, 1);
    EXPECT_EQ(Got(cs[0], MSG_APSUPDATE).size(), 2u);
    EXPECT_EQ(Got(cs[1], MSG_APSUPDATE).size(), 4u);
    EXPECT_EQ(Got(cs[2], MSG_APSUPDATE).size(), 2u);
}

TEST_F(APSSelect, UnknownStatesDoNothing)
{
    const uint8_t states[] = {5, 77, 255};
    for (uint8_t s : states) {
        SCOPED_TRACE((int)s);
        gState_GPSUpdate = 3;
        SetGPSList(3);
        gState_APSSelect = s;
        gTime_SM_APSSelect = 1;
        // The stamp is old enough for every wait of the selection, so a state wrongly handled as
        // one of the known ones would show.
        StepAt(RunSM_APS_Select, 50000);
        EXPECT_EQ(gState_APSSelect, s);
        EXPECT_EQ(gTime_SM_APSSelect, 1u);
    }
    for (int r = 0; r < 3; r++) EXPECT_TRUE(Got(relay[r], MSG_ALIVE).empty());
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Got(cs[i], MSG_APSUPDATE).empty());
}

/* Whole scenarios through the scheduler's order of machines. */

TEST_F(APSSelect, FiveListedTwoQuickOneLaterChosenReportedAndKeptAliveInOneTick)
{
    gState_GPSUpdate = 3;
    SetGPSList(5);
    gState_APSSelect = 0;
    TickAt(2000);
    Answer(2);
    Answer(4);
    TickAt(2001);
    EXPECT_EQ(gState_APSSelect, 2);
    Answer(1);
    TickAt(2002);
    EXPECT_EQ(gState_APSSelect, 4);
    EXPECT_EQ(gState_APSAlive, 2) << "keep-alive cycle started in the choosing tick";
    EXPECT_EQ(gTime_SM_APSAlive, 2002u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Got(cs[i], MSG_APSUPDATE).size(), 1u) << i;
    // Indexed by relay: the set is 2, 4 and 1, so relays 0 and 3 got the probe but no keep-alive.
    const int keepAlive[kRelays] = {0, 1, 1, 0, 1};
    for (int r = 0; r < kRelays; r++) {
        EXPECT_EQ(AliveCount(r, 1), 1) << "probe " << r;
        EXPECT_EQ(AliveCount(r, 0), keepAlive[r]) << "keep-alive " << r;
    }
}

TEST_F(APSSelect, TwoOfFiveAnswerThenTheRefillProbeKeepsBoth)
{
    gState_GPSUpdate = 3;
    SetGPSList(5);
    gState_APSSelect = 0;
    TickAt(3000);
    Answer(3);
    Answer(0);
    // Two of five is too few for an early choice, so the wait runs its full 5 s up to 3005 and the
    // choice falls at 3006.
    for (uint32_t t = 3001; t <= 3005; t++) {
        TickAt(t);
        ASSERT_EQ(gState_APSSelect, 2) << t;
    }
    TickAt(3006);
    ASSERT_EQ(gState_APSSelect, 4);
    ASSERT_EQ(gAPSList_Number, 2u);
    /* Both servers answer the keep-alive; all configured servers confirm. */
    QLX_Lock();
    // Without these answers the keep-alive verdict would send the selection back to state 1 at
    // 3011, long before the refill check. Two flags and a count of two match the set of two.
    memset(gFlagConfirmed_APSAlive, 1, 2);
    gAPS_AliveAckCounter = 2;
    ConfirmAll();
    QLX_Unlock();
    for (uint32_t t = 3007; t <= 3006 + 35; t++) {
        TickAt(t);
        ASSERT_EQ(gState_APSSelect, 4) << t;
    }
    ClearAll();
    TickAt(3006 + 36);
    EXPECT_EQ(gState_APSSelect, 1);
    // The flags set above still hold here and let the probe keep both members. The keep-alive is
    // over at 3007 and pauses from 3008, so the next cycle, which would zero them, cannot start
    // before 3044, and this tick is 3043.
    TickAt(3006 + 37);
    EXPECT_EQ(gState_APSSelect, 2);
    ASSERT_EQ(gGPSListR_Number, 2u);
    EXPECT_EQ(gpGPSListR[0].ServerID, 1004u);
    EXPECT_EQ(gpGPSListR[1].ServerID, 1001u);
    // The two members kept as candidates are probed again along with the rest of the list.
    for (int r = 0; r < kRelays; r++) EXPECT_EQ(AliveCount(r, 1), 1) << r;
}
