/* The process-wide context of the library frame: one instance of every
   frame global, each starting empty when the library is loaded. Nothing here
   runs code at load time; all initial values are constant. */
#include "frame/frame_internal.h"

extern "C" {

/* Start/stop handshake bytes, read and written outside the lock. */
std::atomic<uint8_t> _QLX_gbFlag_Initialized{0};
std::atomic<uint8_t> gState_ThreadEngine{0};
std::atomic<uint8_t> gFlagOnNetworkDetect{0};

/* Rewritten by every QLX_ZEPA_GetAPIVersion; the pointer handed out stays
   valid for the life of the process. */
char _QLX_gAPI_Description[200];
uint8_t gMyVersion[4];

/* What Initialize was given, and what it made of it. */
char _QLX_gInitString[256];
st_IPa _QLX_gIP_CS[3];
char _QLX_gDIDString[40];
st_DID gzwqDID;

/* -1: no socket open. */
int32_t _QLX_gSkt = -1;
int32_t _QLX_gSkt_LanSearch = -1;
uint16_t _QLX_gMyLocalPort;
uint8_t gUseRandomPort;

uint8_t _QLX_gAES128Key[16];
uint8_t *_QLX_gAES128KeyArray[DH + 1];
uint32_t _QLX_gKeyArraySize;

uint32_t gTime_Initialized;
uint32_t gTime_LastAckFromServer;
uint32_t gTime_UTC;

/* Learnt from the servers' and peers' answers; the local address is never
   cleared once known. */
st_IPa _QLX_gMyWanIP;
uint16_t _QLX_gMyWanPort;
st_IPa _QLX_gMyLocalIP;

} /* extern "C" */
