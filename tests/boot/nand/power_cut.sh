#!/usr/bin/env bash
# power_cut.sh BOOT KERNEL ARCHIVE IMAGE
#
# The power fails during the first program of a run (--nand-cut 1:prefix):
# the run ends with exit status 7 and the emulator's message, and the
# image keeps the programmed prefix of the page, the rest of it erased.
set -u
boot=$1 kernel=$2 archive=$3 image=$4
fail() {
	echo "FAIL $*"
	echo "0 passed, 1 failed"
	exit 1
}
rm -f "$image"
commands=$(mktemp)
trap 'rm -f "$commands" "$image"' EXIT
cat >"$commands" <<'COMMANDS'
stty -echo
dd if=/dev/zero bs=512 count=1 2>/dev/null | tr '\000' U > /tmp/p; dd if=/tmp/p of=/dev/mtd1 bs=512 2>/dev/null
sleep 5; echo not cut
COMMANDS
err=$("$boot" "$kernel" --initrd "$archive" --nand "$image" --nand-cut 1:prefix --nand-seed 3 \
	--input "$commands" --budget 20G -- quiet noflash 2>&1 >/dev/null)
status=$?
[ "$status" -eq 7 ] || fail "exit status $status, not 7: $err"
grep -q '^quarn-sim: power cut at nand op 1 (program page 8192)$' <<<"$err" || fail "no power-cut message: $err"
# Page 8192 (the partition's first) at 528 bytes a page.
bytes=$(od -An -v -tx1 -j $((8192 * 528)) -N 528 "$image" | tr -s ' \n' '\n' | grep -v '^$')
programmed=$(grep -c '^55$' <<<"$bytes")
erased=$(grep -c '^ff$' <<<"$bytes")
[ "$programmed" -gt 0 ] && [ "$programmed" -lt 512 ] || fail "$programmed bytes programmed, not a part of the page"
[ $((programmed + erased)) -eq 528 ] || fail "$programmed programmed and $erased erased of 528"
[ "$(head -n "$programmed" <<<"$bytes" | sort -u)" = 55 ] || fail "the programmed bytes are not a prefix"
echo "power cut after $programmed bytes"
echo "1 passed, 0 failed"
