#!/usr/bin/env bash
# Cross-builds the Windows DLL and the example programs with MinGW-w64 and
# checks what can be checked without Windows:
#   - the build is free of warnings (-Wall -Wextra, as everywhere);
#   - the DLL's export table holds exactly the functions of the public header;
#   - the DLL and the programs import only the operating system's libraries.
#
#   tests/cross/windows-build.sh BUILD_DIR
#
# Needs Debian's g++-mingw-w64-x86-64-posix. Exit status 0 when every check
# passed.
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
BUILD_DIR=$1
SRC_DIR=$(cd "$(dirname "$0")/../.." && pwd)
PREFIX=x86_64-w64-mingw32
OBJDUMP=$PREFIX-objdump
HEADER=$SRC_DIR/include/QLX_API_ZEPA64.h
# The libraries of Windows itself that the DLL and the programs may import.
SYSTEM_DLLS="kernel32.dll ws2_32.dll iphlpapi.dll msvcrt.dll"

for tool in $PREFIX-g++-posix $PREFIX-gcc-posix $OBJDUMP; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "windows-build: $tool not found (Debian package g++-mingw-w64-x86-64-posix)" >&2
        exit 2
    fi
done

passed=0
failed=0
check() { # NAME STATUS
    if [ "$2" -eq 0 ]; then
        echo "PASS: $1"
        passed=$((passed + 1))
    else
        echo "FAIL: $1"
        failed=$((failed + 1))
    fi
}
finish() {
    echo "windows-build: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit $?
}

mkdir -p "$BUILD_DIR"
LOG=$BUILD_DIR/windows-build.log
: >"$LOG"

cmake -S "$SRC_DIR" -B "$BUILD_DIR" \
    -DCMAKE_TOOLCHAIN_FILE="$SRC_DIR/cmake/mingw-w64-x86_64.cmake" \
    -DQLX_BUILD_TESTS=OFF >>"$LOG" 2>&1
check "configure with the MinGW-w64 toolchain" $?
[ "$failed" -eq 0 ] || { tail -n 30 "$LOG"; finish; }

# A full rebuild, so that every warning of every file shows in the log.
cmake --build "$BUILD_DIR" --clean-first -j"$(nproc)" >>"$LOG" 2>&1
check "build of the DLL and the examples" $?
if grep -qi 'warning' "$LOG"; then
    grep -i -A3 'warning' "$LOG" | head -n 40
    check "build without warnings" 1
else
    check "build without warnings" 0
fi

DLL=$BUILD_DIR/QLX_API_ZEPA64.dll
if [ ! -f "$DLL" ]; then
    check "QLX_API_ZEPA64.dll exists" 1
    tail -n 30 "$LOG"
    finish
fi

# The expected names come from the public header's declarations, so a
# function missing from (or added to) the .def file shows here.
expected=$(grep -oE '\b(QLX_ZEPA_[A-Za-z_]+|RunQLX_SM)\(' "$HEADER" | tr -d '(' | sort -u)
actual=$("$OBJDUMP" -p "$DLL" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
if [ "$(echo "$expected" | wc -l)" -eq 16 ] && [ "$expected" = "$actual" ]; then
    check "export table holds exactly the sixteen public functions" 0
else
    echo "expected exports:"; echo "$expected" | sed 's/^/  /'
    echo "actual exports:"; echo "$actual" | sed 's/^/  /'
    check "export table holds exactly the sixteen public functions" 1
fi

# The export list written for Microsoft's toolchain names the same sixteen.
DEF=$BUILD_DIR/QLX_API_ZEPA64.def
def_names=$([ -f "$DEF" ] && sed -n '/^EXPORTS/,$p' "$DEF" | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' | grep -v '^EXPORTS$' | sort)
if [ -n "$def_names" ] && [ "$def_names" = "$expected" ]; then
    check "QLX_API_ZEPA64.def (for lib /def:) lists exactly the sixteen" 0
else
    echo "QLX_API_ZEPA64.def lists:"; echo "$def_names" | sed 's/^/  /'
    check "QLX_API_ZEPA64.def (for lib /def:) lists exactly the sixteen" 1
fi

imports_ok() { # FILE ALLOWED
    local name bad=0
    for name in $("$OBJDUMP" -p "$1" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z'); do
        case " $2 " in
            *" $name "*) ;;
            *) echo "  $(basename "$1") imports $name"; bad=1 ;;
        esac
    done
    return $bad
}
imports_ok "$DLL" "$SYSTEM_DLLS"
rc=$?
check "QLX_API_ZEPA64.dll imports only system libraries" $rc
programs=0
for file in "$BUILD_DIR"/examples/*.exe; do
    [ -f "$file" ] || continue
    programs=$((programs + 1))
    imports_ok "$file" "$SYSTEM_DLLS qlx_api_zepa64.dll"
    rc=$?
    check "$(basename "$file") imports only the library and system libraries" $rc
done
[ "$programs" -gt 0 ]
check "example programs built" $?

finish
