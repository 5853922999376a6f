/* The operating system's socket headers, for the platform code that both
   systems share: the BSD socket calls it makes (getaddrinfo, inet_addr,
   struct sockaddr_in) have the same form under Windows Sockets. */
#ifndef QLX_SYS_NET_H
#define QLX_SYS_NET_H

#ifdef _WIN32
#include "win32/win32_sys.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#endif
