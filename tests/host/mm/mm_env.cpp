/*
 * Lets the kernel's memory management run inside an ordinary process. boot() takes one host
 * allocation as physical memory and runs the start-up steps in the order in which they depend on
 * each other. The functions after it answer the calls into other subsystems: some record what was
 * asked in mm_env variables for the tests to inspect, others return fixed results. The variables
 * are not reset between boots, so a process gets only one. Weak definitions give way to stronger
 * ones linked into the same program.
 */
#include "mm_env.h"

#include "../kernel_errno.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "slab_internal.h"
#include "slab_sysfs.h"
#include "oom.h"
#include "vmscan.h"
#include "errno.h"
#include "setup.h"
#include "irqflags.h"
#include "memblock.h"
#include "percpu.h"
#include "pgtable.h"
#include "printk.h"
#include "radix_tree.h"
#include "vmalloc.h"
#include "wait.h"
#include "mutex.h"
#include "dma_mapping.h"
#include "thread_info.h"
#include "rcupdate.h"
#include "slab.h"
#include "sched.h"
#include "string.h"
#include "uaccess.h"
#include "vsprintf.h"

namespace quarn {
// Host address of physical address 0. It is set in boot(), and conversions between physical and
// kernel addresses mean nothing before that.
uintptr_t direct_map_base;
}

namespace {

bool irqs_off;
quarn::alloc_task_state task_state;
unsigned char *ram;
bool booted;

}  // namespace

namespace mm_env {

unsigned long fake_jiffies = 1000;
bool fail_kernel_copies;
bool in_interrupt;
void (*vfree_work)();
std::vector<std::pair<unsigned long, unsigned long>> kernel_flushes;
std::vector<quarn::shrinker *> shrinkers;
bool fail_next_slab_dir;
std::map<std::string, quarn::kmem_cache *> &slab_dirs()
{
	// A static inside the function is built on first use, so it is ready even for a caller that
	// runs during static initialisation.
	static std::map<std::string, quarn::kmem_cache *> dirs;
	return dirs;
}
std::map<std::string, std::string> &slab_links()
{
	static std::map<std::string, std::string> links;
	return links;
}
const char *rodata_text;
int percpu_balance_requests;

std::string &log()
{
	static std::string text;
	return text;
}
void clear_log() { log().clear(); }
// Matches any part of the text since the last clear_log(), so an old message still counts until
// the log is cleared.
bool logged(const std::string &text) { return log().find(text) != std::string::npos; }
void set_task_state(const quarn::alloc_task_state &state) { task_state = state; }
// Valid only after boot() and for addresses below the board's ram_bytes.
void *phys(unsigned long addr) { return ram + addr; }

void boot(const board &b)
{
	using namespace quarn;
	// Globals start from their static values once per process: ctest runs
	// every test in a process of its own.
	if (booted) {
		std::fprintf(stderr, "mm_env::boot: one boot per process (run the tests through ctest)\n");
		std::abort();
	}
	booted = true;
	// Page alignment makes page offsets agree between physical and host addresses. aligned_alloc
	// wants a size that is a multiple of the alignment, so ram_bytes must be whole pages.
	ram = static_cast<unsigned char *>(std::aligned_alloc(PAGE_SIZE, b.ram_bytes));
	// A non-zero fill exposes code that relies on memory nobody has cleared.
	std::memset(ram, 0x5a, b.ram_bytes);
	// Must be set before the boot bitmap is built, as that is written through the direct map.
	direct_map_base = reinterpret_cast<uintptr_t>(ram);
	unsigned long pages = b.ram_bytes >> PAGE_SHIFT;
	unsigned long reserved_end = b.reserved_bytes >> PAGE_SHIFT;
	memblock_add_memory_on_node(0, b.ram_bytes, 0);
	max_low_pfn = max_pfn = pages;
	// Puts the bitmap in the first frame after the reserved part and returns its size in bytes.
	// Frames start out reserved, so what may be used has to be released explicitly.
	unsigned long mapsize = bootmem_node_init(0, reserved_end, 0, pages);
	bootmem_release_range(reserved_end << PAGE_SHIFT, b.ram_bytes - (reserved_end << PAGE_SHIFT));
	// Has to follow the release, which covers the bitmap's own frames too. With 8 MiB there are
	// 2048 frames, so the map takes 256 bytes and this reserves one page.
	bootmem_reserve_range(reserved_end << PAGE_SHIFT, mapsize, BOOTMEM_DEFAULT);
	// The first zone reaches up to the last frame; the second has nothing in it.
	unsigned long max_zone_pfn[MAX_NR_ZONES] = {pages, 0};
	zones_init_from_pfn_limits(max_zone_pfn);
	// An unused directory entry points to the shared invalid table and is not null, which is how
	// the page-table code recognises that no table exists yet. It must be done before vmalloc
	// starts.
	for (pgd_t &entry : kernel_reference_page_directory)
		entry = reinterpret_cast<pgd_t>(invalid_pte_table);
	// Still takes its memory from the boot allocator, so it has to come before the hand-over.
	percpu_areas_boot_setup();
	zonelists_rebuild_and_report();
	if (b.stop_before_handover)
		return;
	// From here on pages come from the page allocator. The slab caches are built on it, and the
	// steps below need those caches in turn.
	bootmem_release_all_free_pages();
	slub_boot_init();
	percpu_maps_move_to_heap();
	vmalloc_boot_init();
	radix_tree_cache_setup();
}

void boot() { boot(board{}); }

}  // namespace mm_env

namespace quarn {

volatile unsigned long jiffies;

int vprintk(const char *fmt, va_list args)
{
	char text[2048];
	// vscnprintf returns the number of characters stored, not the number wanted, so len stays
	// within the buffer even when a long message is cut.
	int len = vscnprintf(text, sizeof(text), fmt, args);
	// A continuation joins the line before it, as on the console.
	const char *start = text;
	// Only the two-byte continuation marker is dropped; other level markers stay in the log. The
	// append below shortens the length to match, so 7 characters with a marker add 5.
	if (len >= 2 && text[0] == '\001' && text[1] == 'c')
		start += 2;
	mm_env::log().append(start, static_cast<size_t>(len - (start - text)));
	return len;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int len = vprintk(fmt, args);
	va_end(args);
	return len;
}

void panic(const char *fmt, ...)
{
	char text[1024];
	va_list args;
	va_start(args, fmt);
	vscnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	// Callers count on panic not returning. The exception keeps that promise and carries the text
	// to the test.
	throw mm_env::panic_error{text};
}

unsigned long arch_local_irq_save()
{
	// Handing back the earlier state makes nesting work: an inner restore gets 1 and leaves
	// interrupts masked until the outer one passes 0.
	unsigned long was = irqs_off;
	irqs_off = true;
	return was;
}
void arch_local_irq_restore(unsigned long flags) { irqs_off = flags != 0; }
void arch_local_irq_disable() { irqs_off = true; }
void arch_local_irq_enable() { irqs_off = false; }
bool arch_irqs_disabled() { return irqs_off; }

alloc_task_state alloc_task_state_get() { return task_state; }
const char *current_task_comm() { return "mm_tests"; }
// The allocator's clock moves only when a test changes fake_jiffies; it is separate from the
// jiffies variable above.
unsigned long mm_jiffies() { return mm_env::fake_jiffies; }
void mm_dump_stack() { printk("Call Trace: (host)\n"); }
void mm_print_modules() {}
void mm_taint_bad_page() {}
unsigned long bdev_count_cached_pages() { return 0; }
// Reclaim and the OOM killer as the allocator tests see them: nothing to
// reclaim, the OOM lock always free, no kill.
void kswapd_wake(zone *, unsigned int, int) {}
unsigned long reclaim_direct_for_allocation(zonelist *, unsigned int, gfp_t, const unsigned long *) { return 0; }
bool oom_zones_try_lock(zonelist *, gfp_t) { return true; }
void oom_zones_unlock(zonelist *, gfp_t) {}
bool out_of_memory_for_allocation(zonelist *, gfp_t, unsigned int, const unsigned long *, bool) { return false; }
void mm_reclaim_enter(slab_reclaim_tally *) {}
void mm_reclaim_leave() {}
void slab_reclaim_tally_add(unsigned long) {}
void mm_congestion_wait(long) {}
void mm_congestion_wait_if_zone_congested(zone *, long) {}
void mm_sleep_one_tick() {}
// The dirty limits (page-cache code) as the allocator tests see them: no
// limit reached, both thresholds 0.
bool zone_dirty_within_limit(zone *) { return true; }
void vmstat_dirty_thresholds(unsigned long *dirty, unsigned long *background)
{
	*dirty = 0;
	*background = 0;
}

kernel_image_sizes kernel_image_sizes_get() { return {600 << 10, 100 << 10, 200 << 10, 120 << 10, 80 << 10}; }

}  // namespace quarn

// The processor layer's side of the mapped kernel area.
namespace quarn {
pte_t invalid_pte_table[PTRS_PER_PTE];
pgd_t kernel_reference_page_directory[PTRS_PER_PGD];
unsigned long _page_cachable_default = 3u << 8;
void (*flush_cache_vmap_op)(unsigned long start, unsigned long end);
void (*flush_cache_vunmap_op)(unsigned long start, unsigned long end);
void set_pte(pte_t *ptep, pte_t pte) { *ptep = pte; }
void tlb_flush_kernel_range(unsigned long start, unsigned long end)
{
	mm_env::kernel_flushes.push_back({start, end});
}
// 1 means "go ahead", so rate-limited messages are not suppressed and tests can look for them.
int __printk_ratelimit(const char *) { return 1; }
int register_shrinker(shrinker *s)
{
	mm_env::shrinkers.push_back(s);
	return 0;
}
// User mappings of vmalloc memory are the address-space code's.
int vm_insert_page(vm_area_struct *, unsigned long, page *) { return -ENOSYS; }
}  // namespace quarn

// The library's other neighbours, as far as the tests reach them.
namespace quarn {
__attribute__((weak)) unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	std::memcpy(to, reinterpret_cast<const void *>(from.addr), n);
	return 0;
}
__attribute__((weak)) task_struct *get_current() { return nullptr; }
__attribute__((weak)) long strnlen_user(user_ptr<const char> src, long n)
{
	const char *text = reinterpret_cast<const char *>(src.addr);
	if (!text)
		return 0;
	long len = static_cast<long>(strnlen(text, static_cast<size_t>(n)));
	// The count includes the terminating zero, and a result above n means no end was found within
	// n. "abc" gives 4 for n = 8, and also 4 for n = 3, where it means too long. A null address
	// gives 0.
	return len < n ? len + 1 : n + 1;
}
// No reader can be in progress on the host: a grace period is over at once.
__attribute__((weak)) void call_rcu_sched(rcu_head *head, void (*func)(rcu_head *head)) { func(head); }
// The callback runs before this returns, so the object around head may already be freed when the
// caller goes on.
__attribute__((weak)) void call_rcu(rcu_head *head, void (*func)(rcu_head *head)) { func(head); }
__attribute__((weak)) bool in_interrupt() { return mm_env::in_interrupt; }
void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }
void prepare_to_wait(waitqueue_head *, waitqueue_entry *, long) {}
// One task on the host: a mutex is only ever taken when free.
void mutex_lock(mutex *lock) { lock->count--; }
void mutex_unlock(mutex *lock) { lock->count++; }
void finish_wait(waitqueue_head *, waitqueue_entry *) {}
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 0; }
long io_schedule_timeout(long) { return 0; }
thread_stack_info *current_thread_info()
{
	// One zeroed block serves the whole process, so what is written to it stays until the end.
	static thread_stack_info info;
	return &info;
}
u32 set_addr_limit(u32 limit) { return limit; }
unsigned long __copy_from_user_inatomic(void *to, user_ptr<const void> from, unsigned long n)
{
	// The result is the number of bytes not copied: n reports a complete failure with the
	// destination untouched, 0 a full copy.
	if (mm_env::fail_kernel_copies)
		return n;
	std::memcpy(to, reinterpret_cast<const void *>(from.addr), n);
	return 0;
}
unsigned long __copy_to_user_inatomic(user_ptr<void> to, const void *from, unsigned long n)
{
	if (mm_env::fail_kernel_copies)
		return n;
	std::memcpy(reinterpret_cast<void *>(to.addr), from, n);
	return 0;
}
void *mips_dma_alloc_coherent(device *, size_t size, dma_addr_t *handle, gfp_t gfp)
{
	// The handle is simply the physical address, and it is left unset when the allocation fails.
	// Freeing needs the same size again, because the page count is derived from it.
	void *p = alloc_pages_exact(size, gfp | GFP_ZERO);
	if (p)
		*handle = virt_to_phys(p);
	return p;
}
void mips_dma_free_coherent(device *, size_t size, void *vaddr, dma_addr_t) { free_pages_exact(vaddr, size); }
bool kernel_rodata_contains(const void *addr)
{
	// Compares for this exact pointer, so an address inside the string does not count as read-only
	// data.
	return mm_env::rodata_text && static_cast<const char *>(addr) == mm_env::rodata_text;
}
void mm_schedule_percpu_balance() { mm_env::percpu_balance_requests++; }
bool mm_in_interrupt() { return mm_env::in_interrupt; }
void mm_cond_resched() {}
// The work is only remembered. A test runs it by calling vfree_work itself, which lets it look at
// the state before and after.
void mm_schedule_vfree_work(void (*work)()) { mm_env::vfree_work = work; }
void arch_halt() { throw mm_env::panic_error{"halted"}; }

namespace {
std::string dir_of(kmem_cache *s)
{
	// The map is keyed by name, so finding a cache's name means walking it and comparing pointers.
	for (auto &[name, cache] : mm_env::slab_dirs())
		if (cache == s)
			return name;
	return "";
}
}  // namespace

int slab_sysfs_directory_add(kmem_cache *s, const char *name)
{
	// The flag clears itself, so one creation fails and a retry can succeed.
	if (mm_env::fail_next_slab_dir) {
		mm_env::fail_next_slab_dir = false;
		return -EEXIST;
	}
	// A name already taken is refused and keeps its first cache.
	if (mm_env::slab_dirs().count(name))
		return -EEXIST;
	mm_env::slab_dirs()[name] = s;
	return 0;
}
void slab_sysfs_directory_remove(kmem_cache *s) { mm_env::slab_dirs().erase(dir_of(s)); }
int slab_sysfs_link(kmem_cache *s, const char *name)
{
	// Stores the directory's name as it is now, so the cache's directory has to be added before a
	// link to it. An existing link of that name is replaced.
	mm_env::slab_links()[name] = dir_of(s);
	return 0;
}
void slab_sysfs_unlink(const char *name) { mm_env::slab_links().erase(name); }
}  // namespace quarn

namespace quarn {

// The device model's "pools" file: no pool here has a device.
int dma_pools_file_create(device *) { return 0; }
void dma_pools_file_remove(device *) {}
// One processor and no reader of a cache across a sleep: nothing to wait for.
void rcu_barrier_sched() {}

}  // namespace quarn
