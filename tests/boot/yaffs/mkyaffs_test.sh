#!/usr/bin/env bash
# mkyaffs_test.sh MKYAFFS BOOT KERNEL ARCHIVE DIR [KERNEL_IMAGE]
#
# mkyaffs and the kernel on one flash image: a tree built into the rootfs
# partition passes mkyaffs check, mounts with every name, size, byte and
# link, and passes the check again after the kernel wrote to it; an image
# the kernel wrote itself (KERNEL_IMAGE) passes it too; and headers the
# chunk writer makes with YAFFS1 serials 2 and 3, and 3 and 0, leave the
# newer one (3, then 0) at the mount; the same on the large chip with
# YAFFS2, where sequence numbers 0x2000 and 0x2001 leave the newer.
set -u
mkyaffs=$1 boot=$2 kernel=$3 archive=$4 dir=$5 kernel_image=${6:-}
passed=0 failed=0
ok() { passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
rm -rf "$dir"
mkdir -p "$dir/tree"
img=$dir/flash.img
tree=$dir/tree

# The tree: text, binary data over many chunks, a deep directory, links,
# an empty file, a 254-character name.
mkdir -p "$tree/etc" "$tree/bin" "$tree/dir/sub/deep"
printf 'Welcome to the board.\n' >"$tree/etc/motd"
head -c 60000 /dev/urandom >"$tree/bin/data"
printf 'deep\n' >"$tree/dir/sub/deep/file"
ln -s etc/motd "$tree/motd-link"
ln "$tree/etc/motd" "$tree/motd-hard"
: >"$tree/empty"
long=$(printf 'n%.0s' $(seq 254))
printf 'long\n' >"$tree/$long"

expected() {
	python3 - "$1" <<'PY'
import os, sys, zlib
root = sys.argv[1]
lines = []
for d, dirs, files in os.walk(root):
    for name in dirs + files:
        p = os.path.join(d, name)
        rel = "/" + os.path.relpath(p, root)
        if os.path.islink(p):
            lines.append("%s -> %s" % (rel, os.readlink(p)))
        elif os.path.isdir(p):
            lines.append(rel + "/")
        else:
            data = open(p, "rb").read()
            lines.append("%s %d %08x" % (rel, len(data), zlib.crc32(data) if data else 0))
for l in sorted(lines, key=lambda s: s.encode()):
    print(l)
PY
}

"$mkyaffs" build --nand "$img" --owner 0:0 "$tree" >/dev/null || fail "build"
if "$mkyaffs" check --nand "$img" >"$dir/check1"; then ok; else fail "check of the built image: $(cat "$dir/check1")"; fi

"$boot" "$kernel" --initrd "$archive" --nand "$img" --budget 6G -- quiet >"$dir/boot1" 2>&1
sed -n '/^tree begins/,/^tree ends/p' "$dir/boot1" | tr -d '\r' | sed '1d;$d' >"$dir/got"
expected "$tree" >"$dir/want"
if cmp -s "$dir/got" "$dir/want"; then ok; else fail "the mounted tree differs: $(diff "$dir/want" "$dir/got" | head -10)"; fi
grep -q '^[0-9]* passed, 0 failed' <(tr -d '\r' <"$dir/boot1") && ok || fail "the boot's checks: $(tail -5 "$dir/boot1")"
if "$mkyaffs" check --nand "$img" >"$dir/check2"; then ok; else fail "check after the kernel wrote: $(cat "$dir/check2")"; fi

if [ -n "$kernel_image" ] && [ -f "$kernel_image" ]; then
	if "$mkyaffs" check --nand "$kernel_image" >"$dir/check3"; then ok; else fail "check of the kernel's image: $(cat "$dir/check3")"; fi
fi

# Serials: two headers of one object, the newer by the YAFFS1 rule wins.
rm -f "$img"
"$mkyaffs" chunk --nand "$img" --block 0 --page 0 --obj 0x300 --serial 2 --header 1:1:older
"$mkyaffs" chunk --nand "$img" --block 0 --page 1 --obj 0x300 --serial 3 --header 1:1:newer
"$mkyaffs" chunk --nand "$img" --block 0 --page 2 --obj 0x301 --serial 3 --header 1:1:three
"$mkyaffs" chunk --nand "$img" --block 0 --page 3 --obj 0x301 --serial 0 --header 1:1:zero
"$boot" "$kernel" --initrd "$archive" --nand "$img" --budget 6G -- quiet >"$dir/boot2" 2>&1
got=$(sed -n '/^tree begins/,/^tree ends/p' "$dir/boot2" | tr -d '\r' | sed '1d;$d' | tr '\n' ' ')
if [ "$got" = "/newer 0 00000000 /zero 0 00000000 " ]; then ok; else fail "serials 2/3 and 3/0 give: $got"; fi

# The check finds what a mount would stumble over: data without a header,
# a parent that is no directory, two live copies of a chunk whose serials
# (1 and 3) do not tell the newer; not a data chunk beyond its header's
# size (the size a mount takes is the longer), nor one written over with
# two serials one apart (2 and 3: a cut before the old one's deletion).
rm -f "$img"
"$mkyaffs" chunk --nand "$img" --block 0 --page 0 --obj 0x300 --serial 0 --header 1:1:file:100
"$mkyaffs" chunk --nand "$img" --block 0 --page 1 --obj 0x300 --serial 1 --data-chunk 1 --bytes 512
"$mkyaffs" chunk --nand "$img" --block 0 --page 2 --obj 0x300 --serial 3 --data-chunk 1 --bytes 512
"$mkyaffs" chunk --nand "$img" --block 0 --page 3 --obj 0x300 --serial 2 --data-chunk 2 --bytes 300
"$mkyaffs" chunk --nand "$img" --block 0 --page 6 --obj 0x300 --serial 3 --data-chunk 2 --bytes 400
"$mkyaffs" chunk --nand "$img" --block 0 --page 4 --obj 0x400 --data-chunk 1 --bytes 100
"$mkyaffs" chunk --nand "$img" --block 0 --page 5 --obj 0x401 --serial 0 --header 1:768:child
out=$("$mkyaffs" check --nand "$img")
status=$?
[ "$status" -eq 1 ] && grep -q 'object 1024: data chunks without a header' <<<"$out" &&
	grep -q 'object 1025: parent 768 is not a directory' <<<"$out" &&
	grep -q 'object 768 chunk 1: two live copies of serials 2 apart' <<<"$out" && ok || fail "the check misses faults: $out"
[ "$(grep -c '^fault' <<<"$out")" -eq 3 ] && grep -q '1 files longer than their header' <<<"$out" && ok ||
	fail "the check takes a cut's leftovers for faults: $out"

# YAFFS2 on the large chip: the tree built there mounts whole and passes
# the check before and after the kernel wrote to it.
rm -f "$img"
"$mkyaffs" build --chip large --nand "$img" --owner 0:0 "$tree" >/dev/null || fail "build on the large chip"
if "$mkyaffs" check --nand "$img" >"$dir/check4"; then ok; else fail "check of the YAFFS2 image: $(cat "$dir/check4")"; fi
"$boot" "$kernel" --initrd "$archive" --nand "$img" --nand-chip large --budget 6G -- quiet >"$dir/boot3" 2>&1
sed -n '/^tree begins/,/^tree ends/p' "$dir/boot3" | tr -d '\r' | sed '1d;$d' >"$dir/got2"
if cmp -s "$dir/got2" "$dir/want"; then ok; else fail "the mounted YAFFS2 tree differs: $(diff "$dir/want" "$dir/got2" | head -10)"; fi
if "$mkyaffs" check --nand "$img" >"$dir/check5"; then ok; else fail "check after the kernel wrote YAFFS2: $(cat "$dir/check5")"; fi

# Sequence numbers: of two headers of one object the one in the block of
# 0x2001 wins over 0x2000 though it lies in the lower block; in one block
# the later page wins.
rm -f "$img"
"$mkyaffs" chunk --chip large --nand "$img" --block 0 --page 0 --obj 0x300 --seq 0x2001 --header 1:1:newer
"$mkyaffs" chunk --nand "$img" --block 1 --page 0 --obj 0x300 --seq 0x2000 --header 1:1:older
"$mkyaffs" chunk --nand "$img" --block 2 --page 0 --obj 0x301 --seq 0x2002 --header 1:1:first
"$mkyaffs" chunk --nand "$img" --block 2 --page 1 --obj 0x301 --seq 0x2002 --header 1:1:second
"$boot" "$kernel" --initrd "$archive" --nand "$img" --nand-chip large --budget 6G -- quiet >"$dir/boot4" 2>&1
got=$(sed -n '/^tree begins/,/^tree ends/p' "$dir/boot4" | tr -d '\r' | sed '1d;$d' | tr '\n' ' ')
if [ "$got" = "/newer 0 00000000 /second 0 00000000 " ]; then ok; else fail "sequences 0x2000/0x2001 give: $got"; fi

# A YAFFS2 chunk whose sequence number is not its block's is a fault.
rm -f "$img"
"$mkyaffs" chunk --chip large --nand "$img" --block 0 --page 0 --obj 0x300 --seq 0x2000 --header 1:1:file
"$mkyaffs" chunk --nand "$img" --block 0 --page 1 --obj 0x300 --seq 0x2001 --data-chunk 1 --bytes 100
out=$("$mkyaffs" check --nand "$img")
status=$?
[ "$status" -eq 1 ] && grep -q 'block 0 page 1: sequence number 8193 not its block' <<<"$out" && ok ||
	fail "the check misses a stray sequence number: $out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
