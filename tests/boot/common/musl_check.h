/*
 * Checks of a test program on musl. CHECK(condition, format, ...) counts a
 * pass or prints "FAIL file:line: condition: " and the formatted details.
 * musl_check_finish() hands the counts on: under the suite runner
 * (QUARN_TEST_RESULTS names its file) as one "passed failed" line, else as
 * the closing "N passed, M failed" of a program run as /init, which then
 * restarts the board once the console has sent it.
 */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/reboot.h>
#include <termios.h>
#include <unistd.h>

static int musl_passed, musl_failed;

#define CHECK(cond, ...)                                                       \
	do {                                                                   \
		if (cond) {                                                    \
			musl_passed++;                                         \
		} else {                                                       \
			musl_failed++;                                         \
			printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
			printf(__VA_ARGS__);                                   \
			printf("\n");                                          \
		}                                                              \
	} while (0)

static inline int musl_check_finish(void)
{
	const char *results = getenv("QUARN_TEST_RESULTS");
	fflush(stdout);
	if (results) {
		int fd = open(results, O_WRONLY | O_CREAT | O_APPEND, 0666);
		if (fd >= 0) {
			dprintf(fd, "%d %d\n", musl_passed, musl_failed);
			close(fd);
		}
		return musl_failed ? 1 : 0;
	}
	printf("%d passed, %d failed\n", musl_passed, musl_failed);
	fflush(stdout);
	tcdrain(1);
	reboot(RB_AUTOBOOT);
	return 1;
}
