/* Interfaces of the test namespace (loopback and the veth 10.77.0.1/24):
   their listing, the broadcast to every local network, the local address
   toward a peer, and which addresses are directly connected. */
#include "platform/platform_internal.h"
#include "netns.h"
#include "sockets.h"

#include <gtest/gtest.h>
#include "compat.h"
#ifdef _WIN32
#include <mswsock.h>
#endif
#include <string.h>
#include <stdlib.h>
#include <set>
#include <string>
#include <thread>

/* One datagram with the address it was sent to. */
struct Arrival {
    // Payload bytes received; the POSIX receiver also stores -1 here when the read fails.
    int len;
    // Dotted IPv4 text, left as it was when the datagram carries no packet information.
    std::string to;
    uint8_t data[64];
};

#ifdef _WIN32
/* Windows Sockets hands the destination only through WSARecvMsg, which is
   looked up at run time. */
static int ReceiveWithDestination(int skt, Arrival *a)
{
    LPFN_WSARECVMSG recvMsg = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    // The extension function belongs to the socket's provider, so its address is asked for through
    // the socket itself. A null pointer counts as failure even if the call reports success.
    if (WSAIoctl((SOCKET)skt, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg, sizeof recvMsg, &got,
                 nullptr, nullptr) != 0 ||
        recvMsg == nullptr)
        return -1;
    WSABUF buf;
    buf.buf = (char *)a->data;
    buf.len = sizeof a->data;
    char control[256];
    WSAMSG msg;
    memset(&msg, 0, sizeof msg);
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    // The length goes in as the room available and comes back as the bytes of control data used,
    // which bounds the walk below.
    msg.Control.len = sizeof control;
    DWORD n = 0;
    if (recvMsg((SOCKET)skt, &msg, &n, nullptr, nullptr) != 0) return -1;
    a->len = (int)n;
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            // Copied out rather than read through a cast pointer, so the alignment of the control
            // buffer does not matter.
            memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
            a->to = text;
        }
    }
    return 0;
}
#else
// Uses recvmsg because recvfrom gives only the sender. The payload goes to a->data and the
// destination comes from the IP_PKTINFO control message. Returns 0 once a datagram was read, even
// if it brought no such message, and -1 on a failed read.
static int ReceiveWithDestination(int skt, Arrival *a)
{
    struct iovec iov;
    iov.iov_base = a->data;
    iov.iov_len = sizeof a->data;
    char control[256];
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // The kernel overwrites this with the length it really filled, and the CMSG macros rely on
    // that value to stop.
    msg.msg_controllen = sizeof control;
    a->len = (int)recvmsg(skt, &msg, 0);
    if (a->len < 0) return -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
            a->to = text;
        }
    }
    return 0;
}
#endif

/* A receiver that names each datagram's destination, on port *port, and a
   sender that may broadcast. */
static void OpenBroadcastPair(int *rx, int *tx, uint16_t *port)
{
    *rx = _QLX_Socket_Create(0, 1, 1);
    *tx = _QLX_Socket_Create(0, 1, 0);
    // A failed assertion leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_GE(*rx, 0);
    ASSERT_GE(*tx, 0);
    int one = 1;
    // Without this option the received datagrams carry no IP_PKTINFO message and Arrival::to would
    // stay empty.
    ASSERT_EQ(setsockopt(*rx, IPPROTO_IP, IP_PKTINFO, &one, sizeof one), 0);
    *port = TestLocalPort(*rx);
}

// The tests name fixed addresses and networks, so the namespace requirement is checked before each
// one.
class Interfaces : public ::testing::Test {
protected:
    void SetUp() override { QLX_REQUIRE_NETNS(); }
};

TEST_F(Interfaces, ListsLoopbackAndVeth)
{
    QLX_LINUX_ONLY("the POSIX interface list; Windows reads its adapter lists, which the broadcast "
                   "and directly-connected cases below check");
#ifndef _WIN32
    int32_t n = __QLX_ArchAPI_LanIfNum();
    ASSERT_GE(n, 2);
    // A set, because the order of the interfaces is not part of what is checked.
    std::set<std::string> seen;
    for (int32_t i = 0; i < n; i++) {
        char text[32];
        memset(text, 0, sizeof text);
        __QLX_ArchAPI_GetIP(i, text);
        seen.insert(text);
    }
    EXPECT_EQ(seen.count("127.0.0.1"), 1u);
    EXPECT_EQ(seen.count(QLX_TEST_VETH_ADDR), 1u);
#endif
}

TEST_F(Interfaces, IndexBeyondTheListLeavesTextEmpty)
{
    QLX_LINUX_ONLY("the POSIX interface list; Windows reads its adapter lists, which the broadcast "
                   "and directly-connected cases below check");
#ifndef _WIN32
    int32_t n = __QLX_ArchAPI_LanIfNum();
    // The first index past the end, one further out, and one below the start.
    int32_t beyond[] = {n, n + 5, -1};
    for (int32_t i : beyond) {
        SCOPED_TRACE(i);
        char text[32];
        // The text starts empty, so any address written for a bad index makes the comparison fail.
        memset(text, 0, sizeof text);
        __QLX_ArchAPI_GetIP(i, text);
        EXPECT_STREQ(text, "");
    }
#endif
}

TEST_F(Interfaces, BroadcastReachesTheVethNetworkOnly)
{
    int rx = -1, tx = -1;
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(OpenBroadcastPair(&rx, &tx, &port));
    const uint8_t data[4] = {0xB0, 0xCA, 0x57, 0x01};
    _QLX_Socket_Broadcast(data, 4, tx, port);

    int32_t set[1] = {rx};
    // The limit of 5 seconds only bounds a failing run; the wait ends as soon as the datagram
    // arrives.
    ASSERT_EQ(_QLX_Socket_Select(set, 1, 5000), 1);
    Arrival a;
    ASSERT_EQ(ReceiveWithDestination(rx, &a), 0);
    EXPECT_EQ(a.len, 4);
    EXPECT_EQ(memcmp(a.data, data, 4), 0);
    EXPECT_EQ(a.to, "10.77.0.255");
    /* Loopback 127.0.0.1 is skipped, so no second copy follows. */
    EXPECT_EQ(_QLX_Socket_Select(set, 1, 300), 0);
    _QLX_Socket_Close(rx);
    _QLX_Socket_Close(tx);
}

/* Destinations that one broadcast reached, gathered until none comes for
   300 ms (the host hears its own broadcasts). */
static std::set<std::string> BroadcastDestinations(int rx, int tx, uint16_t port)
{
    const uint8_t data[4] = {0xB0, 0xCA, 0x57, 0x02};
    _QLX_Socket_Broadcast(data, 4, tx, port);
    std::set<std::string> to;
    int32_t set[1] = {rx};
    // A wait that times out returns 0 and ends the gathering. The cap of 64 rounds ends it too if
    // datagrams keep arriving.
    for (int i = 0; i < 64 && _QLX_Socket_Select(set, 1, 300) == 1; i++) {
        Arrival a;
        if (ReceiveWithDestination(rx, &a) == 0) to.insert(a.to);
    }
    return to;
}

/* A network of any netmask hears the search: besides a.b.c.255, each
   interface's own broadcast address where it differs (a /23 and a /16 here).
   The destinations are listed afresh within a second of a change. */
TEST_F(Interfaces, BroadcastReachesNetworksOfEveryNetmask)
{
    int rx = -1, tx = -1;
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(OpenBroadcastPair(&rx, &tx, &port));
    // The starting state: only the /24 of the veth is reached, so the later additions must come
    // from the new interfaces.
    EXPECT_EQ(BroadcastDestinations(rx, tx, port), (std::set<std::string>{"10.77.0.255"}));

    const char *setup = "ip link add qlxw0 type veth peer name qlxw1 && ip addr add 10.80.0.1/23 brd + dev qlxw0 && "
                        "ip link set qlxw1 up && ip link set qlxw0 up && "
                        "ip link add qlxs0 type veth peer name qlxs1 && ip addr add 10.90.0.1/16 brd + dev qlxs0 && "
                        "ip link set qlxs1 up && ip link set qlxs0 up";
    if (system(setup) != 0) GTEST_SKIP() << "cannot add veth pairs in the namespace";
    st_IPa targets[16];
    int32_t n = _QLX_ArchAPI_BroadcastTargets(targets, 16);
    std::set<std::string> listed;
    for (int32_t i = 0; i < n; i++) {
        char text[INET_ADDRSTRLEN];
        // The IPv4 address sits in the last four of the record's 16 bytes.
        inet_ntop(AF_INET, targets[i].b + 12, text, sizeof text);
        listed.insert(text);
    }
    // The /24 gives one entry because a.b.c.255 is also its own broadcast address, while the /23
    // and the /16 give two each. Loopback gives none.
    EXPECT_EQ(listed,
              (std::set<std::string>{"10.77.0.255", "10.80.0.255", "10.80.1.255", "10.90.0.255", "10.90.255.255"}));
    /* The a.b.c.255 copies of the wider networks are host addresses there,
       which nobody answers for; the networks' own broadcasts reach the
       host itself. */
    usleep(1100 * 1000);
    std::set<std::string> reached = BroadcastDestinations(rx, tx, port);
    // Only the networks' own broadcasts are required here, so other destinations may appear
    // without failing the test.
    for (const char *to : {"10.77.0.255", "10.80.1.255", "10.90.255.255"}) EXPECT_EQ(reached.count(to), 1u) << to;
    _QLX_Socket_Close(rx);
    _QLX_Socket_Close(tx);
}

/* An address added without a broadcast address (ip addr add without brd)
   is reported by the system with its own address in that place: the search
   goes to its a.b.c.255 only, never to the interface's own address, where
   each device of the host would get it a second time. The destinations are
   listed on a thread of their own, which has no list kept from before the
   interfaces were added. */
TEST_F(Interfaces, AddressWithoutBroadcastAddressIsNotItsOwnDestination)
{
    QLX_LINUX_ONLY("interfaces are added with iproute2 in the test namespace");
#ifndef _WIN32
    int rx = -1, tx = -1;
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(OpenBroadcastPair(&rx, &tx, &port));
    const char *setup = "ip link add qlxn0 type veth peer name qlxn1 && ip addr add 10.81.0.1/24 dev qlxn0 && "
                        "ip addr add 10.82.1.9/22 dev qlxn0 && ip link set qlxn1 up && ip link set qlxn0 up";
    if (system(setup) != 0) GTEST_SKIP() << "cannot add a veth pair in the namespace";
    std::set<std::string> listed, reached;
    std::thread fresh([&] {
        st_IPa targets[16];
        int32_t n = _QLX_ArchAPI_BroadcastTargets(targets, 16);
        for (int32_t i = 0; i < n; i++) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, targets[i].b + 12, text, sizeof text);
            listed.insert(text);
        }
        reached = BroadcastDestinations(rx, tx, port);
    });
    fresh.join();
    EXPECT_EQ(listed, (std::set<std::string>{"10.77.0.255", "10.81.0.255", "10.82.1.255"}));
    for (const char *own : {"10.81.0.1", "10.82.1.9"}) EXPECT_EQ(reached.count(own), 0u) << own;
    EXPECT_EQ(reached.count("10.77.0.255"), 1u);
    _QLX_Socket_Close(rx);
    _QLX_Socket_Close(tx);
#endif
}

TEST_F(Interfaces, LocalAddressTowardPeers)
{
    struct Row {
        const char *name;
        st_IPa peer;
        // Expected first octet of the local address; the loopback row checks no more than this and
        // has no text.
        uint8_t first;
        const char *text;
    } rows[] = {
        {"loopback peer", TestIP(127, 0, 0, 2), 127, nullptr},
        {"veth network peer", TestIP(10, 77, 0, 9), 10, "::ffff:10.77.0.1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        st_IPa out;
        // The fill is non-zero, so the zeros expected in bytes 0 to 11 must have been written by
        // the call.
        memset(&out, 0xAA, sizeof out);
        _QLX_Socket_GetMyLocalIP(&r.peer, 32700, &out);
        for (int i = 0; i < 12; i++) EXPECT_EQ(out.b[i], 0) << "byte " << i;
        EXPECT_EQ(out.b[12], r.first);
        if (r.text != nullptr) {
            char text[40];
            // The record holds zeros in bytes 10 and 11, yet its text form carries the ::ffff:
            // prefix of a mapped IPv4 address.
            EXPECT_STREQ(_QLX_IPa_to_IP6s(&out, text), r.text);
        }
    }
}

TEST_F(Interfaces, LocalAddressTowardUnroutablePeerIsEmpty)
{
    /* The namespace has no route outside 10.77.0.0/24 and loopback. */
    st_IPa peer = TestIP(192, 0, 2, 1);
    st_IPa out;
    // Starting from a non-empty record shows that a failed lookup clears it and does not just
    // leave it alone.
    memset(&out, 0xAA, sizeof out);
    _QLX_Socket_GetMyLocalIP(&peer, 32700, &out);
    EXPECT_EQ(_QLX_IPa_IsNULL(&out), 1);
    EXPECT_EQ(out.b[10], 0);
    EXPECT_EQ(out.b[11], 0);
}

TEST_F(Interfaces, DirectlyConnectedAddressesAreThoseOfTheUpNetworks)
{
    struct Row {
        const char *name;
        st_IPa addr;
        int32_t connected;
    } rows[] = {
        {"loopback network, not the interface's own address", TestIP(127, 0, 0, 5), 1},
        {"loopback interface address", TestIP(127, 0, 0, 1), 1},
        {"veth network, another host", TestIP(10, 77, 0, 200), 1},
        {"veth interface address", TestIP(10, 77, 0, 1), 1},
        {"beside the veth network", TestIP(10, 78, 0, 1), 0},
        {"veth network's neighbour /24", TestIP(10, 77, 1, 1), 0},
        {"documentation address, no interface", TestIP(192, 0, 2, 1), 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(QLX_SocketIsDirectlyConnected(&r.addr), r.connected);
        /* Bytes 0..11 are not part of the IPv4 address. */
        st_IPa mapped = r.addr;
        mapped.b[10] = 0xFF;
        mapped.b[11] = 0xFF;
        EXPECT_EQ(QLX_SocketIsDirectlyConnected(&mapped), r.connected);
    }
}
