// The per-CPU tag allocator. Every list change runs with interrupts
// disabled, which is the pool's lock and the per-CPU stack's lock on this
// processor.
#include "percpu_ida.h"

#include "errno.h"
#include "page.h"
#include "percpu.h"
#include "printk.h"
#include "sched.h"
#include "string.h"

namespace quarn {

namespace {

constexpr unsigned int NR_CPUS = 1;

unsigned int freelist_order(u32 nr_tags)
{
	// Init and destroy both derive the order from nr_tags, so that field must not change while the
	// pool lives. With 4096-byte pages, 1025 tags need 4100 bytes and get order 1.
	u64 bytes = static_cast<u64>(nr_tags) * sizeof(u32);
	unsigned int order = 0;
	while ((static_cast<u64>(PAGE_SIZE) << order) < bytes)
		order++;
	return order;
}

// Moves nr tags from the top of src to the top of dst, keeping their order.
void move_tags(u32 *dst, u32 *dst_nr, const u32 *src, u32 *src_nr, u32 nr)
{
	*src_nr -= nr;
	// The source count is already lowered, so it now indexes the first moved tag: taking 2 of 5
	// copies entries 3 and 4.
	memcpy(dst + *dst_nr, src + *src_nr, nr * sizeof(u32));
	*dst_nr += nr;
}

percpu_ida_cpu *this_cpu_tags(percpu_ida *pool) { return pool->tag_cpu; }

void steal_tags(percpu_ida *pool, percpu_ida_cpu *tags)
{
	unsigned int candidates = static_cast<unsigned int>(__builtin_popcountl(pool->cpus_have_tags));
	unsigned int cpu = pool->cpu_last_stolen;
	// Each pass clears one bit, so counting the set bits first ensures that the mask is not zero
	// when __builtin_ctzl reads it.
	for (; candidates; candidates--) {
		// Keeps only the CPUs above the last one tried, then wraps to the lowest. For cpu 2 the
		// mask is 7, which hides bits 0 to 2.
		unsigned long later = pool->cpus_have_tags & ~((2UL << cpu) - 1);
		cpu = later ? static_cast<unsigned int>(__builtin_ctzl(later))
			    : static_cast<unsigned int>(__builtin_ctzl(pool->cpus_have_tags));
		pool->cpu_last_stolen = cpu;
		pool->cpus_have_tags &= ~(1UL << cpu);
		percpu_ida_cpu *remote = pool->tag_cpu;  // the only CPU's stack
		if (remote == tags)
			continue;
		if (remote->nr_free) {
			memcpy(tags->freelist, remote->freelist, remote->nr_free * sizeof(u32));
			tags->nr_free = remote->nr_free;
			remote->nr_free = 0;
		}
		if (tags->nr_free)
			break;
	}
}

int alloc_local_tag(percpu_ida_cpu *tags) { return tags->nr_free ? static_cast<int>(tags->freelist[--tags->nr_free]) : -1; }

}  // namespace

int __percpu_ida_init(percpu_ida *pool, unsigned long nr_tags, u32 max_size, u32 batch_size)
{
	// Zeroed counts and pointers let percpu_ida_destroy tell what a partly built pool owns.
	memset(pool, 0, sizeof(*pool));
	init_waitqueue_head(&pool->wait);
	pool->nr_tags = static_cast<u32>(nr_tags);
	pool->percpu_max_size = max_size;
	pool->percpu_batch_size = batch_size;

	// Tags are returned as int with negative values for errors, so the highest tag must not exceed
	// 2^31 - 1.
	if (nr_tags > (1UL << 31)) {
		printk(KERN_ERR "percpu_ida_init(): nr_tags too large\n");
		return -EINVAL;
	}
	pool->freelist = reinterpret_cast<u32 *>(__get_free_pages(GFP_KERNEL, freelist_order(pool->nr_tags)));
	if (!pool->freelist)
		return -ENOMEM;
	for (u32 i = 0; i < pool->nr_tags; i++)
		pool->freelist[i] = i;
	pool->nr_free = pool->nr_tags;

	// The tag stack follows the header in the same block and has max_size entries. batch_size must
	// lie between 1 and max_size: a refill puts up to a whole batch on an empty stack, and a full
	// stack sheds one.
	pool->tag_cpu = static_cast<percpu_ida_cpu *>(
		__alloc_percpu(sizeof(percpu_ida_cpu) + max_size * sizeof(u32), sizeof(u32)));
	if (!pool->tag_cpu) {
		percpu_ida_destroy(pool);
		return -ENOMEM;
	}
	return 0;
}

void percpu_ida_destroy(percpu_ida *pool)
{
	free_percpu(pool->tag_cpu);
	pool->tag_cpu = nullptr;
	if (pool->freelist)
		free_pages(reinterpret_cast<unsigned long>(pool->freelist), freelist_order(pool->nr_tags));
	pool->freelist = nullptr;
}

// With TASK_RUNNING an empty pool gives -ENOSPC at once; with another state the caller sleeps
// until a tag turns up or a signal that counts for that state gives -ERESTARTSYS.
int percpu_ida_alloc(percpu_ida *pool, long state)
{
	unsigned long flags;
	local_irq_save(flags);
	percpu_ida_cpu *tags = this_cpu_tags(pool);
	int tag = alloc_local_tag(tags);
	if (tag >= 0) {
		local_irq_restore(flags);
		return tag;
	}

	DEFINE_WAIT(wait);
	tag = -ENOSPC;
	for (;;) {
		// Queueing comes before the lists are checked, so a tag freed between the check and
		// schedule() still wakes this task.
		if (state != TASK_RUNNING)
			prepare_to_wait(&pool->wait, &wait, state);
		if (!tags->nr_free) {
			u32 nr = pool->nr_free < pool->percpu_batch_size ? pool->nr_free : pool->percpu_batch_size;
			move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free, nr);
		}
		if (!tags->nr_free)
			steal_tags(pool, tags);
		if (tags->nr_free) {
			tag = static_cast<int>(tags->freelist[--tags->nr_free]);
			if (tags->nr_free)
				pool->cpus_have_tags |= 1UL;
		}
		local_irq_restore(flags);

		if (tag >= 0 || state == TASK_RUNNING)
			break;
		if (signal_pending_state(state, get_current())) {
			tag = -ERESTARTSYS;
			break;
		}
		schedule();
		// The top of the loop expects interrupts off, and the lists may have changed during the
		// sleep, so everything is checked again.
		local_irq_save(flags);
		tags = this_cpu_tags(pool);
	}
	if (state != TASK_RUNNING)
		finish_wait(&pool->wait, &wait);
	return tag;
}

void percpu_ida_free(percpu_ida *pool, unsigned int tag)
{
	// A tag the pool never handed out would overrun the stacks.
	if (tag >= pool->nr_tags)
		return;
	unsigned long flags;
	local_irq_save(flags);
	percpu_ida_cpu *tags = this_cpu_tags(pool);
	tags->freelist[tags->nr_free++] = tag;
	if (tags->nr_free == 1) {
		pool->cpus_have_tags |= 1UL;
		wake_up(&pool->wait);
	}
	// Draining at the limit leaves room for the next push. With a limit of 64 and a batch of 32,
	// the 64th tag sends the 32 latest back to the shared list.
	if (tags->nr_free == pool->percpu_max_size) {
		move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free, pool->percpu_batch_size);
		wake_up(&pool->wait);
	}
	local_irq_restore(flags);
}

// fn runs with interrupts off and so must not sleep. Its first nonzero result ends the walk and is
// returned.
int percpu_ida_for_each_free(percpu_ida *pool, int (*fn)(unsigned int tag, void *data), void *data)
{
	unsigned long flags;
	local_irq_save(flags);
	int err = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS && !err; cpu++) {
		percpu_ida_cpu *remote = pool->tag_cpu;
		for (u32 i = 0; i < remote->nr_free && !err; i++)
			err = fn(remote->freelist[i], data);
	}
	for (u32 i = 0; i < pool->nr_free && !err; i++)
		err = fn(pool->freelist[i], data);
	local_irq_restore(flags);
	return err;
}

unsigned int percpu_ida_free_tags(percpu_ida *pool, int cpu)
{
	if (cpu == static_cast<int>(NR_CPUS))
		return pool->nr_free;
	return pool->tag_cpu->nr_free;
}

}  // namespace quarn
