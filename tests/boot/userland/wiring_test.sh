#!/usr/bin/env bash
# The README's "Wiring the board to the host", run as written: its host
# commands in a user and network namespace made here, its board commands
# typed at the prompt of the emulator it boots. The board gets its address
# both ways the README gives (ip, then DHCP from dnsmasq), and each time a
# ping goes each way and a file each way over TCP. Skipped (status 77)
# where no namespace or tap can be made or a host program the recipe uses
# (ping, curl, python3, dnsmasq) is missing.
#
#   wiring_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$(cd "$1" && pwd)
export QUARN_BUILD=$(cd "$2" && pwd)
. "$src/tests/boot/userland/host_netns.sh"
host_netns_enter ping curl python3 dnsmasq -- "$@"
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT

# The recipe's lines, as the README shows them (continuations joined,
# comments dropped).
sed -n '/^## Wiring the board to the host/,/^## /p' "$src/README.md" | sed -n 's/^    //p' |
	sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' -e 's/  *# .*$//' >"$work/recipe"
host() { grep -v '^quarn:~# ' "$work/recipe" | grep -E "$1"; }
board() { grep '^quarn:~# ' "$work/recipe" | sed 's/^quarn:~# //' | grep -E "$1"; }
[[ $(host '^ip ' | wc -l) -eq 3 && -n $(host '^tools/boot ') && -n $(board '^udhcpc ') ]] ||
	{ echo "FAIL: the README's recipe is not where it was"; cat "$work/recipe"; echo "0 passed, 1 failed"; exit 1; }

ip link set lo up
while read -r line; do eval "$line" || { echo "SKIPPED: $line failed"; exit 77; }; done < <(host '^ip ')

# One boot of the board for each way of giving it its address.
run_board() {  # run_board NAME CONFIGURE_LINES...
	local name=$1
	shift
	local out=$work/$name.out
	rm -f "$work/in"
	mkfifo "$work/in"
	(cd "$src" && eval "$(host '^tools/boot ') --input '$work/in' --timeout 240") >"$out" 2>"$work/$name.err" &
	local sim=$!
	exec 3>"$work/in"
	board_console=$out board_sim=$sim board_name=$name
	board_prompt
	for line in "$@"; do
		type_line "$line"
	done
	check "$name: eth0 has its address" type_line 'ip addr show eth0 | grep -q "inet 192.168.88.[0-9]*/24"'
	check "$name: the board answers the host's ping" eval "$(host '^ping ')" >"$work/$name.ping"
	type_line "$(board '^ping ')"
	check "$name: the host answers the board's ping" grep -q ' 0% packet loss' <(tr -d '\r' <"$out")
	type_line "$(board '^httpd ')"
	check "$name: the host fetches a file from the board" \
		bash -c "cd '$work' && $(host '^curl ') 2>/dev/null && cmp -s inittab '$src/tools/userland/rootfs/etc/inittab'"
	mkdir -p "$work/served"
	head -c 200000 /dev/urandom >"$work/served/FILE"
	(cd "$work/served" && exec $(host '^python3 ')) >/dev/null 2>&1 &
	local server=$!
	pids+=($server)
	# The board's wget goes once the host's server takes connections (the
	# README's python3 line: 192.168.88.1, port 8000).
	local i
	for ((i = 0; i < 300; i++)); do
		(exec 4<>/dev/tcp/192.168.88.1/8000) 2>/dev/null && break
		sleep 0.1
	done
	type_line "$(board '^wget ')"
	type_line 'echo "got $(md5sum /tmp/file)"'
	check "$name: the board fetches a file from the host" \
		grep -q "^got $(md5sum <"$work/served/FILE" | cut -d' ' -f1)  /tmp/file\$" <(tr -d '\r' <"$out")
	kill $server 2>/dev/null
	echo 'poweroff -f' >&3
	exec 3>&-
	wait $sim
	local status=$?
	check "$name: the run ends with the power-off (status $status)" test $status -eq 2
	[[ $failed -eq 0 ]] || { echo "--- $name's console:"; tr -d '\r' <"$out" | tail -n 60; }
}

board_static=()
while read -r line; do board_static+=("$line"); done < <(board '^ip .*eth0')
run_board static "${board_static[@]}"

(cd "$work" && exec $(host '^dnsmasq ')) >"$work/dnsmasq.log" 2>&1 &
pids+=($!)
sleep 1
run_board dhcp "$(board '^udhcpc ')"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
