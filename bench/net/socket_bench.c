/*
 * Socket-layer figures from user mode, in emulated instructions, on the
 * loop datagram family loaded as a module (loop_family.ko): a socket made
 * and closed, and a 64-byte datagram sent with sendmsg and read back with
 * recvmsg (the family's own work included: it queues what it sends on
 * the socket's own receive queue).
 */
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define ROUNDS 32
#define SYS_init_module 4128
#define SYS_delete_module 4129
#define SYS_ioctl 4054
#define TCSBRK 0x5405
#define AF_LOOP 40

static char image[64 * 1024];

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	int fd = open("/lib/modules/loop_family.ko", O_RDONLY);
	long len = 0, got;
	while (fd >= 0 && (got = read(fd, image + len, sizeof(image) - len)) > 0)
		len += got;
	close(fd);
	CHECK(len > 0 && len < (long)sizeof(image), "loop_family.ko read");
	/* The kernel's own lines go to the console at once: what the
	   terminal holds goes out first. */
	__syscall3(SYS_ioctl, 1, TCSBRK, 1);
	CHECK_EQ(__syscall3(SYS_init_module, (long)image, len, (long)""), 0, "the family loaded");

	long s = __syscall3(SYS_socket, AF_LOOP, SOCK_DGRAM, 0);
	CHECK(s >= 0, "a loop socket");
	close((int)s);
	unsigned long pair = BENCH_BEST(8, ROUNDS, {
		long f = __syscall3(SYS_socket, AF_LOOP, SOCK_DGRAM, 0);
		close((int)f);
	});
	printf("socket and close: %lu instructions\n", pair);

	s = __syscall3(SYS_socket, AF_LOOP, SOCK_DGRAM, 0);
	static char out[64], in[64];
	memset(out, 0x5a, sizeof(out));
	struct iovec oiov = {out, sizeof(out)}, iiov = {in, sizeof(in)};
	struct msghdr omsg = {0, 0, &oiov, 1, 0, 0, 0};
	struct msghdr imsg = {0, 0, &iiov, 1, 0, 0, 0};
	CHECK_EQ(__syscall3(SYS_sendmsg, s, (long)&omsg, 0), 64, "sendmsg");
	CHECK_EQ(__syscall3(SYS_recvmsg, s, (long)&imsg, 0), 64, "recvmsg");
	CHECK(!memcmp(in, out, sizeof(in)), "the bytes came back");
	unsigned long round = BENCH_BEST(8, ROUNDS, {
		__syscall3(SYS_sendmsg, s, (long)&omsg, 0);
		__syscall3(SYS_recvmsg, s, (long)&imsg, 0);
	});
	printf("sendmsg and recvmsg of 64 bytes on the test family: %lu instructions\n", round);
	close((int)s);
	__syscall3(SYS_ioctl, 1, TCSBRK, 1);
	CHECK_EQ(__syscall2(SYS_delete_module, (long)"loop_family", O_NONBLOCK), 0, "the family unloaded");
	return quarn_test_finish();
}
