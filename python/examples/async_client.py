#!/usr/bin/env python3
"""An asyncio client that asks several devices at once and prints each
response as it comes.

    async_client.py --key MyNetworkKey16ch --init INITSTRING ABC-1-DEF XYZ-2-UVW ...

Each device gets the command "status? #1" (the number keeps commands that
may repeat apart: the same bytes again within 60 s would be acknowledged
and answered with the first one's response, but not delivered again). Exit status: 0 every device answered, 1 some did not,
2 bad arguments.
"""

import argparse
import asyncio
import os
import sys

try:
    import qlx
except ImportError:  # run from the source tree, or from the installed examples
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:0] = [os.path.join(here, ".."), os.path.join(here, "..", "python")]
    import qlx


async def ask(client: qlx.Client, did: str, command: bytes, timeout_ms: int, lan_only: bool) -> bool:
    try:
        # The whole exchange, limit included; a cancelled task would break it off.
        response = await client.arequest(did, command, timeout_ms=timeout_ms, lan_only=lan_only)
    except qlx.QlxError as e:
        print(f"{did}: {e.name} ({e.code})", flush=True)
        return False
    print(f"{did}: {response.decode(errors='replace')}", flush=True)
    return True


async def main() -> int:
    parser = argparse.ArgumentParser(description="Asks every DID at once and prints the responses.")
    parser.add_argument("--key", required=True, help="the network key, exactly 16 characters")
    parser.add_argument("--init", required=True, help="init string naming the three servers")
    parser.add_argument("--timeout-ms", type=int, default=10000, help="time limit per device (default 10000)")
    parser.add_argument("--lan-only", action="store_true", help="only look on the local network")
    parser.add_argument("--seq", type=int, default=1, help="sequence number carried in the command")
    parser.add_argument("did", nargs="+", help="the devices to ask")
    args = parser.parse_args()

    command = f"status? #{args.seq}".encode()
    try:
        with qlx.Client(args.init, args.key) as client:
            # Requests to different devices run side by side.
            answered = await asyncio.gather(*(ask(client, did, command, args.timeout_ms, args.lan_only)
                                              for did in args.did))
    except qlx.QlxError as e:
        print(f"async_client.py: {e}", file=sys.stderr)
        return 1
    return 0 if all(answered) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
