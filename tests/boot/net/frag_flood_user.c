/*
 * The board under a fragment flood from its wire (korina_frames script
 * flood: COUNT fragments one a millisecond, each of a datagram of its
 * own, then an ARP request, an echo request and a TCP SYN), from user
 * mode on the shipped kernel:
 *
 *   frag_flood_user COUNT
 *   frag_flood_user fuzz COUNT
 *   frag_flood_user forward COUNT
 *
 * brings eth0 up at 10.0.0.1/24 (the script starts with the port's
 * receiver), listens on TCP port 7000, samples the free memory every
 * 20 ms through the flood and the questions after it, and once the
 * reassembly time-out has passed since the last fragment measures it
 * again. The flood may take what the reassembly limits allow (4 MiB and
 * the queues' own records) and no more; after the time-out the memory is
 * back. Prints "frag flood lowest MemFree: N kB" (the benchmark's
 * figure); the capture shows whether the board answered
 * (korina_frames check-flood). With "fuzz" the wire is quarn-sim's fuzz
 * source of COUNT frames (fragment series among them) instead, and the
 * figure "frag fuzz lowest MemFree"; with "forward" the same frames with
 * forwarding on, and the slab and memory they leave.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tcp_user_kit.h"

/* korina_frames.h's kFloodStart, kFloodQuiet and kFloodTcpPort. */
#define FLOOD_START_MS 1000
#define FLOOD_QUIET_MS 2000
#define FLOOD_TCP_PORT 7000

static long mem_free_kb(void) { return meminfo_kb("MemFree:"); }

struct dirent64 {
	unsigned long long ino;
	long long off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

/* Every slab cache gives back its empty slabs. */
static void shrink_slabs(void)
{
	static char buf[4096], path[128];
	long fd = __syscall3(4005, (long)"/sys/kernel/slab", 0x10000 /* O_DIRECTORY */, 0);
	long n;
	while (fd >= 0 && (n = __syscall3(4219 /* getdents64 */, fd, (long)buf, sizeof(buf))) > 0)
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + off);
			off += d->reclen;
			if (d->name[0] == '.')
				continue;
			snprintf(path, sizeof(path), "/sys/kernel/slab/%s/shrink", d->name);
			write_file(path, "1");
		}
	if (fd >= 0)
		close((int)fd);
}

/* The free memory once deferred frees have run and the caches gave back
 * what they could. */
static long settled_mem_free_kb(void)
{
	pause_ms(200);
	write_file("/proc/sys/vm/drop_caches", "3");
	shrink_slabs();
	pause_ms(100);
	return mem_free_kb();
}

/* lo up; eth0 up at addr/24. */
static void eth0_at(unsigned int addr)
{
	int cfg = (int)__syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	ifreq_call(cfg, "lo", SIOCSIFFLAGS, 0);
	ifreq_call(cfg, "eth0", SIOCSIFADDR, addr);
	ifreq_call(cfg, "eth0", SIOCSIFNETMASK, 0xffffff00);
	ifreq_call(cfg, "eth0", SIOCSIFFLAGS, 0);
	close(cfg);
}

/* The free memory sampled every 20 ms while wait(arg) says to go on: the
 * lowest seen. */
static long lowest_mem_free_kb(long from, int (*wait)(long), long arg)
{
	long lowest = from;
	while (wait(arg)) {
		long m = mem_free_kb();
		if (m >= 0 && m < lowest)
			lowest = m;
		pause_ms(20);
	}
	return lowest;
}

/* What a run took and gave back: the lowest free memory printed as the
 * figure "frag WHAT lowest MemFree"; at most what the queues may hold (4
 * MiB of fragments and their records) and a margin for the device's ring
 * and the caches, 5 MiB, taken; more than 4 MiB left free; and, once the
 * reassembly time-out has passed since end, the memory back. */
static void judge(const char *what, long before, long lowest, long end, long timeout_s)
{
	printf("frag %s lowest MemFree: %ld kB\n", what, lowest);
	printf("frag %s: MemFree %ld kB before, lowest %ld kB\n", what, before, lowest);
	CHECK(before - lowest <= 5 * 1024, "the frames take at most 5 MiB");
	CHECK(lowest > 4 * 1024, "the board keeps more than 4 MiB free through them");
	/* Every queue has timed out 30 s after its first fragment. */
	while (now_ms() < end + timeout_s * 1000 + 2000)
		pause_ms(500);
	long after = settled_mem_free_kb();
	printf("frag %s: MemFree %ld kB after the reassembly time-out\n", what, after);
	CHECK(before - after <= 512, "the memory is back within the reassembly time-out (within 512 kB)");
}

static int until(long when) { return now_ms() < when; }

/* The fuzz wire's closing datagram on us: 0 once it came (its count in
 * fuzz_told), else 1. */
static int fuzz_socket = -1;
static unsigned int fuzz_told;
static int fuzz_not_ended(long deadline)
{
	static unsigned char got[1600];
	long n = __syscall4(SYS_recv, fuzz_socket, (long)got, sizeof(got), 0);
	if (n == 18 && !memcmp(got, "quarn fuzz end", 14)) {
		fuzz_told = (unsigned int)got[14] << 24 | (unsigned int)got[15] << 16 | (unsigned int)got[16] << 8 | got[17];
		return 0;
	}
	return now_ms() < deadline;
}

/* The fuzz wire's run (quarn-sim --korina fuzz:COUNT): the board at
 * 10.0.0.2, where the fuzzer's fragments and its closing datagram (to
 * UDP port 9, "quarn fuzz end" and the count) go. */
static void fuzz_run(long count, long timeout_s)
{
	fuzz_socket = (int)__syscall3(SYS_socket, AF_INET, SOCK_DGRAM | 0x80 /* NONBLOCK */, 0);
	struct sockaddr_in sin = sin_of(0, 9);
	CHECK_EQ(__syscall3(SYS_bind, fuzz_socket, (long)&sin, sizeof(sin)), 0, "a UDP socket on port 9");
	eth0_at(0x0a000002);
	long before = settled_mem_free_kb();
	/* A frame every 20 us, and 10 s of margin. */
	long lowest = lowest_mem_free_kb(before, fuzz_not_ended, now_ms() + count / 50 + 10000);
	CHECK_EQ(fuzz_told, count, "the fuzzer's closing datagram arrives after its frames");
	judge("fuzz", before, lowest, now_ms(), timeout_s);
	close(fuzz_socket);
}

/* The fuzz wire's frames forwarded (ip_forward 1): what the board keeps
 * of them once the reassembly time-out has passed. The datagrams it cannot
 * route each cost an error to their (random) source and a record of that
 * source in the inet peer store, which stays: the store's threshold keeps
 * it to 1/32 of memory, 1 MiB here. */
static void forward_run(long count, long timeout_s)
{
	write_file("/proc/sys/net/ipv4/ip_forward", "1");
	fuzz_socket = (int)__syscall3(SYS_socket, AF_INET, SOCK_DGRAM | 0x80 /* NONBLOCK */, 0);
	struct sockaddr_in sin = sin_of(0, 9);
	CHECK_EQ(__syscall3(SYS_bind, fuzz_socket, (long)&sin, sizeof(sin)), 0, "a UDP socket on port 9");
	eth0_at(0x0a000002);
	long before = settled_mem_free_kb(), slab = meminfo_kb("Slab:");
	lowest_mem_free_kb(before, fuzz_not_ended, now_ms() + count / 50 + 10000);
	CHECK_EQ(fuzz_told, count, "the fuzzer's closing datagram arrives after its forwarded frames");
	long end = now_ms();
	while (now_ms() < end + timeout_s * 1000 + 2000)
		pause_ms(500);
	long after = settled_mem_free_kb(), slab_after = meminfo_kb("Slab:");
	char threshold[32] = "?";
	read_file("/proc/sys/net/ipv4/inet_peer_threshold", threshold, sizeof(threshold));
	printf("frag forward: Slab %ld kB, then %ld kB; MemFree %ld kB, then %ld kB; inet_peer_threshold %s", slab,
	       slab_after, before, after, threshold);
	CHECK(slab_after - slab <= 2048, "forwarding the fuzzed frames leaves at most 2 MiB of slab");
	CHECK(before - after <= 2048, "and at most 2 MiB of memory");
	write_file("/proc/sys/net/ipv4/ip_forward", "0");
	close(fuzz_socket);
}

/* The scripted flood, answered after it (the capture shows how). */
static void flood_run(long count, long timeout_s)
{
	int ls = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, FLOOD_TCP_PORT);
	CHECK_EQ(__syscall3(SYS_bind, ls, (long)&sin, sizeof(sin)), 0, "a listener on port 7000");
	CHECK_EQ(__syscall2(SYS_listen, ls, 4), 0, "listening");
	/* The script's clock starts as eth0 opens; the flood comes 1 s
	 * later. */
	tcp_test_setup();
	long flood_end = now_ms() + FLOOD_START_MS + count;
	long before = settled_mem_free_kb();
	long lowest = lowest_mem_free_kb(before, until, flood_end + FLOOD_QUIET_MS + 500);
	judge("flood", before, lowest, flood_end, timeout_s);
	close(ls);
}

int main(int argc, char **argv)
{
	int fuzz = argc > 2 && !strcmp(argv[1], "fuzz"), forward = argc > 2 && !strcmp(argv[1], "forward");
	long count = argc > 1 ? strtol(argv[argc - 1], 0, 10) : 20000;
	__syscall2(NR_mkdir, (long)"/proc", 0555);
	__syscall6(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	__syscall2(NR_mkdir, (long)"/sys", 0555);
	__syscall6(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long timeout_s = 0;
	{
		char buf[32];
		if (read_file("/proc/sys/net/ipv4/ipfrag_time", buf, sizeof(buf)) > 0)
			timeout_s = strtol(buf, 0, 10);
	}
	CHECK_EQ(timeout_s, 30, "the reassembly time-out is 30 s");
	if (fuzz)
		fuzz_run(count, timeout_s);
	else if (forward)
		forward_run(count, timeout_s);
	else
		flood_run(count, timeout_s);
	return quarn_test_finish();
}
