#!/usr/bin/env bash
# The shipped kernel's receive and forwarding paths take no address-error
# exception (a misaligned load or store, which the board's handler would
# emulate) on what its wires bring. The board routes between eth0 (Korina)
# and eth1 (the first Rhine port, MTU 1400; wire/alignment_commands.txt)
# while both ports take
#   layouts  korina_frames' layout scripts: every header layout at every
#            frame length (kLayouts in tests/boot/korina/korina_frames.cpp)
#   fuzz     the fuzz source's mutated frames, to the board and through it
#            (the default route)
# and the emulator's end report must count no address error taken in
# kernel mode, every frame must have reached the board's rings and, of the
# layouts, every datagram the board forwards must have left by the other
# port (fragments count one each).
#
#   alignment_test.sh SIM KORINA_FRAMES KERNEL ARCHIVE
set -uo pipefail
sim=$1 frames=$2 kernel=$3 archive=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/../../lib/check.sh"

# board NAME WIRE-OPTIONS...: one run of the board's user space, its serial
# output in NAME.serial and the emulator's messages in NAME.messages.
board() {
	local name=$1
	shift
	QUARN_SIM=$sim "$root/tools/boot" "$kernel" --initrd "$archive" --input "$here/wire/alignment_commands.txt" \
		--budget 40G --rhine-preset rhine0:station=00:0c:42:00:00:02 "$@" -- quiet kmac=00:0c:42:00:00:01 \
		>"$work/$name.serial" 2>"$work/$name.messages" </dev/null
	local status=$?
	check "$name: the run ends with the restart (status $status)" test $status -eq 0
	check "$name: the shell ran to its end" grep -q '^@@ end' "$work/$name.serial"
	local errors
	errors=$(grep -o '^quarn-sim: address errors kernel=[0-9]*' "$work/$name.messages")
	echo "$name: ${errors#quarn-sim: }"
	check "$name: no address error in kernel mode" test "$errors" = "quarn-sim: address errors kernel=0"
}

# took NAME PORT COUNT [AT-LEAST]: COUNT frames reached the port, which
# missed none: every one went into its ring but those its address filter
# dropped; with AT-LEAST, at least that many (the Rhine port counts no
# frame whose check sequence is wrong, and the fuzz source sends some).
took() {
	local line in missed filtered
	line=$(grep -o "^quarn-sim: $2 frames in=[0-9]* out=[0-9]* missed=[0-9]* filtered=[0-9]*" "$work/$1.messages")
	echo "$1: ${line#quarn-sim: }"
	in=$(sed -n 's/.* in=\([0-9]*\) .*/\1/p' <<<"$line")
	missed=$(sed -n 's/.* missed=\([0-9]*\) .*/\1/p' <<<"$line")
	filtered=$(sed -n 's/.* filtered=\([0-9]*\)$/\1/p' <<<"$line")
	local took=$((${in:-0} + ${filtered:-0}))
	if [[ $# -gt 3 ]]; then
		check "$1: $2 took at least $4 of $3 frames" test "$took" -ge "$4" -a "$took" -le "$3" -a "${missed:-1}" -eq 0
	else
		check "$1: $2 took $3 frames" test "$took" -eq "$3" -a "${missed:-1}" -eq 0
	fi
}

# forwarded NAME CAPTURE SRC DST AT-LEAST: datagrams from SRC to DST left
# by the port of the capture.
forwarded() {
	local n
	n=$("$frames" count-between "$work/$2" "$3" "$4")
	echo "$1: $n frames from $3 to $4 forwarded (at least $5)"
	check "$1: $3 to $4 forwarded" test "${n:-0}" -ge "$5"
}

"$frames" script layouts-eth0 "$work/eth0.pcap" >"$work/eth0.count" &&
	"$frames" script layouts-eth1 "$work/eth1.pcap" >"$work/eth1.count" || exit 1
read -r frames0 forwarded0 <<<"$(sed 's/frames=\([0-9]*\) forwarded=\([0-9]*\)/\1 \2/' "$work/eth0.count")"
read -r frames1 forwarded1 <<<"$(sed 's/frames=\([0-9]*\) forwarded=\([0-9]*\)/\1 \2/' "$work/eth1.count")"
board layouts --korina "script:$work/eth0.pcap" --rhine0 "script:$work/eth1.pcap" \
	--capture "korina:$work/out0.pcap" --capture "rhine0:$work/out1.pcap"
took layouts korina "$frames0"
took layouts rhine0 "$frames1"
forwarded layouts out1.pcap 10.0.0.2 10.1.0.2 "$forwarded0"
forwarded layouts out0.pcap 10.1.0.2 10.0.0.2 "$forwarded1"
rm -f "$work"/*.pcap

board fuzz --korina fuzz:20000:100 --rhine0 fuzz:20000:100 --wire-seed 5
took fuzz korina 20001
took fuzz rhine0 20001 19000

if [[ $failed -gt 0 ]]; then
	for f in "$work"/*.serial; do
		echo "--- $(basename "$f" .serial): the board's routing and counters"
		sed -n '/^@@ routed/,/^@@ end/p' "$f"
	done
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
