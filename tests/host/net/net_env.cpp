/*
 * Stands in for the kernel services the network core links against, so that the core runs in an
 * ordinary process under googletest. Memory comes from one block of fake RAM with a page allocator
 * and a slab on top, both counted so a test can notice leaks. Jiffies move only when a test or a
 * sleeping caller advances them, which fires due timers; softirqs and RCU callbacks stay pending
 * until something runs them. Fake devices keep the packets they accept. All state is global, so
 * reset has to run between tests; it destroys leftover devices before clearing the rest and boots
 * the core once per process.
 */
#include "kernel_errno.h"

#include "net_env.h"

#include "shrinker.h"
#include "sock_env.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "../../boot/common/reference_csum.h"
#include "../time/kernel_clock_ids.h"
#include "hrtimer.h"
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mmzone.h"
#include "mutex.h"
#include "nsproxy.h"
#include "cred.h"
#include "device.h"
#include "sysfs.h"
#include "kobject.h"
#include "net/ethtool.h"
#include "module.h"
#include "prandom.h"
#include "wait.h"
#include "pid.h"
#include "net_namespace.h"
#include "net/sch_generic.h"
#include "panic.h"
#include "splice.h"
#include "uaccess.h"
#include "net/etherdevice.h"
#include "net/rtnetlink.h"
#include "net/utils.h"
#include "page.h"
#include "percpu.h"
#include "printk.h"
#include "random.h"
#include "rcupdate.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "timekeeping.h"
#include "vsprintf.h"
#include "workqueue.h"

using namespace quarn;

namespace quarn {
page *mem_map;
uintptr_t direct_map_base;
unsigned long totalram_pages;
volatile unsigned long jiffies;
workqueue *system_wq;
const pipe_buf_ops nosteal_pipe_buf_ops = {};
user_namespace init_user_ns;
}  // namespace quarn

namespace {

// ---- Fake RAM and its page allocator -----------------------------------------------------------

constexpr unsigned long NPAGES = 4096;	// 16 MiB
// Page i of this block is described by descriptors[i]. It is allocated once and kept for the life
// of the process.
u8 *ram;
page descriptors[NPAGES];
u8 block_order[NPAGES];	 // order of the block a page heads
bool page_used[NPAGES];
// Pages handed out and not yet returned, without the slab's own pages.
long pages_out;
// Number of allocations that may still succeed. A negative value means no limit.
long allocations_left = -1;
// Page requests of this order and above fail; 99 is beyond any order in use.
unsigned int failing_order = 99;
// Zero turns this limit off.
size_t failing_kmalloc_above;

// Uses up one unit of the budget per call. With 2 left, two allocations succeed and every later
// one fails, as the count stays at 0 until it is set again.
bool allocation_allowed()
{
	if (allocations_left < 0)
		return true;
	if (allocations_left == 0)
		return false;
	--allocations_left;
	return true;
}

// Does its work only on the first call, so both pages_take and reset may call it. The alignment of
// 32 KiB gives blocks of up to eight pages an address aligned to their own size.
void ram_init()
{
	if (!ram) {
		ram = static_cast<u8 *>(std::aligned_alloc(1 << 15, NPAGES * PAGE_SIZE));
		mem_map = descriptors;
		direct_map_base = reinterpret_cast<uintptr_t>(ram);
		totalram_pages = NPAGES;
	}
}

// First fit over the page array. The search steps by the block size, so a block starts at a
// multiple of it: for order 2 it tries pages 0, 4, 8 and so on. The slab passes count as false, so
// its pages do not show up in pages_in_use. Returns null when no free run is left.
page *pages_take(gfp_t gfp, unsigned int order, bool count)
{
	ram_init();
	unsigned long n = 1UL << order;
	for (unsigned long pfn = 0; pfn + n <= NPAGES; pfn += n) {
		bool free = true;
		for (unsigned long i = 0; i < n && free; i++)
			free = !page_used[pfn + i];
		if (!free)
			continue;
		for (unsigned long i = 0; i < n; i++) {
			page_used[pfn + i] = true;
			std::memset(&descriptors[pfn + i], 0, sizeof(page));
			descriptors[pfn + i].mapcount = -1;
		}
		page *pg = &descriptors[pfn];
		// Only the first page carries the block's reference; the others stay at zero.
		pg->_count = 1;
		block_order[pfn] = static_cast<u8>(order);
		if (order && (gfp & GFP_COMPOUND)) {
			page_flag_set(pg, PG_head);
			// The order is stored in the second page and each tail points back to the head.
			// compound_order and compound_head depend on this, and with them ksize, put_page and
			// cache_of.
			pg[1].lru.prev = reinterpret_cast<list_link *>(static_cast<uintptr_t>(order));
			for (unsigned long i = 1; i < n; i++) {
				page_flag_set(&pg[i], PG_tail);
				pg[i].private_data = reinterpret_cast<unsigned long>(pg);
			}
		}
		if (gfp & __GFP_ZERO)
			std::memset(page_to_virt(pg), 0, n * PAGE_SIZE);
		if (count)
			pages_out += static_cast<long>(n);
		return pg;
	}
	return nullptr;
}

// Expects the first page of a block. The size comes from block_order, since a block that is not
// compound has no order in its descriptors. The slab flag must be tested before the loop clears
// the flags, because slab pages were never added to pages_out.
void pages_release(page *pg)
{
	unsigned long pfn = pfn_of_page(pg);
	unsigned long n = 1UL << block_order[pfn];
	if (!page_flag_test(pg, PG_slab))
		pages_out -= static_cast<long>(n);
	for (unsigned long i = 0; i < n; i++) {
		page_used[pfn + i] = false;
		descriptors[pfn + i].flags = 0;
	}
}

// ---- Slab on those pages -----------------------------------------------------------------------

long objects_out;

}  // namespace

namespace quarn {

// A cache is a stack of free objects. Its pages are never given back, so a freed object only
// returns to the stack.
struct kmem_cache {
	const char *name;
	size_t size;
	void (*ctor)(void *);
	std::vector<void *> free_objects;
};

}  // namespace quarn

namespace {

// Indexed by the power of two of the object size: 7 for 128 bytes up to 13 for 8192. Lower slots
// are not used.
kmem_cache kmalloc_classes[14];

// Takes an object from the cache, first cutting up a new block if none is free. A 128-byte class
// gets 32 objects from one page. An injected failure returns null before anything changes.
void *cache_take(kmem_cache *s, gfp_t gfp)
{
	if (!allocation_allowed())
		return nullptr;
	if (s->free_objects.empty()) {
		// Two pages are enough for the kmalloc classes, as larger requests than 8192 bytes go
		// straight to the page allocator.
		unsigned int order = s->size > PAGE_SIZE ? 1 : 0;
		page *pg = pages_take(GFP_COMPOUND, order, false);
		if (!pg)
			return nullptr;
		page_flag_set(pg, PG_slab);
		// Records the owning cache in the page, so that cache_of can find it from a bare pointer
		// and kfree needs no size.
		pg->mapping = reinterpret_cast<address_space *>(s);
		u8 *base = static_cast<u8 *>(page_to_virt(pg));
		size_t bytes = PAGE_SIZE << order;
		for (size_t off = 0; off + s->size <= bytes; off += s->size)
			s->free_objects.push_back(base + off);
	}
	// The object freed last is reused first.
	void *p = s->free_objects.back();
	s->free_objects.pop_back();
	objects_out++;
	if (gfp & __GFP_ZERO)
		std::memset(p, 0, s->size);
	else
		std::memset(p, 0xA5, s->size);	// what a reused object would hold
	// Runs on each allocation, not once per slab page, because the fill above has just overwritten
	// whatever the constructor set up earlier.
	if (s->ctor && !(gfp & __GFP_ZERO))
		s->ctor(p);
	return p;
}

// Goes to the head page first: in a two-page slab block only the head has the slab flag. Returns
// null for a block that came directly from the page allocator.
kmem_cache *cache_of(const void *p)
{
	page *pg = compound_head(virt_to_page_inline(p));
	return page_flag_test(pg, PG_slab) ? reinterpret_cast<kmem_cache *>(pg->mapping) : nullptr;
}

bool irqs_off;
thread_stack_block current_block;
task_struct current_task;
std::string kernel_log;

void (*softirq_handlers[NR_SOFTIRQS])(softirq_action *);
softirq_action softirq_entries[NR_SOFTIRQS];

hrtimer *last_timer;

// In the order of arming, not of expiry; run_timers searches for the earliest.
std::vector<wheel_timer *> armed_timers;
std::vector<std::string> link_message_log;
std::vector<rcu_head *> rcu_pending;
std::vector<std::string> links;
void (*sleep_hook)();
// Number of device_rename calls that are still to fail.
int rename_failures;

}  // namespace

namespace quarn {

irq_cpustat irq_stat;

// Rounds the size up so that neighbouring objects stay aligned: 100 bytes become 104, or 112 with
// SLAB_HWCACHE_ALIGN. The alignment argument is ignored.
kmem_cache *kmem_cache_create(const char *name, size_t size, size_t, unsigned long flags, void (*ctor)(void *))
{
	size_t align = (flags & SLAB_HWCACHE_ALIGN) ? 16 : 8;
	auto *s = new kmem_cache{name, (size + align - 1) & ~(align - 1), ctor, {}};
	return s;
}
void kmem_cache_destroy(kmem_cache *cache) { delete cache; }
void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags) { return cache_take(cache, flags); }
void kmem_cache_free(kmem_cache *cache, void *object)
{
	objects_out--;
	cache->free_objects.push_back(object);
}

// Three routes by size: zero gives the special non-null pointer, up to 8192 bytes comes from a
// power-of-two class of at least 128, and more comes as whole pages. So 200 bytes use the 256-byte
// class, and 10000 bytes take order 2, which is 16384 bytes.
void *__kmalloc(size_t size, gfp_t flags)
{
	if (!size)
		return KMALLOC_ZERO_SIZE;
	// Checked before the budget, so a request refused for its size does not use up an allowed
	// allocation.
	if (failing_kmalloc_above && size > failing_kmalloc_above)
		return nullptr;
	if (size > 8192) {
		if (!allocation_allowed())
			return nullptr;
		unsigned int order = 0;
		while ((PAGE_SIZE << order) < size)
			order++;
		// The block is made compound even if the caller did not ask, because ksize reads its order
		// back from the page.
		page *pg = pages_take(flags | GFP_COMPOUND, order, true);
		if (!pg)
			return nullptr;
		objects_out++;
		return page_to_virt(pg);
	}
	unsigned int index = 7;
	while ((1u << index) < size)
		index++;
	kmem_cache *s = &kmalloc_classes[index];
	// The classes start out zeroed, so the size is filled in on use, always with the same value
	// for a given slot.
	s->size = 1u << index;
	return cache_take(s, flags);
}
// Slab objects go back to their cache, and anything else is a page block whose reference is
// dropped. Null and the zero-size pointer are ignored, matching __kmalloc, which does not count
// them either.
void kfree(const void *block)
{
	if (kmalloc_zero_or_null(block))
		return;
	if (kmem_cache *s = cache_of(block)) {
		kmem_cache_free(s, const_cast<void *>(block));
		return;
	}
	objects_out--;
	put_page(virt_to_page_inline(block));
}
void kfree_inline(const void *block) { kfree(block); }
void *kmem_cache_alloc_inline(kmem_cache *cache, gfp_t flags) { return kmem_cache_alloc(cache, flags); }
void kmem_cache_free_inline(kmem_cache *cache, void *object) { kmem_cache_free(cache, object); }
// Reports the usable size, not the requested one: a block asked for with 200 bytes gives 256.
size_t ksize(const void *block)
{
	if (kmalloc_zero_or_null(block))
		return 0;
	if (kmem_cache *s = cache_of(block))
		return s->size;
	page *pg = compound_head(virt_to_page_inline(block));
	return PAGE_SIZE << compound_order(pg);
}
void kvfree(const void *block) { kfree(block); }
// On failure the usable size is set to 0, because ksize gives 0 for null.
void *kmalloc_sized(size_t size, gfp_t flags, size_t *usable)
{
	void *block = __kmalloc(size, flags);
	*usable = ksize(block);
	return block;
}
void kzfree(const void *block) { kfree(block); }
void *vmalloc(unsigned long size) { return __kmalloc(size, GFP_KERNEL); }
void *vzalloc(unsigned long size) { return __kmalloc(size, GFP_KERNEL | __GFP_ZERO); }
void vfree(const void *addr) { kfree(addr); }
void *kmemdup(const void *src, size_t len, gfp_t flags)
{
	void *p = __kmalloc(len, flags);
	if (p)
		std::memcpy(p, src, len);
	return p;
}
char *kstrdup(const char *text, gfp_t flags)
{
	return text ? static_cast<char *>(kmemdup(text, std::strlen(text) + 1, flags)) : nullptr;
}
// There is a single copy, as for one CPU, and it starts zeroed.
void *__alloc_percpu(size_t size, size_t) { return __kmalloc(size, GFP_KERNEL | __GFP_ZERO); }
void free_percpu(void *p) { kfree(p); }
bool slab_allocator_ready() { return true; }
// No reclaim here: the caches registered are never asked.
int register_shrinker(shrinker *) { return 0; }

// The order limit is tested first and leaves the budget alone. With a limit of 1, single pages
// still succeed while every larger block fails.
page *alloc_pages(gfp_t gfp, unsigned int order)
{
	if (order >= failing_order || !allocation_allowed())
		return nullptr;
	return pages_take(gfp, order, true);
}
page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, zonelist *, const unsigned long *)
{
	return alloc_pages(gfp, order);
}
// The order argument is not needed, since pages_release looks it up. The page must be the first of
// its block.
void __free_pages(page *pg, unsigned int)
{
	if (--pg->_count == 0)
		pages_release(pg);
}
// Accepts a tail page too: references are counted on the head, and the whole block goes when the
// last one is dropped.
void put_page(page *pg)
{
	page *head = compound_head(pg);
	if (--head->_count == 0)
		pages_release(head);
}
bool __get_page_tail(page *pg)
{
	compound_head(pg)->_count++;
	return true;
}
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	page *pg = alloc_pages(gfp, order);
	return pg ? reinterpret_cast<unsigned long>(page_to_virt(pg)) : 0;
}
unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }
// Address 0, which __get_free_pages returns on failure, is ignored.
void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page_inline(reinterpret_cast<void *>(addr)), order);
}
void *page_address(const page *pg) { return page_to_virt(pg); }
page *virt_to_page(const void *addr) { return virt_to_page_inline(addr); }
unsigned long page_to_pfn(const page *pg) { return pfn_of_page(pg); }
page *pfn_to_page(unsigned long pfn) { return page_of_pfn(pfn); }
page *nth_page(page *pg, unsigned long n) { return pg + n; }
bool gfp_allows_reserve_access(gfp_t gfp) { return (gfp & GFP_USE_RESERVES) && !(gfp & GFP_NO_RESERVES); }

// ---- Context, interrupts, softirqs -----------------------------------------------------------

unsigned long arch_local_irq_save()
{
	unsigned long was = irqs_off;
	irqs_off = true;
	return was;
}
void arch_local_irq_restore(unsigned long flags) { irqs_off = flags != 0; }
void arch_local_irq_disable() { irqs_off = true; }
void arch_local_irq_enable() { irqs_off = false; }
bool arch_irqs_disabled() { return irqs_off; }

thread_stack_info *current_thread_info() { return &current_block.info; }
task_struct *get_current() { return &current_task; }
// This and the next two are computed from the preempt count, so code sees the context that
// enter_hardirq or softirq_process_pending has set up.
bool in_interrupt() { return preempt_count() & IN_INTERRUPT_MASK; }
bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }
bool in_nmi() { return false; }

void softirq_set_handler(unsigned int vector, void (*handler)(softirq_action *))
{
	softirq_handlers[vector] = handler;
}
// Only sets a bit. The handler runs at the next softirq_process_pending, never inside the call
// that raises it.
void softirq_mark_pending(unsigned int vector) { irq_stat.softirq_pending |= 1u << vector; }
void softirq_raise_irqs_disabled(unsigned int vector) { softirq_mark_pending(vector); }
void softirq_raise(unsigned int vector) { softirq_mark_pending(vector); }
// Does nothing inside an interrupt or softirq, so handlers never nest. Vectors run from the lowest
// up.
void softirq_process_pending()
{
	if (in_interrupt())
		return;
	for (int pass = 0; pass < 10 && irq_stat.softirq_pending; pass++) {
		u32 pending = irq_stat.softirq_pending;
		// Cleared before the handlers run, so that a vector raised by a handler is kept for the
		// next pass. After ten passes, whatever is still raised stays pending for a later call.
		irq_stat.softirq_pending = 0;
		preempt_count_add(SOFTIRQ_OFFSET);
		for (unsigned int v = 0; v < NR_SOFTIRQS; v++)
			if ((pending & (1u << v)) && softirq_handlers[v])
				softirq_handlers[v](&softirq_entries[v]);
		preempt_count_sub(SOFTIRQ_OFFSET);
	}
}
// The count goes down first; the pending softirqs run only when this was the outermost section.
void __local_bh_enable_ip(unsigned long, s32 amount)
{
	preempt_count_sub(amount);
	if (!in_interrupt() && irq_stat.softirq_pending)
		softirq_process_pending();
}

// ---- Time, timers, work, sleeping ------------------------------------------------------------

ktime clock_offset_ns;
// A jiffy is 4 ms, so 1000 jiffies read as 4 seconds. clock_offset_ns lets a test move this clock
// without firing timers.
ktime ktime_get() { return static_cast<ktime>(jiffies) * 4000000 + clock_offset_ns; }
// Real time starts 1000 seconds ahead, so at jiffy 1000 it reads 1004 seconds. The clock id is
// ignored, and so is clock_offset_ns; only real_time_extra_ns shifts it.
ktime ktime_get_with_offset(int)
{
	return 1000000000000LL + static_cast<ktime>(jiffies) * 4000000 + net_env::real_time_extra_ns;
}
void hrtimer_init(hrtimer *timer, int, int)
{
	std::memset(timer, 0, sizeof(*timer));
}
// The timer is only noted, never fired by the passing of time. A test fetches it with last_hrtimer
// and runs it with fire_hrtimer.
int hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64, int)
{
	timer->node.expires = tim;
	timer->state = HRTIMER_STATE_ENQUEUED;
	last_timer = timer;
	return 0;
}
int hrtimer_try_to_cancel(hrtimer *timer)
{
	int was = timer->state != HRTIMER_STATE_INACTIVE;
	timer->state = HRTIMER_STATE_INACTIVE;
	return was;
}
int hrtimer_cancel(hrtimer *timer) { return hrtimer_try_to_cancel(timer); }
// The work runs at once, inside the caller, so it must not need a lock that the caller holds.
bool queue_work_on(int, workqueue *, work_struct *work)
{
	work->func(work);
	return true;
}
// Sleeping moves the clock and fires the timers due on the way. The hook runs afterwards, so a
// test can change what a waiting loop looks at.
void msleep(unsigned int msecs)
{
	net_env::advance_jiffies(msecs_to_jiffies(msecs));
	if (sleep_hook)
		sleep_hook();
}
// Another task runs: the softirq thread among them.
void yield() { softirq_process_pending(); }
void schedule() {}
void dump_stack() {}
// A count of 1 means the mutex is free.
int mutex_trylock(mutex *lock)
{
	if (lock->count != 1)
		return 0;
	lock->count = 0;
	return 1;
}

// A fixed generator, so a run can be repeated. The seed is not part of reset, so the bytes a test
// gets depend on what ran before it.
void get_random_bytes(void *buf, int nbytes)
{
	static u32 seed = 0x12345678;
	auto *p = static_cast<u8 *>(buf);
	for (int i = 0; i < nbytes; i++) {
		seed = seed * 1103515245 + 12345;
		// Takes bits 16 to 23, since the lowest bits of such a generator repeat after a short
		// period.
		p[i] = static_cast<u8>(seed >> 16);
	}
}

u32 csum_partial(const void *buf, int len, u32 sum) { return reference::csum(buf, len, sum); }
u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum)
{
	std::memcpy(dst, src, static_cast<size_t>(len));
	return csum_partial(dst, len, sum);
}
u32 full_name_hash(const char *name, unsigned int len)
{
	u32 hash = 0;
	while (len--)
		hash = (hash + static_cast<u8>(*name++)) * 0x9e3779b1u;
	return hash;
}

// ---- Timers, delayed work, RCU, waits ---------------------------------------------------------

unsigned long msecs_to_jiffies(unsigned int m) { return (m + 3) / 4; }
// A null next pointer marks the timer as not pending.
void init_timer_key(wheel_timer *timer, unsigned int, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->entry.prev = nullptr;
}
// Returns 1 if the timer was armed and 0 if not, which mod_timer passes on to its caller.
int del_timer(wheel_timer *timer)
{
	for (auto it = armed_timers.begin(); it != armed_timers.end(); ++it) {
		if (*it == timer) {
			armed_timers.erase(it);
			timer->entry.next = nullptr;
			return 1;
		}
	}
	return 0;
}
int mod_timer(wheel_timer *timer, unsigned long expires)
{
	int was = del_timer(timer);
	timer->expires = expires;
	// Linked to itself merely to be non-null, which timer_pending takes as armed. The real list is
	// armed_timers.
	timer->entry.next = &timer->entry;
	armed_timers.push_back(timer);
	return was;
}
void add_timer(wheel_timer *timer) { mod_timer(timer, timer->expires); }
// Moves the expiry of an armed timer only; one that has fired or was deleted stays off.
int mod_timer_pending(wheel_timer *timer, unsigned long expires)
{
	return timer_pending(timer) ? mod_timer(timer, expires) : 0;
}
void set_timer_slack(wheel_timer *, int) {}
// To the nearest whole second, never into the past.
unsigned long round_jiffies(unsigned long j)
{
	unsigned long original = j;
	unsigned long rem = j % HZ;
	// Rounds down only in the first quarter of a second. With 250 jiffies to the second, 1030
	// becomes 1000 and 1100 becomes 1250. If the result is not after the current time, the
	// original value is returned.
	j = rem < HZ / 4 ? j - rem : j - rem + HZ;
	return time_after(j, jiffies) ? j : original;
}
unsigned long round_jiffies_relative(unsigned long j) { return round_jiffies(j + jiffies) - jiffies; }
void delayed_work_timer_fn(unsigned long data)
{
	auto *dwork = reinterpret_cast<delayed_work *>(data);
	// Cleared before the function runs, so that the work can queue itself again from inside it.
	dwork->work.data &= ~WORK_STRUCT_PENDING;
	dwork->work.func(&dwork->work);
}
// Work that is already queued keeps its old deadline and the call returns false. Use
// mod_delayed_work_on to move it. Even a delay of 0 waits for the next run of the timers.
bool queue_delayed_work_on(int, workqueue *, delayed_work *dwork, unsigned long delay)
{
	if (dwork->work.data & WORK_STRUCT_PENDING)
		return false;
	dwork->work.data |= WORK_STRUCT_PENDING;
	dwork->timer.function = delayed_work_timer_fn;
	dwork->timer.data = reinterpret_cast<unsigned long>(dwork);
	mod_timer(&dwork->timer, jiffies + delay);
	return true;
}
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
	bool was = del_timer(&dwork->timer);
	// Without this, the queueing below would see the work as pending and leave it without a timer.
	dwork->work.data &= ~WORK_STRUCT_PENDING;
	queue_delayed_work_on(cpu, wq, dwork, delay);
	return was;
}
void call_rcu(rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	rcu_pending.push_back(head);
}
void call_rcu_sched(rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
void call_rcu_bh(rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
// Every callback queued so far runs (a grace period, then the callbacks).
void rcu_barrier()
{
	// Callbacks may queue further callbacks. Each batch is swapped out before it runs, so the
	// vector being walked does not change, and the loop ends only when no new ones have come.
	while (!rcu_pending.empty()) {
		std::vector<rcu_head *> now;
		now.swap(rcu_pending);
		for (rcu_head *head : now) {
			auto offset = reinterpret_cast<uintptr_t>(head->func);
			// A value this small is no function but the offset of the rcu_head within its object,
			// as kfree_rcu encodes it. With an offset of 16, the block to free starts 16 bytes
			// before the head.
			if (offset < 4096)
				kfree(reinterpret_cast<char *>(head) - offset);
			else
				head->func(head);
		}
	}
}
// Returns without running callbacks; those queued with call_rcu wait for rcu_barrier.
void synchronize_rcu() {}
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
void prepare_to_wait(waitqueue_head *, waitqueue_entry *, long) {}
void finish_wait(waitqueue_head *, waitqueue_entry *) {}
int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 1; }

// ---- The device model, sysfs links, ids, modules -----------------------------------------------

void device_initialize(device *dev) { dev->kobj.refs.refcount = 1; }
int dev_set_name(device *dev, const char *fmt, ...)
{
	char name[64];
	va_list args;
	va_start(args, fmt);
	vscnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	// The old name is freed before the new one is made, so on failure the device has no name and
	// the caller gets -ENOMEM.
	kfree(dev->kobj.name);
	dev->kobj.name = kstrdup(name, GFP_KERNEL);
	return dev->kobj.name ? 0 : -ENOMEM;
}
int device_add(device *dev)
{
	dev->kobj.state |= KOBJ_IN_SYSFS;
	return 0;
}
void device_del(device *dev) { dev->kobj.state &= ~KOBJ_IN_SYSFS; }
kobject *kobject_get(kobject *kobj)
{
	kobj->refs.refcount++;
	return kobj;
}
// On the last reference the name goes first, as the class release may free the memory that holds
// the device. Nothing may touch the device after that call.
void put_device(device *dev)
{
	if (--dev->kobj.refs.refcount)
		return;
	kfree(dev->kobj.name);
	dev->kobj.name = nullptr;
	if (dev->cls && dev->cls->dev_release)
		dev->cls->dev_release(dev);
}
int device_rename(device *dev, const char *name)
{
	// An injected failure leaves the old name in place.
	if (rename_failures > 0) {
		rename_failures--;
		return -ENOMEM;
	}
	kfree(dev->kobj.name);
	dev->kobj.name = kstrdup(name, GFP_KERNEL);
	return 0;
}
int __class_register(device_class *, void *) { return 0; }
// The queue objects and attribute groups of network devices: sysfs itself is
// not in the fixture.
int kobject_init_and_add(kobject *kobj, const kobject_type_ops *ktype, kobject *, const char *, ...)
{
	kobj->ktype = ktype;
	kobj->refs.refcount = 1;
	return 0;
}
// The last put calls the type's release, which may free the object. An object without a type or
// release is just left.
void kobject_put(kobject *kobj)
{
	if (--kobj->refs.refcount == 0 && kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
}
int kobject_uevent(kobject *, uevent_action) { return 0; }
kset *kset_create_and_add(const char *, const kset_uevent_hooks *, kobject *)
{
	return static_cast<kset *>(kzalloc(sizeof(kset), GFP_KERNEL));
}
void kset_unregister(kset *set) { kfree(set); }
int kobject_ns_ops_register(const kobject_ns_type_ops *) { return 0; }
int class_create_file_ns(device_class *, const class_attr *, const void *) { return 0; }
void class_remove_file_ns(device_class *, const class_attr *, const void *) {}
int sysfs_create_group(kobject *, const sysfs_attr_group *) { return 0; }
void sysfs_remove_group(kobject *, const sysfs_attr_group *) {}
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 4); }
// Weak: a test that links the device-settings request gets the real one.
__attribute__((weak)) int __ethtool_get_settings(net_device *, ethtool_link_settings *) { return -EOPNOTSUPP; }
int add_uevent_var(uevent_env_buffer *, const char *, ...) { return 0; }
// Recorded as owner name, slash, link name, with a question mark for an owner without a name.
int sysfs_create_link(kobject *kobj, kobject *, const char *name)
{
	links.push_back(std::string(kobj->name ? kobj->name : "?") + "/" + name);
	return 0;
}
void sysfs_remove_link(kobject *kobj, const char *name)
{
	// The key is built from the owner's current name. A link has to be removed before its owner is
	// renamed, or it is not found and stays in the list.
	std::string key = std::string(kobj->name ? kobj->name : "?") + "/" + name;
	for (auto it = links.begin(); it != links.end(); ++it)
		if (*it == key) {
			links.erase(it);
			return;
		}
}
// Numbers only go up and are never reused, so each one is unique within the process.
int proc_inum_allocate(unsigned int *inum)
{
	static unsigned int next = 0xF0000000;
	*inum = next++;
	return 0;
}
void proc_inum_release(unsigned int) {}
bool try_module_get(module *) { return true; }
void module_put(module *) {}
void add_device_randomness(const void *, unsigned int) {}
// Another fixed sequence, separate from get_random_bytes and likewise not restarted by reset.
u32 prandom_u32()
{
	static u32 state = 0x2545F491;
	state = state * 1664525 + 1013904223;
	return state;
}
void prandom_bytes(void *buf, size_t len)
{
	auto *p = static_cast<u8 *>(buf);
	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<u8>(prandom_u32() >> 24);
}
// Always moves the data to a new block. If that allocation fails, the old block is neither freed
// nor changed and still belongs to the caller.
void *krealloc(const void *block, size_t new_size, gfp_t flags)
{
	void *p = __kmalloc(new_size, flags);
	if (p && block) {
		size_t old = ksize(block);
		// Copies the smaller of the two sizes, so neither block is overrun. The old size is the
		// usable one from ksize.
		std::memcpy(p, block, old < new_size ? old : new_size);
	}
	if (p)
		kfree(block);
	return p;
}
char *get_task_comm(char *buf, task_struct *)
{
	std::strcpy(buf, "net_core");
	return buf;
}
task_struct *find_task_by_vpid(int nr) { return nr == current_task.pid ? &current_task : nullptr; }

// ---- The kernel log and the device model's corners -------------------------------------------

int vprintk(const char *fmt, va_list args)
{
	char text[1024];
	int len = vscnprintf(text, sizeof(text), fmt, args);
	kernel_log.append(text, static_cast<size_t>(len));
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
int dev_printk_emit(int, const device *, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int len = vprintk(fmt, args);
	va_end(args);
	return len;
}
const char *dev_driver_string(const device *) { return "driver"; }
const char *dev_name(const device *) { return "parent"; }

// Prints the whole log, which ends with the panic message, and then aborts the test process.
[[noreturn]] void panic(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	std::fprintf(stderr, "panic: %s\n", kernel_log.c_str());
	std::abort();
}

// Returns the number of bytes not copied, which is 0 here in every case.
unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	std::memcpy(to, reinterpret_cast<const void *>(from.addr), n);
	return 0;
}
char *kstrndup(const char *text, size_t max, gfp_t flags)
{
	size_t len = strnlen(text, max);
	char *p = static_cast<char *>(__kmalloc(len + 1, flags));
	if (p) {
		std::memcpy(p, text, len);
		p[len] = 0;
	}
	return p;
}

// The pipe takes every page it is given: the fixture counts the bytes
// and drops the references the pipe would hold.
ssize_t splice_fill_pipe(pipe_info *, splice_page_set *set)
{
	ssize_t total = 0;
	for (unsigned int i = 0; i < set->nr_pages; i++) {
		total += set->partial[i].len;
		// The bytes are copied out before the release below, which may free the page.
		net_env::spliced().push_back(std::string(static_cast<char *>(page_address(set->pages[i])) +
							     set->partial[i].offset,
						     set->partial[i].len));
		set->release(set, i);
	}
	// Tells the caller that no page is left over for it to release.
	set->nr_pages = 0;
	return total;
}

}  // namespace quarn

// ---- Link messages: recorded ("NEWLINK <name> <changed flags>"; a deletion
// message is "DELLINK built" and "DELLINK sent"). Weak: a test that links
// routing netlink's link messages gets the real ones. ---------------------------------------

namespace quarn {

__attribute__((weak)) void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t)
{
	char text[64];
	std::snprintf(text, sizeof(text), "%s %s %#x", type == 16 ? "NEWLINK" : "LINK?", dev->name, change);
	link_message_log.push_back(text);
}
// Returns an empty packet, so that the caller has something to pass to rtmsg_ifinfo_send, which
// frees it.
__attribute__((weak)) skbuff *rtmsg_ifinfo_build_skb(int type, net_device *dev, unsigned int, gfp_t flags)
{
	link_message_log.push_back(std::string(type == 17 ? "DELLINK" : "LINK?") + " built " + dev->name);
	return alloc_skb(0, flags);
}
__attribute__((weak)) void rtmsg_ifinfo_send(skbuff *skb, net_device *dev, gfp_t)
{
	link_message_log.push_back(std::string("DELLINK sent ") + dev->name);
	kfree_skb(skb);
}
// Routing netlink is not linked here: no id announcement, no link kind.
__attribute__((weak)) void rtnl_net_notifyid(net *, int) {}
bool netdev_link_kind_dellink(net_device *, list_link *) { return false; }

}  // namespace quarn

// ---- Fake devices ----------------------------------------------------------------------------

namespace {

// Lives in the device's private area and leads from a net_device back to its fake_device.
struct fake_priv {
	net_env::fake_device *fd;
};

// A result of 0 accepts the packet, which then belongs to sent until drop_sent. With any other
// result it stays the caller's. The hook runs before this choice, so it can still set tx_result
// for the packet in hand.
int fake_transmit(skbuff *skb, net_device *dev)
{
	auto *priv = static_cast<fake_priv *>(netdev_priv(dev));
	net_env::fake_device *fd = priv->fd;
	fd->transmits++;
	if (fd->on_transmit)
		fd->on_transmit(fd, skb);
	if (fd->tx_result == 0)
		fd->sent.push_back(skb);
	return fd->tx_result;
}

// Every fake device still alive, so that reset can destroy those a test left behind.
std::vector<net_env::fake_device *> devices;

net_env::fake_device *new_fake(const char *name, u64 features, u8 addr_last, unsigned int txqs)
{
	auto *fd = new net_env::fake_device;
	fd->ops.transmit_frame = fake_transmit;
	net_device *dev = alloc_netdev_mqs(sizeof(fake_priv), name, 0, ether_setup, txqs, 1);
	static_cast<fake_priv *>(netdev_priv(dev))->fd = fd;
	// The device points into fd, so fd must outlive it. destroy_device therefore deletes fd last.
	dev->driver_ops = &fd->ops;
	dev->features = features;
	const u8 addr[6] = {2, 0, 0, 0, 0, addr_last};
	std::memcpy(dev->address, addr, 6);
	fd->dev = dev;
	devices.push_back(fd);
	return fd;
}

}  // namespace

namespace net_env {

std::vector<std::string> &spliced()
{
	static std::vector<std::string> pieces;
	return pieces;
}
long pages_in_use() { return pages_out; }
// Heads in the socket-buffer head cache are free ones: back first.
long objects_in_use()
{
	skb_head_cache_drain();
	return objects_out;
}
// The next n allocations succeed and the rest fail; 0 fails at once and a negative number lifts
// the limit.
void fail_allocations_after(long n) { allocations_left = n; }
void fail_page_orders_from(unsigned int order) { failing_order = order; }
void fail_kmalloc_above(size_t size) { failing_kmalloc_above = size; }
std::string &log() { return kernel_log; }
void clear_log() { kernel_log.clear(); }
bool log_has(const std::string &text) { return kernel_log.find(text) != std::string::npos; }
// Jumps without firing timers. Use advance_jiffies to have them run on the way.
void set_jiffies(unsigned long j) { jiffies = j; }
s64 real_time_extra_ns;
// Fires the due timers from the earliest expiry on, with ties in the order of arming. The list is
// searched afresh after each one, because a timer function may arm or delete others.
void run_timers()
{
	for (;;) {
		wheel_timer *due = nullptr;
		for (wheel_timer *t : armed_timers)
			if (!time_after(t->expires, jiffies) && (!due || time_before(t->expires, due->expires)))
				due = t;
		if (!due)
			return;
		// Taken off before the call, so that the function can arm its own timer again.
		del_timer(due);
		due->function(due->data);
	}
}
// Goes one jiffy at a time, so a timer function sees the jiffy at which it was due and a timer
// rearmed on the way still fires within the same call.
void advance_jiffies(unsigned long j)
{
	while (j--) {
		jiffies = jiffies + 1;
		run_timers();
	}
}
void run_rcu() { rcu_barrier(); }
void advance_clock_ns(ktime ns) { clock_offset_ns += ns; }
void on_sleep(void (*hook)()) { sleep_hook = hook; }
std::vector<std::string> &sysfs_links() { return links; }
void fail_renames(int n) { rename_failures = n; }
void run_softirqs() { softirq_process_pending(); }
u32 pending_softirqs() { return irq_stat.softirq_pending; }
void enter_hardirq() { preempt_count_add(HARDIRQ_OFFSET); }
// Does not run softirqs raised meanwhile; they wait for run_softirqs or the end of a section with
// bottom halves disabled.
void leave_hardirq() { preempt_count_sub(HARDIRQ_OFFSET); }
hrtimer *last_hrtimer() { return last_timer; }
void fire_hrtimer(hrtimer *timer)
{
	// Set before the call, so that a restart from inside the function is not overwritten.
	timer->state = HRTIMER_STATE_INACTIVE;
	timer->function(timer);
}
u32 current_flags() { return current_task.flags; }

// Puts a device on the namespace's lists without going through registration. An index of 0 picks a
// new one.
void list_device(net_device *dev, int ifindex)
{
	rtnl_lock();
	dev->ifindex = ifindex ? ifindex : dev_new_index(&init_net);
	list_netdevice(dev);
	dev->reg_state = reg_state_registered;
	rtnl_unlock();
}

void unlist_device(net_device *dev)
{
	rtnl_lock();
	unlist_netdevice(dev);
	dev->reg_state = reg_state_uninitialized;
	rtnl_unlock();
}

// Gives a device that is up and listed without calling register_netdev. registered is not set
// here, which makes destroy_device take it off the lists instead of unregistering it.
fake_device *make_device(const char *name, u64 features, u8 addr_last)
{
	fake_device *fd = new_fake(name, features, addr_last, 1);
	net_device *dev = fd->dev;
	dev->flags |= IFF_UP;
	set_bit(dev_state_running, &dev->link_state);
	set_bit(dev_state_present, &dev->link_state);
	list_device(dev);
	return fd;
}

// The device is neither listed nor registered, so a test can take those steps itself.
fake_device *alloc_device(const char *name, unsigned int txqs, u8 addr_last)
{
	return new_fake(name, 0, addr_last, txqs);
}

fake_device *register_device(const char *name, unsigned int txqs, u8 addr_last)
{
	fake_device *fd = new_fake(name, 0, addr_last, txqs);
	// Expected, not asserted, because googletest's fatal assertions cannot be used in a function
	// that returns a value.
	EXPECT_EQ(0, register_netdev(fd->dev));
	fd->registered = fd->dev->reg_state == reg_state_registered;
	return fd;
}

// Valid only for devices made by new_fake, since it reads their private area as a fake_priv.
fake_device *fake_of(const net_device *dev) { return static_cast<fake_priv *>(netdev_priv(dev))->fd; }

std::vector<std::string> &link_messages() { return link_message_log; }

void drop_sent(fake_device *fd)
{
	for (skbuff *skb : fd->sent)
		kfree_skb(skb);
	fd->sent.clear();
}

// Undoes whichever of the three ways the device was made. The registration state is checked as
// well, because a test may already have unregistered the device itself. fd must not be used
// afterwards.
void destroy_device(fake_device *fd)
{
	// Packets go first, while the device they may refer to still exists.
	drop_sent(fd);
	if (fd->registered && fd->dev->reg_state == reg_state_registered)
		unregister_netdev(fd->dev);
	else if (fd->dev->reg_state == reg_state_registered)
		unlist_device(fd->dev);
	free_netdev(fd->dev);
	for (auto it = devices.begin(); it != devices.end(); ++it)
		if (*it == fd) {
			devices.erase(it);
			break;
		}
	delete fd;
}

void drain_frag_caches()
{
	skb_frag_spare_release();
	for (skbuff_frag_cache *cache : {&netdev_frag_cache, &napi_frag_cache}) {
		if (!cache->pg)
			continue;
		// The cache takes its page references in advance, and bias is the number not handed out
		// yet. With a count of 10 and a bias of 8, two fragments still hold the page and it stays;
		// at zero it is released here.
		cache->pg->_count -= static_cast<int>(cache->bias);
		if (cache->pg->_count == 0)
			pages_release(cache->pg);
		*cache = {};
	}
}

// Brings the whole environment back to a known start. Devices go first, as destroying them still
// uses the lists, timers and task state cleared further down.
void reset()
{
	drain_frag_caches();
	while (!devices.empty())
		destroy_device(devices.back());
	allocations_left = -1;
	failing_order = 99;
	failing_kmalloc_above = 0;
	irqs_off = false;
	std::memset(&current_block, 0, sizeof(current_block));
	current_task = {};
	// The task and its stack block point at each other, and both links were just wiped.
	current_task.stack = &current_block;
	current_block.info.task = &current_task;
	irq_stat.softirq_pending = 0;
	jiffies = 1000;
	kernel_log.clear();
	last_timer = nullptr;
	// Ten warnings per five seconds, with the window and counts started over, so that warnings in
	// one test do not silence those of the next.
	net_warning_ratelimit = {5 * HZ, 10, 0, 0, 0};
	xmit_recursion = 0;
	armed_timers.clear();
	link_message_log.clear();
	clock_offset_ns = 0;
	sleep_hook = nullptr;
	rename_failures = 0;
	static bool core_ready;
	// Runs once per process, after the task, clock and interrupt state above is in place. Later
	// resets keep the namespace and its loopback device.
	if (!core_ready) {
		ram_init();
		skb_init();
		// As at boot: the namespace, then the device core, which
		// registers "lo" (index 1).
		netns_boot_init();
		netdev_core_init();
		core_ready = true;
	}
	// Runs the callbacks left over from the devices destroyed above.
	rcu_barrier();
	// The loopback device keeps index 1, so the first device of a test gets the same index in
	// every test.
	init_net.last_ifindex = 1;
	real_time_extra_ns = 0;
	sock_env::reset();
}

}  // namespace net_env
