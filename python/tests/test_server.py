"""A Python device registering with qlx-server and detecting its address.
A process of its own: the library learns its local address once per
process, from the first packet that tells it."""

import time
import unittest

import qlx
from qlxtest import KEY, NetworkTest, init_string, program


class WithTheServer(NetworkTest):
    def test_a_python_device_registers_and_detects_its_address(self):
        init = init_string("127.0.0.1", "127.0.0.2", "127.0.0.3")
        server = self.spawn([program("QLX_SERVER_PATH"), "--key", KEY, "--server", "127.0.0.1", "--server",
                             "127.0.0.2", "--server", "127.0.0.3", "--relay", "1001@127.0.0.1:32801"])
        server.expect("ready")
        with qlx.Device(init, KEY, "PYR-1-EGISTER") as device:
            status = device.status()
            for _ in range(200):
                if status.last_contact_s is not None:
                    break
                time.sleep(0.1)
                status = device.status()
            info = device.network_detect(5000)
        self.assertIsNotNone(status.last_contact_s, server.stderr())
        self.assertTrue(info.detected, info)
        # The server saw the device's own address and port: no NAT here.
        self.assertEqual((info.wan_ip, info.wan_ip6), ("127.0.0.1", "::ffff:127.0.0.1"), info)
        self.assertEqual(info.wan_port, info.lan_port, info)
        self.assertNotEqual(info.wan_port, 0, info)
        self.assertFalse(info.behind_nat, info)


if __name__ == "__main__":
    unittest.main()
