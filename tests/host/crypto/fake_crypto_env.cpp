/*
 * Runs threads, waits, module requests and sequence output on the one host thread, so that what
 * the crypto core starts happens in a repeatable order. Creating a thread only records it; waking
 * it calls its function at once, inside the waker, or puts it in a queue. A wait does not sleep:
 * it runs queued threads until its completion is done, or else returns the failure chosen
 * beforehand. The state is kept in globals, so reset() has to run before a test relies on the
 * defaults.
 */
#include "../kernel_errno.h"
#include "fake_crypto_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "completion.h"
#include "err.h"
#include "module.h"
#include "page.h"
#include "sched.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"

namespace {

struct fake_thread {
	// Must stay the first member: wake_up_process casts the task pointer it gets back to the
	// fake_thread around it.
	quarn::task_struct task;
	int (*fn)(void *);
	void *data;
	bool started;
};

// Borrowed pointers in waking order; all_threads owns the records and keeps their addresses fixed
// while it grows.
std::deque<fake_thread *> held;
std::vector<std::unique_ptr<fake_thread>> all_threads;
bool threads_held, threads_stalled, creation_fails;
bool waits_end_killed = true;
unsigned long wait_timeout;
std::function<void(const std::string &)> request_hook;
int flushes;

alignas(quarn::THREAD_STACK_SIZE) quarn::thread_stack_block current_stack;
quarn::task_struct current_task;

constexpr unsigned long ARENA_PAGES = 16;
alignas(4096) unsigned char arena[ARENA_PAGES * 4096];
quarn::page arena_map[ARENA_PAGES];

void run(fake_thread *t)
{
	// Set before the call, so a wake-up from inside the thread function returns 0 instead of
	// entering it again.
	t->started = true;
	t->fn(t->data);
}

// A thread that would have run by now on a real scheduler.
bool run_one_held()
{
	if (threads_stalled || held.empty())
		return false;
	fake_thread *t = held.front();
	// Taken off the queue before it runs, because the thread may itself wait and come back here;
	// left in front, it would be started twice.
	held.pop_front();
	run(t);
	return true;
}

// Lets held threads run until the completion is done.
bool completion_arrives(quarn::completion *x)
{
	while (!x->done && run_one_held())
		;
	return x->done != 0;
}

}  // namespace

namespace fake_crypto {

std::vector<std::string> &thread_names()
{
	static std::vector<std::string> names;
	return names;
}

int thread_count(const std::string &name)
{
	int n = 0;
	for (const std::string &t : thread_names())
		n += t == name;
	return n;
}

void set_thread_creation_fails(bool fails) { creation_fails = fails; }
void set_threads_held(bool h, bool stalled)
{
	threads_held = h;
	threads_stalled = stalled;
}
void run_held_threads()
{
	// While stalled is set run_one_held refuses to run anything. The held setting stays, so a
	// thread woken by one of these joins the queue and is run by the same loop.
	threads_stalled = false;
	while (run_one_held())
		;
}

std::vector<std::string> &module_requests()
{
	static std::vector<std::string> requests;
	return requests;
}
void set_module_request_hook(std::function<void(const std::string &)> hook) { request_hook = std::move(hook); }

void set_waits_end_killed(bool killed) { waits_end_killed = killed; }
unsigned long last_wait_timeout() { return wait_timeout; }

void set_fatal_signal(bool pending)
{
	current_task.stack = &current_stack;
	// SIGKILL is signal 9: bit 8 of the first word.
	if (pending) {
		set_tsk_thread_flag(&current_task, quarn::TIF_SIGPENDING);
		current_task.pending.signal.sig[0] |= 1u << 8;
	} else {
		clear_tsk_thread_flag(&current_task, quarn::TIF_SIGPENDING);
		current_task.pending.signal.sig[0] &= ~(1u << 8);
	}
}

std::string &seq_text()
{
	static std::string text;
	return text;
}

quarn::page *arena_page(unsigned long n) { return &arena_map[n]; }
void *arena_address(unsigned long n) { return arena + n * 4096; }
int dcache_page_flushes() { return flushes; }

void reset()
{
	thread_names().clear();
	module_requests().clear();
	seq_text().clear();
	// Threads still queued are dropped without running; the pointers go before the records they
	// point to.
	held.clear();
	all_threads.clear();
	threads_held = threads_stalled = creation_fails = false;
	waits_end_killed = true;
	wait_timeout = 0;
	request_hook = nullptr;
	flushes = 0;
	for (quarn::page &pg : arena_map)
		pg.flags = 0;
	set_fatal_signal(false);
}

}  // namespace fake_crypto

namespace quarn {

task_struct *get_current()
{
	current_task.stack = &current_stack;
	return &current_task;
}

task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int, const char *fmt, ...)
{
	if (creation_fails)
		return ERR_PTR<task_struct>(-ENOMEM);
	char name[64];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	fake_crypto::thread_names().push_back(name);
	all_threads.push_back(std::make_unique<fake_thread>());
	fake_thread *t = all_threads.back().get();
	t->fn = fn;
	t->data = data;
	return &t->task;
}

int wake_up_process(task_struct *task)
{
	// Only the fake threads are ever woken here.
	auto *t = reinterpret_cast<fake_thread *>(task);
	// A thread runs once; waking it later changes nothing and returns 0.
	if (t->started)
		return 0;
	if (threads_held)
		held.push_back(t);
	else
		run(t);
	return 1;
}

int __request_module(bool, const char *fmt, ...)
{
	char name[128];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	fake_crypto::module_requests().push_back(name);
	if (request_hook)
		request_hook(name);
	// The request fails even when the hook has just registered the algorithm, so a lookup succeeds
	// only by searching the registry again.
	return -ENOENT;
}

bool try_module_get(module *) { return true; }
void module_put(module *) {}
const char *module_name(const module *) { return "fake_module"; }

void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
	wait_timeout = timeout;
	// A positive result means done, with the whole timeout reported as left because no time passes
	// here.
	if (completion_arrives(x))
		return static_cast<long>(timeout);
	return waits_end_killed ? -ERESTARTSYS : 0;
}
int wait_for_completion_killable(completion *x) { return completion_arrives(x) ? 0 : -ERESTARTSYS; }
int wait_for_completion_interruptible(completion *x) { return completion_arrives(x) ? 0 : -ERESTARTSYS; }
// Waits here read the count without lowering it, so later waits on the same completion succeed
// too.
void complete_all(completion *x) { x->done += COMPLETION_ALL; }

int seq_printf(seq_file *, const char *fmt, ...)
{
	char text[256];
	va_list args;
	va_start(args, fmt);
	// Returns the characters actually stored, not the length the full text would have had, so the
	// append stays inside the buffer when a line is cut.
	int len = vscnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	fake_crypto::seq_text().append(text, static_cast<size_t>(len));
	return 0;
}

void kzfree(const void *block)
{
	// Clears the block's full usable size, not just what was asked for; the check keeps memset
	// away from null and the zero-size marker.
	if (!kmalloc_zero_or_null(block))
		memset(const_cast<void *>(block), 0, ksize(block));
	kfree(block);
}

void pagefault_disable() {}
void pagefault_enable() {}
void __flush_dcache_page(page *) { flushes++; }

// The arena's frames are the only pages.
page *mem_map = arena_map;
// With both bases at the arena's start, descriptor n stands for the bytes at arena + n * 4096, the
// pairing arena_page and arena_address use.
uintptr_t direct_map_base = reinterpret_cast<uintptr_t>(arena);
void *page_address(const page *pg) { return page_to_virt(pg); }
page *virt_to_page(const void *addr) { return virt_to_page_inline(addr); }
unsigned long page_to_pfn(const page *pg) { return pfn_of_page(pg); }
page *pfn_to_page(unsigned long pfn) { return page_of_pfn(pfn); }
page *nth_page(page *pg, unsigned long n) { return pg + n; }
// Zero is the failure result, so free_pages has nothing to give back.
unsigned long __get_free_pages(gfp_t, unsigned int) { return 0; }
void free_pages(unsigned long, unsigned int) {}

}  // namespace quarn
