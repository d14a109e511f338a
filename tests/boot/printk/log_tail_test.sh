#!/usr/bin/env bash
# The emulator prints the kernel log's last records when a run ends badly.
#   log_tail_test.sh QUARN_SIM KERNEL
set -uo pipefail
sim=$1 kernel=$2
messages=$("$sim" --budget 20M --serial none "$kernel" 2>&1 >/dev/null)
status=$?
fail() { echo "log_tail_test: $1"; echo "--- emulator messages:"; echo "$messages"; exit 1; }
[[ $status -eq 3 ]] || fail "expected the budget to end the run (3), got $status"
grep -q "quarn-sim: kernel log, the last 20 of 31 records:" <<<"$messages" ||
	fail "no heading for the last 20 records"
grep -q '^\[    0.000000\] <3>last words\\x09before the hang$' <<<"$messages" ||
	fail "the last record is missing or not escaped"
grep -q '<6>record 11$' <<<"$messages" || fail "the 20th record from the end is missing"
! grep -q '<6>record 10$' <<<"$messages" || fail "older records are shown"
echo "log tail shown"
