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
 *   tcp_conn_user probes   a deferred accept (the bare final ACK keeps the
 *                          request, the first data makes the child) and the
 *                          child's receive buffer and window clamp; a peer
 *                          window of 1000 bytes halving the MSS; zero-window
 *                          probes, without and with TCP_USER_TIMEOUT; a
 *                          user time-out ending retransmissions; the
 *                          handshake's ACK delayed in ping-pong mode; a
 *                          tail-loss probe before the retransmission timer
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
#define SO_RCVBUF_MIPS 0x1002
#define ECONNRESET_MIPS 131
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_INFO 11
#define SO_SNDBUF_MIPS 0x1001
#define IPPROTO_TCP 6
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_QUICKACK 12
#define TCP_USER_TIMEOUT 18
#define MSG_DONTWAIT_MIPS 0x40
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

static int get_opt(int fd, int level, int name)
{
	int v = -1, len = sizeof(v);
	__syscall6(SYS_getsockopt, fd, level, name, (long)&v, (long)&len, 0);
	return v;
}

static long set_opt(int fd, int level, int name, int v)
{
	return __syscall6(SYS_setsockopt, fd, level, name, (long)&v, sizeof(v), 0);
}

/* A connect from the board's port to the peer's port 80 with a TCP option
 * set first (none when name is 0), then a write of len bytes. The connect
 * waits a second first, so that the peer is done with the last pair and
 * answers the first SYN. */
static int connect_and_write(unsigned short port, int name, int value, long len)
{
	static char buf[1000];
	pause_ms(1000);
	int fd = bound_socket(port);
	if (name)
		CHECK_EQ(set_opt(fd, IPPROTO_TCP, name, value), 0, "the option before connect");
	CHECK_EQ(connect_to(fd, 80), 0, "connect");
	if (len)
		CHECK_EQ(__syscall3(SYS_write, fd, (long)buf, len), len, "the write is queued");
	return fd;
}

/* A read that waits for the socket's error: what it returns and after how
 * many milliseconds. */
static long read_error(int fd, long *took)
{
	char c;
	long start = now_ms();
	long r = __syscall3(SYS_read, fd, (long)&c, 1);
	*took = now_ms() - start;
	return r;
}

static void probe_tests(void)
{
	write_file("/proc/sys/net/ipv4/tcp_rmem", "4096 87380 6291456");
	/* Each connection's RTO from its own handshake, not from the metrics
	 * cache (the deferred accept's 1.5 s would seed the next ones). */
	write_file("/proc/sys/net/ipv4/tcp_no_metrics_save", "1");

	/* TCP_DEFER_ACCEPT: the peer's bare final ACK leaves the request in
	 * SYN-RECEIVED, its data a second and a half later makes the child. */
	int lfd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 81);
	CHECK_EQ(__syscall3(SYS_bind, lfd, (long)&sin, sizeof(sin)), 0, "bound to port 81");
	CHECK_EQ(set_opt(lfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, 5), 0, "TCP_DEFER_ACCEPT 5");
	CHECK_EQ(__syscall2(SYS_listen, lfd, 4), 0, "listening");
	pause_ms(2500);
	CHECK_EQ(pair_state_from(81, 4020), 3, "a bare final ACK keeps the request (03)");
	CHECK_EQ(pair_state_from(81, 4021), -1, "an RST at the request's next sequence drops it");
	__syscall3(4055 /* fcntl */, lfd, 4 /* F_SETFL */, O_NONBLOCK);
	CHECK_EQ(__syscall3(SYS_accept, lfd, 0, 0), -EAGAIN, "nothing to accept before the data");
	__syscall3(4055 /* fcntl */, lfd, 4 /* F_SETFL */, 0);
	int c = (int)__syscall3(SYS_accept, lfd, 0, 0);
	CHECK(c >= 0, "the data completes the deferred accept");
	char data[8];
	CHECK_EQ(__syscall3(SYS_read, c, (long)data, sizeof(data)), 5, "the first data is read");
	/* Our MSS 1460: 2 x (1460 + 656) x 20 segments x 4; the clamp is the
	 * window of that space less one segment. */
	CHECK_EQ(get_opt(c, SOL_SOCKET, SO_RCVBUF_MIPS), 338560, "the child's receive buffer 338560");
	CHECK_EQ(get_opt(c, IPPROTO_TCP, TCP_WINDOW_CLAMP), 167820, "the child's window clamp 167820");
	/* The send buffer for ten segments of 1460 bytes: 2 x 10 x (2048 + 176). */
	CHECK_EQ(get_opt(c, SOL_SOCKET, SO_SNDBUF_MIPS), 44480, "the child's send buffer 44480");
	close(c);
	close(lfd);

	/* A peer whose largest window is 1000 bytes: 500-byte segments; its
	 * SYN-ACK without window scaling holds the clamp at 65535. */
	int fd = connect_and_write(3020, 0, 0, 1000);
	CHECK_EQ(get_opt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP), 65535, "no window scaling: the clamp 65535");
	pause_ms(500);
	close(fd);

	/* A shut window with data waiting: probes answered with the window
	 * still shut keep the connection; the window opens after five. */
	fd = connect_and_write(3021, 0, 0, 100);
	pause_ms(8000);
	close(fd);

	/* The same with TCP_USER_TIMEOUT 2000 ms: given up at the first probe
	 * time more than 2 s after the first (0.2 + 0.4 + 0.8 + 1.6 s). */
	long took;
	fd = connect_and_write(3022, TCP_USER_TIMEOUT, 2000, 100);
	CHECK_EQ(read_error(fd, &took), -ETIMEDOUT, "a shut window ends in ETIMEDOUT after the user time-out");
	CHECK(took >= 2800 && took <= 3400, "at the fourth probe time, about 3 s after the write");
	close(fd);

	/* TCP_USER_TIMEOUT 2500 ms and an unanswered segment: given up at the
	 * first time-out 2.5 s after the first resend (0.2 + 0.4 + 0.8 + 1.6 s). */
	fd = connect_and_write(3023, TCP_USER_TIMEOUT, 2500, 100);
	CHECK_EQ(read_error(fd, &took), -ETIMEDOUT, "unanswered resends end in ETIMEDOUT after the user time-out");
	CHECK(took >= 2800 && took <= 3400, "at the fourth time-out, about 3 s after the write");
	close(fd);

	/* TCP_QUICKACK 0 before connect: the handshake's ACK waits 200 ms. */
	fd = connect_and_write(3024, TCP_QUICKACK, 0, 0);
	pause_ms(1000);
	close(fd);

	/* One segment unanswered with SACK: the tail-loss probe resends it
	 * before the retransmission timer does. */
	fd = connect_and_write(3025, 0, 0, 100);
	pause_ms(2000);
	close(fd);

	/* An orphan in FIN-WAIT-1 whose FIN is acknowledged by a segment with
	 * new data: closed, and the data answered with a reset. */
	fd = connect_and_write(3026, 0, 0, 0);
	close(fd);
	pause_ms(1000);
	CHECK_EQ(tcp_pair_state(3026, 80), -1, "the orphan is gone after new data");

	/* Both directions shut, not an orphan: the peer's new data resets the
	 * connection (ECONNRESET). */
	fd = connect_and_write(3027, 0, 0, 0);
	CHECK_EQ(__syscall2(SYS_shutdown, fd, SHUT_RDWR), 0, "shutdown(SHUT_RDWR)");
	pause_ms(1000);
	CHECK_EQ(get_opt(fd, SOL_SOCKET, SO_ERROR_MIPS), ECONNRESET_MIPS, "data after the receive side shut: ECONNRESET");
	close(fd);

	/* TCP_DEFER_ACCEPT on the connecting socket: the handshake's ACK waits
	 * 200 ms for data to carry it. */
	fd = connect_and_write(3028, TCP_DEFER_ACCEPT, 1, 0);
	pause_ms(1000);
	close(fd);

	/* Keepalive after 1 s idle every 1 s with TCP_USER_TIMEOUT 2500 ms:
	 * two probes, then the reset at 3 s idle (not nine probes). */
	pause_ms(1000);
	fd = bound_socket(3029);
	int on = 1;
	CHECK_EQ(__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_KEEPALIVE_MIPS, (long)&on, sizeof(on), 0), 0,
		 "SO_KEEPALIVE");
	CHECK_EQ(set_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 1), 0, "TCP_KEEPIDLE 1");
	CHECK_EQ(set_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 1), 0, "TCP_KEEPINTVL 1");
	CHECK_EQ(set_opt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 2500), 0, "TCP_USER_TIMEOUT 2500");
	CHECK_EQ(connect_to(fd, 80), 0, "connect to the peer that falls silent");
	CHECK_EQ(read_error(fd, &took), -ETIMEDOUT, "keepalive ends in ETIMEDOUT after the user time-out");
	CHECK(took >= 2900 && took <= 3300, "at the third keepalive time, 3 s idle");
	close(fd);

	/* TCP_SYNCNT 2 to a port that never answers: three SYNs, ETIMEDOUT
	 * 7 s after the first. */
	pause_ms(1000);
	fd = bound_socket(3030);
	CHECK_EQ(set_opt(fd, IPPROTO_TCP, TCP_SYNCNT, 2), 0, "TCP_SYNCNT 2");
	long start = now_ms();
	CHECK_EQ(connect_to(fd, 80), -ETIMEDOUT, "two SYN retries end in ETIMEDOUT");
	took = now_ms() - start;
	CHECK(took >= 6900 && took <= 7300, "7 s after the first SYN");
	close(fd);

	/* TCP_LINGER2 -1: an orphan whose FIN is acknowledged is reset, not
	 * kept in FIN-WAIT-2. */
	fd = connect_and_write(3031, TCP_LINGER2, -1, 0);
	close(fd);
	pause_ms(1000);
	CHECK_EQ(tcp_pair_state(3031, 80), -1, "no FIN-WAIT-2 with TCP_LINGER2 -1");

	/* The first RTT sample sets the estimator: a SYN-ACK 100 ms late gives
	 * a smoothed RTT of 100 ms, a variation of 50 ms and an RTO of
	 * 100 + 200 ms; one 10 ms late an RTO of 10 + 200 ms (the variance
	 * raised to the 200 ms floor). The unanswered data is resent then. */
	static const struct {
		unsigned short port;
		unsigned int rtt_lo, rtt_hi, rto_lo, rto_hi;
	} samples[] = {
		{3032, 100000, 102000, 300000, 308000},
		{3033, 10000, 12000, 208000, 216000},
	};
	for (unsigned int i = 0; i < sizeof(samples) / sizeof(samples[0]); i++) {
		fd = connect_and_write(samples[i].port, 0, 0, 100);
		unsigned char info[80];
		unsigned int len = sizeof(info), rto, rtt, rttvar;
		__syscall6(SYS_getsockopt, fd, IPPROTO_TCP, TCP_INFO, (long)info, (long)&len, 0);
		memcpy(&rto, info + 8, 4);
		memcpy(&rtt, info + 68, 4);
		memcpy(&rttvar, info + 72, 4);
		CHECK(rtt >= samples[i].rtt_lo && rtt <= samples[i].rtt_hi, "the smoothed RTT is the first sample");
		CHECK(rttvar >= samples[i].rtt_lo / 2 && rttvar <= samples[i].rtt_hi / 2, "the variation is half of it");
		CHECK(rto >= samples[i].rto_lo && rto <= samples[i].rto_hi && rto % 4000 == 0,
		      "the RTO: the sample plus at least 200 ms, in whole ticks");
		pause_ms(1500);
		close(fd);
	}
	pause_ms(500);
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
	else if (!strcmp(mode, "probes"))
		probe_tests();
	return quarn_test_finish();
}
