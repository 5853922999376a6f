/* Start-up and shutdown of the library: Initialize takes the configuration,
   opens the sockets, parses the init string and the own DID, starts the
   engine thread and greets the servers; DeInitialize stops the engine and
   releases every handle, socket and list. The two never run at the same
   time; neither holds the lock except where it touches state the engine or
   the API functions share. */
#include "api_internal.h"
#include "qlx_version.h"

#include <stdlib.h>
#include <string.h>

enum { RANDOM_PORT_BASE = 10000, RANDOM_PORT_SPAN = 20000, RANDOM_PORT_TRIES = 1000 };
enum {
    ENGINE_START_POLLS = 50,
    ENGINE_START_POLL_MS = 20,
    STOP_POLL_MS = 100,
    RECV_BREAK_MS = 100,
    SHUTDOWN_PAUSE_MS = 100
};
enum { INIT_STRING_BUF = 256 };

/* What this call has opened, so that a failure closes exactly that. */
struct InitProgress {
    int mainOpen;
    int lanOpen;
    int threadStarted;
};

static int32_t SocketError(int32_t created)
{
    return created == QLX_SOCK_CREATE_FAIL ? QLX_ERR_SOCKET_CREATE : QLX_ERR_SOCKET_BIND;
}

/* Before the engine starts, so without the lock (not analysed: the analysis
   does not know that no other thread runs yet). */
QLX_NO_LOCK_ANALYSIS static void StoreConfiguration(const char *initString, uint32_t port, const char *did,
                                                    const char *key)
{
    static const uint8_t version[4] = {QLX_VERSION_MAJOR, QLX_VERSION_MINOR, QLX_VERSION_PATCH, QLX_VERSION_TWEAK};

    memcpy(gMyVersion, version, sizeof gMyVersion);
    gTime_UTC = 0;
    gCmdIndex = 0;
    gRespIndex = 0;
    /* No call of an earlier run is about to take a held-back datagram. */
    gRecvHanded = 0;
    memset(gSendTaken, 0, sizeof gSendTaken);
    memset(_QLX_gInitString, 0, INIT_STRING_BUF);
    memcpy(_QLX_gInitString, initString, strlen(initString));
    _QLX_gMyLocalPort = (uint16_t)port;
    /* A longer DID is cut to the buffer; it may fill it without a zero. */
    memset(_QLX_gDIDString, 0, QLX_DID_TEXT_MAX);
    if (did != NULL) memcpy(_QLX_gDIDString, did, strnlen(did, QLX_DID_TEXT_MAX));
    memcpy(_QLX_gAES128Key, key, sizeof _QLX_gAES128Key);
}

/* The wall-clock second alone would give two clients started within the
   same second the same port, and with it the same local-network client
   identifier and time stamp: a device would take the second one's first
   command for a repeat of the first one's. */
uint32_t QLX_RandomPortSeed(void)
{
    return (uint32_t)_QLX_Time() ^ QLX_SeedEntropy();
}

/* A port of 0 asks for a random one; the generator is seeded only then.
   The re-creation's walk around the port starts anew at the port drawn here:
   a step count left by an earlier run would carry on part-way through its
   cycle and centre the walk on a port beside this one. */
static void OpenMainSocket(uint16_t port)
{
    if (port != 0) {
        gUseRandomPort = 0;
        _QLX_gSkt = _QLX_Socket_Create(port, 1, 0);
        return;
    }
    gUseRandomPort = 1;
    gFalgSocketResetCounter = 0;
    _QLX_srand(QLX_RandomPortSeed());
    for (int i = 0; i < RANDOM_PORT_TRIES; i++) {
        _QLX_gMyLocalPort = (uint16_t)(rand() % RANDOM_PORT_SPAN + RANDOM_PORT_BASE);
        _QLX_gSkt = _QLX_Socket_Create(_QLX_gMyLocalPort, 1, 0);
        if (_QLX_gSkt >= 0) return;
    }
}

static int32_t OpenSockets(InitProgress *progress)
{
    OpenMainSocket(_QLX_gMyLocalPort);
    if (_QLX_gSkt < 0) return SocketError(_QLX_gSkt);
    progress->mainOpen = 1;
    if (!QLX_IsDevice()) return QLX_OK;
    _QLX_gSkt_LanSearch = _QLX_Socket_Create(QLX_LANSEARCH_PORT, 1, 1);
    if (_QLX_gSkt_LanSearch < 0) return SocketError(_QLX_gSkt_LanSearch);
    progress->lanOpen = 1;
    return QLX_OK;
}

/* A new start knows no server of the last run: each list goes together with
   its count and with what was learnt about its entries. A count left behind
   names entries that are gone, so NetworkDetect would greet 0.0.0.0 port 0
   as relays and the state machines would probe and report empty entries; a
   refusal left behind would keep a new DID from ever asking for a list.
   Clients too, since NetworkDetect greets the relays in either mode. The
   engine is not running yet, so the lock is not needed (nor analysed). */
QLX_NO_LOCK_ANALYSIS static void ClearServerLists(void)
{
    memset(gpGPSList, 0, sizeof gpGPSList);
    gGPSList_Number = 0;
    gGPSListResult = 0;
    memset(gpGPSListR, 0, sizeof gpGPSListR);
    gGPSListR_Number = 0;
    memset(gpAPSList, 0, sizeof gpAPSList);
    gAPSList_Number = 0;
    memset(gFlagConfirmed_APSAlive, 0, sizeof gFlagConfirmed_APSAlive);
    gAPS_AliveAckCounter = 0;
    memset(gFlagConfirmed_APSUpdate, 0, sizeof gFlagConfirmed_APSUpdate);
    gAPSSelectFailureCounter = 0;
    /* A request of the last run is answered to nobody here. */
    QLX_Lock();
    QLX_ForgetAsked();
    QLX_Unlock();
}

/* The DID buffer may be full without a terminator, so it is parsed from a
   terminated copy and never read past its 40 bytes. Before the engine
   starts, so without the lock (not analysed). */
QLX_NO_LOCK_ANALYSIS static int32_t ParseConfiguration(void)
{
    char didText[QLX_DID_TEXT_MAX + 1];
    int32_t rc = __QLX_API_PharseInitString(_QLX_gInitString, _QLX_gIP_CS);

    if (rc == -1) return QLX_ERR_INVALID_INIT_STRING;
    if (rc == -3) return QLX_ERR_SERVER_UNRESOLVED;
    ClearServerLists();
    if (!QLX_IsDevice()) return QLX_OK;
    memcpy(didText, _QLX_gDIDString, QLX_DID_TEXT_MAX);
    didText[QLX_DID_TEXT_MAX] = 0;
    if (__QLX_API_PharseDID(didText, &gzwqDID) != 0) return QLX_ERR_INVALID_DID;
    gGPSList_MaxNo = QLX_GPSLIST_MAX;
    return QLX_OK;
}

/* The pointers never change, so the table is complete before the engine can
   receive anything. */
static void FillKeyTable(void)
{
    _QLX_gAES128KeyArray[0] = _QLX_gAES128Key;
    for (int i = 0; i < DH; i++) _QLX_gAES128KeyArray[1 + i] = gDeviceInfo[i].Key;
    _QLX_gKeyArraySize = DH + 1;
}

/* Waits for the engine to report running. When it has not, the start is
   withdrawn (1 -> 0) so that a thread that runs late sees it is not wanted
   and ends at once; if the withdrawal loses the race, the thread did start
   and counts as started. The state machines are set before the thread
   exists, so without the lock (not analysed). */
QLX_NO_LOCK_ANALYSIS static int32_t StartEngine(InitProgress *progress)
{
    uint8_t expected = ENGINE_STARTING;

    gState_GPSUpdate = GPS_IDLE;
    gState_APSSelect = SEL_IDLE;
    gState_ThreadEngine.store(ENGINE_STARTING);
    progress->threadStarted = QLX_ThreadStart(Thread_Engine) == 0;
    for (int i = 0; i < ENGINE_START_POLLS; i++) {
        if (gState_ThreadEngine.load() != ENGINE_STARTING) return QLX_OK;
        _QLX_mSecSleep(ENGINE_START_POLL_MS);
    }
    if (!gState_ThreadEngine.compare_exchange_strong(expected, ENGINE_STOPPED)) return QLX_OK;
    /* The withdrawn thread ends as soon as it runs; joining it leaves no
       thread behind. */
    if (progress->threadStarted) QLX_ThreadJoin();
    return QLX_ERR_ENGINE_START;
}

/* The engine already receives here: the contact time is reset before the
   Hellos are made, in the same hold of the lock, so that a fast Hello_Ack is
   never handled before the reset; they leave once the lock is free. */
static void GreetServers(void)
{
    QLX_Outbox box;
    QLX_Lock();
    gTime_Initialized = _QLX_GetTimeCount();
    gTime_LastAckFromServer = QLX_NO_SERVER_HEARD;
    QLX_OutboxOpen(&box);
    for (int i = 0; i < 3; i++) {
        _QLX_Proto_Send_Hello(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &_QLX_gIP_CS[i], QLX_SERVER_PORT);
        QLX_AskedOpen(&gAsked_Hello[i], &_QLX_gIP_CS[i], QLX_SERVER_PORT);
    }
    QLX_OutboxClose();
    QLX_Unlock();
    QLX_OutboxSend(&box);
}

static void UndoInitialize(const InitProgress *progress)
{
    FreeAll();
    if (progress->mainOpen) _QLX_Socket_Close(_QLX_gSkt);
    _QLX_gSkt = -1;
    if (progress->lanOpen) _QLX_Socket_Close(_QLX_gSkt_LanSearch);
    _QLX_gSkt_LanSearch = -1;
}

int32_t QLX_ZEPA_Initialize(const char *initString, uint32_t port, const char *did, const char *key)
{
    InitProgress progress = {0, 0, 0};
    int32_t rc = QLX_OK;

    _QLX_Socket_Init();
    if (_QLX_gbFlag_Initialized.load() == 1) return QLX_ERR_ALREADY_INITIALIZED;
    if (initString == NULL || strlen(initString) > QLX_INITSTRING_MAX) return QLX_ERR_INVALID_INIT_STRING;
    if (key == NULL || strlen(key) != QLX_KEY_LEN) return QLX_ERR_INVALID_KEY;
    StoreConfiguration(initString, port, did, key);
    rc = OpenSockets(&progress);
    if (rc != QLX_OK) goto fail;
    rc = ParseConfiguration();
    if (rc != QLX_OK) goto fail;
    FillKeyTable();
    QLX_ConnectEngine();
    rc = StartEngine(&progress);
    if (rc != QLX_OK) goto fail;
    GreetServers();
    _QLX_gbFlag_Initialized.store(1);
    return QLX_OK;
fail:
    UndoInitialize(&progress);
    return rc;
}

/* --- shutdown --- */

/* The engine ends its current pass (at most about a second of waiting for a
   datagram) and reports ENGINE_ENDED; the state is read afresh at every
   test. */
static void StopEngine(void)
{
    for (;;) {
        uint8_t state = gState_ThreadEngine.load();
        if (state > ENGINE_STOP_REQUESTED) break;
        if (state == ENGINE_RUNNING) {
            gState_ThreadEngine.store(ENGINE_STOP_REQUESTED);
            continue;
        }
        _QLX_mSecSleep(STOP_POLL_MS);
    }
    QLX_ThreadJoin();
    gState_ThreadEngine.store(ENGINE_STOPPED);
    /* What calls handed to the engine to send later, and the datagrams it
       held back, go with it. */
    QLX_Lock();
    QLX_DropHandedOver();
    QLX_ClearHeld();
    QLX_Unlock();
}

static void BreakWaitingRecv(void)
{
    int waiting = 0;

    QLX_Lock();
    if (gFlagRecv != 0) {
        gFlagRecvBreak = 1;
        QLX_SignalWaiters(); /* the Recv sleeps until someone wakes it */
        waiting = 1;
    }
    QLX_Unlock();
    if (waiting) _QLX_mSecSleep(RECV_BREAK_MS);
}

/* Device handles first, then client handles; a handle not in use is
   refused by the close and skipped. */
static void CloseAllHandles(void)
{
    for (int i = 0; i < DH; i++) QLX_CloseHandleUnchecked(QLX_DEVICE_HANDLE_BASE + i);
    for (int i = 0; i < CH; i++) QLX_CloseHandleUnchecked(i);
}

static void CloseSockets(void)
{
    QLX_Lock();
    if (_QLX_gSkt >= 0) _QLX_Socket_Close(_QLX_gSkt);
    _QLX_gSkt = -1;
    if (_QLX_gSkt_LanSearch >= 0) _QLX_Socket_Close(_QLX_gSkt_LanSearch);
    _QLX_gSkt_LanSearch = -1;
    QLX_Unlock();
}

int32_t QLX_ZEPA_DeInitialize(void)
{
    if (_QLX_gbFlag_Initialized.load() == 0) return QLX_ERR_NOT_INITIALIZED;
    _QLX_gbFlag_Initialized.store(0);
    BreakWaitingRecv();
    StopEngine();
    CloseAllHandles();
    CloseSockets();
    FreeAll();
    _QLX_mSecSleep(SHUTDOWN_PAUSE_MS);
    return QLX_OK;
}
