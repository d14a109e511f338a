// Polling as a file's poll operation sees it: the event bits it reports
// and the table through which it puts the caller on its wait queues; and
// the waiting select and poll calls that own such a table.
#pragma once

#include "ktime.h"
#include "types.h"
#include "uaccess.h"
#include "wait.h"

namespace quarn {

struct filp;
struct task_struct;

constexpr unsigned int POLLIN = 0x1;
constexpr unsigned int POLLPRI = 0x2;
constexpr unsigned int POLLOUT = 0x4;
constexpr unsigned int POLLERR = 0x8;
constexpr unsigned int POLLHUP = 0x10;
constexpr unsigned int POLLNVAL = 0x20;
constexpr unsigned int POLLRDNORM = 0x40;
constexpr unsigned int POLLRDBAND = 0x80;
constexpr unsigned int POLLWRNORM = POLLOUT;
constexpr unsigned int POLLWRBAND = 0x100;
constexpr unsigned int POLLMSG = 0x400;
constexpr unsigned int POLLRDHUP = 0x2000;
// Only in wake-up keys: the wait queue is going away, unhook from it.
constexpr unsigned int POLLFREE = 0x4000;
// Only in keys and results: the caller may busy-loop on this file.
constexpr unsigned int POLL_BUSY_LOOP = 0x8000;
// The mask of a file without a poll operation.
constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM;

// What select's three sets mean in poll bits.
constexpr unsigned int POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned int POLLOUT_SET = POLLWRBAND | POLLOUT | POLLERR;
constexpr unsigned int POLLEX_SET = POLLPRI;

struct poll_wait_table;
using poll_queue_proc = void (*)(filp *file, waitqueue_head *head, poll_wait_table *table);

// One registration of a waiting call on one wait queue: it holds a
// reference on the file whose poll operation asked for it.
struct poll_table_entry {
	filp *file;
	unsigned long key;
	waitqueue_entry wait;
	waitqueue_head *head;
};

// A page of further entries once the inline ones are used up.
struct poll_table_page {
	poll_table_page *next;
	poll_table_entry *entry;  // the next free one
	poll_table_entry entries[];
};

constexpr unsigned int POLL_INLINE_ENTRIES = 18;

// The table of one waiting call. A file's poll operation reads only the
// queue callback and the key; the rest belongs to the select and poll
// code, which keeps the record on the caller's stack.
struct poll_wait_table {
	poll_queue_proc queue_cb;	// null: no registration wanted
	unsigned long key;		// the events the caller waits for
	poll_table_page *pages;
	task_struct *polling_task;
	int triggered;			// a wake-up arrived since the last sleep
	int error;			// -ENOMEM: an entry could not be had
	unsigned int inline_used;
	poll_table_entry inline_entries[POLL_INLINE_ENTRIES];
};

// A poll operation puts the caller on each queue that will be woken on a
// change.
inline void poll_wait(filp *file, waitqueue_head *head, poll_wait_table *table)
{
	if (table && table->queue_cb && head)
		table->queue_cb(file, head, table);
}

// A table for a poll that registers nothing and asks for key.
inline void poll_table_init_probe(poll_wait_table *table, unsigned long key)
{
	table->queue_cb = nullptr;
	table->key = key;
}

// The file's ready mask: its poll operation, or the default mask.
unsigned int vfs_poll(filp *file, poll_wait_table *table);

// The waiting calls' table: set up for the current task, torn down (every
// entry off its queue, its file reference dropped), and the sleep between
// passes (0 when the end time passed, else non-zero).
void poll_initwait(poll_wait_table *table);
void poll_freewait(poll_wait_table *table);
void poll_table_queue_wait(filp *file, waitqueue_head *head, poll_wait_table *table);
int poll_schedule_timeout(poll_wait_table *table, long state, ktime *expires, u64 slack);

// End times are absolute monotonic seconds and nanoseconds; 0/0 means
// "do not wait".
int poll_timeout_to_end_time(timespec64 *end, s64 sec, s64 nsec);
u64 poll_timeout_slack(const timespec64 *end);

// The signal-set argument of pselect6, ppoll and epoll_pwait: the
// caller's set (16 bytes, else -EINVAL; SIGKILL and SIGSTOP never blocked)
// replaces the blocked one and the old one is kept. Afterwards an
// interrupted call keeps the caller's set until its handler has run;
// otherwise the old set returns now.
struct kernel_sigset;
int poll_sigmask_set(user_ptr<const kernel_sigset> set, size_t size, kernel_sigset *old, bool *changed);
void poll_sigmask_restore(bool interrupted, kernel_sigset *old, bool changed);

// The readiness calls' cores, for kernel callers; end may be null (wait
// without end).
int select_core(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp, timespec64 *end);
int poll_core(user_ptr<void> records, unsigned int count, timespec64 *end);

}  // namespace quarn
