"""The package as Python users install it: pip into a scratch directory,
offline, and imported from there; and the error that says where the
library was looked for. Opens no socket."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import qlx
from qlxtest import PYTHON_DIR, SOURCE_DIR, WAIT_S

PIP_TIMEOUT_S = 300
#: The interpreter of the tests first, then Debian's (python3-pip brings
#: setuptools and wheel along).
INTERPRETERS = [sys.executable, "/usr/bin/python3"]


def _missing_tools(python: str) -> str:
    """Empty when this interpreter can build the package offline: pip,
    setuptools and wheel importable; else which are not."""
    if not os.path.exists(python):
        return "the interpreter"
    missing = []
    for module in ("pip", "setuptools", "wheel"):
        done = subprocess.run([python, "-c", f"import {module}"], capture_output=True, timeout=WAIT_S)
        if done.returncode != 0:
            missing.append(module)
    return ", ".join(missing)


def _builder() -> "tuple[str, str]":
    """An interpreter that can build the package, or "" and why none can."""
    why = []
    for python in INTERPRETERS:
        missing = _missing_tools(python)
        if not missing:
            return python, ""
        why.append(f"{python} lacks {missing}")
    return "", "; ".join(why) + " (Debian: apt-get install python3-pip python3-setuptools)"


class PipInstall(unittest.TestCase):
    def test_pip_installs_a_typed_package_that_imports_and_loads_the_library(self):
        python, why = _builder()
        if not python:
            self.skipTest(why)
        library = os.environ.get("QLX_LIBRARY", "")
        if not library:
            self.skipTest("QLX_LIBRARY is not set (run the tests through ctest)")
        with tempfile.TemporaryDirectory() as scratch:
            # A copy of the source, so that the build leaves nothing in the tree.
            source = os.path.join(scratch, "source")
            shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "tests", "examples",
                                                                               "build", "*.egg-info"))
            target = os.path.join(scratch, "site")
            env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", PYTHONPATH="")
            done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                                   "--no-index", "--target", target, source],
                                  capture_output=True, text=True, env=env, timeout=PIP_TIMEOUT_S)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            probe = ("import importlib.metadata, os, qlx\n"
                     "print(os.path.dirname(qlx.__file__))\n"
                     "print(os.path.isfile(os.path.join(os.path.dirname(qlx.__file__), 'py.typed')))\n"
                     "print(importlib.metadata.version('qlx'), qlx.__version__)\n"
                     "print(qlx.Library().version()[1])\n")
            env = dict(os.environ, PYTHONPATH=target, QLX_LIBRARY=library)
            # Run from the scratch directory: the tree's own qlx is not on the path there.
            done = subprocess.run([python, "-c", probe], capture_output=True, text=True, env=env,
                                  cwd=scratch, timeout=WAIT_S)
            self.assertEqual(done.returncode, 0, done.stderr)
            where, typed, versions, number = done.stdout.splitlines()
            self.assertEqual(where, os.path.join(target, "qlx"))
            self.assertEqual(typed, "True")
            self.assertEqual(versions, f"{qlx.__version__} {qlx.__version__}")
            self.assertEqual(int(number), 0x00060400)


class MissingLibrary(unittest.TestCase):
    def setUp(self) -> None:
        self.saved = os.environ.get("QLX_LIBRARY")

    def tearDown(self) -> None:
        if self.saved is None:
            os.environ.pop("QLX_LIBRARY", None)
        else:
            os.environ["QLX_LIBRARY"] = self.saved

    def test_the_error_names_QLX_LIBRARY_and_every_place_tried(self):
        if not sys.platform.startswith("linux"):
            self.skipTest("the system loader's names are those of Linux here")
        missing = os.path.join(SOURCE_DIR, "no-such-dir", "libQLX_API_ZEPA64.so.0.6")
        system_names = ["libQLX_API_ZEPA64.so.0.6", "libQLX_API_ZEPA64.so"]
        rows = [
            ("QLX_LIBRARY unset", None, system_names),
            ("QLX_LIBRARY names a missing file", missing, [missing] + system_names),
        ]
        for what, value, places in rows:
            with self.subTest(what):
                if value is None:
                    os.environ.pop("QLX_LIBRARY", None)
                else:
                    os.environ["QLX_LIBRARY"] = value
                try:
                    qlx.Library()
                except OSError as e:
                    text = str(e)
                else:
                    self.skipTest("this system's loader finds an installed library")
                self.assertIn("QLX_LIBRARY", text)
                for place in places:
                    self.assertIn(place + ":", text)


if __name__ == "__main__":
    unittest.main()
