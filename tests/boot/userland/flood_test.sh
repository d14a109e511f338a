#!/usr/bin/env bash
# A host floods the board's Ethernet port through a tap, as fast as the
# host sends: UDP datagrams of 1472 bytes (full frames) at a port nobody
# listens on, for SECONDS seconds, from python3 (or hping3 --udp --flood
# -d 1472 with FLOODER=hping3). The emulator holds what a port's FIFO
# would and drops the rest: its resident memory stays under 200 MB, the
# board answers the host's ping within a second of the flood's end, and
# the end line's missed frames count what the wire dropped. Runs in a user
# and network namespace made here (the README's wiring recipe); skipped
# (status 77) where none can be made.
#
#   flood_test.sh SOURCE_DIR BUILD_DIR [SECONDS]
#
# Prints the figures it measured: the largest resident size, the time
# from the flood's end to the first ping answer, the frames sent and
# missed.
set -uo pipefail
src=$(cd "$1" && pwd)
export QUARN_BUILD=$(cd "$2" && pwd)
seconds=${3:-2}
flooder=${FLOODER:-python3}
. "$src/tests/boot/userland/host_netns.sh"
host_netns_enter ping "$flooder" -- "$@"
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
ip link set lo up
ip tuntap add qtap0 mode tap && ip addr add 192.168.88.1/24 dev qtap0 && ip link set qtap0 up ||
	{ echo "SKIPPED: no tap device can be made"; exit 77; }
sysctl -qw net.ipv6.conf.qtap0.disable_ipv6=1 2>/dev/null

mkfifo "$work/in"
(cd "$src" && exec tools/boot --interactive --korina tap:qtap0 --input "$work/in" --timeout 240) \
	>"$work/out" 2>"$work/err" &
sim=$!
exec 3>"$work/in"
board_console=$work/out board_sim=$sim
board_prompt
type_line 'ip addr add 192.168.88.2/24 dev eth0; ip link set eth0 up'
check "the board answers a ping before the flood" ping -c 1 -W 5 192.168.88.2 >/dev/null

rss=$work/rss
(while kill -0 $sim 2>/dev/null; do ps -o rss= -p $sim; sleep 0.2; done) >"$rss" &
pids+=($!)
case $flooder in
hping3)
	timeout "$seconds" hping3 --udp --flood -d 1472 -p 9 192.168.88.2 >"$work/flood" 2>&1
	sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$work/flood")
	;;
*)
	python3 - "$seconds" >"$work/flood" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
data = bytes(1472)
sent = 0
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for _ in range(256):
        try:
            s.sendto(data, ("192.168.88.2", 9))
            sent += 1
        except (BlockingIOError, OSError):
            pass
print(sent)
PY
	sent=$(cat "$work/flood")
	;;
esac
flood_end=$(date +%s.%N)
answer=none
for ((i = 0; i < 100; i++)); do
	if ping -c 1 -W 0.2 192.168.88.2 >/dev/null 2>&1; then
		answer=$(awk -v a="$flood_end" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
		break
	fi
done
peak=$(sort -n "$rss" | tail -n 1)
echo "flood: ${sent:-?} datagrams in $seconds s ($flooder); quarn-sim's largest resident size ${peak:-?} kB;" \
	"first ping answer ${answer} s after the flood's end"
check "the largest resident size (${peak:-?} kB) is under 200 MB" test "${peak:-999999}" -lt 204800
check "the board answers a ping within a second of the flood's end (${answer} s)" \
	awk -v a="$answer" 'BEGIN { exit !(a != "none" && a + 0 < 1) }'
type_line 'ip -s link show eth0 | sed -n "/RX:/{n;p}"'
echo 'poweroff -f' >&3
exec 3>&-
wait $sim
status=$?
check "the run ends with the power-off (status $status)" test $status -eq 2
missed=$(sed -n 's/^quarn-sim: korina frames .* missed=\([0-9]*\) .*/\1/p' "$work/err")
grep '^quarn-sim: korina frames' "$work/err"
check "the port counts the frames the wire dropped as missed (${missed:-none})" test "${missed:-0}" -gt 0
[[ $failed -eq 0 ]] || { echo "--- console:"; tr -d '\r' <"$work/out" | tail -n 20; tail -n 5 "$work/err"; }
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
