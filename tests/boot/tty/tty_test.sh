#!/usr/bin/env bash
# The serial self-test kernel judged from outside: its summary, the
# divisor the emulated UART was left with, and what the emulated terminal
# shows: the typed line echoed, then the shell's answer on a line of its
# own.
#
#   tty_test.sh SIM KERNEL INPUT DIVISOR [quarn-sim options...]
set -uo pipefail
sim=$1 kernel=$2 input=$3 divisor=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$sim" --budget 2G --serial stdio --input "$input" --state "$@" "$kernel" \
	>"$work/serial" 2>"$work/messages" </dev/null
status=$?

fail() {
	echo "tty test failed: $1"
	echo "--- serial output:"
	cat "$work/serial"
	echo "--- emulator messages:"
	tail -n 40 "$work/messages"
	exit 1
}
summary=$(tr -d '\r' <"$work/serial" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)
[[ $summary =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]] || fail "self-test summary \"$summary\""
[[ $status -eq 0 ]] || fail "the run should end with a restart (status $status)"
grep -q "uart divisor = $divisor " "$work/messages" || fail "the UART's divisor is not $divisor"
# The echo of the typed line ends with CR LF; the answer follows on its own line.
grep -q $'^echo hi\r$' "$work/serial" || fail "the typed line was not echoed"
grep -A1 $'^echo hi\r$' "$work/serial" | tail -n 1 | grep -q $'^hi\r$' || fail "no \"hi\" line after it"
# The console replays the log when it is enabled, and not again when the
# board's device takes line 0 over (its console registered once more).
grep -c "Serial: 8250/16550 driver" "$work/serial" | grep -q '^1$' || fail "the log is not shown exactly once"
echo "$summary"
