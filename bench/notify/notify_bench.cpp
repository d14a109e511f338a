// What the change notification adds to a write() of a file nobody watches
// (neither the file nor its directory), from a benchmark module in the
// shipped kernel: the test that sends nothing, as the write path inlines
// it, on a tmpfs file, against the same loop calling nothing, interrupts
// off.
#include "../common/bench_module.h"

#include "../../fs/internal.h"
#include "err.h"
#include "shmem_fs.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 1000;

filp *file;

[[gnu::noinline]] void write_notification()
{
	vfs_notify_modify(file);
	asm volatile("" ::: "memory");
}

[[gnu::noinline]] void nothing() { asm volatile("" ::"r"(file) : "memory"); }

void run()
{
	file = shmem_file_create("notify-bench", 4096, 0, 0);
	bench_check(!IS_ERR(file), "a tmpfs file", 0, IS_ERR(file) ? PTR_ERR(file) : 0);
	if (IS_ERR(file))
		return;
	bench_count(write_notification, ROUNDS);
	unsigned long with = bench_count(write_notification, ROUNDS);
	unsigned long without = bench_count(nothing, ROUNDS);
	printk("notification work in a write to an unwatched file: %lu instructions\n",
	       (with > without ? with - without : 0) / ROUNDS);
	fput(file);
}

}  // namespace

BENCH_MODULE("notify_bench", run);
