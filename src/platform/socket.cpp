/* Upper level of the socket layer: what the rest of the library calls. It
   forwards to the operating-system functions and adds only the start-up flag
   and the create-then-bind sequence with its one printed message. */
#include "platform/platform_internal.h"

#include <stdio.h>

extern "C" {

uint8_t gbFlagSocket_Init = 0;

void _QLX_Socket_Init(void)
{
    if (gbFlagSocket_Init != 0) return;
    _QLX_ArchAPI_InitSocket();
    gbFlagSocket_Init = 1;
}

int32_t _QLX_Socket_Create(uint16_t port, uint8_t nonBlocking, uint8_t reuseAddr)
{
    int32_t skt = _QLX_ArchAPI_Socket(nonBlocking, reuseAddr);
    if (skt < 0) {
        int32_t err = _QLX_ArchAPI_GetSocketErrno();
        printf("_QLX_ArchAPI_Socket PortNo = %d, ret=%d, errno=%d\n", (int)port, (int)skt, (int)err);
        return QLX_SOCK_CREATE_FAIL;
    }
    if (_QLX_ArchAPI_BindPort(skt, port) != 0) {
        /* A socket that cannot take its port is of no use to the caller and
           must not stay open behind its back. */
        _QLX_ArchAPI_CloseSocket(skt);
        return QLX_SOCK_BIND_FAIL;
    }
    return skt;
}

int32_t _QLX_Socket_Close(int32_t skt)
{
    return _QLX_ArchAPI_CloseSocket(skt);
}

int32_t _QLX_Socket_Select(const int32_t *skts, uint16_t count, uint32_t timeoutMs)
{
    return _QLX_ArchAPI_Select(skts, count, timeoutMs);
}

int32_t _QLX_Socket_Recv(int32_t skt, uint8_t *buf, int32_t len, st_IPa *from, uint16_t *port)
{
    return _QLX_ArchAPI_Recv(skt, buf, len, from, port);
}

int32_t _QLX_Socket_Send(const uint8_t *buf, int32_t len, int32_t skt, const st_IPa *to, uint16_t port)
{
    return _QLX_ArchAPI_Send(buf, len, skt, to, port);
}

void _QLX_Socket_Broadcast(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port)
{
    _QLX_ArchAPI_Broadcast(buf, len, skt, port);
}

void _QLX_Socket_GetMyLocalIP(const st_IPa *peer, uint16_t peerPort, st_IPa *out)
{
    _QLX_ArchAPI_GetMyLocalIP(peer, peerPort, out);
}

int32_t _QLX_Socket_IsDirectlyConnected(const st_IPa *addr)
{
    return _QLX_ArchAPI_IsDirectlyConnected(addr);
}

} /* extern "C" */

void QLX_SelectSplit(uint32_t timeoutMs, uint32_t *sec, uint32_t *usec)
{
    *sec = timeoutMs / 1000;
    *usec = (timeoutMs % 1000) * 1000;
}

uint16_t QLX_DistinctSockets(const int32_t *skts, uint16_t count, int32_t *out, uint16_t max)
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < count && n < max; i++) {
        if (skts[i] < 0) continue;
        uint16_t j = 0;
        while (j < n && out[j] != skts[i]) j++;
        if (j == n) out[n++] = skts[i];
    }
    return n;
}
