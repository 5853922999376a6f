/* UDP sockets on Linux and macOS: creation, binding, closing, waiting,
   receiving and sending single datagrams. */
#include "platform/platform_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static void SinFromIPa(const st_IPa *ip, uint16_t port, struct sockaddr_in *sin)
{
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    memcpy(&sin->sin_addr.s_addr, ip->b + 12, 4);
}

/* The most sockets one wait watches; the engine waits on two. */
enum { QLX_POLL_MAX = 64 };

static int SetOptionOne(int skt, int option)
{
    int one = 1;
    return setsockopt(skt, SOL_SOCKET, option, &one, sizeof one);
}

static bool SendBusy(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR;
}

static ssize_t SendDatagram(int skt, const void *buf, size_t len, const struct sockaddr_in *to)
{
    ssize_t sent = sendto(skt, buf, len, 0, (const struct sockaddr *)to, sizeof *to);
    for (int i = 0; sent < 0 && SendBusy(errno) && i < QLX_SEND_BUSY_TRIES; i++) {
        struct pollfd writable = {skt, POLLOUT, 0};
        (void)poll(&writable, 1, QLX_SEND_BUSY_WAIT_MS);
        sent = sendto(skt, buf, len, 0, (const struct sockaddr *)to, sizeof *to);
    }
    return sent;
}

extern "C" {

/* BSD sockets need no start-up. */
void _QLX_ArchAPI_InitSocket(void)
{
}

int32_t _QLX_ArchAPI_Socket(uint8_t nonBlocking, uint8_t reuseAddr)
{
    int skt = socket(AF_INET, SOCK_DGRAM, 0);
    if (skt < 0) return QLX_SOCK_CREATE_FAIL;
    int bad = 0;
    if (reuseAddr != 0 && SetOptionOne(skt, SO_REUSEADDR) != 0) bad = 1;
    if (bad == 0 && SetOptionOne(skt, SO_BROADCAST) != 0) bad = 1;
    if (bad != 0) {
        /* Keep the option's error for the caller's message. */
        int err = errno;
        close(skt);
        errno = err;
        return QLX_SOCK_BIND_FAIL;
    }
    if (nonBlocking == 1) {
        int flags = fcntl(skt, F_GETFL, 0);
        fcntl(skt, F_SETFL, flags | O_NONBLOCK);
    }
    return skt;
}

int32_t _QLX_ArchAPI_BindPort(int32_t skt, uint16_t port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    return bind(skt, (const struct sockaddr *)&sin, sizeof sin);
}

int32_t _QLX_ArchAPI_CloseSocket(int32_t skt)
{
    shutdown(skt, SHUT_RDWR);
    return close(skt);
}

/* poll, not select: a select set cannot name a descriptor of FD_SETSIZE
   (1024) or above, and a process with many files open gets its main socket
   there; skipped, it would never be read while every wait looked idle. Each
   socket is watched once, so the count of readable ones is what select gave;
   a descriptor that is not open fails the wait as select failed it. */
int32_t _QLX_ArchAPI_Select(const int32_t *skts, uint16_t count, uint32_t timeoutMs)
{
    int32_t distinct[QLX_POLL_MAX];
    struct pollfd watched[QLX_POLL_MAX];
    uint16_t n = QLX_DistinctSockets(skts, count, distinct, QLX_POLL_MAX);
    for (uint16_t i = 0; i < n; i++) {
        watched[i].fd = distinct[i];
        watched[i].events = POLLIN;
        watched[i].revents = 0;
    }
    int limit = timeoutMs > (uint32_t)INT_MAX ? INT_MAX : (int)timeoutMs;
    int ready = poll(watched, (nfds_t)n, limit);
    if (ready <= 0) return ready;
    for (uint16_t i = 0; i < n; i++) {
        if ((watched[i].revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
    }
    return ready;
}

int32_t _QLX_ArchAPI_Recv(int32_t skt, uint8_t *buf, int32_t len, st_IPa *from, uint16_t *port)
{
    /* Zero-filled so that a short datagram leaves no stale bytes behind it. */
    if (len > 0) memset(buf, 0, (size_t)len);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    socklen_t sinLen = sizeof sin;
    ssize_t got = recvfrom(skt, buf, len > 0 ? (size_t)len : 0, 0, (struct sockaddr *)&sin, &sinLen);
    *port = ntohs(sin.sin_port);
    __QLX_ArchAPI_sinAddr2IPArray(&sin, from);
    return (int32_t)got;
}

int32_t _QLX_ArchAPI_Send(const uint8_t *buf, int32_t len, int32_t skt, const st_IPa *to, uint16_t port)
{
    struct sockaddr_in sin;
    SinFromIPa(to, port, &sin);
    return (int32_t)SendDatagram(skt, buf, len > 0 ? (size_t)len : 0, &sin);
}

int32_t _QLX_ArchAPI_GetSocketErrno(void)
{
    return errno;
}

int32_t QLX_SocketLocalPort(int32_t skt, uint16_t *port)
{
    struct sockaddr_in self;
    socklen_t len = sizeof self;
    memset(&self, 0, sizeof self);
    if (getsockname(skt, (struct sockaddr *)&self, &len) != 0) return -1;
    *port = ntohs(self.sin_port);
    return 0;
}

} /* extern "C" */
