/*
 * QLX_API_ZEPA64: short messages (commands of up to 1280 bytes and their
 * responses) between applications over UDP, on the local network or through
 * relay servers.
 *
 * This header is the library's whole public interface. It compiles as C99 and
 * as C++. Every function returns a signed 32-bit result: 0 (or a handle) on
 * success, a negative QLX_ERR_* code on failure.
 */
#ifndef QLX_API_ZEPA64_H
#define QLX_API_ZEPA64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Table sizes of this build: device handles (client side) and client handles
   (device side). */
#if defined(_WIN32) || defined(__APPLE__)
#define DH 16
#define CH 16
#else
#define DH 256
#define CH 256
#endif

/* A device handle is this offset plus the index of its entry; anything below
   is a client handle. */
#define QLX_DEVICE_HANDLE_BASE 100000000

/* Result codes. The numbers never move. */
#define QLX_OK                          0
/* lifecycle */
#define QLX_ERR_ALREADY_INITIALIZED    (-1)
#define QLX_ERR_NOT_INITIALIZED        (-2)
#define QLX_ERR_TIMEOUT                (-3)
#define QLX_ERR_SOCKET_CREATE          (-4)
#define QLX_ERR_SOCKET_BIND            (-5)
#define QLX_ERR_SERVER_UNRESOLVED      (-6)
#define QLX_ERR_ENGINE_START           (-7)
/* arguments */
#define QLX_ERR_BUFFER_TOO_SMALL       (-9)
#define QLX_ERR_INVALID_INIT_STRING   (-10)
#define QLX_ERR_INVALID_KEY           (-11)
#define QLX_ERR_INVALID_DATA          (-12)
#define QLX_ERR_INVALID_DID           (-13)
#define QLX_ERR_INVALID_HANDLE        (-15)
#define QLX_ERR_DEVICE_TABLE          (-16)
#define QLX_ERR_CLIENT_TABLE          (-17)
/* busy */
#define QLX_ERR_DETECT_BUSY           (-18)
#define QLX_ERR_SENDTO_BUSY           (-19)
#define QLX_ERR_RECV_BUSY             (-20)
#define QLX_ERR_RECVFROM_BUSY         (-21)
#define QLX_ERR_SENDBACK_BUSY         (-22)
/* delivery outcome */
#define QLX_ERR_DEVICE_NOT_RECEIVING  (-23)
#define QLX_ERR_CLIENT_NOT_RECEIVING  (-24)
#define QLX_ERR_NO_SERVER_REPLY       (-25)
#define QLX_ERR_NO_RELAY_REPLY        (-26)
#define QLX_ERR_DEVICE_NO_ACK         (-27)
#define QLX_ERR_CLIENT_NO_ACK         (-28)
#define QLX_ERR_DEVICE_OFFLINE        (-29)
#define QLX_ERR_CLIENT_UNREACHABLE    (-30)
#define QLX_ERR_USER_BREAK            (-31)
/* nothing to break */
#define QLX_ERR_NO_SENDTO_PENDING     (-32)
#define QLX_ERR_NO_RECV_PENDING       (-33)
#define QLX_ERR_NO_RECVFROM_PENDING   (-34)
#define QLX_ERR_NO_SENDBACK_PENDING   (-35)
#define QLX_ERR_REMOTE_CLOSED         (-36)
#define QLX_ERR_INVALID_PARAMETER     (-37)
#define QLX_ERR_NO_RESPONSE_DATA      (-99)

/* Filled by QLX_ZEPA_NetworkDetect. The layout is fixed (120 bytes). */
typedef struct st_NetInfo {
    char     MyWanIP[16];   /* dotted IPv4 text */
    char     MyWanIP6[40];  /* IPv6 text form, e.g. "::ffff:1.2.3.4" */
    char     MyLanIP[16];
    char     MyLanIP6[40];
    uint16_t MyLanPort;     /* host order */
    uint16_t MyWanPort;     /* host order */
    uint8_t  bDetected;     /* 1 when a server answered during the call */
    uint8_t  reserved[3];
} st_NetInfo;

/* Version text (valid for the life of the process); *version, if given,
   receives 0x00060400. Needs no initialisation. */
char *QLX_ZEPA_GetAPIVersion(uint32_t *version);

/* Starts the library. initString: encoded names of the three servers.
   port: local UDP port (low 16 bits), 0 for a random one in 10000..29999.
   did: the device's own DID ("ABC-123456-DEF"), or NULL/"" for a client only.
   key: exactly 16 characters, the AES-128 key of the network. */
int32_t QLX_ZEPA_Initialize(const char *initString, uint32_t port,
                            const char *did, const char *key);
/* Stops the engine, closes every handle and both sockets. */
int32_t QLX_ZEPA_DeInitialize(void);

/* Seconds since a server was last heard (-1: none yet), device handles and
   client handles in use. Each pointer may be NULL. */
int32_t QLX_ZEPA_StatusCheck(int32_t *lastContact, int32_t *deviceCount,
                             int32_t *clientCount);
/* Greets the servers and reports the public and local address; timeoutMs 0
   means 5000. Returns 0 whether or not a server answered (see bDetected). */
int32_t QLX_ZEPA_NetworkDetect(st_NetInfo *info, uint32_t timeoutMs);

/* One scheduler tick; the engine thread runs it itself, a host may too. */
int RunQLX_SM(void);

/* Client side. option bit 0: do not search the local network; bit 1: do not
   use relays (3 is refused). Returns a device handle on success. */
int32_t QLX_ZEPA_SendTo(const char *did, const void *data, uint16_t size,
                        uint32_t option);
int32_t QLX_ZEPA_SendToByServer(const char *did, const void *data,
                                uint16_t size, uint32_t option,
                                const char *initString, const char *key);
int32_t QLX_ZEPA_SendTo_Break(const char *did);
/* Waits for the device's response on a device handle; timeoutMs 0 = no limit.
   *size: capacity on entry, length on success. */
int32_t QLX_ZEPA_RecvFrom(int32_t deviceHandle, void *buf, uint16_t *size,
                          uint32_t timeoutMs);
int32_t QLX_ZEPA_RecvFrom_Break(int32_t deviceHandle);

/* Device side. Waits for one command; returns a client handle. option 1 takes
   a first command only from a local-network client. timeoutMs 0 = no limit. */
int32_t QLX_ZEPA_Recv(void *buf, uint16_t *size, uint32_t timeoutMs,
                      uint32_t option);
int32_t QLX_ZEPA_Recv_Break(void);
/* Sends the response to a client handle and waits for its acknowledgement. */
int32_t QLX_ZEPA_SendBack(int32_t clientHandle, const void *data,
                          uint16_t size, uint32_t timeoutMs);
int32_t QLX_ZEPA_SendBack_Break(int32_t clientHandle);

/* Closes a client or device handle, ending any call running on it. */
int32_t QLX_ZEPA_CloseHandle(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* QLX_API_ZEPA64_H */
