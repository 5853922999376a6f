"""Python binding of QLX_API_ZEPA64: short acknowledged messages between
applications over UDP, on the local network or through relay servers.

A device answers commands::

    with qlx.Device(init, key, "ABC-123456-DEF") as device:
        device.serve(lambda command: b"done: " + command)

A client sends one::

    with qlx.Client(init, key) as client:
        response = client.request("ABC-123456-DEF", b"status?", timeout_ms=10000)

Every failed call raises :class:`QlxError`, which carries the result code
(``code``) and its name (``name``, e.g. "QLX_ERR_DEVICE_NOT_RECEIVING"), as
the subclass that says what to do about it: :class:`QlxTimeoutError`,
:class:`QlxBusyError`, :class:`QlxUnreachableError` or
:class:`QlxArgumentError` (see :class:`QlxError` for which code is which).
Commands and responses are bytes; a str is refused with a TypeError.

The retry rules of the exchange (a device not receiving yet, a client not
receiving yet, no acknowledgement, no answer from the servers) are built in
and paced (10 ms twenty times, then doubling to 100 ms, with jitter); see :class:`Client` and
:class:`Device` for their options.

One library instance per process is the contract: one Client or Device is
open at a time in a process, and it may be used from several threads
(requests to one DID take turns, to different DIDs they run side by side).
For asyncio, ``arequest``, ``asend``, ``areceive`` and ``areply`` run the
same calls in the event loop's executor. Only the standard library is used
(ctypes).
"""

from ._retry import RETRY_FIRST_MS, RETRY_JITTER, RETRY_MAX_MS, RetryHook
from .client import Client, DeviceHandle
from .codes import (CODES, QlxArgumentError, QlxBusyError, QlxError, QlxTimeoutError, QlxUnreachableError, code_name,
                    code_text)
from .device import Command, Device
from .library import MAX_MESSAGE, Library, NetInfo, Status, default_library

#: The version of the library this package belongs to.
__version__ = "0.6.4.0"

__all__ = [
    "CODES",
    "Client",
    "Command",
    "Device",
    "DeviceHandle",
    "Library",
    "MAX_MESSAGE",
    "NetInfo",
    "QlxArgumentError",
    "QlxBusyError",
    "QlxError",
    "QlxTimeoutError",
    "QlxUnreachableError",
    "RETRY_FIRST_MS",
    "RETRY_JITTER",
    "RETRY_MAX_MS",
    "RetryHook",
    "Status",
    "code_name",
    "code_text",
    "default_library",
]
