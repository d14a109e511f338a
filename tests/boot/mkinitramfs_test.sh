#!/usr/bin/env bash
# mkinitramfs writes an xz stream with a CRC32 check around a newc cpio
# archive whose records, names, modes, device numbers, contents and padding
# are as the kernel's unpacker reads them.
#
#   mkinitramfs_test.sh MKINITRAMFS
set -uo pipefail

mk=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../lib/check.sh"

mkdir -p "$work/tree/sub"
printf 'hello\n' >"$work/tree/sub/greeting"
printf '#!/bin/sh\n' >"$work/init"
chmod 0755 "$work/init"
cat >"$work/list" <<LIST
# a comment, then every kind of entry
dir dev 0755
nod dev/console 0600 0 0 c 5 1
slink bin/sh /init
file etc/motd $work/tree/sub/greeting 0644 1 2
LIST
"$mk" -o "$work/a.cpio.xz" --list "$work/list" init="$work/init" data="$work/tree" \
	dev/null=c:1:3:0666 || { echo "FAIL mkinitramfs exited with $?"; exit 1; }

check_eq "xz integrity check is CRC32" CRC32 \
	"$(xz --robot --list "$work/a.cpio.xz" | awk -F'\t' '$1 == "file" { print $7 }')"
xz -dc "$work/a.cpio.xz" >"$work/a.cpio" || { echo "FAIL xz cannot decode the archive"; exit 1; }
check_eq "archive padded to 512 bytes" 0 $(($(stat -c %s "$work/a.cpio") % 512))

# Walk the records: "path mode(octal) size rdevmajor:rdevminor data" per line.
walk() {
	local f=$1 off=0 size total magic name namesize mode major minor data
	total=$(stat -c %s "$f")
	while ((off + 110 <= total)); do
		hdr=$(dd if="$f" bs=1 skip=$off count=110 status=none)
		magic=${hdr:0:6}
		[[ $magic == 070701 ]] || { echo "BAD-MAGIC@$off"; return; }
		mode=$((16#${hdr:14:8}))
		size=$((16#${hdr:54:8}))
		major=$((16#${hdr:78:8}))
		minor=$((16#${hdr:86:8}))
		namesize=$((16#${hdr:94:8}))
		name=$(dd if="$f" bs=1 skip=$((off + 110)) count=$((namesize - 1)) status=none)
		off=$(((off + 110 + namesize + 3) / 4 * 4))
		data=$(dd if="$f" bs=1 skip=$off count=$size status=none | tr '\n' '|')
		off=$(((off + size + 3) / 4 * 4))
		printf '%s %o %d %d:%d %s\n' "$name" "$mode" "$size" "$major" "$minor" "$data"
		[[ $name == "TRAILER!!!" ]] && return
	done
	echo "NO-TRAILER"
}
walk "$work/a.cpio" >"$work/records"

expected=$(cat <<EXP
dev 40755 0 0:0 
dev/console 20600 0 5:1 
bin 40755 0 0:0 
bin/sh 120777 5 0:0 /init
etc 40755 0 0:0 
etc/motd 100644 6 0:0 hello|
init 100755 10 0:0 #!/bin/sh|
data 40755 0 0:0 
data/sub 40755 0 0:0 
data/sub/greeting 100644 6 0:0 hello|
dev/null 20666 0 1:3 
TRAILER!!! 0 0 0:0 
EXP
)
check_eq "records in order with names, modes, sizes, devices and contents" "$expected" \
	"$(cat "$work/records")"

# The same input gives the same archive.
"$mk" -o "$work/b.cpio.xz" --list "$work/list" init="$work/init" data="$work/tree" \
	dev/null=c:1:3:0666
check_eq "archives are reproducible" "$(md5sum <"$work/a.cpio.xz")" "$(md5sum <"$work/b.cpio.xz")"

# Bad input is refused.
"$mk" -o "$work/c" "../x=$work/init" 2>/dev/null
check_eq "a path with .. is refused" 1 $?
"$mk" -o "$work/c" "x=$work/missing" 2>/dev/null
check_eq "a missing host file is refused" 1 $?

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
