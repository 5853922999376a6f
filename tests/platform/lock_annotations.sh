#!/bin/sh
# Checks that the lock annotations of platform_internal.h do their work:
# each case is a few lines against the library's headers, compiled by clang
# with the thread-safety analysis as the QLX_THREAD_SAFETY build does. A
# breach (a call needing the lock made without it, a guarded variable read
# without it, the lock taken twice or kept, a wait test without its
# annotation) must fail with the analysis's message; the right use must
# compile. Every case must also compile with g++ -Wall -Wextra -Werror,
# where the macros are empty.
#
# Usage: lock_annotations.sh SRC_DIR INCLUDE_DIR GENERATED_DIR
# Exit status 77 (skipped) when clang++ is not installed.
set -u
src=${1:?usage: lock_annotations.sh SRC_DIR INCLUDE_DIR GENERATED_DIR}
inc=${2:?}
gen=${3:?}
CLANG=${CLANGXX:-clang++}
GXX=${GXX:-g++}
if ! command -v "$CLANG" >/dev/null 2>&1; then
    echo "lock_annotations: $CLANG not found, skipped"
    exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# case NAME EXPECTED CODE: EXPECTED is "ok" or a text the analysis's error
# must contain.
case_() {
    name=$1
    expected=$2
    printf '#include "delivery/delivery_internal.h"\n%s\n' "$3" >"$tmp/$name.cpp"
    if "$CLANG" -std=c++17 -fsyntax-only -Wthread-safety -Werror=thread-safety -I"$inc" -I"$src" -I"$gen" \
        "$tmp/$name.cpp" >"$tmp/$name.out" 2>&1; then
        got=ok
    else
        got=fails
    fi
    if [ "$expected" = ok ]; then
        if [ "$got" != ok ]; then
            echo "FAIL $name: clang refused the right use:"
            cat "$tmp/$name.out"
            failures=$((failures + 1))
        fi
    elif [ "$got" = ok ]; then
        echo "FAIL $name: clang let the breach pass (expected: $expected)"
        failures=$((failures + 1))
    elif ! grep -qF "$expected" "$tmp/$name.out"; then
        echo "FAIL $name: refused, but not with \"$expected\":"
        cat "$tmp/$name.out"
        failures=$((failures + 1))
    fi
    if command -v "$GXX" >/dev/null 2>&1 &&
        ! "$GXX" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$inc" -I"$src" -I"$gen" "$tmp/$name.cpp" \
            >"$tmp/$name.gxx" 2>&1; then
        echo "FAIL $name: g++ refused it (the macros must be empty there):"
        cat "$tmp/$name.gxx"
        failures=$((failures + 1))
    fi
}

case_ wait_under_lock ok 'void P(void) { QLX_Lock(); QLX_WaitForEngine(1); QLX_Unlock(); }'
case_ wait_without_lock "calling function 'QLX_WaitForEngine' requires holding mutex 'QLX_gLockCap'" \
    'void P(void) { QLX_WaitForEngine(1); }'
case_ table_read_under_lock ok \
    'int P(void) { QLX_Lock(); int b = gDeviceInfo[0].bSending; QLX_Unlock(); return b; }'
case_ table_read_without_lock "reading variable 'gDeviceInfo' requires holding mutex 'QLX_gLockCap'" \
    'int P(void) { return gDeviceInfo[0].bSending; }'
case_ state_write_without_lock "writing variable 'gState_APSSelect' requires holding mutex 'QLX_gLockCap'" \
    'void P(void) { gState_APSSelect = 0; }'
case_ lock_kept "mutex 'QLX_gLockCap' is still held at the end of function" 'void P(void) { QLX_Lock(); }'
case_ unlock_not_held "releasing mutex 'QLX_gLockCap' that was not held" 'void P(void) { QLX_Unlock(); }'
case_ close_under_lock "cannot call function 'QLX_CloseHandleUnchecked' while mutex 'QLX_gLockCap' is held" \
    'void P(void) { QLX_Lock(); QLX_CloseHandleUnchecked(1); QLX_Unlock(); }'
case_ requiring_function ok 'QLX_REQUIRES_LOCK static int P(void) { return SearchDeviceInfoByDID(nullptr); }'
case_ wait_test_annotated ok 'void P(void)
{
    QLX_Lock();
    auto ended = []() QLX_REQUIRES_LOCK { return gFlagRecv != 0; };
    QLX_WaitRestOfCycle(QLX_MonotonicMs() + QLX_CYCLE_MS, ended);
    QLX_Unlock();
}'
case_ wait_test_bare "reading variable 'gFlagRecv' requires holding mutex 'QLX_gLockCap'" 'void P(void)
{
    QLX_Lock();
    auto ended = []() { return gFlagRecv != 0; };
    QLX_WaitRestOfCycle(QLX_MonotonicMs() + QLX_CYCLE_MS, ended);
    QLX_Unlock();
}'

if [ "$failures" -ne 0 ]; then
    echo "lock_annotations: $failures failure(s)"
    exit 1
fi
echo "lock_annotations: every case as expected"
