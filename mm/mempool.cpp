// Memory pools: a stack of preallocated elements behind the pool's
// allocate and free callbacks, handed out when the callbacks fail.
#include "errno.h"
#include "irqflags.h"
#include "mempool.h"
#include "page.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "thread_info.h"
#include "uaccess.h"
#include "wait.h"

namespace quarn {

namespace {

// No reserves, one round of reclaim and no report: the pool is the
// fallback.
constexpr gfp_t POOL_GFP_EXTRA = GFP_NO_RESERVES | GFP_NO_RETRY | GFP_NO_WARN;
constexpr long POOL_WAIT_TICKS = 1250;

void push_element(mempool *pool, void *element) { pool->elements[pool->curr_nr++] = element; }
void *pop_element(mempool *pool) { return pool->elements[--pool->curr_nr]; }

}  // namespace

mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_STANDARD, -1);
}

mempool *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
			     gfp_t gfp, int)
{
	auto *pool = static_cast<mempool *>(kmalloc(sizeof(mempool), gfp | GFP_ZERO));
	if (!pool)
		return nullptr;
	pool->elements = static_cast<void **>(kmalloc_array(static_cast<size_t>(min_nr), sizeof(void *), gfp | GFP_ZERO));
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	init_waitqueue_head(&pool->wait);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp, pool->pool_data);
		if (!element) {
			mempool_destroy(pool);
			return nullptr;
		}
		push_element(pool, element);
	}
	return pool;
}

void mempool_destroy(mempool *pool)
{
	while (pool->curr_nr)
		pool->free(pop_element(pool), pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

void *mempool_alloc(mempool *pool, gfp_t gfp)
{
	gfp |= POOL_GFP_EXTRA;
	gfp_t first = gfp & ~(GFP_MAY_SLEEP | GFP_MAY_IO);
	gfp_t attempt = first;
	for (;;) {
		void *element = pool->alloc(attempt, pool->pool_data);
		if (element)
			return element;
		unsigned long flags = arch_local_irq_save();
		if (pool->curr_nr) {
			element = pop_element(pool);
			arch_local_irq_restore(flags);
			return element;
		}
		if (attempt != gfp) {
			// The reserve is empty: try once more with the full mask.
			arch_local_irq_restore(flags);
			attempt = gfp;
			continue;
		}
		if (!(gfp & GFP_MAY_SLEEP)) {
			arch_local_irq_restore(flags);
			return nullptr;
		}
		// Returned elements wake us; a lost wake-up costs the timeout.
		DEFINE_WAIT(wait);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		arch_local_irq_restore(flags);
		io_schedule_timeout(POOL_WAIT_TICKS);
		finish_wait(&pool->wait, &wait);
	}
}

void mempool_free(void *element, mempool *pool)
{
	if (!element)
		return;
	if (pool->curr_nr < pool->min_nr) {
		unsigned long flags = arch_local_irq_save();
		if (pool->curr_nr < pool->min_nr) {
			push_element(pool, element);
			arch_local_irq_restore(flags);
			wake_up(&pool->wait);
			return;
		}
		arch_local_irq_restore(flags);
	}
	pool->free(element, pool->pool_data);
}

int mempool_resize(mempool *pool, int new_min_nr)
{
	unsigned long flags = arch_local_irq_save();
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = pop_element(pool);
			arch_local_irq_restore(flags);
			pool->free(element, pool->pool_data);
			flags = arch_local_irq_save();
		}
		pool->min_nr = new_min_nr;
		arch_local_irq_restore(flags);
		return 0;
	}
	arch_local_irq_restore(flags);
	void **fresh = static_cast<void **>(kmalloc_array(static_cast<size_t>(new_min_nr), sizeof(void *), GFP_STANDARD));
	if (!fresh)
		return -ENOMEM;
	flags = arch_local_irq_save();
	if (new_min_nr <= pool->min_nr) {
		// Another resize grew it meanwhile.
		arch_local_irq_restore(flags);
		kfree(fresh);
		return 0;
	}
	memcpy(fresh, pool->elements, static_cast<size_t>(pool->curr_nr) * sizeof(void *));
	void **old = pool->elements;
	pool->elements = fresh;
	pool->min_nr = new_min_nr;
	arch_local_irq_restore(flags);
	kfree(old);
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(GFP_STANDARD, pool->pool_data);
		if (!element)
			break;
		flags = arch_local_irq_save();
		if (pool->curr_nr < pool->min_nr) {
			push_element(pool, element);
			element = nullptr;
		}
		arch_local_irq_restore(flags);
		if (element) {
			pool->free(element, pool->pool_data);
			break;
		}
	}
	return 0;
}

void *mempool_alloc_slab(gfp_t gfp, void *cache) { return kmem_cache_alloc(static_cast<kmem_cache *>(cache), gfp); }
void mempool_free_slab(void *element, void *cache) { kmem_cache_free(static_cast<kmem_cache *>(cache), element); }
void *mempool_kmalloc(gfp_t gfp, void *size) { return kmalloc(reinterpret_cast<size_t>(size), gfp); }
void mempool_kfree(void *element, void *) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp, void *order)
{
	return alloc_pages(gfp, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(order)));
}

void mempool_free_pages(void *element, void *order)
{
	__free_pages(static_cast<page *>(element), static_cast<unsigned int>(reinterpret_cast<uintptr_t>(order)));
}

// Page faults stay off while the preemption count is raised: a fault on
// the address ends in the exception table instead of an oops.
long probe_kernel_read(void *dst, const void *src, size_t size)
{
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	current_thread_info()->preempt_count++;
	unsigned long left =
		__copy_from_user_inatomic(dst, user_ptr<const void>(reinterpret_cast<uintptr_t>(src)), size);
	current_thread_info()->preempt_count--;
	set_addr_limit(old);
	return left ? -EFAULT : 0;
}

long probe_kernel_write(void *dst, const void *src, size_t size)
{
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	current_thread_info()->preempt_count++;
	unsigned long left = __copy_to_user_inatomic(user_ptr<void>(reinterpret_cast<uintptr_t>(dst)), src, size);
	current_thread_info()->preempt_count--;
	set_addr_limit(old);
	return left ? -EFAULT : 0;
}

}  // namespace quarn
