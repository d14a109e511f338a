// Per-CPU hotplug threads: a family of threads, one per CPU, described by
// callbacks. The kernel-thread code provides the bodies.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct task_struct;

// Every hook may be none. The name format has one %u, the CPU number.
struct percpu_thread_descriptor {
	task_struct **store;  // the per-CPU slot of the thread's task (one CPU)
	list_link list;       // in the list of registered descriptors
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	void (*pre_unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm;
};

// 0 or the creation error.
int smpboot_register_percpu_thread(percpu_thread_descriptor *desc);
void smpboot_unregister_percpu_thread(percpu_thread_descriptor *desc);

}  // namespace quarn
