/* Platform layer: UDP sockets, broadcast, addresses, name resolution, clocks,
   sleeping, threads and the global lock. One implementation file per
   operating system; this header speaks in the library's own types only. */
#ifndef QLX_PLATFORM_INTERNAL_H
#define QLX_PLATFORM_INTERNAL_H

#include "QLX_API_ZEPA64.h"

#include <stdint.h>
#include <atomic>

/* Annotations for Clang's thread-safety analysis (-Wthread-safety, the
   QLX_THREAD_SAFETY build): each states a function's lock rule, and the
   compiler checks every call against it. With any other
   compiler (g++, MSVC, MinGW's g++) they are empty.
     QLX_REQUIRES_LOCK      the function is called with the lock held (it may
                            release it for a while, as the waits do, but
                            returns holding it)
     QLX_ACQUIRES_LOCK      it returns holding the lock it did not hold
     QLX_TRY_ACQUIRES_LOCK(ok)  the same when it returns ok; any other
                            result means the lock is not held
     QLX_RELEASES_LOCK      it is called holding the lock and returns without
     QLX_EXCLUDES_LOCK      it takes the lock itself, so it must not be held
     QLX_GUARDED_BY_LOCK    a variable read and written only under the lock
     QLX_NO_LOCK_ANALYSIS   a function the analysis cannot follow (each use
                            says why); the annotations above still hold for
                            its callers
   The analysis needs an object to name: QLX_gLockCap stands for the lock
   (gMutex_Global of the platform part, whose types carry no annotations).
   It is declared only, never defined: nothing reads it. */
#if defined(__clang__)
#define QLX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QLX_THREAD_ANNOTATION(x)
#endif
#define QLX_CAPABILITY(name)      QLX_THREAD_ANNOTATION(capability(name))
#define QLX_REQUIRES_LOCK         QLX_THREAD_ANNOTATION(requires_capability(QLX_gLockCap))
#define QLX_ACQUIRES_LOCK         QLX_THREAD_ANNOTATION(acquire_capability(QLX_gLockCap))
#define QLX_RELEASES_LOCK         QLX_THREAD_ANNOTATION(release_capability(QLX_gLockCap))
#define QLX_TRY_ACQUIRES_LOCK(ok) QLX_THREAD_ANNOTATION(try_acquire_capability(ok, QLX_gLockCap))
#define QLX_EXCLUDES_LOCK         QLX_THREAD_ANNOTATION(locks_excluded(QLX_gLockCap))
#define QLX_GUARDED_BY_LOCK       QLX_THREAD_ANNOTATION(guarded_by(QLX_gLockCap))
#define QLX_NO_LOCK_ANALYSIS      QLX_THREAD_ANNOTATION(no_thread_safety_analysis)
struct QLX_CAPABILITY("mutex") QLX_LockCapability {
    char unused;
};
extern QLX_LockCapability QLX_gLockCap;

/* An IP address in IPv6 layout, network byte order. The library carries IPv4
   only, a.b.c.d in bytes 12..15; records it builds have bytes 0..11 zero.
   A port never lives inside it. */
struct st_IPa {
    uint8_t b[16];
};
static_assert(sizeof(st_IPa) == 16, "st_IPa is 16 bytes");

/* The test that ends a wait: true once the state the waiter waits for is
   there. Called under the lock, by the engine too; it must change nothing. */
typedef int (*QLX_WaitTest)(const void *ctx);

/* Results of socket creation besides a descriptor. */
enum { QLX_SOCK_CREATE_FAIL = -1, QLX_SOCK_BIND_FAIL = -2 };

extern "C" {

/* Set once by the first Initialize; never cleared. */
extern uint8_t gbFlagSocket_Init;
/* Clock bases, written once by the first caller of each clock, never reset. */
extern int64_t g__QLX_TimeSec_0;
extern uint32_t g__QLX_TickCount_0;

/* --- sockets (upper level) --- */
void _QLX_Socket_Init(void);
int32_t _QLX_Socket_Create(uint16_t port, uint8_t nonBlocking, uint8_t reuseAddr);
int32_t _QLX_Socket_Close(int32_t skt);
int32_t _QLX_Socket_Select(const int32_t *skts, uint16_t count, uint32_t timeoutMs);
int32_t _QLX_Socket_Recv(int32_t skt, uint8_t *buf, int32_t len, st_IPa *from, uint16_t *port);
int32_t _QLX_Socket_Send(const uint8_t *buf, int32_t len, int32_t skt, const st_IPa *to, uint16_t port);
void _QLX_Socket_Broadcast(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port);
void _QLX_Socket_GetMyLocalIP(const st_IPa *peer, uint16_t peerPort, st_IPa *out);
/* 1 when the IPv4 address (bytes 12..15) lies in the network of one of the
   machine's IPv4 interfaces that are up, loopback (127.0.0.0/8) included, so
   that a datagram from it came without a router between; 0 otherwise, also
   when the interfaces cannot be read. */
int32_t QLX_SocketIsDirectlyConnected(const st_IPa *addr);

/* --- sends held back while the global lock is held --- */

/* A thread that must not send with the lock held collects its datagrams in
   an outbox instead: the socket layer's sends and broadcasts (and the gaps
   asked for between them) go into it while it is open, and are made, in
   order, once the lock is released. Nothing about a datagram changes but
   the moment it leaves. The datagrams' bytes are packed one after the
   other, so that a box takes QLX_OUTBOX_DATAGRAMS in all, of which any 16
   may be of the largest size and the rest small (QLX_OUTBOX_SMALL bytes):
   more than the busiest hold of the lock makes (the engine's pass answers
   8 datagrams and 8 held ones, at most 2 sends each, and its tick probes up
   to 56 servers and greets 6). A datagram that no longer fits is dropped,
   as the network may drop one; it is never sent under the lock, ahead of
   those already in the box. */
enum {
    QLX_OUTBOX_DATAGRAMS = 128,
    QLX_DATAGRAM_MAX = 1400,
    QLX_OUTBOX_LARGE = 16,
    QLX_OUTBOX_SMALL = 128,
    QLX_OUTBOX_BYTES = QLX_OUTBOX_LARGE * QLX_DATAGRAM_MAX +
                       (QLX_OUTBOX_DATAGRAMS - QLX_OUTBOX_LARGE) * QLX_OUTBOX_SMALL
};
struct QLX_OutDatagram {
    int32_t skt;
    st_IPa to;
    uint16_t port;
    uint16_t len;
    uint16_t at;       /* its bytes' place in the box */
    uint8_t broadcast; /* to every local network on port */
    uint8_t gapMs;     /* pause before this one */
};
struct QLX_Outbox {
    uint16_t count;
    uint16_t used;    /* bytes taken */
    uint16_t dropped; /* datagrams that did not fit */
    uint8_t gapMs;    /* asked for after the last one held */
    QLX_OutDatagram d[QLX_OUTBOX_DATAGRAMS];
    uint8_t bytes[QLX_OUTBOX_BYTES];
};
/* This thread's sends go into box from now on, until QLX_OutboxClose. */
void QLX_OutboxOpen(QLX_Outbox *box);
void QLX_OutboxClose(void);
/* Makes the datagrams of box in order, each gap a pause between two of
   them (none after the last), and empties it. Call without the lock. */
QLX_EXCLUDES_LOCK void QLX_OutboxSend(QLX_Outbox *box);
/* The same for a call that may be over before its gaps are: before each
   pause, ended(ctx) is asked under the lock, and once it holds, the rest of
   the outbox is handed to the engine, which sends each datagram when its
   pause is over; the call need not wait out pauses after its answer came. */
QLX_EXCLUDES_LOCK void QLX_OutboxSendUntil(QLX_Outbox *box, QLX_WaitTest ended, const void *ctx);
/* Engine thread, without the lock: sends the handed-over datagrams that are
   due, and returns how long, at most maxMs, the engine may wait for a
   datagram before the next one is due. */
uint32_t QLX_SendDueHandedOver(uint32_t maxMs);
/* Called by the engine once it runs: calls may hand datagrams over from now on
   (until then they make them themselves). */
QLX_REQUIRES_LOCK void QLX_OpenHandOver(void);
/* Forgets the handed-over datagrams and takes no more until the next
   QLX_OpenHandOver (the engine stops). */
QLX_REQUIRES_LOCK void QLX_DropHandedOver(void);
/* A pause of ms between the datagram sent last and the next: held in the
   open outbox, else slept at once. */
void QLX_SendGap(uint32_t ms);

/* --- sockets (per platform) --- */
/* A nonblocking socket may refuse a datagram for a moment (its send buffer
   full, or under Wine while another thread's send on it is in progress). The
   datagram is then offered again once the socket can take it, each time
   after a wait of at most QLX_SEND_BUSY_WAIT_MS, QLX_SEND_BUSY_TRIES times,
   rather than lost at once. */
enum { QLX_SEND_BUSY_TRIES = 5, QLX_SEND_BUSY_WAIT_MS = 1 };
void _QLX_ArchAPI_InitSocket(void);
int32_t _QLX_ArchAPI_Socket(uint8_t nonBlocking, uint8_t reuseAddr);
int32_t _QLX_ArchAPI_BindPort(int32_t skt, uint16_t port);
int32_t _QLX_ArchAPI_CloseSocket(int32_t skt);
int32_t _QLX_ArchAPI_Select(const int32_t *skts, uint16_t count, uint32_t timeoutMs);
int32_t _QLX_ArchAPI_Recv(int32_t skt, uint8_t *buf, int32_t len, st_IPa *from, uint16_t *port);
int32_t _QLX_ArchAPI_Send(const uint8_t *buf, int32_t len, int32_t skt, const st_IPa *to, uint16_t port);
void _QLX_ArchAPI_Broadcast(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port);
int32_t _QLX_ArchAPI_GetSocketErrno(void);
/* Makes a wait on skt return: an empty datagram to its own port on the
   loopback, which the receive pass reads and drops without a word. */
void QLX_WakeSocket(int32_t skt);
/* The port skt is bound to, into *port: 0, or -1 when the system cannot
   tell (*port untouched). */
int32_t QLX_SocketLocalPort(int32_t skt, uint16_t *port);
/* Linux and macOS only: Windows reads its adapter lists instead. */
int32_t __QLX_ArchAPI_LanIfNum(void);
void __QLX_ArchAPI_GetIP(int32_t index, char *text32);
void _QLX_ArchAPI_GetMyLocalIP(const st_IPa *peer, uint16_t peerPort, st_IPa *out);
int32_t _QLX_ArchAPI_IsDirectlyConnected(const st_IPa *addr);
/* The destinations of a broadcast to every local network, from the
   interfaces as they are now (QLX_BroadcastTargetsOf for each IPv4 address
   of an interface that is up); at most max, returns their number. */
int32_t _QLX_ArchAPI_BroadcastTargets(st_IPa *out, int32_t max);

/* --- addresses --- */
/* sin: a struct sockaddr_in of the platform. */
void __QLX_ArchAPI_sinAddr2IPArray(const void *sin, st_IPa *out);
void _QLX_ArchAPI_IP4s_to_IPa(const char *text, st_IPa *out);
void _QLX_ArchAPI_IPs_to_IPa(const char *text, st_IPa *out);
void _QLX_IP4s_to_IPa(const char *text, st_IPa *out);
/* 0 resolved, -1 not (record untouched). IPv4 only, thread-safe. */
int32_t _QLX_ArchAPI_Hostname_to_IPa(const char *name, st_IPa *out);
int32_t _QLX_Hostname_to_IPa(const char *name, st_IPa *out);
/* Writes at most 40 bytes; returns text. */
char *_QLX_IPa_to_IP6s(const st_IPa *ip, char *text);
/* Dotted text of a network-order IPv4 address. Unlike the system's inet_ntoa
   the buffer is per thread, so concurrent callers do not overwrite each
   other's text; callers still copy it at once. */
char *inet_ntoa_QLX(uint32_t addrNetOrder);
int32_t _QLX_IPa_IsTheSame(const st_IPa *a, const st_IPa *b);
int32_t _QLX_IPa_IsNULL(const st_IPa *a);

/* --- clocks, sleep, byte order, random --- */
uint32_t _QLX_ArchAPI_GetTickCount(void);
uint32_t _QLX_GetTickCount(void);
uint32_t _QLX_ArchAPI_GetTimeCount(void);
uint32_t _QLX_GetTimeCount(void);
int64_t _QLX_ArchAPI_Time(void);
int64_t _QLX_Time(void);
void _QLX_ArchAPI_mSecSleep(uint32_t ms);
void _QLX_mSecSleep(uint32_t ms);
uint32_t _QLX_htonl(uint32_t v);
uint32_t _QLX_ntohl(uint32_t v);
uint16_t _QLX_htons(uint16_t v);
uint16_t _QLX_ntohs(uint16_t v);
void _QLX_srand(uint32_t seed);

} /* extern "C" */

/* --- threads and the global lock (library-internal, C++ linkage) --- */

/* The one lock of the library: an ordinary, non-recursive mutex that exists
   for the whole life of the process. Every shared table and state variable
   is guarded by it; the only state touched without it are the three atomic
   handshake bytes. */
QLX_ACQUIRES_LOCK void QLX_Lock(void);
QLX_RELEASES_LOCK void QLX_Unlock(void);
/* What releasing the lock reports on success, the result of the exported
   tick: 0 for the POSIX mutex, non-zero on Windows. */
int QLX_UnlockResult(void);
/* With QLX_LOCK_CHECKS (the build's option, on by default; without the
   build, as debug builds): abort when the calling thread does not hold the
   lock, and when it takes the lock it already holds. */
int QLX_LockHeldByMe(void);
#ifndef QLX_LOCK_CHECKS
#ifdef NDEBUG
#define QLX_LOCK_CHECKS 0
#else
#define QLX_LOCK_CHECKS 1
#endif
#endif
#if QLX_LOCK_CHECKS
#define QLX_ASSERT_LOCKED()                                         \
    do {                                                            \
        if (!QLX_LockHeldByMe()) QLX_LockAbort(__FILE__, __LINE__); \
    } while (0)
#else
#define QLX_ASSERT_LOCKED() \
    do {                    \
    } while (0)
#endif
[[noreturn]] void QLX_LockAbort(const char *file, int line);

/* --- waiting for the engine --- */

/* Slots for waiting threads: every call that can wait on one handle entry,
   twice over (a close waits beside the call it broke), and a few more. */
enum { QLX_WAITER_SLOTS = 2 * (DH + CH) + 16 };
/* Releases the lock while it waits and has it again when it returns. Waits
   once, until the engine has found test(ctx) true after handling a datagram,
   or until deadlineMs (QLX_MonotonicMs) has passed; it may also return early
   for no reason. The caller tests before it calls, in the same hold of the
   lock, so no change can slip in between, and tests again after. */
QLX_REQUIRES_LOCK void QLX_WaitUntil(uint64_t deadlineMs, QLX_WaitTest test, const void *ctx);
/* The same for a waiter that any handled datagram wakes. */
QLX_REQUIRES_LOCK void QLX_WaitForEngine(uint32_t ms);
/* The waiters a handled datagram is to wake. */
struct QLX_WakeList {
    uint16_t count;
    uint16_t slot[QLX_WAITER_SLOTS];
};
/* Called by the engine: the waiters whose test now holds, taken off the list
   of waiters so that each is woken once. */
QLX_REQUIRES_LOCK void QLX_CollectWakeups(QLX_WakeList *out);
/* Wakes them; needs no lock, so the engine can first send its replies. */
void QLX_WakeCollected(const QLX_WakeList *list);
/* Both at once. */
QLX_REQUIRES_LOCK void QLX_SignalWaiters(void);
/* Per operating system: the condition of waiter slot i (QLX_WAITER_SLOTS is
   one that nobody signals). The wait releases the lock. */
QLX_REQUIRES_LOCK void QLX_WaitSlot(uint16_t slot, uint64_t deadlineMs);
/* Needs no lock: the waiter tested under it before it waited. */
void QLX_SignalSlot(uint16_t slot);
/* Monotonic milliseconds for bounding the waits above (not a protocol clock). */
uint64_t QLX_MonotonicMs(void);
/* Milliseconds (1 to 1000) until the wall clock under _QLX_GetTimeCount next
   moves on a second, so that a wait bounded by that clock can sleep until
   the moment it moves instead of looking at it again and again. */
uint32_t QLX_MsToNextSecond(void);
/* How many waits of QLX_WaitUntil have ended since the process started
   (a wait that returns at once, its deadline already passed, not counted):
   each is one wake-up of a waiting thread. Takes the lock itself. */
uint32_t QLX_WaitsEnded(void);
/* Bits that differ between two processes started in the same second (the
   process id and a fine clock), mixed into the random seed so that two
   clients started one after the other do not draw the same random port. */
uint32_t QLX_SeedEntropy(void);

/* The engine thread. Returns 0 when the thread was created. */
int QLX_ThreadStart(void (*body)(void));
/* Joins the last thread started; no effect when there is none. */
void QLX_ThreadJoin(void);
#ifndef _WIN32
/* The processors this process may use (Linux and macOS): those online,
   fewer on Linux when the calling thread's affinity mask or the cgroup's
   cpu.max quota allows fewer. At least 1. */
int QLX_UsableProcessors(void);
/* The most threads that may spin on the lock at once, from the above; the
   lock counts it once, when it first finds itself taken. */
int QLX_LockSpinnerCap(void);
#endif

/* --- pure steps of the layer, kept apart so that they can be checked alone --- */

#ifndef _WIN32
/* The processors a cgroup's cpu.max grants ("quota period" in
   microseconds, rounded up), 0 for "max" (no limit) or text it cannot read. */
int QLX_CpuMaxProcessors(const char *text);
/* The fewest processors granted by cpu.max in the unified (version 2)
   cgroup named by cgroupText (as /proc/self/cgroup reads: the line
   "0::/path") or in any cgroup above it, the tree mounted at root; 0 when
   none limits it. */
int QLX_CgroupProcessors(const char *cgroupText, const char *root);
#endif

/* Milliseconds from base to count of the 32-bit millisecond clock. When the
   count has wrapped below the base the result is count + (0xFFFFFFFF - base),
   one short of the true distance, as the clock has always reported it. */
uint32_t QLX_TickElapsed(uint32_t count, uint32_t base);
/* The time limit of a socket wait as whole seconds and the microseconds left. */
void QLX_SelectSplit(uint32_t timeoutMs, uint32_t *sec, uint32_t *usec);
/* The sockets a socket wait watches: the non-negative descriptors
   of skts in their order, each once, at most max of them. Writes them to out
   and returns their number. */
uint16_t QLX_DistinctSockets(const int32_t *skts, uint16_t count, int32_t *out, uint16_t max);
/* Broadcast destination for one interface address text: writes "a.b.c.255"
   into dest (16 bytes) and returns 0, or returns -1 when the address is
   skipped (empty, 127.0.0.1, 169.254.x.x, or not dotted text). */
int32_t QLX_BroadcastDestination(const char *ifText, char *dest);
/* 1 when brd is a broadcast address of the network of the interface
   address ifAddr with netmask mask: in that network, its host part all
   ones, the network at least two host bits wide, and brd neither ifAddr nor
   0.0.0.0; else 0. All three are 4 bytes in network order. */
int32_t QLX_IsBroadcastOf(const uint8_t ifAddr[4], const uint8_t mask[4], const uint8_t brd[4]);
/* The broadcast destinations of one interface address ifAddr (4 bytes,
   network order), added to out[0..n) unless already there (at most max in
   all); returns the new count. An address that QLX_BroadcastDestination
   skips adds none; otherwise a.b.c.255 is added, and the broadcast address
   the system reports for the interface (realBroadcast, null for none) where
   it differs and QLX_IsBroadcastOf holds for it under the interface's
   netmask (mask, null when unknown: then it is not added), so that a network
   of any netmask hears the search. */
int32_t QLX_BroadcastTargetsOf(const uint8_t ifAddr[4], const uint8_t *realBroadcast, const uint8_t *mask, st_IPa *out,
                               int32_t n, int32_t max);
/* 1 when the IPv4 address addr lies in the network of an interface address
   ifAddr with netmask mask ((addr & mask) == (ifAddr & mask)), else 0. All
   three are 4 bytes in network order. */
int32_t QLX_IPv4InSubnet(const uint8_t addr[4], const uint8_t ifAddr[4], const uint8_t mask[4]);
/* The netmask of a prefix length, 4 bytes in network order; a length above
   32 counts as 32. */
void QLX_PrefixMask(uint32_t prefixLen, uint8_t mask[4]);

#endif
