#!/usr/bin/env bash
# wget_corrupt.sh SIM WIRE_CHECK WIRE_PEER TCP_PEER BOOT IMAGE ARCHIVE:
# busybox wget on the board fetches the host's 200,000-byte file N times
# over the tap (wire_run.sh tap: a user and network namespace of its own)
# while the wire corrupts 1 % of the frames that reach the board
# (--wire-fault korina:corrupt:0.01:in, seed QUARN_WIRE_SEED or 7: one
# byte of a frame changes, which its checksums show). No fetch may fail
# and every copy must come out whole (wget_corrupt_commands.txt against
# wget_corrupt_expected.txt, which counts the wrong copies). N is
# QUARN_WGET_FETCHES, 40 by default (the long run:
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
sim=$1 check=$2 peer=$3 tcp_peer=$4 boot=$5 image=$6 archive=$7
n=${QUARN_WGET_FETCHES:-40}
seed=${QUARN_WIRE_SEED:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUARN_WGET_LOG=${QUARN_WGET_LOG:-$work/board.log}
bash "$here/wire_run.sh" tap "$sim" "$check" "$peer" - - \
	--host "$tcp_peer serve 10.0.0.2 8080 200000 $n" \
	-- bash "${BASH_SOURCE[0]}" --board "$here/wget_corrupt_expected.txt" \
	"$boot" "$image" --initrd "$archive" --input "$here/wget_corrupt_commands.txt" \
	--budget $((50 + 5 * n))G --wire-fault korina:corrupt:0.01:in --wire-seed "$seed" \
	-- quiet kmac=00:0c:42:00:00:01 fetches="$n"
