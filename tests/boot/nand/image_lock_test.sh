#!/usr/bin/env bash
# image_lock_test.sh BOOT KERNEL ARCHIVE MKYAFFS DIR: one NAND image, two
# runs. The first boots the board's user space on an image that mkyaffs
# built (a file in the rootfs partition), with its serial line in a file
# and a capture of its Ethernet port, and waits at its prompt (its input a
# fifo). While it runs, each of these stops at once with exit status 1 and
# leaves the file it names as it was (its bytes' hash):
#   nand     a second run on the same image: one line on stderr naming the
#            image and the first run's process, nothing else
#   capture  a second run writing the first one's capture
#   serial   a second run writing the first one's serial file
#   mkyaffs  mkyaffs build and check on the image (status 2, its own line)
# Then the first writes a file to /flash and powers off; mkyaffs check
# finds the image clean, and a third run reads both files back.
# Prints "N passed, M failed".
set -uo pipefail
boot=$1 kernel=$2 archive=$3 mkyaffs=$4 dir=$5
. "$(dirname "${BASH_SOURCE[0]}")/../../lib/check.sh"
rm -rf "$dir"
mkdir -p "$dir/tree"
img=$dir/nand.img cap=$dir/first.pcap serial=$dir/first.serial
echo "built by mkyaffs" >"$dir/tree/built"
"$mkyaffs" build "$dir/tree" --nand "$img" >/dev/null || { echo "FAIL: mkyaffs build"; exit 1; }

mkfifo "$dir/in"
"$boot" "$kernel" --initrd "$archive" --nand "$img" --capture "korina:$cap" --serial "file:$serial" \
	--input "$dir/in" --pace wall --budget 400G --timeout 120 >/dev/null 2>"$dir/first.err" &
first=$!
exec 3>"$dir/in"
for ((i = 0; i < 300; i++)); do
	grep -q 'quarn:~# ' "$serial" 2>/dev/null && break
	kill -0 $first 2>/dev/null || break
	sleep 0.2
done
check "the first run reached its prompt" grep -q 'quarn:~# ' "$serial"
sleep 1  # the board idles at its prompt

hash() { sha256sum "$1" | cut -d' ' -f1; }
# refused WHAT FILE STATUS LINE COMMAND...: COMMAND ends within 10 s with
# STATUS, its stderr begins with LINE, FILE's bytes stay as they were.
refused() {
	local what=$1 file=$2 want=$3 line=$4 before status
	shift 4
	before=$(hash "$file")
	timeout 10 "$@" >"$dir/$what.out" 2>"$dir/$what.err" </dev/null
	status=$?
	check "$what: refused with status $want (status $status)" test $status -eq "$want"
	check "$what: the line \"$line\" (stderr: $(head -c 300 "$dir/$what.err"))" \
		test "$(head -n 1 "$dir/$what.err")" = "$line"
	check "$what: $file is as it was" test "$(hash "$file")" = "$before"
}
refused nand "$img" 1 "quarn-sim: nand image $img is in use by process $first" \
	"$boot" "$kernel" --initrd "$archive" --nand "$img" --budget 4G
check "nand: that one line alone, and nothing on the serial line" \
	test "$(wc -l <"$dir/nand.err")" -eq 1 -a ! -s "$dir/nand.out"
refused capture "$cap" 1 "quarn-sim: --capture korina:$cap is in use by process $first" \
	"$boot" "$kernel" --initrd "$archive" --capture "korina:$cap" --budget 4G
refused serial "$serial" 1 "quarn-sim: --serial file:$serial is in use by process $first" \
	"$boot" "$kernel" --initrd "$archive" --serial "file:$serial" --budget 4G
refused mkyaffs-build "$img" 2 "mkyaffs: nand image $img is in use by process $first" \
	"$mkyaffs" build "$dir/tree" --nand "$img"
refused mkyaffs-check "$img" 2 "mkyaffs: nand image $img is in use by process $first" \
	"$mkyaffs" check --nand "$img"

echo 'echo kept by the first run >/flash/kept; sync; poweroff -f' >&3
exec 3>&-
wait $first
status=$?
check "the first run powers off (status $status)" test $status -eq 2
check "mkyaffs check finds the image clean" "$mkyaffs" check --nand "$img"
printf 'cat /flash/built /flash/kept\npoweroff -f\n' >"$dir/third.in"
"$boot" "$kernel" --initrd "$archive" --nand "$img" --input "$dir/third.in" --budget 8G >"$dir/third.out" 2>&1
check "a third run reads both files back" \
	grep -qx 'kept by the first run' <(tr -d '\r' <"$dir/third.out" | grep -A1 -x 'built by mkyaffs')

if [[ $failed -ne 0 ]]; then
	echo "--- the first run's serial line:"
	tr -d '\r' <"$serial" | tail -20
	echo "--- its messages:"
	tail -5 "$dir/first.err"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
