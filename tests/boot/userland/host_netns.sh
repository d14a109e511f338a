# Sourced by the tests that wire the board to the host through taps as the
# README's recipe does (wiring_test.sh, flood_test.sh, host_load_test.sh).
#
# host_netns_enter PROGRAM... -- ARGS...: outside its namespace, checks
# for unshare, ip and each PROGRAM and runs the calling script again with
# ARGS in a user and network namespace of its own; inside, checks for
# /dev/net/tun. Where one of them is missing the test is skipped (status
# 77).
host_netns_enter() {
	local programs=()
	while [[ $1 != -- ]]; do
		programs+=("$1")
		shift
	done
	shift
	if [[ ${QUARN_HOST_NETNS:-} != 1 ]]; then
		for p in unshare ip "${programs[@]}"; do
			command -v "$p" >/dev/null || { echo "SKIPPED: no $p here"; exit 77; }
		done
		unshare -rn true 2>/dev/null || { echo "SKIPPED: no user and network namespace can be made here"; exit 77; }
		QUARN_HOST_NETNS=1 exec unshare -rn bash "$0" "$@"
	fi
	[[ -c /dev/net/tun ]] || { echo "SKIPPED: no /dev/net/tun"; exit 77; }
}

# check WHAT CONDITION...: the tests' one check (tests/lib/check.sh).
. "$(dirname "${BASH_SOURCE[0]}")/../../lib/check.sh"
