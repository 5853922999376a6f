"""The client side: send a command to a device and collect its response."""

import time
from types import TracebackType
from typing import Callable, Dict, Optional, Type

from .codes import QLX_ERR_DEVICE_NO_ACK, QLX_ERR_DEVICE_NOT_RECEIVING, QlxError
from .library import (MAX_MESSAGE, OPTION_NO_LAN_SEARCH, OPTION_NO_RELAYS, Library, NetInfo, Status, Text,
                      default_library)

#: Called before each repeated attempt with the error that made it necessary
#: and the number of the attempt about to start (2, 3, ...).
RetryHook = Callable[[QlxError, int], None]

#: The response gets at least this long in :meth:`Client.request`, however
#: long the sending took.
RESPONSE_MIN_MS = 1000


def _now_ms() -> float:
    return time.monotonic() * 1000.0


def _option(lan_only: bool, relay_only: bool) -> int:
    if lan_only and relay_only:
        raise ValueError("lan_only and relay_only exclude each other")
    if lan_only:
        return OPTION_NO_RELAYS
    if relay_only:
        return OPTION_NO_LAN_SEARCH
    return 0


class DeviceHandle:
    """An open device handle, returned by :meth:`Client.send`.

    Use it as a context manager, or call :meth:`close`, when the exchange is
    over. Later sends to the same DID reuse the handle (and the path it
    knows) while it is open.
    """

    def __init__(self, client: "Client", handle: int, did: str) -> None:
        self.client = client
        self.handle = handle
        self.did = did
        self.closed = False

    def receive(self, timeout_ms: int = 5000, capacity: int = MAX_MESSAGE) -> bytes:
        """Waits for the device's response. Call it right after the send:
        a response that arrives first is refused and sent again by the
        device. Raises QlxError, QLX_ERR_TIMEOUT included."""
        return self.client.library.recv_from(self.handle, timeout_ms, capacity)

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        self.client._forget(self)
        try:
            self.client.library.close_handle(self.handle)
        except QlxError:
            if self.client.is_open:
                raise

    def __enter__(self) -> "DeviceHandle":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()


class Client:
    """A client: the library initialised without a DID.

    As a context manager it initialises the library on entry and
    deinitialises it on exit (closing every handle); :meth:`open` and
    :meth:`close` do the same by hand. The library allows one
    initialisation per process at a time.

    Retry rules, as options:

    ``not_receiving_retry_ms``
        :meth:`send` sends again, for up to this many milliseconds from its
        start, while the device answers QLX_ERR_DEVICE_NOT_RECEIVING (it is
        not waiting in its Recv yet, for example busy with the previous
        command). 0 turns it off. Default 5000.
    ``no_ack_retry_ms``
        likewise for QLX_ERR_DEVICE_NO_ACK (the command went out but the
        device did not acknowledge; a device behind a NAT whose mapping
        expired is reachable again at its next keep-alive). Default 0.

    Each attempt of a send may last up to about six seconds; a new one
    starts only within the limit. :meth:`request` retries both within its
    own time limit.

    The device does not deliver a command with the same bytes as this
    client's previous one within 60 seconds (it acknowledges it, though):
    commands that may repeat should carry a sequence number.
    """

    def __init__(self, init_string: Text, key: Text, *, port: int = 0, library: Optional[Library] = None,
                 not_receiving_retry_ms: int = 5000, no_ack_retry_ms: int = 0) -> None:
        self.init_string = init_string
        self.key = key
        self.port = port
        self.library = library if library is not None else default_library()
        self.not_receiving_retry_ms = not_receiving_retry_ms
        self.no_ack_retry_ms = no_ack_retry_ms
        self.is_open = False
        self._handles: Dict[int, DeviceHandle] = {}

    def _did(self) -> Optional[Text]:
        return None

    def open(self) -> None:
        """Initialises the library (raises QlxError: QLX_ERR_INVALID_KEY,
        QLX_ERR_ALREADY_INITIALIZED, ...)."""
        self.library.initialize(self.init_string, self.key, self._did(), self.port)
        self.is_open = True

    def close(self) -> None:
        """Deinitialises the library, which closes every handle."""
        if not self.is_open:
            return
        self.is_open = False
        for h in list(self._handles.values()):
            h.closed = True
        self._handles.clear()
        self.library.deinitialize()

    def __enter__(self) -> "Client":
        self.open()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    def _forget(self, handle: DeviceHandle) -> None:
        self._handles.pop(handle.handle, None)

    def status(self) -> Status:
        return self.library.status()

    def network_detect(self, timeout_ms: int = 5000) -> NetInfo:
        return self.library.network_detect(timeout_ms)

    def send(self, did: str, data: bytes, *, lan_only: bool = False, relay_only: bool = False,
             target_init: Optional[Text] = None, target_key: Optional[Text] = None,
             not_receiving_retry_ms: Optional[int] = None, no_ack_retry_ms: Optional[int] = None,
             on_retry: Optional[RetryHook] = None) -> DeviceHandle:
        """Sends one command (1..1280 bytes) and returns the device handle
        once the device took it. ``lan_only``: only on the local network;
        ``relay_only``: only through the relays; ``target_init`` and
        ``target_key``: a device of another network. The two retry limits
        default to the client's options."""
        option = _option(lan_only, relay_only)
        if (target_init is None) != (target_key is None):
            raise ValueError("target_init and target_key go together")
        limits = {
            QLX_ERR_DEVICE_NOT_RECEIVING:
                self.not_receiving_retry_ms if not_receiving_retry_ms is None else not_receiving_retry_ms,
            QLX_ERR_DEVICE_NO_ACK: self.no_ack_retry_ms if no_ack_retry_ms is None else no_ack_retry_ms,
        }
        start = _now_ms()
        attempt = 1
        while True:
            try:
                handle = self.library.send_to(did, data, option, target_init, target_key)
                break
            except QlxError as e:
                if _now_ms() - start >= limits.get(e.code, 0):
                    raise
                attempt += 1
                if on_retry is not None:
                    on_retry(e, attempt)
        known = self._handles.get(handle)
        if known is None:
            known = DeviceHandle(self, handle, did)
            self._handles[handle] = known
        return known

    def request(self, did: str, data: bytes, *, timeout_ms: int = 10000, lan_only: bool = False,
                relay_only: bool = False, target_init: Optional[Text] = None,
                target_key: Optional[Text] = None, keep_open: bool = False,
                on_retry: Optional[RetryHook] = None) -> bytes:
        """One whole exchange: sends the command, sending again within
        timeout_ms while the device is not receiving yet or does not
        acknowledge, then waits for the response for the rest of the time
        (at least one second) and returns it. The device handle is closed
        afterwards unless keep_open is set."""
        start = _now_ms()
        handle = self.send(did, data, lan_only=lan_only, relay_only=relay_only, target_init=target_init,
                           target_key=target_key, not_receiving_retry_ms=timeout_ms, no_ack_retry_ms=timeout_ms,
                           on_retry=on_retry)
        left = max(RESPONSE_MIN_MS, int(timeout_ms - (_now_ms() - start)))
        try:
            return handle.receive(left)
        finally:
            if not keep_open:
                handle.close()
