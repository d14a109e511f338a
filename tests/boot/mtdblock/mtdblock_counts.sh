#!/usr/bin/env bash
# mtdblock_counts.sh BOOT KERNEL ARCHIVE
#
# Two 512-byte writes into one erase block of /dev/mtdblock1 and a close
# (mtdblock_user count) cost the flash one erase and 32 page programs: the
# block is read once into the disk's cache and written back whole once.
set -u
boot=$1 kernel=$2 archive=$3
err=$("$boot" "$kernel" --initrd "$archive" --budget 2G 2>&1 >/dev/null)
status=$?
fail() {
	echo "FAIL $*"
	echo "$err" | tail -n 5
	echo "0 passed, 1 failed"
	exit 1
}
[ "$status" -eq 0 ] || fail "exit status $status"
line=$(grep '^quarn-sim: nand ' <<<"$err")
[[ $line =~ programs=32\ erases=1$ ]] || fail "expected 32 programs and 1 erase: $line"
echo "$line"
echo "1 passed, 0 failed"
