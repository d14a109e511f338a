# Sourced by the shell tests that count their checks and end with
# "N passed, M failed" (echo "$passed passed, $failed failed").
#
# check WHAT CONDITION...: runs CONDITION and counts it as a check passed
# or failed; a failure prints "FAIL: WHAT", then runs check_failed WHAT
# where the test defines that function (to show what the run left), and
# returns 1.
# check_eq WHAT EXPECTED ACTUAL: a check that ACTUAL is the text EXPECTED;
# a failure prints both.
passed=0 failed=0
check() {
	local what=$1
	shift
	if "$@"; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL: $what"
		if declare -F check_failed >/dev/null; then
			check_failed "$what"
		fi
		return 1
	fi
}
check_eq() {
	check "$1 (expected '$2', got '$3')" test "$2" = "$3"
}
