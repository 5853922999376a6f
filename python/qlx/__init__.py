"""Python binding of QLX_API_ZEPA64: short acknowledged messages between
applications over UDP, on the local network or through relay servers.

A device answers commands::

    with qlx.Device(init, key, "ABC-123456-DEF") as device:
        device.serve(lambda command: b"done: " + command)

A client sends one::

    with qlx.Client(init, key) as client:
        response = client.request("ABC-123456-DEF", b"status?", timeout_ms=10000)

Every failed call raises :class:`QlxError`, which carries the result code
(``code``) and its name (``name``, e.g. "QLX_ERR_DEVICE_NOT_RECEIVING").
The retry rules of the exchange (a device not receiving yet, a client not
receiving yet) are built in; see :class:`Client` and :class:`Device` for
their options. Only the standard library is used (ctypes).
"""

from .client import Client, DeviceHandle
from .codes import CODES, QlxError, code_name, code_text
from .device import Command, Device
from .library import MAX_MESSAGE, Library, NetInfo, Status, default_library

__all__ = [
    "CODES",
    "Client",
    "Command",
    "Device",
    "DeviceHandle",
    "Library",
    "MAX_MESSAGE",
    "NetInfo",
    "QlxError",
    "Status",
    "code_name",
    "code_text",
    "default_library",
]
