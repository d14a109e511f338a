/*
 * Route records and route queries from user mode: the route/flush sysctl
 * (a read refused, a write taken), and RTM_GETROUTE answers for a local
 * address (type local, cloned and local flags, on lo), for a missing input
 * interface (ENODEV) and for a down output interface (ENETUNREACH), and the
 * notify flag answered to the query that asks it alone.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "nl_test.h"

#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define IFF_UP 1

struct ifr {
	char name[16];
	short flags;
	char pad[14];
};


#define RTCF_LOCAL 0x80000000u
#define RTCF_NOTIFY 0x00010000u
#define ENETUNREACH 128
#define LO_INDEX 1

static unsigned int seq = 500;

static unsigned int ip4(int a, int b, int c, int d) { return (unsigned int)(a | b << 8 | c << 16 | d << 24); }

/* A route query with the given route flags; the answer into msg, or the
 * negative error. */
static int query_flags(unsigned int dst, int iif, int oif, unsigned int flags, struct nl_msgbuf *msg)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	struct nl_req req;
	struct rtmsg *r = nl_req_init(&req, RTM_GETROUTE, 0, ++seq, sizeof(*r));
	r->rtm_family = 2;
	r->rtm_flags = flags;
	nl_req_put_u32(&req, RTA_DST, dst);
	if (iif)
		nl_req_put_u32(&req, RTA_IIF, (unsigned int)iif);
	if (oif)
		nl_req_put_u32(&req, RTA_OIF, (unsigned int)oif);
	nl_req_send(fd, &req);
	long n = nl_read(fd, msg->data, sizeof(msg->data));
	nl_close(fd);
	if (n < 0)
		return (int)n;
	struct nlmsghdr *nlh = (struct nlmsghdr *)msg->data;
	if (nlh->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
	return nlh->nlmsg_type;
}

static int query(unsigned int dst, int iif, int oif, struct nl_msgbuf *msg)
{
	return query_flags(dst, iif, oif, 0, msg);
}

static unsigned int answer_flags(const struct nl_msgbuf *msg)
{
	return ((struct rtmsg *)NLMSG_DATA((struct nlmsghdr *)msg->data))->rtm_flags;
}

static void test_flush(void)
{
	char buf[16];
	/* Write-only (0200): a read is refused. */
	errno = 0;
	int fd = open("/proc/sys/net/ipv4/route/flush", O_RDONLY);
	if (fd >= 0) {
		CHECK_EQ(read(fd, buf, sizeof(buf)), -1, "reading route/flush fails");
		CHECK_EQ(errno, EINVAL, "with EINVAL");
		close(fd);
	} else {
		CHECK_EQ(errno, EACCES, "route/flush cannot be opened for reading");
	}
	fd = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
	CHECK(fd >= 0, "route/flush opens for writing");

	CHECK_EQ(write(fd, "1\n", 2), 2, "writing route/flush is taken");

	close(fd);
}

static void test_local_query(void)
{
	struct nl_msgbuf msg;
	CHECK_EQ(query(ip4(127, 0, 0, 1), 0, 0, &msg), RTM_NEWROUTE, "a query for 127.0.0.1 answers a route");
	struct nlmsghdr *nlh = (struct nlmsghdr *)msg.data;
	struct rtmsg *r = NLMSG_DATA(nlh);
	CHECK_EQ(r->rtm_type, RTN_LOCAL, "of type local (2)");
	CHECK(r->rtm_flags & RTM_F_CLONED, "marked cloned");
	CHECK(r->rtm_flags & RTCF_LOCAL, "with the local flag");
	CHECK_EQ(r->rtm_dst_len, 32, "for one address");
	struct nlattr *oif = nl_attr_find(nlh, sizeof(*r), RTA_OIF);
	CHECK(oif != 0, "naming its interface");
	if (oif)
		CHECK_EQ(nl_attr_u32(oif), LO_INDEX, "lo");
	struct nlattr *dst = nl_attr_find(nlh, sizeof(*r), RTA_DST);
	CHECK(dst && nl_attr_u32(dst) == ip4(127, 0, 0, 1), "and the destination");
	/* The notify request is the query's own: the route is shared. */
	CHECK_EQ(query_flags(ip4(127, 0, 0, 1), 0, 0, RTM_F_NOTIFY, &msg), RTM_NEWROUTE, "a query asking notify");
	CHECK_EQ(answer_flags(&msg) & (RTM_F_NOTIFY | RTCF_NOTIFY), RTM_F_NOTIFY | RTCF_NOTIFY,
		 "answers the notify flags");
	CHECK_EQ(query(ip4(127, 0, 0, 1), 0, 0, &msg), RTM_NEWROUTE, "the next query without");
	CHECK_EQ(answer_flags(&msg) & (RTM_F_NOTIFY | RTCF_NOTIFY), 0, "answers none");
}

static void test_errors(void)
{
	struct nl_msgbuf msg;
	CHECK_EQ(query(ip4(127, 0, 0, 1), 999, 0, &msg), -ENODEV, "a missing input interface: ENODEV");
	/* eth0 stays down in this run. */
	CHECK_EQ(query(ip4(10, 1, 2, 3), 0, 2, &msg), -ENETUNREACH, "a down output interface: ENETUNREACH");
}

/* lo up: it then carries 127.0.0.1/8. */
static void lo_up(void)
{
	struct ifr ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	long fd = __syscall3(SYS_socket, 1, SOCK_DGRAM, 0); /* a Unix socket passes them on */
	CHECK_EQ(__syscall3(SYS_ioctl, fd, SIOCGIFFLAGS, (long)&ifr), 0, "lo's flags");
	ifr.flags |= IFF_UP;
	CHECK_EQ(__syscall3(SYS_ioctl, fd, SIOCSIFFLAGS, (long)&ifr), 0, "lo up");
	close((int)fd);
}

int main(void)
{
	mkdir("/proc", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	lo_up();
	test_flush();
	test_local_query();
	test_errors();
	return quarn_test_finish();
}
