#!/usr/bin/env bash
# root_test.sh MKYAFFS BOOT KERNEL INIT DIR
#
# A root on the board's flash: a tree whose /init is INIT, built with
# mkyaffs into the rootfs partition, boots without an archive with
# rootfstype=yaffs2 and root=/dev/mtdblock1, then root=mtd:rootfs_onboard.
set -u
mkyaffs=$1 boot=$2 kernel=$3 init=$4 dir=$5
passed=0 failed=0
rm -rf "$dir"
mkdir -p "$dir/tree/etc"
cp "$init" "$dir/tree/init"
printf 'on flash\n' >"$dir/tree/etc/motd"
"$mkyaffs" build --nand "$dir/flash.img" --owner 0:0 "$dir/tree" >/dev/null
for root in /dev/mtdblock1 mtd:rootfs_onboard; do
	out=$("$boot" "$kernel" --initrd none --nand "$dir/flash.img" --budget 4G -- quiet rootfstype=yaffs2 \
		"root=$root" init=/init 2>&1 | tr -d '\r')
	if grep -q '^hello from /init' <<<"$out" &&
		grep -qE '^[1-9][0-9]* passed, 0 failed$' <<<"$out"; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL root=$root:"
		tail -5 <<<"$out"
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
