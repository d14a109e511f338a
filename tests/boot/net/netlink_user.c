/*
 * Netlink from user mode on the netlink test kernel: sockets (automatic
 * ports, binding, truncation, unicast errors, send limits, full
 * receivers, /proc/net/netlink, short addresses), the kernel services
 * (acknowledgements, errors, dumps), generic netlink's controller,
 * routing netlink's dispatch, link messages and announcements, namespace
 * ids and uevents. The module loader is /bin/nl_modprobe, which logs the
 * names it is asked for.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nl_test.h"

#include <linux/net_namespace.h>

/* Error numbers as a MIPS Linux kernel returns them; 97, 122 and 146 differ from the values most
   other architectures use. The checks compare results directly with the negated number, so a wrong
   value here makes a correct kernel look broken. */
#define ECONNREFUSED 146
#define EMSGSIZE 97
#define EOPNOTSUPP 122
#define EBUSY 16
#define EEXIST 17
#define ESRCH 3
#define ENODEV 19
#define ENOENT 2
#define EPERM 1
#define EAGAIN 11

/* Shared scratch space, used both as payload and as a receive buffer. Its size has to cover the
   over-limit send in test_ports, which is as long as the default send buffer less 31 bytes. */
static char big[200000];
/* Replies of the latest dump or family query. A new dump overwrites them, and find_link returns
   pointers into this array, so a header or attribute found here has to be used or copied out
   before the next dump. */
static struct nl_msgbuf msgs[16];
/* Sequence number of the last request. Requests take ++seq, so an answer can be matched to its
   request. A forked child advances its own copy and leaves the parent's alone. */
static unsigned int seq = 100;

/* Reads until end of file or until size - 1 bytes are stored, then adds the terminating zero, so
   buf works as a string. A full buffer makes the next read ask for 0 bytes, which ends the loop.
   If the open fails, buf is left untouched and -1 returned. */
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

/* Writes the text in a single call, because proc and sysfs files take one write as one complete
   value. O_CREAT does not truncate a file that already exists. Failures are not reported; the
   callers notice them through the missing effect. */
static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT, 0644);
	if (fd >= 0) {
		write(fd, text, strlen(text));
		close(fd);
	}
}

/* Looks up a port in /proc/net/netlink and returns its Drops column, or -1 when no row has that
   port. The protocol is not compared, so the port has to be unique across protocols for the answer
   to be certain. */
static int drops_of(unsigned int portid)
{
	static char text[4096];
	read_file("/proc/net/netlink", text, sizeof(text));
	char *line = strchr(text, '\n');
	/* line stands on the newline that ends the previous row, and the increment steps to the start
	   of the next. After the last row it lands on the terminating zero and the loop ends. The
	   first pass skips the header this way. */
	while (line && *++line) {
		unsigned long sk;
		int eth, rmem, wmem, dump, locks, drops;
		unsigned int pid, groups;
		unsigned long inode;
		/* No sscanf here: walk the columns by hand. */
		char *p = line;
		(void)sk, (void)rmem, (void)wmem, (void)dump, (void)locks, (void)inode, (void)groups, (void)eth;
		char *cols[10];
		int n = 0;
		/* Stores the start of up to ten space-separated columns. The columns are not terminated,
		   which strtoul and strtol tolerate because they stop at the following space. */
		while (*p && *p != '\n' && n < 10) {
			while (*p == ' ')
				p++;
			cols[n++] = p;
			while (*p && *p != ' ' && *p != '\n')
				p++;
		}
		/* Rows with fewer than ten columns are ignored. Counting from 0, column 2 is Pid and
		   column 8 is Drops. */
		if (n == 10) {
			pid = (unsigned int)strtoul(cols[2], 0, 10);
			drops = (int)strtol(cols[8], 0, 10);
			if (pid == portid)
				return drops;
		}
		line = strchr(line, '\n');
	}
	return -1;
}

/* ---- Sockets ----------------------------------------------------------------------------------- */

static void test_ports(void)
{
	/* The three sockets share one protocol because ports are unique per protocol. The first can
	   therefore take the process id, while the other two must fall back to the range that counts
	   down from -4097. The expected values need the process id to be free when a binds. */
	int a = (int)nl_socket(NETLINK_USERSOCK);
	int b = (int)nl_socket(NETLINK_USERSOCK);
	int c = (int)nl_socket(NETLINK_USERSOCK);
	unsigned int pa = 0, pb = 0, pc = 0;
	CHECK_EQ(nl_bind(a, 0, 0), 0, "bind a with port 0");
	CHECK_EQ(nl_bind(b, 0, 0), 0, "bind b with port 0");
	CHECK_EQ(nl_bind(c, 0, 0), 0, "bind c with port 0");
	nl_getname(a, &pa, 0);
	nl_getname(b, &pb, 0);
	nl_getname(c, &pc, 0);
	CHECK_EQ(pa, (unsigned int)getpid(), "first automatic port: the process id");
	CHECK_EQ(pb, 0xFFFFEFFFu, "second automatic port: -4097");
	CHECK_EQ(pc, 0xFFFFEFFEu, "third automatic port: -4098");
	/* A bound socket keeps its port: asking for another one fails, while naming the current port
	   again is accepted. The same rule lets test_groups bind again just to change groups. */
	CHECK_EQ(nl_bind(a, 12345, 0), -EINVAL, "binding again to another port");
	CHECK_EQ(nl_bind(a, pa, 0), 0, "binding again to the same port");

	/* 100 bytes to b: 10 bytes read with MSG_TRUNC, or the whole length. */
	memset(big, 'x', 100);
	/* Two equal messages are queued because a short read uses up a whole datagram: the first read
	   below takes 10 bytes and the other 90 are lost, so the MSG_TRUNC read needs a message of its
	   own. */
	CHECK_EQ(nl_sendto(a, big, 100, 0, pb, 0), 100, "100-byte unicast");
	CHECK_EQ(nl_sendto(a, big, 100, 0, pb, 0), 100, "second 100-byte unicast");
	char small[10];
	struct nl_iovec iov = {small, sizeof(small)};
	struct nl_msghdr msg = {0, 0, &iov, 1, 0, 0, 0};
	CHECK_EQ(nl_recvmsg(b, &msg, 0), 10, "10-byte read of 100 bytes");
	CHECK_EQ(msg.flags & MSG_TRUNC, MSG_TRUNC, "the read says MSG_TRUNC");
	/* recvmsg writes the flags field, so the MSG_TRUNC left by the first read is cleared before
	   the structure is used again. */
	msg.flags = 0;
	/* MSG_TRUNC as an input flag changes the return value only: 100 is returned, though the buffer
	   still receives no more than 10 bytes. */
	CHECK_EQ(nl_recvmsg(b, &msg, MSG_TRUNC), 100, "with MSG_TRUNC the read returns the length");

	CHECK_EQ(nl_sendto(a, big, 16, 0, 0x7654321, 0), -ECONNREFUSED, "unicast to an unbound port");

	/* The send limit: the send buffer less 32. */
	char text[32];
	read_file("/proc/sys/net/core/wmem_default", text, sizeof(text));
	long wmem = strtol(text, 0, 10);
	/* The upper bound matters because the next send names wmem - 31 bytes of big, which must lie
	   inside the array. */
	CHECK(wmem > 0 && wmem - 31 <= (long)sizeof(big), "wmem_default readable");
	/* One byte over the limit. With a send buffer of 100000, for example, 99968 bytes would be the
	   largest message and this sends 99969. */
	CHECK_EQ(nl_sendto(a, big, (unsigned long)(wmem - 31), 0, pb, 0), -EMSGSIZE, "send buffer - 31 bytes");

	/* Mended: short destination addresses are refused. */
	unsigned char addr8[8] = {AF_NETLINK, 0, 0, 0, 0, 0, 0, 0};
	CHECK_EQ(nl_sendto_raw(a, big, 16, 0, addr8, 8), -EINVAL, "sendmsg with an 8-byte address");
	CHECK_EQ(nl_connect_raw(a, addr8, 8), -EINVAL, "connect with an 8-byte address");

	/* A full user receiver: -EAGAIN, and it is not marked overrun. */
	int full = (int)nl_socket(NETLINK_USERSOCK);
	unsigned int pf = 0;
	nl_bind(full, 0, 0);
	nl_getname(full, &pf, 0);
	long r = 0;
	int sent = 0;
	/* Nobody reads from full, so a blocking send would hang once the queue is full; MSG_DONTWAIT
	   turns that into an error kept in r. The cap of 1000 ends the loop if the receiver never
	   fills, and r is then still 4000, so the next check fails. */
	while (sent < 1000 && (r = nl_sendto(a, big, 4000, MSG_DONTWAIT, pf, 0)) == 4000)
		sent++;
	CHECK_EQ(r, -EAGAIN, "non-blocking send to a full receiver");
	CHECK(sent > 0, "the receiver took some first");
	CHECK_EQ(drops_of(pf), 0, "the full receiver is not marked overrun");
	/* An overrun would have left an error on the socket for the next read to return. Getting 4000
	   bytes, the first queued message, shows that there was none. */
	CHECK_EQ(nl_read(full, big, 8192), 4000, "and reads without a pending error");
	nl_close(full);
	nl_close(a);
	nl_close(b);
	nl_close(c);
}

/* Checks the exact header, then scans the rows for kernel sockets, which have port 0. The three
   flags are collected over the whole table, so the order of the rows does not matter. */
static void test_proc(void)
{
	static char text[4096];
	read_file("/proc/net/netlink", text, sizeof(text));
	const char *header = "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n";
	CHECK(!strncmp(text, header, strlen(header)), "/proc/net/netlink header");
	int kernel_route = 0, kernel_uevent = 0, kernel_generic = 0;
	char *line = strchr(text, '\n');
	while (line && *++line) {
		char *p = line;
		while (*p && *p != ' ')
			p++;
		/* strtol skips the padding after the socket column and moves p past Eth, so the following
		   strtoul starts at Pid. */
		int eth = (int)strtol(p, &p, 10);
		unsigned long pid = strtoul(p, 0, 10);
		if (pid == 0 && eth == 0)
			kernel_route = 1;
		if (pid == 0 && eth == 15)
			kernel_uevent = 1;
		if (pid == 0 && eth == 16)
			kernel_generic = 1;
		line = strchr(line, '\n');
	}
	CHECK(kernel_route && kernel_uevent && kernel_generic, "kernel sockets of 0, 15 and 16 listed with Pid 0");
}

/* ---- Groups and multicast between user sockets --------------------------------------------------- */

static unsigned int proc_groups_of(unsigned int portid, int protocol)
{
	static char text[4096];
	read_file("/proc/net/netlink", text, sizeof(text));
	char *line = strchr(text, '\n');
	while (line && *++line) {
		char *p = line;
		while (*p && *p != ' ')
			p++;
		int eth = (int)strtol(p, &p, 10);
		unsigned long pid = strtoul(p, &p, 10);
		unsigned long groups = strtoul(p, 0, 16);
		if (eth == protocol && pid == portid)
			return (unsigned int)groups;
		line = strchr(line, '\n');
	}
	/* A value none of the callers expect, so a missing row cannot pass for a socket without
	   groups, whose mask would be 0. */
	return 0xdeadbeef;
}

static void test_groups(void)
{
	int a = (int)nl_socket(NETLINK_USERSOCK);
	int b = (int)nl_socket(NETLINK_USERSOCK);
	/* bind takes groups as a bit mask, while NETLINK_ADD_MEMBERSHIP takes a group number. Mask 0x1
	   is group 1. */
	CHECK_EQ(nl_bind(a, 0, 0x1), 0, "bind with port 0 and group 1");
	unsigned int pa = 0, ga = 0;
	nl_getname(a, &pa, &ga);
	CHECK(pa != 0, "a port was picked");
	CHECK_EQ(ga, 1, "getsockname: group 1");
	CHECK_EQ(nl_setsockopt_int(a, SOL_NETLINK, NETLINK_PKTINFO, 1), 0, "packet info on");
	/* The group number is checked against the number of groups the protocol has. This differs from
	   a number within range that no family owns, which test_genl expects to give -ENOENT. */
	CHECK_EQ(nl_setsockopt_int(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 33), -EINVAL, "group 33 of 32: -EINVAL");
	nl_bind(b, 0, 0);
	/* To group 1 (and port 0, which nobody holds). */
	memset(big, 'm', 64);
	/* A send with a group mask does two things: it delivers to the group, then sends to the named
	   port. The return value is that of the second step, so the send reports a refusal although a
	   has received the message, as the read below confirms. */
	CHECK_EQ(nl_sendto(b, big, 64, 0, 0, 0x1), -ECONNREFUSED, "multicast with port 0: the unicast's refusal");
	static char in[128], ctl[64];
	struct nl_iovec iov = {in, sizeof(in)};
	struct nl_msghdr msg = {0, 0, &iov, 1, ctl, sizeof(ctl), 0};
	CHECK_EQ(nl_recvmsg(a, &msg, MSG_DONTWAIT), 64, "group member received the multicast");
	/* The control message: level 270, type 3, the group. */
	unsigned int *c = (unsigned int *)ctl;
	/* On this 32-bit layout the control header is three words, length, level and type, and the
	   data follows at c[3]. Header and group number together make the 16 bytes required here. */
	CHECK(msg.controllen >= 16 && c[1] == SOL_NETLINK && c[2] == NETLINK_PKTINFO && c[3] == 1,
	      "packet info: group 1");
	nl_close(a);
	nl_close(b);

	/* Generic netlink has 64 groups once a family took 19 to 34: a bind
	 * replaces groups 1 to 32 and leaves 33 and up. */
	int g = (int)nl_socket(NETLINK_GENERIC);
	nl_bind(g, 0, 0);
	unsigned int pg = 0;
	nl_getname(g, &pg, 0);
	CHECK_EQ(nl_setsockopt_int(g, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 2), 0, "join group 2");
	/* Group 34 lies beyond the 32-bit mask that bind carries, so a membership option is the way to
	   join it. It is bit 1 of the second word and therefore must not show up in the mask checked
	   next. */
	CHECK_EQ(nl_setsockopt_int(g, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 34), 0, "join group 34");
	CHECK_EQ(proc_groups_of(pg, NETLINK_GENERIC), 0x2, "first word: group 2");
	CHECK_EQ(nl_bind(g, pg, 0x4), 0, "bind again with group 3");
	CHECK_EQ(proc_groups_of(pg, NETLINK_GENERIC), 0x4, "first word replaced: group 3");
	/* Leaving succeeds only if the membership survived the second bind, so the return value of the
	   drop stands in for reading the second group word. */
	CHECK_EQ(nl_setsockopt_int(g, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, 34), 0, "group 34 still there to leave");
	nl_close(g);
}

/* ---- Kernel services and routing netlink's dispatch ------------------------------------------- */

static void test_services(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	nl_bind(fd, 0, 0);
	unsigned int port = 0;
	nl_getname(fd, &port, 0);
	struct nl_req req;

	/* A header-only request is handled (0) and acknowledged. */
	nl_req_init(&req, RTM_NEWLINK, NLM_F_ACK, ++seq, 0);
	nl_req_send(fd, &req);
	struct nlmsgerr ack;
	static char rxbuf[8192];
	long n = nl_read(fd, rxbuf, sizeof(rxbuf));
	struct nlmsghdr *h = (struct nlmsghdr *)rxbuf;
	/* 16 bytes of header, 4 of error code and 16 of the copied request header. */
	CHECK_EQ(n, 36, "acknowledgement: 36 bytes");
	CHECK_EQ(h->nlmsg_type, NLMSG_ERROR, "acknowledgement type 2");
	CHECK_EQ(h->nlmsg_seq, seq, "acknowledgement sequence");
	CHECK_EQ(h->nlmsg_pid, port, "acknowledgement port");
	CHECK_EQ(h->nlmsg_flags, 0, "acknowledgement flags");
	memcpy(&ack, NLMSG_DATA(h), sizeof(ack));
	CHECK_EQ(ack.error, 0, "acknowledgement error 0");
	CHECK(!memcmp(&ack.msg, &req.nlh, 16), "acknowledgement holds the request header");

	/* A handler error returns the whole request. */
	struct ifinfomsg *ifi = nl_req_init(&req, RTM_GETLINK, 0, ++seq, sizeof(*ifi));
	ifi->ifi_index = 9999;
	nl_req_put_u32(&req, IFLA_EXT_MASK, 0);
	nl_req_send(fd, &req);
	n = nl_read(fd, rxbuf, sizeof(rxbuf));
	/* The request is 16 bytes of header, 16 of ifinfomsg and 8 of attribute, so 40, and the error
	   message comes to 60 bytes. */
	CHECK_EQ(n, 16 + 4 + (long)req.nlh.nlmsg_len, "error message: header, error and the whole request");
	CHECK_EQ(((struct nlmsgerr *)NLMSG_DATA(h))->error, -ENODEV, "unknown index: -ENODEV");
	CHECK(!memcmp((char *)NLMSG_DATA(h) + 4, &req, req.nlh.nlmsg_len), "the request is copied whole");

	/* Dispatch rules. */
	nl_req_init(&req, 92, 0, ++seq, 4);
	CHECK_EQ(nl_talk(fd, &req), -EOPNOTSUPP, "type 92: -EOPNOTSUPP");
	nl_req_init(&req, 91, 0, ++seq, 0);
	CHECK_EQ(nl_talk(fd, &req), 0, "header-only type 91: 0");

	/* An empty dump: one done message (flags 0x2, value 0). */
	int done_flags = -1, done_value = -1;
	struct rtgenmsg *g = nl_req_init(&req, RTM_GETADDR, NLM_F_DUMP, ++seq, sizeof(*g));
	g->rtgen_family = 0;
	CHECK_EQ(nl_dump(fd, &req, msgs, 16, &done_flags, &done_value), 0, "empty dump: no message");
	CHECK_EQ(done_flags, NLM_F_MULTI, "done message flags 0x2");
	CHECK_EQ(done_value, 0, "done message payload 0");

	/* A dump whose routine fails: the done message carries the error. */
	g = nl_req_init(&req, RTM_GETRULE, NLM_F_DUMP, ++seq, sizeof(*g));
	/* The dump request itself is accepted, so the failure cannot come back as an ordinary error
	   message. It travels as the payload of the done message, and nl_dump still counts 0 messages. */
	g->rtgen_family = 78;
	CHECK_EQ(nl_dump(fd, &req, msgs, 16, &done_flags, &done_value), 0, "failing dump: no message");
	CHECK_EQ(done_value, -EMSGSIZE, "the done message carries -97");

	/* A second dump while one is running: -EBUSY. The slow dump puts one
	 * message a step, the next step running as the socket is read. */
	g = nl_req_init(&req, RTM_GETRULE, NLM_F_DUMP, ++seq, sizeof(*g));
	g->rtgen_family = 77;
	nl_req_send(fd, &req);
	/* Keeps the first dump's sequence number before seq moves on. In the loop below, first marks
	   the parts of the running dump and seq marks the refusal of the second one. */
	unsigned int first = seq;
	nl_req_init(&req, RTM_GETRULE, NLM_F_DUMP, ++seq, sizeof(*g));
	((struct rtgenmsg *)NLMSG_DATA(&req.nlh))->rtgen_family = 77;
	nl_req_send(fd, &req);
	/* busy starts at 1, which no kernel error can be since errors are negative, so a refusal that
	   never arrives fails the check. */
	int busy = 1, parts = 0, done = 0;
	/* The refusal may arrive before, between or after the parts, so messages are sorted by
	   sequence number and type, not by position. Twenty reads are ample for 4 parts, a done
	   message and an error, and the limit stops a dump that never ends. */
	for (int i = 0; i < 20 && !done; i++) {
		n = nl_read(fd, rxbuf, sizeof(rxbuf));
		if (n <= 0)
			break;
		int rem = (int)n;
		for (h = (struct nlmsghdr *)rxbuf; NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
			if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq)
				busy = ((struct nlmsgerr *)NLMSG_DATA(h))->error;
			else if (h->nlmsg_seq == first && h->nlmsg_type == RTM_NEWRULE)
				parts++;
			else if (h->nlmsg_seq == first && h->nlmsg_type == NLMSG_DONE)
				done = 1;
		}
	}
	CHECK_EQ(busy, -EBUSY, "second dump on the socket: -EBUSY");
	CHECK_EQ(parts, 4, "the running dump goes on: 4 parts");
	CHECK(done, "and ends with its done message");

	/* Either dump bit makes a get a dump; family 2 is served by family 0. */
	ifi = nl_req_init(&req, RTM_GETLINK, NLM_F_ROOT, ++seq, sizeof(*ifi));
	/* The count is kept because the family 2 dump below has to return exactly as many links. */
	int links = nl_dump(fd, &req, msgs, 16, 0, 0);
	CHECK(links >= 2, "NLM_F_ROOT alone dumps the links");
	ifi = nl_req_init(&req, RTM_GETLINK, NLM_F_DUMP, ++seq, sizeof(*ifi));
	ifi->ifi_family = 2;
	CHECK_EQ(nl_dump(fd, &req, msgs, 16, 0, 0), links, "family 2 link dump served by family 0");
	nl_close(fd);

	/* An unprivileged sender: -EPERM for a new link, but it may dump. */
	pid_t child = fork();
	/* The child runs the checks without privilege and reports through its exit status, since CHECK
	   results recorded in its copy of memory would not reach the parent. _exit also keeps it from
	   running the parent's exit handlers or flushing copied output. */
	if (child == 0) {
		/* The group has to be changed first: once the user id is given up, the process may no
		   longer change its group. */
		setgid(1000);
		setuid(1000);
		/* The socket is opened after the ids are dropped, because Linux also considers the
		   credentials a netlink socket was opened with. */
		int u = (int)nl_socket(NETLINK_ROUTE);
		struct nl_req r;
		struct ifinfomsg *i = nl_req_init(&r, RTM_NEWLINK, 0, 1, sizeof(*i));
		i->ifi_index = 1;
		int err = nl_talk(u, &r);
		nl_req_init(&r, RTM_GETLINK, NLM_F_DUMP, 2, sizeof(*i));
		int dumped = nl_dump(u, &r, msgs, 16, 0, 0);
		_exit(err == -EPERM && dumped >= 2 ? 0 : 1);
	}
	/* Not 0, so if fork or waitpid fails, the untouched value fails the check. */
	int status = -1;
	waitpid(child, &status, 0);
	CHECK_EQ(status, 0, "unprivileged: RTM_NEWLINK -EPERM, the dump allowed");
}

/* ---- Generic netlink ------------------------------------------------------------------------- */

static int genl_get_family(int fd, const char *name, int id, struct nl_msgbuf *out)
{
	struct nl_req req;
	/* No acknowledgement is requested. One would follow the description, stay queued, and be read
	   by the next call as its answer. */
	struct genlmsghdr *g = nl_req_init(&req, GENL_ID_CTRL, 0, ++seq, sizeof(*g));
	g->cmd = CTRL_CMD_GETFAMILY;
	g->version = 1;
	if (name)
		nl_req_put_str(&req, CTRL_ATTR_FAMILY_NAME, name);
	else {
		/* The id attribute is 2 bytes wide. Copying from a short and not from the int keeps the
		   right half on a big-endian machine. */
		unsigned short v = (unsigned short)id;
		nl_req_put(&req, CTRL_ATTR_FAMILY_ID, &v, 2);
	}
	nl_req_send(fd, &req);
	long n = nl_read(fd, out->data, sizeof(out->data));
	struct nlmsghdr *h = (struct nlmsghdr *)out->data;
	if (n <= 0)
		return -1000;
	if (h->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
	return h->nlmsg_type == GENL_ID_CTRL ? 0 : -1001;
}

/* Checks one description of the controller, reached either by name or by id; how only goes into
   the check names, so a failure tells which lookup was at fault. */
static void check_nlctrl(const struct nl_msgbuf *m, const char *how)
{
	char name[80];
	const struct nlmsghdr *h = (const struct nlmsghdr *)m->data;
	struct nlattr *a = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_FAMILY_NAME);
	snprintf(name, sizeof(name), "nlctrl by %s: name", how);
	CHECK(a && !strcmp(nl_attr_data(a), "nlctrl"), name);
	a = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_FAMILY_ID);
	snprintf(name, sizeof(name), "nlctrl by %s: id 16", how);
	CHECK(a && *(unsigned short *)nl_attr_data(a) == 16, name);
	snprintf(name, sizeof(name), "nlctrl by %s: version 2", how);
	CHECK_EQ(nl_attr_u32(nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_VERSION)), 2, name);
	snprintf(name, sizeof(name), "nlctrl by %s: header size 0", how);
	CHECK_EQ(nl_attr_u32(nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_HDRSIZE)), 0, name);
	snprintf(name, sizeof(name), "nlctrl by %s: maximum attribute 7", how);
	CHECK_EQ(nl_attr_u32(nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_MAXATTR)), 7, name);
	struct nlattr *ops = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_OPS);
	/* Operations and groups are nested lists whose entries are numbered from 1. A missing list or
	   entry gives a null pointer, which the checks below turn into 0 or a failed condition and do
	   not follow. */
	struct nlattr *op = ops ? nl_attr_find_in(ops, 1) : 0;
	snprintf(name, sizeof(name), "nlctrl by %s: command 3", how);
	CHECK_EQ(op ? nl_attr_u32(nl_attr_find_in(op, CTRL_ATTR_OP_ID)) : 0, 3, name);
	snprintf(name, sizeof(name), "nlctrl by %s: command flags 0x0e", how);
	CHECK_EQ(op ? nl_attr_u32(nl_attr_find_in(op, CTRL_ATTR_OP_FLAGS)) : 0, 0x0e, name);
	struct nlattr *grps = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_MCAST_GROUPS);
	struct nlattr *grp = grps ? nl_attr_find_in(grps, 1) : 0;
	struct nlattr *gname = grp ? nl_attr_find_in(grp, CTRL_ATTR_MCAST_GRP_NAME) : 0;
	snprintf(name, sizeof(name), "nlctrl by %s: group notify", how);
	CHECK(gname && !strcmp(nl_attr_data(gname), "notify"), name);
	snprintf(name, sizeof(name), "nlctrl by %s: group id 16", how);
	CHECK_EQ(grp ? nl_attr_u32(nl_attr_find_in(grp, CTRL_ATTR_MCAST_GRP_ID)) : 0, 16, name);
}

/* A family dump read a page at a time: the controller and nltest32 (its
 * bucket, 3,872 bytes of description) do not fit the first buffer
 * together, so nltest32 opens the second; each family comes once. */
static void genl_dump_in_pages(void)
{
	int fd = (int)nl_socket(NETLINK_GENERIC);
	nl_bind(fd, 0, 0);
	struct nl_req req;
	struct genlmsghdr *g = nl_req_init(&req, GENL_ID_CTRL, NLM_F_DUMP, ++seq, sizeof(*g));
	g->cmd = CTRL_CMD_GETFAMILY;
	nl_req_send(fd, &req);
	/* The families are counted, not just flagged, so one that is repeated or skipped where the
	   dump resumes makes its count differ from 1. The local big hides the file's buffer of the
	   same name. */
	int nlctrl = 0, big = 0, done = 0, big_first = 0, reads = 0;
	static char page[4096];
	while (!done && reads < 20) {
		/* Does not block, so a dump that stops without a done message ends the loop and fails the
		   check on done. */
		long n = nl_recv(fd, page, sizeof(page), MSG_DONTWAIT);
		if (n <= 0)
			break;
		/* One read returns one datagram, so this counts the buffers the kernel filled. */
		reads++;
		int rem = (int)n, first = 1;
		for (struct nlmsghdr *h = (struct nlmsghdr *)page; NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
			if (h->nlmsg_type == NLMSG_DONE) {
				done = 1;
				/* Leaves only the inner loop; done then ends the outer one. */
				break;
			}
			struct nlattr *a = nl_attr_find(h, GENL_HDRLEN, CTRL_ATTR_FAMILY_NAME);
			const char *name = a ? nl_attr_data(a) : "";
			nlctrl += !strcmp(name, "nlctrl");
			if (!strcmp(name, "nltest32")) {
				big++;
				/* True only when nltest32 is the first message of the second read. In any other
				   position the kernel would have split the dump elsewhere. */
				big_first = first && reads == 2;
			}
			first = 0;
		}
	}
	CHECK(done, "the page-by-page family dump ends");
	CHECK_EQ(nlctrl, 1, "nlctrl comes once");
	CHECK_EQ(big, 1, "nltest32 comes once");
	CHECK(big_first, "nltest32, which did not fit the first buffer, opens the second");
	nl_close(fd);
}

static void test_genl(void)
{
	int fd = (int)nl_socket(NETLINK_GENERIC);
	nl_bind(fd, 0, 0);
	CHECK_EQ(genl_get_family(fd, "nlctrl", 0, &msgs[0]), 0, "nlctrl found by name");
	check_nlctrl(&msgs[0], "name");
	CHECK_EQ(genl_get_family(fd, 0, 16, &msgs[0]), 0, "nlctrl found by id");
	check_nlctrl(&msgs[0], "id");

	/* The loader logs the names it is asked for, so the old log is removed to leave just the
	   requests of the next lookup. The log is read as soon as the answer arrives, which relies on
	   the kernel waiting for the loader before it answers. */
	unlink("/tmp/modprobe.log");
	CHECK_EQ(genl_get_family(fd, "nosuchfam", 0, &msgs[0]), -ENOENT, "unknown family: -ENOENT");
	/* Static, and so empty at first. If no module was requested there is no log file, read_file
	   leaves the buffer alone, and the comparison fails on an empty string. */
	static char log[256];
	read_file("/tmp/modprobe.log", log, sizeof(log));
	CHECK_STR(log, "net-pf-16-proto-16-family-nosuchfam\n", "one module request for the family");

	/* The test family's three groups: ids 2, 3 and 4. */
	CHECK_EQ(genl_get_family(fd, "nltest3", 0, &msgs[0]), 0, "test family found");
	struct nlattr *grps = nl_attr_find((struct nlmsghdr *)msgs[0].data, GENL_HDRLEN, CTRL_ATTR_MCAST_GROUPS);
	for (int i = 1; i <= 3; i++) {
		struct nlattr *grp = grps ? nl_attr_find_in(grps, i) : 0;
		char name[48];
		snprintf(name, sizeof(name), "test family group %d: id %d", i, i + 1);
		/* Entry i of the list holds group id i + 1, so entries 1, 2 and 3 give 2, 3 and 4. A
		   missing entry gives 0, which matches none of them. */
		CHECK_EQ(grp ? nl_attr_u32(nl_attr_find_in(grp, CTRL_ATTR_MCAST_GRP_ID)) : 0, i + 1, name);
	}
	/* A family of 16 groups: 19 to 34 (16 to 18 are taken). */
	CHECK_EQ(genl_get_family(fd, "nltest16", 0, &msgs[0]), 0, "16-group family found");
	grps = nl_attr_find((struct nlmsghdr *)msgs[0].data, GENL_HDRLEN, CTRL_ATTR_MCAST_GROUPS);
	struct nlattr *g1 = grps ? nl_attr_find_in(grps, 1) : 0, *g16 = grps ? nl_attr_find_in(grps, 16) : 0;
	CHECK_EQ(g1 ? nl_attr_u32(nl_attr_find_in(g1, CTRL_ATTR_MCAST_GRP_ID)) : 0, 19, "16-group family: first id 19");
	/* Ids are handed out in one run: the first is 19, so the sixteenth is 19 + 15 = 34.
	   test_groups relies on id 34 being owned when it joins that group. */
	CHECK_EQ(g16 ? nl_attr_u32(nl_attr_find_in(g16, CTRL_ATTR_MCAST_GRP_ID)) : 0, 34, "16-group family: last id 34");

	/* A command flagged for administrators, from an unprivileged sender. */
	pid_t child = fork();
	if (child == 0) {
		setgid(1000);
		setuid(1000);
		int u = (int)nl_socket(NETLINK_GENERIC);
		/* Stays 0 if the lookup fails. The exit status requires a nonzero id, so a missing family
		   cannot pass. */
		int id = 0;
		if (genl_get_family(u, "nltest3", 0, &msgs[0]) == 0) {
			struct nlattr *a = nl_attr_find((struct nlmsghdr *)msgs[0].data, GENL_HDRLEN, CTRL_ATTR_FAMILY_ID);
			id = a ? *(unsigned short *)nl_attr_data(a) : 0;
		}
		struct nl_req r;
		struct genlmsghdr *gh = nl_req_init(&r, id, 0, 7, sizeof(*gh));
		/* Command 2 is the one reserved for administrators and command 1 is open. Trying both
		   shows that the refusal comes from the command's flag and not from the family as a whole. */
		gh->cmd = 2;
		int admin = nl_talk(u, &r);
		gh = nl_req_init(&r, id, 0, 8, sizeof(*gh));
		gh->cmd = 1;
		int plain = nl_talk(u, &r);
		_exit(id && admin == -EPERM && plain == 0 ? 0 : 1);
	}
	int status = -1;
	waitpid(child, &status, 0);
	CHECK_EQ(status, 0, "unprivileged: the administrative command -EPERM, the other 0");

	/* Joining an owned group works; an unowned one gives -ENOENT. */
	CHECK_EQ(nl_setsockopt_int(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 3), 0, "join group 3");
	CHECK_EQ(nl_setsockopt_int(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 9), -ENOENT, "join unowned group 9");
	/* v starts away from the expected 0 so the kernel has to write it. len is passed in as the
	   room available and comes back as the size written. */
	int v = -1, len = 4;
	CHECK_EQ(nl_getsockopt_int(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &v, &len), 0, "get an option");
	CHECK_EQ(len, 4, "option length 4");
	CHECK_EQ(v, 0, "option value 0");

	/* A family dump lists nlctrl and the test family. */
	struct nl_req req;
	struct genlmsghdr *g = nl_req_init(&req, GENL_ID_CTRL, NLM_F_DUMP, ++seq, sizeof(*g));
	g->cmd = CTRL_CMD_GETFAMILY;
	CHECK(nl_dump(fd, &req, msgs, 16, 0, 0) >= 2, "family dump: nlctrl and the test family");
	nl_close(fd);
	genl_dump_in_pages();
}

/* ---- Links ------------------------------------------------------------------------------------ */

static struct nlmsghdr *find_link(int count, const char *name)
{
	for (int i = 0; i < count && i < 16; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[i].data;
		struct nlattr *a = nl_attr_find(h, sizeof(struct ifinfomsg), IFLA_IFNAME);
		if (a && !strcmp(nl_attr_data(a), name))
			return h;
	}
	return 0;
}

/* Accepts the null that find_link may return, so a missing link appears as a failed comparison
   with "(none)" and not as a crash. */
static const char *qdisc_of(struct nlmsghdr *h)
{
	struct nlattr *a = h ? nl_attr_find(h, sizeof(struct ifinfomsg), IFLA_QDISC) : 0;
	return a ? nl_attr_data(a) : "(none)";
}

static int dump_links(int fd)
{
	struct nl_req req;
	nl_req_init(&req, RTM_GETLINK, NLM_F_DUMP, ++seq, sizeof(struct ifinfomsg));
	return nl_dump(fd, &req, msgs, 16, 0, 0);
}

/* Changes the flag bits selected by change to their values in flags: 1 and 1 bring a link up, 0
   and 1 take it down. No index is set, so the name serves to find the device and does not rename
   it. */
static int set_flags(int fd, const char *name, unsigned int flags, unsigned int change)
{
	struct nl_req req;
	struct ifinfomsg *ifi = nl_req_init(&req, RTM_SETLINK, 0, ++seq, sizeof(*ifi));
	ifi->ifi_flags = flags;
	ifi->ifi_change = change;
	nl_req_put_str(&req, IFLA_IFNAME, name);
	return nl_talk(fd, &req);
}

/* The next link announcement of the listener (its change word), or -1. */
static long next_announcement(int fd, const char *name)
{
	static char rxbuf[4096];
	for (;;) {
		/* Announcements for other links, or of other types, are read and dropped until one matches
		   or nothing is left to read. */
		long n = nl_read(fd, rxbuf, sizeof(rxbuf));
		if (n <= 0)
			return -1;
		struct nlmsghdr *h = (struct nlmsghdr *)rxbuf;
		struct nlattr *a = nl_attr_find(h, sizeof(struct ifinfomsg), IFLA_IFNAME);
		if (h->nlmsg_type == RTM_NEWLINK && a && !strcmp(nl_attr_data(a), name))
			return ((struct ifinfomsg *)NLMSG_DATA(h))->ifi_change;
	}
}

static void test_links(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	nl_bind(fd, 0, 0);
	/* Announcements go to a second socket, so they cannot mix with the replies that nl_talk and
	   nl_dump read from fd. It joins before anything changes, since earlier announcements are not
	   repeated. */
	int listener = (int)nl_socket(NETLINK_ROUTE);
	CHECK_EQ(nl_bind(listener, 0, RTMGRP_LINK), 0, "listener joins group 1");

	int count = dump_links(fd);
	CHECK(count >= 2, "link dump: lo and eth0");
	struct nlmsghdr *lo = find_link(count, "lo");
	struct nlmsghdr *eth = find_link(count, "eth0");
	CHECK(lo && eth, "lo and eth0 listed");
	/* The checks below follow both pointers, so they cannot run without both links. */
	if (!lo || !eth)
		return;
	struct ifinfomsg *ifi = NLMSG_DATA(lo);
	CHECK_EQ(ifi->ifi_type, 772, "lo: type 772");
	CHECK_EQ(nl_attr_u32(nl_attr_find(lo, sizeof(*ifi), IFLA_MTU)), 65536, "lo: MTU 65536");
	CHECK_EQ(nl_attr_u32(nl_attr_find(lo, sizeof(*ifi), IFLA_TXQLEN)), 0, "lo: queue length 0");
	ifi = NLMSG_DATA(eth);
	CHECK_EQ(ifi->ifi_type, 1, "eth0: type 1");
	CHECK_EQ(ifi->ifi_flags & 1, 0, "eth0: down");
	CHECK_EQ(nl_attr_u32(nl_attr_find(eth, sizeof(*ifi), IFLA_MTU)), 1500, "eth0: MTU 1500");
	CHECK_EQ(nl_attr_u32(nl_attr_find(eth, sizeof(*ifi), IFLA_TXQLEN)), 1000, "eth0: queue length 1000");
	CHECK_STR(qdisc_of(eth), "noop", "eth0: qdisc noop while down");
	struct nlattr *hw = nl_attr_find(eth, sizeof(*ifi), IFLA_ADDRESS);
	static const unsigned char kmac[6] = {0x00, 0x0c, 0x42, 0x12, 0x34, 0x56};
	CHECK(hw && nl_attr_len(hw) == 6 && !memcmp(nl_attr_data(hw), kmac, 6), "eth0: address = kmac=");
	struct nlattr *brd = nl_attr_find(eth, sizeof(*ifi), IFLA_BROADCAST);
	static const unsigned char ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	CHECK(brd && nl_attr_len(brd) == 6 && !memcmp(nl_attr_data(brd), ones, 6), "eth0: broadcast ff:ff:ff:ff:ff:ff");
	/* More room than the 17 attributes expected, so extra ones raise nt and are noticed. */
	int types[40];
	int nt = nl_attr_types(eth, sizeof(*ifi), types, 40);
	static const int order[] = {IFLA_IFNAME,	IFLA_TXQLEN,	  IFLA_OPERSTATE,	IFLA_LINKMODE,
				    IFLA_MTU,		IFLA_GROUP,	  IFLA_PROMISCUITY,	IFLA_NUM_TX_QUEUES,
				    IFLA_CARRIER,	IFLA_QDISC,	  IFLA_CARRIER_CHANGES, IFLA_MAP,
				    IFLA_ADDRESS,	IFLA_BROADCAST, IFLA_STATS,		IFLA_STATS64,
				    IFLA_AF_SPEC};
	/* The lengths are compared first, and the loop runs only if they agree, so order is never read
	   past its end. */
	int same = nt == (int)(sizeof(order) / sizeof(order[0]));
	for (int i = 0; same && i < nt; i++)
		same = types[i] == order[i];
	CHECK(same, "eth0: attributes in order");

	/* Up: acknowledged with 0, announced with change 0x1. */
	CHECK_EQ(set_flags(fd, "lo", 1, 1), 0, "lo up");
	CHECK_EQ(next_announcement(listener, "lo"), 1, "lo up announced with change 0x1");
	CHECK_EQ(set_flags(fd, "eth0", 1, 1), 0, "eth0 up by root: 0");
	CHECK_EQ(next_announcement(listener, "eth0"), 1, "eth0 up announced with change 0x1");
	/* No wire, no link: the port opened with the carrier it registered
	 * with, the media check of the next tick takes it off, and the link
	 * watch announces that. */
	long change = -1;
	/* Waits up to 30 rounds of 100 ms, about 3 seconds plus the time spent in the reads. The
	   announcement for bringing eth0 up was already consumed above, so the next one for eth0 has
	   to be the carrier's. */
	for (int i = 0; i < 30 && change < 0; i++) {
		usleep(100000);
		change = next_announcement(listener, "eth0");
	}
	CHECK_EQ(change, 0, "the carrier's loss announced with change 0");

	count = dump_links(fd);
	struct nlmsghdr *up = find_link(count, "eth0");
	/* The dump has overwritten the message ifi points to, but sizeof takes only its type and does
	   not read it. */
	struct nlattr *carrier = up ? nl_attr_find(up, sizeof(*ifi), IFLA_CARRIER) : NULL;
	struct nlattr *oper = up ? nl_attr_find(up, sizeof(*ifi), IFLA_OPERSTATE) : NULL;
	CHECK(carrier && *(unsigned char *)nl_attr_data(carrier) == 0, "eth0: carrier 0 without a link");
	CHECK(oper && *(unsigned char *)nl_attr_data(oper) == 2, "eth0: operstate down (2) without a link");
	CHECK_STR(qdisc_of(find_link(count, "lo")), "noqueue", "lo: qdisc noqueue once up");
	CHECK_STR(qdisc_of(find_link(count, "eth0")), "fq_codel", "eth0: qdisc fq_codel up");

	struct nl_req req;
	/* A rename needs the device named by index; by name it is only found. */
	CHECK_EQ(set_flags(fd, "eth0", 0, 1), 0, "eth0 down");
	/* set_flags does not touch msgs, so the previous dump can still be searched. The index is
	   copied out now because the next dump reuses the array, and because it stays valid while the
	   name changes. */
	int index = ((struct ifinfomsg *)NLMSG_DATA(find_link(count, "eth0")))->ifi_index;
	ifi = nl_req_init(&req, RTM_SETLINK, 0, ++seq, sizeof(*ifi));
	ifi->ifi_index = index;
	/* With ifi_index set, the name attribute is the new name. In the next request, which has no
	   index, the same attribute is the key the device is looked up by. */
	nl_req_put_str(&req, IFLA_IFNAME, "wan");
	CHECK_EQ(nl_talk(fd, &req), 0, "RTM_SETLINK by index with a name: 0");
	count = dump_links(fd);
	CHECK(find_link(count, "wan") && !find_link(count, "eth0"), "eth0 renamed wan");
	ifi = nl_req_init(&req, RTM_SETLINK, 0, ++seq, sizeof(*ifi));
	nl_req_put_str(&req, IFLA_IFNAME, "wan");
	nl_req_put_u32(&req, IFLA_MTU, 1400);
	CHECK_EQ(nl_talk(fd, &req), 0, "RTM_SETLINK by name: 0");
	count = dump_links(fd);
	struct nlmsghdr *wan = find_link(count, "wan");
	CHECK(wan && nl_attr_u32(nl_attr_find(wan, sizeof(*ifi), IFLA_MTU)) == 1400, "by name: found, MTU set, not renamed");
	/* Puts back both the name and the MTU. The delete below and test_bridge look the port up as
	   eth0. */
	ifi = nl_req_init(&req, RTM_SETLINK, 0, ++seq, sizeof(*ifi));
	ifi->ifi_index = index;
	nl_req_put_str(&req, IFLA_IFNAME, "eth0");
	nl_req_put_u32(&req, IFLA_MTU, 1500);
	CHECK_EQ(nl_talk(fd, &req), 0, "renamed back");

	/* Deleting a hardware port, and a kind nobody provides. */
	ifi = nl_req_init(&req, RTM_DELLINK, 0, ++seq, sizeof(*ifi));
	nl_req_put_str(&req, IFLA_IFNAME, "eth0");
	CHECK_EQ(nl_talk(fd, &req), -EOPNOTSUPP, "RTM_DELLINK of eth0: -EOPNOTSUPP");
	unlink("/tmp/modprobe.log");
	/* NLM_F_CREATE is needed because x0 does not exist; it makes the kernel go on to look for the
	   link kind, which is what triggers the module request. */
	ifi = nl_req_init(&req, RTM_NEWLINK, NLM_F_CREATE, ++seq, sizeof(*ifi));
	nl_req_put_str(&req, IFLA_IFNAME, "x0");
	struct nlattr *info = nl_req_nest(&req, IFLA_LINKINFO);
	nl_req_put_str(&req, IFLA_INFO_KIND, "nosuchkind");
	/* Closes the nest once its contents are in place, since its length has to cover them. */
	nl_req_nest_end(&req, info);
	CHECK_EQ(nl_talk(fd, &req), -EOPNOTSUPP, "RTM_NEWLINK of an unknown kind: -EOPNOTSUPP");
	static char log[256];
	read_file("/tmp/modprobe.log", log, sizeof(log));
	CHECK_STR(log, "rtnl-link-nosuchkind\n", "one module request for the kind");
	nl_close(listener);
	nl_close(fd);
}

/* ---- The bridge family: forwarding-database entries on eth0's own lists ------------------------ */

static int fdb_request(int fd, int type, int flags, int ifindex, const unsigned char *mac, int vlan)
{
	struct nl_req req;
	struct ndmsg *ndm = nl_req_init(&req, type, flags, ++seq, sizeof(*ndm));
	ndm->ndm_family = 7;
	ndm->ndm_ifindex = ifindex;
	ndm->ndm_flags = NTF_SELF;
	ndm->ndm_state = NUD_PERMANENT;
	nl_req_put(&req, NDA_LLADDR, mac, 6);
	if (vlan) {
		unsigned short v = (unsigned short)vlan;
		nl_req_put(&req, NDA_VLAN, &v, 2);
	}
	return nl_talk(fd, &req);
}

static void test_bridge(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	nl_bind(fd, 0, 0);
	int listener = (int)nl_socket(NETLINK_ROUTE);
	/* RTMGRP_NEIGH is the mask for group 3, so this socket receives neighbour messages and not the
	   link announcements. */
	nl_bind(listener, 0, RTMGRP_NEIGH);
	int count = dump_links(fd);
	struct nlmsghdr *eth = find_link(count, "eth0");
	/* Copied out of msgs, as the dumps below overwrite the message eth points to. */
	int index = eth ? ((struct ifinfomsg *)NLMSG_DATA(eth))->ifi_index : 0;
	CHECK(index > 0, "eth0's index");
	static const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
	CHECK_EQ(fdb_request(fd, RTM_NEWNEIGH, 0, index, group, 0), 0, "fdb add of a multicast address: 0");
	static char rxbuf[256];
	long n = nl_read(listener, rxbuf, sizeof(rxbuf));
	struct nlmsghdr *h = (struct nlmsghdr *)rxbuf;
	CHECK(n > 0 && h->nlmsg_type == RTM_NEWNEIGH, "group 3 told of the entry");
	CHECK_EQ(fdb_request(fd, RTM_NEWNEIGH, 0, index, group, 0), 0, "the same again: 0");
	/* The entry exists from the first add. The plain repeat was accepted, so NLM_F_EXCL alone
	   makes the difference here. */
	CHECK_EQ(fdb_request(fd, RTM_NEWNEIGH, NLM_F_EXCL, index, group, 0), -EEXIST, "again, exclusive: -EEXIST");
	CHECK_EQ(fdb_request(fd, RTM_NEWNEIGH, 0, 0, group, 0), -EINVAL, "fdb add without an index: -EINVAL");
	/* 4095 is outside the valid VLAN ids and 4094 is the highest valid one. Both give -EINVAL, but
	   the first is refused for its value and the second because the device's default list does not
	   take VLANs. */
	CHECK_EQ(fdb_request(fd, RTM_NEWNEIGH, 0, index, group, 4095), -EINVAL, "VLAN 4095: -EINVAL");
	CHECK_EQ(fdb_request(fd, RTM_NEWNEIGH, 0, index, group, 4094), -EINVAL, "VLAN 4094: the default refuses");

	struct nl_req req;
	struct ndmsg *ndm = nl_req_init(&req, RTM_GETNEIGH, NLM_F_DUMP, ++seq, sizeof(*ndm));
	ndm->ndm_family = 7;
	int entries = nl_dump(fd, &req, msgs, 16, 0, 0);
	int found = 0;
	for (int i = 0; i < entries && i < 16; i++) {
		struct nlmsghdr *m = (struct nlmsghdr *)msgs[i].data;
		struct ndmsg *d = NLMSG_DATA(m);
		struct nlattr *a = nl_attr_find(m, sizeof(*d), NDA_LLADDR);
		/* The address alone would not prove much; index, state and flags must also come back as
		   fdb_request sent them. */
		if (a && !memcmp(nl_attr_data(a), group, 6) && d->ndm_ifindex == index && d->ndm_state == NUD_PERMANENT &&
		    d->ndm_flags == NTF_SELF)
			found = 1;
	}
	CHECK(found, "the fdb dump lists the entry");
	/* A bridge named by a master attribute of 2 bytes (the next 2 bytes
	   holding the rest of eth0's index): the link policy refuses it, so it
	   selects no bridge and eth0's entry is listed. */
	struct ifinfomsg *fi = nl_req_init(&req, RTM_GETNEIGH, NLM_F_DUMP, ++seq, sizeof(*fi));
	fi->ifi_family = 7;
	unsigned int master = (unsigned int)index;
	/* Added with all 4 bytes and then shortened to 4 + 2 = 6. Attributes are padded to 8 bytes
	   either way, so the message stays well formed. A kernel that read 4 bytes regardless would
	   find eth0's index, take it for a bridge and leave out the entry. */
	nl_req_put(&req, IFLA_MASTER, &master, 4);
	((struct nlattr *)(req.buf + NLMSG_LENGTH(sizeof(*fi))))->nla_len = NLA_HDRLEN + 2;
	entries = nl_dump(fd, &req, msgs, 16, 0, 0);
	/* Cleared because the first dump set it, and the second has to find the entry by itself. */
	found = 0;
	for (int i = 0; i < entries && i < 16; i++) {
		struct nlmsghdr *m = (struct nlmsghdr *)msgs[i].data;
		struct nlattr *a = nl_attr_find(m, sizeof(struct ndmsg), NDA_LLADDR);
		if (a && !memcmp(nl_attr_data(a), group, 6))
			found = 1;
	}
	CHECK(found, "a 2-byte master attribute selects no bridge");
	/* Removes the entry again and shows that the same key which added it also deletes it. */
	CHECK_EQ(fdb_request(fd, RTM_DELNEIGH, 0, index, group, 0), 0, "fdb delete: 0");

	/* Bridge port settings need a master bridge. */
	struct ifinfomsg *ifi = nl_req_init(&req, RTM_SETLINK, 0, ++seq, sizeof(*ifi));
	ifi->ifi_family = 7;
	ifi->ifi_index = index;
	CHECK_EQ(nl_talk(fd, &req), -EOPNOTSUPP, "bridge setlink without a master: -EOPNOTSUPP");
	ifi = nl_req_init(&req, RTM_GETLINK, NLM_F_DUMP, ++seq, sizeof(*ifi));
	ifi->ifi_family = 7;
	CHECK_EQ(nl_dump(fd, &req, msgs, 16, 0, 0), 0, "bridge port dump: no ports");
	nl_close(listener);
	nl_close(fd);
}

/* ---- Namespace ids ------------------------------------------------------------------------------ */

static int nsid_request(int fd, int type, int pid, int nsid, int with_nsid, int *answer)
{
	struct nl_req req;
	struct rtgenmsg *g = nl_req_init(&req, type, 0, ++seq, sizeof(*g));
	(void)g;
	/* A separate flag says whether to send an id, because leaving it out is a case of its own: the
	   kernel must then refuse a new-id request. */
	if (with_nsid)
		nl_req_put_u32(&req, NETNSA_NSID, (unsigned int)nsid);
	nl_req_put_u32(&req, NETNSA_PID, (unsigned int)pid);
	if (!answer)
		return nl_talk(fd, &req);
	nl_req_send(fd, &req);
	static char rxbuf[256];
	long n = nl_read(fd, rxbuf, sizeof(rxbuf));
	struct nlmsghdr *h = (struct nlmsghdr *)rxbuf;
	if (n <= 0)
		return -1000;
	if (h->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
	*answer = (int)nl_attr_u32(nl_attr_find(h, 1, NETNSA_NSID));
	/* The id was read as unsigned and converted to int, so a reply of 0xFFFFFFFF, meaning no id,
	   reaches the caller as -1. */
	return h->nlmsg_type == RTM_NEWNSID ? 0 : -1001;
}

static void test_nsid(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	nl_bind(fd, 0, 0);
	int listener = (int)nl_socket(NETLINK_ROUTE);
	nl_bind(listener, 0, 0);
	/* This option takes the group number, not a mask as in the bind calls of the other listeners. */
	CHECK_EQ(nl_setsockopt_int(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NSID), 0, "join group 28");
	int id = 0;
	/* Has to come before the first new-id request: an id stays once it is assigned, as the refused
	   second request shows, so the unassigned state can be seen only here. */
	CHECK_EQ(nsid_request(fd, RTM_GETNSID, getpid(), 0, 0, &id), 0, "get-id answered");
	CHECK_EQ(id, -1, "get-id before any: -1");
	CHECK_EQ(nsid_request(fd, RTM_NEWNSID, getpid(), 5, 1, 0), 0, "first new-id");
	static char rxbuf[256];
	long n = nl_read(listener, rxbuf, sizeof(rxbuf));
	struct nlmsghdr *h = (struct nlmsghdr *)rxbuf;
	CHECK(n > 0 && h->nlmsg_type == RTM_NEWNSID && nl_attr_u32(nl_attr_find(h, 1, NETNSA_NSID)) == 5,
	      "group 28 notified of id 5");
	/* Asks for 6 to tell the two apart: the get-id below must still return 5, which proves that
	   the refused request changed nothing. */
	CHECK_EQ(nsid_request(fd, RTM_NEWNSID, getpid(), 6, 1, 0), -EEXIST, "second new-id: -EEXIST");
	CHECK_EQ(nsid_request(fd, RTM_GETNSID, getpid(), 0, 0, &id), 0, "get-id answered again");
	CHECK_EQ(id, 5, "get-id: the id");
	CHECK_EQ(nsid_request(fd, RTM_NEWNSID, getpid(), 0, 0, 0), -EINVAL, "new-id without NSID: -EINVAL");
	CHECK_EQ(nsid_request(fd, RTM_NEWNSID, 30000, 7, 1, 0), -ESRCH, "PID of no process: -ESRCH");
	nl_close(listener);
	nl_close(fd);
}

/* ---- Uevents ------------------------------------------------------------------------------------ */

static void test_uevent(void)
{
	int fd = (int)nl_socket_type(SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	/* Joins before the write below, because an event sent with no listener is lost. */
	CHECK_EQ(nl_bind(fd, 0, 1), 0, "uevent listener joins group 1");
	write_file("/sys/class/net/lo/uevent", "add");
	static char buf[2048];
	long n = nl_read(fd, buf, sizeof(buf));
	CHECK(n > 0, "an event arrived");
	CHECK_STR(buf, "add@/devices/virtual/net/lo", "event head: action@path");
	int action = 0, iface = 0;
	/* The message is a run of zero-terminated strings: the head first, then one KEY=value string
	   after another. The offset starts just past the head's zero and advances by each string's
	   length plus 1 until the n bytes received are used up. */
	for (long off = (long)strlen(buf) + 1; off < n; off += (long)strlen(buf + off) + 1) {
		if (!strcmp(buf + off, "ACTION=add"))
			action = 1;
		if (!strcmp(buf + off, "INTERFACE=lo"))
			iface = 1;
	}
	CHECK(action && iface, "event variables: ACTION and INTERFACE");
	nl_close(fd);
}

int main(void)
{
	/* The directories have to exist before the file systems are attached to them. A failure
	   because one is already there does no harm, so the results are ignored. */
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	__syscall6(4021, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	/* Needs /proc in place, and has to come before test_genl and test_links, which read the
	   loader's log. */
	write_file("/proc/sys/kernel/modprobe", "/bin/nl_modprobe");
	test_ports();
	test_proc();
	test_services();
	test_genl();
	test_groups();
	/* Expects eth0 still down with its initial settings, so no earlier test may bring it up. It
	   gives eth0 its name and MTU back for test_bridge. */
	test_links();
	test_bridge();
	test_nsid();
	test_uevent();
	return quarn_test_finish();
}
