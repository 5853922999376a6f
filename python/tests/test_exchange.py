"""A Python device and a Python client, each in its own process, on the test
namespace's local network: whole exchanges, the retry rules of both sides,
the context managers, and errors named by their code."""

import sys
import threading
import unittest

import qlx
from qlxtest import EXAMPLES, KEY, PEER, Child, NetworkTest, init_string

DID = "PYT-4242-HON"


class PythonExchange(NetworkTest):
    def setUp(self) -> None:
        super().setUp()
        # Nobody serves these addresses: every exchange stays on the local network.
        self.init = init_string("127.0.0.1", "127.0.0.2", "127.0.0.3")

    def peer(self, role: str, *extra: str) -> Child:
        return self.spawn([sys.executable, PEER, role, "--did", DID, "--key", KEY, "--init", self.init, *extra])

    def test_the_example_device_answers_the_client(self):
        device = self.spawn([sys.executable, f"{EXAMPLES}/device.py", "--did", DID, "--key", KEY, "--init",
                             self.init, "--count", "3"])
        device.expect(f"device {DID} ready")
        with qlx.Client(self.init, KEY) as client:
            # Each command differs: the same bytes again within 60 s would
            # be acknowledged but not delivered.
            for seq in range(1, 4):
                with self.subTest(seq=seq):
                    command = f"reading #{seq}".encode()
                    self.assertEqual(client.request(DID, command, timeout_ms=10000, lan_only=True), command)
        for seq in range(1, 4):
            self.assertIn(f"b'reading #{seq}'", device.expect(f"exchange {seq}: command of"))
        device.expect(f"device {DID} stopped after 3 exchange(s)")
        self.assertEqual(device.wait(), 0)

    def test_the_client_sends_again_while_the_device_is_not_receiving(self):
        device = self.peer("device", "--hold", "--reply", "pong")
        device.expect("ready")
        retries = []

        def release_device(error: qlx.QlxError, attempt: int) -> None:
            retries.append(error.name)
            if len(retries) == 1:
                device.release()

        with qlx.Client(self.init, KEY) as client:
            # The device waits for the test before its first Recv.
            with self.assertRaises(qlx.QlxError) as caught:
                client.send(DID, b"ping 1", lan_only=True, not_receiving_retry_ms=0)
            self.assertEqual(caught.exception.name, "QLX_ERR_DEVICE_NOT_RECEIVING")
            self.assertEqual(caught.exception.code, -23)

            with client.send(DID, b"ping 2", lan_only=True, not_receiving_retry_ms=15000,
                             on_retry=release_device) as handle:
                self.assertEqual(handle.receive(10000), b"pong")
        self.assertGreaterEqual(len(retries), 1)
        self.assertEqual(set(retries), {"QLX_ERR_DEVICE_NOT_RECEIVING"})
        self.assertEqual(device.expect("command"), "command ping 2")
        device.expect("replied")

    def test_the_device_sends_again_while_the_client_is_not_receiving(self):
        with qlx.Device(self.init, KEY, DID) as device:
            client = self.peer("client", "--hold", "--message", "hello")
            command = None
            for _ in range(20):
                command = device.receive(1000)
                if command is not None:
                    break
            self.assertIsNotNone(command)
            client.expect("sent")
            retries = []

            def release_client(error: qlx.QlxError, attempt: int) -> None:
                retries.append(error.name)
                if len(retries) == 1:
                    client.release()

            with command:
                self.assertEqual(command.data, b"hello")
                # The client waits for the test before its RecvFrom.
                with self.assertRaises(qlx.QlxError) as caught:
                    command.reply(b"world", not_receiving_retry_ms=0)
                self.assertEqual(caught.exception.name, "QLX_ERR_CLIENT_NOT_RECEIVING")
                command.reply(b"world", not_receiving_retry_ms=15000, on_retry=release_client)
            self.assertEqual(set(retries), {"QLX_ERR_CLIENT_NOT_RECEIVING"})
            self.assertEqual(client.expect("response"), "response world")
            self.assertEqual(device.status().client_handles, 0)

    def test_context_managers_close_handles_and_the_library(self):
        device = self.peer("device", "--reply", "ok")
        device.expect("ready")
        client = qlx.Client(self.init, KEY)
        with self.assertRaises(RuntimeError):
            with client:
                with client.send(DID, b"open and close", lan_only=True, not_receiving_retry_ms=10000) as handle:
                    self.assertEqual(client.status().device_handles, 1)
                    self.assertEqual(handle.receive(10000), b"ok")
                self.assertEqual(client.status().device_handles, 0)
                raise RuntimeError("leaves the block")
        self.assertFalse(client.is_open)
        with self.assertRaises(qlx.QlxError) as caught:
            client.status()
        self.assertEqual(caught.exception.name, "QLX_ERR_NOT_INITIALIZED")
        device.expect("replied")

    def test_initialization_errors_carry_their_names(self):
        rows = [
            ("short key", lambda: qlx.Client(self.init, "0123456789abcde"), "QLX_ERR_INVALID_KEY"),
            ("bad init string", lambda: qlx.Client("XYZ", KEY), "QLX_ERR_INVALID_INIT_STRING"),
            ("bad DID", lambda: qlx.Device(self.init, KEY, "not a did"), "QLX_ERR_INVALID_DID"),
        ]
        for what, make, name in rows:
            with self.subTest(what):
                with self.assertRaises(qlx.QlxError) as caught:
                    with make():
                        pass
                self.assertEqual(caught.exception.name, name)
                self.assertEqual(caught.exception.function, "QLX_ZEPA_Initialize")
        with qlx.Client(self.init, KEY):
            with self.assertRaises(qlx.QlxError) as caught:
                with qlx.Client(self.init, KEY):
                    pass
            self.assertEqual(caught.exception.name, "QLX_ERR_ALREADY_INITIALIZED")

    def test_detection_without_servers_reports_nothing_found(self):
        with qlx.Client(self.init, KEY) as client:
            info = client.network_detect(300)
            status = client.status()
        self.assertEqual((info.detected, info.wan_ip, info.lan_ip, info.behind_nat), (False, "0.0.0.0", "0.0.0.0",
                                                                                     None))
        self.assertIsNone(status.last_contact_s)

    def test_a_device_is_also_a_client_and_serves_from_a_thread(self):
        # serve() in a thread: waiting calls release the interpreter lock.
        other = self.peer("device", "--reply", "from the other device")
        other.expect("ready")
        with qlx.Device(self.init, KEY, "PYT-1-SERVE") as device:
            served = []
            stop = threading.Event()
            thread = threading.Thread(target=lambda: served.append(
                device.serve(lambda c: c, should_stop=stop.is_set, poll_ms=200)))
            thread.start()
            try:
                answer = device.request(DID, b"device to device", timeout_ms=10000, lan_only=True)
            finally:
                stop.set()
                thread.join(10)
        self.assertEqual(answer, b"from the other device")
        self.assertEqual(served, [0])
        self.assertFalse(thread.is_alive())


if __name__ == "__main__":
    unittest.main()
