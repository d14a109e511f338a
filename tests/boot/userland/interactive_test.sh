#!/usr/bin/env bash
# interactive_test.sh CASE BOOT IMAGE: the board's console as a user meets
# it, through tools/boot (BOOT) with the shipped IMAGE and its archive.
#
#   pacing  an idle run paced by the wall clock: the board's clock moves by
#           2 to 4 s between two commands typed 3 s apart, and the run costs
#           under a third of its wall time in host CPU (the one test where
#           wall time is the feature; the difference leaves out how long a
#           loaded host takes to boot the board)
#   pipe    commands piped into an interactive run are typed at the console,
#           and the power-off they end with ends the run with status 2
#   poweroff  a piped orderly poweroff: the boot log is shown once, init's
#           "Sent SIGKILL" line and the kernel's last words stand whole
#   pipe_end  piped input without a poweroff ends the run by itself once
#           the shell waits at its prompt again (status 0, end=input-end):
#           `uname -a` with its answer printed, and </dev/null at the first
#           prompt
#   pipe_sleep  a command that still runs is waited for: `sleep 5` then
#           `echo done` ends after five seconds with "done"
#   input_stdin  tools/boot --input - without --interactive types its
#           standard input (`reboot -f`: the run ends at the reset)
#   quit    on a terminal, Ctrl-A h lists the keys and Ctrl-A x ends the run
#           with status 0 and no register dump
#   reboot  `reboot` typed at the prompt starts the board again: a second
#           boot to a second prompt on the same serial line, the NAND
#           flash's files kept, and the commands typed there run
# Prints "N passed, M failed".
set -uo pipefail
case_name=$1
boot=$2
image=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../../lib/check.sh"
show() {
	echo "--- serial output:"
	tr -d '\r' <"$work/out"
	echo "--- emulator messages:"
	tail -20 "$work/err"
}

# The commands go through a fifo, each once the console shows what it
# waits for (start_fifo_run, then wait_for COUNT TEXT and type_in LINE).
start_fifo_run() {  # start_fifo_run PACE: the run in the background
	mkfifo "$work/in"
	"$boot" "$image" --interactive --pace "$1" --timeout 120 --input "$work/in" \
		>"$work/out" 2>"$work/err" &
	sim=$!
	exec 3>"$work/in"
}
type_in() { echo "$1" >&3; }
seen() { [[ $(tr -d '\r' <"$work/out" | grep -o -- "$2" | wc -l) -ge $1 ]]; }
wait_for() {
	local i
	for ((i = 0; i < 500; i++)); do
		seen "$1" "$2" && return 0
		kill -0 $sim 2>/dev/null || return 1
		sleep 0.2
	done
	return 1
}

case $case_name in
pacing)
	# Once the first command has run at the prompt the board idles for 3 s
	# of wall time before the second: what a loaded host takes to boot the
	# board stays out of the difference.
	TIMEFORMAT='%R %U %S'
	{ time {
		start_fifo_run wall
		wait_for 1 'quarn:~# ' && type_in 'echo first $(cut -d" " -f1 /proc/uptime)' &&
			wait_for 1 '^first [0-9]' && sleep 3 &&
			type_in 'echo second $(cut -d" " -f1 /proc/uptime); poweroff -f'
		exec 3>&-
		wait $sim
		echo $? >"$work/status"
	}; } 2>"$work/time"
	read -r wall user sys <"$work/time"
	up() { tr -d '\r' <"$work/out" | sed -n "s/^$1 \\([0-9.]*\\)\$/\\1/p" | tail -1; }
	first=$(up first)
	second=$(up second)
	echo "wall $wall s, host CPU $user + $sys s, board uptime ${first:-none} s and ${second:-none} s"
	check "the run ends with the power-off (status $(cat "$work/status"))" test "$(cat "$work/status")" -eq 2
	check "host CPU under a third of the wall time" \
		awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { exit !(u + s < w / 3) }'
	check "the board's clock moved by 2 to 4 s between the commands" \
		awk -v a="${first:-0}" -v b="${second:-0}" 'BEGIN { exit !(a > 0 && b - a >= 2 && b - a <= 4) }'
	;;
pipe)
	printf 'echo piped $((6 * 7))\nuname -s\npoweroff -f\n' |
		"$boot" "$image" --interactive --pace skip --timeout 120 >"$work/out" 2>"$work/err"
	status=$?
	check "the run ends with the power-off (status $status)" test $status -eq 2
	check "the piped commands ran" grep -q 'piped 42$' <(tr -d '\r' <"$work/out")
	check "the kernel powered the board down" grep -q 'reboot: Power down' "$work/out"
	check "a clean end shows no register dump" bash -c "! grep -q 'cpu.pc = ' '$work/err'"
	;;
poweroff)
	# The orderly power-off piped in: the boot log is shown once, and
	# init's last message is not cut by the kernel's.
	printf 'poweroff\n' | "$boot" "$image" --interactive --timeout 120 >"$work/out" 2>"$work/err"
	status=$?
	tr -d '\r' <"$work/out" >"$work/text"
	first=$(head -n 1 "$work/text")
	check "the run ends with the power-off (status $status)" test $status -eq 2
	check "the boot log's first line (\"$first\") appears once" \
		test "$(grep -cxF -- "$first" "$work/text")" -eq 1 -a "${first#Quarn version }" != "$first"
	check "init's \"Sent SIGKILL\" line whole" grep -qxF 'Sent SIGKILL to all processes' "$work/text"
	check "then the kernel's last words, whole" grep -qxF 'reboot: Power down' "$work/text"
	;;
pipe_end)
	printf 'uname -a\n' | "$boot" "$image" --interactive --timeout 60 >"$work/out" 2>"$work/err"
	status=$?
	check "the run ends by itself with status 0 (status $status)" test $status -eq 0
	check "the end line says input-end" grep -q '^quarn-sim: end=input-end ' "$work/err"
	check "uname's answer is printed" grep -qx 'Quarn quarn 1.0.0 .* mips Quarn' <(tr -d '\r' <"$work/out")
	check "then the prompt again, the last thing shown" test "$(tail -c 9 "$work/out")" = 'quarn:~# '
	check "no register dump" bash -c "! grep -q 'cpu.pc = ' '$work/err'"
	"$boot" "$image" --interactive --timeout 60 </dev/null >"$work/out2" 2>"$work/err2"
	status=$?
	check "</dev/null ends at the first prompt with status 0 (status $status)" \
		bash -c "[ $status -eq 0 ] && grep -q '^quarn-sim: end=input-end ' '$work/err2' && grep -q 'quarn:~# ' '$work/out2'"
	;;
pipe_sleep)
	start=$(date +%s.%N)
	printf 'sleep 5\necho done\n' | "$boot" "$image" --interactive --timeout 60 >"$work/out" 2>"$work/err"
	status=$?
	took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
	check "the run ends by itself with status 0 (status $status)" test $status -eq 0
	check "the end line says input-end" grep -q '^quarn-sim: end=input-end ' "$work/err"
	check "the sleep was waited for ($took s)" awk -v t="$took" 'BEGIN { exit !(t >= 5) }'
	check "then the echo ran" grep -qx 'done' <(tr -d '\r' <"$work/out")
	;;
input_stdin)
	printf 'reboot -f\n' | "$boot" "$image" --input - >"$work/out" 2>"$work/err"
	status=$?
	check "the typed reboot ends the run with status 0 (status $status)" test $status -eq 0
	check "the end line says reset" grep -q '^quarn-sim: end=reset ' "$work/err"
	check "the kernel restarted the board" grep -q 'reboot: Restarting system' "$work/out"
	;;
quit)
	# script(1) gives the emulator a terminal; the keys come once the
	# board has started.
	(sleep 2; printf '\001h'; sleep 1; printf '\001x') |
		script -qec "'$boot' '$image' --interactive --timeout 60" /dev/null >"$work/out" 2>"$work/err"
	status=$?
	tr -d '\r' <"$work/out" >"$work/text"
	check "Ctrl-A x ends with status 0 (status $status)" test $status -eq 0
	check "the end line says quit" grep -q 'quarn-sim: end=quit ' "$work/text"
	check "Ctrl-A h lists the keys" grep -q '^  x       leave the emulator$' "$work/text"
	check "no register dump" bash -c "! grep -q 'cpu.pc = ' '$work/text'"
	;;
reboot)
	start_fifo_run skip
	wait_for 1 'quarn:~# ' &&
		type_in 'echo kept >/flash/marker; sync; reboot' &&
		wait_for 2 'Quarn 1.0.0 on mips: busybox and dash on musl' && wait_for 3 'quarn:~# ' &&
		type_in 'echo second boot $((6 * 7)) $(cat /flash/marker); poweroff -f'
	exec 3>&-
	wait $sim
	status=$?
	check "the run ends with the power-off of the second boot (status $status)" test $status -eq 2
	check "the board restarted once" test "$(grep -c 'reboot: Restarting system' "$work/out")" -eq 1
	check "the emulator says the board restarts" grep -q '^quarn-sim: the board restarts$' "$work/err"
	check "the second boot reached its prompt and ran the commands, the flash's file kept" \
		grep -q '^second boot 42 kept$' <(tr -d '\r' <"$work/out")
	check "no register dump" bash -c "! grep -q 'cpu.pc = ' '$work/err'"
	;;
*)
	echo "interactive_test.sh: unknown case $case_name" >&2
	exit 2
	;;
esac
[[ $failed -eq 0 ]] || show
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
