/* qlx-server: the configured servers and relays of one network, in one
   process. It speaks the library's wire format through the library's own
   packet codec (wire_internal.h); everything else here is the server's. */
#ifndef QLX_SERVER_H
#define QLX_SERVER_H

#include "wire/wire_internal.h"

#include <stdint.h>
#include <stdio.h>

enum { SRV_MAX_SERVERS = 8, SRV_MAX_RELAYS = 16, SRV_MAX_SOCKETS = SRV_MAX_SERVERS + SRV_MAX_RELAYS };
enum { SRV_LOG_QUIET = 0, SRV_LOG_INFO = 1, SRV_LOG_DEBUG = 2 };
enum { SRV_DEFAULT_EXPIRE = 120 };
/* A device reports its new relay set within seconds of its probe; until
   then its keep-alive is not taken as a sign of a lost registration. */
enum { SRV_PROBE_GRACE_MS = 10000 };

/* --- configuration (config.cpp) --- */

struct SrvRelayConf {
    uint32_t id;
    st_IPa addr;
    uint16_t port;
    /* Served by another process (--announce-relay): named in server and
       relay lists, but no socket of this process plays it. */
    bool announced;
};

struct SrvConfig {
    uint8_t key[QLX_KEY_LEN];
    st_IPa servers[SRV_MAX_SERVERS];
    int serverCount;
    SrvRelayConf relays[SRV_MAX_RELAYS];
    int relayCount;
    int logLevel;
    int dropPercent;
    uint32_t expireSec;
};

/* 0: run; 1: help was asked (printed); -1: bad command line (reason printed to err). */
int Srv_ParseArgs(int argc, char **argv, SrvConfig *cfg, FILE *out, FILE *err);

/* --- the process (main.cpp) --- */

/* One bound socket and the role it plays. */
struct SrvSocket {
    int fd;
    int relay;          /* index into cfg.relays, or -1 for a configured server */
    st_IPa addr;
    uint16_t port;
};

/* One decoded datagram as a role handler sees it. */
struct SrvMsg {
    const SrvSocket *sock;
    uint8_t type;
    const uint8_t *p;      /* payload */
    uint16_t len;          /* payload length */
    const uint8_t *wire;   /* the datagram, 16 + len bytes */
    uint16_t wireLen;
    st_IPa from;
    uint16_t fromPort;
    uint64_t nowMs;
};

struct SrvCounters {
    uint64_t received;     /* datagrams read */
    uint64_t bad;          /* undecodable, or a length that breaks its type's rule */
    uint64_t unexpected;   /* decoded, but not a request this role answers */
    uint64_t answered;     /* replies sent */
    uint64_t forwarded;    /* datagrams relayed between client and device */
    uint64_t refused;      /* commands and responses that could not be routed */
    uint64_t unroutable;   /* acknowledgements with nobody to forward them to */
    uint64_t dropped;      /* forwarded datagrams discarded on purpose (--drop) */
};

extern SrvConfig gSrvCfg;
extern SrvCounters gSrvCount;

/* Packet built under the network key and sent from sock. */
void Srv_Send(const SrvSocket *sock, const st_IPa &to, uint16_t port, uint8_t type, const uint8_t *payload,
              uint16_t len);
/* A relayed datagram, as received, from sock; subject to --drop. */
void Srv_Forward(const SrvSocket *sock, const st_IPa &to, uint16_t port, const uint8_t *bytes, uint16_t len);
void Srv_Log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* "a.b.c.d:port" in one of four rotating buffers. */
const char *Srv_AddrText(const st_IPa &a, uint16_t port);
/* "PREFIX-123-SUFFIX" in one of four rotating buffers. */
const char *Srv_DIDText(const st_DID &did);

/* --- the store (store.cpp) --- */

/* Relay set of a device, as its last report named it. False when the device
   has no live registration. */
bool Store_GetRelaySet(const st_DID &did, uint64_t nowMs, uint32_t ids[3]);
void Store_SetRelaySet(const st_DID &did, const uint32_t ids[3], uint64_t nowMs);
/* An Alive seen: keeps the registration alive. */
void Store_TouchRegistration(const st_DID &did, uint64_t nowMs);
/* Where a device is, as seen by one relay; probe: it came with a probing
   Alive. Returns true when the place is new or has changed. */
bool Store_SetDeviceRoute(int relay, const st_DID &did, const st_IPa &addr, uint16_t port, bool probe,
                          uint64_t nowMs);
/* The device probed this relay within the last SRV_PROBE_GRACE_MS. */
bool Store_ProbedRecently(int relay, const st_DID &did, uint64_t nowMs);
bool Store_GetDeviceRoute(int relay, const st_DID &did, uint64_t nowMs, st_IPa *addr, uint16_t *port);
/* Where a client is, by the UCID its commands carry. */
void Store_SetClientRoute(const uint32_t ucid[2], const st_IPa &addr, uint16_t port, uint64_t nowMs);
bool Store_GetClientRoute(const uint32_t ucid[2], uint64_t nowMs, st_IPa *addr, uint16_t *port);
/* The UCID of the client at addr:port, assigned on its first request. */
void Store_ClientUCID(const st_IPa &addr, uint16_t port, uint64_t nowMs, uint32_t ucid[2]);
void Store_Init(uint32_t seed);

/* --- roles --- */
void Configured_Handle(const SrvMsg *m);
void Relay_Handle(const SrvMsg *m);
/* Hello_Ack to the sender: its address and port as seen, and the clock. */
void Srv_AnswerHello(const SrvMsg *m);

#endif
