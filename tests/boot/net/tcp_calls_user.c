/*
 * TCP's calls from user mode on the shipped kernel, over lo: a
 * MSG_WAITALL read waits for its count and ends early with what it has
 * at the peer's FIN, its reset or a signal, a FIN reads once and then 0, the
 * urgent byte is read apart (a normal read stops before it, MSG_OOB
 * returns it once, then EINVAL), MSG_PEEK leaves the data, MSG_MORE holds
 * the tail back, and closing with unread data resets the peer. Then the
 * error each call gives where there is no stream to read or write, and
 * TCP_CORK holding a partial segment until it is cleared, and a read
 * waiting for SO_RCVLOWAT's bytes, and sendfile's pages in the stream.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tcp_calls_kit.h"

/* A connected pair over lo: *server accepted, *client connected. */
static int listener = -1;
static void pair(int *server, int *client)
{
	if (listener < 0) {
		listener = tcp_socket();
		int one = 1;
		sys_setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		struct sockaddr_in sin = sin_of(0x7f000001, PORT);
		__syscall3(SYS_bind, listener, (long)&sin, sizeof(sin));
		__syscall2(SYS_listen, listener, 8);
	}
	*client = tcp_socket();
	struct sockaddr_in sin = sin_of(0x7f000001, PORT);
	long r = __syscall3(SYS_connect, *client, (long)&sin, sizeof(sin));
	*server = (int)__syscall3(SYS_accept, listener, 0, 0);
	CHECK(r == 0 && *server >= 0, "a connection over lo");
}

static void wait_all(void)
{
	int server, client;
	pair(&server, &client);
	pid_t pid = fork();
	if (!pid) {
		char part[100];
		memset(part, 'w', sizeof(part));
		sys_send(client, part, sizeof(part), 0);
		pause_ms(100);
		sys_send(client, part, sizeof(part), 0);
		_exit(0);
	}
	char buf[300];
	CHECK_EQ(sys_recv(server, buf, 200, MSG_WAITALL_M), 200, "MSG_WAITALL waits for the whole count");
	waitpid(pid, 0, 0);
	sys_send(client, buf, 50, 0);
	__syscall2(SYS_shutdown, client, SHUT_WR);
	CHECK_EQ(sys_recv(server, buf, 200, MSG_WAITALL_M), 50, "MSG_WAITALL ends at the peer's FIN");
	CHECK_EQ(sys_recv(server, buf, sizeof(buf), 0), 0, "then 0");
	CHECK_EQ(sys_recv(server, buf, sizeof(buf), 0), 0, "and 0 again");
	close(server);
	close(client);
}

#define NR_alarm 4027
#define NR_rt_sigaction 4194
#define SIGALRM_M 14
#define SOL_SOCKET_M 0xffff
#define SO_LINGER_M 0x0080
#define EINTR_M 4

struct action {
	unsigned int flags;
	void *handler;
	unsigned int mask[4];
};
static volatile int alarms;
static void on_alarm(int sig) { alarms += sig == SIGALRM_M; }

/* MSG_WAITALL also ends at an error (the peer's reset) and at a signal
 * (no SA_RESTART): with the bytes it has, or the error when it has none. */
static void wait_all_ends_early(void)
{
	int server, client;
	char buf[300];
	memset(buf, 'e', sizeof(buf));
	pair(&server, &client);
	pid_t pid = fork();
	if (!pid) {
		sys_send(client, buf, 50, 0);
		pause_ms(100);
		struct {
			int onoff, linger;
		} abort_close = {1, 0};
		sys_setsockopt(client, SOL_SOCKET_M, SO_LINGER_M, &abort_close, sizeof(abort_close));
		close(client);
		_exit(0);
	}
	close(client);
	CHECK_EQ(sys_recv(server, buf, 200, MSG_WAITALL_M), 50, "MSG_WAITALL ends at the peer's reset with what it has");
	CHECK_EQ(sys_recv(server, buf, 200, MSG_WAITALL_M), -ECONNRESET_M, "then the reset");
	waitpid(pid, 0, 0);
	close(server);

	pair(&server, &client);
	struct action a = {0, (void *)on_alarm, {0, 0, 0, 0}};
	__syscall4(NR_rt_sigaction, SIGALRM_M, (long)&a, 0, 16);
	sys_send(client, buf, 50, 0);
	__syscall1(NR_alarm, 1);
	CHECK_EQ(sys_recv(server, buf, 200, MSG_WAITALL_M), 50, "MSG_WAITALL ends at a signal with what it has");
	__syscall1(NR_alarm, 1);
	CHECK_EQ(sys_recv(server, buf, 200, MSG_WAITALL_M), -EINTR_M, "and with nothing read, EINTR");
	CHECK_EQ(alarms, 2, "both alarms came");
	close(server);
	close(client);
}

static void urgent(void)
{
	int server, client;
	pair(&server, &client);
	set_int(client, TCP_NODELAY, 1);
	sys_send(client, "abc", 3, 0);
	sys_send(client, "X", 1, MSG_OOB_M);
	sys_send(client, "def", 3, 0);
	pause_ms(50);
	char buf[16] = {0};
	CHECK_EQ(sys_recv(server, buf, sizeof(buf), 0), 3, "a normal read stops before the urgent byte");
	CHECK(!memcmp(buf, "abc", 3), "the bytes before it");
	int mark = -1;
	__syscall3(NR_ioctl, server, SIOCATMARK_M, (long)&mark);
	CHECK_EQ(mark, 1, "SIOCATMARK at the urgent byte");
	char c = 0;
	CHECK(sys_recv(server, &c, 1, MSG_OOB_M) == 1 && c == 'X', "MSG_OOB returns the urgent byte");
	CHECK_EQ(sys_recv(server, &c, 1, MSG_OOB_M), -EINVAL, "once, then EINVAL");
	memset(buf, 0, sizeof(buf));
	CHECK(sys_recv(server, buf, sizeof(buf), 0) == 3 && !memcmp(buf, "def", 3), "the next read skips it");
	close(server);
	close(client);
}

static void peek_and_more(void)
{
	int server, client;
	pair(&server, &client);
	set_int(client, TCP_NODELAY, 1);
	char buf[64] = {0};
	sys_send(client, "peekaboo", 8, 0);
	pause_ms(50);
	CHECK(sys_recv(server, buf, 4, MSG_PEEK_M) == 4 && !memcmp(buf, "peek", 4), "MSG_PEEK sees the data");
	CHECK(sys_recv(server, buf, sizeof(buf), 0) == 8 && !memcmp(buf, "peekaboo", 8), "and leaves it to the read");

	CHECK_EQ(sys_send(client, "held", 4, MSG_MORE_M), 4, "MSG_MORE queues");
	pause_ms(50);
	CHECK_EQ(sys_recv(server, buf, sizeof(buf), MSG_DONTWAIT_M), -EAGAIN_M, "MSG_MORE holds the tail");
	sys_send(client, "back", 4, 0);
	pause_ms(50);
	CHECK(sys_recv(server, buf, sizeof(buf), MSG_DONTWAIT_M) == 8 && !memcmp(buf, "heldback", 8),
	      "the next write sends both");
	close(server);
	close(client);
}

#define MSG_TRUNC_M 0x20
#define MSG_NOSIGNAL_M 0x4000
#define MSG_ERRQUEUE_M 0x2000
#define MSG_FASTOPEN_M 0x20000000
#define EPIPE_M 32
#define EOPNOTSUPP_M 122
#define ENOTCONN_M 134
#define EISCONN_M 133
#define EINPROGRESS_M 150
#define SIGPIPE_M 13
#define TCP_REPAIR_M 19
#define TCP_CORK_M 3
#define SO_RCVLOWAT_M 0x1004
#define NR_sendfile64 4237
#define TCP_REPAIR_QUEUE_M 20
#define NR_recvmsg 4177
#define NR_splice 4304
#define NR_fcntl 4055
#define NR_mmap 4090
#define NR_munmap 4091

static volatile int pipes;
static void on_pipe(int sig) { pipes += sig == SIGPIPE_M; }

/* What each call gives back where it cannot read or write a stream:
 * a listener and a socket that never connected, no data without
 * waiting, urgent reads with no urgent byte, peeked, of length 0 and
 * inline, a shut-down send side (EPIPE and SIGPIPE unless
 * MSG_NOSIGNAL), Fast Open switched off, a full send buffer, splice
 * without data, and repair mode's queues. */
static void call_errors(void)
{
	int server, client, fresh = tcp_socket();
	char buf[64];
	pair(&server, &client);
	set_int(client, TCP_NODELAY, 1);

	CHECK_EQ(sys_recv(listener, buf, sizeof(buf), 0), -ENOTCONN_M, "recv on a listener ENOTCONN");
	CHECK_EQ(sys_recv(listener, buf, 1, MSG_OOB_M), -ENOTCONN_M, "MSG_OOB on a listener ENOTCONN");
	CHECK_EQ(sys_recv(fresh, buf, sizeof(buf), 0), -ENOTCONN_M, "recv on a never-connected socket ENOTCONN");
	CHECK_EQ(sys_recv(server, buf, sizeof(buf), MSG_DONTWAIT_M), -EAGAIN_M, "no data and no wait EAGAIN");
	CHECK_EQ(sys_recv(server, buf, 1, MSG_OOB_M), -EINVAL, "MSG_OOB without an urgent byte EINVAL");
	CHECK_EQ(sys_recv(server, buf, sizeof(buf), MSG_ERRQUEUE_M), -EAGAIN_M, "MSG_ERRQUEUE with nothing queued EAGAIN");
	CHECK_EQ(sys_send(fresh, "x", 1, MSG_NOSIGNAL_M), -EPIPE_M, "send on a never-connected socket EPIPE");
	CHECK_EQ(sys_send(listener, "x", 1, MSG_NOSIGNAL_M), -EPIPE_M, "send on a listener EPIPE");

	/* The urgent byte: peeking leaves it, a read of length 0 takes it
	 * (MSG_OOB | MSG_TRUNC), and it never comes inline. */
	sys_send(client, "U", 1, MSG_OOB_M);
	pause_ms(50);
	char c = 0;
	CHECK(sys_recv(server, &c, 1, MSG_OOB_M | MSG_PEEK_M) == 1 && c == 'U', "MSG_OOB | MSG_PEEK gives the byte");
	c = 0;
	CHECK(sys_recv(server, &c, 1, MSG_OOB_M | MSG_PEEK_M) == 1 && c == 'U', "and leaves it");
	struct iovec none = {buf, 0};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.iov = &none;
	mh.iovlen = 1;
	CHECK_EQ(__syscall3(NR_recvmsg, server, (long)&mh, MSG_OOB_M), 0, "MSG_OOB into 0 bytes returns 0");
	CHECK_EQ(mh.flags, MSG_OOB_M | MSG_TRUNC_M, "with MSG_OOB and MSG_TRUNC");
	CHECK_EQ(sys_recv(server, &c, 1, MSG_OOB_M), -EINVAL, "the byte is taken: EINVAL");
	CHECK_EQ(sys_recv(server, buf, sizeof(buf), MSG_DONTWAIT_M), -EAGAIN_M, "and not read inline");
	int one = 1;
	sys_setsockopt(server, SOL_SOCKET_M, SO_OOBINLINE, &one, sizeof(one));
	sys_send(client, "V", 1, MSG_OOB_M);
	pause_ms(50);
	CHECK_EQ(sys_recv(server, &c, 1, MSG_OOB_M), -EINVAL, "SO_OOBINLINE: MSG_OOB EINVAL");
	c = 0;
	CHECK(sys_recv(server, &c, 1, MSG_DONTWAIT_M) == 1 && c == 'V', "SO_OOBINLINE: the byte inline");

	/* MSG_TRUNC discards what it counts. */
	sys_send(client, "0123456789", 10, 0);
	pause_ms(50);
	memset(buf, 0, sizeof(buf));
	CHECK(sys_recv(server, buf, 4, MSG_TRUNC_M) == 4 && !buf[0], "MSG_TRUNC: 4 bytes counted, none copied");
	CHECK(sys_recv(server, buf, sizeof(buf), 0) == 6 && !memcmp(buf, "456789", 6), "and gone from the stream");

	/* Splice: nothing to read on a non-blocking socket is EAGAIN. */
	int p[2];
	pipe(p);
	__syscall3(NR_fcntl, server, 4 /* F_SETFL */, O_NONBLOCK);
	CHECK_EQ(__syscall6(NR_splice, server, 0, p[1], 0, 100, 0), -EAGAIN_M, "splice without data EAGAIN");
	CHECK_EQ(__syscall6(NR_splice, listener, 0, p[1], 0, 100, 0), -ENOTCONN_M, "splice from a listener ENOTCONN");
	sys_send(client, "spliced", 7, 0);
	pause_ms(50);
	memset(buf, 0, sizeof(buf));
	CHECK(__syscall6(NR_splice, server, 0, p[1], 0, 100, 0) == 7 && read(p[0], buf, sizeof(buf)) == 7 &&
		      !memcmp(buf, "spliced", 7),
	      "splice moves the bytes into the pipe");
	close(p[0]);
	close(p[1]);

	/* A fault part-way through a write: the bytes before it are sent and
	 * counted; a write from a bad address is EFAULT. */
	char *two = (char *)__syscall6(NR_mmap, 0, 8192, 3 /* read, write */, 0x802 /* private, anonymous */, -1, 0);
	memset(two, 'f', 8192);
	__syscall2(NR_munmap, (long)(two + 4096), 4096);
	long sent = sys_send(client, two, 8192, 0);
	CHECK(sent > 0 && sent <= 4096, "a fault after some bytes: their count");
	static char got[8192];
	CHECK_EQ(sys_recv(server, got, (size_t)sent, MSG_WAITALL_M), sent, "those bytes arrive");
	CHECK(got[0] == 'f' && got[sent - 1] == 'f', "as written");
	CHECK_EQ(sys_send(client, (void *)8, 100, MSG_NOSIGNAL_M), -EFAULT, "a write from a bad address EFAULT");
	__syscall2(NR_munmap, (long)two, 4096);

	/* A peer that does not read: a non-blocking writer meets EAGAIN. */
	static char bulk[16384];
	long r = 0;
	for (int i = 0; i < 200 && (r = sys_send(client, bulk, sizeof(bulk), MSG_DONTWAIT_M)) > 0; i++)
		;
	CHECK_EQ(r, -EAGAIN_M, "a full send buffer without waiting EAGAIN");

	/* A shut-down send side: EPIPE, with SIGPIPE unless MSG_NOSIGNAL. */
	struct action a = {0, (void *)on_pipe, {0, 0, 0, 0}};
	__syscall4(NR_rt_sigaction, SIGPIPE_M, (long)&a, 0, 16);
	__syscall2(SYS_shutdown, client, SHUT_WR);
	CHECK(sys_send(client, "x", 1, MSG_NOSIGNAL_M) == -EPIPE_M && pipes == 0, "after SHUT_WR EPIPE, no signal");
	CHECK(sys_send(client, "x", 1, 0) == -EPIPE_M && pipes == 1, "without MSG_NOSIGNAL EPIPE and SIGPIPE");

	/* A connection still opening (a neighbour that never answers): no
	 * waiting means EAGAIN both ways. */
	int opening = tcp_socket();
	__syscall3(NR_fcntl, opening, 4 /* F_SETFL */, O_NONBLOCK);
	struct sockaddr_in away = sin_of(0x0a000009, 80);
	CHECK_EQ(__syscall3(SYS_connect, opening, (long)&away, sizeof(away)), -EINPROGRESS_M, "connecting: EINPROGRESS");
	CHECK_EQ(sys_send(opening, "x", 1, MSG_DONTWAIT_M), -EAGAIN_M, "a send while connecting, no wait: EAGAIN");
	CHECK_EQ(sys_recv(opening, buf, sizeof(buf), MSG_DONTWAIT_M), -EAGAIN_M, "a read while connecting, no wait: EAGAIN");
	close(opening);

	/* Fast Open's send needs the client bit of tcp_fastopen. */
	char old[16];
	read_file("/proc/sys/net/ipv4/tcp_fastopen", old, sizeof(old));
	write_file("/proc/sys/net/ipv4/tcp_fastopen", "0");
	struct sockaddr_in sin = sin_of(0x7f000001, PORT);
	CHECK_EQ(__syscall6(SYS_sendto, fresh, (long)"x", 1, MSG_FASTOPEN_M, (long)&sin, sizeof(sin)), -EOPNOTSUPP_M,
		 "MSG_FASTOPEN with tcp_fastopen 0 EOPNOTSUPP");
	write_file("/proc/sys/net/ipv4/tcp_fastopen", old);
	CHECK_EQ(__syscall6(SYS_sendto, server, (long)"x", 1, MSG_FASTOPEN_M, (long)&sin, sizeof(sin)), -EISCONN_M,
		 "MSG_FASTOPEN on a connected socket EISCONN");
	close(fresh);
	close(server);
	close(client);

	/* Repair mode: reads only peek; no queue selected is EINVAL both
	 * ways; a write into the receive queue is read once repair ends; the
	 * send queue peeks whole. */
	pair(&server, &client);
	CHECK_EQ(set_int(client, TCP_REPAIR_M, 1), 0, "repair mode on a connection");
	CHECK_EQ(sys_recv(client, buf, sizeof(buf), MSG_DONTWAIT_M), -EPERM_M, "repair: a read without MSG_PEEK EPERM");
	CHECK_EQ(sys_recv(client, buf, sizeof(buf), MSG_PEEK_M | MSG_DONTWAIT_M), -EINVAL,
		 "repair, no queue: a peek EINVAL");
	CHECK_EQ(sys_send(client, "x", 1, MSG_NOSIGNAL_M), -EINVAL, "repair, no queue: a write EINVAL");
	set_int(client, TCP_REPAIR_QUEUE_M, 1);
	CHECK_EQ(sys_send(client, "restored", 8, 0), 8, "repair: a write into the receive queue");
	memset(buf, 0, sizeof(buf));
	CHECK(sys_recv(client, buf, sizeof(buf), MSG_PEEK_M | MSG_DONTWAIT_M) == 8 && !memcmp(buf, "restored", 8),
	      "repair: the receive queue peeks");
	set_int(client, TCP_REPAIR_QUEUE_M, 2);
	CHECK_EQ(sys_send(client, "unsent", 6, 0), 6, "repair: a write into the send queue");
	memset(buf, 0, sizeof(buf));
	CHECK(sys_recv(client, buf, sizeof(buf), MSG_PEEK_M) == 6 && !memcmp(buf, "unsent", 6),
	      "repair: the send queue peeks");
	CHECK_EQ(set_int(client, TCP_REPAIR_M, 0), 0, "repair mode off");
	memset(buf, 0, sizeof(buf));
	CHECK(sys_recv(client, buf, sizeof(buf), MSG_DONTWAIT_M) == 8 && !memcmp(buf, "restored", 8),
	      "the restored bytes read as received");
	struct {
		int onoff, linger;
	} abort_close = {1, 0};
	sys_setsockopt(client, SOL_SOCKET_M, SO_LINGER_M, &abort_close, sizeof(abort_close));
	close(client);
	close(server);
}

/* TCP_CORK holds a partial segment back until it is cleared. */
static void cork(void)
{
	int server, client;
	pair(&server, &client);
	char buf[64] = {0};
	CHECK_EQ(set_int(client, TCP_CORK_M, 1), 0, "TCP_CORK 1");
	sys_send(client, "corked", 6, 0);
	pause_ms(50);
	CHECK_EQ(sys_recv(server, buf, sizeof(buf), MSG_DONTWAIT_M), -EAGAIN_M, "a corked partial segment waits");
	CHECK_EQ(set_int(client, TCP_CORK_M, 0), 0, "TCP_CORK 0");
	pause_ms(50);
	CHECK(sys_recv(server, buf, sizeof(buf), MSG_DONTWAIT_M) == 6 && !memcmp(buf, "corked", 6),
	      "clearing the cork sends it");
	close(server);
	close(client);
}

/* SO_RCVLOWAT 10: a read waits until 10 bytes came, though 5 came first. */
static void low_water(void)
{
	int server, client;
	pair(&server, &client);
	set_int(client, TCP_NODELAY, 1);
	int ten = 10;
	sys_setsockopt(server, SOL_SOCKET_M, SO_RCVLOWAT_M, &ten, sizeof(ten));
	pid_t pid = fork();
	if (!pid) {
		sys_send(client, "12345", 5, 0);
		pause_ms(100);
		sys_send(client, "67890", 5, 0);
		_exit(0);
	}
	char buf[64] = {0};
	CHECK(sys_recv(server, buf, sizeof(buf), 0) == 10 && !memcmp(buf, "1234567890", 10),
	      "SO_RCVLOWAT 10: the read waits for 10 bytes");
	waitpid(pid, 0, 0);
	close(server);
	close(client);
}

/* sendfile attaches the file's pages to the stream (lo offers
 * scatter-gather and checksums): the bytes arrive as in the file. */
static void send_file(void)
{
	int server, client;
	pair(&server, &client);
	static char data[10000], got[10000];
	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7 + (i >> 8));
	int fd = open("/sendfile.dat", O_RDWR | O_CREAT | O_TRUNC, 0600);
	write(fd, data, sizeof(data));
	long long off = 0;
	CHECK_EQ(__syscall4(NR_sendfile64, client, fd, (long)&off, sizeof(data)), (long)sizeof(data),
		 "sendfile of 10000 bytes");
	CHECK(sys_recv(server, got, sizeof(got), MSG_WAITALL_M) == (long)sizeof(got) && !memcmp(got, data, sizeof(data)),
	      "the file's bytes arrive as they are");
	close(fd);
	close(server);
	close(client);
}

static void close_unread(void)
{
	int server, client;
	pair(&server, &client);
	sys_send(client, "unread", 6, 0);
	pause_ms(50);
	close(server);
	pause_ms(50);
	char buf[8];
	CHECK_EQ(sys_recv(client, buf, sizeof(buf), 0), -ECONNRESET_M, "closing with unread data resets the peer");
	close(client);
}

int main(void)
{
	tcp_test_setup();
	wait_all();
	wait_all_ends_early();
	urgent();
	peek_and_more();
	cork();
	low_water();
	send_file();
	close_unread();
	call_errors();
	close(listener);
	return quarn_test_finish();
}
