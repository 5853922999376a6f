/* Configured-server role: greeting, the server list for devices, the
   devices' reports of their relay sets, and the relay lists for clients. */
#include "server.h"

#include <string.h>
#include <time.h>

static void PutEntry(uint8_t *e, const SrvRelayConf &r)
{
    memcpy(e + SE_ADDR, r.addr.b, ADDR_FIELD_SIZE);
    put32be(e + SE_ID, r.id);
    put16be(e + SE_PORT, r.port);
}

static const SrvRelayConf *RelayById(uint32_t id)
{
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        if (gSrvCfg.relays[i].id == id) return &gSrvCfg.relays[i];
    }
    return nullptr;
}

void Srv_AnswerHello(const SrvMsg *m)
{
    uint8_t p[HACK_SIZE];
    memset(p, 0, sizeof p);
    memcpy(p + HACK_WANADDR, m->from.b, ADDR_FIELD_SIZE);
    put32be(p + HACK_TIME, (uint32_t)time(nullptr));
    put16be(p + HACK_WANPORT, m->fromPort);
    Srv_Send(m->sock, m->from, m->fromPort, MSG_HELLO_ACK, p, sizeof p);
    Srv_Log(SRV_LOG_DEBUG, "hello from %s", Srv_AddrText(m->from, m->fromPort));
}

/* Every relay of the process is offered to every device. */
static void AnswerGPSList(const SrvMsg *m)
{
    uint8_t p[GACK_ENTRIES + SRV_MAX_RELAYS * SERVER_ENTRY_SIZE];
    int n = gSrvCfg.relayCount;
    memset(p, 0, sizeof p);
    put16be(p + GACK_COUNT, (uint16_t)n);
    p[GACK_RESULT] = 0;
    for (int i = 0; i < n; i++) PutEntry(p + GACK_ENTRIES + i * SERVER_ENTRY_SIZE, gSrvCfg.relays[i]);
    Srv_Send(m->sock, m->from, m->fromPort, MSG_GPSLIST_ACK, p, (uint16_t)(GACK_ENTRIES + n * SERVER_ENTRY_SIZE));
    st_DID did;
    QLX_GetDIDField(m->p + REQ_DID, &did);
    Srv_Log(SRV_LOG_DEBUG, "server list (%d relays) to %s at %s", n, Srv_DIDText(did),
            Srv_AddrText(m->from, m->fromPort));
}

static void AnswerAPSUpdate(const SrvMsg *m)
{
    st_DID did;
    uint32_t ids[3];
    QLX_GetDIDField(m->p + UPD_DID, &did);
    for (int i = 0; i < 3; i++) ids[i] = get32be(m->p + UPD_IDS + 4 * i);
    Store_SetRelaySet(did, ids, m->nowMs);

    uint8_t p[UACK_SIZE];
    memset(p, 0, sizeof p);
    memcpy(p + UACK_DID, m->p + UPD_DID, DID_FIELD_SIZE);
    p[UACK_RESULT] = 0;
    Srv_Send(m->sock, m->from, m->fromPort, MSG_APSUPDATE_ACK, p, sizeof p);
    Srv_Log(SRV_LOG_INFO, "registered %s relays %d,%d,%d from %s at server %s", Srv_DIDText(did), (int)ids[0],
            (int)ids[1], (int)ids[2], Srv_AddrText(m->from, m->fromPort),
            Srv_AddrText(m->sock->addr, m->sock->port));
}

/* The relays of the target's set that this process knows. None: one entry
   marked empty, so that the client learns this server knows no relay for
   the device (an empty list would be dropped and only timed out). */
static void AnswerAPSList(const SrvMsg *m)
{
    uint8_t p[AACK_ENTRIES + 3 * SERVER_ENTRY_SIZE];
    st_DID did;
    uint32_t ids[3];
    uint32_t ucid[2];
    int n = 0;
    memset(p, 0, sizeof p);
    QLX_GetDIDField(m->p + REQ_DID, &did);
    Store_ClientUCID(m->from, m->fromPort, m->nowMs, ucid);
    if (Store_GetRelaySet(did, m->nowMs, ids)) {
        for (int i = 0; i < 3; i++) {
            const SrvRelayConf *r = RelayById(ids[i]);
            if (r != nullptr && ids[i] != QLX_NO_SERVER_ID) PutEntry(p + AACK_ENTRIES + (n++) * SERVER_ENTRY_SIZE, *r);
        }
    }
    if (n == 0) {
        put32be(p + AACK_ENTRIES + SE_ID, QLX_NO_SERVER_ID);
    }
    int count = n == 0 ? 1 : n;
    memcpy(p + AACK_DID, m->p + REQ_DID, DID_FIELD_SIZE);
    put32be(p + AACK_UCID, ucid[0]);
    put32be(p + AACK_UCID + 4, ucid[1]);
    put16be(p + AACK_COUNT, (uint16_t)count);
    p[AACK_RESULT] = 0;
    put16be(p + AACK_RANK, 1);
    Srv_Send(m->sock, m->from, m->fromPort, MSG_APSLIST_ACK, p, (uint16_t)(AACK_ENTRIES + count * SERVER_ENTRY_SIZE));
    Srv_Log(SRV_LOG_DEBUG, "relay list (%d relays) of %s to %s, UCID %08x:%08x", n, Srv_DIDText(did),
            Srv_AddrText(m->from, m->fromPort), (unsigned)ucid[0], (unsigned)ucid[1]);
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
        gSrvCount.unexpected++;
        Srv_Log(SRV_LOG_DEBUG, "type %u not answered by a configured server, from %s", m->type,
                Srv_AddrText(m->from, m->fromPort));
        break;
    }
}
