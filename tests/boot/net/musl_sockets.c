/*
 * Sockets, netlink and a PCI sysfs file as a program on musl meets them,
 * run as /init on the shipped kernel (the PCI bus of files_bus.txt):
 *
 *  - a UDP or UDP-Lite datagram whose checksum fails while it is copied
 *    leaves nothing in the reader's buffer: the next good datagram lands
 *    where the bad one was, nothing lands behind it, the bad one is
 *    counted as a drop;
 *  - UDP-Lite's coverage options on a plain UDP socket;
 *  - a ping socket's echo reply is readable after poll;
 *  - a Unix datagram socket whose peer connects elsewhere with its data
 *    unread learns ECONNRESET;
 *  - routing and generic netlink dumps end with a done message of its
 *    own, and a second dump on a socket whose dump still runs is EBUSY;
 *  - a PCI function's driver_override refuses 4095 bytes.
 *
 * Prints "N passed, M failed" and restarts the board.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "musl_check.h"

#define LOOPBACK 0x7f000001u

static unsigned char buf[65536];

static struct sockaddr_in loopback(unsigned short port)
{
	struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons(port)};
	sin.sin_addr.s_addr = htonl(LOOPBACK);
	return sin;
}

static void timeout_of(int fd)
{
	struct timeval t = {2, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
}

static long read_file(const char *path, char *to, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long total = 0, n;
	while (total < (long)size - 1 && (n = read(fd, to + total, size - 1 - (size_t)total)) > 0)
		total += n;
	close(fd);
	to[total] = 0;
	return total;
}

static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd >= 0) {
		if (write(fd, text, strlen(text)) < 0)
			printf("write %s: errno %d\n", path, errno);
		close(fd);
	}
}

/* The last column (drops) of the /proc/net/FILE line whose local address
 * is 127.0.0.1:port, or -1. */
static long drops_of(const char *file, unsigned short port)
{
	static char text[8192];
	char path[64], key[32];
	snprintf(path, sizeof(path), "/proc/net/%s", file);
	snprintf(key, sizeof(key), "0100007F:%04X ", port);
	if (read_file(path, text, sizeof(text)) < 0)
		return -1;
	char *line = strstr(text, key);
	if (!line)
		return -1;
	char *end = strchr(line, '\n');
	if (end)
		*end = 0;
	char *last = strrchr(line, ' ');
	while (last && last > line && last[1] == 0) {
		*last = 0;
		last = strrchr(line, ' ');
	}
	return last ? strtol(last + 1, NULL, 10) : -1;
}

/* ---- Datagrams whose checksum fails while they are copied ---------------------------------- */

static uint32_t sum16(const unsigned char *p, size_t len, uint32_t sum)
{
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += (uint32_t)(p[len - 1] << 8);
	return sum;
}

static unsigned short fold(uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)~sum;
}

/* A datagram of len bytes (header included) from 127.0.0.1:sport to
 * port, its payload bytes fill + i, through the raw socket of protocol
 * proto; its checksum is spoilt when bad. UDP-Lite covers all of it. */
static void inject(int raw, int proto, unsigned short sport, unsigned short port, unsigned int len,
		   unsigned char fill, int bad)
{
	unsigned char d[512] = {0};
	d[0] = (unsigned char)(sport >> 8), d[1] = (unsigned char)sport;
	d[2] = (unsigned char)(port >> 8), d[3] = (unsigned char)port;
	if (proto == IPPROTO_UDP)
		d[4] = (unsigned char)(len >> 8), d[5] = (unsigned char)len;
	for (unsigned int i = 8; i < len; i++)
		d[i] = (unsigned char)(fill + i);
	uint32_t sum = sum16(d, len, 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + (uint32_t)proto + len);
	unsigned short c = fold(sum);
	if (!c)
		c = 0xffff;
	if (bad)
		c ^= 0x5555;
	d[6] = (unsigned char)(c >> 8), d[7] = (unsigned char)c;
	struct sockaddr_in to = loopback(0);
	if (sendto(raw, d, len, 0, (struct sockaddr *)&to, sizeof(to)) != (ssize_t)len)
		printf("raw send: errno %d\n", errno);
}

static void bad_sum_never_read(void)
{
	static const struct {
		int proto;
		const char *proc;
		const char *name;
	} rows[] = {
		{IPPROTO_UDP, "udp", "UDP"},
		{IPPROTO_UDPLITE, "udplite", "UDP-Lite"},
	};
	for (unsigned int r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		unsigned short port = (unsigned short)(5100 + r);
		int raw = socket(AF_INET, SOCK_RAW, rows[r].proto);
		int s = socket(AF_INET, SOCK_DGRAM, rows[r].proto);
		struct sockaddr_in at = loopback(port);
		CHECK(raw >= 0 && s >= 0 && !bind(s, (struct sockaddr *)&at, sizeof(at)), "%s: sockets (errno %d)",
		      rows[r].name, errno);
		timeout_of(s);
		/* 192 bytes of payload: over 76, so the sum is checked while
		 * the datagram is copied; the bad one's bytes differ. */
		inject(raw, rows[r].proto, 7000, port, 200, 0x40, 1);
		inject(raw, rows[r].proto, 7000, port, 200, 0x10, 0);
		memset(buf, 0xAA, 1024);
		struct iovec iov[2] = {{buf, 100}, {buf + 100, 924}};
		ssize_t n = readv(s, iov, 2);
		int good = n == 192, behind = 1;
		for (unsigned int i = 0; good && i < 192; i++)
			good = buf[i] == (unsigned char)(0x10 + 8 + i);
		for (unsigned int i = 192; i < 1024; i++)
			behind &= buf[i] == 0xAA;
		CHECK(good, "%s: the good datagram at the start of the buffer: %zd bytes, first %02x", rows[r].name, n,
		      buf[0]);
		CHECK(behind, "%s: nothing behind it (the bad one's bytes are not the reader's)", rows[r].name);
		CHECK(drops_of(rows[r].proc, port) == 1, "%s: the bad one counted as a drop: %ld", rows[r].name,
		      drops_of(rows[r].proc, port));
		close(s);
		close(raw);
	}
}

/* ---- UDP-Lite's coverage options ------------------------------------------------------------ */

#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11

static void udplite_options(void)
{
	static const struct {
		int proto, level, option, value, result, errno_, back;
		const char *name;
	} rows[] = {
		{IPPROTO_UDP, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, 20, -1, ENOPROTOOPT, 0, "UDP: send coverage"},
		{IPPROTO_UDP, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, 20, -1, ENOPROTOOPT, 0, "UDP: receive coverage"},
		{IPPROTO_UDP, IPPROTO_UDP, UDPLITE_SEND_CSCOV, 20, -1, ENOPROTOOPT, 0, "UDP: send coverage at level 17"},
		{IPPROTO_UDPLITE, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, 20, 0, 0, 20, "UDP-Lite: send coverage 20"},
		{IPPROTO_UDPLITE, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, 3, 0, 0, 8, "UDP-Lite: receive coverage 3 is 8"},
		{IPPROTO_UDPLITE, IPPROTO_UDP, UDPLITE_SEND_CSCOV, 70000, 0, 0, 65535,
		 "UDP-Lite: send coverage 70000 at level 17 is 65535"},
	};
	for (unsigned int r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		int s = socket(AF_INET, SOCK_DGRAM, rows[r].proto);
		int v = rows[r].value;
		errno = 0;
		int rc = setsockopt(s, rows[r].level, rows[r].option, &v, sizeof(v));
		CHECK(rc == rows[r].result && (rc == 0 || errno == rows[r].errno_), "%s: set %d errno %d", rows[r].name,
		      rc, errno);
		v = -1;
		socklen_t len = sizeof(v);
		rc = getsockopt(s, rows[r].level, rows[r].option, &v, &len);
		CHECK(rc == 0 && len == sizeof(v) && v == rows[r].back, "%s: read back %d (%d)", rows[r].name, v, rc);
		close(s);
	}
}

/* ---- Ping sockets --------------------------------------------------------------------------- */

static void ping_after_poll(void)
{
	write_file("/proc/sys/net/ipv4/ping_group_range", "0 0");
	int p = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(p >= 0, "a ping socket (errno %d)", errno);
	struct sockaddr_in to = loopback(0);
	/* 100 bytes of data: the reply is not checked on the way in by
	 * anything but ICMP. */
	unsigned char m[108] = {8, 0, 0, 0, 0, 0, 0, 3};
	for (unsigned int i = 8; i < sizeof(m); i++)
		m[i] = (unsigned char)i;
	for (int round = 1; round <= 2; round++) {
		m[7] = (unsigned char)round;
		CHECK(sendto(p, m, sizeof(m), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(m), "echo request %d",
		      round);
		struct pollfd pfd = {p, POLLIN, 0};
		int ready = poll(&pfd, 1, 2000);
		CHECK(ready == 1 && (pfd.revents & POLLIN), "round %d: the reply is readable after poll: %d, 0x%x",
		      round, ready, pfd.revents);
		memset(buf, 0, 256);
		ssize_t n = recv(p, buf, 256, MSG_DONTWAIT);
		CHECK(n == sizeof(m) && buf[0] == 0 && buf[7] == round && !memcmp(buf + 8, m + 8, 100),
		      "round %d: the reply read: %zd bytes, type %d, sequence %d", round, n, buf[0], buf[7]);
	}
	static char text[4096];
	read_file("/proc/net/icmp", text, sizeof(text));
	char *line = strstr(text, "\n");
	long drops = -1;
	if (line && strchr(line + 1, ':')) {
		char *end = strchr(line + 1, '\n');
		if (end)
			*end = 0;
		char *last = strrchr(line + 1, ' ');
		while (last && last[1] == 0) {
			*last = 0;
			last = strrchr(line + 1, ' ');
		}
		drops = last ? strtol(last + 1, NULL, 10) : -1;
	}
	CHECK(drops == 0, "the socket's line in /proc/net/icmp shows no drops: %ld", drops);
	close(p);
	write_file("/proc/sys/net/ipv4/ping_group_range", "1 0");
}

/* ---- Unix datagram sockets ------------------------------------------------------------------ */

static int unix_bound(const char *name)
{
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un a = {.sun_family = AF_UNIX};
	memcpy(a.sun_path + 1, name, strlen(name));
	if (bind(s, (struct sockaddr *)&a, (socklen_t)(sizeof(a.sun_family) + 1 + strlen(name))))
		printf("bind %s: errno %d\n", name, errno);
	return s;
}

static int unix_connect(int s, const char *name)
{
	struct sockaddr_un a = {.sun_family = AF_UNIX};
	memcpy(a.sun_path + 1, name, strlen(name));
	return connect(s, (struct sockaddr *)&a, (socklen_t)(sizeof(a.sun_family) + 1 + strlen(name)));
}

static int pending_error(int s)
{
	int e = -1;
	socklen_t len = sizeof(e);
	getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len);
	return e;
}

static void unix_disconnection(void)
{
	/* x and y are each other's peers; y's datagram waits unread in x's
	 * queue (or y's peer is w, or nothing waits); then x connects to z. */
	static const struct {
		int y_peer_is_x, unread, expected;
		const char *name;
	} rows[] = {
		{1, 1, ECONNRESET, "y, x's peer and x's, with data unread: ECONNRESET"},
		{0, 1, 0, "y, connected to w instead: no error"},
		{1, 0, 0, "nothing unread: no error"},
	};
	for (unsigned int r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		char nx[16], ny[16], nz[16], nw[16];
		snprintf(nx, sizeof(nx), "fx1-x%u", r);
		snprintf(ny, sizeof(ny), "fx1-y%u", r);
		snprintf(nz, sizeof(nz), "fx1-z%u", r);
		snprintf(nw, sizeof(nw), "fx1-w%u", r);
		int x = unix_bound(nx), y = unix_bound(ny), z = unix_bound(nz), w = unix_bound(nw);
		CHECK(!unix_connect(x, ny) && !unix_connect(y, rows[r].y_peer_is_x ? nx : nw), "%s: connected (errno %d)",
		      rows[r].name, errno);
		if (rows[r].unread) {
			/* x's peer is y: y alone may send to it. */
			struct sockaddr_un a = {.sun_family = AF_UNIX};
			memcpy(a.sun_path + 1, nx, strlen(nx));
			ssize_t sent = sendto(y, "hello", 5, 0, (struct sockaddr *)&a,
					      (socklen_t)(sizeof(a.sun_family) + 1 + strlen(nx)));
			CHECK(sent == 5, "%s: a datagram for x (errno %d)", rows[r].name, errno);
		}
		CHECK(!unix_connect(x, nz), "%s: x connects to z (errno %d)", rows[r].name, errno);
		int e = pending_error(y);
		CHECK(e == rows[r].expected, "%s: y's pending error %d", rows[r].name, e);
		CHECK(pending_error(y) == 0, "%s: read once, the error is gone", rows[r].name);
		char c;
		CHECK(recv(x, &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN, "%s: x's queue is empty", rows[r].name);
		close(x), close(y), close(z), close(w);
	}
}

/* ---- Netlink dumps -------------------------------------------------------------------------- */

static int netlink_socket(int protocol)
{
	int s = socket(AF_NETLINK, SOCK_RAW, protocol);
	struct sockaddr_nl a = {.nl_family = AF_NETLINK};
	bind(s, (struct sockaddr *)&a, sizeof(a));
	timeout_of(s);
	return s;
}

static void dump_request(int s, int type, unsigned char family, unsigned int header, unsigned int seq)
{
	struct {
		struct nlmsghdr h;
		unsigned char payload[20];
	} req;
	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = NLMSG_LENGTH(header);
	req.h.nlmsg_type = (unsigned short)type;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.h.nlmsg_seq = seq;
	req.payload[0] = family;
	if (type == GENL_ID_CTRL) {
		req.payload[0] = CTRL_CMD_GETFAMILY;
		req.payload[1] = 1;
	}
	struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
	if (sendto(s, &req, req.h.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) < 0)
		printf("netlink send: errno %d\n", errno);
}

/* One read: the messages' count, and what the first done or error said
 * (*kind NLMSG_DONE or NLMSG_ERROR, *value its number, *seq its
 * sequence); the byte count, or -errno. */
static long dump_read(int s, int *messages, int *kind, int *value, unsigned int *seq)
{
	*messages = 0;
	*kind = 0;
	long n = recv(s, buf, sizeof(buf), 0);
	if (n < 0)
		return -errno;
	long left = n;
	for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (unsigned long)left); h = NLMSG_NEXT(h, left)) {
		(*messages)++;
		if ((h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) && !*kind) {
			*kind = h->nlmsg_type;
			*value = *(int *)NLMSG_DATA(h);
			*seq = h->nlmsg_seq;
		}
	}
	return n;
}

static void netlink_dumps(void)
{
	static const struct {
		int protocol, type;
		unsigned char family;
		unsigned int header;
		int at_least;  /* messages before the done */
		const char *name;
	} rows[] = {
		{NETLINK_ROUTE, RTM_GETLINK, AF_UNSPEC, 16, 2, "links"},
		{NETLINK_ROUTE, RTM_GETADDR, AF_UNSPEC, 8, 1, "addresses of every family"},
		{NETLINK_ROUTE, RTM_GETADDR, AF_INET, 8, 1, "IPv4 addresses"},
		{NETLINK_ROUTE, RTM_GETROUTE, AF_UNSPEC, 12, 1, "routes of every family"},
		{NETLINK_ROUTE, RTM_GETROUTE, AF_INET, 12, 1, "IPv4 routes"},
		{NETLINK_ROUTE, RTM_GETRULE, AF_INET, 12, 1, "rules"},
		{NETLINK_ROUTE, RTM_GETNEIGH, AF_INET, 12, 0, "neighbours"},
		{NETLINK_ROUTE, RTM_GETQDISC, AF_UNSPEC, 20, 0, "queueing disciplines"},
		{NETLINK_ROUTE, RTM_GETNETCONF, AF_INET, 4, 1, "network configurations"},
		{NETLINK_GENERIC, GENL_ID_CTRL, 0, 4, 1, "generic netlink families"},
	};
	for (unsigned int r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		int s = netlink_socket(rows[r].protocol);
		dump_request(s, rows[r].type, rows[r].family, rows[r].header, 100 + r);
		int total = 0, reads = 0, done = 0, shared = 0, messages, kind, value;
		unsigned int seq;
		while (!done && reads < 100) {
			long n = dump_read(s, &messages, &kind, &value, &seq);
			reads++;
			if (n < 0) {
				CHECK(0, "%s: read %d: errno %ld", rows[r].name, reads, -n);
				break;
			}
			if (kind == NLMSG_DONE) {
				done = 1;
				shared = messages > 1;
				total += messages - 1;
			} else {
				CHECK(kind == 0, "%s: an error %d", rows[r].name, value);
				total += messages;
			}
		}
		CHECK(done && !shared, "%s: the done message in a read of its own (read %d, %s)", rows[r].name, reads,
		      shared ? "shared" : "alone");
		CHECK(total >= rows[r].at_least, "%s: %d messages before it", rows[r].name, total);
		CHECK(reads > 1 || total == 0, "%s: the dump took %d reads for %d messages", rows[r].name, reads,
		      total);
		close(s);
	}

	/* A second dump while the first still runs (its done message not yet
	 * read): EBUSY, answered between the first dump's two parts; then a
	 * new one is taken again. */
	int s = netlink_socket(NETLINK_ROUTE);
	dump_request(s, RTM_GETLINK, AF_UNSPEC, 16, 1);
	dump_request(s, RTM_GETLINK, AF_UNSPEC, 16, 2);
	int messages, kind = 0, value = 0;
	unsigned int seq = 0;
	long n = dump_read(s, &messages, &kind, &value, &seq);
	CHECK(n > 0 && kind == 0 && messages >= 2, "the first dump's links: %ld bytes, %d messages, kind %d", n, messages,
	      kind);
	n = dump_read(s, &messages, &kind, &value, &seq);
	CHECK(n > 0 && kind == NLMSG_ERROR && value == -EBUSY && seq == 2, "the second request: kind %d, error %d, seq %u",
	      kind, value, seq);
	n = dump_read(s, &messages, &kind, &value, &seq);
	CHECK(n > 0 && kind == NLMSG_DONE && seq == 1 && messages == 1, "then the first dump's done: kind %d, seq %u", kind,
	      seq);
	dump_request(s, RTM_GETLINK, AF_UNSPEC, 16, 3);
	n = dump_read(s, &messages, &kind, &value, &seq);
	CHECK(n > 0 && kind == 0 && messages >= 2, "a dump after the end is served: kind %d, error %d", kind, value);
	close(s);
}

/* ---- PCI sysfs: driver_override ------------------------------------------------------------- */

static void driver_override(void)
{
	static char text[8192];
	static const struct {
		const char *path;
		unsigned int length;
		long result;
		const char *name;
	} rows[] = {
		{"/sys/bus/pci/devices/0000:00:03.0/driver_override", 4094, 4094, "PCI: 4094 bytes"},
		{"/sys/bus/pci/devices/0000:00:03.0/driver_override", 4095, -EINVAL, "PCI: 4095 bytes EINVAL"},
		{"/sys/bus/pci/devices/0000:00:03.0/driver_override", 4096, -EINVAL, "PCI: 4096 bytes EINVAL"},
		{"/sys/devices/platform/korina/driver_override", 4095, 4095, "platform: 4095 bytes"},
	};
	for (unsigned int r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
		memset(text, 'q', rows[r].length);
		int fd = open(rows[r].path, O_WRONLY);
		CHECK(fd >= 0, "%s: open (errno %d)", rows[r].name, errno);
		long n = write(fd, text, rows[r].length);
		if (n < 0)
			n = -errno;
		close(fd);
		CHECK(n == rows[r].result, "%s: write gives %ld", rows[r].name, n);
		long len = read_file(rows[r].path, text, sizeof(text));
		if (rows[r].result > 0) {
			/* What is shown is cut to a page less one byte. */
			long shown = rows[r].result + 1 < 4095 ? rows[r].result + 1 : 4095;
			int same = len == shown && (shown == 4095 || text[len - 1] == '\n');
			for (long i = 0; same && i < shown - 1; i++)
				same = text[i] == 'q';
			CHECK(same, "%s: read back whole (%ld bytes)", rows[r].name, len);
			write_file(rows[r].path, "\n");
		} else {
			CHECK(!strcmp(text, "(null)\n"), "%s: no override kept: \"%.10s\"", rows[r].name, text);
		}
	}
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	/* lo up: it takes 127.0.0.1/8. */
	int cfg = socket(AF_INET, SOCK_DGRAM, 0);
	struct {
		char name[16];
		short flags;
		char pad[14];
	} ifr = {"lo", 0, {0}};
	ioctl(cfg, SIOCGIFFLAGS, &ifr);
	ifr.flags |= 1;
	ioctl(cfg, SIOCSIFFLAGS, &ifr);
	close(cfg);

	bad_sum_never_read();
	udplite_options();
	ping_after_poll();
	unix_disconnection();
	netlink_dumps();
	driver_override();
	return musl_check_finish();
}
