/*
 * With vm/panic_on_oom 1 running out of memory stops the system: the first
 * program sets it and touches twice the RAM.
 */
#include <sys/syscall.h>
#include <unistd.h>

#define SYS_mount 4021
#define O_WRONLY 1

int main(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long fd = __syscall3(SYS_open, (long)"/proc/sys/vm/panic_on_oom", O_WRONLY, 0);
	write(fd, "1", 1);
	close(fd);
	long len = 64L << 20;
	char *a = (char *)__syscall6(SYS_mmap, 0, len, 3, 0x802 | 0x400, -1, 0);
	for (long at = 0; at < len; at += 4096)
		a[at] = 1;
	return 0;
}
