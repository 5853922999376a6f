"""The retry loops of send, request and reply: paced against a peer that
never receives, and a request that sends again after no answer at all."""

import sys
import unittest
from typing import List

import qlx
from qlxtest import KEY, PEER, Child, NetworkTest, init_string

SELF = "PYS-1-ELF"
NEVER = "PYN-2-EVER"
LATE = "PYL-3-ATE"
LIMIT_MS = 2000


def most_attempts(limit_ms: int) -> int:
    """The most attempts that the pacing allows within limit_ms: the first
    at once, the next twenty each at least 10 ms after the one before, then
    20, 40, 80 and then 100 ms (the jitter only lengthens a pause), the last
    pause possibly cut short by the limit."""
    attempts, at, pause = 1, 0, 10
    while at < limit_ms:
        at += pause
        attempts += 1
        if attempts > 20:
            pause = min(100, 2 * pause)
    return attempts


class PacedRetries(NetworkTest):
    def setUp(self) -> None:
        super().setUp()
        # Nobody serves these addresses: every exchange stays on the local network.
        self.init = init_string("127.0.0.1", "127.0.0.2", "127.0.0.3")

    def peer(self, role: str, did: str, *extra: str) -> Child:
        return self.spawn([sys.executable, PEER, role, "--did", did, "--key", KEY, "--init", self.init, *extra])

    def test_the_pacing_bounds_the_attempts_to_a_peer_that_never_receives(self):
        self.assertLessEqual(most_attempts(LIMIT_MS), 100)
        never = self.peer("device", NEVER, "--never-receive")
        never.expect("ready")
        with qlx.Device(self.init, KEY, SELF) as me:
            # A client that sends to this process and never waits for the response.
            holder = self.peer("client", SELF, "--message", "answer me", "--hold")
            command = None
            for _ in range(30):
                command = me.receive(1000)
                if command is not None:
                    break
            self.assertIsNotNone(command)
            holder.expect("sent")
            rows = [
                ("send", "QLX_ERR_DEVICE_NOT_RECEIVING", lambda hook: me.send(
                    NEVER, b"send", lan_only=True, not_receiving_retry_ms=LIMIT_MS, on_retry=hook)),
                ("request", "QLX_ERR_DEVICE_NOT_RECEIVING", lambda hook: me.request(
                    NEVER, b"request", lan_only=True, timeout_ms=LIMIT_MS, on_retry=hook)),
                ("reply", "QLX_ERR_CLIENT_NOT_RECEIVING", lambda hook: command.reply(
                    b"never taken", not_receiving_retry_ms=LIMIT_MS, on_retry=hook)),
            ]
            for what, name, call in rows:
                with self.subTest(what):
                    retried: List[str] = []
                    with self.assertRaises(qlx.QlxBusyError) as caught:
                        call(lambda error, attempt: retried.append(error.name))
                    self.assertEqual(caught.exception.name, name)
                    attempts = 1 + len(retried)
                    self.assertGreaterEqual(attempts, 2, "it was not retried at all")
                    self.assertLessEqual(attempts, most_attempts(LIMIT_MS))
                    self.assertEqual(set(retried), {name})
            command.close()

    def test_a_device_busy_for_a_moment_is_still_reached(self):
        rows = [
            ("send", "PYM-4-OMENT", lambda client, did, hook: client.send(
                did, b"busy?", lan_only=True, not_receiving_retry_ms=20000, on_retry=hook).receive(10000)),
            ("request", "PYM-5-OMENT", lambda client, did, hook: client.request(
                did, b"busy?", lan_only=True, timeout_ms=20000, on_retry=hook)),
        ]
        with qlx.Client(self.init, KEY) as client:
            for what, did, call in rows:
                with self.subTest(what):
                    # The device takes its first Recv only once the client has been refused.
                    device = self.peer("device", did, "--hold", "--reply", "free now")
                    device.expect("ready")
                    refused: List[str] = []

                    def release(error: qlx.QlxError, attempt: int) -> None:
                        refused.append(error.name)
                        if len(refused) == 1:
                            device.release()

                    self.assertEqual(call(client, did, release), b"free now")
                    self.assertEqual(set(refused), {"QLX_ERR_DEVICE_NOT_RECEIVING"})
                    self.assertEqual(device.expect("command"), "command busy?")

    def test_a_request_sends_again_when_nobody_answered(self):
        late: List[Child] = []
        seen: List[str] = []

        def start_the_device(error: qlx.QlxError, attempt: int) -> None:
            seen.append(error.name)
            if not late:
                # Only now does the device come up; the next attempt finds it.
                late.append(self.peer("device", LATE, "--reply", "here now"))
                late[0].expect("receiving")

        with qlx.Client(self.init, KEY) as client:
            answer = client.request(LATE, b"anyone there?", lan_only=True, timeout_ms=30000,
                                    on_retry=start_the_device)
        self.assertEqual(answer, b"here now")
        self.assertEqual(seen[0], "QLX_ERR_NO_SERVER_REPLY")
        self.assertEqual(late[0].expect("command"), "command anyone there?")


if __name__ == "__main__":
    unittest.main()
