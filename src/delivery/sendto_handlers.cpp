/* The engine's handlers for the answers to a client's send: the servers'
   relay list (APSList_Ack), a relay's answer (Command_AckP) and the device's
   acknowledgement (Command_AckD), which also answers the polls of
   QLX_ZEPA_RecvFrom. They only write the device entry's fields; the waiting
   send or receive reads them in its next cycle. */
#include "delivery_internal.h"

enum { OTHER_SERVER = 3 };

/* Position of the sender among the own configured servers, or 3 for any other
   address. */
QLX_REQUIRES_LOCK static int OwnServerPosition(const st_IPa *from)
{
    QLX_ASSERT_LOCKED();
    for (int s = 0; s < 3; s++)
        if (_QLX_IPa_IsTheSame(from, &_QLX_gIP_CS[s])) return s;
    return OTHER_SERVER;
}

int QLX_FromDevicePath(const st_DeviceInfo *e, const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    if (e->LanPort != 0 && QLX_FromEndpoint(m, &e->LanAddr, e->LanPort)) return 1;
    return QLX_RelaySlotOf(e->APS, m) >= 0;
}

/* Takes the first three entries of an accepted list; an entry marked empty
   leaves its slot as it was. */
QLX_REQUIRES_LOCK static void StoreRelays(st_DeviceInfo *e, const uint8_t *entries, uint16_t count)
{
    QLX_ASSERT_LOCKED();
    for (int i = 0; i < 3 && i < count; i++) {
        st_ServerEntry se;
        QLX_ReadServerEntry(entries, i, &se);
        if (se.ServerID == QLX_NO_SERVER_ID) continue;
        e->APS[i] = se;
        e->APSIdSnapshot[i] = se.ServerID;
        e->APSCount += 1;
    }
}

/* The server slot of e whose relay-list request awaits its answer from the
   sender, or -1. A send or a receive of the entry must be waiting: a list is
   not taken between them. */
QLX_REQUIRES_LOCK static int AskedServerSlot(const st_DeviceInfo *e, const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    if (e->bSending == 0 && e->RecvState == RECV_IDLE) return -1;
    for (int i = 0; i < 3; i++) {
        if ((e->APSListAsked & (1u << i)) != 0 && QLX_FromEndpoint(m, &e->Server[i], QLX_SERVER_PORT)) return i;
    }
    return -1;
}

/* The entry the relay list names, when one of its requests awaits this answer,
   else null. */
QLX_REQUIRES_LOCK static st_DeviceInfo *AskedEntry(const QLX_RxMsg *m, int *slot)
{
    QLX_ASSERT_LOCKED();
    st_DID did;
    QLX_GetDIDField(m->p + AACK_DID, &did);
    int32_t idx = SearchDeviceInfoByDID(&did);
    if (idx < 0) return nullptr;
    st_DeviceInfo *e = &gDeviceInfo[idx];
    *slot = AskedServerSlot(e, m);
    return *slot >= 0 ? e : nullptr;
}

bool QLX_APSListAckAsked(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    int slot = -1;
    return AskedEntry(m, &slot) != nullptr;
}

/* Length rule checked, sender asked, server contact noted. Each server asked
   answers once. */
void Handle_APSList_Ack(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    st_DID did;
    uint32_t ucid[2];
    st_IPa addr;
    uint16_t u48, count, rank;
    uint8_t result, b53;
    _QLX_Proto_Read_APSList_Ack(m->p, &did, ucid, &addr, &u48, &result, &b53, &count, &rank);
    int asked = -1;
    st_DeviceInfo *e = AskedEntry(m, &asked);
    if (e == nullptr) return;
    e->APSListAsked &= (uint8_t) ~(1u << asked);
    int s = OwnServerPosition(&m->from);
    if (result != QLX_LIST_FOLLOWS) {
        e->APSListError = result;
        return;
    }
    /* A fresh entry holds rank 0 and so takes no reply before its first
       request; a request sets 65535. */
    if (count == 0 || rank >= e->APSListRank) return;
    if (gUCID[0] == 0 && gUCID[1] == 0) {
        gUCID[0] = ucid[0];
        gUCID[1] = ucid[1];
    }
    StoreRelays(e, m->p + AACK_ENTRIES, count);
    if (e->APSCount != 0) {
        e->bNewAPSList = 1;
        e->NoDevice = 0;
        e->APSListRank = rank;
    } else {
        e->NoDevice |= (uint8_t)(1u << s);
    }
}

/* The device entry of did while a send or a receive runs on it, else null: an
   acknowledgement concerns only those. */
QLX_REQUIRES_LOCK static st_DeviceInfo *ExchangingDevice(const st_DID *did)
{
    QLX_ASSERT_LOCKED();
    int32_t idx = SearchDeviceInfoByDID(did);
    if (idx < 0) return nullptr;
    st_DeviceInfo *e = &gDeviceInfo[idx];
    if (e->bSending == 0 && e->RecvState == RECV_IDLE) return nullptr;
    return e;
}

/* A relay of a device entry whose send or receive runs answers: anything else
   is no sign of a server. */
bool QLX_CommandAckPAsked(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    QLX_AckIn a;
    QLX_ReadAck(_QLX_Proto_Read_Command_AckP, m, &a);
    const st_DeviceInfo *e = ExchangingDevice(&a.did);
    return e != nullptr && QLX_RelaySlotOf(e->APS, m) >= 0;
}

/* Length rule checked, server contact noted. */
void Handle_Command_AckP(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    QLX_AckIn a;
    QLX_ReadAck(_QLX_Proto_Read_Command_AckP, m, &a);
    if (!UCIDisTheSame(a.ucid, gUCID)) return;
    st_DeviceInfo *e = ExchangingDevice(&a.did);
    if (e == nullptr) return;
    if (e->bSending != 0 && a.index != e->CmdIndex) return;
    int i = QLX_RelaySlotOf(e->APS, m);
    if (i < 0) return;
    if ((uint8_t)a.result == QLX_RELAY_FORWARDED) e->CmdAckP_OK |= (uint8_t)(1u << i);
    else e->CmdAckP_Fail |= (uint8_t)(1u << i);
}

/* The answer to a poll of a running QLX_ZEPA_RecvFrom; true when the handling
   ends here. */
QLX_REQUIRES_LOCK static int AckDForReceive(st_DeviceInfo *e, uint8_t r, int local, int slot)
{
    QLX_ASSERT_LOCKED();
    if (r == QLX_ACK_NO_PEER) {
        e->bPeerClosed = 1;
        return 1;
    }
    if (r != QLX_ACK_POLL_OK) return 0;
    if (local) {
        e->PollAck = QLX_ALL_SLOTS;
        return 1;
    }
    if (slot < 0) return 1;
    e->PollAck |= (uint8_t)(1u << slot);
    return 0;
}

/* Result QLX_ACK_FOREIGN comes from a sender that is not this library; it
   clears the per-relay refusals unless a relay before the sender's has already
   carried the acknowledgement. */
QLX_REQUIRES_LOCK static void AckDForeign(st_DeviceInfo *e, const QLX_RxMsg *m, int local)
{
    QLX_ASSERT_LOCKED();
    if (local) {
        e->CmdAckD_NotRecv = 0xF0;
        return;
    }
    for (int i = 0; i < 3; i++) {
        if ((e->CmdAckD_OK & (1u << i)) != 0) return;
        if (QLX_FromEndpoint(m, &e->APS[i].Addr, e->APS[i].Port)) {
            e->CmdAckD_NotRecv = 0xF0;
            return;
        }
    }
}

/* The device's answer to a running send. */
QLX_REQUIRES_LOCK static void AckDForSend(st_DeviceInfo *e, const QLX_RxMsg *m, uint8_t r, int local, int slot)
{
    QLX_ASSERT_LOCKED();
    uint8_t bit = (slot >= 0) ? (uint8_t)(1u << slot) : 0;
    if (r == QLX_ACK_TAKEN) {
        if (local) {
            e->CmdAckD_OK = QLX_ALL_SLOTS;
        } else if (slot >= 0) {
            e->PollAck |= bit;
            e->CmdAckD_OK |= bit;
        }
        if (e->CmdAckD_OK != 0) e->bSendSinceResp = 1;
    } else if (r == QLX_ACK_NOT_RECEIVING) {
        if (local) e->CmdAckD_NotRecv = QLX_ALL_SLOTS;
        else if (slot >= 0 && (e->CmdAckD_OK & bit) == 0) e->CmdAckD_NotRecv |= bit;
    } else if (r == QLX_ACK_FOREIGN) {
        AckDForeign(e, m, local);
    }
}

/* Length rule checked. Taken only from the device's local-network address and
   port, or from one of its relays. */
void Handle_Command_AckD(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    QLX_AckIn a;
    QLX_ReadAck(_QLX_Proto_Read_Command_AckD, m, &a);
    if (UCIDisTheSame(a.ucid, gUCID)) gTime_LastAckFromServer = m->now;
    else if (!UCIDisTheSame(a.ucid, gUCID_Lan)) return;
    st_DeviceInfo *e = ExchangingDevice(&a.did);
    if (e == nullptr) return;
    /* Only the device itself or one of its relays speaks for the device: an
       answer from anywhere else, even under the right key, is a forgery. */
    if (!QLX_FromDevicePath(e, m)) return;
    uint8_t r = (uint8_t)a.result;
    /* A "no exchange with you" that answers an older poll (its copy through
       another relay came late, after the device had closed that exchange)
       says nothing about the exchange of this index: taken, it would end a
       receive whose response is on its way. */
    if (a.index != e->CmdIndex &&
        (r == QLX_ACK_TAKEN || r == QLX_ACK_NOT_RECEIVING || r == QLX_ACK_FOREIGN || r == QLX_ACK_NO_PEER))
        return;
    int local = e->LanPort != 0;
    int slot = local ? -1 : QLX_RelaySlotOf(e->APS, m);
    if (e->RecvState != RECV_IDLE && AckDForReceive(e, r, local, slot)) return;
    if (e->bSending == 0) return;
    AckDForSend(e, m, r, local, slot);
}
