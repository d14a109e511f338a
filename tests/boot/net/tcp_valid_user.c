/*
 * The board's side of the segment validation wire test: eth0 at
 * 10.0.0.1/24 and a listener on port 80 that the scripted peer at
 * 10.0.0.2 connects to from ports 5001 and 5002 (timestamps on). On 5001
 * the peer sends in-window RSTs and SYNs and out-of-window segments that
 * must draw rate-limited ACKs and leave the pair as it was, then data at
 * the next sequence, which the reader here must get, then an RST at the
 * next sequence with a stale timestamp; on 5002 an RST at the next
 * sequence with a fresh one. Both readers must see ECONNRESET.
 *
 * "tcp_valid_user budget": 161 pairs the peer opened, 160 of them sent an
 * in-window RST once a second: the challenge ACKs the capture counts per
 * second are the shared budget's, drawn afresh each second between half
 * and one and a half times tcp_challenge_ack_limit (100); the pairs all
 * live.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tcp_user_kit.h"

#define ECONNRESET_MIPS 131

/* The /proc/net/tcp state of the board's port 80 with the peer's port. */
static int pair_state(unsigned short rport) { return tcp_pair_state(80, rport); }

static void validation_tests(void)
{
	int lfd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 80);
	CHECK_EQ(__syscall3(SYS_bind, lfd, (long)&sin, sizeof(sin)), 0, "bound to port 80");
	CHECK_EQ(__syscall2(SYS_listen, lfd, 4), 0, "listening");
	int a = (int)__syscall3(SYS_accept, lfd, 0, 0);
	int b = (int)__syscall3(SYS_accept, lfd, 0, 0);
	CHECK(a >= 0 && b >= 0, "both connections accepted");

	/* In-window RSTs and SYNs, out-of-window ACKs and data come before
	 * the data at the next sequence: none of them may have moved it. */
	char buf[32];
	CHECK_EQ(__syscall3(SYS_read, a, (long)buf, sizeof(buf)), 10,
		 "the data at the next sequence arrives after the challenges");
	CHECK_EQ(pair_state(5001), 1, "the pair is still ESTABLISHED (01)");
	CHECK_EQ(pair_state(5002), 1, "the other pair too");

	/* The RST at the next sequence, its timestamp failing PAWS. */
	CHECK_EQ(__syscall3(SYS_read, a, (long)buf, sizeof(buf)), -ECONNRESET_MIPS,
		 "an RST at rcv_nxt failing PAWS resets: ECONNRESET");
	CHECK_EQ(pair_state(5001), -1, "the reset pair is gone");
	CHECK_EQ(__syscall3(SYS_read, b, (long)buf, sizeof(buf)), -ECONNRESET_MIPS,
		 "an RST at rcv_nxt with a fresh timestamp resets: ECONNRESET");
	CHECK_EQ(pair_state(5002), -1, "the second reset pair is gone");
	close(a);
	close(b);
	close(lfd);
}

/* The pairs of the listener's port 80 in state ESTABLISHED (01). */
static int established_pairs(void)
{
	static char table[65536];
	read_file("/proc/net/tcp", table, sizeof(table));
	int n = 0;
	for (const char *at = table; (at = strstr(at, "0100000A:0050 0200000A:")) != NULL; at += 28)
		n += !strncmp(at + 28, "01 ", 3);
	return n;
}

static void budget_tests(void)
{
	int lfd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 80);
	CHECK_EQ(__syscall3(SYS_bind, lfd, (long)&sin, sizeof(sin)), 0, "bound to port 80");
	CHECK_EQ(__syscall2(SYS_listen, lfd, 64), 0, "listening");
	int accepted = 0;
	for (int i = 0; i < 161; i++)
		accepted += __syscall3(SYS_accept, lfd, 0, 0) >= 0;
	CHECK_EQ(accepted, 161, "161 connections accepted");
	/* Six waves of in-window RSTs, a second apart. */
	pause_ms(7000);
	CHECK_EQ(established_pairs(), 161, "every pair still ESTABLISHED after the in-window RSTs");
}

int main(int argc, char **argv)
{
	tcp_test_setup();
	if (argc > 1 && !strcmp(argv[1], "budget"))
		budget_tests();
	else
		validation_tests();
	return quarn_test_finish();
}
