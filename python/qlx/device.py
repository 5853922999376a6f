"""The device side: take commands and answer them."""

import threading
from types import TracebackType
from typing import Callable, Optional, Type

from ._retry import Abort, RetryHook, in_thread, with_retries
from .client import Client
from .codes import QLX_ERR_CLIENT_NOT_RECEIVING, QlxError
from .library import MAX_MESSAGE, Library, Text, _payload

# The library takes one Recv at a time in the process: receives of several
# threads take turns instead of failing with QLX_ERR_RECV_BUSY.
_recv_turn = threading.Lock()


class Command:
    """A command that :meth:`Device.receive` took, with its client handle.

    Answer it with :meth:`reply`, then close it (or use it as a context
    manager): the exchange is over, and the client handle is freed so that
    any number of clients can come and go.
    """

    def __init__(self, device: "Device", handle: int, data: bytes) -> None:
        self.device = device
        self.handle = handle
        self.data = data
        self.closed = False
        self._turn = threading.Lock()

    def reply(self, data: bytes, *, not_receiving_retry_ms: Optional[int] = None,
              attempt_ms: Optional[int] = None, on_retry: Optional[RetryHook] = None) -> None:
        """Sends the response (1..1280 bytes; a str is refused, encode it)
        and returns when the client took it. While the client answers
        QLX_ERR_CLIENT_NOT_RECEIVING (its RecvFrom is not waiting yet: on
        the local network the usual first answer) it sends again, for up to
        not_receiving_retry_ms from the start (default: the device's
        reply_retry_ms), paced: 10 ms twenty times, then doubling to 100 ms,
        with jitter.
        Each attempt waits up to attempt_ms (default: the device's
        reply_attempt_ms) for the acknowledgement. ``on_retry(error,
        attempt)`` is called before each repeated attempt. Raises QlxError
        otherwise."""
        self._reply(_payload(data, "a response"), not_receiving_retry_ms, attempt_ms, on_retry, None)

    async def areply(self, data: bytes, *, not_receiving_retry_ms: Optional[int] = None,
                     attempt_ms: Optional[int] = None, on_retry: Optional[RetryHook] = None) -> None:
        """:meth:`reply` for asyncio: runs in the loop's executor; a
        cancelled task breaks the reply off."""
        data = _payload(data, "a response")
        await in_thread(lambda abort: self._reply(data, not_receiving_retry_ms, attempt_ms, on_retry, abort))

    def _reply(self, data: bytes, not_receiving_retry_ms: Optional[int], attempt_ms: Optional[int],
               on_retry: Optional[RetryHook], abort: Optional[Abort]) -> None:
        limit = self.device.reply_retry_ms if not_receiving_retry_ms is None else not_receiving_retry_ms
        each = self.device.reply_attempt_ms if attempt_ms is None else attempt_ms
        library = self.device.library

        def attempt() -> None:
            if abort is None:
                library.send_back(self.handle, data, each)
                return
            with abort.breaking(lambda: library.send_back_break(self.handle), "QLX_ZEPA_SendBack"):
                library.send_back(self.handle, data, each)

        # One SendBack per client handle at a time.
        with self._turn:
            with_retries(attempt, {QLX_ERR_CLIENT_NOT_RECEIVING: limit}, on_retry, abort)

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        try:
            self.device.library.close_handle(self.handle)
        except QlxError:
            if self.device.is_open:
                raise

    def __enter__(self) -> "Command":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()


class Device(Client):
    """A device: the library initialised with the device's DID. It registers
    with its servers by itself and can also send, as a client does.

    Retry rules, as options:

    ``reply_retry_ms``
        :meth:`Command.reply` sends again, for up to this many milliseconds,
        while the client answers QLX_ERR_CLIENT_NOT_RECEIVING, paced as the
        client's retries are (10 ms twenty times, then doubling to 100 ms, with
        jitter). 0
        turns it off. Default 8000.
    ``reply_attempt_ms``
        how long one attempt waits for the client's acknowledgement.
        Default 3000: through relays a response is repeated only when an
        attempt has a second or more to spare, and a short attempt brings
        the device back to :meth:`receive` soon.

    ``lan_clients_only`` takes first commands only from clients on the
    local network. The options of :class:`Client` apply to its sends.

    From several threads: :meth:`receive` calls take turns (the library
    waits for one command at a time), replies on one command take turns,
    replies to different clients run side by side, and a thread may
    :meth:`serve` while others send as a client.
    """

    def __init__(self, init_string: Text, key: Text, did: str, *, port: int = 0,
                 library: Optional[Library] = None, reply_retry_ms: int = 8000, reply_attempt_ms: int = 3000,
                 lan_clients_only: bool = False, not_receiving_retry_ms: int = 5000,
                 no_ack_retry_ms: int = 0, no_reply_retry_ms: int = 0) -> None:
        super().__init__(init_string, key, port=port, library=library,
                         not_receiving_retry_ms=not_receiving_retry_ms, no_ack_retry_ms=no_ack_retry_ms,
                         no_reply_retry_ms=no_reply_retry_ms)
        self.did = did
        self.reply_retry_ms = reply_retry_ms
        self.reply_attempt_ms = reply_attempt_ms
        self.lan_clients_only = lan_clients_only

    def _did(self) -> Optional[Text]:
        return self.did

    def __enter__(self) -> "Device":
        self.open()
        return self

    def receive(self, timeout_ms: int = 1000, capacity: int = MAX_MESSAGE) -> Optional[Command]:
        """Waits for one command; None when none came within timeout_ms (0:
        no limit). Commands are taken only while a receive waits: come back
        soon after each exchange, since meanwhile clients are refused.
        Receives of several threads take turns (the library takes one at a
        time); the time limit counts from the call's own turn."""
        return self._receive(timeout_ms, capacity, None)

    async def areceive(self, timeout_ms: int = 1000, capacity: int = MAX_MESSAGE) -> Optional[Command]:
        """:meth:`receive` for asyncio: runs in the loop's executor, so the
        event loop goes on; a cancelled task breaks the wait off."""
        return await in_thread(lambda abort: self._receive(timeout_ms, capacity, abort))

    def _receive(self, timeout_ms: int, capacity: int, abort: Optional[Abort]) -> Optional[Command]:
        option = 1 if self.lan_clients_only else 0
        library = self.library
        with _recv_turn:
            if abort is None:
                got = library.recv(timeout_ms, option, capacity)
            else:
                with abort.breaking(library.recv_break, "QLX_ZEPA_Recv"):
                    got = library.recv(timeout_ms, option, capacity)
        if got is None:
            return None
        handle, data = got
        return Command(self, handle, data)

    def serve(self, handler: Callable[[bytes], bytes], *, count: Optional[int] = None,
              should_stop: Optional[Callable[[], bool]] = None, poll_ms: int = 1000,
              on_error: Optional[Callable[[Command, QlxError], None]] = None) -> int:
        """Answers commands with handler(command) until count exchanges are
        done or should_stop() is true (checked at least every poll_ms).
        A response that cannot be delivered is passed to on_error (default:
        ignored) and the device goes on. Returns the number of commands
        taken."""
        taken = 0
        while (count is None or taken < count) and not (should_stop is not None and should_stop()):
            command = self.receive(poll_ms)
            if command is None:
                continue
            taken += 1
            with command:
                try:
                    command.reply(handler(command.data))
                except QlxError as e:
                    if on_error is not None:
                        on_error(command, e)
        return taken
