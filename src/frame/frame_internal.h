/* Library frame: the process-wide context, the init string, the DID and the
   version. */
#ifndef QLX_FRAME_INTERNAL_H
#define QLX_FRAME_INTERNAL_H

#include "QLX_API_ZEPA64.h"
#include "../platform/platform_internal.h"

#include <stdint.h>
#include <atomic>

/* A parsed device identifier. Prefix and Suffix hold up to 8 characters,
   zero-filled; 8 characters fill the field without a terminator. */
struct st_DID {
    char Prefix[8];
    char Suffix[8];
    uint32_t SerialNo;
    uint8_t reserved[4];
};
static_assert(sizeof(st_DID) == 24, "st_DID layout");

/* A server known to the library. ServerID 0xFFFFFFFF: no server, or a relay
   marked dead. Port in host order. */
struct st_ServerEntry {
    st_IPa Addr;
    uint32_t ServerID;
    uint16_t Port;
};

enum : uint32_t { QLX_NO_SERVER_ID = 0xFFFFFFFFu };
enum : uint16_t { QLX_SERVER_PORT = 32700, QLX_LANSEARCH_PORT = 32708 };
enum { QLX_INITSTRING_MAX = 250, QLX_KEY_LEN = 16 };
/* The own DID as Initialize keeps it (_QLX_gDIDString), and the buffer in
   which a DID text is normalised before it is parsed. */
enum { QLX_DID_TEXT_MAX = 40, QLX_DID_FORMAT_MAX = 64 };

extern "C" {

/* --- context (all guarded by the global lock unless said otherwise) --- */

/* Handshake bytes, read and written without the lock, so atomic. */
extern std::atomic<uint8_t> _QLX_gbFlag_Initialized;
/* The engine thread's start/stop handshake: Initialize sets STARTING, the
   thread claims RUNNING (or Initialize withdraws to STOPPED), DeInitialize
   asks with STOP_REQUESTED and the thread reports ENDED as it leaves. */
extern std::atomic<uint8_t> gState_ThreadEngine;
enum : uint8_t {
    ENGINE_STOPPED = 0,
    ENGINE_STARTING = 1,
    ENGINE_RUNNING = 2,
    ENGINE_STOP_REQUESTED = 3,
    ENGINE_ENDED = 4
};
/* One network detection at a time: IDLE, WAITING for a server's answer
   (the Hello_Ack handler moves it to ANSWERED), COPYING the result out. */
extern std::atomic<uint8_t> gFlagOnNetworkDetect;
enum : uint8_t { DETECT_IDLE = 0, DETECT_WAITING = 1, DETECT_ANSWERED = 2, DETECT_COPYING = 3 };

extern char _QLX_gAPI_Description[200];
extern uint8_t gMyVersion[4];
extern char _QLX_gInitString[256];
extern st_IPa _QLX_gIP_CS[3];
extern char _QLX_gDIDString[QLX_DID_TEXT_MAX];
extern st_DID gzwqDID;
extern int32_t _QLX_gSkt;
extern int32_t _QLX_gSkt_LanSearch;
extern uint16_t _QLX_gMyLocalPort;
extern uint8_t gUseRandomPort;
extern uint8_t _QLX_gAES128Key[16];
extern uint8_t *_QLX_gAES128KeyArray[DH + 1];
extern uint32_t _QLX_gKeyArraySize;
extern uint32_t gTime_Initialized;
/* Engine second of the last packet from a server; QLX_NO_SERVER_HEARD
   before any since Initialize. */
extern uint32_t gTime_LastAckFromServer QLX_GUARDED_BY_LOCK;
enum : uint32_t { QLX_NO_SERVER_HEARD = 0xFFFFFFFFu };
extern uint32_t gTime_UTC QLX_GUARDED_BY_LOCK;
extern st_IPa _QLX_gMyWanIP QLX_GUARDED_BY_LOCK;
extern uint16_t _QLX_gMyWanPort QLX_GUARDED_BY_LOCK;
extern st_IPa _QLX_gMyLocalIP QLX_GUARDED_BY_LOCK;

/* Init-string key material; whatever makes init strings uses the same. */
extern const uint8_t g__QLX_InitString_Table[54];
extern const uint8_t InitString_StartByte;

/* --- init string and DID --- */
int32_t _QLX_InitString_Decode(const char *text, uint8_t *out, int32_t size);
/* The inverse of the decoding: plain text to capital letters. out needs
   2 * strlen(plain) + 1 bytes. Used by the qlx-initstring tool. */
void QLX_InitStringEncode(const char *plain, char *out);
int32_t __QLX_API_PharseInitString(const char *initString, st_IPa out[3]);
void __QLX_API__DIDFormat(const char *did, char out[QLX_DID_FORMAT_MAX]);
int32_t __QLX_API__CheckValidDID(const char *normalised);
int32_t __QLX_API_PharseDID(const char *did, st_DID *out);

} /* extern "C" */

/* Device mode: Initialize was given a DID. */
static inline bool QLX_IsDevice(void)
{
    return _QLX_gDIDString[0] != 0;
}

/* Host-name resolution used by the init-string parser. Tests and the fuzzer
   replace it to keep name lookups off the network. */
typedef int32_t (*QLX_ResolveFn)(const char *name, st_IPa *out);
extern QLX_ResolveFn QLX_gResolve;

#endif
