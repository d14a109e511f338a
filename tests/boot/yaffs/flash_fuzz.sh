#!/usr/bin/env bash
# flash_fuzz.sh MKYAFFS BOOT KERNEL ARCHIVE DIR FIRST_SEED COUNT [JOBS]
#
# The flash fuzzer: COUNT file systems drawn by `mkyaffs fuzz` from the
# seeds FIRST_SEED on, into the boot partition of each chip in turn (even
# seeds the board's, odd ones the large one), of 20 to 180 objects by
# turns (SEED / 2 % 5 * 40 + 20), each mounted, walked, read
# and written by the archive's /init (flash_walk.c) on KERNEL, JOBS boots
# (4) side by side. A complaint is a run that does not end in a restart
# with its checks passed, or a kernel log line of an oops, a bug, a
# warning, a panic, a bad page or busy inodes; each prints its seed and
# chip, and `mkyaffs fuzz --seed S --objects N` with the walker's
# "flashwalk S" gives it again. Ends with the figures and "N passed, M failed".
set -u
mkyaffs=$1 boot=$2 kernel=$3 archive=$4 dir=$5 first=$6 count=$7 jobs=${8:-4}
mkdir -p "$dir"
complaint='Oops|BUG:|WARNING:|Kernel panic|Unable to handle|fatal internal error|Bad page state|Busy inodes|Call Trace'

# One image and boot: its verdict ("ok" or "complaint: ...") and its
# walker's figures into $dir/SEED.result.
one() {
	local seed=$1 chip=small
	[ $((seed % 2)) -eq 1 ] && chip=large
	local img=$dir/job-$2-$chip.img out=$dir/$seed.out
	"$mkyaffs" fuzz --nand "$img" --chip "$chip" --partition 0 --seed "$seed" --objects $((20 + seed / 2 % 5 * 40)) \
		>/dev/null || {
		echo "complaint: mkyaffs fuzz failed" >"$dir/$seed.result"
		return
	}
	"$boot" "$kernel" --initrd "$archive" --nand "$img" --nand-chip "$chip" --budget 20G \
		-- quiet flashwalk "$seed" >"$out" 2>&1
	local status=$? text verdict=ok
	text=$(tr -d '\r\000' <"$out")
	if [ "$status" -ne 0 ]; then
		verdict="complaint: the run ended with status $status ($(grep -o 'end=[a-z]*' <<<"$text" | tail -1))"
	elif grep -qE "$complaint" <<<"$text"; then
		verdict="complaint: $(grep -E "$complaint" <<<"$text" | head -1)"
	elif ! grep -qE '^[1-9][0-9]* passed, 0 failed$' <<<"$text"; then
		verdict="complaint: $(grep -E '^FAIL|passed,' <<<"$text" | head -2 | tr '\n' ' ')"
	fi
	local figures
	figures=$(sed -n 's/^flash walk: \([0-9]*\) entries, \([0-9]*\) calls, .*/\1 \2/p' <<<"$text")
	echo "$verdict" >"$dir/$seed.result"
	echo "${figures:-0 0}" >>"$dir/$seed.result"
	[ "$verdict" = ok ] && rm -f "$out"
}

seed=$first
end=$((first + count))
while [ "$seed" -lt "$end" ]; do
	for ((j = 0; j < jobs && seed < end; j++)); do
		one "$seed" "$j" &
		seed=$((seed + 1))
	done
	wait
done

images=0 complaints=0 entries=0 calls=0
for ((s = first; s < end; s++)); do
	images=$((images + 1))
	verdict=$(head -1 "$dir/$s.result")
	read -r e c < <(sed -n 2p "$dir/$s.result")
	entries=$((entries + ${e:-0}))
	calls=$((calls + ${c:-0}))
	if [ "$verdict" != ok ]; then
		complaints=$((complaints + 1))
		chip=small
		[ $((s % 2)) -eq 1 ] && chip=large
		echo "FAIL seed $s chip $chip: ${verdict#complaint: } (output: $dir/$s.out)"
	fi
done
rm -f "$dir"/job-*.img
echo "flash fuzz images: $images images"
echo "flash fuzz complaints: $complaints complaints"
echo "flash fuzz objects walked: $entries objects"
echo "flash fuzz calls: $calls calls"
echo "$((images - complaints)) passed, $complaints failed"
[ "$complaints" -eq 0 ]
