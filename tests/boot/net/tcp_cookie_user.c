/*
 * The board's side of the SYN-flood wire tests: eth0 at 10.0.0.1/24, a
 * listener on port 80 with listen(fd, 5) and tcp_syncookies as asked, the
 * scripted peer's turn (peer_turn_give) to flood it and then connect, and
 * the checks of what the board kept.
 *
 *   tcp_cookie_user flood N   tcp_syncookies N (1 or 2): the real client
 *                             accepted through its cookie ACK; 16
 *                             requests kept (none with 2); the
 *                             flood message once with 1, never with 2
 *   tcp_cookie_user forged    cookie ACKs off by one and one 3 s after the
 *                             last overflow make no connection
 *   tcp_cookie_user queue     listen(fd, 0): a cookie client's request
 *                             that the full accept queue refuses, sent
 *                             again 3.5 s after the last cookie and once
 *                             more after the first child was accepted,
 *                             makes the second child, with its bytes
 *   tcp_cookie_user prune     listen(fd, 0) with 10 flood requests in its
 *                             table: a client's request, its ACK refused
 *                             by the full accept queue, outlives the
 *                             pruning that ends the first of the flood's
 *                             at 7 s, and makes the second child once
 *                             there is room
 *   tcp_cookie_user httpd N SIZE
 *                             busybox's httpd -i serves /www/file (SIZE
 *                             bytes of the text of seq 1 ...) to each of N
 *                             connections the listener takes while the
 *                             host's own stack floods it with 40 SYNs
 *                             from hosts that never answer and fetches
 *                             the file through cookies: 16 requests kept
 *                             once the flood came, none for a real
 *                             client; the flood message once
 *   tcp_cookie_user foclient  a Fast Open client (tcp_fastopen 1) against
 *                             the scripted peer: a cookie learnt, two data
 *                             SYNs lost, plain SYNs for four minutes
 *   tcp_cookie_user fastopen  tcp_fastopen 3, the key written, TCP_FASTOPEN
 *                             16: the listener's line ends in 16, the
 *                             data SYN's child accepted at once with its
 *                             5 bytes, none for the wrong cookie; then
 *                             a new key and tcp_fastopen 0x203: a data
 *                             SYN without a cookie's child
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tcp_user_kit.h"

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

static int lines_with(const char *table, const char *what)
{
	int n = 0;
	for (const char *p = strstr(table, what); p; p = strstr(p + 1, what))
		n++;
	return n;
}

/* The requests (state 03) of the listener on port 80 from addresses that
   begin with prefix in /proc/net/tcp's form. */
static int requests_from(const char *table, const char *prefix)
{
	int n = 0;
	for (const char *p = strstr(table, ":0050 "); p; p = strstr(p + 1, ":0050 "))
		if (!strncmp(p + 6, prefix, strlen(prefix)) && !strncmp(p + 19, " 03 ", 4))
			n++;
	return n;
}

/* The file the host's tcp_peer expects: the text of seq 1 ... cut to size. */
static void make_file(const char *path, long size)
{
	__syscall2(NR_mkdir, (long)"/www", 0755);
	int fd = (int)__syscall3(4005, (long)path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	char line[16];
	for (long done = 0, i = 1; done < size; i++) {
		int n = snprintf(line, sizeof(line), "%ld\n", i);
		if (n > size - done)
			n = (int)(size - done);
		write(fd, line, (size_t)n);
		done += n;
	}
	close(fd);
}

/* Each connection to busybox's httpd in inetd mode on its stdin and stdout. */
static void serve(int fd, int connections)
{
	static char table[16384];
	for (int i = 0; i < connections; i++) {
		struct sockaddr_in from;
		int from_len = sizeof(from);
		int conn = (int)__syscall3(SYS_accept, fd, (long)&from, (long)&from_len);
		CHECK(conn >= 0, "a fetch accepted");
		if (conn < 0)
			return;
		if (i == 1) {
			/* The host floods only after the first fetch, so the second
			   came after its 40 SYNs. */
			read_file("/proc/net/tcp", table, sizeof(table));
			CHECK_EQ(requests_from(table, ""), 16, "16 requests kept for the 40 flood SYNs");
			CHECK_EQ(requests_from(table, "0200000A"), 0, "none for the real client");
		}
		pid_t child = fork();
		if (child == 0) {
			dup2(conn, 0);
			dup2(conn, 1);
			close(conn);
			close(fd);
			char *argv[] = {"httpd", "-i", "-h", "/www", 0}, *envp[] = {0};
			execve("/bin/busybox", argv, envp);
			_exit(127);
		}
		close(conn);
		int status = -1;
		waitpid(child, &status, 0);
		CHECK_EQ(status, 0, "httpd served the fetch");
		/* httpd is done once the file is queued: wait until the host has
		   taken all of it (the pair in TIME-WAIT or gone), so that the
		   board does not stop with data still to send. */
		long start = now_ms();
		int state;
		while ((state = tcp_pair_state(80, htons(from.sin_port))) != 6 && state != -1 && now_ms() - start < 60000)
			pause_ms(50);
		CHECK(state == 6 || state == -1, "the fetch's data all taken");
	}
}

/* One Fast Open connection of the client runs: from port 46000 + i to the
   peer's 7000 + i after wait_ms, 5 bytes sent with MSG_FASTOPEN, then
   waiting for the peer's reset. */
static void fastopen_connect(int i, long wait_ms, const char *what)
{
	pause_ms(wait_ms);
	int s = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in here = sin_of(0x0a000001, (unsigned short)(46000 + i));
	struct sockaddr_in peer = sin_of(0x0a000002, (unsigned short)(7000 + i));
	__syscall3(SYS_bind, s, (long)&here, sizeof(here));
	long n = __syscall6(SYS_sendto, s, (long)"hello", 5, 0x20000000 /* MSG_FASTOPEN */, (long)&peer, sizeof(peer));
	CHECK_EQ(n, 5, what);
	char buf[8];
	__syscall6(4176 /* recvfrom */, s, (long)buf, sizeof(buf), 0, 0, 0);
	close(s);
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "flood";
	const char *cookies = argc > 2 ? argv[2] : "1";
	tcp_test_setup();
	if (strcmp(mode, "httpd") && strcmp(mode, "foclient"))
		write_file("/proc/sys/net/ipv4/tcp_syncookies", cookies);

	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	if (!strcmp(mode, "fastopen")) {
		write_file("/proc/sys/net/ipv4/tcp_fastopen", "3");
		write_file("/proc/sys/net/ipv4/tcp_fastopen_key", "03020100-07060504-0b0a0908-0f0e0d0c");
		int qlen = 16;
		CHECK_EQ(__syscall6(4181 /* setsockopt */, fd, 6, 23, (long)&qlen, sizeof(qlen), 0), 0, "TCP_FASTOPEN 16");
	}
	struct sockaddr_in sin = sin_of(0, 80);
	CHECK_EQ(__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin)), 0, "bound to port 80");
	if (!strcmp(mode, "queue") || !strcmp(mode, "prune"))
		CHECK_EQ(__syscall2(SYS_listen, fd, 0), 0, "listening with backlog 0");
	else
		CHECK_EQ(__syscall2(SYS_listen, fd, 5), 0, "listening with backlog 5");

	if (!strcmp(mode, "foclient")) {
		write_file("/proc/sys/net/ipv4/tcp_fastopen", "1");
		fastopen_connect(0, 0, "1: connected, asking for a cookie");
		fastopen_connect(1, 0, "2: connected after a lost data SYN");
		fastopen_connect(2, 0, "3: connected after another");
		fastopen_connect(3, 0, "4: connected with a plain SYN");
		fastopen_connect(4, 120000, "5: two minutes later too");
		fastopen_connect(5, 125000, "6: four minutes after the loss, data in the SYN again");
	}
	if (!strcmp(mode, "httpd")) {
		make_file("/www/file", argc > 3 ? atoi(argv[3]) : 100000);
		serve(fd, atoi(cookies));
		const char *msg = "TCP: request_sock_TCP: Possible SYN flooding on port 80. Sending cookies.  Check SNMP "
				  "counters.\n";
		CHECK_EQ(log_count(msg), 1, "the flood message once");
	}
	int turns = peer_turns_open();
	if (!strcmp(mode, "flood")) {
		peer_turn_give(turns);
		CHECK(peer_turn_wait(turns, 30000), "the peer flooded and connected");
		static char table[16384];
		read_file("/proc/net/tcp", table, sizeof(table));
		int expect_kept = !strcmp(cookies, "2") ? 0 : 16;
		CHECK_EQ(lines_with(table, ":0050 0200000A:A4"), expect_kept,
			 "cookie SYN-ACKs leave no request behind");
		/* fcntl(fd, F_SETFL, O_NONBLOCK): a missing child must not hang */
		__syscall3(4055, fd, 4, 0x80);
		int child = (int)__syscall3(SYS_accept, fd, 0, 0);
		CHECK(child >= 0, "the real client accepted through its cookie ACK");
		CHECK_EQ(lines_with(table, ":0050 0200000A:C350 01 "), 1, "the client's connection established");
		const char *msg = "TCP: request_sock_TCP: Possible SYN flooding on port 80. Sending cookies.  Check SNMP "
				  "counters.\n";
		CHECK_EQ(log_count(msg), !strcmp(cookies, "2") ? 0 : 1,
			 !strcmp(cookies, "2") ? "no flood message with cookies always on" : "the flood message once");
		if (child >= 0)
			close(child);
	}
	if (!strcmp(mode, "forged")) {
		peer_turn_give(turns);
		CHECK(peer_turn_wait(turns, 30000), "the peer sent its forged and late cookie ACKs");
		__syscall3(4055, fd, 4, 0x80);
		CHECK((int)__syscall3(SYS_accept, fd, 0, 0) < 0, "no forged or stale cookie made a connection");
		static char table[16384];
		read_file("/proc/net/tcp", table, sizeof(table));
		CHECK_EQ(lines_with(table, ":0050 0200000A:C35"), 0, "no connection from the forging client");
	}
	if (!strcmp(mode, "queue") || !strcmp(mode, "prune")) {
		int queue = !strcmp(mode, "queue");
		unsigned short port = queue ? 50002 : 51002;
		peer_turn_give(turns);
		CHECK(peer_turn_wait(turns, 30000), "the peer connected twice and sent its request");
		__syscall3(4055, fd, 4, 0x80);
		int first = (int)__syscall3(SYS_accept, fd, 0, 0);
		CHECK(first >= 0, "the first client accepted");
		/* A cookie keeps nothing; the request waits in the table (03). */
		CHECK_EQ(tcp_pair_state(80, port), queue ? -1 : 3,
			 queue ? "the second not yet a connection: its ACK found the queue full"
			       : "the second still a request after the flood's first was pruned");
		if (!queue)
			CHECK_EQ(tcp_pair_state(80, 42000), -1, "the flood's first request pruned at 7 s");
		peer_turn_give(turns);
		CHECK(peer_turn_wait(turns, 30000), "the peer sent the request again");
		int second = (int)__syscall3(SYS_accept, fd, 0, 0);
		CHECK(second >= 0, "the second client accepted once the queue had room");
		char data[16] = {0};
		long n = second >= 0 ? __syscall6(4176 /* recvfrom */, second, (long)data, sizeof(data), 0x40, 0, 0) : -1;
		CHECK(n == 5 && !memcmp(data, "hello", 5), "its request read: hello");
		if (second >= 0)
			close(second);
		if (first >= 0)
			close(first);
	}
	if (!strcmp(mode, "fastopen")) {
		peer_turn_give(turns);
		CHECK(peer_turn_wait(turns, 30000), "the peer sent its cookie requests and data SYNs");
		static char table[8192];
		read_file("/proc/net/tcp", table, sizeof(table));
		char *first = strchr(table, '\n');
		char *end = first ? strchr(first + 1, '\n') : 0;
		while (end && end > first && end[-1] == ' ')
			end--;
		CHECK(end && end - first > 3 && !strncmp(end - 3, " 16", 3), "the listener's line ends in 16");
		__syscall3(4055, fd, 4, 0x80);
		int child = (int)__syscall3(SYS_accept, fd, 0, 0);
		CHECK(child >= 0, "accept returns the Fast Open child at once");
		char data[16] = {0};
		long n = child >= 0 ? __syscall6(4176 /* recvfrom */, child, (long)data, sizeof(data), 0x40, 0, 0) : -1;
		CHECK_EQ(n, 5, "the SYN's 5 bytes readable before the final ACK");
		unsigned char info[136] = {0};
		int len = sizeof(info);
		if (child >= 0)
			__syscall6(4173 /* getsockopt */, child, 6, 11 /* TCP_INFO */, (long)info, (long)&len, 0);
		CHECK_EQ(info[5] & 0x20, 0x20, "TCP_INFO of the child: SYN data acknowledged");
		int other = (int)__syscall3(SYS_accept, fd, 0, 0);
		CHECK(other < 0, "the wrong cookie's SYN made no child");
		if (child >= 0)
			close(child);
		/* A new key, and data taken without any cookie (bit 0x200). */
		write_file("/proc/sys/net/ipv4/tcp_fastopen_key", "13121110-17161514-1b1a1918-1f1e1d1c");
		write_file("/proc/sys/net/ipv4/tcp_fastopen", "515");
		peer_turn_give(turns);
		CHECK(peer_turn_wait(turns, 30000), "the peer sent its SYNs under the new key");
		child = (int)__syscall3(SYS_accept, fd, 0, 0);
		CHECK(child >= 0, "with bit 0x200 a data SYN without a cookie makes a child");
		n = child >= 0 ? __syscall6(4176 /* recvfrom */, child, (long)data, sizeof(data), 0x40, 0, 0) : -1;
		CHECK_EQ(n, 5, "and its 5 bytes are readable");
		CHECK((int)__syscall3(SYS_accept, fd, 0, 0) < 0, "the cookie requests made none");
		if (child >= 0)
			close(child);
	}
	close(turns);
	close(fd);
	return quarn_test_finish();
}
