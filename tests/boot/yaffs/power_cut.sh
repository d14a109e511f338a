#!/usr/bin/env bash
# power_cut.sh BOOT KERNEL ARCHIVE DIR CHIP SEED OPS [CUTS|map]
#
# The power-cut harness of YAFFS on mtd0 of the CHIP (small or large), on
# KERNEL (the shipped one): a run of the seeded writer (yaffs_cut.c)
# counts its programs and erases; for each of CUTS cuts (1) the same run
# is made again on a fresh image with the power failing at a random one of
# them (exit status 7), in each of the emulator's kinds by turns (torn:
# each bit of the page or block is done or not; prefix: the page's first
# bytes are programmed, the block's first pages erased; before: nothing
# is), then
# a start on that image checks the files against what the writer printed
# before the cut. Each loss prints the seed, the cut and its kind. A run
# counts only when it completed: the cut came and the check finished.
# With "map" for CUTS there is one cut, at the first program or erase
# after the writer's first msync(MS_SYNC) of a mapping returned: a run
# that stops the board there (write ... map-stop) counts the ones before.
set -u
boot=$1 kernel=$2 archive=$3 dir=$4 chip=$5 seed=$6 ops=$7 cuts=${8:-1}
mkdir -p "$dir"
img=$dir/cut-$chip-$seed.img
failures=0 passes=0 losses=0 unclean=0 runs=0
kinds=(torn prefix before)
fail() {
	echo "FAIL seed $seed chip $chip cut ${cut:-none}${kind:+:$kind}: $*"
	failures=$((failures + 1))
}
run() { # IMAGE STATUS-FILE WORDS... -> serial output on stdout, emulator messages in $dir/err
	local image=$1
	shift
	"$boot" "$kernel" --initrd "$archive" --nand "$image" --nand-chip "$chip" --budget 40G "${sim_extra[@]}" \
		-- quiet "$@" 2>"$dir/err"
}
# The programs and erases of the last run, plus MORE (0).
flash_ops() { # [MORE]
	sed -n 's/.*nand reads=[0-9]* programs=\([0-9]*\) erases=\([0-9]*\).*/\1 \2/p' "$dir/err" |
		awk -v more="${1:-0}" '{print $1 + $2 + more}'
}
sim_extra=()
rm -f "$img"
run "$img" write "$seed" "$ops" >"$dir/count.out"
status=$?
[ "$status" -eq 0 ] || fail "the counting run ended with status $status: $(tail -3 "$dir/err")"
grep -q '^writer ' "$dir/count.out" || fail "the counting run did not finish: $(tail -5 "$dir/count.out")"
total=$(flash_ops)
[ -n "$total" ] && [ "$total" -gt 0 ] || { fail "no program or erase counted"; total=1; }
map_cut=
if [ "$cuts" = map ]; then
	cuts=1
	rm -f "$img"
	run "$img" write "$seed" "$ops" map-stop >"$dir/map.out"
	grep -q '^mapping ' "$dir/map.out" || fail "the writer made no mapping: $(tail -3 "$dir/map.out")"
	map_cut=$(flash_ops 1)
	[ -n "$map_cut" ] || fail "no count at the mapping's msync"
fi
rnd=$seed
for ((c = 0; c < cuts; c++)); do
	rnd=$(((rnd * 1103515245 + 12345) % 2147483648))
	cut=$((1 + rnd % total))
	kind=${kinds[c % 3]}
	[ -n "$map_cut" ] && cut=$map_cut kind=torn
	rm -f "$img"
	sim_extra=(--nand-cut "$cut:$kind")
	run "$img" write "$seed" "$ops" >"$dir/cut.out"
	status=$?
	sim_extra=()
	if [ "$status" -ne 7 ]; then
		fail "the cut run ended with status $status, not 7"
		continue
	fi
	# The check reads the kernel's log itself: loglevel=1 keeps kernel
	# messages (ECC errors of the torn page) from splitting its lines.
	run "$img" loglevel=1 yaffs.yaffs_trace_mask=0xF0010010 check >"$dir/check.out"
	status=$?
	if [ "$status" -ne 0 ] || ! grep -q '^check done' "$dir/check.out"; then
		fail "the check run ended with status $status: $(tail -5 "$dir/check.out")"
		continue
	fi
	runs=$((runs + 1))
	grep -q '^remount same' "$dir/check.out" || fail "a remount gives another tree"
	if grep -q '^unclean' "$dir/check.out" || ! grep -q '^remount same' "$dir/check.out"; then
		unclean=$((unclean + 1))
		grep -q '^unclean' "$dir/check.out" && fail "$(grep '^unclean' "$dir/check.out" | head -3)"
	fi
	verdict=$(awk '
		FNR == NR {
			gsub(/\r/, "")
			if ($1 == "synced") { len[$2] = $3; crc[$2] = $4; known[$2] = 1; pend[$2] = "" }
			else if ($1 == "unlinked") { delete len[$2]; known[$2] = 1; gone[$2] = 1; pend[$2] = "" }
			else if ($1 ~ /^(creating|appending|replacing|truncating|unlinking|mapping)$/) { pend[$2] = $1; target[$2] = $3 }
			if ($1 == "synced") delete gone[$2]
			next
		}
		{ gsub(/\r/, "") }
		$1 == "file" {
			name = $2; here[name] = 1
			if (name ~ /\.tmp$/) next
			p = pend[name]
			if (!(name in len)) {
				if (p == "" && (name in gone)) print "LOSS " name ": unlinked, yet there"
				next
			}
			# The synced bytes that must hold: up to the length asked for
			# while truncating, else up to the synced length.
			keep = p == "truncating" ? target[name] + 0 : len[name] + 0
			# (A rewrite through a mapping may be cut with some pages new.)
			if (p != "" && p != "creating" && p != "mapping" && $6 + 0 < ($3 + 0 < keep ? $3 + 0 : keep))
				print "LOSS " name ": synced bytes changed while " p
			if (p == "" && ($3 != len[name] || $4 != crc[name])) print "LOSS " name ": " $3 " " $4 ", synced " len[name] " " crc[name]
			if (p == "appending" && $3 + 0 < len[name] + 0) print "LOSS " name ": shorter than synced while appending"
			if (p == "truncating" && $3 + 0 > len[name] + 0) print "LOSS " name ": longer than synced while truncating"
			if (p == "replacing" && !($3 == len[name] && $4 == crc[name]) && !($7 == "whole" && $6 == $3)) print "LOSS " name ": neither old nor new"
			if (p == "unlinking" && !($3 == len[name] && $4 == crc[name])) print "LOSS " name ": neither whole nor gone"
			if (p == "mapping" && $3 != len[name]) print "LOSS " name ": " $3 " bytes while mapping, synced " len[name]
		}
		END {
			for (name in len)
				if (!(name in here) && pend[name] != "unlinking" && pend[name] != "replacing")
					print "LOSS " name ": synced, yet gone"
			for (name in len)
				if (!(name in here) && pend[name] == "replacing")
					print "LOSS " name ": gone while replacing"
		}' "$dir/cut.out" "$dir/check.out")
	if [ -n "$verdict" ]; then
		losses=$((losses + $(grep -c '^LOSS' <<<"$verdict")))
		fail "$verdict"
	else
		passes=$((passes + 1))
		echo "cut $cut:$kind of $total: clean"
	fi
done
rm -f "$img"
# For bench/yaffs/powercut: the runs that completed, files lost, unclean mounts.
echo "cut runs $runs losses $losses unclean $unclean"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
