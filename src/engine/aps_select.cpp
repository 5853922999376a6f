/* The APS selection: probes the servers of the GPS list with Alive, keeps the
   first (at most three) that answer as the device's relay set, reports that
   set to the configured servers until each confirms, and afterwards refills
   a small set and reports the set again every hour. The probe answers and
   the confirmations are written by the Aliv_Ack and APSUpdate_Ack handlers. */
#include "engine_internal.h"

#include <string.h>

static const uint32_t kProbeWait = 5;           /* seconds to collect probe answers */
static const int8_t kFailuresBeforeNewList = 3; /* probes without answers before a new GPS list */
static const uint32_t kReportRetry = 3;         /* seconds before an unconfirmed report goes again */
static const uint8_t kReportCycles = 3;         /* report cycles per choice or refresh */
static const uint32_t kRefillCheck = 35;        /* seconds before a small set is probed again */
static const uint32_t kReportRefresh = 3600;    /* seconds before the set is reported again */

/* The members of the old set that answered the last keep-alive cycle are the
   first candidates, in their old order; the probe answers are appended behind
   them by the Aliv_Ack handler. */
QLX_REQUIRES_LOCK static void Select_Probe(void)
{
    uint32_t clear = gGPSList_MaxNo < QLX_GPSLIST_MAX ? gGPSList_MaxNo : (uint32_t)QLX_GPSLIST_MAX;

    QLX_ASSERT_LOCKED();
    gGPSListR_Number = 0;
    memset(gpGPSListR, 0, clear * sizeof(gpGPSListR[0]));
    for (int i = 0; i < QLX_APS_MAX; i++) {
        if (gFlagConfirmed_APSAlive[i] == 1 && gpAPSList[i].Port != 0 && gpAPSList[i].ServerID != QLX_NO_SERVER_ID) {
            gpGPSListR[gGPSListR_Number++] = gpAPSList[i];
        }
    }
    QLX_AskedCloseAll(gAsked_Probe, QLX_GPSLIST_MAX);
    for (uint32_t i = 0; i < gGPSList_Number && i < QLX_GPSLIST_MAX; i++) {
        if (!_QLX_IPa_IsNULL(&gpGPSList[i].Addr)) {
            _QLX_Proto_Send_Alive(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &gpGPSList[i].Addr, gpGPSList[i].Port,
                                  &gzwqDID, gMyVersion, &_QLX_gMyLocalIP, _QLX_gMyLocalPort, 1);
            QLX_AskedOpen(&gAsked_Probe[i], &gpGPSList[i].Addr, gpGPSList[i].Port);
        }
    }
    gState_APSSelect = SEL_WAITING;
    gTime_SM_APSSelect = gTime_now;
    gFlagResetSocket = 0;
}

/* A probe nobody answered: probe again, and from the third such probe in a row
   on fetch a new GPS list first. Either way the main socket is re-created,
   since a dead socket looks exactly like this. */
QLX_REQUIRES_LOCK static void Select_ProbeFailed(void)
{
    QLX_ASSERT_LOCKED();
    /* Saturates so that a long run of failures never wraps below the limit
       and every further failure keeps fetching a new list. */
    if (gAPSSelectFailureCounter < INT8_MAX) {
        gAPSSelectFailureCounter++;
    }
    if (gAPSSelectFailureCounter < kFailuresBeforeNewList) {
        gState_APSSelect = SEL_PROBE;
        gTime_SM_APSSelect = gTime_now;
    } else {
        gState_APSSelect = SEL_IDLE;
        gTime_SM_APSSelect = gTime_now;
        gState_GPSUpdate = GPS_IDLE;
        gTime_SM_GPSUpdate = gTime_now;
    }
    gFlagResetSocket = 1;
}

/* A report of another set is no longer awaited: its late confirmation must not
   confirm this one. */
QLX_REQUIRES_LOCK static void Select_ForgetReports(void)
{
    QLX_ASSERT_LOCKED();
    memset(gFlagConfirmed_APSUpdate, 0, sizeof(gFlagConfirmed_APSUpdate));
    QLX_AskedCloseAll(gAsked_APSUpdate, 3);
}

/* Entries from n on keep their earlier contents: the identifier list of the
   reports still names them. */
QLX_REQUIRES_LOCK static void Select_Choose(void)
{
    uint32_t n = gGPSListR_Number < QLX_APS_MAX ? gGPSListR_Number : (uint32_t)QLX_APS_MAX;

    QLX_ASSERT_LOCKED();
    gAPSList_Number = n;
    for (uint32_t i = 0; i < n; i++) {
        gpAPSList[i] = gpGPSListR[i];
    }
    Select_ForgetReports();
    gState_APSSelect = SEL_REPORT;
    gTime_SM_APSSelect = gTime_now;
    gState_APSAlive = ALIVE_START;
    gState_APSUpdateCounter = 0;
    gAPSSelectFailureCounter = 0;
}

/* Returns 1 when the state moved on to the choice. */
QLX_REQUIRES_LOCK static int Select_Waiting(void)
{
    uint32_t r = gGPSListR_Number;
    int timedOut = gTime_now > gTime_SM_APSSelect + kProbeWait;

    QLX_ASSERT_LOCKED();
    if (timedOut && r == 0) {
        Select_ProbeFailed();
        return 0;
    }
    if (!timedOut && r < QLX_APS_MAX && r < gGPSList_Number) {
        return 0;
    }
    Select_Choose();
    return 1;
}

/* One report cycle: the set goes to every configured server that has not
   confirmed it; an empty slot has nobody to confirm, so it counts as
   confirmed. */
QLX_REQUIRES_LOCK static void Select_Report(void)
{
    uint32_t ids[3];

    QLX_ASSERT_LOCKED();
    QLX_APSIdList(ids);
    for (int i = 0; i < 3; i++) {
        if (_QLX_IPa_IsNULL(&_QLX_gIP_CS[i])) {
            gFlagConfirmed_APSUpdate[i] = 1;
        }
        if (gFlagConfirmed_APSUpdate[i] == 0) {
            _QLX_Proto_Send_APSUpdate(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &_QLX_gIP_CS[i], QLX_SERVER_PORT,
                                      &gzwqDID, ids);
            QLX_AskedOpen(&gAsked_APSUpdate[i], &_QLX_gIP_CS[i], QLX_SERVER_PORT);
            gTime_DoLastUpdate = gTime_now + 1;
        }
    }
    gState_APSSelect = SEL_WATCH;
    gState_APSUpdateCounter++;
    if (gFlagConfirmed_APSUpdate[0] == 0 && gFlagConfirmed_APSUpdate[1] == 0 && gFlagConfirmed_APSUpdate[2] == 0) {
        gTime_SM_APSSelect = gTime_now;
    }
    gState_APSUpdateTime = gTime_now;
}

/* The hourly refresh first, then the refill of a set smaller than both three
   and the list, then the retry of an unconfirmed report. */
QLX_REQUIRES_LOCK static void Select_Watch(void)
{
    int allConfirmed = gFlagConfirmed_APSUpdate[0] && gFlagConfirmed_APSUpdate[1] && gFlagConfirmed_APSUpdate[2];

    QLX_ASSERT_LOCKED();
    if (gTime_now > gTime_SM_APSSelect + kReportRefresh) {
        Select_ForgetReports();
        gState_APSSelect = SEL_REPORT;
        gTime_SM_APSSelect = gTime_now;
        gState_APSUpdateCounter = 0;
    } else if (gTime_now > gTime_SM_APSSelect + kRefillCheck && gAPSList_Number <= 2 &&
               gAPSList_Number < gGPSList_Number) {
        Select_ForgetReports();
        gState_APSSelect = SEL_PROBE;
        gTime_SM_APSSelect = gTime_now;
        gState_APSUpdateCounter = 0;
    } else if (!allConfirmed && gState_APSUpdateCounter < kReportCycles &&
               gTime_now > gState_APSUpdateTime + kReportRetry) {
        gState_APSSelect = SEL_REPORT;
    }
}

/* Called by the scheduler tick, device mode only, while a GPS list is held. */
void RunSM_APS_Select(void)
{
    QLX_ASSERT_LOCKED();
    switch (gState_APSSelect) {
    case SEL_IDLE:
        if (gState_GPSUpdate != GPS_HELD) {
            break;
        }
        gState_APSSelect = SEL_PROBE;
        gTime_SM_APSSelect = gTime_now;
        Select_Probe();
        break;
    case SEL_PROBE: Select_Probe(); break;
    case SEL_WAITING:
        if (Select_Waiting()) {
            Select_Report();
        }
        break;
    case SEL_REPORT: Select_Report(); break;
    case SEL_WATCH: Select_Watch(); break;
    default: break;
    }
}
