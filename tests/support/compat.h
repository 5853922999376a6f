/* The few POSIX calls the tests make, spelt the same where the test
   programs are built for Windows (MinGW-w64, run under Wine): sockets of
   Windows Sockets, closed with closesocket; poll as WSAPoll; the environment
   of the C runtime. On POSIX systems it includes the usual headers. */
#ifndef QLX_TEST_COMPAT_H
#define QLX_TEST_COMPAT_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <stdlib.h>
#include <unistd.h>

/* Windows Sockets needs its start-up before any socket call; the library
   makes it in Initialize, a test that opens sockets without Initialize gets
   it here (once per process; it is counted, so the library's own start-up
   and clean-up do not end it). */
void QLX_TestSocketsStart(void);

/* A socket of Windows is a handle closed with closesocket; close() of the C
   runtime would leave it open (and its port bound). */
static inline int QLX_TestCloseSocket(int fd)
{
    return closesocket((SOCKET)fd);
}
static inline int QLX_TestSetEnv(const char *name, const char *value)
{
    return _putenv_s(name, value);
}
/* The error of the last socket call. */
static inline int QLX_TestSocketError(void)
{
    return WSAGetLastError();
}

/* The POSIX spellings of the calls, for the descriptor numbers (int) and
   byte buffers the tests use; Windows Sockets takes SOCKET and char. */
static inline int poll(struct pollfd *fds, unsigned long n, int timeoutMs)
{
    return WSAPoll(fds, n, timeoutMs);
}
template <class B>
static inline int sendto(int fd, const B *buf, size_t n, int flags, const struct sockaddr *to, int toLen)
{
    return ::sendto((SOCKET)fd, (const char *)buf, (int)n, flags, to, toLen);
}
template <class B> static inline int recvfrom(int fd, B *buf, size_t n, int flags, struct sockaddr *from, int *fromLen)
{
    return ::recvfrom((SOCKET)fd, (char *)buf, (int)n, flags, from, fromLen);
}
template <class B> static inline int setsockopt(int fd, int level, int name, const B *value, int len)
{
    return ::setsockopt((SOCKET)fd, level, name, (const char *)value, len);
}
template <class B> static inline int getsockopt(int fd, int level, int name, B *value, int *len)
{
    return ::getsockopt((SOCKET)fd, level, name, (char *)value, len);
}
/* What stands for the open descriptors and the threads of the process:
   its open sockets and its threads in a snapshot of the system's (-1 when
   the snapshot cannot be had). */
int QLX_TestHandleCount(void);
int QLX_TestWindowsThreadCount(void);
#define QLX_TEST_ON_WINDOWS 1

#else
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static inline void QLX_TestSocketsStart(void)
{
}
static inline int QLX_TestCloseSocket(int fd)
{
    return close(fd);
}
static inline int QLX_TestSetEnv(const char *name, const char *value)
{
    return setenv(name, value, 1);
}
static inline int QLX_TestSocketError(void)
{
    return errno;
}
#define QLX_TEST_ON_WINDOWS 0

#endif

/* A one-socket poll entry waiting to read (pollfd's descriptor is a SOCKET
   on Windows). */
static inline struct pollfd QLX_TestPollIn(int fd)
{
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    return p;
}

/* For a test whose expectation holds on Linux only: skips it elsewhere with
   the reason, which says what the other system does instead. */
#define QLX_LINUX_ONLY(why)                                             \
    do {                                                                \
        if (QLX_TEST_ON_WINDOWS) GTEST_SKIP() << "Linux only: " << why; \
    } while (0)

#endif
