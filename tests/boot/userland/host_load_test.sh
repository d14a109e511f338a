#!/usr/bin/env bash
# Real clients of the host against the board's busybox httpd, wired as the
# README shows (a user and network namespace made here, a tap on each
# port: eth0 192.168.88.2 with the host at .1, eth1 192.168.89.2 with the
# host at .1): Apache's ab at two concurrencies and the short-connection
# clients of host_clients.py (connect and close, request and read,
# request with the sending side shut, request and reset), several at once,
# on each port. Then every connection must have been served, the console
# must hold no kernel complaint, the board's TCP table must empty (its
# time-wait pairs expire after 60 s) and its free memory and slab must be
# back where they were before the load.
#
#   host_load_test.sh SOURCE_DIR BUILD_DIR [test|soak]
#
# test (the default, ctest's boot.userland_host_load): a few thousand
# connections on each port; prints "N passed, N failed". soak (make
# bench's host_load): 20,000 requests at ab -c 10, 5,000 at -c 50 and
# 5,000 resets from 5 threads on each port; prints the figure lines
# "host soak ...". Skipped (status 77) where no namespace or tap can be
# made.
set -uo pipefail
src=$(cd "$1" && pwd)
export QUARN_BUILD=$(cd "$2" && pwd)
mode=${3:-test}
. "$src/tests/boot/userland/host_netns.sh"
host_netns_enter -- "$@"
for p in ab python3; do
	command -v $p >/dev/null || { echo "FAIL: no $p here (tools/setup installs it)"; echo "0 passed, 1 failed"; exit 1; }
done
clients=$src/tests/boot/userland/host_clients.py
# How long a client waits for the board (ab's -s, the Python clients'
# socket timeout). The board's clock follows the host's only while the
# host can keep up: on a loaded host it runs slower, and the host's
# clients see its answers late by their own clock, a connection that
# waits in the board's full accept queue some seconds late. Only a board
# that stopped answering takes this long.
client_wait=120
export HOST_CLIENTS_TIMEOUT=$client_wait
work=$(mktemp -d)
sim=
trap '[[ -n $sim ]] && kill $sim 2>/dev/null; rm -rf "$work"' EXIT

ip link set lo up
for i in 0 1; do
	ip tuntap add qtap$i mode tap 2>/dev/null && ip addr add 192.168.$((88 + i)).1/24 dev qtap$i &&
		ip link set qtap$i up || { echo "SKIPPED: tap qtap$i cannot be made here"; exit 77; }
done
addr=(192.168.88.2 192.168.89.2)
ports=(eth0 eth1)

out=$work/console
mkfifo "$work/in"
(cd "$src" && exec tools/boot --interactive --korina tap:qtap0 --rhine0 tap:qtap1 --input "$work/in" \
	--timeout 1200) >"$out" 2>"$work/sim.err" &
sim=$!
exec 3>"$work/in"
board_console=$out board_sim=$sim
console() { tr -d '\r' <"$out"; }
complaints() { console | grep -cE 'Attempt to release|Unable to handle|Oops|BUG|WARNING|end trace|Kernel panic'; }
# The board's free memory and slab in kB and the number of its TCP
# sockets other than listeners.
memory_line='echo "@@TAG $(awk "/^MemFree:/{f=\$2} /^Slab:/{s=\$2} END{print f, s}" /proc/meminfo) $(awk "NR>1 && \$4!=\"0A\"" /proc/net/tcp | wc -l)"'
memory() {  # memory TAG FREE SLAB SOCKETS: the three into the variables named
	local line=
	type_line "${memory_line/TAG/$1}" && line=$(console | grep "^@@$1 " | tail -n 1 | cut -d' ' -f2-)
	read -r "$2" "$3" "$4" <<<"$line"
}

board_prompt
type_line 'ip addr add 192.168.88.2/24 dev eth0 && ip link set eth0 up && ip addr add 192.168.89.2/24 dev eth1 && ip link set eth1 up' &&
	type_line 'head -c 10240 /dev/urandom >/tmp/f10k && httpd -h /tmp' ||
	{ echo "FAIL: the board did not come up"; console | tail -n 30; echo "0 passed, 1 failed"; exit 1; }
for a in "${addr[@]}"; do
	for ((i = 0; i < 50; i++)); do
		ping -c 1 -W 1 "$a" >/dev/null 2>&1 && break
	done
done

# A first round of each client warms the caches (routes, neighbours, the
# slab's partial pages) so that the figures before and after compare.
for a in "${addr[@]}"; do
	for m in close read shut rst; do
		python3 "$clients" "$a" $m 2 20 /f10k 10240 >/dev/null
	done
	ab -q -s $client_wait -n 100 -c 10 "http://$a/f10k" >/dev/null 2>&1
done
sleep 1
memory before free0 slab0 lines0

if [[ $mode == soak ]]; then
	ab_runs=("20000 10" "5000 50")
	py_runs=("rst 5 1000")
else
	ab_runs=("1500 10" "500 50")
	py_runs=("rst 5 200" "close 5 200" "read 5 100" "shut 5 100")
fi
lost=0
# load PORT: every client on the port, one after the other; stops at the
# first that fails (a board that went down fails every one after it).
load() {
	local p=$1 a=${addr[$1]} r m threads count requests concurrency status got done_ bad non2xx
	for r in "${py_runs[@]}"; do
		read -r m threads count <<<"$r"
		python3 "$clients" "$a" $m $threads $count /f10k 10240 >"$work/py" 2>&1
		status=$?
		cat "$work/py"
		got=$(sed -n 's/^[a-z]* [0-9.]*: \([0-9]*\) connections.*/\1/p' "$work/py")
		lost=$((lost + threads * count - ${got:-0}))
		check "${ports[$p]}: $m from $threads threads, $count connections each" test $status -eq 0 || return 1
	done
	for r in "${ab_runs[@]}"; do
		read -r requests concurrency <<<"$r"
		ab -s $client_wait -n $requests -c $concurrency "http://$a/f10k" >"$work/ab" 2>&1
		status=$?
		done_=$(sed -n 's/^Complete requests: *//p' "$work/ab")
		bad=$(sed -n 's/^Failed requests: *//p' "$work/ab")
		non2xx=$(sed -n 's/^Non-2xx responses: *//p' "$work/ab")
		echo "ab -n $requests -c $concurrency ${ports[$p]}: ${done_:-0} complete, ${bad:-?} failed${non2xx:+, $non2xx non-2xx}"
		grep -E '^apr_|^Total of|^   [(]Connect' "$work/ab"
		lost=$((lost + requests - ${done_:-0} + ${bad:-0} + ${non2xx:-0}))
		check "${ports[$p]}: ab -n $requests -c $concurrency: every request complete, none failed" \
			test $status -eq 0 -a "${done_:-0}" = $requests -a "${bad:-}" = 0 -a -z "$non2xx" || return 1
	done
	check "${ports[$p]}: no kernel complaint on the console" test "$(complaints)" -eq 0
}
load 0 && load 1

# Once the time-wait pairs expire the table holds the listener alone; the
# memory is compared then (before the load it still held the time-wait
# pairs of the first round). They last 60 s of the board's time, which a
# loaded host may take several times as long to run: up to 300 s.
freed_lost=0 slab_grown=0
if [[ $failed -eq 0 ]]; then
	deadline=$((SECONDS + 300))
	for ((i = 0; ; i++)); do
		memory after$i free1 slab1 lines1
		[[ ${lines1:-x} == 0 ]] || ((SECONDS >= deadline)) && break
		sleep 2
	done
	echo "before the load: MemFree $free0 kB, Slab $slab0 kB, $lines0 TCP sockets besides the listener;" \
		"after: MemFree ${free1:-?} kB, Slab ${slab1:-?} kB, ${lines1:-?}"
	freed_lost=$((free0 - ${free1:-0})) slab_grown=$((${slab1:-0} - slab0))
	check "the TCP table is back to the listener alone (${lines1:-?} other sockets)" test "${lines1:-x}" = 0
	# Some 100 kB of give: the slab keeps a few empty pages of each cache.
	check "MemFree is back (before $free0 kB, after ${free1:-?} kB)" test $freed_lost -le 160
	check "the slab is back (before $slab0 kB, after ${slab1:-?} kB)" test $slab_grown -le 128
	check "the board still serves" bash -c "python3 '$clients' ${addr[0]} read 1 1 /f10k 10240 >/dev/null"
fi
check "no kernel complaint on the console ($(complaints))" test "$(complaints)" -eq 0
echo 'poweroff -f' >&3
exec 3>&-
# A board that went down does not power off: it is stopped after 20 s.
for ((i = 0; i < 100; i++)); do
	kill -0 $sim 2>/dev/null || break
	sleep 0.2
done
kill $sim 2>/dev/null
wait $sim
status=$?
sim=
check "the run ends with the power-off (status $status)" test $status -eq 2
if [[ $failed -ne 0 ]]; then
	echo "--- the console's complaints and last lines:"
	console | grep -E -A12 'Attempt to release|Unable to handle|Oops|BUG|WARNING|Kernel panic' | head -n 60
	console | tail -n 20
fi
if [[ $mode == soak ]]; then
	echo "host soak complaints: $(complaints) complaints"
	echo "host soak connections lost: $lost connections"
	((freed_lost < 0)) && freed_lost=0
	((slab_grown < 0)) && slab_grown=0
	echo "host soak MemFree not back: $freed_lost kilobytes"
	echo "host soak Slab not back: $slab_grown kilobytes"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
