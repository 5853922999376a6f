/* The APS keep-alive: every 35 seconds sends Alive to each server of the APS
   set, repeats it to the silent ones, and hands a set with a silent member
   back to the selection, which probes again keeping the members that
   answered. The answers are counted by the Aliv_Ack handler. */
#include "engine_internal.h"

#include <string.h>

static const uint32_t kAlivePeriod = 35;    /* seconds between two cycles */
static const uint32_t kAliveAnswerWait = 4; /* seconds before the verdict */
static const uint8_t kAliveResends = 3;     /* re-sends to silent entries per cycle */

/* Entry i of the set gets Alive (probe flag 0) when all is set or it has not
   answered in this cycle yet. */
QLX_REQUIRES_LOCK static void Alive_SendTo(int onlySilent)
{
    uint32_t n = gAPSList_Number < QLX_APS_MAX ? gAPSList_Number : (uint32_t)QLX_APS_MAX;

    QLX_ASSERT_LOCKED();
    for (uint32_t i = 0; i < n; i++) {
        if (onlySilent && gFlagConfirmed_APSAlive[i] != 0) {
            continue;
        }
        _QLX_Proto_Send_Alive(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &gpAPSList[i].Addr, gpAPSList[i].Port,
                              &gzwqDID, gMyVersion, &_QLX_gMyLocalIP, _QLX_gMyLocalPort, 0);
    }
}

QLX_REQUIRES_LOCK static void Alive_Start(void)
{
    QLX_ASSERT_LOCKED();
    gAPS_AliveAckCounter = 0;
    memset(gFlagConfirmed_APSAlive, 0, sizeof(gFlagConfirmed_APSAlive));
    Alive_SendTo(0);
    gState_APSAlive = ALIVE_WAITING;
    gTime_SM_APSAlive = gTime_now;
    gFlagResetSocket = 0;
    gState_APSAliveCounter = 0;
}

/* A silent member is marked dead so that the new probe does not keep it; when
   nobody answered, the socket itself is suspect. */
QLX_REQUIRES_LOCK static void Alive_Verdict(void)
{
    uint32_t a = gAPS_AliveAckCounter;

    QLX_ASSERT_LOCKED();
    if (!(a >= gAPSList_Number && a != 0)) {
        gState_APSSelect = SEL_PROBE;
        gTime_SM_APSSelect = gTime_now;
        if (a == 0) {
            gFlagResetSocket = 1;
        }
        for (int i = 0; i < QLX_APS_MAX; i++) {
            if (gFlagConfirmed_APSAlive[i] == 0) {
                gpAPSList[i].ServerID = QLX_NO_SERVER_ID;
            }
        }
    }
    gState_APSAlive = ALIVE_OVER;
    gTime_SM_APSAlive = gTime_now;
}

/* The k-th re-send (k = 1, 2, 3) goes at the first tick more than k - 1
   seconds after the cycle start. */
QLX_REQUIRES_LOCK static void Alive_Waiting(void)
{
    QLX_ASSERT_LOCKED();
    if (gTime_now <= gTime_SM_APSAlive + kAliveAnswerWait && gAPS_AliveAckCounter != gAPSList_Number) {
        if (gTime_now > gTime_SM_APSAlive + gState_APSAliveCounter && gState_APSAliveCounter < kAliveResends) {
            gState_APSAliveCounter++;
            Alive_SendTo(1);
        }
        return;
    }
    Alive_Verdict();
}

/* Called by the scheduler tick, device mode only, while the selection has a
   set. */
void RunSM_APS_Alive(void)
{
    QLX_ASSERT_LOCKED();
    switch (gState_APSAlive) {
    case ALIVE_OVER:
        if (gState_APSSelect <= SEL_WAITING) {
            break;
        }
        gState_APSAlive = ALIVE_PAUSE;
        gTime_SM_APSAlive = gTime_now;
        [[fallthrough]]; /* the pause starts in this step */
    case ALIVE_PAUSE:
        if (gTime_now > gTime_SM_APSAlive + kAlivePeriod) {
            gState_APSAlive = ALIVE_START;
            gTime_SM_APSAlive = gTime_now;
            Alive_Start();
        }
        break;
    case ALIVE_START: Alive_Start(); break;
    case ALIVE_WAITING: Alive_Waiting(); break;
    default: break;
    }
}
