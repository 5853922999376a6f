#!/bin/sh
# Builds the libFuzzer targets in BUILD_DIR (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 30) from its
# seed corpus in fuzz/corpus/<target>/. New inputs go to BUILD_DIR, never into
# the committed corpus. Each runs inside a private network namespace
# (tests/netns-run.sh). Exits non-zero on any crash or sanitizer report.
#
# Usage: fuzz/run-fuzzers.sh BUILD_DIR [SECONDS]
set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [SECONDS]" >&2
    exit 2
fi
build=$1
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
jobs=$(nproc 2>/dev/null || echo 2)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DQLX_BUILD_FUZZ=ON -DQLX_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log"; echo "fuzz: configure failed" >&2; exit 1; }
rm -f "$build.configure.log"

targets=$(cd "$here" && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets || { echo "fuzz: build failed" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=0
for t in $targets; do
    work="$build/fuzz/work/$t"
    art="$build/fuzz/artifacts/$t/"
    log="$build/fuzz/$t.log"
    mkdir -p "$work" "$art"
    echo "fuzz: $t for ${seconds}s"
    # In a network namespace of its own: fuzz_dispatch reaches the library's
    # handlers, which read the interfaces, and runs only there.
    "$root/tests/netns-run.sh" "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$art" "$work" "$here/corpus/$t" >"$log" 2>&1
    rc=$?
    # A report can also come from a sanitizer that did not stop the run.
    if [ $rc -ne 0 ] || grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
        echo "fuzz: $t FAILED (exit $rc); log $log, inputs in $art" >&2
        tail -40 "$log" >&2
        failed=1
    else
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2
    fi
done
exit $failed
