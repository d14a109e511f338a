// What writing to /dev/console costs at 115200 baud, in emulated
// instructions per byte: 64 KiB of 64-byte text lines go through the
// terminal file, N_TTY's output processing (a carriage return added before
// each newline), the serial core's ring and the 8250's transmit
// interrupts, 16 bytes each.
//
// Two figures. Outside the UART wait: the writer's own run time until its
// write returns; while it waits for room in the ring it sleeps, and the
// processor idles. With the interrupts: the kernel runs twice
// (run-tty-bench), once writing and once sleeping for as long as the write
// took (boot word ttybench.idle_ticks); idling in the wait instruction
// costs the emulator no instructions, so the difference of the two runs'
// instruction counts is all the writing executed, the transmit interrupts
// and the wait for the last bytes included.
//
// Linked with --wrap=root_prepare_and_mount: runs in the init thread after
// the real boot.
#include "../../tests/boot/common/selftest_check.h"
#include "cp0.h"
#include "cp0_timer.h"
#include "file.h"
#include "irq.h"
#include "moduleparam.h"
#include "printk.h"
#include "sched.h"
#include "string.h"
#include "task.h"
#include "timer.h"
#include "tty.h"
#include "vfs.h"

extern "C" void __wrap__ZN5quarn22root_prepare_and_mountEv();

namespace quarn {

#define MODULE_PARAM_PREFIX "ttybench."
unsigned int idle_ticks;
module_param(idle_ticks, uint, 0444);

namespace {

constexpr unsigned int BYTES = 64 * 1024;
constexpr unsigned int LINE = 64;

char text[BYTES];

int open_console(inode_cache *inode, filp *file)
{
	inode_init_once(inode);
	inode->rdev = 5u << 20 | 1;
	inode->mode = S_IFCHR | 0600;
	file->inode = inode;
	file->flags = O_RDWR;
	file->mode = FMODE_READ | FMODE_WRITE;
	atomic_set(&file->count, 1);
	file->ops = &tty_console_fops;
	return file->ops->open(inode, file);
}

void run()
{
	for (unsigned int i = 0; i < BYTES; i++)
		text[i] = (i % LINE == LINE - 1) ? '\n' : static_cast<char>('a' + i % 26);
	static inode_cache inode;
	static filp file;
	int ret = open_console(&inode, &file);
	selftest::check(ret == 0, "open /dev/console", 0, ret);
	if (ret)
		return;

	u32 ticks, writer = 0;
	u32 irqs = kstat_irqs(104);
	if (!idle_ticks) {
		u32 start = cp0_read_count();
		u64 run0 = sched_task_runtime(get_current());
		long written = file.ops->write(&file, user_ptr<const char>(reinterpret_cast<uintptr_t>(text)), BYTES,
					       &file.pos);
		// The writer's own run time up to the return, as instructions
		// (the emulated processor retires two a count tick).
		u64 ran = sched_task_runtime(get_current()) - run0;
		writer = static_cast<u32>(ran * (2ull * cp0_count_frequency / 1000) / 1000000);
		tty_wait_until_sent(file_tty(&file), 0);
		ticks = cp0_read_count() - start;
		selftest::check(written == BYTES, "all written", BYTES, written);
	} else {
		// The same time asleep, in whole ticks and the rest spun.
		u32 start = cp0_read_count();
		schedule_timeout_uninterruptible(static_cast<long>(idle_ticks / (cp0_count_frequency / HZ)));
		while (cp0_read_count() - start < idle_ticks)
			;
		ticks = idle_ticks;
		selftest::check(true, "slept", 0, 0);
	}
	file.ops->release(&inode, &file);
	// Both runs print the same line, so the console costs both the same.
	printk("\nticks %10u ms %6u writer %10u interrupts %6u\n", ticks, ticks / (cp0_count_frequency / 1000), writer,
	       kstat_irqs(104) - irqs);
}

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

}  // namespace

}  // namespace quarn

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	quarn::run();
	selftest::print_summary();
	while (!(quarn::uart[5] & 0x40))
		;
	*quarn::reset_register = 0x80000001;
	for (;;)
		quarn::barrier();
}
