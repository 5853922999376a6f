"""The Python package against the programs in C: qlx-device answering a
Python client, and qlx-send asking a Python device (also one that is not
receiving yet)."""

import subprocess
import sys
import threading
import unittest

import qlx
from qlxtest import KEY, PEER, WAIT_S, NetworkTest, init_string, program

DID = "INT-777-EROP"


class AgainstThePrograms(NetworkTest):
    def setUp(self) -> None:
        super().setUp()
        self.init = init_string("127.0.0.1", "127.0.0.2", "127.0.0.3")

    def qlx_send(self, *extra: str, timeout_ms: int = 10000) -> subprocess.Popen:
        return subprocess.Popen([program("QLX_SEND_PATH"), "--did", DID, "--key", KEY, "--init", self.init,
                                 "--lan-only", "--timeout-ms", str(timeout_ms), *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_python_client_and_qlx_device(self):
        device = self.spawn([program("QLX_DEVICE_PATH"), "--did", DID, "--key", KEY, "--init", self.init,
                             "--reply", "answer from C"])
        device.expect("device INT-000777-EROP ready")
        with qlx.Client(self.init, KEY) as client:
            self.assertEqual(client.request(DID, b"question from Python", lan_only=True), b"answer from C")
        line = device.expect("exchange 1: command of")
        self.assertIn('"question from Python"', line)
        device.expect("exchange 1: response of 13 bytes taken by the client")

    def test_qlx_send_and_python_device(self):
        with qlx.Device(self.init, KEY, DID) as device:
            served = []
            stop = threading.Event()
            thread = threading.Thread(target=lambda: served.append(
                device.serve(lambda c: b"Python heard: " + c, count=1, should_stop=stop.is_set, poll_ms=200)))
            thread.start()
            try:
                send = self.qlx_send("from C")
                out, err = send.communicate(timeout=WAIT_S)
            finally:
                stop.set()
                thread.join(WAIT_S)
        self.assertEqual(send.returncode, 0, err)
        self.assertEqual(out, "Python heard: from C\n")
        self.assertEqual(served, [1])

    def test_qlx_send_sends_again_while_the_python_device_is_not_receiving(self):
        device = self.spawn([sys.executable, PEER, "device", "--did", DID, "--key", KEY, "--init", self.init,
                             "--hold", "--reply", "finally"])
        device.expect("ready")
        send = self.qlx_send("are you there", timeout_ms=20000)
        assert send.stderr is not None
        # qlx-send says that it sends again; only then may the device receive.
        said = send.stderr.readline()
        self.assertIn("the device is not receiving yet (QLX_ERR_DEVICE_NOT_RECEIVING): sending again", said)
        device.release()
        out, err = send.communicate(timeout=WAIT_S)
        self.assertEqual(send.returncode, 0, said + err)
        self.assertEqual(out, "finally\n")
        self.assertEqual(device.expect("command"), "command are you there")


if __name__ == "__main__":
    unittest.main()
