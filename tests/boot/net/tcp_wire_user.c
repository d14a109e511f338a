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

#include "tcp_user_kit.h"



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
		int cookies = argc > 3 && !strcmp(argv[3], "cookies");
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
		if (cookies) {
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
