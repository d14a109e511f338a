#!/usr/bin/env bash
# keep_test.sh BOOT KERNEL ARCHIVE DIR CHIP [names]
#
# What YAFFS keeps, on one NAND image of the CHIP (small or large) and the
# shipped kernel: the phases of yaffs_keep.c in order (names with the
# argument "names", on an image of its own), each a start of its own, and
# what only the emulator sees: the start that only reads programs and
# erases nothing, and (small chip) the page that holds the first chunk of
# "fl" gets two bits of its tags flipped in every read.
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

if [ "$chip" = small ]; then
	# The page whose data is the marker and whose status byte (spare byte
	# 4) says live. Tag byte 0 is spare byte 0, tag byte 7 spare byte 12:
	# bits 0 and 63 of the tags, a pair the code sees and cannot mend.
	page=$(python3 - "$img" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
marker = b"QUARN-FLIP-CHUNK" * 32
pages = []
at = data.find(marker)
while at >= 0:
    if at % 528 == 0 and bin(data[at + 512 + 4]).count("1") >= 4:
        pages.append(at // 528)
    at = data.find(marker, at + 1)
print(pages[0] if len(pages) == 1 else "")
PY
)
	if [ -z "$page" ]; then
		fail "no one live page holds the marker"
	else
		run flip --nand-flip "$page:512:0" --nand-flip "$page:524:7"
	fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
