/*
 * What benchmark programs share: the instruction counter, the check that
 * it is on, and the best of several timed batches. A program prints each
 * figure as a line "<what>: <number> <unit>" and ends with
 * quarn_test_finish(), like a test program.
 */
#ifndef QUARN_BENCH_H
#define QUARN_BENCH_H

#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "icount.h"

/* Counts a failure unless quarn-sim gives the counter (--icount), which
   every figure needs; returns whether it is on. */
static inline int bench_counter_on(void)
{
	int on = quarn_icount_on();
	CHECK(on, "the emulator's instruction counter is on (quarn-sim --icount)");
	return on;
}

/*
 * BENCH_BEST(batches, rounds, body...): the fewest instructions that
 * `rounds` runs of `body` (a statement) took in any one of `batches`
 * batches, per run, rounded: a batch that a timer tick lands in counts
 * the tick's interrupt too, the best one does not. The loop's own few
 * instructions are included.
 */
#define BENCH_BEST(batches, rounds, ...)                                          \
	({                                                                        \
		unsigned long bench_best_ = ~0UL;                                 \
		for (int bench_b_ = 0; bench_b_ < (batches); bench_b_++) {        \
			unsigned long bench_start_ = quarn_icount();              \
			for (int bench_r_ = 0; bench_r_ < (rounds); bench_r_++) { \
				__VA_ARGS__;                                      \
			}                                                         \
			unsigned long bench_spent_ = quarn_icount() - bench_start_; \
			if (bench_spent_ < bench_best_)                           \
				bench_best_ = bench_spent_;                       \
		}                                                                 \
		(bench_best_ + (rounds) / 2) / (rounds);                          \
	})

/* The count of the /proc/interrupts line of the interrupt named `name`
   (proc mounted on /proc); -1 when there is none. */
static inline long bench_interrupts(const char *name)
{
	static char text[2048];
	char pattern[40];
	int fd = open("/proc/interrupts", O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	snprintf(pattern, sizeof(pattern), " %s\n", name);
	char *line = strstr(text, pattern);
	if (!line)
		return -1;
	while (line > text && line[-1] != ':')
		line--;
	return strtol(line, 0, 10);
}

#endif
