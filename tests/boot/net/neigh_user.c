/*
 * Neighbour tables from user mode on the neighbour test kernel (a family-2
 * table "arp_cache" with ARP's defaults and the sysctl directories of its
 * default block, lo and eth0): the neighbour messages with their
 * notifications and dumps, proxy entries, the table messages, the sysctl
 * files and /proc/net/stat/arp_cache.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "nl_test.h"

#include <linux/if_link.h>
#include <linux/neighbour.h>

#define ENOENT 2
#define EEXIST 17
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67
#define NDTA_NAME 1
#define NDTA_PARMS 6
#define NDTPA_UNRES_QLEN 8
#define NDTPA_UNRES_QLEN_BYTES 16

static struct nl_msgbuf msgs[16];
static unsigned int seq = 300;
static int eth0 = 2;





static int neigh_request(int fd, int type, int flags, int ifindex, int state, int ndm_flags, unsigned int key,
			 const unsigned char *mac)
{
	struct nl_req req;
	struct ndmsg *ndm = nl_req_init(&req, type, flags, ++seq, sizeof(*ndm));
	ndm->ndm_family = 2;
	ndm->ndm_ifindex = ifindex;
	ndm->ndm_state = (unsigned short)state;
	ndm->ndm_flags = (unsigned char)ndm_flags;
	nl_req_put(&req, NDA_DST, &key, 4);
	if (mac)
		nl_req_put(&req, NDA_LLADDR, mac, 6);
	return nl_talk(fd, &req);
}

/* The dump's entry with this key: its state, or -1 when not listed. */
static int dumped_state(int fd, unsigned int key, int hdrlen, int ndm_flags, int *count)
{
	struct nl_req req;
	struct ndmsg *ndm = nl_req_init(&req, RTM_GETNEIGH, NLM_F_DUMP, ++seq, hdrlen);
	ndm->ndm_family = 2;
	if (hdrlen > 1)
		ndm->ndm_flags = (unsigned char)ndm_flags;
	int n = nl_dump(fd, &req, msgs, 16, 0, 0);
	if (count)
		*count = n;
	for (int i = 0; i < n && i < 16; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[i].data;
		struct nlattr *dst = nl_attr_find(h, sizeof(struct ndmsg), NDA_DST);
		if (dst && !memcmp(nl_attr_data(dst), &key, 4))
			return ((struct ndmsg *)NLMSG_DATA(h))->ndm_state;
	}
	return -1;
}

static const unsigned char mac_a[6] = {2, 0, 0, 0, 0, 0xa};

static void test_messages(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	int mon = (int)nl_socket(NETLINK_ROUTE);
	CHECK_EQ(nl_bind(mon, 0, 1u << (RTNLGRP_NEIGH - 1)), 0, "listener on group 3");
	unsigned int k1 = 0x0100000a;  /* 10.0.0.1 */
	CHECK_EQ(neigh_request(fd, RTM_NEWNEIGH, 0, eth0, NUD_PERMANENT, 0, k1, mac_a), -ENOENT,
		 "RTM_NEWNEIGH of an unknown key without create: ENOENT");
	CHECK_EQ(neigh_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth0, NUD_PERMANENT, 0, k1, mac_a), 0,
		 "RTM_NEWNEIGH with create, PERMANENT, a 6-byte address");
	static char buf[4096];
	long n = nl_read(mon, buf, sizeof(buf));
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	CHECK(n > 0 && h->nlmsg_type == RTM_NEWNEIGH, "group 3 hears RTM_NEWNEIGH");
	if (n > 0) {
		struct nlattr *ll = nl_attr_find(h, sizeof(struct ndmsg), NDA_LLADDR);
		CHECK(ll && nl_attr_len(ll) == 6 && !memcmp(nl_attr_data(ll), mac_a, 6), "the notification has the address");
		CHECK_EQ(((struct ndmsg *)NLMSG_DATA(h))->ndm_state, NUD_PERMANENT, "and the state");
		CHECK(nl_attr_find(h, sizeof(struct ndmsg), NDA_CACHEINFO) && nl_attr_find(h, sizeof(struct ndmsg), NDA_PROBES),
		      "cache information and probes");
	}
	CHECK_EQ(dumped_state(fd, k1, sizeof(struct ndmsg), 0, 0), NUD_PERMANENT, "the dump lists it");
	CHECK_EQ(neigh_request(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, eth0, NUD_PERMANENT, 0, k1, mac_a),
		 -EEXIST, "an exclusive add of it: EEXIST");

	/* A STALE entry used: DELAY, and nothing sent or announced. */
	unsigned int k2 = 0x0200000a;
	CHECK_EQ(neigh_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, eth0, NUD_STALE, 0, k2, mac_a), 0, "a STALE entry");
	while (nl_read(mon, buf, sizeof(buf)) > 0)
		;
	CHECK_EQ(neigh_request(fd, RTM_NEWNEIGH, 0, eth0, 0, NTF_USE, k2, 0), 0, "NEIGH_FLAG_USE on it");
	CHECK_EQ(dumped_state(fd, k2, sizeof(struct ndmsg), 0, 0), NUD_DELAY, "makes it DELAY");
	CHECK(nl_read(mon, buf, sizeof(buf)) < 0, "silently");

	/* Deleting a PERMANENT entry leaves it FAILED and listed. */
	CHECK_EQ(neigh_request(fd, RTM_DELNEIGH, 0, eth0, 0, 0, k1, 0), 0, "RTM_DELNEIGH of the PERMANENT entry");
	CHECK_EQ(dumped_state(fd, k1, sizeof(struct ndmsg), 0, 0), NUD_FAILED, "leaves it FAILED and listed");
	CHECK_EQ(neigh_request(fd, RTM_DELNEIGH, 0, eth0, 0, 0, 0x0900000a, 0), -ENOENT, "deleting a missing one: ENOENT");

	/* Proxy entries: one without device, listed only by a proxy dump. */
	unsigned int kp = 0x0500000a;
	CHECK_EQ(neigh_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, 0, 0, NTF_PROXY, kp, 0), 0, "a proxy entry without device");
	int count = 0;
	CHECK_EQ(dumped_state(fd, kp, sizeof(struct ndmsg), NTF_PROXY, &count), 0, "a proxy dump lists it (state 0)");
	if (count > 0) {
		struct nlmsghdr *ph = (struct nlmsghdr *)msgs[0].data;
		struct ndmsg *pm = NLMSG_DATA(ph);
		CHECK_EQ(pm->ndm_ifindex, 0, "for every device");
		CHECK_EQ(pm->ndm_flags, NTF_PROXY, "flagged proxy");
		CHECK_EQ(pm->ndm_type, 1, "unicast");
	}
	CHECK_EQ(dumped_state(fd, kp, 1, 0, 0), -1, "a dump with only the family byte lists no proxy entry");
	CHECK(dumped_state(fd, k2, 1, 0, 0) >= 0, "but the neighbours");
	CHECK_EQ(neigh_request(fd, RTM_DELNEIGH, 0, eth0, 0, NTF_PROXY, kp, 0), -ENOENT,
		 "deleting it names no device");
	CHECK_EQ(neigh_request(fd, RTM_DELNEIGH, 0, 0, 0, NTF_PROXY, kp, 0), 0, "deleted without ifindex");
	nl_close(mon);
	nl_close(fd);
}

static void test_tables(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	struct nl_req req;
	nl_req_init(&req, RTM_SETNEIGHTBL, 0, ++seq, 4);
	((unsigned char *)NLMSG_DATA(&req.nlh))[0] = 2;
	nl_req_put_str(&req, NDTA_NAME, "arp_cache");
	struct nlattr *nest = nl_req_nest(&req, NDTA_PARMS);
	nl_req_put_u32(&req, NDTPA_UNRES_QLEN_BYTES, 16);
	nl_req_put_u32(&req, NDTPA_UNRES_QLEN, 8);
	nl_req_nest_end(&req, nest);
	CHECK_EQ(nl_talk(fd, &req), 0, "RTM_SETNEIGHTBL");
	CHECK_EQ(nl_read_number("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes"), 16,
		 "attributes in type order: the byte limit wins");
	nl_req_init(&req, RTM_SETNEIGHTBL, 0, ++seq, 4);
	nl_req_put_str(&req, NDTA_NAME, "no_such_cache");
	CHECK_EQ(nl_talk(fd, &req), -ENOENT, "an unknown table: ENOENT");

	nl_req_init(&req, RTM_GETNEIGHTBL, NLM_F_DUMP, ++seq, 4);
	int n = nl_dump(fd, &req, msgs, 16, 0, 0);
	CHECK_EQ(n, 3, "a table dump: the table, then lo's and eth0's blocks");
	if (n >= 1) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[0].data;
		int types[16];
		int k = nl_attr_types(h, 4, types, 16);
		int want[] = {1, 8, 2, 3, 4, 5, 7, 6};
		CHECK(h->nlmsg_type == RTM_NEWNEIGHTBL && k == 8 && !memcmp(types, want, sizeof(want)),
		      "the table's attributes in order");
	}
	nl_close(fd);
}

static void test_sysctl(void)
{
	const char *dflt = "/proc/sys/net/ipv4/neigh/default/";
	char path[96];
	snprintf(path, sizeof(path), "%sunres_qlen", dflt);
	CHECK_EQ(nl_write_file(path, "5"), 0, "writing 5 to unres_qlen");
	CHECK_EQ(nl_read_number("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes"), 9330, "stores 9330 bytes");
	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", "65536"), 0, "65536 bytes");
	CHECK_EQ(nl_read_number(path), 35, "read back as 35 packets");

	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/neigh/lo/retrans_time", "300"), 0, "lo's own retrans_time");
	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/neigh/default/retrans_time", "200"), 0, "the default retrans_time");
	CHECK_EQ(nl_read_number("/proc/sys/net/ipv4/neigh/eth0/retrans_time"), 200, "reaches eth0");
	CHECK_EQ(nl_read_number("/proc/sys/net/ipv4/neigh/lo/retrans_time"), 300, "but not lo, set explicitly");
	CHECK_EQ(nl_read_number("/proc/sys/net/ipv4/neigh/eth0/retrans_time_ms"), 2000, "in milliseconds too");
	CHECK_EQ(nl_read_number("/proc/sys/net/ipv4/neigh/default/gc_thresh3"), 1024, "the default directory's thresholds");
	CHECK(access("/proc/sys/net/ipv4/neigh/eth0/gc_thresh3", F_OK) != 0, "a device directory has none");
	CHECK(nl_write_file("/proc/sys/net/ipv4/neigh/default/unres_qlen", "1150849") < 0, "unres_qlen above 1150848 refused");
}

static void test_stat_file(void)
{
	static char text[1024];
	int len = nl_read_file("/proc/net/stat/arp_cache", text, sizeof(text));
	int lines = 0;
	for (int i = 0; i < len; i++)
		lines += text[i] == '\n';
	const char *header = "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
			     "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n";
	CHECK(!strncmp(text, header, strlen(header)), "/proc/net/stat/arp_cache: the header");
	CHECK_EQ(lines, 2, "and exactly one counter line");
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	__syscall6(4021, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	eth0 = nl_ifindex_of("eth0");
	CHECK(eth0 > 0, "eth0 has an index");
	test_messages();
	test_tables();
	test_sysctl();
	test_stat_file();
	return quarn_test_finish();
}
