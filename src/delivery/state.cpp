/* The delivery subsystem's share of the library context: the two handle
   tables, their allocation cursors, the one-command mailbox of the device
   receive, the message indexes, the tables of remembered indexes and the
   client identifiers. All zero at load; every one is guarded by the global
   lock. Initialize resets only gCmdIndex and gRespIndex. */
#include "delivery_internal.h"

st_ClientInfo gClientInfo[CH];
st_DeviceInfo gDeviceInfo[DH];
int32_t gLastClientInfoIndex;
int32_t gLastDeviceInfoIndex;

int32_t gClientInfoIndex;
uint8_t gFlagRecv;
uint8_t gFlagRecvBreak;
uint8_t gRecvCmdBuf[1400];
uint16_t gRecvCmdSize;
int32_t gRecvOption;
uint8_t gRecvCmdNewClient;
uint32_t gRecvHandedTick;
uint8_t gRecvHanded;
uint32_t gSendTakenTick[DH];
uint8_t gSendTaken[DH];
uint32_t gDeviceInfoGen[DH];

int32_t gCmdIndex;
int32_t gRespIndex;

st_LastCmdIndexTable gLastCmdIndexTable;
st_LastRespIndexTable gLastRespIndexTable;
/* No longer used: only their names are kept. */
st_LastCmdIndexList *gLastCmdInexListHead;
st_LastRespIndexList *gLastRespInexListHead;

/* Both kept for the life of the process once set. */
uint32_t gUCID[2];
uint32_t gUCID_Lan[2];
