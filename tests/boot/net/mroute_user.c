/*
 * Multicast routing from user mode on the shipped kernel, as a small
 * routing daemon drives it through a raw IGMP socket: MRT_INIT's rules,
 * the vif and cache controls with their limits and errors, the rights of
 * a socket that is not the daemon's, MRT_VERSION's length, table ids,
 * the counter ioctls, /proc/net/ip_mr_vif and ip_mr_cache, and a packet
 * without an entry becoming an unresolved entry and a message to the
 * daemon. The membership options of the inet sockets come after.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define AF_INET 2
#define SOCK_RAW_ 3
#define IPPROTO_IGMP 2
#define SO_RCVTIMEO_ 0x1006
#define MRT_INIT 200
#define MRT_DONE 201
#define MRT_ADD_VIF 202
#define MRT_DEL_VIF 203
#define MRT_ADD_MFC 204
#define MRT_DEL_MFC 205
#define MRT_VERSION 206
#define MRT_ASSERT 207
#define MRT_TABLE 209
#define VIFF_USE_IFINDEX 0x8
#define SIOCGETVIFCNT 0x89E0
#define SIOCGETSGCNT 0x89E1
#define IP_MULTICAST_IF 32
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define ENFILE_ 23
/* These are the MIPS values; EADDRINUSE, for one, is 98 on most other Linux ports. The raw system
   calls below return the negated error directly, so the checks compare with -E values and do not
   read errno. */
#define EOPNOTSUPP_ 122
#define EADDRINUSE_ 125
#define EADDRNOTAVAIL_ 126
#define ENOBUFS_ 132

struct vifctl {
	unsigned short vifi;
	unsigned char flags, threshold;
	unsigned int rate_limit;
	/* An IPv4 address, or an interface index when flags has VIFF_USE_IFINDEX. */
	unsigned int lcl;
	unsigned int rmt;
};

struct mfcctl {
	unsigned int origin, group;
	unsigned short parent;
	/* One threshold for each of the 32 vifs; 0 means the entry does not forward to that vif. */
	unsigned char ttls[32];
	unsigned int pkt, bytes, wrong, expire;
};

struct sockaddr_in {
	unsigned short family;
	unsigned short port;
	unsigned int addr;
	unsigned char zero[8];
};

/* Swaps unconditionally, so the program assumes a little-endian machine: be16(5000) turns 0x1388
   into 0x8813. */
static unsigned int be32(unsigned int v) { return __builtin_bswap32(v); }
static unsigned short be16(unsigned short v) { return (unsigned short)(v << 8 | v >> 8); }

static long sock_of(int type, int protocol) { return __syscall3(SYS_socket, AF_INET, type, protocol); }
static long setopt_raw(long fd, int name, const void *val, unsigned int len)
{
	return __syscall6(SYS_setsockopt, fd, 0, name, (long)val, len, 0);
}
static long setopt_int(long fd, int name, int v) { return setopt_raw(fd, name, &v, sizeof(v)); }

static long vif(long fd, int op, unsigned short vifi, unsigned char flags, unsigned int lcl)
{
	struct vifctl v = {vifi, flags, 1, 0, lcl, 0};
	return setopt_raw(fd, op, &v, sizeof(v));
}

static long mfc(long fd, int op, unsigned int origin, unsigned int group, unsigned short parent, int out_vif)
{
	struct mfcctl m;
	memset(&m, 0, sizeof(m));
	m.origin = be32(origin);
	m.group = be32(group);
	m.parent = parent;
	/* With out_vif -1 all thresholds stay 0 and the entry has no output at all. */
	if (out_vif >= 0)
		m.ttls[out_vif] = 1;
	return setopt_raw(fd, op, &m, sizeof(m));
}

/* Returns the length read, or the negative error of the open. In that error case buf is left as it
   was, so text would still hold the file read before it. */
static long read_file(const char *path, char *buf, unsigned long size)
{
	int fd = (int)__syscall3(SYS_open, (long)path, 0, 0);
	if (fd < 0)
		return fd;
	long n = 0, r;
	/* A proc file may arrive in several pieces, so it reads until 0 or an error, keeping one byte
	   free for the terminator. */
	while (n < (long)size - 1 && (r = read(fd, buf + n, size - 1 - (unsigned long)n)) > 0)
		n += r;
	buf[n] = 0;
	close(fd);
	return n;
}

static void lo_up(void)
{
	long fd = sock_of(SOCK_DGRAM, 0);
	/* Laid out as an ifreq: 16 bytes of name, then the flags as a short. The flags are fetched
	   first so that setting bit 0, the up flag, keeps the others. */
	char ifr[32] = "lo";
	__syscall3(SYS_ioctl, fd, SIOCGIFFLAGS, (long)ifr);
	*(short *)(ifr + 16) |= 1;
	__syscall3(SYS_ioctl, fd, SIOCSIFFLAGS, (long)ifr);
	close((int)fd);
}

static char text[4096];

static void control(void)
{
	long udp = sock_of(SOCK_DGRAM, 0);
	CHECK_EQ(setopt_int(udp, MRT_INIT, 1), -EOPNOTSUPP_, "MRT_INIT from a UDP socket");
	/* Two sockets of one process: the daemon role belongs to the socket that made the MRT_INIT
	   call, so other is refused although the process is the same. */
	long d = sock_of(SOCK_RAW_, IPPROTO_IGMP), other = sock_of(SOCK_RAW_, IPPROTO_IGMP);
	CHECK_EQ(setopt_raw(d, MRT_INIT, "\1\0\0", 3), -EINVAL, "MRT_INIT of 3 bytes");
	CHECK_EQ(setopt_int(d, MRT_INIT, 1), 0, "MRT_INIT makes the daemon socket");
	CHECK_EQ(setopt_int(other, MRT_INIT, 1), -EADDRINUSE_, "a second daemon");
	read_file("/proc/sys/net/ipv4/conf/all/mc_forwarding", text, sizeof(text));
	CHECK_STR(text, "1\n", "all/mc_forwarding counts the daemon");

	/* Vifs: the limit, the slot taken, a missing device, max vif. */
	CHECK_EQ(vif(d, MRT_ADD_VIF, 32, VIFF_USE_IFINDEX, 1), -ENFILE_, "vif 32 ENFILE");
	CHECK_EQ(vif(d, MRT_ADD_VIF, 0, VIFF_USE_IFINDEX, 99), -EADDRNOTAVAIL_, "no device of index 99");
	CHECK_EQ(vif(d, MRT_ADD_VIF, 0, 0x1, 0), -ENOBUFS_, "a tunnel vif without tunl0 ENOBUFS");
	CHECK_EQ(vif(d, MRT_ADD_VIF, 0, 0x4, 0), -EINVAL, "other flags EINVAL");
	/* Serves as the ioctl's request: the vif index comes first, and the rest is room for the
	   counters the kernel writes back. */
	unsigned short q[10] = {31};
	CHECK_EQ(__syscall3(SYS_ioctl, d, SIOCGETVIFCNT, (long)q), -EINVAL, "vif 31 beyond max vif before it exists");
	CHECK_EQ(vif(d, MRT_ADD_VIF, 31, VIFF_USE_IFINDEX, 1), 0, "vif 31 on lo");
	CHECK_EQ(__syscall3(SYS_ioctl, d, SIOCGETVIFCNT, (long)q), 0, "vif 31 counted: max vif 32");
	/* The two errors tell the cases apart: an index at or above max vif is EINVAL, a free slot
	   below it is EADDRNOTAVAIL. With vif 31 present max vif is 32, so 30 is the second case. */
	q[0] = 30;
	CHECK_EQ(__syscall3(SYS_ioctl, d, SIOCGETVIFCNT, (long)q), -EADDRNOTAVAIL_, "vif 30 is a free slot");
	CHECK_EQ(vif(d, MRT_ADD_VIF, 31, VIFF_USE_IFINDEX, 1), -EADDRINUSE_, "vif 31 again");
	read_file("/proc/net/ip_mr_vif", text, sizeof(text));
	/* The 71 bytes are the length of the heading line. In the row, 00008 is VIFF_USE_IFINDEX and
	   the local column shows the interface index 1 passed as lcl. */
	CHECK(!strncmp(text, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n", 71) &&
		      strstr(text, "31 lo                0       0         0       0 00008 00000001 00000000\n"),
	      "/proc/net/ip_mr_vif: heading and vif 31");
	CHECK_EQ(vif(d, MRT_DEL_VIF, 31, 0, 0), 0, "vif 31 deleted");
	CHECK_EQ(vif(d, MRT_DEL_VIF, 31, 0, 0), -EADDRNOTAVAIL_, "and gone");
	/* Max vif follows the highest vif left: 31 deleted beside 0 and 5. */
	vif(d, MRT_ADD_VIF, 0, VIFF_USE_IFINDEX, 1);
	vif(d, MRT_ADD_VIF, 5, VIFF_USE_IFINDEX, 1);
	vif(d, MRT_ADD_VIF, 31, VIFF_USE_IFINDEX, 1);
	vif(d, MRT_DEL_VIF, 31, 0, 0);
	/* The calls that build and delete these vifs are not checked themselves; a failure among them
	   shows in the two counts here. Vif 5 is the highest left, so max vif is 6. */
	q[0] = 5;
	CHECK_EQ(__syscall3(SYS_ioctl, d, SIOCGETVIFCNT, (long)q), 0, "vif 5 below max vif");
	q[0] = 6;
	CHECK_EQ(__syscall3(SYS_ioctl, d, SIOCGETVIFCNT, (long)q), -EINVAL, "max vif 6 after 31 went");
	vif(d, MRT_DEL_VIF, 0, 0, 0);
	vif(d, MRT_DEL_VIF, 5, 0, 0);

	/* Cache entries: groups, the parent's limit. */
	struct {
		unsigned int group;
		unsigned short parent;
		long want;
		const char *name;
	} entries[] = {
		{0x0a000001, 0, -EINVAL, "a unicast group EINVAL"},
		{0, 0, 0, "group 0.0.0.0 accepted"},
		{0xef010203, 32, -ENFILE_, "parent vif 32 ENFILE"},
		{0xef010203, 0, 0, "239.1.2.3 from 10.0.0.9"},
	};
	for (unsigned int i = 0; i < sizeof(entries) / sizeof(entries[0]); i++)
		CHECK_EQ(mfc(d, MRT_ADD_MFC, 0x0a000009, entries[i].group, entries[i].parent, -1), entries[i].want,
			 entries[i].name);
	/* The counters start at 7, so reading zeros proves that the kernel wrote them. */
	unsigned int sg[5] = {be32(0x0a000009), be32(0xef010203), 7, 7, 7};
	CHECK(__syscall3(SYS_ioctl, d, SIOCGETSGCNT, (long)sg) == 0 && sg[2] == 0 && sg[3] == 0 && sg[4] == 0,
	      "SIOCGETSGCNT: zero counters");
	sg[1] = be32(0xef010204);
	CHECK_EQ(__syscall3(SYS_ioctl, d, SIOCGETSGCNT, (long)sg), -EADDRNOTAVAIL_, "no such (source, group)");
	CHECK_EQ(mfc(d, MRT_DEL_MFC, 0x0a000009, 0xef010203, 0, -1), 0, "entry deleted");
	CHECK_EQ(mfc(d, MRT_DEL_MFC, 0x0a000009, 0xef010203, 0, -1), -ENOENT, "and gone");
	/* Added again with another parent: replaced, not doubled. */
	mfc(d, MRT_ADD_MFC, 0x0a000009, 0xef010203, 0, -1);
	mfc(d, MRT_ADD_MFC, 0x0a000009, 0xef010203, 3, -1);
	read_file("/proc/net/ip_mr_cache", text, sizeof(text));
	char *first = strstr(text, "030201EF 0900000A");
	CHECK(first && !strncmp(first + 18, "3  ", 3) && !strstr(first + 1, "030201EF 0900000A"),
	      "one entry, its parent now 3");
	/* An entry another socket adds is static: it outlives the daemon. */
	CHECK_EQ(mfc(other, MRT_ADD_MFC, 0x0a000008, 0xef010204, 0, -1), 0, "a static entry from another socket");

	/* MRT_VERSION with a short length, the assert flag, table ids. */
	int version = 0;
	/* The kernel writes two bytes here; version was zeroed, so on a little-endian machine they
	   form the whole value. */
	int len = 2;
	CHECK(__syscall6(SYS_getsockopt, d, 0, MRT_VERSION, (long)&version, (long)&len, 0) == 0 && len == 2 &&
		      version == 0x0305,
	      "MRT_VERSION with length 2: the low two bytes of 0x0305");
	CHECK_EQ(setopt_int(d, MRT_ASSERT, 5), 0, "MRT_ASSERT");
	/* Starts at -1 so that a failed read cannot pass for the flag. The 5 set above reads back as 1
	   because the option is kept as a yes or no. */
	int as = -1;
	len = 4;
	__syscall6(SYS_getsockopt, d, 0, MRT_ASSERT, (long)&as, (long)&len, 0);
	CHECK_EQ(as, 1, "the assert flag reads 1");
	CHECK_EQ(setopt_int(other, MRT_TABLE, 1000000000), -EINVAL, "table 1000000000 EINVAL");
	CHECK_EQ(setopt_int(other, MRT_TABLE, 999999999), 0, "table 999999999 made");
	CHECK_EQ(setopt_int(d, MRT_TABLE, 5), -EBUSY, "the daemon cannot leave its table");

	/* Without the administration capability, only MRT_INIT is allowed. */
	long plain = sock_of(SOCK_RAW_, IPPROTO_IGMP);
	int pid = fork();
	if (!pid) {
		/* The group has to change first: once the user id is dropped, the process may no longer
		   change its group. */
		setgid(1000);
		setuid(1000);
		/* EADDRINUSE rather than EACCES shows that MRT_INIT got past the capability test and
		   failed just because d is already the daemon. */
		int ok = setopt_int(plain, MRT_INIT, 1) == -EADDRINUSE_;
		int opts[] = {MRT_DONE, MRT_ADD_VIF, MRT_DEL_VIF, MRT_ADD_MFC, MRT_DEL_MFC, MRT_ASSERT, MRT_TABLE};
		for (unsigned int i = 0; i < sizeof(opts) / sizeof(opts[0]); i++)
			ok = ok && setopt_int(plain, opts[i], 0) == -EACCES;
		/* The child's memory is separate from the parent's, so its result travels as the exit
		   status. The parent starts status at -1, and a failed wait therefore fails the check too. */
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0, "a socket not the daemon's without the capability: EACCES for all but 200");
	close((int)plain);

	/* A packet without an entry: one unresolved entry, one message. */
	long tmo[2] = {2, 0};
	__syscall6(SYS_setsockopt, d, SOL_SOCKET, SO_RCVTIMEO_, (long)tmo, sizeof(tmo), 0);
	CHECK_EQ(vif(d, MRT_ADD_VIF, 0, VIFF_USE_IFINDEX, 1), 0, "vif 0 on lo");
	struct { char name[16]; int index; } mif = {"lo", 1};
	unsigned int lo_addr = be32(0x7f000001);
	setopt_raw(udp, IP_MULTICAST_IF, &lo_addr, 4);
	(void)mif;
	struct sockaddr_in to = {AF_INET, be16(5000), be32(0xef050505), {0}};
	__syscall6(SYS_sendto, udp, (long)"mcast", 5, 0, (long)&to, sizeof(to));
	unsigned char m[128];
	long n = __syscall6(4176, d, (long)m, sizeof(m), 0, 0, 0);
	/* The message is a 20-byte IP header with 8 bytes behind it. Byte 9, the header's protocol, is
	   0, which is how a daemon tells a kernel message from a real IGMP packet (protocol 2). Byte 8
	   holds the type, byte 10 the vif and bytes 16 to 19 the group. */
	CHECK(n == 28 && m[8] == 1 && m[9] == 0 && m[10] == 0 && m[20] == 1 && !memcmp(m + 16, &to.addr, 4),
	      "the daemon's no-cache message: type 1, protocol 0, vif 0, the group");
	read_file("/proc/net/ip_mr_cache", text, sizeof(text));
	CHECK(!strncmp(text, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n", 54) &&
		      strstr(text, "050505EF 0100007F -1         0        0        0\n"),
	      "/proc/net/ip_mr_cache: the unresolved entry with parent -1 and zero counters");
	CHECK_EQ(setopt_int(d, MRT_DONE, 0), 0, "MRT_DONE");
	read_file("/proc/sys/net/ipv4/conf/all/mc_forwarding", text, sizeof(text));
	CHECK_STR(text, "0\n", "all/mc_forwarding back to 0");
	read_file("/proc/net/ip_mr_vif", text, sizeof(text));
	CHECK(!strstr(text, " lo "), "the daemon's vifs went with it");
	read_file("/proc/net/ip_mr_cache", text, sizeof(text));
	CHECK(strstr(text, "040201EF 0800000A") && !strstr(text, "030201EF 0900000A"),
	      "the static entry stays, the daemon's goes");
	/* MRT_DONE left the static entry in place, so it is deleted by hand, and the route queries
	   later start without it. */
	mfc(other, MRT_DEL_MFC, 0x0a000008, 0xef010204, 0, -1);
	close((int)d);
	close((int)other);
	close((int)udp);
}

#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
#define IP_MULTICAST_ALL 49
#define SO_REUSEADDR_ 0x0004

static long join(long fd, int op, unsigned int group, int ifindex)
{
	/* The middle word is the interface's address; it stays 0 and the index chooses the device. */
	unsigned int m[3] = {be32(group), 0, (unsigned int)ifindex};
	return setopt_raw(fd, op, m, sizeof(m));
}
static long source(long fd, int op, unsigned int group, unsigned int src)
{
	unsigned int m[3] = {be32(group), be32(0x7f000001), be32(src)};
	return setopt_raw(fd, op, m, sizeof(m));
}
/* Address reuse has to be set before the bind, as two receivers share port 6000. Port 0 lets the
   kernel choose one for the senders. The one-second timeout is what lets next_byte report that
   nothing came. */
static long bound_udp(unsigned int addr, unsigned short port)
{
	long fd = sock_of(SOCK_DGRAM, 0);
	int one = 1;
	__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_REUSEADDR_, (long)&one, sizeof(one), 0);
	struct sockaddr_in sin = {AF_INET, be16(port), be32(addr), {0}};
	__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin));
	long tmo[2] = {1, 0};
	__syscall6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO_, (long)tmo, sizeof(tmo), 0);
	unsigned int lo_addr = be32(0x7f000001);
	setopt_raw(fd, IP_MULTICAST_IF, &lo_addr, 4);
	return fd;
}
static void send_group(long fd, unsigned int group, const char *text)
{
	struct sockaddr_in to = {AF_INET, be16(6000), be32(group), {0}};
	__syscall6(SYS_sendto, fd, (long)text, (long)strlen(text), 0, (long)&to, sizeof(to));
}
/* The next datagram's first byte, 0 when none came. */
static char next_byte(long fd)
{
	char c = 0;
	long n = __syscall6(4176, fd, (long)&c, 1, 0, 0, 0);
	/* The tests send letters only, so 0 cannot be mistaken for data. */
	return n > 0 ? c : 0;
}

static void eth0_up(void)
{
	long fd = sock_of(SOCK_DGRAM, 0);
	struct { char name[16]; struct sockaddr_in a; } ifr = {"eth0", {AF_INET, 0, be32(0x0a000001), {0}}};
	__syscall3(SYS_ioctl, fd, 0x8916 /* SIOCSIFADDR */, (long)&ifr);
	/* Reuses the buffer: the flags come back over the start of the address, which the call before
	   has already delivered. */
	__syscall3(SYS_ioctl, fd, SIOCGIFFLAGS, (long)&ifr);
	*(short *)&ifr.a |= 1;
	__syscall3(SYS_ioctl, fd, SIOCSIFFLAGS, (long)&ifr);
	close((int)fd);
}

static void memberships(void)
{
	eth0_up();
	long s = sock_of(SOCK_DGRAM, 0);
	int ok = 1;
	for (unsigned int i = 0; i < 20; i++)
		ok = ok && join(s, IP_ADD_MEMBERSHIP, 0xef020000 + i, 1) == 0;
	CHECK(ok, "20 memberships");
	CHECK_EQ(join(s, IP_ADD_MEMBERSHIP, 0xef020014, 1), -ENOBUFS_, "the 21st ENOBUFS");
	close((int)s);
	s = sock_of(SOCK_DGRAM, 0);
	CHECK_EQ(join(s, IP_ADD_MEMBERSHIP, 0xef030001, 1), 0, "239.3.0.1 on lo");
	CHECK_EQ(join(s, IP_ADD_MEMBERSHIP, 0xef030001, 1), -EADDRINUSE_, "again on lo EADDRINUSE");
	/* Membership is kept per group and interface, so the same group on index 2 is a new one and
	   not a duplicate. */
	CHECK_EQ(join(s, IP_ADD_MEMBERSHIP, 0xef030001, 2), 0, "on eth0 as well");
	ok = 1;
	for (unsigned int i = 0; i < 10; i++)
		ok = ok && source(s, IP_ADD_SOURCE_MEMBERSHIP, 0xef030002, 0x0a0a0000 + i) == 0;
	CHECK(ok, "10 sources of one membership");
	CHECK_EQ(source(s, IP_ADD_SOURCE_MEMBERSHIP, 0xef030002, 0x0a0a000a), -ENOBUFS_, "the 11th ENOBUFS");
	close((int)s);

	/* Include lists over lo: only the listed source arrives. */
	long rx = bound_udp(0, 6000), all = bound_udp(0, 6000);
	/* Binding to two loopback addresses gives the datagrams different sources for the filters to
	   tell apart. */
	long from1 = bound_udp(0x7f000001, 0), from2 = bound_udp(0x7f000002, 0);
	CHECK_EQ(source(rx, IP_ADD_SOURCE_MEMBERSHIP, 0xef040001, 0x7f000002), 0, "include 127.0.0.2 for 239.4.0.1");
	send_group(from1, 0xef040001, "a");
	send_group(from2, 0xef040001, "b");
	/* 'a' was sent first, so getting 'b' from the first read shows that 'a' was never queued here. */
	CHECK_EQ(next_byte(rx), 'b', "127.0.0.1's datagram stays off, 127.0.0.2's arrives");
	/* The device's filter is the union of its sockets': 127.0.0.1 is not in it. */
	CHECK_EQ(next_byte(all), 'b', "a socket that joined nothing gets the group while IP_MULTICAST_ALL is on");
	setopt_int(all, IP_MULTICAST_ALL, 0);
	send_group(from2, 0xef040001, "c");
	CHECK_EQ(next_byte(rx), 'c', "the next one");
	CHECK_EQ(next_byte(all), 0, "and with IP_MULTICAST_ALL off not for the other");
	/* An exclude filter without sources: everyone. */
	struct { unsigned int group, iface, mode, n, src; } f = {be32(0xef040001), be32(0x7f000001), 0, 0, 0};
	/* Passes 16 of the struct's 20 bytes: with n at 0 no source follows the fixed part. Mode 0 is
	   exclude, and excluding nobody accepts every source. */
	CHECK_EQ(setopt_raw(rx, IP_MSFILTER, &f, 16), 0, "exclude with no sources");
	send_group(from1, 0xef040001, "d");
	CHECK_EQ(next_byte(rx), 'd', "accepts 127.0.0.1 too");
	/* The last included source dropped leaves the group. */
	CHECK_EQ(source(rx, IP_ADD_SOURCE_MEMBERSHIP, 0xef040002, 0x7f000002), 0, "include for 239.4.0.2");
	read_file("/proc/net/igmp", text, sizeof(text));
	CHECK(strstr(text, "020004EF") != 0, "239.4.0.2 joined on lo");
	CHECK_EQ(source(rx, IP_DROP_SOURCE_MEMBERSHIP, 0xef040002, 0x7f000002), 0, "its only source dropped");
	read_file("/proc/net/igmp", text, sizeof(text));
	CHECK(!strstr(text, "020004EF"), "and the group left");
	close((int)rx);
	close((int)all);
	close((int)from1);
	close((int)from2);
}

/* An RTM_GETROUTE for group from 10.0.0.9 arriving on eth0 (index 2). */
static void route_get(long nl, unsigned int group, unsigned int seq)
{
	/* 52 bytes: a 16-byte netlink header, a 12-byte route header from m[4], and three 8-byte
	   attributes from m[7]. Each attribute's first word has the length 8 in its low half and the
	   type in its high half. */
	unsigned int m[13];
	memset(m, 0, sizeof(m));
	m[0] = sizeof(m);
	m[1] = 26 | 1 << 16;  /* RTM_GETROUTE, NLM_F_REQUEST */
	m[2] = seq;
	unsigned char *rt = (unsigned char *)&m[4];
	rt[0] = AF_INET;
	rt[1] = 32;
	m[7] = 8 | 1 << 16, m[8] = be32(group);      /* RTA_DST */
	m[9] = 8 | 2 << 16, m[10] = be32(0x0a000009); /* RTA_SRC */
	m[11] = 8 | 3 << 16, m[12] = 2;               /* RTA_IIF */
	/* A netlink address of family 16 whose port id is 0, which addresses the kernel. */
	unsigned int kernel[3] = {16, 0, 0};
	__syscall6(SYS_sendto, nl, (long)m, sizeof(m), 0, (long)kernel, sizeof(kernel));
}

static void route_queries(void)
{
	long d = sock_of(SOCK_RAW_, IPPROTO_IGMP);
	setopt_int(d, MRT_INIT, 1);
	/* Vif numbers and interface indexes run crosswise here: vif 0 is index 2 and vif 1 is index 1. */
	CHECK_EQ(vif(d, MRT_ADD_VIF, 0, VIFF_USE_IFINDEX, 2), 0, "vif 0 on eth0");
	CHECK_EQ(vif(d, MRT_ADD_VIF, 1, VIFF_USE_IFINDEX, 1), 0, "vif 1 on lo");
	long nl = __syscall3(SYS_socket, 16, SOCK_RAW_, 0);
	/* Longer than the 10 seconds an unresolved query takes to expire; a shorter timeout would end
	   the read before the kernel's answer arrives. */
	long tmo[2] = {20, 0};
	__syscall6(SYS_setsockopt, nl, SOL_SOCKET, SO_RCVTIMEO_, (long)tmo, sizeof(tmo), 0);
	static unsigned char r[512];
	route_get(nl, 0xef090909, 7);
	long n = __syscall6(4176, nl, (long)r, sizeof(r), 0, 0, 0);
	int err;
	memcpy(&err, r + 16, 4);
	/* An error reply is 36 bytes: its own 16-byte header, the 4-byte error at offset 16, and the
	   header of the request it answers. 145 is ETIMEDOUT on MIPS. */
	CHECK(n == 36 && r[4] == 2 && err == -145, "a query for a group without an entry: ETIMEDOUT after 10 s");
	route_get(nl, 0xef09090a, 8);
	/* Sent while the query is still waiting: adding the entry resolves it and releases the reply.
	   Parent 0 is eth0, the interface the query names as input, and output vif 1 gives the reply a
	   next hop. */
	CHECK_EQ(mfc(d, MRT_ADD_MFC, 0x0a000009, 0xef09090a, 0, 1), 0, "the daemon adds its entry");
	n = __syscall6(4176, nl, (long)r, sizeof(r), 0, 0, 0);
	int multipath = 0;
	/* Attributes start at 28, after the 16-byte netlink header and the 12-byte route header. */
	for (long off = 28; off + 4 <= n;) {
		unsigned short alen = (unsigned short)(r[off] | r[off + 1] << 8), type = (unsigned short)(r[off + 2] | r[off + 3] << 8);
		if (type == 9)
			multipath = 1;
		/* A length below 4 cannot cover the attribute's own header, and a length of 0 would keep
		   the loop in place forever. */
		if (alen < 4)
			break;
		/* Lengths leave out the padding, so the step rounds up to 4: an attribute of 6 bytes moves
		   on by 8. */
		off += (alen + 3) & ~3;
	}
	CHECK(n > 28 && r[4] == 24 && multipath, "a second query answered once the entry is there, with its next hops");
	/* The multicast-route dump (family 128) lists the entry. */
	unsigned int dump[7] = {28, 26 | (1 | 0x300) << 16, 9, 0, 128, 0, 0};
	unsigned int kernel[3] = {16, 0, 0};
	__syscall6(SYS_sendto, nl, (long)dump, sizeof(dump), 0, (long)kernel, sizeof(kernel));
	int listed = 0;
	/* A dump may span several reads. It stops at the first match or after 8 reads, so a missing
	   entry fails the check rather than looping on. */
	for (int parts = 0; parts < 8 && !listed; parts++) {
		n = __syscall6(4176, nl, (long)r, sizeof(r), 0, 0, 0);
		/* One read can hold several messages, each starting on a 4-byte boundary, so the walk
		   moves by the rounded message length. */
		for (long at = 0; at + 28 <= n;) {
			unsigned int mlen;
			memcpy(&mlen, r + at, 4);
			unsigned int group;
			if (r[at + 4] == 24 && r[at + 16] == 128) {
				for (long off = at + 28; off + 8 <= at + (long)mlen;) {
					unsigned short alen = (unsigned short)(r[off] | r[off + 1] << 8);
					if ((r[off + 2] | r[off + 3] << 8) == 1) {
						memcpy(&group, r + off + 4, 4);
						/* Byte 20 of the message is the table in its route header, counted after
						   the 16-byte netlink header. The group is compared in network order, as
						   the attribute carries it. */
						listed |= group == be32(0xef09090a) && r[at + 16 + 4] == 253;
					}
					if (alen < 4)
						break;
					off += (alen + 3) & ~3;
				}
			}
			if (mlen < 16)
				break;
			at += (mlen + 3) & ~3;
		}
	}
	CHECK(listed, "the family-128 dump lists 239.9.9.10 in table 253");
	close((int)nl);
	close((int)d);
}

int main(void)
{
	__syscall2(4039 /* mkdir */, (long)"/proc", 0555);
	__syscall6(4021 /* mount */, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	/* The order matters: control needs lo up and /proc mounted, memberships brings up eth0, on
	   which route_queries puts a vif, and route_queries can become the daemon because control gave
	   the role up with MRT_DONE. */
	lo_up();
	control();
	memberships();
	route_queries();
	return quarn_test_finish();
}
