#!/bin/sh
# Interoperability of the Windows DLL with the Linux library: a native
# qlx-server (three configured addresses, two relays) and every pairing of
# {Linux, Windows} device x {Linux, Windows} client x {local network,
# relays}, one exchange each, with the example programs qlx-device and
# qlx-send (the Windows ones under Wine). Everything runs in one private
# network namespace (tests/netns-run.sh) with one Wine prefix and one Wine
# server of its own, stopped by its PID at the end.
#
#   tests/cross/interop.sh NATIVE_BUILD_DIR WINDOWS_BUILD_DIR
#
# QLX_WINE_TEMPLATE may name a prepared Wine prefix (windows-run.sh makes
# one); it is copied. Prints one PASS or FAIL line per exchange and a
# closing "interop: N passed, N failed"; exit status 0 when all passed.
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 NATIVE_BUILD_DIR WINDOWS_BUILD_DIR" >&2
    exit 2
fi
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${QLX_IN_NETNS:-}" != 1 ]; then
    if [ -n "${QLX_NETNS_UNAVAILABLE:-}" ]; then
        echo "interop: skipped: $QLX_NETNS_UNAVAILABLE"
        exit 0
    fi
    exec "$HERE/../netns-run.sh" "$0" "$@"
fi

NATIVE=$(cd "$1" && pwd)
WINDOWS=$(cd "$2" && pwd)
KEY=InteropNetKey16c
INIT=$("$NATIVE/tools/qlx-initstring" encode "127.0.0.1,127.0.0.2,127.0.0.3,") || exit 2

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qlx-interop.XXXXXX") || exit 2
SERVER_PID=""
DEVICE_PID=""
WINESERVER_PID=""

export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The example programs find QLX_API_ZEPA64.dll on Wine's search path.
export WINEPATH="$WINDOWS"
unset DISPLAY
if [ -n "${QLX_WINE_TEMPLATE:-}" ] && [ -f "$QLX_WINE_TEMPLATE/system.reg" ]; then
    cp -al "$QLX_WINE_TEMPLATE" "$WINEPREFIX" &&
        for f in system.reg user.reg userdef.reg; do
            cp --remove-destination "$QLX_WINE_TEMPLATE/$f" "$WINEPREFIX/$f"
        done
else
    mkdir -p "$WINEPREFIX"
fi

stop() { # PID: ends it and waits, boundedly
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null
    n=0
    while kill -0 "$1" 2>/dev/null && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
cleanup() {
    stop "$DEVICE_PID"
    stop "$SERVER_PID"
    if [ -n "$WINESERVER_PID" ]; then
        wineserver -k >/dev/null 2>&1
        stop "$WINESERVER_PID"
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Waits up to $2 seconds for the pattern $1 in file $3.
wait_for() {
    i=0
    while [ $i -lt $(($2 * 10)) ]; do
        grep -q "$1" "$3" 2>/dev/null && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

# The Wine server of this namespace; it stays while the programs come and
# go (-p), and is stopped by cleanup.
wineserver -f -p >"$WORK/wineserver.log" 2>&1 &
WINESERVER_PID=$!

# Every client here sends from 127.0.0.1: the server's budget of larger
# answers per source address (--amp-rate) would refuse the later relay
# lists of the matrix, so it is off for this one network of one host.
"$NATIVE/server/qlx-server" --amp-rate 0 --key "$KEY" --server 127.0.0.1 --server 127.0.0.2 --server 127.0.0.3 \
    --relay 1001@127.0.0.1:32801 --relay 1002@127.0.0.2:32802 ${QLX_INTEROP_SERVER_ARGS:-} >"$WORK/server.log" 2>&1 &
SERVER_PID=$!

program() { # SYSTEM NAME: the command that runs the example program
    if [ "$1" = linux ]; then
        echo "$NATIVE/examples/$2"
    else
        echo "wine $WINDOWS/examples/$2.exe"
    fi
}

passed=0
failed=0
exchange=0
for device in linux windows; do
    exchange=$((exchange + 1))
    case $device in linux) suffix=LNX ;; *) suffix=WIN ;; esac
    did="IOP-00100$exchange-$suffix"
    $(program $device qlx-device) --did "$did" --key "$KEY" --init "$INIT" --echo \
        >"$WORK/device-$device.log" 2>&1 </dev/null &
    DEVICE_PID=$!
    if ! wait_for "registered $did" 30 "$WORK/server.log"; then
        echo "FAIL: $device device registers with the native server"
        tr -d '\r' <"$WORK/device-$device.log" | sed 's/^/  device: /' | tail -n 5
        sed 's/^/  server: /' "$WORK/server.log" | tail -n 5
        failed=$((failed + 1))
        stop "$DEVICE_PID"
        DEVICE_PID=""
        continue
    fi
    echo "PASS: $device device registers with the native server"
    passed=$((passed + 1))
    for client in linux windows; do
        for path in lan relay; do
            case $path in
                lan) flag=--lan-only ;;
                relay) flag=--relay-only ;;
            esac
            text="$client client to $device device over $path"
            # Wine's output goes to files: its console handling of pipes
            # differs from that of files.
            $(program $client qlx-send) --did "$did" --key "$KEY" --init "$INIT" $flag \
                --timeout-ms 20000 "$text" >"$WORK/send.out" 2>"$WORK/send.err" </dev/null
            got=$(tr -d '\r' <"$WORK/send.out")
            if [ "$got" = "$text" ]; then
                echo "PASS: $text"
                passed=$((passed + 1))
            else
                echo "FAIL: $text (answer: \"$got\")"
                tr -d '\r' <"$WORK/send.err" | sed 's/^/  client: /' | tail -n 5
                failed=$((failed + 1))
            fi
        done
    done
    stop "$DEVICE_PID"
    DEVICE_PID=""
done

[ -n "${QLX_INTEROP_KEEP_LOG:-}" ] && cp "$WORK/server.log" "$QLX_INTEROP_KEEP_LOG"
echo "interop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
