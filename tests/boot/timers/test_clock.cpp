// A test-only dynamic POSIX clock on 240:0 for the timer test: a fixed
// time, a resolution, a settable offset, no adjustment.
#include "init.h"
#include "kdev.h"
#include "ktime.h"
#include "posix_clock.h"

namespace {

using namespace quarn;

s64 clock_offset;

int test_gettime(posix_clock *, timespec64 *ts)
{
	*ts = {1234 + clock_offset, 5678};
	return 0;
}

int test_getres(posix_clock *, timespec64 *ts)
{
	*ts = {0, 1000};
	return 0;
}

int test_settime(posix_clock *, const timespec64 *ts)
{
	clock_offset = ts->tv_sec - 1234;
	return 0;
}

posix_clock test_clock = {};

int test_clock_init()
{
	test_clock.ops.clock_gettime = test_gettime;
	test_clock.ops.clock_getres = test_getres;
	test_clock.ops.clock_settime = test_settime;
	return posix_clock_register(&test_clock, MKDEV(240, 0));
}
late_initcall(test_clock_init);

}  // namespace
