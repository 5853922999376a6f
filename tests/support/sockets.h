/* Addresses and plain sockets that tests make by hand: an address record
   from four bytes, a port held by a socket of the test's own, and the port
   a socket was bound to. The sockets only inside the test namespace. */
#ifndef QLX_TEST_SOCKETS_H
#define QLX_TEST_SOCKETS_H

#include "compat.h"
#include "platform/platform_internal.h"

#include <string.h>

/* a.b.c.d in bytes 12..15, the rest zero. */
static inline st_IPa TestIP(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    st_IPa ip;
    memset(&ip, 0, sizeof ip);
    ip.b[12] = a;
    ip.b[13] = b;
    ip.b[14] = c;
    ip.b[15] = d;
    return ip;
}

/* A socket bound to port on every address, without address reuse, so
   that nothing else can bind it; -1 when the port is taken. */
static inline int TestHoldPort(uint16_t port)
{
    QLX_TestSocketsStart();
    int fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (bind(fd, (const sockaddr *)&sin, sizeof sin) != 0) {
        QLX_TestCloseSocket(fd);
        return -1;
    }
    return fd;
}

/* The port the socket is bound to; 0 when it cannot be asked. */
static inline uint16_t TestLocalPort(int skt)
{
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    memset(&sin, 0, sizeof sin);
    if (getsockname(skt, (sockaddr *)&sin, &len) != 0) return 0;
    return ntohs(sin.sin_port);
}

#endif
