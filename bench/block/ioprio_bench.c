/*
 * ioprio_get of the calling process from user mode, the system call's
 * entry and exit included.
 */
#include <sys/syscall.h>

#include "../common/bench.h"

#define SYS_ioprio_get 4315

int main(void)
{
	if (bench_counter_on()) {
		unsigned long n = BENCH_BEST(8, 64, __syscall2(SYS_ioprio_get, 1, 0));
		printf("ioprio_get of the calling process: %lu instructions\n", n);
	}
	return quarn_test_finish();
}
