/*
 * A packet socket's ring set-up against a second process that shares the
 * socket: while one process sets up a ring whose blocks are large enough
 * to come from vmalloc memory (a block of 6 MiB, past the page
 * allocator's largest order, filled page by page and yielding as it goes),
 * a forked child keeps changing a setting the ring is laid out by, or
 * makes the same ring. The set-up's checks and its swap must hold as one:
 * the setting stays as the ring was made for it, and of two set-ups of one
 * ring one gets EBUSY. Then the transmit ring's loss flag: a send that
 * skips its only frame sends 0 bytes.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "packet_ring.h"

#define ETH_P_ALL 0x0300 /* network order */
#define PACKET_LOSS 14
#define EBUSY 16
#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_ANONYMOUS 0x800
#define SIGKILL 9

/* A block of 6 MiB: order 11, which the page allocator has not, so the
 * blocks are vmalloc memory. */
#define BIG_BLOCK (6u << 20)

static int get_int(long fd, int name)
{
	int val = -1;
	unsigned int len = sizeof(val);
	__syscall6(SYS_getsockopt, fd, SOL_PACKET, name, (long)&val, (long)&len, 0);
	return val;
}

static long map(long fd, unsigned long len)
{
	return __syscall6(SYS_mmap, 0, (long)len, PROT_RW, MAP_SHARED, fd, 0);
}

/* The parent's go, just before its set-up, and the child's successful
 * calls after it. */
struct race_record {
	volatile int go, successes;
};

/* The race: the parent's set-up of `ring` with `big`, while the child
 * calls `racer` (an option, or the same ring with `small`) over and over;
 * the parent's result, the child's successes in *successes. */
struct race_case {
	const char *what;
	int version, ring;
	int racer; /* an option, or PACKET_RX_RING / PACKET_TX_RING */
	int racer_value;
};

static long race(long fd, const struct race_case *c, struct race_record *rec, int *successes)
{
	static const struct ring_req small = {4096, 1, 2048, 2, 5, 0, 0};
	struct ring_req big = {BIG_BLOCK, 1, 2048, BIG_BLOCK / 2048, 5, 0, 0};
	rec->go = 0;
	rec->successes = 0;
	long pid = fork();
	if (pid == 0) {
		/* Ready to run from here on, without a call until the parent's
		 * set-up has started: the first call is made when it yields. */
		while (!rec->go)
			;
		for (;;) {
			long r = c->racer == PACKET_RX_RING || c->racer == PACKET_TX_RING
					 ? set_ring(fd, c->racer, &small, c->version)
					 : set_int(fd, c->racer, c->racer_value);
			if (r == 0)
				rec->successes++;
		}
	}
	rec->go = 1;
	long r = set_ring(fd, c->ring, &big, c->version);
	*successes = rec->successes;
	__syscall2(SYS_kill, pid, SIGKILL);
	int status;
	waitpid((int)pid, &status, 0);
	return r;
}

static void settings_hold(struct race_record *rec)
{
	static const struct race_case cases[] = {
		{"a version-3 receive ring while the version changes", TPACKET_V3, PACKET_RX_RING, PACKET_VERSION,
		 TPACKET_V2},
		{"a version-2 transmit ring while the version changes", TPACKET_V2, PACKET_TX_RING, PACKET_VERSION,
		 TPACKET_V3},
		{"a receive ring while the reserve changes", TPACKET_V2, PACKET_RX_RING, PACKET_RESERVE, 4000},
		{"a transmit ring while the loss flag changes", TPACKET_V2, PACKET_TX_RING, PACKET_LOSS, 1},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct race_case *c = &cases[i];
		long fd = pk_socket(SOCK_RAW, ETH_P_ALL);
		set_int(fd, PACKET_VERSION, c->version);
		int reserve = get_int(fd, PACKET_RESERVE), loss = get_int(fd, PACKET_LOSS);
		int successes = 0;
		long r = race(fd, c, rec, &successes);
		char what[160];
		snprintf(what, sizeof(what), "%s: the ring is made", c->what);
		CHECK_EQ(r, 0, what);
		snprintf(what, sizeof(what), "%s: no change while it is made (%d)", c->what, successes);
		CHECK_EQ(successes, 0, what);
		snprintf(what, sizeof(what), "%s: the settings it was made for", c->what);
		CHECK(get_int(fd, PACKET_VERSION) == c->version && get_int(fd, PACKET_RESERVE) == reserve &&
			      get_int(fd, PACKET_LOSS) == loss,
		      what);
		if (c->version == TPACKET_V3) {
			/* The first block's header: offset 4 holds the offset of its
			 * private area (48) once the version-3 core opened it. */
			long m = map(fd, BIG_BLOCK);
			CHECK(!map_failed(m) && ((unsigned int *)m)[1] == 48, "the first block was opened by the version-3 core");
			if (!map_failed(m))
				__syscall2(SYS_munmap, m, BIG_BLOCK);
		}
		CHECK_EQ(__syscall1(SYS_close, fd), 0, "its socket closes");
	}
}

/* Two set-ups of one ring at once: the second waits for the first and is
 * refused, and the ring is the first one's (it maps at its size). */
static void one_ring(struct race_record *rec)
{
	static const struct race_case cases[] = {
		{"two receive rings", TPACKET_V2, PACKET_RX_RING, PACKET_RX_RING, 0},
		{"two version-3 receive rings", TPACKET_V3, PACKET_RX_RING, PACKET_RX_RING, 0},
		{"two transmit rings", TPACKET_V2, PACKET_TX_RING, PACKET_TX_RING, 0},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct race_case *c = &cases[i];
		long fd = pk_socket(SOCK_RAW, ETH_P_ALL);
		set_int(fd, PACKET_VERSION, c->version);
		int successes = 0;
		long r = race(fd, c, rec, &successes);
		char what[160];
		snprintf(what, sizeof(what), "%s: the first is made, the second refused (%ld, %d)", c->what, r, successes);
		CHECK(r == 0 && successes == 0, what);
		long m = map(fd, BIG_BLOCK);
		snprintf(what, sizeof(what), "%s: the ring maps at the first one's size", c->what);
		CHECK(!map_failed(m), what);
		if (!map_failed(m))
			__syscall2(SYS_munmap, m, BIG_BLOCK);
		CHECK_EQ(__syscall1(SYS_close, fd), 0, "its socket closes");
	}
}

/* With the loss flag a malformed frame is skipped: when it is the only
 * one, the send has sent nothing and says so. */
static void loss_skips(void)
{
	long fd = pk_socket(SOCK_RAW, 0);
	set_int(fd, PACKET_VERSION, TPACKET_V2);
	CHECK_EQ(set_int(fd, PACKET_LOSS, 1), 0, "the loss flag");
	unsigned int sll[5] = {AF_PACKET, 1 /* lo */, 0, 0, 0};
	__syscall3(SYS_bind, fd, (long)sll, 20);
	static const struct ring_req r = {4096, 1, 2048, 2, 0, 0, 0};
	CHECK_EQ(set_ring(fd, PACKET_TX_RING, &r, TPACKET_V2), 0, "a transmit ring on lo");
	long m = map(fd, 4096);
	CHECK(!map_failed(m), "mapped");
	if (map_failed(m))
		return;
	unsigned int *h = (unsigned int *)m;
	h[1] = 4000; /* longer than its frame */
	h[0] = 1;
	CHECK_EQ(__syscall6(SYS_sendto, fd, 0, 0, MSG_DONTWAIT, 0, 0), 0, "the send skips the frame and sends 0 bytes");
	CHECK_EQ(h[0], 0, "the skipped frame is available again");
	__syscall2(SYS_munmap, m, 4096);
	__syscall1(SYS_close, fd);
}

int main(void)
{
	struct { char name[16]; short flags; char pad[14]; } ifr = {"lo", 1, {0}};
	long s = __syscall3(SYS_socket, 2, 1, 0);
	__syscall3(SYS_ioctl, s, 0x8914 /* SIOCSIFFLAGS */, (long)&ifr);
	__syscall1(SYS_close, s);
	long shared = __syscall6(SYS_mmap, 0, 4096, PROT_RW, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(!map_failed(shared), "a page shared with the children");
	if (map_failed(shared))
		return quarn_test_finish();
	struct race_record *rec = (struct race_record *)shared;
	settings_hold(rec);
	one_ring(rec);
	loss_skips();
	return quarn_test_finish();
}
