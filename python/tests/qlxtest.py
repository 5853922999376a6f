"""Shared parts of the Python tests: the network-namespace guard, the
programs of this build, and child processes read line by line with bounded
waits."""

import os
import queue
import subprocess
import sys
import tempfile
import threading
import unittest
from typing import List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.path.dirname(PYTHON_DIR)
EXAMPLES = os.path.join(PYTHON_DIR, "examples")
PEER = os.path.join(HERE, "peer.py")

KEY = "PythonTestKey16c"
#: Every wait on a child process is bounded by this (seconds).
WAIT_S = 30.0


def network_problem() -> str:
    """Empty when this process may open sockets; otherwise why not. Aborts
    the process when it is not in a network namespace of its own: the
    library broadcasts on every interface."""
    why = os.environ.get("QLX_NETNS_UNAVAILABLE", "")
    if why:
        return why
    if os.environ.get("QLX_IN_NETNS") != "1":
        sys.stderr.write("FATAL: networked test started outside tests/netns-run.sh; run it through ctest\n")
        os.abort()
    try:
        own, first = os.readlink("/proc/self/ns/net"), os.readlink("/proc/1/ns/net")
    except OSError:
        own, first = "", ""
    if own and own == first:
        sys.stderr.write("FATAL: this process shares the network namespace of process 1; refusing to send\n")
        os.abort()
    return ""


class NetworkTest(unittest.TestCase):
    """A test that opens sockets: it runs only inside the test namespace."""

    def setUp(self) -> None:
        why = network_problem()
        if why:
            self.skipTest("networked test skipped: " + why)
        self.children: List["Child"] = []

    def tearDown(self) -> None:
        for child in self.children:
            child.stop()

    def spawn(self, argv: List[str]) -> "Child":
        child = Child(argv)
        self.children.append(child)
        return child


def program(variable: str) -> str:
    """A program of this build, named by the environment (set by ctest)."""
    path = os.environ.get(variable, "")
    if not path:
        raise unittest.SkipTest(f"{variable} is not set (run the tests through ctest)")
    return path


def init_string(*hosts: str) -> str:
    """The init string of three hosts, made by qlx-initstring."""
    text = "".join(h + "," for h in hosts)
    done = subprocess.run([program("QLX_INITSTRING_PATH"), "encode", text], capture_output=True, text=True,
                          timeout=WAIT_S, check=True)
    return done.stdout.strip()


class Child:
    """A child process whose standard output is read line by line."""

    def __init__(self, argv: List[str]) -> None:
        self.argv = argv
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     text=True, bufsize=1)
        self.lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self.seen: List[str] = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, text: str, timeout_s: float = WAIT_S) -> str:
        """The next line that contains text; AssertionError when the output
        ends or the time runs out first."""
        while True:
            try:
                line = self.lines.get(timeout=timeout_s)
            except queue.Empty:
                raise AssertionError(f"no line with {text!r} within {timeout_s} s; saw {self.seen}; "
                                     f"stderr: {self.stderr()}") from None
            if line is None:
                self.lines.put(None)
                raise AssertionError(f"output ended before a line with {text!r}; saw {self.seen}; "
                                     f"stderr: {self.stderr()}")
            self.seen.append(line)
            if text in line:
                return line

    def release(self) -> None:
        """Writes one line to the child's standard input."""
        assert self.proc.stdin is not None
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def wait(self, timeout_s: float = WAIT_S) -> int:
        return self.proc.wait(timeout=timeout_s)

    def stderr(self) -> str:
        self.err.flush()
        self.err.seek(0)
        return self.err.read()

    def stop(self) -> None:
        """Ends the child by its pid: SIGTERM, then SIGKILL after 10 s."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc.stdin is not None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        # The reader sees the end of the output once the child is gone.
        self.reader.join(10)
        if not self.reader.is_alive() and self.proc.stdout is not None:
            self.proc.stdout.close()
        self.err.close()
