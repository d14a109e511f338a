/*
 * Traffic control from user mode on the shipped kernel with eth0 up: the
 * qdisc dump with fq_codel's parameters, replacing the root with pfifo as
 * the traffic-control group sees it, fifo limits and their change, a rate
 * estimator in the statistics, size tables and their entry count, mq refused
 * on one queue, an unknown kind
 * with its one module request, deletes, gets, classes, privileges and
 * net.core.default_qdisc. The module loader is /bin/nl_modprobe.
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

/* This is the MIPS error number for the name. Most other Linux ports use 95, so the constant only
   matches a kernel built for MIPS. */
#define EOPNOTSUPP 122
#define ROOT 0xFFFFFFFFu
#define ETH0 2

/* The root-opened routing socket that the tests share. main opens it before the first test, and
   tests run as a plain user open their own instead. */
static int nl;

/* Reads until end of file or a full buffer, keeping one byte for the terminating zero. With size
   32 at most 31 bytes are read: the count passed then reaches 0, read returns 0 and the loop ends. */
static int read_file(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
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

/* Returns the number of bytes written or a negative errno. The value goes out in a single write,
   so a refusal by a /proc/sys handler comes back as the result of this call. */
static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	close(fd);
	return n < 0 ? -errno : (int)n;
}

/* Incremented before use, so the first request carries 101 and no two requests of one process
   share a number. */
static unsigned int seq = 100;

/* A qdisc or class request; kind may be none. */
static struct tcmsg *tc_req(struct nl_req *r, int type, int flags, int ifindex, unsigned int parent,
			    unsigned int handle, const char *kind)
{
	struct tcmsg *t = nl_req_init(r, type, flags, ++seq, sizeof(struct tcmsg));
	t->tcm_ifindex = ifindex;
	t->tcm_parent = parent;
	t->tcm_handle = handle;
	if (kind)
		nl_req_put_str(r, TCA_KIND, kind);
	return t;
}

/* For requests that need no attribute beyond the kind, always on eth0. Tests that need options,
   nested attributes or another device call tc_req and nl_talk themselves. */
static int tc_talk(int type, int flags, unsigned int parent, unsigned int handle, const char *kind)
{
	struct nl_req r;
	tc_req(&r, type, flags, ETH0, parent, handle, kind);
	return nl_talk(nl, &r);
}

/* Every dump overwrites this array, and the pointers from eth0_of, tcm_of and kind_of lead into
   it. They must be fetched again after each dump. */
static struct nl_msgbuf msgs[16];

/* The qdisc dump: the count of messages. */
static int dump_qdiscs(void)
{
	struct nl_req r;
	tc_req(&r, RTM_GETQDISC, NLM_F_DUMP, 0, 0, 0, 0);
	int flags, value;
	return nl_dump(nl, &r, msgs, 16, &flags, &value);
}

static struct tcmsg *tcm_of(struct nl_msgbuf *m) { return NLMSG_DATA((struct nlmsghdr *)m->data); }

/* A message without a kind gives an empty string, so callers can compare the result without a null
   check. */
static const char *kind_of(struct nl_msgbuf *m)
{
	struct nlattr *a = nl_attr_find((struct nlmsghdr *)m->data, sizeof(struct tcmsg), TCA_KIND);
	return a ? nl_attr_data(a) : "";
}

/* The eth0 message of the last dump, or none. */
static struct nl_msgbuf *eth0_of(int n)
{
	for (int i = 0; i < n; i++)
		if (tcm_of(&msgs[i])->tcm_ifindex == ETH0)
			return &msgs[i];
	return 0;
}

/* Must run before any test that changes the root, because it expects the qdisc the device got by
   default, with handle 0. */
static void test_default_dump(void)
{
	int n = dump_qdiscs();
	CHECK_EQ(n, 1, "one qdisc listed: no lo, noop or noqueue");
	struct nl_msgbuf *m = eth0_of(n);
	CHECK(m != 0, "eth0's qdisc");
	if (!m)
		return;
	struct nlmsghdr *h = (struct nlmsghdr *)m->data;
	struct tcmsg *t = tcm_of(m);
	CHECK_EQ(h->nlmsg_type, RTM_NEWQDISC, "a new-qdisc message");
	CHECK(h->nlmsg_flags & NLM_F_MULTI, "multi-part");
	CHECK_STR(kind_of(m), "fq_codel", "kind fq_codel");
	CHECK_EQ(t->tcm_handle, 0, "handle 0");
	CHECK_EQ(t->tcm_parent, ROOT, "parent 0xFFFFFFFF");
	CHECK_EQ(t->tcm_info, 2, "info 2: the queue's and the root's references");
	struct nlattr *opts = nl_attr_find(h, sizeof(struct tcmsg), TCA_OPTIONS);
	CHECK(opts != 0, "options");
	if (opts) {
		/* CoDel keeps time in units of 1024 ns, so round values come back slightly short. 5 ms is
		   5000000 / 1024 = 4882 units, which is 4999168 ns or 4999 us; 100 ms becomes 97656 units
		   and reads as 99999 us. The quantum is the 1500-byte MTU plus the 14-byte Ethernet
		   header. */
		static const struct {
			int type;
			unsigned int value;
			const char *what;
		} want[] = {
			{1, 4999, "target 4999"}, {2, 1024, "limit 1024"},  {3, 99999, "interval 99999"},
			{4, 1, "ecn 1"},	  {6, 1514, "quantum 1514"}, {5, 1024, "flows 1024"},
		};
		for (unsigned int i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
			struct nlattr *a = nl_attr_find_in(opts, want[i].type);
			CHECK(a && nl_attr_u32(a) == want[i].value, want[i].what);
		}
	}
	struct nlattr *st2 = nl_attr_find(h, sizeof(struct tcmsg), TCA_STATS2);
	CHECK(st2 && nl_attr_find_in(st2, 1) && nl_attr_find_in(st2, 3) && nl_attr_find_in(st2, 4),
	      "statistics: basic, queue and fq_codel's own");
	struct nlattr *st = nl_attr_find(h, sizeof(struct tcmsg), TCA_STATS);
	/* The older statistics structure holds one 64-bit and seven 32-bit fields, 36 bytes, padded to
	   40 for the 8-byte alignment. */
	CHECK(st && nl_attr_len(st) == 40, "the flat record");
}

static void test_replace_root(void)
{
	int listener = (int)nl_socket(NETLINK_ROUTE);
	/* The bind mask has one bit per group, counted from 1, so group 4 is bit 3, value 8. The
	   listener must be bound before the replacement, or the notification would be missed. */
	CHECK_EQ(nl_bind(listener, 0, 1u << (4 - 1)), 0, "a listener of group 4");
	CHECK_EQ(tc_talk(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0, "pfifo"), 0,
		 "the root replaced with pfifo");
	static char buf[4096];
	long len = nl_read(listener, buf, sizeof(buf));
	CHECK(len > 0, "the group heard it");
	/* Zeroed so that a message that never came fails the checks below instead of comparing
	   leftover stack contents. */
	int types[4] = {0}, flags[4] = {0}, k = 0;
	unsigned int handles[4] = {0};
	/* One read must deliver both messages. NLMSG_NEXT also lowers len, which ends the walk, and k
	   < 4 keeps it inside the arrays. */
	for (struct nlmsghdr *h = (struct nlmsghdr *)buf; len > 0 && NLMSG_OK(h, len) && k < 4; h = NLMSG_NEXT(h, len)) {
		types[k] = h->nlmsg_type;
		flags[k] = h->nlmsg_flags;
		handles[k] = ((struct tcmsg *)NLMSG_DATA(h))->tcm_handle;
		k++;
	}
	CHECK_EQ(k, 2, "two messages");
	CHECK_EQ(types[0], RTM_DELQDISC, "first the delete (37)");
	CHECK_EQ(handles[0], 0, "of the default fq_codel");
	CHECK_EQ(types[1], RTM_NEWQDISC, "then the new (36)");
	CHECK(flags[1] & NLM_F_REPLACE, "with the replace flag");
	/* Major 0x8001, minor 0. This holds only while no earlier request has made the kernel choose a
	   handle, so this test has to create the first qdisc. */
	CHECK_EQ(handles[1], 0x80010000u, "the first automatic handle");
	nl_close(listener);

	int n = dump_qdiscs();
	struct nl_msgbuf *m = eth0_of(n);
	CHECK(m && !strcmp(kind_of(m), "pfifo"), "eth0 lists pfifo");
	if (m) {
		struct nlattr *o = nl_attr_find((struct nlmsghdr *)m->data, sizeof(struct tcmsg), TCA_OPTIONS);
		CHECK(o && nl_attr_len(o) == 4 && nl_attr_u32(o) == 1000, "its limit: the queue length 1000");
	}

	/* a get answers the requester with the qdisc */
	struct nl_req r;
	/* Sent and read by hand because the answer is itself the qdisc message to be examined. The
	   pfifo stays at the root, and test_errors relies on finding it there. */
	tc_req(&r, RTM_GETQDISC, 0, ETH0, ROOT, 0, 0);
	nl_req_send(nl, &r);
	len = nl_read(nl, buf, sizeof(buf));
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	CHECK(len > 0 && h->nlmsg_type == RTM_NEWQDISC, "get: a new-qdisc answer");
	CHECK(len > 0 && ((struct tcmsg *)NLMSG_DATA(h))->tcm_handle == 0x80010000u, "get: pfifo's handle");
}

static void test_errors(void)
{
	CHECK_EQ(tc_talk(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0, "mq"), -EOPNOTSUPP,
		 "mq at the root of one queue: -EOPNOTSUPP");
	/* Removing the old log lets the exact comparison below show this request's line alone; a
	   second request logged would make it fail. */
	unlink("/tmp/modprobe.log");
	CHECK_EQ(tc_talk(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0, "nosuch"), -ENOENT,
		 "an unknown kind: -ENOENT");
	char log[256];
	read_file("/tmp/modprobe.log", log, sizeof(log));
	CHECK_STR(log, "sch_nosuch\n", "one module request sch_nosuch");
	/* Handle 0x10001 is major 1, minor 1. This request and the next differ only in the replace
	   flag, which shows that the occupied root is reported before the bad minor is looked at. */
	CHECK_EQ(tc_talk(RTM_NEWQDISC, NLM_F_CREATE, ROOT, 0x10001, "pfifo"), -EEXIST,
		 "a handle at an occupied root without replace: -EEXIST");
	CHECK_EQ(tc_talk(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0x10001, "pfifo"), -EINVAL,
		 "a handle with a minor: -EINVAL");
	/* The handle names the existing pfifo, yet a delete must also say where the qdisc hangs, so
	   parent 0 is refused. */
	CHECK_EQ(tc_talk(RTM_DELQDISC, 0, 0, 0x80010000u, 0), -EINVAL, "delete with parent 0: -EINVAL");
	CHECK_EQ(tc_talk(RTM_DELQDISC, 0, ROOT, 0, "bfifo"), -EINVAL, "delete naming another kind: -EINVAL");
	/* Succeeds only because the refused requests above left the pfifo in place. */
	CHECK_EQ(tc_talk(RTM_DELQDISC, 0, ROOT, 0, 0), 0, "delete the root pfifo");
	int n = dump_qdiscs();
	struct nl_msgbuf *m = eth0_of(n);
	CHECK(m && !strcmp(kind_of(m), "fq_codel") && tcm_of(m)->tcm_handle == 0, "back to the default fq_codel");
	CHECK_EQ(tc_talk(RTM_DELQDISC, 0, ROOT, 0, 0), -ENOENT, "delete of the default (handle 0): -ENOENT");
	CHECK_EQ(tc_talk(RTM_GETTCLASS, 0, ROOT, 1, 0), -ENOENT, "get-class on fq_codel: -ENOENT");
	struct nl_req r;
	/* Built directly because tc_talk is fixed to eth0. */
	tc_req(&r, RTM_GETQDISC, 0, 99, ROOT, 0, 0);
	CHECK_EQ(nl_talk(nl, &r), -ENODEV, "no such device: -ENODEV");
}

static void test_fifo_options(void)
{
	struct nl_req r;
	/* The upper 16 bits of a handle are the major number, so 0x10000 is written 1: in the messages
	   below. */
	tc_req(&r, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ETH0, ROOT, 0x10000, "bfifo");
	nl_req_put_u32(&r, TCA_OPTIONS, 3000);
	/* The sampling period is a power of two in seconds, so -2 means a quarter of a second. */
	struct {
		signed char interval;
		unsigned char ewma;
	} est = {-2, 0};
	nl_req_put(&r, TCA_RATE, &est, sizeof(est));
	CHECK_EQ(nl_talk(nl, &r), 0, "bfifo 1: with limit 3000 and a rate estimator");
	int n = dump_qdiscs();
	struct nl_msgbuf *m = eth0_of(n);
	CHECK(m && !strcmp(kind_of(m), "bfifo") && tcm_of(m)->tcm_handle == 0x10000, "bfifo with handle 1:");
	if (m) {
		struct nlmsghdr *h = (struct nlmsghdr *)m->data;
		struct nlattr *o = nl_attr_find(h, sizeof(struct tcmsg), TCA_OPTIONS);
		CHECK(o && nl_attr_u32(o) == 3000, "limit 3000");
		struct nlattr *st2 = nl_attr_find(h, sizeof(struct tcmsg), TCA_STATS2);
		CHECK(st2 && nl_attr_find_in(st2, 2), "the rate estimate is reported");
	}
	/* a change in place: no create flag, the qdisc named by its handle */
	tc_req(&r, RTM_NEWQDISC, 0, ETH0, 0, 0x10000, "bfifo");
	/* Differs from the 3000 set at creation, so the next dump can tell a real change from a
	   request that was accepted and ignored. */
	nl_req_put_u32(&r, TCA_OPTIONS, 5000);
	CHECK_EQ(nl_talk(nl, &r), 0, "change bfifo's limit");
	n = dump_qdiscs();
	m = eth0_of(n);
	struct nlattr *o = m ? nl_attr_find((struct nlmsghdr *)m->data, sizeof(struct tcmsg), TCA_OPTIONS) : 0;
	CHECK(o && nl_attr_u32(o) == 5000, "limit 5000");
	tc_req(&r, RTM_NEWQDISC, 0, ETH0, 0, 0x10000, "bfifo");
	/* The limit is a 32-bit number, so two bytes are too short to hold it. */
	nl_req_put(&r, TCA_OPTIONS, "ab", 2);
	CHECK_EQ(nl_talk(nl, &r), -EINVAL, "a 2-byte limit: -EINVAL");
	CHECK_EQ(tc_talk(RTM_NEWQDISC, NLM_F_EXCL, 0, 0x10000, 0), -EEXIST, "exclusive on an existing qdisc: -EEXIST");
	/* Without the create flag, a handle that matches nothing is an error rather than a new qdisc. */
	CHECK_EQ(tc_talk(RTM_NEWQDISC, 0, 0, 0x20000, 0), -ENOENT, "change of no such handle: -ENOENT");
	CHECK_EQ(tc_talk(RTM_DELQDISC, 0, ROOT, 0x10000, 0), 0, "delete bfifo 1:");

	/* Size tables: the specification comes back in the dump; a table
	   must hold as many entries as the specification counts. */
	struct {
		/* The fields fill 24 bytes with no padding (1 + 1 + 2 + 4 + 4 * 4), which is what lets the
		   memcmp below compare the whole structure. */
		unsigned char cell_log, size_log;
		short cell_align;
		int overhead;
		unsigned int linklayer, mpu, mtu, tsize;
	} spec = {6, 0, 0, 0, 0, 0, 0, 4};
	/* The slot is the packet length shifted right by cell_log. With 6, a 100-byte packet falls in
	   slot 1 and is accounted as 200 bytes. */
	unsigned short table[4] = {100, 200, 300, 400};
	tc_req(&r, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ETH0, ROOT, 0x10000, "pfifo");
	struct nlattr *stab = nl_req_nest(&r, TCA_STAB);
	nl_req_put(&r, 1, &spec, sizeof(spec));
	nl_req_put(&r, 2, table, sizeof(table));
	nl_req_nest_end(&r, stab);
	CHECK_EQ(nl_talk(nl, &r), 0, "pfifo with a size table of 4 entries");
	n = dump_qdiscs();
	m = eth0_of(n);
	struct nlattr *st = m ? nl_attr_find((struct nlmsghdr *)m->data, sizeof(struct tcmsg), TCA_STAB) : 0;
	struct nlattr *base = st ? nl_attr_find_in(st, 1) : 0;
	CHECK(base && nl_attr_len(base) == sizeof(spec) && !memcmp(nl_attr_data(base), &spec, sizeof(spec)),
	      "the dump reports the size specification");
	/* The count times 2 bytes per entry is 0x100000002, which wraps to 2 in 32 bits, exactly the
	   length of the table sent below. A length check done by 32-bit multiplication would accept
	   it. */
	spec.tsize = 0x80000001u;
	tc_req(&r, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ETH0, ROOT, 0x20000, "pfifo");
	stab = nl_req_nest(&r, TCA_STAB);
	nl_req_put(&r, 1, &spec, sizeof(spec));
	nl_req_put(&r, 2, table, 2);
	nl_req_nest_end(&r, stab);
	CHECK_EQ(nl_talk(nl, &r), -EINVAL, "a table of one entry counted as 2^31 + 1: -EINVAL");
	/* The refused replacement left the earlier pfifo at the root, so there is still one to delete. */
	CHECK_EQ(tc_talk(RTM_DELQDISC, 0, ROOT, 0, 0), 0, "delete the pfifo");
}

/* Runs in the child of in_child and opens its own socket, because nl was opened by root. The
   result tells which step failed: 1 for the refusal, 2 for the dump. */
static int modify_unprivileged(void)
{
	int s = (int)nl_socket(NETLINK_ROUTE);
	struct nl_req r;
	tc_req(&r, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ETH0, ROOT, 0, "pfifo");
	if (nl_talk(s, &r) != -EPERM)
		return 1;
	tc_req(&r, RTM_GETQDISC, NLM_F_DUMP, 0, 0, 0, 0);
	int flags, value;
	return nl_dump(s, &r, msgs, 16, &flags, &value) == 1 ? 0 : 2;
}

static int default_unprivileged(void)
{
	int r = write_file("/proc/sys/net/core/default_qdisc", "fq_codel");
	return r == -EPERM || r == -EACCES ? 0 : 1;
}

/* Runs fn as user and group 1000 and returns its result through the exit status, so fn must return
   0 to 254; 255 means the child did not exit normally. */
static int in_child(int (*fn)(void))
{
	pid_t child = fork();
	if (child == 0) {
		/* The group goes first, since after setuid the process no longer has the right to change
		   it. */
		setgid(1000);
		setuid(1000);
		_exit(fn());
	}
	/* If fork or waitpid fails, status stays -1, which does not count as a normal exit, and the
	   result is 255. */
	int status = -1;
	waitpid(child, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

static void test_privileges_and_default(void)
{
	CHECK_EQ(in_child(modify_unprivileged), 0, "a user: new qdisc -EPERM, the dump still answers");
	const char *path = "/proc/sys/net/core/default_qdisc";
	char buf[32];
	/* 5 is the length of "pfifo", the byte count that write_file returns on success. */
	CHECK_EQ(write_file(path, "pfifo"), 5, "root sets default_qdisc to pfifo");
	read_file(path, buf, sizeof(buf));
	CHECK_STR(buf, "pfifo\n", "it reads back");
	CHECK_EQ(write_file(path, "nosuch"), -ENOENT, "an unknown name: -ENOENT");
	read_file(path, buf, sizeof(buf));
	CHECK_STR(buf, "pfifo\n", "the old one stays");
	CHECK_EQ(in_child(default_unprivileged), 0, "a user cannot set it");
	read_file(path, buf, sizeof(buf));
	CHECK_STR(buf, "pfifo\n", "still pfifo");
	/* a device activated afresh still gets fq_codel */
	tc_talk(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0, "pfifo");
	/* Deleting the explicit root makes the device fall back to its default while default_qdisc
	   still says pfifo, which is the case being tested. */
	tc_talk(RTM_DELQDISC, 0, ROOT, 0, 0);
	int n = dump_qdiscs();
	struct nl_msgbuf *m = eth0_of(n);
	CHECK(m && !strcmp(kind_of(m), "fq_codel"), "eth0 comes back with fq_codel");
	/* Puts the setting back so that later tests do not run with pfifo in it. */
	write_file(path, "fq_codel");
}

static void test_classes(void)
{
	struct nl_req r;
	tc_req(&r, RTM_GETTCLASS, NLM_F_DUMP, ETH0, 0, 0, 0);
	int flags, value;
	int n = nl_dump(nl, &r, msgs, 16, &flags, &value);
	/* An empty dump passes too, as only flows that are listed can be checked; a negative result
	   fails and skips the loop. */
	CHECK(n >= 0, "the class dump of eth0 answers");
	for (int i = 0; i < n; i++)
		CHECK_STR(kind_of(&msgs[i]), "fq_codel", "a flow of fq_codel");
	CHECK_EQ(tc_talk(RTM_NEWTCLASS, NLM_F_CREATE, ROOT, 0x10, 0), -EOPNOTSUPP,
		 "fq_codel makes no classes: -EOPNOTSUPP");
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/tmp", 0777);
	/* Mounts proc, which the following write to the module loader's path and the later /proc reads
	   depend on. */
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	write_file("/proc/sys/kernel/modprobe", "/bin/nl_modprobe");
	nl = (int)nl_socket(NETLINK_ROUTE);
	CHECK(nl >= 0, "a routing socket");
	/* eth0 up through its link message */
	struct nl_req r;
	struct ifinfomsg *ifi = nl_req_init(&r, RTM_NEWLINK, 0, ++seq, sizeof(struct ifinfomsg));
	ifi->ifi_index = ETH0;
	ifi->ifi_flags = 1;
	/* The change mask limits the request to flag bit 1, the up flag, so the device's other flags
	   stay as they are. */
	ifi->ifi_change = 1;
	CHECK_EQ(nl_talk(nl, &r), 0, "eth0 up");
	char buf[16];
	CHECK_EQ(read_file("/proc/net/psched", buf, sizeof(buf)) > 0, 1, "/proc/net/psched");
	/* The order matters: the default is examined first, test_replace_root leaves the pfifo that
	   test_errors needs, and from then on each test hands eth0 back with its default fq_codel. */
	test_default_dump();
	test_replace_root();
	test_errors();
	test_fifo_options();
	test_privileges_and_default();
	test_classes();
	return quarn_test_finish();
}
