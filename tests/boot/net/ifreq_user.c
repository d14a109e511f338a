/*
 * The interface requests from user mode on the shipped kernel with eth0
 * (kmac=00:0c:42:12:34:56), through a Unix socket, which passes every
 * request it does not know to the device layer: alias names, the configuration list's size
 * query, the hardware address, privileges, the time-stamp check, unknown
 * requests, the device-settings request on eth0 and lo, /proc/net/dev,
 * eth0's sysfs attributes and queue objects, and /proc/net/psched; with
 * "wire", eth0's counters in /proc/net/dev after korina_frames' receive
 * script.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nl_test.h"

/* MIPS numbers this error 122, where most architectures use 95, so the comparisons below depend on
   the platform's own value. */
#define EOPNOTSUPP 122
/* A kernel-internal error number that the standard errno list has no name for; the
   permanent-address request below returns it as it is. */
#define ETOOSMALL 525

/* Must match the kernel's 32-byte request on a 32-bit system: 16 bytes of name, then a 16-byte
   union (2 bytes of family and 14 of address at the widest). Which member counts depends on the
   request, and an answer overwrites the member that was sent. */
struct ifr {
	char name[16];
	union {
		short flags;
		int value;
		struct {
			unsigned short family;
			unsigned char data[14];
		} addr;
		unsigned int ptr;
	};
};

/* Opened once in main before the tests run; the forked children inherit it, so their requests go
   through the same socket under other credentials. */
static int sock;

/* The raw system call hands back a negative error number instead of setting errno, which is why
   the checks compare with values such as -ENODEV directly. */
static long req(unsigned int cmd, void *arg) { return __syscall3(SYS_ioctl, sock, cmd, (long)arg); }

/* Zeroes the record, fills in the name and issues the request, so a "set" command goes out with a
   zero argument. Callers that need another argument change the union afterwards and repeat the
   call with req, reusing the name left in r. */
static long ifreq_on(unsigned int cmd, const char *name, struct ifr *r)
{
	memset(r, 0, sizeof(*r));
	strncpy(r->name, name, sizeof(r->name));
	return req(cmd, r);
}

/* The request carries a pointer to a second record, whose first word is the command and which also
   receives the answer. The cast to unsigned int relies on 32-bit user pointers. */
static long ethtool(const char *name, void *record)
{
	struct ifr r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, name, sizeof(r.name));
	r.ptr = (unsigned int)record;
	return req(0x8946, &r);
}

/* Runs fn as user 1000 in a child: its exit status. */
static int unprivileged(int (*fn)(void))
{
	pid_t child = fork();
	if (child == 0) {
		/* The group goes first: once the user is no longer root, setgid to another group would be
		   refused. */
		setgid(1000);
		setuid(1000);
		_exit(fn());
	}
	/* If waitpid fails, -1 stays here, which does not read as a normal exit, so the caller gets
	   255 just as for a child killed by a signal. */
	int status = -1;
	waitpid(child, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

/* Runs in the child of unprivileged, so the result travels as an exit status: 0 when the kernel
   refused with -EPERM, 1 for anything else, success included. */
static int txqlen_unprivileged(void)
{
	struct ifr r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, "eth0");
	r.value = 100;
	return req(0x8943, &r) == -EPERM ? 0 : 1;
}

/* Reading the settings is open to any user, changing them is not. The distinct exit statuses 1 to
   4 tell which step failed. The speed and duplex expected here need a finished autonegotiation, so
   test_settings waits for the link before it calls this. */
static int settings_unprivileged(void)
{
	unsigned int rec[11] = {1};
	if (ethtool("eth0", rec) != 0)
		return 1;
	unsigned char *b = (unsigned char *)rec;
	/* speed (u16 at 12), duplex 14, port 15, PHY address 16 */
	if (b[15] != 2 || b[16] != 5 || (b[12] | b[13] << 8) != 100 || b[14] != 1)
		return 2;
	/* The record still holds the settings just read; replacing the command word turns it into a
	   request to set the same values. */
	rec[0] = 2;
	if (ethtool("eth0", rec) != -EPERM)
		return 3;
	rec[0] = 0x0d;
	if (ethtool("eth0", rec) != -EPERM)
		return 4;
	return 0;
}

static void test_requests(void)
{
	struct ifr r;
	CHECK_EQ(ifreq_on(0x8913, "eth0", &r), 0, "SIOCGIFFLAGS eth0");
	/* Saved because the next call clears r before asking for the alias. */
	short flags = r.flags;
	CHECK_EQ(ifreq_on(0x8913, "eth0:1", &r), 0, "SIOCGIFFLAGS eth0:1");
	CHECK_EQ(r.flags, flags, "an alias gives its device's flags");
	CHECK_STR(r.name, "eth0:1", "the alias name comes back with its suffix");
	CHECK_EQ(ifreq_on(0x8913, "nosuch0", &r), -ENODEV, "SIOCGIFFLAGS of no device: -ENODEV");

	/* The length starts at 12345 so that the 0 checked below must have been written by the kernel. */
	struct { int len; unsigned int buf; } conf = {12345, 0};
	CHECK_EQ(req(0x8912, &conf), 0, "SIOCGIFCONF with no buffer");
	CHECK_EQ(conf.len, 0, "no family lists addresses yet: 0 bytes needed");

	CHECK_EQ(ifreq_on(0x8927, "eth0", &r), 0, "SIOCGIFHWADDR eth0");
	static const unsigned char mac[6] = {0x00, 0x0c, 0x42, 0x12, 0x34, 0x56};
	CHECK_EQ(r.addr.family, 1, "hardware address family 1");
	CHECK(!memcmp(r.addr.data, mac, 6), "the kmac= address");
	CHECK_EQ(ifreq_on(0x8927, "lo", &r), 0, "SIOCGIFHWADDR lo");
	CHECK_EQ(r.addr.family, 772, "lo's family 772");

	CHECK_EQ(ifreq_on(0x8933, "eth0", &r), 0, "SIOCGIFINDEX");
	CHECK_EQ(r.value, 2, "eth0 is index 2");
	memset(&r, 0, sizeof(r));
	/* Here the index is the input and the name the output; the record was cleared first, so the
	   name can come from nowhere but the answer. */
	r.value = 1;
	CHECK_EQ(req(0x8910, &r), 0, "SIOCGIFNAME of index 1");
	CHECK_STR(r.name, "lo", "index 1 is lo");
	CHECK_EQ(ifreq_on(0x8921, "eth0", &r), 0, "SIOCGIFMTU");
	CHECK_EQ(r.value, 1500, "eth0's MTU");

	CHECK_EQ(unprivileged(txqlen_unprivileged), 0, "SIOCSIFTXQLEN unprivileged: -EPERM");
	/* This fills in the name and also asks for a queue length of 0; the 500 set below replaces
	   whatever it left. */
	ifreq_on(0x8943, "eth0", &r);
	r.value = -1;
	CHECK_EQ(req(0x8943, &r), -EINVAL, "SIOCSIFTXQLEN -1: -EINVAL");
	r.value = 500;
	CHECK_EQ(req(0x8943, &r), 0, "SIOCSIFTXQLEN 500");
	CHECK_EQ(ifreq_on(0x8942, "eth0", &r), 0, "SIOCGIFTXQLEN");
	CHECK_EQ(r.value, 500, "the queue length reads back");

	int ts[3] = {0, 0, 15};
	ifreq_on(0x89B0, "eth0", &r);
	/* The previous call went out with a null pointer and left the name in r; this one points at
	   the three words, the last being the receive filter. */
	r.ptr = (unsigned int)ts;
	CHECK_EQ(req(0x89B0, &r), -ERANGE, "SIOCSHWTSTAMP receive filter 15: -ERANGE");
	ifreq_on(0x8924, "eth0", &r);
	r.addr.family = 772;
	CHECK_EQ(req(0x8924, &r), -EINVAL, "SIOCSIFHWADDR family 772 on Ethernet: -EINVAL");
	CHECK_EQ(ifreq_on(0x8911, "eth0", &r), -ENOTTY, "SIOCSIFLINK: -ENOTTY");
	CHECK_EQ(ifreq_on(0x89EF, "eth0", &r), -ENOTTY, "an unknown request: -ENOTTY");

	/* up and down through SIOCSIFFLAGS */
	ifreq_on(0x8913, "lo", &r);
	/* The flags were read first and one bit is added, because the request hands over the whole
	   flag word and would otherwise clear the others. */
	r.flags |= 1;
	CHECK_EQ(req(0x8914, &r), 0, "SIOCSIFFLAGS lo up");
	ifreq_on(0x8913, "lo", &r);
	/* 0x41 is the up bit (0x1) together with the running bit (0x40). */
	CHECK((r.flags & 0x41) == 0x41, "lo is up and running");
}

static void test_settings(void)
{
	/* 49 words are the 196 bytes of the driver-information record, with command 3 in the first. */
	unsigned int info[49] = {3};
	CHECK_EQ(ethtool("eth0", info), 0, "driver information");
	CHECK_STR((char *)&info[1], "korina", "the driver's name");
	/* The bus string lies behind the command word and three 32-byte strings: 4 + 3 * 32 = 100
	   bytes, which is word 25. */
	CHECK_STR((char *)&info[1 + 24], "eth0", "bus eth0");
	/* lo has neither its own driver information nor a parent device. */
	unsigned int lo_info[49] = {3};
	CHECK_EQ(ethtool("lo", lo_info), -EOPNOTSUPP, "lo's driver information: -EOPNOTSUPP");

	struct ifr r;
	ifreq_on(0x8913, "eth0", &r);
	r.flags |= 1;
	CHECK_EQ(req(0x8914, &r), 0, "SIOCSIFFLAGS eth0 up");
	/* the emulated PHY reports its link once autonegotiation is done */
	unsigned int value[2] = {0x0a, 7};
	/* Polls for up to 50 * 100 ms, about 5 seconds. An error also ends the loop, and the two
	   checks after it tell a failed request from a link that never came. */
	for (int i = 0; i < 50; i++) {
		value[0] = 0x0a;
		if (ethtool("eth0", value) != 0 || value[1] == 1)
			break;
		usleep(100000);
	}
	CHECK_EQ(ethtool("eth0", value), 0, "link state");
	CHECK_EQ(value[1], 1, "eth0 has its link");
	value[0] = 0x0a;
	CHECK_EQ(ethtool("lo", value), 0, "lo's link state");
	CHECK_EQ(value[1], 1, "lo's link is up");

	/* Has to follow the wait above, since the child expects 100 Mbit/s and full duplex. */
	CHECK_EQ(unprivileged(settings_unprivileged), 0, "get settings unprivileged; set and 0x0d -EPERM");
	value[0] = 0x0d;
	/* Root gets past the privilege check that stopped the child with -EPERM, so the same command
	   now shows that the operation itself is not supported. */
	CHECK_EQ(ethtool("eth0", value), -EOPNOTSUPP, "0x0d: -EOPNOTSUPP");

	/* Three header words (command, string set, count), then 45 names of 32 bytes, which is 8 words
	   each. */
	static unsigned int strings[3 + 45 * 8];
	strings[0] = 0x1b;
	strings[1] = 4;
	CHECK_EQ(ethtool("eth0", strings), 0, "feature names");
	CHECK_EQ(strings[2], 45, "45 feature names");
	const char *names = (const char *)&strings[3];
	CHECK_STR(names, "tx-scatter-gather", "the first");
	int empty = 0;
	/* Names sit at a fixed 32-byte stride, so a zero first byte marks an empty one. */
	for (int i = 0; i < 45; i++)
		empty += names[i * 32] == 0;
	CHECK_EQ(empty, 4, "four empty");

	/* 45 features need two 32-bit blocks of four words each. The request offers room for one
	   block, and the answer still reports the two that exist. */
	unsigned int features[2 + 4 * 2] = {0x3a, 1};
	CHECK_EQ(ethtool("eth0", features), 0, "get features");
	CHECK_EQ(features[1], 2, "size 1 answers size 2");
	/* Command and size, then the address bytes; the two remaining words have room for the 6 bytes
	   asked for below. */
	unsigned int perm[4] = {0x20, 4};
	CHECK_EQ(ethtool("eth0", perm), -ETOOSMALL, "permanent address in 4 bytes: -ETOOSMALL");
	perm[1] = 6;
	CHECK_EQ(ethtool("eth0", perm), 0, "permanent address in 6 bytes");

	/* commands Korina's driver has no operation for, and their defaults */
	unsigned int ts[11] = {0x41};
	CHECK_EQ(ethtool("eth0", ts), 0, "timestamp information");
	/* 0x18 is bit 3 (software receive) plus bit 4 (software reporting); the all-ones word is a
	   clock index of -1. */
	CHECK(ts[1] == 0x18 && ts[2] == 0xFFFFFFFFu, "software receive and reporting, no clock");
	unsigned int sset[6] = {0x37, 7, 0, 0, 0, 0};
	CHECK_EQ(ethtool("eth0", sset), 0, "string-set info of no set");
	CHECK_EQ(sset[1], 7, "leaves the record as it was");
	/* Words 2 and 3 form a 64-bit mask of string sets, low half first on this little-endian board.
	   The counts follow from word 4 on, in the order of the set bits: 45 for bit 4, 2 for bit 5. */
	sset[2] = (1u << 4) | (1u << 5);
	CHECK_EQ(ethtool("eth0", sset), 0, "string-set info of features and hash functions");
	CHECK(sset[2] == ((1u << 4) | (1u << 5)) && sset[4] == 45 && sset[5] == 2, "45 and 2 strings");
	unsigned int flags[2] = {0x26, 0x40000000};
	CHECK_EQ(ethtool("eth0", flags), -EINVAL, "set flags 0x40000000: -EINVAL");
	flags[0] = 0x25;
	CHECK_EQ(ethtool("eth0", flags), 0, "get flags");
	flags[0] = 0x26;
	/* Added to the flags just read back, so that this bit is the one difference from the current
	   state. */
	flags[1] |= 0x10000000;
	CHECK_EQ(ethtool("eth0", flags), -EOPNOTSUPP, "rx hashing that cannot change: -EOPNOTSUPP");
	unsigned int eeprom[5] = {0x0b, 0, 0, 4, 0};
	CHECK_EQ(ethtool("eth0", eeprom), -EOPNOTSUPP, "no EEPROM: -EOPNOTSUPP");
	unsigned int set_features[2] = {0x3b, 1};
	CHECK_EQ(ethtool("eth0", set_features), -EINVAL, "set features with size 1: -EINVAL");
}

/* Returns the number of bytes read, or -1 with buf untouched when the file cannot be opened. Text
   beyond size - 1 bytes is cut off, and the result is always terminated once the file is open. */
static int read_file(const char *path, char *buf, int size)
{
	int fd = open(path, 0);
	if (fd < 0)
		return -1;
	int n = 0, got;
	/* A proc file may arrive in several pieces, so reading goes on until the end, an error or a
	   full buffer. */
	while (n < size - 1 && (got = read(fd, buf + n, size - 1 - n)) > 0)
		n += got;
	close(fd);
	buf[n] = 0;
	return n;
}

/* One 60-byte frame from a raw packet socket out of lo (index 1), which
 * brings it straight back. */
static void send_over_lo(void)
{
	struct {
		unsigned short family, protocol;
		int ifindex;
		unsigned short hatype;
		unsigned char pkttype, halen, addr[8];
	} to = {17, 0, 1, 0, 0, 6, {0}};
	/* The 12 address bytes stay zero; the Ethertype goes in high byte first, as on the wire. */
	unsigned char frame[60] = {0};
	frame[12] = 0x88;  /* a local experimental Ethertype */
	frame[13] = 0xb5;
	long fd = __syscall3(SYS_socket, 17, 3, 0);
	CHECK(fd >= 0, "a raw packet socket");
	CHECK_EQ(__syscall6(SYS_sendto, fd, (long)frame, sizeof(frame), 0, (long)&to, sizeof(to)), 60,
		 "a frame sent out of lo");
	close((int)fd);
}

/* The counters of the /proc/net/dev line that starts with label (name
 * and colon, right-aligned): how many were read (16 on a whole line). */
static int counters_of(const char *text, const char *label, unsigned long *v)
{
	const char *line = strstr(text, label);
	if (!line)
		return 0;
	const char *p = line + strlen(label);
	int n = 0;
	for (; n < 16; n++) {
		char *end;
		v[n] = strtoul(p, &end, 10);
		/* strtoul leaves end at p when it finds no number, which ends a short line early. */
		if (end == p)
			break;
		p = end;
	}
	return n;
}

static void test_proc(void)
{
	static char buf[4096];
	/* Sent before the file is read, so lo has at least one packet to show; lo must already be up,
	   which test_requests sees to. */
	send_over_lo();
	CHECK(read_file("/proc/net/dev", buf, sizeof(buf)) > 0, "/proc/net/dev reads");
	const char *head =
		"Inter-|   Receive                                                |  Transmit\n"
		" face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
	CHECK(!strncmp(buf, head, strlen(head)), "the two header lines");
	CHECK(strstr(buf, "  eth0: ") != 0, "eth0's line");
	unsigned long v[16];
	CHECK_EQ(counters_of(buf, "    lo: ", v), 16, "lo's line with sixteen counters");
	CHECK(v[1] >= 1, "lo carried the frame");
	CHECK(v[0] == v[8] && v[1] == v[9], "lo received what it sent");
	CHECK(read_file("/proc/net/dev_mcast", buf, sizeof(buf)) >= 0, "/proc/net/dev_mcast reads");
}

/* A sysfs file: its text into buf, or the negative error of the read. */
static long sys_read(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	/* Read through the raw call to get the attribute's own negative error. A failed open also
	   gives a negative error but leaves buf as it was. */
	long n = __syscall3(4003, fd, (long)buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

static long sys_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	/* Sends the text without its terminating zero, so success returns strlen(text), as in the 5
	   for "0x5dc". */
	long n = __syscall3(4004, fd, (long)text, strlen(text));
	close(fd);
	return n;
}

/* Root without CAP_NET_ADMIN: the file lets it write, the store refuses. */
static int mtu_without_net_admin(void)
{
	/* The header selects the two-word capability layout and, with 0, the calling process. The data
	   is effective, permitted and inheritable for capabilities 0 to 31, then the same for the
	   rest; bit 12 is CAP_NET_ADMIN. */
	unsigned int header[2] = {0x20080522, 0};
	unsigned int data[6] = {~(1u << 12), ~(1u << 12), 0, ~0u, ~0u, 0};
	if (__syscall2(4205, (long)header, (long)data))
		return 2;
	return sys_write("/sys/class/net/eth0/mtu", "1400") == -EPERM ? 0 : 1;
}

/* Runs fn in a child: its exit status. */
static int in_child(int (*fn)(void))
{
	pid_t child = fork();
	if (child == 0)
		_exit(fn());
	int status = -1;
	waitpid(child, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

/* Must run while eth0 is still down, so before test_settings; operstate and carrier would answer
   differently afterwards. */
static void test_sysfs_down(void)
{
	static const char *const files[] = {
		"netdev_group", "type", "dev_id", "dev_port", "iflink", "ifindex", "name_assign_type",
		"addr_assign_type", "addr_len", "link_mode", "address", "broadcast", "speed", "duplex", "dormant",
		"operstate", "carrier_changes", "ifalias", "carrier", "mtu", "flags", "tx_queue_len",
		"gro_flush_timeout", "phys_port_id", "phys_port_name", "phys_switch_id", "statistics/rx_packets",
		"statistics/tx_compressed", "queues/tx-0/tx_timeout", "queues/tx-0/byte_queue_limits/inflight",
	};
	char path[128], buf[256];
	int missing = 0;
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		sprintf(path, "/sys/class/net/eth0/%s", files[i]);
		int fd = open(path, O_RDONLY);
		if (fd < 0) {
			printf("missing %s\n", path);
			missing++;
		} else {
			close(fd);
		}
	}
	CHECK_EQ(missing, 0, "eth0's attribute files");
	CHECK_EQ(sys_read("/sys/class/net/eth0/queues/rx-0", buf, sizeof(buf)), -ENOENT, "no receive-queue directory");
	sys_read("/sys/class/net/eth0/operstate", buf, sizeof(buf));
	CHECK_STR(buf, "down\n", "operstate down while down");
	/* The file opens, and the error comes from the read itself. */
	CHECK_EQ(sys_read("/sys/class/net/eth0/carrier", buf, sizeof(buf)), -EINVAL, "carrier of a down device: -EINVAL");
	sys_read("/sys/class/net/eth0/address", buf, sizeof(buf));
	CHECK_STR(buf, "00:0c:42:12:34:56\n", "address");
	sys_read("/sys/class/net/eth0/ifindex", buf, sizeof(buf));
	CHECK_STR(buf, "2\n", "ifindex");
	sys_read("/sys/class/net/eth0/type", buf, sizeof(buf));
	CHECK_STR(buf, "1\n", "type");

	/* The store takes hexadecimal: 0x5dc is 5 * 256 + 13 * 16 + 12 = 1500, the value eth0 already
	   has. */
	CHECK_EQ(sys_write("/sys/class/net/eth0/mtu", "0x5dc"), 5, "root writes 0x5dc to mtu");
	sys_read("/sys/class/net/eth0/mtu", buf, sizeof(buf));
	CHECK_STR(buf, "1500\n", "mtu 1500");
	CHECK_EQ(in_child(mtu_without_net_admin), 0, "a writer without CAP_NET_ADMIN: -EPERM");

	const char *lm = "/sys/class/net/eth0/queues/tx-0/byte_queue_limits/limit_max";
	/* The word "max" stands for the upper limit 0x70000000 = 1879048192; one more, tried below, is
	   out of range. */
	CHECK_EQ(sys_write(lm, "max"), 3, "limit_max takes max");
	sys_read(lm, buf, sizeof(buf));
	CHECK_STR(buf, "1879048192\n", "as 0x70000000");
	CHECK_EQ(sys_write(lm, "1879048193"), -EINVAL, "0x70000001 refused");
}

/* Relies on test_settings having brought eth0 up and waited for its link. */
static void test_sysfs_up(void)
{
	char buf[64];
	/* The port registers with its carrier on and its media checks find
	 * the link: no carrier event ever moves it from "unknown", nor lo. */
	sys_read("/sys/class/net/eth0/operstate", buf, sizeof(buf));
	CHECK_STR(buf, "unknown\n", "operstate of the running port");
	sys_read("/sys/class/net/lo/operstate", buf, sizeof(buf));
	CHECK_STR(buf, "unknown\n", "lo's operstate");
	sys_read("/sys/class/net/eth0/carrier", buf, sizeof(buf));
	CHECK_STR(buf, "1\n", "carrier 1");
	sys_read("/sys/class/net/eth0/speed", buf, sizeof(buf));
	CHECK_STR(buf, "100\n", "speed 100");
	sys_read("/sys/class/net/eth0/duplex", buf, sizeof(buf));
	CHECK_STR(buf, "full\n", "duplex full");
}

static void test_psched(void)
{
	char buf[64];
	sys_read("/proc/net/psched", buf, sizeof(buf));
	/* In decimal the four words are 1000, 64, 1000000 and 250. */
	CHECK_STR(buf, "000003e8 00000040 000f4240 000000fa\n", "/proc/net/psched");
}

/* The receive script's frames (tests/boot/korina): a good one, one of
 * 2000 bytes over two descriptors, one with a bad check sequence, ... */
static void test_wire(void)
{
	struct ifr r;
	ifreq_on(0x8913, "eth0", &r);
	r.flags |= 1;
	CHECK_EQ(req(0x8914, &r), 0, "SIOCSIFFLAGS eth0 up");
	/* A fixed wait for the peer's frames; the counters are read once afterwards, so frames
	   arriving later are not counted. */
	sleep(6);
	unsigned long v[16];
	static char buf[4096];
	read_file("/proc/net/dev", buf, sizeof(buf));
	CHECK_EQ(counters_of(buf, "  eth0: ", v), 16, "eth0's sixteen counters");
	/* frame = length + over + CRC + frame errors: the bad check sequence
	 * and the oversized frame's length error */
	CHECK_EQ(v[5], 2, "the bad check sequence in the frame column, with the oversized frame");
	CHECK_EQ(v[2], 1, "the frame over two descriptors in errs");
	CHECK(v[3] >= 1, "and in drop");
	CHECK(v[1] >= 70, "the good frames counted");
}

int main(int argc, char **argv)
{
	mkdir("/proc", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	/* a netlink socket answers no ioctl; a Unix socket passes them on */
	sock = (int)__syscall3(SYS_socket, 1, SOCK_DGRAM, 0);
	CHECK(sock >= 0, "a socket for the requests");
	/* This mode returns before sysfs is mounted and leaves out the other tests, whose requests
	   would disturb eth0's state. */
	if (argc > 1 && !strcmp(argv[1], "wire")) {
		test_wire();
		return quarn_test_finish();
	}
	mkdir("/sys", 0555);
	__syscall6(4021, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	/* The order matters: test_requests brings lo up but leaves eth0 down for test_sysfs_down, then
	   test_settings raises eth0 for test_sysfs_up, and test_proc needs lo up. */
	test_requests();
	test_sysfs_down();
	test_settings();
	test_sysfs_up();
	test_proc();
	test_psched();
	return quarn_test_finish();
}
