/*
 * IPv4 configuration from user mode on the shipped kernel: the route
 * messages with their checks and dumps, /proc/net/route, the routes that
 * interface addresses imply on a device down and up, the address messages
 * (primaries and secondaries, lifetimes, labels and renames), and the
 * per-device configuration values with their sysctl files and netconf
 * messages.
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

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>

/* The kernel answers a refused request with a negated errno, so the checks below compare with
   -EINVAL and the like. EHOSTUNREACH is 148 as in the MIPS errno table, not the 113 of most other
   Linux ports. */
#define EINVAL 22
#define EEXIST 17
#define ESRCH 3
#define ENODEV 19
#define EADDRNOTAVAIL 126
#define EHOSTUNREACH 148
#define IFF_UP 1

/* Puts the first octet in the lowest byte, which on a little-endian machine is network order in
   memory. IP4(10, 1, 2, 0) is 0x0002010A, the same digits /proc/net/route prints for that
   destination. */
#define IP4(a, b, c, d) ((unsigned int)(a) | (unsigned int)(b) << 8 | (unsigned int)(c) << 16 | (unsigned int)(d) << 24)

/* Shared by all dumps in this program, so a pointer into it is good only until the next nl_dump.
   The loops over it test both the returned count and 48, the number of buffers. */
static struct nl_msgbuf msgs[48];
/* Raised before each request is built, so no two requests carry the same sequence number; the
   first one sent has 501. */
static unsigned int seq = 500;
/* Interface indices, set by main before the first test. They stay valid while eth0 is renamed, so
   the address tests go on using eth0 when the device is called wan. */
static int eth0, lo;



/* The number a file holds, or -1000 when it cannot be read. */
static long number_in(const char *path)
{
	/* -1000 lies outside the values the tests expect, so a missing file cannot pass for a real
	   setting. An empty file gives -1000 as well. */
	char buf[64];
	if (nl_read_file(path, buf, sizeof(buf)) <= 0)
		return -1000;
	return strtol(buf, 0, 10);
}


/* Change is the mask of the flag bits to touch: IFF_UP in both arguments brings the device up,
   flags 0 with change IFF_UP takes it down, and a rename passes 0 for both and a name. The request
   goes over a socket of its own, so callers need none. Returns what nl_talk reports, 0 on success. */
static int link_set(int ifindex, unsigned int flags, unsigned int change, const char *name)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	struct nl_req req;
	struct ifinfomsg *ifi = nl_req_init(&req, RTM_NEWLINK, 0, ++seq, sizeof(*ifi));
	ifi->ifi_index = ifindex;
	ifi->ifi_flags = flags;
	ifi->ifi_change = change;
	if (name)
		nl_req_put_str(&req, IFLA_IFNAME, name);
	int err = nl_talk(fd, &req);
	nl_close(fd);
	return err;
}

/* ---- Routes ---------------------------------------------------------------------------- */

struct route {
	/* One dumped route. Addresses stay in the byte order of the message, so they compare directly
	   with IP4() values. An attribute the kernel left out reads 0, which is how a default route
	   comes to have dst 0 with plen 0. */
	int table, plen, type, scope, protocol, oif;
	unsigned int dst, gateway, prefsrc, flags;
};

/* Builds and sends one add or delete and returns the kernel's verdict, 0 or a negated errno. A
   gateway or oif of 0 leaves that attribute out. Deletes in these tests pass rtype 0 and so do not
   name a route type, but they still carry RTPROT_STATIC, the protocol the routes were added with. */
static int route_request(int fd, int type, int flags, int table, unsigned int dst, int plen, int rtype,
			 unsigned int gateway, int oif)
{
	struct nl_req req;
	struct rtmsg *rtm = nl_req_init(&req, type, flags, ++seq, sizeof(*rtm));
	rtm->rtm_family = 2;
	rtm->rtm_dst_len = (unsigned char)plen;
	/* The header field is one byte: 300 would be cut to 44 and name another table. Numbers from
	   256 up therefore put RT_TABLE_COMPAT here and the real number in RTA_TABLE below. */
	rtm->rtm_table = table < 256 ? (unsigned char)table : RT_TABLE_COMPAT;
	rtm->rtm_protocol = RTPROT_STATIC;
	/* A route through a gateway reaches beyond the link and gets universe scope; one without a
	   gateway is taken as directly connected. */
	rtm->rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
	rtm->rtm_type = (unsigned char)rtype;
	/* An unreachable route has no gateway, so the line above gave it link scope; it has no link
	   either and needs universe. */
	if (rtype == RTN_UNREACHABLE)
		rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	/* This has to come after the two scope choices, since it overrides both: RT_SCOPE_NOWHERE lets
	   a delete match a route of whatever scope it was added with. */
	if (type == RTM_DELROUTE)
		rtm->rtm_scope = RT_SCOPE_NOWHERE;
	if (table >= 256)
		nl_req_put_u32(&req, RTA_TABLE, (unsigned int)table);
	/* Sent even when dst is 0, so a default route is simply dst 0 with plen 0. */
	nl_req_put(&req, RTA_DST, &dst, 4);
	if (gateway)
		nl_req_put(&req, RTA_GATEWAY, &gateway, 4);
	if (oif)
		nl_req_put_u32(&req, RTA_OIF, (unsigned int)oif);
	return nl_talk(fd, &req);
}

/* The routes of a dump (every table) into out; their count. */
static int dump_routes(int fd, struct route *out, int max, unsigned int rtm_flags)
{
	/* The request names no table, so routes of the local, main and numbered tables come back
	   together and find_route tells them apart. The rtm_flags argument goes into the request
	   header, where RTM_F_CLONED changes what is asked for. */
	struct nl_req req;
	struct rtmsg *rtm = nl_req_init(&req, RTM_GETROUTE, NLM_F_DUMP, ++seq, sizeof(*rtm));
	rtm->rtm_family = 2;
	rtm->rtm_flags = rtm_flags;
	int n = nl_dump(fd, &req, msgs, 48, 0, 0);
	int count = 0;
	for (int i = 0; i < n && i < 48 && count < max; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[i].data;
		struct rtmsg *m = NLMSG_DATA(h);
		struct route *r = &out[count++];
		/* The array is reused from dump to dump; without clearing, a route lacking a gateway would
		   show the one left by an earlier dump. */
		memset(r, 0, sizeof(*r));
		r->plen = m->rtm_dst_len;
		r->type = m->rtm_type;
		r->scope = m->rtm_scope;
		r->protocol = m->rtm_protocol;
		r->flags = m->rtm_flags;
		struct nlattr *a;
		/* The table is taken from the attribute and not from the header byte, because the byte
		   cannot hold a number such as 300. */
		if ((a = nl_attr_find(h, sizeof(*m), RTA_TABLE)))
			r->table = (int)nl_attr_u32(a);
		if ((a = nl_attr_find(h, sizeof(*m), RTA_DST)))
			r->dst = nl_attr_u32(a);
		if ((a = nl_attr_find(h, sizeof(*m), RTA_GATEWAY)))
			r->gateway = nl_attr_u32(a);
		if ((a = nl_attr_find(h, sizeof(*m), RTA_PREFSRC)))
			r->prefsrc = nl_attr_u32(a);
		if ((a = nl_attr_find(h, sizeof(*m), RTA_OIF)))
			r->oif = (int)nl_attr_u32(a);
	}
	return count;
}

/* Holds the latest dump_routes result. Pointers returned by find_route lead into it, and a count
   is good only with the dump that returned it. */
static struct route routes[48];

/* The gateway the route query for dst answers (0 for none or an error). */
static unsigned int query_gateway(int fd, unsigned int dst)
{
	/* Without NLM_F_DUMP this is a single lookup, answered by one route message or an error. The
	   reply is taken as the next message on fd without comparing sequence numbers, so fd must have
	   nothing unread; the tests keep their group listeners on a separate socket for that reason. */
	struct nl_req req;
	struct rtmsg *rtm = nl_req_init(&req, RTM_GETROUTE, 0, ++seq, sizeof(*rtm));
	rtm->rtm_family = 2;
	nl_req_put(&req, RTA_DST, &dst, 4);
	nl_req_send(fd, &req);
	static char ans[1024];
	if (nl_read(fd, ans, sizeof(ans)) <= 0)
		return 0;
	struct nlmsghdr *h = (struct nlmsghdr *)ans;
	/* An error answer is not a route message and has no route header, so the type is tested before
	   looking for attributes. */
	struct nlattr *gw = h->nlmsg_type == RTM_NEWROUTE ? nl_attr_find(h, sizeof(struct rtmsg), RTA_GATEWAY) : 0;
	return gw ? nl_attr_u32(gw) : 0;
}

/* Writes a neighbour entry for key directly in state REACHABLE. No host has to answer ARP, so a
   test can decide for itself which gateway looks alive. */
static int neigh_reachable(int fd, int ifindex, unsigned int key)
{
	static const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 0x42};
	struct nl_req req;
	struct ndmsg *ndm = nl_req_init(&req, RTM_NEWNEIGH, NLM_F_CREATE, ++seq, sizeof(*ndm));
	ndm->ndm_family = 2;
	ndm->ndm_ifindex = ifindex;
	ndm->ndm_state = NUD_REACHABLE;
	nl_req_put(&req, NDA_DST, &key, 4);
	nl_req_put(&req, NDA_LLADDR, mac, 6);
	return nl_talk(fd, &req);
}

/* A route dst/plen via gateway whose metrics name a congestion-control
 * algorithm. */
static int route_with_algorithm(int fd, unsigned int dst, int plen, unsigned int gateway, const char *algorithm)
{
	/* Gives no output device: the gateway must lie in a subnet that is already connected, from
	   which the kernel finds the device. */
	struct nl_req req;
	struct rtmsg *rtm = nl_req_init(&req, RTM_NEWROUTE, NLM_F_CREATE, ++seq, sizeof(*rtm));
	rtm->rtm_family = 2;
	rtm->rtm_dst_len = (unsigned char)plen;
	rtm->rtm_table = RT_TABLE_MAIN;
	rtm->rtm_protocol = RTPROT_STATIC;
	rtm->rtm_type = RTN_UNICAST;
	nl_req_put(&req, RTA_DST, &dst, 4);
	nl_req_put(&req, RTA_GATEWAY, &gateway, 4);
	/* The algorithm name is an attribute inside RTA_METRICS, so it has to be put between opening
	   and closing the nest; closing it fixes the length of the outer attribute. */
	struct nlattr *m = nl_req_nest(&req, RTA_METRICS);
	nl_req_put_str(&req, RTAX_CC_ALGO, algorithm);
	nl_req_nest_end(&req, m);
	return nl_talk(fd, &req);
}

/* The dumped route of that table, destination and prefix, or none. */
static const struct route *find_route(int n, int table, unsigned int dst, int plen)
{
	/* Returns the first match only. Two default routes share table, destination and prefix, so
	   this cannot tell them apart; test_address_routes asks query_gateway instead. */
	for (int i = 0; i < n; i++)
		if (routes[i].table == table && routes[i].dst == dst && routes[i].plen == plen)
			return &routes[i];
	return 0;
}

static void test_route_messages(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	/* Requests refused before they reach a table. */
	static const struct {
		unsigned int dst;
		int plen;
		int err;
		const char *name;
	} bad[] = {
		{IP4(10, 0, 0, 1), 24, -EINVAL, "10.0.0.1/24 (host bits): EINVAL"},
		{IP4(10, 0, 0, 0), 33, -EINVAL, "10.0.0.0/33: EINVAL"},
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_EQ(route_request(fd, RTM_NEWROUTE, NLM_F_CREATE, RT_TABLE_MAIN, bad[i].dst, bad[i].plen,
				       RTN_UNREACHABLE, 0, 0),
			 bad[i].err, bad[i].name);

	unsigned int net = IP4(10, 1, 2, 0);
	CHECK_EQ(route_request(fd, RTM_NEWROUTE, NLM_F_CREATE, RT_TABLE_MAIN, net, 24, RTN_UNREACHABLE, 0, 0), 0,
		 "an unreachable route 10.1.2.0/24");
	/* The baseline for the replace check below, which expects the same number of routes
	   afterwards. */
	int before = dump_routes(fd, routes, 48, 0);
	CHECK(find_route(before, RT_TABLE_MAIN, net, 24) != 0, "the dump lists it in table 254");
	CHECK_EQ(route_request(fd, RTM_NEWROUTE, NLM_F_CREATE, RT_TABLE_MAIN, net, 24, RTN_UNREACHABLE, 0, 0),
		 -EEXIST, "the same add again with create: EEXIST");
	CHECK_EQ(route_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, RT_TABLE_MAIN, net, 24,
			       RTN_UNREACHABLE, 0, 0),
		 0, "with replace: 0");
	/* An equal count shows that the replace took the place of the old route and was not added
	   beside it. */
	CHECK_EQ(dump_routes(fd, routes, 48, 0), before, "and nothing changed");
	CHECK_EQ(route_request(fd, RTM_DELROUTE, 0, 77, net, 24, 0, 0, 0), -ESRCH,
		 "a delete in a table that does not exist: ESRCH");
	CHECK_EQ(route_request(fd, RTM_NEWROUTE, NLM_F_CREATE, 300, IP4(10, 9, 0, 0), 16, RTN_UNREACHABLE, 0, 0), 0,
		 "an add to table 300 makes the table");
	int n = dump_routes(fd, routes, 48, 0);
	const struct route *r = find_route(n, 300, IP4(10, 9, 0, 0), 16);
	CHECK(r != 0, "the dump shows it with the table attribute 300");
	CHECK_EQ(route_request(fd, RTM_DELROUTE, 0, 300, IP4(10, 9, 0, 0), 16, 0, 0, 0), 0, "and deletes it");

	/* A message of 20 bytes: the netlink header and 4 bytes, no route header. */
	struct nl_req req;
	/* 16 bytes of netlink header and 4 of payload make 20, while a route header alone takes 12.
	   The family byte is still filled in, so the request names IPv4 and is refused for its length. */
	nl_req_init(&req, RTM_NEWROUTE, NLM_F_CREATE, ++seq, 4);
	((unsigned char *)NLMSG_DATA(&req.nlh))[0] = 2;
	CHECK_EQ(req.nlh.nlmsg_len, 20, "the short message is 20 bytes");
	CHECK_EQ(nl_talk(fd, &req), -EINVAL, "a 20-byte route message: EINVAL");

	CHECK_EQ(dump_routes(fd, routes, 48, RTM_F_CLONED), 0, "a dump with the cloned flag 0x200 returns nothing");

	/* The FIB-lookup protocol: table 7 does not exist, the main table
	 * holds the unreachable route. */
	int fl = (int)nl_socket(NETLINK_FIB_LOOKUP);
	/* The error is a field of the answer's payload, not a netlink error message: a failed lookup
	   still gets a normal reply, which also says which table was searched. */
	static const struct {
		int table;
		unsigned int addr;
		int error, searched, plen;
		const char *name;
	} lookups[] = {
		{7, IP4(10, 1, 2, 3), -2, 0, 0, "FIB lookup in table 7: ENOENT, table searched 0"},
		{0, IP4(10, 1, 2, 3), -EHOSTUNREACH, RT_TABLE_MAIN, 0, "in table 0, the main table: the unreachable route's EHOSTUNREACH"},
	};
	for (unsigned int i = 0; i < sizeof(lookups) / sizeof(lookups[0]); i++) {
		struct nl_req lr;
		/* Request and answer share one 20-byte layout, used here by offset: the address at 0, the
		   table to search at 10, the table searched at 11, the prefix length at 12 and the error
		   at 16. */
		unsigned char *frn = nl_req_init(&lr, 0, 0, ++seq, 20);
		memcpy(frn, &lookups[i].addr, 4);
		frn[10] = (unsigned char)lookups[i].table;
		nl_req_send(fl, &lr);
		static char ans[256];
		long got = nl_read(fl, ans, sizeof(ans));
		unsigned char *res = NLMSG_DATA((struct nlmsghdr *)ans);
		int error;
		memcpy(&error, res + 16, 4);
		/* 36 is the 16-byte netlink header and the 20-byte payload. The buffer is static and keeps
		   the previous answer, so a short read must fail here whatever the other fields hold. */
		CHECK(got >= 36 && error == lookups[i].error && res[11] == lookups[i].searched && res[12] == lookups[i].plen,
		      lookups[i].name);
	}
	nl_close(fl);

	/* /proc/net/route: the heading, the main table only, 127 columns. */
	static char text[8192];
	int len = nl_read_file("/proc/net/route", text, sizeof(text));
	/* Each line is 127 characters and a newline; with the terminating NUL that is 129 bytes. */
	char heading[130];
	snprintf(heading, sizeof(heading), "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
	/* More than 128 bytes means something follows the heading, so the line checks below have route
	   lines to look at. */
	CHECK(len > 128 && !strncmp(text, heading, 128), "/proc/net/route: the heading padded to 127");
	int lines = 0, padded = 1, start = 0;
	for (int i = 0; i < len; i++) {
		if (text[i] == '\n') {
			/* The distance from the start of a line to its newline leaves the newline out, so it
			   must be exactly 127. One line of another length clears the flag for good. */
			padded &= i - start == 127;
			start = i + 1;
			lines++;
		}
	}
	CHECK(padded, "every line 127 characters");
	CHECK(strstr(text, "*\t0002010A\t00000000\t0201\t0\t0\t0\t00FFFFFF\t0\t0\t0") != 0,
	      "10.1.2.0 prints 0002010A; the reject route flags 0201");
	CHECK(!strstr(text, "0100007F") && !strstr(text, "000000FF\t0\t0\t0"),
	      "no local-table route (127.0.0.1) and no broadcast route");
	CHECK_EQ(route_request(fd, RTM_DELROUTE, 0, RT_TABLE_MAIN, net, 24, 0, 0, 0), 0, "the route deleted");
	CHECK_EQ(route_request(fd, RTM_DELROUTE, 0, RT_TABLE_MAIN, net, 24, 0, 0, 0), -ESRCH, "twice: ESRCH");
	nl_close(fd);
}

/* ---- Addresses ------------------------------------------------------------------------------------ */

struct addr {
	/* One dumped address. Lifetimes are in seconds, with 0xFFFFFFFF for one that never ends; local
	   and address are separate attributes of the message. Attributes that did not come read 0 or
	   an empty label. */
	int ifindex, plen, flags, scope;
	unsigned int local, address, broadcast, valid, preferred;
	char label[16];
};

static int addr_request(int fd, int type, int flags, int ifindex, unsigned int local, int plen, int scope,
			unsigned int brd, const char *label, const struct ifa_cacheinfo *ci)
{
	struct nl_req req;
	struct ifaddrmsg *ifa = nl_req_init(&req, type, flags, ++seq, sizeof(*ifa));
	ifa->ifa_family = 2;
	ifa->ifa_prefixlen = (unsigned char)plen;
	ifa->ifa_scope = (unsigned char)scope;
	ifa->ifa_index = (unsigned int)ifindex;
	nl_req_put(&req, IFA_LOCAL, &local, 4);
	if (brd)
		nl_req_put(&req, IFA_BROADCAST, &brd, 4);
	if (label)
		nl_req_put_str(&req, IFA_LABEL, label);
	if (ci)
		nl_req_put(&req, IFA_CACHEINFO, ci, sizeof(*ci));
	return nl_talk(fd, &req);
}

/* Holds the latest dump_addrs result in the order the kernel listed it. Tests check that order by
   index, and find_addr returns pointers into it that the next dump overwrites. */
static struct addr addrs[32];

static int dump_addrs(int fd, int ifindex)
{
	struct nl_req req;
	struct ifaddrmsg *m = nl_req_init(&req, RTM_GETADDR, NLM_F_DUMP, ++seq, sizeof(*m));
	m->ifa_family = 2;
	int n = nl_dump(fd, &req, msgs, 48, 0, 0);
	int count = 0;
	for (int i = 0; i < n && i < 48 && count < 32; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[i].data;
		struct ifaddrmsg *ifa = NLMSG_DATA(h);
		/* The request names no device, so addresses of the others arrive too and are dropped here;
		   the returned count is for ifindex alone. */
		if ((int)ifa->ifa_index != ifindex)
			continue;
		struct addr *a = &addrs[count++];
		memset(a, 0, sizeof(*a));
		a->ifindex = (int)ifa->ifa_index;
		a->plen = ifa->ifa_prefixlen;
		a->scope = ifa->ifa_scope;
		struct nlattr *at;
		/* The flags come from the 32-bit attribute, not from the one-byte field in the header. */
		if ((at = nl_attr_find(h, sizeof(*ifa), IFA_FLAGS)))
			a->flags = (int)nl_attr_u32(at);
		if ((at = nl_attr_find(h, sizeof(*ifa), IFA_LOCAL)))
			a->local = nl_attr_u32(at);
		if ((at = nl_attr_find(h, sizeof(*ifa), IFA_ADDRESS)))
			a->address = nl_attr_u32(at);
		if ((at = nl_attr_find(h, sizeof(*ifa), IFA_BROADCAST)))
			a->broadcast = nl_attr_u32(at);
		if ((at = nl_attr_find(h, sizeof(*ifa), IFA_LABEL)))
			snprintf(a->label, sizeof(a->label), "%s", (char *)nl_attr_data(at));
		if ((at = nl_attr_find(h, sizeof(*ifa), IFA_CACHEINFO))) {
			struct ifa_cacheinfo *ci = nl_attr_data(at);
			a->valid = ci->ifa_valid;
			a->preferred = ci->ifa_prefered;
		}
	}
	return count;
}

/* The address messages waiting on a listener: types and locals, in order. */
static int heard_addresses(int mon, int *types, unsigned int *locals, int max)
{
	/* Reads until nl_read returns nothing or an error, so the listener is empty afterwards.
	   Messages beyond max are read and dropped, which lets a caller also use this to discard old
	   announcements. */
	static char buf[8192];
	int count = 0;
	for (;;) {
		long n = nl_read(mon, buf, sizeof(buf));
		if (n <= 0)
			break;
		/* One read can return several messages back to back; NLMSG_NEXT moves to the next and
		   lowers n by the length passed. */
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			struct nlattr *a = nl_attr_find(h, sizeof(struct ifaddrmsg), IFA_LOCAL);
			if (count < max) {
				types[count] = h->nlmsg_type;
				locals[count++] = a ? nl_attr_u32(a) : 0;
			}
		}
	}
	return count;
}

/* Gives the first entry with that local address whatever its prefix length, or 0 when there is
   none; the callers test for 0 before reading fields. */
static const struct addr *find_addr(int n, unsigned int local)
{
	for (int i = 0; i < n; i++)
		if (addrs[i].local == local)
			return &addrs[i];
	return 0;
}

static void test_loopback(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	CHECK_EQ(link_set(lo, IFF_UP, IFF_UP, 0), 0, "lo up");
	int n = dump_addrs(fd, lo);
	const struct addr *a = find_addr(n, IP4(127, 0, 0, 1));
	CHECK(a != 0, "lo carries 127.0.0.1");
	if (a) {
		CHECK_EQ(a->plen, 8, "/8");
		CHECK_EQ(a->scope, RT_SCOPE_HOST, "scope host");
		CHECK_EQ(a->flags, IFA_F_PERMANENT, "permanent");
		CHECK(a->valid == 0xFFFFFFFFu && a->preferred == 0xFFFFFFFFu, "both lifetimes 0xFFFFFFFF");
		CHECK_STR(a->label, "lo", "labelled lo");
	}
	nl_close(fd);
}

/* The types of the messages waiting on a listener, in order, up to max. */
static int heard(int mon, int *types, int max)
{
	/* Keeps only types, unlike heard_addresses: its listener also hears route messages, whose
	   header differs from ifaddrmsg, so attributes could not be looked up at one fixed offset. */
	static char buf[8192];
	int count = 0;
	for (;;) {
		long n = nl_read(mon, buf, sizeof(buf));
		if (n <= 0)
			break;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n))
			if (count < max)
				types[count++] = h->nlmsg_type;
	}
	return count;
}

/* Needs eth0 down and without addresses at the start, since it first checks which routes an
   address gets on a down device. It leaves the device up and without the address, and the listener
   hears each step on a socket apart from the requests. */
static void test_address_routes(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	int mon = (int)nl_socket(NETLINK_ROUTE);
	/* Group g is bit g - 1 of the mask, so groups 5 and 7 give 0x10 | 0x40 = 0x50. */
	CHECK_EQ(nl_bind(mon, 0, 1u << (RTNLGRP_IPV4_IFADDR - 1) | 1u << (RTNLGRP_IPV4_ROUTE - 1)), 0,
		 "a listener on groups 5 and 7");
	unsigned int local = IP4(192, 168, 1, 10), brd = IP4(192, 168, 1, 255);
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, eth0, local, 24, 0, brd, 0, 0), 0,
		 "192.168.1.10/24 brd .255 on eth0 (down)");
	int types[16];
	/* Read before eth0 goes up, so that the two messages are those of the address alone. */
	int k = heard(mon, types, 16);
	CHECK(k == 2 && types[0] == RTM_NEWADDR && types[1] == RTM_NEWROUTE,
	      "hears RTM_NEWADDR, then the local route's RTM_NEWROUTE");
	int n = dump_routes(fd, routes, 48, 0);
	CHECK(find_route(n, RT_TABLE_LOCAL, local, 32) != 0, "a down device gets the local route");
	CHECK(!find_route(n, RT_TABLE_MAIN, IP4(192, 168, 1, 0), 24) && !find_route(n, RT_TABLE_LOCAL, brd, 32),
	      "and nothing else");
	CHECK_EQ(link_set(eth0, IFF_UP, IFF_UP, 0), 0, "eth0 up");
	n = dump_routes(fd, routes, 48, 0);
	/* Every route the address implies, by table, destination and prefix. */
	static const struct {
		int table;
		unsigned int dst;
		int plen, type, scope;
		const char *name;
	} implied[] = {
		{RT_TABLE_LOCAL, IP4(192, 168, 1, 10), 32, RTN_LOCAL, RT_SCOPE_HOST, "local .10/32, table 255, scope host"},
		{RT_TABLE_LOCAL, IP4(192, 168, 1, 255), 32, RTN_BROADCAST, RT_SCOPE_LINK, "broadcast .255/32"},
		{RT_TABLE_LOCAL, IP4(192, 168, 1, 0), 32, RTN_BROADCAST, RT_SCOPE_LINK, "broadcast .0/32"},
		{RT_TABLE_MAIN, IP4(192, 168, 1, 0), 24, RTN_UNICAST, RT_SCOPE_LINK, "unicast .0/24, table 254, scope link"},
	};
	for (unsigned int i = 0; i < sizeof(implied) / sizeof(implied[0]); i++) {
		const struct route *r = find_route(n, implied[i].table, implied[i].dst, implied[i].plen);
		CHECK(r && r->type == implied[i].type && r->scope == implied[i].scope, implied[i].name);
		CHECK(r && r->prefsrc == local && r->protocol == RTPROT_KERNEL && r->oif == eth0,
		      "  with source .10, protocol kernel, device eth0");
	}
	static char text[8192];
	nl_read_file("/proc/net/route", text, sizeof(text));
	CHECK(strstr(text, "\neth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0 ") != 0,
	      "the one route line of eth0 in /proc/net/route");

	/* A gateway route through the subnet, deleted again. */
	CHECK_EQ(route_request(fd, RTM_NEWROUTE, NLM_F_CREATE, RT_TABLE_MAIN, IP4(10, 0, 0, 0), 8, RTN_UNICAST,
			       IP4(192, 168, 1, 1), 0),
		 0, "10.0.0.0/8 via 192.168.1.1");
	nl_read_file("/proc/net/route", text, sizeof(text));
	CHECK(strstr(text, "\neth0\t0000000A\t0101A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0 ") != 0,
	      "shows with flags 0003 (up, gateway)");
	CHECK_EQ(route_request(fd, RTM_DELROUTE, 0, RT_TABLE_MAIN, IP4(10, 0, 0, 0), 8, 0, 0, 0), 0, "and goes");

	/* A route's congestion-control algorithm, by name. */
	CHECK_EQ(route_with_algorithm(fd, IP4(10, 20, 0, 0), 16, IP4(192, 168, 1, 1), "bogus"), -EINVAL,
		 "a route naming algorithm bogus: EINVAL");
	CHECK_EQ(route_with_algorithm(fd, IP4(10, 20, 0, 0), 16, IP4(192, 168, 1, 1), "reno"), 0,
		 "10.20.0.0/16 naming algorithm reno");
	/* Dumps by hand because dump_routes does not keep metrics. */
	struct nl_req dreq;
	struct rtmsg *drtm = nl_req_init(&dreq, RTM_GETROUTE, NLM_F_DUMP, ++seq, sizeof(*drtm));
	drtm->rtm_family = 2;
	n = nl_dump(fd, &dreq, msgs, 48, 0, 0);
	const char *named = 0;
	for (int i = 0; i < n && i < 48; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[i].data;
		struct nlattr *d = nl_attr_find(h, sizeof(struct rtmsg), RTA_DST);
		struct nlattr *m = nl_attr_find(h, sizeof(struct rtmsg), RTA_METRICS);
		/* The name sits one level down, inside RTA_METRICS, so a route without metrics must be
		   skipped before searching the nest. */
		struct nlattr *algo = m ? nl_attr_find_in(m, RTAX_CC_ALGO) : 0;
		if (d && nl_attr_u32(d) == IP4(10, 20, 0, 0) && algo)
			named = nl_attr_data(algo);
	}
	CHECK(named && !strcmp(named, "reno"), "the dump names reno in its metrics");
	CHECK_EQ(route_request(fd, RTM_DELROUTE, 0, RT_TABLE_MAIN, IP4(10, 20, 0, 0), 16, 0, 0, 0), 0, "and it goes");

	/* Two default routes of one priority: the first whose gateway does
	 * not look dead by its ARP entry; while neither gateway has one, the
	 * choice turns from one to the other. */
	unsigned int gw1 = IP4(192, 168, 1, 1), gw2 = IP4(192, 168, 1, 2), far = IP4(198, 51, 100, 7);
	CHECK_EQ(route_request(fd, RTM_NEWROUTE, NLM_F_CREATE, RT_TABLE_MAIN, 0, 0, RTN_UNICAST, gw1, 0), 0,
		 "default via .1");
	/* NLM_F_APPEND puts this route after the first. With create alone a second route of the same
	   destination and priority would get EEXIST, as test_route_messages shows. */
	CHECK_EQ(route_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, RT_TABLE_MAIN, 0, 0, RTN_UNICAST, gw2, 0),
		 0, "and via .2 after it");
	unsigned int g[3];
	/* Each query can turn the choice, so exactly three are made and their answers kept; a further
	   query here would shift the pattern .1, .2, .1. */
	for (int i = 0; i < 3; i++)
		g[i] = query_gateway(fd, far);
	CHECK(g[0] == gw1 && g[1] == gw2 && g[2] == gw1, "neither gateway in the ARP table: .1, .2, .1");
	/* Now .2 has a live entry and .1 has none, so the choice stops turning and settles on .2
	   although it is second in order. */
	CHECK_EQ(neigh_reachable(fd, eth0, gw2), 0, ".2 reachable");
	g[0] = query_gateway(fd, far);
	g[1] = query_gateway(fd, far);
	CHECK(g[0] == gw2 && g[1] == gw2, "then .2, and again .2");
	/* With both gateways alive the order of the routes decides again, and .1 was added first. */
	CHECK_EQ(neigh_reachable(fd, eth0, gw1), 0, ".1 reachable as well");
	CHECK_EQ(query_gateway(fd, far), gw1, "then .1");
	/* Both routes match this request and each delete removes one of them, so it is sent twice. */
	CHECK_EQ(route_request(fd, RTM_DELROUTE, 0, RT_TABLE_MAIN, 0, 0, 0, 0, 0), 0, "a default route deleted");
	CHECK_EQ(route_request(fd, RTM_DELROUTE, 0, RT_TABLE_MAIN, 0, 0, 0, 0, 0), 0, "and the other");
	/* Empties the listener, so that the later count and the first and last types concern only the
	   address being deleted. */
	heard(mon, types, 16); /* the announcements of the routes above */

	/* The device down: only the local route stays usable. */
	CHECK_EQ(addr_request(fd, RTM_DELADDR, 0, eth0, local, 24, 0, 0, 0, 0), 0, "the address deleted");
	n = dump_routes(fd, routes, 48, 0);
	CHECK(!find_route(n, RT_TABLE_LOCAL, local, 32) && !find_route(n, RT_TABLE_MAIN, IP4(192, 168, 1, 0), 24) &&
		      !find_route(n, RT_TABLE_LOCAL, brd, 32),
	      "takes its routes along");
	CHECK_EQ(addr_request(fd, RTM_DELADDR, 0, eth0, local, 24, 0, 0, 0, 0), -EADDRNOTAVAIL,
		 "deleting it again: EADDRNOTAVAIL");
	k = heard(mon, types, 16);
	int dels = 0;
	/* The number of route deletions is left open: the check wants a single RTM_DELADDR, in first
	   place, and an RTM_DELROUTE last. */
	for (int i = 0; i < k; i++)
		dels += types[i] == RTM_DELADDR;
	CHECK(dels == 1 && k > 1 && types[0] == RTM_DELADDR && types[k - 1] == RTM_DELROUTE,
	      "one RTM_DELADDR, then the deletions of its routes");
	nl_close(mon);
	nl_close(fd);
}

/* Starts with no IPv4 address on eth0, as test_address_routes leaves it; the counts of two and
   three addresses depend on that. The lifetime part at the end sleeps for 101 seconds. */
static void test_addresses(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	unsigned int a1 = IP4(10, 0, 0, 1), a2 = IP4(10, 0, 0, 2), a3 = IP4(10, 0, 0, 3);
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, eth0, a1, 24, 0, 0, 0, 0), 0, "10.0.0.1/24");
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, eth0, a2, 24, 0, 0, 0, 0), 0,
		 "10.0.0.2/24 beside it");
	int n = dump_addrs(fd, eth0);
	const struct addr *p = find_addr(n, a1), *s = find_addr(n, a2);
	CHECK(p && !(p->flags & IFA_F_SECONDARY), ".1 primary");
	CHECK(s && (s->flags & IFA_F_SECONDARY), ".2 SECONDARY");
	CHECK(n == 2 && addrs[0].local == a1 && addrs[1].local == a2, "after the primary");
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, eth0, a1, 24, 0, 0, 0, 0), -EEXIST,
		 "re-adding .1: EEXIST");
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, eth0, a1, 24, 0, 0, 0, 0), 0,
		 "with replace: 0");
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE, eth0, a3, 24, RT_SCOPE_LINK, 0, 0, 0), -EINVAL,
		 "10.0.0.3/24 with another scope: EINVAL");
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE, eth0, 0, 24, 0, 0, 0, 0), 0, "local 0.0.0.0: 0");
	CHECK_EQ(dump_addrs(fd, eth0), 2, "and adds nothing");
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE, 999, a3, 24, 0, 0, 0, 0), -ENODEV,
		 "an unknown index: ENODEV");

	/* Labels follow a rename: eth0, eth0:foo, eth0 become wan, wan:foo, wan:3. */
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE, eth0, IP4(172, 16, 0, 1), 16, 0, 0, "eth0:foo", 0), 0,
		 "172.16.0.1/16 labelled eth0:foo, a primary before the secondary");
	/* The device is taken down for the rename and not brought up again; the address checks that
	   follow do not need it up. */
	CHECK_EQ(link_set(eth0, 0, IFF_UP, 0), 0, "eth0 down");
	CHECK_EQ(link_set(eth0, 0, 0, "wan"), 0, "renamed wan");
	n = dump_addrs(fd, eth0);
	CHECK(n == 3, "three addresses");
	/* With another count some entries would be leftovers of an earlier dump, so the labels are not
	   looked at. */
	if (n == 3) {
		CHECK_STR(addrs[0].label, "wan", "the first keeps the name");
		CHECK_STR(addrs[1].label, "wan:foo", "the second keeps its suffix");
		CHECK_STR(addrs[2].label, "wan:3", "the third, unlabelled, gets :3");
	}
	CHECK(number_in("/proc/sys/net/ipv4/conf/wan/forwarding") >= 0 &&
		      number_in("/proc/sys/net/ipv4/conf/eth0/forwarding") == -1000,
	      "the conf directory moves to wan");
	/* The old name has to be back before the steps below, which write to conf/eth0. */
	CHECK_EQ(link_set(eth0, 0, 0, "eth0"), 0, "named eth0 again");

	/* Deleting the primary without promote_secondaries takes .2 along,
	 * announcing the secondary first. */
	int mon = (int)nl_socket(NETLINK_ROUTE);
	/* Subscribed after the addresses were added, so the listener hears the deletions alone. */
	nl_bind(mon, 0, 1u << (RTNLGRP_IPV4_IFADDR - 1));
	CHECK_EQ(addr_request(fd, RTM_DELADDR, 0, eth0, a1, 24, 0, 0, 0, 0), 0, "deleting 10.0.0.1");
	n = dump_addrs(fd, eth0);
	CHECK(!find_addr(n, a1) && !find_addr(n, a2), "takes the secondary .2 along");
	int types[8];
	unsigned int locals[8];
	int k = heard_addresses(mon, types, locals, 8);
	/* Listeners learn that the secondary is gone before its primary. */
	CHECK(k == 2 && types[0] == RTM_DELADDR && locals[0] == a2 && types[1] == RTM_DELADDR && locals[1] == a1,
	      "RTM_DELADDR for .2, then for .1");
	/* With promote_secondaries the secondary becomes primary. */
	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/conf/eth0/promote_secondaries", "1"), 0, "promote_secondaries on eth0");
	addr_request(fd, RTM_NEWADDR, NLM_F_CREATE, eth0, a1, 24, 0, 0, 0, 0);
	addr_request(fd, RTM_NEWADDR, NLM_F_CREATE, eth0, a2, 24, 0, 0, 0, 0);
	/* Discards the announcements of the two adds, leaving the listener empty for the delete. */
	heard_addresses(mon, types, locals, 8);
	CHECK_EQ(addr_request(fd, RTM_DELADDR, 0, eth0, a1, 24, 0, 0, 0, 0), 0, "deleting .1 again");
	n = dump_addrs(fd, eth0);
	s = find_addr(n, a2);
	CHECK(s && !(s->flags & IFA_F_SECONDARY), ".2 stays, promoted to primary");
	k = heard_addresses(mon, types, locals, 8);
	/* The promotion is announced as a new address although .2 was there before, and it follows the
	   deletion of the old primary. */
	CHECK(k == 2 && types[0] == RTM_DELADDR && locals[0] == a1 && types[1] == RTM_NEWADDR && locals[1] == a2,
	      "RTM_DELADDR for .1, then RTM_NEWADDR for .2");
	nl_close(mon);
	/* Clears eth0 and turns promotion off again before the lifetime checks. */
	addr_request(fd, RTM_DELADDR, 0, eth0, a2, 24, 0, 0, 0, 0);
	addr_request(fd, RTM_DELADDR, 0, eth0, IP4(172, 16, 0, 1), 16, 0, 0, 0, 0);
	nl_write_file("/proc/sys/net/ipv4/conf/eth0/promote_secondaries", "0");

	/* Lifetimes. */
	struct ifa_cacheinfo ci = {.ifa_prefered = 200, .ifa_valid = 100};
	/* An address may not be preferred for longer than it is valid: 200 exceeds 100. */
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE, eth0, a3, 24, 0, 0, 0, &ci), -EINVAL,
		 "valid 100 with preferred 200: EINVAL");
	/* Preferred 0 makes the address deprecated from the start, while it remains valid for 100
	   seconds. */
	ci.ifa_prefered = 0;
	CHECK_EQ(addr_request(fd, RTM_NEWADDR, NLM_F_CREATE, eth0, a3, 24, 0, 0, 0, &ci), 0, "valid 100, preferred 0");
	n = dump_addrs(fd, eth0);
	const struct addr *t = find_addr(n, a3);
	CHECK(t && (t->flags & IFA_F_DEPRECATED) && !(t->flags & IFA_F_PERMANENT), "DEPRECATED, not PERMANENT");
	/* One second may pass between the add and the dump, so 99 is accepted as well. */
	CHECK(t && t->valid <= 100 && t->valid >= 99 && t->preferred == 0, "valid 100 left, preferred 0");
	/* One second more than the valid lifetime, leaving the kernel that long to remove the address. */
	sleep(101);
	CHECK(!find_addr(dump_addrs(fd, eth0), a3), "deleted within 101 s");
	nl_close(fd);
}

/* ---- Configuration --------------------------------------------------------------------------------- */

static const char *conf_names[28] = {
	"forwarding", "mc_forwarding", "accept_redirects", "secure_redirects", "shared_media", "rp_filter",
	"send_redirects", "accept_source_route", "accept_local", "src_valid_mark", "proxy_arp", "medium_id",
	"bootp_relay", "log_martians", "tag", "arp_filter", "arp_announce", "arp_ignore", "arp_accept",
	"arp_notify", "proxy_arp_pvlan", "force_igmp_version", "igmpv2_unsolicited_report_interval",
	"igmpv3_unsolicited_report_interval", "disable_xfrm", "disable_policy", "promote_secondaries",
	"route_localnet",
};

/* The dir argument is "all", "default" or a device name. A missing directory gives -1000 through
   number_in. */
static long conf(const char *dir, const char *name)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/%s", dir, name);
	return number_in(path);
}

/* The values as they stand after boot. They hold only until a test writes to these files, so the
   comparison comes at the start of test_configuration. */
static long expected_value(const char *dir, const char *name)
{
	if (!strcmp(name, "accept_redirects") || !strcmp(name, "secure_redirects") ||
	    !strcmp(name, "shared_media") || !strcmp(name, "send_redirects"))
		return 1;
	/* The one value that differs between the two blocks: 1 in default, 0 in all. */
	if (!strcmp(name, "accept_source_route"))
		return strcmp(dir, "default") == 0;
	/* Both report intervals are in milliseconds, so this is 10 seconds and the next is 1 second. */
	if (!strcmp(name, "igmpv2_unsolicited_report_interval"))
		return 10000;
	if (!strcmp(name, "igmpv3_unsolicited_report_interval"))
		return 1000;
	return 0;
}

/* Returns the ifindex the answer names, the kernel's negated errno, or -1000 when the answer is
   missing or malformed. The index can itself be negative: -2 is the default block. The forwarding
   value is stored only on success, so a failed call leaves the caller's variable as it was. */
static int netconf_get(int fd, int ifindex, int *forwarding)
{
	struct nl_req req;
	nl_req_init(&req, RTM_GETNETCONF, 0, ++seq, 4);
	((unsigned char *)NLMSG_DATA(&req.nlh))[0] = 2;
	nl_req_put_u32(&req, 1, (unsigned int)ifindex);
	if (nl_req_send(fd, &req) < 0)
		return -1000;
	static char buf[1024];
	long n = nl_read(fd, buf, sizeof(buf));
	if (n <= 0)
		return -1000;
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	if (h->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
	if (h->nlmsg_type != RTM_NEWNETCONF)
		return -1000;
	/* In this message family attribute 1 is the ifindex and 2 is forwarding, after a 4-byte header
	   that begins with the family. */
	struct nlattr *idx = nl_attr_find(h, 4, 1), *fw = nl_attr_find(h, 4, 2);
	int types[8];
	/* A full answer has exactly five attributes; more or fewer count as malformed. */
	if (nl_attr_types(h, 4, types, 8) != 5 || !idx || !fw)
		return -1000;
	*forwarding = (int)nl_attr_u32(fw);
	return (int)nl_attr_u32(idx);
}

/* The family-2 part of eth0's link message: the 28 values. */
static int link_conf_values(int ifindex, int *values)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	struct nl_req req;
	nl_req_init(&req, RTM_GETLINK, NLM_F_DUMP, ++seq, sizeof(struct ifinfomsg));
	int n = nl_dump(fd, &req, msgs, 48, 0, 0);
	/* The socket can go at once, since the whole dump is already in msgs. */
	nl_close(fd);
	for (int i = 0; i < n && i < 48; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msgs[i].data;
		if (((struct ifinfomsg *)NLMSG_DATA(h))->ifi_index != ifindex)
			continue;
		struct nlattr *spec = nl_attr_find(h, sizeof(struct ifinfomsg), IFLA_AF_SPEC);
		/* The values are two nests deep: IFLA_AF_SPEC, then family 2, then attribute 1 with the
		   array. */
		struct nlattr *inet = spec ? nl_attr_find_in(spec, 2) : 0;
		struct nlattr *conf = inet ? nl_attr_find_in(inet, 1) : 0;
		/* 28 values of 4 bytes are 112, or 116 with the attribute header. The test also keeps the
		   memcpy within the caller's 28 ints. */
		if (!conf || nl_attr_len(conf) != 112)
			return -1;
		memcpy(values, nl_attr_data(conf), 112);
		return 0;
	}
	return -1;
}

static void test_configuration(void)
{
	int values[28];
	/* Value n of the array belongs to id n + 1. This is not the order of conf_names: the IGMPv2
	   interval of 10000 is at index 26 here and at 22 there. */
	CHECK(link_conf_values(eth0, values) == 0 && values[0] == 0 && values[3] == 1 && values[26] == 10000,
	      "eth0's link message carries the 28 values (116-byte attribute) in id order");
	static const char *dirs[] = {"all", "default"};
	for (int d = 0; d < 2; d++) {
		/* Mismatches are printed by name and counted, so one check covers 28 files and still shows
		   which of them differ. */
		int wrong = 0;
		for (int i = 0; i < 28; i++) {
			if (conf(dirs[d], conf_names[i]) != expected_value(dirs[d], conf_names[i])) {
				printf("conf/%s/%s: %ld\n", dirs[d], conf_names[i], conf(dirs[d], conf_names[i]));
				wrong++;
			}
		}
		CHECK_EQ(wrong, 0, d ? "default's 28 values" : "all's 28 values");
	}
	CHECK(nl_write_file("/proc/sys/net/ipv4/conf/eth0/mc_forwarding", "1") < 0 &&
		      conf("eth0", "mc_forwarding") == 0,
	      "mc_forwarding (0444) refuses a write");

	int fd = (int)nl_socket(NETLINK_ROUTE);
	/* A value no setting has, so a get that stored nothing would show in the checks of fw. */
	int fw = -1;
	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/conf/default/forwarding", "1"), 0, "1 into default/forwarding");
	CHECK_EQ(conf("eth0", "forwarding"), 0, "changes no existing device");
	CHECK_EQ(netconf_get(fd, -2, &fw), -2, "netconf get with ifindex -2 answers the default block");
	CHECK_EQ(fw, 1, "with its forwarding 1");
	CHECK_EQ(netconf_get(fd, 4242, &fw), -EINVAL, "an unknown index: EINVAL");
	/* Back to 0 so that the 1 read from default/forwarding below can only come from the write to
	   conf/all. */
	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/conf/default/forwarding", "0"), 0, "default/forwarding back to 0");

	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/conf/all/forwarding", "1"), 0, "1 into conf/all/forwarding");
	/* A router should not follow redirects, so switching forwarding on for all also clears this
	   value, which was 1 at boot. */
	CHECK_EQ(conf("all", "accept_redirects"), 0, "sets all.accept_redirects 0");
	CHECK_EQ(conf("default", "forwarding"), 1, "default.forwarding 1");
	CHECK(conf("eth0", "forwarding") == 1 && conf("lo", "forwarding") == 1, "and every device's forwarding 1");
	CHECK_EQ(number_in("/proc/sys/net/ipv4/ip_forward"), 1, "ip_forward reads 1");
	CHECK_EQ(netconf_get(fd, eth0, &fw), eth0, "netconf get of eth0");
	CHECK_EQ(fw, 1, "reports forwarding 1");
	/* ip_forward is a second name for the forwarding value of all: writing it undoes what the
	   write to conf/all/forwarding did, including the redirect setting. */
	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/ip_forward", "0"), 0, "0 into ip_forward");
	CHECK(conf("eth0", "forwarding") == 0 && conf("all", "accept_redirects") == 1, "turns it all back");

	/* "default" reaches the devices that have not set the value. */
	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/conf/lo/rp_filter", "2"), 0, "lo's rp_filter written");
	int mon = (int)nl_socket(NETLINK_ROUTE);
	/* Subscribed after the write to lo, so the first message read is the one for default. Group 24
	   is bit 23. */
	nl_bind(mon, 0, 1u << (RTNLGRP_IPV4_NETCONF - 1));
	CHECK_EQ(nl_write_file("/proc/sys/net/ipv4/conf/default/rp_filter", "1"), 0, "1 into default/rp_filter");
	static char nbuf[512];
	long nn = nl_read(mon, nbuf, sizeof(nbuf));
	struct nlmsghdr *nh = (struct nlmsghdr *)nbuf;
	/* Attribute 3 is rp_filter and 2 is forwarding: a change notice carries the changed value and
	   not the others, here with ifindex -2 for the default block. */
	CHECK(nn > 0 && nh->nlmsg_type == RTM_NEWNETCONF && nl_attr_find(nh, 4, 3) && !nl_attr_find(nh, 4, 2) &&
		      (int)nl_attr_u32(nl_attr_find(nh, 4, 1)) == -2,
	      "group 24 hears a netconf message of rp_filter for ifindex -2");
	nl_close(mon);
	/* Unlike forwarding above, where a write to default left eth0 at 0, this value does pass to a
	   device that never had it set. */
	CHECK_EQ(conf("eth0", "rp_filter"), 1, "reaches eth0, whose value was never written");
	CHECK_EQ(conf("lo", "rp_filter"), 2, "lo keeps its own value");
	nl_write_file("/proc/sys/net/ipv4/conf/default/rp_filter", "0");
	nl_close(fd);
}

/* The order of the tests matters. The configuration checks compare boot values and so precede the
   address tests, which write promote_secondaries; test_address_routes needs eth0 still down, and
   test_addresses needs it emptied by the test before. */
int main(void)
{
	/* The results are ignored, since the directories may already exist. */
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	/* Arguments are source, target, file system type, flags and data. The tests read
	   /proc/net/route and the files under /proc/sys, so this has to come first. */
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	__syscall6(4021, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	eth0 = nl_ifindex_of("eth0");
	lo = nl_ifindex_of("lo");
	CHECK(eth0 > 0 && lo > 0, "lo and eth0 have indices");
	test_loopback();
	test_route_messages();
	test_configuration();
	test_address_routes();
	test_addresses();
	return quarn_test_finish();
}
