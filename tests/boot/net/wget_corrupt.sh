#!/usr/bin/env bash
# wget_corrupt.sh SIM WIRE_CHECK WIRE_PEER TCP_PEER STREAM_CHECK BOOT IMAGE ARCHIVE:
# busybox wget on the board fetches the host's 200,000-byte file N times
# over the tap (wire_run.sh tap: a user and network namespace of its own)
# while the wire corrupts 1 % of the frames that reach the board
# (--wire-fault korina:corrupt:0.01:in, seed QUARN_WIRE_SEED or 7). No
# fetch may fail (wget_corrupt_commands.txt against
# wget_corrupt_expected.txt), and every copy must come out whole but for
# those the wire damaged beyond any checksum: a wrong copy counts as
# explained only while the capture holds as many of the server's data
# segments that arrived damaged with good IP and TCP checksums
# (stream_check). N is QUARN_WGET_FETCHES, 40 by default (the long run:
# QUARN_WGET_FETCHES=1500). QUARN_WGET_LOG=FILE keeps the board's serial
# output. Prints "N passed, M failed".
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
if [[ ${1:-} == --board ]]; then
	# Inside wire_run.sh: the board's run, its output kept.
	shift
	bash "$root/tests/boot/userland/shell_check.sh" "$@" | tee "$QUARN_WGET_LOG"
	exit "${PIPESTATUS[0]}"
fi
sim=$1 check=$2 peer=$3 tcp_peer=$4 stream_check=$5 boot=$6 image=$7 archive=$8
n=${QUARN_WGET_FETCHES:-40}
seed=${QUARN_WIRE_SEED:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUARN_WGET_LOG=${QUARN_WGET_LOG:-$work/board.log}
QUARN_WIRE_KEEP=$work/wire bash "$here/wire_run.sh" tap "$sim" "$check" "$peer" - - \
	--host "$tcp_peer serve 10.0.0.2 8080 200000 $n" \
	-- bash "${BASH_SOURCE[0]}" --board "$here/wget_corrupt_expected.txt" \
	"$boot" "$image" --initrd "$archive" --input "$here/wget_corrupt_commands.txt" \
	--budget $((50 + 5 * n))G --wire-fault korina:corrupt:0.01:in --wire-seed "$seed" \
	-- quiet kmac=00:0c:42:00:00:01 fetches="$n"
status=$?
[[ $status -eq 77 ]] && exit 77
passed=0 failed=0
if [[ $status -eq 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
wrong=$(tr -d '\r' <"$QUARN_WGET_LOG" | sed -n 's/^\([0-9]*\) wrong$/\1/p' | tail -n 1)
line=$("$stream_check" "$work/wire/capture.pcap" 8080 200000)
echo "$line"
hidden=$(sed -n 's/.*, \([0-9]*\) damaged with good checksums$/\1/p' <<<"$line")
if [[ -n $wrong && -n $hidden && $wrong -le $hidden ]]; then
	echo "wrong copies: $wrong, each explained by a segment damaged beyond its checksums ($hidden)"
	passed=$((passed + 1))
else
	echo "FAIL: ${wrong:-no count of} wrong copies, only ${hidden:-no count of} segments damaged beyond their checksums"
	failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
