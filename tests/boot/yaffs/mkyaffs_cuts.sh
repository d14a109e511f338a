#!/usr/bin/env bash
# mkyaffs_cuts.sh MKYAFFS BOOT KERNEL ARCHIVE DIR
#
# mkyaffs check and the kernel agree on what a power cut leaves: images
# made by chains of cut runs (the seeded writer of yaffs_cut.c on mtd0 of
# the shipped KERNEL, each link cut at a program or erase the chain's seed
# picks, in each of the emulator's kinds) pass the check of mtd0, and a
# start on each mounts it without a broken state and reads it twice alike.
# Over the chains, the images hold what such cuts leave and the check
# counts: pages whose tags a cut left unreadable, and on the board's chip
# files whose data reach beyond their header's size.
set -u
mkyaffs=$1 boot=$2 kernel=$3 archive=$4 dir=$5
passed=0 failed=0
ok() { passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
mkdir -p "$dir"
kinds=(torn prefix before)
unreadable=0 longer=0

# chain CHIP SEED LINKS: an image of LINKS cut runs, checked.
chain() {
	local chip=$1 seed=$2 links=$3 img=$dir/chain-$1-$2.img rnd=$2 i cut kind status
	rm -f "$img"
	for ((i = 0; i < links; i++)); do
		rnd=$(((rnd * 1103515245 + 12345) % 2147483648))
		cut=$((1 + rnd % 1500))
		kind=${kinds[rnd % 3]}
		"$boot" "$kernel" --initrd "$archive" --nand "$img" --nand-chip "$chip" --budget 40G \
			--nand-cut "$cut:$kind" -- quiet write $((seed + i)) 60 >/dev/null 2>&1
		status=$?
		[ "$status" -eq 7 ] || [ "$status" -eq 0 ] || fail "$chip seed $seed link $i: status $status"
	done
	local out
	out=$("$mkyaffs" check --nand "$img" --partition 0)
	status=$?
	if [ "$status" -eq 0 ]; then ok; else fail "$chip seed $seed: $(grep -v '^mkyaffs' <<<"$out" | head -5)"; fi
	local n
	n=$(sed -n 's/.* \([0-9]*\) unreadable.*/\1/p' <<<"$out")
	unreadable=$((unreadable + ${n:-0}))
	n=$(sed -n 's/.* \([0-9]*\) files longer.*/\1/p' <<<"$out")
	longer=$((longer + ${n:-0}))
	"$boot" "$kernel" --initrd "$archive" --nand "$img" --nand-chip "$chip" --budget 40G \
		-- quiet loglevel=1 check >"$dir/check.out" 2>&1
	status=$?
	if [ "$status" -eq 0 ] && grep -q '^check done' "$dir/check.out" && grep -q '^remount same' "$dir/check.out" &&
		! grep -q '^unclean' "$dir/check.out"; then
		ok
	else
		fail "$chip seed $seed: the start on the image: $(grep '^unclean' "$dir/check.out" | head -3) $(tail -3 "$dir/check.out")"
	fi
	rm -f "$img"
}

for seed in 7 14 56 119 203 231; do
	chain small "$seed" 4
done
for seed in 11 33; do
	chain large "$seed" 4
done
[ "$unreadable" -gt 0 ] && ok || fail "no chain left a page with unreadable tags"
[ "$longer" -gt 0 ] && ok || fail "no chain left a file longer than its header says"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
