/* The local interfaces on Linux and macOS: their IPv4 addresses, the
   broadcast to every local network, the local address toward a peer, and
   whether an address lies in a local network. */
#include "platform/platform_internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* Room for the interface list: 2048 bytes on macOS, 2560 on Linux, 64
   records of a 64-bit build either way. A record holds a union with
   pointers and longs, so a 32-bit Linux (armhf) has 32-byte records and the
   same bytes hold 80 of them. */
#ifdef __APPLE__
enum { QLX_IFCONF_BYTES = 2048 };
#else
enum { QLX_IFCONF_BYTES = 2560 };
static_assert(sizeof(struct ifreq) == (sizeof(long) == 8 ? 40 : 32),
              "Linux interface records are 40 bytes (32 on 32-bit)");
#endif
static_assert(QLX_IFCONF_BYTES % sizeof(struct ifreq) == 0, "the list's room is whole records");
enum { QLX_IFCONF_RECORDS = QLX_IFCONF_BYTES / sizeof(struct ifreq) };

/* Reads the interface list into recs through the socket skt; returns the
   number of records, or -1 when the control fails. */
static int32_t ReadInterfaceList(int skt, struct ifreq *recs)
{
    struct ifconf conf;
    memset(&conf, 0, sizeof conf);
    conf.ifc_len = QLX_IFCONF_BYTES;
    conf.ifc_req = recs;
    if (ioctl(skt, SIOCGIFCONF, &conf) < 0) return -1;
    return (int32_t)(conf.ifc_len / (int)sizeof(struct ifreq));
}

/* Writes the dotted address of record index into text32 when the interface
   is up; leaves text32 as it was otherwise. */
static void AddressOfUpInterface(int skt, const struct ifreq *rec, char *text32)
{
    struct ifreq query;
    memset(&query, 0, sizeof query);
    memcpy(query.ifr_name, rec->ifr_name, sizeof query.ifr_name);
    if (ioctl(skt, SIOCGIFFLAGS, &query) < 0) return;
    if ((query.ifr_flags & IFF_UP) == 0) return;
    if (ioctl(skt, SIOCGIFADDR, &query) < 0) return;
    if (query.ifr_addr.sa_family != AF_INET) return;
    struct sockaddr_in sin;
    memcpy(&sin, &query.ifr_addr, sizeof sin);
    inet_ntop(AF_INET, &sin.sin_addr, text32, 32);
}

/* The four address bytes of an IPv4 socket address. macOS may hand a
   netmask shortened to its leading non-zero bytes (sa_len); the bytes left
   out are zero and are not read. */
static void IPv4BytesOf(const struct sockaddr *sa, uint8_t out[4])
{
    struct sockaddr_in sin;
    size_t len = sizeof sin;
#ifdef __APPLE__
    if (sa->sa_len < len) len = sa->sa_len;
#endif
    memset(&sin, 0, sizeof sin);
    memcpy(&sin, sa, len);
    memcpy(out, &sin.sin_addr.s_addr, 4);
}

extern "C" {

int32_t __QLX_ArchAPI_LanIfNum(void)
{
    struct ifreq recs[QLX_IFCONF_RECORDS];
    int skt = socket(AF_INET, SOCK_DGRAM, 0);
    if (skt < 0) return 0;
    int32_t n = ReadInterfaceList(skt, recs);
    close(skt);
    return n < 0 ? 0 : n;
}

void __QLX_ArchAPI_GetIP(int32_t index, char *text32)
{
    struct ifreq recs[QLX_IFCONF_RECORDS];
    int skt = socket(AF_INET, SOCK_DGRAM, 0);
    if (skt < 0) return;
    int32_t n = ReadInterfaceList(skt, recs);
    /* The list is read anew, so it may have shrunk since it was counted. */
    if (index >= 0 && index < n) AddressOfUpInterface(skt, &recs[index], text32);
    close(skt);
}

/* Every copy goes to a.b.c.255 whatever the interface's real netmask. */
void _QLX_ArchAPI_Broadcast(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port)
{
    int32_t n = __QLX_ArchAPI_LanIfNum();
    for (int32_t i = 0; i < n; i++) {
        char text[32];
        char dest[16];
        memset(text, 0, sizeof text);
        __QLX_ArchAPI_GetIP(i, text);
        if (QLX_BroadcastDestination(text, dest) != 0) continue;
        st_IPa to;
        _QLX_ArchAPI_IP4s_to_IPa(dest, &to);
        _QLX_ArchAPI_Send(buf, len, skt, &to, port);
    }
}

/* Connecting a datagram socket sends nothing but makes the system choose the
   route, and with it the local address, toward the peer. On any failure the
   result is left all zero, which callers take as not yet known. */
void _QLX_ArchAPI_GetMyLocalIP(const st_IPa *peer, uint16_t peerPort, st_IPa *out)
{
    struct sockaddr_in to, local;
    socklen_t localLen = sizeof local;
    char text[INET_ADDRSTRLEN];
    memset(out->b, 0, sizeof out->b);
    int32_t skt = _QLX_ArchAPI_Socket(1, 0);
    if (skt < 0) return;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(peerPort);
    memcpy(&to.sin_addr.s_addr, peer->b + 12, 4);
    memset(&local, 0, sizeof local);
    if (connect(skt, (const struct sockaddr *)&to, sizeof to) == 0 &&
        getsockname(skt, (struct sockaddr *)&local, &localLen) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != NULL) {
        _QLX_ArchAPI_IP4s_to_IPa(text, out);
    }
    _QLX_ArchAPI_CloseSocket(skt);
}

/* Every IPv4 address of an interface that is up: its a.b.c.255 and, where
   the interface can broadcast, its broadcast address. An address added
   without one (ip addr add without brd) is reported with its own address in
   that place, which QLX_BroadcastTargetsOf refuses by the netmask. */
int32_t _QLX_ArchAPI_BroadcastTargets(st_IPa *out, int32_t max)
{
    struct ifaddrs *list = NULL;
    int32_t n = 0;
    if (getifaddrs(&list) != 0) return 0;
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        if ((ifa->ifa_flags & IFF_UP) == 0) continue;
        if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_INET) continue;
        uint8_t own[4], brd[4], mask[4];
        IPv4BytesOf(ifa->ifa_addr, own);
        bool hasBroadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_broadaddr != NULL &&
                            ifa->ifa_broadaddr->sa_family == AF_INET;
        bool hasMask = ifa->ifa_netmask != NULL;
        if (hasBroadcast) IPv4BytesOf(ifa->ifa_broadaddr, brd);
        if (hasMask) IPv4BytesOf(ifa->ifa_netmask, mask);
        n = QLX_BroadcastTargetsOf(own, hasBroadcast ? brd : NULL, hasMask ? mask : NULL, out, n, max);
    }
    freeifaddrs(list);
    return n;
}

/* Every IPv4 address of every interface that is up, with its own netmask
   (not the a.b.c.255 guess of the broadcast); loopback is one of them. */
int32_t _QLX_ArchAPI_IsDirectlyConnected(const st_IPa *addr)
{
    struct ifaddrs *list = NULL;
    int32_t found = 0;
    if (getifaddrs(&list) != 0) return 0;
    for (const struct ifaddrs *ifa = list; ifa != NULL && found == 0; ifa = ifa->ifa_next) {
        if ((ifa->ifa_flags & IFF_UP) == 0) continue;
        if (ifa->ifa_addr == NULL || ifa->ifa_netmask == NULL) continue;
        if (ifa->ifa_addr->sa_family != AF_INET) continue;
        uint8_t own[4], mask[4];
        IPv4BytesOf(ifa->ifa_addr, own);
        IPv4BytesOf(ifa->ifa_netmask, mask);
        found = QLX_IPv4InSubnet(addr->b + 12, own, mask);
    }
    freeifaddrs(list);
    return found;
}

} /* extern "C" */
