/*
 * TCP sockets from user mode on the shipped kernel, without a peer: the
 * boot messages and buffer sysctls, creation, connect's argument and route
 * checks, a SYN-SENT socket (EINPROGRESS, EALREADY, its automatic port,
 * poll and the queue ioctls, its /proc/net/tcp line), listeners (port
 * sharing, accept's EAGAIN, poll and ioctls, shutdown) and the file's
 * heading and line width.
 */
#include <errno.h>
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

#define NR_syslog 4103
#define NR_poll 4188

#define AF_INET6 10
#define IPPROTO_TCP 6
#define SO_REUSEADDR 0x0004
#define SO_REUSEPORT 0x0200
#define SO_PROTOCOL 0x1028
#define SOCK_NONBLOCK_FLAG 0x80

#define EINPROGRESS_M 150
#define EALREADY_M 149
#define EAFNOSUPPORT_M 124
#define EADDRINUSE_M 125
#define ENETUNREACH_M 128
#define ENOTCONN_M 134

#define FIONREAD_M 0x467f
#define TIOCOUTQ_M 0x7472
#define SIOCOUTQNSD_M 0x894b
#define SIOCATMARK_M 0x40047307

#define POLLIN 0x1
#define POLLOUT 0x4


static long sys_socket(int family, int type, int protocol) { return __syscall3(SYS_socket, family, type, protocol); }
static long sys_bind(long fd, const void *addr, int len) { return __syscall3(SYS_bind, fd, (long)addr, len); }
static long sys_connect(long fd, const void *addr, int len) { return __syscall3(SYS_connect, fd, (long)addr, len); }
static long sys_listen(long fd, int backlog) { return __syscall2(SYS_listen, fd, backlog); }
static long sys_accept(long fd) { return __syscall3(SYS_accept, fd, 0, 0); }
static long sys_shutdown(long fd, int how) { return __syscall2(SYS_shutdown, fd, how); }
static long sys_ioctl(long fd, unsigned long cmd, void *arg) { return __syscall3(NR_ioctl, fd, (long)cmd, (long)arg); }
static long set_int(long fd, int level, int name, int value)
{
	return __syscall6(SYS_setsockopt, fd, level, name, (long)&value, sizeof(value), 0);
}

static int tcp_socket(void) { return (int)sys_socket(AF_INET, SOCK_STREAM, 0); }

static int bind_to(int fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in sin = sin_of(addr, port);
	return (int)sys_bind(fd, &sin, sizeof(sin));
}

static int connect_to(int fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in sin = sin_of(addr, port);
	return (int)sys_connect(fd, &sin, sizeof(sin));
}

static unsigned short local_port(int fd)
{
	struct sockaddr_in sin;
	unsigned int len = sizeof(sin);
	if (__syscall3(SYS_getsockname, fd, (long)&sin, (long)&len))
		return 0;
	return htons(sin.sin_port);
}

static int poll_mask(int fd)
{
	struct {
		int fd;
		short events, revents;
	} p = {fd, POLLIN | POLLOUT, 0};
	long n = __syscall3(NR_poll, (long)&p, 1, 0);
	return n < 0 ? (int)n : p.revents;
}

static int log_count(const char *what)
{
	static char text[65536];
	long n = __syscall3(NR_syslog, 3, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	int count = 0;
	for (char *p = strstr(text, what); p; p = strstr(p + 1, what))
		count++;
	return count;
}

/* The /proc/net/tcp line whose local and remote columns start so. */
static char tcp_table[16384];
static const char *tcp_line(const char *local, const char *remote)
{
	read_file("/proc/net/tcp", tcp_table, sizeof(tcp_table));
	char want[64];
	snprintf(want, sizeof(want), "%s %s", local, remote);
	return strstr(tcp_table, want);
}
static int tcp_lines(void)
{
	read_file("/proc/net/tcp", tcp_table, sizeof(tcp_table));
	int n = 0;
	for (const char *p = tcp_table; (p = strchr(p, '\n')); p++)
		n++;
	return n;
}

static void three_numbers(const char *text, unsigned long *a, unsigned long *b, unsigned long *c)
{
	char *end;
	*a = strtoul(text, &end, 10);
	*b = strtoul(end, &end, 10);
	*c = strtoul(end, &end, 10);
}

static void boot_and_settings(void)
{
	CHECK_EQ(log_count("TCP established hash table entries: 256 "), 1, "thash_entries=0x100 asks for 256");
	CHECK_EQ(log_count("TCP bind hash table entries: 256 "), 1, "the bind table follows it");
	CHECK_EQ(log_count("TCP: Hash tables configured (established 256 bind 256)\n"), 1, "the tables' message");
	char buf[128];
	unsigned long a, b, c;
	read_file("/proc/sys/net/ipv4/tcp_wmem", buf, sizeof(buf));
	three_numbers(buf, &a, &b, &c);
	CHECK(a == 4096 && b == 16384 && c >= 65536 && c <= 4194304,
	      "tcp_wmem 4096 16384 and a maximum within 64 KiB..4 MiB");
	read_file("/proc/sys/net/ipv4/tcp_rmem", buf, sizeof(buf));
	three_numbers(buf, &a, &b, &c);
	CHECK(a == 4096 && b == 87380 && c >= 87380 && c <= 6291456,
	      "tcp_rmem 4096 87380 and a maximum within 87380..6 MiB");
	/* Both maxima and tcp_mem come from one count of free buffer pages:
	   32 bytes a page for the buffers, an eighth of them for all of TCP. */
	unsigned long rmax = c, wmax, pages, mem[3];
	read_file("/proc/sys/net/ipv4/tcp_wmem", buf, sizeof(buf));
	three_numbers(buf, &a, &b, &wmax);
	pages = wmax / 32;
	read_file("/proc/sys/net/ipv4/tcp_mem", buf, sizeof(buf));
	three_numbers(buf, &mem[0], &mem[1], &mem[2]);
	unsigned long limit = pages / 8 > 128 ? pages / 8 : 128;
	CHECK(wmax > 65536 && wmax < 4194304 && wmax % 32 == 0 && rmax == (wmax > 87380 ? wmax : 87380),
	      "tcp_wmem's and tcp_rmem's maxima are 32 bytes a free page");
	CHECK(mem[1] == limit && mem[0] == limit / 4 * 3 && mem[2] == limit / 4 * 3 * 2,
	      "tcp_mem: three quarters, all and twice three quarters of an eighth of the pages");
	/* thash_entries=0x100: 256 established buckets give the limits. */
	static const struct {
		const char *name, *want;
	} limits[] = {
		{"tcp_max_orphans", "128\n"},
		{"tcp_max_tw_buckets", "128\n"},
		{"tcp_max_syn_backlog", "128\n"},
	};
	for (unsigned int i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
		char path[96];
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", limits[i].name);
		read_file(path, buf, sizeof(buf));
		CHECK_STR(buf, limits[i].want, limits[i].name);
	}
}

static void creation(void)
{
	int fd = tcp_socket();
	int proto = 0;
	unsigned int len = sizeof(proto);
	CHECK(fd >= 0 && !__syscall6(SYS_getsockopt, fd, SOL_SOCKET, SO_PROTOCOL, (long)&proto, (long)&len, 0) &&
		      proto == IPPROTO_TCP,
	      "(AF_INET, SOCK_STREAM, 0) is TCP");
	close(fd);
	fd = (int)sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	CHECK(fd >= 0, "(AF_INET, SOCK_STREAM, 6)");
	close(fd);
	CHECK_EQ(tcp_lines(), 1, "an unbound socket is not listed");
	static const char heading[] =
		"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
	const char *end = strchr(tcp_table, '\n');
	CHECK(!strncmp(tcp_table, heading, sizeof(heading) - 1) && end && end - tcp_table == 149,
	      "the heading, padded to 149 characters");
}

static void connect_checks(void)
{
	static const struct {
		const char *name;
		int len;
		unsigned short family;
		unsigned int addr;
		int want;
	} cases[] = {
		{"connect with length 15 EINVAL", 15, AF_INET, 0x7f000001, -EINVAL},
		{"connect with family 10 EAFNOSUPPORT", 16, AF_INET6, 0x7f000001, -EAFNOSUPPORT_M},
		{"connect to 255.255.255.255 ENETUNREACH", 16, AF_INET, 0xffffffff, -ENETUNREACH_M},
		{"connect to lo's broadcast ENETUNREACH", 16, AF_INET, 0x7fffffff, -ENETUNREACH_M},
		{"connect to 10.0.0.255 ENETUNREACH", 16, AF_INET, 0x0a0000ff, -ENETUNREACH_M},
		{"connect to a multicast group ENETUNREACH", 16, AF_INET, 0xe0000001, -ENETUNREACH_M},
		{"connect without a route ENETUNREACH", 16, AF_INET, 0x0b000001, -ENETUNREACH_M},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = tcp_socket();
		struct sockaddr_in sin = sin_of(cases[i].addr, 80);
		sin.sin_family = cases[i].family;
		CHECK_EQ(sys_connect(fd, &sin, cases[i].len), cases[i].want, cases[i].name);
		close(fd);
	}
	/* A failed connect leaves nothing hashed and can be retried. */
	int fd = tcp_socket();
	connect_to(fd, 0xffffffff, 80);
	struct sockaddr_in peer;
	unsigned int len = sizeof(peer);
	CHECK_EQ(__syscall3(SYS_getpeername, fd, (long)&peer, (long)&len), -ENOTCONN_M, "no peer after a failed connect");
	CHECK_EQ(tcp_lines(), 1, "a failed connect leaves no line");
	close(fd);
}

static void syn_sent(void)
{
	int held = tcp_socket();
	write_file("/proc/sys/net/ipv4/ip_local_port_range", "40000 40001");
	CHECK_EQ(bind_to(held, 0, 40000), 0, "port 40000 held by bind");
	int fd = (int)sys_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
	/* 10.0.0.9 on eth0 never answers: the SYN waits for ARP. */
	CHECK_EQ(connect_to(fd, 0x0a000009, 80), -EINPROGRESS_M, "a non-blocking connect EINPROGRESS");
	CHECK_EQ(connect_to(fd, 0x0a000009, 80), -EALREADY_M, "then EALREADY");
	CHECK_EQ(local_port(fd), 40001, "the port is the range's that bind does not hold");
	const char *line = tcp_line("0100000A:9C41", "0900000A:0050");
	CHECK(line && !strncmp(line + 28, "02 ", 3), "/proc/net/tcp shows it in state 02");
	if (line) {
		const char *end = strchr(line, '\n');
		CHECK(end && end - line == 149 - 6, "its line is padded to 149 characters");
		char copy[160] = {0};
		memcpy(copy, line, end && end - line < 159 ? (size_t)(end - line) : 159);
		CHECK(strstr(copy, " 10 -1 "), "cwnd 10 and ssthresh -1");
	}
	CHECK_EQ(poll_mask(fd), 0, "a SYN-SENT socket polls neither readable nor writable");
	static const struct {
		const char *name;
		unsigned long cmd;
	} queues[] = {
		{"FIONREAD in SYN-SENT is 0", FIONREAD_M},
		{"TIOCOUTQ in SYN-SENT is 0", TIOCOUTQ_M},
		{"the unsent bytes in SYN-SENT are 0", SIOCOUTQNSD_M},
	};
	for (unsigned int i = 0; i < sizeof(queues) / sizeof(queues[0]); i++) {
		int v = -1;
		CHECK(sys_ioctl(fd, queues[i].cmd, &v) == 0 && v == 0, queues[i].name);
	}
	CHECK_EQ(sys_ioctl(fd, FIONREAD_M, (void *)4), -EFAULT, "a bad result address EFAULT");
	close(fd);
	CHECK(!tcp_line("0100000A:9C41", "0900000A:0050"), "closing it removes the line");
	close(held);
	write_file("/proc/sys/net/ipv4/ip_local_port_range", "32768 61000");
}

static void listeners(void)
{
	int fd = (int)sys_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
	CHECK_EQ(bind_to(fd, 0, 5000), 0, "bound to port 5000");
	CHECK_EQ(sys_listen(fd, 5), 0, "listen(fd, 5)");
	const char *line = tcp_line("00000000:1388", "00000000:0000");
	CHECK(line && !strncmp(line + 28, "0A ", 3), "the listener in state 0A");
	CHECK_EQ(sys_accept(fd), -EAGAIN, "a non-blocking accept on an empty queue EAGAIN");
	CHECK_EQ(poll_mask(fd), 0, "an empty listener polls 0");
	int v;
	CHECK_EQ(sys_ioctl(fd, FIONREAD_M, &v), -EINVAL, "FIONREAD on a listener EINVAL");
	CHECK_EQ(sys_ioctl(fd, TIOCOUTQ_M, &v), -EINVAL, "TIOCOUTQ on a listener EINVAL");
	CHECK(sys_ioctl(fd, SIOCATMARK_M, &v) == 0 && v == 0, "SIOCATMARK 0 without urgent data");

	/* Sharing a listener's port: SO_REUSEADDR never, SO_REUSEPORT for one uid. */
	static const struct {
		const char *name;
		int option;
		int other_uid;
		int want;
	} sharing[] = {
		{"SO_REUSEADDR on both: EADDRINUSE", SO_REUSEADDR, 0, -EADDRINUSE_M},
		{"SO_REUSEPORT on both: shared", SO_REUSEPORT, 0, 0},
		{"SO_REUSEPORT by another uid: EADDRINUSE", SO_REUSEPORT, 1, -EADDRINUSE_M},
	};
	for (unsigned int i = 0; i < sizeof(sharing) / sizeof(sharing[0]); i++) {
		unsigned short port = (unsigned short)(6000 + i);
		int a = tcp_socket();
		set_int(a, SOL_SOCKET, sharing[i].option, 1);
		bind_to(a, 0, port);
		sys_listen(a, 5);
		int got;
		if (sharing[i].other_uid) {
			int pid = fork();
			if (!pid) {
				setuid(1000);
				int b = tcp_socket();
				set_int(b, SOL_SOCKET, sharing[i].option, 1);
				_exit(bind_to(b, 0, port) == -EADDRINUSE_M ? 0 : 1);
			}
			int status = 0;
			waitpid(pid, &status, 0);
			got = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? -EADDRINUSE_M : 0;
		} else {
			int b = tcp_socket();
			set_int(b, SOL_SOCKET, sharing[i].option, 1);
			got = bind_to(b, 0, port);
			close(b);
		}
		CHECK_EQ(got, sharing[i].want, sharing[i].name);
		close(a);
	}

	CHECK_EQ(sys_shutdown(fd, 0), 0, "shutting a listener's receive side");
	CHECK(!tcp_line("00000000:1388", "00000000:0000"), "stops it listening");
	close(fd);
	CHECK_EQ(tcp_lines(), 1, "every socket closed: the heading alone");
}

/* SYNs to a neighbour that never answers ARP: the failed resolution
 * reports the host unreachable for each queued SYN, the connects fail with
 * EHOSTUNREACH, and the sockets close as any other. (A report finding the
 * resend already due ran the retransmission timer's callback, which drops
 * the reference a fired timer holds: one reference too few, the log's
 * "Attempt to release alive inet socket" and the sock freed under its
 * owner.) */
static void unresolved_neighbour(void)
{
	int unreachable = 0;
	/* A fresh neighbour, then the failed one resolved again. */
	for (int round = 0; round < 3; round++) {
		int fds[4];
		for (int i = 0; i < 4; i++) {
			fds[i] = (int)sys_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
			connect_to(fds[i], 0x0a000007, 80);
			pause_ms(300);
		}
		pause_ms(5000);
		for (int i = 0; i < 4; i++) {
			int err = -1;
			unsigned int len = sizeof(err);
			__syscall6(SYS_getsockopt, fds[i], 0xffff, 0x1007 /* SO_ERROR */, (long)&err, (long)&len, 0);
			unreachable += err == 148 /* EHOSTUNREACH */;
			close(fds[i]);
		}
	}
	pause_ms(100);
	CHECK_EQ(unreachable, 12, "connects to a neighbour that never answers ARP fail with EHOSTUNREACH");
	CHECK_EQ(log_count("Attempt to release"), 0, "and their sockets are released whole");
	CHECK_EQ(tcp_lines(), 1, "leaving no line");
}

int main(void)
{
	tcp_test_setup();
	boot_and_settings();
	creation();
	connect_checks();
	syn_sent();
	listeners();
	unresolved_neighbour();
	return quarn_test_finish();
}
