#!/bin/sh
# Installs a build the ways a user does and checks what a user gets:
#   1. into a prefix of its own: an application links the installed library
#      with CMake's find_package and with pkg-config and runs without
#      LD_LIBRARY_PATH; every installed program starts; the manual pages
#      render; the Python package finds its library;
#   2. the same prefix moved elsewhere: the programs and the Python package
#      still find the library (run paths relative to the programs);
#   3. the default prefix /usr/local, staged with DESTDIR: the programs run
#      from the staged tree.
# Nothing runs with LD_LIBRARY_PATH, and ldconfig is never needed.
# Usage: tests/install/check.sh BUILD_DIR
set -eu
BUILD=${1:?usage: tests/install/check.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
unset LD_LIBRARY_PATH QLX_LIBRARY

PROGRAMS="qlx-initstring qlx-server qlx-device qlx-send qlx-status"
fail() { echo "install: $*"; exit 1; }

# Each installed program starts from PREFIX/bin and prints its usage.
programs_run() { # PREFIX
    for p in $PROGRAMS; do
        "$1/bin/$p" --help >/dev/null 2>&1 || fail "$1/bin/$p does not start"
    done
}

cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
LIBDIR=$(ls -d "$WORK"/prefix/lib*/ | head -1)

cmake -S "$HERE" -B "$WORK/cmake-build" -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/cmake-build" >/dev/null
"$WORK/cmake-build/consumer" >/dev/null || fail "the find_package consumer does not run"
echo "find_package: linked and ran"

if command -v pkg-config >/dev/null 2>&1; then
    export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
    # shellcheck disable=SC2046
    cc -std=c99 -o "$WORK/consumer-pc" "$HERE/consumer.c" $(pkg-config --cflags --libs QLX_API_ZEPA64)
    "$WORK/consumer-pc" >/dev/null || fail "the pkg-config consumer does not run"
    echo "pkg-config: linked and ran (run path from the .pc file)"
else
    echo "pkg-config not installed: that way not checked"
fi

for f in include/QLX_API_ZEPA64.h include/QLX_API_ZEPA64_codes.h share/doc/QLX_API_ZEPA64/LICENSE \
    share/doc/QLX_API_ZEPA64/CHANGELOG.md; do
    [ -e "$WORK/prefix/$f" ] || fail "missing after install: $f"
done
for p in $PROGRAMS; do
    [ -x "$WORK/prefix/bin/$p" ] || fail "missing after install: bin/$p"
done
ls "$LIBDIR"libQLX_API_ZEPA64.so.0.6 >/dev/null
echo "install: headers, library with soname, programs present"

# qlx-initstring carries the codec it uses in itself and loads no library.
if command -v readelf >/dev/null 2>&1; then
    for p in qlx-device qlx-send qlx-status; do
        readelf -d "$WORK/prefix/bin/$p" | grep -q 'R.*PATH.*\$ORIGIN/' ||
            fail "bin/$p has no run path relative to itself"
    done
fi
programs_run "$WORK/prefix"
echo "programs: run from $WORK/prefix without ldconfig or LD_LIBRARY_PATH"

# The pages are installed unless the build was configured without them.
if grep -q '^QLX_BUILD_MAN:BOOL=OFF' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "man pages: not built (QLX_BUILD_MAN=OFF)"
else
    pages=0
    for page in "$WORK"/prefix/share/man/man1/*.1 "$WORK"/prefix/share/man/man3/*.3; do
        [ -f "$page" ] || continue
        pages=$((pages + 1))
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page: $warnings"
    done
    [ "$pages" -eq 6 ] || fail "$pages manual pages installed, not 6"
    echo "man pages: 6 installed, each renders without warnings"
fi

PYDIR=$WORK/prefix/share/QLX_API_ZEPA64/python
python_loads() { # PYTHON_DIR PREFIX
    PYTHONPATH=$1 PYTHONDONTWRITEBYTECODE=1 python3 -c '
import sys, qlx
lib = qlx.Library()
assert lib.path.startswith(sys.argv[1]), lib.path
assert lib.version()[1] == 0x00060400
' "$2" || fail "the Python package in $1 does not load the library of $2"
}
if command -v python3 >/dev/null 2>&1; then
    python_loads "$PYDIR" "$WORK/prefix"
    echo "python: the installed package loads the installed library"
fi

mv "$WORK/prefix" "$WORK/moved"
programs_run "$WORK/moved"
if command -v python3 >/dev/null 2>&1; then
    python_loads "$WORK/moved/share/QLX_API_ZEPA64/python" "$WORK/moved"
fi
echo "moved prefix: programs and Python package still find the library"

DESTDIR=$WORK/staged cmake --install "$BUILD" --prefix /usr/local >/dev/null
programs_run "$WORK/staged/usr/local"
echo "prefix /usr/local (staged with DESTDIR): programs run"
