#!/usr/bin/env python3
"""A device that answers every command: with an echo, or with a fixed text.

    device.py --did ABC-123456-DEF --key MyNetworkKey16ch --init INITSTRING

Runs until interrupted (Ctrl-C) or until --count exchanges are done, and
reports each exchange on standard output.
"""

import argparse
import os
import signal
import sys

try:
    import qlx
except ImportError:  # run from the source tree, or from the installed examples
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:0] = [os.path.join(here, ".."), os.path.join(here, "..", "python")]
    import qlx


def main() -> int:
    parser = argparse.ArgumentParser(description="Answers every command it receives.")
    parser.add_argument("--did", required=True, help="this device's identifier, e.g. ABC-123456-DEF")
    parser.add_argument("--key", required=True, help="the network key, exactly 16 characters")
    parser.add_argument("--init", required=True, help="init string naming the three servers")
    parser.add_argument("--port", type=int, default=0, help="local UDP port (default 0: random)")
    parser.add_argument("--reply", help="answer every command with this text (default: an echo)")
    parser.add_argument("--count", type=int, help="exit after this many exchanges")
    args = parser.parse_args()

    stop = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.append(True))

    exchanges = 0

    def answer(command: bytes) -> bytes:
        nonlocal exchanges
        exchanges += 1
        print(f"exchange {exchanges}: command of {len(command)} bytes: {command!r}", flush=True)
        return args.reply.encode() if args.reply else command

    def failed(command: qlx.Command, error: qlx.QlxError) -> None:
        print(f"exchange {exchanges}: response not delivered: {error.name} ({error.code})", flush=True)

    try:
        with qlx.Device(args.init, args.key, args.did, port=args.port) as device:
            print(f"device {args.did} ready, waiting for commands", flush=True)
            device.serve(answer, count=args.count, should_stop=lambda: bool(stop), on_error=failed)
    except qlx.QlxError as e:
        print(f"device.py: {e}", file=sys.stderr)
        return 1
    print(f"device {args.did} stopped after {exchanges} exchange(s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
