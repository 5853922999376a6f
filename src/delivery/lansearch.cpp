/* Local-network search: a device answers a LanSearch for its own DID from
   its main socket, and a client records where a device answered from, so
   that later traffic with it goes directly. */
#include "delivery_internal.h"

#include <string.h>

/* Per device entry: whether a send on it searches the local network and
   whether that search was answered yet (QLX_LAN_SEARCH_*). A device's answer
   is taken only while the search waits for one, so that an answer nobody
   asked for cannot move an open handle to another address, and a later one
   cannot take over a send from the device that answered first. */
uint8_t gLanSearchRunning[DH];

/* The first broadcast of a send opens its search; the broadcasts that follow
   it in the same send leave it as it is, answered or not. */
void QLX_BroadcastLanSearch(int32_t deviceIndex)
{
    QLX_ASSERT_LOCKED();
    const st_DeviceInfo *e = &gDeviceInfo[deviceIndex];
    if (gLanSearchRunning[deviceIndex] == QLX_LAN_SEARCH_IDLE) gLanSearchRunning[deviceIndex] = QLX_LAN_SEARCH_OPEN;
    (void)_QLX_Proto_Broadcase_LanSearch(_QLX_gSkt, g__QLX_PE_Table, e->Key, QLX_LANSEARCH_PORT, &e->DID);
}

void QLX_EndLanSearch(int32_t deviceIndex)
{
    QLX_ASSERT_LOCKED();
    gLanSearchRunning[deviceIndex] = QLX_LAN_SEARCH_IDLE;
}

/* The local address is learnt once, toward the first peer. */
QLX_REQUIRES_LOCK static void LearnLocalIP(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    if (_QLX_IPa_IsNULL(&_QLX_gMyLocalIP)) _QLX_Socket_GetMyLocalIP(&m->from, m->port, &_QLX_gMyLocalIP);
}

/* Device side; arrives on the LAN-search socket, decoded under the own key
   only, so only a client of the same network gets an answer. */
void Handle_LanSearch(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    st_DID did;
    _QLX_Proto_Read_LanSearch(m->p, &did);
    LearnLocalIP(m);
    /* A library without a DID is a client only: its own DID is all zero, and
       a search naming that must not get an answer. */
    if (!QLX_IsDevice()) return;
    if (!DIDisTheSame(&did, &gzwqDID)) return;
    _QLX_Proto_Send_LanSearch_Ack(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &m->from, m->port, &gzwqDID,
                                  _QLX_gMyLocalPort);
}

/* Client side. The datagram's source address and port are taken, not the
   stated port: they are the device's main socket, where its commands must
   go. Only an entry whose send is searching takes an answer, and only the
   first one of that send: whoever answers after the device cannot redirect
   the rest of the send, and a device that really moved is found by the next
   send's search. The answer must come under the key the search went out
   under (the target network's), and from an address of a directly
   connected network: a search is a broadcast, which reaches no other. */
void Handle_LanSearch_Ack(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    st_DID did;
    uint16_t statedPort;
    _QLX_Proto_Read_LanSearch_Ack(m->p, &did, &statedPort);
    LearnLocalIP(m);
    int32_t k = SearchDeviceInfoByDID(&did);
    if (k < 0 || gLanSearchRunning[k] != QLX_LAN_SEARCH_OPEN) return;
    st_DeviceInfo *e = &gDeviceInfo[k];
    if (m->key == nullptr || memcmp(m->key, e->Key, sizeof e->Key) != 0) return;
    if (!QLX_SocketIsDirectlyConnected(&m->from)) return;
    e->LanAddr = m->from;
    e->LanPort = m->port;
    gLanSearchRunning[k] = QLX_LAN_SEARCH_ANSWERED;
}
