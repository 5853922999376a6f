/* Handlers of the servers' replies: they keep the library's picture of its own
   public address, the server time, the GPS list and the confirmations of its
   relay servers current. Each runs on the engine thread, after the dispatcher
   has checked the type's length rule and its sender test (the reply comes from
   an endpoint this library asked, while the request is open) and recorded the
   server contact. Each answer closes the request it answers. */
#include "engine_internal.h"

#include <string.h>

enum : uint32_t { ALIVE_STATUS_LIMIT = 0xC0000000u, DO_UPDATE_GAP = 335 };

void QLX_APSIdList(uint32_t ids[3])
{
    QLX_ASSERT_LOCKED();
    ids[0] = QLX_NO_SERVER_ID;
    ids[1] = 0;
    ids[2] = 0;
    for (int i = 0; i < QLX_APS_MAX; i++) {
        if (_QLX_IPa_IsNULL(&gpAPSList[i].Addr)) continue;
        /* An entry beyond the chosen count keeps an older set's server,
           which may be one of the set chosen now: a report names each
           server once, in the place of its first entry. */
        bool named = false;
        for (int k = 0; k < i; k++) {
            if (!_QLX_IPa_IsNULL(&gpAPSList[k].Addr) && gpAPSList[k].ServerID == gpAPSList[i].ServerID) named = true;
        }
        if (!named) ids[i] = gpAPSList[i].ServerID;
    }
}

bool QLX_HelloAckAsked(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    return QLX_AskedFind(gAsked_Hello, QLX_HELLO_ASKED, m) >= 0;
}

void Handle_Hello_Ack(const QLX_RxMsg *m)
{
    uint32_t serverTime = 0;
    st_IPa wan;
    uint16_t wanPort = 0;
    uint8_t detect = DETECT_WAITING;

    QLX_ASSERT_LOCKED();
    int asked = QLX_AskedFind(gAsked_Hello, QLX_HELLO_ASKED, m);
    if (asked < 0) return;
    gAsked_Hello[asked].open = 0;
    _QLX_Proto_Read_Hello_Ack(m->p, &serverTime, &wan, &wanPort);
    /* Only the first answer after Initialize sets the time stamp, so that
       commands of one initialisation keep one time stamp. */
    if (gTime_UTC == 0) gTime_UTC = serverTime;
    _QLX_gMyWanIP = wan;
    _QLX_gMyWanPort = wanPort;
    if (_QLX_IPa_IsNULL(&_QLX_gMyLocalIP)) _QLX_Socket_GetMyLocalIP(&m->from, m->port, &_QLX_gMyLocalIP);
    gFlagOnNetworkDetect.compare_exchange_strong(detect, DETECT_ANSWERED);
}

/* The stored count always starts from 0, so it never names more entries than
   the list holds, even for a reply that comes before the GPS update has
   cleared the list for its requests. */
QLX_REQUIRES_LOCK static void StoreGPSList(const uint8_t *entries, uint16_t n)
{
    uint32_t limit = gGPSList_MaxNo < (uint32_t)QLX_GPSLIST_MAX ? gGPSList_MaxNo : (uint32_t)QLX_GPSLIST_MAX;

    QLX_ASSERT_LOCKED();
    gGPSList_Number = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i < limit) {
            QLX_ReadServerEntry(entries, (int)i, &gpGPSList[i]);
            gGPSList_Number += 1;
        }
    }
}

/* A configured server asked for the list in the current request cycle and not
   heard from since; a refusal from anyone else would stop the device for
   good. */
bool QLX_GPSListAckAsked(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    return QLX_AskedFind(gAsked_GPSList, 3, m) >= 0;
}

void Handle_GPSList_Ack(const QLX_RxMsg *m)
{
    uint32_t u32 = 0;
    st_IPa addr;
    uint16_t u16 = 0, n = 0;
    uint8_t result = 0, byte25 = 0;

    QLX_ASSERT_LOCKED();
    int asked = QLX_AskedFind(gAsked_GPSList, 3, m);
    if (asked < 0) return;
    gAsked_GPSList[asked].open = 0;
    _QLX_Proto_Read_GPSList_Ack(m->p, &u32, &addr, &u16, &result, &byte25, &n);
    if (result != QLX_LIST_FOLLOWS) {
        /* The servers refuse this device; recorded even over a held list. */
        gGPSListResult = result;
        return;
    }
    /* The first accepted list wins; the other servers' copies are ignored. */
    if (gState_GPSUpdate == GPS_HELD || n == 0) return;
    StoreGPSList(m->p + GACK_ENTRIES, n);
    gState_GPSUpdate = GPS_HELD;
    gTime_SM_GPSUpdate = gTime_now;
}

/* The probe asked at the sender's endpoint, while the probe wait runs, or
   -1. */
QLX_REQUIRES_LOCK static int ProbeAskedOf(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    if (gState_APSSelect != SEL_WAITING) return -1;
    return QLX_AskedFind(gAsked_Probe, QLX_GPSLIST_MAX, m);
}

/* The entry of the set whose keep-alive went to the sender's endpoint and is
   unanswered in this cycle, or -1. The set does not change while a cycle
   waits: a new choice starts a new cycle. */
QLX_REQUIRES_LOCK static int KeepAliveAskedOf(const QLX_RxMsg *m)
{
    uint32_t n = gAPSList_Number < (uint32_t)QLX_APS_MAX ? gAPSList_Number : (uint32_t)QLX_APS_MAX;

    QLX_ASSERT_LOCKED();
    if (gState_APSAlive != ALIVE_WAITING) return -1;
    for (uint32_t j = 0; j < n; j++) {
        if (gFlagConfirmed_APSAlive[j] == 0 && QLX_FromEndpoint(m, &gpAPSList[j].Addr, gpAPSList[j].Port))
            return (int)j;
    }
    return -1;
}

bool QLX_AlivAckAsked(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    return ProbeAskedOf(m) >= 0 || KeepAliveAskedOf(m) >= 0;
}

/* A probe answer joins the answer list once per server, in the order of
   arrival, which decides the choice of the relay servers. The relay's address
   and port are those the probe went to. */
QLX_REQUIRES_LOCK static void TakeProbeAnswer(const QLX_Asked *asked, uint32_t id)
{
    QLX_ASSERT_LOCKED();
    if (gGPSListR_Number >= gGPSList_Number) return;
    if (gGPSListR_Number >= (uint32_t)QLX_GPSLIST_MAX) return;
    for (uint32_t i = 0; i < gGPSListR_Number; i++) {
        if (gpGPSListR[i].ServerID == id) return;
        /* A kept member answering under a new identifier is still one
           relay, and a set names each relay once. */
        if (_QLX_IPa_IsTheSame(&gpGPSListR[i].Addr, &asked->addr) && gpGPSListR[i].Port == asked->port) return;
    }
    gpGPSListR[gGPSListR_Number].Addr = asked->addr;
    gpGPSListR[gGPSListR_Number].ServerID = id;
    gpGPSListR[gGPSListR_Number].Port = asked->port;
    gGPSListR_Number += 1;
}

/* The answer confirms entry j only when it names the server the entry holds: a
   relay that came back under another identifier is not the one the set
   reports. */
QLX_REQUIRES_LOCK static void TakeKeepAliveAnswer(int j, uint32_t id)
{
    QLX_ASSERT_LOCKED();
    if (gpAPSList[j].ServerID != id) return;
    gFlagConfirmed_APSAlive[j] = 1;
    gAPS_AliveAckCounter += 1;
}

/* An answer is taken only from the endpoint its Alive went to, while that
   Alive waits for it; one answer may serve the probe and the keep-alive at
   once. */
void Handle_Aliv_Ack(const QLX_RxMsg *m)
{
    st_IPa addr;
    uint16_t u16 = 0;
    uint32_t status = 0, id = 0;
    uint8_t b22 = 0, b23 = 0;

    QLX_ASSERT_LOCKED();
    _QLX_Proto_Read_Aliv_Ack(m->p, &addr, &u16, &status, &id, &b22, &b23);
    if (status > ALIVE_STATUS_LIMIT) return;
    int probe = ProbeAskedOf(m);
    if (probe >= 0) {
        gAsked_Probe[probe].open = 0;
        TakeProbeAnswer(&gAsked_Probe[probe], id);
    }
    int keep = KeepAliveAskedOf(m);
    if (keep >= 0) TakeKeepAliveAnswer(keep, id);
}

/* A relay of the set asks for the report. */
bool QLX_AlivAckDoAsked(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    return QLX_APSSlotOf(m) >= 0;
}

/* The configured server named by addr, or -1: the set is reported to the
   configured servers only, so that a relay cannot have this device send its
   DID and relays to a third party. */
QLX_REQUIRES_LOCK static int ConfiguredServerOf(const st_IPa *addr)
{
    QLX_ASSERT_LOCKED();
    if (_QLX_IPa_IsNULL(addr)) return -1;
    for (int s = 0; s < 3; s++) {
        if (_QLX_IPa_IsTheSame(addr, &_QLX_gIP_CS[s])) return s;
    }
    return -1;
}

void Handle_Aliv_Ack_Do(const QLX_RxMsg *m)
{
    st_IPa addr, updateTo;
    uint16_t u16 = 0, dataLen = 0;
    uint32_t status = 0, id = 0;
    uint8_t b22 = 0, b23 = 0;
    uint32_t ids[3];

    QLX_ASSERT_LOCKED();
    _QLX_Proto_Read_Aliv_Ack_Do(m->p, &addr, &u16, &status, &id, &b22, &b23, &dataLen);
    if (QLX_APSSlotOf(m) < 0) return;
    if (gState_APSSelect <= SEL_WAITING) return;
    /* gTime_DoLastUpdate holds the sending time plus 1, so this allows one
       update on demand in 336 seconds, counted from any update sent. */
    if (gTime_DoLastUpdate != 0 && m->now < gTime_DoLastUpdate + DO_UPDATE_GAP) return;
    memcpy(updateTo.b, m->p + ALACK_DODATA, sizeof updateTo.b);
    int s = ConfiguredServerOf(&updateTo);
    if (s < 0) return;
    QLX_APSIdList(ids);
    _QLX_Proto_Send_APSUpdate(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &_QLX_gIP_CS[s], QLX_SERVER_PORT, &gzwqDID,
                              ids);
    QLX_AskedOpen(&gAsked_APSUpdate[s], &_QLX_gIP_CS[s], QLX_SERVER_PORT);
    gTime_DoLastUpdate = m->now + 1;
}

/* The server's copy of the DID must be this device's: serial number and
   prefix; the suffix is not compared. */
static bool IsOwnDID(const st_DID *did)
{
    return did->SerialNo == gzwqDID.SerialNo && strncmp(did->Prefix, gzwqDID.Prefix, sizeof did->Prefix) == 0;
}

/* A configured server sent a report that it has not answered yet. */
bool QLX_APSUpdateAckAsked(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    return QLX_AskedFind(gAsked_APSUpdate, 3, m) >= 0;
}

/* The slot of the configured server is the slot of its report. */
void Handle_APSUpdate_Ack(const QLX_RxMsg *m)
{
    st_DID did;
    int8_t result = 0;
    uint8_t byte25 = 0;

    QLX_ASSERT_LOCKED();
    _QLX_Proto_Read_APSUpdate_Ack(m->p, &did, &result, &byte25);
    if (!IsOwnDID(&did)) return;
    int s = QLX_AskedFind(gAsked_APSUpdate, 3, m);
    if (s < 0) return;
    gAsked_APSUpdate[s].open = 0;
    if (result < QLX_UPDATE_REFUSED_LOWEST || result > QLX_UPDATE_REFUSED_HIGHEST) gFlagConfirmed_APSUpdate[s] = 1;
}
