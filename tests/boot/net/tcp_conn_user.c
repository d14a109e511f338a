/*
 * The board's side of the TCP connection wire tests: eth0 at 10.0.0.1/24,
 * the scripted peer at 10.0.0.2, each connection from a port of its own
 * so that the peer's table can answer it.
 *
 *   tcp_conn_user open     active opens: a handshake completed (state 01),
 *                          an active close left in TIME-WAIT (state 06,
 *                          timer 3 for 60 s, the port bound until it goes,
 *                          none once tcp_max_tw_buckets pairs exist), a
 *                          SYN-ACK acknowledging nothing new answered by a
 *                          reset, an RST without ACK dropped and one with
 *                          an acceptable ACK refusing the connect, crossed
 *                          SYNs completed through SYN-RECEIVED
 *   tcp_conn_user passive  a listener on port 80 with backlog 1: a
 *                          retransmitted SYN answered again, a wrong final
 *                          ACK reset, the final ACK dropped with the accept
 *                          queue full and the request kept, then reset with
 *                          tcp_abort_on_overflow 1; the peer's FIN (read
 *                          returns 0, CLOSE-WAIT, LAST-ACK after close) and
 *                          an RST in CLOSE-WAIT (EPIPE)
 *   tcp_conn_user timers   a SYN to a silent host (ETIMEDOUT about 127 s
 *                          after the first), a FIN to a vanished peer
 *                          (ETIMEDOUT about 924.6 s after the first
 *                          resend), keepalive probes ending in ETIMEDOUT
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tcp_user_kit.h"

#define PEER 0x0a000002
#define BOARD 0x0a000001
#define SO_KEEPALIVE_MIPS 0x0008
#define SO_ERROR_MIPS 0x1007
#ifndef EADDRINUSE
#define EADDRINUSE 125
#endif
#ifndef ECONNREFUSED
#define ECONNREFUSED 146
#endif

/* A stream socket bound to the board's address and port. */
static int bound_socket(unsigned short port)
{
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(BOARD, port);
	long r = __syscall3(SYS_bind, fd, (long)&sin, sizeof(sin));
	if (r) {
		close(fd);
		return (int)r;
	}
	return fd;
}

static long connect_to(int fd, unsigned short port)
{
	struct sockaddr_in sin = sin_of(PEER, port);
	return __syscall3(SYS_connect, fd, (long)&sin, sizeof(sin));
}

/* The state of a pair on the board's port lport from any of its
 * addresses (a listener's children and requests). */
static int pair_state_from(unsigned short lport, unsigned short rport)
{
	static char table[16384];
	char key[40];
	snprintf(key, sizeof(key), ":%04X 0200000A:%04X ", lport, rport);
	read_file("/proc/net/tcp", table, sizeof(table));
	const char *at = strstr(table, key);
	return at ? (int)strtol(at + strlen(key), NULL, 16) : -1;
}

static void open_tests(void)
{
	/* A handshake, then an active close: FIN-WAIT-1, FIN-WAIT-2, TIME-WAIT. */
	int fd = bound_socket(3001);
	CHECK_EQ(connect_to(fd, 80), 0, "connect completes");
	CHECK_EQ(tcp_pair_state(3001, 80), 1, "the pair is ESTABLISHED (01)");
	close(fd);
	pause_ms(500);
	const char *line = tcp_pair_line(3001, 80);
	CHECK(line != NULL, "the closed pair is still listed");
	if (line) {
		CHECK_EQ(strtol(line + 28, NULL, 16), 6, "in TIME-WAIT (06)");
		/* tr:tm->when after the queue columns: "03:" and about 60 s in
		 * hundredths. */
		const char *tr = line + 49;
		CHECK(!strncmp(tr, "03:", 3), "timer 3");
		long when = strtol(tr + 3, NULL, 16);
		CHECK(when > 5800 && when <= 6000, "the timer runs 60 s");
	}
	CHECK_EQ(bound_socket(3001), -EADDRINUSE, "the port stays bound in TIME-WAIT");
	pause_ms(61000);
	CHECK_EQ(tcp_pair_state(3001, 80), -1, "the time-wait pair is gone after 60 s");
	fd = bound_socket(3001);
	CHECK(fd >= 0, "the port is free again");
	close(fd);

	/* No time-wait sock once tcp_max_tw_buckets exist. */
	write_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", "0");
	fd = bound_socket(3003);
	CHECK_EQ(connect_to(fd, 80), 0, "the second connect completes");
	close(fd);
	pause_ms(500);
	CHECK_EQ(tcp_pair_state(3003, 80), -1, "no TIME-WAIT beyond tcp_max_tw_buckets");
	write_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", "128");

	/* Refusals: a SYN-ACK acknowledging nothing new (reset), an RST without
	 * ACK (dropped), an RST with an acceptable ACK (ECONNREFUSED). */
	fd = bound_socket(3002);
	CHECK_EQ(connect_to(fd, 80), -ECONNREFUSED, "an RST with an acceptable ACK refuses the connect");
	close(fd);

	/* Crossed SYNs: SYN-RECEIVED, our SYN-ACK, then ESTABLISHED. */
	fd = bound_socket(3004);
	CHECK_EQ(connect_to(fd, 80), 0, "crossed SYNs complete the connect");
	CHECK_EQ(tcp_pair_state(3004, 80), 1, "ESTABLISHED after crossed SYNs");
	close(fd);
	pause_ms(500);
}

/* The /proc/net/tcp state of the board's port 80 with the peer's port. */
static int passive_state(unsigned short rport) { return pair_state_from(80, rport); }

static void passive_tests(void)
{
	int lfd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 80);
	CHECK_EQ(__syscall3(SYS_bind, lfd, (long)&sin, sizeof(sin)), 0, "bound to port 80");
	CHECK_EQ(__syscall2(SYS_listen, lfd, 1), 0, "listening with backlog 1");
	/* The peer opens 4001 and 4002 (both wait to be accepted) and 4003,
	 * whose final ACK finds the queue full. */
	pause_ms(5000);
	CHECK_EQ(passive_state(4003), 3, "the request whose final ACK was dropped is kept");
	write_file("/proc/sys/net/ipv4/tcp_abort_on_overflow", "1");
	pause_ms(5000);
	write_file("/proc/sys/net/ipv4/tcp_abort_on_overflow", "0");
	CHECK_EQ(passive_state(4004), -1, "with tcp_abort_on_overflow the request was reset");

	int c1 = (int)__syscall3(SYS_accept, lfd, 0, 0);
	int c2 = (int)__syscall3(SYS_accept, lfd, 0, 0);
	CHECK(c1 >= 0 && c2 >= 0, "two connections accepted");
	CHECK_EQ(passive_state(4001), 1, "4001 ESTABLISHED");

	/* A byte each way first tells the peer our sequence. */
	char c = 'x';
	CHECK_EQ(__syscall3(SYS_write, c1, (long)&c, 1), 1, "a byte sent on 4001");
	pause_ms(2000);
	CHECK_EQ(__syscall3(SYS_read, c1, (long)&c, 1), 0, "the peer's FIN: read returns 0");
	CHECK_EQ(passive_state(4001), 8, "CLOSE-WAIT (08)");
	close(c1);
	CHECK_EQ(passive_state(4001), 9, "LAST-ACK (09) after close");
	pause_ms(2000);
	CHECK_EQ(passive_state(4001), -1, "gone once our FIN is acknowledged");

	CHECK_EQ(__syscall3(SYS_write, c2, (long)&c, 1), 1, "a byte sent on 4002");
	pause_ms(1500);
	CHECK_EQ(__syscall3(SYS_read, c2, (long)&c, 1), 0, "the second peer's FIN: read returns 0");
	pause_ms(1500);
	int err = 0, len = sizeof(err);
	__syscall6(SYS_getsockopt, c2, SOL_SOCKET, SO_ERROR_MIPS, (long)&err, (long)&len, 0);
	CHECK_EQ(err, EPIPE, "an RST in CLOSE-WAIT reports EPIPE");
	close(c2);
	close(lfd);
}

static void timer_tests(void)
{
	/* A SYN to a silent host. */
	int fd = bound_socket(3010);
	long start = now_ms();
	CHECK_EQ(connect_to(fd, 81), -ETIMEDOUT, "a silent host times the connect out");
	long took = now_ms() - start;
	CHECK(took >= 126000 && took <= 128500, "about 127 s after the first SYN");
	close(fd);

	/* A FIN after shutdown(SHUT_WR) to a peer that vanished. */
	fd = bound_socket(3011);
	CHECK_EQ(connect_to(fd, 80), 0, "connect to the peer that will vanish");
	CHECK_EQ(__syscall2(SYS_shutdown, fd, SHUT_WR), 0, "shutdown(SHUT_WR)");
	start = now_ms();
	char c;
	long r = __syscall3(SYS_read, fd, (long)&c, 1);
	took = now_ms() - start;
	CHECK_EQ(r, -ETIMEDOUT, "the unanswered FIN ends in ETIMEDOUT");
	/* The first resend comes an RTO (at least 200 ms) after the FIN. */
	CHECK(took >= 924600 && took <= 1046000, "about 924.6 s after the first resend");
	close(fd);

	/* Keepalive with a shortened tcp_keepalive_time and interval. */
	write_file("/proc/sys/net/ipv4/tcp_keepalive_time", "2");
	write_file("/proc/sys/net/ipv4/tcp_keepalive_intvl", "1");
	fd = bound_socket(3012);
	int on = 1;
	CHECK_EQ(__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_KEEPALIVE_MIPS, (long)&on, sizeof(on), 0), 0,
		 "SO_KEEPALIVE");
	CHECK_EQ(connect_to(fd, 80), 0, "connect to the peer that stops answering");
	start = now_ms();
	r = __syscall3(SYS_read, fd, (long)&c, 1);
	took = now_ms() - start;
	CHECK_EQ(r, -ETIMEDOUT, "nine unanswered probes end in ETIMEDOUT");
	CHECK(took >= 10500 && took <= 12000, "2 s idle, then nine probes a second apart");
	close(fd);
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "open";
	tcp_test_setup();
	if (!strcmp(mode, "open"))
		open_tests();
	else if (!strcmp(mode, "passive"))
		passive_tests();
	else if (!strcmp(mode, "timers"))
		timer_tests();
	return quarn_test_finish();
}
