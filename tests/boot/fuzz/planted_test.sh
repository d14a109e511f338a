#!/usr/bin/env bash
# planted_test.sh oops|hang|leak QUARN_SIM BOOT KERNEL ARCHIVE: boots a kernel
# with a planted fault under the fuzzer and checks that the harness reports
# it: an oops with its seed, incarnation and call index, and the replay of
# that incarnation at the same index; a hang; or a leak that fails the run.
set -uo pipefail
kind=$1
export QUARN_SIM=$2
out=$("$3" "$4" --initrd "$5" --budget 40G 2>&1 | tr -d '\r')
fail() {
	echo "planted $kind: $1"
	echo "--- output:"
	grep -a -E '^fuzz|Oops|passed' <<<"$out" | head -60
	exit 1
}
if [[ $kind == oops ]]; then
	grep -q 'Oops' <<<"$out" || fail "no oops on the console"
	first=$(grep -a -m1 -E '^fuzz: oops: seed [0-9]+ incarnation [0-9]+ call [0-9]+$' <<<"$out") ||
		fail "no report with seed and call index"
	replayed=$(grep -a -A1000 '^fuzz: replay seed' <<<"$out" |
		grep -a -m1 -E '^fuzz: oops: seed [0-9]+ incarnation [0-9]+ call [0-9]+$') ||
		fail "the replay did not hit the fault"
	[[ $first == "$replayed" ]] || fail "the replay hit it elsewhere: '$first' then '$replayed'"
	grep -a -q -E '^fuzz:   [0-9]+: umask\(4060\) 5a5a' <<<"$out" || fail "the last call shown is not the planted one"
	echo "planted oops: reported and replayed: ${first#fuzz: oops: }"
elif [[ $kind == leak ]]; then
	grep -a -q -E '^fuzz: leak: batch [0-9]+: VmallocUsed [0-9]+, then [0-9]+' <<<"$out" || fail "no leak reported"
	grep -a -q -E '^fuzz leaks: [1-9][0-9]* batches$' <<<"$out" || fail "the leaks are not counted"
	grep -a -q -E '^FAIL no leak' <<<"$out" || fail "the leak did not fail the run"
	echo "planted leak: reported"
else
	grep -a -q -E '^fuzz: hang: seed [0-9]+ incarnation [0-9]+ call [0-9]+$' <<<"$out" || fail "no hang reported"
	grep -a -q -E '^fuzz:   [0-9]+: umask\(4060\) 5a5b' <<<"$out" || fail "the hung call is not the planted one"
	grep -a -q -E '^fuzz:   /proc/[0-9]+/syscall: 4060 0x5a5b ' <<<"$out" ||
		fail "/proc/<pid>/syscall of the hung worker does not show the call"
	echo "planted hang: reported"
fi
