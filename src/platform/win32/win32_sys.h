/* The Windows system headers in the order they must come: Windows Sockets 2
   before windows.h (which would otherwise pull in the old Winsock), and a
   target of Windows Vista or later for slim reader/writer locks, condition
   variables and the IP Helper adapter list. */
#ifndef QLX_WIN32_SYS_H
#define QLX_WIN32_SYS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <stdint.h>

/* The library keeps a socket as a 32-bit descriptor; Windows hands out
   handles that fit in it. -1 becomes INVALID_SOCKET again. */
static inline SOCKET QLX_WinSocket(int32_t skt)
{
    return (SOCKET)(intptr_t)skt;
}

#endif
