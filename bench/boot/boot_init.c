/*
 * /init of the boot benchmark: prints the instructions from reset to its
 * own first instruction (read there, boot_entry.S), naming the archive it
 * came in (the kernel word archive=xz or archive=cpio, which reaches /init
 * in its environment) and whether the kernel was quiet (/proc/cmdline).
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_mount 4021

extern unsigned long boot_instructions;
static char cmdline[1024];

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	int fd = open("/proc/cmdline", O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, cmdline, sizeof(cmdline) - 2);
	close(fd);
	CHECK(n > 0, "/proc/cmdline");
	cmdline[n > 0 ? n : 0] = 0;
	if (n > 0 && cmdline[n - 1] == '\n')
		cmdline[n - 1] = 0;
	strcat(cmdline, " ");
	int quiet = strstr(cmdline, " quiet ") != 0;
	const char *archive = getenv("archive");
	CHECK(archive && (!strcmp(archive, "xz") || !strcmp(archive, "cpio")), "the archive is named");
	CHECK(boot_instructions > 0, "the first instruction read the counter");
	printf("boot to the first instruction of /init, 1 MiB %s archive, lpj given%s: %lu instructions\n",
	       archive && !strcmp(archive, "cpio") ? "uncompressed" : "xz", quiet ? ", quiet" : "",
	       boot_instructions);
	return quarn_test_finish();
}
