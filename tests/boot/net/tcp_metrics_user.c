/*
 * The TCP metrics family and the Fast Open key from user mode on the
 * shipped kernel: "tcp_metrics" found through the controller with its two
 * commands, get's errors (EAFNOSUPPORT, EINVAL, ESRCH), the empty dump,
 * delete refused without the administrator capability and flushing
 * everything without attributes; tcp_fastopen_key read and written as four
 * native-order words, and AES held by the key (/proc/crypto's refcnt 2).
 *
 *   tcp_metrics_user chain   with one chain (tcpmhash_entries=1), seven
 *                            peers of the scripted peer connect in turn:
 *                            the seventh reuses the first one's entry;
 *                            a delete without attributes flushes the six
 *   tcp_metrics_user rto     the RTT stored for the scripted peer and the
 *                            RTO it gives the next connection (route
 *                            rto_min 200 ms: 62 ticks; after a connection
 *                            that measured nothing: 3 s)
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nl_test.h"
#include "tcp_user_kit.h"

#define EPERM 1
#define ESRCH 3
#define EINVAL 22
#define ERANGE 34
#define EAFNOSUPPORT 124
#define NR_mkdir 4039
#define NR_mount 4021

enum {
	TCP_METRICS_CMD_GET = 1,
	TCP_METRICS_CMD_DEL = 2,
	TCP_METRICS_ATTR_ADDR_IPV4 = 1,
	TCP_METRICS_ATTR_ADDR_IPV6 = 2,
	TCP_METRICS_ATTR_SADDR_IPV4 = 11,
};

static struct nl_msgbuf msgs[4];
static unsigned int seq = 100;

/* What a write of the whole text returned. */
static long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	long n = write(fd, text, strlen(text));
	close(fd);
	return n;
}

/* The family's id from the controller, with its reply checked; 0 if none. */
static int tcp_metrics_family(int fd)
{
	struct nl_req req;
	struct genlmsghdr *g = nl_req_init(&req, GENL_ID_CTRL, 0, ++seq, sizeof(*g));
	g->cmd = CTRL_CMD_GETFAMILY;
	g->version = 1;
	nl_req_put_str(&req, CTRL_ATTR_FAMILY_NAME, "tcp_metrics");
	nl_req_send(fd, &req);
	if (nl_read(fd, msgs[0].data, sizeof(msgs[0].data)) <= 0)
		return 0;
	struct nlmsghdr *h = (struct nlmsghdr *)msgs[0].data;
	if (h->nlmsg_type != GENL_ID_CTRL)
		return 0;
	struct nlattr *a = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_VERSION);
	CHECK(a && nl_attr_u32(a) == 1, "tcp_metrics: version 1");
	a = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_HDRSIZE);
	CHECK(a && nl_attr_u32(a) == 0, "tcp_metrics: no family header");
	a = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_MAXATTR);
	CHECK(a && nl_attr_u32(a) == 12, "tcp_metrics: highest attribute 12");
	a = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_OPS);
	struct nlattr *op1 = a ? nl_attr_find_in(a, 1) : 0, *op2 = a ? nl_attr_find_in(a, 2) : 0;
	struct nlattr *id1 = op1 ? nl_attr_find_in(op1, CTRL_ATTR_OP_ID) : 0;
	struct nlattr *id2 = op2 ? nl_attr_find_in(op2, CTRL_ATTR_OP_ID) : 0;
	struct nlattr *fl2 = op2 ? nl_attr_find_in(op2, CTRL_ATTR_OP_FLAGS) : 0;
	CHECK(id1 && nl_attr_u32(id1) == TCP_METRICS_CMD_GET, "tcp_metrics: command 1 get");
	CHECK(id2 && nl_attr_u32(id2) == TCP_METRICS_CMD_DEL, "tcp_metrics: command 2 delete");
	CHECK(fl2 && (nl_attr_u32(fl2) & GENL_ADMIN_PERM), "tcp_metrics: delete for administrators");
	CHECK(!nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_MCAST_GROUPS), "tcp_metrics: no multicast groups");
	a = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_FAMILY_ID);
	return a ? *(unsigned short *)nl_attr_data(a) : 0;
}

/* A request of the family: the command, then up to two attributes. */
static void metrics_req(struct nl_req *req, int family, int cmd, int flags)
{
	struct genlmsghdr *g = nl_req_init(req, family, flags, ++seq, sizeof(*g));
	g->cmd = (unsigned char)cmd;
	g->version = 1;
}

static void test_family(void)
{
	int fd = (int)nl_socket(NETLINK_GENERIC);
	int family = tcp_metrics_family(fd);
	CHECK(family > 16, "tcp_metrics found by name");
	struct nl_req req;
	unsigned int addr = 0x0207a8c0; /* 192.168.7.2 */
	unsigned char fifteen[15] = {0};

	metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
	nl_req_put_u32(&req, TCP_METRICS_ATTR_SADDR_IPV4, addr);
	CHECK_EQ(nl_talk(fd, &req), -EAFNOSUPPORT, "get with only attribute 11: EAFNOSUPPORT");
	metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
	CHECK_EQ(nl_talk(fd, &req), -EAFNOSUPPORT, "get without any address: EAFNOSUPPORT");
	metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
	nl_req_put(&req, TCP_METRICS_ATTR_ADDR_IPV6, fifteen, 15);
	CHECK_EQ(nl_talk(fd, &req), -EINVAL, "get with a 15-byte attribute 2: EINVAL");
	metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
	nl_req_put(&req, TCP_METRICS_ATTR_ADDR_IPV4, fifteen, 2);
	CHECK_EQ(nl_talk(fd, &req), -ERANGE, "get with a 2-byte attribute 1: the policy's ERANGE");
	metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
	nl_req_put(&req, TCP_METRICS_ATTR_ADDR_IPV6, fifteen, 15);
	nl_req_put_u32(&req, TCP_METRICS_ATTR_ADDR_IPV4, addr);
	CHECK_EQ(nl_talk(fd, &req), -ESRCH, "attribute 1 goes before a bad attribute 2");
	metrics_req(&req, family, TCP_METRICS_CMD_DEL, 0);
	nl_req_put(&req, TCP_METRICS_ATTR_ADDR_IPV6, fifteen, 15);
	CHECK_EQ(nl_talk(fd, &req), -EINVAL, "delete with a 15-byte attribute 2: EINVAL, nothing flushed");
	metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
	nl_req_put_u32(&req, TCP_METRICS_ATTR_ADDR_IPV4, addr);
	CHECK_EQ(nl_talk(fd, &req), -ESRCH, "get of an unknown destination: ESRCH");

	metrics_req(&req, family, TCP_METRICS_CMD_GET, NLM_F_DUMP);
	int done_flags = 0, done_value = -1;
	CHECK_EQ(nl_dump(fd, &req, msgs, 4, &done_flags, &done_value), 0, "the dump of an empty cache");

	metrics_req(&req, family, TCP_METRICS_CMD_DEL, 0);
	nl_req_put_u32(&req, TCP_METRICS_ATTR_ADDR_IPV4, addr);
	CHECK_EQ(nl_talk(fd, &req), -ESRCH, "delete of an unknown destination: ESRCH");
	metrics_req(&req, family, TCP_METRICS_CMD_DEL, 0);
	CHECK_EQ(nl_talk(fd, &req), 0, "delete without attributes flushes all");

	pid_t child = fork();
	if (child == 0) {
		setgid(1000);
		setuid(1000);
		int u = (int)nl_socket(NETLINK_GENERIC);
		struct nl_req r;
		metrics_req(&r, family, TCP_METRICS_CMD_DEL, 0);
		int del = nl_talk(u, &r);
		metrics_req(&r, family, TCP_METRICS_CMD_GET, 0);
		nl_req_put_u32(&r, TCP_METRICS_ATTR_ADDR_IPV4, addr);
		int get = nl_talk(u, &r);
		_exit(del == -EPERM && get == -ESRCH ? 0 : 1);
	}
	int status = -1;
	waitpid(child, &status, 0);
	CHECK_EQ(status, 0, "unprivileged: delete EPERM, get allowed");
	nl_close(fd);
}

/* The "refcnt" value of the /proc/crypto entry of driver, or -1. */
static int crypto_refcnt(const char *driver)
{
	static char text[16384];
	read_file("/proc/crypto", text, sizeof(text));
	char key[64];
	snprintf(key, sizeof(key), "driver       : %s\n", driver);
	const char *entry = strstr(text, key);
	const char *ref = entry ? strstr(entry, "refcnt       : ") : 0;
	return ref ? atoi(ref + strlen("refcnt       : ")) : -1;
}

static void test_fastopen_key(void)
{
	const char *path = "/proc/sys/net/ipv4/tcp_fastopen_key";
	char text[64];
	read_file(path, text, sizeof(text));
	CHECK(!strcmp(text, "00000000-00000000-00000000-00000000\n"), "no key yet: four groups of zeros");
	CHECK_EQ(crypto_refcnt("aes-generic"), 1, "aes: the registry's reference alone");

	/* listen() draws the key once the server side is on, not before. */
	static const struct {
		const char *setting;
		int drawn;
		const char *name;
	} listens[] = {
		{"1", 0, "a listen with tcp_fastopen 1 draws no key"},
		{"3", 1, "a listen with tcp_fastopen 3 draws a random key"},
	};
	for (unsigned int i = 0; i < sizeof(listens) / sizeof(listens[0]); i++) {
		write_text("/proc/sys/net/ipv4/tcp_fastopen", listens[i].setting);
		int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
		__syscall2(SYS_listen, fd, 4);
		close(fd);
		read_file(path, text, sizeof(text));
		CHECK_EQ(strcmp(text, "00000000-00000000-00000000-00000000\n") != 0, listens[i].drawn, listens[i].name);
		CHECK_EQ(crypto_refcnt("aes-generic"), 1 + listens[i].drawn, "aes: one more reference with a key");
	}
	write_text("/proc/sys/net/ipv4/tcp_fastopen", "1");

	CHECK_EQ(write_text(path, "03020100-07060504-0b0a0908-0f0e0d0c"), 35, "the key written");
	read_file(path, text, sizeof(text));
	CHECK(!strcmp(text, "03020100-07060504-0b0a0908-0f0e0d0c\n"), "the key reads back as written");
	sleep(1); /* the random key's transform goes after a grace period */
	CHECK_EQ(crypto_refcnt("aes-generic"), 2, "aes: refcnt 2 with the key's transform");

	CHECK_EQ(write_text(path, "1-2-3"), -1, "three numbers refused");
	read_file(path, text, sizeof(text));
	CHECK(!strcmp(text, "03020100-07060504-0b0a0908-0f0e0d0c\n"), "a refused text leaves the key");
	CHECK_EQ(write_text(path, "f-e-d-c"), 7, "short groups are numbers too");
	read_file(path, text, sizeof(text));
	CHECK(!strcmp(text, "0000000f-0000000e-0000000d-0000000c\n"), "shown as eight digits each");
	sleep(1); /* the replaced key's transform goes after a grace period */
	CHECK_EQ(crypto_refcnt("aes-generic"), 2, "aes: still 2 after a key change");
}

/* A static ARP entry: ip (host order) at the peer's link address. */
static void arp_static(unsigned int ip)
{
	struct {
		struct sockaddr_in pa;
		unsigned short ha_family;
		unsigned char ha[14];
		int flags;
		struct sockaddr_in netmask;
		char dev[16];
	} req;
	memset(&req, 0, sizeof(req));
	req.pa = sin_of(ip, 0);
	req.ha_family = 1; /* ARPHRD_ETHER */
	memcpy(req.ha, "\x52\x54\x00\x12\x34\x56", 6);
	req.flags = 0x02 | 0x04; /* ATF_COM | ATF_PERM */
	strcpy(req.dev, "eth0");
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	CHECK_EQ(__syscall3(NR_ioctl, fd, 0x8955 /* SIOCSARP */, (long)&req), 0, "a static neighbour for a peer");
	close(fd);
}

/* With one chain (tcpmhash_entries=1): seven peers 10.0.0.10-16 of the
   scripted peer connect to port 80 one after another and reset; the
   seventh takes the first one's entry, so the cache holds the last six. */
static void test_chain(void)
{
	tcp_test_setup();
	for (unsigned int i = 0; i < 7; i++)
		arp_static(0x0a00000a + i);
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 80);
	__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin));
	CHECK_EQ(__syscall2(SYS_listen, fd, 8), 0, "listening on port 80");
	pause_ms(5000);

	int nl = (int)nl_socket(NETLINK_GENERIC);
	int family = tcp_metrics_family(nl);
	struct nl_req req;
	static const char *const got[] = {
		"the first peer's entry was reused",  "the second peer's entry kept", "the third peer's entry kept",
		"the fourth peer's entry kept",	      "the fifth peer's entry kept",  "the sixth peer's entry kept",
		"the seventh peer has an entry",
	};
	for (unsigned int i = 0; i < 7; i++) {
		metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
		nl_req_put_u32(&req, TCP_METRICS_ATTR_ADDR_IPV4, htonl(0x0a00000a + i));
		CHECK_EQ(nl_talk(nl, &req), i ? 0 : -ESRCH, got[i]);
	}
	metrics_req(&req, family, TCP_METRICS_CMD_GET, NLM_F_DUMP);
	CHECK_EQ(nl_dump(nl, &req, msgs, 4, 0, 0), 6, "six entries in the chain");
	for (unsigned int i = 0; i < 4; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[i].data;
		struct nlattr *a = nl_attr_find(h, GENL_HDRLEN, TCP_METRICS_ATTR_ADDR_IPV4);
		unsigned int peer = a ? htonl(nl_attr_u32(a)) : 0;
		CHECK(h->nlmsg_type == family && (h->nlmsg_flags & NLM_F_MULTI) &&
			      ((struct genlmsghdr *)NLMSG_DATA(h))->cmd == TCP_METRICS_CMD_GET && peer > 0x0a00000a &&
			      peer <= 0x0a000010,
		      "a dumped entry: multi-part, command 1, one of the last six peers");
	}
	metrics_req(&req, family, TCP_METRICS_CMD_DEL, 0);
	CHECK_EQ(nl_talk(nl, &req), 0, "delete without attributes");
	metrics_req(&req, family, TCP_METRICS_CMD_GET, NLM_F_DUMP);
	CHECK_EQ(nl_dump(nl, &req, msgs, 4, 0, 0), 0, "flushed them all");
	nl_close(nl);
	close(fd);
}

/* A host route to 10.0.0.2 on eth0 with the RTO minimum 200 ms, locked. */
static void route_rto_min_200(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	struct nl_req req;
	struct rtmsg *rtm = nl_req_init(&req, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ++seq, sizeof(*rtm));
	rtm->rtm_family = AF_INET;
	rtm->rtm_dst_len = 32;
	rtm->rtm_table = RT_TABLE_MAIN;
	rtm->rtm_protocol = RTPROT_BOOT;
	rtm->rtm_scope = RT_SCOPE_LINK;
	rtm->rtm_type = RTN_UNICAST;
	nl_req_put_u32(&req, RTA_DST, htonl(0x0a000002));
	nl_req_put_u32(&req, RTA_OIF, (unsigned int)nl_ifindex_of("eth0"));
	struct nlattr *m = nl_req_nest(&req, RTA_METRICS);
	nl_req_put_u32(&req, RTAX_LOCK, 1u << RTAX_RTO_MIN);
	nl_req_put_u32(&req, RTAX_RTO_MIN, 200);
	nl_req_nest_end(&req, m);
	CHECK_EQ(nl_talk(fd, &req), 0, "a route to 10.0.0.2 with rto_min 200 ms, locked");
	nl_close(fd);
}

/* Connection i from the board's port 45100 + i to the peer's 7100 + i: its
   RTO once connected (tcp_info, microseconds); with data 10 bytes sent;
   then the peer's FIN (or reset) waited for and the socket closed. */
static unsigned int connect_and_close(int i, int data)
{
	int s = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in here = sin_of(0x0a000001, (unsigned short)(45100 + i));
	struct sockaddr_in peer = sin_of(0x0a000002, (unsigned short)(7100 + i));
	__syscall3(SYS_bind, s, (long)&here, sizeof(here));
	unsigned int info[34] = {0};
	if (__syscall3(SYS_connect, s, (long)&peer, sizeof(peer)) == 0) {
		int len = sizeof(info);
		__syscall6(4173 /* getsockopt */, s, 6, 11 /* TCP_INFO */, (long)info, (long)&len, 0);
		if (data)
			write(s, "0123456789", 10);
		char buf[8];
		__syscall6(4176 /* recvfrom */, s, (long)buf, sizeof(buf), 0, 0, 0);
	}
	close(s);
	return info[2];
}

/* The stored RTT (attribute 6 nested in 6) of 10.0.0.2's entry: 0 when
   none is stored, -1 without an entry. */
static long stored_rtt(int nl, int family)
{
	struct nl_req req;
	metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
	nl_req_put_u32(&req, TCP_METRICS_ATTR_ADDR_IPV4, htonl(0x0a000002));
	nl_req_send(nl, &req);
	if (nl_read(nl, msgs[0].data, sizeof(msgs[0].data)) <= 0)
		return -1;
	struct nlmsghdr *h = (struct nlmsghdr *)msgs[0].data;
	if (h->nlmsg_type == NLMSG_ERROR)
		return -1;
	struct nlattr *vals = nl_attr_find(h, GENL_HDRLEN, 6);
	struct nlattr *rtt = vals ? nl_attr_find_in(vals, 6) : 0;
	return rtt ? nl_attr_u32(rtt) : 0;
}

struct narrow_case {
	unsigned int source; /* 0: no source attribute */
	int cmd, want;
	const char *name;
};

/* Requests for 10.0.0.2 with or without a source attribute. */
static void narrowed(int nl, int family, const struct narrow_case *cases, unsigned int n)
{
	struct nl_req req;
	for (unsigned int i = 0; i < n; i++) {
		metrics_req(&req, family, cases[i].cmd, 0);
		nl_req_put_u32(&req, TCP_METRICS_ATTR_ADDR_IPV4, htonl(0x0a000002));
		if (cases[i].source)
			nl_req_put_u32(&req, TCP_METRICS_ATTR_SADDR_IPV4, htonl(cases[i].source));
		CHECK_EQ(nl_talk(nl, &req), cases[i].want, cases[i].name);
	}
}

/* The reply for 10.0.0.2's entry as the family gives it: destination,
   source, age (u64 ms), the values nested, only the non-zero ones (the
   RTT and its variance in milliseconds, at least 1, and as stored; cwnd;
   no ssthresh or reordering learned yet), no peer timestamp and no Fast
   Open part; a source attribute narrows the match. */
static void check_reply(int nl, int family, long rtt)
{
	struct nl_req req;
	metrics_req(&req, family, TCP_METRICS_CMD_GET, 0);
	nl_req_put_u32(&req, TCP_METRICS_ATTR_ADDR_IPV4, htonl(0x0a000002));
	nl_req_send(nl, &req);
	long n = nl_read(nl, msgs[0].data, sizeof(msgs[0].data));
	struct nlmsghdr *h = (struct nlmsghdr *)msgs[0].data;
	CHECK(n > 0 && h->nlmsg_type == family && ((struct genlmsghdr *)NLMSG_DATA(h))->cmd == TCP_METRICS_CMD_GET,
	      "get: a reply of the family with command 1");
	if (n <= 0 || h->nlmsg_type != family)
		return;
	int types[16];
	int count = nl_attr_types(h, GENL_HDRLEN, types, 16);
	CHECK(count == 4 && types[0] == 1 && types[1] == 11 && types[2] == 3 && types[3] == 6,
	      "get: destination, source, age and values, nothing else");
	struct nlattr *a = nl_attr_find(h, GENL_HDRLEN, 1);
	CHECK(a && nl_attr_len(a) == 4 && nl_attr_u32(a) == htonl(0x0a000002), "attribute 1: 10.0.0.2");
	a = nl_attr_find(h, GENL_HDRLEN, 11);
	CHECK(a && nl_attr_len(a) == 4 && nl_attr_u32(a) == htonl(0x0a000001), "attribute 11: 10.0.0.1");
	a = nl_attr_find(h, GENL_HDRLEN, 3);
	unsigned long long age = 0;
	if (a && nl_attr_len(a) == 8)
		memcpy(&age, nl_attr_data(a), 8);
	CHECK(a && nl_attr_len(a) == 8 && age >= 300 && age < 3000, "attribute 3: the age in ms, a u64");
	struct nlattr *vals = nl_attr_find(h, GENL_HDRLEN, 6);
	struct nlattr *rtt_ms = vals ? nl_attr_find_in(vals, 1) : 0, *var_ms = vals ? nl_attr_find_in(vals, 2) : 0;
	struct nlattr *rtt_us = vals ? nl_attr_find_in(vals, 6) : 0, *var_us = vals ? nl_attr_find_in(vals, 7) : 0;
	struct nlattr *cwnd = vals ? nl_attr_find_in(vals, 4) : 0;
	CHECK(rtt_us && nl_attr_u32(rtt_us) == (unsigned long)rtt && rtt_ms && nl_attr_u32(rtt_ms) == (unsigned long)rtt / 1000,
	      "values 6 and 1: the RTT as stored and / 1000");
	CHECK(var_us && nl_attr_u32(var_us) && var_ms &&
		      nl_attr_u32(var_ms) == (nl_attr_u32(var_us) / 1000 ? nl_attr_u32(var_us) / 1000 : 1),
	      "values 7 and 2: the variance as stored and / 1000, at least 1");
	CHECK(cwnd && nl_attr_u32(cwnd) >= 10, "value 4: the cwnd of the closed connection");
	CHECK(vals && !nl_attr_find_in(vals, 3) && !nl_attr_find_in(vals, 5), "no ssthresh or reordering sent as 0");

	static const struct narrow_case cases[] = {
		{0x0a000009, TCP_METRICS_CMD_GET, -ESRCH, "get from another source: ESRCH"},
		{0x0a000001, TCP_METRICS_CMD_GET, 0, "get from its source"},
	};
	narrowed(nl, family, cases, sizeof(cases) / sizeof(cases[0]));
}

/* The cache's RTT against the scripted peer at 10.0.0.2: a connection
   whose handshake and close took 50 ms each way stores about 400000; the
   next one, over a route with rto_min 200 ms, starts with 62 ticks (248 ms);
   one that measured nothing (its SYN resent) resets it, and the next such
   one starts at 3 s. A delete names the source or takes every entry of
   the destination. */
static void test_rto(void)
{
	tcp_test_setup();
	int nl = (int)nl_socket(NETLINK_GENERIC);
	int family = tcp_metrics_family(nl);
	connect_and_close(0, 1);
	pause_ms(500);
	long rtt = stored_rtt(nl, family);
	CHECK(rtt >= 400000 && rtt < 424000, "50 ms measured: about 400000 stored (microseconds x 8)");
	check_reply(nl, family, rtt);
	route_rto_min_200();
	CHECK_EQ(connect_and_close(1, 1), 248000, "the next starts with RTO 62 ticks");
	pause_ms(500);
	connect_and_close(2, 0);
	pause_ms(500);
	CHECK_EQ(stored_rtt(nl, family), 0, "a connection that measured nothing resets it");
	CHECK_EQ(connect_and_close(3, 0), 3000000, "and the next without a sample starts at 3 s");
	static const struct narrow_case deletes[] = {
		{0x0a000009, TCP_METRICS_CMD_DEL, -ESRCH, "delete from another source: ESRCH"},
		{0, TCP_METRICS_CMD_DEL, 0, "delete by destination"},
		{0, TCP_METRICS_CMD_GET, -ESRCH, "then get: ESRCH"},
	};
	narrowed(nl, family, deletes, sizeof(deletes) / sizeof(deletes[0]));
	nl_close(nl);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "chain")) {
		test_chain();
		return quarn_test_finish();
	}
	if (argc > 1 && !strcmp(argv[1], "rto")) {
		test_rto();
		return quarn_test_finish();
	}
	__syscall2(NR_mkdir, (long)"/proc", 0555);
	__syscall6(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	test_family();
	test_fastopen_key();
	return quarn_test_finish();
}
