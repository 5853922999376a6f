"""The shared library, loaded with ctypes, and its sixteen functions.

:class:`Library` is a thin layer: each method calls one function of
QLX_API_ZEPA64.h and raises :class:`~qlx.codes.QlxError` when it returns a
negative code. :class:`~qlx.Client` and :class:`~qlx.Device` build on it.

The library's state is process-wide: one library instance per process is
the contract. Every Library object loads the same shared object and shares
its one initialisation; :class:`~qlx.Client` and :class:`~qlx.Device` take
turns on it so that several threads may use one of them at a time.
Waiting calls release the interpreter lock, so other Python threads run
meanwhile.
"""

import ctypes
import os
import sys
import threading
from dataclasses import dataclass
from typing import List, Optional, Tuple, Union

from .codes import QLX_ERR_TIMEOUT, QlxError

#: Largest command or response, in bytes.
MAX_MESSAGE = 1280
#: Device handles are this number or more; client handles are below.
DEVICE_HANDLE_BASE = 100000000

#: SendTo option bits.
OPTION_NO_LAN_SEARCH = 1
OPTION_NO_RELAYS = 2

Text = Union[str, bytes]


class _NetInfo(ctypes.Structure):
    _fields_ = [
        ("MyWanIP", ctypes.c_char * 16),
        ("MyWanIP6", ctypes.c_char * 40),
        ("MyLanIP", ctypes.c_char * 16),
        ("MyLanIP6", ctypes.c_char * 40),
        ("MyLanPort", ctypes.c_uint16),
        ("MyWanPort", ctypes.c_uint16),
        ("bDetected", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 3),
    ]


assert ctypes.sizeof(_NetInfo) == 120


@dataclass(frozen=True)
class NetInfo:
    """What QLX_ZEPA_NetworkDetect found: the address and port a server saw
    (``wan_*``, a NAT's public side) and the local ones. ``detected`` is
    False when no server answered; the addresses are then "0.0.0.0"."""

    detected: bool
    wan_ip: str
    wan_ip6: str
    wan_port: int
    lan_ip: str
    lan_ip6: str
    lan_port: int

    @property
    def behind_nat(self) -> Optional[bool]:
        """True when the servers see another address or port than the local
        one; None when no server answered."""
        if not self.detected:
            return None
        return (self.wan_ip, self.wan_port) != (self.lan_ip, self.lan_port)


@dataclass(frozen=True)
class Status:
    """What QLX_ZEPA_StatusCheck reports. ``last_contact_s`` is None when no
    server has been heard since Initialize."""

    last_contact_s: Optional[int]
    device_handles: int
    client_handles: int


def _library_names() -> List[str]:
    """File names under which the system's loader finds the library."""
    if sys.platform == "win32":
        return ["QLX_API_ZEPA64.dll"]
    if sys.platform == "darwin":
        return ["libQLX_API_ZEPA64.0.6.dylib", "libQLX_API_ZEPA64.dylib"]
    return ["libQLX_API_ZEPA64.so.0.6", "libQLX_API_ZEPA64.so"]


def _candidates(path: Optional[str]) -> List[str]:
    """Where to look, in order: the given path; $QLX_LIBRARY; the library of
    the installation this package belongs to; the system's loader."""
    if path:
        return [path]
    found = []
    env = os.environ.get("QLX_LIBRARY")
    if env:
        found.append(env)
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        _installed = None
    if _installed is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        found.append(os.path.normpath(os.path.join(here, _installed.LIBRARY_FROM_PACKAGE)))
    found.extend(_library_names())
    return found


def _bytes(value: Optional[Text], what: str) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, str):
        return value.encode("ascii")
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _payload(data: object, what: str = "a message") -> bytes:
    """The bytes of a command or response; a str is refused, since the
    library carries bytes and the encoding is the application's choice."""
    if isinstance(data, str):
        raise TypeError(f"{what} must be bytes, not str: encode the text first, e.g. text.encode()")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"{what} must be bytes, not {type(data).__name__}")


def _size(data: bytes) -> int:
    if len(data) > 0xFFFF:
        raise ValueError(f"a message is at most {MAX_MESSAGE} bytes, not {len(data)}")
    return len(data)


class Library:
    """The loaded shared object.

    ``Library(path)`` loads that file. ``Library()`` tries, in order: the
    file named by $QLX_LIBRARY; the library of the installation this
    package belongs to (found relative to the package, so a moved prefix
    works too); the system's loader (libQLX_API_ZEPA64.so.0.6 on Linux).
    Raises OSError, naming every place tried and $QLX_LIBRARY, when none
    loads.
    """

    def __init__(self, path: Optional[str] = None) -> None:
        errors = []
        self._dll = None
        for candidate in _candidates(path):
            try:
                self._dll = ctypes.CDLL(candidate)
            except OSError as e:
                errors.append(f"{candidate}: {e}")
                continue
            self.path = candidate
            break
        if self._dll is None:
            hint = "" if path else ("; set QLX_LIBRARY to the path of the library file"
                                    if not os.environ.get("QLX_LIBRARY") else
                                    "; QLX_LIBRARY names a file that does not load")
            raise OSError("cannot load the QLX_API_ZEPA64 library; tried " + "; ".join(errors) + hint)
        self._declare()

    def _declare(self) -> None:
        c = ctypes
        i32, u32, u16 = c.c_int32, c.c_uint32, c.c_uint16
        p_i32, p_u16 = c.POINTER(i32), c.POINTER(u16)
        table = {
            "QLX_ZEPA_GetAPIVersion": (c.c_char_p, [c.POINTER(u32)]),
            "QLX_ZEPA_Initialize": (i32, [c.c_char_p, u32, c.c_char_p, c.c_char_p]),
            "QLX_ZEPA_DeInitialize": (i32, []),
            "QLX_ZEPA_StatusCheck": (i32, [p_i32, p_i32, p_i32]),
            "QLX_ZEPA_NetworkDetect": (i32, [c.POINTER(_NetInfo), u32]),
            "RunQLX_SM": (c.c_int, []),
            "QLX_ZEPA_SendTo": (i32, [c.c_char_p, c.c_char_p, u16, u32]),
            "QLX_ZEPA_SendToByServer": (i32, [c.c_char_p, c.c_char_p, u16, u32, c.c_char_p, c.c_char_p]),
            "QLX_ZEPA_SendTo_Break": (i32, [c.c_char_p]),
            "QLX_ZEPA_RecvFrom": (i32, [i32, c.c_void_p, p_u16, u32]),
            "QLX_ZEPA_RecvFrom_Break": (i32, [i32]),
            "QLX_ZEPA_Recv": (i32, [c.c_void_p, p_u16, u32, u32]),
            "QLX_ZEPA_Recv_Break": (i32, []),
            "QLX_ZEPA_SendBack": (i32, [i32, c.c_char_p, u16, u32]),
            "QLX_ZEPA_SendBack_Break": (i32, [i32]),
            "QLX_ZEPA_CloseHandle": (i32, [i32]),
        }
        for name, (restype, argtypes) in table.items():
            fn = getattr(self._dll, name)
            fn.restype = restype
            fn.argtypes = argtypes

    def _call(self, name: str, *args: object) -> int:
        rc = getattr(self._dll, name)(*args)
        if rc < 0:
            raise QlxError(rc, name)
        return rc

    # --- lifecycle and status -------------------------------------------

    def version(self) -> Tuple[str, int]:
        """The version text and number (0x00060400 for 0.6.4.0)."""
        number = ctypes.c_uint32(0)
        text = self._dll.QLX_ZEPA_GetAPIVersion(ctypes.byref(number))
        return text.decode("ascii", "replace"), number.value

    def initialize(self, init_string: Text, key: Text, did: Optional[Text] = None, port: int = 0) -> None:
        """Starts the library; ``did`` makes this process a device."""
        self._call("QLX_ZEPA_Initialize", _bytes(init_string, "init_string"), port & 0xFFFFFFFF,
                   _bytes(did, "did"), _bytes(key, "key"))

    def deinitialize(self) -> None:
        """Stops the library; every waiting call ends, every handle closes."""
        self._call("QLX_ZEPA_DeInitialize")

    def status(self) -> Status:
        last, devices, clients = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        self._call("QLX_ZEPA_StatusCheck", ctypes.byref(last), ctypes.byref(devices), ctypes.byref(clients))
        return Status(None if last.value < 0 else last.value, devices.value, clients.value)

    def network_detect(self, timeout_ms: int = 5000) -> NetInfo:
        """Greets the servers and waits up to timeout_ms for an answer."""
        info = _NetInfo()
        self._call("QLX_ZEPA_NetworkDetect", ctypes.byref(info), timeout_ms)

        def text(raw: bytes) -> str:
            return raw.decode("ascii", "replace")

        return NetInfo(bool(info.bDetected), text(info.MyWanIP), text(info.MyWanIP6), info.MyWanPort,
                       text(info.MyLanIP), text(info.MyLanIP6), info.MyLanPort)

    def tick(self) -> int:
        """One scheduler tick (the engine thread runs them by itself)."""
        return self._dll.RunQLX_SM()

    # --- client side -------------------------------------------------------

    def send_to(self, did: Text, data: bytes, option: int = 0, init_string: Optional[Text] = None,
                key: Optional[Text] = None) -> int:
        """One QLX_ZEPA_SendTo (or SendToByServer, when init_string and key
        name another network); returns the device handle."""
        did_b = _bytes(did, "did")
        data = _payload(data, "a command")
        if init_string is None and key is None:
            return self._call("QLX_ZEPA_SendTo", did_b, data, _size(data), option)
        return self._call("QLX_ZEPA_SendToByServer", did_b, data, _size(data), option,
                          _bytes(init_string, "init_string"), _bytes(key, "key"))

    def send_to_break(self, did: Text) -> None:
        self._call("QLX_ZEPA_SendTo_Break", _bytes(did, "did"))

    def recv_from(self, device_handle: int, timeout_ms: int, capacity: int = MAX_MESSAGE) -> bytes:
        """Waits for the response on a device handle."""
        buf = ctypes.create_string_buffer(capacity)
        size = ctypes.c_uint16(capacity)
        self._call("QLX_ZEPA_RecvFrom", device_handle, buf, ctypes.byref(size), timeout_ms)
        return buf.raw[:size.value]

    def recv_from_break(self, device_handle: int) -> None:
        self._call("QLX_ZEPA_RecvFrom_Break", device_handle)

    # --- device side -------------------------------------------------------

    def recv(self, timeout_ms: int, option: int = 0, capacity: int = MAX_MESSAGE) -> Optional[Tuple[int, bytes]]:
        """Waits for one command: (client handle, data), or None when none
        came within the time limit."""
        buf = ctypes.create_string_buffer(capacity)
        size = ctypes.c_uint16(capacity)
        rc = self._dll.QLX_ZEPA_Recv(buf, ctypes.byref(size), timeout_ms, option)
        if rc == QLX_ERR_TIMEOUT:
            return None
        if rc < 0:
            raise QlxError(rc, "QLX_ZEPA_Recv")
        return rc, buf.raw[:size.value]

    def recv_break(self) -> None:
        self._call("QLX_ZEPA_Recv_Break")

    def send_back(self, client_handle: int, data: bytes, timeout_ms: int) -> None:
        """One QLX_ZEPA_SendBack: returns when the client took the response."""
        data = _payload(data, "a response")
        self._call("QLX_ZEPA_SendBack", client_handle, data, _size(data), timeout_ms)

    def send_back_break(self, client_handle: int) -> None:
        self._call("QLX_ZEPA_SendBack_Break", client_handle)

    def close_handle(self, handle: int) -> None:
        self._call("QLX_ZEPA_CloseHandle", handle)


_default: Optional[Library] = None
_default_lock = threading.Lock()


def default_library() -> Library:
    """The Library that Client and Device use when given none (loaded once,
    also when several threads ask at the same time)."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default
