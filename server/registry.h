/* The shared registry of a network: what every configured server and relay
   of the network must agree on, whichever process or host it runs in.
   Two backends: in memory (one process; the default) and Redis (any number
   of processes; expiry by Redis TTLs, so no process clock is involved).
   The same contract test runs against both. */
#ifndef QLX_SERVER_REGISTRY_H
#define QLX_SERVER_REGISTRY_H

#include "server.h"

#include <memory>
#include <string>
#include <vector>

/* A DID as the library compares DIDs: each text over at most 8 characters
   (bytes after a terminator do not count), and the serial. */
struct DidKey {
    uint8_t b[20];
    bool operator==(const DidKey &o) const { return memcmp(b, o.b, sizeof b) == 0; }
};
DidKey Srv_DidKeyOf(const uint8_t *didField);
st_DID Srv_DidOf(const DidKey &k);

struct Ucid {
    uint32_t w[2];
    bool operator==(const Ucid &o) const { return w[0] == o.w[0] && w[1] == o.w[1]; }
};
/* A UCID this server may grant: not {0, 0}, which a client takes for "none
   yet", and not with the top byte 0xFF, which marks a local-network client. */
bool Srv_UcidGrantable(const Ucid &u);

/* A device's report: its relay set and where the report came from. */
struct Registration {
    uint32_t ids[3];
    Endpoint from;
};

/* The address a UCID was granted to; proven once a relay has seen a command
   carry it from that address, which shows that the client there received
   the grant. */
struct Grant {
    Endpoint to;
    bool proven;
};

/* A live member of the network: a relay (by ServerID) or a configured
   server (id: its address). */
struct Member {
    uint32_t id;
    Endpoint ep;
};
enum MemberKind { M_RELAY = 0, M_SERVER = 1 };

enum StoreResult { S_OK = 0, S_MISSING = 1, S_REFUSED = 2, S_ERROR = 3 };

/* One registration a relay keeps alive: the route's relay and DID, and the
   copy of the registration the relay last saw (known), which the store
   takes again when it has lost the registration (an outage, a restart
   without its data, a refresh that failed until the TTL ran out). After
   the refresh: rc (S_OK with the registration as stored in now, S_MISSING
   when there is none and no copy was given, S_REFUSED when the store is
   full, S_ERROR) and rewritten, set when the copy was written again. */
struct RefreshItem {
    int relay;
    DidKey did;
    bool known;
    Registration copy;
    /* The relay's route to the device (its ServerID, 0 for none, and where
       it hears the device), kept for routeTtlMs beside the registration
       where the store outlives the process, so that the relay, restarted,
       knows the device before its next keep-alive. */
    uint32_t relayId;
    Endpoint at;
    uint64_t routeTtlMs;
    /* The registration's time to live from this refresh, where it is less
       than the registry's (--expire): a refresh made some time after the
       device was last heard lets it end --expire after that, as a refresh
       at the keep-alive would. 0: the registry's. Redis only (the memory
       store is refreshed at the keep-alives). */
    uint64_t ttlMs;
    StoreResult rc;
    Registration now;
    bool rewritten;
};

/* What the store thread learns from Maintain(). */
enum StoreHealth {
    H_UP = 0,   /* answering */
    H_DOWN = 1, /* not asked: within its back-off, or it failed again */
    H_BACK = 2  /* answers again; only the store thread may use it until Reopen() */
};

class Registry {
public:
    virtual ~Registry() {}
    virtual const char *Name() const = 0;
    /* Whether other processes see what this one writes. */
    virtual bool Shared() const = 0;

    /* Records a report (expires --expire after it, or after the last
       touch). S_REFUSED: the table is full of live registrations. */
    virtual StoreResult PutRegistration(const DidKey &did, const Registration &r, uint64_t nowMs) = 0;
    virtual StoreResult GetRegistration(const DidKey &did, uint64_t nowMs, Registration *out) = 0;
    /* A keep-alive: the registration lives on. S_MISSING when there is none. */
    virtual StoreResult TouchRegistration(const DidKey &did, uint64_t nowMs) = 0;
    /* A keep-alive a relay heard from fromIp: the registration lives on,
       and is proven when its report came from that address (a backend
       without unproven registrations only touches it). */
    virtual StoreResult ConfirmRegistration(const DidKey &did, uint32_t fromIp, uint64_t nowMs)
    {
        (void)fromIp;
        return TouchRegistration(did, nowMs);
    }

    /* The UCID of the client at ep: the one granted before while that grant
       lives, else a new one drawn at random among the grantable values,
       unique across every process that shares the registry. */
    virtual StoreResult GrantUcid(const Endpoint &ep, uint64_t nowMs, Ucid *out, bool *proven) = 0;
    /* The grant of the client at ep, if it has one; nothing is granted or
       refreshed. S_MISSING when it has none. */
    virtual StoreResult FindGrant(const Endpoint &ep, uint64_t nowMs, Ucid *out, bool *proven) = 0;
    virtual StoreResult GetGrant(const Ucid &u, uint64_t nowMs, Grant *out) = 0;
    /* FindGrant(ep) and GetRegistration(did) together, in one round trip
       where the store is on the network: what a relay list needs to know
       before it may grant. */
    virtual void FindGrantAndRegistration(const Endpoint &ep, const DidKey &did, uint64_t nowMs, StoreResult *grant,
                                          Ucid *u, bool *proven, StoreResult *found, Registration *reg)
    {
        *grant = FindGrant(ep, nowMs, u, proven);
        *found = GetRegistration(did, nowMs, reg);
    }
    /* A UCID that is granted to nobody taken for the client at ep (a relay
       sees it in a command: granted by a server whose grants are gone), as
       a proven grant, and ep's grant from then on: a client keeps the UCID
       it had first, so the one granted to it since is not its own.
       S_REFUSED when it is granted to someone, or the table is full. */
    virtual StoreResult ClaimUcid(const Ucid &u, const Endpoint &ep, uint64_t nowMs) = 0;
    /* The grant was used from its address: marked proven and kept alive. */
    virtual StoreResult ProveGrant(const Ucid &u, uint64_t nowMs) = 0;

    /* Heartbeat of a member: live for ttlMs. */
    virtual StoreResult PutMember(MemberKind kind, const Member &m, uint64_t ttlMs, uint64_t nowMs) = 0;
    virtual StoreResult RemoveMember(MemberKind kind, uint32_t id) = 0;
    /* Live members, by id. */
    virtual StoreResult Members(MemberKind kind, uint64_t nowMs, std::vector<Member> *out) = 0;

    /* Keeps each registration alive, or writes its copy again where it
       is gone (see RefreshItem); the store's round trips are shared by the
       items where it can. */
    virtual void RefreshRegistrations(RefreshItem *items, size_t n, uint64_t nowMs)
    {
        for (size_t i = 0; i < n; i++) {
            RefreshItem &it = items[i];
            it.rewritten = false;
            it.rc = GetRegistration(it.did, nowMs, &it.now);
            if (it.rc == S_OK) {
                /* Heard where the relay's route is: a report from there is
                   proven (ConfirmRegistration). */
                it.rc = ConfirmRegistration(it.did, it.at.ip, nowMs);
                if (it.rc != S_MISSING) continue;
            }
            if (it.rc != S_MISSING || !it.known) continue;
            it.rc = PutRegistration(it.did, it.copy, nowMs);
            it.now = it.copy;
            it.rewritten = it.rc == S_OK;
        }
    }

    /* The route a relay of that ServerID kept with a refresh: where it
       heard the device, and how much of its time to live is left. S_MISSING
       where the store keeps none (the memory store, which dies with the
       relay's own routes). */
    virtual StoreResult GetRoute(uint32_t relayId, const DidKey &did, Endpoint *at, uint64_t *leftMs)
    {
        (void)relayId;
        (void)did;
        (void)at;
        (void)leftMs;
        return S_MISSING;
    }

    /* Live registrations where the backend can count them cheaply, else -1. */
    virtual int64_t RegistrationCount(uint64_t nowMs) = 0;

    /* A store on the network fails by itself: after a request went
       unanswered (a time-out, a refused or broken connection) it is not
       asked for a back-off time, and every request fails at once meanwhile
       (circuit breaker). Maintain, called by the store thread only and
       without gSrvMutex, tries it again once the back-off is over; after
       H_BACK, the store thread writes what this process knows again and
       then lets every caller in with Reopen(). The memory store is always up. */
    virtual StoreHealth Maintain(uint64_t nowMs)
    {
        (void)nowMs;
        return H_UP;
    }
    virtual void Reopen() {}
};

struct RegistryLimits {
    uint64_t registrationTtlMs;
    uint64_t grantTtlMs;
    /* Life of what is not proven yet (grants, registrations). */
    uint64_t unprovenTtlMs = 0; /* 0: as long as the proven */
    uint32_t maxDevices;
    uint32_t maxGrants;
};

std::unique_ptr<Registry> Registry_NewMemory(const RegistryLimits &lim);
/* Where a Redis is and how to log in, from a --store URL:
     redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]
     unix://[[USER]:PASSWORD@]/PATH/OF/SOCKET[?db=DB]
   The password is everything between the scheme's "//" (or the user's ':')
   and the last '@', unchanged. */
struct RedisTarget {
    std::string host;       /* empty for a unix socket */
    int port = 6379;
    std::string socketPath; /* empty for TCP */
    int db = 0;
    std::string user, password;
};
/* False with the reason in *why (which never holds the password). */
bool Redis_ParseUrl(const std::string &url, RedisTarget *out, std::string *why);
/* The URL as logs and messages may show it: a password becomes "***". */
std::string Srv_StoreForLog(const std::string &url);
/* url: as Redis_ParseUrl takes it; prefix starts every key. Null with the
   reason in *why when the URL is bad, Redis cannot be reached or refuses
   the login. */
std::unique_ptr<Registry> Registry_NewRedis(const std::string &url, const std::string &prefix,
                                            const RegistryLimits &lim, std::string *why);
/* The thread that calls the store with Maintain, the sweeps, the proofs
   and the heartbeats marks itself, so that the store serves it on a
   connection of its own and lets it in before Reopen(). */
void Registry_MarkStoreThread(void);
/* Random bytes from the kernel. */
void Srv_RandomBytes(void *out, size_t n);

/* The registry of this process (io.cpp). */
extern Registry *gRegistry;

/* --- the store thread (store.cpp) --- */

/* With a store on the network, one thread makes the requests that need no
   answer before a datagram is answered: the relays' refreshes of the
   registrations they hold a copy of (swept, every Relay_SweepMs) and of
   the grants they saw used (written behind), the heartbeats, the reading of the members, the count
   of registrations, and the retries of a store that failed, with the write
   back of what the relays know when it answers again. None of it holds
   gSrvMutex while it waits for the store. */
void Store_Start(void);
void Store_Stop(void);
/* Called with gSrvMutex held. Queues the proof of a grant; false when
   there is no store thread (the memory store: the caller asks the store
   itself) or the queue is full. */
bool Store_QueueProve(const Ucid &u);

/* Whether the store thread runs, and so sweeps the relays' copies. */
bool Store_Sweeps(void);

/* Called with gSrvMutex held. The registrations the relays hold a copy of,
   of the devices heard within a keep-alive period, but for those refreshed
   within freshMs (0: none left out): what the store thread's sweep keeps
   alive, and what is written back when the store answers again. */
void Relay_CollectCopies(std::vector<RefreshItem> *out, uint64_t nowMs, uint64_t freshMs);
/* How often the store thread sweeps the copies: a quarter of --expire. So
   a registration in hand is refreshed once a sweep, all of a sweep in one
   pipelined batch (a round trip per 256 registrations); one refreshed by a
   relay's own look within the last eighth of --expire waits for the next
   sweep. A registration thus lives on after at most three eighths of
   --expire, well before its half, and costs the store no more than one
   refresh a quarter of --expire in steady state, whatever its keep-alives. */
uint64_t Relay_SweepMs(void);
/* Called with gSrvMutex held. What the store thread's refreshes, made at
   atMs, found, for the routes that are still there. */
void Relay_RefreshDone(const RefreshItem *items, size_t n, uint64_t atMs, uint64_t nowMs);

/* --- the members of the network (network.cpp) --- */

/* The relays a configured server names: those of the configuration (its
   own and the announced ones), in the order given, then the live ones of
   the registry by ServerID. A relay the registry no longer holds is gone
   from the list within a refresh. */
const std::vector<Member> &Net_Relays(void);
bool Net_RelayById(uint32_t id, Endpoint *ep);
/* Where a relay asks a device to report its set: --report-to, else this
   process's first configured server, else a live configured server of the
   registry. False when there is none. */
bool Net_ReportTarget(uint32_t *ip);
/* Announces this process's relays and configured servers: with a store on
   the network, by the store thread without gSrvMutex (it reads only what
   the configuration fixed at the start). */
void Net_Heartbeat(uint64_t nowMs);
/* The live members as the store holds them, and whether each kind could
   be read: read by the store thread without gSrvMutex. */
struct NetMembers {
    bool relaysRead, serversRead;
    std::vector<Member> relays, servers;
};
void Net_Read(uint64_t nowMs, NetMembers *out);
/* Called with gSrvMutex held. The lists of what was read; a kind that could
   not be read keeps its last list. */
void Net_Apply(const NetMembers &read, uint64_t nowMs);
/* Called with gSrvMutex held. The store answers again after it failed:
   for a member TTL, a member a read misses stays listed, so that a list is
   not emptied by a store that lost the heartbeats. */
void Net_StoreBack(uint64_t nowMs);
/* Called with gSrvMutex held (the memory store): reads the live members
   again. */
void Net_Refresh(uint64_t nowMs);
/* Takes this process's relays out of the registry (a clean stop). */
void Net_Leave(void);

#endif
