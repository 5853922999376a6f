#!/bin/sh
# Cross-builds the library, the tools, the examples, qlx-server and the whole
# test suite for 64-bit (aarch64) or 32-bit (armhf) ARM Linux, and runs every
# test under qemu-user; networked ones inside the test namespace, as in the
# native run (ctest, in parallel). The build treats every warning as an error,
# so a printf format that is wrong for the target's integer sizes (%lu for a
# uint64_t on 32 bits) fails it.
#
#   tests/cross/arm-run.sh aarch64|armhf [BUILD_DIR]     (default build/ARCH)
#
# Needs Debian's g++-aarch64-linux-gnu or g++-arm-linux-gnueabihf, qemu-user
# and googletest (the sources GoogleTest is built from). qlx-server is built
# without hiredis and libmicrohttpd, which are not installed for the target:
# its Redis store and metrics endpoint are tested by the native run only.
# QLX_JOBS sets the parallelism (default: the number of processors).
set -eu

ARCH=${1:-}
case "$ARCH" in
    aarch64) TRIPLE=aarch64-linux-gnu; QEMU=qemu-aarch64; MACHINE=AArch64; CXXPKG=g++-aarch64-linux-gnu ;;
    armhf) TRIPLE=arm-linux-gnueabihf; QEMU=qemu-arm; MACHINE=ARM; CXXPKG=g++-arm-linux-gnueabihf ;;
    *) echo "usage: $0 aarch64|armhf [BUILD_DIR]" >&2; exit 2 ;;
esac
SRC_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${2:-$SRC_DIR/build/$ARCH}
JOBS=${QLX_JOBS:-$(nproc 2>/dev/null || echo 2)}

need() {
    if ! command -v "$1" >/dev/null 2>&1 && [ ! -e "$1" ]; then
        echo "arm-run: $1 not found (Debian package $2)" >&2
        exit 2
    fi
}
need "$TRIPLE-g++" "$CXXPKG"
need "$QEMU" qemu-user
need /usr/src/googletest/CMakeLists.txt googletest
need readelf binutils

cmake -S "$SRC_DIR" -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$SRC_DIR/cmake/linux-$ARCH.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build "$BUILD_DIR" -j "$JOBS"

# What runs below must be the target's programs, not the build machine's.
for f in "$BUILD_DIR"/libQLX_API_ZEPA64.so "$BUILD_DIR"/examples/qlx-device "$BUILD_DIR"/server/qlx-server; do
    m=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
    if [ "$m" != "$MACHINE" ]; then
        echo "arm-run: $f is built for '$m', not $MACHINE" >&2
        exit 1
    fi
done

ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure
