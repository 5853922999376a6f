#!/bin/sh
# Installs a build into a scratch prefix and links an application against it
# the two usual ways: CMake's find_package and pkg-config.
# Usage: tests/install/check.sh BUILD_DIR
set -eu
BUILD=${1:?usage: tests/install/check.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
LIBDIR=$(ls -d "$WORK"/prefix/lib*/ | head -1)

cmake -S "$HERE" -B "$WORK/cmake-build" -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/cmake-build" >/dev/null
LD_LIBRARY_PATH=$LIBDIR "$WORK/cmake-build/consumer" >/dev/null
echo "find_package: linked and ran"

if command -v pkg-config >/dev/null 2>&1; then
    export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
    # shellcheck disable=SC2046
    cc -std=c99 -o "$WORK/consumer-pc" "$HERE/consumer.c" $(pkg-config --cflags --libs QLX_API_ZEPA64)
    LD_LIBRARY_PATH=$LIBDIR "$WORK/consumer-pc" >/dev/null
    echo "pkg-config: linked and ran"
else
    echo "pkg-config not installed: that way not checked"
fi
for f in include/QLX_API_ZEPA64.h bin/qlx-initstring bin/qlx-server bin/qlx-device bin/qlx-send; do
    [ -e "$WORK/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
ls "$LIBDIR"libQLX_API_ZEPA64.so.0.6 >/dev/null
echo "install: header, library with soname, tools present"
