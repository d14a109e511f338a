/*
 * Packet rings shared between two processes: a socket whose ring is set
 * up with a block of vmalloc memory (past the page allocator's largest
 * order, filled page by page, so the set-up yields on the way) while a
 * forked child works the same socket: options the rings are laid out by,
 * rings of its own, mappings and sends from the transmit ring. The socket
 * and what the two made go at the end, whatever happened.
 */
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../net/packet_ring.h"
#include "fuzz.h"

#define PACKET_LOSS 14
#define PACKET_FANOUT 18
#define PACKET_TX_HAS_OFF 19
#define MAP_SHARED 1
#define PROT_RW 3
#define SYS_sched_yield_ 4162

/* 4 MiB and a page: order 11, vmalloc memory. */
#define SLOW_BLOCK ((4u << 20) + 4096)

/* One step of the child: its streams are its own from the fork on. */
static void child_step(long fd)
{
	/* The requests are of the longer length (version 3's) whatever the
	 * socket's version. */
	static const struct ring_req small[] = {
		{4096, 1, 2048, 2, 5, 0, 0}, {8192, 2, 4096, 4, 5, 0, 0}, {0, 0, 0, 0, 0, 0, 0}};
	switch (below(8)) {
	case 0: set_int(fd, PACKET_VERSION, (int)below(3)); break;
	case 1: set_int(fd, PACKET_RESERVE, (int)below(2) * 4000); break;
	case 2: set_int(fd, below(2) ? PACKET_LOSS : PACKET_TX_HAS_OFF, (int)below(2)); break;
	case 3: set_ring(fd, below(2) ? PACKET_RX_RING : PACKET_TX_RING, &small[below(3)], TPACKET_V3); break;
	case 4: {
		long m = __syscall6(SYS_mmap, 0, 4096L << below(3), PROT_RW, MAP_SHARED, fd, 0);
		if (map_failed(m))
			break;
		((volatile unsigned int *)m)[1] = 60;
		((volatile unsigned int *)m)[0] = 1;
		__syscall6(SYS_sendto, fd, 0, 0, below(2) ? MSG_DONTWAIT : 0, 0, 0);
		__syscall2(SYS_munmap, m, 4096L << below(3));
		break;
	}
	case 5: __syscall6(SYS_sendto, fd, 0, 0, MSG_DONTWAIT, 0, 0); break;
	case 6: {
		unsigned int fanout = below(4) | below(6) << 16;
		set_int(fd, PACKET_FANOUT, (int)fanout);
		break;
	}
	default: __syscall0(SYS_sched_yield_); break;
	}
}

long ring_race(void)
{
	long fd = __syscall3(SYS_socket, AF_PACKET, below(2) ? 3 : 1, below(2) ? 0x0300 : 0);
	if (fd < 0)
		return fd;
	int version = (int)below(3);
	set_int(fd, PACKET_VERSION, version);
	unsigned int sll[5] = {AF_PACKET | 0x0300u << 16, 1 + below(2), 0, 0, 0};
	__syscall3(SYS_bind, fd, (long)sll, 20);
	unsigned int seed = next_random();
	long pid = fork();
	if (pid == 0) {
		/* The child's own stream; it leaves by itself or is killed. */
		seed_stream(seed, 0);
		for (unsigned int n = 20 + below(60); n; n--)
			child_step(fd);
		_exit(0);
	}
	int tx = version != TPACKET_V3 && below(2);
	struct ring_req slow = {SLOW_BLOCK, 1, 2048, SLOW_BLOCK / 2048, 5, 0, below(2)};
	long r = set_ring(fd, tx ? PACKET_TX_RING : PACKET_RX_RING, &slow, TPACKET_V3);
	/* What the ring that stands is: mapped, sent from, polled. */
	for (unsigned int n = below(4); n; n--)
		child_step(fd);
	if (pid > 0) {
		__syscall2(SYS_kill, pid, 9);
		int status;
		waitpid((int)pid, &status, 0);
	}
	__syscall1(SYS_close, fd);
	return r;
}
