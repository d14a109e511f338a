/*
 * Unix-domain socket figures from user mode, in emulated instructions: a
 * 64-byte datagram sent and received over a datagram pair, a 64 KiB
 * stream transfer in 4 KiB writes (per byte), and what a socket filter of
 * 10 classic instructions adds to each datagram the receiver takes.
 */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define ROUNDS 32

struct sock_filter {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};

static char out[4096], in[65536];

static unsigned long datagram_round(int p[2])
{
	return BENCH_BEST(8, ROUNDS, {
		__syscall4(SYS_send, p[0], (long)out, 64, 0);
		__syscall4(SYS_recv, p[1], (long)in, 64, 0);
	});
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	int p[2];
	memset(out, 0x5a, sizeof(out));
	CHECK_EQ(__syscall4(SYS_socketpair, AF_UNIX, SOCK_DGRAM, 0, (long)p), 0, "a datagram pair");
	CHECK_EQ(__syscall4(SYS_send, p[0], (long)out, 64, 0), 64, "send");
	CHECK_EQ(__syscall4(SYS_recv, p[1], (long)in, 64, 0), 64, "receive");
	unsigned long plain = datagram_round(p);
	printf("unix datagram send and receive of 64 bytes: %lu instructions\n", plain);

	/* Ten instructions: the length, a few tests and arithmetic, keep all. */
	struct sock_filter f[10] = {
		{0x80, 0, 0, 0},	 /* A = len */
		{0x25, 0, 7, 0},	 /* A > 0 ? */
		{0x07, 0, 0, 0},	 /* X = A */
		{0x04, 0, 0, 1},	 /* A += 1 */
		{0x54, 0, 0, 0xff},	 /* A &= 0xff */
		{0x1c, 0, 0, 0},	 /* A -= X */
		{0x30, 0, 0, 0},	 /* A = byte [0] */
		{0x15, 0, 1, 0x5a},	 /* A == 0x5a ? */
		{0x06, 0, 0, 0xffffffff},
		{0x06, 0, 0, 0},
	};
	struct sock_fprog prog = {10, f};
	CHECK_EQ(__syscall6(SYS_setsockopt, p[1], SOL_SOCKET, 26, (long)&prog, 8, 0), 0, "the filter attached");
	CHECK_EQ(__syscall4(SYS_send, p[0], (long)out, 64, 0), 64, "send through it");
	CHECK_EQ(__syscall4(SYS_recv, p[1], (long)in, 64, MSG_DONTWAIT), 64, "kept whole");
	unsigned long filtered = datagram_round(p);
	printf("socket filter of 10 instructions: %lu instructions per packet\n",
	       filtered > plain ? filtered - plain : 0);
	close(p[0]);
	close(p[1]);

	CHECK_EQ(__syscall4(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, (long)p), 0, "a stream pair");
	unsigned long transfer = BENCH_BEST(4, 4, {
		for (int i = 0; i < 16; i++)
			__syscall4(SYS_send, p[0], (long)out, 4096, 0);
		long got = 0;
		while (got < 65536) {
			long n = __syscall4(SYS_recv, p[1], (long)in, 65536, 0);
			if (n <= 0)
				break;
			got += n;
		}
	});
	printf("unix stream transfer of 64 KiB in 4 KiB writes: %lu.%02lu instructions per byte\n",
	       transfer / 65536, (transfer % 65536) * 100 / 65536);
	close(p[0]);
	close(p[1]);
	return quarn_test_finish();
}
