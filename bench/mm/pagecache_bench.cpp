// The page cache's read figure, in emulated instructions: reading a cached
// 1 MiB tmpfs file with 64 KiB reads, every page already in the cache.
//
// Runs at the end of the real start routine (linked with --wrap for
// cpu_idle_loop), with the test stand-ins of the services not landed yet.
#include "cp0.h"
#include "err.h"
#include "errno.h"
#include "page.h"
#include "printk.h"
#include "shmem_fs.h"
#include "task.h"
#include "test_tasks.h"
#include "uaccess.h"
#include "vfs.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace {

using namespace quarn;
using namespace quarn::selftest;

constexpr unsigned long FILE_BYTES = 1ul << 20;
constexpr unsigned long READ_BYTES = 64ul << 10;
constexpr int ROUNDS = 4;
// The count register advances once every two instructions.
constexpr unsigned long INSTRUCTIONS_PER_COUNT = 2;

char buffer[READ_BYTES];

int run(void *)
{
	task_struct *t = get_current();
	if (!t->files)
		t->files = &init_files;
	set_addr_limit(KERNEL_ADDR_LIMIT);
	tmpfs_boot_init();
	check(!IS_ERR(shmem_internal_mount), "tmpfs is up", 0, 0);
	filp *f = shmem_file_setup("bench", 0, SHMEM_NORESERVE);
	check(!IS_ERR(f), "a tmpfs file", 0, IS_ERR(f) ? PTR_ERR(f) : 0);
	if (IS_ERR(f))
		return 0;
	f->flags |= O_LARGEFILE;
	user_ptr<char> ubuf(reinterpret_cast<uintptr_t>(buffer));
	user_ptr<const char> ucbuf(reinterpret_cast<uintptr_t>(buffer));
	loff_t pos = 0;
	for (unsigned long done = 0; done < FILE_BYTES; done += READ_BYTES)
		vfs_write(f, ucbuf, READ_BYTES, &pos);
	CHECK_EQ(static_cast<loff_t>(FILE_BYTES), f->inode->size, "the file is 1 MiB");
	CHECK_EQ(FILE_BYTES / PAGE_SIZE, f->mapping->nrpages, "every page is cached");

	// One warm-up pass, then the measured ones.
	pos = 0;
	while (vfs_read(f, ubuf, READ_BYTES, &pos) > 0) {
	}
	u32 start = cp0_read_count();
	unsigned long bytes = 0;
	for (int round = 0; round < ROUNDS; round++) {
		pos = 0;
		ssize_t n;
		while ((n = vfs_read(f, ubuf, READ_BYTES, &pos)) > 0)
			bytes += static_cast<unsigned long>(n);
	}
	unsigned long instructions = (cp0_read_count() - start) * INSTRUCTIONS_PER_COUNT;
	CHECK_EQ(ROUNDS * FILE_BYTES, bytes, "every round reads the whole file");
	unsigned long milli = instructions * 1000 / bytes;
	printk("cached 1 MiB tmpfs read with 64 KiB reads: %lu.%03lu instructions per byte\n", milli / 1000,
	       milli % 1000);
	fput(f);
	file_run_delayed_final_puts();
	return 0;
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv() { run_after_boot(run, __real__ZN5quarn13cpu_idle_loopEv); }
