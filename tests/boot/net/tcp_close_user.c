/*
 * The board's side of the closing-state wire tests: eth0 at 10.0.0.1/24,
 * the scripted peer at 10.0.0.2, each pair from a port of its own so that
 * the peer's table can play it.
 *
 *   tcp_close_user timewait  a listener on port 80; the board closes
 *                            first, so its pairs with the peer's 5101
 *                            (no timestamps), 5102, 5103 and 5104
 *                            (timestamps) end in TIME-WAIT: an RST at
 *                            rcv_nxt removes 5102, not 5103 once
 *                            tcp_rfc1337 is 1, one past it not 5101; a
 *                            SYN above rcv_nxt reopens 5101 (accepted
 *                            here again), one below it only draws an ACK
 *   tcp_close_user finwait2  tcp_fin_timeout 5: orphans whose FIN the
 *                            peer acknowledged wait in FIN-WAIT-2 (05)
 *                            and go 5 s after the close; the peer's FIN
 *                            before then moves one to TIME-WAIT, new data
 *                            resets another
 *   tcp_close_user twfull    tcp_max_tw_buckets 0: the orphan 5301, whose
 *                            FIN the peer acknowledged, gets no time-wait
 *                            sock and stays in FIN-WAIT-2 (05): the
 *                            peer's duplicate ACK draws no reset, its FIN
 *                            an ACK, after which the pair is gone
 *   tcp_close_user finwait2long
 *                            the same with tcp_fin_timeout 65: the
 *                            orphan lasts 65 s (5 s on its keepalive
 *                            timer, 60 s as a time-wait sock)
 *   tcp_close_user synsent   active opens to the peer's port 80: a
 *                            SYN-ACK echoing a timestamp older than the
 *                            first SYN is reset and the connect completes
 *                            on the resent SYN; RSTs whose ACK is not
 *                            acceptable are dropped, the acceptable one
 *                            refuses the connect
 *   tcp_close_user orphan    an orphan's FIN to a peer that vanished,
 *                            resent 8 times (tcp_orphan_retries 0)
 */
#include <errno.h>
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
#define ECONNREFUSED_MIPS 146

/* The pairs of the listener's port 80. */
static const char *pair_line(unsigned short rport) { return tcp_pair_line(80, rport); }
static int pair_state(unsigned short rport) { return tcp_pair_state(80, rport); }

/* The listener's pair with rport is in the state, on the timer (the
 * /proc/net/tcp tr field) with from low to high hundredths of a second
 * left. */
static int pair_timer_is(unsigned short rport, int state, int timer, long low, long high)
{
	const char *line = pair_line(rport);
	if (!line)
		return 0;
	long when = strtol(line + 52, NULL, 16);
	return strtol(line + 28, NULL, 16) == state && strtol(line + 49, NULL, 16) == timer && when >= low &&
	       when <= high;
}

static int listener(int backlog)
{
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 80);
	CHECK_EQ(__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin)), 0, "bound to port 80");
	CHECK_EQ(__syscall2(SYS_listen, fd, backlog), 0, "listening");
	return fd;
}

static int accept_one(int lfd) { return (int)__syscall3(SYS_accept, lfd, 0, 0); }

static void timewait_tests(void)
{
	int lfd = listener(4);
	int a = accept_one(lfd), b = accept_one(lfd), c = accept_one(lfd), e = accept_one(lfd);
	CHECK(a >= 0 && b >= 0 && c >= 0 && e >= 0, "5101, 5102, 5103 and 5104 accepted");

	/* 10 bytes on 5101 first, so that its snd_nxt is not the ISN's. */
	CHECK_EQ(__syscall3(SYS_write, a, (long)"0123456789", 10), 10, "10 bytes sent on 5101");
	pause_ms(200);
	close(a);
	pause_ms(300);
	close(b);
	pause_ms(300);
	CHECK_EQ(pair_state(5101), 6, "5101 in TIME-WAIT (06) after the board's close");
	CHECK_EQ(pair_state(5102), 6, "5102 in TIME-WAIT (06)");
	/* The peer: its FINs again (ACKs of 20 and 32 bytes), an RST past
	 * rcv_nxt and a SYN below it on 5101 (an ACK), an RST at rcv_nxt on
	 * 5102, then a SYN above rcv_nxt on 5101 (a new connection). */
	pause_ms(600);
	CHECK_EQ(pair_state(5102), -1, "an in-window RST removed the TIME-WAIT pair 5102");
	CHECK_EQ(pair_state(5101), 6, "an RST past rcv_nxt left 5101 in TIME-WAIT");
	int d = accept_one(lfd);
	CHECK(d >= 0, "the SYN above rcv_nxt reopened 5101: accepted");
	CHECK_EQ(pair_state(5101), 1, "the reopened 5101 ESTABLISHED (01)");
	char buf[16];
	CHECK_EQ(__syscall3(SYS_read, d, (long)buf, sizeof(buf)), 5, "the reopened connection's 5 bytes read");

	/* With tcp_rfc1337 the RST at rcv_nxt leaves the pair. */
	write_file("/proc/sys/net/ipv4/tcp_rfc1337", "1");
	close(c);
	pause_ms(500);
	CHECK_EQ(pair_state(5103), 6, "with tcp_rfc1337 1 the RST left 5103 in TIME-WAIT");
	pause_ms(1000);
	CHECK_EQ(pair_state(5103), 6, "5103 still in TIME-WAIT after its FIN again");
	write_file("/proc/sys/net/ipv4/tcp_rfc1337", "0");
	close(d);
	pause_ms(500);
	close(e);
	pause_ms(500);
	CHECK_EQ(pair_state(5104), 6, "5104 in TIME-WAIT (06)");
	close(lfd);
}

static void finwait2_tests(void)
{
	int lfd = listener(4);
	write_file("/proc/sys/net/ipv4/tcp_fin_timeout", "5");
	int e = accept_one(lfd), f = accept_one(lfd), g = accept_one(lfd);
	CHECK(e >= 0 && f >= 0 && g >= 0, "5201, 5202 and 5203 accepted");
	long start = now_ms();
	close(e);
	close(f);
	close(g);
	pause_ms(200);
	CHECK(pair_timer_is(5201, 5, 3, 451, 500), "the orphan 5201 in FIN-WAIT-2 (05), timer 3 for tcp_fin_timeout (5 s)");
	CHECK_EQ(pair_state(5202), 5, "5202 in FIN-WAIT-2 (05)");
	/* The peer's new data on 5203 (a reset, the pair gone), its FIN on
	 * 5202 at 3 s (TIME-WAIT); 5201 hears nothing. */
	pause_ms(1000);
	CHECK_EQ(pair_state(5203), -1, "new data in FIN-WAIT-2 removed 5203");
	pause_ms(2500);
	CHECK_EQ(pair_state(5202), 6, "the peer's FIN moved 5202 to TIME-WAIT (06)");
	CHECK_EQ(pair_state(5201), 5, "5201 still in FIN-WAIT-2 at 3.7 s");
	while (pair_state(5201) == 5 && now_ms() - start < 8000)
		pause_ms(20);
	long lasted = now_ms() - start;
	CHECK(lasted >= 4950 && lasted <= 5200, "the FIN-WAIT-2 orphan lasts tcp_fin_timeout (5 s)");
	CHECK_EQ(pair_state(5201), -1, "and is gone");
	CHECK_EQ(pair_state(5202), 6, "5202 stays in TIME-WAIT");
	write_file("/proc/sys/net/ipv4/tcp_fin_timeout", "60");
	pause_ms(2000);
	close(lfd);
}

static void twfull_tests(void)
{
	int lfd = listener(4);
	char buckets[16] = {0};
	read_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", buckets, sizeof(buckets) - 1);
	write_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", "0");
	int a = accept_one(lfd);
	CHECK(a >= 0, "5301 accepted");
	close(a);
	/* The peer acknowledges the FIN, then sends the ACK again at 0.3 s
	 * and its FIN at 1.3 s. */
	pause_ms(1000);
	CHECK_EQ(pair_state(5301), 5, "without a time-wait sock the orphan 5301 stays in FIN-WAIT-2 (05)");
	pause_ms(1500);
	CHECK_EQ(pair_state(5301), -1, "the peer's FIN acknowledged, the pair is gone (no time-wait sock)");
	write_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", buckets);
	close(lfd);
}

/* tcp_fin_timeout above 60 s: the orphan waits the excess on the full
 * socket (timer 2, keepalive), then 60 s as a time-wait sock (timer 3),
 * 65 s in all; the peer's FIN then still finds it. */
static void finwait2long_tests(void)
{
	int lfd = listener(4);
	write_file("/proc/sys/net/ipv4/tcp_fin_timeout", "65");
	int e = accept_one(lfd);
	CHECK(e >= 0, "5301 accepted");
	long start = now_ms();
	close(e);
	pause_ms(200);
	CHECK(pair_timer_is(5301, 5, 2, 451, 500), "FIN-WAIT-2 (05) on the keepalive timer (2) for the 5 s above 60 s");
	pause_ms(5800);
	CHECK(pair_timer_is(5301, 5, 3, 5851, 5910), "then a time-wait sock in FIN-WAIT-2 (05, timer 3), 59 s left at 6 s");
	pause_ms(57000);
	CHECK_EQ(pair_state(5301), 5, "still in FIN-WAIT-2 at 63 s");
	/* The peer's FIN at 64 s moves it to TIME-WAIT. */
	pause_ms(1500);
	CHECK_EQ(pair_state(5301), 6, "the peer's FIN at 64 s found it: TIME-WAIT (06)");
	CHECK(now_ms() - start < 65000, "within tcp_fin_timeout");
	write_file("/proc/sys/net/ipv4/tcp_fin_timeout", "60");
	close(lfd);
}

/* A stream socket from the board's port to the peer's port 80. */
static long connect_from(unsigned short port, int *fd)
{
	*fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(BOARD, port);
	long r = __syscall3(SYS_bind, *fd, (long)&sin, sizeof(sin));
	if (r)
		return r;
	sin = sin_of(PEER, 80);
	return __syscall3(SYS_connect, *fd, (long)&sin, sizeof(sin));
}

static void synsent_tests(void)
{
	int fd;
	long start = now_ms();
	CHECK_EQ(connect_from(3201, &fd), 0, "connect completes on the resent SYN");
	long took = now_ms() - start;
	/* (The retransmission timer counts whole 4 ms ticks.) */
	CHECK(took >= 990 && took < 2000, "after the stale echo's reset, a second later");
	close(fd);
	pause_ms(500);

	start = now_ms();
	CHECK_EQ(connect_from(3202, &fd), -ECONNREFUSED_MIPS, "the RST with an acceptable ACK refuses the connect");
	took = now_ms() - start;
	CHECK(took >= 2990 && took < 4000, "the RSTs acknowledging nothing or too much were dropped");
	close(fd);
}

/* An orphan whose FIN nobody acknowledges: with tcp_orphan_retries 0 it
 * is resent 8 times, the RTO doubling, and the pair goes at the ninth
 * expiry (about 104 s with a 204 ms RTO). */
static void orphan_tests(void)
{
	int fd;
	CHECK_EQ(connect_from(3301, &fd), 0, "connect to the peer that will vanish");
	long start = now_ms();
	close(fd);
	pause_ms(100);
	CHECK_EQ(tcp_pair_state(3301, 80), 4, "the orphan in FIN-WAIT-1 (04)");
	while (tcp_pair_state(3301, 80) == 4 && now_ms() - start < 200000)
		pause_ms(500);
	long lasted = now_ms() - start;
	CHECK(lasted >= 100000 && lasted <= 110000, "the orphan gives up after 8 resends (about 104 s)");
	CHECK_EQ(tcp_pair_state(3301, 80), -1, "and is gone");
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "timewait";
	tcp_test_setup();
	if (!strcmp(mode, "timewait"))
		timewait_tests();
	else if (!strcmp(mode, "finwait2"))
		finwait2_tests();
	else if (!strcmp(mode, "twfull"))
		twfull_tests();
	else if (!strcmp(mode, "finwait2long"))
		finwait2long_tests();
	else if (!strcmp(mode, "synsent"))
		synsent_tests();
	else if (!strcmp(mode, "orphan"))
		orphan_tests();
	return quarn_test_finish();
}
