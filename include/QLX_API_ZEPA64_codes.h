/*
 * QLX_API_ZEPA64_codes.h: the name and a one-line meaning of every result
 * code of QLX_API_ZEPA64.h, for an application's messages and logs.
 *
 * Both functions are static inline: nothing of this header is part of the
 * shared library's exports, so it works with any build of the library of
 * the same interface. It compiles as C99 and as C++.
 *
 *     int32_t rc = QLX_ZEPA_SendTo(did, cmd, len, 0);
 *     if (rc < 0)
 *         fprintf(stderr, "send failed: %s (%d): %s\n",
 *                 QLX_ResultName(rc), (int)rc, QLX_ResultText(rc));
 */
#ifndef QLX_API_ZEPA64_CODES_H
#define QLX_API_ZEPA64_CODES_H

#include "QLX_API_ZEPA64.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The macro name of a result code ("QLX_ERR_TIMEOUT" for -3). A value of 0
   or more that is not QLX_OK is a handle: "a handle". A negative value that
   is no code of this interface: "an unknown code". The text is static. */
static inline const char *QLX_ResultName(int32_t rc)
{
    switch (rc) {
    case QLX_OK: return "QLX_OK";
    case QLX_ERR_ALREADY_INITIALIZED: return "QLX_ERR_ALREADY_INITIALIZED";
    case QLX_ERR_NOT_INITIALIZED: return "QLX_ERR_NOT_INITIALIZED";
    case QLX_ERR_TIMEOUT: return "QLX_ERR_TIMEOUT";
    case QLX_ERR_SOCKET_CREATE: return "QLX_ERR_SOCKET_CREATE";
    case QLX_ERR_SOCKET_BIND: return "QLX_ERR_SOCKET_BIND";
    case QLX_ERR_SERVER_UNRESOLVED: return "QLX_ERR_SERVER_UNRESOLVED";
    case QLX_ERR_ENGINE_START: return "QLX_ERR_ENGINE_START";
    case QLX_ERR_BUFFER_TOO_SMALL: return "QLX_ERR_BUFFER_TOO_SMALL";
    case QLX_ERR_INVALID_INIT_STRING: return "QLX_ERR_INVALID_INIT_STRING";
    case QLX_ERR_INVALID_KEY: return "QLX_ERR_INVALID_KEY";
    case QLX_ERR_INVALID_DATA: return "QLX_ERR_INVALID_DATA";
    case QLX_ERR_INVALID_DID: return "QLX_ERR_INVALID_DID";
    case QLX_ERR_INVALID_HANDLE: return "QLX_ERR_INVALID_HANDLE";
    case QLX_ERR_DEVICE_TABLE: return "QLX_ERR_DEVICE_TABLE";
    case QLX_ERR_CLIENT_TABLE: return "QLX_ERR_CLIENT_TABLE";
    case QLX_ERR_DETECT_BUSY: return "QLX_ERR_DETECT_BUSY";
    case QLX_ERR_SENDTO_BUSY: return "QLX_ERR_SENDTO_BUSY";
    case QLX_ERR_RECV_BUSY: return "QLX_ERR_RECV_BUSY";
    case QLX_ERR_RECVFROM_BUSY: return "QLX_ERR_RECVFROM_BUSY";
    case QLX_ERR_SENDBACK_BUSY: return "QLX_ERR_SENDBACK_BUSY";
    case QLX_ERR_DEVICE_NOT_RECEIVING: return "QLX_ERR_DEVICE_NOT_RECEIVING";
    case QLX_ERR_CLIENT_NOT_RECEIVING: return "QLX_ERR_CLIENT_NOT_RECEIVING";
    case QLX_ERR_NO_SERVER_REPLY: return "QLX_ERR_NO_SERVER_REPLY";
    case QLX_ERR_NO_RELAY_REPLY: return "QLX_ERR_NO_RELAY_REPLY";
    case QLX_ERR_DEVICE_NO_ACK: return "QLX_ERR_DEVICE_NO_ACK";
    case QLX_ERR_CLIENT_NO_ACK: return "QLX_ERR_CLIENT_NO_ACK";
    case QLX_ERR_DEVICE_OFFLINE: return "QLX_ERR_DEVICE_OFFLINE";
    case QLX_ERR_CLIENT_UNREACHABLE: return "QLX_ERR_CLIENT_UNREACHABLE";
    case QLX_ERR_USER_BREAK: return "QLX_ERR_USER_BREAK";
    case QLX_ERR_NO_SENDTO_PENDING: return "QLX_ERR_NO_SENDTO_PENDING";
    case QLX_ERR_NO_RECV_PENDING: return "QLX_ERR_NO_RECV_PENDING";
    case QLX_ERR_NO_RECVFROM_PENDING: return "QLX_ERR_NO_RECVFROM_PENDING";
    case QLX_ERR_NO_SENDBACK_PENDING: return "QLX_ERR_NO_SENDBACK_PENDING";
    case QLX_ERR_REMOTE_CLOSED: return "QLX_ERR_REMOTE_CLOSED";
    case QLX_ERR_INVALID_PARAMETER: return "QLX_ERR_INVALID_PARAMETER";
    case QLX_ERR_NO_RESPONSE_DATA: return "QLX_ERR_NO_RESPONSE_DATA";
    default: return rc >= 0 ? "a handle" : "an unknown code";
    }
}

/* What a result code means, in one line, with what a caller usually does
   about it. The text is static. */
static inline const char *QLX_ResultText(int32_t rc)
{
    switch (rc) {
    case QLX_OK: return "success";
    case QLX_ERR_ALREADY_INITIALIZED: return "the library is already initialised in this process";
    case QLX_ERR_NOT_INITIALIZED: return "the library is not initialised";
    case QLX_ERR_TIMEOUT: return "nothing arrived within the time limit";
    case QLX_ERR_SOCKET_CREATE: return "no UDP socket could be created";
    case QLX_ERR_SOCKET_BIND: return "the UDP port is in use or not allowed";
    case QLX_ERR_SERVER_UNRESOLVED: return "none of the init string's three server names resolves";
    case QLX_ERR_ENGINE_START: return "the library's engine thread did not start";
    case QLX_ERR_BUFFER_TOO_SMALL: return "the message is longer than the buffer; the buffer holds its start";
    case QLX_ERR_INVALID_INIT_STRING: return "the init string is missing or malformed";
    case QLX_ERR_INVALID_KEY: return "the key is missing or not exactly 16 characters";
    case QLX_ERR_INVALID_DATA: return "no data or buffer, or a size of 0 or above 1280 bytes";
    case QLX_ERR_INVALID_DID: return "the DID is malformed, this is no device, or the servers refused the DID";
    case QLX_ERR_INVALID_HANDLE: return "the handle is not open";
    case QLX_ERR_DEVICE_TABLE: return "every device handle is in use: close some";
    case QLX_ERR_CLIENT_TABLE: return "every client handle is in use: close some";
    case QLX_ERR_DETECT_BUSY: return "a network detection is already running";
    case QLX_ERR_SENDTO_BUSY: return "a send to this device is already running";
    case QLX_ERR_RECV_BUSY: return "another Recv is already waiting";
    case QLX_ERR_RECVFROM_BUSY: return "a RecvFrom on this handle is already running";
    case QLX_ERR_SENDBACK_BUSY: return "a SendBack on this handle is already running";
    case QLX_ERR_DEVICE_NOT_RECEIVING:
        return "the device is not waiting in Recv yet: send again within your time limit";
    case QLX_ERR_CLIENT_NOT_RECEIVING:
        return "the client is not waiting in RecvFrom yet: send the response again within your time limit";
    case QLX_ERR_NO_SERVER_REPLY:
        return "no server answered and no device on the local network did (wrong key, servers unreachable, or "
               "UDP blocked?)";
    case QLX_ERR_NO_RELAY_REPLY: return "the device's relay servers did not answer";
    case QLX_ERR_DEVICE_NO_ACK:
        return "the command went out but the device did not acknowledge it: it may be reachable again at its "
               "next keep-alive, so try again within your time limit";
    case QLX_ERR_CLIENT_NO_ACK: return "the response went out but the client did not acknowledge it";
    case QLX_ERR_DEVICE_OFFLINE: return "the device is offline: the servers know no relay for it (not registered), or its relays have not heard from it for a keep-alive period";
    case QLX_ERR_CLIENT_UNREACHABLE: return "a relay server refused to forward the response to the client";
    case QLX_ERR_USER_BREAK: return "the call was ended by its _Break function or by CloseHandle";
    case QLX_ERR_NO_SENDTO_PENDING: return "no device handle holds that DID";
    case QLX_ERR_NO_RECV_PENDING: return "no Recv is waiting";
    case QLX_ERR_NO_RECVFROM_PENDING: return "no RecvFrom is running on that handle";
    case QLX_ERR_NO_SENDBACK_PENDING: return "no SendBack is running on that handle";
    case QLX_ERR_REMOTE_CLOSED: return "the other side holds no exchange for this handle: it closed its handle";
    case QLX_ERR_INVALID_PARAMETER:
        return "an argument is invalid (a missing pointer or key, or an option out of range)";
    case QLX_ERR_NO_RESPONSE_DATA: return "the wait ended without a response although the device was reachable";
    default: return rc >= 0 ? "a handle" : "not a result code of this library";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* QLX_API_ZEPA64_CODES_H */
