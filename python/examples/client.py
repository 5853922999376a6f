#!/usr/bin/env python3
"""A client that sends one command to a device and prints its response.

    client.py --did ABC-123456-DEF --key MyNetworkKey16ch --init INITSTRING "hello"

Within --timeout-ms it sends again while the device is not receiving yet or
does not acknowledge, and says so on standard error. Exit status: 0 response
printed, 1 failure (the result code's name is shown), 2 bad arguments.
"""

import argparse
import os
import sys

try:
    import qlx
except ImportError:  # run from the source tree, or from the installed examples
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:0] = [os.path.join(here, ".."), os.path.join(here, "..", "python")]
    import qlx


def main() -> int:
    parser = argparse.ArgumentParser(description="Sends MESSAGE to a device and prints its response.")
    parser.add_argument("--did", required=True, help="the target device, e.g. ABC-123456-DEF")
    parser.add_argument("--key", required=True, help="the network key, exactly 16 characters")
    parser.add_argument("--init", required=True, help="init string naming the three servers")
    parser.add_argument("--timeout-ms", type=int, default=10000, help="overall time limit (default 10000)")
    path = parser.add_mutually_exclusive_group()
    path.add_argument("--lan-only", action="store_true", help="only look on the local network")
    path.add_argument("--relay-only", action="store_true", help="only go through the relay servers")
    parser.add_argument("message", help="the command, 1 to 1280 bytes")
    args = parser.parse_args()

    said = set()

    def retrying(error: qlx.QlxError, attempt: int) -> None:
        if error.code not in said:
            said.add(error.code)
            print(f"client.py: {error.name}: sending again until the time limit", file=sys.stderr)

    try:
        with qlx.Client(args.init, args.key) as client:
            response = client.request(args.did, args.message.encode(), timeout_ms=args.timeout_ms,
                                      lan_only=args.lan_only, relay_only=args.relay_only, on_retry=retrying)
    except qlx.QlxError as e:
        print(f"client.py: {e}", file=sys.stderr)
        return 1
    print(response.decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
