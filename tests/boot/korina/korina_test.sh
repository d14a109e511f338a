#!/usr/bin/env bash
# One case of the Korina self-test kernel on its wire, judged by the
# kernel's summary and, where the case has one, by the capture.
#
#   korina_test.sh SIM KERNEL KORINA_FRAMES CASE [ARGS...]
#
#   receive rb532|rb532a  the receive script in, the capture's transmit
#                         series checked
#   underflow, stall      the late script, a fault of the MAC's transmit side
#   echo                  twice on a faulted wire: one seed, one capture
#   fuzz                  10,000 fuzzed frames
#   udp                   two emulators in lockstep over udp
#   tap PEER              a host program on a tap
# udp and tap run in a user and network namespace made here, with its own
# loopback and tap; where none can be made they are skipped (status 77).
set -uo pipefail
sim=$1 kernel=$2 frames=$3 case_name=$4
shift 4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
runner=$root/tests/boot/run_boot_test.sh
export QUARN_SIM=$sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# judge NAME KMAC CASE [tools/boot options...]: one board's run, judged by
# the boot test runner.
judge() {
	local name=$1 kmac=$2 c=$3
	shift 3
	if ! bash "$runner" --sim "$sim" -- "$root/tools/boot" "$kernel" --budget 12G "$@" \
		-- lpj=4096 kmac=$kmac korina_selftest=$c >"$work/$name.verdict"; then
		echo "FAIL: $name"
		cat "$work/$name.verdict"
		return 1
	fi
	echo "$name: $(tail -n 1 "$work/$name.verdict")"
}
a=00:0c:42:00:00:01
b=00:0c:42:00:00:02

in_namespace() {
	if ! command -v unshare >/dev/null || ! command -v ip >/dev/null || ! unshare -rn true 2>/dev/null; then
		echo "SKIPPED: no user and network namespace can be made here (unshare -rn)"
		exit 77
	fi
	exec unshare -rn bash "${BASH_SOURCE[0]}" "$sim" "$kernel" "$frames" "$case_name-inside" "$@"
}

case $case_name in
receive)
	"$frames" script receive "$work/rx.pcap" || exit 1
	judge board $a receive --board "$1" --korina "script:$work/rx.pcap" --capture "korina:$work/out.pcap" ||
		exit 1
	"$frames" check-series "$work/out.pcap"
	;;
underflow | stall)
	"$frames" script late "$work/late.pcap" || exit 1
	judge board $a "$case_name" --korina "script:$work/late.pcap" --wire-fault \
		"korina:$case_name:@$([[ $case_name == underflow ]] && echo 5 || echo 3)"
	;;
echo)
	"$frames" script echo "$work/echo.pcap" || exit 1
	faults=(--wire-seed 11 --wire-fault korina:drop:0.05 --wire-fault korina:corrupt:0.05
		--wire-fault korina:truncate:0.03 --wire-fault korina:duplicate:0.05 --wire-fault korina:reorder:0.05)
	for run in 1 2; do
		judge "run$run" $a echo --korina "script:$work/echo.pcap" --capture "korina:$work/cap$run.pcap" \
			"${faults[@]}" || exit 1
	done
	[[ $(stat -c %s "$work/cap1.pcap") -gt 10000 ]] || { echo "FAIL: the capture is nearly empty"; exit 1; }
	cmp "$work/cap1.pcap" "$work/cap2.pcap" || { echo "FAIL: the two captures differ"; exit 1; }
	echo "1 passed, 0 failed"
	;;
fuzz)
	judge board $a fuzz --korina fuzz:10000
	;;
udp)
	in_namespace "$@"
	;;
udp-inside)
	ip link set lo up || exit 1
	judge board_b $b udp_b --korina udp:47102:127.0.0.1:47101:lockstep &
	pid=$!
	judge board_a $a udp_a --korina udp:47101:127.0.0.1:47102:lockstep
	status_a=$?
	wait $pid
	status_b=$?
	[[ $status_a -eq 0 && $status_b -eq 0 ]] || exit 1
	echo "2 passed, 0 failed"
	;;
tap)
	in_namespace "$@"
	;;
tap-inside)
	peer=$1
	ip link set lo up || exit 1
	if [[ ! -c /dev/net/tun ]] || ! ip tuntap add qtap1 mode tap 2>/dev/null || ! ip link set qtap1 up; then
		echo "SKIPPED: no tap device can be made here"
		exit 77
	fi
	sysctl -qw net.ipv6.conf.qtap1.disable_ipv6=1 2>/dev/null
	"$peer" qtap1 >"$work/peer.out" 2>&1 &
	pid=$!
	judge board $a tap --korina tap:qtap1 --timeout 120
	status_board=$?
	wait $pid
	status_peer=$?
	cat "$work/peer.out"
	[[ $status_board -eq 0 && $status_peer -eq 0 ]] || exit 1
	echo "2 passed, 0 failed"
	;;
*)
	echo "korina_test.sh: unknown case $case_name" >&2
	exit 2
	;;
esac
