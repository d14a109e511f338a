/*
 * The interrupt threads from user mode: ksoftirqd/0 always exists; with
 * the boot word "threadirqs" (argument "threaded") the serial port's
 * handler runs in the thread "irq/104-serial", without it no such thread
 * exists.
 */
#include "../pipe/user_calls.h"

#define SYS_mount 4021

/* Whether some task's comm is this name (pids 1 to 999). */
static int task_named(const char *name)
{
	for (int pid = 1; pid < 1000; pid++) {
		char path[32], comm[32];
		snprintf(path, sizeof(path), "/proc/%d/comm", pid);
		int fd = (int)__syscall3(SYS_open, (long)path, O_RDONLY, 0);
		if (fd < 0)
			continue;
		long n = sys_read(fd, comm, sizeof(comm) - 1);
		sys_close(fd);
		comm[n < 0 ? 0 : n] = 0;
		if (n > 0 && comm[n - 1] == '\n')
			comm[n - 1] = 0;
		if (!strcmp(comm, name))
			return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	int threaded = argc > 1 && !strcmp(argv[1], "threaded");
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	CHECK(task_named("ksoftirqd/0"), "ksoftirqd/0 exists");
	if (threaded)
		CHECK(task_named("irq/104-serial"), "with threadirqs the serial handler runs in irq/104-serial");
	else
		CHECK(!task_named("irq/104-serial"), "without threadirqs no handler thread exists");
	return quarn_test_finish();
}
