// A per-CPU tag allocator: tags 0..nr_tags-1 handed out from a small
// per-CPU stack, refilled in batches from a global stack and, when that is
// empty, stolen from other CPUs' stacks. Exported for loadable modules.
#pragma once

#include "types.h"
#include "wait.h"

namespace quarn {

// One CPU's stack of free tags (the lock has no storage on this build).
struct percpu_ida_cpu {
	u32 nr_free;
	u32 freelist[];
};

struct percpu_ida {
	u32 nr_tags;
	u32 percpu_max_size;
	u32 percpu_batch_size;
	percpu_ida_cpu *tag_cpu;
	unsigned long cpus_have_tags;  // CPUs whose stack may hold tags
	u32 cpu_last_stolen;
	waitqueue_head wait;
	u32 nr_free;
	u32 *freelist;
};

constexpr u32 IDA_DEFAULT_PCPU_BATCH_MOVE = 32;
constexpr u32 IDA_DEFAULT_PCPU_SIZE = (IDA_DEFAULT_PCPU_BATCH_MOVE * 3) / 2;

// 0, -EINVAL (more than 2^31 tags) or -ENOMEM.
int __percpu_ida_init(percpu_ida *pool, unsigned long nr_tags, u32 max_size, u32 batch_size);
inline int percpu_ida_init(percpu_ida *pool, unsigned long nr_tags)
{
	return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
void percpu_ida_destroy(percpu_ida *pool);
// A tag; with state TASK_RUNNING -ENOSPC when none is free, otherwise it
// sleeps in that state until one is, or -ERESTARTSYS on a signal.
int percpu_ida_alloc(percpu_ida *pool, long state);
void percpu_ida_free(percpu_ida *pool, unsigned int tag);
// Calls fn on every free tag, per-CPU stacks first; the first non-zero
// result ends the walk and is returned.
int percpu_ida_for_each_free(percpu_ida *pool, int (*fn)(unsigned int tag, void *data), void *data);
// The free tags of a CPU's stack; cpu 1 (the number of CPUs) means the
// global stack.
unsigned int percpu_ida_free_tags(percpu_ida *pool, int cpu);

}  // namespace quarn
