/*
 * The system-call round trip from user mode on the shipped kernel: a
 * getpid() loop against the same loop with a no-op in place of the
 * syscall instruction (getpid_loop.S), the best of several batches each;
 * the difference per round, plus the syscall instruction itself, is the
 * round trip.
 */
#include "../common/bench.h"

#define ROUNDS 1000
#define BATCHES 4

unsigned long getpid_loop(unsigned long rounds, int call);

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	unsigned long with = ~0UL, without = ~0UL;
	for (int b = 0; b < BATCHES; b++) {
		unsigned long w = getpid_loop(ROUNDS, 1), n = getpid_loop(ROUNDS, 0);
		with = w < with ? w : with;
		without = n < without ? n : without;
	}
	CHECK(with > without, "the calls cost more than the no-ops");
	printf("getpid round trip: %lu instructions\n", (with - without + ROUNDS / 2) / ROUNDS + 1);
	return quarn_test_finish();
}
