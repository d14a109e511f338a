// A kernel that logs and then hangs with no console: the emulator's report
// of the run, which ends when its budget is spent, must show the last
// records of the log.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "printk.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

void __wrap_boot_main_sequence()
{
	for (int i = 0; i < 30; i++)
		quarn::printk(KERN_INFO "record %d\n", i);
	quarn::printk(KERN_ERR "last words\tbefore the hang\n");
	// Busy, not a branch to itself: the emulator would take that for a halt.
	static volatile unsigned int spins;
	for (;;)
		spins = spins + 1;
}
