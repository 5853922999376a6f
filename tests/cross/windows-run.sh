#!/bin/sh
# The Windows job: cross-builds the library, the programs and the test suite
# with MinGW-w64 (GoogleTest built from Debian's googletest sources) and runs
# every test program under Wine 8, each in a network namespace of its own
# with its own Wine prefix and Wine server (tests/cross/wine-run.sh), then
# the interoperability matrix (tests/cross/interop.sh) against a native
# qlx-server.
#
#   tests/cross/windows-run.sh BUILD_DIR [NATIVE_BUILD_DIR]
#
# NATIVE_BUILD_DIR (default build/normal) holds the native qlx-server,
# qlx-device and qlx-send for the matrix; it is built when missing.
# Needs: g++-mingw-w64-x86-64-posix, wine, wine64, googletest, iproute2,
# util-linux. Exit status 0 when everything passed.
set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [NATIVE_BUILD_DIR]" >&2
    exit 2
fi
SRC_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$1
NATIVE_DIR=${2:-$SRC_DIR/build/normal}
JOBS=${QLX_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Wine runs are heavy on the shared machine: eight at a time at most.
[ "$JOBS" -gt 8 ] && JOBS=8

for tool in x86_64-w64-mingw32-g++-posix wine wineserver wineboot; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "windows-run: $tool not found (Debian packages g++-mingw-w64-x86-64-posix wine wine64)" >&2
        exit 2
    fi
done
if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
    echo "windows-run: GoogleTest sources not found (Debian package googletest)" >&2
    exit 2
fi

mkdir -p "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)

# One prepared Wine prefix; every run takes a hard-linked copy of it. It is
# made inside a namespace too, since Wine's start-up starts its services.
TEMPLATE=$BUILD_DIR/wine-template
if [ ! -f "$TEMPLATE/system.reg" ]; then
    rm -rf "$TEMPLATE"
    echo "windows-run: preparing a Wine prefix"
    "$SRC_DIR/tests/netns-run.sh" sh -c '
        export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
        unset DISPLAY
        wineboot -i >"$1.log" 2>&1
        rc=$?
        wineserver -w
        exit $rc' wineboot "$TEMPLATE"
    if [ ! -f "$TEMPLATE/system.reg" ]; then
        echo "windows-run: wineboot could not make a prefix:" >&2
        tail -n 20 "$TEMPLATE.log" >&2
        exit 1
    fi
fi
export QLX_WINE_TEMPLATE="$TEMPLATE"

# The Linux-side helper that binds for the test peers what Wine cannot.
PROXY=$BUILD_DIR/wine_peer_proxy
if ! g++ -std=c++17 -O1 -Wall -Wextra -Werror -o "$PROXY" "$SRC_DIR/tests/cross/wine_peer_proxy.cpp"; then
    echo "windows-run: the peer helper did not build" >&2
    exit 1
fi
export QLX_WINE_PEER_PROXY="$PROXY"

LOG=$BUILD_DIR/windows-run.log
: >"$LOG"
echo "windows-run: configure and build (log: $LOG)"
if ! cmake -S "$SRC_DIR" -B "$BUILD_DIR" \
        -DCMAKE_TOOLCHAIN_FILE="$SRC_DIR/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLX_BUILD_TESTS=ON >>"$LOG" 2>&1; then
    tail -n 30 "$LOG"
    exit 1
fi
# The test programs' cases are listed right after each link, under Wine.
if ! cmake --build "$BUILD_DIR" -j "$JOBS" >>"$LOG" 2>&1; then
    grep -E 'error|Error' "$LOG" | head -n 30
    exit 1
fi
if grep -q 'warning:' "$LOG"; then
    grep -A3 'warning:' "$LOG" | head -n 40
    echo "windows-run: the build has warnings" >&2
    exit 1
fi

status=0
echo "windows-run: the test suite under Wine"
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure -E '^source_layers$' || status=1

if [ ! -x "$NATIVE_DIR/server/qlx-server" ]; then
    cmake -S "$SRC_DIR" -B "$NATIVE_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
        cmake --build "$NATIVE_DIR" -j "$JOBS" --target qlx-server qlx-device qlx-send >/dev/null || exit 1
fi
echo "windows-run: interoperability matrix"
"$SRC_DIR/tests/cross/interop.sh" "$NATIVE_DIR" "$BUILD_DIR" || status=1
exit $status
