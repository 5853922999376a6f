"""The result codes, the exception that carries them, and the library's
calls before Initialize. Opens no socket."""

import os
import pickle
import re
import unittest

import qlx
from qlx import _retry, codes
from qlxtest import KEY, SOURCE_DIR

HEADER = os.path.join(SOURCE_DIR, "include", "QLX_API_ZEPA64.h")
TOP_CMAKE = os.path.join(SOURCE_DIR, "CMakeLists.txt")
CODES_HEADER = os.path.join(SOURCE_DIR, "include", "QLX_API_ZEPA64_codes.h")


def header_codes():
    """name -> number, as the public header defines them."""
    with open(HEADER) as f:
        text = f.read()
    return {name: int(value) for name, value in re.findall(r"#define (QLX_(?:OK|ERR_\w+))\s+\(?(-?\d+)\)?", text)}


def c_texts():
    """name -> text, as QLX_ResultText of the C codes header gives them."""
    with open(CODES_HEADER) as f:
        text = f.read()
    body = text[text.index("static inline const char *QLX_ResultText"):]
    found = {}
    for name, literals in re.findall(r'case (QLX_\w+):\s*return\s+((?:"(?:[^"\\]|\\.)*"\s*)+);', body):
        found[name] = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
    return found


class CodeTable(unittest.TestCase):
    def test_every_code_of_the_header_has_its_number_and_name(self):
        expected = header_codes()
        self.assertGreater(len(expected), 30)
        self.assertEqual(expected, qlx.CODES)
        for name, value in expected.items():
            with self.subTest(name):
                self.assertEqual(qlx.code_name(value), name)
                self.assertEqual(getattr(codes, name), value)

    def test_texts_are_those_of_the_c_header(self):
        expected = c_texts()
        self.assertEqual(set(expected), set(header_codes()))
        for name, text in expected.items():
            with self.subTest(name):
                self.assertEqual(qlx.code_text(qlx.CODES[name]), text)

    def test_values_that_are_no_code(self):
        rows = [(-8, "an unknown code"), (-38, "an unknown code"), (-100, "an unknown code"),
                (5, "a handle"), (100000000, "a handle")]
        for value, name in rows:
            with self.subTest(value=value):
                self.assertEqual(qlx.code_name(value), name)

    def test_the_error_carries_code_name_and_function(self):
        e = qlx.QlxError(-23, "QLX_ZEPA_SendTo")
        self.assertEqual((e.code, e.name, e.function), (-23, "QLX_ERR_DEVICE_NOT_RECEIVING", "QLX_ZEPA_SendTo"))
        self.assertIn("QLX_ZEPA_SendTo: QLX_ERR_DEVICE_NOT_RECEIVING (-23): the device is not waiting", str(e))


class ErrorClasses(unittest.TestCase):
    def test_each_code_raises_the_class_of_what_the_caller_does(self):
        busy, unreachable, argument = qlx.QlxBusyError, qlx.QlxUnreachableError, qlx.QlxArgumentError
        rows = [
            (-3, qlx.QlxTimeoutError, TimeoutError),
            (-18, busy, None), (-19, busy, None), (-20, busy, None), (-21, busy, None), (-22, busy, None),
            (-23, busy, None), (-24, busy, None),
            (-6, unreachable, None), (-25, unreachable, None), (-26, unreachable, None), (-27, unreachable, None),
            (-28, unreachable, None), (-29, unreachable, None), (-30, unreachable, None),
            (-9, argument, ValueError), (-10, argument, ValueError), (-11, argument, ValueError),
            (-12, argument, ValueError), (-13, argument, ValueError), (-15, argument, ValueError),
            (-37, argument, ValueError),
            (-1, qlx.QlxError, None), (-2, qlx.QlxError, None), (-31, qlx.QlxError, None),
            (-36, qlx.QlxError, None), (-99, qlx.QlxError, None), (-100, qlx.QlxError, None),
        ]
        subclasses = (qlx.QlxTimeoutError, busy, unreachable, argument)
        for code, cls, builtin in rows:
            with self.subTest(code=code):
                e = qlx.QlxError(code, "QLX_ZEPA_SendTo")
                self.assertIs(type(e), cls)
                self.assertIsInstance(e, qlx.QlxError)
                if builtin is not None:
                    self.assertIsInstance(e, builtin)
                self.assertNotIsInstance(e, tuple(c for c in subclasses if c is not cls))
                self.assertEqual((e.code, e.function), (code, "QLX_ZEPA_SendTo"))
                self.assertTrue(str(e).startswith(f"QLX_ZEPA_SendTo: {qlx.code_name(code)} ({code}): "), str(e))
                again = pickle.loads(pickle.dumps(e))
                self.assertEqual((type(again), again.code, str(again)), (cls, code, str(e)))

    def test_a_text_payload_is_refused_with_what_to_do(self):
        lib = qlx.Library()
        device = qlx.Device("AAAA", KEY, "ABC-1-DEF", library=lib)
        rows = [
            ("Library.send_to", lambda: lib.send_to("ABC-1-DEF", "text")),
            ("Library.send_back", lambda: lib.send_back(0, "text", 10)),
            ("Client.send", lambda: device.send("ABC-1-DEF", "text")),
            ("Client.request", lambda: device.request("ABC-1-DEF", "text")),
            ("Command.reply", lambda: qlx.Command(device, 0, b"command").reply("text")),
        ]
        for what, call in rows:
            with self.subTest(what):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertIn("bytes", str(caught.exception))
                self.assertIn(".encode()", str(caught.exception))

    def test_texts_that_name_one_device_share_its_turn(self):
        # The library finds a device's handle by the parsed DID, so texts
        # that parse alike must wait for each other.
        rows = [
            ("ABC-123-DEF", "abc-123-def", True),
            ("ABC-123-DEF", "ABC123DEF", True),
            ("ABC-123-DEF", "ABC-0123-DEF", True),
            ("ABCDEFGHIJ-1-X", "ABCDEFGHZZ-1-X", True),
            ("ABC-123-DEF", "ABC-124-DEF", False),
            ("ABC-123-DEF", "ABD-123-DEF", False),
            ("ABC-123-DEF", "ABC-123-DEG", False),
        ]
        for one, other, same in rows:
            with self.subTest(one=one, other=other):
                self.assertIs(_retry.turn(one) is _retry.turn(other), same)

    def test_the_package_version_is_the_projects(self):
        with open(TOP_CMAKE) as f:
            version = re.search(r"project\(QLX_API_ZEPA64 VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(qlx.__version__, version)


class LibraryBeforeInitialize(unittest.TestCase):
    def setUp(self):
        self.lib = qlx.Library()

    def test_version(self):
        text, number = self.lib.version()
        self.assertEqual(number, 0x00060400)
        self.assertTrue(text.startswith("QLX API Version:0.6.4.0(ZEPA)\n"), text)

    def test_every_call_but_initialize_says_not_initialized(self):
        calls = {
            "QLX_ZEPA_DeInitialize": lambda: self.lib.deinitialize(),
            "QLX_ZEPA_StatusCheck": lambda: self.lib.status(),
            "QLX_ZEPA_NetworkDetect": lambda: self.lib.network_detect(100),
            "QLX_ZEPA_SendTo": lambda: self.lib.send_to("ABC-1-DEF", b"x"),
            "QLX_ZEPA_SendToByServer": lambda: self.lib.send_to("ABC-1-DEF", b"x", 0, "AAAA", "0123456789abcdef"),
            "QLX_ZEPA_SendTo_Break": lambda: self.lib.send_to_break("ABC-1-DEF"),
            "QLX_ZEPA_RecvFrom": lambda: self.lib.recv_from(100000000, 10),
            "QLX_ZEPA_RecvFrom_Break": lambda: self.lib.recv_from_break(100000000),
            "QLX_ZEPA_Recv": lambda: self.lib.recv(10),
            "QLX_ZEPA_Recv_Break": lambda: self.lib.recv_break(),
            "QLX_ZEPA_SendBack": lambda: self.lib.send_back(0, b"x", 10),
            "QLX_ZEPA_SendBack_Break": lambda: self.lib.send_back_break(0),
            "QLX_ZEPA_CloseHandle": lambda: self.lib.close_handle(0),
        }
        for function, call in calls.items():
            with self.subTest(function):
                with self.assertRaises(qlx.QlxError) as caught:
                    call()
                self.assertEqual((caught.exception.name, caught.exception.function),
                                 ("QLX_ERR_NOT_INITIALIZED", function))

    def test_a_message_too_long_for_the_size_field_is_refused_before_the_call(self):
        with self.assertRaises(ValueError):
            self.lib.send_to("ABC-1-DEF", bytes(70000))

    def test_a_library_that_cannot_be_loaded_is_named(self):
        missing = os.path.join(SOURCE_DIR, "no-such-dir", "libQLX_API_ZEPA64.so.0.6")
        with self.assertRaises(OSError) as caught:
            qlx.Library(missing)
        self.assertIn(missing, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
