/* Relay role: keeps track of the devices that send it Alive, carries
   commands from clients to devices and responses back, each with the
   relay's own acknowledgement, and forwards the receivers' acknowledgements
   to the senders. Everything leaves from the relay's own address and port,
   since clients and devices match answers by the sender. */
#include "server.h"

#include <string.h>

static const SrvRelayConf &Conf(const SrvMsg *m)
{
    return gSrvCfg.relays[m->sock->relay];
}

/* The relay's acknowledgement: the acknowledged message's fields echoed,
   with the client port moved from its place in a Command or Response to its
   place in an acknowledgement. */
static void SendAck(const SrvMsg *m, uint8_t type, int8_t result)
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
    Srv_Send(m->sock, m->from, m->fromPort, type, p, sizeof p);
}

/* After a restart the configured servers hold no relay set: a keep-alive
   from such a device is answered with a request to report the set again.
   Probes (flag 1) always get a plain answer, so that a device can choose
   its set before it has reported one; and so does a keep-alive that comes
   right after a probe, since the device's first keep-alive may overtake
   its first report. */
static void AnswerAlive(const SrvMsg *m)
{
    const SrvRelayConf &me = Conf(m);
    st_DID did;
    uint32_t ids[3];
    QLX_GetDIDField(m->p + REQ_DID, &did);
    bool probe = m->p[REQ_PROBE] != 0;
    if (Store_SetDeviceRoute(m->sock->relay, did, m->from, m->fromPort, probe, m->nowMs)) {
        Srv_Log(SRV_LOG_INFO, "device %s at %s via relay %u", Srv_DIDText(did), Srv_AddrText(m->from, m->fromPort),
                (unsigned)me.id);
    }
    Store_TouchRegistration(did, m->nowMs);
    bool registered = Store_GetRelaySet(did, m->nowMs, ids);
    bool reporting = Store_ProbedRecently(m->sock->relay, did, m->nowMs);
    if (!probe && !registered && !reporting && gSrvCfg.serverCount > 0) {
        uint8_t p[ALACK_DODATA + ADDR_FIELD_SIZE];
        memset(p, 0, sizeof p);
        put32be(p + ALACK_ID, me.id);
        put16be(p + ALACK_DOLEN, ADDR_FIELD_SIZE);
        memcpy(p + ALACK_DODATA, gSrvCfg.servers[0].b, ADDR_FIELD_SIZE);
        Srv_Send(m->sock, m->from, m->fromPort, MSG_ALIV_ACK_DO, p, sizeof p);
        Srv_Log(SRV_LOG_INFO, "device %s not registered: asked to report its relays to %s", Srv_DIDText(did),
                Srv_AddrText(gSrvCfg.servers[0], QLX_SERVER_PORT));
        return;
    }
    uint8_t p[ALACK_SIZE];
    memset(p, 0, sizeof p);
    put32be(p + ALACK_STATUS, 0);
    put32be(p + ALACK_ID, me.id);
    Srv_Send(m->sock, m->from, m->fromPort, MSG_ALIV_ACK, p, sizeof p);
    Srv_Log(SRV_LOG_DEBUG, "alive (probe %d) from %s at relay %u", probe ? 1 : 0, Srv_DIDText(did), (unsigned)me.id);
}

static void ReadIds(const uint8_t *p, st_DID *did, uint32_t ucid[2], uint32_t *index)
{
    QLX_GetDIDField(p + CMD_DID, did);
    ucid[0] = get32be(p + CMD_UCID);
    ucid[1] = get32be(p + CMD_UCID + 4);
    *index = get32be(p + CMD_INDEX);
}

static void RelayCommand(const SrvMsg *m)
{
    st_DID did;
    uint32_t ucid[2], index;
    st_IPa to;
    uint16_t toPort;
    ReadIds(m->p, &did, ucid, &index);
    Store_SetClientRoute(ucid, m->from, m->fromPort, m->nowMs);
    if (!Store_GetDeviceRoute(m->sock->relay, did, m->nowMs, &to, &toPort)) {
        gSrvCount.refused++;
        SendAck(m, MSG_COMMAND_ACKP, -1);
        Srv_Log(SRV_LOG_INFO, "command #%u for %s from %s refused: device unknown at relay %u", (unsigned)index,
                Srv_DIDText(did), Srv_AddrText(m->from, m->fromPort), (unsigned)Conf(m).id);
        return;
    }
    Srv_Forward(m->sock, to, toPort, m->wire, m->wireLen);
    SendAck(m, MSG_COMMAND_ACKP, 0);
    Srv_Log(SRV_LOG_INFO, "command #%u (%u bytes) %s -> %s %s via relay %u", (unsigned)index,
            (unsigned)get16be(m->p + CMD_LEN), Srv_AddrText(m->from, m->fromPort), Srv_DIDText(did),
            Srv_AddrText(to, toPort), (unsigned)Conf(m).id);
}

static void RelayResponse(const SrvMsg *m)
{
    st_DID did;
    uint32_t ucid[2], index;
    st_IPa to;
    uint16_t toPort;
    ReadIds(m->p, &did, ucid, &index);
    Store_SetDeviceRoute(m->sock->relay, did, m->from, m->fromPort, false, m->nowMs);
    if (!Store_GetClientRoute(ucid, m->nowMs, &to, &toPort)) {
        gSrvCount.refused++;
        SendAck(m, MSG_RESPONSE_ACKP, -1);
        Srv_Log(SRV_LOG_INFO, "response #%u of %s refused: client %08x:%08x unknown", (unsigned)index,
                Srv_DIDText(did), (unsigned)ucid[0], (unsigned)ucid[1]);
        return;
    }
    Srv_Forward(m->sock, to, toPort, m->wire, m->wireLen);
    SendAck(m, MSG_RESPONSE_ACKP, 0);
    Srv_Log(SRV_LOG_INFO, "response #%u (%u bytes) %s %s -> %s via relay %u", (unsigned)index,
            (unsigned)get16be(m->p + CMD_LEN), Srv_DIDText(did), Srv_AddrText(m->from, m->fromPort),
            Srv_AddrText(to, toPort), (unsigned)Conf(m).id);
}

/* Command_AckD goes to the client named by its UCID, Response_AckC to the
   device named by its DID. */
static void RelayAck(const SrvMsg *m)
{
    st_DID did;
    uint32_t ucid[2];
    st_IPa to;
    uint16_t toPort;
    bool toClient = m->type == MSG_COMMAND_ACKD;
    QLX_GetDIDField(m->p + ACK_DID, &did);
    ucid[0] = get32be(m->p + ACK_UCID);
    ucid[1] = get32be(m->p + ACK_UCID + 4);
    bool known = toClient ? Store_GetClientRoute(ucid, m->nowMs, &to, &toPort)
                          : Store_GetDeviceRoute(m->sock->relay, did, m->nowMs, &to, &toPort);
    const char *what = toClient ? "command ack" : "response ack";
    if (!known) {
        gSrvCount.unroutable++;
        Srv_Log(SRV_LOG_INFO, "%s #%u of %s from %s dropped: nobody to forward it to", what,
                (unsigned)get32be(m->p + ACK_INDEX), Srv_DIDText(did), Srv_AddrText(m->from, m->fromPort));
        return;
    }
    Srv_Forward(m->sock, to, toPort, m->wire, m->wireLen);
    Srv_Log(SRV_LOG_INFO, "%s #%u (result %d) of %s %s -> %s via relay %u", what, (unsigned)get32be(m->p + ACK_INDEX),
            (int)(int8_t)m->p[ACK_RESULT], Srv_DIDText(did), Srv_AddrText(m->from, m->fromPort),
            Srv_AddrText(to, toPort), (unsigned)Conf(m).id);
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
        gSrvCount.unexpected++;
        Srv_Log(SRV_LOG_DEBUG, "type %u not handled by relay %u, from %s", m->type, (unsigned)Conf(m).id,
                Srv_AddrText(m->from, m->fromPort));
        break;
    }
}
