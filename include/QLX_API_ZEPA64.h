/*
 * QLX_API_ZEPA64: short messages (commands of up to 1280 bytes and their
 * responses) between applications over UDP, on the local network or through
 * relay servers.
 *
 * This header is the library's whole public interface. It compiles as C99 and
 * as C++. Every function returns a signed 32-bit result: 0 (or a handle) on
 * success, a negative QLX_ERR_* code on failure. QLX_API_ZEPA64_codes.h,
 * installed beside this header, names every code (QLX_ResultName) and says
 * what it means (QLX_ResultText).
 *
 * A process is a client, a device (it gave Initialize its DID), or both. A
 * client sends a command to a device with QLX_ZEPA_SendTo and collects the
 * response with QLX_ZEPA_RecvFrom; the device takes the command with
 * QLX_ZEPA_Recv and answers with QLX_ZEPA_SendBack. The library never calls
 * back into the application; a sending call repeats its datagrams in 10 ms
 * cycles, and QLX_ZEPA_Recv sleeps until a command, a break or its limit.
 *
 * One exchange, from both sides (too_late() is the application's own time
 * limit, for example a few seconds from the first attempt; sleep_ms() its
 * own pause, nanosleep or Sleep):
 *
 *     device:
 *         QLX_ZEPA_Initialize(init, 0, "ABC-123456-DEF", key);
 *         for (;;) {
 *             uint8_t cmd[1280];
 *             uint16_t n = sizeof cmd;
 *             int32_t client = QLX_ZEPA_Recv(cmd, &n, 1000, 0);
 *             if (client < 0) continue;              // -3: nothing in 1 s
 *             unsigned pause = 10;                   // ms, see "Retries"
 *             for (;;) {
 *                 int32_t rc = QLX_ZEPA_SendBack(client, answer, answerLen, 3000);
 *                 if (rc != QLX_ERR_CLIENT_NOT_RECEIVING || too_late()) break;
 *                 sleep_ms(pause - rand() % (pause / 4 + 1));
 *                 pause = pause >= 50 ? 100 : pause * 2;
 *             }
 *             QLX_ZEPA_CloseHandle(client);          // exchange over
 *         }
 *
 *     client:
 *         QLX_ZEPA_Initialize(init, 0, NULL, key);
 *         int32_t device;
 *         unsigned pause = 10;
 *         for (;;) {
 *             device = QLX_ZEPA_SendTo("ABC-123456-DEF", cmd, len, 0);
 *             if ((device != QLX_ERR_DEVICE_NOT_RECEIVING &&
 *                  device != QLX_ERR_DEVICE_NO_ACK &&
 *                  device != QLX_ERR_NO_SERVER_REPLY) || too_late())
 *                 break;
 *             sleep_ms(pause - rand() % (pause / 4 + 1));
 *             pause = pause >= 50 ? 100 : pause * 2;
 *         }
 *         if (device >= 0) {
 *             uint8_t resp[1280];
 *             uint16_t n = sizeof resp;
 *             if (QLX_ZEPA_RecvFrom(device, resp, &n, 5000) == QLX_OK)
 *                 use(resp, n);
 *             QLX_ZEPA_CloseHandle(device);
 *         }
 *         QLX_ZEPA_DeInitialize();
 *
 * Three rules that every application must handle:
 *   - A command that arrives while the device is not waiting in Recv is
 *     refused: SendTo returns QLX_ERR_DEVICE_NOT_RECEIVING (-23). The client
 *     sends again, after a pause, within its own time limit.
 *   - A response that arrives before the client's RecvFrom waits is refused:
 *     SendBack returns QLX_ERR_CLIENT_NOT_RECEIVING (-24). On the local
 *     network this is the usual case, since the response is fast: the device
 *     sends again, after a pause, within its own time limit.
 *   - A command with the same bytes as the client's previous one, within 60
 *     seconds, is acknowledged but not delivered again (the same holds for
 *     responses). Commands that may legitimately repeat must carry something
 *     that changes, such as a sequence number.
 *
 * Retries. A refusal (-23, -24) comes back within a cycle or two, so a loop
 * that sends again at once makes hundreds of attempts a second, each of
 * which the other side must refuse: a device busy for a moment spends its
 * time refusing. Pause between attempts: one cycle (10 ms) before each of
 * the first twenty retries, then doubled for each further one up to 100 ms,
 * each less a random part of up to a quarter, so that senders refused at
 * the same moment do not come back in step. A peer busy for a moment (up to
 * about 200 ms) is then reached within a cycle of its return, one busy
 * longer at most about 100 ms after it is ready, and one that never gets
 * ready sees at most about 47 attempts in two seconds and 13 a second after
 * that. The same pauses serve -25 and -27,
 * whose attempts last seconds anyway. qlx-send and qlx-device do this.
 *
 * The DID names a device: letters, digits, letters, as in "ABC-123456-DEF".
 * It is read loosely: letters in either case, dashes anywhere or none (a
 * letter run and a digit run are apart whatever dashes stand between
 * them), up to the first character that is no letter, digit or dash (what
 * follows is ignored), at most 64 characters (a device's own DID given to
 * Initialize: 40). It is refused (-13) unless it then reads as one or more
 * letters, one or more digits, one or more letters: "123-ABC", "ABC-123",
 * "ABC" and "ABC-1-DEF-2" are refused. Of each run of letters the first 8
 * count; the digits count as a number (leading zeros do not matter, and
 * one above 4294967295 counts as 4294967295). So "abc1def", "ABC-1-DEF"
 * and "ABC--000001-DEF" name one device. The tools and qlx-server print a
 * DID in one form, the one they read back as the same device: capitals,
 * and the number with at least six digits, "ABC-000001-DEF".
 */
#ifndef QLX_API_ZEPA64_H
#define QLX_API_ZEPA64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Table sizes of this build: device handles (client side) and client handles
   (device side), QLX_DH and QLX_CH. The short names DH and CH are the same
   numbers and stay for programs written against them; an application whose
   own names would clash with them defines QLX_NO_SHORT_NAMES before it
   includes this header, and gets only the QLX_ names:
       #define QLX_NO_SHORT_NAMES
       #include "QLX_API_ZEPA64.h" */
#if defined(_WIN32) || defined(__APPLE__)
#define QLX_DH 16
#define QLX_CH 16
#else
#define QLX_DH 256
#define QLX_CH 256
#endif
#ifndef QLX_NO_SHORT_NAMES
#define DH QLX_DH
#define CH QLX_CH
#endif

/* A device handle is this offset plus the index of its entry; anything below
   is a client handle. */
#define QLX_DEVICE_HANDLE_BASE 100000000

/* Result codes. The numbers never move. */
#define QLX_OK                       0
/* lifecycle */
#define QLX_ERR_ALREADY_INITIALIZED  (-1)
#define QLX_ERR_NOT_INITIALIZED      (-2)
#define QLX_ERR_TIMEOUT              (-3)
#define QLX_ERR_SOCKET_CREATE        (-4)
#define QLX_ERR_SOCKET_BIND          (-5)
#define QLX_ERR_SERVER_UNRESOLVED    (-6)
#define QLX_ERR_ENGINE_START         (-7)
/* arguments */
#define QLX_ERR_BUFFER_TOO_SMALL     (-9)
#define QLX_ERR_INVALID_INIT_STRING  (-10)
#define QLX_ERR_INVALID_KEY          (-11)
#define QLX_ERR_INVALID_DATA         (-12)
#define QLX_ERR_INVALID_DID          (-13)
#define QLX_ERR_INVALID_HANDLE       (-15)
#define QLX_ERR_DEVICE_TABLE         (-16)
#define QLX_ERR_CLIENT_TABLE         (-17)
/* busy */
#define QLX_ERR_DETECT_BUSY          (-18)
#define QLX_ERR_SENDTO_BUSY          (-19)
#define QLX_ERR_RECV_BUSY            (-20)
#define QLX_ERR_RECVFROM_BUSY        (-21)
#define QLX_ERR_SENDBACK_BUSY        (-22)
/* delivery outcome */
#define QLX_ERR_DEVICE_NOT_RECEIVING (-23)
#define QLX_ERR_CLIENT_NOT_RECEIVING (-24)
#define QLX_ERR_NO_SERVER_REPLY      (-25)
#define QLX_ERR_NO_RELAY_REPLY       (-26)
#define QLX_ERR_DEVICE_NO_ACK        (-27)
#define QLX_ERR_CLIENT_NO_ACK        (-28)
#define QLX_ERR_DEVICE_OFFLINE       (-29)
#define QLX_ERR_CLIENT_UNREACHABLE   (-30)
#define QLX_ERR_USER_BREAK           (-31)
/* nothing to break */
#define QLX_ERR_NO_SENDTO_PENDING    (-32)
#define QLX_ERR_NO_RECV_PENDING      (-33)
#define QLX_ERR_NO_RECVFROM_PENDING  (-34)
#define QLX_ERR_NO_SENDBACK_PENDING  (-35)
#define QLX_ERR_REMOTE_CLOSED        (-36)
#define QLX_ERR_INVALID_PARAMETER    (-37)
#define QLX_ERR_NO_RESPONSE_DATA     (-99)

/* Filled by QLX_ZEPA_NetworkDetect. The layout is fixed (120 bytes). */
typedef struct st_NetInfo {
    char MyWanIP[16];  /* dotted IPv4 text */
    char MyWanIP6[40]; /* IPv6 text form, e.g. "::ffff:1.2.3.4" */
    char MyLanIP[16];
    char MyLanIP6[40];
    uint16_t MyLanPort; /* host order */
    uint16_t MyWanPort; /* host order */
    uint8_t bDetected;  /* 1 when a server answered during the call */
    uint8_t reserved[3];
} st_NetInfo;

/* The version text (four lines: version, build stamp, table sizes,
   description), valid for the life of the process; *version, if given,
   receives 0x00060400 (0.6.4.0, one number per byte). Needs no
   initialisation and takes no lock. */
char *QLX_ZEPA_GetAPIVersion(uint32_t *version);

/* Starts the library: opens its UDP socket (and, for a device, the
   local-network search socket on port 32708), starts the engine thread and
   greets the servers. A device then registers with its servers by itself.
   initString: encoded names of the three servers (see qlx-initstring).
   port: local UDP port (low 16 bits), 0 for a random one in 10000..29999.
   did: the device's own DID ("ABC-123456-DEF", see "The DID" above), or
   NULL/"" for a client only.
   key: exactly 16 characters, the AES-128 key of the network.
   Results: 0. -1 already initialised (DeInitialize first). -10 bad init
   string, -11 bad key, -13 bad DID: fix the argument. -6 no server name
   resolves. -4, -5 no socket or the port is taken: choose another port.
   -7 the engine thread did not start. A wrong key or unreachable servers
   are not reported here: no server will answer (see StatusCheck). */
int32_t QLX_ZEPA_Initialize(const char *initString, uint32_t port, const char *did, const char *key);
/* Stops the engine, closes every handle and both sockets; calls waiting on
   them end (a waiting Recv returns -31). Takes up to about a second.
   Results: 0, or -2 when not initialised. Initialize may follow again. */
int32_t QLX_ZEPA_DeInitialize(void);

/* Without any network traffic: *lastContact = seconds since a packet from a
   server (configured server or relay) was last received, -1 when none since
   Initialize; *deviceCount and *clientCount = device and client handles in
   use. Each pointer may be NULL. Results: 0, or -2.
   A device that stays at -1 for more than a few seconds has no server: a
   wrong key looks exactly like unreachable servers or blocked UDP. A
   registered device hears its relays at every keep-alive (about every 40 s),
   so a value well above that means the servers stopped answering. */
int32_t QLX_ZEPA_StatusCheck(int32_t *lastContact, int32_t *deviceCount, int32_t *clientCount);
/* Greets the servers (a device with two or more relays greets its relays)
   and waits up to timeoutMs (0 means 5000) for an answer. info then holds
   the address and port that the server saw (WAN: the NAT's public side, if
   any) and the local ones, with bDetected 1; when no server answered,
   bDetected is 0 and both addresses are "0.0.0.0". Results: 0 in both cases,
   -2 not initialised, -18 another detection is running, -37 info is NULL. */
int32_t QLX_ZEPA_NetworkDetect(st_NetInfo *info, uint32_t timeoutMs);

/* One scheduler tick; the engine thread runs it itself, a host may too.
   Returns the result of releasing the library's lock (0 on POSIX). */
int RunQLX_SM(void);

/* Client side: sends one command (1..1280 bytes) to the device did and
   returns once the device took it, with a device handle (100000000 or more)
   for RecvFrom. It searches the local network first, then goes through the
   device's relay servers; it blocks for up to about six seconds. option bit
   0 (1): do not search the local network; bit 1 (2): do not use relays (3 is
   refused). The handle stays open for later sends to the same DID (which
   reuse its path) until CloseHandle. SendToByServer does the same for a
   device of another network: its init string and key.
   Results, and what to do (a retry after a pause: see "Retries" above):
     -23 the device is not waiting in Recv (busy with another command):
         send again after a pause, within your own time limit.
     -27 the command went out but the device did not acknowledge it. A
         device behind a NAT whose mapping expired is reachable again at its
         next keep-alive: send again after a pause, within your time limit.
     -29 the device is offline: the servers know no relay for it (not
         registered), or its relays have not heard from it for a keep-alive
         period (it is off or cut off); trying later may help. Unlike -27,
         sending again at once does not.
     -25 no server answered and the device was not found on the local
         network (wrong key, servers unreachable, UDP blocked, or --lan-only
         and no such device here); a request or its answer may have been
         lost, and a new send asks again: send again after a pause, within
         your time limit. -26 the relays did not answer.
     -13 bad DID (see "The DID" above), or the servers refused it. -19 a send to this DID is
         already running. -16 no free device handle. -12 bad data or size.
     -37 bad option (or key NULL). -31 ended by SendTo_Break or CloseHandle.
     -10, -6 (SendToByServer) bad or unresolvable init string. -2. */
int32_t QLX_ZEPA_SendTo(const char *did, const void *data, uint16_t size, uint32_t option);
int32_t QLX_ZEPA_SendToByServer(const char *did, const void *data, uint16_t size, uint32_t option,
                                const char *initString, const char *key);
/* Ends a SendTo to did that is running in another thread (it returns -31).
   Results: 0, -13 bad DID, -32 no device handle holds did, -2. */
int32_t QLX_ZEPA_SendTo_Break(const char *did);
/* Waits for the device's response on a device handle; timeoutMs 0 = no limit.
   *size: capacity on entry, length on success. Call it right after SendTo:
   a response that arrives first is refused (the device sends it again).
   Meanwhile it polls the device, so a device that goes away is noticed.
   Results: 0 the response is in buf. -3 none within the time limit (the
   device may still be working; call again). -27 the device stopped
   answering the polls. -36 the device holds no exchange for this client (it
   closed its handle, or restarted): send the command again. -29 the relays
   cannot reach the device. -99 the wait ended without data although the
   device was reachable. -9 the response is longer than *size (buf holds its
   start). -31 ended by RecvFrom_Break or CloseHandle. -21 a RecvFrom on
   this handle is already running. -15 not an open device handle. -12, -2. */
int32_t QLX_ZEPA_RecvFrom(int32_t deviceHandle, void *buf, uint16_t *size, uint32_t timeoutMs);
/* Ends a RecvFrom running on the handle in another thread (it returns -31).
   Results: 0, -15 not an open device handle, -34 none running, -2. */
int32_t QLX_ZEPA_RecvFrom_Break(int32_t deviceHandle);

/* Device side. Waits for one command; returns a client handle (0..CH-1), one
   per client, for SendBack. *size: capacity on entry, length on success.
   option 1 takes a first command only from a local-network client.
   timeoutMs 0 = no limit. Commands are taken only while a Recv waits (one
   at a time): come back to Recv soon after each exchange, since meanwhile
   clients get -23.
   Results: a client handle. -3 no command within the time limit: call
   again. -13 this is no device (no DID at Initialize), or the servers
   refused the DID (then after a pause of 1 s, for good). -9 the command is
   longer than *size (buf holds its start; the command is lost). -17 every
   client handle is in use: close finished ones. -20 another Recv is
   waiting. -31 ended by Recv_Break or DeInitialize. -12, -37 bad argument,
   -2. */
int32_t QLX_ZEPA_Recv(void *buf, uint16_t *size, uint32_t timeoutMs, uint32_t option);
/* Ends the waiting Recv (it returns -31). Results: 0, -33 none waiting, -2. */
int32_t QLX_ZEPA_Recv_Break(void);
/* Sends the response (1..1280 bytes) to a client handle, the way the
   client's command came, and waits up to timeoutMs for its
   acknowledgement. Keep timeoutMs to a few seconds (through relays the
   response is repeated only when a second or more is left), and retry:
   Results, and what to do:
     0   the client took the response.
     -24 the client's RecvFrom is not waiting yet (on the local network the
         usual first answer): send again after a pause (see "Retries"
         above), within your own time limit.
     -28 the response went out but the client never acknowledged; it may
         still have it (its last acknowledgement may be lost).
     -36 the client closed its handle: the exchange is over.
     -30 a relay refused to forward the response; -26 no relay answered.
     -31 ended by SendBack_Break or CloseHandle. -22 a SendBack on this
         handle is already running. -15 not an open client handle.
     -12 bad data or size. -2.
   Close the client handle when the exchange is over. */
int32_t QLX_ZEPA_SendBack(int32_t clientHandle, const void *data, uint16_t size, uint32_t timeoutMs);
/* Ends a SendBack running on the handle in another thread (it returns -31).
   Results: 0, -15 not an open client handle, -35 none running, -2. */
int32_t QLX_ZEPA_SendBack_Break(int32_t clientHandle);

/* Closes a client handle (device side) or a device handle (client side),
   ending any call running on it (it returns -31). A device closes each
   client handle when its exchange is over, so that any number of clients
   can come and go; a late copy of that client's last command is still
   recognised. Results: 0, -15 not open, -16/-17 beyond the tables, -2. */
int32_t QLX_ZEPA_CloseHandle(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* QLX_API_ZEPA64_H */
