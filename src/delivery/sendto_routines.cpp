/* The client's sending routines: a command (or a poll, with no data) straight
   to a device on the local network or to one of its relays, and the request
   for a device's relay list. */
#include "delivery_internal.h"

/* The local-network identifier is built once per process: its top byte 0xFF
   tells a device to answer directly, and the rest (own address, port, time
   stamp) keeps clients of one network apart. */
QLX_REQUIRES_LOCK static void BuildLanUCID(void)
{
    QLX_ASSERT_LOCKED();
    gUCID_Lan[0] = QLX_LAN_UCID_MARK + 65536u * _QLX_gMyLocalIP.b[15] + _QLX_gMyLocalPort;
    gUCID_Lan[1] = gTime_UTC;
}

void __QLX_API_SendCommandLan(int32_t deviceIndex, const uint8_t *data, uint16_t size)
{
    QLX_ASSERT_LOCKED();
    st_DeviceInfo *e = &gDeviceInfo[deviceIndex];
    if (gUCID_Lan[0] == 0 && gUCID_Lan[1] == 0) BuildLanUCID();
    if (e->LanPort == 0) return;
    /* A lost datagram is covered by the caller's repeats. */
    (void)_QLX_Proto_Send_Command(_QLX_gSkt, g__QLX_PE_Table, e->Key, &e->LanAddr, e->LanPort, &e->DID, gUCID_Lan,
                                  &_QLX_gMyLocalIP, _QLX_gMyLocalPort, gTime_UTC, e->CmdIndex, size, data);
}

void __QLX_API_SendCommandToPS(int32_t deviceIndex, int32_t slot, const uint8_t *data, uint16_t size)
{
    QLX_ASSERT_LOCKED();
    st_DeviceInfo *e = &gDeviceInfo[deviceIndex];
    const st_ServerEntry *relay = &e->APS[slot];
    if (relay->Port == 0) return;
    (void)_QLX_Proto_Send_Command(_QLX_gSkt, g__QLX_PE_Table, e->Key, &relay->Addr, relay->Port, &e->DID, gUCID,
                                  &_QLX_gMyLocalIP, _QLX_gMyLocalPort, gTime_UTC, e->CmdIndex, size, data);
}

int QLX_APSListRequestDue(const st_DeviceInfo *e, uint32_t t)
{
    QLX_ASSERT_LOCKED();
    if (t < e->TimeNextAPSList) return 0;
    if (e->CmdAckP_Fail != 0 && t > e->TimeNextAPSList) return 1;
    if (e->APSCount == 0) return 1;
    return t > e->TimeNextAPSList + 3600u;
}

/* The rank is reset so that the first reply to this request is taken and later
   ones only with a still smaller rank. */
void QLX_RequestAPSList(st_DeviceInfo *e, uint32_t t, uint32_t pauseMs)
{
    QLX_ASSERT_LOCKED();
    e->CmdAckP_OK = 0;
    e->SendCount = 0;
    e->TimeNextAPSList = t + 10;
    e->APSCount = 0;
    e->APSListRank = 65535;
    e->APSListAsked = 0;
    for (int i = 0; i < 3; i++) {
        (void)_QLX_Proto_Send_APSList(_QLX_gSkt, g__QLX_PE_Table, e->Key, &e->Server[i], QLX_SERVER_PORT, &e->DID,
                                      gMyVersion, &_QLX_gMyLocalIP, _QLX_gMyLocalPort);
        if (!_QLX_IPa_IsNULL(&e->Server[i])) e->APSListAsked |= (uint8_t)(1u << i);
        if (pauseMs != 0) QLX_SendGap(pauseMs);
    }
}
