/*
 * The board under a fragment flood from its wire (korina_frames script
 * flood: COUNT fragments one a millisecond, each of a datagram of its
 * own, then an ARP request, an echo request and a TCP SYN), from user
 * mode on the shipped kernel:
 *
 *   frag_flood_user COUNT
 *
 * brings eth0 up at 10.0.0.1/24 (the script starts with the port's
 * receiver), listens on TCP port 7000, samples the free memory every
 * 20 ms through the flood and the questions after it, and once the
 * reassembly time-out has passed since the last fragment measures it
 * again. The flood may take what the reassembly limits allow (4 MiB and
 * the queues' own records) and no more; after the time-out the memory is
 * back. Prints "frag flood lowest MemFree: N kB" (the benchmark's
 * figure); the capture shows whether the board answered
 * (korina_frames check-flood).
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

static char meminfo[2048];

static long mem_free_kb(void)
{
	if (read_file("/proc/meminfo", meminfo, sizeof(meminfo)) <= 0)
		return -1;
	char *p = strstr(meminfo, "MemFree:");
	return p ? strtol(p + 8, 0, 10) : -1;
}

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

int main(int argc, char **argv)
{
	long count = argc > 1 ? strtol(argv[1], 0, 10) : 20000;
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
	int ls = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, FLOOD_TCP_PORT);
	CHECK_EQ(__syscall3(SYS_bind, ls, (long)&sin, sizeof(sin)), 0, "a listener on port 7000");
	CHECK_EQ(__syscall2(SYS_listen, ls, 4), 0, "listening");
	/* The script's clock starts as eth0 opens; the flood comes 1 s
	 * later. */
	tcp_test_setup();
	long start = now_ms();
	long before = settled_mem_free_kb();
	long flood_end = start + FLOOD_START_MS + count;
	long lowest = before;
	while (now_ms() < flood_end + FLOOD_QUIET_MS + 500) {
		long m = mem_free_kb();
		if (m >= 0 && m < lowest)
			lowest = m;
		pause_ms(20);
	}
	printf("frag flood lowest MemFree: %ld kB\n", lowest);
	printf("frag flood: MemFree %ld kB before, lowest %ld kB\n", before, lowest);
	/* What the queues may hold (4 MiB of fragments and their records)
	 * and a margin for the device's ring and the caches: 5 MiB. */
	CHECK(before - lowest <= 5 * 1024, "the flood takes at most 5 MiB");
	CHECK(lowest > 4 * 1024, "the board keeps more than 4 MiB free through it");
	/* Every queue has timed out 30 s after its first fragment. */
	while (now_ms() < flood_end + timeout_s * 1000 + 2000)
		pause_ms(500);
	long after = settled_mem_free_kb();
	printf("frag flood: MemFree %ld kB after the reassembly time-out\n", after);
	CHECK(before - after <= 512, "the memory is back within the reassembly time-out (within 512 kB)");
	close(ls);
	return quarn_test_finish();
}
