#!/usr/bin/env bash
# gdb_source_test.sh QUARN_SIM IMAGE ARCHIVE SOURCE_DIR: gdb-multiarch on the
# shipped image through the emulator's stub: a breakpoint by file and line
# in the power-off path (the console types "poweroff -f"), the source line
# it stops at, a backtrace through the reboot call, and the board's final
# loop where the run ends; the README's example session breaks at that
# line. Prints "N passed, M failed".
set -uo pipefail
sim=$1
image=$2
archive=$3
src=$4
port=$((20000 + $$ % 20000))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v gdb-multiarch >/dev/null || { echo "gdb-multiarch is not installed"; echo "0 passed, 1 failed"; exit 1; }

line=$(grep -n 'pr_emerg("reboot: Power down' "$src/kernel/reboot.cpp" | cut -d: -f1)
printf 'poweroff -f\n' >"$work/input"
timeout 120 "$sim" --gdb "$port" --timeout 100 --initrd "$archive" --input "$work/input" \
	"$image" -- quiet >"$work/sim.out" 2>"$work/sim.err" &
simpid=$!
i=0
until grep -q "waiting for gdb" "$work/sim.err" 2>/dev/null; do
	i=$((i + 1))
	[[ $i -le 200 ]] || break
	sleep 0.1
done
timeout 120 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" \
	-ex "break reboot.cpp:$line" -ex continue -ex bt -ex list -ex continue \
	"$image" >"$work/gdb.out" 2>&1
wait $simpid
status=$?

. "$(dirname "${BASH_SOURCE[0]}")/../../lib/check.sh"
# found WHAT PATTERN FILE: a line of FILE (in the work folder) matches the
# extended expression PATTERN.
found() {
	check "$1 (no \"$2\" in $3)" grep -qE -- "$2" "$work/$3"
}
found "the breakpoint by file and line" "^Breakpoint 1 at 0x[0-9a-f]+: file .*kernel/reboot.cpp, line $line\." gdb.out
found "the stop shows the function and its source line" "^Breakpoint 1, (quarn::)?kernel_power_off( \(\)| ?\(\) \(\)) at .*kernel/reboot.cpp:$line$" gdb.out
found "the source text" "^$line[[:space:]]+pr_emerg\(\"reboot: Power down" gdb.out
found "the backtrace reaches the reboot call" "^#1 +0x[0-9a-f]+ in syscall_reboot .* at .*kernel/reboot.cpp:[0-9]+$" gdb.out
found "the run stops in the board's final loop" "^(quarn::)?rb532_machine_halt( \(\)| ?\(\) \(\)) at .*board/reset.cpp:[0-9]+$" gdb.out
found "the emulator's end" "end=halt " sim.err
# The README's session breaks at the same line.
cp "$src/README.md" "$work/readme"
found "the README's example breaks at the line" "^    \(gdb\) break kernel/reboot.cpp:$line\$" readme
if [[ $failed -ne 0 || $status -ne 2 ]]; then
	echo "--- gdb:"; cat "$work/gdb.out"
	echo "--- emulator:"; tail -20 "$work/sim.err"
	[[ $status -eq 2 ]] || { echo "FAIL: quarn-sim exit status $status"; failed=$((failed + 1)); }
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
