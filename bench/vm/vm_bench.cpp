// Figures of the fault paths, counted in emulated instructions (CP0 Count
// ticks once per two instructions): a user program (vm_bench_user.c) times
// loops of first touches and copy-on-write writes against the same loops
// over pages already in place, and rounds of an mprotect that splits an area
// in three and the one that merges it back.
#include "../../tests/boot/vm/vm_user_runner.h"

#include "printk.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace {

constexpr long PAGES = 64;
constexpr long SPLIT_ROUNDS = 8;

// Instructions per page of the loop between marks first..first+1, less
// the loop between first+1 and first+2.
long per_page(int first)
{
	long with = 2L * static_cast<long>(vm_user::marks[first + 1] - vm_user::marks[first]);
	long without = 2L * static_cast<long>(vm_user::marks[first + 2] - vm_user::marks[first + 1]);
	return (with - without + PAGES / 2) / PAGES;
}

void report()
{
	if (vm_user::mark_count != 11)
		return;
	quarn::printk("anonymous first-touch write fault: %ld instructions\n", per_page(0));
	quarn::printk("anonymous first-touch read fault (zero page): %ld instructions\n", per_page(3));
	quarn::printk("copy-on-write fault after fork: %ld instructions\n", per_page(6));
	long split = 2L * static_cast<long>(vm_user::marks[10] - vm_user::marks[9]);
	quarn::printk("mprotect of one page in a 16-page area and back: %ld instructions\n",
		      (split + SPLIT_ROUNDS / 2) / SPLIT_ROUNDS);
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv()
{
	vm_user::mark_hook = report;
	vm_user::run(__real__ZN5quarn13cpu_idle_loopEv);
}
