/*
 * Unix-domain sockets from user mode on the shipped kernel: names (path,
 * abstract, automatic), /proc/net/unix, connections, datagram and stream
 * transfer (stream writes joining the peer's last buffer), credentials,
 * passed descriptors and their depth, and the collector of sockets that
 * only messages in flight keep alive.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define NR_fcntl 4055
#define SIGPIPE 13
/* The errno values defined here follow the MIPS numbering of Linux, where 98 is EPROTOTYPE and
   EADDRINUSE is 125. The checks compare raw system call results against them, so numbers from
   another architecture would make correct results fail. */
#define EPROTOTYPE 98
#define EADDRINUSE 125
#define ECONNRESET 131
#define EISCONN 133
#define ETOOMANYREFS 144
#define ECONNREFUSED 146
typedef unsigned int socklen_t;

/* Source and destination of the large transfers in transfer(), which asks for up to 300000 bytes
   at a time; a receive there overwrites what the next send would take from it. */
static char big[300000];

/* These wrappers return the raw result, a descriptor or count on success and a negative errno on
   failure, so a check can compare with -EINVAL and the like directly. */
static long sys_socket(int type) { return __syscall3(SYS_socket, AF_UNIX, type, 0); }

static long sys_pair(int type, int fds[2]) { return __syscall4(SYS_socketpair, AF_UNIX, type, 0, (long)fds); }

/* The length is the caller's choice because it is part of the name: 2 carries the family alone,
   and 110 fills the path without a terminator. */
static long sys_bind(long fd, const struct sockaddr_un *a, long len)
{
	return __syscall3(SYS_bind, fd, (long)a, len);
}

static long sys_connect(long fd, const struct sockaddr_un *a, long len)
{
	return __syscall3(SYS_connect, fd, (long)a, len);
}

static long send_bytes(long fd, const void *buf, unsigned long len, unsigned int flags)
{
	return __syscall4(SYS_send, fd, (long)buf, (long)len, flags);
}

static long recv_bytes(long fd, void *buf, unsigned long len, unsigned int flags)
{
	return __syscall4(SYS_recv, fd, (long)buf, (long)len, flags);
}

/* An abstract name: a 0 byte, then text; its address length. */
static long abstract(struct sockaddr_un *a, const char *text)
{
	/* Clearing the structure also puts the 0 byte in sun_path[0] that marks the name as abstract;
	   the text starts one byte later. */
	memset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	memcpy(a->sun_path + 1, text, strlen(text));
	/* Two bytes of family, the leading 0 and the text, with no terminator: "abc" gives 6. An
	   abstract name is compared over its full length, so a counted terminator would make it a
	   different name. */
	return 2 + 1 + (long)strlen(text);
}

static long path_name(struct sockaddr_un *a, const char *text)
{
	memset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	strcpy(a->sun_path, text);
	/* Unlike abstract(), this counts the terminator: "/dgram.sock" has 11 characters and gives 2 +
	   11 + 1 = 14. */
	return 2 + (long)strlen(text) + 1;
}

/* Sends one byte with count copies of descriptor fd. */
static long send_fds(long sock, int fd, int count)
{
	/* Room for a 12-byte header and 253 descriptors, 1024 bytes in all. The copy loop does not
	   check count, so callers must stay at or below 253. */
	static unsigned char area[12 + 4 * 253];
	unsigned int len = 12 + 4 * (unsigned int)count;
	/* The control header is built by hand as three 32-bit words: length, level, type. The length
	   covers the header too, so one descriptor gives 16. */
	unsigned int h[3] = {len, SOL_SOCKET, SCM_RIGHTS};
	memcpy(area, h, sizeof(h));
	/* Repeating one descriptor is enough to raise the number in flight, since each copy counts
	   separately; collector() reaches 16000 this way with a single socket. */
	for (int i = 0; i < count; i++)
		memcpy(area + 12 + 4 * i, &fd, 4);
	char byte = 'f';
	/* The one data byte makes success return 1, which is what callers compare with. */
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {0, 0, &iov, 1, area, len, 0};
	return __syscall3(SYS_sendmsg, sock, (long)&msg, 0);
}

/* Receives one byte and the first passed descriptor (-1 without). */
static long recv_fd(long sock, int *fd, unsigned int flags)
{
	unsigned char area[12 + 4 * 4];
	char byte;
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {0, 0, &iov, 1, area, sizeof(area), 0};
	long n = __syscall3(SYS_recvmsg, sock, (long)&msg, flags);
	*fd = -1;
	/* The kernel has by now replaced controllen with the length it wrote. A header with one
	   descriptor takes 12 + 4 = 16 bytes; with less there is nothing to copy and *fd stays -1. */
	if (n > 0 && msg.controllen >= 16)
		memcpy(fd, area + 12, 4);
	return n;
}

/* Shared by proc_net_unix() and mem_free_kb(): the next call of either overwrites the text, so a
   returned pointer must be used before then. */
static char proc_text[32768];

static const char *proc_net_unix(void)
{
	long fd = __syscall3(SYS_open, (long)"/proc/net/unix", 0, 0);
	long total = 0, n;
	/* A /proc file may arrive in several pieces, so reading goes on until 0. One byte is held back
	   for the terminator; once the rest is full the requested size is 0, which ends the loop as
	   well. */
	while (fd >= 0 && (n = read((int)fd, proc_text + total, sizeof(proc_text) - 1 - (unsigned long)total)) > 0)
		total += n;
	if (fd >= 0)
		close((int)fd);
	proc_text[total] = 0;
	return proc_text;
}

/* A plain substring search over a fresh reading. A caller that needs the exact name includes the
   space before it and the newline after it, as with " @abc\n". */
static int listed(const char *name) { return strstr(proc_net_unix(), name) != NULL; }

static long read_int_file(const char *path)
{
	char buf[32] = {0};
	long fd = __syscall3(SYS_open, (long)path, 0, 0);
	if (fd < 0)
		return fd;
	/* Reading one byte less than the zeroed buffer holds leaves a terminator for atoi. */
	read((int)fd, buf, sizeof(buf) - 1);
	close((int)fd);
	return atoi(buf);
}

static void names(void)
{
	struct sockaddr_un a, got;
	long s = sys_socket(SOCK_DGRAM);
	socklen_t len = 2;
	a.sun_family = AF_UNIX;
	CHECK_EQ(sys_bind(s, &a, 2), 0, "length 2 binds automatically");
	/* len goes in as the room available and comes back as the length of the name, so it is set
	   again before each getsockname. */
	len = sizeof(got);
	CHECK_EQ(__syscall3(SYS_getsockname, s, (long)&got, (long)&len), 0, "getsockname");
	/* Two bytes of family, the 0 byte and five hex digits make 8. */
	CHECK_EQ(len, 8, "an automatic name: length 8");
	int hex = got.sun_path[0] == 0;
	for (int i = 1; i < 6; i++)
		hex = hex && ((got.sun_path[i] >= '0' && got.sun_path[i] <= '9') ||
			      (got.sun_path[i] >= 'a' && got.sun_path[i] <= 'f'));
	CHECK(hex, "a 0 byte and 5 lowercase hex digits");
	/* A second request for an automatic name succeeds without effect, while an explicit name on a
	   bound socket is refused further down with EINVAL. */
	CHECK_EQ(sys_bind(s, &a, 2), 0, "binding again automatically: nothing to do");
	close((int)s);

	/* A path filling all 108 bytes, without terminator. */
	s = sys_socket(SOCK_DGRAM);
	memset(&a, 0, sizeof(a));
	a.sun_family = AF_UNIX;
	a.sun_path[0] = '/';
	memset(a.sun_path + 1, 'p', 107);
	/* 110 is 2 bytes of family plus all 108 of sun_path, so the kernel has to take the end of the
	   path from the length, not from a 0 byte. */
	CHECK_EQ(sys_bind(s, &a, 110), 0, "a 108-byte path binds");
	len = sizeof(got) + 4;
	CHECK_EQ(__syscall3(SYS_getsockname, s, (long)&got, (long)&len), 0, "its name");
	/* The reported length counts a terminator that the caller did not pass: 2 + 108 + 1. */
	CHECK_EQ(len, 111, "length 111");
	/* unlink needs a terminated string, which sun_path cannot hold here, hence the copy with one
	   byte more. */
	char path[109];
	memcpy(path, a.sun_path, 108);
	path[108] = 0;
	long t = sys_socket(SOCK_DGRAM);
	CHECK_EQ(sys_connect(t, &a, 110), 0, "connect to it by the same 108 bytes");
	CHECK_EQ(send_bytes(t, "hi", 2, 0), 2, "and send");
	char buf[8];
	CHECK_EQ(recv_bytes(s, buf, sizeof(buf), 0), 2, "received");
	close((int)t);
	close((int)s);
	/* Closing the socket does not remove its file, so the path stays taken until the unlink below. */
	CHECK_EQ(sys_bind(sys_socket(SOCK_DGRAM), &a, 110), -EADDRINUSE, "the inode stays: EADDRINUSE");
	CHECK_EQ(unlink(path), 0, "the socket inode unlinks");

	/* One abstract name per type. */
	long alen = abstract(&a, "abc");
	long d1 = sys_socket(SOCK_DGRAM), d2 = sys_socket(SOCK_DGRAM), st = sys_socket(SOCK_STREAM);
	CHECK_EQ(sys_bind(d1, &a, alen), 0, "an abstract name");
	/* Abstract names are kept apart by socket type: d1 holds "abc" for datagrams, which blocks d2
	   but not the stream socket st. d2 stays unbound, so its later EINVAL comes from the length
	   111, one above the largest address of 110. */
	CHECK_EQ(sys_bind(d2, &a, alen), -EADDRINUSE, "the same name and type: EADDRINUSE");
	CHECK_EQ(sys_bind(st, &a, alen), 0, "the same name for another type");
	CHECK_EQ(sys_bind(d1, &a, alen), -EINVAL, "binding a bound socket: EINVAL");
	const char *text = proc_net_unix();
	CHECK(strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56) == 0, "the header");
	CHECK(strstr(text, " @abc\n") != NULL, "an abstract name with @");
	CHECK_EQ(sys_bind(d2, &a, 111), -EINVAL, "length 111: EINVAL");
	CHECK_EQ(read_int_file("/proc/sys/net/unix/max_dgram_qlen"), 10, "max_dgram_qlen 10");
	/* Both d1 and st are listed as @abc, so the name leaves the listing only when both are closed. */
	close((int)d1);
	close((int)d2);
	close((int)st);
	CHECK(!listed(" @abc\n"), "released sockets leave the listing");
}

static void connections(void)
{
	struct sockaddr_un a;
	long alen = abstract(&a, "listener");
	long l = sys_socket(SOCK_STREAM);
	CHECK_EQ(sys_bind(l, &a, alen), 0, "a listener's name");
	CHECK_EQ(__syscall2(SYS_listen, l, 0), 0, "listen with backlog 0");
	/* Non-blocking sockets turn a full listener into EAGAIN; a blocking connect would wait for an
	   accept that this same process has yet to make. */
	long c1 = sys_socket(SOCK_STREAM | SOCK_NONBLOCK), c2 = sys_socket(SOCK_STREAM | SOCK_NONBLOCK);
	CHECK_EQ(sys_connect(c1, &a, alen), 0, "the first connect is queued");
	/* The queue counts as full when its length exceeds the backlog. With backlog 0 the first
	   connect finds 0 waiting and enters; the second finds 1 and is refused. */
	CHECK_EQ(sys_connect(c2, &a, alen), -EAGAIN, "a full listener: EAGAIN");
	/* Accepting takes c1's connection off the queue, which makes the room for c2's second attempt
	   below. */
	long acc = __syscall3(SYS_accept, l, 0, 0);
	CHECK(acc >= 0, "accept");
	CHECK_EQ(sys_connect(c1, &a, alen), -EISCONN, "connected already: EISCONN");
	/* The matched text is the Flags, Type and St columns, in the order of the header line, so l
	   has to be open and listening when the file is read. */
	CHECK(strstr(proc_net_unix(), " 00010000 0002 01 ") != NULL, "a listening stream socket in the listing");
	CHECK_EQ(sys_connect(c2, &a, alen), 0, "room again after accept");
	CHECK_EQ(send_bytes(c1, "ping", 4, 0), 4, "client sends");
	char buf[16];
	CHECK_EQ(recv_bytes(acc, buf, sizeof(buf), 0), 4, "the accepted side reads");
	struct sockaddr_un peer;
	socklen_t plen = sizeof(peer);
	CHECK_EQ(__syscall3(SYS_getpeername, c1, (long)&peer, (long)&plen), 0, "getpeername");
	/* The accepted socket carries the listener's name, so c1 sees as its peer the very address it
	   connected to, here 2 + 1 + 8 = 11 bytes. */
	CHECK(plen == (socklen_t)alen && memcmp(&peer, &a, (size_t)alen) == 0, "the listener's name");
	/* Everything sent to c1 and acc has been read, so this close gives a plain end of file. The
	   pair further down closes with unread bytes and gives ECONNRESET instead. */
	close((int)c1);
	CHECK_EQ(recv_bytes(acc, buf, sizeof(buf), 0), 0, "the peer closed: end of file");
	close((int)acc);
	close((int)c2);
	close((int)l);

	/* A stream socket to a datagram socket's path. */
	long alen2 = path_name(&a, "/dgram.sock");
	long d = sys_socket(SOCK_DGRAM);
	CHECK_EQ(sys_bind(d, &a, alen2), 0, "a datagram socket on a path");
	long s = sys_socket(SOCK_STREAM);
	CHECK_EQ(sys_connect(s, &a, alen2), -EPROTOTYPE, "stream to datagram: EPROTOTYPE");
	/* Two bytes less drop the terminator and the last letter: length 12 names "/dgram.soc", which
	   does not exist. */
	CHECK_EQ(sys_connect(s, &a, alen2 - 2), -ENOENT, "a missing path: ENOENT");
	long dgram_alen = abstract(&a, "dgram");
	long ad = sys_socket(SOCK_DGRAM);
	sys_bind(ad, &a, dgram_alen);
	/* A path leads to an inode whatever the type of its socket, so the mismatch is reported as
	   EPROTOTYPE. An abstract lookup includes the type, so the stream socket finds nobody and is
	   refused. */
	CHECK_EQ(sys_connect(s, &a, dgram_alen), -ECONNREFUSED, "an abstract name of another type: ECONNREFUSED");
	close((int)ad);
	/* The abstract name has overwritten a; the path is rebuilt because alen2 is used with it again
	   below. */
	path_name(&a, "/dgram.sock");
	close((int)s);
	/* A datagram socket connected elsewhere refuses others. */
	long e = sys_socket(SOCK_DGRAM), f = sys_socket(SOCK_DGRAM);
	/* d becomes its own peer and from then on takes datagrams from itself alone. This has to come
	   before e's attempt, which would otherwise succeed. */
	CHECK_EQ(sys_connect(d, &a, alen2), 0, "d connects to itself");
	CHECK_EQ(sys_connect(e, &a, alen2), -EPERM, "another socket to d: EPERM");
	close((int)e);
	close((int)f);
	close((int)d);
	unlink("/dgram.sock");

	/* Release with unread data resets the peer. */
	int p[2];
	CHECK_EQ(sys_pair(SOCK_STREAM, p), 0, "a stream pair");
	CHECK_EQ(send_bytes(p[0], "lost", 4, 0), 4, "bytes the peer never reads");
	/* p[1] goes away with 4 unread bytes, which leaves a reset pending on p[0]. The first read
	   reports and clears it, so the second sees the end of file. */
	close(p[1]);
	CHECK_EQ(recv_bytes(p[0], buf, sizeof(buf), 0), -ECONNRESET, "ECONNRESET");
	CHECK_EQ(recv_bytes(p[0], buf, sizeof(buf), 0), 0, "then end of file");
	close(p[0]);

	/* A sequenced-packet pair keeps message bounds; shut down: 0. */
	CHECK_EQ(sys_pair(SOCK_SEQPACKET | SOCK_NONBLOCK, p), 0, "a seqpacket pair");
	send_bytes(p[0], "abc", 3, 0);
	send_bytes(p[0], "de", 2, 0);
	CHECK_EQ(recv_bytes(p[1], buf, sizeof(buf), 0), 3, "one message");
	/* A read takes one message at most: one byte of "de" is returned and the "e" is dropped, so
	   the next read finds the queue empty. Only the non-blocking type lets it return EAGAIN there. */
	CHECK_EQ(recv_bytes(p[1], buf, 1, 0), 1, "a message cut");
	CHECK_EQ(recv_bytes(p[1], buf, sizeof(buf), 0), -EAGAIN, "the rest went");
	__syscall2(SYS_shutdown, p[0], SHUT_WR);
	CHECK_EQ(recv_bytes(p[1], buf, sizeof(buf), 0), 0, "after the peer shut down: 0");
	close(p[0]);
	close(p[1]);
}

static void transfer(void)
{
	int p[2];
	memset(big, 'b', 300000);
	/* The datagram limit follows the send buffer size, so it is read from the running kernel. The
	   value minus 32 must fit in big, which holds 300000 bytes. */
	long sndbuf = read_int_file("/proc/sys/net/core/wmem_default");
	CHECK_EQ(sys_pair(SOCK_DGRAM, p), 0, "a datagram pair");
	CHECK_EQ(send_bytes(p[0], big, (unsigned long)sndbuf - 32, 0), sndbuf - 32, "the send buffer minus 32 passes");
	/* The first datagram is still queued here, but the refusal concerns the size of the message
	   itself: a full buffer would make this blocking send wait, not return EMSGSIZE. */
	CHECK_EQ(send_bytes(p[0], big, (unsigned long)sndbuf - 31, 0), -EMSGSIZE, "one byte more: EMSGSIZE");
	CHECK_EQ(recv_bytes(p[1], big, 300000, 0), sndbuf - 32, "received whole");
	CHECK_EQ(send_bytes(p[0], "12345", 5, 0), 5, "a small datagram");
	char buf[16];
	/* Two bytes are copied, yet the result is the datagram's full 5. */
	CHECK_EQ(recv_bytes(p[1], buf, 2, MSG_TRUNC), 5, "MSG_TRUNC: the whole length");
	close(p[0]);
	close(p[1]);
	/* The queue limit of a receiver that is not the sender's peer. */
	struct sockaddr_un a;
	long alen = abstract(&a, "qlen");
	long r = sys_socket(SOCK_DGRAM), w = sys_socket(SOCK_DGRAM);
	sys_bind(r, &a, alen);
	int queued = 0;
	/* w is not connected, so the receiver's queue length decides. The queue is full once it holds
	   more than 10, so 11 messages enter. MSG_DONTWAIT ends the loop at that point, and the bound
	   of 100 ends it if no limit applies. */
	while (__syscall6(SYS_sendto, w, (long)"q", 1, MSG_DONTWAIT, (long)&a, alen) == 1 && queued < 100)
		queued++;
	CHECK_EQ(queued, 11, "max_dgram_qlen 10: 11 queued, then EAGAIN");
	close((int)r);
	close((int)w);

	/* Stream: 200000 bytes through in pieces. */
	CHECK_EQ(sys_pair(SOCK_STREAM, p), 0, "a stream pair");
	/* The writer needs its own process: a blocking send of 200000 bytes may have to wait until the
	   reader makes room. */
	int child = fork();
	if (child == 0) {
		close(p[1]);
		long n = send_bytes(p[0], big, 200000, 0);
		_exit(n == 200000 ? 0 : 1);
	}
	/* The parent must give up its copy of the writing end; otherwise the read loop would wait
	   after the child's exit instead of getting an end of file. */
	close(p[0]);
	long total = 0, n;
	while ((n = recv_bytes(p[1], big, 300000, 0)) > 0)
		total += n;
	int status = -1;
	/* Waiting comes after the reading, since the child may be unable to finish its send before the
	   queue is drained. The initial -1 keeps a failed wait from looking like a clean exit. */
	waitpid(child, &status, 0);
	CHECK_EQ(total, 200000, "a stream of 200000 bytes");
	CHECK_EQ(status, 0, "the writer's send returned them all");
	close(p[1]);

	/* SIGPIPE after the peer shut reading. */
	CHECK_EQ(sys_pair(SOCK_STREAM, p), 0, "another stream pair");
	CHECK_EQ(__syscall2(SYS_shutdown, p[1], SHUT_RD), 0, "the peer shuts reading");
	CHECK_EQ(send_bytes(p[0], "x", 1, MSG_NOSIGNAL), -EPIPE, "MSG_NOSIGNAL: EPIPE");
	child = fork();
	/* A child takes the signal so that the test process survives. Exit codes 3 and 4 would mean
	   that send returned at all, with or without EPIPE. */
	if (child == 0)
		_exit(send_bytes(p[0], "x", 1, 0) == -EPIPE ? 3 : 4);
	waitpid(child, &status, 0);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE, "without it: SIGPIPE");
	close(p[0]);
	close(p[1]);

	/* Credentials with SO_PASSCRED (17). */
	CHECK_EQ(sys_pair(SOCK_DGRAM, p), 0, "a datagram pair for credentials");
	int one = 1;
	CHECK_EQ(__syscall6(SYS_setsockopt, p[1], SOL_SOCKET, 17, (long)&one, 4, 0), 0, "SO_PASSCRED");
	CHECK_EQ(send_bytes(p[0], "c", 1, 0), 1, "a plain datagram");
	unsigned char area[64];
	struct iovec iov = {buf, 1};
	struct msghdr msg = {0, 0, &iov, 1, area, sizeof(area), 0};
	CHECK_EQ(__syscall3(SYS_recvmsg, p[1], (long)&msg, 0), 1, "received");
	unsigned int h[6];
	memcpy(h, area, sizeof(h));
	/* The length 24 is the 12-byte header plus three 32-bit ids: pid, uid, gid. The sender
	   attached nothing; the option on the receiving socket makes the kernel supply them. */
	CHECK(h[0] == 24 && h[1] == SOL_SOCKET && h[2] == SCM_CREDENTIALS, "a 12-byte credentials message");
	CHECK(h[3] == (unsigned int)getpid() && h[4] == getuid() && h[5] == getgid(), "the sender's ids");
	close(p[0]);
	close(p[1]);

	/* A passed descriptor works; MSG_CMSG_CLOEXEC marks it. */
	int pipefd[2];
	pipe(pipefd);
	CHECK_EQ(sys_pair(SOCK_STREAM, p), 0, "a stream pair for files");
	CHECK_EQ(send_fds(p[0], pipefd[1], 1), 1, "a pipe end passed");
	int got = -1;
	CHECK_EQ(recv_fd(p[1], &got, 0x40000000), 1, "received with MSG_CMSG_CLOEXEC");
	CHECK(got >= 0 && got != pipefd[1], "a new descriptor");
	/* fcntl command 1 reads the descriptor flags, where the value 1 is close-on-exec. */
	CHECK_EQ(__syscall2(NR_fcntl, got, 1), 1, "close-on-exec");
	/* The write goes through the received descriptor and the read through the original pipe end,
	   which shows that both belong to the same pipe. */
	CHECK_EQ(write(got, "z", 1), 1, "it writes");
	char z = 0;
	read(pipefd[0], &z, 1);
	CHECK_EQ(z, 'z', "into the pipe");
	close(got);
	close(pipefd[0]);
	close(pipefd[1]);
	close(p[0]);
	close(p[1]);
}

static void pass_depth(void)
{
	/* b[i] holds b[i-1] in its queue: b[i] reaches depth i. */
	int a[7], b[7];
	for (int i = 0; i < 7; i++) {
		int p[2];
		sys_pair(SOCK_DGRAM, p);
		a[i] = p[0];
		b[i] = p[1];
	}
	/* The loop runs upward because b[i - 1] must already carry its own chain when it is sent. The
	   last round puts b[4], of depth 4, into b[5], which brings b[5] to depth 5, one more than may
	   be passed. */
	for (int i = 1; i <= 5; i++)
		CHECK_EQ(send_fds(a[i], b[i - 1], 1), 1, "passing down the chain");
	CHECK_EQ(send_fds(a[6], b[5], 1), -ETOOMANYREFS, "a socket of depth 5: ETOOMANYREFS");
	CHECK_EQ(send_fds(a[6], b[4], 1), 1, "depth 4 passes");
	/* The chain has no cycle, so closing the sockets empties the queues one after another. Nothing
	   may stay in flight, because collector() counts from none. */
	for (int i = 0; i < 7; i++) {
		close(a[i]);
		close(b[i]);
	}
}

static void collector(void)
{
	struct sockaddr_un na;
	/* Two sockets queued in each other, every descriptor closed. */
	int g[2];
	sys_pair(SOCK_DGRAM, g);
	long glen = abstract(&na, "gc-first");
	long g2 = sys_socket(SOCK_DGRAM);
	CHECK_EQ(sys_bind(g2, &na, glen), 0, "a named socket");
	int h[2];
	sys_pair(SOCK_DGRAM, h);
	/* g2 rides in h[1]'s queue, h[1] in g2's (sent over g[0] after connect). */
	CHECK_EQ(sys_connect(g[0], &na, glen), 0, "connected to it");
	CHECK_EQ(send_fds(h[0], (int)g2, 1), 1, "g2 into h[1]'s queue");
	CHECK_EQ(send_fds(g[0], h[1], 1), 1, "h[1] into g2's queue");
	/* Each release runs a collection: the cycle's own closes come last. */
	close(h[0]);
	close(g[0]);
	close(g[1]);
	/* g2 and h[1] are each held by a message in the other's queue, so these two closes release no
	   socket and start no collection. Closing h[0] after them would free the cycle before the
	   check. */
	close((int)g2);
	close(h[1]);
	CHECK(listed("@gc-first"), "the cycle keeps them after every close");

	/* One still open in this process is never freed. */
	int k[2];
	sys_pair(SOCK_DGRAM, k);
	long klen = abstract(&na, "gc-open");
	long kept = sys_socket(SOCK_DGRAM);
	sys_bind(kept, &na, klen);
	CHECK_EQ(send_fds(k[0], (int)kept, 1), 1, "an open socket in flight");

	/* 16000 in flight on a stream pair: a send runs no collection. */
	int s[2];
	sys_pair(SOCK_STREAM, s);
	long carried = sys_socket(SOCK_DGRAM);
	int in_flight = 2;  /* g2 and h[1], plus kept below */
	in_flight++;
	/* From 3, 63 messages of 253 bring the count to 15942; another would pass 16000, so the
	   remaining 58 go separately. The count must be exact, and no socket may be released before
	   the checks below, since that would run a collection by itself. */
	while (in_flight + 253 <= 16000) {
		send_fds(s[0], (int)carried, 253);
		in_flight += 253;
	}
	CHECK_EQ(send_fds(s[0], (int)carried, 16000 - in_flight), 1, "16000 in flight");
	CHECK_EQ(send_bytes(k[0], "n", 1, 0), 1, "a send");
	CHECK(listed("@gc-first"), "16000: no collection");
	/* This send still starts with 16000 in flight, so it does not collect; it raises the count to
	   16001, and the next send, on an unrelated pair, finds the limit exceeded. */
	CHECK_EQ(send_fds(s[0], (int)carried, 1), 1, "16001 in flight");
	CHECK_EQ(send_bytes(k[0], "n", 1, 0), 1, "the next send");
	CHECK(!listed("@gc-first"), "16001: the collection freed the cycle");
	CHECK(listed("@gc-open"), "the open socket stays");
	int got = -1;
	/* The message with the descriptor was queued on k[1] before the two "n" bytes, so it comes out
	   first. */
	CHECK_EQ(recv_fd(k[1], &got, 0), 1, "its message");
	CHECK(got >= 0, "it comes out");
	/* ENOTCONN is the ordinary answer of an open, unconnected datagram socket, which shows that
	   the collection left this one usable. */
	CHECK_EQ(send_bytes(got, "x", 1, MSG_DONTWAIT), -ENOTCONN, "a live socket");
	close(got);
	close((int)kept);
	close((int)carried);
	close(s[1]);
	close(k[0]);
	close(k[1]);
	close(s[0]);
	CHECK(!listed("@gc-open"), "all gone after the last close");
}

static long mem_free_kb(void)
{
	long fd = __syscall3(SYS_open, (long)"/proc/meminfo", 0, 0);
	long n = fd >= 0 ? read((int)fd, proc_text, sizeof(proc_text) - 1) : -1;
	if (fd >= 0)
		close((int)fd);
	/* A failed open or read leaves an empty string, and the function then returns -1 instead of a
	   number from an earlier reading. */
	proc_text[n > 0 ? n : 0] = 0;
	char *p = strstr(proc_text, "MemFree:");
	return p ? strtol(p + 8, 0, 10) : -1;
}

/* A cycle through a listener's connection that nobody accepted: L
 * listens on name, C connects (its connection waits in L's queue), C
 * sends L itself (the message lands on that connection), both close.
 * Only the message keeps L, and L's queue the connection. 0 when all of
 * that worked. */
static int listener_cycle(const struct sockaddr_un *name, long len)
{
	long l = sys_socket(SOCK_STREAM);
	long c = sys_socket(SOCK_STREAM);
	/* The chain stops at the first step that fails and yields 0 or 1, so the caller can add up
	   failed rounds. */
	int bad = sys_bind(l, name, len) || __syscall2(SYS_listen, l, 4) || sys_connect(c, name, len) ||
		  send_fds(c, (int)l, 1) != 1;
	/* l is closed first, while its message keeps it alive. c is in no message, so its close is a
	   real release and runs a collection with the cycle complete; the next round depends on that
	   to bind the same name. */
	close((int)l);
	close((int)c);
	return bad;
}

/* A release runs a collection while descriptors are in flight. */
static void collect(void)
{
	int p[2];
	/* A new pair is in no message, so closing it does release sockets, which is what starts the
	   collection. */
	sys_pair(SOCK_DGRAM, p);
	close(p[0]);
	close(p[1]);
}

static void listener_collected(void)
{
	struct sockaddr_un na;
	long len = abstract(&na, "gc-listener");
	CHECK_EQ(listener_cycle(&na, len), 0, "a listener passed over its own waiting connection");
	collect();
	CHECK(!listed("@gc-listener"), "the collection frees the listener and its connection");
	long s = sys_socket(SOCK_STREAM);
	CHECK_EQ(sys_bind(s, &na, len), 0, "and its name binds again");
	close((int)s);

	/* The rounds give back what they take. */
	for (int i = 0; i < 20; i++)
		listener_cycle(&na, len);
	collect();
	usleep(300000);
	long before = mem_free_kb();
	int bad = 0;
	for (int i = 0; i < 500; i++)
		bad += listener_cycle(&na, len);
	collect();
	usleep(300000);
	long after = mem_free_kb();
	CHECK_EQ(bad, 0, "500 rounds, each binding the name again");
	/* Spread over 500 rounds, 128 kB is about 262 bytes a round, so losing even one small object
	   of that size each time would show. */
	CHECK(before - after < 128, "and MemFree is back after them (within 128 kB)");
	if (before - after >= 128)
		printf("unix: MemFree %ld kB before 500 listener cycles, %ld kB after\n", before, after);
	CHECK(!listed("@gc-listener"), "none of them stays");
}

/* What a collection does not free stays counted right: C rides in a
 * queue of a cycle that goes and in one of a socket that stays; once C
 * and that socket hold only each other, they go too. */
static void collector_reachable_child(void)
{
	struct sockaddr_un na;
	long clen = abstract(&na, "gc-child");
	int g[2], r[2];
	sys_pair(SOCK_DGRAM, g);
	sys_pair(SOCK_DGRAM, r);
	long c = sys_socket(SOCK_DGRAM);
	CHECK_EQ(sys_bind(c, &na, clen), 0, "C named");
	/* g[0] sent over itself lands in g[1]'s queue, and g[1] sent over itself lands in g[0]'s,
	   which closes a cycle. C is in flight twice, in that cycle and in r[1]'s queue. */
	CHECK(send_fds(r[0], (int)c, 1) == 1 && send_fds(g[0], g[0], 1) == 1 && send_fds(g[0], (int)c, 1) == 1 &&
		      send_fds(g[1], g[1], 1) == 1,
	      "C in the queues of r[1] and g[1], the g pair in each other's");
	close((int)c);
	close(g[0]);
	close(g[1]);
	/* Freeing the g pair drops one of C's two references. The other belongs to r[1], which is
	   still open, so C must survive. */
	collect();
	CHECK(listed("@gc-child"), "the collection leaves C, which r[1]'s queue holds");
	long h = sys_socket(SOCK_DGRAM);
	/* C has no descriptor left in this process, but its name is still bound, which is the way to
	   reach its queue. */
	CHECK_EQ(sys_connect(h, &na, clen), 0, "connected to C");
	CHECK_EQ(send_fds(h, r[1], 1), 1, "r[1] into C's queue");
	close((int)h);
	close(r[0]);
	close(r[1]);
	collect();
	CHECK(!listed("@gc-child"), "C and r[1], holding only each other, are collected");
	long s = sys_socket(SOCK_DGRAM);
	CHECK_EQ(sys_bind(s, &na, clen), 0, "and C's name binds again");
	close((int)s);
}

static long setopt(long fd, int opt, const void *v, long len)
{
	return __syscall6(SYS_setsockopt, fd, SOL_SOCKET, opt, (long)v, len, 0);
}

static long getint(long fd, int opt)
{
	/* The odd starting value exposes a call that reports success without storing anything. Errors
	   come back through the same result as negative numbers, so this suits options whose values
	   are not negative. */
	int v = -12345, len = 4;
	long r = __syscall6(SYS_getsockopt, fd, SOL_SOCKET, opt, (long)&v, (long)&len, 0);
	return r < 0 ? r : v;
}

/* The socket-level options, on a Unix socket. */
static void options(void)
{
	long s = sys_socket(SOCK_DGRAM);
	/* The kernel stores twice the requested size within limits: 1000 would give 2000 and is raised
	   to the minimum of 4448 or 2224, 100000 gives 200000, and -1 is cut to wmem_max before
	   doubling. */
	static const struct {
		int opt, value;
		long want;
		const char *name;
	} bufs[] = {
		{0x1001, 1000, 4448, "SO_SNDBUF 1000: 4448"},
		{0x1001, 100000, 200000, "SO_SNDBUF 100000: 200000"},
		{0x1001, -1, 311296, "SO_SNDBUF -1: twice wmem_max"},
		{0x1002, 1000, 2224, "SO_RCVBUF 1000: 2224"},
	};
	for (unsigned int i = 0; i < sizeof(bufs) / sizeof(bufs[0]); i++) {
		CHECK_EQ(setopt(s, bufs[i].opt, &bufs[i].value, 4), 0, bufs[i].name);
		CHECK_EQ(getint(s, bufs[i].opt), bufs[i].want, bufs[i].name);
	}
	int v = 50000;
	setopt(s, 0x1001, &v, 4);
	/* Reading returns the doubled 100000, and setting that doubles it once more to 200000. */
	v = (int)getint(s, 0x1001);
	setopt(s, 0x1001, &v, 4);
	CHECK_EQ(getint(s, 0x1001), 200000, "SO_SNDBUF read and set back doubles it");
	int ling[2] = {1, 10}, back[2] = {0, 0}, len = 8;
	CHECK_EQ(setopt(s, 0x80, ling, 8), 0, "SO_LINGER {1, 10}");
	__syscall6(SYS_getsockopt, s, SOL_SOCKET, 0x80, (long)back, (long)&len, 0);
	CHECK(len == 8 && back[0] == 1 && back[1] == 10, "reads back {1, 10}");
	int tv[2] = {0, 1000000};
	/* The microseconds must stay below a full second. The value used next, 500000, is exactly 125
	   steps of 4 ms, so it reads back unchanged. */
	CHECK_EQ(setopt(s, 0x1006, tv, 8), -EDOM, "SO_RCVTIMEO {0, 1000000}: EDOM");
	tv[1] = 500000;
	CHECK_EQ(setopt(s, 0x1006, tv, 8), 0, "SO_RCVTIMEO {0, 500000}");
	len = 8;
	__syscall6(SYS_getsockopt, s, SOL_SOCKET, 0x1006, (long)back, (long)&len, 0);
	CHECK(back[0] == 0 && back[1] == 500000, "reads back in 4 ms steps");
	v = 6;
	CHECK_EQ(setopt(s, 12, &v, 4), 0, "priority 6");
	short two = 1;
	CHECK_EQ(setopt(s, 12, &two, 2), -EINVAL, "a 2-byte value: EINVAL");
	CHECK_EQ(setopt(s, 999, &v, 4), -99, "an unknown option: ENOPROTOOPT");
	CHECK_EQ(getint(s, 0x1008), SOCK_DGRAM, "SO_TYPE");
	CHECK_EQ(getint(s, 0x1029), AF_UNIX, "SO_DOMAIN");
	int child = fork();
	if (child == 0) {
		/* Giving up root cannot be undone in the process, so a child does it and the parent keeps
		   its rights for the later tests. */
		setuid(1000);
		int seven = 7;
		_exit(setopt(s, 12, &seven, 4) == -EPERM ? 0 : 1);
	}
	int status = -1;
	waitpid(child, &status, 0);
	CHECK_EQ(status, 0, "priority 7 without CAP_NET_ADMIN: EPERM");
	close((int)s);

	/* SO_ERROR reports a pending error once. */
	int p[2];
	sys_pair(SOCK_STREAM, p);
	send_bytes(p[0], "x", 1, 0);
	close(p[1]);
	/* The close with an unread byte left the reset pending; SO_ERROR returns it as a positive
	   number and clears it. */
	CHECK_EQ(getint(p[0], 0x1007), ECONNRESET, "SO_ERROR: the pending reset");
	CHECK_EQ(getint(p[0], 0x1007), 0, "then none");
	close(p[0]);

	/* SO_PEERCRED of a pair: this process. */
	sys_pair(SOCK_STREAM, p);
	unsigned int cred[3] = {0, 0, 0};
	len = 12;
	CHECK_EQ(__syscall6(SYS_getsockopt, p[0], SOL_SOCKET, 18, (long)cred, (long)&len, 0), 0, "SO_PEERCRED");
	CHECK(len == 12 && cred[0] == (unsigned int)getpid() && cred[1] == geteuid(), "the peer's ids");
	close(p[0]);
	close(p[1]);
}

/* Classic filters. */
struct sock_filter {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};
#define STMT(c, v) ((struct sock_filter){(c), 0, 0, (v)})
/* t and f count the instructions to skip after the jump: 0 goes on to the next one, 1 passes over
   it. */
#define JUMP(c, v, t, f) ((struct sock_filter){(c), (t), (f), (v)})

static long attach(long fd, struct sock_filter *f, unsigned int n)
{
	struct sock_fprog prog = {(unsigned short)n, f};
	/* A successful attach replaces the filter already there. The 8 bytes are the 32-bit layout: a
	   2-byte count, 2 of padding and a 4-byte pointer. */
	return setopt(fd, 26, &prog, 8);
}

/* A datagram of len bytes through a pair whose receiver has the filter:
 * the bytes received, -EAGAIN when dropped. */
static long through(int p[2], unsigned long len)
{
	static char data[256];
	/* The receive writes into the same buffer, so it is filled again on each call. len must not
	   exceed its 256 bytes, and the queue must be empty beforehand, or an older datagram would be
	   returned instead. */
	memset(data, 'd', sizeof(data));
	if (send_bytes(p[0], data, len, 0) != (long)len)
		return -1000;
	return recv_bytes(p[1], data, sizeof(data), MSG_DONTWAIT);
}

static void filters(void)
{
	int p[2];
	sys_pair(SOCK_DGRAM, p);
	struct sock_filter f[8];
	/* Code 0x06 returns its constant, the number of bytes to keep: 0 drops the datagram, and a
	   number above its length keeps it whole. */
	f[0] = STMT(0x06, 0);
	CHECK_EQ(attach(p[1], f, 1), 0, "RET 0 attaches");
	CHECK_EQ(through(p, 64), -EAGAIN, "RET 0 drops every buffer (the sender sees success)");
	f[0] = STMT(0x06, 0xffffffff);
	CHECK_EQ(attach(p[1], f, 1), 0, "RET 0xffffffff replaces it");
	CHECK_EQ(through(p, 64), 64, "keeps it whole");
	f[0] = STMT(0x06, 20);
	attach(p[1], f, 1);
	CHECK_EQ(through(p, 64), 20, "RET 20 trims to 20 bytes");
	/* The length and a jump: keep what is longer than 30 bytes. */
	f[0] = STMT(0x80, 0);                  /* A = len */
	/* With 40 bytes the test holds and execution goes on to f[2]; with 10 it skips one instruction
	   and ends at f[3], which drops. */
	f[1] = JUMP(0x25, 30, 0, 1);           /* A > 30 ? */
	f[2] = STMT(0x06, 0xffff);
	f[3] = STMT(0x06, 0);
	CHECK_EQ(attach(p[1], f, 4), 0, "a length test");
	CHECK_EQ(through(p, 40), 40, "40 bytes kept");
	CHECK_EQ(through(p, 10), -EAGAIN, "10 bytes dropped");
	/* Loads of the packet: byte 2 must be 'd'. */
	f[0] = STMT(0x30, 2);                  /* A = byte [2] */
	f[1] = JUMP(0x15, 'd', 0, 1);
	f[2] = STMT(0x06, 0xffff);
	f[3] = STMT(0x06, 0);
	attach(p[1], f, 4);
	CHECK_EQ(through(p, 8), 8, "a byte load matches");
	/* The VLAN protocol (none here: 0). */
	f[0] = STMT(0x28, (unsigned int)(-4096 + 60));
	f[1] = JUMP(0x15, 0, 0, 1);
	f[2] = STMT(0x06, 0xffff);
	f[3] = STMT(0x06, 0);
	CHECK_EQ(attach(p[1], f, 4), 0, "an absolute load at -4096 + 60");
	CHECK_EQ(through(p, 8), 8, "reads the VLAN protocol (0)");
	f[0] = STMT(0x28, (unsigned int)(-4096 + 64));
	CHECK_EQ(attach(p[1], f, 4), -EINVAL, "-4096 + 64: EINVAL");

	/* The checker. */
	static struct sock_filter many[4097];
	/* Returns throughout make a prefix of any length valid, so the count alone decides the results
	   below. 4096 instructions of 8 bytes are 32768 bytes, 500 are 4000. */
	for (int i = 0; i < 4097; i++)
		many[i] = STMT(0x06, 0);
	CHECK_EQ(attach(p[1], many, 0), -EINVAL, "count 0");
	CHECK_EQ(attach(p[1], many, 4097), -EINVAL, "count 4097");
	CHECK_EQ(attach(p[1], many, 4096), -ENOMEM, "count 4096 checks, but is over the option memory");
	CHECK_EQ(attach(p[1], many, 500), 0, "count 500 fits it");
	f[0] = STMT(0x00, 1);
	CHECK_EQ(attach(p[1], f, 1), -EINVAL, "the last instruction no return");
	f[0] = STMT(0x34, 0);
	f[1] = STMT(0x16, 0);
	CHECK_EQ(attach(p[1], f, 2), -EINVAL, "DIV K 0");
	/* A constant divisor of 0 is known when attaching; the value of X is known only when the
	   filter runs, so this form is accepted. */
	f[0] = STMT(0x3c, 0);
	CHECK_EQ(attach(p[1], f, 2), 0, "DIV X");
	f[0] = STMT(0x80, 0);
	/* When A is not 5 the jump skips the store, and f[3] would load an M[3] that was never
	   written. Storing in f[0] instead covers both branches. */
	f[1] = JUMP(0x15, 5, 0, 1);
	f[2] = STMT(0x02, 3);                  /* M[3] = A on one branch */
	f[3] = STMT(0x60, 3);
	f[4] = STMT(0x16, 0);
	CHECK_EQ(attach(p[1], f, 5), -EINVAL, "M[3] not stored on every path");
	f[0] = STMT(0x02, 3);
	f[1] = JUMP(0x15, 5, 0, 1);
	f[2] = STMT(0x02, 3);
	CHECK_EQ(attach(p[1], f, 5), 0, "M[3] stored before the jump");
	struct sock_filter back[8];
	/* This length counts instructions, not bytes: room for 8 goes in, 5 comes out. */
	unsigned int blen = 8;
	CHECK_EQ(__syscall6(SYS_getsockopt, p[1], SOL_SOCKET, 26, (long)back, (long)&blen, 0), 0, "reading back");
	CHECK_EQ(blen, 5, "its count");
	CHECK(back[3].code == 0x60 && back[3].k == 3, "its instructions");
	int one = 1;
	/* The lock comes last on this pair because it blocks later changes; the tests that follow use
	   a new one. */
	CHECK_EQ(setopt(p[1], 44, &one, 4), 0, "SO_LOCK_FILTER");
	CHECK_EQ(attach(p[1], f, 5), -EPERM, "attaching to a locked sock: EPERM");
	CHECK_EQ(setopt(p[1], 27, &one, 4), -EPERM, "detaching from it: EPERM");
	close(p[0]);
	close(p[1]);

	/* Internal programs: bpf(BPF_PROG_LOAD) of type 1, attached by descriptor. */
	sys_pair(SOCK_DGRAM, p);
	/* Each instruction is 64 bits with the opcode in the lowest byte and the constant in the upper
	   half. The value in r0 at exit is the number of bytes to keep, as with a classic return. */
	unsigned long long prog[2] = {
		0x00000000000000b7ull | ((unsigned long long)32 << 32), /* r0 = 32 */
		0x0000000000000095ull,                                    /* exit */
	};
	static char log[1024];
	/* Seen as 32-bit words: type, instruction count, program pointer, licence pointer, log level,
	   log size, log pointer. Pointers take two words, and the upper one stays 0. */
	unsigned int attr[12] = {0};
	attr[0] = 1;
	attr[1] = 2;
	attr[2] = (unsigned int)(unsigned long)prog;
	attr[4] = (unsigned int)(unsigned long)"GPL";
	attr[6] = 1;
	attr[7] = sizeof(log);
	attr[8] = (unsigned int)(unsigned long)log;
	long pfd = __syscall3(4355, 5, (long)attr, 48);
	CHECK(pfd >= 0, "a type-1 program loads");
	CHECK(log[0] != 0, "the verifier's log filled");
	CHECK_EQ(setopt(p[1], 50, &pfd, 4), 0, "SO_ATTACH_BPF");
	CHECK_EQ(through(p, 64), 32, "it keeps 32 bytes");
	unsigned int blen2 = 0;
	CHECK_EQ(__syscall6(SYS_getsockopt, p[1], SOL_SOCKET, 26, 0, (long)&blen2, 0), -EACCES, "no classic copy");
	CHECK_EQ(setopt(p[1], 27, &one, 4), 0, "SO_DETACH_FILTER");
	CHECK_EQ(setopt(p[1], 27, &one, 4), -ENOENT, "nothing left to detach");
	prog[0] = 0x0000000000000095ull;
	attr[1] = 1;
	/* The log is cleared so that the message found below can only come from this load. */
	memset(log, 0, sizeof(log));
	CHECK_EQ(__syscall3(4355, 5, (long)attr, 48), -EACCES, "exit without r0 refused");
	CHECK(strstr(log, "R0 !read_ok") != NULL, "with the verifier's message");

	/* The L3 checksum helper (10) is a classifier's (types 3 and 4), not a filter's. */
	unsigned long long csum_prog[7] = {
		0x00000000000002b7ull,                                    /* r2 = 0 (offset) */
		0x00000000000003b7ull,                                    /* r3 = 0 */
		0x00000000000004b7ull,                                    /* r4 = 0 */
		0x00000000000005b7ull | ((unsigned long long)2 << 32),    /* r5 = 2 (2-byte field) */
		0x0000000000000085ull | ((unsigned long long)10 << 32),   /* call 10 */
		0x00000000000000b7ull,                                    /* r0 = 0 */
		0x0000000000000095ull,                                    /* exit */
	};
	attr[1] = 7;
	attr[2] = (unsigned int)(unsigned long)csum_prog;
	static const struct {
		unsigned int type;
		int loads;
		const char *what;
	} types[] = {
		{1, 0, "a socket filter calling helper 10 refused"},
		{3, 1, "a classifier calling helper 10 loads"},
		{4, 1, "an action calling helper 10 loads"},
	};
	for (unsigned int i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
		attr[0] = types[i].type;
		memset(log, 0, sizeof(log));
		long fd = __syscall3(4355, 5, (long)attr, 48);
		CHECK(types[i].loads ? fd >= 0 : fd == -EINVAL && strstr(log, "unknown func 10") != NULL, types[i].what);
		if (fd >= 0)
			close((int)fd);
	}
	close((int)pfd);
	close(p[0]);
	close(p[1]);
}

/*
 * Stream writes join the peer's last buffer where they may: many writes of
 * many sizes read back whole and in order (FIONREAD, 0x467F, counting
 * them all); bytes written after a message of files never join it (the
 * files end a read); and with SO_PASSCRED on the reader the writes of two
 * processes are never read together.
 */
static char joined[100000], back[100000];

static void stream_joins(void)
{
	int p[2];
	CHECK_EQ(sys_pair(SOCK_STREAM, p), 0, "a stream pair for joined writes");
	/* i * 7 repeats after 256 bytes; the slowly growing i / 251 breaks that period, so a piece
	   that is lost or out of place shows in the comparison. */
	for (int i = 0; i < (int)sizeof(joined); i++)
		joined[i] = (char)(i * 7 + i / 251);
	/* One round adds up to 48987 bytes and two to 97974, just within the 100000 of joined and
	   back. Everything is written before the first read, so it must also fit in the socket's
	   buffers, or a send would block. */
	static const int sizes[] = {1, 7, 100, 4096, 3000, 4096, 4096, 13, 9000, 4096, 4096, 4096, 4096, 2, 8192};
	long total = 0;
	for (int r = 0; r < 2; r++)
		for (unsigned int i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
			CHECK_EQ(send_bytes(p[0], joined + total, (unsigned long)sizes[i], 0), sizes[i], "a write");
			total += sizes[i];
		}
	int queued = -1;
	CHECK_EQ(__syscall3(4054, p[1], 0x467F, (long)&queued), 0, "FIONREAD");
	CHECK_EQ(queued, total, "every byte written is readable");
	long got = 0, n;
	/* 333 matches none of the write sizes, so reads start and end inside buffers and cross from
	   one to the next. */
	while (got < total && (n = recv_bytes(p[1], back + got, 333, MSG_DONTWAIT)) > 0)
		got += n;
	CHECK_EQ(got, total, "read back whole in 333-byte reads");
	CHECK(memcmp(back, joined, (size_t)total) == 0, "and in order");
	CHECK_EQ(recv_bytes(p[1], back, 1, MSG_DONTWAIT), -EAGAIN, "nothing more");

	int pipefd[2];
	pipe(pipefd);
	CHECK_EQ(send_bytes(p[0], "a", 1, 0), 1, "a byte before the files");
	CHECK_EQ(send_fds(p[0], pipefd[1], 1), 1, "a message with a file");
	CHECK_EQ(send_bytes(p[0], "bcd", 3, 0), 3, "plain bytes after it");
	CHECK_EQ(recv_bytes(p[1], back, 1, 0), 1, "the byte before");
	unsigned char area[16];
	/* With room for 100 bytes, a result of 1 shows that the read stopped at the files although
	   "bcd" was waiting. recv_fd() offers one byte and could not show this. */
	struct iovec iov = {back, 100};
	struct msghdr msg = {0, 0, &iov, 1, area, sizeof(area), 0};
	CHECK_EQ(__syscall3(SYS_recvmsg, p[1], (long)&msg, 0), 1, "the file's message ends the read");
	int fd = -1;
	if (msg.controllen >= 16)
		memcpy(&fd, area + 12, 4);
	CHECK(fd >= 0, "with the file");
	CHECK_EQ(recv_bytes(p[1], back, sizeof(back), MSG_DONTWAIT), 3, "the bytes after it come next");
	CHECK(memcmp(back, "bcd", 3) == 0, "as written");
	close(fd);
	close(pipefd[0]);
	close(pipefd[1]);

	int one = 1;
	CHECK_EQ(__syscall6(SYS_setsockopt, p[1], SOL_SOCKET, 17, (long)&one, 4, 0), 0, "SO_PASSCRED");
	CHECK_EQ(send_bytes(p[0], "pp", 2, 0), 2, "the parent writes");
	int child = fork();
	if (child == 0)
		_exit(send_bytes(p[0], "ccc", 3, 0) == 3 ? 0 : 1);
	int status = -1;
	/* Waiting before the parent's second write fixes the order as "pp", "ccc", "qq". The reads
	   offer far more room than that, so the lengths 2, 3 and 2 show where the writers change. */
	waitpid(child, &status, 0);
	CHECK_EQ(status, 0, "the child writes");
	CHECK_EQ(send_bytes(p[0], "qq", 2, 0), 2, "the parent writes again");
	CHECK_EQ(recv_bytes(p[1], back, sizeof(back), MSG_DONTWAIT), 2, "the parent's first write alone");
	CHECK_EQ(recv_bytes(p[1], back, sizeof(back), MSG_DONTWAIT), 3, "the child's write alone");
	CHECK(memcmp(back, "ccc", 3) == 0, "the child's bytes");
	CHECK_EQ(recv_bytes(p[1], back, sizeof(back), MSG_DONTWAIT), 2, "then the parent's second");
	close(p[0]);
	close(p[1]);

	/* The page run a sock's writes were carved from goes with the sock:
	   64 pairs that each carried a write leave no memory behind (a kept
	   run would be 32 KiB a pair). */
	long before = 0;
	for (int round = 0; round < 68; round++) {
		/* Four rounds pass before the first reading, which leaves 64 measured ones. A kept run for
		   each would come to 64 * 32 = 2048 KiB, well above the limit of 512. */
		if (round == 4)
			before = mem_free_kb();
		CHECK_EQ(sys_pair(SOCK_STREAM, p), 0, "a pair");
		CHECK_EQ(send_bytes(p[0], joined, 4096, 0), 4096, "a write");
		CHECK_EQ(recv_bytes(p[1], back, 4096, 0), 4096, "read");
		close(p[0]);
		close(p[1]);
	}
	long after = mem_free_kb();
	/* mem_free_kb() returns -1 on failure, and two failures would give a difference of 0 that
	   passes the next check. */
	CHECK(before > 0 && after > 0, "MemFree read");
	CHECK(before - after < 512, "no memory left behind by 64 closed pairs");
}

int main(void)
{
	/* /proc has to be mounted before the tests, which read the socket listing, the sysctl values
	   and MemFree from it. */
	__syscall2(4039, (long)"/proc", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	names();
	options();
	connections();
	transfer();
	stream_joins();
	pass_depth();
	collector();
	listener_collected();
	collector_reachable_child();
	filters();
	return quarn_test_finish();
}
