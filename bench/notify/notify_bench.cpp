// What the change notification adds to a write() of a file nobody watches
// (neither the file nor its directory): the test that sends nothing, in
// emulated instructions. Runs as a late initcall of a test kernel on a
// tmpfs file and restarts the machine.
#include "../../tests/boot/common/selftest_check.h"
#include "cp0.h"
#include "err.h"
#include "init.h"
#include "internal.h"
#include "printk.h"
#include "shmem_fs.h"

namespace {

using namespace quarn;

constexpr int ROUNDS = 1000;
// The count register advances once every two instructions.
constexpr unsigned long INSTRUCTIONS_PER_COUNT = 2;

__attribute__((noinline)) void write_notification(filp *file)
{
	vfs_notify_modify(file);
	asm volatile("" ::: "memory");
}

__attribute__((noinline)) void nothing(filp *file) { asm volatile("" ::"r"(file) : "memory"); }

unsigned long loop_counts(void (*fn)(filp *), filp *file)
{
	u32 start = cp0_read_count();
	for (int i = 0; i < ROUNDS; i++)
		fn(file);
	return cp0_read_count() - start;
}

[[noreturn]] void finish()
{
	selftest::print_summary();
	volatile u32 *uart = reinterpret_cast<volatile u32 *>(0xB8058000);
	volatile u32 *reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

int notify_bench()
{
	filp *file = shmem_file_create("notify-bench", 4096, 0, 0);
	selftest::check(!IS_ERR(file), "a tmpfs file", 0, IS_ERR(file) ? PTR_ERR(file) : 0);
	if (!IS_ERR(file)) {
		loop_counts(write_notification, file);
		unsigned long with = loop_counts(write_notification, file);
		unsigned long without = loop_counts(nothing, file);
		unsigned long per = (with > without ? with - without : 0) * INSTRUCTIONS_PER_COUNT / ROUNDS;
		printk("notification work in a write to an unwatched file: %lu instructions\n", per);
		selftest::check(per <= 20, "at most 20 instructions", 20, static_cast<long>(per));
	}
	finish();
}
late_initcall(notify_bench);

}  // namespace
