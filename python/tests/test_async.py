"""The asyncio forms: arequest, asend and areceive of a client, areceive and
areply of a device; the event loop goes on while they wait, and a cancelled
task breaks its call off."""

import asyncio
import os
import subprocess
import sys
import tempfile
import threading
import unittest

import qlx
from qlxtest import EXAMPLES, KEY, PEER, WAIT_S, Child, NetworkTest, init_string


def in_function(thread: threading.Thread, name: str) -> bool:
    """True while the thread's innermost frame is the function of that name."""
    frame = sys._current_frames().get(thread.ident or -1)
    return frame is not None and frame.f_code.co_name == name

ECHO = "PYE-20-CHO"
NEVER = "PYN-21-EVER"
SELF = "PYS-22-ELF"


class Async(NetworkTest):
    def setUp(self) -> None:
        super().setUp()
        self.init = init_string("127.0.0.1", "127.0.0.2", "127.0.0.3")
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def peer(self, role: str, did: str, *extra: str) -> Child:
        return self.spawn([sys.executable, PEER, role, "--did", did, "--key", KEY, "--init", self.init, *extra])

    def test_a_client_requests_and_the_loop_goes_on_meanwhile(self):
        # The device answers the first command only once another coroutine
        # of the same loop has run while the request waits.
        mark = os.path.join(self.scratch.name, "the-loop-ran")
        device = self.peer("device", ECHO, "--count", "2", "--after", mark)
        device.expect("ready")

        async def main(client: qlx.Client):
            request = asyncio.ensure_future(client.arequest(ECHO, b"async 1", lan_only=True, timeout_ms=20000))
            await asyncio.sleep(0)
            open(mark, "w").close()
            first = await asyncio.wait_for(request, WAIT_S)
            handle = await client.asend(ECHO, b"async 2", lan_only=True, not_receiving_retry_ms=10000)
            with handle:
                second = await handle.areceive(10000)
            return first, second

        with qlx.Client(self.init, KEY) as client:
            self.assertEqual(asyncio.run(main(client)), (b"async 1", b"async 2"))
        self.assertEqual(device.expect("command"), "command async 1")
        self.assertEqual(device.expect("command"), "command async 2")

    def test_a_device_receives_and_replies(self):
        with qlx.Device(self.init, KEY, SELF) as device:
            client = self.peer("client", SELF, "--message", "hello async")

            async def main() -> bytes:
                for _ in range(int(WAIT_S)):
                    command = await device.areceive(1000)
                    if command is not None:
                        break
                self.assertIsNotNone(command)
                with command:
                    await command.areply(b"world, async")
                return command.data

            self.assertEqual(asyncio.run(main()), b"hello async")
        self.assertEqual(client.expect("response"), "response world, async")

    def test_a_cancelled_call_is_broken_off(self):
        never = self.peer("device", NEVER, "--never-receive")
        never.expect("ready")

        async def main(device: qlx.Device) -> None:
            loop = asyncio.get_running_loop()
            retrying = asyncio.Event()

            def retried(error: qlx.QlxError, attempt: int) -> None:
                loop.call_soon_threadsafe(retrying.set)

            async def receiving() -> None:
                for _ in range(int(WAIT_S * 100)):
                    if any(in_function(thread, "recv") for thread in threading.enumerate()):
                        return
                    await asyncio.sleep(0.01)

            rows = [
                # A request that would go on sending for a minute, and a
                # receive without a time limit; each cancelled once under way.
                ("arequest", lambda: device.arequest(NEVER, b"cancel me", lan_only=True, timeout_ms=60000,
                                                     on_retry=retried),
                 retrying.wait, lambda: device.arequest(NEVER, b"my turn", lan_only=True, timeout_ms=200)),
                ("areceive", lambda: device.areceive(0), receiving, lambda: device.areceive(200)),
            ]
            for what, long_call, under_way, next_call in rows:
                with self.subTest(what):
                    task = asyncio.ensure_future(long_call())
                    await asyncio.wait_for(under_way(), WAIT_S)
                    task.cancel()
                    with self.assertRaises(asyncio.CancelledError):
                        await task
                    # The next call of the same kind gets its turn only once
                    # the cancelled one has ended.
                    try:
                        result = await asyncio.wait_for(next_call(), WAIT_S)
                    except qlx.QlxBusyError as e:
                        result = e.name
                    self.assertIn(result, (None, "QLX_ERR_DEVICE_NOT_RECEIVING"))

        with qlx.Device(self.init, KEY, SELF) as device:
            asyncio.run(main(device))

    def test_the_example_asks_two_devices_at_once(self):
        # Device A answers only once device B has its command: the example's
        # requests must run side by side.
        mark = os.path.join(self.scratch.name, "b-has-its-command")
        device_a = self.peer("device", "PYA-23-AAA", "--after", mark, "--reply", "A fine")
        device_b = self.peer("device", "PYB-24-BBB", "--mark", mark, "--reply", "B fine")
        device_a.expect("receiving")
        device_b.expect("receiving")
        done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "async_client.py"), "--key", KEY, "--init",
                               self.init, "--lan-only", "--timeout-ms", "20000", "PYA-23-AAA", "PYB-24-BBB"],
                              capture_output=True, text=True, timeout=WAIT_S * 2)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(sorted(done.stdout.splitlines()), ["PYA-23-AAA: A fine", "PYB-24-BBB: B fine"])
        self.assertEqual(device_a.expect("command"), "command status? #1")

    def test_text_is_refused_before_a_thread_is_taken(self):
        client = qlx.Client(self.init, KEY)
        with self.assertRaises(TypeError):
            asyncio.run(client.arequest(ECHO, "text"))


if __name__ == "__main__":
    unittest.main()
