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

    /* Live registrations where the backend can count them cheaply, else -1. */
    virtual int64_t RegistrationCount(uint64_t nowMs) = 0;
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
/* Random bytes from the kernel. */
void Srv_RandomBytes(void *out, size_t n);

/* The registry of this process (io.cpp). */
extern Registry *gRegistry;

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
/* Announces this process's relays and configured servers. */
void Net_Heartbeat(uint64_t nowMs);
/* Reads the live members again. */
void Net_Refresh(uint64_t nowMs);
/* Takes this process's relays out of the registry (a clean stop). */
void Net_Leave(void);

#endif
