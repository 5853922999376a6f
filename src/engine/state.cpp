/* The engine's share of the library context: server state, server lists and
   the socket re-creation bookkeeping. One definition each, all zero at load;
   every one is guarded by the global lock. */
#include "engine_internal.h"

extern "C" {

uint32_t gTime_now = 0;

uint8_t gState_GPSUpdate = 0;
uint8_t gState_APSSelect = 0;
uint8_t gState_APSAlive = 0;
uint8_t gState_APSAliveCounter = 0;
uint32_t gState_APSUpdateTime = 0;
uint8_t gState_APSUpdateCounter = 0;
uint32_t gTime_SM_GPSUpdate = 0;
uint32_t gTime_SM_APSSelect = 0;
uint32_t gTime_SM_APSAlive = 0;
uint32_t gTime_DoLastUpdate = 0;
int8_t gAPSSelectFailureCounter = 0;
uint32_t gAPS_AliveAckCounter = 0;
uint32_t gAPSList_Number = 0;
uint8_t gGPSListResult = 0;
uint32_t gGPSListR_Number = 0;
uint32_t gGPSList_Number = 0;
uint32_t gGPSList_MaxNo = 0;
st_ServerEntry gpGPSList[QLX_GPSLIST_MAX] = {};
st_ServerEntry gpGPSListR[QLX_GPSLIST_MAX] = {};
st_ServerEntry gpAPSList[QLX_APS_MAX] = {};
uint8_t gFlagConfirmed_APSAlive[QLX_APS_MAX] = {};
uint8_t gFlagConfirmed_APSUpdate[3] = {};
uint8_t gFlagResetSocket = 0;
int32_t gFalgSocketResetCounter = 0;

} /* extern "C" */
