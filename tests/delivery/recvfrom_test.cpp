/* Client receive without a network: the argument checks and codes of
   QLX_ZEPA_RecvFrom and QLX_ZEPA_RecvFrom_Break (which return before any
   poll), and the end test and outcome of a receive. */
#include "sendto_unit.h"

#include <gtest/gtest.h>

namespace {

// Drives the client receive calls against a hand-filled device entry and compares return codes,
// entry state and caller buffers. One group of tests calls the public functions, with the lock
// released after setup, in states where they must refuse at once. The other holds the lock for the
// whole test and feeds QLX_RecvEnded and QLX_RecvResult directly with a loop state and a clock
// value, so no time has to pass. The larger tests are tables: each row alters the entry, makes one
// call, and then the saved entry is put back so that rows stay independent.
class RecvFromArgs : public ::testing::Test {
protected:
    void SetUp() override
    {
        _QLX_gbFlag_Initialized = 1;
        QLX_Lock();
        idx_ = TestDeviceEntry(TestDID());
        QLX_Unlock();
        // The tables need this: base must name the entry in use, while base + 1 must be free. A
        // fatal failure here skips the test body.
        ASSERT_EQ(idx_, 0);
        e_ = &gDeviceInfo[idx_];
        handle_ = QLX_DEVICE_HANDLE_BASE + idx_;
    }
    void TearDown() override { _QLX_gbFlag_Initialized = 0; }
    int32_t idx_ = -1, handle_ = 0;
    st_DeviceInfo *e_ = nullptr;
    uint8_t buf_[16] = {0};
    uint16_t size_ = sizeof buf_;
};

TEST_F(RecvFromArgs, NotInitialised)
{
    // Handle, buffer and size are all valid, so the cleared flag alone accounts for the code.
    _QLX_gbFlag_Initialized = 0;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(handle_, buf_, &size_, 10), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(handle_), QLX_ERR_NOT_INITIALIZED);
}

TEST_F(RecvFromArgs, RefusedBeforeAnythingChanges)
{
    const int32_t base = QLX_DEVICE_HANDLE_BASE;
    struct Row {
        const char *name;
        int32_t handle;
        bool nullBuf, nullSize;
        // Puts the entry into the state under test; null leaves it as SetUp made it.
        void (*set)(st_DeviceInfo *);
        int32_t expected;
    } rows[] = {
        {"buffer null", base, true, false, nullptr, QLX_ERR_INVALID_DATA},
        {"size null", base, false, true, nullptr, QLX_ERR_INVALID_DATA},
        {"size null before a bad handle", -1, false, true, nullptr, QLX_ERR_INVALID_DATA},
        {"client handle", 0, false, false, nullptr, QLX_ERR_INVALID_HANDLE},
        {"negative handle", -1, false, false, nullptr, QLX_ERR_INVALID_HANDLE},
        {"just below the base", base - 1, false, false, nullptr, QLX_ERR_INVALID_HANDLE},
        {"past the table", base + DH, false, false, nullptr, QLX_ERR_INVALID_HANDLE},
        {"largest handle", INT32_MAX, false, false, nullptr, QLX_ERR_INVALID_HANDLE},
        {"entry not in use", base + 1, false, false, nullptr, QLX_ERR_INVALID_HANDLE},
        {"busy", base, false, false, [](st_DeviceInfo *e) { e->RecvState = 1; }, QLX_ERR_RECVFROM_BUSY},
        {"busy over closed", base, false, false,
         [](st_DeviceInfo *e) {
             // Busy and closed both hold here, and busy must be the one reported.
             e->RecvState = 3;
             e->bPeerClosed = 1;
         },
         QLX_ERR_RECVFROM_BUSY},
        {"device closed the exchange", base, false, false,
         [](st_DeviceInfo *e) {
             // Closed and offline both hold; the closed exchange is the code the caller gets.
             e->bPeerClosed = 1;
             e->bOffline = 1;
         },
         QLX_ERR_REMOTE_CLOSED},
        {"device offline", base, false, false, [](st_DeviceInfo *e) { e->bOffline = 1; }, QLX_ERR_DEVICE_OFFLINE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        st_DeviceInfo saved = *e_;
        if (r.set != nullptr) r.set(e_);
        // Taken after the row's own change, so the comparison below shows what the call did and
        // not what the row set up.
        st_DeviceInfo before = *e_;
        int32_t cmdIndex = gCmdIndex;
        EXPECT_EQ(QLX_ZEPA_RecvFrom(r.handle, r.nullBuf ? nullptr : buf_, r.nullSize ? nullptr : &size_, 10),
                  r.expected);
        // Compares the whole entry, so a refused call that starts a receive or clears a flag fails
        // even where the code is right.
        EXPECT_EQ(memcmp(&before, e_, sizeof before), 0);
        EXPECT_EQ(gCmdIndex, cmdIndex);
        // The size is read and written through the same pointer; a refusal must leave the caller's
        // 16 in place.
        EXPECT_EQ(size_, sizeof buf_);
        *e_ = saved;
    }
}

TEST_F(RecvFromArgs, BreakCodes)
{
    const int32_t base = QLX_DEVICE_HANDLE_BASE;
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(0), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(base - 1), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(base + DH), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(base + 1), QLX_ERR_INVALID_HANDLE);
    EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(base), QLX_ERR_NO_RECVFROM_PENDING);
    // A refused break must leave no flag behind.
    EXPECT_EQ(e_->bRecvBreak, 0);
    // States 1, 2 and 3 all count as a receive in progress, even when the response is already
    // stored.
    for (uint8_t state = 1; state <= 3; state++) {
        SCOPED_TRACE(state);
        e_->RecvState = state;
        // The round before left the flag at 1, which would hide a break that sets nothing.
        e_->bRecvBreak = 0;
        EXPECT_EQ(QLX_ZEPA_RecvFrom_Break(base), QLX_OK);
        EXPECT_EQ(e_->bRecvBreak, 1);
        EXPECT_EQ(e_->bSendBreak, 0);
    }
}

/* --- end test and outcome of a receive --- */

class RecvDecision : public ::testing::Test {
protected:
    // The lock taken here is held until TearDown, because the functions under test work on the
    // shared device table.
    void SetUp() override
    {
        QLX_Lock();
        idx_ = TestDeviceEntry(TestDID());
        e_ = &gDeviceInfo[idx_];
        e_->RecvState = 1;
        e_->PollAck = 0; /* a poll is out */
        for (int i = 0; i < 3; i++) {
            e_->APS[i] = TestRelay((uint8_t)(i + 1), 100u + i, (uint16_t)(4000 + i));
            // The snapshot matches the relay list, ids 100 to 102. A row that changes a ServerID
            // thereby makes the list differ from the one the poll went to.
            e_->APSIdSnapshot[i] = 100u + i;
        }
    }
    void TearDown() override { QLX_Unlock(); }
    // A limit of 1000 gives 100 cycles and 2 whole seconds, so the end test still goes on at 2
    // seconds elapsed and stops at 3. Both clock values start at 1000, the base that the rows'
    // elapsed seconds are added to.
    QLX_RecvLoop Loop(uint32_t limit, int local)
    {
        QLX_RecvLoop s = {idx_, local, limit, limit / 10, limit / 1000 + 1, 1000, 0, 1000};
        return s;
    }
    int32_t idx_ = -1;
    st_DeviceInfo *e_ = nullptr;
};

TEST_F(RecvDecision, EndTest)
{
    struct Row {
        const char *name;
        uint32_t limit;
        int local;
        uint32_t left, c, elapsed;
        void (*set)(st_DeviceInfo *);
        int ended;
        uint8_t recvState;
        uint8_t offline;
        uint32_t leftAfter;
    } rows[] = {
        {"poll out, nothing yet", 0, 0, 0, 3, 0, nullptr, 0, 1, 0, 0},
        {"response stored", 0, 0, 0, 3, 0, [](st_DeviceInfo *e) { e->RecvState = 2; }, 1, 3, 0, 0},
        {"stored over break", 1000, 0, 0, 3, 0,
         [](st_DeviceInfo *e) {
             e->RecvState = 2;
             e->bRecvBreak = 1;
         },
         1, 3, 0, 0},
        {"limited, cycles used up", 1000, 0, 0, 3, 0, nullptr, 1, 1, 0, 0},
        {"limited, cycles left", 1000, 0, 7, 3, 0, [](st_DeviceInfo *e) { e->PollAck = 1; }, 0, 1, 0, 7},
        {"limited, seconds not over", 1000, 0, 7, 3, 2, [](st_DeviceInfo *e) { e->PollAck = 1; }, 0, 1, 0, 7},
        {"limited, seconds over", 1000, 0, 7, 3, 3, nullptr, 1, 1, 0, 0},
        {"no limit, long since", 0, 0, 0, 3, 3000, [](st_DeviceInfo *e) { e->PollAck = 7; }, 0, 1, 0, 0},
        {"break", 0, 0, 0, 3, 0, [](st_DeviceInfo *e) { e->bRecvBreak = 1; }, 1, 1, 0, 0},
        {"device closed", 0, 0, 0, 3, 0, [](st_DeviceInfo *e) { e->bPeerClosed = 1; }, 1, 1, 0, 0},
        {"every relay refused, same relays", 0, 0, 0, 3, 0, [](st_DeviceInfo *e) { e->CmdAckP_Fail = 7; }, 1, 1, 1, 0},
        {"every relay refused, list replaced", 0, 0, 0, 3, 0,
         [](st_DeviceInfo *e) {
             e->CmdAckP_Fail = 7;
             e->APS[1].ServerID = 555;
         },
         1, 1, 0, 0},
        {"two relays refused", 0, 0, 0, 3, 0, [](st_DeviceInfo *e) { e->CmdAckP_Fail = 3; }, 0, 1, 0, 0},
        {"poll answered", 0, 1, 0, 99, 9, [](st_DeviceInfo *e) { e->PollAck = 4; }, 0, 1, 0, 0},
        {"local, no answer by cycle 99", 0, 1, 0, 99, 0, nullptr, 1, 1, 0, 0},
        {"local, cycle 98", 0, 1, 0, 98, 0, nullptr, 0, 1, 0, 0},
        {"relay path, cycle 99", 0, 0, 0, 99, 0, nullptr, 0, 1, 0, 0},
        {"local, cycle 199", 0, 1, 0, 199, 0, nullptr, 1, 1, 0, 0},
        {"poll 5 seconds old", 0, 0, 0, 3, 5, nullptr, 0, 1, 0, 0},
        {"poll 6 seconds old", 0, 0, 0, 3, 6, nullptr, 1, 1, 0, 0},
        {"local poll 6 seconds old", 0, 1, 0, 3, 6, nullptr, 1, 1, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        st_DeviceInfo saved = *e_;
        if (r.set != nullptr) r.set(e_);
        QLX_RecvLoop s = Loop(r.limit, r.local);
        s.left = r.left;
        s.cyclesDone = r.c;
        EXPECT_EQ(QLX_RecvEnded(&s, 1000 + r.elapsed), r.ended);
        EXPECT_EQ(e_->RecvState, r.recvState);
        EXPECT_EQ(e_->bOffline, r.offline);
        EXPECT_EQ(s.left, r.leftAfter);
        *e_ = saved;
    }
}

// Rows follow the order of precedence, and several also set the condition of a later outcome to
// prove that it loses.
TEST_F(RecvDecision, OutcomeFirstMatchWins)
{
    struct Row {
        const char *name;
        // Zero stands for no response, which lets the later outcomes be reached.
        uint16_t respSize;
        uint32_t limit, left;
        void (*set)(st_DeviceInfo *);
        int32_t expected;
    } rows[] = {
        {"response fits", 5, 0, 0, [](st_DeviceInfo *e) { e->bRecvBreak = 1; }, QLX_OK},
        {"response fills the buffer", 8, 1000, 0, nullptr, QLX_OK},
        {"response too long", 9, 0, 0, nullptr, QLX_ERR_BUFFER_TOO_SMALL},
        {"time out", 0, 1000, 0, [](st_DeviceInfo *e) { e->bRecvBreak = 1; }, QLX_ERR_TIMEOUT},
        {"break", 0, 1000, 3,
         [](st_DeviceInfo *e) {
             // With 3 cycles left the limit has not run out, so the break is reported, ahead of
             // the close.
             e->bRecvBreak = 1;
             e->bPeerClosed = 1;
         },
         QLX_ERR_USER_BREAK},
        {"no limit is no time out", 0, 0, 0, [](st_DeviceInfo *e) { e->bRecvBreak = 1; }, QLX_ERR_USER_BREAK},
        {"device closed", 0, 0, 0,
         [](st_DeviceInfo *e) {
             e->bPeerClosed = 1;
             e->CmdAckP_Fail = 7;
         },
         QLX_ERR_REMOTE_CLOSED},
        {"offline", 0, 0, 0,
         [](st_DeviceInfo *e) {
             e->CmdAckP_Fail = 7;
             e->PollAck = 1;
         },
         QLX_ERR_DEVICE_OFFLINE},
        {"poll stood answered", 0, 0, 0,
         [](st_DeviceInfo *e) {
             // Two refusals out of three do not make the device offline; the answered poll
             // decides.
             e->PollAck = 2;
             e->CmdAckP_Fail = 3;
         },
         QLX_ERR_NO_RESPONSE_DATA},
        {"poll unanswered", 0, 0, 0, nullptr, QLX_ERR_DEVICE_NO_ACK},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        st_DeviceInfo saved = *e_;
        if (r.set != nullptr) r.set(e_);
        // Filled beyond the longest response of 9, so a copy that runs too far shows up as 0xA8
        // and onward.
        for (int i = 0; i < 20; i++) e_->RespBuf[i] = (uint8_t)(0xA0 + i);
        e_->RespSize = r.respSize;
        QLX_RecvLoop s = Loop(r.limit, 0);
        s.left = r.left;
        // Four bytes more than the capacity of 8 passed in, to catch a write past the end.
        uint8_t buf[12];
        memset(buf, 0x55, sizeof buf);
        uint16_t size = 8;
        EXPECT_EQ(QLX_RecvResult(e_, &s, buf, &size, 8), r.expected);
        // A response of 9 still delivers its first 8 bytes along with the error, and size stays 8.
        uint16_t copied = r.respSize > 8 ? 8 : r.respSize;
        EXPECT_EQ(size, r.expected == QLX_OK ? r.respSize : 8);
        for (int i = 0; i < 12; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(buf[i], i < copied ? 0xA0 + i : 0x55);
        }
        *e_ = saved;
    }
}

} // namespace
