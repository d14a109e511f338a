// The wait-queue records alone, for records that embed a queue head in
// headers that cannot include wait.h (it needs the task record).
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct waitqueue_entry;
// Non-zero when the entry's task was woken.
using wait_queue_func_t = int (*)(waitqueue_entry *entry, unsigned int mode, int wake_flags, void *key);

constexpr u32 WQ_FLAG_EXCLUSIVE = 0x1;
constexpr u32 WQ_FLAG_WOKEN = 0x2;

struct waitqueue_entry {
	u32 flags;
	void *private_data;	// as a rule the waiting task
	wait_queue_func_t func;
	list_link task_list;	// self-linked while not queued
};

struct waitqueue_head {
	list_link task_list;
};

#define WAITQUEUE_HEAD_INIT(name) { LIST_HEAD_INIT((name).task_list) }

}  // namespace quarn
