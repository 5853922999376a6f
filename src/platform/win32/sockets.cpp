/* UDP sockets on Windows: the Windows Sockets start-up, creation, binding,
   closing, waiting, receiving and sending single datagrams. */
#include "platform/platform_internal.h"
#include "win32_sys.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* A Windows descriptor set is an array; the library never lets it hold more
   than this many sockets, whatever FD_SETSIZE the headers were built with. */
enum { QLX_SELECT_MAX = 64 };
static_assert(FD_SETSIZE >= QLX_SELECT_MAX, "the descriptor set holds 64 sockets");

static void SinFromIPa(const st_IPa *ip, uint16_t port, struct sockaddr_in *sin)
{
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    memcpy(&sin->sin_addr.s_addr, ip->b + 12, 4);
}

/* Windows takes a boolean socket option as a single byte. */
static int SetOptionOne(SOCKET skt, int option)
{
    char one = 1;
    return setsockopt(skt, SOL_SOCKET, option, &one, 1);
}

static bool SendBusy(int err)
{
    return err == WSAEWOULDBLOCK || err == WSAENOBUFS || err == WSAEINTR;
}

static int SendDatagram(SOCKET skt, const char *buf, int len, const struct sockaddr_in *to)
{
    int sent = sendto(skt, buf, len, 0, (const struct sockaddr *)to, sizeof *to);
    for (int i = 0; sent < 0 && SendBusy(WSAGetLastError()) && i < QLX_SEND_BUSY_TRIES; i++) {
        fd_set writeSet;
        writeSet.fd_count = 1;
        writeSet.fd_array[0] = skt;
        struct timeval limit;
        limit.tv_sec = 0;
        limit.tv_usec = QLX_SEND_BUSY_WAIT_MS * 1000;
        (void)select(0, NULL, &writeSet, NULL, &limit);
        sent = sendto(skt, buf, len, 0, (const struct sockaddr *)to, sizeof *to);
    }
    return sent;
}

extern "C" {

/* A failed start leaves the library running; its first socket creation then
   fails and Initialize reports it. */
void _QLX_ArchAPI_InitSocket(void)
{
    WSADATA data;
    memset(&data, 0, sizeof data);
    if (WSAStartup(MAKEWORD(2, 2), &data) == 0) return;
    if (data.wVersion != MAKEWORD(2, 2)) printf("Incorrect winsock version\n");
    WSACleanup();
}

int32_t _QLX_ArchAPI_Socket(uint8_t nonBlocking, uint8_t reuseAddr)
{
    SOCKET skt = socket(AF_INET, SOCK_DGRAM, 0);
    if (skt == INVALID_SOCKET) return QLX_SOCK_CREATE_FAIL;
    /* A handle beyond the 32-bit descriptor would read as a failure and be
       lost open, so it is given back at once. */
    if ((uintptr_t)skt > (uintptr_t)INT32_MAX) {
        closesocket(skt);
        return QLX_SOCK_CREATE_FAIL;
    }
    int bad = 0;
    if (reuseAddr != 0 && SetOptionOne(skt, SO_REUSEADDR) != 0) bad = 1;
    if (bad == 0 && SetOptionOne(skt, SO_BROADCAST) != 0) bad = 1;
    if (bad != 0) {
        closesocket(skt);
        return QLX_SOCK_BIND_FAIL;
    }
    if (nonBlocking == 1) {
        u_long on = 1;
        ioctlsocket(skt, FIONBIO, &on);
    }
    return (int32_t)skt;
}

int32_t _QLX_ArchAPI_BindPort(int32_t skt, uint16_t port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    return bind(QLX_WinSocket(skt), (const struct sockaddr *)&sin, sizeof sin);
}

int32_t _QLX_ArchAPI_CloseSocket(int32_t skt)
{
    return closesocket(QLX_WinSocket(skt));
}

/* Windows refuses a wait on an empty set at once, where the BSD call waits
   out its limit; the pause keeps a caller's loop paced the same way. */
int32_t _QLX_ArchAPI_Select(const int32_t *skts, uint16_t count, uint32_t timeoutMs)
{
    int32_t distinct[QLX_SELECT_MAX];
    uint16_t n = QLX_DistinctSockets(skts, count, distinct, QLX_SELECT_MAX);
    if (n == 0) {
        Sleep(timeoutMs);
        return 0;
    }
    fd_set readSet;
    readSet.fd_count = n;
    for (uint16_t i = 0; i < n; i++) readSet.fd_array[i] = QLX_WinSocket(distinct[i]);
    uint32_t sec, usec;
    QLX_SelectSplit(timeoutMs, &sec, &usec);
    struct timeval limit;
    limit.tv_sec = (long)sec;
    limit.tv_usec = (long)usec;
    /* The first argument is ignored by Windows. */
    return select(0, &readSet, NULL, NULL, &limit);
}

int32_t _QLX_ArchAPI_Recv(int32_t skt, uint8_t *buf, int32_t len, st_IPa *from, uint16_t *port)
{
    /* Zero-filled so that a short datagram leaves no stale bytes behind it. */
    if (len > 0) memset(buf, 0, (size_t)len);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    int sinLen = sizeof sin;
    int got = recvfrom(QLX_WinSocket(skt), (char *)buf, len > 0 ? len : 0, 0, (struct sockaddr *)&sin, &sinLen);
    *port = ntohs(sin.sin_port);
    __QLX_ArchAPI_sinAddr2IPArray(&sin, from);
    return (int32_t)got;
}

int32_t _QLX_ArchAPI_Send(const uint8_t *buf, int32_t len, int32_t skt, const st_IPa *to, uint16_t port)
{
    struct sockaddr_in sin;
    SinFromIPa(to, port, &sin);
    return (int32_t)SendDatagram(QLX_WinSocket(skt), (const char *)buf, len > 0 ? len : 0, &sin);
}

/* The run-time library's error number, as the printed socket message shows
   it; the Windows Sockets error (WSAGetLastError) is a different number. */
int32_t _QLX_ArchAPI_GetSocketErrno(void)
{
    return errno;
}

int32_t QLX_SocketLocalPort(int32_t skt, uint16_t *port)
{
    struct sockaddr_in self;
    int len = sizeof self;
    memset(&self, 0, sizeof self);
    if (getsockname(QLX_WinSocket(skt), (struct sockaddr *)&self, &len) != 0) return -1;
    *port = ntohs(self.sin_port);
    return 0;
}

} /* extern "C" */
