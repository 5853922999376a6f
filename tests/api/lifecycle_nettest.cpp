/* Initialize and DeInitialize on real sockets, with three test servers on
   127.0.0.1, .2 and .3 at port 32700: the result codes in their order, what
   each failure closes again, the greeting of the servers, the engine's start
   and stop, repeated cycles in one process and what a new start forgets of
   the last, and sockets at descriptors of 1024 and above. */
#include "descriptors.h"
#include "lifecycle_support.h"
#include "netns.h"
#include "peer.h"
#include "sockets.h"

#include <gtest/gtest.h>

#include "compat.h"
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char kKey[] = "Key4567890123456";
const char kDID[] = "ABC-123456-DEF";
const uint16_t kPort = 32760;

std::string Encode(const std::string &plain)
{
    std::vector<char> out(2 * plain.size() + 1, 0);
    QLX_InitStringEncode(plain.c_str(), out.data());
    return std::string(out.data());
}

int32_t ResolveNothing(const char *, st_IPa *)
{
    return -1;
}

class LifecycleNetTest : public ::testing::Test {
protected:
    TestPeer servers_[3];
    std::string init_;
    QLX_ResolveFn resolve_ = nullptr;

    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        resolve_ = QLX_gResolve;
        const char *addrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(servers_[i].Open(addrs[i], QLX_SERVER_PORT, kKey));
            servers_[i].Start();
        }
        init_ = PeerInitString(addrs[0], addrs[1], addrs[2]);
    }

    void TearDown() override
    {
        if (_QLX_gbFlag_Initialized.load() == 1) QLX_ZEPA_DeInitialize();
        QLX_gEngineStartHook = nullptr;
        if (resolve_ != nullptr) QLX_gResolve = resolve_;
        for (TestPeer &s : servers_) s.Close();
    }

    void ExpectNothingOpen()
    {
        EXPECT_EQ(_QLX_gbFlag_Initialized.load(), 0);
        EXPECT_EQ(_QLX_gSkt, -1);
        EXPECT_EQ(_QLX_gSkt_LanSearch, -1);
        EXPECT_EQ(gState_ThreadEngine.load(), 0);
    }
};

TEST_F(LifecycleNetTest, ClientStartsGreetsTheServersAndStopsCleanly)
{
    const int fds = QLX_TestFdCount();
    const int threads = QLX_TestThreadCount();
    gTime_UTC = 5;
    gCmdIndex = 9;
    gRespIndex = 7;
    /* State machines left mid-way by an earlier run, and an engine clock far
       from 0, so that the start time Initialize records is told apart. */
    gState_GPSUpdate = 3;
    gState_APSSelect = 4;
    (void)_QLX_GetTimeCount();
    g__QLX_TimeSec_0 -= 500;
    const uint32_t timeBeforeStart = _QLX_GetTimeCount();
    ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, nullptr, kKey), QLX_OK);
    const uint32_t timeAfterStart = _QLX_GetTimeCount();
    EXPECT_EQ(_QLX_gbFlag_Initialized.load(), 1);
    EXPECT_EQ(gState_ThreadEngine.load(), 2);
    EXPECT_GE(_QLX_gSkt, 0);
    EXPECT_EQ(_QLX_gSkt_LanSearch, -1) << "a client opens no LAN-search socket";
    EXPECT_EQ(QLX_TestFdCount(), fds + 1);
    EXPECT_EQ(_QLX_gMyLocalPort, kPort);
    EXPECT_EQ(gUseRandomPort, 0);

    QLX_Lock();
    const uint8_t version[4] = {0, 6, 4, 0};
    EXPECT_EQ(memcmp(gMyVersion, version, 4), 0);
    EXPECT_EQ(gTime_UTC, 0u);
    EXPECT_EQ(gCmdIndex, 0);
    EXPECT_EQ(gRespIndex, 0);
    EXPECT_EQ(gTime_LastAckFromServer, 0xFFFFFFFFu) << "the test servers do not answer";
    EXPECT_GE(gTime_Initialized, timeBeforeStart);
    EXPECT_LE(gTime_Initialized, timeAfterStart);
    /* A client runs no state machine, so the reset states stay as set. */
    EXPECT_EQ(gState_GPSUpdate, 0);
    EXPECT_EQ(gState_APSSelect, 0);
    EXPECT_EQ(memcmp(_QLX_gAES128Key, kKey, 16), 0);
    EXPECT_EQ(_QLX_gKeyArraySize, (uint32_t)DH + 1);
    EXPECT_EQ(_QLX_gAES128KeyArray[0], _QLX_gAES128Key);
    EXPECT_EQ(_QLX_gAES128KeyArray[1], gDeviceInfo[0].Key);
    EXPECT_EQ(_QLX_gAES128KeyArray[DH], gDeviceInfo[DH - 1].Key);
    QLX_Unlock();

    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        PeerMsg m;
        ASSERT_TRUE(servers_[i].Expect(MSG_HELLO, &m, 3000));
        EXPECT_EQ(m.wireLen, 16);
        EXPECT_EQ(m.len, 0);
        EXPECT_EQ(m.fromPort, kPort);
        EXPECT_EQ(m.keyIndex, 0);
    }

    EXPECT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    EXPECT_EQ(QLX_ZEPA_DeInitialize(), QLX_ERR_NOT_INITIALIZED);
    ExpectNothingOpen();
    EXPECT_EQ(QLX_TestFdCount(), fds);
#ifdef _WIN32
    /* Under Wine the first start of a thread leaves one worker of the
       system's own behind; that no start leaves one of the library's is
       checked over many cycles by CyclesLeaveNoHandleDescriptorOrThreadBehind. */
    EXPECT_LE(QLX_TestSettledThreadCount(threads), threads + 1) << "the engine thread was joined";
#else
    EXPECT_EQ(QLX_TestSettledThreadCount(threads), threads) << "the engine thread was joined";
#endif
    for (int i = 0; i < 3; i++) EXPECT_EQ(servers_[i].Count(MSG_HELLO), 1) << i;
}

TEST_F(LifecycleNetTest, EmptyDIDIsAClient)
{
    ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, "", kKey), QLX_OK);
    EXPECT_EQ(_QLX_gSkt_LanSearch, -1);
    EXPECT_EQ(_QLX_gDIDString[0], 0);
}

TEST_F(LifecycleNetTest, DeviceOpensTheSearchSocketAndClearsTheServerLists)
{
    const int fds = QLX_TestFdCount();
    gGPSList_MaxNo = 3;
    gpGPSListR[55].ServerID = 7;
    gpAPSList[2].ServerID = 8;
    gpAPSList[0].Port = 9;
    ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, "abc123456def", kKey), QLX_OK);
    EXPECT_GE(_QLX_gSkt_LanSearch, 0);
    EXPECT_EQ(QLX_TestFdCount(), fds + 2);
    QLX_Lock();
    EXPECT_EQ(gGPSList_MaxNo, (uint32_t)QLX_GPSLIST_MAX);
    EXPECT_EQ(gpGPSListR[55].ServerID, 0u);
    EXPECT_EQ(gpAPSList[2].ServerID, 0u);
    EXPECT_EQ(gpAPSList[0].Port, 0);
    EXPECT_STREQ(gzwqDID.Prefix, "ABC");
    EXPECT_STREQ(gzwqDID.Suffix, "DEF");
    EXPECT_EQ(gzwqDID.SerialNo, 123456u);
    QLX_Unlock();
    EXPECT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    ExpectNothingOpen();
    EXPECT_EQ(QLX_TestFdCount(), fds);
}

TEST_F(LifecycleNetTest, DIDIsCutToFortyCharacters)
{
    /* 41 characters do not form a DID (a dash and digits follow the last
       letters); the first 40 do. */
    const std::string did = "ABC-123456-" + std::string(29, 'D') + "9";
    ASSERT_EQ(did.size(), 41u);
    ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, did.c_str(), kKey), QLX_OK);
    EXPECT_EQ(memcmp(_QLX_gDIDString, did.data(), 40), 0);
    QLX_Lock();
    EXPECT_EQ(memcmp(gzwqDID.Suffix, "DDDDDDDD", 8), 0);
    EXPECT_EQ(gzwqDID.SerialNo, 123456u);
    QLX_Unlock();
}

TEST_F(LifecycleNetTest, InitStringOf250CharactersPassesTheLengthTest)
{
    std::string plain = "127.0.0.1,127.0.0.2,127.0.0.3,";
    plain += std::string(125 - plain.size(), 'x');
    const std::string init = Encode(plain);
    ASSERT_EQ(init.size(), 250u);
    EXPECT_EQ(QLX_ZEPA_Initialize((init + "A").c_str(), kPort, nullptr, kKey), QLX_ERR_INVALID_INIT_STRING);
    EXPECT_EQ(QLX_ZEPA_Initialize(init.c_str(), kPort, nullptr, kKey), QLX_OK);
}

TEST_F(LifecycleNetTest, KeyMayHoldAnyCharacters)
{
    static const char key[] = "\x01\x7f !@#$%^&*()_+{";
    static_assert(sizeof key == 17, "16 characters");
    EXPECT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, nullptr, key), QLX_OK);
}

TEST_F(LifecycleNetTest, InitializeWhileInitialisedIsRefused)
{
    ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, nullptr, kKey), QLX_OK);
    const int32_t skt = _QLX_gSkt;
    EXPECT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort + 1, kDID, kKey), QLX_ERR_ALREADY_INITIALIZED);
    EXPECT_EQ(_QLX_gSkt, skt);
    EXPECT_EQ(_QLX_gMyLocalPort, kPort);
    EXPECT_EQ(_QLX_gSkt_LanSearch, -1);
}

TEST_F(LifecycleNetTest, RandomPortComesFromItsRange)
{
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), 0, nullptr, kKey), QLX_OK);
        EXPECT_EQ(gUseRandomPort, 1);
        EXPECT_GE(_QLX_gMyLocalPort, 10000);
        EXPECT_LE(_QLX_gMyLocalPort, 29999);
        PeerMsg m;
        ASSERT_TRUE(servers_[0].Expect(MSG_HELLO, &m, 3000));
        EXPECT_EQ(m.fromPort, _QLX_gMyLocalPort);
        ASSERT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    }
    /* Only the low 16 bits of the port count. */
    ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), 0x10000u + kPort, nullptr, kKey), QLX_OK);
    EXPECT_EQ(gUseRandomPort, 0);
    EXPECT_EQ(_QLX_gMyLocalPort, kPort);
}

TEST_F(LifecycleNetTest, FixedPortInUseIsABindFailureUntilReleased)
{
    const int holder = TestHoldPort(kPort);
    ASSERT_GE(holder, 0);
    const int fds = QLX_TestFdCount();
    const std::string malformed = Encode("127.0.0.1,127.0.0.2,");
    struct Row {
        const char *name;
        const char *init;
        const char *key;
        int32_t expected;
    } rows[] = {
        {"port in use", init_.c_str(), kKey, QLX_ERR_SOCKET_BIND},
        {"a bad key before the port", init_.c_str(), "short", QLX_ERR_INVALID_KEY},
        {"the port before a malformed init string", malformed.c_str(), kKey, QLX_ERR_SOCKET_BIND},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QLX_ZEPA_Initialize(row.init, kPort, kDID, row.key), row.expected);
        ExpectNothingOpen();
        EXPECT_EQ(QLX_TestFdCount(), fds);
    }
    QLX_TestCloseSocket(holder);
    EXPECT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, kDID, kKey), QLX_OK);
}

TEST_F(LifecycleNetTest, SearchPortInUseClosesTheMainSocketAgain)
{
    const int holder = TestHoldPort(QLX_LANSEARCH_PORT);
    ASSERT_GE(holder, 0);
    const int fds = QLX_TestFdCount();
    EXPECT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, kDID, kKey), QLX_ERR_SOCKET_BIND);
    ExpectNothingOpen();
    EXPECT_EQ(QLX_TestFdCount(), fds);
    /* A client needs no search socket. */
    EXPECT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, nullptr, kKey), QLX_OK);
    QLX_TestCloseSocket(holder);
}

#ifndef _WIN32
/* The descriptor limit lowered so that only `allowed` more sockets can be
   made, around one call of Initialize. */
int32_t InitializeWithSocketsLeft(int allowed, const char *init, const char *did)
{
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    int lowest = dup(0);
    close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = (rlim_t)(lowest + allowed);
    setrlimit(RLIMIT_NOFILE, &tight);
    int32_t rc = QLX_ZEPA_Initialize(init, kPort, did, kKey);
    setrlimit(RLIMIT_NOFILE, &saved);
    return rc;
}
#endif

TEST_F(LifecycleNetTest, SocketThatCannotBeMadeIsACreateFailure)
{
    QLX_LINUX_ONLY("the failure is made by lowering the descriptor limit (setrlimit), which Windows "
                   "does not have");
#ifndef _WIN32
    const int fds = QLX_TestFdCount();
    struct Row {
        const char *name;
        int allowed;
        const char *did;
    } rows[] = {{"main socket", 0, nullptr}, {"main socket of a device", 0, kDID}, {"search socket", 1, kDID}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(InitializeWithSocketsLeft(row.allowed, init_.c_str(), row.did), QLX_ERR_SOCKET_CREATE);
        ExpectNothingOpen();
        EXPECT_EQ(QLX_TestFdCount(), fds);
    }
#endif
}

TEST_F(LifecycleNetTest, ConfigurationFailuresCloseTheSocketsAgain)
{
    const int fds = QLX_TestFdCount();
    const std::string twoEntries = Encode("127.0.0.1,127.0.0.2,");
    const std::string blank = Encode("127.0.0.1,127 .0.0.2,127.0.0.3,");
    struct Row {
        const char *name;
        const char *init;
        const char *did;
        bool resolveNothing;
        int32_t expected;
    } rows[] = {
        {"two entries, client", twoEntries.c_str(), nullptr, false, QLX_ERR_INVALID_INIT_STRING},
        {"blank in a name, device", blank.c_str(), kDID, false, QLX_ERR_INVALID_INIT_STRING},
        {"malformed init string before a bad DID", twoEntries.c_str(), "123-ABC", false, QLX_ERR_INVALID_INIT_STRING},
        {"no name resolves, client", init_.c_str(), nullptr, true, QLX_ERR_SERVER_UNRESOLVED},
        {"no name resolves, before a bad DID", init_.c_str(), "ABC-123", true, QLX_ERR_SERVER_UNRESOLVED},
        {"bad DID", init_.c_str(), "123-ABC", false, QLX_ERR_INVALID_DID},
        {"DID without suffix", init_.c_str(), "ABC-123", false, QLX_ERR_INVALID_DID},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QLX_gResolve = row.resolveNothing ? ResolveNothing : resolve_;
        EXPECT_EQ(QLX_ZEPA_Initialize(row.init, kPort, row.did, kKey), row.expected);
        ExpectNothingOpen();
        EXPECT_EQ(QLX_TestFdCount(), fds);
    }
    QLX_gResolve = resolve_;
    EXPECT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, kDID, kKey), QLX_OK);
    /* The greeting of the call that succeeded is the only one. */
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(servers_[i].Expect(MSG_HELLO, nullptr, 3000));
        EXPECT_EQ(servers_[i].Count(MSG_HELLO), 1);
    }
}

/* --- engine start --- */

std::atomic<int> gHookEntered{0};
std::atomic<int> gHookRelease{0};

void HoldEngineStart(void)
{
    gHookEntered.store(1);
    for (int i = 0; i < 1000 && gHookRelease.load() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(LifecycleNetTest, EngineThatDoesNotStartInTimeIsWithdrawn)
{
    const int fds = QLX_TestFdCount();
    const int threads = QLX_TestThreadCount();
    QLX_gEngineStartHook = HoldEngineStart;
    /* Let the held thread go only once Initialize has given up on it. */
    std::thread watcher([] {
        for (int i = 0; i < 1000; i++) {
            if (gHookEntered.load() == 1 && gState_ThreadEngine.load() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        gHookRelease.store(1);
    });
    EXPECT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, kDID, kKey), QLX_ERR_ENGINE_START);
    watcher.join();
    EXPECT_EQ(gHookEntered.load(), 1);
    ExpectNothingOpen();
    EXPECT_EQ(QLX_TestFdCount(), fds);
    EXPECT_EQ(QLX_TestSettledThreadCount(threads), threads) << "the late thread ended and was joined";
    for (int i = 0; i < 3; i++) EXPECT_EQ(servers_[i].Count(MSG_HELLO), 0) << i;
    EXPECT_EQ(servers_[0].Count(MSG_GPSLIST), 0) << "the late thread ran no state machine";

    QLX_gEngineStartHook = nullptr;
    EXPECT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, kDID, kKey), QLX_OK);
}

/* --- running and stopping --- */

TEST_F(LifecycleNetTest, FirstHelloAckAfterStartIsRecordedAsContact)
{
    for (TestPeer &s : servers_) s.Start(PeerConfiguredServer({}, 1700000000u));
    ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, nullptr, kKey), QLX_OK);
    bool heard = false;
    for (int i = 0; i < 300 && !heard; i++) {
        QLX_Lock();
        heard = gTime_LastAckFromServer != 0xFFFFFFFFu;
        QLX_Unlock();
        if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(heard);
    QLX_Lock();
    EXPECT_EQ(gTime_UTC, 1700000000u);
    EXPECT_EQ(_QLX_gMyWanPort, kPort);
    QLX_Unlock();
}

TEST_F(LifecycleNetTest, DeInitializeEndsAWaitingRecv)
{
    ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, kDID, kKey), QLX_OK);
    std::atomic<int32_t> result{1};
    std::thread receiver([&result] {
        uint8_t buf[64];
        uint16_t size = sizeof buf;
        result.store(QLX_ZEPA_Recv(buf, &size, 0, 0));
    });
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; i++) {
        QLX_Lock();
        waiting = gFlagRecv == 1;
        QLX_Unlock();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting);
    EXPECT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    receiver.join();
    EXPECT_EQ(result.load(), QLX_ERR_USER_BREAK);
}

TEST_F(LifecycleNetTest, CyclesLeaveNoHandleDescriptorOrThreadBehind)
{
    const int fds = QLX_TestFdCount();
    int threads = QLX_TestThreadCount();
    for (int cycle = 0; cycle < 5; cycle++) {
        SCOPED_TRACE(cycle);
        /* Under Wine the first start of a thread leaves one worker of the
           system's own behind: the count is taken after the first cycle. */
        if (cycle == 1 && QLX_TEST_ON_WINDOWS) threads = QLX_TestSettledThreadCount(threads + 1);
        const char *did = cycle % 2 == 0 ? kDID : nullptr;
        ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), cycle < 3 ? kPort : 0, did, kKey), QLX_OK);
        QLX_Lock();
        for (int i = 0; i < DH; i++) EXPECT_EQ(gDeviceInfo[i].bInUse, 0) << "device entry " << i;
        for (int i = 0; i < CH; i++) EXPECT_EQ(gClientInfo[i].bInUse, 0) << "client entry " << i;
        /* Handles as a send and a receive would have left them. */
        gDeviceInfo[2].bInUse = 1;
        gDeviceInfo[2].DID.SerialNo = 1;
        gClientInfo[3].bInUse = 1;
        gClientInfo[3].UCID[0] = 5;
        QLX_Unlock();
        ASSERT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
        for (const QLX_TestApiRow &row : QLX_TestApiCalls()) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.call(), QLX_ERR_NOT_INITIALIZED);
        }
        ExpectNothingOpen();
        EXPECT_EQ(gDeviceInfo[2].bInUse, 0);
        EXPECT_EQ(gClientInfo[3].bInUse, 0);
        /* Closing them remembered both peers; nothing is left of that. */
        QLX_Lock();
        uint32_t ts = 0, idx = 0;
        const uint32_t ucid[2] = {5, 0};
        st_DID closedDid;
        memset(&closedDid, 0, sizeof(closedDid));
        closedDid.SerialNo = 1;
        EXPECT_EQ(__QLX_API_GetLastCmdIndex(ucid, &ts, &idx), -1);
        EXPECT_EQ(__QLX_API_GetLastRespIndex(&closedDid, &ts, &idx), -1);
        QLX_Unlock();
    }
    EXPECT_EQ(QLX_TestFdCount(), fds);
    EXPECT_EQ(QLX_TestSettledThreadCount(threads), threads);
}

/* Waits (boundedly) until a server packet has been handled since Initialize. */
bool HeardFromAServer()
{
    int32_t last = -1;
    for (int i = 0; i < 500; i++) {
        if (QLX_ZEPA_StatusCheck(&last, nullptr, nullptr) != QLX_OK) return false;
        if (last >= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/* In a process with many files open the library's sockets get descriptors
   of 1024 and above; the engine must still receive on them. */
TEST_F(LifecycleNetTest, SocketsAboveDescriptor1024StillReceive)
{
    for (TestPeer &s : servers_) s.Start(PeerConfiguredServer({}, 1700000000u));
    HighDescriptors taken;
    const std::string why = taken.Occupy(1030);
    if (!why.empty()) GTEST_SKIP() << why;
    struct Row {
        const char *name;
        const char *did;
    } rows[] = {{"client", nullptr}, {"device", kDID}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, row.did, kKey), QLX_OK);
        ASSERT_GT(_QLX_gSkt, 1024);
        EXPECT_TRUE(HeardFromAServer()) << "the Hello_Ack of the servers was never handled";
        ASSERT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    }
}

/* The relay set a registered device holds, with what its keep-alive learnt:
   entries at loopback addresses where nobody listens. */
void LeaveRelaysOfARegisteredDevice()
{
    QLX_Lock();
    for (int i = 0; i < QLX_APS_MAX; i++) {
        memset(&gpAPSList[i], 0, sizeof gpAPSList[i]);
        gpAPSList[i].Addr = PeerIP("127.0.0.9");
        gpAPSList[i].Port = (uint16_t)(32790 + i);
        gpAPSList[i].ServerID = 500 + i;
        gpGPSList[i] = gpAPSList[i];
        gpGPSListR[i] = gpAPSList[i];
        gFlagConfirmed_APSAlive[i] = 1;
        gFlagConfirmed_APSUpdate[i] = 1;
    }
    gAPSList_Number = QLX_APS_MAX;
    gGPSList_Number = QLX_APS_MAX;
    gGPSListR_Number = QLX_APS_MAX;
    gAPS_AliveAckCounter = QLX_APS_MAX;
    QLX_Unlock();
}

/* Set while the test servers answer Hello; outlives every test, since the
   servers' threads run until TearDown. */
std::atomic<bool> gAnswerHello{false};

PeerAutoReply HelloAckWhileAnswering()
{
    return [](TestPeer &p, const PeerMsg &m) {
        if (m.type != MSG_HELLO || !gAnswerHello.load()) return;
        uint8_t buf[64];
        uint16_t n = PeerBuild_Hello_Ack(buf, m.from, 1700000000u, m.fromPort);
        p.Send(m.from, m.fromPort, MSG_HELLO_ACK, buf, n);
    };
}

/* Once a marker sent after them has come, the peer has handled every
   datagram the library sent it before. The marker is an Alive, which the
   test servers do not answer. */
void Flush(TestPeer &p)
{
    QLX_Lock();
    _QLX_Proto_Send_Alive(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &p.Addr(), p.Port(), &gzwqDID, gMyVersion,
                          &_QLX_gMyLocalIP, _QLX_gMyLocalPort, 0);
    QLX_Unlock();
    EXPECT_TRUE(p.Expect(MSG_ALIVE, nullptr, 3000));
}

TEST_F(LifecycleNetTest, NewInitializeForgetsTheRelaysOfTheLastRun)
{
    for (TestPeer &s : servers_) s.Start(HelloAckWhileAnswering());
    struct Row {
        const char *name;
        const char *did;
    } rows[] = {{"device again", kDID}, {"client after a device", nullptr}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        gAnswerHello = false;
        ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, kDID, kKey), QLX_OK);
        LeaveRelaysOfARegisteredDevice();
        ASSERT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);

        ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), kPort, row.did, kKey), QLX_OK);
        /* Initialize's own greeting stays unanswered, so that only the
           greeting of the detection can be detected. */
        for (TestPeer &s : servers_) Flush(s);
        gAnswerHello = true;
        /* Without relays the configured servers are greeted, and they answer. */
        st_NetInfo info;
        EXPECT_EQ(QLX_ZEPA_NetworkDetect(&info, 3000), QLX_OK);
        EXPECT_EQ(info.bDetected, 1);
        EXPECT_STREQ(info.MyWanIP, "127.0.0.1");
        ASSERT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
    }
}

/* The re-creation's walk around a random port (p-1, p+1, p-2, ... p+5, then
   p-1 again) starts at the port a new Initialize drew, whatever step an
   earlier run left it at. The engine is stopped before the walk is driven,
   so that the test thread alone touches the main socket, as the engine
   thread alone does in a running library. */
TEST_F(LifecycleNetTest, RandomPortWalkStartsAtTheNewPort)
{
    const int offsets[] = {-1, 1, -2, 2, -3, 3, -4, 4, -5, 5, -1};
    const int32_t leftAt[] = {3, 10};
    for (int32_t left : leftAt) {
        SCOPED_TRACE("walk left at step " + std::to_string(left));
        QLX_Lock();
        gFalgSocketResetCounter = left;
        QLX_Unlock();
        ASSERT_EQ(QLX_ZEPA_Initialize(init_.c_str(), 0, nullptr, kKey), QLX_OK);
        QLX_Lock();
        const uint16_t drawn = _QLX_gMyLocalPort;
        QLX_Unlock();
        ASSERT_EQ(QLX_ZEPA_DeInitialize(), QLX_OK);
        for (int offset : offsets) {
            SCOPED_TRACE(offset);
            QLX_Lock();
            gFlagResetSocket = 1;
            QLX_Unlock();
            QLX_IdlePass();
            QLX_Lock();
            EXPECT_EQ(gFlagResetSocket, 0);
            EXPECT_EQ(_QLX_gMyLocalPort, (uint16_t)(drawn + offset));
            EXPECT_GE(_QLX_gSkt, 0);
            QLX_Unlock();
        }
        QLX_Lock();
        if (_QLX_gSkt >= 0) _QLX_Socket_Close(_QLX_gSkt);
        _QLX_gSkt = -1;
        QLX_Unlock();
    }
}

} // namespace
