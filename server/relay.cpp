/* Relay role: keeps track of the devices that send it Alive, carries
   commands from clients to devices and responses back, each with the
   relay's own acknowledgement, and forwards the receivers' acknowledgements
   to the senders. Everything leaves from the relay's own address and port,
   since clients and devices match answers by the sender.

   The routes are this relay's own and live in this process: a relay
   forwards only to an address it learned from the peer itself (a device's
   Alive, a client's command), never to one that a datagram names.

   Anyone with the network key can send what a device or a client sends, so
   a route does not follow every datagram:
   - a device's route moves to a new address only once a probe came from
     there and the registry holds a report from that address, or once the
     old route has been silent for a keep-alive period. A keep-alive from
     elsewhere is not answered, so that a device that really moved probes
     again and reports, and is followed within seconds;
   - a client's route is bound to the address its UCID was granted to, and
     a command that carries the UCID from another address is refused.
   With a shared store a relay keeps each device route there too (beside
   the registration's refresh, for a keep-alive period), and a relay of the
   same ServerID takes it again for a command when it has none: so after a
   restart it relays at once instead of after the device's next
   keep-alive. */
#include "registry.h"
#include "table.h"

namespace {

struct RouteKey {
    uint8_t b[21]; /* relay index, then the DID */
    bool operator==(const RouteKey &o) const { return memcmp(b, o.b, sizeof b) == 0; }
};
struct ClientKey {
    uint32_t w[3]; /* relay index, then the UCID */
    bool operator==(const ClientKey &o) const { return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2]; }
};

struct DeviceRoute {
    Endpoint at;
    uint64_t heardMs;   /* last datagram from at */
    uint64_t probeMs;   /* last probe from at; 0: none */
    Endpoint pending;   /* another address that probed */
    uint64_t pendingMs; /* its probe; 0: none */
    uint64_t checkedMs; /* last look at the registration; 0: none */
    /* Last refresh of the registration in the store for this route, by a
       look or by the store thread's sweep; 0: none. */
    uint64_t refreshedMs;
    /* Last refresh that kept its place in the count; 0: none. */
    uint64_t countedMs;
    bool registered;
    /* The registration as the store last showed it: kept alive behind the
       keep-alive's answer, and written back should the store lose it. */
    bool known;
    Registration copy;
};
struct ClientRoute {
    Endpoint at;
    uint64_t provenMs; /* last time the grant was kept alive from here */
};

ExpiringTable<RouteKey, DeviceRoute, BytesHash<RouteKey>> sDevices;
ExpiringTable<ClientKey, ClientRoute, BytesHash<ClientKey>> sClients;

/* A registration that is not in hand (no copy, not registered, a route
   still tentative), or any registration where no store thread sweeps,
   looked at within this long counts as seen; so a flood of keep-alives
   costs the store at most one look per device per relay this often.

   A registration in hand costs a keep-alive no store call: with a store
   thread, the relay answers from its copy, and the store thread's sweep
   (Relay_CollectCopies, every Relay_SweepMs) keeps every copy alive in the
   store, all devices of a sweep in one pipelined batch. */
const uint64_t kRegistrationCheckMs = 5000;
/* A client route whose grant was kept alive within this long is not taken
   to the store again. */
const uint64_t kGrantRefreshMs = 60000;

RouteKey RouteKeyOf(const SrvMsg *m, const DidKey &did)
{
    RouteKey k;
    k.b[0] = (uint8_t)m->sock->relay;
    memcpy(k.b + 1, did.b, sizeof did.b);
    return k;
}
ClientKey ClientKeyOf(const SrvMsg *m, const Ucid &u)
{
    return ClientKey{{(uint32_t)m->sock->relay, u.w[0], u.w[1]}};
}

const SrvRelayConf &Conf(const SrvMsg *m)
{
    return gSrvCfg.relays[m->sock->relay];
}

/* The relay's acknowledgement: the acknowledged message's fields echoed,
   with the client port moved from its place in a Command or Response to its
   place in an acknowledgement. */
void SendAck(const SrvMsg *m, uint8_t type, int8_t result)
{
    uint8_t p[ACK_SIZE];
    memset(p, 0, sizeof p);
    memcpy(p + ACK_DID, m->p + CMD_DID, DID_FIELD_SIZE);
    memcpy(p + ACK_UCID, m->p + CMD_UCID, 8);
    memcpy(p + ACK_CLIENTADDR, m->p + CMD_CLIENTADDR, ADDR_FIELD_SIZE);
    memcpy(p + ACK_TIME, m->p + CMD_TIME, 4);
    memcpy(p + ACK_INDEX, m->p + CMD_INDEX, 4);
    memcpy(p + ACK_CLIENTPORT, m->p + CMD_CLIENTPORT, 2);
    p[ACK_RESULT] = (uint8_t)result;
    Srv_Send(m->sock, m->from, type, p, sizeof p);
}

/* Called with gSrvMutex held. *yes: the registry holds a report of did
   from the address of m's sender. The port is not compared: a NAT may map
   the device's one socket to other ports towards other hosts. False while
   it waits for the store (registry.h). */
bool ReportedFrom(const SrvMsg *m, const DidKey &did, bool *yes)
{
    Registration reg;
    StoreResult rc = S_ERROR;
    if (!Ask_GetRegistration(m, did, &rc, &reg)) return false;
    *yes = rc == S_OK && reg.from.ip == m->from.ip;
    return true;
}

void Move(DeviceRoute *r, const SrvMsg *m, const st_DID &did, const char *why)
{
    Srv_Log(SRV_LOG_INFO, "device %s moved from %s to %s via relay %u: %s", Srv_DIDText(did), Srv_EpText(r->at),
            Srv_EpText(m->from), (unsigned)Conf(m).id, why);
    gSrvCount.routeChanges.fetch_add(1, std::memory_order_relaxed);
    r->at = m->from;
    r->pendingMs = 0;
    r->checkedMs = 0;
    r->refreshedMs = 0;
}

/* A datagram that only the device sends (Alive, Response) came from
   m->from: the device's route, created, kept or moved. Null when the
   datagram is not taken, with *outcome: the route stays where it is
   (forged), or the table is full (refused); null too, having changed
   nothing, while it waits for the store. */
DeviceRoute *DeviceDatagram(const SrvMsg *m, const DidKey &key, const st_DID &did, bool probe, int *outcome)
{
    RouteKey k = RouteKeyOf(m, key);
    DeviceRoute *r = sDevices.Find(k, m->nowMs);
    /* Whether a report came from where the device probed: asked first,
       so that nothing is changed before the store has answered. */
    bool reported = false;
    if (r != nullptr && r->at != m->from && m->nowMs - r->heardMs <= (uint64_t)gSrvCfg.keepAliveSec * 1000u && !probe &&
        r->pendingMs != 0 && r->pending == m->from && m->nowMs - r->pendingMs <= SRV_PROBE_GRACE_MS &&
        !ReportedFrom(m, key, &reported))
        return nullptr;
    if (r == nullptr) {
        /* Tentative until the device has reported from the route's address:
           a forged probe makes no more than that. */
        r = sDevices.Put(k, m->nowMs, nullptr, true);
        if (r == nullptr) {
            gSrvCount.refusals[T_ROUTES].fetch_add(1, std::memory_order_relaxed);
            Srv_Log(SRV_LOG_INFO, "device %s at %s not taken by relay %u: every route is live and the table is full",
                    Srv_DIDText(did), Srv_EpText(m->from), (unsigned)Conf(m).id);
            *outcome = O_REFUSED;
            return nullptr;
        }
        r->at = m->from;
        gSrvCount.routeChanges.fetch_add(1, std::memory_order_relaxed);
        Srv_Log(SRV_LOG_INFO, "device %s at %s via relay %u", Srv_DIDText(did), Srv_EpText(m->from),
                (unsigned)Conf(m).id);
    } else if (r->at != m->from) {
        uint64_t silentMs = m->nowMs - r->heardMs;
        if (silentMs > (uint64_t)gSrvCfg.keepAliveSec * 1000u) {
            Move(r, m, did, "the old route was silent for a keep-alive period");
        } else if (probe) {
            /* Answered, so that the device can choose this relay; the route
               follows once the device has reported from there. */
            r->pending = m->from;
            r->pendingMs = m->nowMs;
            Srv_Log(SRV_LOG_INFO, "device %s probes relay %u from %s, its route is %s: it moves once reported",
                    Srv_DIDText(did), (unsigned)Conf(m).id, Srv_EpText(m->from), Srv_EpText(r->at));
            return r;
        } else if (r->pendingMs != 0 && r->pending == m->from && m->nowMs - r->pendingMs <= SRV_PROBE_GRACE_MS &&
                   reported) {
            Move(r, m, did, "it probed and reported from there");
        } else {
            gSrvCount.routeMovesRefused.fetch_add(1, std::memory_order_relaxed);
            Srv_Log(SRV_LOG_INFO, "%s of %s from %s not taken by relay %u: the device's route is %s",
                    Srv_KindName(Srv_KindOf(m->type)), Srv_DIDText(did), Srv_EpText(m->from), (unsigned)Conf(m).id,
                    Srv_EpText(r->at));
            *outcome = O_FORGED;
            return nullptr;
        }
    }
    sDevices.Touch(k, m->nowMs);
    r->heardMs = m->nowMs;
    if (probe) r->probeMs = m->nowMs;
    return r;
}

/* The refresh of the registration of route r of relay index relay, with the
   relay's copy and its route. The registration lives --expire from when
   the device was last heard, not from the refresh. The route is kept in
   the store for a keep-alive period: written by the sweeps (at most one
   and a half quarters of --expire apart, no more than a keep-alive period
   with the defaults), it is there for a relay restarted at any moment
   while the device lives; such a relay takes the device as heard when the
   route was written, up to a keep-alive period later than it was. */
RefreshItem RefreshOf(int relay, const DidKey &did, const DeviceRoute &r, uint64_t nowMs)
{
    RefreshItem it;
    memset(&it, 0, sizeof it);
    it.relay = relay;
    it.did = did;
    it.known = r.known;
    it.copy = r.copy;
    uint64_t keepAliveMs = (uint64_t)gSrvCfg.keepAliveSec * 1000u;
    uint64_t silentMs = nowMs > r.heardMs ? nowMs - r.heardMs : 0;
    it.relayId = gSrvCfg.relays[relay].id;
    it.at = r.at;
    it.routeTtlMs = keepAliveMs;
    uint64_t expireMs = (uint64_t)gSrvCfg.expireSec * 1000u;
    it.ttlMs = silentMs == 0 ? 0 : silentMs < expireMs ? expireMs - silentMs : 1;
    /* A look before the relay knows the registration finds it just
       reported, counted by its report. */
    it.count = r.known && (r.countedMs == 0 || nowMs - r.countedMs >= expireMs / 2);
    return it;
}

/* Called with gSrvMutex held. What a refresh of r's registration, made at
   atMs, found. A store that fails is not a lost registration. */
void Refreshed(DeviceRoute *r, const RefreshItem &it, const st_DID &did, uint64_t atMs)
{
    if (it.rc == S_OK) {
        r->known = true;
        r->copy = it.now;
        if (r->refreshedMs < atMs) r->refreshedMs = atMs;
        if ((it.count || it.rewritten) && r->countedMs < atMs) r->countedMs = atMs;
    } else if (it.rc == S_MISSING) {
        r->known = false;
    }
    r->registered = it.rc != S_MISSING;
    if (!it.rewritten) return;
    gSrvCount.storeRewrites.fetch_add(1, std::memory_order_relaxed);
    Srv_Log(SRV_LOG_INFO, "registration of %s (relays %d,%d,%d) written back by relay %u: the store had lost it",
            Srv_DIDText(did), (int)it.copy.ids[0], (int)it.copy.ids[1], (int)it.copy.ids[2],
            (unsigned)gSrvCfg.relays[it.relay].id);
}

/* After a restart the configured servers may hold no relay set: a
   keep-alive from such a device is answered with a request to report the
   set again. Probes (flag 1) always get a plain answer, so that a device
   can choose its set before it has reported one; and so does a keep-alive
   that comes right after a probe, since the device's first keep-alive may
   overtake its first report. */
void AnswerAlive(const SrvMsg *m)
{
    const SrvRelayConf &me = Conf(m);
    st_DID did;
    QLX_GetDIDField(m->p + REQ_DID, &did);
    DidKey key = Srv_DidKeyOf(m->p + REQ_DID);
    bool probe = m->p[REQ_PROBE] != 0;
    int outcome = O_FORGED;
    RouteKey k = RouteKeyOf(m, key);
    SrvStoreAsks *asks = m->asks;
    DeviceRoute *r = nullptr;
    bool due = false;
    if (asks != nullptr && asks->routeTaken) {
        /* A run after the store was asked: the route was taken then. */
        r = sDevices.Find(k, m->nowMs);
        if (r == nullptr) {
            Srv_Count(m, O_REFUSED);
            return;
        }
        due = asks->checkDue;
    } else {
        r = DeviceDatagram(m, key, did, probe, &outcome);
        if (r == nullptr) {
            if (Srv_StoreWaits(m)) return;
            /* Not answered: a device that really moved probes again. */
            Srv_Count(m, outcome);
            return;
        }
        bool inHand = r->known && r->registered && !sDevices.Tentative(k, m->nowMs) && Store_Sweeps();
        /* A probe is answered alike whatever the store holds: the
           keep-alive that follows it looks. */
        due = !inHand && !probe &&
              (r->checkedMs == 0 || !r->registered || m->nowMs - r->checkedMs > kRegistrationCheckMs);
        if (due) r->checkedMs = m->nowMs;
        if (asks != nullptr) {
            asks->routeTaken = true;
            asks->checkDue = due;
        }
    }
    if (due) {
        /* The answer depends on whether the store holds a registration. A
           store that fails is not a lost registration. */
        bool tentative = sDevices.Tentative(k, m->nowMs);
        RefreshItem it = RefreshOf(m->sock->relay, key, *r, m->nowMs);
        if (!Ask_Refresh(m, &it)) return;
        Refreshed(r, it, did, m->nowMs);
        /* The keep-alive proves a report from its address: a route the
           device reported from (as the refresh just read) is no longer
           tentative. */
        if (tentative && it.rc == S_OK && r->at == m->from && it.now.from.ip == m->from.ip)
            sDevices.Confirm(k, m->nowMs);
        if (Srv_StoreWaits(m)) return;
    }
    bool reporting = r->probeMs != 0 && m->nowMs - r->probeMs <= SRV_PROBE_GRACE_MS;
    uint32_t target = 0;
    if (!probe && !r->registered && !reporting && Net_ReportTarget(&target)) {
        uint8_t p[ALACK_DODATA + ADDR_FIELD_SIZE];
        memset(p, 0, sizeof p);
        put32be(p + ALACK_ID, me.id);
        put16be(p + ALACK_DOLEN, ADDR_FIELD_SIZE);
        st_IPa a = Srv_IPaOf(target);
        memcpy(p + ALACK_DODATA, a.b, ADDR_FIELD_SIZE);
        Srv_Send(m->sock, m->from, MSG_ALIV_ACK_DO, p, sizeof p);
        Srv_Count(m, O_ANSWERED);
        Srv_Log(SRV_LOG_INFO, "device %s not registered: asked to report its relays to %s", Srv_DIDText(did),
                Srv_EpText(Endpoint{target, QLX_SERVER_PORT}));
        return;
    }
    uint8_t p[ALACK_SIZE];
    memset(p, 0, sizeof p);
    put32be(p + ALACK_STATUS, 0);
    put32be(p + ALACK_ID, me.id);
    Srv_Send(m->sock, m->from, MSG_ALIV_ACK, p, sizeof p);
    Srv_Count(m, O_ANSWERED);
    Srv_Log(SRV_LOG_DEBUG, "alive (probe %d) from %s at relay %u", probe ? 1 : 0, Srv_DIDText(did), (unsigned)me.id);
}

Ucid UcidAt(const uint8_t *p)
{
    return Ucid{{get32be(p), get32be(p + 4)}};
}

/* The client route of the command's UCID: kept, created or moved, when the
   UCID is the sender's. Null when it is not (counted as forged), or the
   table is full; null too, having changed nothing it would change again,
   while it waits for the store. */
ClientRoute *ClientCommand(const SrvMsg *m, const Ucid &u)
{
    ClientKey k = ClientKeyOf(m, u);
    ClientRoute *c = sClients.Find(k, m->nowMs);
    if (c != nullptr && c->at == m->from) {
        sClients.Touch(k, m->nowMs);
        if (m->nowMs - c->provenMs > kGrantRefreshMs) {
            /* Written behind where a store thread runs. */
            StoreResult proved = S_ERROR;
            if (!Store_QueueProve(u) && !Ask_ProveGrant(m, u, &proved)) return nullptr;
            c->provenMs = m->nowMs;
        }
        Configured_NoteProven(m->from, u, m->nowMs);
        return c;
    }
    if (!Srv_UcidGrantable(u)) return nullptr;
    Grant g;
    StoreResult rc = S_ERROR, then = S_ERROR;
    if (!Ask_GetGrant(m, u, &rc, &g)) return nullptr;
    /* The grant went to one socket: another port on the same address is
       another client (a neighbour behind the same NAT address). */
    if (rc == S_OK && g.to != m->from) return nullptr;
    if (rc == S_OK) {
        if (!Ask_ProveGrant(m, u, &then)) return nullptr;
    } else if (rc == S_MISSING) {
        /* Granted by a server whose grants are gone, or never: the first
           address to use it has it. */
        if (!Ask_ClaimUcid(m, u, &then) || then != S_OK) return nullptr;
    } else if (c != nullptr) {
        /* The store cannot tell: a route stays where it is. */
        return nullptr;
    }
    bool moved = c != nullptr;
    Endpoint was = moved ? c->at : Endpoint{0, 0};
    c = sClients.Put(k, m->nowMs);
    if (c == nullptr) {
        gSrvCount.refusals[T_CLIENTS].fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    c->at = m->from;
    c->provenMs = m->nowMs;
    Configured_NoteProven(m->from, u, m->nowMs);
    if (moved)
        Srv_Log(SRV_LOG_INFO, "client %08x:%08x moved from %s to %s via relay %u", (unsigned)u.w[0], (unsigned)u.w[1],
                Srv_EpText(was), Srv_EpText(m->from), (unsigned)Conf(m).id);
    return c;
}

/* Called with gSrvMutex held. The route this relay (by its ServerID) kept
   in a shared store, taken again: the relay was restarted since it heard
   the device, and the device's next keep-alive may be a keep-alive period
   away. The route was learnt from the device itself, as every route is;
   it lives in the store no longer than a keep-alive period past the
   refresh that wrote it. Null when the store holds none, or while it
   waits for the store. */
DeviceRoute *RouteFromStore(const SrvMsg *m, const DidKey &key, const st_DID &did)
{
    if (!gRegistry->Shared()) return nullptr;
    Endpoint at;
    uint64_t leftMs = 0, ttlMs = (uint64_t)gSrvCfg.keepAliveSec * 1000u;
    StoreResult rc = S_ERROR;
    if (!Ask_GetRoute(m, Conf(m).id, key, &rc, &at, &leftMs) || rc != S_OK) return nullptr;
    DeviceRoute *r = sDevices.Put(RouteKeyOf(m, key), m->nowMs);
    if (r == nullptr) return nullptr;
    r->at = at;
    /* Heard when the route was written, as near as its time left shows. */
    uint64_t ageMs = ttlMs > leftMs ? ttlMs - leftMs : 0;
    r->heardMs = m->nowMs > ageMs ? m->nowMs - ageMs : 0;
    gSrvCount.routeChanges.fetch_add(1, std::memory_order_relaxed);
    Srv_Log(SRV_LOG_INFO, "device %s at %s via relay %u: route taken from the store", Srv_DIDText(did), Srv_EpText(at),
            (unsigned)Conf(m).id);
    return r;
}

void RelayCommand(const SrvMsg *m)
{
    st_DID did;
    QLX_GetDIDField(m->p + CMD_DID, &did);
    DidKey key = Srv_DidKeyOf(m->p + CMD_DID);
    Ucid u = UcidAt(m->p + CMD_UCID);
    uint32_t index = get32be(m->p + CMD_INDEX);
    if (ClientCommand(m, u) == nullptr) {
        if (Srv_StoreWaits(m)) return;
        SendAck(m, MSG_COMMAND_ACKP, -1);
        Srv_Count(m, O_FORGED);
        Srv_Log(SRV_LOG_INFO, "command #%u for %s from %s refused: UCID %08x:%08x is not the sender's", (unsigned)index,
                Srv_DIDText(did), Srv_EpText(m->from), (unsigned)u.w[0], (unsigned)u.w[1]);
        return;
    }
    DeviceRoute *r = sDevices.Find(RouteKeyOf(m, key), m->nowMs);
    if (r == nullptr) r = RouteFromStore(m, key, did);
    if (r == nullptr) {
        if (Srv_StoreWaits(m)) return;
        SendAck(m, MSG_COMMAND_ACKP, -1);
        Srv_Count(m, O_REFUSED);
        Srv_Log(SRV_LOG_INFO, "command #%u for %s from %s refused: device unknown at relay %u", (unsigned)index,
                Srv_DIDText(did), Srv_EpText(m->from), (unsigned)Conf(m).id);
        return;
    }
    /* A live device is heard at least once a keep-alive period (its
       keep-alives, or the probes that follow lost ones). One silent for
       longer is off or cut off: the client is told it is unreachable at
       once, rather than that it did not acknowledge, until the route
       expires. */
    uint64_t silentMs = m->nowMs > r->heardMs ? m->nowMs - r->heardMs : 0;
    if (silentMs > (uint64_t)gSrvCfg.keepAliveSec * 1000u) {
        SendAck(m, MSG_COMMAND_ACKP, -1);
        Srv_Count(m, O_UNROUTABLE);
        Srv_Log(SRV_LOG_INFO, "command #%u for %s from %s refused: device silent for %llu s at relay %u",
                (unsigned)index, Srv_DIDText(did), Srv_EpText(m->from), (unsigned long long)(silentMs / 1000u),
                (unsigned)Conf(m).id);
        return;
    }
    Srv_Count(m, Srv_Forward(m->sock, r->at, m->wire, m->wireLen) ? O_FORWARDED : O_DROPPED);
    SendAck(m, MSG_COMMAND_ACKP, 0);
    Srv_Log(SRV_LOG_INFO, "command #%u (%u bytes) %s -> %s %s via relay %u", (unsigned)index,
            (unsigned)get16be(m->p + CMD_LEN), Srv_EpText(m->from), Srv_DIDText(did), Srv_EpText(r->at),
            (unsigned)Conf(m).id);
}

void RelayResponse(const SrvMsg *m)
{
    st_DID did;
    QLX_GetDIDField(m->p + CMD_DID, &did);
    DidKey key = Srv_DidKeyOf(m->p + CMD_DID);
    Ucid u = UcidAt(m->p + CMD_UCID);
    uint32_t index = get32be(m->p + CMD_INDEX);
    int outcome = O_FORGED;
    if (DeviceDatagram(m, key, did, false, &outcome) == nullptr) {
        if (Srv_StoreWaits(m)) return;
        SendAck(m, MSG_RESPONSE_ACKP, -1);
        Srv_Count(m, outcome);
        return;
    }
    ClientRoute *c = sClients.Find(ClientKeyOf(m, u), m->nowMs);
    if (c == nullptr) {
        SendAck(m, MSG_RESPONSE_ACKP, -1);
        Srv_Count(m, O_REFUSED);
        Srv_Log(SRV_LOG_INFO, "response #%u of %s refused: client %08x:%08x unknown", (unsigned)index, Srv_DIDText(did),
                (unsigned)u.w[0], (unsigned)u.w[1]);
        return;
    }
    Srv_Count(m, Srv_Forward(m->sock, c->at, m->wire, m->wireLen) ? O_FORWARDED : O_DROPPED);
    SendAck(m, MSG_RESPONSE_ACKP, 0);
    Srv_Log(SRV_LOG_INFO, "response #%u (%u bytes) %s %s -> %s via relay %u", (unsigned)index,
            (unsigned)get16be(m->p + CMD_LEN), Srv_DIDText(did), Srv_EpText(m->from), Srv_EpText(c->at),
            (unsigned)Conf(m).id);
}

/* Command_AckD goes from the device to the client named by its UCID,
   Response_AckC from the client to the device named by its DID; each only
   from the route of its sender. */
void RelayAck(const SrvMsg *m)
{
    st_DID did;
    QLX_GetDIDField(m->p + ACK_DID, &did);
    DidKey key = Srv_DidKeyOf(m->p + ACK_DID);
    Ucid u = UcidAt(m->p + ACK_UCID);
    bool toClient = m->type == MSG_COMMAND_ACKD;
    DeviceRoute *r = sDevices.Find(RouteKeyOf(m, key), m->nowMs);
    ClientRoute *c = sClients.Find(ClientKeyOf(m, u), m->nowMs);
    const char *what = toClient ? "command ack" : "response ack";
    unsigned index = (unsigned)get32be(m->p + ACK_INDEX);
    if (r == nullptr || c == nullptr) {
        Srv_Count(m, O_UNROUTABLE);
        Srv_Log(SRV_LOG_INFO, "%s #%u of %s from %s dropped: nobody to forward it to", what, index, Srv_DIDText(did),
                Srv_EpText(m->from));
        return;
    }
    const Endpoint &sender = toClient ? r->at : c->at;
    const Endpoint &to = toClient ? c->at : r->at;
    if (sender != m->from) {
        Srv_Count(m, O_FORGED);
        Srv_Log(SRV_LOG_INFO, "%s #%u of %s from %s dropped: it is not the route of its sender (%s)", what, index,
                Srv_DIDText(did), Srv_EpText(m->from), Srv_EpText(sender));
        return;
    }
    Srv_Count(m, Srv_Forward(m->sock, to, m->wire, m->wireLen) ? O_FORWARDED : O_DROPPED);
    Srv_Log(SRV_LOG_INFO, "%s #%u (result %d) of %s %s -> %s via relay %u", what, index, (int)(int8_t)m->p[ACK_RESULT],
            Srv_DIDText(did), Srv_EpText(m->from), Srv_EpText(to), (unsigned)Conf(m).id);
}

} // namespace

void Relay_Init(void)
{
    sDevices.Clear();
    sClients.Clear();
    uint64_t ttl = (uint64_t)gSrvCfg.expireSec * 1000u;
    sDevices.Configure(gSrvCfg.maxRoutes, ttl, (uint64_t)gSrvCfg.unprovenTtlSec * 1000u);
    sClients.Configure(gSrvCfg.maxClients, ttl);
}

bool Relay_CollectCopies(std::vector<RefreshItem> *out, uint64_t nowMs, uint64_t freshMs, size_t *cursor, size_t slice)
{
    uint64_t keepAliveMs = (uint64_t)gSrvCfg.keepAliveSec * 1000u;
    return sDevices.ForEachLiveFrom(cursor, slice, nowMs, [&](const RouteKey &k, DeviceRoute &r) {
        if (!r.known || (nowMs > r.heardMs && nowMs - r.heardMs > keepAliveMs)) return;
        if (freshMs != 0 && r.refreshedMs != 0 && nowMs - r.refreshedMs < freshMs) return;
        DidKey did;
        memcpy(did.b, k.b + 1, sizeof did.b);
        out->push_back(RefreshOf(k.b[0], did, r, nowMs));
    });
}

size_t Relay_CopyBuckets(void)
{
    return sDevices.Buckets();
}

uint64_t Relay_SweepMs(void)
{
    /* At least a second, for an --expire of a few seconds. */
    uint64_t ms = (uint64_t)gSrvCfg.expireSec * 1000u / 4u;
    return ms < 1000u ? 1000u : ms;
}

void Relay_RefreshDone(const RefreshItem *items, size_t n, uint64_t atMs, uint64_t nowMs)
{
    for (size_t i = 0; i < n; i++) {
        RouteKey k;
        k.b[0] = (uint8_t)items[i].relay;
        memcpy(k.b + 1, items[i].did.b, sizeof items[i].did.b);
        DeviceRoute *r = sDevices.Find(k, nowMs);
        if (r == nullptr) continue;
        st_DID did = Srv_DidOf(items[i].did);
        Refreshed(r, items[i], did, atMs);
    }
}

void Relay_Gauges(uint64_t nowMs)
{
    gSrvCount.liveDeviceRoutes.store((int64_t)sDevices.Live(nowMs), std::memory_order_relaxed);
    gSrvCount.liveClientRoutes.store((int64_t)sClients.Live(nowMs), std::memory_order_relaxed);
}

bool Relay_KnowsDevice(const SrvMsg *m, const uint8_t *didField)
{
    return sDevices.Find(RouteKeyOf(m, Srv_DidKeyOf(didField)), m->nowMs) != nullptr;
}

/* Lengths were checked by the main loop. */
void Relay_Handle(const SrvMsg *m)
{
    switch (m->type) {
    case MSG_HELLO: Srv_AnswerHello(m); break;
    case MSG_ALIVE: AnswerAlive(m); break;
    case MSG_COMMAND: RelayCommand(m); break;
    case MSG_RESPONSE: RelayResponse(m); break;
    case MSG_COMMAND_ACKD:
    case MSG_RESPONSE_ACKC: RelayAck(m); break;
    default:
        Srv_Count(m, O_UNEXPECTED);
        Srv_Log(SRV_LOG_DEBUG, "type %u not handled by relay %u, from %s", m->type, (unsigned)Conf(m).id,
                Srv_EpText(m->from));
        break;
    }
}
