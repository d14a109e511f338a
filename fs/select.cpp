// select, pselect6, poll and ppoll, and the poll table through which every
// file's poll operation puts a waiting call on its wait queues.
//
// A call polls all its files once with registration (the first pass puts
// one entry on every queue the files name), then sleeps until one of those
// queues is woken or the end time passes, and polls again without
// registering. The wake-up callback only sets the triggered flag and wakes
// the task: the task sets its state before it tests the flag, so a wake-up
// between the last pass and the sleep is not lost.
#include "poll.h"

#include "compiler.h"
#include "errno.h"
#include "hrtimer.h"
#include "page.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "thread_info.h"
#include "timekeeping.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {

// The network's busy-poll setting in microseconds (0: no busy polling).
extern unsigned int busy_poll;

namespace {

// How many entries fit in one page after the page's own header; poll_table_take_entry compares
// against this to see that a page is full.
constexpr unsigned int ENTRIES_PER_PAGE =
	(PAGE_SIZE - sizeof(poll_table_page)) / sizeof(poll_table_entry);
constexpr u32 PER_STICKY_TIMEOUTS = 0x4000000;
constexpr long SLACK_MAX_NS = 100000000;
// The stack areas of the two calls.
constexpr unsigned int SELECT_STACK_BYTES = 256;
constexpr unsigned int POLL_STACK_BYTES = 256;

unsigned int busy_poll_flag()
{
	return busy_poll ? POLL_BUSY_LOOP : 0;
}

// The busy-poll window: the scheduler clock in units of 1024 ns.
unsigned long busy_clock() { return static_cast<unsigned long>(local_clock() >> 10); }

// The first call finds *end zero, opens the window and reports it as running. With busy_poll 50
// and a clock of 1000, *end becomes 1050 and the result turns true from 1051 on. The signed
// difference keeps the comparison right when the clock wraps.
bool busy_loop_timed_out(unsigned long *end)
{
	unsigned long now = busy_clock();
	if (!*end) {
		*end = now + busy_poll;
		return false;
	}
	return static_cast<long>(now - *end) > 0;
}

// What a waiting call keeps between its passes: whether the time is up,
// the sleep's end and slack, and the busy-poll state.
struct poll_wait_state {
	// Null means wait without limit; a zero time means poll once.
	timespec64 *end;
	bool timed_out;
	u64 slack;
	ktime expire;
	// Stays null until the first timed sleep, then points at expire, so the end time is converted
	// once.
	ktime *to;
	unsigned int busy_flag;
	bool can_busy_loop;
	unsigned long busy_end;
};

// A zero end time polls once without registering.
void poll_wait_state_init(poll_wait_state *w, poll_wait_table *table, timespec64 *end);

// Between passes: busy-loop while that is allowed, else sleep until a
// wake-up or the end time.
void poll_wait_state_pause(poll_wait_state *w, poll_wait_table *table);

// Runs in the waker's context, once for an entry on a woken queue. A key of zero carries no event
// information and therefore wakes the task; otherwise a wake-up for events this file was not asked
// about is dropped here, which spares the task a useless pass.
int poll_table_wake(waitqueue_entry *wait, unsigned int mode, int sync, void *key)
{
	poll_table_entry *entry = container_of(wait, &poll_table_entry::wait);
	unsigned long events = reinterpret_cast<uintptr_t>(key);
	if (events && !(events & entry->key))
		return 0;
	poll_wait_table *table = static_cast<poll_wait_table *>(wait->private_data);
	table->triggered = 1;
	// The task is woken as its own entry would wake it.
	waitqueue_entry target;
	init_waitqueue_entry(&target, table->polling_task);
	return default_wake_function(&target, mode, sync, key);
}

// Hands out the inline entries first, so a call with few files allocates nothing, then entries
// from whole pages. The newest page is at the front of the list and is the one with room left.
// Entries must not move once handed out, because wait queues link to them.
poll_table_entry *poll_table_take_entry(poll_wait_table *table)
{
	if (table->inline_used < POLL_INLINE_ENTRIES)
		return &table->inline_entries[table->inline_used++];
	poll_table_page *pg = table->pages;
	if (!pg || pg->entry == pg->entries + ENTRIES_PER_PAGE) {
		poll_table_page *fresh = reinterpret_cast<poll_table_page *>(__get_free_page(GFP_KERNEL));
		if (!fresh) {
			// The poll operation gets no result from the registration, so the failure is parked in
			// the table. The wait loops check it before they sleep, since a file without an entry
			// could not wake the task.
			table->error = -ENOMEM;
			return nullptr;
		}
		fresh->entry = fresh->entries;
		fresh->next = pg;
		table->pages = fresh;
		pg = fresh;
	}
	return pg->entry++;
}

// The entry leaves the queue before the file reference is dropped: the queue may live in an object
// that the last fput frees.
void poll_table_entry_release(poll_table_entry *entry)
{
	remove_wait_queue(entry->head, &entry->wait);
	fput(entry->file);
}

}  // namespace

// A file without a poll operation reports the default mask at once and registers on no queue.
unsigned int vfs_poll(filp *file, poll_wait_table *table)
{
	if (!file->ops || !file->ops->poll)
		return DEFAULT_POLLMASK;
	return file->ops->poll(file, table);
}

// Called back from a file's poll operation for each queue it names. The reference from get_file
// keeps the file until poll_freewait, even if another thread closes the descriptor while the task
// sleeps.
void poll_table_queue_wait(filp *file, waitqueue_head *head, poll_wait_table *table)
{
	poll_table_entry *entry = poll_table_take_entry(table);
	if (!entry)
		return;
	entry->file = get_file(file);
	entry->head = head;
	// Copied for each entry, because the loops change table->key before they poll the next file.
	entry->key = table->key;
	init_waitqueue_func_entry(&entry->wait, poll_table_wake);
	entry->wait.private_data = table;
	add_wait_queue(head, &entry->wait);
}

// The key starts with all bits set, so a user that never narrows it is woken for every event. Each
// call must be paired with poll_freewait, since the queues point into the table.
void poll_initwait(poll_wait_table *table)
{
	table->queue_cb = poll_table_queue_wait;
	table->key = ~0UL;
	table->pages = nullptr;
	table->polling_task = get_current();
	table->triggered = 0;
	table->error = 0;
	table->inline_used = 0;
}

void poll_freewait(poll_wait_table *table)
{
	for (unsigned int i = 0; i < table->inline_used; i++)
		poll_table_entry_release(&table->inline_entries[i]);
	poll_table_page *pg = table->pages;
	while (pg) {
		// The page's entry pointer marks the first unused slot, so the walk stops there and does
		// not touch entries that were never queued.
		for (poll_table_entry *e = pg->entries; e < pg->entry; e++)
			poll_table_entry_release(e);
		// Read before the page that holds it is freed.
		poll_table_page *next = pg->next;
		free_page(reinterpret_cast<unsigned long>(pg));
		pg = next;
	}
	table->pages = nullptr;
	table->inline_used = 0;
}

// Returns 0 only when the end time passed. A wake-up, a signal, or a flag already set before the
// sleep gives -EINTR, which the caller takes as a reason to poll again, not as a timeout.
int poll_schedule_timeout(poll_wait_table *table, long state, ktime *expires, u64 slack)
{
	int rc = -EINTR;
	set_current_state(state);
	if (!table->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	// The flag is read before the next pass polls: clearing it afterwards
	// would lose a wake-up that arrives during that pass.
	__atomic_store_n(&table->triggered, 0, __ATOMIC_SEQ_CST);
	return rc;
}

// Turns a relative timeout into an absolute end time, so repeated sleeps do not stretch the wait.
// At 100.9 s a timeout of 0.3 s gives 1200000000 ns, which carries into 101 s and 200000000 ns.
int poll_timeout_to_end_time(timespec64 *end, s64 sec, s64 nsec)
{
	if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC)
		return -EINVAL;
	// Zero is kept as zero and not turned into the current time: poll_wait_state_init and
	// poll_copy_remaining_time recognise a non-waiting call by it.
	if (!sec && !nsec) {
		end->tv_sec = 0;
		end->tv_nsec = 0;
		return 0;
	}
	timespec64 now;
	ktime_get_ts64(&now);
	s64 s = now.tv_sec + sec;
	s64 ns = now.tv_nsec + nsec;
	if (ns >= NSEC_PER_SEC) {
		ns -= NSEC_PER_SEC;
		s++;
	}
	// Saturate instead of wrapping into the past.
	if (s < now.tv_sec || s >= KTIME_SEC_MAX) {
		s = KTIME_SEC_MAX;
		ns = 0;
	}
	end->tv_sec = s;
	end->tv_nsec = static_cast<long>(ns);
	return 0;
}

// How late the sleep may end, so that timers can be grouped. It is a thousandth of the remaining
// time, or a two-hundredth for a task with positive nice, capped at 100 ms. With 10 s left that is
// 10 ms or 50 ms; with 60 s left, a niced task's 300 ms is cut to 100 ms.
u64 poll_timeout_slack(const timespec64 *end)
{
	task_struct *task = get_current();
	// Real-time tasks get no slack and wake on time.
	if (task->effective_prio < MAX_RT_PRIO)
		return 0;
	timespec64 now;
	ktime_get_ts64(&now);
	s64 remaining = (end->tv_sec - now.tv_sec) * NSEC_PER_SEC + (end->tv_nsec - now.tv_nsec);
	u64 slack = 0;
	if (remaining > 0) {
		s64 divisor = PRIO_TO_NICE(task->nice_prio) > 0 ? 200 : 1000;
		slack = static_cast<u64>(remaining / divisor);
		if (slack > static_cast<u64>(SLACK_MAX_NS))
			slack = SLACK_MAX_NS;
	}
	// The task's own slack is a lower bound, which also applies when the end time has already
	// passed.
	if (slack < task->timer_slack_ns)
		slack = task->timer_slack_ns;
	return slack;
}

namespace {

void poll_wait_state_init(poll_wait_state *w, poll_wait_table *table, timespec64 *end)
{
	*w = {};
	w->end = end;
	if (end && !end->tv_sec && !end->tv_nsec) {
		// The one pass will not be followed by a sleep, so queue entries would be wasted work.
		table->queue_cb = nullptr;
		w->timed_out = true;
	}
	if (end && !w->timed_out)
		w->slack = poll_timeout_slack(end);
	w->busy_flag = busy_poll_flag();
}

void poll_wait_state_pause(poll_wait_state *w, poll_wait_table *table)
{
	// Returning without sleeping makes the caller poll again at once. When the window is over, or
	// another task needs the processor, control goes on to the sleep.
	if (w->can_busy_loop && !need_resched()) {
		if (!busy_loop_timed_out(&w->busy_end))
			return;
		w->can_busy_loop = false;
	}
	if (w->end && !w->to) {
		w->expire = timespec64_to_ktime(*w->end);
		w->to = &w->expire;
	}
	// The flag does not end the call by itself: the loop makes one more pass first, so an event
	// that arrives together with the timeout is still reported.
	if (!poll_schedule_timeout(table, TASK_INTERRUPTIBLE, w->to, w->slack))
		w->timed_out = true;
}

// Writes what is left of the end time back to a select-style timeout.
long poll_copy_remaining_time(const timespec64 *end, user_ptr<void> p, bool as_timeval, long ret)
{
	// Without a timeout pointer there is nothing to write, and a restarted call simply waits
	// without limit again.
	if (p.is_null())
		return ret;
	if (!(get_current()->personality & PER_STICKY_TIMEOUTS)) {
		// A zero timeout is left as the user wrote it.
		if (!end->tv_sec && !end->tv_nsec)
			return ret;
		timespec64 now;
		ktime_get_ts64(&now);
		// With an end time of 105.25 s and the clock at 103 s, 2.25 s are left, written as {2,
		// 250000} for a timeval or {2, 250000000} for a timespec. A time already past is written
		// as zero.
		s64 left = (end->tv_sec - now.tv_sec) * NSEC_PER_SEC + (end->tv_nsec - now.tv_nsec);
		if (left < 0)
			left = 0;
		timespec64 rts = ns_to_timespec64(left);
		bool ok;
		if (as_timeval) {
			timeval tv = {static_cast<s32>(rts.tv_sec), static_cast<s32>(rts.tv_nsec / NSEC_PER_USEC)};
			ok = !copy_to_user(p, &tv, sizeof(tv));
		} else {
			timespec ts = {static_cast<s32>(rts.tv_sec), static_cast<s32>(rts.tv_nsec)};
			ok = !copy_to_user(p, &ts, sizeof(ts));
		}
		if (ok)
			return ret;
	}
	// Sticky timeouts, or the timeout cannot be written: a restart would
	// wait the whole time again, so report the interruption instead.
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

// The six descriptor sets of one select call: three inputs and the three
// results, words of 32 descriptors.
struct select_sets {
	u32 *in, *out, *ex;
	u32 *res_in, *res_out, *res_ex;
};

// The highest descriptor set in any input, plus one; -EBADF when a set bit
// names a descriptor that is not open.
int select_max_fd(unsigned int n, const select_sets *fds)
{
	fd_table *fdt = get_current()->files->fdt;
	unsigned int words = n / 32;
	// Mask for the partly used last word. For n = 70, words is 2 and 6 bits remain, giving 0x3f; a
	// multiple of 32 leaves 0, and the last word is skipped without being read.
	u32 set = (n % 32) ? ~(~0u << (n % 32)) : 0;
	const unsigned long *open_fds = fdt->open_fds + words;
	unsigned int max = 0;
	auto bits = [&](unsigned int w) { return fds->in[w] | fds->out[w] | fds->ex[w]; };
	if (set) {
		set &= bits(words);
		if (set) {
			if (set & ~*open_fds)
				return -EBADF;
			// The number of shifts until the word is empty is the position of its highest bit plus
			// one. A word of 0x24 takes 6 shifts, so in word 2 the result is 6 + 64 = 70.
			while (set) {
				max++;
				set >>= 1;
			}
			max += words * 32;
		}
	}
	while (words) {
		open_fds--;
		words--;
		set = bits(words);
		if (!set)
			continue;
		if (set & ~*open_fds)
			return -EBADF;
		// The walk goes downwards, so the first word with a bit fixed the maximum. Lower words are
		// still visited, but just to check that their descriptors are open.
		if (max)
			continue;
		while (set) {
			max++;
			set >>= 1;
		}
		max += words * 32;
	}
	return static_cast<int>(max);
}

int select_wait_loop(unsigned int n, select_sets *fds, timespec64 *end)
{
	int retval = select_max_fd(n, fds);
	if (retval < 0)
		return retval;
	// From here on n is the highest requested descriptor plus one, so the passes do not scan empty
	// words above it.
	n = static_cast<unsigned int>(retval);

	poll_wait_table table;
	poll_initwait(&table);
	poll_wait_state ws;
	poll_wait_state_init(&ws, &table, end);

	retval = 0;
	for (;;) {
		for (unsigned int i = 0, w = 0; i < n; w++) {
			u32 in = fds->in[w], out = fds->out[w], ex = fds->ex[w];
			u32 all_bits = in | out | ex;
			// No set asks about these 32 descriptors, so the whole word is skipped.
			if (!all_bits) {
				i += 32;
				continue;
			}
			u32 res_in = 0, res_out = 0, res_ex = 0;
			// The bit becomes 0 after 32 shifts, which ends a full word; i < n ends the last one
			// early.
			for (u32 bit = 1; bit && i < n; bit <<= 1, i++) {
				if (!(bit & all_bits))
					continue;
				fd_handle f = __fdget(i);
				filp *file = f.file();
				// The descriptor was open in select_max_fd but has been closed since; it counts as
				// not ready.
				if (!file)
					continue;
				// Exceptional conditions and the busy-poll flag are asked for in any case, input
				// and output only where the user's sets have the bit. poll_table_queue_wait copies
				// this key, so it also decides which wake-ups get through.
				table.key = POLLEX_SET | ws.busy_flag;
				if (in & bit)
					table.key |= POLLIN_SET;
				if (out & bit)
					table.key |= POLLOUT_SET;
				unsigned int mask = vfs_poll(file, &table);
				fdput(f);
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					// Counts bits, not descriptors: one that is ready for both input and output
					// adds two.
					retval++;
					// With one result the call will not sleep, so the remaining files are polled
					// without registering.
					table.queue_cb = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					table.queue_cb = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					table.queue_cb = nullptr;
				}
				if (retval) {
					ws.can_busy_loop = false;
					ws.busy_flag = 0;
				} else if (ws.busy_flag & mask) {
					ws.can_busy_loop = true;
				}
			}
			// Untouched words remain zero from select_core's memset, and a pass that finds
			// anything is the last one, so no stale bits are left over.
			if (res_in)
				fds->res_in[w] = res_in;
			if (res_out)
				fds->res_out[w] = res_out;
			if (res_ex)
				fds->res_ex[w] = res_ex;
			cond_resched();
		}
		// Every file is on its queues after the first pass; registering again would add duplicate
		// entries.
		table.queue_cb = nullptr;
		// Results win over a signal or an allocation error. A signal leaves retval at 0, and
		// select_core turns that into the restart code.
		if (retval || ws.timed_out || signal_pending(get_current()))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		poll_wait_state_pause(&ws, &table);
	}
	poll_freewait(&table);
	return retval;
}

}  // namespace

int select_core(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp, timespec64 *end)
{
	if (n < 0)
		return -EINVAL;
	unsigned int max_fds = get_current()->files->fdt->max_fds;
	unsigned int count = static_cast<unsigned int>(n);
	// Descriptors beyond the table cannot be open, so a larger n is cut down, which also bounds
	// the allocation below.
	if (count > max_fds)
		count = max_fds;
	unsigned int words = (count + 31) / 32;
	unsigned int size = words * 4;

	u32 stack_sets[SELECT_STACK_BYTES / 4];
	u32 *bits = stack_sets;
	// Six sets of up to 320 descriptors (10 words, 240 bytes) fit on the stack. For 1024
	// descriptors a set takes 128 bytes and the six need 768, which are allocated.
	if (6 * size > SELECT_STACK_BYTES) {
		bits = static_cast<u32 *>(kmalloc(6 * size, GFP_KERNEL));
		if (!bits)
			return -ENOMEM;
	}
	select_sets fds = {bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words,
			   bits + 5 * words};
	int ret = -EFAULT;
	user_ptr<u32> ins[3] = {inp, outp, exp};
	u32 *sets[3] = {fds.in, fds.out, fds.ex};
	for (int s = 0; s < 3; s++) {
		if (ins[s].is_null())
			memset(sets[s], 0, size);
		else if (copy_from_user(sets[s], ins[s], size))
			goto out;
	}
	// Needed because select_wait_loop stores just the nonzero result words, while the full sets
	// are copied to the user.
	memset(fds.res_in, 0, 3 * size);

	ret = select_wait_loop(count, &fds, end);
	if (ret < 0)
		goto out;
	// Leaves before the copy back: the user's sets still hold the inputs, which a restarted call
	// reads again.
	if (!ret && signal_pending(get_current())) {
		ret = -ERESTARTNOHAND;
		goto out;
	}
	{
		u32 *res[3] = {fds.res_in, fds.res_out, fds.res_ex};
		for (int s = 0; s < 3; s++)
			if (!ins[s].is_null() && copy_to_user(ins[s], res[s], size))
				ret = -EFAULT;
	}
out:
	if (bits != stack_sets)
		kfree(bits);
	return ret;
}

namespace {

// The 8-byte poll record of the user ABI.
struct poll_record {
	s32 fd;
	u16 events;
	u16 revents;
};
static_assert(sizeof(poll_record) == 8);

// A chunk of copied records: the first on the stack, then allocated ones.
struct poll_chunk {
	poll_chunk *next;
	unsigned int len;
	poll_record entries[];
};

// With the 8-byte chunk header, 248 bytes of the stack area hold 31 records, and a page of 4096
// bytes holds 511.
constexpr unsigned int POLL_STACK_RECORDS = (POLL_STACK_BYTES - sizeof(poll_chunk)) / sizeof(poll_record);
constexpr unsigned int POLL_CHUNK_RECORDS = (PAGE_SIZE - sizeof(poll_chunk)) / sizeof(poll_record);
static_assert(POLL_STACK_RECORDS == 31 && POLL_CHUNK_RECORDS == 511);

// Fills in revents and returns it; nonzero counts the record as ready. A negative descriptor is
// ignored with revents 0, while one that is not open yields POLLNVAL and so ends the wait.
unsigned int poll_one_record(poll_record *rec, poll_wait_table *table, bool *can_busy_poll,
			     unsigned int busy_flag)
{
	unsigned int mask = 0;
	if (rec->fd >= 0) {
		fd_handle f = __fdget(static_cast<unsigned int>(rec->fd));
		filp *file = f.file();
		mask = POLLNVAL;
		if (file) {
			// Errors and hang-ups are reported even when the user did not ask for them.
			unsigned int wanted = rec->events | POLLERR | POLLHUP;
			table->key = wanted | busy_flag;
			mask = vfs_poll(file, table);
			if (mask & busy_flag)
				*can_busy_poll = true;
			mask &= wanted;
			fdput(f);
		}
	}
	rec->revents = static_cast<u16>(mask);
	return mask;
}

int poll_wait_loop(poll_chunk *list, poll_wait_table *table, timespec64 *end)
{
	poll_wait_state w;
	poll_wait_state_init(&w, table, end);
	int count = 0;

	for (;;) {
		for (poll_chunk *walk = list; walk; walk = walk->next) {
			for (unsigned int i = 0; i < walk->len; i++) {
				if (poll_one_record(&walk->entries[i], table, &w.can_busy_loop, w.busy_flag)) {
					count++;
					table->queue_cb = nullptr;
					w.busy_flag = 0;
					w.can_busy_loop = false;
				}
			}
		}
		table->queue_cb = nullptr;
		// Failures are reported just when no record is ready, and a pending signal takes
		// precedence over a failed registration.
		if (!count) {
			count = table->error;
			if (signal_pending(get_current()))
				count = -EINTR;
		}
		if (count || w.timed_out)
			break;
		poll_wait_state_pause(&w, table);
	}
	return count;
}

}  // namespace

int poll_core(user_ptr<void> records, unsigned int count, timespec64 *end)
{
	if (count > task_nofile_limit())
		return -EINVAL;

	alignas(8) u8 stack_area[POLL_STACK_BYTES];
	// The first chunk lies in the stack area and must not be freed; the cleanup therefore starts
	// at head->next.
	poll_chunk *const head = reinterpret_cast<poll_chunk *>(stack_area);
	poll_chunk *walk = head;
	user_ptr<poll_record> urec = records.cast<poll_record>();
	unsigned int todo = count;
	unsigned int len = todo < POLL_STACK_RECORDS ? todo : POLL_STACK_RECORDS;
	int err = -EFAULT;
	for (;;) {
		// Terminates the list before anything can fail, so the cleanup can walk it from any point.
		walk->next = nullptr;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, urec + (count - todo), sizeof(poll_record) * len))
			goto out_chunks;
		todo -= len;
		if (!todo)
			break;
		len = todo < POLL_CHUNK_RECORDS ? todo : POLL_CHUNK_RECORDS;
		walk->next = static_cast<poll_chunk *>(kmalloc(sizeof(poll_chunk) + sizeof(poll_record) * len,
							       GFP_KERNEL));
		walk = walk->next;
		if (!walk) {
			err = -ENOMEM;
			goto out_chunks;
		}
	}

	{
		poll_wait_table table;
		poll_initwait(&table);
		int ready = poll_wait_loop(head, &table, end);
		poll_freewait(&table);
		unsigned int at = 0;
		for (walk = head; walk; walk = walk->next) {
			for (unsigned int i = 0; i < walk->len; i++, at++) {
				// Writes back just the revents field. A failing write leaves err at its initial
				// -EFAULT.
				user_ptr<u16> revents((urec + at).addr + offsetof(poll_record, revents));
				if (put_user(walk->entries[i].revents, revents))
					goto out_chunks;
			}
		}
		err = ready;
	}

out_chunks:
	// Reached on success and failure alike; next is read before its chunk is freed.
	walk = head->next;
	while (walk) {
		poll_chunk *next = walk->next;
		kfree(walk);
		walk = next;
	}
	return err;
}

namespace {

// The restart of an interrupted poll keeps its first end time.
long poll_restart(restart_block *restart)
{
	timespec64 end, *to = nullptr;
	if (restart->poll_has_timeout) {
		// The saved value is absolute, so it is used directly and time spent in the signal handler
		// counts against the timeout.
		end = ns_to_timespec64(static_cast<s64>(restart->expires));
		to = &end;
	}
	int ret = poll_core(user_ptr<void>(restart->rmtp), static_cast<unsigned int>(restart->poll_nfds), to);
	if (ret == -EINTR) {
		restart->fn = poll_restart;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

// A seconds-and-nanoseconds timeout from the user: the end time, and *to
// pointing at it (left null without a timeout).
int poll_user_timespec_end(user_ptr<timespec> tsp, timespec64 *end, timespec64 **to)
{
	// With *to left null, the call waits without limit.
	if (tsp.is_null())
		return 0;
	timespec ts;
	if (copy_from_user(&ts, tsp, sizeof(ts)))
		return -EFAULT;
	*to = end;
	return poll_timeout_to_end_time(end, ts.tv_sec, ts.tv_nsec);
}

}  // namespace

int poll_sigmask_set(user_ptr<const kernel_sigset> set, size_t size, kernel_sigset *old, bool *changed)
{
	*changed = false;
	if (set.is_null())
		return 0;
	// Checked after the null test, so the size does not matter when no mask is given.
	if (size != sizeof(kernel_sigset))
		return -EINVAL;
	kernel_sigset mask;
	if (copy_from_user(&mask, set, sizeof(mask)))
		return -EFAULT;
	// These two signals cannot be blocked, so their bits are dropped silently.
	mask.sig[0] &= ~(sigmask_word0(SIGKILL) | sigmask_word0(SIGSTOP));
	*old = get_current()->blocked;
	signal_set_current_blocked(&mask);
	*changed = true;
	return 0;
}

void poll_sigmask_restore(bool interrupted, kernel_sigset *old, bool changed)
{
	if (!changed)
		return;
	// An interrupted call leaves the temporary mask in place until the signal has been handled;
	// the flag has the old mask put back afterwards. Restoring it here could block the very signal
	// that ended the wait.
	if (interrupted) {
		get_current()->saved_sigmask = *old;
		set_thread_flag(TIF_RESTORE_SIGMASK);
	} else {
		signal_set_current_blocked(old);
	}
}

long syscall_select(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp,
		    user_ptr<timeval> tvp)
{
	timespec64 end = {0, 0}, *to = nullptr;
	if (!tvp.is_null()) {
		timeval tv;
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end;
		// Whole seconds in tv_usec are carried over: {1, 2500000} becomes 3 s and 500000000 ns.
		if (poll_timeout_to_end_time(to, static_cast<s64>(tv.tv_sec) + tv.tv_usec / USEC_PER_SEC,
					     static_cast<s64>(tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	long ret = select_core(n, inp, outp, exp, to);
	return poll_copy_remaining_time(&end, tvp, true, ret);
}

long syscall_pselect6(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp,
		      user_ptr<timespec> tsp, user_ptr<const u32> sig)
{
	u32 sigpair[2] = {0, 0};  // the set's address and size
	// Without this argument the pair stays zero, and poll_sigmask_set takes the null address as no
	// mask to set.
	if (!sig.is_null() && copy_from_user(sigpair, sig, sizeof(sigpair)))
		return -EFAULT;
	timespec64 end = {0, 0}, *to = nullptr;
	int err = poll_user_timespec_end(tsp, &end, &to);
	if (err)
		return err;
	kernel_sigset old;
	bool changed;
	err = poll_sigmask_set(user_ptr<const kernel_sigset>(sigpair[0]), sigpair[1], &old, &changed);
	if (err)
		return err;
	long ret = select_core(n, inp, outp, exp, to);
	ret = poll_copy_remaining_time(&end, tsp, false, ret);
	poll_sigmask_restore(ret == -ERESTARTNOHAND, &old, changed);
	return ret;
}

long syscall_poll(user_ptr<void> records, unsigned int count, int timeout_msecs)
{
	timespec64 end = {0, 0}, *to = nullptr;
	// A negative timeout leaves the pointer null and waits without limit. Others always convert to
	// valid parts, 1500 ms to 1 s and 500000000 ns, so the result needs no check.
	if (timeout_msecs >= 0) {
		to = &end;
		poll_timeout_to_end_time(to, timeout_msecs / MSEC_PER_SEC,
					 static_cast<s64>(timeout_msecs % MSEC_PER_SEC) * NSEC_PER_MSEC);
	}
	int ret = poll_core(records, count, to);
	if (ret == -EINTR) {
		// The user's timeout is a plain number that cannot be updated in place, so the absolute
		// end time and the arguments are kept in the task for poll_restart.
		restart_block *restart = &get_current()->restart_block;
		restart->fn = poll_restart;
		restart->rmtp = records.addr;
		restart->poll_nfds = static_cast<int>(count);
		restart->poll_has_timeout = to != nullptr;
		if (to)
			restart->expires = static_cast<u64>(timespec64_to_ktime(end));
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

long syscall_ppoll(user_ptr<void> records, unsigned int count, user_ptr<timespec> tsp,
		   user_ptr<const kernel_sigset> sigmask, size_t sigsetsize)
{
	timespec64 end = {0, 0}, *to = nullptr;
	int err = poll_user_timespec_end(tsp, &end, &to);
	if (err)
		return err;
	kernel_sigset old;
	bool changed;
	err = poll_sigmask_set(sigmask, sigsetsize, &old, &changed);
	if (err)
		return err;
	long ret = poll_core(records, count, to);
	// No restart block is needed here: the remaining time is written back to the user, and a
	// restarted call reads it from there.
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	// Done before the time is copied out, because that copy may turn the restart code into -EINTR
	// and the interruption would no longer be recognised.
	poll_sigmask_restore(ret == -ERESTARTNOHAND, &old, changed);
	return poll_copy_remaining_time(&end, tsp, false, ret);
}

}  // namespace quarn
