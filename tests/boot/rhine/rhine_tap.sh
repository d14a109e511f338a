#!/usr/bin/env bash
# The Rhine self-test kernel's tap case: eth1 (with the board's station
# address, which korina_tap_peer answers) on a host tap in a user and
# network namespace made here, korina_tap_peer answering its pings on the
# host's side. Skipped (status 77) where no namespace or tap can be made.
#
#   rhine_tap.sh SIM KERNEL PEER
set -uo pipefail
sim=$1 kernel=$2 peer=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
if [[ ${RHINE_TAP_INSIDE:-} != 1 ]]; then
	if ! command -v unshare >/dev/null || ! command -v ip >/dev/null || ! unshare -rn true 2>/dev/null; then
		echo "SKIPPED: no user and network namespace can be made here (unshare -rn)"
		exit 77
	fi
	RHINE_TAP_INSIDE=1 exec unshare -rn bash "${BASH_SOURCE[0]}" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ip link set lo up || exit 1
if [[ ! -c /dev/net/tun ]] || ! ip tuntap add qtap2 mode tap 2>/dev/null || ! ip link set qtap2 up; then
	echo "SKIPPED: no tap device can be made here"
	exit 77
fi
sysctl -qw net.ipv6.conf.qtap2.disable_ipv6=1 2>/dev/null
"$peer" qtap2 >"$work/peer.out" 2>&1 &
pid=$!
bash "$root/tests/boot/run_boot_test.sh" --sim "$sim" -- "$root/tools/boot" "$kernel" --budget 12G \
	--rhine0 tap:qtap2 --rhine-preset rhine0:station=00:0c:42:00:00:01 --timeout 120 -- lpj=4096 rhine_selftest=tap >"$work/board.verdict"
status_board=$?
wait $pid
status_peer=$?
cat "$work/board.verdict" "$work/peer.out"
[[ $status_board -eq 0 && $status_peer -eq 0 ]] || exit 1
echo "2 passed, 0 failed"
