/* Compiled as C99: the public header must be plain C. Reports the layout of
   st_NetInfo as a C compiler sees it, and takes the address of every exported
   function so that each declaration is a complete C prototype. */
#include "QLX_API_ZEPA64.h"

#include <stddef.h>

size_t qlx_c_netinfo_size(void)
{
    return sizeof(st_NetInfo);
}

/* Offsets of MyWanIP, MyWanIP6, MyLanIP, MyLanIP6, MyLanPort, MyWanPort,
   bDetected, in that order. */
void qlx_c_netinfo_offsets(size_t out[7])
{
    out[0] = offsetof(st_NetInfo, MyWanIP);
    out[1] = offsetof(st_NetInfo, MyWanIP6);
    out[2] = offsetof(st_NetInfo, MyLanIP);
    out[3] = offsetof(st_NetInfo, MyLanIP6);
    out[4] = offsetof(st_NetInfo, MyLanPort);
    out[5] = offsetof(st_NetInfo, MyWanPort);
    out[6] = offsetof(st_NetInfo, bDetected);
}

int qlx_c_exported_count(void)
{
    char *(*version)(uint32_t *) = QLX_ZEPA_GetAPIVersion;
    int32_t (*init)(const char *, uint32_t, const char *, const char *) = QLX_ZEPA_Initialize;
    int32_t (*deinit)(void) = QLX_ZEPA_DeInitialize;
    int32_t (*status)(int32_t *, int32_t *, int32_t *) = QLX_ZEPA_StatusCheck;
    int32_t (*detect)(st_NetInfo *, uint32_t) = QLX_ZEPA_NetworkDetect;
    int (*tick)(void) = RunQLX_SM;
    int32_t (*sendTo)(const char *, const void *, uint16_t, uint32_t) = QLX_ZEPA_SendTo;
    int32_t (*sendToByServer)(const char *, const void *, uint16_t, uint32_t, const char *,
                              const char *) = QLX_ZEPA_SendToByServer;
    int32_t (*sendToBreak)(const char *) = QLX_ZEPA_SendTo_Break;
    int32_t (*recvFrom)(int32_t, void *, uint16_t *, uint32_t) = QLX_ZEPA_RecvFrom;
    int32_t (*recvFromBreak)(int32_t) = QLX_ZEPA_RecvFrom_Break;
    int32_t (*recv)(void *, uint16_t *, uint32_t, uint32_t) = QLX_ZEPA_Recv;
    int32_t (*recvBreak)(void) = QLX_ZEPA_Recv_Break;
    int32_t (*sendBack)(int32_t, const void *, uint16_t, uint32_t) = QLX_ZEPA_SendBack;
    int32_t (*sendBackBreak)(int32_t) = QLX_ZEPA_SendBack_Break;
    int32_t (*closeHandle)(int32_t) = QLX_ZEPA_CloseHandle;
    int present = 0;

    present += version != NULL;
    present += init != NULL;
    present += deinit != NULL;
    present += status != NULL;
    present += detect != NULL;
    present += tick != NULL;
    present += sendTo != NULL;
    present += sendToByServer != NULL;
    present += sendToBreak != NULL;
    present += recvFrom != NULL;
    present += recvFromBreak != NULL;
    present += recv != NULL;
    present += recvBreak != NULL;
    present += sendBack != NULL;
    present += sendBackBreak != NULL;
    present += closeHandle != NULL;
    return present;
}

/* Result codes and handle base as C sees them. */
int qlx_c_code(int which)
{
    switch (which) {
    case 0: return QLX_OK;
    case 1: return QLX_ERR_NOT_INITIALIZED;
    case 2: return QLX_ERR_NO_RESPONSE_DATA;
    case 3: return QLX_DEVICE_HANDLE_BASE;
    case 4: return DH;
    case 5: return CH;
    case 6: return QLX_DH;
    case 7: return QLX_CH;
    default: return 1;
    }
}
