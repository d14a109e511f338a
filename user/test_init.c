/*
 * /init of a test suite: runs every program that /etc/tests lists (one
 * path per line, optionally followed by arguments), one at a time, each
 * as a child with QUARN_TEST_RESULTS naming the file its checks are
 * counted in. A program that ends without counting anything (it crashed,
 * or died of a signal) counts as one failure. The closing line
 * "N passed, M failed" follows, and the machine restarts through reboot(2)
 * once the console has sent everything.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define RESULTS "/tmp/.results"
#define MAX_ARGS 16

static char list[8192];
static long passed, failed;

/* Adds up the count lines the program (and what it executed) wrote. */
static int collect(void)
{
	char buf[512];
	int fd = open(RESULTS, O_RDONLY);
	if (fd < 0)
		return 0;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	int lines = 0;
	for (char *p = buf; *p;) {
		char *end;
		long ok = strtol(p, &end, 10);
		long bad = strtol(end, &end, 10);
		passed += ok;
		failed += bad;
		lines++;
		while (*end && *end != '\n')
			end++;
		p = *end ? end + 1 : end;
	}
	return lines;
}

static void run(char *line)
{
	char *argv[MAX_ARGS + 1];
	int argc = 0;
	for (char *p = line; *p && argc < MAX_ARGS;) {
		while (*p == ' ')
			*p++ = 0;
		if (!*p)
			break;
		argv[argc++] = p;
		while (*p && *p != ' ')
			p++;
	}
	if (!argc)
		return;
	argv[argc] = 0;
	char *envp[] = {"QUARN_TEST_RESULTS=" RESULTS, "PATH=/bin", 0};
	unlink(RESULTS);
	pid_t pid = fork();
	if (pid == 0) {
		execve(argv[0], argv, envp);
		printf("FAIL %s: execve: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid) {
		printf("FAIL %s: fork or wait: %s\n", argv[0], strerror(errno));
		failed++;
		return;
	}
	if (!collect() || !WIFEXITED(status)) {
		printf("FAIL %s: ended without its counts (status 0x%x)\n", argv[0], status);
		failed++;
	}
	/* Orphans of the program are ours now. */
	while (waitpid(-1, &status, WNOHANG) > 0)
		;
}

int main(void)
{
	mkdir("/tmp", 01777);
	int fd = open("/etc/tests", O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, list, sizeof(list) - 1);
	if (n < 0) {
		printf("FAIL /etc/tests: %s\n", strerror(errno));
		failed++;
		n = 0;
	}
	list[n] = 0;
	for (char *p = list; *p;) {
		char *end = strchr(p, '\n');
		if (end)
			*end = 0;
		run(p);
		p = end ? end + 1 : p + strlen(p);
	}
	printf("%ld passed, %ld failed\n", passed, failed);
	quarn_test_restart();
	for (;;)
		sleep(1);
}
