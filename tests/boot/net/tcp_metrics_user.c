/*
 * The TCP metrics family and the Fast Open key from user mode on the
 * shipped kernel: "tcp_metrics" found through the controller with its two
 * commands, get's errors (EAFNOSUPPORT, EINVAL, ESRCH), the empty dump,
 * delete refused without the administrator capability and flushing
 * everything without attributes; tcp_fastopen_key read and written as four
 * native-order words, and AES held by the key (/proc/crypto's refcnt 2).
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

#define EPERM 1
#define ESRCH 3
#define EINVAL 22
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

static int read_file(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int total = 0;
	for (;;) {
		long n = read(fd, buf + total, (size_t)(size - 1 - total));
		if (n <= 0)
			break;
		total += (int)n;
	}
	close(fd);
	buf[total] = 0;
	return total;
}

static long write_file(const char *path, const char *text)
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

	CHECK_EQ(write_file(path, "03020100-07060504-0b0a0908-0f0e0d0c"), 35, "the key written");
	read_file(path, text, sizeof(text));
	CHECK(!strcmp(text, "03020100-07060504-0b0a0908-0f0e0d0c\n"), "the key reads back as written");
	CHECK_EQ(crypto_refcnt("aes-generic"), 2, "aes: refcnt 2 with the key's transform");

	CHECK_EQ(write_file(path, "1-2-3"), -1, "three numbers refused");
	read_file(path, text, sizeof(text));
	CHECK(!strcmp(text, "03020100-07060504-0b0a0908-0f0e0d0c\n"), "a refused text leaves the key");
	CHECK_EQ(write_file(path, "f-e-d-c"), 7, "short groups are numbers too");
	read_file(path, text, sizeof(text));
	CHECK(!strcmp(text, "0000000f-0000000e-0000000d-0000000c\n"), "shown as eight digits each");
	sleep(1); /* the replaced key's transform goes after a grace period */
	CHECK_EQ(crypto_refcnt("aes-generic"), 2, "aes: still 2 after a key change");
}

int main(void)
{
	__syscall2(NR_mkdir, (long)"/proc", 0555);
	__syscall6(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	test_family();
	test_fastopen_key();
	return quarn_test_finish();
}
