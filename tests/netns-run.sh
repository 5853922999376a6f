#!/bin/sh
# Runs a test program inside a private network namespace of its own: loopback
# up and one veth pair with 10.77.0.1/24, so that the library's broadcasts to
# a.b.c.255 of every interface stay inside. Nothing a test sends can reach the
# machine's real network.
#
# Usage: netns-run.sh PROGRAM [ARGS...]
# When no namespace can be made, PROGRAM runs with QLX_NETNS_UNAVAILABLE set to
# the reason; networked tests then skip without opening a socket.

if [ "${QLX_IN_NETNS:-}" = 1 ]; then
    exec "$@"
fi

setup='ip link set lo up &&
ip link add qlxv0 type veth peer name qlxv1 &&
ip addr add 10.77.0.1/24 brd + dev qlxv0 &&
ip link set qlxv1 up && ip link set qlxv0 up'

if [ "$(id -u)" = 0 ]; then
    flags=-n
else
    flags=-rn
fi

if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
    QLX_NETNS_UNAVAILABLE="unshare or ip (iproute2) is not installed" exec "$@"
fi
if ! unshare $flags sh -c "$setup" >/dev/null 2>&1; then
    QLX_NETNS_UNAVAILABLE="cannot create a network namespace (unshare $flags failed)" exec "$@"
fi

# The program is started by the shell inside the namespace, with the
# arguments passed through untouched.
exec unshare $flags sh -c "$setup && QLX_IN_NETNS=1 exec \"\$@\"" netns-run "$@"
