/*
 * The board's side of the data-transfer wire test against the scripted
 * peer (wire/tcp_data_table.txt), whose capture wire/tcp_data_expect.txt
 * judges:
 *  - Nagle: on connections the peer opens to port 82 (default) and 83
 *    (TCP_NODELAY) the board writes one MSS, then 100 bytes twice; the
 *    peer holds its ACK back a while;
 *  - the urgent pointer: on connections to port 84 the peer sends 8
 *    bytes with URG and pointer 5, with tcp_stdurg 0 (the urgent byte is
 *    the fifth) and 1 (the sixth); a normal read stops before it, MSG_OOB
 *    takes it, the next read the rest; the first connection is closed
 *    with unread data (a reset on the wire); on the second an urgent
 *    pointer past its segment's data leaves MSG_OOB with EAGAIN until
 *    the next segment brings the byte;
 *  - a reader that stops: the peer's bulk sender sends 1 MiB to port
 *    5000, the reader takes 512 KiB and then nothing for 3 s (the window
 *    falls to 0), then the rest;
 *  - one loss: 1 MiB written to the peer's bulk receiver on 5001, which
 *    drops one of the board's data segments; a watcher sharing the socket
 *    reads TCP_INFO's congestion state all along: Recovery (3), then
 *    Open (0) again, never Loss (4), and exactly one segment resent;
 *  - a time-out: the board connects to the peer's port 5002, which stops
 *    acknowledging; TCP_INFO then shows Loss, a window of one segment.
 */
#include <quarn_test.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tcp_calls_kit.h"

#define SIZE (1u << 20)
#define CHUNK (64u << 10)
#define STATE_ESTABLISHED 1
#define NR_sched_yield 4162

static unsigned char buf[CHUNK];

/* The peer waits for this datagram before each part. */
static void tell_peer_ready(void)
{
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in peer = sin_of(0x0a000002, 9);
	__syscall6(SYS_sendto, fd, (long)"ready", 5, 0, (long)&peer, sizeof(peer));
	close(fd);
}

static int listener(unsigned short port)
{
	int fd = tcp_socket();
	struct sockaddr_in sin = sin_of(0, port);
	CHECK(!__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin)) && !__syscall2(SYS_listen, fd, 2), "listening");
	return fd;
}

/* Reads until the peer's FIN; the bytes read. */
static long read_to_end(int fd)
{
	long total = 0, n;
	while ((n = read(fd, buf, CHUNK)) > 0)
		total += n;
	return total;
}

/* Auto-corking would hold a small write while the segment before it is
 * still in the device's queue, joining back-to-back writes: off here, so
 * that what holds the second small write is Nagle's rule alone. */
static int l84;

static void nagle(void)
{
	write_file("/proc/sys/net/ipv4/tcp_autocorking", "0\n");
	int l82 = listener(82), l83 = listener(83);
	l84 = listener(84);
	tell_peer_ready();
	for (int nodelay = 0; nodelay < 2; nodelay++) {
		int fd = (int)__syscall3(SYS_accept, nodelay ? l83 : l82, 0, 0);
		CHECK(fd >= 0, "the peer's connection");
		if (nodelay)
			CHECK_EQ(set_int(fd, TCP_NODELAY, 1), 0, "TCP_NODELAY set");
		char go;
		CHECK_EQ(read(fd, &go, 1), 1, "the peer's go");
		memset(buf, 'm', 1448);
		CHECK_EQ(write(fd, buf, 1448), 1448, "one MSS written");
		CHECK_EQ(write(fd, buf, 100), 100, "a small write");
		CHECK_EQ(write(fd, buf, 100), 100, "a second small write");
		CHECK_EQ(read_to_end(fd), 0, "then the peer's FIN");
		close(fd);
	}
	close(l82);
	close(l83);
	write_file("/proc/sys/net/ipv4/tcp_autocorking", "1\n");
}

/* The peer's pattern (wire_kit's pattern_bytes(n, seed)) at offset i. */
static unsigned char pattern_seeded(unsigned long i, unsigned seed) { return (unsigned char)(i * 7 + seed * 31 + (i >> 8)); }
static unsigned char pattern_byte(unsigned long i) { return pattern_seeded(i, 1); }

/* The bytes at [from, to) of the peer's 8-byte segment (seed 5). */
static int segment_bytes(const unsigned char *got, unsigned from, unsigned to)
{
	for (unsigned i = from; i < to; i++)
		if (got[i - from] != pattern_seeded(i, 5))
			return 0;
	return 1;
}

static void urgent_pointer(void)
{
	for (int stdurg = 0; stdurg < 2; stdurg++) {
		write_file("/proc/sys/net/ipv4/tcp_stdurg", stdurg ? "1\n" : "0\n");
		int fd = (int)__syscall3(SYS_accept, l84, 0, 0);
		CHECK(fd >= 0, "the peer's connection to port 84");
		/* Pointer 5 on the segment: byte 4 is urgent with tcp_stdurg 0,
		 * byte 5 with 1. */
		long mark = stdurg ? 5 : 4;
		unsigned char got[16], c = 0;
		CHECK(sys_recv(fd, got, sizeof(got), 0) == mark && segment_bytes(got, 0, (unsigned)mark),
		      stdurg ? "tcp_stdurg 1: a read stops before sequence + pointer"
			     : "tcp_stdurg 0: a read stops before sequence + pointer - 1");
		CHECK(sys_recv(fd, &c, 1, MSG_OOB_M) == 1 && c == pattern_seeded((unsigned long)mark, 5), "MSG_OOB takes that byte");
		CHECK(sys_recv(fd, got, sizeof(got), 0) == 7 - mark && segment_bytes(got, (unsigned)mark + 1, 8),
		      "the next read the rest, the urgent byte skipped");
		if (!stdurg) {
			/* The peer's next 10 bytes stay unread: close resets. */
			pause_ms(50);
			close(fd);
			continue;
		}
		/* A pointer past the data: MSG_OOB finds no byte yet (EAGAIN)
		 * and the data before it reads; the next segment brings it. */
		CHECK_EQ(sys_recv(fd, got, sizeof(got), 0), 4, "a pointer past the data: its segment reads whole");
		CHECK_EQ(sys_recv(fd, &c, 1, MSG_OOB_M), -EAGAIN_M, "MSG_OOB before the urgent byte came: EAGAIN");
		CHECK_EQ(sys_recv(fd, got, sizeof(got), 0), 6, "the next segment reads up to the urgent byte");
		CHECK(sys_recv(fd, &c, 1, MSG_OOB_M) == 1 && c == pattern_seeded(6, 8), "MSG_OOB takes it");
		CHECK_EQ(sys_recv(fd, got, sizeof(got), 0), 3, "then the rest");
		CHECK_EQ(read_to_end(fd), 0, "then the peer's FIN");
		close(fd);
	}
	write_file("/proc/sys/net/ipv4/tcp_stdurg", "0\n");
	close(l84);
}

static void stopping_reader(void)
{
	int l = listener(5000);
	tell_peer_ready();
	int fd = (int)__syscall3(SYS_accept, l, 0, 0);
	CHECK(fd >= 0, "the bulk sender's connection");
	unsigned long total = 0, wrong = 0;
	long n;
	while ((n = read(fd, buf, CHUNK)) > 0) {
		for (long i = 0; i < n; i++)
			wrong += buf[i] != pattern_byte(total + (unsigned long)i);
		unsigned long before = total;
		total += (unsigned long)n;
		if (before < SIZE / 2 && total >= SIZE / 2)
			pause_ms(3000);
	}
	CHECK_EQ(total, SIZE, "1 MiB read, a pause of 3 s after the first 512 KiB");
	CHECK_EQ(wrong, 0, "every byte the sender's");
	close(fd);
	close(l);
}

static int info(int fd, unsigned char record[136])
{
	unsigned int len = 136;
	return (int)sys_getsockopt(fd, IPPROTO_TCP, TCP_INFO, record, &len);
}

static unsigned int word(const unsigned char *record, int offset)
{
	unsigned int v;
	memcpy(&v, record + offset, 4);
	return v;
}

static void one_loss(void)
{
	write_file("/proc/sys/net/ipv4/tcp_ecn", "1\n");
	int fd = tcp_socket();
	struct sockaddr_in peer = sin_of(0x0a000002, 5001);
	CHECK_EQ(__syscall3(SYS_connect, fd, (long)&peer, sizeof(peer)), 0, "connected to the bulk receiver");
	int report[2];
	CHECK_EQ(pipe(report), 0, "a pipe for the watcher");
	pid_t watcher = fork();
	if (!watcher) {
		/* Every change of the congestion state until the connection
		 * leaves ESTABLISHED (the writer's shutdown). */
		unsigned char record[136], seen[64];
		int count = 0;
		for (;;) {
			if (info(fd, record))
				break;
			if ((!count || seen[count - 1] != record[1]) && count < (int)sizeof(seen))
				seen[count++] = record[1];
			if (record[0] != STATE_ESTABLISHED)
				break;
			__syscall0(NR_sched_yield);
		}
		write(report[1], seen, (size_t)count);
		_exit(0);
	}
	close(report[1]);
	for (unsigned int i = 0; i < CHUNK; i++)
		buf[i] = (unsigned char)pattern_byte(i);
	unsigned long total = 0;
	while (total < SIZE) {
		long n = write(fd, buf, CHUNK);
		if (n <= 0)
			break;
		total += (unsigned long)n;
	}
	CHECK_EQ(total, SIZE, "1 MiB written");
	/* Everything acknowledged before the state is read. */
	unsigned char record[136];
	for (int i = 0; i < 2000 && !info(fd, record) && word(record, 24); i++)
		pause_ms(4);
	CHECK_EQ(word(record, 24), 0, "all of it acknowledged");
	CHECK_EQ(record[1], 0, "the congestion state Open again");
	CHECK_EQ(word(record, 100), 1, "one segment resent in all");
	CHECK_EQ(record[5] & 0x08, 0x08, "ECN in use");
	__syscall2(SYS_shutdown, fd, SHUT_WR);
	unsigned char seen[64];
	long n = read(report[0], seen, sizeof(seen));

	waitpid(watcher, 0, 0);
	int recovery = -1, open_after = 0, loss = 0;
	for (long i = 0; i < n; i++) {
		if (seen[i] == 3 && recovery < 0)
			recovery = (int)i;
		if (seen[i] == 0 && recovery >= 0)
			open_after = 1;
		loss |= seen[i] == 4;
	}
	CHECK(recovery >= 0, "the watcher saw Recovery (3)");
	CHECK(open_after, "then Open (0)");
	CHECK(!loss, "never Loss (4): no time-out");
	CHECK_EQ(read_to_end(fd), 0, "the receiver's FIN");
	close(fd);
	close(report[0]);
}

/* A peer that stops acknowledging: after the retransmission time-out the
 * connection is in Loss with a window of one segment, the threshold
 * CUBIC's 717/1024 of the initial 10, and the resends counted. */
static void time_out(void)
{
	write_file("/proc/sys/net/ipv4/tcp_ecn", "2\n");
	int fd = tcp_socket();
	struct sockaddr_in me = sin_of(0, 3005), peer = sin_of(0x0a000002, 5002);
	__syscall3(SYS_bind, fd, (long)&me, sizeof(me));
	CHECK_EQ(__syscall3(SYS_connect, fd, (long)&peer, sizeof(peer)), 0, "connected to a peer that goes quiet");
	memset(buf, 't', 1000);
	CHECK_EQ(write(fd, buf, 1000), 1000, "1000 bytes written");
	pause_ms(700);
	unsigned char record[136];
	CHECK_EQ(info(fd, record), 0, "TCP_INFO after the time-out");
	CHECK_EQ(record[1], 4, "congestion state Loss (4)");
	CHECK(record[2] >= 1 && record[4] >= 1, "the retransmit count and the backoff moved");
	CHECK_EQ(word(record, 80), 1, "a window of one segment");
	CHECK_EQ(word(record, 76), 7, "ssthresh 7 (10 x 717 / 1024)");
	CHECK_EQ(word(record, 24), 1, "one segment unacknowledged");
	CHECK_EQ(word(record, 32), 1, "and lost");
	CHECK(word(record, 100) >= 1, "resends counted in all");
	close(fd);
}

int main(void)
{
	tcp_test_setup();
	nagle();
	urgent_pointer();
	stopping_reader();
	one_loss();
	time_out();
	return quarn_test_finish();
}
