/*
 * The board's side of the listener-backlog wire test: segments that reach
 * a listener while its owner holds it wait on its backlog, and the owner
 * runs them when it lets go. The final ACK there makes the child; the
 * segments after it find the child through the connection table. The
 * scripted peer (wire/tcp_backlog_table.txt) plays each case in three
 * turns: its SYN answered; the listener held (a TCP_CONGESTION request for
 * an unknown algorithm, whose module loader, this program again as
 * /sbin/modprobe, gives the peer its turn and sleeps while the socket
 * call waits for it); the case's segments sent meanwhile. Then the board
 * accepts and reads what each case left, and gives the turn back.
 *
 *   tcp_backlog_user        the board's program
 *   modprobe -q -- tcp_hN   the module loader: the peer's turn, then N ms
 *
 * Cases (the peer's port): 5001 the final ACK and a FIN; 5002 the ACK and
 * a request, closed by the board (its pair goes to TIME-WAIT); 5003 the
 * ACK, a request and a FIN; 5004 the ACK, a request and an RST; 5005 the
 * ACK and an RST; 5006 and 5007 two handshakes at once; 5008 a hold of
 * 1.5 s in which the request's timer resends the SYN-ACK; 5009 the same
 * with tcp_synack_retries 0, the request dropped before its ACK is run;
 * 5010 a SYN-cookie child (tcp_syncookies 2); 5011 a Fast Open SYN and its
 * retransmission; 5012 and 5013 children left queued when the listener
 * closes. At the end TCP's accounting (/proc/tcp_counters) is back to
 * nothing and the kernel log holds no complaint.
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

#define IPPROTO_TCP 6
#define TCP_CONGESTION 13
#define TCP_FASTOPEN 23
#define O_NONBLOCK_MIPS 0x80
#define F_SETFL 4
#define NR_fcntl 4055
#define ECONNRESET_MIPS 131
#define NR_syslog 4103

static int lfd, turns;

/* The module loader's part: the peer's turn, then the hold. */
static int modprobe_main(int argc, char **argv)
{
	const char *name = argc > 0 ? argv[argc - 1] : "";
	long ms = !strncmp(name, "tcp_h", 5) ? strtol(name + 5, NULL, 10) : 0;
	int s = peer_turns_open();
	peer_turn_give(s);
	close(s);
	pause_ms(ms);
	return 1;
}

/* Holds the listener for ms while the peer plays its segments; the socket
 * call fails (no such algorithm) once the loader is done. */
static void hold_listener(long ms, const char *what)
{
	char name[16];
	snprintf(name, sizeof(name), "h%ld", ms);
	char turn[80];
	snprintf(turn, sizeof(turn), "%s: the peer's SYNs are answered", what);
	CHECK(peer_turn_wait(turns, 30000), turn);
	long r = __syscall6(SYS_setsockopt, lfd, IPPROTO_TCP, TCP_CONGESTION, (long)name, (long)strlen(name), 0);
	char held[80];
	snprintf(held, sizeof(held), "%s: the listener was held (no algorithm %s)", what, name);
	CHECK_EQ(r, -ENOENT, held);
}

static int accept_one(void) { return (int)__syscall3(SYS_accept, lfd, 0, 0); }

static long read_all(int fd, long *total)
{
	static char buf[4096];
	long n;
	*total = 0;
	while ((n = __syscall3(SYS_read, fd, (long)buf, sizeof(buf))) > 0)
		*total += n;
	return n;
}

static int state_of(unsigned short rport) { return tcp_pair_state(80, rport); }

/* One child: accepted, its state, what reading it gives (bytes, then the
 * last read's result), and closed. */
static void child_case(const char *what, unsigned short rport, int state, long bytes, long last)
{
	char name[120];
	int fd = accept_one();
	snprintf(name, sizeof(name), "%s: the child is accepted", what);
	CHECK(fd >= 0, name);
	if (fd < 0)
		return;
	snprintf(name, sizeof(name), "%s: its state", what);
	CHECK_EQ(state_of(rport), state, name);
	long total;
	long r = read_all(fd, &total);
	snprintf(name, sizeof(name), "%s: the bytes read", what);
	CHECK_EQ(total, bytes, name);
	snprintf(name, sizeof(name), "%s: the last read", what);
	CHECK_EQ(r, last, name);
	close(fd);
}

static void done_case(void) { peer_turn_give(turns); }

int main(int argc, char **argv)
{
	const char *self = strrchr(argv[0], '/');
	if (!strcmp(self ? self + 1 : argv[0], "modprobe"))
		return modprobe_main(argc, argv);

	tcp_test_setup();
	turns = peer_turns_open();
	lfd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 80);
	CHECK_EQ(__syscall3(SYS_bind, lfd, (long)&sin, sizeof(sin)), 0, "bound to port 80");
	int qlen = 8;
	CHECK_EQ(__syscall6(SYS_setsockopt, lfd, IPPROTO_TCP, TCP_FASTOPEN, (long)&qlen, sizeof(qlen), 0), 0,
		 "Fast Open allowed on the listener");
	CHECK_EQ(__syscall2(SYS_listen, lfd, 16), 0, "listening");
	CHECK_EQ(__syscall3(NR_fcntl, lfd, F_SETFL, O_NONBLOCK_MIPS), 0, "the listener does not block");
	peer_turn_give(turns);

	hold_listener(300, "5001");
	child_case("5001 ACK, FIN", 5001, 8, 0, 0);
	done_case();

	hold_listener(300, "5002");
	{
		int fd = accept_one();
		CHECK(fd >= 0, "5002 ACK, request: the child is accepted");
		CHECK_EQ(state_of(5002), 1, "5002: ESTABLISHED");
		char buf[200];
		CHECK_EQ(__syscall3(SYS_read, fd, (long)buf, sizeof(buf)), 100, "5002: the request's 100 bytes");
		close(fd);
		/* The peer's FIN answers the board's: TIME-WAIT. */
		CHECK(peer_turn_wait(turns, 30000), "5002: the peer closed too");
		CHECK_EQ(state_of(5002), 6, "5002: TIME-WAIT after the board's close");
		done_case();
	}

	hold_listener(300, "5003");
	child_case("5003 ACK, request, FIN", 5003, 8, 100, 0);
	done_case();

	hold_listener(300, "5004");
	child_case("5004 ACK, request, RST", 5004, -1, 100, -ECONNRESET_MIPS);
	done_case();

	hold_listener(300, "5005");
	child_case("5005 ACK, RST", 5005, -1, 0, -ECONNRESET_MIPS);
	done_case();

	hold_listener(300, "5006 and 5007");
	child_case("5006 of two, ACK, FIN", 5006, 8, 0, 0);
	child_case("5007 of two, ACK, request, FIN", 5007, 8, 50, 0);
	done_case();

	hold_listener(1500, "5008");
	child_case("5008 held past the SYN-ACK's resend", 5008, 8, 0, 0);
	done_case();

	write_file("/proc/sys/net/ipv4/tcp_synack_retries", "0");
	hold_listener(1500, "5009");
	CHECK_EQ(accept_one(), -EAGAIN, "5009: the request expired while held: no child");
	CHECK_EQ(state_of(5009), -1, "5009: nothing left of it");
	write_file("/proc/sys/net/ipv4/tcp_synack_retries", "5");
	done_case();

	write_file("/proc/sys/net/ipv4/tcp_syncookies", "2");
	hold_listener(300, "5010");
	child_case("5010 cookie ACK, FIN", 5010, 8, 0, 0);
	write_file("/proc/sys/net/ipv4/tcp_syncookies", "1");
	done_case();

	write_file("/proc/sys/net/ipv4/tcp_fastopen", "514");
	hold_listener(300, "5011");
	{
		/* The child exists from the SYN on, and takes the peer's final
		 * ACK and FIN after the turn. */
		int fd = accept_one();
		CHECK(fd >= 0, "5011 Fast Open SYN twice: the child is accepted");
		done_case();
		CHECK(peer_turn_wait(turns, 30000), "5011: the peer completed the handshake and closed");
		long total;
		long r = read_all(fd, &total);
		CHECK_EQ(total, 60, "5011: the SYN's 60 bytes");
		CHECK_EQ(r, 0, "5011: then the peer's FIN");
		close(fd);
	}
	write_file("/proc/sys/net/ipv4/tcp_fastopen", "1");
	done_case();

	hold_listener(300, "5012 and 5013");
	CHECK_EQ(state_of(5012), 8, "5012 queued in CLOSE-WAIT");
	CHECK_EQ(state_of(5013), 1, "5013 queued ESTABLISHED");
	close(lfd);
	CHECK_EQ(state_of(5012), -1, "5012 reset with its listener");
	CHECK_EQ(state_of(5013), -1, "5013 reset with its listener");
	done_case();

	/* The peer acknowledged every FIN: nothing is left but 5002's
	 * time-wait pair. */
	CHECK(peer_turn_wait(turns, 30000), "the peer is done");
	char counters[128];
	read_file("/proc/tcp_counters", counters, sizeof(counters));
	CHECK(strstr(counters, " orphans 0 sockets 0 timewait 1") != NULL, "TCP's accounting is back to nothing");
	static char log[65536];
	long n = __syscall3(NR_syslog, 3 /* read all */, (long)log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	CHECK(!strstr(log, "Attempt to release"), "no sock was released while in use");
	if (strstr(counters, "sockets 0") == NULL)
		printf("counters: %s", counters);
	return quarn_test_finish();
}
