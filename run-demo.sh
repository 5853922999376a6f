#!/bin/sh
# Builds everything and runs the demo: a reference server with three
# configured addresses and two relays, a device, and two clients (one over
# the local network, one through the relays), all inside a private network
# namespace so that nothing leaves this machine.
set -eu
cd "$(dirname "$0")"
JOBS=$(nproc 2>/dev/null || echo 2)

echo "Building the library, the tools and the examples (build/normal) ..."
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$JOBS" --target qlx-server qlx-device qlx-send qlx-initstring >/dev/null

exec tests/netns-run.sh demo/demo.sh build/normal
