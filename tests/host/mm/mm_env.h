// The host environment of the memory-management tests: a fake RAM array
// standing in for physical memory, the kernel log, and the neighbours'
// services (interrupt masking, panic, the task state).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mmzone.h"
#include "shrinker.h"
#include "slab.h"
#include "task_state.h"

namespace mm_env {

// Everything printk wrote, level markers included.
std::string &log();
void clear_log();
// True once the text was logged.
bool logged(const std::string &text);

// Thrown by panic, with the panic text.
struct panic_error {
	std::string text;
};

// A board of ram_bytes at physical 0, the first reserved_bytes (the
// image and what lies below it) never freed, brought up the way the
// board's memory set-up does it: memblock, the boot bitmap, the zones,
// the zonelist and, unless stop_before_handover, the hand-over.
struct board {
	unsigned long ram_bytes = 32ul << 20;
	unsigned long reserved_bytes = 1ul << 20;
	bool stop_before_handover = false;
};
void boot(const board &b);
void boot();
// The fake RAM's kernel address of a physical address.
void *phys(unsigned long addr);

// What the allocator sees of the running task.
void set_task_state(const quarn::alloc_task_state &state);

extern unsigned long fake_jiffies;
// Makes the fault-tolerant kernel copies fail.
extern bool fail_kernel_copies;
// Interrupt context as vfree sees it, and the deferred-free work it queued.
extern bool in_interrupt;
extern void (*vfree_work)();
// Every kernel-range TLB flush, in order.
extern std::vector<std::pair<unsigned long, unsigned long>> kernel_flushes;
// The shrinkers the code under test registered, in order.
extern std::vector<quarn::shrinker *> shrinkers;

// /sys/kernel/slab as the fake sysfs side keeps it: directories by name
// and links from a name to a directory name.
std::map<std::string, quarn::kmem_cache *> &slab_dirs();
std::map<std::string, std::string> &slab_links();
// Makes the next directory creation fail.
extern bool fail_next_slab_dir;
// kstrdup_const treats this one string as the image's read-only data.
extern const char *rodata_text;
// Balance work the per-CPU allocator asked for.
extern int percpu_balance_requests;

}  // namespace mm_env
