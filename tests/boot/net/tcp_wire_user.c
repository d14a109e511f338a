/*
 * The board's side of the TCP wire tests: eth0 at 10.0.0.1/24 and a
 * listener on port 80 (backlog 5), then a pause while the peer plays its
 * table (the scripted peer, or the host's own stack on a tap), then the
 * checks of what the board kept.
 *
 *   tcp_wire_user replies     stray segments at a closed port: the
 *                             listener alone stays in /proc/net/tcp
 *   tcp_wire_user listen      with tcp_syncookies 0 and a second
 *                             listener on port 81 (backlog 5): SYNs at
 *                             both; their requests listed after their
 *                             listener, 16 kept on port 81 with the flood
 *                             message once, all gone after 63 s
 *   tcp_wire_user fuzz N      N hostile segments at the listeners, a
 *                             SYN-SENT socket (10.0.0.1:45000 to
 *                             10.0.0.2:7) and closed ports: no oops or
 *                             invariant message, the listeners alone once
 *                             the timers ran
 *   tcp_wire_user fuzz N cookies
 *                             the same with SYN floods, forged cookie ACKs
 *                             and Fast Open SYNs: port 81 takes Fast Open
 *                             (TCP_FASTOPEN 16, the test key), and the
 *                             settings change under the fuzz (cookies 1, 2
 *                             and 0, SACK, window scaling, timestamps, ECN,
 *                             Fast Open with and without cookies, the key);
 *                             children are accepted and reset as they come
 *   tcp_wire_user fuzz N pairs
 *                             the same with connection pairs (the peer's
 *                             wire_pairs): the peer connects to port 80 and
 *                             to port 82 (a 4 KiB receive buffer, urgent
 *                             data inline) and the board connects to the
 *                             peer's ports 7000-7003; the board reads
 *                             (checking every byte where urgent data stays
 *                             inline), writes, shuts down, closes and
 *                             closes with linger 0 at random; then every
 *                             pair is closed, a normal connection to port
 *                             80 moves 20000 bytes, and once the timers ran
 *                             the listeners are alone, TCP's memory,
 *                             orphans and time-wait count are back to
 *                             nothing (/proc/tcp_counters of the fuzz
 *                             kernel), no oops or invariant message
 *   tcp_wire_user fuzz N ... settle=S
 *                             the checks S seconds after the run (66),
 *                             for the long run: the peer resets whatever
 *                             the board still sends, and past 420 s an
 *                             orphan has resent (its resend timeout is at
 *                             most 120 s) or its FIN-WAIT-2 time (3.5
 *                             resend timeouts) is over
 *   tcp_wire_user tap         the host's own stack on the tap (tcp_peer):
 *                             20000 bytes to its listener (10.0.0.2:5001),
 *                             then its connection to port 80 accepted and
 *                             its 20000 bytes read in order; SYNs with
 *                             tcp_ecn 1 and tcp_timestamps 0 refused
 */
#include <stdlib.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tcp_calls_kit.h"



/* Waits up to MS for FD to become readable. */
static int wait_readable(int fd, int ms)
{
	struct {
		int fd;
		short events, revents;
	} p = {fd, 1, 0};
	return (int)__syscall3(4188 /* poll */, (long)&p, 1, ms) == 1;
}

/* The file the host's tcp_peer moves: `seq 1 1000000` cut to SIZE bytes. */
#define TAP_FILE_SIZE 20000
static char *tap_file(void)
{
	static char text[TAP_FILE_SIZE + 16];
	int at = 0;
	for (unsigned int i = 1; at < TAP_FILE_SIZE; i++)
		at += snprintf(text + at, sizeof(text) - (size_t)at, "%u\n", i);
	text[TAP_FILE_SIZE] = 0;
	return text;
}

/* The exchanges with the host's stack: the file to its listener, then its
 * connection to port 80 accepted and the file taken to its end. */
static void tap_exchange(int listener)
{
	const char *file = tap_file();
	int out = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in host = sin_of(0x0a000002, 5001);
	CHECK_EQ(__syscall3(SYS_connect, out, (long)&host, sizeof(host)), 0, "connected to the host's listener");
	long sent = 0, n;
	while (sent < TAP_FILE_SIZE && (n = __syscall3(SYS_write, out, (long)(file + sent), TAP_FILE_SIZE - sent)) > 0)
		sent += n;
	CHECK_EQ(sent, TAP_FILE_SIZE, "the file written to the host");
	close(out);

	CHECK(wait_readable(listener, 60000), "the host's connection to port 80 is ready to accept");
	int in = (int)__syscall3(SYS_accept, listener, 0, 0);
	CHECK(in >= 0, "accepted");
	if (in < 0)
		return;
	static char got[TAP_FILE_SIZE + 1];
	long total = 0;
	while (total < TAP_FILE_SIZE && wait_readable(in, 20000) &&
	       (n = __syscall3(SYS_read, in, (long)(got + total), TAP_FILE_SIZE + 1 - total)) > 0)
		total += n;
	CHECK_EQ(total, TAP_FILE_SIZE, "the host's file read whole");
	CHECK(!memcmp(got, file, TAP_FILE_SIZE), "the host's file read in order");
	CHECK(wait_readable(in, 20000) && !__syscall3(SYS_read, in, (long)got, 1), "then the host's FIN");
	close(in);

	/* SYNs of the other settings, judged in the capture; the host's
	 * closed ports refuse them. */
	static const struct {
		const char *sysctl, *value;
		unsigned short port;
	} kinds[] = {
		{"/proc/sys/net/ipv4/tcp_ecn", "1", 5002},
		{"/proc/sys/net/ipv4/tcp_ecn", "0", 0},
		{"/proc/sys/net/ipv4/tcp_timestamps", "0", 5003},
		{"/proc/sys/net/ipv4/tcp_timestamps", "1", 0},
	};
	for (unsigned int i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		write_file(kinds[i].sysctl, kinds[i].value);
		if (!kinds[i].port)
			continue;
		int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in closed = sin_of(0x0a000002, kinds[i].port);
		CHECK_EQ(__syscall3(SYS_connect, fd, (long)&closed, sizeof(closed)), -146 /* ECONNREFUSED */,
			 "a closed port of the host refuses");
		close(fd);
	}
}

static int log_count(const char *what)
{
	static char text[65536];
	long n = __syscall3(4103, 3, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	int count = 0;
	for (char *p = strstr(text, what); p; p = strstr(p + 1, what))
		count++;
	return count;
}

/* The settings the cookie fuzz steps through, one phase after another. */
static const struct {
	const char *syncookies, *sack, *wscale, *timestamps, *ecn, *fastopen, *key;
} phases[] = {
	{"1", "1", "1", "1", "0", "3", "03020100-07060504-0b0a0908-0f0e0d0c"},
	{"2", "1", "1", "1", "1", "3", 0},
	{"1", "0", "1", "1", "0", "515", 0},
	{"2", "1", "0", "1", "0", "3", "00000001-00000002-00000003-00000004"},
	{"1", "1", "1", "0", "0", "3", 0},
	{"0", "1", "1", "1", "1", "515", 0},
	{"2", "0", "0", "1", "0", "1", 0},
	{"1", "1", "1", "1", "0", "3", "03020100-07060504-0b0a0908-0f0e0d0c"},
};

static void set_phase(unsigned int i)
{
	write_file("/proc/sys/net/ipv4/tcp_syncookies", phases[i].syncookies);
	write_file("/proc/sys/net/ipv4/tcp_sack", phases[i].sack);
	write_file("/proc/sys/net/ipv4/tcp_window_scaling", phases[i].wscale);
	write_file("/proc/sys/net/ipv4/tcp_timestamps", phases[i].timestamps);
	write_file("/proc/sys/net/ipv4/tcp_ecn", phases[i].ecn);
	write_file("/proc/sys/net/ipv4/tcp_fastopen", phases[i].fastopen);
	if (phases[i].key)
		write_file("/proc/sys/net/ipv4/tcp_fastopen_key", phases[i].key);
}

/* close() with SO_LINGER 0: a reset, nothing lingers. */
static void abort_close(int fd)
{
	struct {
		int onoff, linger;
	} abort_now = {1, 0};
	__syscall6(SYS_setsockopt, fd, SOL_SOCKET, 0x0080, (long)&abort_now, sizeof(abort_now), 0);
	close(fd);
}

/* Accepts what the listener holds, reads what came and resets it. */
static int drain(int fd, long *bytes)
{
	int n = 0;
	for (;;) {
		int child = (int)__syscall3(SYS_accept, fd, 0, 0);
		if (child < 0)
			return n;
		char buf[256];
		long got = __syscall6(4176 /* recvfrom */, child, (long)buf, sizeof(buf), 0x40, 0, 0);
		if (got > 0)
			*bytes += got;
		abort_close(child);
		n++;
	}
}

/* The board's side of the connection pairs. */
#define SOL_SOCKET_MIPS 0xffff
#define SO_RCVBUF_MIPS 0x1002
#define SHUT_RD_ 0
#define SHUT_WR_ 1
#define MAX_CONNS 32
#define MSG_NOSIGNAL_ 0x4000

struct conn {
	int fd;
	int checked;            /* urgent data inline: every byte is known */
	unsigned long offset;   /* bytes read so far */
	int eof, write_shut;
};
static struct conn conns[MAX_CONNS];
static int nconns;
/* Bytes are checked unless the cookie cases run too: their forged ACKs
 * make children of other tuples, and with cookies on a pair's late ACK
 * (sequence and ack one past its SYN's, after both FINs) is a valid cookie
 * that opens the tuple again at numbers the peer's pair no longer has. */
static int check_bytes = 1;
static unsigned int lcg = 72;
static unsigned int rnd(unsigned int n)
{
	lcg = lcg * 1103515245u + 12345u;
	return (lcg >> 16) % n;
}
/* As the peer's wire_pairs::stream_byte. */
static unsigned char stream_byte(unsigned long offset)
{
	return (unsigned char)(offset * 7u + (offset >> 8) * 13u + 0x5Au);
}
static struct {
	long accepted, others, connected, bytes_read, bytes_written, bad_bytes, closes, aborts, shutdowns, resets_seen;
	/* What the run reached: /proc/net/tcp's states, TCP_INFO's congestion
	 * states, and connections whose scoreboard held SACKed or lost data. */
	long states[12], ca_states[5];
	long sacked, lost;
} pair_stats;

/* The states of every line of /proc/net/tcp (orphans and time-wait too). */
static void note_states(void)
{
	static char table[32768];
	if (read_file("/proc/net/tcp", table, sizeof(table)) <= 0)
		return;
	for (const char *p = strchr(table, '\n'); p && p[1]; p = strchr(p + 1, '\n')) {
		const char *line = p + 1;
		if (strlen(line) < 37)
			break;
		unsigned int st = (unsigned int)strtoul(line + 34, 0, 16);
		if (st < 12)
			pair_stats.states[st]++;
	}
}

static void note_info(int fd)
{
	unsigned char info[136];
	unsigned int len = sizeof(info);
	if (sys_getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) || len < 40)
		return;
	unsigned int sacked, lost;
	memcpy(&sacked, info + 28, 4);
	memcpy(&lost, info + 32, 4);
	if (info[1] < 5)
		pair_stats.ca_states[info[1]]++;
	pair_stats.sacked += sacked != 0;
	pair_stats.lost += lost != 0;
}

static void conn_add(int fd, int checked)
{
	if (nconns == MAX_CONNS) {
		abort_close(fd);
		return;
	}
	struct conn c = {fd, checked, 0, 0, 0};
	conns[nconns++] = c;
}
static void conn_drop(int i, int abort)
{
	if (abort) {
		abort_close(conns[i].fd);
		pair_stats.aborts++;
	} else {
		close(conns[i].fd);
		pair_stats.closes++;
	}
	conns[i] = conns[--nconns];
}

static void conn_read(struct conn *c, int flags)
{
	static char buf[16384];
	long n = sys_recv(c->fd, buf, 1 + rnd(sizeof(buf)), flags | MSG_DONTWAIT_M);
	if (n > 0 && !(flags & MSG_OOB_M)) {
		for (long i = 0; c->checked && i < n; i++)
			if ((unsigned char)buf[i] != stream_byte(c->offset + (unsigned long)i)) {
				if (!pair_stats.bad_bytes) {
					struct sockaddr_in here, there;
					unsigned int hl = sizeof(here), tl = sizeof(there);
					__syscall3(SYS_getsockname, c->fd, (long)&here, (long)&hl);
					__syscall3(SYS_getpeername, c->fd, (long)&there, (long)&tl);
					printf("pairs: port %u from %u: byte %lu is %02x, not %02x\n", htons(here.sin_port),
					       htons(there.sin_port), c->offset + (unsigned long)i, (unsigned char)buf[i],
					       stream_byte(c->offset + (unsigned long)i));
				}
				pair_stats.bad_bytes++;
			}
		c->offset += (unsigned long)n;
		pair_stats.bytes_read += n;
	} else if (n == 0 && !(flags & MSG_OOB_M)) {
		c->eof = 1;
	} else if (n == -ECONNRESET_M || n == -32 /* EPIPE */ || n == -145 /* ETIMEDOUT */) {
		c->eof = 2;
		pair_stats.resets_seen++;
	}
}

/* One tick of the board's side: take what the listeners hold, now and
 * then connect to the peer, and do something with each connection. */
static void pairs_tick(int l80, int l82, int *outgoing)
{
	for (int l = 0; l < 2; l++) {
		int child;
		while (nconns < MAX_CONNS && (child = (int)__syscall3(SYS_accept, l ? l82 : l80, 0, 0)) >= 0) {
			/* The peer's pairs come from 10.0.0.2 ports 42000-49999;
			 * other children (the cookie cases' forged ACKs) are read
			 * and reset at once, as the cookie fuzz does with them. */
			struct sockaddr_in there;
			unsigned int len = sizeof(there);
			__syscall3(SYS_getpeername, child, (long)&there, (long)&len);
			unsigned short port = htons(there.sin_port);
			if (there.sin_addr != htonl(0x0a000002) || port < 42000 || port >= 50000) {
				char buf[256];
				sys_recv(child, buf, sizeof(buf), MSG_DONTWAIT_M);
				abort_close(child);
				pair_stats.others++;
				continue;
			}
			__syscall3(4055, child, 4, 0x80); /* O_NONBLOCK */
			pair_stats.accepted++;
			conn_add(child, check_bytes && l == 1);
		}
	}
	if (*outgoing < 400 && nconns < MAX_CONNS && !rnd(12)) {
		int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM | 0x80, 0);
		int on = 1;
		sys_setsockopt(fd, SOL_SOCKET_MIPS, SO_OOBINLINE, &on, sizeof(on));
		struct sockaddr_in peer = sin_of(0x0a000002, (unsigned short)(7000 + rnd(4)));
		__syscall3(SYS_connect, fd, (long)&peer, sizeof(peer));
		pair_stats.connected++;
		(*outgoing)++;
		conn_add(fd, check_bytes);
	}
	static char out[16000];
	for (int i = 0; i < nconns; i++)
		note_info(conns[i].fd);
	for (int i = 0; i < nconns; i++) {
		struct conn *c = &conns[i];
		unsigned int pick = rnd(100);
		if (c->eof) {
			/* The peer closed (or reset): finish now and then. */
			if (pick < 10 && c->eof == 1 && !c->write_shut) {
				long n = sys_send(c->fd, out, 1 + rnd(sizeof(out)), MSG_DONTWAIT_M | MSG_NOSIGNAL_);
				if (n > 0)
					pair_stats.bytes_written += n;
			} else if (pick < 25) {
				conn_drop(i--, pick & 1);
			}
			continue;
		}
		if (pick < 40) {
			conn_read(c, 0);
		} else if (pick < 43) {
			conn_read(c, MSG_OOB_M);
		} else if (pick < 63) {
			if (!c->write_shut) {
				long n = sys_send(c->fd, out, 1 + rnd(sizeof(out)), MSG_DONTWAIT_M | MSG_NOSIGNAL_ | (rnd(4) ? 0 : MSG_MORE_M));
				if (n > 0)
					pair_stats.bytes_written += n;
			}
		} else if (pick < 65) {
			__syscall2(SYS_shutdown, c->fd, SHUT_WR_);
			c->write_shut = 1;
			pair_stats.shutdowns++;
		} else if (pick == 65) {
			__syscall2(SYS_shutdown, c->fd, SHUT_RD_);
			pair_stats.shutdowns++;
		} else if (pick < 68) {
			conn_drop(i--, 0);
		} else if (pick < 70) {
			conn_drop(i--, 1);
		} else if (pick == 71) {
			set_int(c->fd, TCP_NODELAY, (int)rnd(2));
		}
	}
}

/* The pairs' run: about N ms of ticks from the fuzz's start, every
 * connection closed (plainly or with linger 0), then the normal
 * connection's 20000 bytes on port 80. With the cookie cases too
 * (COOKIE_FD the Fast Open listener, else -1) the settings step through
 * their phases and that listener's children are drained as they come. */
static void pairs_run(int l80, long n, int cookie_fd, int *accepted, long *bytes)
{
	check_bytes = cookie_fd < 0;
	int l82 = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	int small = 4096, on = 1;
	sys_setsockopt(l82, SOL_SOCKET_MIPS, SO_RCVBUF_MIPS, &small, sizeof(small));
	sys_setsockopt(l82, SOL_SOCKET_MIPS, SO_OOBINLINE, &on, sizeof(on));
	struct sockaddr_in sin82 = sin_of(0, 82);
	CHECK_EQ(__syscall3(SYS_bind, l82, (long)&sin82, sizeof(sin82)), 0, "bound to port 82");
	CHECK_EQ(__syscall2(SYS_listen, l82, 16), 0, "listening on port 82");
	__syscall3(4055, l80, 4, 0x80);
	__syscall3(4055, l82, 4, 0x80);
	int outgoing = 0;
	long start = now_ms();
	pause_ms(1500);
	unsigned int phase = 0, count = sizeof(phases) / sizeof(phases[0]);
	for (int tick = 0; now_ms() - start < 1500 + n + 1500; tick++) {
		pairs_tick(l80, l82, &outgoing);
		note_states();
		if (cookie_fd >= 0) {
			long at = now_ms() - start - 1500;
			unsigned int want = at <= 0 ? 0 : at >= n ? count - 1 : (unsigned int)(at * (long)count / n);
			if (want != phase)
				set_phase(phase = want);
			if (tick % 10 == 0)
				*accepted += drain(cookie_fd, bytes);
		}
		pause_ms(10);
	}
	if (cookie_fd >= 0) {
		set_phase(0);
		*accepted += drain(cookie_fd, bytes);
	}
	while (nconns)
		conn_drop(nconns - 1, (int)rnd(2));
	printf("pairs: %ld accepted (%ld others reset), %ld connected, %ld bytes read, %ld written, %ld closes, %ld aborts, %ld "
	       "shutdowns, %ld resets seen\n",
	       pair_stats.accepted, pair_stats.others, pair_stats.connected, pair_stats.bytes_read, pair_stats.bytes_written,
	       pair_stats.closes, pair_stats.aborts, pair_stats.shutdowns, pair_stats.resets_seen);
	printf("pairs: /proc/net/tcp lines by state");
	for (int i = 1; i < 12; i++)
		printf(" %02X:%ld", i, pair_stats.states[i]);
	printf("; TCP_INFO by congestion state");
	for (int i = 0; i < 5; i++)
		printf(" %d:%ld", i, pair_stats.ca_states[i]);
	printf("; %ld with SACKed data, %ld with lost data\n", pair_stats.sacked, pair_stats.lost);
	CHECK(pair_stats.accepted > 10, "the peer's pairs accepted");
	/* The states the pairs must pass: ESTABLISHED, FIN-WAIT-1, FIN-WAIT-2,
	 * TIME-WAIT, CLOSE-WAIT, LAST-ACK, CLOSING; and Recovery. */
	static const struct {
		int bit;
		const char *what;
	} reached[] = {{1, "ESTABLISHED"}, {4, "FIN-WAIT-1"}, {5, "FIN-WAIT-2"}, {6, "TIME-WAIT"},
		       {8, "CLOSE-WAIT"},  {9, "LAST-ACK"},   {11, "CLOSING"}};
	for (unsigned int i = 0; i < sizeof(reached) / sizeof(reached[0]); i++) {
		char what[64];
		snprintf(what, sizeof(what), "pairs seen in %s", reached[i].what);
		CHECK(pair_stats.states[reached[i].bit] > 0, what);
	}
	CHECK(pair_stats.ca_states[3] > 0, "a pair's congestion state passed Recovery");
	CHECK(pair_stats.sacked > 0, "a pair's scoreboard held SACKed data");
	CHECK(pair_stats.bytes_read > 10000, "their data read");
	if (check_bytes)
		CHECK_EQ(pair_stats.bad_bytes, 0, "every byte read where it was sent");

	/* The normal connection after the fuzz (the peer's bulk send, from
	 * its port 40001): the listeners' leftovers taken and dropped until
	 * it comes. */
	__syscall3(4055, l80, 4, 0);
	int normal = 0;
	while (!normal && wait_readable(l80, 30000)) {
		int child = (int)__syscall3(SYS_accept, l80, 0, 0);
		if (child < 0)
			break;
		struct sockaddr_in there;
		unsigned int len = sizeof(there);
		__syscall3(SYS_getpeername, child, (long)&there, (long)&len);
		if (htons(there.sin_port) != 40001) {
			abort_close(child);
			continue;
		}
		static char buf[8192];
		long total = 0, got;
		while (wait_readable(child, 5000) && (got = __syscall3(SYS_read, child, (long)buf, sizeof(buf))) > 0)
			total += got;
		normal = total == 20000 && got == 0;
		close(child);
	}
	CHECK(normal, "a normal connection after the fuzz moved its 20000 bytes");
	__syscall3(4055, l80, 4, 0x80);
	int child;
	__syscall3(4055, l82, 4, 0x80);
	while ((child = (int)__syscall3(SYS_accept, l82, 0, 0)) >= 0)
		abort_close(child);
	close(l82);
}

/* TCP's accounting after the run: no memory, orphans or time-wait
 * sockets, and as many sockets as LISTENERS. */
static void check_counters(int listeners)
{
	char text[256];
	if (read_file("/proc/tcp_counters", text, sizeof(text)) <= 0) {
		CHECK(0, "/proc/tcp_counters read");
		return;
	}
	int memory = -1, orphans = -1, timewait = -1;
	unsigned long long sockets = 0;
	const char *p;
	if ((p = strstr(text, "memory ")))
		memory = atoi(p + 7);
	if ((p = strstr(text, "orphans ")))
		orphans = atoi(p + 8);
	if ((p = strstr(text, "sockets ")))
		sockets = (unsigned long long)atoi(p + 8);
	if ((p = strstr(text, "timewait ")))
		timewait = atoi(p + 9);
	printf("tcp counters: %s", text);
	CHECK_EQ(memory, 0, "TCP's memory back to nothing");
	CHECK_EQ(orphans, 0, "no orphans");
	CHECK_EQ(timewait, 0, "no time-wait sockets");
	CHECK_EQ((long)sockets, listeners, "the listeners the only TCP sockets");
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "replies";
	tcp_test_setup();

	if (!strcmp(mode, "listen"))
		write_file("/proc/sys/net/ipv4/tcp_syncookies", "0");
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 80);
	CHECK_EQ(__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin)), 0, "bound to port 80");
	CHECK_EQ(__syscall2(SYS_listen, fd, 5), 0, "listening");

	if (!strcmp(mode, "replies")) {
		pause_ms(3000);
		static char table[8192];
		read_file("/proc/net/tcp", table, sizeof(table));
		int lines = 0;
		for (const char *p = table; (p = strchr(p, '\n')); p++)
			lines++;
		CHECK_EQ(lines, 2, "the heading and the listener alone");
		CHECK(strstr(table, "00000000:0050 00000000:0000 0A "), "the listener's line");
	}
	if (!strcmp(mode, "tap"))
		tap_exchange(fd);
	if (!strcmp(mode, "listen")) {
		int fd81 = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin81 = sin_of(0, 81);
		__syscall3(SYS_bind, fd81, (long)&sin81, sizeof(sin81));
		CHECK_EQ(__syscall2(SYS_listen, fd81, 5), 0, "listening on port 81 too");
		pause_ms(2500);
		static char table[16384];
		read_file("/proc/net/tcp", table, sizeof(table));
		const char *l80 = strstr(table, "00000000:0050 00000000:0000 0A ");
		int follow = 0;
		/* The lines right after the listener: its requests, state 03, timer 1. */
		for (const char *p = l80 ? strchr(l80, '\n') + 1 : 0; p && *p; p = strchr(p, '\n') + 1) {
			if (strncmp(p + 6, "0100000A:0050 0200000A:", 23) || strncmp(p + 34, "03 ", 3) ||
			    strncmp(p + 55, "01:", 3))
				break;
			follow++;
		}
		CHECK_EQ(follow, 5, "port 80's five requests follow it in state 03 with timer 1");
		int kept = 0;
		for (const char *p = table; (p = strstr(p, "0100000A:0051 0200000A:")); p++)
			kept++;
		CHECK_EQ(kept, 16, "16 requests kept for listen(fd, 5)");
		CHECK_EQ(log_count("TCP: request_sock_TCP: Possible SYN flooding on port 81. Dropping request.  Check "
				   "SNMP counters.\n"),
			 1, "the flood message once");
		pause_ms(66000);
		read_file("/proc/net/tcp", table, sizeof(table));
		int lines = 0;
		for (const char *p = table; (p = strchr(p, '\n')); p++)
			lines++;
		CHECK_EQ(lines, 3, "after 63 s the listeners alone");
		close(fd81);
	}
	if (!strcmp(mode, "fuzz")) {
		long n = argc > 2 ? atoi(argv[2]) : 1000;
		int fd81 = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin81 = sin_of(0, 81);
		int cookies = 0, pairs = 0;
		long settle = 66;
		for (int i = 3; i < argc; i++) {
			cookies |= !strcmp(argv[i], "cookies");
			pairs |= !strcmp(argv[i], "pairs");
			if (!strncmp(argv[i], "settle=", 7))
				settle = atoi(argv[i] + 7);
		}
		if (cookies) {
			set_phase(0);
			int qlen = 16;
			CHECK_EQ(__syscall6(SYS_setsockopt, fd81, 6, 23, (long)&qlen, sizeof(qlen), 0), 0,
				 "TCP_FASTOPEN 16 on port 81");
		}
		__syscall3(SYS_bind, fd81, (long)&sin81, sizeof(sin81));
		__syscall2(SYS_listen, fd81, 5);
		int out = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM | 0x80, 0);
		struct sockaddr_in here = sin_of(0x0a000001, 45000), peer = sin_of(0x0a000002, 7);
		__syscall3(SYS_bind, out, (long)&here, sizeof(here));
		__syscall3(SYS_connect, out, (long)&peer, sizeof(peer));
		int accepted = 0;
		long bytes = 0;
		if (pairs) {
			if (cookies)
				__syscall3(4055, fd81, 4, 0x80);
			pairs_run(fd, n, cookies ? fd81 : -1, &accepted, &bytes);
			accepted += (int)pair_stats.accepted;
			bytes += pair_stats.bytes_read;
		} else if (cookies) {
			/* fcntl(F_SETFL, O_NONBLOCK): drained, never waited on */
			__syscall3(4055, fd, 4, 0x80);
			__syscall3(4055, fd81, 4, 0x80);
			unsigned int count = sizeof(phases) / sizeof(phases[0]);
			/* The fuzz starts 1.5 s in and lasts about N ms. */
			pause_ms(1500);
			for (unsigned int i = 0; i < count; i++) {
				set_phase(i);
				for (long t = 0; t < n / (long)count; t += 100) {
					pause_ms(100);
					accepted += drain(fd, &bytes) + drain(fd81, &bytes);
				}
			}
			set_phase(0);
			pause_ms(2500);
			accepted += drain(fd, &bytes) + drain(fd81, &bytes);
		} else {
			pause_ms(n + 4000);
		}
		/* The fuzz may have opened it (crossed SYNs): abort, do not linger. */
		abort_close(out);
		pause_ms(66000);
		if (settle > 66) {
			/* What is still there after the usual wait, for the log. */
			static char text[16384];
			if (pairs && read_file("/proc/tcp_counters", text, sizeof(text)) > 0)
				printf("tcp counters after 66 s: %s", text);
			read_file("/proc/net/tcp", text, sizeof(text));
			printf("/proc/net/tcp after 66 s:\n%s", text);
			pause_ms((settle - 66) * 1000);
		}
		if (cookies) {
			/* Fast Open children that gave up waiting for the final ACK. */
			accepted += drain(fd, &bytes) + drain(fd81, &bytes);
			printf("cookie fuzz: %d children accepted, %ld bytes read\n", accepted, bytes);
			CHECK(accepted > 0, "cookie ACKs and Fast Open SYNs made children that accept returned");
			CHECK(bytes > 0, "data that came with them was read");
			CHECK_EQ(log_count("TCP: request_sock_TCP: Possible SYN flooding on port 80. Sending cookies."), 1,
				 "port 80's flood message once");
		}
		static char table[16384];
		read_file("/proc/net/tcp", table, sizeof(table));
		int lines = 0;
		for (const char *p = table; (p = strchr(p, '\n')); p++)
			lines++;
		CHECK_EQ(lines, 3, "after the timers the listeners alone");
		if (lines != 3)
			printf("%s", table);
		if (pairs)
			check_counters(2);

		static const char *const bad[] = {"---[ end trace", "BUG:", "Oops", "Attempt to release", "qlen "};
		for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
			char what[64];
			snprintf(what, sizeof(what), "no \"%s\" in the log", bad[i]);
			CHECK_EQ(log_count(bad[i]), 0, what);
		}
		close(fd81);
	}
	close(fd);
	return quarn_test_finish();
}
