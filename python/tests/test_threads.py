"""One Client used from several threads: requests to one device take turns
instead of refusing each other as busy; requests to different devices run
side by side."""

import os
import sys
import tempfile
import threading
import time
import unittest
from typing import Dict, List

import qlx
from qlxtest import KEY, PEER, WAIT_S, Child, NetworkTest, init_string

ONE = "PYO-10-NE"
DEV_A = "PYA-11-AAA"
DEV_B = "PYB-12-BBB"


def in_function(thread: threading.Thread, name: str) -> bool:
    """True while the thread's innermost frame is the function of that name."""
    frame = sys._current_frames().get(thread.ident or -1)
    return frame is not None and frame.f_code.co_name == name


def poll(condition, what: str) -> None:
    for _ in range(int(WAIT_S * 100)):
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError(f"not within {WAIT_S} s: {what}")


class Threads(NetworkTest):
    def setUp(self) -> None:
        super().setUp()
        self.init = init_string("127.0.0.1", "127.0.0.2", "127.0.0.3")
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def peer(self, did: str, *extra: str) -> Child:
        return self.spawn([sys.executable, PEER, "device", "--did", did, "--key", KEY, "--init", self.init, *extra])

    def run_request(self, client: qlx.Client, did: str, data: bytes, results: Dict[bytes, object],
                    events: List[str], **options) -> threading.Thread:
        def run() -> None:
            try:
                results[data] = client.request(did, data, lan_only=True, **options)
            except BaseException as e:  # reported by the test's assertions
                results[data] = e
            events.append(f"{data.decode()} done")

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def test_requests_to_one_device_take_turns(self):
        # The device holds its first reply until the test lets it go.
        device = self.peer(ONE, "--count", "2", "--hold-reply")
        device.expect("ready")
        results: Dict[bytes, object] = {}
        events: List[str] = []
        with qlx.Client(self.init, KEY) as client:
            first = self.run_request(client, ONE, b"first", results, events, timeout_ms=30000)
            self.assertEqual(device.expect("command"), "command first")
            second = self.run_request(client, ONE, b"second", results, events, timeout_ms=30000,
                                      on_retry=lambda error, attempt: events.append(f"second {error.name}"))
            # The second request is either waiting for its turn, or (were it
            # not serialised) already being refused by the busy device.
            poll(lambda: in_function(second, "taking_turn") or events, "the second request waits or tries")
            device.release()  # the first reply
            device.release()  # and the second, whenever it comes
            first.join(WAIT_S * 2)
            second.join(WAIT_S * 2)
        self.assertFalse(first.is_alive() or second.is_alive())
        self.assertEqual(results, {b"first": b"first", b"second": b"second"})
        # Nothing of the second exchange happened before the first had ended.
        self.assertEqual(events[0], "first done", events)
        self.assertEqual(device.expect("command"), "command second")

    def test_requests_to_different_devices_run_side_by_side(self):
        # Device A answers only once device B has taken its command: were the
        # requests serialised, A's would wait for B's, which waits for A's.
        mark = os.path.join(self.scratch.name, "b-has-its-command")
        device_a = self.peer(DEV_A, "--after", mark, "--reply", "from A")
        device_b = self.peer(DEV_B, "--mark", mark, "--reply", "from B")
        device_a.expect("receiving")
        device_b.expect("receiving")
        results: Dict[bytes, object] = {}
        events: List[str] = []
        with qlx.Client(self.init, KEY) as client:
            to_a = self.run_request(client, DEV_A, b"to A", results, events, timeout_ms=20000)
            self.assertEqual(device_a.expect("command"), "command to A")
            to_b = self.run_request(client, DEV_B, b"to B", results, events, timeout_ms=20000)
            to_a.join(WAIT_S * 2)
            to_b.join(WAIT_S * 2)
        self.assertFalse(to_a.is_alive() or to_b.is_alive())
        self.assertEqual(results, {b"to A": b"from A", b"to B": b"from B"})
        device_a.expect("replied")
        device_b.expect("replied")

    def test_receives_of_several_threads_take_turns(self):
        # A second thread waits for commands while the first one's Recv
        # runs: it waits for its turn instead of being refused as busy.
        with qlx.Device(self.init, KEY, ONE) as device:
            got: List[object] = []

            def receive(timeout_ms: int) -> None:
                try:
                    got.append(device.receive(timeout_ms))
                except BaseException as e:
                    got.append(e)

            first = threading.Thread(target=receive, args=(5000,), daemon=True)
            first.start()
            poll(lambda: in_function(first, "recv"), "the first thread waits in the library's Recv")
            second = threading.Thread(target=receive, args=(200,), daemon=True)
            second.start()
            first.join(WAIT_S)
            second.join(WAIT_S)
        self.assertEqual(got, [None, None])


if __name__ == "__main__":
    unittest.main()
