#!/bin/sh
# The demo proper; run-demo.sh starts it inside a network namespace.
# Usage: demo/demo.sh BUILD_DIR
set -u
BUILD=${1:?usage: demo/demo.sh BUILD_DIR}

if [ "${QLX_IN_NETNS:-}" != 1 ]; then
    echo "demo: not inside the demo's network namespace (${QLX_NETNS_UNAVAILABLE:-run ./run-demo.sh})" >&2
    exit 1
fi

SERVER=$BUILD/server/qlx-server
# The device's command, which run-demo.sh --device-arch replaces with an ARM
# build under qemu-user (words split: emulator, its options, program).
DEVICE=${QLX_DEMO_DEVICE:-$BUILD/examples/qlx-device}
DEVICE_NOTE=${QLX_DEMO_DEVICE_NOTE:-}
SEND=$BUILD/examples/qlx-send
INITSTRING=$BUILD/tools/qlx-initstring
KEY=DemoNetworkKey16
DID=DEMO-001001-LAMP
LOGS=$(mktemp -d)
SERVER_PID=""
DEVICE_PID=""

cleanup() {
    [ -n "$DEVICE_PID" ] && kill "$DEVICE_PID" 2>/dev/null && wait "$DEVICE_PID" 2>/dev/null
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$LOGS"
}
trap cleanup EXIT INT TERM

say() { printf '\n[demo] %s\n' "$*"; }
# Waits up to $2 seconds for the pattern $1 in file $3.
wait_for() {
    i=0
    while [ $i -lt $(( $2 * 10 )) ]; do
        grep -q "$1" "$3" 2>/dev/null && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

say "This runs in a private network namespace: loopback and one virtual LAN (10.77.0.0/24)."
INIT=$($INITSTRING encode "127.0.0.1,127.0.0.2,127.0.0.3,") || exit 1
say "The init string names the three configured servers 127.0.0.1, 127.0.0.2, 127.0.0.3:"
echo "       $INIT"

say "Step 1: start the reference server: configured servers on port 32700 of the three"
echo "       addresses, and two relay servers (ServerID 1001 on 127.0.0.1:32801, 1002 on 127.0.0.2:32802)."
$SERVER --key "$KEY" --server 127.0.0.1 --server 127.0.0.2 --server 127.0.0.3 \
    --relay 1001@127.0.0.1:32801 --relay 1002@127.0.0.2:32802 >"$LOGS/server.log" 2>&1 &
SERVER_PID=$!
sleep 0.3

say "Step 2: start a device with the DID $DID. It asks the configured servers for the"
echo "       servers it may use, probes them, keeps the ones that answer as its relays and reports"
echo "       that choice to the configured servers (registration)."
[ -n "$DEVICE_NOTE" ] && echo "       The device is $DEVICE_NOTE; the server and the clients are native."
$DEVICE --did "$DID" --key "$KEY" --init "$INIT" --echo >"$LOGS/device.log" 2>&1 &
DEVICE_PID=$!
if wait_for "registered" 15 "$LOGS/server.log"; then
    echo "       The server saw the registration:"
    grep "registered" "$LOGS/server.log" | head -3 | sed 's/^/         server: /'
else
    echo "       The device did not register within 15 seconds; server log:"
    sed 's/^/         server: /' "$LOGS/server.log"
    exit 1
fi
sleep 1

ok=0
say "Step 3: a client on the same LAN sends \"hello over the LAN\" with --lan-only: it broadcasts a"
echo "       search for the DID, the device answers, and the command goes straight to it."
if RESP=$($SEND --did "$DID" --key "$KEY" --init "$INIT" --lan-only "hello over the LAN"); then
    echo "       The device answered: \"$RESP\""
    ok=$((ok + 1))
else
    echo "       The local-network exchange failed."
fi

say "Step 4: another client sends \"hello through the relays\" with --relay-only: it asks the"
echo "       configured servers for the device's relays and sends the command through them; the"
echo "       relays forward it to the device and carry the response back."
if RESP=$($SEND --did "$DID" --key "$KEY" --init "$INIT" --relay-only "hello through the relays"); then
    echo "       The device answered: \"$RESP\""
    ok=$((ok + 1))
else
    echo "       The relay exchange failed."
fi

say "What the device reported:"
sed 's/^/         device: /' "$LOGS/device.log"
say "What the server forwarded:"
grep -E "command|response" "$LOGS/server.log" | head -12 | sed 's/^/         server: /'

echo
if [ $ok -eq 2 ]; then
    echo "Summary: the device registered with two relays and answered both commands, one over the LAN and one through the relays."
    exit 0
fi
echo "Summary: $ok of 2 exchanges succeeded."
exit 1
