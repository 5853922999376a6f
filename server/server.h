/* qlx-server: the configured servers and relays of one network. It speaks
   the library's wire format through the library's own packet codec
   (wire_codec.h and wire_layout.h); everything else here is the server's.

   Two kinds of state, kept apart:
   - the shared registry (registry.h): each device's relay set with its
     expiry, the UCIDs granted, the live relays and configured servers of
     the network. In memory for one process, or in Redis for many;
   - the local routes of a relay (relay.cpp): where each device and each
     client is as this relay sees them. In this process's memory; with a
     shared store each device route is also kept there, so that the relay
     knows it again after a restart.

   Datagrams are read by --workers threads (one by default), each with
   sockets of its own on every address (SO_REUSEPORT when there are
   several). The kernel spreads senders over the workers, so a device's
   datagrams and its client's may reach different workers: every table of
   the server (registry, routes, budgets, the member lists) is guarded by
   one lock, gSrvMutex, which a worker holds while it handles a batch of
   datagrams it has read, and not while it reads or sends. With a shared
   store no request to it is made under the lock: the requests that need no
   answer for a datagram go from the store thread (store.cpp); a datagram
   whose answer needs the store is parked, the store asked for it once the
   worker let go of the lock (on the worker's own connection), and it is
   answered under the lock again (registry.h). The metrics endpoint, when
   enabled, runs on a thread of libmicrohttpd and reads only atomic
   counters. */
#ifndef QLX_SERVER_H
#define QLX_SERVER_H

#include "wire/wire_codec.h"
#include "wire/wire_layout.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

enum { SRV_MAX_SERVERS = 8, SRV_MAX_RELAYS = 16, SRV_MAX_SOCKETS = SRV_MAX_SERVERS + SRV_MAX_RELAYS };
enum { SRV_MAX_WORKERS = 64 };
enum { SRV_LOG_QUIET = 0, SRV_LOG_INFO = 1, SRV_LOG_DEBUG = 2 };
enum { SRV_DEFAULT_EXPIRE = 120 };
/* A device reports its new relay set within seconds of its probe; until
   then its keep-alive is not taken as a sign of a lost registration, and a
   route may move to the probing address once the report is in. */
enum { SRV_PROBE_GRACE_MS = 10000 };
/* The longest gap between two keep-alives of a live device: a 35 s pause,
   the tick that ends a cycle and up to 5 s of the cycle itself, with room
   to spare. A route silent for this long may move without a report. */
enum { SRV_DEFAULT_KEEPALIVE = 45 };
/* Members of the network announce themselves this often and are taken
   for gone this long after their last announcement. */
enum { SRV_HEARTBEAT_MS = 5000, SRV_MEMBER_TTL_MS = 15000, SRV_MEMBER_REFRESH_MS = 2000 };
/* A grant lives this long past its last use: a client keeps its UCID for
   the life of its process. */
enum { SRV_DEFAULT_GRANT_TTL = 3600 };
/* What a forged request could have made (a grant nobody used from its
   address and port, a registration no relay heard the device from, a route
   whose device never reported) lives this long past its last refresh, and
   is the first to make room in a full table. */
enum { SRV_DEFAULT_UNPROVEN_TTL = 60 };
/* Each device probes every relay it is named and keeps up to three. Two
   leave it one to fall back on, and make each relay carry two in R of the
   devices: capacity grows with every relay added (four carry twice what
   two carry), where three or more named to every device would make a
   fourth relay take only a quarter off the others. */
enum { SRV_DEFAULT_RELAYS_PER_DEVICE = 2 };

/* --- addresses --- */

/* An IPv4 address (host order) and a port: what the server keys on. */
struct Endpoint {
    uint32_t ip;
    uint16_t port;
    bool operator==(const Endpoint &o) const { return ip == o.ip && port == o.port; }
    bool operator!=(const Endpoint &o) const { return !(*this == o); }
};
Endpoint Srv_EndpointOf(const st_IPa &a, uint16_t port);
st_IPa Srv_IPaOf(uint32_t ip);
/* "a.b.c.d:port" in one of eight rotating buffers. */
const char *Srv_EpText(const Endpoint &e);
const char *Srv_AddrText(const st_IPa &a, uint16_t port);
/* Dotted IPv4 text to a host-order address; false when it is not one. */
bool Srv_ParseIPv4(const char *text, uint32_t *ip);
/* ADDR:PORT; false when it is not one (port 0 refused). */
bool Srv_ParseEndpoint(const char *text, Endpoint *out);

/* --- configuration (config.cpp) --- */

struct SrvRelayConf {
    uint32_t id;
    Endpoint bind;      /* where this process (or another) listens */
    Endpoint advertise; /* what server lists name; bind unless --advertise */
    /* Served by another process (--announce-relay): named in server and
       relay lists, but no socket of this process plays it. */
    bool announced;
};

struct SrvConfig {
    uint8_t key[QLX_KEY_LEN];
    uint32_t servers[SRV_MAX_SERVERS];
    /* What devices are asked to report to for servers[i]: servers[i]
       unless --advertise ADDR@PUBLIC (a host behind 1:1 NAT). */
    uint32_t serverAdvertise[SRV_MAX_SERVERS];
    int serverCount;
    SrvRelayConf relays[SRV_MAX_RELAYS];
    int relayCount;
    uint32_t reportTo; /* named in Aliv_Ack_Do; 0: a live configured server */
    /* Read by every thread that logs (the store thread without gSrvMutex)
       and changed by a reload: both are read and written with atomic
       loads and stores (Srv_LogLevel, Srv_LogRate) once threads run. */
    int logLevel;
    int logRate; /* lines per second per kind of line; 0: no limit */
    int dropPercent;
    uint32_t expireSec;
    uint32_t keepAliveSec;
    uint32_t grantTtlSec;
    uint32_t unprovenTtlSec;
    /* table sizes */
    uint32_t maxDevices, maxRoutes, maxClients, maxGrants, maxSources;
    /* per-source limits: answers per second and burst to one address (0: no
       limit); bytes by which answers exceed their requests, per second and
       burst to one address and port (0: no limit), and per second to all
       sources together (0: no limit) */
    uint32_t sourceRate, sourceBurst, ampRate, ampBurst, ampTotal;
    int listMax;       /* entries of a GPSList_Ack */
    /* Relays named to one device: its share of the live ones, chosen by
       its DID (network.cpp); 0: every live relay. */
    int relaysPerDevice;
    int workers;       /* threads reading the same addresses (SO_REUSEPORT) */
    std::string store; /* "memory" or redis://HOST:PORT[/DB] */
    std::string storePrefix;
    std::string metrics; /* ADDR:PORT or empty */
};

/* 0: run; 1: help was asked (printed); 2: --check found the options good;
   -1: bad command line (reason printed to err). */
int Srv_ParseArgs(int argc, char **argv, SrvConfig *cfg, FILE *out, FILE *err);
void Srv_DefaultConfig(SrvConfig *cfg);
/* Called with gSrvMutex held, on a reload (SIGHUP): takes from fresh what
   a running server can change (log level and rate, drop share, keep-alive
   period, server-list size and share per device, the per-source limits
   and their table size) into gSrvCfg, and names in *fixed each other option that differs, which
   takes effect at the next start only. The metrics endpoint is the
   caller's to move. */
void Srv_ApplyReload(const SrvConfig &fresh, std::vector<std::string> *fixed);

/* --- the process (main.cpp, io.cpp) --- */

/* One bound socket and the role it plays. */
struct SrvSocket {
    int fd;
    int relay;   /* index into cfg.relays, or -1 for a configured server */
    Endpoint ep; /* bound */
};

/* One decoded datagram as a role handler sees it. */
struct SrvMsg {
    const SrvSocket *sock;
    uint8_t type;
    const uint8_t *p;    /* payload */
    uint16_t len;        /* payload length */
    const uint8_t *wire; /* the datagram, 16 + len bytes */
    uint16_t wireLen;
    Endpoint from;
    uint64_t nowMs;
    /* What the handler asked of a networked store; null where the store is
       asked at once (registry.h). */
    struct SrvStoreAsks *asks;
};

/* Datagram types the server tells apart in its counters. */
enum SrvKind {
    K_HELLO,
    K_GPSLIST,
    K_APSLIST,
    K_ALIVE,
    K_APSUPDATE,
    K_COMMAND,
    K_RESPONSE,
    K_COMMAND_ACKD,
    K_RESPONSE_ACKC,
    K_OTHER,
    K_UNDECODED,
    K_KIND_COUNT
};
/* What became of a datagram. */
enum SrvOutcome {
    O_ANSWERED,
    O_FORWARDED,
    O_REFUSED,
    O_UNROUTABLE,
    O_LIMITED,
    O_FORGED,
    O_BAD,
    O_WRONG_KEY,
    O_UNEXPECTED,
    O_STORE_ERROR,
    O_DROPPED,
    O_OUTCOME_COUNT
};
const char *Srv_KindName(int kind);
const char *Srv_OutcomeName(int outcome);
int Srv_KindOf(uint8_t type);

/* Tables that can refuse a newcomer. */
enum SrvTable { T_DEVICES, T_ROUTES, T_CLIENTS, T_GRANTS, T_SOURCES, T_TABLE_COUNT };
const char *Srv_TableName(int table);

enum { SRV_LATENCY_BUCKETS = 12 };

/* What a round trip to a networked store was for (the label of
   qlx_store_operations_total): the devices' registrations and routes, the
   clients' grants, or the network's upkeep (heartbeats, member lists, the
   registrations' count, the breaker's retries). */
enum SrvStoreFor { SF_DEVICES, SF_CLIENTS, SF_UPKEEP, SF_COUNT };
const char *Srv_StoreForName(int what);
extern const double kSrvLatencyBounds[SRV_LATENCY_BUCKETS];

/* Written by the datagram thread, read by the metrics thread. */
struct SrvCounters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> byKind[K_KIND_COUNT][O_OUTCOME_COUNT];
    std::atomic<uint64_t> answers{0};  /* replies sent */
    std::atomic<uint64_t> forwards{0}; /* datagrams relayed between client and device */
    std::atomic<uint64_t> refusals[T_TABLE_COUNT];
    std::atomic<uint64_t> registrations{0}; /* reports accepted */
    std::atomic<uint64_t> routeChanges{0};  /* device routes moved */
    std::atomic<uint64_t> routeMovesRefused{0};
    std::atomic<uint64_t> storeOps{0}, storeErrors{0};
    /* Round trips by what they were for; a pipelined batch is one. */
    std::atomic<uint64_t> storeOpsFor[SF_COUNT];
    /* Requests that got no answer within the store's time-out. */
    std::atomic<uint64_t> storeTimeouts{0};
    /* 1 while the store answers (the memory store always does), 0 from the
       first request it failed until one succeeds again. */
    std::atomic<int> storeReachable{1};
    /* Times the circuit breaker opened (a request failed while it was
       closed), and registrations written back from a relay's copy because
       the store had lost them. */
    std::atomic<uint64_t> storeBreakerOpens{0}, storeRewrites{0};
    std::atomic<uint64_t> storeLatency[SRV_LATENCY_BUCKETS + 1];
    std::atomic<uint64_t> storeLatencySumUs{0};
    std::atomic<uint64_t> logSuppressed{0};
    /* Starts of registrations left unhandled while overloaded, by kind. */
    std::atomic<uint64_t> shed[K_KIND_COUNT];
    /* gauges, refreshed by the datagram thread */
    std::atomic<int64_t> liveDeviceRoutes{0}, liveClientRoutes{0}, liveRegistrations{-1}, liveRelays{0};
    SrvCounters();
};

extern SrvConfig gSrvCfg;
/* The two settings that a reload changes while other threads log. */
inline int Srv_LogLevel(void)
{
    return __atomic_load_n(&gSrvCfg.logLevel, __ATOMIC_RELAXED);
}
inline int Srv_LogRate(void)
{
    return __atomic_load_n(&gSrvCfg.logRate, __ATOMIC_RELAXED);
}
extern SrvCounters gSrvCount;

/* Guards every table of the server; see the top of this file. */
extern std::mutex gSrvMutex;

void Srv_Count(const SrvMsg *m, int outcome);
/* Packet built under the network key and sent from sock. */
void Srv_Send(const SrvSocket *sock, const Endpoint &to, uint8_t type, const uint8_t *payload, uint16_t len);
/* A relayed datagram, as received, from sock; false when --drop took it. */
bool Srv_Forward(const SrvSocket *sock, const Endpoint &to, const uint8_t *bytes, uint16_t len);
/* Where datagrams go instead of a socket when set (the fuzz target). */
typedef void (*SrvSendHook)(const SrvSocket *sock, const Endpoint &to, const uint8_t *bytes, uint16_t len);
extern SrvSendHook gSrvSendHook;

/* Sends made while a thread has its outbox open wait in it and leave
   together, a batch per socket (sendmmsg), when it is sent: a worker opens
   it before it handles what it read and sends it after it let go of
   gSrvMutex. Without one, each send leaves at once. */
enum { SRV_OUTBOX_SIZE = 160 };
struct SrvOutbox {
    int count;
    int fd[SRV_OUTBOX_SIZE];
    Endpoint to[SRV_OUTBOX_SIZE];
    uint16_t len[SRV_OUTBOX_SIZE];
    uint8_t bytes[SRV_OUTBOX_SIZE][QLX_PACKET_MAX];
};
void Srv_OutboxOpen(SrvOutbox *box);
/* Sends what waits and closes the outbox of this thread. */
void Srv_OutboxSend(SrvOutbox *box);

/* Decodes one datagram received on sock, applies the length rules and the
   per-source limits, and hands it to its role. */
void Srv_HandleDatagram(const SrvSocket *sock, const uint8_t *bytes, size_t n, const Endpoint &from, uint64_t nowMs);
/* Once a second or so: heartbeats, the member cache, log summaries, gauges. */
void Srv_Tick(uint64_t nowMs);
uint64_t Srv_NowMs(void);
/* For tests only: with QLX_SERVER_TEST_CLOCK_FILE set, the clock of
   Srv_NowMs runs ahead by the number of ms that file holds, so that a test
   lets keep-alive periods and expiries pass without waiting for them.
   Worker 0 reads the file about five times a second; the shift only grows,
   and each new one is logged ("test clock ahead by N ms"). Without the
   variable this does nothing. */
void Srv_PollTestClock(void);
/* Called with gSrvMutex held. The clock as every worker sees it: never
   earlier than a reading taken under the lock before, so that a batch read
   after another never looks older than what that one refreshed. */
uint64_t Srv_SharedNowMs(void);

/* --- load shedding (io.cpp) ---

   Above what the workers can handle, the receive queues fill, every
   datagram waits, and a registration (Hello, server list, probes, report:
   four round trips) that loses any of them stalls on a retry timer and
   comes back. So while a worker finds its queue deep, the first steps of
   registrations (Hello, GPSList, a probe from a device the relay has no
   route of) are dropped unread by role and store, and the time goes to
   what finishes work already under way: keep-alives of known devices,
   reports, relay lists, commands and responses. A device turned away
   tries again on its own timer, when the queue may have room. */
/* What share of the starts is shed, in thousandths: each sign of
   overload, at most one every SRV_SHED_STEP_MS, raises it by SRV_SHED_RISE;
   every SRV_SHED_HOLD_MS without a sign lowers it by SRV_SHED_FALL. So the
   share settles where the queues stay short, instead of turning every
   start away for a while and letting them all in again, which makes waves
   of retries. */
enum { SRV_SHED_FULL = 1000, SRV_SHED_RISE = 20, SRV_SHED_FALL = 50 };
enum { SRV_SHED_STEP_MS = 10, SRV_SHED_HOLD_MS = 100 };
/* A queue is deep when the kernel dropped datagrams on its socket since the
   last batch (SO_RXQ_OVFL): datagrams are being lost anyway, and better
   the starts than the later steps; or when the batch's first datagram
   waited this long in it (SO_TIMESTAMP), longer than a busy host keeps a
   worker from running: a worker this far behind is not catching up. */
enum { SRV_SHED_WAIT_MS = 500 };
bool Srv_QueueDeep(uint64_t waitedMs, uint32_t dropsBefore, uint32_t dropsNow);
/* Called with gSrvMutex held. A worker found its queue deep at nowMs. */
void Srv_NoteOverload(uint64_t nowMs);
/* Called with gSrvMutex held. The share of starts shed at nowMs. */
int Srv_ShedShare(uint64_t nowMs);
/* Called with gSrvMutex held. Whether this start is shed: of a run of
   starts, the share's part is, spread over the run. */
bool Srv_ShedThisStart(uint64_t nowMs);

/* Builds the registry of the configuration and the local tables; false
   with the reason on err when the store cannot be had. */
bool Srv_Setup(FILE *err);
/* Connects to the configured store and lets it go again, announcing
   nothing: what --check tries. False with the reason on err. */
bool Srv_CheckStore(FILE *err);
void Srv_Teardown(void);

/* --- log (log.cpp) --- */

/* A time-stamped line. Each kind of line (each format) is limited to
   --log-rate lines a second; what is held back is counted and told in one
   summary line. The level and the budget are looked at before the arguments are
   evaluated, so a line that is not printed costs no formatting. */
#define Srv_Log(level, fmt, ...)                                                              \
    do {                                                                                      \
        if ((level) <= Srv_LogLevel() && Srv_LogTake(fmt)) Srv_LogEmit(fmt, ##__VA_ARGS__); \
    } while (0)
/* Takes one line of fmt's budget; false (and counted) when it is spent. */
bool Srv_LogTake(const char *fmt);
void Srv_LogEmit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Srv_LogFlush(uint64_t nowMs);

const char *Srv_DIDText(const st_DID &did);

/* --- per-source limits (limits.cpp) --- */

void Limits_Init(void);
/* Called with gSrvMutex held: the limits of gSrvCfg changed (a reload); the
   buckets held stay. */
void Limits_Reconfigure(void);
/* An answer to src is allowed (and taken from its answer bucket: that
   address's and port's own). */
bool Limits_AllowAnswer(const Endpoint &src, uint64_t nowMs);
/* An answer extraBytes larger than its request to src is allowed (and
   taken from the bucket of src, and beyond that bucket's first burst from
   the one shared by every source). One no larger than its request always
   is. */
bool Limits_AllowLarger(const Endpoint &src, int extraBytes, uint64_t nowMs);

/* --- roles --- */
void Configured_Handle(const SrvMsg *m);
/* The configured servers' copy of grants, sized by the configuration. */
void Configured_Init(void);
void Relay_Handle(const SrvMsg *m);
/* The relays' local route tables, sized by the configuration. */
void Relay_Init(void);
void Relay_Gauges(uint64_t nowMs);
/* Called with gSrvMutex held. Whether the relay m came to holds a live
   route (tentative ones too) of the device whose DID is at didField. */
bool Relay_KnowsDevice(const SrvMsg *m, const uint8_t *didField);
/* Hello_Ack to the sender: its address and port as seen, and the clock. */
void Srv_AnswerHello(const SrvMsg *m);

#endif
