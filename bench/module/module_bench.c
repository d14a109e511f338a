/*
 * Loading and unloading a module from user mode on the shipped kernel:
 * init_module of a module of about 4 KiB (tests/boot/module/bigmod.cpp)
 * and delete_module of it, each and both, per round, in emulated
 * instructions (the least of several rounds).
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_init_module 4128
#define SYS_delete_module 4129
#define ROUNDS 5

static char image[64 * 1024];

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	int fd = open("/lib/modules/bigmod.ko", O_RDONLY);
	long len = 0, got;
	while (fd >= 0 && (got = read(fd, image + len, sizeof(image) - len)) > 0)
		len += got;
	close(fd);
	CHECK(len > 4096 && len < (long)sizeof(image), "the module file");
	/* A first round warms the caches of the records it allocates. */
	CHECK_EQ(__syscall3(SYS_init_module, (long)image, len, (long)""), 0, "warm-up load");
	CHECK_EQ(__syscall2(SYS_delete_module, (long)"bigmod", 0), 0, "warm-up unload");
	unsigned long load = ~0UL, unload = ~0UL;
	int ok = 1;
	for (int i = 0; i < ROUNDS; i++) {
		unsigned long t0 = quarn_icount();
		ok &= __syscall3(SYS_init_module, (long)image, len, (long)"") == 0;
		unsigned long t1 = quarn_icount();
		ok &= __syscall2(SYS_delete_module, (long)"bigmod", 0) == 0;
		unsigned long t2 = quarn_icount();
		load = t1 - t0 < load ? t1 - t0 : load;
		unload = t2 - t1 < unload ? t2 - t1 : unload;
	}
	CHECK(ok, "every load and unload");
	printf("size of the 4 KiB module's file: %ld bytes\n", len);
	printf("loading a 4 KiB module: %lu instructions\n", load);
	printf("unloading it: %lu instructions\n", unload);
	printf("loading and unloading a 4 KiB module: %lu instructions\n", load + unload);
	return quarn_test_finish();
}
