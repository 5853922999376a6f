/* The shared registry of a network: what every configured server and relay
   of the network must agree on, whichever process or host it runs in.
   Two backends: in memory (one process; the default) and Redis (any number
   of processes; expiry by Redis TTLs, so no process clock is involved).
   The same contract test runs against both. */
#ifndef QLX_SERVER_REGISTRY_H
#define QLX_SERVER_REGISTRY_H

#include "redis_cluster.h"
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
    /* Whether the registration's place in the count is due for a refresh
       by this relay (Redis only): it lives --expire, so every half of that
       is enough; and of the relays of the device's set only the first
       keeps it (the store decides which, by the copy). */
    bool count;
    StoreResult rc;
    Registration now;
    bool rewritten;
};

/* One report to record (PutRegistrations): the device, its report, and
   what recording it gave, as PutRegistration's result. */
struct PutItem {
    DidKey did;
    Registration reg;
    StoreResult rc;
};

/* --- a datagram that waits for the store (io.cpp) ---

   With a store on the network no store request is made while gSrvMutex is
   held. A handler that needs an answer of the store notes the request in
   its datagram's SrvStoreAsks (the Ask_* calls below) and returns at once,
   having changed nothing it would change again; the worker lets go of the
   lock, asks the store for every datagram of its batch that waits, takes
   the lock again and runs each such handler again from its start, with
   the answers it has now. So a worker waiting for the store keeps no other
   worker from relaying along the routes in memory. The memory store is
   in-process and never waits: it is asked under the lock, at once. */
enum StoreAsk {
    A_FIND_GRANT,
    A_GET_REGISTRATION,
    A_PUT_REGISTRATION,
    A_GRANT_UCID,
    A_GET_GRANT,
    A_PROVE_GRANT,
    A_CLAIM_UCID,
    A_REFRESH,
    A_GET_ROUTE,
    A_ASK_COUNT
};

/* What one datagram asked of the store and what it said; a request is
   made once per datagram, its answer kept for the handler's later runs. */
struct SrvStoreAsks {
    uint32_t wanted, done; /* bits of StoreAsk */
    /* the requests' arguments, beside the datagram's sender */
    DidKey did;
    Ucid ucid;
    Registration put;
    RefreshItem refresh;
    uint32_t relayId;
    /* the answers */
    StoreResult rc[A_ASK_COUNT];
    Ucid found, granted;
    /* The registration's read also reads the UCID the client is recorded
       with (withHeld), which the grant is then told (heldKnown, held). */
    bool withHeld, heldKnown;
    Ucid held;
    bool foundProven, grantedProven;
    Registration reg;
    Grant grant;
    Endpoint routeAt;
    uint64_t routeLeftMs;
    /* What a handler did in a run before, kept so that a later run does not
       do it twice: the larger answer's budget taken; the device datagram
       taken by its route and whether its registration was due for a look.
       A relay list takes its budget in two parts: the shortest list before
       the store is read, what its other relays add after. */
    bool budgetTaken, extraTaken;
    bool routeTaken, checkDue;
};

/* A datagram parked by its worker while the store is asked for it: the
   message points into its own copy of the bytes. */
struct SrvParked {
    SrvMsg m;
    SrvStoreAsks asks;
    uint8_t wire[QLX_PACKET_MAX];
    uint8_t payload[QLX_PAYLOAD_MAX];
};

/* Called with gSrvMutex held. Each gives the store's answer and true: at
   once where the store is asked under the lock (m->asks null), or what was
   fetched for this datagram. False when the request is noted for later:
   the handler returns at once. */
bool Ask_FindGrant(const SrvMsg *m, StoreResult *rc, Ucid *u, bool *proven);
bool Ask_GrantUcid(const SrvMsg *m, StoreResult *rc, Ucid *u, bool *proven);
bool Ask_GetRegistration(const SrvMsg *m, const DidKey &did, StoreResult *rc, Registration *out);
/* As Ask_GetRegistration, and the UCID the sender is recorded with read in
   the same round trip where the store can, for the grant that follows. */
bool Ask_GetRegistrationForGrant(const SrvMsg *m, const DidKey &did, StoreResult *rc, Registration *out);
bool Ask_PutRegistration(const SrvMsg *m, const DidKey &did, const Registration &r, StoreResult *rc);
bool Ask_GetGrant(const SrvMsg *m, const Ucid &u, StoreResult *rc, Grant *out);
bool Ask_ProveGrant(const SrvMsg *m, const Ucid &u, StoreResult *rc);
bool Ask_ClaimUcid(const SrvMsg *m, const Ucid &u, StoreResult *rc);
/* it: the refresh to make; its results (rc, now, rewritten) filled in. */
bool Ask_Refresh(const SrvMsg *m, RefreshItem *it);
bool Ask_GetRoute(const SrvMsg *m, uint32_t relayId, const DidKey &did, StoreResult *rc, Endpoint *at,
                  uint64_t *leftMs);
/* The datagram waits for a request it noted. */
bool Srv_StoreWaits(const SrvMsg *m);

/* Called with gSrvMutex held. As Srv_HandleDatagram; with a store on the
   network, a datagram whose handler waits for the store is copied into
   *park and true returned. */
bool Srv_HandleOrPark(const SrvSocket *sock, const uint8_t *bytes, size_t n, const Endpoint &from, uint64_t nowMs,
                      SrvParked *park);
/* Without gSrvMutex: makes the requests the parked datagram noted. */
void Srv_StoreFetch(SrvParked *p);
/* Without gSrvMutex: makes the requests the n parked datagrams noted, as
   Srv_StoreFetch for each; those that wait for one report to record or one
   refresh share the store's round trips (PutRegistrations,
   RefreshRegistrations), so that a batch of them costs a worker a few round
   trips, not one each. */
void Srv_StoreFetchAll(SrvParked *const *parked, int n);
/* Called with gSrvMutex held. Runs the parked datagram's handler again at
   nowMs (taken under this hold); true when it waits for the store again. */
bool Srv_Resume(SrvParked *p, uint64_t nowMs);
/* Called with gSrvMutex held. The parked datagram is given up (counted as
   a store error): it kept asking for more than one request of each kind. */
void Srv_GiveUp(SrvParked *p);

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
    /* GetRegistration(did), with the UCID the client at ep is recorded
       with where it has one (*held; unchecked: its grant may be gone or
       another's), in one round trip where the store can: what a relay
       list reads before it grants, so that GrantUcidHeld need not ask
       first which UCID the client holds. */
    virtual StoreResult GetRegistrationAndHeld(const DidKey &did, const Endpoint &ep, uint64_t nowMs, Registration *out,
                                               bool *held, Ucid *u)
    {
        (void)ep;
        (void)u;
        *held = false;
        return GetRegistration(did, nowMs, out);
    }
    /* GrantUcid, told the UCID the client was recorded with a moment ago
       (null: none known), which saves a store on the network the round
       trip that would ask it; a stale one costs that round trip again. */
    virtual StoreResult GrantUcidHeld(const Endpoint &ep, uint64_t nowMs, const Ucid *held, Ucid *out, bool *proven)
    {
        (void)held;
        return GrantUcid(ep, nowMs, out, proven);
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

    /* PutRegistration for each item; the store's round trips are shared by
       the items where it can. */
    virtual void PutRegistrations(PutItem *items, size_t n, uint64_t nowMs)
    {
        for (size_t i = 0; i < n; i++) items[i].rc = PutRegistration(items[i].did, items[i].reg, nowMs);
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
    /* Threads that handle datagrams: a networked store keeps a connection
       for each (Registry_MarkWorker), besides the store thread's. */
    int workers = 1;
};

std::unique_ptr<Registry> Registry_NewMemory(const RegistryLimits &lim);
/* A host and port of a Redis node or sentinel. */
struct RedisNode {
    std::string host;
    int port = 0;
};
/* Where a Redis is and how to log in, from a --store URL:
     redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]
     unix://[[USER]:PASSWORD@]/PATH/OF/SOCKET[?db=DB]
     redis-sentinel://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]/MASTER[/DB][?sentinel-password=PW]
     redis-cluster://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]
   The password is everything between the scheme's "//" (or the user's ':')
   and the last '@', unchanged; it is the data nodes' login. With sentinels,
   the master is whichever node they name as MASTER (sentinel port 26379
   by default), asked again on every connect; sentinel-password, the rest
   of the URL after it, is their AUTH. */
struct RedisTarget {
    std::string host; /* empty for a unix socket or sentinels */
    int port = 6379;
    std::string socketPath; /* empty for TCP */
    int db = 0;
    std::string user, password;
    std::vector<RedisNode> sentinels; /* empty: host or socketPath is the store */
    std::string masterName, sentinelPassword;
    /* redis-cluster://: the nodes the slot map is first read from (host and
       port above are the first of them); empty for one Redis. */
    std::vector<RedisNodeAddr> seeds;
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
/* The key of a device's registration under prefix, as the Redis store
   names it (for tools that fill a store beforehand). */
std::string Redis_RegistrationKey(const std::string &prefix, const DidKey &did);
/* The thread that calls the store with Maintain, the sweeps, the proofs
   and the heartbeats marks itself, so that the store serves it on a
   connection of its own and lets it in before Reopen(). */
void Registry_MarkStoreThread(void);
/* The worker thread of that index (0 up to RegistryLimits.workers - 1)
   marks itself, so that the store serves it on its own connection. A
   thread that marked nothing shares worker 0's. */
void Registry_MarkWorker(int index);
/* Random bytes from the kernel. */
void Srv_RandomBytes(void *out, size_t n);

/* (configured.cpp) Called with gSrvMutex held. A relay of this process saw the client at ep
   use its UCID u from there: the configured servers of this process take
   it as proven at once (with a store on the network, their copy of proven
   grants), without waiting for the store to say so. */
void Configured_NoteProven(const Endpoint &ep, const Ucid &u, uint64_t nowMs);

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
   alive, and what is written back when the store answers again. A slice
   of the routes at a time, so that the lock is let go between slices:
   slice buckets of the routes' table from *cursor on, which moves past
   them; true once the walk is through. */
bool Relay_CollectCopies(std::vector<RefreshItem> *out, uint64_t nowMs, uint64_t freshMs, size_t *cursor, size_t slice);
/* Called with gSrvMutex held. How many buckets a walk goes through now. */
size_t Relay_CopyBuckets(void);
/* How often the store thread sweeps the copies: a quarter of --expire. So
   a registration in hand is refreshed once a sweep, pipelined (a round
   trip per 256 registrations); one refreshed by a relay's own look within
   the last eighth of --expire waits for the next sweep. A sweep is spread
   over the first half of its period, a slice at a time, so that the store
   is asked at an even pace rather than for every registration at once. A
   registration thus lives on after at most half of --expire, and costs the
   store no more than one refresh a quarter of --expire in steady state,
   whatever its keep-alives. */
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
/* A device's share of the relays: the want (all when 0) of live that weigh
   most for did, heaviest first, at most max. The weight of a relay for a
   device depends on the DID and the ServerID alone (rendezvous hashing),
   so every configured server of every process names the same share while
   it sees the same live relays; a relay that comes or goes changes only
   the shares it enters or leaves, and the devices spread evenly over the
   relays. Relays of the configuration take part like the others: listed
   to every device, they would carry every device. The count. */
enum { SRV_SHARE_MAX = 56 }; /* the most a server list names */
int Net_ShareOf(const DidKey &did, const std::vector<Member> &live, int want, int max, Member *out);
uint64_t Net_RelayWeight(const DidKey &did, uint32_t id);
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
