/* Local-network search: a device answers a LanSearch for its own DID from
   its main socket, and a client records where a device answered from, so
   that later traffic with it goes directly. */
#include "delivery_internal.h"

/* Per device entry: 1 while a send on it searches the local network. A
   device's answer is taken only then, so that an answer nobody asked for
   cannot move an open handle to another address. */
uint8_t gLanSearchRunning[DH];

void QLX_BroadcastLanSearch(int32_t deviceIndex)
{
    QLX_ASSERT_LOCKED();
    const st_DeviceInfo *e = &gDeviceInfo[deviceIndex];
    gLanSearchRunning[deviceIndex] = 1;
    (void)_QLX_Proto_Broadcase_LanSearch(_QLX_gSkt, g__QLX_PE_Table, e->Key, QLX_LANSEARCH_PORT, &e->DID);
}

void QLX_EndLanSearch(int32_t deviceIndex)
{
    QLX_ASSERT_LOCKED();
    gLanSearchRunning[deviceIndex] = 0;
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

/* Client side. The datagram's source port is taken, not the stated one: it
   is the device's main socket, where its commands must go. Only an entry
   whose send is searching takes an answer, and only from an address of a
   directly connected network: a search is a broadcast, which reaches no
   other. */
void Handle_LanSearch_Ack(const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    st_DID did;
    uint16_t statedPort;
    _QLX_Proto_Read_LanSearch_Ack(m->p, &did, &statedPort);
    LearnLocalIP(m);
    int32_t k = SearchDeviceInfoByDID(&did);
    if (k < 0 || gLanSearchRunning[k] == 0) return;
    if (!_QLX_Socket_IsDirectlyConnected(&m->from)) return;
    gDeviceInfo[k].LanAddr = m->from;
    gDeviceInfo[k].LanPort = m->port;
}
