#include <fcntl.h>
#include <quarn_test.h>
#include <stdlib.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/syscall.h>

static int passed, failed;

void quarn_check_eq(long long actual, long long expected, const char *name)
{
	if (actual == expected) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL %s: expected %lld (0x%llx) got %lld (0x%llx)\n", name, expected,
	       (unsigned long long)expected, actual, (unsigned long long)actual);
}

void quarn_check_str(const char *actual, const char *expected, const char *name)
{
	if (actual && expected && !strcmp(actual, expected)) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL %s: expected \"%s\" got \"%s\"\n", name, expected ? expected : "(null)",
	       actual ? actual : "(null)");
}

void quarn_check(int condition, const char *name)
{
	if (condition) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL %s\n", name);
}

/*
 * Under the test runner (/init of a suite) the counts go to the file it
 * names in QUARN_TEST_RESULTS, one line per program (a program and the
 * programs it executes each add one), and the runner prints the closing
 * line. On its own a program prints it and restarts the machine.
 */
int quarn_test_finish(void)
{
	const char *results = getenv("QUARN_TEST_RESULTS");
	if (results) {
		int fd = open(results, O_WRONLY | O_CREAT | O_APPEND, 0666);
		if (fd >= 0) {
			dprintf(fd, "%d %d\n", passed, failed);
			close(fd);
		}
		return failed ? 1 : 0;
	}
	printf("%d passed, %d failed\n", passed, failed);
	quarn_test_restart();
	return failed ? 1 : 0;
}

/* TCSBRK with a non-zero argument waits until the terminal has sent
 * everything it holds. */
#define TCSBRK 0x5405

#define AT_PAGESZ 6

/*
 * Started by the kernel's exec: the auxiliary vector after the environment
 * holds the page size. A program that a test kernel maps and starts itself
 * has an empty vector, and its standard output is no terminal.
 */
static int started_by_exec(void)
{
	char **e = environ;
	if (!e)
		return 0;
	while (*e)
		e++;
	for (unsigned long *aux = (unsigned long *)(e + 1); aux[0]; aux += 2)
		if (aux[0] == AT_PAGESZ)
			return 1;
	return 0;
}

int quarn_test_restart(void)
{
	if (started_by_exec() && __syscall3(SYS_ioctl, 1, TCSBRK, 1) < 0)
		sleep(1);
	return reboot(RB_AUTOBOOT);
}
