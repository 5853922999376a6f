"""The client side: send a command to a device and collect its response."""

import threading
from contextlib import contextmanager
from types import TracebackType
from typing import Dict, Iterator, Optional, Type

from ._retry import Abort, RetryHook, in_thread, now_ms, taking_turn, with_retries
from .codes import QLX_ERR_DEVICE_NO_ACK, QLX_ERR_DEVICE_NOT_RECEIVING, QLX_ERR_NO_SERVER_REPLY, QlxError
from .library import (MAX_MESSAGE, OPTION_NO_LAN_SEARCH, OPTION_NO_RELAYS, Library, NetInfo, Status, Text,
                      _payload, default_library)

__all__ = ["Client", "DeviceHandle", "RetryHook", "RESPONSE_MIN_MS"]

#: The response gets at least this long in :meth:`Client.request`, however
#: long the sending took.
RESPONSE_MIN_MS = 1000

# One network detection at a time in the process (the library refuses a
# second one as busy).
_detect_turn = threading.Lock()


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
        device. Raises QlxError, QlxTimeoutError (QLX_ERR_TIMEOUT) when
        nothing came within timeout_ms. Waits for a request of another
        thread to the same DID to end first."""
        return self._receive(timeout_ms, capacity, None)

    async def areceive(self, timeout_ms: int = 5000, capacity: int = MAX_MESSAGE) -> bytes:
        """:meth:`receive` for asyncio: runs in the loop's executor; a
        cancelled task breaks the wait off."""
        return await in_thread(lambda abort: self._receive(timeout_ms, capacity, abort))

    def _receive(self, timeout_ms: int, capacity: int, abort: Optional[Abort]) -> bytes:
        library = self.client.library
        with taking_turn(self.did):
            if abort is None:
                return library.recv_from(self.handle, timeout_ms, capacity)
            with abort.breaking(lambda: library.recv_from_break(self.handle), "QLX_ZEPA_RecvFrom"):
                return library.recv_from(self.handle, timeout_ms, capacity)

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
    :meth:`close` do the same by hand. One library instance per process is
    the contract: one Client (or Device) open at a time in a process.

    **Threads.** One open Client may be used from several threads.
    :meth:`request` calls to the same DID take turns (each waits until the
    one before it has ended, since the library keeps one handle per device
    and would refuse the second as busy); requests to different DIDs run
    side by side. :meth:`send` and :meth:`DeviceHandle.receive` take the
    same turn for their call only; :meth:`turn` holds it for a whole
    exchange made of them.

    **Retries.** Every retry is paced, never immediate: each of the first
    twenty comes 10 ms after the refusal before it, then each further pause
    doubles up to 100 ms, and each pause is stretched by a random 0 to 25 %.
    So a device busy for a moment is reached within about 10 ms of its
    return, and one that stays busy gets about ten commands a second, not
    thousands. The limits, as options:

    ``not_receiving_retry_ms``
        :meth:`send` sends again, for up to this many milliseconds from its
        start, while the device answers QLX_ERR_DEVICE_NOT_RECEIVING (it is
        not waiting in its Recv yet, for example busy with the previous
        command). 0 turns it off. Default 5000.
    ``no_ack_retry_ms``
        likewise for QLX_ERR_DEVICE_NO_ACK (the command went out but the
        device did not acknowledge; a device behind a NAT whose mapping
        expired is reachable again at its next keep-alive). Default 0.
    ``no_reply_retry_ms``
        likewise for QLX_ERR_NO_SERVER_REPLY (no server and no device on
        the local network answered; the next send asks again). Default 0.

    Each attempt of a send may last up to about six seconds; a new one
    starts only within the limit. :meth:`request` retries all three within
    its own time limit.

    The device does not deliver a command with the same bytes as this
    client's previous one within 60 seconds again (it acknowledges it, and
    answers it with the response it gave to the first while it still holds
    that response): commands the application means as new ones should carry
    a sequence number.
    """

    def __init__(self, init_string: Text, key: Text, *, port: int = 0, library: Optional[Library] = None,
                 not_receiving_retry_ms: int = 5000, no_ack_retry_ms: int = 0, no_reply_retry_ms: int = 0) -> None:
        self.init_string = init_string
        self.key = key
        self.port = port
        self.library = library if library is not None else default_library()
        self.not_receiving_retry_ms = not_receiving_retry_ms
        self.no_ack_retry_ms = no_ack_retry_ms
        self.no_reply_retry_ms = no_reply_retry_ms
        self.is_open = False
        self._handles: Dict[int, DeviceHandle] = {}
        self._handles_lock = threading.Lock()

    def _did(self) -> Optional[Text]:
        return None

    def open(self) -> None:
        """Initialises the library (raises QlxError: QLX_ERR_INVALID_KEY,
        QLX_ERR_ALREADY_INITIALIZED, ...)."""
        self.library.initialize(self.init_string, self.key, self._did(), self.port)
        self.is_open = True

    def close(self) -> None:
        """Deinitialises the library, which closes every handle and ends
        every call still waiting in another thread."""
        if not self.is_open:
            return
        self.is_open = False
        with self._handles_lock:
            for h in self._handles.values():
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
        with self._handles_lock:
            if self._handles.get(handle.handle) is handle:
                del self._handles[handle.handle]

    def status(self) -> Status:
        return self.library.status()

    def network_detect(self, timeout_ms: int = 5000) -> NetInfo:
        """Greets the servers and waits up to timeout_ms for an answer; a
        detection of another thread is waited for first."""
        with _detect_turn:
            return self.library.network_detect(timeout_ms)

    @contextmanager
    def turn(self, did: str) -> Iterator[None]:
        """Holds the turn of this DID: requests of other threads to it wait
        until the block ends. For an exchange made of :meth:`send` and
        :meth:`DeviceHandle.receive` that must not be interleaved."""
        with taking_turn(did):
            yield

    def send(self, did: str, data: bytes, *, lan_only: bool = False, relay_only: bool = False,
             target_init: Optional[Text] = None, target_key: Optional[Text] = None,
             not_receiving_retry_ms: Optional[int] = None, no_ack_retry_ms: Optional[int] = None,
             no_reply_retry_ms: Optional[int] = None, on_retry: Optional[RetryHook] = None) -> DeviceHandle:
        """Sends one command (1..1280 bytes; a str is refused, encode it)
        and returns the device handle once the device took it.
        ``lan_only``: only on the local network; ``relay_only``: only
        through the relays; ``target_init`` and ``target_key``: a device of
        another network. The three retry limits default to the client's
        options; retries are paced (10 ms twenty times, then doubling to 100 ms, with
        jitter). ``on_retry(error, attempt)`` is called before each repeated
        attempt."""
        return self._send(did, data, lan_only, relay_only, target_init, target_key,
                          self._limits(not_receiving_retry_ms, no_ack_retry_ms, no_reply_retry_ms), on_retry, None)

    async def asend(self, did: str, data: bytes, *, lan_only: bool = False, relay_only: bool = False,
                    target_init: Optional[Text] = None, target_key: Optional[Text] = None,
                    not_receiving_retry_ms: Optional[int] = None, no_ack_retry_ms: Optional[int] = None,
                    no_reply_retry_ms: Optional[int] = None, on_retry: Optional[RetryHook] = None) -> DeviceHandle:
        """:meth:`send` for asyncio: runs in the loop's executor, so the
        event loop goes on; a cancelled task breaks the send off, which
        ends soon after. ``on_retry`` is called in the executor's thread."""
        data = _payload(data, "a command")
        _option(lan_only, relay_only)
        limits = self._limits(not_receiving_retry_ms, no_ack_retry_ms, no_reply_retry_ms)
        return await in_thread(lambda abort: self._send(did, data, lan_only, relay_only, target_init, target_key,
                                                        limits, on_retry, abort))

    def _limits(self, not_receiving: Optional[int], no_ack: Optional[int], no_reply: Optional[int]) -> Dict[int, int]:
        return {
            QLX_ERR_DEVICE_NOT_RECEIVING: self.not_receiving_retry_ms if not_receiving is None else not_receiving,
            QLX_ERR_DEVICE_NO_ACK: self.no_ack_retry_ms if no_ack is None else no_ack,
            QLX_ERR_NO_SERVER_REPLY: self.no_reply_retry_ms if no_reply is None else no_reply,
        }

    def _send(self, did: str, data: bytes, lan_only: bool, relay_only: bool, target_init: Optional[Text],
              target_key: Optional[Text], limits: Dict[int, int], on_retry: Optional[RetryHook],
              abort: Optional[Abort], start_ms: Optional[float] = None) -> DeviceHandle:
        option = _option(lan_only, relay_only)
        if (target_init is None) != (target_key is None):
            raise ValueError("target_init and target_key go together")
        data = _payload(data, "a command")
        library = self.library

        def attempt() -> int:
            if abort is None:
                return library.send_to(did, data, option, target_init, target_key)
            with abort.breaking(lambda: library.send_to_break(did), "QLX_ZEPA_SendTo"):
                return library.send_to(did, data, option, target_init, target_key)

        with taking_turn(did):
            handle = with_retries(attempt, limits, on_retry, abort, start_ms)
        with self._handles_lock:
            known = self._handles.get(handle)
            if known is None or known.closed:
                known = DeviceHandle(self, handle, did)
                self._handles[handle] = known
            return known

    def request(self, did: str, data: bytes, *, timeout_ms: int = 10000, lan_only: bool = False,
                relay_only: bool = False, target_init: Optional[Text] = None,
                target_key: Optional[Text] = None, keep_open: bool = False,
                on_retry: Optional[RetryHook] = None) -> bytes:
        """One whole exchange: sends the command, sending again within
        timeout_ms while the device is not receiving yet
        (QLX_ERR_DEVICE_NOT_RECEIVING), does not acknowledge
        (QLX_ERR_DEVICE_NO_ACK) or neither a server nor the local network
        answered (QLX_ERR_NO_SERVER_REPLY), paced: 10 ms twenty times, then doubling to
        100 ms, with jitter. Then waits for the response for the rest of
        the time (at least one second) and returns it. The device handle is
        closed afterwards unless keep_open is set.

        Requests of several threads to the same DID take turns (the time
        spent waiting for the turn does not count against timeout_ms);
        requests to different DIDs run side by side."""
        return self._request(did, data, timeout_ms, lan_only, relay_only, target_init, target_key, keep_open,
                             on_retry, None)

    async def arequest(self, did: str, data: bytes, *, timeout_ms: int = 10000, lan_only: bool = False,
                       relay_only: bool = False, target_init: Optional[Text] = None,
                       target_key: Optional[Text] = None, keep_open: bool = False,
                       on_retry: Optional[RetryHook] = None) -> bytes:
        """:meth:`request` for asyncio: runs in the loop's executor, so the
        event loop goes on; a cancelled task (asyncio.wait_for included)
        breaks the exchange off, which ends soon after. Each call waiting
        (for its turn too) holds one of the executor's threads: give the
        loop a larger executor (loop.set_default_executor) for many
        requests at once. ``on_retry`` is called in that thread."""
        data = _payload(data, "a command")
        _option(lan_only, relay_only)
        return await in_thread(lambda abort: self._request(did, data, timeout_ms, lan_only, relay_only, target_init,
                                                           target_key, keep_open, on_retry, abort))

    def _request(self, did: str, data: bytes, timeout_ms: int, lan_only: bool, relay_only: bool,
                 target_init: Optional[Text], target_key: Optional[Text], keep_open: bool,
                 on_retry: Optional[RetryHook], abort: Optional[Abort]) -> bytes:
        limits = {QLX_ERR_DEVICE_NOT_RECEIVING: timeout_ms, QLX_ERR_DEVICE_NO_ACK: timeout_ms,
                  QLX_ERR_NO_SERVER_REPLY: timeout_ms}
        with taking_turn(did):
            start = now_ms()
            handle = self._send(did, data, lan_only, relay_only, target_init, target_key, limits, on_retry, abort,
                                start)
            left = max(RESPONSE_MIN_MS, int(timeout_ms - (now_ms() - start)))
            try:
                return handle._receive(left, MAX_MESSAGE, abort)
            finally:
                if not keep_open:
                    handle.close()

