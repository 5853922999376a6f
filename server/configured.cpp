/* Configured-server role: greeting, the server list for devices, the
   devices' reports of their relay sets, and the relay lists (with a UCID)
   for clients. The answers to Hello, GPSList and APSList are larger than
   their requests, so the bytes by which each is larger are taken from the
   source's amplification budget (limits.cpp); not from a client that has
   shown it received its grant (a relay saw the UCID come from its address
   and port). A UCID is granted only with an answer that carries it. */
#include "registry.h"
#include "table.h"

#include <time.h>

namespace {

struct EndpointHash {
    size_t operator()(const Endpoint &e) const { return std::hash<uint64_t>()(((uint64_t)e.ip << 16) | e.port); }
};
/* With a networked store, a client's proven grant is taken to the store
   (and so kept alive there) at most this often; in between, this process
   answers from its own copy. A proven grant lives far longer than this in
   the store, so the copy never outlives it. An unproven grant is not kept:
   the proof may come through a relay of another process at any moment. */
const uint64_t kGrantCacheMs = 30000;
ExpiringTable<Endpoint, Ucid, EndpointHash> sGrantCache;

} // namespace

void Configured_Init(void)
{
    sGrantCache.Clear();
    sGrantCache.Configure(gSrvCfg.maxGrants, kGrantCacheMs);
}

void Configured_NoteProven(const Endpoint &ep, const Ucid &u, uint64_t nowMs)
{
    /* The memory store knows at once: the relay proved the grant in it. */
    if (!gRegistry->Shared()) return;
    Ucid *c = sGrantCache.Put(ep, nowMs);
    if (c != nullptr) *c = u;
}

/* Whether the client at ep has shown that it receives what is sent to its
   address and port, as far as this process knows without asking a store
   on the network (its copy of proven grants): a request that may be over
   its budget must cost no store request, or a flood of forged ones would
   turn into as many store requests. */
static bool ProvenHere(const Endpoint &ep, uint64_t nowMs)
{
    if (gRegistry->Shared()) return sGrantCache.Find(ep, nowMs) != nullptr;
    Ucid u;
    bool proven = false;
    return gRegistry->FindGrant(ep, nowMs, &u, &proven) == S_OK && proven;
}

/* Called with gSrvMutex held. The UCID of the client that sent m, granted
   now when it has none, and kept alive; from the copy when it is proven
   and copied. False while it waits for the store. */
static bool GrantOf(const SrvMsg *m, StoreResult *rc, Ucid *u, bool *proven)
{
    bool cache = gRegistry->Shared();
    Ucid *c = cache ? sGrantCache.Find(m->from, m->nowMs) : nullptr;
    if (c != nullptr) {
        *u = *c;
        *proven = true;
        *rc = S_OK;
        return true;
    }
    if (!Ask_GrantUcid(m, rc, u, proven)) return false;
    if (*rc == S_OK && cache && *proven) {
        c = sGrantCache.Put(m->from, m->nowMs);
        if (c != nullptr) *c = *u;
    }
    return true;
}

static void PutEntry(uint8_t *e, const Member &r)
{
    st_IPa a = Srv_IPaOf(r.ep.ip);
    memcpy(e + SE_ADDR, a.b, ADDR_FIELD_SIZE);
    put32be(e + SE_ID, r.id);
    put16be(e + SE_PORT, r.ep.port);
}

/* The answer's wire length for a payload of len bytes. */
static int WireLenOf(int payloadLen)
{
    return HDR_SIZE + payloadLen;
}

/* extraBytes more than the request to a source that proved it is where it
   says, or within the source's budget? Asked before the store is: a
   request that is not answered costs the store nothing. */
static bool ExtraAllowed(const SrvMsg *m, int extraBytes)
{
    if (ProvenHere(m->from, m->nowMs)) return true;
    if (Limits_AllowLarger(m->from, extraBytes, m->nowMs)) return true;
    Srv_Count(m, O_LIMITED);
    Srv_Log(SRV_LOG_INFO, "%s from %s not answered: the source is over its budget of larger answers",
            Srv_KindName(Srv_KindOf(m->type)), Srv_EpText(m->from));
    return false;
}

/* An answer of answerLen payload bytes: allowed as ExtraAllowed. */
static bool LargerAllowed(const SrvMsg *m, int answerLen)
{
    return ExtraAllowed(m, WireLenOf(answerLen) - (int)m->wireLen);
}

void Srv_AnswerHello(const SrvMsg *m)
{
    if (!LargerAllowed(m, HACK_SIZE)) return;
    uint8_t p[HACK_SIZE];
    memset(p, 0, sizeof p);
    st_IPa from = Srv_IPaOf(m->from.ip);
    memcpy(p + HACK_WANADDR, from.b, ADDR_FIELD_SIZE);
    put32be(p + HACK_TIME, (uint32_t)time(nullptr));
    put16be(p + HACK_WANPORT, m->from.port);
    Srv_Send(m->sock, m->from, MSG_HELLO_ACK, p, sizeof p);
    Srv_Count(m, O_ANSWERED);
    Srv_Log(SRV_LOG_DEBUG, "hello from %s", Srv_EpText(m->from));
}

/* The device's share of the live relays, at most --list-max of them. A
   client asking for the device's relays is answered with those the device
   reported (AnswerAPSList), which it chose from this share. */
static void AnswerGPSList(const SrvMsg *m)
{
    Member share[SRV_SHARE_MAX];
    int n = Net_ShareOf(Srv_DidKeyOf(m->p + REQ_DID), Net_Relays(), gSrvCfg.relaysPerDevice, gSrvCfg.listMax, share);
    if (!LargerAllowed(m, GACK_ENTRIES + n * SERVER_ENTRY_SIZE)) return;
    uint8_t p[QLX_PAYLOAD_MAX];
    memset(p, 0, GACK_ENTRIES + (size_t)n * SERVER_ENTRY_SIZE);
    put16be(p + GACK_COUNT, (uint16_t)n);
    p[GACK_RESULT] = QLX_LIST_FOLLOWS;
    for (int i = 0; i < n; i++) PutEntry(p + GACK_ENTRIES + i * SERVER_ENTRY_SIZE, share[i]);
    Srv_Send(m->sock, m->from, MSG_GPSLIST_ACK, p, (uint16_t)(GACK_ENTRIES + n * SERVER_ENTRY_SIZE));
    Srv_Count(m, O_ANSWERED);
    st_DID did;
    QLX_GetDIDField(m->p + REQ_DID, &did);
    Srv_Log(SRV_LOG_DEBUG, "server list (%d relays) to %s at %s", n, Srv_DIDText(did), Srv_EpText(m->from));
}

/* A registration costs a store on the network two round trips: this one
   (one script writes the report and its entry in the count index, so that
   the count never misses a registration), and the relay's look at the
   device's first keep-alive after it (one script refreshes and reads it
   and keeps the route; what it reads also proves the route), which the
   relay needs because the report may have reached another process. The
   probe before the report is answered without a look, and the keep-alives
   after it from the relay's copy. */
static void AnswerAPSUpdate(const SrvMsg *m)
{
    st_DID did;
    Registration reg;
    QLX_GetDIDField(m->p + UPD_DID, &did);
    for (int i = 0; i < 3; i++) reg.ids[i] = get32be(m->p + UPD_IDS + 4 * i);
    reg.from = m->from;
    StoreResult rc = S_ERROR;
    if (!Ask_PutRegistration(m, Srv_DidKeyOf(m->p + UPD_DID), reg, &rc)) return;
    if (rc == S_ERROR) {
        /* No answer: the device reports again, and the store may be back. */
        Srv_Count(m, O_STORE_ERROR);
        Srv_Log(SRV_LOG_INFO, "report of %s from %s not stored: the store failed", Srv_DIDText(did),
                Srv_EpText(m->from));
        return;
    }
    uint8_t p[UACK_SIZE];
    memset(p, 0, sizeof p);
    memcpy(p + UACK_DID, m->p + UPD_DID, DID_FIELD_SIZE);
    /* -1: the library takes the report as refused and does not confirm it. */
    p[UACK_RESULT] = rc == S_OK ? 0 : (uint8_t)QLX_UPDATE_REFUSED_HIGHEST;
    Srv_Send(m->sock, m->from, MSG_APSUPDATE_ACK, p, sizeof p);
    if (rc == S_REFUSED) {
        gSrvCount.refusals[T_DEVICES].fetch_add(1, std::memory_order_relaxed);
        Srv_Count(m, O_REFUSED);
        Srv_Log(SRV_LOG_INFO, "report of %s from %s refused: every registration is live and the table is full",
                Srv_DIDText(did), Srv_EpText(m->from));
        return;
    }
    gSrvCount.registrations.fetch_add(1, std::memory_order_relaxed);
    Srv_Count(m, O_ANSWERED);
    Srv_Log(SRV_LOG_INFO, "registered %s relays %d,%d,%d from %s at server %s", Srv_DIDText(did), (int)reg.ids[0],
            (int)reg.ids[1], (int)reg.ids[2], Srv_EpText(m->from), Srv_EpText(m->sock->ep));
}

/* The live relays of the target's set. None: one entry marked empty, so
   that the client learns this server knows no relay for the device (an
   empty list would be dropped and only timed out). */
static void AnswerAPSList(const SrvMsg *m)
{
    uint8_t p[AACK_ENTRIES + 3 * SERVER_ENTRY_SIZE];
    st_DID did;
    Ucid ucid = {{0, 0}};
    bool proven = false;
    Registration reg;
    int n = 0;
    memset(p, 0, sizeof p);
    QLX_GetDIDField(m->p + REQ_DID, &did);
    /* Budget first, before the registration is read or anything granted:
       the shortest list (one entry) now, and what a longer one adds once
       the read says how many relays it names; so a flood of forged
       requests costs the store no more than the budget lets through, and
       a client is charged for the answer it gets. Each part is taken once,
       in the run that reached it (the store may be waited for after it). */
    bool taken = m->asks != nullptr && m->asks->budgetTaken;
    if (!taken && !LargerAllowed(m, AACK_ENTRIES + SERVER_ENTRY_SIZE)) return;
    if (m->asks != nullptr) m->asks->budgetTaken = true;
    StoreResult found = S_ERROR;
    if (!Ask_GetRegistrationForGrant(m, Srv_DidKeyOf(m->p + REQ_DID), &found, &reg)) return;
    if (found == S_ERROR) {
        /* The client asks again within seconds. */
        Srv_Count(m, O_STORE_ERROR);
        Srv_Log(SRV_LOG_INFO, "relay list of %s for %s not answered: the store failed", Srv_DIDText(did),
                Srv_EpText(m->from));
        return;
    }
    if (found == S_OK) {
        for (int i = 0; i < 3; i++) {
            Endpoint ep;
            if (!Net_RelayById(reg.ids[i], &ep)) continue;
            PutEntry(p + AACK_ENTRIES + (n++) * SERVER_ENTRY_SIZE, Member{reg.ids[i], ep});
        }
    }
    int count = n == 0 ? 1 : n;
    bool extraTaken = m->asks != nullptr && m->asks->extraTaken;
    if (count > 1 && !extraTaken && !ExtraAllowed(m, (count - 1) * SERVER_ENTRY_SIZE)) return;
    if (m->asks != nullptr) m->asks->extraTaken = true;
    StoreResult grant = S_ERROR;
    if (!GrantOf(m, &grant, &ucid, &proven)) return;
    if (grant == S_ERROR) {
        Srv_Count(m, O_STORE_ERROR);
        Srv_Log(SRV_LOG_INFO, "relay list of %s for %s not answered: the store failed", Srv_DIDText(did),
                Srv_EpText(m->from));
        return;
    }
    if (grant == S_REFUSED) {
        ucid = Ucid{{0, 0}};
        gSrvCount.refusals[T_GRANTS].fetch_add(1, std::memory_order_relaxed);
        Srv_Log(SRV_LOG_INFO, "no UCID for %s: every grant is live and the table is full", Srv_EpText(m->from));
    }
    if (n == 0) put32be(p + AACK_ENTRIES + SE_ID, QLX_NO_SERVER_ID);
    memcpy(p + AACK_DID, m->p + REQ_DID, DID_FIELD_SIZE);
    put32be(p + AACK_UCID, ucid.w[0]);
    put32be(p + AACK_UCID + 4, ucid.w[1]);
    put16be(p + AACK_COUNT, (uint16_t)count);
    p[AACK_RESULT] = QLX_LIST_FOLLOWS;
    put16be(p + AACK_RANK, 1);
    Srv_Send(m->sock, m->from, MSG_APSLIST_ACK, p, (uint16_t)(AACK_ENTRIES + count * SERVER_ENTRY_SIZE));
    Srv_Count(m, O_ANSWERED);
    Srv_Log(SRV_LOG_DEBUG, "relay list (%d relays) of %s to %s, UCID %08x:%08x", n, Srv_DIDText(did),
            Srv_EpText(m->from), (unsigned)ucid.w[0], (unsigned)ucid.w[1]);
}

/* Lengths were checked by the main loop. */
void Configured_Handle(const SrvMsg *m)
{
    switch (m->type) {
    case MSG_HELLO: Srv_AnswerHello(m); break;
    case MSG_GPSLIST: AnswerGPSList(m); break;
    case MSG_APSUPDATE: AnswerAPSUpdate(m); break;
    case MSG_APSLIST: AnswerAPSList(m); break;
    default:
        Srv_Count(m, O_UNEXPECTED);
        Srv_Log(SRV_LOG_DEBUG, "type %u not answered by a configured server, from %s", m->type, Srv_EpText(m->from));
        break;
    }
}
