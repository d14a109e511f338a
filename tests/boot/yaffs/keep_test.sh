#!/usr/bin/env bash
# keep_test.sh BOOT KERNEL ARCHIVE DIR CHIP [names]
#
# What YAFFS keeps, on one NAND image of the CHIP (small or large) and the
# shipped kernel: the phases of yaffs_keep.c in order (names with the
# argument "names", on an image of its own), each a start of its own, and
# what only the emulator sees: the start that only reads programs and
# erases nothing.
set -u
boot=$1 kernel=$2 archive=$3 dir=$4 chip=$5 names=${6:-}
passed=0 failed=0
ok() { passed=$((passed + 1)); }
fail() { echo "FAIL $chip: $*"; failed=$((failed + 1)); }
mkdir -p "$dir"
img=$dir/keep-$chip.img

run() { # PHASE [quarn-sim options...]: serial output in $dir/PHASE.out, the emulator's lines in $dir/PHASE.err
	local phase=$1 status
	shift
	"$boot" "$kernel" --initrd "$archive" --nand "$img" --nand-chip "$chip" --budget 12G "$@" \
		-- quiet "keep=$phase" >"$dir/$phase.out" 2>"$dir/$phase.err"
	status=$?
	local result
	result=$(tr -d '\r' <"$dir/$phase.out" | grep -a '^[0-9]* passed, [0-9]* failed' | tail -1)
	if [ "$status" -eq 0 ] && [ -n "$result" ] && [ "${result##* passed, }" = "0 failed" ]; then
		ok
	else
		fail "$phase: status $status, ${result:-no result}: $(tr -d '\r' <"$dir/$phase.out" | grep -a '^FAIL' | head -5)"
	fi
}

if [ -n "$names" ]; then
	rm -f "$img"
	run names
fi

rm -f "$img"
run write
run check
run idle
counts=$(sed -n 's/.*nand reads=[0-9]* programs=\([0-9]*\) erases=\([0-9]*\).*/\1 \2/p' "$dir/idle.err")
if [ "$counts" = "0 0" ]; then ok; else fail "the start that only reads: programs and erases ${counts:-unknown}"; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
