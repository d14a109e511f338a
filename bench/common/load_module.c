/*
 * bench_load_module FILE: loads the benchmark module FILE
 * (/lib/modules/NAME.ko, NAME the module's name) with init_module and
 * unloads it with delete_module. The module's init takes its figures and
 * prints them on the console (after what the terminal still holds has
 * gone out); it is given user_page=ADDRESS, a page of this program that is
 * written, so present, young and dirty.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench.h"

#define SYS_init_module 4128
#define SYS_delete_module 4129
#define SYS_ioctl 4054
#define TCSBRK 0x5405

static char image[512 * 1024];
static char page[4096] __attribute__((aligned(4096)));

int main(int argc, char **argv)
{
	if (!bench_counter_on() || argc != 2) {
		CHECK_EQ(argc, 2, "one module file");
		return quarn_test_finish();
	}
	int fd = open(argv[1], O_RDONLY);
	long len = 0, got;
	while (fd >= 0 && (got = read(fd, image + len, sizeof(image) - len)) > 0)
		len += got;
	close(fd);
	CHECK(len > 0 && len < (long)sizeof(image), argv[1]);
	char name[64];
	const char *base = strrchr(argv[1], '/');
	base = base ? base + 1 : argv[1];
	const char *dot = strchr(base, '.');
	size_t n = dot ? (size_t)(dot - base) : strlen(base);
	if (n >= sizeof(name))
		n = sizeof(name) - 1;
	memcpy(name, base, n);
	name[n] = 0;
	memset(page, 0x5a, sizeof(page));
	/* The module prints on the console at once: what the terminal still
	   holds goes out first. */
	__syscall3(SYS_ioctl, 1, TCSBRK, 1);
	char args[40];
	snprintf(args, sizeof(args), "user_page=%lu", (unsigned long)page);
	CHECK_EQ(__syscall3(SYS_init_module, (long)image, len, (long)args), 0, "the benchmark module ran");
	CHECK_EQ(__syscall2(SYS_delete_module, (long)name, O_NONBLOCK), 0, "the benchmark module unloaded");
	return quarn_test_finish();
}
