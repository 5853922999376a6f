#!/bin/sh
# Builds and runs the whole test suite:
#   1. a normal build and every test (ctest, in parallel), then an install
#      into a scratch prefix that an application links the usual ways;
#   2. (not with quick) the networked tests of that build once more while
#      busy loops keep every core busy: they must not depend on its speed;
#   3. the library built with clang's thread-safety analysis, breaches of
#      the lock annotations being errors (QLX_THREAD_SAFETY=ON);
#   4. an AddressSanitizer + UndefinedBehaviorSanitizer build and every test;
#   5. a ThreadSanitizer build and the tests that start the engine thread;
#   6. each fuzz target for 30 seconds (libFuzzer, clang);
#   7. a cross-build of the Windows DLL with MinGW-w64 (warnings, exports);
#   8. cross-builds for 64-bit and 32-bit ARM Linux (aarch64, armhf), every
#      test run under qemu-user (tests/cross/arm-run.sh);
#   9. the Windows job: the test suite cross-built with MinGW-w64 and run
#      under Wine, and the interoperability matrix of Linux and Windows
#      devices and clients (tests/cross/windows-run.sh).
# Tests that open sockets run in private network namespaces (tests/netns-run.sh).
#
# Usage: [QLX_JOBS=N] ./run-tests.sh [quick|busy|tsa|arm|aarch64|armhf|windows]
#   quick: step 1 only; busy: the normal build and step 2 only; tsa: step 3
#   only; arm: step 8 only; aarch64, armhf: one of its jobs; windows: step 9
#   only (with the native build it needs).
set -eu
cd "$(dirname "$0")"

JOBS=${QLX_JOBS:-$(nproc 2>/dev/null || echo 2)}
MODE=${1:-all}
FUZZ_SECONDS=${QLX_FUZZ_SECONDS:-30}

step() { printf '\n=== %s ===\n' "$*"; }

arm_job() {
    step "$1 cross-build and tests under qemu-user"
    QLX_JOBS=$JOBS tests/cross/arm-run.sh "$1" "build/$1"
}
# The busy loops of step 2: one per core, each bounded by timeout(1) in
# case this script is killed outright, and ended by PID on every exit.
BUSY_PIDS=""
stop_busy_loops() {
    for pid in $BUSY_PIDS; do kill "$pid" 2>/dev/null || :; done
    for pid in $BUSY_PIDS; do wait "$pid" 2>/dev/null || :; done
    BUSY_PIDS=""
}
trap stop_busy_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
busy_job() {
    step "networked tests again, every core kept busy"
    cores=$(nproc 2>/dev/null || echo 2)
    i=0
    while [ "$i" -lt "$cores" ]; do
        timeout 1800 sh -c 'while :; do :; done' &
        BUSY_PIDS="$BUSY_PIDS $!"
        i=$((i + 1))
    done
    started=$(date +%s)
    ctest --test-dir build/normal -j "$JOBS" --output-on-failure -L network
    stop_busy_loops
    echo "networked tests under load: $(($(date +%s) - started)) s, $cores busy loops"
}
tsa_job() {
    step "the library under clang's thread-safety analysis"
    CC=clang CXX=clang++ cmake -S . -B build/tsa -DCMAKE_BUILD_TYPE=Debug -DQLX_THREAD_SAFETY=ON -DQLX_BUILD_TESTS=OFF
    cmake --build build/tsa -j "$JOBS" --target QLX_API_ZEPA64
}
windows_job() {
    step "Windows: test suite under Wine and interoperability matrix"
    tests/cross/windows-run.sh build/windows-tests build/normal
}
case "$MODE" in
    all | quick) ;;
    busy)
        cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build build/normal -j "$JOBS"
        busy_job
        step "networked tests passed under load"
        exit 0
        ;;
    tsa) tsa_job; exit 0 ;;
    aarch64 | armhf) arm_job "$MODE"; exit 0 ;;
    arm) arm_job aarch64; arm_job armhf; exit 0 ;;
    windows)
        cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build build/normal -j "$JOBS" --target qlx-server qlx-device qlx-send qlx-initstring
        windows_job
        step "Windows job passed"
        exit 0
        ;;
    *) echo "usage: $0 [quick|busy|tsa|arm|aarch64|armhf|windows]" >&2; exit 2 ;;
esac

step "normal build and tests"
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/normal -j "$JOBS"
ctest --test-dir build/normal -j "$JOBS" --output-on-failure

step "installation: find_package and pkg-config"
tests/install/check.sh build/normal

[ "$MODE" = quick ] && exit 0

busy_job
tsa_job

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DQLX_SANITIZE=address
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -j "$JOBS" --output-on-failure

step "ThreadSanitizer build and the tests that run the engine thread"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DQLX_SANITIZE=thread
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan -j "$JOBS" --output-on-failure -L network

step "fuzz targets, ${FUZZ_SECONDS} s each"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DQLX_BUILD_FUZZ=ON -DQLX_BUILD_TESTS=OFF
fuzz/run-fuzzers.sh build/fuzz "$FUZZ_SECONDS"

step "Windows cross-build (MinGW-w64)"
tests/cross/windows-build.sh build/windows

arm_job aarch64
arm_job armhf
windows_job

step "all tests passed"
