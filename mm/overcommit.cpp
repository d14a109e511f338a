// Overcommit accounting: private writable memory is charged when it is
// mapped, not when it is touched, so that a process can be refused memory
// up front instead of being killed later. And the address-space tunables
// of /proc/sys/vm.
#include "init.h"
#include "mm.h"
#include "mmzone.h"
#include "sysctl.h"

namespace quarn {

// Decides whether a mapping may be charged, against one global page count.
// overcommit_check_and_charge adds the request to vm_committed_pages, then goes by
// overcommit_memory: grant outright, compare the request with an estimate of obtainable pages, or
// hold the running total under overcommit_limit_pages. A refusal takes the charge back. Initcalls
// size the reserves that these tests subtract from free memory.
int overcommit_memory = OVERCOMMIT_GUESS;
int overcommit_ratio = 50;
unsigned long overcommit_kbytes;
unsigned long user_reserve_kbytes = 1UL << 17;
unsigned long admin_reserve_kbytes = 1UL << 13;
unsigned long mmap_min_addr = 4096;
int randomize_va_space = 1;
s64 vm_committed_pages;

namespace {

constexpr unsigned int KB_PER_PAGE_SHIFT = PAGE_SHIFT - 10;

void vm_acct_memory(long pages) { vm_committed_pages += pages; }

int norandmaps_setup(char *)
{
	randomize_va_space = 0;
	return 1;
}
boot_setup("norandmaps", norandmaps_setup);

unsigned long free_kbytes()
{
	return static_cast<unsigned long>(global_page_state(NR_FREE_PAGES)) << KB_PER_PAGE_SHIFT;
}

}  // namespace

void committed_memory_counter_init() { vm_committed_pages = 0; }

unsigned long overcommit_limit_pages()
{
	if (overcommit_kbytes)
		return overcommit_kbytes >> KB_PER_PAGE_SHIFT;
	// Widened first so that the product does not wrap in a 32-bit long; 262144 RAM pages at ratio
	// 50 allow 131072.
	return static_cast<unsigned long>(static_cast<u64>(totalram_pages) * static_cast<unsigned long>(overcommit_ratio) / 100);
}

unsigned long vm_memory_committed()
{
	// The signed counter may dip below zero, which would turn into a huge unsigned value.
	s64 committed = vm_committed_pages;
	return committed > 0 ? static_cast<unsigned long>(committed) : 0;
}

int overcommit_check_and_charge(mm_struct *mm, long pages, int cap_sys_admin)
{
	// Charged first: concurrent charges see each other.
	vm_acct_memory(pages);

	if (overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;

	// Only this request is weighed here, not the sum of earlier charges.
	if (overcommit_memory == OVERCOMMIT_GUESS) {
		long free = global_page_state(NR_FREE_PAGES) + global_page_state(NR_FILE_PAGES) +
			    global_page_state(NR_SLAB_RECLAIMABLE) - global_page_state(NR_SHMEM);
		if (free <= static_cast<long>(totalreserve_pages))
			goto refuse;
		free -= static_cast<long>(totalreserve_pages);
		// The administrator's reserve is not for everyone.
		if (!cap_sys_admin)
			free -= static_cast<long>(admin_reserve_kbytes >> KB_PER_PAGE_SHIFT);
		if (free > pages)
			return 0;
		goto refuse;
	}

	{
		s64 allowed = static_cast<s64>(overcommit_limit_pages());
		if (!cap_sys_admin)
			allowed -= static_cast<s64>(admin_reserve_kbytes >> KB_PER_PAGE_SHIFT);
		// One process may not take the last of it.
		if (mm) {
			// The smaller of the two is held back: a total_vm of 3200 pages costs 100, unless the
			// reserve is less.
			unsigned long reserve = user_reserve_kbytes >> KB_PER_PAGE_SHIFT;
			unsigned long share = mm->total_vm / 32;
			allowed -= static_cast<s64>(share < reserve ? share : reserve);
		}
		// The total already includes this request, so landing exactly on the limit is refused.
		if (vm_committed_pages < allowed)
			return 0;
	}

refuse:
	vm_unacct_memory(pages);
	return -ENOMEM;
}

int overcommit_ratio_sysctl_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
				    loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// A nonzero kilobyte limit overrides the ratio, so a successful write must clear it for the
	// ratio to count.
	if (ret == 0 && write)
		overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_sysctl_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
				     loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		overcommit_ratio = 0;
	return ret;
}

int user_reserve_init()
{
	// 1 GiB free gives 32 MiB; from 4 GiB on the 128 MiB cap holds.
	unsigned long kbytes = free_kbytes() / 32;
	user_reserve_kbytes = kbytes < (1UL << 17) ? kbytes : (1UL << 17);
	return 0;
}
subsys_initcall(user_reserve_init);

int admin_reserve_init()
{
	// The 8 MiB cap is reached at 256 MiB free.
	unsigned long kbytes = free_kbytes() / 32;
	admin_reserve_kbytes = kbytes < (1UL << 13) ? kbytes : (1UL << 13);
	return 0;
}
subsys_initcall(admin_reserve_init);

}  // namespace quarn
