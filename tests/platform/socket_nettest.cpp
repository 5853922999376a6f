/* UDP sockets in the test namespace: creation flags, bind conflicts, the
   creation failure message, waiting, receiving and sending. */
#include "platform/platform_internal.h"
#include "descriptors.h"
#include "netns.h"
#include "sockets.h"

#include <gtest/gtest.h>
#include "compat.h"
#ifndef _WIN32
#include <dirent.h>
#endif
#include <errno.h>
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <string>

#ifdef _WIN32
// Exercises the UDP socket calls on real sockets, from creation through waiting, sending and
// receiving to closing. Most tests make their sockets through the fixture, which closes them
// afterwards, send over loopback to a port the system chose, wait for the datagram and then read
// it. Buffers and records are often filled with a marker beforehand, so that bytes the call must
// clear or set can be told from bytes it left alone. The descriptor count and the blocking mode
// are read differently on Windows and on POSIX systems.
static int OpenDescriptorCount(void)
{
    return QLX_TestHandleCount();
}
#else
// Counts the entries of /proc/self/fd, or returns -1 if it cannot be read. The descriptor opened
// for the listing is counted too, which does no harm because callers compare two counts taken the
// same way.
static int OpenDescriptorCount(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        // Skips the . and .. entries; the rest are descriptor numbers.
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}
#endif

#ifdef _WIN32
/* Windows cannot report a socket's mode: a read on the empty socket shows
   it, refused at once when it would block, else ended by a short limit. */
static bool IsNonBlocking(int skt)
{
    DWORD limitMs = 50;
    setsockopt(skt, SOL_SOCKET, SO_RCVTIMEO, &limitMs, sizeof limitMs);
    char b;
    int got = recv((SOCKET)skt, &b, 1, 0);
    // A blocking socket fails here as well once the 50 ms are over, but with a timeout error, so
    // the error code decides and not the failure alone.
    return got < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
}
#else
static bool IsNonBlocking(int skt)
{
    return (fcntl(skt, F_GETFL, 0) & O_NONBLOCK) != 0;
}
#endif

static st_IPa Loopback(void)
{
    // The record keeps IPv4 in bytes 12 to 15 with the rest zero, which is also the form expected
    // back from a receive.
    st_IPa ip;
    memset(&ip, 0, sizeof ip);
    ip.b[12] = 127;
    ip.b[15] = 1;
    return ip;
}

// Owns the sockets made through Make and closes them in TearDown, which runs even when an
// assertion ends a test early.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override { QLX_REQUIRE_NETNS(); }
    void TearDown() override
    {
        for (int s : open_)
            if (s >= 0) _QLX_Socket_Close(s);
    }
    // Passes a failure code through unchanged and records only real descriptors, so tests can
    // check the code itself.
    int Make(uint16_t port, uint8_t nonBlocking, uint8_t reuse)
    {
        int s = _QLX_Socket_Create(port, nonBlocking, reuse);
        if (s >= 0) open_.push_back(s);
        return s;
    }
    // In order of creation. A test that closes one of these itself must set its entry to -1, or
    // TearDown closes that number a second time.
    std::vector<int> open_;
};

TEST_F(Sockets, InitSetsTheFlagOnce)
{
    // Holds only if nothing earlier in the process has initialised the sockets, as the flag is
    // global.
    EXPECT_EQ(gbFlagSocket_Init, 0);
    _QLX_Socket_Init();
    EXPECT_EQ(gbFlagSocket_Init, 1);
    _QLX_Socket_Init();
    EXPECT_EQ(gbFlagSocket_Init, 1);
}

TEST_F(Sockets, CreationFlags)
{
    // The row with nonBlocking 2 expects a blocking socket: the argument is not a plain true or
    // false, and 1 is the value that asks for nonblocking mode.
    struct Row {
        uint8_t nonBlocking, reuse;
        int wantNonBlock, wantReuse;
    } rows[] = {
        {1, 0, 1, 0},
        {0, 0, 0, 0},
        {2, 1, 0, 1},
        {1, 1, 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "nonBlocking " << (int)r.nonBlocking << " reuse " << (int)r.reuse);
        int s = Make(0, r.nonBlocking, r.reuse);
        ASSERT_GE(s, 0);
        EXPECT_EQ(IsNonBlocking(s), r.wantNonBlock == 1);
        int v = -1;
        socklen_t len = sizeof v;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
        // Compared as zero or non-zero, because a system may report a set option with a value
        // other than 1.
        EXPECT_EQ(v != 0, r.wantReuse == 1);
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_BROADCAST, &v, &len), 0);
        // Broadcasting must be allowed whatever the two flags say.
        EXPECT_NE(v, 0);
        int type = 0;
        len = sizeof type;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, SOCK_DGRAM);
        // Port 0 lets the system choose, so a non-zero local port shows that the socket was bound.
        EXPECT_NE(TestLocalPort(s), 0);
    }
}

TEST_F(Sockets, BindConflictGivesMinusTwoAndLeavesNoSocketOpen)
{
    int first = Make(0, 1, 0);
    ASSERT_GE(first, 0);
    uint16_t port = TestLocalPort(first);
    ASSERT_NE(port, 0);
    // Taken while the first socket is open, so an equal count later means that the refused second
    // socket was closed again.
    int before = OpenDescriptorCount();
    /* Wine reports no handle count (0): there the count is not compared. */
    if (!QLX_TEST_ON_WINDOWS) {
        ASSERT_GT(before, 0);
    }
    testing::internal::CaptureStdout();
    int second = Make(port, 1, 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(second, QLX_SOCK_BIND_FAIL);
    if (before > 0) {
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
    // A bind conflict stays silent, unlike a creation failure, which prints a message.
    EXPECT_EQ(printed, "");
}

TEST_F(Sockets, SharedPortWithAddressReuse)
{
    int first = Make(0, 1, 1);
    ASSERT_GE(first, 0);
    // Both sockets ask for address reuse; without it the second bind is the conflict tested above.
    EXPECT_GE(Make(TestLocalPort(first), 1, 1), 0);
}

TEST_F(Sockets, CreationFailurePrintsItsMessage)
{
    QLX_LINUX_ONLY("the creation failure is made by lowering the descriptor limit (setrlimit), which "
                   "Windows does not have; its message there carries the run-time library's errno");
#ifndef _WIN32
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    testing::internal::CaptureStdout();
    /* The lowest free descriptor number as the limit: the next socket cannot be made. */
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    // Copies the hard limit and lowers only the soft one, which an unprivileged process may raise
    // again.
    struct rlimit tight = old;
    tight.rlim_cur = (rlim_t)probe;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    /* Nothing but the call under test while the limit is in force (the
       sanitizers' own checks may need a descriptor). */
    int s = _QLX_Socket_Create(4321, 1, 0);
    // Restored before the output is read and the results are checked, since those steps may need
    // descriptors.
    setrlimit(RLIMIT_NOFILE, &old);
    if (s >= 0) _QLX_Socket_Close(s);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, QLX_SOCK_CREATE_FAIL);
    EXPECT_EQ(printed, "_QLX_ArchAPI_Socket PortNo = 4321, ret=-1, errno=" + std::to_string(EMFILE) + "\n");
#endif
}

TEST_F(Sockets, CloseReportsTheResult)
{
    // Made without Make, because the test closes the socket itself and TearDown must not do so
    // again.
    int s = _QLX_Socket_Create(0, 1, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(_QLX_Socket_Close(s), 0);
    EXPECT_EQ(_QLX_Socket_Close(s), -1);
}

TEST_F(Sockets, ShortDatagramLeavesRestZeroAndReportsSender)
{
    int rx = Make(0, 1, 0);
    int tx = Make(0, 1, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    st_IPa to = Loopback();
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(_QLX_Socket_Send(data, 5, tx, &to, TestLocalPort(rx)), 5);
    int32_t set[1] = {rx};
    ASSERT_EQ(_QLX_Socket_Select(set, 1, 5000), 1);
    uint8_t buf[64];
    // The marker shows that the receive clears the buffer: after 5 bytes of data, bytes 5 to 63
    // must read zero.
    memset(buf, 0xAA, sizeof buf);
    st_IPa from;
    memset(&from, 0xCC, sizeof from);
    uint16_t port = 0;
    ASSERT_EQ(_QLX_Socket_Recv(rx, buf, sizeof buf, &from, &port), 5);
    EXPECT_EQ(memcmp(buf, data, 5), 0);
    for (int i = 5; i < 64; i++) EXPECT_EQ(buf[i], 0) << "byte " << i;
    st_IPa want = Loopback();
    EXPECT_EQ(memcmp(from.b, want.b, 16), 0);
    // The sender's port comes back in host order, directly comparable with the sending socket's
    // local port.
    EXPECT_EQ(port, TestLocalPort(tx));
}

/* The wake is an empty datagram from the socket to its own port on the
   loopback; a socket that is not open (its port unknown) gets none. */
TEST_F(Sockets, WakeSendsAnEmptyDatagramToTheSocketsOwnPort)
{
    int rx = Make(0, 1, 0);
    ASSERT_GE(rx, 0);
    uint16_t port = 0;
    ASSERT_EQ(QLX_SocketLocalPort(rx, &port), 0);
    EXPECT_EQ(port, TestLocalPort(rx));
    QLX_WakeSocket(rx);
    int32_t set[1] = {rx};
    ASSERT_EQ(_QLX_Socket_Select(set, 1, 5000), 1);
    uint8_t buf[8];
    st_IPa from;
    memset(&from, 0xCC, sizeof from);
    uint16_t fromPort = 0;
    EXPECT_EQ(_QLX_Socket_Recv(rx, buf, sizeof buf, &from, &fromPort), 0);
    st_IPa want = Loopback();
    EXPECT_EQ(memcmp(from.b, want.b, 16), 0);
    EXPECT_EQ(fromPort, TestLocalPort(rx));

    int gone = Make(0, 1, 0);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(QLX_TestCloseSocket(gone), 0);
    open_.back() = -1;
    uint16_t untouched = 4321;
    EXPECT_EQ(QLX_SocketLocalPort(gone, &untouched), -1);
    EXPECT_EQ(untouched, 4321);
    QLX_WakeSocket(gone);
}

TEST_F(Sockets, SendIgnoresTheFirstTwelveBytesOfTheRecord)
{
    int rx = Make(0, 1, 0);
    int tx = Make(0, 1, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    st_IPa to = Loopback();
    // Sending must take the address from bytes 12 to 15 alone, so the datagram still arrives with
    // the others set to 0xFF.
    memset(to.b, 0xFF, 12);
    const uint8_t data[3] = {9, 8, 7};
    EXPECT_EQ(_QLX_Socket_Send(data, 3, tx, &to, TestLocalPort(rx)), 3);
    int32_t set[1] = {rx};
    ASSERT_EQ(_QLX_Socket_Select(set, 1, 5000), 1);
    uint8_t buf[8];
    st_IPa from;
    uint16_t port;
    EXPECT_EQ(_QLX_Socket_Recv(rx, buf, sizeof buf, &from, &port), 3);
}

/* A slow queue on the namespace's veth keeps the datagrams charged to a
   small send buffer until they leave, so that a nonblocking socket refuses
   most of a burst at once (EAGAIN). Every datagram of the burst must still
   go: offered again once the socket can take it. */
TEST_F(Sockets, RefusedForAMomentIsSentOnceTheSocketCanTakeIt)
{
    QLX_LINUX_ONLY("the slow queue is a Linux traffic-control queue (tc)");
#ifndef _WIN32
    // The payload alone, 30 times 100 bytes, exceeds the burst of 1600, so later datagrams have to
    // wait in the queue.
    if (system("tc qdisc add dev qlxv0 root tbf rate 1mbit burst 1600 limit 100000 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tc (iproute2) cannot put a rate-limited queue on the namespace's veth";
    int tx = Make(0, 1, 0);
    ASSERT_GE(tx, 0);
    int small = 1; /* the kernel's least */
    ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    st_IPa to;
    memset(&to, 0, sizeof to);
    // A broadcast address needs no neighbour lookup, so the datagrams go straight to the slow
    // queue.
    const uint8_t bcast[4] = {10, 77, 0, 255};
    memcpy(to.b + 12, bcast, 4);
    uint8_t data[100];
    memset(data, 0x5A, sizeof data);
    int sent = 0;
    // Adds 1 for each datagram reported as sent in full, so a single refusal passed back to the
    // caller leaves the sum below 30.
    for (int i = 0; i < 30; i++) sent += _QLX_Socket_Send(data, sizeof data, tx, &to, 9) == (int32_t)sizeof data;
    EXPECT_EQ(sent, 30);
    (void)system("tc qdisc del dev qlxv0 root >/dev/null 2>&1");
#endif
}

/* Bounded wait for the next datagram on rx; its first byte, or -1. */
static int NextMark(int rx, uint32_t limitMs)
{
    int32_t set[1] = {rx};
    if (_QLX_Socket_Select(set, 1, limitMs) != 1) return -1;
    uint8_t buf[8];
    st_IPa from;
    uint16_t port;
    return _QLX_Socket_Recv(rx, buf, sizeof buf, &from, &port) > 0 ? buf[0] : -1;
}

static int AlwaysEnded(const void *)
{
    return 1;
}

/* Two datagrams with a pause between them, from a call whose answer is
   already there: while an engine runs, the second is handed to it and leaves
   when the engine sends what is due; once the engine has stopped, nothing is
   left to it (the next engine would send it on whatever socket then has the
   descriptor): the call makes both itself. */
TEST_F(Sockets, HandedOverOnlyWhileAnEngineSendsThem)
{
    int rx = Make(0, 1, 0);
    int tx = Make(0, 1, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    st_IPa to = Loopback();
    uint16_t port = TestLocalPort(rx);
    auto sendPair = [&](uint8_t first) {
        QLX_Outbox box;
        uint8_t a[1] = {first}, b[1] = {(uint8_t)(first + 1)};
        QLX_Lock();
        QLX_OutboxOpen(&box);
        _QLX_Socket_Send(a, 1, tx, &to, port);
        QLX_SendGap(5);
        _QLX_Socket_Send(b, 1, tx, &to, port);
        QLX_OutboxClose();
        QLX_Unlock();
        QLX_OutboxSendUntil(&box, AlwaysEnded, nullptr);
    };

    QLX_Lock();
    QLX_OpenHandOver();
    QLX_Unlock();
    sendPair(1);
    EXPECT_EQ(NextMark(rx, 5000), 1);
    int second = -1;
    for (int i = 0; i < 500 && second < 0; i++) {
        (void)QLX_SendDueHandedOver(1000);
        second = NextMark(rx, 10);
    }
    EXPECT_EQ(second, 2) << "the engine sent the rest when it was due";

    QLX_Lock();
    QLX_DropHandedOver(); /* the engine stops */
    QLX_Unlock();
    sendPair(3);
    EXPECT_EQ(NextMark(rx, 5000), 3);
    EXPECT_EQ(NextMark(rx, 5000), 4) << "made by the call itself";
    EXPECT_EQ(QLX_SendDueHandedOver(777), 777u) << "nothing left for an engine";
}

/* Bursts beyond the sixteen datagrams of the largest size that a box has
   always taken, collected with the lock held: nothing leaves before the box
   is sent, then every datagram that fits leaves in order with the pauses
   asked for before it; one that no longer fits is dropped and never sent
   (a sentinel sent afterwards comes next). */
TEST_F(Sockets, AFullerOutboxKeepsOrderAndPausesAndSendsNothingEarly)
{
    struct Row {
        const char *name;
        int large, small, smallLen; /* large ones (1400 bytes) first */
        bool gaps;                  /* a pause of 3 ms asked after every tenth */
        int dropped;                /* the last ones, that no longer fit */
    } rows[] = {
        {"60 small ones", 0, 60, 100, true, 0},
        {"16 of the largest size among 40 small", 16, 40, QLX_OUTBOX_SMALL, true, 0},
        {"one more than the box takes", 0, QLX_OUTBOX_DATAGRAMS + 1, 8, false, 1},
        {"more of the largest size than its bytes take", 27, 0, 8, false, 1},
    };
    int rx = Make(0, 1, 0);
    int tx = Make(0, 1, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    st_IPa to = Loopback();
    uint16_t port = TestLocalPort(rx);
    static QLX_Outbox box; /* some 40 KB */
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int n = r.large + r.small;
        QLX_Lock();
        QLX_OutboxOpen(&box);
        for (int i = 0; i < n; i++) {
            uint8_t d[QLX_DATAGRAM_MAX];
            int len = i < r.large ? QLX_DATAGRAM_MAX : r.smallLen;
            memset(d, 0x33, sizeof d);
            d[0] = (uint8_t)(i & 0xFF);
            d[1] = (uint8_t)(i >> 8);
            _QLX_Socket_Send(d, len, tx, &to, port);
            if (r.gaps && i % 10 == 9) QLX_SendGap(3);
        }
        QLX_OutboxClose();
        int32_t set[1] = {rx};
        int early = _QLX_Socket_Select(set, 1, 0);
        QLX_Unlock();
        EXPECT_EQ(early, 0) << "nothing sent while the lock was held";
        int kept = n - r.dropped;
        ASSERT_EQ(box.count, kept);
        EXPECT_EQ(box.dropped, r.dropped);
        for (int i = 0; i < kept; i++) {
            bool after = r.gaps && i > 0 && (i - 1) % 10 == 9;
            EXPECT_EQ(box.d[i].gapMs, after ? 3 : 0) << i;
        }
        QLX_OutboxSend(&box);
        const uint8_t sentinel[2] = {0xEE, 0xEE};
        _QLX_Socket_Send(sentinel, 2, tx, &to, port);
        int i = 0;
        for (; i <= kept; i++) {
            if (_QLX_Socket_Select(set, 1, 5000) != 1) break;
            uint8_t buf[QLX_DATAGRAM_MAX];
            st_IPa from;
            uint16_t fromPort;
            int32_t got = _QLX_Socket_Recv(rx, buf, sizeof buf, &from, &fromPort);
            if (i == kept) {
                EXPECT_EQ(got, 2) << "the sentinel, after the last that fitted";
                EXPECT_EQ(buf[0], 0xEE);
                break;
            }
            ASSERT_EQ(got, i < r.large ? QLX_DATAGRAM_MAX : r.smallLen) << i;
            ASSERT_EQ(buf[0] | (buf[1] << 8), i) << "in order";
        }
        EXPECT_EQ(i, kept);
    }
}

TEST_F(Sockets, ReceiveOnEmptyNonBlockingSocketFails)
{
    int rx = Make(0, 1, 0);
    ASSERT_GE(rx, 0);
    uint8_t buf[16];
    memset(buf, 0xAA, sizeof buf);
    st_IPa from;
    uint16_t port;
    EXPECT_EQ(_QLX_Socket_Recv(rx, buf, sizeof buf, &from, &port), -1);
    /* Windows names it in its own numbers: the read would block. */
    if (QLX_TEST_ON_WINDOWS) EXPECT_EQ(QLX_TestSocketError(), 10035 /* WSAEWOULDBLOCK */);
    else EXPECT_EQ(_QLX_ArchAPI_GetSocketErrno(), EAGAIN);
    // The buffer is cleared even when nothing was received.
    for (int i = 0; i < 16; i++) EXPECT_EQ(buf[i], 0) << "byte " << i;
}

TEST_F(Sockets, ZeroLimitPollsAndNegativeDescriptorsAreLeftOut)
{
    int rx = Make(0, 1, 0);
    int tx = Make(0, 1, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    // Negative entries on both sides show that they are skipped and neither end the list nor cause
    // an error.
    int32_t set[3] = {-1, rx, -1};
    EXPECT_EQ(_QLX_Socket_Select(set, 3, 0), 0);
    int32_t none[2] = {-1, -1};
    // With no usable descriptor at all, a zero limit still gives 0 and not a failure.
    EXPECT_EQ(_QLX_Socket_Select(none, 2, 0), 0);
    st_IPa to = Loopback();
    const uint8_t data[1] = {0x42};
    ASSERT_EQ(_QLX_Socket_Send(data, 1, tx, &to, TestLocalPort(rx)), 1);
    EXPECT_EQ(_QLX_Socket_Select(set, 3, 5000), 1);
    /* Still pending, so a poll sees it too. */
    EXPECT_EQ(_QLX_Socket_Select(set, 3, 0), 1);
}

TEST_F(Sockets, WaitCountsReadableSockets)
{
    int a = Make(0, 1, 0);
    int b = Make(0, 1, 0);
    int tx = Make(0, 1, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(tx, 0);
    st_IPa to = Loopback();
    const uint8_t data[1] = {1};
    ASSERT_EQ(_QLX_Socket_Send(data, 1, tx, &to, TestLocalPort(a)), 1);
    ASSERT_EQ(_QLX_Socket_Send(data, 1, tx, &to, TestLocalPort(b)), 1);
    int32_t set[2] = {a, b};
    int32_t ready = 0;
    // A wait returns as soon as one socket is readable and may then report 1. Nothing is read in
    // between, so both datagrams stay pending and a later round can count 2.
    for (int i = 0; i < 50 && ready < 2; i++) ready = _QLX_Socket_Select(set, 2, 100);
    EXPECT_EQ(ready, 2);
}

/* A process with many files open gets sockets at 1024 and above, which a
   select set cannot name: the wait must see them all the same. */
TEST_F(Sockets, WaitSeesASocketAtAnyDescriptor)
{
    struct Row {
        const char *name;
        bool high;
    } rows[] = {{"below 1024", false}, {"above 1024", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Declared inside the loop, so its lifetime ends with the row.
        HighDescriptors taken;
        if (r.high) {
            // A non-empty result is the reason the descriptors could not be taken, and it becomes
            // the skip message.
            std::string why = taken.Occupy(1030);
            if (!why.empty()) GTEST_SKIP() << why;
        }
        int rx = Make(0, 1, 0);
        int tx = Make(0, 1, 0);
        ASSERT_GE(rx, 0);
        ASSERT_GE(tx, 0);
        if (r.high) {
            // Confirms that the socket really landed above the range a select set can name;
            // otherwise the row would prove nothing.
            EXPECT_GT(rx, 1024);
        } else {
            EXPECT_LT(rx, 1024);
        }
        int32_t set[1] = {rx};
        EXPECT_EQ(_QLX_Socket_Select(set, 1, 0), 0) << "nothing has come yet";
        st_IPa to = Loopback();
        const uint8_t data[1] = {0x42};
        ASSERT_EQ(_QLX_Socket_Send(data, 1, tx, &to, TestLocalPort(rx)), 1);
        EXPECT_EQ(_QLX_Socket_Select(set, 1, 5000), 1);
        uint8_t buf[8];
        st_IPa from;
        uint16_t port = 0;
        EXPECT_EQ(_QLX_Socket_Recv(rx, buf, sizeof buf, &from, &port), 1);
        EXPECT_EQ(port, TestLocalPort(tx));
    }
}

TEST_F(Sockets, WaitOnADescriptorThatIsNotOpenFails)
{
    int gone = Make(0, 1, 0);
    int other = Make(0, 1, 0);
    ASSERT_GE(gone, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(QLX_TestCloseSocket(gone), 0);
    // The first socket made is entry 0, and marking it keeps TearDown from closing the same number
    // again.
    open_[0] = -1;
    // One open socket beside the closed one: a single bad descriptor must fail the whole wait.
    int32_t set[2] = {other, gone};
    // Cleared so that an error left over from an earlier call cannot pass for EBADF.
    errno = 0;
    EXPECT_EQ(_QLX_Socket_Select(set, 2, 0), -1);
    /* Windows names the fault in its own error numbers: not a socket. */
    if (QLX_TEST_ON_WINDOWS) EXPECT_EQ(QLX_TestSocketError(), 10038 /* WSAENOTSOCK */);
    else EXPECT_EQ(errno, EBADF);
}
