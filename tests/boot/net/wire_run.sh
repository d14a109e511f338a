#!/usr/bin/env bash
# One network test of the board against a real or a scripted peer, in a
# user and network namespace made for it, judged by the board's checks,
# the peer's, the host commands' and the capture checker's.
#
#   wire_run.sh MODE SIM WIRE_CHECK WIRE_PEER EXPECT TABLE [--host CMD] -- BOOT_COMMAND...
#
#   MODE tap    the host's own stack is the peer: tap qtap1 (10.0.0.2/24)
#               on the Korina port (--korina tap:qtap1)
#        tap2   and a second tap qtap2 (10.0.1.2/24) on the first Rhine
#               port (--rhine0 tap:qtap2)
#        twin   the scripted peer (wire_peer) plays TABLE on the lockstep
#               udp wire, twice: one table gives one capture, and the two
#               must be the same to the byte
#   EXPECT      the capture checker's expectations (wire_check) for the
#               Korina port's capture, or -; PORT=FILE[,PORT=FILE...]
#               names them by port (korina, rhine0)
#   --host CMD  a shell command run on the host side while the board runs
#               (tap modes), e.g. the host's ping; it must exit 0
#
# QUARN_WIRE_KEEP=DIR keeps the run's captures and outputs in DIR.
#
# BOOT_COMMAND is a tools/boot command line; the wire and the capture
# (--capture korina:FILE) are added before its "--". Where no namespace or
# tap can be made the run prints "SKIP: no tap device: REASON" and exits
# 77 (ctest's skip).
set -uo pipefail
[[ $# -ge 7 ]] || { echo "usage: wire_run.sh MODE SIM WIRE_CHECK WIRE_PEER EXPECT TABLE [--host CMD] -- BOOT_COMMAND..." >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
runner=$root/tests/boot/run_boot_test.sh

if [[ -z ${QUARN_WIRE_INSIDE:-} ]]; then
	if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
		echo "SKIP: no tap device: unshare or ip is missing"
		exit 77
	fi
	if ! why=$(unshare -rn true 2>&1); then
		echo "SKIP: no tap device: no user and network namespace (unshare -rn: $why)"
		exit 77
	fi
	QUARN_WIRE_INSIDE=1 exec unshare -rn bash "${BASH_SOURCE[0]}" "$@"
fi

mode=$1 sim=$2 check=$3 peer=$4 expect=$5 table=$6
shift 6
host_cmd=
if [[ $1 == --host ]]; then
	host_cmd=$2
	shift 2
fi
[[ $1 == -- ]] && shift
# The boot command's own options, then its kernel words.
boot=() words=()
for ((i = 1; i <= $#; i++)); do
	if [[ ${!i} == -- ]]; then
		words=("${@:i}")
		break
	fi
	boot+=("${!i}")
done

work=$(mktemp -d)
trap 'if [[ -n ${QUARN_WIRE_KEEP:-} ]]; then mkdir -p "$QUARN_WIRE_KEEP" && cp -a "$work"/. "$QUARN_WIRE_KEEP"/; fi; rm -rf "$work"' EXIT
ip link set lo up || { echo "SKIP: no tap device: lo cannot be brought up"; exit 77; }

make_tap() {
	local name=$1 address=$2 why
	if [[ ! -c /dev/net/tun ]]; then
		echo "SKIP: no tap device: /dev/net/tun is missing"
		exit 77
	fi
	if ! why=$(ip tuntap add "$name" mode tap 2>&1); then
		echo "SKIP: no tap device: $why"
		exit 77
	fi
	sysctl -qw "net.ipv6.conf.$name.disable_ipv6=1" 2>/dev/null
	ip addr add "$address" dev "$name" && ip link set "$name" up ||
		{ echo "SKIP: no tap device: $name cannot be configured"; exit 77; }
}

wire=()
peer_pid=
case $mode in
tap | tap2)
	make_tap qtap1 10.0.0.2/24
	wire=(--korina tap:qtap1)
	if [[ $mode == tap2 ]]; then
		make_tap qtap2 10.0.1.2/24
		wire+=(--rhine0 tap:qtap2)
	fi
	;;
twin)
	# The first run, kept only to be compared with the judged one.
	"$peer" 47201 127.0.0.1 47202 "$table" >"$work/peer0.out" 2>&1 &
	peer_pid=$!
	bash "$runner" --sim "$sim" -- "${boot[@]}" --korina udp:47202:127.0.0.1:47201:lockstep \
		--capture "korina:$work/capture0.pcap" "${words[@]}" >"$work/board0.out"
	wait "$peer_pid"
	"$peer" 47201 127.0.0.1 47202 "$table" >"$work/peer.out" 2>&1 &
	peer_pid=$!
	wire=(--korina udp:47202:127.0.0.1:47201:lockstep)
	;;
*)
	echo "wire_run.sh: unknown mode $mode" >&2
	exit 2
	;;
esac

host_pid=
if [[ -n $host_cmd ]]; then
	bash -c "$host_cmd" >"$work/host.out" 2>&1 &
	host_pid=$!
fi
captures=(--capture "korina:$work/capture.pcap")
[[ $mode == tap2 ]] && captures+=(--capture "rhine0:$work/capture-rhine0.pcap")
bash "$runner" --sim "$sim" -- "${boot[@]}" "${wire[@]}" "${captures[@]}" "${words[@]}" >"$work/board.out"
board_status=$?

passed=0 failed=0
# count FILE: adds the last "N passed, M failed" of FILE.
count() {
	local line
	line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$1" | tail -n 1)
	if [[ -z $line ]]; then
		failed=$((failed + 1))
		return
	fi
	read -r p _ f _ <<<"$line"
	passed=$((passed + p)) failed=$((failed + f))
}
echo "--- board:"
cat "$work/board.out"
count "$work/board.out"
[[ $board_status -eq 0 ]] || failed=$((failed + 1))
if [[ -n $peer_pid ]]; then
	wait "$peer_pid"
	peer_status=$?
	echo "--- scripted peer:"
	cat "$work/peer.out"
	if [[ $peer_status -eq 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
fi
if [[ -n $host_pid ]]; then
	wait "$host_pid"
	host_status=$?
	echo "--- host:"
	cat "$work/host.out"
	if [[ $host_status -eq 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
fi
if [[ $mode == twin ]]; then
	if cmp -s "$work/capture0.pcap" "$work/capture.pcap"; then
		echo "the two runs' captures are the same"
		passed=$((passed + 1))
	else
		echo "FAIL: the two runs' captures differ"
		failed=$((failed + 1))
	fi
fi
if [[ $expect != - ]]; then
	IFS=, read -ra expectations <<<"$expect"
	for e in "${expectations[@]}"; do
		port=korina file=$e
		if [[ $e == *=* ]]; then
			port=${e%%=*} file=${e#*=}
		fi
		# The board's address on the port: kmac=00:0c:42:00:00:01 on
		# Korina, the Rhine EEPROM's default on rhine0.
		capture=$work/capture.pcap board=00:0c:42:00:00:01
		if [[ $port != korina ]]; then
			capture=$work/capture-$port.pcap board=00:40:63:00:00:01
		fi
		echo "--- capture of $port:"
		"$check" "$capture" --board "$board" --expect "$file" >"$work/check.out" 2>&1
		cat "$work/check.out"
		count "$work/check.out"
	done
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 0 ]]
