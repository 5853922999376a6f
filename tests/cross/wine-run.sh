#!/bin/sh
# Runs one Windows program under Wine inside a private network namespace of
# its own (tests/netns-run.sh), with a Wine prefix and a Wine server of its
# own, so that any number of these run side by side. Wine creates the
# program's sockets in its server process, so the server must live in the
# same namespace as the program.
#
# Usage: wine-run.sh PROGRAM.exe [ARGS...]
#
# QLX_WINE_TEMPLATE names a prepared prefix (windows-run.sh makes one with
# wineboot); each run takes a hard-linked copy of it (the registry files
# copied, since the server rewrites them) and removes it afterwards. Without
# one, the run makes a fresh prefix, which takes several seconds.
#
# The program's output goes to files, then to this script's stdout and
# stderr with the carriage returns of Windows text mode removed, because
# Wine's console handling of pipes differs from that of files. The exit
# status is the program's.

if [ "${QLX_IN_NETNS:-}" != 1 ] && [ -z "${QLX_NETNS_UNAVAILABLE:-}" ]; then
    exec "$(dirname "$0")/../netns-run.sh" "$0" "$@"
fi

if [ $# -lt 1 ]; then
    echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
    exit 2
fi
if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
    echo "wine-run: wine and wineserver are needed (Debian packages wine, wine64)" >&2
    exit 2
fi

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/qlx-wine.XXXXXX") || exit 2
prefix=$run_dir/prefix
if [ -n "${QLX_WINE_TEMPLATE:-}" ] && [ -f "$QLX_WINE_TEMPLATE/system.reg" ]; then
    cp -al "$QLX_WINE_TEMPLATE" "$prefix" &&
        for f in system.reg user.reg userdef.reg; do
            cp --remove-destination "$QLX_WINE_TEMPLATE/$f" "$prefix/$f"
        done || { rm -rf "$run_dir"; exit 2; }
fi

export WINEPREFIX="$prefix"
export WINEDEBUG=${WINEDEBUG:--all}
# No .NET or HTML engine: nothing here needs them, and asking for them
# would open dialogs.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Sockets of the namespace only; the X display of no one.
unset DISPLAY

# The Linux-side helper that binds, for the test peers, what Wine cannot
# (tests/cross/wine_peer_proxy.cpp); windows-run.sh builds it and names it.
proxy_pid=""
if [ -n "${QLX_WINE_PEER_PROXY:-}" ] && [ -x "$QLX_WINE_PEER_PROXY" ] && [ "${QLX_IN_NETNS:-}" = 1 ]; then
    "$QLX_WINE_PEER_PROXY" --lifetime 600 >"$run_dir/proxy.port" 2>"$run_dir/proxy.log" &
    proxy_pid=$!
    n=0
    while [ ! -s "$run_dir/proxy.port" ] && [ $n -lt 50 ]; do
        sleep 0.05
        n=$((n + 1))
    done
    QLX_WINE_PEER_PROXY_PORT=$(head -n 1 "$run_dir/proxy.port")
    export QLX_WINE_PEER_PROXY_PORT
fi

# The server of this prefix, in the foreground of a background job, so that
# its own PID is known and waited for; it stays 3 s after its last client,
# so that it ends by itself should this script be killed.
wineserver -f -p3 >"$run_dir/wineserver.log" 2>&1 &
server_pid=$!

wine "$@" >"$run_dir/stdout" 2>"$run_dir/stderr" </dev/null
rc=$?

# Stops the server of this prefix only (WINEPREFIX is this run's), inside
# this namespace, then waits for that PID.
wineserver -k >/dev/null 2>&1
n=0
while kill -0 "$server_pid" 2>/dev/null && [ $n -lt 100 ]; do
    sleep 0.1
    n=$((n + 1))
done
kill -0 "$server_pid" 2>/dev/null && kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null

if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null
    wait "$proxy_pid" 2>/dev/null
fi

tr -d '\r' <"$run_dir/stdout"
tr -d '\r' <"$run_dir/stderr" >&2
rm -rf "$run_dir"
exit $rc
