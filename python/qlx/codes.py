"""The library's result codes: their numbers, names and meanings.

The numbers never change. ``code_name(-23)`` gives
``"QLX_ERR_DEVICE_NOT_RECEIVING"``; every failed call raises a
:class:`QlxError` that carries the code and its name, of the subclass that
says what the caller can do about it (see :class:`QlxError`).
"""

from typing import Dict, Tuple, Type

QLX_OK = 0
QLX_ERR_ALREADY_INITIALIZED = -1
QLX_ERR_NOT_INITIALIZED = -2
QLX_ERR_TIMEOUT = -3
QLX_ERR_SOCKET_CREATE = -4
QLX_ERR_SOCKET_BIND = -5
QLX_ERR_SERVER_UNRESOLVED = -6
QLX_ERR_ENGINE_START = -7
QLX_ERR_BUFFER_TOO_SMALL = -9
QLX_ERR_INVALID_INIT_STRING = -10
QLX_ERR_INVALID_KEY = -11
QLX_ERR_INVALID_DATA = -12
QLX_ERR_INVALID_DID = -13
QLX_ERR_INVALID_HANDLE = -15
QLX_ERR_DEVICE_TABLE = -16
QLX_ERR_CLIENT_TABLE = -17
QLX_ERR_DETECT_BUSY = -18
QLX_ERR_SENDTO_BUSY = -19
QLX_ERR_RECV_BUSY = -20
QLX_ERR_RECVFROM_BUSY = -21
QLX_ERR_SENDBACK_BUSY = -22
QLX_ERR_DEVICE_NOT_RECEIVING = -23
QLX_ERR_CLIENT_NOT_RECEIVING = -24
QLX_ERR_NO_SERVER_REPLY = -25
QLX_ERR_NO_RELAY_REPLY = -26
QLX_ERR_DEVICE_NO_ACK = -27
QLX_ERR_CLIENT_NO_ACK = -28
QLX_ERR_DEVICE_OFFLINE = -29
QLX_ERR_CLIENT_UNREACHABLE = -30
QLX_ERR_USER_BREAK = -31
QLX_ERR_NO_SENDTO_PENDING = -32
QLX_ERR_NO_RECV_PENDING = -33
QLX_ERR_NO_RECVFROM_PENDING = -34
QLX_ERR_NO_SENDBACK_PENDING = -35
QLX_ERR_REMOTE_CLOSED = -36
QLX_ERR_INVALID_PARAMETER = -37
QLX_ERR_NO_RESPONSE_DATA = -99

# What each code means, with what a caller usually does about it (the same
# texts as QLX_ResultText of QLX_API_ZEPA64_codes.h).
_TEXTS: Dict[int, str] = {
    QLX_OK: "success",
    QLX_ERR_ALREADY_INITIALIZED: "the library is already initialised in this process",
    QLX_ERR_NOT_INITIALIZED: "the library is not initialised",
    QLX_ERR_TIMEOUT: "nothing arrived within the time limit",
    QLX_ERR_SOCKET_CREATE: "no UDP socket could be created",
    QLX_ERR_SOCKET_BIND: "the UDP port is in use or not allowed",
    QLX_ERR_SERVER_UNRESOLVED: "none of the init string's three server names resolves",
    QLX_ERR_ENGINE_START: "the library's engine thread did not start",
    QLX_ERR_BUFFER_TOO_SMALL: "the message is longer than the buffer; the buffer holds its start",
    QLX_ERR_INVALID_INIT_STRING: "the init string is missing or malformed",
    QLX_ERR_INVALID_KEY: "the key is missing or not exactly 16 characters",
    QLX_ERR_INVALID_DATA: "no data or buffer, or a size of 0 or above 1280 bytes",
    QLX_ERR_INVALID_DID: "the DID is malformed, this is no device, or the servers refused the DID",
    QLX_ERR_INVALID_HANDLE: "the handle is not open",
    QLX_ERR_DEVICE_TABLE: "every device handle is in use: close some",
    QLX_ERR_CLIENT_TABLE: "every client handle is in use: close some",
    QLX_ERR_DETECT_BUSY: "a network detection is already running",
    QLX_ERR_SENDTO_BUSY: "a send to this device is already running",
    QLX_ERR_RECV_BUSY: "another Recv is already waiting",
    QLX_ERR_RECVFROM_BUSY: "a RecvFrom on this handle is already running",
    QLX_ERR_SENDBACK_BUSY: "a SendBack on this handle is already running",
    QLX_ERR_DEVICE_NOT_RECEIVING: "the device is not waiting in Recv yet: send again within your time limit",
    QLX_ERR_CLIENT_NOT_RECEIVING: "the client is not waiting in RecvFrom yet: send the response again within your time limit",
    QLX_ERR_NO_SERVER_REPLY: "no server answered and no device on the local network did (wrong key, servers unreachable, or UDP blocked?)",
    QLX_ERR_NO_RELAY_REPLY: "the device's relay servers did not answer",
    QLX_ERR_DEVICE_NO_ACK: "the command went out but the device did not acknowledge it: it may be reachable again at its next keep-alive, so try again within your time limit",
    QLX_ERR_CLIENT_NO_ACK: "the response went out but the client did not acknowledge it",
    QLX_ERR_DEVICE_OFFLINE: "the device is offline: the servers know no relay for it (not registered), or its relays have not heard from it for a keep-alive period",
    QLX_ERR_CLIENT_UNREACHABLE: "a relay server refused to forward the response to the client",
    QLX_ERR_USER_BREAK: "the call was ended by its _Break function or by CloseHandle",
    QLX_ERR_NO_SENDTO_PENDING: "no device handle holds that DID",
    QLX_ERR_NO_RECV_PENDING: "no Recv is waiting",
    QLX_ERR_NO_RECVFROM_PENDING: "no RecvFrom is running on that handle",
    QLX_ERR_NO_SENDBACK_PENDING: "no SendBack is running on that handle",
    QLX_ERR_REMOTE_CLOSED: "the other side holds no exchange for this handle: it closed its handle",
    QLX_ERR_INVALID_PARAMETER: "an argument is invalid (a missing pointer or key, or an option out of range)",
    QLX_ERR_NO_RESPONSE_DATA: "the wait ended without a response although the device was reachable",
}

#: Every result code by its name.
CODES: Dict[str, int] = {name: value for name, value in globals().items() if name.startswith("QLX_")}
_NAMES: Dict[int, str] = {value: name for name, value in CODES.items()}


def code_name(code: int) -> str:
    """The name of a result code; "a handle" for another value of 0 or more,
    "an unknown code" for another negative value."""
    name = _NAMES.get(code)
    if name is not None:
        return name
    return "a handle" if code >= 0 else "an unknown code"


def code_text(code: int) -> str:
    """One line on what a result code means."""
    text = _TEXTS.get(code)
    if text is not None:
        return text
    return "a handle" if code >= 0 else "not a result code of this library"


class QlxError(Exception):
    """A call of the library failed.

    ``code`` is the negative result code, ``name`` its name (for example
    ``"QLX_ERR_DEVICE_NO_ACK"``) and ``function`` the library function that
    returned it.

    ``QlxError(code)`` makes the subclass that fits the code, so an
    application catches what it can act on:

    :class:`QlxTimeoutError` (also a :class:`TimeoutError`)
        QLX_ERR_TIMEOUT (-3): nothing arrived within the time limit; wait
        again or give up.
    :class:`QlxBusyError`
        the other side or this process is busy for now; the same call may
        succeed a moment later: QLX_ERR_DETECT_BUSY (-18),
        QLX_ERR_SENDTO_BUSY (-19), QLX_ERR_RECV_BUSY (-20),
        QLX_ERR_RECVFROM_BUSY (-21), QLX_ERR_SENDBACK_BUSY (-22),
        QLX_ERR_DEVICE_NOT_RECEIVING (-23), QLX_ERR_CLIENT_NOT_RECEIVING (-24).
    :class:`QlxUnreachableError`
        the other side or the servers could not be reached, or did not
        acknowledge: check the network, the key and whether the peer runs,
        and try again later: QLX_ERR_SERVER_UNRESOLVED (-6),
        QLX_ERR_NO_SERVER_REPLY (-25), QLX_ERR_NO_RELAY_REPLY (-26),
        QLX_ERR_DEVICE_NO_ACK (-27), QLX_ERR_CLIENT_NO_ACK (-28),
        QLX_ERR_DEVICE_OFFLINE (-29), QLX_ERR_CLIENT_UNREACHABLE (-30).
    :class:`QlxArgumentError` (also a :class:`ValueError`)
        an argument is wrong; trying again with the same one fails the same
        way: QLX_ERR_BUFFER_TOO_SMALL (-9), QLX_ERR_INVALID_INIT_STRING (-10),
        QLX_ERR_INVALID_KEY (-11), QLX_ERR_INVALID_DATA (-12),
        QLX_ERR_INVALID_DID (-13), QLX_ERR_INVALID_HANDLE (-15),
        QLX_ERR_INVALID_PARAMETER (-37).

    Every other code (the library's state, the system, full tables, a
    break, the peer's closed handle) raises :class:`QlxError` itself.
    """

    def __new__(cls, code: int, function: str = "") -> "QlxError":
        if cls is QlxError:
            cls = _CLASSES.get(code, QlxError)
        return super().__new__(cls, _message(code, function))

    def __init__(self, code: int, function: str = "") -> None:
        self.code = code
        self.name = code_name(code)
        self.function = function
        super().__init__(_message(code, function))

    def __reduce__(self) -> Tuple[type, Tuple[int, str]]:
        return (QlxError, (self.code, self.function))


def _message(code: int, function: str) -> str:
    where = function + ": " if function else ""
    return f"{where}{code_name(code)} ({code}): {code_text(code)}"


class QlxTimeoutError(QlxError, TimeoutError):
    """Nothing arrived within the time limit (QLX_ERR_TIMEOUT)."""


class QlxBusyError(QlxError):
    """The peer is not receiving yet, or another call of the same kind is
    running: the same call may succeed a moment later."""


class QlxUnreachableError(QlxError):
    """The peer or the servers could not be reached, or did not acknowledge."""


class QlxArgumentError(QlxError, ValueError):
    """An argument of the call is invalid."""


_CLASSES: Dict[int, Type[QlxError]] = {
    QLX_ERR_TIMEOUT: QlxTimeoutError,
    **{c: QlxBusyError for c in (QLX_ERR_DETECT_BUSY, QLX_ERR_SENDTO_BUSY, QLX_ERR_RECV_BUSY,
                                 QLX_ERR_RECVFROM_BUSY, QLX_ERR_SENDBACK_BUSY, QLX_ERR_DEVICE_NOT_RECEIVING,
                                 QLX_ERR_CLIENT_NOT_RECEIVING)},
    **{c: QlxUnreachableError for c in (QLX_ERR_SERVER_UNRESOLVED, QLX_ERR_NO_SERVER_REPLY, QLX_ERR_NO_RELAY_REPLY,
                                        QLX_ERR_DEVICE_NO_ACK, QLX_ERR_CLIENT_NO_ACK, QLX_ERR_DEVICE_OFFLINE,
                                        QLX_ERR_CLIENT_UNREACHABLE)},
    **{c: QlxArgumentError for c in (QLX_ERR_BUFFER_TOO_SMALL, QLX_ERR_INVALID_INIT_STRING, QLX_ERR_INVALID_KEY,
                                     QLX_ERR_INVALID_DATA, QLX_ERR_INVALID_DID, QLX_ERR_INVALID_HANDLE,
                                     QLX_ERR_INVALID_PARAMETER)},
}
