#!/bin/sh
# Runs the wire tests that reach the host (wire_host_test.cpp) inside a
# user and network namespace made for them: its own loopback and a tap
# "qtap0", nothing of the host's. Where no such namespace can be made the
# test is skipped (status 77); without a tap device only the tap case is.
bin="$1"
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1 ||
   ! unshare -rn true 2>/dev/null; then
	echo "SKIPPED: no user and network namespace can be made here (unshare -rn)"
	exit 77
fi
exec unshare -rn sh -c '
	ip link set lo up || exit 1
	filter="WireHost.*"
	if [ -c /dev/net/tun ] && ip tuntap add qtap0 mode tap 2>/dev/null && ip link set qtap0 up; then
		sysctl -qw net.ipv6.conf.qtap0.disable_ipv6=1 2>/dev/null
	else
		echo "no tap device can be made: the tap case is skipped"
		filter="WireHost.*:-WireHost.Tap*"
	fi
	exec "$0" --gtest_filter="$filter"' "$bin"
