// Host stand-ins for the services the containers library calls before
// their owners exist. Those another fake may also provide are weak.
#include "fake_kernel.h"

#include <cstdlib>
#include <cstdint>

#include "jiffies.h"
#include "page.h"
#include "preempt.h"
#include "rcupdate.h"
#include "sched.h"

namespace {

long pages_out;
int fault_depth;
int wakeup_count;

}  // namespace

namespace fake_kernel {

long pages_in_use() { return pages_out; }
int pagefault_depth() { return fault_depth; }
int wakeups() { return wakeup_count; }

}  // namespace fake_kernel

namespace quarn {

volatile unsigned long jiffies;

// No reader can be in progress on the host: a grace period is over at once.
void call_rcu(rcu_head *head, void (*func)(rcu_head *)) { func(head); }
void call_rcu_sched(rcu_head *head, void (*func)(rcu_head *)) { func(head); }
void synchronize_rcu() {}
void rcu_read_lock() {}
void rcu_read_unlock() {}

__attribute__((weak)) bool in_interrupt() { return false; }
void pagefault_disable() { fault_depth++; }
void pagefault_enable() { fault_depth--; }

__attribute__((weak)) task_struct *get_current() { return nullptr; }
__attribute__((weak)) void set_current_state(long) {}
__attribute__((weak)) void __set_current_state(long) {}
__attribute__((weak)) void schedule() {}
__attribute__((weak)) int wake_up_process(task_struct *)
{
	wakeup_count++;
	return 1;
}

// A page descriptor stands for its frame number, kept in the bits above
// the two low ones that scatter entries use as marks; the host address
// of a frame is the frame number times the page size.
unsigned long page_to_pfn(const page *pg) { return reinterpret_cast<uintptr_t>(pg) >> 2; }
page *pfn_to_page(unsigned long pfn) { return reinterpret_cast<page *>(pfn << 2); }
void *page_address(const page *pg) { return reinterpret_cast<void *>(page_to_pfn(pg) << PAGE_SHIFT); }
page *virt_to_page(const void *addr) { return pfn_to_page(reinterpret_cast<uintptr_t>(addr) >> PAGE_SHIFT); }
page *nth_page(page *pg, unsigned long n) { return pfn_to_page(page_to_pfn(pg) + n); }

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	size_t bytes = PAGE_SIZE << order;
	void *p = std::aligned_alloc(PAGE_SIZE, bytes);
	if (!p)
		return 0;
	if (gfp & __GFP_ZERO)
		__builtin_memset(p, 0, bytes);
	pages_out += 1L << order;
	return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	pages_out -= 1L << order;
	std::free(reinterpret_cast<void *>(addr));
}

}  // namespace quarn
