/*
 * A transmit ring's frame must bound what its send takes from the ring:
 * the data past a frame's header is attached to the buffer as fragments
 * of the ring's own pages, so a frame's length is checked against the
 * room its frame has and against the device's MTU. Neither bound may
 * wrap: not a reserve near 4 GiB, which made the header and reserve sum
 * small enough for a 16-byte frame to be accepted (its room then counted
 * as negative, no length too long), nor an MTU near 2 GiB, which lo
 * takes and which made the device's bound negative. Either let a frame's
 * length run past its frame and the fragments take references on the
 * pages after the ring, free ones among them ("BUG: Bad page state").
 * The queue-mode sends on such an MTU, and a frame of more fragments
 * than a buffer holds, are checked beside them.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "packet_ring.h"

#define PACKET_TX_HAS_OFF 19
#define TPACKET_V1 0
#define SOCK_PACKET 10
#define EINVAL 22
#define EMSGSIZE 97
#define EFAULT 14
#define SIOCSIFFLAGS 0x8914
#define SIOCSIFMTU 0x8922
#define SYS_syslog_ 4103
#define SYS_recvfrom_ 4176
#define ETH_P_TEST 0xb588 /* 0x88b5 in network order */
#define LO_MTU 65536

static long bind_lo(long fd, unsigned short proto)
{
	unsigned int sll[5] = {AF_PACKET | (unsigned int)proto << 16, 1 /* lo */, 0, 0, 0};
	return __syscall3(SYS_bind, fd, (long)sll, 20);
}

static long set_lo(unsigned long request, int value)
{
	struct {
		char name[16];
		int value;
		char pad[12];
	} ifr = {"lo", value, {0}};
	long s = __syscall3(SYS_socket, 2, 1, 0);
	long r = __syscall3(SYS_ioctl, s, (long)request, (long)&ifr);
	__syscall1(SYS_close, s);
	return r;
}

static char log_text[131072];

static int log_has(const char *what)
{
	long n = __syscall3(SYS_syslog_, 3, (long)log_text, sizeof(log_text) - 1);
	log_text[n > 0 ? n : 0] = 0;
	return strstr(log_text, what) != 0;
}

static long meminfo(const char *field)
{
	static char buf[4096];
	long fd = __syscall3(SYS_open, (long)"/proc/meminfo", 0, 0);
	long n = fd < 0 ? 0 : __syscall3(SYS_read, fd, (long)buf, sizeof(buf) - 1);
	__syscall1(SYS_close, fd);
	buf[n > 0 ? n : 0] = 0;
	char *at = strstr(buf, field);
	return at ? strtol(at + strlen(field) + 1, 0, 10) : -1;
}

/* Reserves that wrap the sum of the header length and the reserve in 32
 * bits (-1 to -52, as the option takes them): refused on frames of 16 and
 * 2048 bytes, as reserves near 4 GiB are; the largest reserve a 2048-byte
 * frame holds (1996 past a 52-byte header) is taken, one more is not. A
 * transmit ring that is made still refuses a frame of 64 KiB. */
static void wrapped_reserve(void)
{
	static const struct {
		const char *what;
		int version, ring, reserve;
		unsigned int block, frame;
		long expect;
	} cases[] = {
		{"transmit, version 2, reserve -40, 16-byte frames", TPACKET_V2, PACKET_TX_RING, -40, 4096, 16, -EINVAL},
		{"transmit, version 1, reserve -52, 16-byte frames", TPACKET_V1, PACKET_TX_RING, -52, 4096, 16, -EINVAL},
		{"transmit, version 2, reserve -1, 2048-byte frames", TPACKET_V2, PACKET_TX_RING, -1, 4096, 2048, -EINVAL},
		{"receive, version 2, reserve -1, 2048-byte frames", TPACKET_V2, PACKET_RX_RING, -1, 4096, 2048, -EINVAL},
		{"receive, version 3, reserve -4, 2048-byte frames", TPACKET_V3, PACKET_RX_RING, -4, 8192, 2048, -EINVAL},
		{"receive, version 2, reserve 1997, 2048-byte frames", TPACKET_V2, PACKET_RX_RING, 1997, 4096, 2048, -EINVAL},
		{"receive, version 2, reserve 1996, 2048-byte frames", TPACKET_V2, PACKET_RX_RING, 1996, 4096, 2048, 0},
		{"transmit, version 2, reserve 64, 2048-byte frames", TPACKET_V2, PACKET_TX_RING, 64, 4096, 2048, 0},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long fd = pk_socket(SOCK_RAW, 0);
		set_int(fd, PACKET_VERSION, cases[i].version);
		set_int(fd, PACKET_RESERVE, cases[i].reserve);
		bind_lo(fd, 0);
		struct ring_req r = {cases[i].block, 1, cases[i].frame, cases[i].block / cases[i].frame, 5, 0, 0};
		long got = set_ring(fd, cases[i].ring, &r, cases[i].version);
		char what[160];
		snprintf(what, sizeof(what), "ring set-up: %s", cases[i].what);
		CHECK_EQ(got, cases[i].expect, what);
		if (got == 0 && cases[i].ring == PACKET_TX_RING) {
			long m = __syscall6(SYS_mmap, 0, (long)cases[i].block, 3, 1, fd, 0);
			CHECK(!map_failed(m), "mapped");
			if (!map_failed(m)) {
				unsigned int *h = (unsigned int *)m;
				h[1] = 65536;
				h[0] = 1;
				snprintf(what, sizeof(what), "%s: a 64 KiB frame is too long", cases[i].what);
				CHECK_EQ(__syscall6(SYS_sendto, fd, 0, 0, MSG_DONTWAIT, 0, 0), -EMSGSIZE, what);
				__syscall2(SYS_munmap, m, (long)cases[i].block);
			}
		}
		__syscall1(SYS_close, fd);
	}
}

/* Frames of a transmit ring with lo's MTU at and near 2^31 - 1: a length
 * past the frame is refused (status 4, "wrong format"), one that fits is
 * sent and read back byte for byte by a second socket. */
static void huge_mtu(int mtu, int type)
{
	char what[160];
	snprintf(what, sizeof(what), "lo's MTU %d", mtu);
	CHECK_EQ(set_lo(SIOCSIFMTU, mtu), 0, what);
	long rx = pk_socket(SOCK_RAW, ETH_P_TEST);
	bind_lo(rx, ETH_P_TEST);
	long fd = pk_socket(type, 0);
	set_int(fd, PACKET_VERSION, TPACKET_V2);
	bind_lo(fd, ETH_P_TEST);
	static const struct ring_req r = {8192, 2, 2048, 8, 0, 0, 0};
	CHECK_EQ(set_ring(fd, PACKET_TX_RING, &r, TPACKET_V2), 0, "a transmit ring of 2048-byte frames");
	long m = __syscall6(SYS_mmap, 0, 16384, 3, 1, fd, 0);
	CHECK(!map_failed(m), "mapped");
	if (map_failed(m)) {
		__syscall1(SYS_close, fd);
		__syscall1(SYS_close, rx);
		return;
	}
	unsigned char *ring = (unsigned char *)m;
	unsigned int sll[5] = {AF_PACKET | (unsigned int)ETH_P_TEST << 16, 1, 0x06000001, 0, 0};
	static const unsigned int too_long[] = {2017, 30000, 65536, 200000, 0x7fffffff};
	for (unsigned int i = 0; i < sizeof(too_long) / sizeof(too_long[0]); i++) {
		unsigned int *h = (unsigned int *)ring;
		h[1] = too_long[i];
		h[0] = 1;
		long s = __syscall6(SYS_sendto, fd, 0, 0, MSG_DONTWAIT, (long)sll, 20);
		snprintf(what, sizeof(what), "%s MTU %d: a %u-byte frame of a 2048-byte one", type == SOCK_RAW ? "raw" : "datagram",
			 mtu, too_long[i]);
		CHECK(s == -EMSGSIZE && h[0] == 4, what);
		/* The refused frame goes back to the program; the head stays. */
		h[0] = 0;
	}
	/* One that fits, from the frame at the head. */
	unsigned int *h = (unsigned int *)ring;
	unsigned char *data = ring + 32;
	memset(data, 0, 14);
	data[12] = 0x88;
	data[13] = 0xb5;
	for (int i = 14; i < 2016; i++)
		data[i] = (unsigned char)(i * 7);
	unsigned int len = type == SOCK_RAW ? 2016 : 2016 - 14;
	if (type != SOCK_RAW)
		memmove(data, data + 14, len);
	h[1] = len;
	h[0] = 1;
	snprintf(what, sizeof(what), "%s MTU %d: a frame that fits is sent", type == SOCK_RAW ? "raw" : "datagram", mtu);
	CHECK_EQ(__syscall6(SYS_sendto, fd, 0, 0, MSG_DONTWAIT, (long)sll, 20), len, what);
	static unsigned char back[4096];
	long n = __syscall6(SYS_recvfrom_, rx, (long)back, sizeof(back), MSG_DONTWAIT, 0, 0);
	int same = n == 2016;
	for (int i = 14; same && i < 2016; i++)
		same = back[i] == (unsigned char)(i * 7);
	snprintf(what, sizeof(what), "%s MTU %d: read back whole (%ld bytes)", type == SOCK_RAW ? "raw" : "datagram", mtu, n);
	CHECK(same, what);
	__syscall2(SYS_munmap, m, 16384);
	__syscall1(SYS_close, fd);

	/* The queue-mode sends of the same MTU: a frame of 2016 bytes is no
	 * longer than it. */
	static unsigned char out[2016];
	memcpy(out, back, sizeof(out));
	long q = pk_socket(SOCK_RAW, 0);
	snprintf(what, sizeof(what), "MTU %d: a raw queue-mode send of 2016 bytes", mtu);
	CHECK_EQ(__syscall6(SYS_sendto, q, (long)out, sizeof(out), 0, (long)sll, 20), sizeof(out), what);
	__syscall1(SYS_close, q);
	long legacy = pk_socket(SOCK_PACKET, 0);
	unsigned short name[9] = {AF_PACKET, 0, 0, 0, 0, 0, 0, 0, 0};
	memcpy(&name[1], "lo", 3);
	snprintf(what, sizeof(what), "MTU %d: a legacy send of 2016 bytes", mtu);
	CHECK_EQ(__syscall6(SYS_sendto, legacy, (long)out, sizeof(out), 0, (long)name, 16), sizeof(out), what);
	__syscall1(SYS_close, legacy);
	__syscall1(SYS_close, rx);
	CHECK_EQ(set_lo(SIOCSIFMTU, LO_MTU), 0, "lo's MTU back to 64 KiB");
}

/* A frame within its frame but of more fragments than a buffer holds:
 * lo's longest raw frame (65554 bytes) whose data past the link header
 * starts 2 bytes before a page's end spans 18 pages. Refused with EFAULT
 * and told, its pages put back as they were. */
static void too_many_fragments(void)
{
	long fd = pk_socket(SOCK_RAW, 0);
	set_int(fd, PACKET_VERSION, TPACKET_V2);
	set_int(fd, PACKET_TX_HAS_OFF, 1);
	bind_lo(fd, 0);
	static const struct ring_req r = {73728, 1, 73728, 1, 0, 0, 0};
	CHECK_EQ(set_ring(fd, PACKET_TX_RING, &r, TPACKET_V2), 0, "a ring of one 72 KiB frame");
	long m = __syscall6(SYS_mmap, 0, 73728, 3, 1, fd, 0);
	CHECK(!map_failed(m), "mapped");
	if (!map_failed(m)) {
		unsigned int *h = (unsigned int *)m;
		h[1] = 65554;
		((unsigned short *)h)[6] = 4080; /* the link header's offset */
		h[0] = 1;
		CHECK_EQ(__syscall6(SYS_sendto, fd, 0, 0, MSG_DONTWAIT, 0, 0), -EFAULT, "18 fragments: EFAULT");
		CHECK_EQ(h[0], 4, "the frame's status: wrong format");
		CHECK(log_has("Packet exceed the number of skb frags(17)"), "and told");
		__syscall2(SYS_munmap, m, 73728);
	}
	__syscall1(SYS_close, fd);
}

int main(void)
{
	CHECK_EQ(set_lo(SIOCSIFFLAGS, 1), 0, "lo up");
	/* What the kernel holds at the start, after the caches went. */
	long fd = __syscall3(SYS_open, (long)"/proc/sys/vm/drop_caches", 1, 0);
	__syscall3(SYS_write, fd, (long)"3\n", 2);
	long free_before = meminfo("MemFree:");
	wrapped_reserve();
	huge_mtu(0x7fffffff, SOCK_RAW);
	huge_mtu(0x7ffffff0, SOCK_DGRAM);
	too_many_fragments();
	CHECK(!log_has("Bad page state") && !log_has("BUG:") && !log_has("Oops"),
	      "no bad page or other kernel fault in the log");
	__syscall3(SYS_write, fd, (long)"3\n", 2);
	__syscall1(SYS_close, fd);
	long free_after = meminfo("MemFree:");
	char what[120];
	snprintf(what, sizeof(what), "MemFree %ld -> %ld kB: within 64 kB", free_before, free_after);
	CHECK(free_before - free_after < 64, what);
	return quarn_test_finish();
}
