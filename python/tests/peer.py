#!/usr/bin/env python3
"""The other party of a Python test, in a process of its own (the library
allows one initialisation per process). It reports on standard output, one
line per step, and with --hold waits for a line on standard input before it
starts to receive, so that the test decides when it is ready.

    peer.py device --did D --key K --init I [--hold] [--reply TEXT] [--count N]
                   [--mark FILE] [--after FILE] [--hold-reply]
        ready / receiving / command TEXT / replied | error NAME  (per command)
        --mark FILE: FILE is made once a command is taken
        --after FILE: the reply waits until FILE exists
        --hold-reply: the reply waits for a line on standard input
    peer.py device ... --never-receive
        ready, then never calls Recv: every command is refused as not
        receiving, until the test ends the process
    peer.py client --did D --key K --init I --message M [--hold]
        sent / receiving / response TEXT | error NAME
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import qlx  # noqa: E402


def say(*words: str) -> None:
    print(" ".join(words), flush=True)


#: Every wait of the peer is bounded by this many seconds.
WAIT_S = 30


def wait_for_file(path: str) -> bool:
    for _ in range(WAIT_S * 100):
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


def device(args: argparse.Namespace) -> int:
    with qlx.Device(args.init, args.key, args.did) as dev:
        say("ready")
        if args.never_receive:
            sys.stdin.readline()
            return 0
        if args.hold:
            sys.stdin.readline()
        for _ in range(args.count):
            say("receiving")
            command = None
            for _ in range(WAIT_S):
                command = dev.receive(1000)
                if command is not None:
                    break
            if command is None:
                say("error", "no command")
                return 1
            with command:
                say("command", command.data.decode())
                if args.mark:
                    open(args.mark, "w").close()
                if args.after and not wait_for_file(args.after):
                    say("error", "no " + args.after)
                    return 1
                if args.hold_reply:
                    sys.stdin.readline()
                try:
                    command.reply(args.reply.encode() if args.reply else command.data)
                except qlx.QlxError as e:
                    say("error", e.name)
                    return 1
            say("replied")
    return 0


def client(args: argparse.Namespace) -> int:
    with qlx.Client(args.init, args.key) as cli:
        try:
            handle = cli.send(args.did, args.message.encode(), lan_only=True, not_receiving_retry_ms=10000)
        except qlx.QlxError as e:
            say("error", e.name)
            return 1
        say("sent")
        if args.hold:
            sys.stdin.readline()
        say("receiving")
        with handle:
            try:
                response = handle.receive(10000)
            except qlx.QlxError as e:
                say("error", e.name)
                return 1
        say("response", response.decode())
    return 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["device", "client"])
    parser.add_argument("--did", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--init", required=True)
    parser.add_argument("--message", default="")
    parser.add_argument("--reply")
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--hold-reply", action="store_true")
    parser.add_argument("--never-receive", action="store_true")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--mark")
    parser.add_argument("--after")
    args = parser.parse_args()
    return device(args) if args.role == "device" else client(args)


if __name__ == "__main__":
    sys.exit(main())
