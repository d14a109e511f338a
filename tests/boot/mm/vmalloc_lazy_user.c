/*
 * The records of lazily freed vmalloc ranges under reclaim: a netlink
 * request longer than 3,920 bytes has its buffer in vmalloc memory, whose
 * range is freed lazily, its 128-byte record kept until a purge (at 8,192
 * pages of such ranges). Thousands of requests leave that many records in
 * the unreclaimable slab; "drop_caches" (reclaim's shrinkers) must give
 * them back, and with them the free memory.
 */
#include "mm_calls.h"

#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define AF_NETLINK 16
#define NETLINK_ROUTE 0
#define RTM_GETLINK 18
#define NLM_F_REQUEST 1
#define MSG_DONTWAIT 0x40
#define SOCK_RAW 3
#define SYS_mount 4021
#ifndef SYS_recvfrom
#define SYS_recvfrom 4176
#endif

/* Memory once the deferred frees have run and the caches were dropped. */
static void settle(long *unreclaim, long *free_kb)
{
	pause_ms(300);
	int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
	if (fd >= 0) {
		write(fd, "3", 1);
		close(fd);
	}
	pause_ms(300);
	*unreclaim = meminfo_kb("SUnreclaim:");
	*free_kb = meminfo_kb("MemFree:");
}

static unsigned char request[16384];

/* count link requests of len bytes (the first 16 a header, the rest
 * attributes netlink skips), each answer read and dropped. */
static void requests(long fd, unsigned int len, unsigned int count)
{
	static char answer[16384];
	memset(request, 0, sizeof(request));
	for (unsigned int i = 0; i < count; i++) {
		unsigned int *h = (unsigned int *)request;
		h[0] = 16 + 16; /* the message: a header and a link header */
		h[1] = RTM_GETLINK | NLM_F_REQUEST << 16;
		h[2] = i;
		h[3] = 0;
		unsigned int to[3] = {AF_NETLINK, 0, 0};
		/* The datagram is len bytes: one message, then padding. */
		__syscall6(SYS_sendto, fd, (long)request, len, MSG_DONTWAIT, (long)to, 12);
		while (__syscall6(SYS_recvfrom, fd, (long)answer, sizeof(answer), MSG_DONTWAIT, 0, 0) > 0)
			;
	}
}

int main(void)
{
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long fd = __syscall3(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	CHECK(fd >= 0, "a routing netlink socket");
	static const struct {
		unsigned int len, count;
	} cases[] = {{4000, 1500}, {12000, 600}, {8192, 1000}};
	long unreclaim0, free0;
	requests(fd, 4000, 20);
	settle(&unreclaim0, &free0);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		requests(fd, cases[i].len, cases[i].count);
		long unreclaim, free_kb;
		settle(&unreclaim, &free_kb);
		printf("vmalloc_lazy: %u requests of %u bytes: SUnreclaim %ld -> %ld kB, MemFree %ld -> %ld kB\n",
		       cases[i].count, cases[i].len, unreclaim0, unreclaim, free0, free_kb);
		char what[160];
		snprintf(what, sizeof(what), "%u requests of %u bytes: SUnreclaim %ld kB, then %ld kB (within 64 kB)",
			 cases[i].count, cases[i].len, unreclaim0, unreclaim);
		CHECK(unreclaim - unreclaim0 <= 64, what);
		snprintf(what, sizeof(what), "%u requests of %u bytes: MemFree %ld kB, then %ld kB (within 128 kB)",
			 cases[i].count, cases[i].len, free0, free_kb);
		CHECK(free0 - free_kb <= 128, what);
	}
	close((int)fd);
	return quarn_test_finish();
}
