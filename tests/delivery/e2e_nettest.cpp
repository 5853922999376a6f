/* End to end: a client and a device in two processes exchanging commands and
   responses over the local network; duplicate suppression of responses as a
   client sees it; concurrent sends from several threads to several devices
   played by peers behind relays. */
#include "sendto_netfixture.h"

#include "compat.h"
#include "retry.h"
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Both processes share one loopback network, so their ports must differ. The parent also compares
// kDevicePort with the LAN port that the client recorded.
const uint16_t kClientPort = 21002, kDevicePort = 21001;
// Parent and child index this table by round, so both must run the same rounds in the same order.
// A size above 1280 would overrun data in the parent and reply in the child.
const uint16_t kSizes[2] = {1, 1280};
const uint8_t kDupData[5] = {'X', 'X', 'X', 'X', 'X'};

#ifndef _WIN32
// Both processes compute the pattern on their own, so no expected data crosses between them. The
// cast keeps the low eight bits: size 1280 at i = 37 gives 1280 + 259 = 1539, which becomes 3.
uint8_t CommandByte(uint16_t size, int i)
{
    return (uint8_t)(size + 7 * i);
}
// Differs from the command pattern so that an echoed command does not pass as a reply: for size 1,
// byte 0 is 3 + 0 + 1 = 4, while the command byte is 1.
uint8_t ReplyByte(uint16_t size, int i)
{
    return (uint8_t)(size * 3 + 11 * i + 1);
}


/* The device process. Its exit code names the first step that went wrong
   (0: all went well). Retries SendBack while the client has not yet called
   RecvFrom (-24). */
int DeviceMain(int readyFd)
{
    std::string init = PeerInitString("127.0.0.1", "127.0.0.2", "127.0.0.3");
    if (QLX_ZEPA_Initialize(init.c_str(), kDevicePort, kDIDText, kOwnKey) != QLX_OK) return 10;
    if (write(readyFd, "R", 1) != 1) return 11;
    static uint8_t buf[1400], reply[1280];
    for (int round = 0; round < 2; round++) {
        uint16_t size = sizeof buf, n = kSizes[round];
        int32_t ch = QLX_ZEPA_Recv(buf, &size, 15000, 0);
        if (ch < 0) return 20 + round;
        if (size != n) return 22 + round;
        for (int i = 0; i < n; i++)
            if (buf[i] != CommandByte(n, i)) return 24 + round;
        for (int i = 0; i < n; i++) reply[i] = ReplyByte(n, i);
        int32_t rc = RetryPaced([&] { return QLX_ZEPA_SendBack(ch, reply, n, 2000); }, QLX_ERR_CLIENT_NOT_RECEIVING,
                                Clock::now() + std::chrono::seconds(15));
        if (rc != QLX_OK) return 30 + round;
    }
    /* The same data under a new index within 60 s is taken once. */
    uint16_t size = sizeof buf;
    if (QLX_ZEPA_Recv(buf, &size, 15000, 0) < 0) return 40;
    if (size != sizeof kDupData || memcmp(buf, kDupData, size) != 0) return 41;
    size = sizeof buf;
    if (QLX_ZEPA_Recv(buf, &size, 3000, 0) != QLX_ERR_TIMEOUT) return 42;
    QLX_ZEPA_DeInitialize();
    return 0;
}

/* The device process of a client that polls with the same command: answers
   every command it is handed with kPolledReply until the parent writes to
   stopFd. Exits with 0 when it was handed exactly one command, with 60 plus
   their count when more, and with other codes for a step gone wrong. */
const uint16_t kPollClientPort = 21012, kPollDevicePort = 21011;
const uint8_t kPolledCommand[6] = {'s', 't', 'a', 't', 'u', 's'};
const uint8_t kPolledReply[5] = {'2', '1', '.', '5', 'C'};

int PolledDeviceMain(int readyFd, int stopFd)
{
    std::string init = PeerInitString("127.0.0.1", "127.0.0.2", "127.0.0.3");
    if (QLX_ZEPA_Initialize(init.c_str(), kPollDevicePort, kDIDText, kOwnKey) != QLX_OK) return 10;
    if (write(readyFd, "R", 1) != 1) return 11;
    int handed = 0;
    static uint8_t buf[1400];
    for (int i = 0; i < 240; i++) {
        pollfd pfd = {stopFd, POLLIN, 0};
        if (poll(&pfd, 1, 0) == 1) break;
        uint16_t size = sizeof buf;
        int32_t ch = QLX_ZEPA_Recv(buf, &size, 500, 0);
        if (ch == QLX_ERR_TIMEOUT) continue;
        if (ch < 0) return 20;
        handed++;
        if (size != sizeof kPolledCommand || memcmp(buf, kPolledCommand, size) != 0) return 21;
        int32_t rc = RetryPaced([&] { return QLX_ZEPA_SendBack(ch, kPolledReply, sizeof kPolledReply, 2000); },
                                QLX_ERR_CLIENT_NOT_RECEIVING, Clock::now() + std::chrono::seconds(15));
        if (rc != QLX_OK) return 30;
    }
    QLX_ZEPA_DeInitialize();
    return handed == 1 ? 0 : 60 + handed;
}

int32_t SendRetrying(const uint8_t *data, uint16_t n)
{
    return RetryPaced([&] { return QLX_ZEPA_SendTo(kDIDText, data, n, 0); }, QLX_ERR_DEVICE_NOT_RECEIVING,
                      Clock::now() + std::chrono::seconds(15));
}
#endif

#ifndef _WIN32
/* Waits for the child started by this test, killing it (by its PID) when it
   does not end in time. */
int WaitChild(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 600; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 101;
}

#endif

#ifndef _WIN32
/* The client's side of an end-to-end test: the three configured servers as
   test peers, the library initialised as a client on port, and the device
   child's one byte on readyFd, which it writes once it waits in Recv. */
static void StartClientBesideDevice(TestPeer (&servers)[3], uint16_t port, int readyFd)
{
    for (int i = 0; i < 3; i++) {
        char addr[16];
        snprintf(addr, sizeof addr, "127.0.0.%d", i + 1);
        ASSERT_TRUE(servers[i].Open(addr, QLX_SERVER_PORT, kOwnKey));
        servers[i].Start(PeerConfiguredServer({}, kServerTime));
    }
    std::string init = PeerInitString("127.0.0.1", "127.0.0.2", "127.0.0.3");
    ASSERT_EQ(QLX_ZEPA_Initialize(init.c_str(), port, nullptr, kOwnKey), QLX_OK);
    pollfd pfd = {readyFd, POLLIN, 0};
    char mark = 0;
    ASSERT_EQ(poll(&pfd, 1, 15000), 1);
    ASSERT_EQ(read(readyFd, &mark, 1), 1);
}
#endif

TEST(EndToEnd, LanExchangeBetweenTwoProcesses)
{
    QLX_REQUIRE_NETNS();
    QLX_LINUX_ONLY("the device is a child made by fork; for Windows the interoperability run "
                   "(tests/cross/interop.sh) has a Windows device and client in two processes");
#ifndef _WIN32
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        _exit(DeviceMain(fds[1]));
    }
    close(fds[1]);
    TestPeer servers[3];
    ASSERT_NO_FATAL_FAILURE(StartClientBesideDevice(servers, kClientPort, fds[0]));

    static uint8_t data[1280], buf[1400];
    int32_t handle = -1;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        uint16_t n = kSizes[round];
        for (int i = 0; i < n; i++) data[i] = CommandByte(n, i);
        handle = SendRetrying(data, n);
        ASSERT_GE(handle, QLX_DEVICE_HANDLE_BASE);
        uint16_t size = sizeof buf;
        ASSERT_EQ(QLX_ZEPA_RecvFrom(handle, buf, &size, 15000), QLX_OK);
        ASSERT_EQ(size, n);
        int wrong = 0;
        for (int i = 0; i < n; i++) wrong += buf[i] != ReplyByte(n, i);
        EXPECT_EQ(wrong, 0);
    }
    QLX_Lock();
    int32_t idx = handle - QLX_DEVICE_HANDLE_BASE;
    EXPECT_NE(gDeviceInfo[idx].LanPort, 0) << "the device was found on the local network";
    EXPECT_EQ(gDeviceInfo[idx].LanPort, kDevicePort);
    QLX_Unlock();
    for (auto &s : servers) EXPECT_EQ(s.Count(MSG_APSLIST), 0);

    /* Twice the same data: both sends are acknowledged, the device takes
       one (it checks that itself). */
    EXPECT_EQ(SendRetrying(kDupData, sizeof kDupData), handle);
    EXPECT_EQ(SendRetrying(kDupData, sizeof kDupData), handle);
    EXPECT_EQ(WaitChild(pid), 0);
    close(fds[0]);
    QLX_ZEPA_DeInitialize();
#endif
}

/* A client polling a device with the same command, three times within a
   minute: the device's application is handed it once and answers once, and
   the client's receive returns the answer every time. */
TEST(EndToEnd, PollingWithTheSameCommandGetsTheAnswerEachTime)
{
    QLX_REQUIRE_NETNS();
    QLX_LINUX_ONLY("the device is a child made by fork");
#ifndef _WIN32
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        close(stop[1]);
        _exit(PolledDeviceMain(ready[1], stop[0]));
    }
    close(ready[1]);
    close(stop[0]);
    TestPeer servers[3];
    ASSERT_NO_FATAL_FAILURE(StartClientBesideDevice(servers, kPollClientPort, ready[0]));

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        int32_t handle = SendRetrying(kPolledCommand, sizeof kPolledCommand);
        ASSERT_GE(handle, QLX_DEVICE_HANDLE_BASE);
        uint8_t buf[64];
        uint16_t size = sizeof buf;
        ASSERT_EQ(QLX_ZEPA_RecvFrom(handle, buf, &size, 15000), QLX_OK);
        ASSERT_EQ(size, sizeof kPolledReply);
        EXPECT_EQ(memcmp(buf, kPolledReply, size), 0);
    }
    ASSERT_EQ(write(stop[1], "S", 1), 1);
    EXPECT_EQ(WaitChild(pid), 0) << "the device's application was handed the command once";
    close(ready[0]);
    close(stop[1]);
    QLX_ZEPA_DeInitialize();
#endif
}

/* --- duplicates of responses, with a peer as the device --- */

class ClientDuplicates : public ClientNet {
protected:
    // Plays one response against a running RecvFrom: the call runs on its own thread while the LAN
    // peer sends the response and collects the acknowledgement. Returns RecvFrom's code and leaves
    // the acknowledged result in lastAck_.
    int32_t Receive(int32_t h, uint32_t limit, const uint8_t *data, uint16_t n, uint32_t ts, uint32_t index,
                    uint8_t *buf, uint16_t *size)
    {
        std::atomic<int32_t> rc{1};
        std::thread th([&] { rc = QLX_ZEPA_RecvFrom(h, buf, size, limit); });
        int32_t idx = h - QLX_DEVICE_HANDLE_BASE;
        // The response must not go out before the receive is running. The checks up to the join
        // are non-fatal, since an early return would destroy a joinable thread and end the
        // program.
        EXPECT_TRUE(WaitLocked([idx] { return gDeviceInfo[idx].RecvState == 1; }));
        uint8_t p[QLX_PAYLOAD_MAX];
        UCIDCopy ucid = LanUCID();
        uint16_t len = PeerBuild_CmdResp(p, TestDID(), ucid.w, TestIP(127, 0, 0, 1), _QLX_gMyLocalPort, ts, index, data,
                                         n);
        lanMain_.Send(TestIP(127, 0, 0, 1), _QLX_gMyLocalPort, MSG_RESPONSE, p, len);
        PeerMsg ack;
        // The acknowledgement is awaited before the join because a suppressed copy is acknowledged
        // while RecvFrom keeps waiting for its limit.
        bool acked = lanMain_.Expect(MSG_RESPONSE_ACKC, &ack, 3000);
        th.join();
        EXPECT_TRUE(acked);
        // -1 marks a missing acknowledgement, so it cannot be taken for result 0.
        lastAck_ = acked ? ack.payload[ACK_RESULT] : -1;
        return rc;
    }
    int32_t NewHandle()
    {
        QLX_Lock();
        KnownLanEntry();
        QLX_Unlock();
        return SendBytes(10, 1);
    }
    int lastAck_ = -1;
};

TEST_F(ClientDuplicates, RepeatsAndLateCopies)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.ackD = 0;
    InitClient();
    int32_t h = NewHandle();
    ASSERT_EQ(h, QLX_DEVICE_HANDLE_BASE + 0);
    const uint8_t a[4] = {0xA, 0xB, 0xC, 0xD};
    uint8_t buf[16];
    uint16_t size = sizeof buf;
    ASSERT_EQ(Receive(h, 0, a, 4, 900, 1, buf, &size), QLX_OK);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(memcmp(buf, a, 4), 0);
    EXPECT_EQ(lastAck_, 0);

    size = sizeof buf;
    // The repeat is acknowledged with 0 like a fresh response, yet its data is not delivered. The
    // next call changes the index to 2 and keeps the bytes, which exercises the comparison by
    // content.
    EXPECT_EQ(Receive(h, 300, a, 4, 900, 1, buf, &size), QLX_ERR_TIMEOUT) << "the same index again";
    EXPECT_EQ(lastAck_, 0);
    EXPECT_EQ(Receive(h, 300, a, 4, 900, 2, buf, &size), QLX_ERR_TIMEOUT) << "the same data within 60 s";
    EXPECT_EQ(lastAck_, 0);

    /* Closed: the last pair taken (900, 1) is remembered for ten minutes. */
    ASSERT_EQ(QLX_ZEPA_CloseHandle(h), QLX_OK);
    int32_t h2 = NewHandle();
    // Allocation moves on to index 1 although 0 was just freed. The new entry starts zeroed, so
    // the suppression below has to come from the pair remembered at the close.
    ASSERT_EQ(h2, QLX_DEVICE_HANDLE_BASE + 1);
    EXPECT_EQ(Receive(h2, 300, a, 4, 900, 1, buf, &size), QLX_ERR_TIMEOUT) << "a late copy within ten minutes";
    EXPECT_EQ(lastAck_, 0);

    /* Ten minutes on, the next store walk drops the pair. */
    QLX_Lock();
    // 601 seconds is one past the ten minutes. Closing the unrelated device below is what triggers
    // the store walk, and its different DID leaves the pair under test to expire by age.
    QLX_TestAdvanceSeconds(601);
    int32_t other = TestDeviceEntry(TestDID("OTHER", 5, "X"));
    QLX_Unlock();
    ASSERT_EQ(QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE + other), QLX_OK);
    size = sizeof buf;
    EXPECT_EQ(Receive(h2, 3000, a, 4, 900, 1, buf, &size), QLX_OK) << "the same copy, ten minutes later";
    EXPECT_EQ(size, 4);
    EXPECT_EQ(lastAck_, 0);
}

/* The same bytes as the last response under a new index are a copy of it,
   unless the device has taken a new send since: then they are its answer
   to that send. */
TEST_F(ClientDuplicates, TheSameResponseAnswersANewSend)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.ackD = 0;
    InitClient();
    int32_t h = NewHandle();
    ASSERT_EQ(h, QLX_DEVICE_HANDLE_BASE + 0);
    const uint8_t a[4] = {0xA, 0xB, 0xC, 0xD};
    uint8_t buf[16];
    uint16_t size = sizeof buf;
    ASSERT_EQ(Receive(h, 0, a, 4, 900, 1, buf, &size), QLX_OK);
    struct Row {
        const char *name;
        bool sendFirst;
        uint32_t index;
        uint32_t limit;
        int32_t rc;
    } rows[] = {
        {"no send since: a copy", false, 2, 300, QLX_ERR_TIMEOUT},
        {"after a send the device took: its answer", true, 3, 5000, QLX_OK},
        {"and again without a send: a copy", false, 4, 300, QLX_ERR_TIMEOUT},
        {"after another send: its answer", true, 5, 5000, QLX_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.sendFirst) {
            ASSERT_EQ(SendBytes(10, 1), h);
        }
        size = sizeof buf;
        EXPECT_EQ(Receive(h, row.limit, a, 4, 900, row.index, buf, &size), row.rc);
        EXPECT_EQ(lastAck_, 0);
        if (row.rc == QLX_OK) {
            EXPECT_EQ(size, 4);
            EXPECT_EQ(memcmp(buf, a, 4), 0);
        }
    }
}

/* A device that acknowledges a repeated command but sends no response to it
   (it keeps none): the client's receive waits out its limit, as it always
   did. */
TEST_F(ClientDuplicates, ARepeatToADeviceThatSendsNothingWaitsOutTheLimit)
{
    StartServers({});
    StartLanDevice(false);
    lanPlay_.ackD = 0;
    InitClient();
    int32_t h = NewHandle();
    ASSERT_EQ(h, QLX_DEVICE_HANDLE_BASE + 0);
    const uint8_t a[4] = {0xA, 0xB, 0xC, 0xD};
    uint8_t buf[16];
    uint16_t size = sizeof buf;
    ASSERT_EQ(Receive(h, 0, a, 4, 900, 1, buf, &size), QLX_OK);
    ASSERT_EQ(SendBytes(10, 1), h) << "the same command again, acknowledged";
    int before = lanMain_.Count(MSG_COMMAND);
    size = sizeof buf;
    EXPECT_EQ(QLX_ZEPA_RecvFrom(h, buf, &size, 300), QLX_ERR_TIMEOUT);
    EXPECT_GT(lanMain_.Count(MSG_COMMAND), before) << "the receive polled the device";
}

/* --- several threads, several devices --- */

class ConcurrentSends : public ClientNet {};

TEST_F(ConcurrentSends, EachThreadItsDevice)
{
    const int kDevices = 4, kRounds = 5;
    AddRelays(kDevices);
    StartRelays();
    for (auto &p : plays_) p->ackD = 0;
    std::vector<st_ServerEntry> relays = RelayEntries();
    for (int i = 0; i < 3; i++) {
        // The handler holds its own copy of relays because the servers belong to the fixture and
        // outlive this function's locals.
        servers_[i].Start([relays](TestPeer &peer, const PeerMsg &m) {
            uint8_t out[QLX_PAYLOAD_MAX];
            if (m.type == MSG_HELLO) {
                uint16_t n = PeerBuild_Hello_Ack(out, m.from, kServerTime, m.fromPort);
                peer.Send(m.from, m.fromPort, MSG_HELLO_ACK, out, n);
            } else if (m.type == MSG_APSLIST) {
                st_DID did;
                QLX_GetDIDField(m.payload + REQ_DID, &did);
                // Serial 1 selects relay 0. Serial 0 would wrap to the largest uint32_t and be
                // turned away by the range check.
                uint32_t k = did.SerialNo - 1;
                if (k >= relays.size()) return;
                uint16_t n = PeerBuild_APSList_Ack(out, did, kAssignedUCID, 0, 1, {relays[k]});
                peer.Send(m.from, m.fromPort, MSG_APSLIST_ACK, out, n);
            }
        });
    }
    InitClient();
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized afterwards. Each thread appends to its own
    // inner vector, so no lock is needed.
    std::vector<std::vector<int32_t>> results(kDevices);
    for (int d = 0; d < kDevices; d++) {
        threads.emplace_back([d, &results] {
            char did[32];
            snprintf(did, sizeof did, "DEV-%d-A", d + 1);
            for (int r = 0; r < kRounds; r++) {
                // The first two bytes carry device and round, which the relay check below reads
                // back.
                uint8_t data[8] = {(uint8_t)d, (uint8_t)r, 1, 2, 3, 4, 5, 6};
                results[d].push_back(QLX_ZEPA_SendTo(did, data, sizeof data, 1));
            }
        });
    }
    for (auto &t : threads) t.join();
    std::vector<int32_t> handles;
    for (int d = 0; d < kDevices; d++) {
        SCOPED_TRACE(d);
        ASSERT_EQ(results[d].size(), (size_t)kRounds);
        // Later rounds must reuse the handle from the first, not open another entry for the same
        // device.
        for (int32_t rc : results[d]) EXPECT_EQ(rc, results[d][0]);
        EXPECT_GE(results[d][0], QLX_DEVICE_HANDLE_BASE);
        handles.push_back(results[d][0]);
        /* Each relay saw only its own device's commands, every round. */
        int rounds = 0;
        for (const PeerMsg &m : relays_[d]->Captured()) {
            if (m.decode != 0 || m.type != MSG_COMMAND) continue;
            st_DID did;
            QLX_GetDIDField(m.payload + CMD_DID, &did);
            EXPECT_EQ(did.SerialNo, (uint32_t)d + 1);
            EXPECT_EQ(m.payload[CMD_DATA], d);
            // One bit per round makes repeated copies harmless: five rounds set bits 0 to 4, which
            // is 31, or (1 << 5) - 1.
            rounds |= 1 << m.payload[CMD_DATA + 1];
        }
        EXPECT_EQ(rounds, (1 << kRounds) - 1);
    }
    for (int i = 0; i < kDevices; i++)
        for (int j = i + 1; j < kDevices; j++) EXPECT_NE(handles[i], handles[j]);
    for (auto &s : servers_) {
        // Waiting first lets late requests arrive; the exact count then catches extra ones. Twenty
        // sends must cost four list requests per server.
        EXPECT_TRUE(WaitCount(s, MSG_APSLIST, kDevices));
        EXPECT_EQ(s.Count(MSG_APSLIST), kDevices) << "one list request per device";
    }
}

} // namespace
