/* Client send without a network: the argument checks and codes of
   QLX_ZEPA_SendToByServer, QLX_ZEPA_SendTo and QLX_ZEPA_SendTo_Break (all of
   which return before anything is sent), the end test and outcome of a send,
   and the handlers of APSList_Ack, Command_AckP and Command_AckD driven with
   hand-built payloads. */
#include "sendto_unit.h"
#include "peer.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Every resolver call adds one, so a test can tell reused addresses (count stays 0) from a parse
// that tried all three names (count 3).
int gResolveCalls;
int32_t ResolveNothing(const char *, st_IPa *)
{
    // Failing each time keeps a send from going past name resolution, so nothing is ever sent to a
    // resolved host.
    gResolveCalls++;
    return -1;
}

std::string Encoded(const char *plain)
{
    std::vector<char> out(2 * strlen(plain) + 1, 0);
    QLX_InitStringEncode(plain, out.data());
    return std::string(out.data());
}

/* The library as Initialize leaves it, without sockets or engine: only the
   checks before any datagram are reachable this way. Every device entry is
   in use for another DID, so that a call that wrongly passed its checks ends
   at the full table (-16) instead of sending. */
class SendToArgs : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_Lock();
        for (int i = 0; i < DH; i++) {
            // Filling the table front to back must hand out index i on round i; the tests below
            // address entries by fixed numbers such as 5 or 7 and rely on this.
            ASSERT_EQ(AllocateDeviceInfo(), i);
            // The DIDs differ from each other and from kDIDText, so looking up kDIDText finds no
            // entry unless a test plants one.
            gDeviceInfo[i].DID = TestDID("XYZ", (uint32_t)i, "Q");
        }
        // Taken after the table is full, so TableUnchanged can also detect an allocation attempt
        // that moved the cursor without changing an entry.
        cursor_ = gLastDeviceInfoIndex;
        QLX_Unlock();
        own_ = Encoded("127.0.0.1,127.0.0.2,127.0.0.3,");
        // Passing own_ to QLX_ZEPA_SendToByServer now matches the stored string, which makes the
        // call reuse the three addresses set below instead of resolving names.
        snprintf(_QLX_gInitString, sizeof _QLX_gInitString, "%s", own_.c_str());
        // All three must be non-zero: a zeroed address counts as not resolved and would force the
        // init string to be parsed again.
        for (int i = 0; i < 3; i++) _QLX_gIP_CS[i] = TestIP(127, 0, 0, (uint8_t)(i + 1));
        // Copies the 16 key characters without a terminator, so a check of the stored key has to
        // be bounded by length.
        memcpy(_QLX_gAES128Key, kOwnKey, 16);
        QLX_gResolve = ResolveNothing;
        gResolveCalls = 0;
        _QLX_gbFlag_Initialized = 1;
    }
    void TearDown() override { _QLX_gbFlag_Initialized = 0; }
    /* No entry changed but for the flags of a break. */
    bool TableUnchanged()
    {
        for (int i = 0; i < DH; i++) {
            st_DeviceInfo fresh;
            // The comparison below is a memcmp over the whole struct, padding included, so the
            // reference is zeroed as a block before its two fields are set. It holds only while a
            // newly allocated entry is zero apart from bInUse.
            memset(&fresh, 0, sizeof fresh);
            fresh.bInUse = 1;
            fresh.DID = TestDID("XYZ", (uint32_t)i, "Q");
            if (memcmp(&fresh, &gDeviceInfo[i], sizeof fresh) != 0) return false;
        }
        return gLastDeviceInfoIndex == cursor_;
    }
    std::string own_;
    int32_t cursor_ = 0;
};

TEST_F(SendToArgs, NotInitialised)
{
    // The arguments used here are well formed, so the code returned can come only from the flag
    // and not from a later check.
    _QLX_gbFlag_Initialized = 0;
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(QLX_ZEPA_SendTo(kDIDText, data, 4, 0), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_SendToByServer(kDIDText, data, 4, 0, own_.c_str(), kOwnKey), QLX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_SendTo_Break(kDIDText), QLX_ERR_NOT_INITIALIZED);
}

/* Each row fails one check, or several to show which comes first; a row
   whose own arguments pass ends on the ill-formed DID (-13), which is the
   next check, so -13 there means "accepted". */
TEST_F(SendToArgs, ChecksAndTheirOrder)
{
    // One byte more than the largest accepted size, so the 1281 row still describes a real buffer.
    static uint8_t data[1281];
    const char *bad = "123-ABC";
    // Checks run in this order: init string null, then option and key, then size and data, then
    // DID. "key before size", for example, passes a 5 character key together with size 0 and must
    // yield QLX_ERR_INVALID_PARAMETER, not QLX_ERR_INVALID_DATA. A new check needs a row that
    // breaks it together with its neighbour, or its place in the order stays untested.
    struct Row {
        const char *name;
        const char *did;
        const void *data;
        uint16_t size;
        uint32_t option;
        bool nullInit;
        const char *key;
        int32_t expected;
    } rows[] = {
        {"init string null", kDIDText, data, 4, 0, true, kOwnKey, QLX_ERR_INVALID_INIT_STRING},
        {"init null before key null", kDIDText, data, 4, 0, true, nullptr, QLX_ERR_INVALID_INIT_STRING},
        {"key null", kDIDText, data, 4, 0, false, nullptr, QLX_ERR_INVALID_PARAMETER},
        {"option 3", kDIDText, data, 4, 3, false, kOwnKey, QLX_ERR_INVALID_PARAMETER},
        {"option 0x100", kDIDText, data, 4, 0x100, false, kOwnKey, QLX_ERR_INVALID_PARAMETER},
        {"key of 5 characters", kDIDText, data, 4, 0, false, "short", QLX_ERR_INVALID_PARAMETER},
        {"key of 15 characters", kDIDText, data, 4, 0, false, "123456789012345", QLX_ERR_INVALID_PARAMETER},
        {"empty key", kDIDText, data, 4, 0, false, "", QLX_ERR_INVALID_PARAMETER},
        {"key before size", kDIDText, data, 0, 0, false, "short", QLX_ERR_INVALID_PARAMETER},
        {"option before size", kDIDText, data, 0, 3, false, kOwnKey, QLX_ERR_INVALID_PARAMETER},
        {"size 0", kDIDText, data, 0, 0, false, kOwnKey, QLX_ERR_INVALID_DATA},
        {"size 1281", kDIDText, data, 1281, 0, false, kOwnKey, QLX_ERR_INVALID_DATA},
        {"data null", kDIDText, nullptr, 4, 0, false, kOwnKey, QLX_ERR_INVALID_DATA},
        {"size before DID", bad, data, 0, 0, false, kOwnKey, QLX_ERR_INVALID_DATA},
        {"DID ill-formed", bad, data, 4, 0, false, kOwnKey, QLX_ERR_INVALID_DID},
        {"DID null", nullptr, data, 4, 0, false, kOwnKey, QLX_ERR_INVALID_DID},
        {"size 1280 accepted", bad, data, 1280, 0, false, kOwnKey, QLX_ERR_INVALID_DID},
        {"size 1 accepted", bad, data, 1, 0, false, kOwnKey, QLX_ERR_INVALID_DID},
        {"option 1 accepted", bad, data, 4, 1, false, kOwnKey, QLX_ERR_INVALID_DID},
        {"option 2 accepted", bad, data, 4, 2, false, kOwnKey, QLX_ERR_INVALID_DID},
        {"key longer than 16 accepted", bad, data, 4, 0, false, "0123456789ABCDEFGH", QLX_ERR_INVALID_DID},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The own string is used in every row that doesn't ask for null, so no row depends on the
        // resolver.
        const char *init = r.nullInit ? nullptr : own_.c_str();
        EXPECT_EQ(QLX_ZEPA_SendToByServer(r.did, r.data, r.size, r.option, init, r.key), r.expected);
    }
    EXPECT_TRUE(TableUnchanged());
    // A rejected call must not use up a command number either.
    EXPECT_EQ(gCmdIndex, 0);
}

TEST_F(SendToArgs, SendToUsesTheSameChecks)
{
    // QLX_ZEPA_SendTo takes no init string or key and works with the stored ones, so only DID,
    // data, size and option can be wrong here.
    uint8_t data[1281] = {0};
    EXPECT_EQ(QLX_ZEPA_SendTo(kDIDText, data, 0, 0), QLX_ERR_INVALID_DATA);
    EXPECT_EQ(QLX_ZEPA_SendTo(kDIDText, data, 1281, 0), QLX_ERR_INVALID_DATA);
    EXPECT_EQ(QLX_ZEPA_SendTo(kDIDText, nullptr, 4, 0), QLX_ERR_INVALID_DATA);
    EXPECT_EQ(QLX_ZEPA_SendTo(kDIDText, data, 4, 3), QLX_ERR_INVALID_PARAMETER);
    EXPECT_EQ(QLX_ZEPA_SendTo("ABC", data, 4, 0), QLX_ERR_INVALID_DID);
    /* The own key (16 characters, unterminated in its array) passes. */
    EXPECT_EQ(QLX_ZEPA_SendTo("ABC", data, 1280, 2), QLX_ERR_INVALID_DID);
}

/* A key of exactly 16 characters at the very end of readable memory: the
   check must not look at a 17th byte. */
TEST_F(SendToArgs, SixteenCharacterKeyIsReadNoFurther)
{
#ifdef _WIN32
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    // Two pages are mapped and the second is made inaccessible, so reading one byte past the first
    // page faults at once instead of returning stray memory.
    long page = (long)si.dwPageSize;
    uint8_t *mem = (uint8_t *)VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(mem, nullptr);
    DWORD was = 0;
    ASSERT_TRUE(VirtualProtect(mem + page, page, PAGE_NOACCESS, &was));
#else
    // Same layout as in the Windows branch: a readable page followed by one without any access.
    long page = sysconf(_SC_PAGESIZE);
    uint8_t *mem = (uint8_t *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
#endif
    // The key's last character is the last readable byte. With a page of 4096 bytes the key fills
    // offsets 4080 to 4095, and a look at offset 4096 ends the test with a fault.
    char *key = (char *)mem + page - 16;
    memcpy(key, "0123456789ABCDEF", 16);
    uint8_t data[4] = {0};
    // The ill-formed DID is checked after the key, so QLX_ERR_INVALID_DID shows that the 16
    // characters were accepted without a terminator.
    EXPECT_EQ(QLX_ZEPA_SendToByServer("ABC", data, 4, 0, own_.c_str(), key), QLX_ERR_INVALID_DID);
    /* 15 characters and a NUL at the end of memory: refused, nothing beyond. */
    memcpy(key, "123456789ABCDEF", 15);
    // The terminator sits on the last readable byte, so a length count has to stop there and
    // arrive at 15, one short of the minimum.
    key[15] = 0;
    EXPECT_EQ(QLX_ZEPA_SendToByServer(kDIDText, data, 4, 0, own_.c_str(), key), QLX_ERR_INVALID_PARAMETER);
#ifdef _WIN32
    VirtualFree(mem, 0, MEM_RELEASE);
#else
    munmap(mem, 2 * page);
#endif
}

TEST_F(SendToArgs, ForeignInitString)
{
    uint8_t data[4] = {0};
    // A blank inside a name makes this string malformed although it has its three commas; the next
    // one has three names but lacks the closing comma.
    std::string malformed = Encoded("a b,c,d,");
    std::string noComma = Encoded("a,b,c");
    std::string unresolved = Encoded("h1,h2,h3,");
    EXPECT_EQ(QLX_ZEPA_SendToByServer(kDIDText, data, 4, 0, malformed.c_str(), kOwnKey), QLX_ERR_INVALID_INIT_STRING);
    EXPECT_EQ(QLX_ZEPA_SendToByServer(kDIDText, data, 4, 0, noComma.c_str(), kOwnKey), QLX_ERR_INVALID_INIT_STRING);
    // Both strings are refused on their form alone, before any name is looked up.
    EXPECT_EQ(gResolveCalls, 0);
    EXPECT_EQ(QLX_ZEPA_SendToByServer(kDIDText, data, 4, 0, unresolved.c_str(), kOwnKey), QLX_ERR_SERVER_UNRESOLVED);
    // A failed name does not stop the parse: h1, h2 and h3 are each tried once before the error is
    // returned.
    EXPECT_EQ(gResolveCalls, 3);
    EXPECT_TRUE(TableUnchanged());
}

/* The own init string reuses the resolved addresses only while all three
   are known; with one missing it is parsed again. */
TEST_F(SendToArgs, OwnInitStringIsParsedAgainWhenAnAddressIsMissing)
{
    uint8_t data[4] = {0};
    own_ = Encoded("h1,h2,h3,");
    snprintf(_QLX_gInitString, sizeof _QLX_gInitString, "%s", own_.c_str());
    // Zeroing one address marks it as unknown, although the string still equals the stored one.
    // The other two addresses are still set, yet all three names are resolved again, hence the
    // count of 3.
    memset(&_QLX_gIP_CS[1], 0, sizeof(st_IPa));
    EXPECT_EQ(QLX_ZEPA_SendTo(kDIDText, data, 4, 0), QLX_ERR_SERVER_UNRESOLVED);
    EXPECT_EQ(gResolveCalls, 3);
}

/* A resolver that answers only when the test lets it (or after 5 s). */
std::atomic<bool> gResolverEntered{false}, gResolverRelease{false}, gResolverDone{false};
// Waits at most 500 times 10 ms. The limit matters when the lock is wrongly held during
// resolution: the status call then gets through after the wait and the test fails on gResolverDone
// instead of hanging for ever.
int32_t ResolveWhenReleased(const char *, st_IPa *)
{
    gResolverEntered = true;
    for (int i = 0; i < 500 && !gResolverRelease.load(); i++) usleep(10 * 1000);
    gResolverDone = true;
    return -1;
}

/* Names are resolved without the lock: every other call, and the engine,
   goes on while a resolver takes its time. Both the foreign init string and
   the own one with an address that never resolved. */
TEST_F(SendToArgs, ASlowResolverHoldsNoOtherCall)
{
    uint8_t data[4] = {0};
    // The foreign case has to come first, because the own case overwrites the stored init string
    // and clears an address, and neither is put back between the passes.
    for (bool ownString : {false, true}) {
        SCOPED_TRACE(ownString ? "own init string" : "foreign init string");
        std::string foreign = Encoded("h1,h2,h3,");
        if (ownString) {
            snprintf(_QLX_gInitString, sizeof _QLX_gInitString, "%s", foreign.c_str());
            // Without a missing address the own string would take the stored addresses and never
            // enter the resolver.
            memset(&_QLX_gIP_CS[1], 0, sizeof(st_IPa));
        }
        QLX_gResolve = ResolveWhenReleased;
        gResolverEntered = false;
        gResolverRelease = false;
        gResolverDone = false;
        // Starts at a value that is not the expected error, so a result that was never written
        // cannot pass. It is read only after the join, so the two threads never use it at the same
        // time.
        int32_t sent = 1;
        std::thread send([&] {
            sent = ownString ? QLX_ZEPA_SendTo(kDIDText, data, 4, 0)
                             : QLX_ZEPA_SendToByServer(kDIDText, data, 4, 0, foreign.c_str(), kOwnKey);
        });
        // Waits up to 2 seconds for the send to be inside the resolver; asking for the status
        // earlier would prove nothing about the lock.
        for (int i = 0; i < 2000 && !gResolverEntered.load(); i++) usleep(1000);
        ASSERT_TRUE(gResolverEntered.load());
        int32_t devices = -1;
        // The outputs that are not wanted are passed as null; the device count of DH shows that
        // the call really read the table.
        EXPECT_EQ(QLX_ZEPA_StatusCheck(nullptr, &devices, nullptr), QLX_OK);
        EXPECT_EQ(devices, DH);
        EXPECT_FALSE(gResolverDone.load()) << "the status came only after the resolver";
        // Must come before the join, which would otherwise wait out the resolver's limit. Once
        // set, it stays set for this pass, so lookups of the remaining names fail at once too.
        gResolverRelease = true;
        send.join();
        EXPECT_EQ(sent, QLX_ERR_SERVER_UNRESOLVED);
    }
}

TEST_F(SendToArgs, FullDeviceTable)
{
    uint8_t data[4] = {0};
    // Every argument passes here and the DID has no entry, so the call needs a new one and finds
    // none free.
    EXPECT_EQ(QLX_ZEPA_SendTo(kDIDText, data, 4, 0), QLX_ERR_DEVICE_TABLE);
    EXPECT_EQ(gResolveCalls, 0); /* the own servers were reused */
    EXPECT_TRUE(TableUnchanged());
    // The command number is taken only after an entry is found, so a full table leaves the counter
    // alone.
    EXPECT_EQ(gCmdIndex, 0);
}

TEST_F(SendToArgs, BusyWhileASendRunsOnTheDID)
{
    QLX_Lock();
    int32_t other = 4, idx = 5;
    // Entry 5 is turned into the entry of kDIDText with a send in progress. CmdIndex 77 and
    // CmdAckD_OK 5 stand for that send's state, which a second send must not reset before it is
    // refused.
    gDeviceInfo[idx].DID = TestDID();
    gDeviceInfo[idx].bSending = 1;
    gDeviceInfo[idx].CmdIndex = 77;
    gDeviceInfo[idx].CmdAckD_OK = 5;
    QLX_Unlock();
    uint8_t data[4] = {0};
    /* The DID text is normalised first, so a spelling variant is the same. */
    EXPECT_EQ(QLX_ZEPA_SendTo("abc--123456-def", data, 4, 0), QLX_ERR_SENDTO_BUSY);
    EXPECT_EQ(gDeviceInfo[idx].CmdIndex, 77u);
    EXPECT_EQ(gDeviceInfo[idx].CmdAckD_OK, 5);
    EXPECT_EQ(gDeviceInfo[idx].bSending, 1);
    EXPECT_EQ(gDeviceInfo[idx].bInUse, 1);
    EXPECT_EQ(gDeviceInfo[other].bSending, 0);
    // The busy check also comes before a new command number is drawn; a changed index would make
    // acknowledgements of the running send look outdated.
    EXPECT_EQ(gCmdIndex, 0);
}

TEST_F(SendToArgs, BreakCodes)
{
    EXPECT_EQ(QLX_ZEPA_SendTo_Break("ABC-1"), QLX_ERR_INVALID_DID);
    EXPECT_EQ(QLX_ZEPA_SendTo_Break(nullptr), QLX_ERR_INVALID_DID);
    // The DID is well formed but has no entry yet, as the table holds only the XYZ devices.
    EXPECT_EQ(QLX_ZEPA_SendTo_Break(kDIDText), QLX_ERR_NO_SENDTO_PENDING);
    QLX_Lock();
    int32_t idx = 7, other = 8, freed = 9;
    gDeviceInfo[idx].DID = TestDID();
    // Differs from the target in the last digit only, which shows that the whole DID is compared.
    gDeviceInfo[other].DID = TestDID("ABC", 123457, "DEF");
    gDeviceInfo[freed].DID = TestDID("FREE", 9, "D");
    // Freed so that the break below must skip an entry that is no longer in use, and must not
    // leave a flag in it for whoever gets the entry next.
    FreeDeviceInfo(freed);
    QLX_Unlock();
    EXPECT_EQ(QLX_ZEPA_SendTo_Break("FREE-9-D"), QLX_ERR_NO_SENDTO_PENDING);
    EXPECT_EQ(gDeviceInfo[freed].bSendBreak, 0);
    /* No send runs: the flag is set all the same. */
    EXPECT_EQ(QLX_ZEPA_SendTo_Break("abc123456def"), QLX_OK);
    EXPECT_EQ(gDeviceInfo[idx].bSendBreak, 1);
    EXPECT_EQ(gDeviceInfo[other].bSendBreak, 0);
    // Breaking a send leaves the receive side alone; each direction has its own flag.
    EXPECT_EQ(gDeviceInfo[idx].bRecvBreak, 0);
}

/* --- end test and outcome of a send --- */

class SendDecision : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lock stays held through the test body and is released in TearDown, because the
        // functions under test work directly on a shared device entry.
        QLX_Lock();
        idx_ = TestDeviceEntry(TestDID());
        // The outcome table expects QLX_DEVICE_HANDLE_BASE + 0 on success, which is right only for
        // entry 0.
        ASSERT_EQ(idx_, 0);
        e_ = &gDeviceInfo[idx_];
        /* Three relay slots filled: each is a path unless a row empties it.
           APSCount stays 0 unless a row sets it. */
        for (int i = 0; i < 3; i++) e_->APS[i] = TestRelay((uint8_t)(i + 1), 100u + i, (uint16_t)(4000 + i));
    }
    void TearDown() override { QLX_Unlock(); }
    int32_t idx_ = -1;
    st_DeviceInfo *e_ = nullptr;
};

TEST_F(SendDecision, EndTest)
{
    // The acknowledgement fields are bit masks with bit i for relay slot i, so 3 means slots 0 and
    // 1 and 7 means all three. NoDevice uses bits 0 to 2 for the own servers and bit 3 for any
    // other address, which is why 8 | 3 does not end the send: own server 2 is still open.
    struct Row {
        const char *name;
        void (*set)(st_DeviceInfo *);
        uint32_t elapsed;
        int ended;
    } rows[] = {
        {"nothing yet", [](st_DeviceInfo *) {}, 0, 0},
        {"five seconds are not over", [](st_DeviceInfo *) {}, 5, 0},
        {"more than five seconds", [](st_DeviceInfo *) {}, 6, 1},
        {"break", [](st_DeviceInfo *e) { e->bSendBreak = 1; }, 0, 1},
        {"device acknowledged on one relay", [](st_DeviceInfo *e) { e->CmdAckD_OK = 2; }, 0, 1},
        {"two relays refused", [](st_DeviceInfo *e) { e->CmdAckP_Fail = 3; }, 0, 0},
        {"every relay refused", [](st_DeviceInfo *e) { e->CmdAckP_Fail = 7; }, 0, 1},
        {"two servers know no relay", [](st_DeviceInfo *e) { e->NoDevice = 3; }, 0, 0},
        {"foreign server knows no relay", [](st_DeviceInfo *e) { e->NoDevice = 8 | 3; }, 0, 0},
        {"every server knows no relay", [](st_DeviceInfo *e) { e->NoDevice = 7; }, 0, 1},
        {"not receiving on two relays", [](st_DeviceInfo *e) { e->CmdAckD_NotRecv = 6; }, 0, 0},
        {"not receiving on all", [](st_DeviceInfo *e) { e->CmdAckD_NotRecv = 7; }, 0, 1},
        {"not receiving, high bits too", [](st_DeviceInfo *e) { e->CmdAckD_NotRecv = 0xF7; }, 0, 1},
        {"foreign result cleared the bits", [](st_DeviceInfo *e) { e->CmdAckD_NotRecv = 0xF0; }, 0, 0},
        {"not receiving on both of two relays",
         [](st_DeviceInfo *e) {
             // A slot with port 0 is no path and need not answer. Slots 0 and 1 remain, so the
             // mask to reach is 3 and the send ends.
             e->APS[2].Port = 0;
             e->CmdAckD_NotRecv = 3;
         },
         0, 1},
        {"not receiving on one of two relays",
         [](st_DeviceInfo *e) {
             // Paths are now slots 1 and 2, a mask of 6; only bit 1 is set, so slot 2 may still
             // acknowledge.
             e->APS[0].Port = 0;
             e->CmdAckD_NotRecv = 2;
         },
         0, 0},
        {"no relay at all answered nothing",
         [](st_DeviceInfo *e) {
             // With no path the mask to reach is 0, which any value would satisfy. This case must
             // not count as "all refused", or a send would end before its relay list arrives.
             for (auto &a : e->APS) a.Port = 0;
         },
         0, 0},
        {"local, two bits",
         [](st_DeviceInfo *e) {
             // With a local port set, all three low bits are required whatever the relay slots
             // hold. Slot 2 is empty, so 3 would be complete for relays, but a local refusal sets
             // 7.
             e->LanPort = 5;
             e->APS[2].Port = 0;
             e->CmdAckD_NotRecv = 3;
         },
         0, 0},
        {"relay list error", [](st_DeviceInfo *e) { e->APSListError = 2; }, 0, 1},
        {"relay accepted", [](st_DeviceInfo *e) { e->CmdAckP_OK = 7; }, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The row changes the shared entry in place; the copy is written back afterwards so that
        // rows stay independent of each other.
        st_DeviceInfo saved = *e_;
        r.set(e_);
        // The start time is 1000 and the limit is exclusive: 1005 - 1000 = 5 goes on, 1006 - 1000
        // = 6 ends the send.
        EXPECT_EQ(QLX_SendEnded(e_, 1000 + r.elapsed, 1000), r.ended);
        *e_ = saved;
    }
}

TEST_F(SendDecision, OutcomeFirstMatchWins)
{
    // Most rows also set conditions that rank lower, so a swapped order in QLX_SendResult returns
    // a different code. When adding an outcome, combine it with the one just below it.
    struct Row {
        const char *name;
        void (*set)(st_DeviceInfo *);
        int32_t expected;
    } rows[] = {
        {"break over everything",
         [](st_DeviceInfo *e) {
             // A break is reported even though all three paths have acknowledged; the caller then
             // does not learn that the data arrived.
             e->bSendBreak = 1;
             e->APSListError = 1;
             e->CmdAckD_OK = 7;
         },
         QLX_ERR_USER_BREAK},
        {"list error over acknowledgement",
         [](st_DeviceInfo *e) {
             e->APSListError = 3;
             e->CmdAckD_OK = 1;
         },
         QLX_ERR_INVALID_DID},
        {"acknowledged",
         [](st_DeviceInfo *e) {
             // One acknowledged path is enough for success, even when refusals and missing devices
             // are recorded as well. The result is the handle of the entry, not zero.
             e->CmdAckD_OK = 4;
             e->CmdAckD_NotRecv = 7;
             e->NoDevice = 7;
         },
         QLX_DEVICE_HANDLE_BASE + 0},
        {"not receiving over no device",
         [](st_DeviceInfo *e) {
             e->CmdAckD_NotRecv = 7;
             e->NoDevice = 7;
         },
         QLX_ERR_DEVICE_NOT_RECEIVING},
        {"not receiving on both of two relays",
         [](st_DeviceInfo *e) {
             // Slots 0 and 2 are left as paths, giving the mask 1 + 4 = 5, which NotRecv matches
             // in full.
             e->APS[1].Port = 0;
             e->CmdAckD_NotRecv = 5;
         },
         QLX_ERR_DEVICE_NOT_RECEIVING},
        {"no device anywhere over local",
         [](st_DeviceInfo *e) {
             // When all own servers report no device, that outranks the known local address, so
             // the result is offline rather than no acknowledgement.
             e->NoDevice = 7;
             e->LanPort = 5;
         },
         QLX_ERR_DEVICE_OFFLINE},
        {"local without acknowledgement",
         [](st_DeviceInfo *e) {
             // A local address makes the result "no acknowledgement", even though a relay refusal
             // alone would give "offline".
             e->LanPort = 5;
             e->CmdAckP_Fail = 1;
         },
         QLX_ERR_DEVICE_NO_ACK},
        {"relay accepted",
         [](st_DeviceInfo *e) {
             // One relay that accepted outranks another that refused: the data got as far as a
             // relay and only the device stayed silent.
             e->CmdAckP_OK = 2;
             e->CmdAckP_Fail = 1;
         },
         QLX_ERR_DEVICE_NO_ACK},
        {"a relay refused",
         [](st_DeviceInfo *e) {
             e->CmdAckP_Fail = 1;
             e->APSCount = 3;
         },
         QLX_ERR_DEVICE_OFFLINE},
        {"relays silent",
         [](st_DeviceInfo *e) {
             // Relays are known but none answered, and this outranks a single server's missing
             // device mark. In the two rows after it APSCount is 0: there a single NoDevice bit,
             // even the foreign one, gives offline, while NotRecv 3 covers just two of three paths
             // and counts for nothing.
             e->APSCount = 3;
             e->NoDevice = 1;
         },
         QLX_ERR_NO_RELAY_REPLY},
        {"some server knows no relay", [](st_DeviceInfo *e) { e->NoDevice = 8; }, QLX_ERR_DEVICE_OFFLINE},
        {"nothing heard", [](st_DeviceInfo *e) { e->CmdAckD_NotRecv = 3; }, QLX_ERR_NO_SERVER_REPLY},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        st_DeviceInfo saved = *e_;
        r.set(e_);
        // Set before each call so that the check below can see whether the call cleared it.
        e_->bPeerClosed = 1;
        int32_t rc = QLX_SendResult(e_, idx_);
        EXPECT_EQ(rc, r.expected);
        /* Only a success forgets that the device had closed the exchange. */
        EXPECT_EQ(e_->bPeerClosed, rc >= 0 ? 0 : 1);
        *e_ = saved;
    }
}

/* --- APSList_Ack --- */

class ApsListAck : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; i++) _QLX_gIP_CS[i] = TestIP(127, 0, 0, (uint8_t)(i + 1));
        QLX_Lock();
        idx_ = TestDeviceEntry(TestDID());
        e_ = &gDeviceInfo[idx_];
        e_->APSListRank = 65535; /* as a request leaves it */
        e_->bSending = 1;        /* a send waits for the list */
    }
    void TearDown() override { QLX_Unlock(); }
    /* A reply of the server the request went to, through the dispatcher:
       the request's first slot names the sender, whichever of the own
       servers it is. */
    void Reply(const std::vector<st_ServerEntry> &list, uint16_t rank, uint8_t result = 0, int server = 0,
               const st_DID &did = TestDID())
    {
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t n = PeerBuild_APSList_Ack(p, did, kServerUCID, result, rank, list);
        st_IPa from = server < 3 ? _QLX_gIP_CS[server] : TestIP(10, 77, 0, 9);
        e_->Server[0] = from;
        e_->APSListAsked = 1;
        QLX_RxMsg m = TestMsg(p, n, from, QLX_SERVER_PORT, 50);
        QLX_Dispatch(MSG_APSLIST_ACK, &m);
    }
    static constexpr uint32_t kServerUCID[2] = {0x11223344u, 0x55667788u};
    int32_t idx_ = -1;
    st_DeviceInfo *e_ = nullptr;
};

TEST_F(ApsListAck, FirstReplyIsStored)
{
    Reply({TestRelay(1, 101, 4001), TestRelay(2, 102, 4002)}, 10);
    EXPECT_EQ(e_->APSCount, 2);
    EXPECT_EQ(e_->APSListRank, 10);
    EXPECT_EQ(e_->bNewAPSList, 1);
    EXPECT_EQ(e_->NoDevice, 0);
    EXPECT_EQ(e_->APS[0].ServerID, 101u);
    EXPECT_EQ(e_->APS[0].Port, 4001);
    EXPECT_EQ(e_->APS[0].Addr.b[15], 1);
    EXPECT_EQ(e_->APS[1].ServerID, 102u);
    EXPECT_EQ(e_->APS[1].Port, 4002);
    EXPECT_EQ(e_->APSIdSnapshot[0], 101u);
    EXPECT_EQ(e_->APSIdSnapshot[1], 102u);
    EXPECT_EQ(e_->APS[2].Port, 0);
    // The reply also delivers the UCID, which is stored because none was known yet.
    EXPECT_EQ(gUCID[0], 0x11223344u);
    EXPECT_EQ(gUCID[1], 0x55667788u);
}

TEST_F(ApsListAck, RankRule)
{
    // Only a strictly smaller rank replaces the list. Starting from 10, the replies with 20 and 10
    // are ignored and the one with 5 is stored, whichever server sends them.
    Reply({TestRelay(1, 101, 4001)}, 10);
    Reply({TestRelay(2, 202, 4002)}, 20, 0, 1);
    Reply({TestRelay(2, 203, 4003)}, 10, 0, 2);
    EXPECT_EQ(e_->APS[0].ServerID, 101u) << "a larger or equal rank is ignored";
    EXPECT_EQ(e_->APSListRank, 10);
    Reply({TestRelay(3, 303, 4004)}, 5, 0, 1);
    EXPECT_EQ(e_->APS[0].ServerID, 303u) << "a smaller rank replaces";
    EXPECT_EQ(e_->APS[0].Port, 4004);
    EXPECT_EQ(e_->APSIdSnapshot[0], 303u);
    EXPECT_EQ(e_->APSListRank, 5);
}

TEST_F(ApsListAck, FreshEntryTakesNoReplyBeforeItsFirstRequest)
{
    // No unsigned rank is below 0, so even a reply of rank 0 is dropped, and its UCID is not
    // learned.
    e_->APSListRank = 0;
    Reply({TestRelay(1, 101, 4001)}, 0);
    EXPECT_EQ(e_->APSCount, 0);
    EXPECT_EQ(e_->APS[0].Port, 0);
    EXPECT_EQ(gUCID[0], 0u);
}

TEST_F(ApsListAck, KnownUCIDIsKept)
{
    // The UCID is learned once; a later reply brings its relay list but leaves a non-zero UCID as
    // it is.
    gUCID[0] = 7;
    gUCID[1] = 8;
    Reply({TestRelay(1, 101, 4001)}, 10);
    EXPECT_EQ(e_->APSCount, 1);
    EXPECT_EQ(gUCID[0], 7u);
    EXPECT_EQ(gUCID[1], 8u);
}

TEST_F(ApsListAck, EmptyEntriesLeaveTheirSlotsAndOnlyThreeCount)
{
    // Slot 1 is filled beforehand to show that an entry without a server ID neither overwrites nor
    // clears it. Entries keep their position, so slots 0 and 2 are written while APSCount is 2:
    // the count is not an upper bound for slot numbers. The fourth entry has no slot and is left
    // out.
    e_->APS[1] = TestRelay(9, 999, 9999);
    st_ServerEntry none = TestRelay(5, QLX_NO_SERVER_ID, 5555);
    Reply({TestRelay(1, 101, 4001), none, TestRelay(3, 103, 4003), TestRelay(4, 104, 4004)}, 10);
    EXPECT_EQ(e_->APSCount, 2);
    EXPECT_EQ(e_->APS[0].ServerID, 101u);
    EXPECT_EQ(e_->APS[1].ServerID, 999u);
    EXPECT_EQ(e_->APS[1].Port, 9999);
    EXPECT_EQ(e_->APS[2].ServerID, 103u);
    EXPECT_EQ(e_->APSIdSnapshot[1], 0u);
}

TEST_F(ApsListAck, NoUsableRelayMarksTheServer)
{
    st_ServerEntry none = TestRelay(5, QLX_NO_SERVER_ID, 5555);
    // Server 1 is marked with 1 << 1 = 2. The rank stays at 65535, so another server's usable list
    // can still be taken afterwards.
    Reply({none}, 10, 0, 1);
    EXPECT_EQ(e_->NoDevice, 2);
    EXPECT_EQ(e_->APSCount, 0);
    EXPECT_EQ(e_->APSListRank, 65535) << "an empty answer is not taken as the list";
    // The UCID is learned even from a reply that names no usable relay.
    EXPECT_EQ(gUCID[0], 0x11223344u);
    Reply({none}, 9, 0, 3);
    EXPECT_EQ(e_->NoDevice, 2 | 8) << "an address outside the own servers";
    Reply({none}, 9, 0, 0);
    Reply({none}, 9, 0, 2);
    // Marks add up over the replies: 2 + 8 + 1 + 4 = 15.
    EXPECT_EQ(e_->NoDevice, 0x0F);
    e_->NoDevice = 7;
    Reply({TestRelay(1, 101, 4001)}, 10, 0, 2);
    EXPECT_EQ(e_->NoDevice, 0) << "a usable list clears the marks";
}

TEST_F(ApsListAck, DroppedReplies)
{
    Reply({TestRelay(1, 101, 4001)}, 10, 0, 0, TestDID("ABC", 999, "DEF"));
    EXPECT_EQ(e_->APSCount, 0);
    EXPECT_EQ(gUCID[0], 0u) << "no entry for the DID";
    // A list without entries is dropped whole, unlike one holding only unusable entries: it sets
    // no mark and its UCID is not learned.
    Reply({}, 10);
    EXPECT_EQ(e_->APSListRank, 65535);
    EXPECT_EQ(e_->NoDevice, 0) << "an empty list";
    EXPECT_EQ(gUCID[0], 0u);
}

TEST_F(ApsListAck, ErrorResultIsKept)
{
    // The result is stored as received and the rest of the reply is ignored, although it carries a
    // usable relay. A non-zero APSListError then ends a running send.
    Reply({TestRelay(1, 101, 4001)}, 10, 0xFE);
    EXPECT_EQ(e_->APSListError, 0xFE);
    EXPECT_EQ(e_->APSCount, 0);
    EXPECT_EQ(gUCID[0], 0u);
    EXPECT_EQ(e_->APSListRank, 65535);
}

/* The relay list is taken only from a server the entry's request went to, at
   the server port, while a send or a receive of the entry waits for it, and
   once per server asked. A forger of the network gets nothing in, not even
   the time of the last server contact. */
TEST_F(ApsListAck, TakenOnlyFromAServerAskedWhileTheEntryWaits)
{
    const st_IPa target = TestIP(10, 77, 0, 40); /* a target's own server, not one of ours */
    struct Row {
        const char *name;
        st_IPa from;
        uint16_t port;
        uint8_t asked;   /* APSListAsked */
        uint8_t sending; /* bSending */
        uint8_t recv;    /* RecvState */
        uint8_t result;
        bool taken;
    } rows[] = {
        {"the second server asked, a send waits", _QLX_gIP_CS[1], QLX_SERVER_PORT, 2, 1, RECV_IDLE, 0, true},
        {"the target's server asked, a receive waits", target, QLX_SERVER_PORT, 4, 0, RECV_WAITING, 0, true},
        {"a refusal of the server asked", _QLX_gIP_CS[1], QLX_SERVER_PORT, 2, 1, RECV_IDLE, 0xFE, true},
        {"its address, another port", _QLX_gIP_CS[1], 40000, 2, 1, RECV_IDLE, 0, false},
        {"another address of the network", TestIP(127, 0, 0, 9), QLX_SERVER_PORT, 7, 1, RECV_IDLE, 0, false},
        {"a refusal from another address", TestIP(127, 0, 0, 9), QLX_SERVER_PORT, 7, 1, RECV_IDLE, 0xFE, false},
        {"a server not asked this time", _QLX_gIP_CS[1], QLX_SERVER_PORT, 5, 1, RECV_IDLE, 0, false},
        {"the server asked, nothing waits", _QLX_gIP_CS[1], QLX_SERVER_PORT, 2, 0, RECV_IDLE, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        e_->Server[0] = _QLX_gIP_CS[0];
        e_->Server[1] = _QLX_gIP_CS[1];
        e_->Server[2] = target;
        e_->APSListAsked = row.asked;
        e_->bSending = row.sending;
        e_->RecvState = row.recv;
        e_->APSCount = 0;
        e_->APSListRank = 65535;
        e_->APSListError = 0;
        gUCID[0] = gUCID[1] = 0;
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        uint8_t p[QLX_PAYLOAD_MAX];
        uint16_t n = PeerBuild_APSList_Ack(p, TestDID(), kServerUCID, row.result, 0, {TestRelay(9, 909, 4009)});
        QLX_RxMsg m = TestMsg(p, n, row.from, row.port, 50);
        QLX_Dispatch(MSG_APSLIST_ACK, &m);
        bool tookSomething = e_->APSCount != 0 || e_->APSListError != 0 || gUCID[0] != 0;
        EXPECT_EQ(tookSomething, row.taken);
        EXPECT_EQ(gTime_LastAckFromServer, row.taken ? 50u : 0xFFFFFFFFu);
        if (row.taken) {
            /* Each server asked answers once: the same reply again is a copy. */
            e_->APSCount = 0;
            e_->APSListRank = 65535;
            e_->APSListError = 0;
            gTime_LastAckFromServer = 0xFFFFFFFFu;
            QLX_Dispatch(MSG_APSLIST_ACK, &m);
            EXPECT_EQ(e_->APSCount, 0);
            EXPECT_EQ(e_->APSListError, 0);
            EXPECT_EQ(gTime_LastAckFromServer, 0xFFFFFFFFu);
        }
    }
    e_->RecvState = RECV_IDLE;
}

/* --- Command_AckP and Command_AckD --- */

class CommandAcks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The relay UCID and the local one must differ, as the handlers tell by them how a command
        // was sent.
        gUCID[0] = 0x01020304u;
        gUCID[1] = 0x05060708u;
        gUCID_Lan[0] = 0xFF7F2710u;
        gUCID_Lan[1] = 1700000000u;
        // A start value no test message carries, so a noted contact time is recognisable.
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        QLX_Lock();
        idx_ = TestDeviceEntry(TestDID());
        e_ = &gDeviceInfo[idx_];
        // Slot i gets its own address and port, since an acknowledgement is matched to a slot by
        // its sender.
        for (int i = 0; i < 3; i++) e_->APS[i] = TestRelay((uint8_t)(i + 1), 100u + i, (uint16_t)(4000 + i));
        e_->APSCount = 3;
        // The index of the command in flight; acknowledgements with 41 or 43 count as belonging to
        // another command.
        e_->CmdIndex = 42;
        e_->bSending = 1;
    }
    void TearDown() override { QLX_Unlock(); }
    /* An acknowledgement of a command with the given UCID and index, from
       relay slot `slot` (3: an unknown sender; 4: the device's own
       local-network address and port). */
    void Ack(void (*handler)(const QLX_RxMsg *), const uint32_t ucid[2], uint32_t index, uint8_t result, int slot,
             const st_DID &did = TestDID())
    {
        uint8_t cmd[QLX_PAYLOAD_MAX], p[ACK_SIZE];
        // The command is built first and the acknowledgement derived from it, so DID, UCID and
        // index reach the handler the way a peer echoes them.
        PeerBuild_CmdResp(cmd, did, ucid, TestIP(127, 0, 0, 1), 10000, 1700000000u, index, nullptr, 0);
        // The result travels as a signed byte, so 255, 254 and 253 in the tables are -1, -2 and
        // -3.
        PeerBuild_Ack(p, cmd, (int8_t)result);
        st_IPa from = slot < 3 ? e_->APS[slot].Addr : slot == 4 ? kLanDevice : TestIP(127, 0, 0, 9);
        uint16_t port = slot < 3 ? e_->APS[slot].Port : slot == 4 ? kLanDevicePort : 4444;
        QLX_RxMsg m = TestMsg(p, ACK_SIZE, from, port, 77);
        handler(&m);
    }
    int32_t idx_ = -1;
    st_DeviceInfo *e_ = nullptr;
    const st_IPa kLanDevice = TestIP(127, 0, 0, 20);
    static const uint16_t kLanDevicePort = 5000;
};

/* A relay's answer is a sign of a server only from a relay of the running
   send: a forger at another endpoint moves not even the contact time. */
TEST_F(CommandAcks, AckPCountsAsServerContactOnlyFromARelayOfTheSend)
{
    struct Row {
        const char *name;
        int slot;
        uint8_t sending;
        bool contact;
    } rows[] = {
        {"the second relay", 1, 1, true},
        {"a host that is no relay", 3, 1, false},
        {"the device's own address", 4, 1, false},
        {"the second relay, no send running", 1, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        e_->bSending = row.sending;
        e_->CmdAckP_OK = 0;
        gTime_LastAckFromServer = 0xFFFFFFFFu;
        Ack(
            [](const QLX_RxMsg *m) { QLX_Dispatch(MSG_COMMAND_ACKP, m); }, gUCID, 42, 0, row.slot);
        EXPECT_EQ(gTime_LastAckFromServer, row.contact ? 77u : 0xFFFFFFFFu);
        EXPECT_EQ(e_->CmdAckP_OK, row.contact ? 2 : 0);
    }
    e_->bSending = 1;
}

TEST_F(CommandAcks, AckPMarksTheSendersSlot)
{
    // Result 0 from slot 1 gives CmdAckP_OK = 2. Any other result is a refusal: slot 2 adds 4 and
    // slot 0 adds 1, so CmdAckP_Fail is 5.
    Ack(Handle_Command_AckP, gUCID, 42, 0, 1);
    Ack(Handle_Command_AckP, gUCID, 42, 5, 2);
    Ack(Handle_Command_AckP, gUCID, 42, 0xFF, 0);
    EXPECT_EQ(e_->CmdAckP_OK, 2);
    EXPECT_EQ(e_->CmdAckP_Fail, 5);
}

TEST_F(CommandAcks, AckPDropped)
{
    const uint32_t other[2] = {9, 9};
    Ack(Handle_Command_AckP, other, 42, 0, 0);
    // A relay's acknowledgement must carry the UCID used towards relays; the local one is not
    // accepted here.
    Ack(Handle_Command_AckP, gUCID_Lan, 42, 0, 0);
    Ack(Handle_Command_AckP, gUCID, 41, 0, 0);
    Ack(Handle_Command_AckP, gUCID, 42, 0, 3);
    Ack(Handle_Command_AckP, gUCID, 42, 0, 0, TestDID("ABC", 1, "DEF"));
    /* The relay's address with another port is not the relay. */
    e_->APS[1].Port = 1;
    Ack(Handle_Command_AckP, gUCID, 42, 0, 2);
    e_->APS[1].Port = 4001;
    // Just the bit of slot 2, which shows that the five acknowledgements before it left nothing
    // behind.
    EXPECT_EQ(e_->CmdAckP_OK, 4);
    e_->CmdAckP_OK = 0;
    e_->bSending = 0;
    Ack(Handle_Command_AckP, gUCID, 42, 0, 0);
    EXPECT_EQ(e_->CmdAckP_OK, 0) << "neither a send nor a receive runs";
    // With only a receive running, index 7 is accepted although the entry holds 42.
    e_->RecvState = 1;
    Ack(Handle_Command_AckP, gUCID, 7, 1, 0);
    EXPECT_EQ(e_->CmdAckP_Fail, 1) << "a receive alone does not compare the index";
}

// One acknowledgement from the device: the entry's state before it, the message and its sender,
// and the four fields expected afterwards.
struct AckDRow {
    const char *name;
    uint8_t bSending, recvState;
    // Non-zero makes the entry local; the device's own address and port are then the ones accepted
    // for a local UCID.
    uint16_t lanPort;
    int ucidKind; /* 0 gUCID, 1 gUCID_Lan, 2 other */
    uint32_t index;
    uint8_t result;
    int slot;
    // Paths that had already acknowledged. A later refusal on such a path, or a foreign result
    // after any acknowledgement, must not mark anything.
    uint8_t okBefore;
    /* expected after */
    uint8_t ok, notRecv, pollAck, peerClosed;
};

TEST_F(CommandAcks, AckDTable)
{
    // Results seen here: 0 taken, 255 not receiving, 254 foreign, 3 poll acknowledged, 253
    // exchange closed. A relay in slot i sets bit i, so relay 1 gives 2; a local answer stands for
    // every path and gives 7. A foreign result sets 0xF0, leaving the low bits that the end test
    // reads at zero. Result 0 needs a running send, and through a relay it also counts as a poll
    // acknowledgement. Results 0, 253, 254 and 255 need the current index; 3 does not.
    const AckDRow rows[] = {
        {"taken via relay 1", 1, 0, 0, 0, 42, 0, 1, 0, 2, 0, 2, 0},
        {"taken locally", 1, 0, 5000, 1, 42, 0, 4, 0, 7, 0, 0, 0},
        {"taken locally, forged from another address", 1, 0, 5000, 1, 42, 0, 3, 0, 0, 0, 0, 0},
        {"taken from an unknown relay", 1, 0, 0, 0, 42, 0, 3, 0, 0, 0, 0, 0},
        {"taken, old index", 1, 0, 0, 0, 41, 0, 1, 0, 0, 0, 0, 0},
        {"other UCID", 1, 0, 0, 2, 42, 0, 1, 0, 0, 0, 0, 0},
        {"idle entry", 0, 0, 0, 0, 42, 0, 1, 0, 0, 0, 0, 0},
        {"not receiving via relay 2", 1, 0, 0, 0, 42, 255, 2, 0, 0, 4, 0, 0},
        {"not receiving after taken on that relay", 1, 0, 0, 0, 42, 255, 2, 4, 4, 0, 0, 0},
        {"not receiving locally", 1, 0, 5000, 1, 42, 255, 4, 0, 0, 7, 0, 0},
        {"not receiving locally, forged", 1, 0, 5000, 1, 42, 255, 3, 0, 0, 0, 0, 0},
        {"not receiving, old index", 1, 0, 0, 0, 40, 255, 2, 0, 0, 0, 0, 0},
        {"foreign locally", 1, 0, 5000, 1, 42, 254, 4, 0, 0, 0xF0, 0, 0},
        {"foreign from relay 1", 1, 0, 0, 0, 42, 254, 1, 0, 0, 0xF0, 0, 0},
        {"foreign after relay 0 took it", 1, 0, 0, 0, 42, 254, 1, 1, 1, 0, 0, 0},
        {"foreign from an unknown sender", 1, 0, 0, 0, 42, 254, 3, 0, 0, 0, 0, 0},
        {"foreign, old index", 1, 0, 0, 0, 43, 254, 1, 0, 0, 0, 0, 0},
        {"other result", 1, 0, 0, 0, 42, 7, 1, 0, 0, 0, 0, 0},
        {"poll acknowledged via relay 2, any index", 0, 1, 0, 0, 5, 3, 2, 0, 0, 0, 4, 0},
        {"poll acknowledged locally", 0, 1, 5000, 1, 5, 3, 4, 0, 0, 0, 7, 0},
        {"poll from an unknown relay", 0, 1, 0, 0, 5, 3, 3, 0, 0, 0, 0, 0},
        {"poll answered 253 via relay 2", 0, 1, 0, 0, 42, 253, 2, 0, 0, 0, 0, 1},
        {"253 answering an older poll", 0, 1, 0, 0, 41, 253, 2, 0, 0, 0, 0, 0},
        {"poll answered 253 from an unknown sender", 0, 1, 0, 0, 42, 253, 3, 0, 0, 0, 0, 0},
        {"poll answered 253 locally, forged", 0, 1, 5000, 1, 42, 253, 3, 0, 0, 0, 0, 0},
        {"253 while only sending", 1, 0, 0, 0, 42, 253, 1, 0, 0, 0, 0, 0},
        {"3 while only sending", 1, 0, 0, 0, 42, 3, 1, 0, 0, 0, 0, 0},
        {"poll during a send, then nothing more", 1, 1, 0, 0, 42, 3, 0, 0, 0, 0, 1, 0},
        {"taken during a receive", 1, 1, 0, 0, 42, 0, 0, 0, 1, 0, 1, 0},
        {"taken while only receiving", 0, 1, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0},
        {"253 during a send and a receive", 1, 1, 0, 0, 42, 253, 0, 0, 0, 0, 0, 1},
        {"local UCID from a relay address", 1, 0, 0, 1, 42, 0, 1, 0, 2, 0, 2, 0},
    };
    const uint32_t other[2] = {9, 9};
    for (const AckDRow &r : rows) {
        SCOPED_TRACE(r.name);
        st_DeviceInfo saved = *e_;
        e_->bSending = r.bSending;
        e_->RecvState = r.recvState;
        e_->LanPort = r.lanPort;
        // Gives the forged rows a known device address to fail against: slot 3 sends from a
        // different address and port.
        if (r.lanPort != 0) e_->LanAddr = kLanDevice;
        e_->CmdAckD_OK = r.okBefore;
        const uint32_t *ucid = r.ucidKind == 0 ? gUCID : r.ucidKind == 1 ? gUCID_Lan : other;
        Ack(Handle_Command_AckD, ucid, r.index, r.result, r.slot);
        EXPECT_EQ(e_->CmdAckD_OK, r.ok);
        EXPECT_EQ(e_->CmdAckD_NotRecv, r.notRecv);
        EXPECT_EQ(e_->PollAck, r.pollAck);
        EXPECT_EQ(e_->bPeerClosed, r.peerClosed);
        // The device's acknowledgements leave the relay's own fields alone in every row, so the
        // outcome can still tell who answered.
        EXPECT_EQ(e_->CmdAckP_OK, 0);
        EXPECT_EQ(e_->CmdAckP_Fail, 0);
        *e_ = saved;
    }
}

TEST_F(CommandAcks, AckDServerContactOnlyThroughRelays)
{
    // The local UCID proves no contact with a server, even when the sender is a relay's address,
    // so the time stays unset.
    Ack(Handle_Command_AckD, gUCID_Lan, 42, 0, 1);
    EXPECT_EQ(gTime_LastAckFromServer, 0xFFFFFFFFu);
    /* Noted before the DID is looked at. */
    Ack(Handle_Command_AckD, gUCID, 42, 0, 1, TestDID("NONE", 1, "X"));
    // 77 is the time Ack gives its messages. The DID has no entry, yet the contact counts, because
    // the UCID alone shows that the answer came by way of a relay.
    EXPECT_EQ(gTime_LastAckFromServer, 77u);
}

} // namespace
