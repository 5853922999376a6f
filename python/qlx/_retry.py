"""Paced retries, the turns that let several threads share the library, and
the ending of a call from another thread (what an asyncio task that is
cancelled needs).

A retry loop never repeats at once: after each of the first RETRY_SHORT
refused attempts it pauses RETRY_FIRST_MS, then each further pause doubles,
up to RETRY_MAX_MS, each stretched by a random share of up to RETRY_JITTER
so that clients that were refused together do not come back together. A
peer busy for a moment (up to about 200 ms) is reached within about 10 ms
of its return, as it would be without a pause; one that stays busy gets
about ten attempts a second after that.
"""

import asyncio
import random
import threading
import time
from contextlib import contextmanager
from typing import Callable, Dict, Iterator, Mapping, Optional, Set, TypeVar

from .codes import QLX_ERR_USER_BREAK, QlxError

#: The first pauses after a refused attempt, in milliseconds.
RETRY_FIRST_MS = 10
#: How many pauses are RETRY_FIRST_MS before they start to double.
RETRY_SHORT = 20
#: The longest pause between two attempts, in milliseconds.
RETRY_MAX_MS = 100
#: Each pause is stretched by a random share from 0 to this.
RETRY_JITTER = 0.25

#: Called before each repeated attempt with the error that made it necessary
#: and the number of the attempt about to start (2, 3, ...).
RetryHook = Callable[[QlxError, int], None]

T = TypeVar("T")


def now_ms() -> float:
    return time.monotonic() * 1000.0


def retry_pause_ms(failed: int) -> float:
    """The pause, before its jitter, after the attempt numbered ``failed``
    (1, 2, ...): 10 ms for the first 20, then 20, 40, 80, then 100 ms each."""
    doublings = max(0, failed - RETRY_SHORT)
    return float(min(RETRY_MAX_MS, RETRY_FIRST_MS << min(doublings, 16)))


class Abort:
    """Lets another thread end a call: :meth:`fire` stops the retry loop's
    pauses and calls the break function of the library call now running
    (SendTo_Break, RecvFrom_Break, ...), which then ends with
    QLX_ERR_USER_BREAK."""

    def __init__(self) -> None:
        self._event = threading.Event()
        self._lock = threading.Lock()
        self._break: Optional[Callable[[], None]] = None

    @property
    def fired(self) -> bool:
        return self._event.is_set()

    def fire(self) -> None:
        self._event.set()
        # Under the lock: the break reaches only the call it was set for,
        # never one that another thread started after ours returned.
        with self._lock:
            if self._break is not None:
                try:
                    self._break()
                except QlxError:
                    pass  # not waiting yet, or over: fired again later

    def wait(self, seconds: float) -> bool:
        return self._event.wait(seconds)

    @contextmanager
    def breaking(self, stop: Callable[[], None], function: str) -> Iterator[None]:
        """Runs the body as a library call that ``stop`` ends."""
        with self._lock:
            if self._event.is_set():
                raise QlxError(QLX_ERR_USER_BREAK, function)
            self._break = stop
        try:
            yield
        finally:
            with self._lock:
                self._break = None


def with_retries(attempt: Callable[[], T], limits: Mapping[int, float], on_retry: Optional[RetryHook],
                 abort: Optional[Abort], start_ms: Optional[float] = None) -> T:
    """attempt() until it succeeds, paced. A QlxError whose code has a limit
    in ``limits`` (milliseconds from start_ms) is retried while that limit
    lasts; a pause never reaches past it. Any other error is raised."""
    start = now_ms() if start_ms is None else start_ms
    failed = 0
    while True:
        try:
            return attempt()
        except QlxError as e:
            failed += 1
            left = limits.get(e.code, 0) - (now_ms() - start)
            if left <= 0:
                raise
            pause = min(left, retry_pause_ms(failed) * (1.0 + random.uniform(0.0, RETRY_JITTER)))
            if abort is not None:
                if abort.wait(pause / 1000.0):
                    raise QlxError(QLX_ERR_USER_BREAK, e.function) from e
            else:
                time.sleep(pause / 1000.0)
            if on_retry is not None:
                on_retry(e, failed + 1)


# --- turns ------------------------------------------------------------------

_turns_lock = threading.Lock()
_turns: Dict[object, "threading.RLock"] = {}


def did_key(did: object) -> object:
    """The device a DID text names, as the library compares DIDs: letters
    and digits in runs (dashes and case do not count), the runs of letters
    cut to 8 characters, the number by its value. Texts that are no DID
    stand for themselves (the library refuses them)."""
    text = did.decode("ascii", "replace") if isinstance(did, (bytes, bytearray)) else str(did)
    out = []
    letter = True
    for ch in text[:64]:
        if "0" <= ch <= "9":
            if letter:
                out.append("-")
            out.append(ch)
            letter = False
        elif "a" <= ch <= "z" or "A" <= ch <= "Z":
            if not letter:
                out.append("-")
            out.append(ch.upper())
            letter = True
        elif ch != "-":
            break
    parts = "".join(out)[:63].split("-")
    if len(parts) == 3 and parts[0] and parts[1] and parts[2]:
        return (parts[0][:8], int(parts[1]) & 0xFFFFFFFF, parts[2][:8])
    return ("", text)


@contextmanager
def taking_turn(did: object) -> Iterator[None]:
    """Holds the turn of this device for the body; waits for it first."""
    with turn(did):
        yield


def turn(did: object) -> "threading.RLock":
    """The lock that a whole exchange with this device holds: the library
    keeps one device handle per DID, so two exchanges with one device at
    the same time would refuse each other (busy) or close each other's
    handle."""
    key = did_key(did)
    with _turns_lock:
        lock = _turns.get(key)
        if lock is None:
            lock = _turns[key] = threading.RLock()
        return lock


# --- asyncio ----------------------------------------------------------------

#: How often, and how long apart, a cancelled call's break is given again
#: until the call has ended (a break that comes before the call waits is
#: not kept by the library).
_BREAK_REPEATS = 400
_BREAK_EVERY_S = 0.025

_breakers: Set["asyncio.Task[None]"] = set()


async def _keep_breaking(future: "asyncio.Future[object]", abort: Abort) -> None:
    for _ in range(_BREAK_REPEATS):
        if future.done():
            break
        abort.fire()
        await asyncio.wait({future}, timeout=_BREAK_EVERY_S)
    if future.done() and not future.cancelled():
        future.exception()  # seen: the cancelled caller does not want it


async def in_thread(call: Callable[[Abort], T]) -> T:
    """Runs call(abort) in the event loop's default executor, so that the
    loop goes on meanwhile. When the awaiting task is cancelled (also by
    asyncio.wait_for), the call is broken off and ends soon after."""
    abort = Abort()
    loop = asyncio.get_running_loop()
    future = loop.run_in_executor(None, call, abort)
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        abort.fire()
        task = loop.create_task(_keep_breaking(future, abort))
        _breakers.add(task)
        task.add_done_callback(_breakers.discard)
        raise

