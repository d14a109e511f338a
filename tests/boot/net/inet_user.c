/*
 * IPv4 sockets from user mode on the shipped kernel: creation by type and
 * protocol, binding with the privileged ports and the port-sharing rules,
 * automatic ports, connect's argument checks and disconnect, the send
 * checks that come before routing, the IP-level options and control
 * messages, /proc/net/udp and the net.ipv4 sysctls.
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

/* Checks the kernel's IPv4 sockets through raw system calls, so every expected failure is written
   as minus the error number. main() mounts /proc and /sys and then runs one group of checks after
   another; each group opens and closes its own sockets. The groups share the kernel's state, above
   all the net.ipv4 sysctls and the links: a group that changes a sysctl puts it back, because
   sysctls() later compares the defaults. Checks that need another user run in a forked child,
   which reports by its exit status. */
#define NR_syslog 4103
#define NR_mount 4021
#define NR_mkdir 4039
#define NR_stat64 4213
#define NR_getdents64 4219

#define AF_INET 2
#define AF_UNSPEC 0
#define AF_INET6 10
#define SOCK_RAW 3
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
/* The SO_ numbers are those of MIPS. Other architectures commonly use different ones, such as 2
   for SO_REUSEADDR, and those would select something else here. */
#define SO_REUSEADDR 0x0004
#define SO_BROADCAST 0x0020
#define SO_REUSEPORT 0x0200
#define SO_BINDTODEVICE 25
#define SO_PROTOCOL 0x1028
#define MSG_OOB 0x1
#define MSG_ERRQUEUE 0x2000
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_MTU 14
#define IP_MULTICAST_TTL 33
#define UDP_CORK 1

/* MIPS error numbers the test library does not name. */
#define EDESTADDRREQ 96
#define ENOPROTOOPT 99
#define EPROTONOSUPPORT 120
#define EOPNOTSUPP 122
#define EADDRINUSE 125
#define EADDRNOTAVAIL 126
#define ENETUNREACH 128
#define ECONNREFUSED 146

/* Sixteen bytes in all (2 + 2 + 4 + 8), which is why the checks pass 15 as the length that is just
   too short. Port and address are kept in network byte order. */
struct sockaddr_in {
	unsigned short sin_family;
	unsigned short sin_port;
	unsigned int sin_addr;
	unsigned char sin_zero[8];
};

/* The shift is done in int, so the cast is needed to drop the bits above 16: 0x1234 gives 0x123412
   and is cut to 0x3412. Swapping twice restores the value, so the same function serves as ntohs. */
static unsigned short htons(unsigned short v) { return (unsigned short)(v << 8 | v >> 8); }
static unsigned int htonl(unsigned int v) { return __builtin_bswap32(v); }
#define ntohs htons

static long socket(int family, int type, int protocol) { return __syscall3(SYS_socket, family, type, protocol); }
static long bind(long fd, const void *addr, int len) { return __syscall3(SYS_bind, fd, (long)addr, len); }
static long connect(long fd, const void *addr, int len) { return __syscall3(SYS_connect, fd, (long)addr, len); }
static long setsockopt(long fd, int level, int name, const void *val, unsigned int len)
{
	/* The call has five arguments; the zero only fills the helper's sixth slot. */
	return __syscall6(SYS_setsockopt, fd, level, name, (long)val, len, 0);
}
static long getsockopt(long fd, int level, int name, void *val, unsigned int *len)
{
	return __syscall6(SYS_getsockopt, fd, level, name, (long)val, (long)len, 0);
}
static long sendto(long fd, const void *buf, unsigned long len, unsigned int flags, const void *to, int tolen)
{
	return __syscall6(SYS_sendto, fd, (long)buf, (long)len, flags, (long)to, tolen);
}
static long send(long fd, const void *buf, unsigned long len, unsigned int flags)
{
	return __syscall4(SYS_send, fd, (long)buf, (long)len, flags);
}
static long recv(long fd, void *buf, unsigned long len, unsigned int flags)
{
	return __syscall4(SYS_recv, fd, (long)buf, (long)len, flags);
}
static long sendmsg(long fd, const struct msghdr *msg, unsigned int flags)
{
	return __syscall3(SYS_sendmsg, fd, (long)msg, flags);
}
static long getpeername(long fd, void *addr, unsigned int *len)
{
	return __syscall3(SYS_getpeername, fd, (long)addr, (long)len);
}
static long shutdown(long fd, int how) { return __syscall2(SYS_shutdown, fd, how); }

/* The raw result already is the value or minus the error. */
#define R(call) (call)

static int udp_socket(void) { return (int)socket(AF_INET, SOCK_DGRAM, 0); }

/* Takes address and port in host order, so callers can write 0x7f000001 for 127.0.0.1. The memset
   also clears the padding, which leaves no stack bytes in what the kernel is given. */
static struct sockaddr_in sin_of(unsigned int addr, unsigned short port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr = htonl(addr);
	return sin;
}

static int bind_to(int fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in sin = sin_of(addr, port);
	return (int)bind(fd, &sin, sizeof(sin));
}

/* Returns 0 when getsockname fails, and also for a socket without a port. Both fall outside the
   port ranges the callers test for, so they show up as failed checks. */
static unsigned short local_port(int fd)
{
	struct sockaddr_in sin;
	unsigned int len = sizeof(sin);
	if (__syscall3(SYS_getsockname, fd, (long)&sin, (long)&len))
		return 0;
	return ntohs(sin.sin_port);
}

/* Syslog action 3 reads the log without consuming it, so repeated calls see the same text. An
   error leaves an empty string and a count of 0. The search resumes one character after each
   match. */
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

/* Makes a single read of at most size - 1 bytes, which leaves room for the terminator, and returns
   the byte count or minus the error. 4005 and 4003 are open and read in the MIPS o32 numbering. */
static long read_file(const char *path, char *buf, size_t size)
{
	long fd = __syscall3(4005, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = __syscall3(4003, fd, (long)buf, (long)(size - 1));
	close((int)fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

/* Sends the whole text in one write, since a sysctl parses each write as a value of its own. No
   newline or terminator is added. Success is the number of bytes written, so callers test for more
   than 0, and a refused value comes back as minus the error. */
static long write_file(const char *path, const char *text)
{
	long fd = __syscall3(4005, (long)path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = __syscall3(4004, fd, (long)text, (long)strlen(text));
	close((int)fd);
	return n;
}

/* Compares the complete text, so the wanted string must include the final newline and, for entries
   with several numbers, the tabs between them. */
static void check_sysctl(const char *name, const char *want)
{
	char path[128], buf[128];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
	read_file(path, buf, sizeof(buf));
	CHECK_STR(buf, want, name);
}

static void creation(void)
{
	int fd = udp_socket();
	int proto = 0;
	unsigned int len = sizeof(proto);
	/* proto starts at 0, the protocol that was asked for, so reading 17 proves that the kernel
	   replaced it with UDP's number. */
	CHECK(fd >= 0 && !getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) && proto == IPPROTO_UDP,
	      "(AF_INET, SOCK_DGRAM, 0) is UDP");
	close(fd);
	fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	CHECK(fd >= 0, "(AF_INET, SOCK_DGRAM, 17)");
	close(fd);
	CHECK_EQ(R(socket(AF_INET, SOCK_STREAM, IPPROTO_UDP)), -EPROTONOSUPPORT, "SOCK_STREAM with protocol 17");
	CHECK_EQ(R(socket(AF_INET, SOCK_DGRAM, IPPROTO_TCP)), -EPROTONOSUPPORT, "SOCK_DGRAM with protocol 6");
	/* The newline belongs to the pattern: without it the line of a family such as 29 would be
	   counted as well. */
	CHECK_EQ(log_count("NET: Registered protocol family 2\n"), 1, "the family registered once");
	/* 100 entries are raised to 256, and 4096 bytes over 256 slots makes 16 bytes each. proc_udp()
	   relies on this table size for its slot number. */
	CHECK_EQ(log_count("UDP hash table entries: 256 (order: 0, 4096 bytes)\n"), 1,
		 "uhash_entries=100 gives 256 slots");
}

static void binding(void)
{
	int a = udp_socket(), b = udp_socket();
	struct sockaddr_in sin = sin_of(0, 0);
	CHECK_EQ(R(bind(a, (void *)&sin, 15)), -EINVAL, "bind with length 15");
	sin.sin_family = AF_INET6;
	CHECK_EQ(R(bind(a, (void *)&sin, sizeof(sin))), -EAFNOSUPPORT, "bind with AF_INET6");
	/* AF_UNSPEC is accepted here together with the any address. Port 0 asks the kernel to choose,
	   which the range check on p then confirms. */
	sin.sin_family = AF_UNSPEC;
	CHECK_EQ(R(bind(a, (void *)&sin, sizeof(sin))), 0, "AF_UNSPEC with 0.0.0.0 binds");
	unsigned short p = local_port(a);
	CHECK(p >= 32768 && p <= 61000, "an automatic port from the local range");
	CHECK_EQ(bind_to(a, 0, 5000), -EINVAL, "a second bind");
	/* b sets no sharing option and names the port a just received, so the conflict is certain
	   whatever number was chosen. */
	CHECK_EQ(bind_to(b, 0, p), -EADDRINUSE, "the port is taken");
	close(b);
	/* A new socket is used in each round because the port is picked only while a socket has none.
	   The send's own result is ignored: it may fail for want of a route, but the port has been
	   chosen by then. */
	for (int i = 0; i < 20; i++) {
		int s = udp_socket();
		struct sockaddr_in to = sin_of(0x7f000001, 9);
		/* A send binds an unbound socket first. */
		sendto(s, "x", 1, 0, (void *)&to, sizeof(to));
		p = local_port(s);
		CHECK(p >= 32768 && p <= 61000, "the port a send picks lies in 32768-61000");
		close(s);
	}
	close(a);

	/* The unprivileged: a low port refused before the bound check. */
	int bound = udp_socket();
	/* The socket gets its automatic port before the fork, so the child inherits one that is
	   already bound. */
	bind_to(bound, 0, 0);
	int pid = fork();
	if (!pid) {
		/* The group must change first: once the user is no longer root, setgid to another group
		   would be refused. */
		setgid(1000);
		setuid(1000);
		int s = udp_socket();
		/* A second bind normally gives EINVAL, as checked above, so EACCES on the bound socket
		   shows that the privilege test runs first. 1024 is the lowest port that needs no
		   privilege. */
		int ok = bind_to(s, 0, 80) == -EACCES && bind_to(bound, 0, 80) == -EACCES && !bind_to(s, 0, 1024);
		/* The child leaves at once, or it would go on to run the remaining groups and print a
		   second summary. */
		_exit(ok ? 0 : 1);
	}
	/* Starts as a nonzero value, so a waitpid that fails can't be mistaken for a child that
	   succeeded. */
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0, "port 80 unprivileged EACCES, also on a bound socket; 1024 binds");
	close(bound);
}

/* One pair of sockets, a bound first and b second, with the options, addresses and devices each
   gets before its bind. want is the result of the second bind; a null device means the socket is
   tied to none. */
struct share_case {
	const char *name;
	int opt_a, opt_b;  /* socket option set on each, 0 none */
	unsigned int addr_a, addr_b;
	const char *dev_a, *dev_b;
	int want;
};

static void sharing(void)
{
	static const struct share_case cases[] = {
		{"no options", 0, 0, 0, 0, 0, 0, -EADDRINUSE},
		{"SO_REUSEADDR on both", SO_REUSEADDR, SO_REUSEADDR, 0, 0, 0, 0, 0},
		{"SO_REUSEADDR on one", SO_REUSEADDR, 0, 0, 0, 0, 0, -EADDRINUSE},
		{"SO_REUSEPORT on both, one user", SO_REUSEPORT, SO_REUSEPORT, 0, 0, 0, 0, 0},
		{"SO_REUSEPORT on one", SO_REUSEPORT, 0, 0, 0, 0, 0, -EADDRINUSE},
		{"distinct devices", 0, 0, 0, 0, "lo", "eth0", 0},
		{"one device, the other none", 0, 0, 0, 0, "lo", 0, -EADDRINUSE},
		{"distinct addresses", 0, 0, 0x0a000001, 0x0a000002, 0, 0, 0},
		{"an address and the any address", 0, 0, 0x0a000001, 0, 0, 0, -EADDRINUSE},
		{"one address twice", 0, 0, 0x0a000001, 0x0a000001, 0, 0, -EADDRINUSE},
	};
	write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", "1");
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct share_case *c = &cases[i];
		int a = udp_socket(), b = udp_socket(), one = 1;
		if (c->opt_a)
			setsockopt(a, SOL_SOCKET, c->opt_a, &one, sizeof(one));
		if (c->opt_b)
			setsockopt(b, SOL_SOCKET, c->opt_b, &one, sizeof(one));
		if (c->dev_a)
			setsockopt(a, SOL_SOCKET, SO_BINDTODEVICE, c->dev_a, strlen(c->dev_a) + 1);
		if (c->dev_b)
			setsockopt(b, SOL_SOCKET, SO_BINDTODEVICE, c->dev_b, strlen(c->dev_b) + 1);
		/* Every case has a port of its own, 7000 for the first and 7009 for the tenth, so no case
		   can collide with another. The options are set before this point because the conflict
		   check at bind time looks at them. */
		int first = bind_to(a, c->addr_a, 7000 + i);
		/* An error of the first bind is reported in place of the second's result, so a case that
		   wants 0 passes only when both binds succeed. */
		CHECK_EQ(first ? first : bind_to(b, c->addr_b, 7000 + i), c->want, c->name);
		close(a);
		close(b);
	}
	/* Put back for sysctls(), which expects this entry to read 0. */
	write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", "0");
	/* SO_REUSEPORT needs the same user. */
	int a = udp_socket(), one = 1;
	setsockopt(a, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
	bind_to(a, 0, 7100);
	/* The table showed that two sockets of one user may share with SO_REUSEPORT. Here only the
	   owner differs: the child changes its user before it creates b, so the new socket belongs to
	   user 1000 while a stays root's. */
	int pid = fork();
	if (!pid) {
		setuid(1000);
		int b = udp_socket();
		setsockopt(b, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
		_exit(bind_to(b, 0, 7100) == -EADDRINUSE ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0, "SO_REUSEPORT of another user EADDRINUSE");
	close(a);
}

static void connecting(void)
{
	int fd = udp_socket();
	struct sockaddr_in sin = sin_of(0x7f000001, 9);
	CHECK_EQ(R(connect(fd, (void *)&sin, 15)), -EINVAL, "connect with length 15");
	sin.sin_family = AF_INET6;
	CHECK_EQ(R(connect(fd, (void *)&sin, sizeof(sin))), -EAFNOSUPPORT, "connect with AF_INET6");
	sin.sin_family = AF_UNSPEC;
	/* Succeeds although the socket never had a peer: disconnecting doesn't require a connection. */
	CHECK_EQ(R(connect(fd, (void *)&sin, sizeof(sin))), 0, "AF_UNSPEC disconnects");
	struct sockaddr_in peer;
	unsigned int len = sizeof(peer);
	CHECK_EQ(R(getpeername(fd, (void *)&peer, &len)), -ENOTCONN, "no peer after the disconnect");
	CHECK_EQ(R(shutdown(fd, SHUT_RDWR)), -ENOTCONN, "shutdown of an unconnected socket");
	/* The socket is still unconnected, so EINVAL instead of ENOTCONN shows that the argument is
	   checked before the state. The valid values are 0 to 2. */
	CHECK_EQ(R(shutdown(fd, 3)), -EINVAL, "shutdown(3)");
	close(fd);
}

static void sending(void)
{
	static char big[65536];
	int fd = udp_socket();
	struct sockaddr_in to = sin_of(0x7f000001, 9);
	/* One byte more than 65535, the most a 16-bit length field can express. */
	CHECK_EQ(R(sendto(fd, big, sizeof(big), 0, (void *)&to, sizeof(to))), -EMSGSIZE, "65536 bytes");
	/* Both the length and the flag are wrong here. The next call repeats the flag with 10 bytes,
	   so the two results together fix the order of the checks. */
	CHECK_EQ(R(sendto(fd, big, sizeof(big), MSG_OOB, (void *)&to, sizeof(to))), -EMSGSIZE,
		 "65536 bytes with MSG_OOB: the length first");
	CHECK_EQ(R(sendto(fd, big, 10, MSG_OOB, (void *)&to, sizeof(to))), -EOPNOTSUPP, "MSG_OOB");
	CHECK_EQ(R(send(fd, "x", 1, 0)), -EDESTADDRREQ, "send() unconnected");
	to.sin_port = 0;
	CHECK_EQ(R(sendto(fd, "x", 1, 0, (void *)&to, sizeof(to))), -EINVAL, "sendto port 0");
	to.sin_port = htons(9);
	/* The port is valid again by now, so the short name is the only reason left to refuse the
	   call. The next check likewise changes the family alone. */
	CHECK_EQ(R(sendto(fd, "x", 1, 0, (void *)&to, 15)), -EINVAL, "sendto with a 15-byte name");
	to.sin_family = AF_INET6;
	CHECK_EQ(R(sendto(fd, "x", 1, 0, (void *)&to, sizeof(to))), -EAFNOSUPPORT, "sendto AF_INET6");
	close(fd);
}

static long send_cmsg(int fd, int type, const void *data, unsigned int len)
{
	char control[64];
	memset(control, 0, sizeof(control));
	struct cmsghdr *c = (struct cmsghdr *)control;
	c->len = sizeof(*c) + len;
	c->level = IPPROTO_IP;
	c->type = type;
	memcpy(control + sizeof(*c), data, len);
	struct sockaddr_in to = sin_of(0x7f000001, 9);
	struct iovec iov = {"x", 1};
	/* The header's own length is exact, while the total is rounded up to a multiple of 4: 4 data
	   bytes give 16 for both, and a single byte would give 13 and 16. */
	struct msghdr msg = {&to, sizeof(to), &iov, 1, control, (unsigned int)(sizeof(*c) + ((len + 3) & ~3u)), 0};
	return sendmsg(fd, &msg, 0);
}

/* Kilobytes from the Slab line of /proc/meminfo, or -1 if there is no such line. strtol skips the
   blanks between the label and the number. */
static long slab_kb(void)
{
	char text[2048];
	read_file("/proc/meminfo", text, sizeof(text));
	const char *p = strstr(text, "Slab:");
	return p ? strtol(p + 5, NULL, 10) : -1;
}

/* IP_RETOPTS with 40 NOPs, then a control message IP_TTL 0 that refuses
   the send. */
static long send_options_then_refused(int fd)
{
	/* An array of words keeps the headers aligned. It has 17 words, 68 bytes: a header with 40
	   option bytes, then a header with a 4-byte value. */
	unsigned int control[(12 + 40 + 16) / 4];
	memset(control, 0, sizeof(control));
	struct cmsghdr *c = (struct cmsghdr *)control;
	c->len = 12 + 40;
	c->level = IPPROTO_IP;
	c->type = IP_RETOPTS;
	memset((char *)control + 12, 1, 40);
	/* The second header follows directly at byte 52, already a multiple of 4, so no padding is
	   needed. The order matters: the options have to be taken in before the bad TTL stops the
	   send. The TTL itself is the 0 left by the memset. */
	c = (struct cmsghdr *)((char *)control + 12 + 40);
	c->len = 16;
	c->level = IPPROTO_IP;
	c->type = IP_TTL;
	struct sockaddr_in to = sin_of(0x7f000001, 9);
	struct iovec iov = {"x", 1};
	struct msghdr msg = {&to, sizeof(to), &iov, 1, control, sizeof(control), 0};
	return sendmsg(fd, &msg, 0);
}

static void options(void)
{
	int fd = udp_socket(), v;
	unsigned char byte = 0;
	unsigned int len;
	CHECK_EQ(R(setsockopt(fd, IPPROTO_IP, IP_TTL, &byte, 1)), -EINVAL, "IP_TTL one byte 0");
	CHECK_EQ(R(setsockopt(fd, IPPROTO_IP, IP_TTL, &byte, 0)), -EINVAL, "IP_TTL length 0");
	v = 256;
	CHECK_EQ(R(setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof(v))), -EINVAL, "IP_TTL 256");
	/* Moves the TTL away from its default first; otherwise reading 64 after the -1 would not show
	   that -1 restores it. */
	v = 200;
	setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof(v));
	v = -1;
	CHECK_EQ(R(setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof(v))), 0, "IP_TTL -1");
	len = sizeof(v);
	v = 0;
	getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len);
	CHECK(v == 64 && len == 4, "IP_TTL reads back the default 64");
	char small = 0;
	len = 1;
	getsockopt(fd, IPPROTO_IP, IP_TTL, &small, &len);
	/* The returned length follows the buffer: a one-byte buffer gets the value as a single byte,
	   not the first part of a four-byte answer with length 4. */
	CHECK(small == 64 && len == 1, "IP_TTL into one byte: one byte, length 1");
	len = sizeof(v);
	CHECK_EQ(R(getsockopt(fd, IPPROTO_IP, IP_MTU, &v, &len)), -ENOTCONN, "IP_MTU unconnected");
	/* The low two bits of 0xb9, the ECN field, are 01. If they were masked off, the option would
	   read back as 0xb8. */
	v = 0xb9;
	setsockopt(fd, IPPROTO_IP, IP_TOS, &v, sizeof(v));
	len = sizeof(v);
	getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len);
	CHECK_EQ(v, 0xb9, "IP_TOS on a datagram socket keeps every bit");
	v = -1;
	setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof(v));
	len = sizeof(v);
	getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len);
	CHECK_EQ(v, 1, "IP_MULTICAST_TTL -1 means 1");
	v = 6;
	CHECK_EQ(R(setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v))), -EINVAL, "IP_MTU_DISCOVER 6");
	v = 1;
	CHECK_EQ(R(setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &v, sizeof(v))), -ENOPROTOOPT, "IP_HDRINCL on UDP");
	CHECK_EQ(R(setsockopt(fd, 5, IP_TTL, &v, sizeof(v))), -ENOPROTOOPT, "level 5 set");
	len = sizeof(v);
	CHECK_EQ(R(getsockopt(fd, IPPROTO_IP, 9, &v, &len)), -ENOPROTOOPT, "IP_PKTOPTIONS on UDP");
	v = 1;
	setsockopt(fd, IPPROTO_IP, IP_RECVERR, &v, sizeof(v));
	len = sizeof(v);
	getsockopt(fd, IPPROTO_IP, IP_RECVERR, &v, &len);
	CHECK_EQ(v, 1, "IP_RECVERR on");
	char buf[16];
	/* The call returns at once even though the socket is a blocking one; waiting here would hang
	   the test. */
	CHECK_EQ(R(recv(fd, buf, sizeof(buf), MSG_ERRQUEUE)), -EAGAIN, "an empty error queue");
	/* Send control messages are checked before any route. */
	v = 0;
	CHECK_EQ(send_cmsg(fd, IP_TTL, &v, sizeof(v)), -EINVAL, "control message IP_TTL 0");
	v = 256;
	CHECK_EQ(send_cmsg(fd, IP_TTL, &v, sizeof(v)), -EINVAL, "control message IP_TTL 256");
	char pktinfo[20] = {0};
	/* An IPv4 packet-info structure has 12 bytes, an index and two addresses, so 20 is refused for
	   its length alone. */
	CHECK_EQ(send_cmsg(fd, IP_PKTINFO, pktinfo, 20), -EINVAL, "control message IP_PKTINFO of length 20");
	CHECK_EQ(send_cmsg(fd, 99, &v, sizeof(v)), -EINVAL, "control message of an unknown type");
	/* The options of a refused message list are not kept. */
	long slab = slab_kb(), refused = 0;
	/* The count of refusals shows that each send got as far as the bad TTL. If the 40 option bytes
	   were left behind each time, 4000 sends would hold at least 160000 bytes, about 156 kB, well
	   above the 64 kB allowed for other slab growth. */
	for (int i = 0; i < 4000; i++)
		refused += send_options_then_refused(fd) == -EINVAL;
	CHECK_EQ(refused, 4000, "IP_RETOPTS then IP_TTL 0: EINVAL");
	CHECK(slab_kb() - slab < 64, "4000 such sends keep no memory");
	/* UDP's own options. */
	v = 3;
	CHECK_EQ(R(setsockopt(fd, IPPROTO_UDP, 10, &v, sizeof(v))), -ENOPROTOOPT, "UDP-Lite coverage on UDP");
	len = sizeof(v);
	/* The -1 makes sure that the 0 read back was written by the kernel. */
	v = -1;
	getsockopt(fd, IPPROTO_UDP, 10, &v, &len);
	CHECK_EQ(v, 0, "UDP-Lite coverage reads 0 on UDP");
	v = 1;
	/* The option takes an int, so two bytes are too few even though the value itself is valid. */
	CHECK_EQ(R(setsockopt(fd, IPPROTO_UDP, UDP_CORK, &v, 2)), -EINVAL, "UDP_CORK length 2");
	close(fd);
}

static void proc_udp(void)
{
	int fd = udp_socket();
	/* Port 7 is a privileged port, so this group has to run as root. */
	bind_to(fd, 0, 7);
	static char text[8192];
	read_file("/proc/net/udp", text, sizeof(text));
	const char *heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops";
	CHECK(!strncmp(text, heading, strlen(heading)), "the heading");
	char *nl = strchr(text, '\n');
	CHECK(nl && nl - text == 127, "the heading padded to 127");
	/* Ports are printed in hexadecimal. The pattern covers the end of the local address, an empty
	   remote address and the state, and so finds the line without knowing its position in the
	   file. */
	char *line = strstr(text, ":0007 00000000:0000 07 ");
	CHECK(line != NULL, "the port-7 socket: 00000000:0007, state 07");
	if (line) {
		/* The match lies in the middle of the line, so walk back to the character after the
		   previous newline to measure the whole line and read its first column. */
		char *start = line;
		while (start > text && start[-1] != '\n')
			start--;
		nl = strchr(line, '\n');
		CHECK(nl && nl - start == 127, "its line padded to 127");
		unsigned int slot = 0;
		/* Skips the padding and collects digits until the colon after the slot number. With 256
		   slots, port 7 belongs in slot 7. */
		for (char *q = start; *q == ' ' || (*q >= '0' && *q <= '9'); q++)
			if (*q != ' ')
				slot = slot * 10 + (unsigned int)(*q - '0');
		CHECK_EQ(slot, 7, "its primary slot");
	}
	close(fd);
}

/* The mode is compared for every entry, even where the value is left out. */
struct sysctl_case {
	const char *name;
	const char *value;  /* 0: not checked */
	unsigned int mode;
};

/* The ARP ioctls' argument, 68 bytes: three 16-byte addresses with the flags after the second,
   then the device name. sockaddr_in can stand in for the general address type because it has the
   same size. */
struct arp_request {
	struct sockaddr_in pa;
	struct sockaddr_in ha;  /* family 1 (Ethernet), the address in the first 6 bytes after it */
	int flags;
	struct sockaddr_in netmask;
	char dev[16];
};
#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_NETMASK 0x20
#define IFF_UP 0x1
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914

/* The request holds the device name in its first 16 bytes and the flags as a short at byte 16. The
   flags are read first so that setting IFF_UP keeps the others as they were. */
static void set_up(int fd, const char *dev)
{
	char ifr[32] = {0};
	strcpy(ifr, dev);
	__syscall3(4054, fd, SIOCGIFFLAGS, (long)ifr);
	*(short *)(ifr + 16) |= IFF_UP;
	__syscall3(4054, fd, SIOCSIFFLAGS, (long)ifr);
}

static void arp_requests(void)
{
	int fd = udp_socket();
	set_up(fd, "eth0");
	struct arp_request r;
	memset(&r, 0, sizeof(r));
	r.pa = sin_of(0x0a0000fe, 0);
	strcpy(r.dev, "eth0");
	CHECK_EQ(__syscall3(4054, fd, SIOCGARP, (long)&r), -ENXIO, "SIOCGARP of an unknown address");
	r.ha.sin_family = 1;
	r.flags = ATF_PUBL | ATF_NETMASK;
	r.netmask = sin_of(0xffff0000, 0);
	CHECK_EQ(__syscall3(4054, fd, SIOCSARP, (long)&r), -EINVAL, "SIOCSARP with PUBL and mask 255.255.0.0");
	/* Drops the mask flag that caused the previous refusal, so the child's request can fail only
	   for lack of privilege. */
	r.flags = ATF_PERM;
	int pid = fork();
	if (!pid) {
		setuid(1000);
		/* The descriptor was opened by root and inherited, so EPERM shows that the caller's
		   capability at the time of the call counts, not the opener's. */
		_exit(__syscall3(4054, fd, SIOCSARP, (long)&r) == -EPERM ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0, "SIOCSARP without CAP_NET_ADMIN EPERM");
	close(fd);
}

static void local_addresses(void)
{
	int fd = udp_socket();
	set_up(fd, "lo");
	CHECK_EQ(bind_to(fd, 0x7f000001, 0), 0, "127.0.0.1 binds once lo is up");
	close(fd);
	static const struct {
		const char *name;
		int option;  /* IP_FREEBIND 15, IP_TRANSPARENT 19, or 0 */
		int nonlocal;
		int want;
	} cases[] = {
		{"a foreign address EADDRNOTAVAIL", 0, 0, -EADDRNOTAVAIL},
		{"a foreign address with ip_nonlocal_bind", 0, 1, 0},
		{"a foreign address with IP_FREEBIND", 15, 0, 0},
		{"a foreign address with IP_TRANSPARENT", 19, 0, 0},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int one = 1;
		fd = udp_socket();
		/* Written in every round, so no case inherits the setting of the one before. The address
		   tried is 10.9.9.9. */
		write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", cases[i].nonlocal ? "1" : "0");
		if (cases[i].option)
			setsockopt(fd, IPPROTO_IP, cases[i].option, &one, sizeof(one));
		CHECK_EQ(bind_to(fd, 0x0a090909, 0), cases[i].want, cases[i].name);
		close(fd);
	}
	write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", "0");
}

static void sysctls(void)
{
	static const struct sysctl_case table[] = {
		/* The namespace's 19. */
		{"icmp_echo_ignore_all", "0\n", 0644},
		{"icmp_echo_ignore_broadcasts", "1\n", 0644},
		{"icmp_ignore_bogus_error_responses", "1\n", 0644},
		{"icmp_errors_use_inbound_ifaddr", "0\n", 0644},
		{"icmp_ratelimit", "1000\n", 0644},
		{"icmp_ratemask", "6168\n", 0644},
		{"ping_group_range", "1\t0\n", 0644},
		{"tcp_ecn", "2\n", 0644},
		{"ip_local_port_range", "32768\t61000\n", 0644},
		{"ip_local_reserved_ports", 0, 0644},
		{"ip_no_pmtu_disc", "0\n", 0644},
		{"ip_forward_use_pmtu", "0\n", 0644},
		{"ip_nonlocal_bind", "0\n", 0644},
		{"fwmark_reflect", "0\n", 0644},
		{"tcp_fwmark_accept", "0\n", 0644},
		{"tcp_mtu_probing", "0\n", 0644},
		{"tcp_base_mss", "1024\n", 0644},
		{"tcp_probe_threshold", "8\n", 0644},
		{"tcp_probe_interval", "600\n", 0644},
		/* The 66 global ones. */
		{"tcp_timestamps", "1\n", 0644},
		{"tcp_window_scaling", "1\n", 0644},
		{"tcp_sack", "1\n", 0644},
		{"tcp_retrans_collapse", "1\n", 0644},
		{"tcp_syn_retries", "6\n", 0644},
		{"tcp_synack_retries", "5\n", 0644},
		{"tcp_max_orphans", 0, 0644},
		{"tcp_max_tw_buckets", 0, 0644},
		{"tcp_keepalive_time", "7200\n", 0644},
		{"tcp_keepalive_probes", "9\n", 0644},
		{"tcp_keepalive_intvl", "75\n", 0644},
		{"tcp_retries1", "3\n", 0644},
		{"tcp_retries2", "15\n", 0644},
		{"tcp_fin_timeout", "60\n", 0644},
		{"tcp_syncookies", "1\n", 0644},
		{"tcp_fastopen", "1\n", 0644},
		{"tcp_fastopen_key", "00000000-00000000-00000000-00000000\n", 0600},
		{"tcp_tw_recycle", "0\n", 0644},
		{"tcp_abort_on_overflow", "0\n", 0644},
		{"tcp_stdurg", "0\n", 0644},
		{"tcp_rfc1337", "0\n", 0644},
		{"tcp_max_syn_backlog", "128\n", 0644},
		{"ip_default_ttl", "64\n", 0644},
		{"ip_early_demux", "1\n", 0644},
		{"ip_dynaddr", "0\n", 0644},
		{"igmp_max_memberships", "20\n", 0644},
		{"igmp_max_msf", "10\n", 0644},
		{"igmp_qrv", "2\n", 0644},
		{"inet_peer_threshold", 0, 0644},
		{"inet_peer_minttl", "120\n", 0644},
		{"inet_peer_maxttl", "600\n", 0644},
		{"tcp_orphan_retries", "0\n", 0644},
		{"tcp_fack", "1\n", 0644},
		{"tcp_reordering", "3\n", 0644},
		{"tcp_max_reordering", "300\n", 0644},
		{"tcp_dsack", "1\n", 0644},
		{"tcp_mem", 0, 0644},
		{"tcp_wmem", 0, 0644},
		{"tcp_notsent_lowat", "-1\n", 0644},
		{"tcp_rmem", 0, 0644},
		{"tcp_app_win", "31\n", 0644},
		{"tcp_adv_win_scale", "1\n", 0644},
		{"tcp_tw_reuse", "0\n", 0644},
		{"tcp_frto", "2\n", 0644},
		{"tcp_low_latency", "0\n", 0644},
		{"tcp_no_metrics_save", "0\n", 0644},
		{"tcp_moderate_rcvbuf", "1\n", 0644},
		{"tcp_tso_win_divisor", "3\n", 0644},
		{"tcp_congestion_control", "cubic\n", 0644},
		{"tcp_workaround_signed_windows", "0\n", 0644},
		{"tcp_limit_output_bytes", "131072\n", 0644},
		{"tcp_challenge_ack_limit", "100\n", 0644},
		{"tcp_slow_start_after_idle", "1\n", 0644},
		{"tcp_available_congestion_control", "cubic reno\n", 0444},
		{"tcp_allowed_congestion_control", "cubic reno\n", 0644},
		{"tcp_thin_linear_timeouts", "0\n", 0644},
		{"tcp_thin_dupack", "0\n", 0644},
		{"tcp_early_retrans", "3\n", 0644},
		{"tcp_min_tso_segs", "2\n", 0644},
		{"tcp_autocorking", "1\n", 0644},
		{"tcp_invalid_ratelimit", "500\n", 0644},
		{"icmp_msgs_per_sec", "1000\n", 0644},
		{"icmp_msgs_burst", "50\n", 0644},
		{"udp_mem", 0, 0644},
		{"udp_rmem_min", "4096\n", 0644},
		{"udp_wmem_min", "4096\n", 0644},
	};
	/* Catches an entry dropped from or added to the table by mistake; a change to the table has to
	   change this number as well. */
	CHECK_EQ(sizeof(table) / sizeof(table[0]), 85, "19 namespace and 66 global entries listed");
	for (unsigned int i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		char path[128], buf[128], name[160];
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", table[i].name);
		/* Word 6 is the one at byte 24. Masking it with 07777 removes the file type, so a regular
		   file of mode 0100644 compares equal to 0644. */
		unsigned int st[32];
		snprintf(name, sizeof(name), "%s mode %o", table[i].name, table[i].mode);
		/* stat64: the mode at byte 24. */
		CHECK(!__syscall2(NR_stat64, (long)path, (long)st) && (st[6] & 07777) == table[i].mode, name);
		if (table[i].value) {
			read_file(path, buf, sizeof(buf));
			CHECK_STR(buf, table[i].value, table[i].name);
		}
	}
	/* Every tcp_ entry of the directory is one of the table's, and none is missing. */
	int tcp_listed = 0, tcp_found = 0, tcp_unknown = 0;
	for (unsigned int i = 0; i < sizeof(table) / sizeof(table[0]); i++)
		tcp_listed += !strncmp(table[i].name, "tcp_", 4);
	char dents[4096];
	long n;
	int dir = (int)__syscall3(4005, (long)"/proc/sys/net/ipv4", O_RDONLY, 0);
	while (dir >= 0 && (n = __syscall3(NR_getdents64, dir, (long)dents, sizeof(dents))) > 0) {
		/* Records vary in length. Each gives its own size in the two bytes at offset 16, and the
		   name starts at byte 19, right after the one-byte type. */
		for (long off = 0; off < n; off += *(unsigned short *)(dents + off + 16)) {
			const char *entry = dents + off + 19;  /* after inode, offset, length and type */
			if (strncmp(entry, "tcp_", 4))
				continue;
			/* A linear search; ending at the table's size means that the name isn't listed. */
			unsigned int i = 0;
			while (i < sizeof(table) / sizeof(table[0]) && strcmp(table[i].name, entry))
				i++;
			if (i == sizeof(table) / sizeof(table[0])) {
				printf("unexpected /proc/sys/net/ipv4/%s\n", entry);
				tcp_unknown++;
			}
			tcp_found++;
		}
	}
	if (dir >= 0)
		close(dir);
	CHECK_EQ(tcp_listed, 58, "6 namespace and 52 global tcp_ entries listed");
	/* Names in a directory are distinct, so equal counts with no unknown name mean that no listed
	   entry is missing either. */
	CHECK(dir >= 0 && tcp_found == tcp_listed && !tcp_unknown,
	      "the directory holds exactly the tcp_ entries listed");
	/* One unknown name refuses the whole write: the list read next is unchanged, not cut down to
	   reno. */
	CHECK_EQ(write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "reno bogus"), -ENOENT,
		 "reno bogus into the allowed list: ENOENT");
	check_sysctl("tcp_allowed_congestion_control", "cubic reno\n");
	/* CUBIC's parameters, built in: the module-name dot parameter form. */
	struct {
		const char *name, *value;
		unsigned int mode;
	} cubic[] = {
		{"fast_convergence", "1\n", 0644},  {"beta", "717\n", 0644},		 {"initial_ssthresh", "0\n", 0644},
		{"bic_scale", "41\n", 0444},	    {"tcp_friendliness", "1\n", 0644},	 {"hystart", "1\n", 0644},
		{"hystart_detect", "3\n", 0644},    {"hystart_low_window", "16\n", 0644}, {"hystart_ack_delta", "2\n", 0644},
	};
	for (unsigned int i = 0; i < sizeof(cubic) / sizeof(cubic[0]); i++) {
		char path[128], buf[32], name[96];
		unsigned int st[32];
		snprintf(path, sizeof(path), "/sys/module/tcp_cubic/parameters/%s", cubic[i].name);
		snprintf(name, sizeof(name), "tcp_cubic.%s mode %o", cubic[i].name, cubic[i].mode);
		CHECK(!__syscall2(NR_stat64, (long)path, (long)st) && (st[6] & 07777) == cubic[i].mode, name);
		read_file(path, buf, sizeof(buf));
		CHECK_STR(buf, cubic[i].value, cubic[i].name);
	}
	const char *range = "/proc/sys/net/ipv4/ip_local_port_range";
	CHECK_EQ(write_file(range, "61000 32768"), -EINVAL, "61000 32768 EINVAL");
	check_sysctl("ip_local_port_range", "32768\t61000\n");
	/* The order is right this time, but 0 lies below the lowest port allowed. */
	CHECK_EQ(write_file(range, "0 10"), -EINVAL, "0 10 rejected by the limits");
	check_sysctl("ip_local_port_range", "32768\t61000\n");
	CHECK(write_file(range, "40000 40000") > 0, "a one-port range");
	int a = udp_socket(), b = udp_socket();
	/* Takes 40000, the only port in the range, so the automatic bind of b finds nothing left. */
	bind_to(a, 0, 0);
	CHECK_EQ(local_port(a), 40000, "the only port of the range");
	CHECK_EQ(bind_to(b, 0, 0), -EADDRINUSE, "no port left: EADDRINUSE");
	close(a);
	close(b);
	write_file(range, "32768 61000");
	/* Unlike the port range, a reversed pair is accepted here and reads as 1 0, a range that
	   contains no group. */
	CHECK(write_file("/proc/sys/net/ipv4/ping_group_range", "100 50") > 0, "100 50 into ping_group_range");
	check_sysctl("ping_group_range", "1\t0\n");
	write_file("/proc/sys/net/ipv4/ping_group_range", "0 10");
	check_sysctl("ping_group_range", "0\t10\n");
	write_file("/proc/sys/net/ipv4/ping_group_range", "1 0");
	CHECK_EQ(write_file("/proc/sys/net/ipv4/ip_default_ttl", "0"), -EINVAL, "ip_default_ttl 0");
	CHECK_EQ(write_file("/proc/sys/net/ipv4/tcp_syn_retries", "128"), -EINVAL, "tcp_syn_retries 128");
	CHECK_EQ(write_file("/proc/sys/net/ipv4/tcp_fastopen_key", "1-2-3"), -EINVAL, "a key of three numbers");
	/* The key is four hexadecimal words joined by dashes. Short words are accepted and read back
	   padded to eight digits. */
	CHECK(write_file("/proc/sys/net/ipv4/tcp_fastopen_key", "1-2-3-abcdef01") > 0, "a key of four");
	check_sysctl("tcp_fastopen_key", "00000001-00000002-00000003-abcdef01\n");
	/* Limits and units: a value outside the limits is refused with EINVAL and the old
	   one stays; a value inside reads back as written (times in their own unit). */
	static const struct {
		/* The name may carry a remark after a space, which the loop cuts off before it builds the
		   path. restore is null when the entry already holds its default afterwards, either
		   because the write was refused or because the default itself was written. */
		const char *name, *write;
		long want;	    /* 0: accepted */
		const char *after;  /* what the entry reads then */
		const char *restore;
	} ranges[] = {
		{"tcp_syn_retries", "0", -EINVAL, "6\n", 0},
		{"tcp_syn_retries", "128", -EINVAL, "6\n", 0},
		{"tcp_syn_retries", "1", 0, "1\n", "6"},
		{"tcp_syn_retries", "127", 0, "127\n", "6"},
		{"tcp_retries1", "256", -EINVAL, "3\n", 0},
		{"tcp_retries1", "255", 0, "255\n", "3"},
		{"tcp_retries1 has no lower limit", "-5", 0, "-5\n", "3"},
		{"tcp_adv_win_scale", "32", -EINVAL, "1\n", 0},
		{"tcp_adv_win_scale", "-32", -EINVAL, "1\n", 0},
		{"tcp_adv_win_scale", "-31", 0, "-31\n", "1"},
		{"tcp_adv_win_scale", "31", 0, "31\n", "1"},
		{"tcp_early_retrans", "5", -EINVAL, "3\n", 0},
		{"tcp_early_retrans", "-1", -EINVAL, "3\n", 0},
		{"tcp_early_retrans", "4", 0, "4\n", "3"},
		{"tcp_min_tso_segs", "65536", -EINVAL, "2\n", 0},
		{"tcp_min_tso_segs", "65535", 0, "65535\n", "2"},
		{"tcp_min_tso_segs", "-1", -EINVAL, "2\n", 0},
		{"tcp_autocorking", "2", -EINVAL, "1\n", 0},
		{"tcp_autocorking", "0", 0, "0\n", "1"},
		{"ip_default_ttl", "256", -EINVAL, "64\n", 0},
		{"icmp_msgs_per_sec", "-1", -EINVAL, "1000\n", 0},
		{"tcp_keepalive_time in seconds", "100", 0, "100\n", "7200"},
		{"tcp_fin_timeout in seconds", "30", 0, "30\n", "60"},
		{"tcp_invalid_ratelimit in milliseconds", "12", 0, "12\n", "500"},
		{"tcp_notsent_lowat", "4096", 0, "4096\n", "-1"},
		{"tcp_notsent_lowat back to no limit", "-1", 0, "-1\n", 0},
		{"tcp_reordering is plain", "0", 0, "0\n", "3"},
	};
	for (unsigned int i = 0; i < sizeof(ranges) / sizeof(ranges[0]); i++) {
		char path[128], entry[64];
		/* Copied because the table's strings are constant and the cut needs a writable one:
		   "tcp_retries1 has no lower limit" becomes "tcp_retries1". */
		snprintf(entry, sizeof(entry), "%s", ranges[i].name);
		if (strchr(entry, ' '))
			*strchr(entry, ' ') = 0;
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", entry);
		long r = write_file(path, ranges[i].write);
		char name[160];
		snprintf(name, sizeof(name), "%s %s", ranges[i].name, ranges[i].write);
		/* A successful write returns its byte count, 3 for "127", which is folded to 0 to match
		   the table. An error passes through unchanged. */
		CHECK_EQ(ranges[i].want ? r : (r > 0 ? 0 : r), ranges[i].want, name);
		check_sysctl(entry, ranges[i].after);
		if (ranges[i].restore)
			write_file(path, ranges[i].restore);
	}
	/* The default control: an unknown name ENOENT; a known one heads the list. */
	const char *ca = "/proc/sys/net/ipv4/tcp_congestion_control";
	CHECK_EQ(write_file(ca, "bogus"), -ENOENT, "tcp_congestion_control bogus ENOENT");
	check_sysctl("tcp_congestion_control", "cubic\n");
	CHECK(write_file(ca, "reno") > 0, "tcp_congestion_control reno");
	check_sysctl("tcp_congestion_control", "reno\n");
	/* Choosing reno moved it to the front, so the order of this list follows the current default.
	   Writing cubic below restores both entries. */
	check_sysctl("tcp_available_congestion_control", "reno cubic\n");
	write_file(ca, "cubic");
	check_sysctl("tcp_available_congestion_control", "cubic reno\n");
	static const struct {
		const char *name, *write;
	} vectors[] = {
		{"tcp_wmem", "0 16384 65536"},
		{"tcp_rmem", "4096 0 87380"},
	};
	/* One unacceptable number among three refuses the whole vector. The defaults of these entries
	   aren't fixed in the table above, so the text read before the write serves as the reference. */
	for (unsigned int i = 0; i < sizeof(vectors) / sizeof(vectors[0]); i++) {
		char path[128], before[128], after[128];
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", vectors[i].name);
		read_file(path, before, sizeof(before));
		CHECK_EQ(write_file(path, vectors[i].write), -EINVAL, vectors[i].name);
		read_file(path, after, sizeof(after));
		CHECK_STR(after, before, vectors[i].name);
	}
	CHECK(write_file("/proc/sys/net/ipv4/ip_local_reserved_ports", "40000-40001") > 0, "reserved ports");
	check_sysctl("ip_local_reserved_ports", "40000-40001\n");
	/* An automatic port never takes a reserved one. */
	write_file(range, "40000 40002");
	/* 40000 and 40001 are reserved and the range ends at 40002, so the automatic bind has just one
	   possible result. */
	a = udp_socket();
	bind_to(a, 0, 0);
	CHECK_EQ(local_port(a), 40002, "the one port left unreserved");
	close(a);
	write_file(range, "32768 61000");
	write_file("/proc/sys/net/ipv4/ip_local_reserved_ports", "");
}

int main(void)
{
	/* The mounts come first because most groups read or write files below /proc, and sysctls()
	   also needs /sys for the CUBIC parameters. A directory that already exists makes mkdir fail
	   harmlessly, so its result is ignored. */
	__syscall2(NR_mkdir, (long)"/proc", 0555);
	__syscall6(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	__syscall2(NR_mkdir, (long)"/sys", 0555);
	__syscall6(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	creation();
	binding();
	sharing();
	connecting();
	sending();
	options();
	proc_udp();
	/* Runs after sharing() has put ip_nonlocal_bind back. A new group placed above this line must
	   likewise restore every sysctl it writes, or the table of defaults no longer matches. */
	sysctls();
	arp_requests();
	local_addresses();
	return quarn_test_finish();
}
