#!/usr/bin/env bash
# crafted_test.sh MKYAFFS BOOT KERNEL ARCHIVE DIR CHIP
#
# Objects no kernel writes, made by mkyaffs chunk in block 0 of the rootfs
# partition of a fresh CHIP (small or large) image: kinds against modes,
# hard links to odd objects, a parent that is a file, sizes beyond the
# largest file. The archive's /init (yaffs_crafted.c) mounts the partition
# and uses each of them as root; it prints its checks, and the run must
# end with them all passed, no panic, and no block marked bad.
set -u
mkyaffs=$1 boot=$2 kernel=$3 archive=$4 dir=$5 chip=$6
mkdir -p "$dir"
img=$dir/crafted-$chip.img
rm -f "$img"
page=0
chunk() { # OBJ ARGS...: the next page of block 0
	local obj=$1
	shift
	"$mkyaffs" chunk --chip "$chip" --nand "$img" --block 0 --page "$page" --obj "$obj" "$@" || exit 1
	page=$((page + 1))
}
chunk 0x300 --header 1:1:target:100
chunk 0x300 --data-chunk 1 --bytes 100
chunk 0x301 --header 5:1:sp_reg --mode 0100644
chunk 0x302 --header 5:1:sp_dir --mode 040755
chunk 0x303 --header 5:1:sp_lnk --mode 0120777
chunk 0x304 --header 5:1:sp_none --mode 0644
chunk 0x305 --header 5:1:sp_fifo --mode 010644
chunk 0x306 --header 5:1:sp_chr --mode 020666 --rdev 0x103
chunk 0x307 --header 1:1:file_dir --mode 040755
chunk 0x308 --header 3:1:dir_reg --mode 0100644
chunk 0x309 --header 2:1:lnk_chr --mode 020644 --alias target
chunk 0x30a --header 4:1:hl_file --equiv 0x300
chunk 0x30b --header 4:1:hl_dir --equiv 0x308
chunk 0x30c --header 4:1:hl_hl --equiv 0x30a
chunk 0x30d --header 4:1:hl_self --equiv 0x30d
chunk 0x30e --header 4:1:hl_none --equiv 0x3ff
chunk 0x30f --header 4:1:hl_sp --equiv 0x301
chunk 0x310 --header 1:768:orphan
chunk 0x311 --header 1:1:huge:1099511627776
chunk 0x312 --header 1:1:negative:9223372036854775808
chunk 0x313 --header 1:1:largest:9223372036854775807
chunk 0x314 --header 9:1:illegal
chunk 0x315 --header 3:789:inside_itself
chunk 0x316 --header 1:3:gone
chunk 0x317 --header 4:1:hl_gone --equiv 0x316
# Two objects each in lost+found (their parent is a file) with a hard link
# there: in one pair the link is met first, in the other the target, so
# that on either chip's scan order a target comes before its link.
chunk 0x318 --header 4:768:lf_link1 --equiv 0x319
chunk 0x319 --header 1:768:lf_target1
chunk 0x31a --header 1:768:lf_target2
chunk 0x31b --header 4:768:lf_link2 --equiv 0x31a
out=$dir/boot-$chip.out
"$boot" "$kernel" --initrd "$archive" --nand "$img" --nand-chip "$chip" --budget 20G -- quiet >"$out" 2>&1
status=$?
text=$(tr -d '\r' <"$out")
grep '^FAIL' <<<"$text"
if [ "$status" -ne 0 ] || grep -qE 'Kernel panic|Oops|BUG:|fatal internal error' <<<"$text" ||
	! grep -qE '^[1-9][0-9]* passed, 0 failed$' <<<"$text"; then
	echo "FAIL the run on the $chip chip (status $status):"
	tail -30 <<<"$text"
	echo "0 passed, 1 failed"
	exit 1
fi
# No block was retired: the crafted objects and the refused writes are
# no failing flash.
bad=$("$mkyaffs" check --nand "$img" | sed -n 's/.* \([0-9]*\) bad blocks.*/\1/p')
if [ "$bad" != 0 ]; then
	echo "FAIL the $chip chip has ${bad:-?} bad blocks after the run"
	echo "0 passed, 1 failed"
	exit 1
fi
grep -E '^[0-9]+ passed, 0 failed$' <<<"$text"
