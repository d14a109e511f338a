/*
 * The idle wait as user space sees it: /proc/cpuinfo's "wait instruction"
 * line says whether the idle loop uses the wait instruction, and with the
 * boot word "nowait" the log says it was disabled. argv[1] is the
 * expected answer, "yes" or "no".
 */
#include <quarn_test.h>
#include <string.h>
#include <sys/syscall.h>

#define SYS_mkdir 4039
#define SYS_mount 4021
#define SYS_syslog 4103

static char text[65536];

static long read_all(const char *path)
{
	long fd = __syscall3(SYS_open, (long)path, 0, 0), n = 0, r;
	if (fd < 0)
		return fd;
	while (n < (long)sizeof(text) - 1 && (r = __syscall3(SYS_read, fd, (long)text + n, sizeof(text) - 1 - n)) > 0)
		n += r;
	__syscall1(SYS_close, fd);
	text[n] = 0;
	return n;
}

int main(int argc, char **argv)
{
	const char *expected = argc > 1 ? argv[1] : "yes";
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	CHECK(read_all("/proc/cpuinfo") > 0, "read /proc/cpuinfo");
	char line[40];
	strcpy(line, "\nwait instruction\t: ");
	strcat(line, expected);
	strcat(line, "\n");
	CHECK(strstr(text, line) != 0, !strcmp(expected, "no") ? "cpuinfo: wait instruction\\t: no"
								: "cpuinfo: wait instruction\\t: yes");
	long n = __syscall3(SYS_syslog, 3, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	int disabled = strstr(text, "Wait instruction disabled.\n") != 0;
	CHECK_EQ(disabled, !strcmp(expected, "no"), "the log says \"Wait instruction disabled.\" only with nowait");
	return quarn_test_finish();
}
