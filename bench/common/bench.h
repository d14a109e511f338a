/*
 * What benchmark programs share: the instruction counter, the check that
 * it is on, and the best of several timed batches. A program prints each
 * figure as a line "<what>: <number> <unit>" and ends with
 * quarn_test_finish(), like a test program.
 */
#ifndef QUARN_BENCH_H
#define QUARN_BENCH_H

#include <quarn_test.h>
#include <stdio.h>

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
 * BENCH_BEST(batches, rounds, body): the fewest instructions that `rounds`
 * runs of `body` took in any one of `batches` batches, per run, rounded: a
 * batch that a timer tick lands in counts the tick's interrupt too, the
 * best one does not. The loop's own few instructions are included.
 */
#define BENCH_BEST(batches, rounds, body)                                         \
	({                                                                        \
		unsigned long bench_best_ = ~0UL;                                 \
		for (int bench_b_ = 0; bench_b_ < (batches); bench_b_++) {        \
			unsigned long bench_start_ = quarn_icount();              \
			for (int bench_r_ = 0; bench_r_ < (rounds); bench_r_++) { \
				body;                                             \
			}                                                         \
			unsigned long bench_spent_ = quarn_icount() - bench_start_; \
			if (bench_spent_ < bench_best_)                           \
				bench_best_ = bench_spent_;                       \
		}                                                                 \
		(bench_best_ + (rounds) / 2) / (rounds);                          \
	})

#endif
