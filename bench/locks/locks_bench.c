/*
 * The cost of an uncontended POSIX lock and its unlock of one range
 * (fcntl F_SETLK twice), from user mode, in emulated instructions (the
 * best of several batches).
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define ROUNDS 32
#define SYS_fcntl 4055
#define F_SETLK 6
#define F_WRLCK 1
#define F_UNLCK 2

struct flock32 {
	short type, whence;
	long start, len, sysid, pid, pad[4];
};

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	int fd = __syscall3(SYS_open, (long)"/lockbench", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0, "the benchmark file");
	struct flock32 lock = {F_WRLCK, 0, 0, 100, 0, 0, {0, 0, 0, 0}};
	struct flock32 unlock = {F_UNLCK, 0, 0, 100, 0, 0, {0, 0, 0, 0}};
	int ok = 1;
	for (int i = 0; i < 4; i++) {
		ok &= __syscall3(SYS_fcntl, fd, F_SETLK, (long)&lock) == 0;
		ok &= __syscall3(SYS_fcntl, fd, F_SETLK, (long)&unlock) == 0;
	}
	unsigned long pair = BENCH_BEST(4, ROUNDS, {
		ok &= __syscall3(SYS_fcntl, fd, F_SETLK, (long)&lock) == 0;
		ok &= __syscall3(SYS_fcntl, fd, F_SETLK, (long)&unlock) == 0;
	});
	CHECK(ok, "every lock and unlock succeeded");
	printf("uncontended F_SETLK lock and unlock of one range: %lu instructions\n", pair);
	return quarn_test_finish();
}
