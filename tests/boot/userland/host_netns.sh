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

# The board's console, once the calling script has booted it with its
# input on descriptor 3: board_console names the file its output goes to
# and board_sim its process. board_prompt waits (up to 120 s) for the
# first prompt; type_line LINE types LINE at the prompt and waits (up to
# 120 s, while the emulator runs) for the command to end, else says
# "FAIL: [board_name: ]no end of: LINE" and returns 1.
board_console= board_sim= board_name= board_lines=0
board_prompt() {
	local i
	for ((i = 0; i < 600; i++)); do
		grep -q 'quarn:~# ' "$board_console" && return 0
		sleep 0.2
	done
	return 1
}
type_line() {
	board_lines=$((board_lines + 1))
	echo "$1; echo @@done $board_lines" >&3
	local i
	for ((i = 0; i < 600; i++)); do
		tr -d '\r' <"$board_console" | grep -q "^@@done $board_lines\$" && return 0
		kill -0 "$board_sim" 2>/dev/null || break
		sleep 0.2
	done
	echo "FAIL: ${board_name:+$board_name: }no end of: $1"
	return 1
}

# check WHAT CONDITION...: the tests' one check (tests/lib/check.sh).
. "$(dirname "${BASH_SOURCE[0]}")/../../lib/check.sh"
