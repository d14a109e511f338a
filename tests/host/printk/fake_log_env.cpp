#include "../kernel_errno.h"

#include "fake_log_env.h"

#include <cstdlib>
#include <cstring>

#include "../../../kernel/printk/log.h"
#include "types.h"

namespace {

uint64_t clock_ns;
bool bootmem_fails;
unsigned long long capability_set = ~0ull;
void (*clock_hook)();
quarn::task_struct *current_task;
char tasks[8];

void recording_write(quarn::console *con, const char *text, unsigned int len)
{
	auto *rc = reinterpret_cast<fake_log::recording_console *>(con);
	rc->text.append(text, len);
}

}  // namespace

namespace fake_log {

void set_clock(uint64_t ns) { clock_ns = ns; }
void set_clock_hook(void (*hook)()) { clock_hook = hook; }
void set_current(int task_number)
{
	current_task = reinterpret_cast<quarn::task_struct *>(&tasks[task_number]);
}

void recording_console_init(recording_console *rc, const char *name, uint16_t flags, int index)
{
	rc->con = quarn::console{};
	std::strncpy(rc->con.name, name, sizeof(rc->con.name) - 1);
	rc->con.write = recording_write;
	rc->con.flags = flags;
	rc->con.index = static_cast<int16_t>(index);
	rc->text.clear();
}

void reset_all()
{
	quarn::log_reset_for_tests();
	quarn::console_layer_reset_for_tests();
	quarn::syslog_reset_for_tests();
	clock_ns = 0;
	clock_hook = nullptr;
	set_current(0);
	bootmem_fails = false;
	capability_set = ~0ull;
}

}  // namespace fake_log

namespace quarn {

u64 local_clock()
{
	if (clock_hook)
		clock_hook();
	return clock_ns;
}

task_struct *get_current() { return current_task; }

}  // namespace quarn

namespace quarn {

// No terminal shows the consoles here.
void tty_console_notify_active_changed() {}

// The parameter code taints for unsafe parameters; none is set here.
void add_taint(unsigned int, int) {}

}  // namespace quarn

namespace fake_log {

void set_bootmem_fails(bool fails) { bootmem_fails = fails; }

}  // namespace fake_log

namespace quarn {

// Boot memory for the log: aligned host memory, never given back.
void *bootmem_alloc_try(unsigned long size, unsigned long align, unsigned long)
{
	return bootmem_fails ? nullptr : std::aligned_alloc(align, size);
}

void *bootmem_alloc_or_panic(unsigned long size, unsigned long align, unsigned long goal)
{
	return bootmem_alloc_try(size, align, goal);
}

}  // namespace quarn

// ---- Capabilities, task identity, waiting -------------------------------------------

#include "capability.h"
#include "pid.h"
#include "wait.h"

namespace {

int wake_ups;

}  // namespace

namespace fake_log {

void set_capabilities(unsigned long long caps) { capability_set = caps; }
int reader_wake_ups() { return wake_ups; }

}  // namespace fake_log

namespace quarn {

bool capable(int cap) { return (capability_set >> cap) & 1; }
int __task_pid_nr_ns(task_struct *, int, pid_namespace *) { return 77; }
u32 get_addr_limit() { return 0; }

// A reader that would sleep is interrupted at once: nothing else can add
// a record while a host test waits.
long prepare_to_wait_event(waitqueue_head *, waitqueue_entry *, long) { return -ERESTARTSYS; }
void finish_wait(waitqueue_head *, waitqueue_entry *) {}
void abort_exclusive_wait(waitqueue_head *, waitqueue_entry *, unsigned int, void *) {}
int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 1; }
void __wake_up(waitqueue_head *, unsigned int, int, void *) { wake_ups++; }
// Never reached (the reader is interrupted before it sleeps), but a build
// that does not fold the untimed wait's branch away still links it.
long schedule_timeout(long timeout) { return timeout; }

}  // namespace quarn

extern "C" void schedule() {}

namespace quarn {

bool slab_allocator_ready() { return true; }

}  // namespace quarn
