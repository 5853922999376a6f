#!/bin/sh
# Builds everything and runs the demo: a reference server with three
# configured addresses and two relays, a device, and two clients (one over
# the local network, one through the relays), all inside a private network
# namespace so that nothing leaves this machine.
#
# Usage: [QLX_JOBS=N] ./run-demo.sh [--device-arch aarch64|armhf]
#   --device-arch: the device is that ARM build of qlx-device (build/ARCH),
#   run under qemu-user, with the server and the clients native, as a camera
#   or a hub on a board talks to servers and phones or PCs.
set -eu
cd "$(dirname "$0")"
JOBS=${QLX_JOBS:-$(nproc 2>/dev/null || echo 2)}

ARCH=""
case "${1:-}" in
    "") ;;
    --device-arch) ARCH=${2:-} ;;
    *) echo "usage: $0 [--device-arch aarch64|armhf]" >&2; exit 2 ;;
esac
case "$ARCH" in
    "") ;;
    aarch64) TRIPLE=aarch64-linux-gnu; QEMU=qemu-aarch64 ;;
    armhf) TRIPLE=arm-linux-gnueabihf; QEMU=qemu-arm ;;
    *) echo "run-demo: --device-arch is aarch64 or armhf" >&2; exit 2 ;;
esac

echo "Building the library, the tools and the examples (build/normal) ..."
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$JOBS" --target qlx-server qlx-device qlx-send qlx-initstring >/dev/null

if [ -n "$ARCH" ]; then
    echo "Building the $ARCH device (build/$ARCH) ..."
    cmake -S . -B "build/$ARCH" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-$ARCH.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "build/$ARCH" -j "$JOBS" --target qlx-device >/dev/null
    QLX_DEMO_DEVICE="$(command -v "$QEMU") -L /usr/$TRIPLE $PWD/build/$ARCH/examples/qlx-device"
    QLX_DEMO_DEVICE_NOTE="an $ARCH program under $QEMU"
    export QLX_DEMO_DEVICE QLX_DEMO_DEVICE_NOTE
fi

exec tests/netns-run.sh demo/demo.sh build/normal
