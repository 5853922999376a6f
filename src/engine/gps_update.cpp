/* The GPS list update: asks the configured servers which servers this device
   may register with, waits for the list, asks again when none comes, and
   refreshes a held list once a day. The list itself is stored by the
   GPSList_Ack handler, which also moves this machine from 2 to 3. */
#include "engine_internal.h"

#include <string.h>

/* Seconds without a GPSList_Ack after which the request is repeated. */
static const uint32_t kGPSAnswerWait = 5;
/* A held list is asked for again after one day less one second, so that a
   refresh comes one day after the list was stored at the earliest. */
static const uint32_t kGPSListLifetime = 86399;

/* Every configured slot is asked, an empty one too; a device the servers
   refused asks nobody but still cycles, so that the socket keeps being
   re-created while it waits for nothing. */
QLX_REQUIRES_LOCK static void GPSUpdate_Request(void)
{
    uint32_t clear = gGPSList_MaxNo < QLX_GPSLIST_MAX ? gGPSList_MaxNo : (uint32_t)QLX_GPSLIST_MAX;

    QLX_ASSERT_LOCKED();
    gGPSList_Number = 0;
    memset(gpGPSList, 0, clear * sizeof(gpGPSList[0]));
    /* An answer to an earlier cycle is not awaited any more. */
    QLX_AskedCloseAll(gAsked_GPSList, 3);
    for (int i = 0; i < 3; i++) {
        if (gGPSListResult == 0) {
            _QLX_Proto_Send_GPSList(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &_QLX_gIP_CS[i], QLX_SERVER_PORT,
                                    &gzwqDID, gMyVersion, &_QLX_gMyLocalIP, _QLX_gMyLocalPort);
            QLX_AskedOpen(&gAsked_GPSList[i], &_QLX_gIP_CS[i], QLX_SERVER_PORT);
        }
    }
    gState_GPSUpdate = GPS_WAITING;
    gTime_SM_GPSUpdate = gTime_now;
    gFlagResetSocket = 0;
}

/* Called by the scheduler tick, device mode only. */
void RunSM_GPS_Update(void)
{
    QLX_ASSERT_LOCKED();
    switch (gState_GPSUpdate) {
    case GPS_IDLE:
        gState_GPSUpdate = GPS_REQUEST;
        gTime_SM_GPSUpdate = gTime_now;
        GPSUpdate_Request();
        break;
    case GPS_REQUEST: GPSUpdate_Request(); break;
    case GPS_WAITING:
        /* The new requests go out one tick later, so that an idle receive
           pass in between can re-create the main socket first. */
        if (gTime_now > gTime_SM_GPSUpdate + kGPSAnswerWait) {
            gState_GPSUpdate = GPS_REQUEST;
            gTime_SM_GPSUpdate = gTime_now;
            gFlagResetSocket = 1;
        }
        break;
    case GPS_HELD:
        if (gTime_now > gTime_SM_GPSUpdate + kGPSListLifetime) {
            gState_GPSUpdate = GPS_REQUEST;
            gTime_SM_GPSUpdate = gTime_now;
        }
        break;
    default: break;
    }
}
