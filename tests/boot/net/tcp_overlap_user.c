/*
 * The board's side of the receive path's overlap test: the scripted peer
 * (its table written from tcp_overlap_cases.h) sends each case's segments,
 * which overlap what the board holds at the front, at the back, on both
 * sides, cover several queued ones or repeat ranges cut anew, in order
 * and out of order, with and without SACK and timestamps; each case once
 * to each kind of reader: asleep in read() (its segments at one instant,
 * or 5 ms apart), one that polls, one that reads when everything is
 * queued, a peek of everything, a peek waiting for the whole stream
 * (MSG_WAITALL), and splice into a pipe. Every reader must get the
 * stream, every byte once and in order, nothing left queued after the
 * FIN; and a reader that waits never keeps the board from its other
 * processes: a child's timer runs out while it waits. At the end TCP's
 * memory is back to nothing (on a kernel with /proc/tcp_counters).
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tcp_overlap_cases.h"
#include "tcp_user_kit.h"

#define SO_RCVBUF_MIPS 0x1002
#define SO_RCVTIMEO_MIPS 0x1006
#define SO_OOBINLINE_MIPS 0x0100
#define SO_DEBUG_MIPS 0x0001
#define NR_syslog 4103
#define MSG_WAITALL_MIPS 0x100
#define FIONREAD_MIPS 0x467f
#define NR_poll 4188
#define NR_splice 4304
#define POLLIN 1
#define EAGAIN_MIPS 11

struct pollfd_o32 {
	int fd;
	short events, revents;
};

/* rcvbuf: a small receive buffer, and SO_DEBUG, whose lines show the
 * queues pruned and collapsed. */
static int listener(unsigned short port, int rcvbuf)
{
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, port);
	if (rcvbuf) {
		int on = 1;
		__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVBUF_MIPS, (long)&rcvbuf, sizeof(rcvbuf), 0);
		__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_DEBUG_MIPS, (long)&on, sizeof(on), 0);
	}
	CHECK_EQ(__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin)), 0, "listener bound");
	CHECK_EQ(__syscall2(SYS_listen, fd, 4), 0, "listening");
	return fd;
}

/* A child that sleeps ms, then writes the time it woke into a pipe. */
struct ticker {
	int fd, pid;
};

static struct ticker ticker_start(long ms)
{
	int p[2];
	struct ticker t = {-1, -1};
	if (pipe(p))
		return t;
	t.pid = fork();
	if (t.pid == 0) {
		close(p[0]);
		pause_ms(ms);
		long woke = now_ms();
		write(p[1], &woke, sizeof(woke));
		_exit(0);
	}
	close(p[1]);
	t.fd = p[0];
	return t;
}

static long ticker_woke(struct ticker t)
{
	long woke = -1;
	if (t.fd < 0)
		return -1;
	if (read(t.fd, &woke, sizeof(woke)) != sizeof(woke))
		woke = -1;
	close(t.fd);
	waitpid(t.pid, 0, 0);
	return woke;
}

/* read() until the FIN (or an error): what came. */
static long read_to_end(int fd, char *buf, long size)
{
	long total = 0, n;
	while (total < size && (n = __syscall3(SYS_read, fd, (long)(buf + total), size - total)) > 0)
		total += n;
	return total;
}

static long poll_to_end(int fd, char *buf, long size)
{
	long total = 0;
	while (total < size) {
		struct pollfd_o32 p = {fd, POLLIN, 0};
		if (__syscall3(NR_poll, (long)&p, 1, 10000) <= 0)
			break;
		long n = __syscall4(SYS_recv, fd, (long)(buf + total), size - total, MSG_DONTWAIT);
		if (n == 0 || (n < 0 && n != -EAGAIN_MIPS))
			break;
		if (n > 0)
			total += n;
	}
	return total;
}

static long splice_to_end(int fd, char *buf, long size)
{
	int p[2];
	long total = 0, n;
	if (pipe(p))
		return -1;
	while (total < size && (n = __syscall6(NR_splice, fd, 0, p[1], 0, size - total, 0)) > 0) {
		long got = 0, m;
		while (got < n && (m = __syscall3(SYS_read, p[0], (long)(buf + total + got), n - got)) > 0)
			got += m;
		total += got;
	}
	close(p[0]);
	close(p[1]);
	return total;
}

static char expect_bytes[512], got[1024], peeked[1024];

/* The bytes of what failed, for the log. */
static void show(const char *what, const char *bytes, long n)
{
	printf("  %s (%ld):", what, n);
	for (long i = 0; i < n; i++) {
		char c = bytes[i];
		if (c >= ' ' && c < 0x7f)
			printf("%c", c);
		else
			printf("\\x%02x", (unsigned char)c);
	}
	printf("\n");
}

static void check_bytes(const char *label, const char *what, const char *bytes, long n, long want)
{
	char name[160];
	snprintf(name, sizeof(name), "%s: %s: the stream, every byte once", label, what);
	int same = n == want && !memcmp(bytes, expect_bytes, (size_t)want);
	CHECK(same, name);
	if (!same) {
		show("got", bytes, n);
		show("want", expect_bytes, want);
	}
}

static void run_case(const struct overlap_case *c, int reader, int l, int ls, int turns, unsigned n)
{
	char label[160];
	snprintf(label, sizeof(label), "%u %s, %s", n, c->name, overlap_reader_names[reader]);
	long want = 0;
	if (c->expect) {
		want = (long)strlen(c->expect);
		memcpy(expect_bytes, c->expect, (size_t)want);
	} else {
		for (; want < c->length; want++)
			expect_bytes[want] = overlap_stream_byte((unsigned)want);
	}

	peer_turn_give(turns);
	int fd = (int)__syscall3(SYS_accept, (c->flags & OV_SMALL) ? ls : l, 0, 0);
	if (fd < 0) {
		CHECK(0, label);
		return;
	}
	/* A reader that never gets its bytes ends after 10 s, not never. */
	struct {
		long sec, usec;
	} limit = {10, 0};
	__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO_MIPS, (long)&limit, sizeof(limit), 0);
	if (c->flags & OV_INLINE) {
		int on = 1;
		__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_OOBINLINE_MIPS, (long)&on, sizeof(on), 0);
	}
	/* The board's other processes run while the reader waits: a timer
	 * that runs out during the wait for the FIN (after 3 s of ACKs), or
	 * during the waiting peek (two gaps of 60 ms at least). */
	struct ticker tick = {-1, -1};
	if (c->flags & OV_ACKS)
		tick = ticker_start(500);
	else if (reader == OV_PEEKALL)
		tick = ticker_start(30);

	long total = 0, peek_len = -1, waited = 0;
	memset(got, 0, sizeof(got));
	switch (reader) {
	case OV_SLEEP:
	case OV_SPACED:
		total = read_to_end(fd, got, sizeof(got));
		break;
	case OV_POLL:
		total = poll_to_end(fd, got, sizeof(got));
		break;
	case OV_LATE:
	case OV_PEEK:
		CHECK(peer_turn_wait(turns, 30000), "the peer's segments and FIN");
		if (reader == OV_PEEK)
			peek_len = __syscall4(SYS_recv, fd, (long)peeked, sizeof(peeked), MSG_PEEK);
		total = read_to_end(fd, got, sizeof(got));
		break;
	case OV_PEEKALL:
		peek_len = __syscall4(SYS_recv, fd, (long)peeked, want, MSG_PEEK | MSG_WAITALL_MIPS);
		waited = now_ms();
		total = read_to_end(fd, got, sizeof(got));
		break;
	case OV_SPLICE:
		total = splice_to_end(fd, got, sizeof(got));
		break;
	}
	if (!(c->flags & OV_ACKS) && reader != OV_PEEKALL)
		waited = now_ms();
	if (reader != OV_LATE && reader != OV_PEEK)
		CHECK(peer_turn_wait(turns, 30000), "the peer's FIN acknowledged");
	if (c->flags & OV_ACKS)
		waited = now_ms();

	check_bytes(label, overlap_reader_names[reader], got, total, want);
	if (peek_len >= 0)
		check_bytes(label, "the peek", peeked, peek_len, want);
	int queued = -1;
	__syscall3(SYS_ioctl, fd, FIONREAD_MIPS, (long)&queued);
	char name[200];
	snprintf(name, sizeof(name), "%s: nothing left queued", label);
	CHECK_EQ(queued, 0, name);
	if (tick.fd >= 0) {
		long woke = ticker_woke(tick);
		/* Its timer ran out well before the wait ended. */
		long margin = (c->flags & OV_ACKS) ? 1000 : 10;
		snprintf(name, sizeof(name), "%s: the other processes ran while it waited", label);
		CHECK(woke > 0 && woke + margin < waited, name);
		if (!(woke > 0 && woke + margin < waited))
			printf("  the child woke at %ld ms, the wait ended at %ld ms\n", woke, waited);
	}
	close(fd);
}

/* TCP's accounting after the run: no memory, the listeners the only
 * sockets (a kernel without /proc/tcp_counters skips this). */
static void check_counters(void)
{
	char text[256];
	if (read_file("/proc/tcp_counters", text, sizeof(text)) <= 0)
		return;
	const char *p = strstr(text, "memory ");
	const char *s = strstr(text, "sockets ");
	printf("tcp counters: %s", text);
	CHECK_EQ(p ? atoi(p + 7) : -1, 0, "TCP's memory back to nothing");
	CHECK_EQ(s ? atoi(s + 8) : -1, 2, "the listeners the only TCP sockets");
}

int main(void)
{
	tcp_test_setup();
	int l = listener(OVERLAP_PORT, 0);
	int ls = listener(OVERLAP_SMALL_PORT, OVERLAP_SMALL_RCVBUF);
	int turns = peer_turns_open();
	unsigned n = 0;
	for (unsigned i = 0; i < OVERLAP_CASES; i++)
		for (int reader = 0; reader < OV_READERS; reader++)
			if (overlap_cases[i].readers & (1u << reader))
				run_case(&overlap_cases[i], reader, l, ls, turns, ++n);
	peer_turn_give(turns);
	CHECK(peer_turn_wait(turns, 30000), "the peer's last turn");
	check_counters();
	/* The small buffer's connections (SO_DEBUG): segments taken in part,
	 * and the queues pruned, their runs collapsed. */
	static char log[65536];
	long n_log = __syscall3(NR_syslog, 3, (long)log, sizeof(log) - 1);
	log[n_log > 0 ? n_log : 0] = 0;
	CHECK(strstr(log, "partial packet: rcv_next ") != 0, "the small buffer took segments in part");
	CHECK(strstr(log, "prune_queue: c=") != 0, "the small buffer's queues were pruned");
	close(l);
	close(ls);
	return quarn_test_finish();
}
