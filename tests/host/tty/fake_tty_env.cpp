// Host stand-ins for the terminal layer's neighbours (see fake_tty_env.h).
#include "fs/host_first.h"
#include "fake_tty_env.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>

#include "cdev.h"
#include "console.h"
#include "device.h"
#include "sysfs.h"
#include "file.h"
#include "gfp.h"
#include "page.h"
#include "module.h"
#include "kmod.h"
#include "init.h"
#include "jiffies.h"
#include "mutex.h"
#include "semaphore.h"
#include "task.h"
#include "timer.h"
#include "vfs.h"
#include "wait.h"
#include "workqueue.h"

extern "C" {
// Gives the terminal layer a single-threaded world in which nothing really blocks. A sleep ends up
// in schedule_timeout, which runs the queued work and the test's hook and, if neither made the
// task runnable, moves jiffies forward. Waking is therefore no more than a change of run_state,
// and wait queues are lists that __wake_up walks. The driver record, signal list, sleep hook and
// work queue are globals: open_terminal resets the driver record, while recorded signals and the
// hook stay until a test clears them. Tests open a terminal, drive it through its line discipline
// and close it.
quarn::initcall_t console_initcall_start[1];
quarn::initcall_t initcall_end[1];
}

namespace quarn {

// ---- The one task and the clock ------------------------------------------------------

namespace {
thread_stack_block stack_block;
task_struct the_task;
// The constructor ties the task and its stack together before main runs. It stands below
// stack_block and the_task because objects in one source file are constructed in the order of
// their definitions.
struct task_init {
	task_init()
	{
		stack_block.info.task = &the_task;
		the_task.stack = &stack_block;
		std::strcpy(the_task.comm, "test");
	}
} task_init_once;

void (*sleep_hook)();
// Ticks let pass by schedule_timeout. Unlike jiffies, which only moves forward here, it can be put
// back to 0 between measurements.
unsigned long slept;
std::deque<work_struct *> work_queue;
// Set in work->data while the item sits in work_queue, so that an item is queued at most once.
constexpr u32 WORK_PENDING = 1;
}  // namespace


thread_stack_info *current_thread_info() { return &stack_block.info; }
task_struct *get_current() { return &the_task; }
void set_current_state(long state) { the_task.run_state = state; }
void __set_current_state(long state) { the_task.run_state = state; }
// A tick is 4 ms, and parts of a tick round up so that a short wait never becomes 0: 1 ms gives
// 1249 / 1000 = 1 tick, 10 ms gives 3499 / 1000 = 3.
unsigned long msecs_to_jiffies(unsigned int m) { return (m * 250ul + 999) / 1000; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 4); }
unsigned long get_seconds() { return jiffies / 250; }

// The task is a static object, so dropping a reference has nothing to free.
void __put_task_struct(task_struct *) {}
int wake_up_process(task_struct *task)
{
	task->run_state = TASK_RUNNING;
	return 1;
}

// A sleep: the queued work and the hook may wake the sleeper; if not, the
// whole time-out passes.
long schedule_timeout(long timeout)
{
	// Work runs before the hook, and the hook runs even if the work has already woken the sleeper.
	fake_tty::run_pending_work();
	if (sleep_hook)
		sleep_hook();
	// A woken sleeper gets its whole time-out back and no time passes. The same happens to a
	// caller that never left TASK_RUNNING.
	if (the_task.run_state == TASK_RUNNING)
		return timeout;
	// Nothing can end this sleep any more, as no other thread exists. The test is marked failed
	// and a signal made pending, so that a wait loop which checks for signals leaves instead of
	// spinning.
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		ADD_FAILURE() << "a sleep without time limit that nothing ends";
		the_task.run_state = TASK_RUNNING;
		set_tsk_thread_flag(&the_task, TIF_SIGPENDING);
		return timeout;
	}
	jiffies = jiffies + static_cast<unsigned long>(timeout);
	slept += static_cast<unsigned long>(timeout);
	the_task.run_state = TASK_RUNNING;
	return 0;
}
// A sleep without limit counts as a failure unless the task is already runnable or the queued work
// or the hook wakes it.
void schedule() { schedule_timeout(MAX_SCHEDULE_TIMEOUT); }
long schedule_timeout_interruptible(long t)
{
	set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(t);
}
long schedule_timeout_killable(long t)
{
	// The same state as for an interruptible sleep is enough, because schedule_timeout only asks
	// whether the task is TASK_RUNNING.
	set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(t);
}
unsigned long msleep_interruptible(unsigned int ms)
{
	set_current_state(TASK_INTERRUPTIBLE);
	schedule_timeout(static_cast<long>(msecs_to_jiffies(ms)));
	// The time left is dropped: the result is 0 even if a wake-up came before the time was over.
	return 0;
}
void msleep(unsigned int ms) { msleep_interruptible(ms); }
int _cond_resched() { return 0; }

// ---- Sleeping locks that never contend ----------------------------------------------------

void __mutex_init(mutex *lock, const char *, void *)
{
	std::memset(lock, 0, sizeof(*lock));
	// 1 means free and 0 held, so zeroed memory that never went through here looks like a held
	// mutex.
	lock->count = 1;
}
void mutex_lock(mutex *lock)
{
	// With one task, a second lock could never be granted. The check reports it and carries on, so
	// the test fails rather than hangs.
	EXPECT_EQ(lock->count, 1) << "a mutex taken twice";
	lock->count = 0;
}
int mutex_lock_interruptible(mutex *lock)
{
	mutex_lock(lock);
	return 0;
}
int mutex_trylock(mutex *lock)
{
	if (lock->count != 1)
		return 0;
	lock->count = 0;
	return 1;
}
void mutex_unlock(mutex *lock) { lock->count = 1; }

void __init_rwsem(rwsem *sem, const char *, void *) { std::memset(sem, 0, sizeof(*sem)); }
// activity counts the readers when positive, is -1 with a writer and 0 when free. That lets
// down_write detect either kind of holder by one comparison with 0.
void down_read(rwsem *sem) { sem->activity++; }
void up_read(rwsem *sem) { sem->activity--; }
void down_write(rwsem *sem)
{
	EXPECT_EQ(sem->activity, 0) << "a write hold while held";
	sem->activity = -1;
}
void up_write(rwsem *sem) { sem->activity = 0; }

// ---- Wait queues ---------------------------------------------------------------------------

void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }
void add_wait_queue(waitqueue_head *head, waitqueue_entry *entry)
{
	entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	// New entries go to the front, so the latest waiter is woken first.
	list_add(&entry->task_list, &head->task_list);
}
void remove_wait_queue(waitqueue_head *, waitqueue_entry *entry) { list_del_init(&entry->task_list); }
void prepare_to_wait(waitqueue_head *head, waitqueue_entry *entry, long state)
{
	// A wait loop may call this on every turn: an entry still linked keeps its place, and one that
	// autoremove_wake_function took off is linked again.
	if (list_empty(&entry->task_list))
		list_add(&entry->task_list, &head->task_list);
	set_current_state(state);
}
void finish_wait(waitqueue_head *, waitqueue_entry *entry)
{
	__set_current_state(TASK_RUNNING);
	// The wake function may already have unlinked the entry; otherwise it has to come off here,
	// before the caller's entry goes out of scope.
	if (!list_empty(&entry->task_list))
		list_del_init(&entry->task_list);
}
int default_wake_function(waitqueue_entry *entry, unsigned int, int, void *)
{
	// private_data must point to the sleeping task, since it is used without a check.
	static_cast<task_struct *>(entry->private_data)->run_state = TASK_RUNNING;
	return 1;
}
int autoremove_wake_function(waitqueue_entry *entry, unsigned int mode, int flags, void *key)
{
	int r = default_wake_function(entry, mode, flags, key);
	list_del_init(&entry->task_list);
	return r;
}
int woken_wake_function(waitqueue_entry *entry, unsigned int mode, int flags, void *key)
{
	// The flag outlives the change of run_state, so a wake-up that comes before wait_woken is
	// called is not lost.
	entry->flags |= WQ_FLAG_WOKEN;
	return default_wake_function(entry, mode, flags, key);
}
void __wake_up(waitqueue_head *head, unsigned int mode, int, void *key)
{
	// Every waiter is called; the count of exclusive waiters to wake is ignored.
	list_link *pos, *next;
	for (pos = head->task_list.next; pos != &head->task_list; pos = next) {
		// The successor is fetched before the call because func may unlink its entry, which then
		// points to itself and would keep the walk there for ever.
		next = pos->next;
		waitqueue_entry *e = list_entry(pos, waitqueue_entry, task_list);
		e->func(e, mode, 0, key);
	}
}
long wait_woken(waitqueue_entry *entry, unsigned int mode, long timeout)
{
	set_current_state(static_cast<long>(mode));
	// An earlier wake-up skips the sleep and leaves the time-out whole. Clearing the flag at the
	// end makes the next call sleep again.
	if (!(entry->flags & WQ_FLAG_WOKEN))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	entry->flags &= ~WQ_FLAG_WOKEN;
	return timeout;
}

// ---- Workqueues -------------------------------------------------------------------------------

struct workqueue {
	int unused;
};
namespace {
workqueue events_queue;
}
// Both system queues are the same object, and queue_work_on ignores which one it is given: all
// work shares work_queue and runs in the order it was queued.
workqueue *system_wq = &events_queue;
workqueue *system_unbound_wq = &events_queue;

bool queue_work_on(int, workqueue *, work_struct *work)
{
	// An item already waiting is refused, and the caller learns from false that it was not added
	// again.
	if (work->data & WORK_PENDING)
		return false;
	work->data |= WORK_PENDING;
	work_queue.push_back(work);
	return true;
}
bool cancel_work_sync(work_struct *work)
{
	for (auto it = work_queue.begin(); it != work_queue.end(); ++it)
		if (*it == work) {
			// Work runs only inside run_pending_work, so taking the item off the list is all there
			// is to do; there is no other thread to wait for.
			work_queue.erase(it);
			work->data &= ~WORK_PENDING;
			return true;
		}
	return false;
}
// Runs nothing: an item that is queued stays queued until run_pending_work or a sleep.
bool flush_work(work_struct *) { return false; }

// ---- Other neighbours -----------------------------------------------------------------------

[[noreturn]] void panic(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// The message is recorded before abort, which is needed because a noreturn function must not
	// come back to its caller.
	ADD_FAILURE() << "panic: " << buf;
	abort();
}

console *console_drivers;
void console_lock() {}
void console_unlock() {}
tty_driver *console_find_tty_driver(int *) { return nullptr; }
void put_device(device *) {}
// No device model: the terminal class is never made.
device *device_create_with_groups(device_class *, device *, dev_t, void *, const sysfs_attr_group **, const char *, ...)
{
	return nullptr;
}
void device_destroy(device_class *, dev_t) {}
// Number ranges and character devices: every claim succeeds.
int register_chrdev_region(u32, unsigned int, const char *) { return 0; }
// Hands out the same number on every call with the same first_minor: 254 shifted left by 20 bits,
// with the minor in the low bits.
int alloc_chrdev_region(u32 *first, unsigned int first_minor, unsigned int, const char *)
{
	*first = 254u << 20 | first_minor;
	return 0;
}
void unregister_chrdev_region(u32, unsigned int) {}
int __register_chrdev(unsigned int, unsigned int, unsigned int, const char *, const file_ops *) { return 0; }
void cdev_init(cdev *cd, const file_ops *fops)
{
	std::memset(cd, 0, sizeof(*cd));
	cd->ops = fops;
}
int cdev_add(cdev *cd, dev_t dev, unsigned int count)
{
	cd->dev = dev;
	cd->count = count;
	return 0;
}
void cdev_del(cdev *) {}
device *class_find_device(device_class *, device *, const void *, int (*)(device *, const void *)) { return nullptr; }
device_class *__class_create(module *, const char *, void *) { return nullptr; }
void sysfs_notify(kobject *, const char *, const char *) {}
char *get_task_comm(char *buf, task_struct *task)
{
	std::strcpy(buf, task->comm);
	return buf;
}

int nonseekable_open(inode_cache *, filp *file)
{
	// Clearing these mode bits marks the file as one without a position, so seeking and reads or
	// writes at an offset are off.
	file->mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}
loff_t no_llseek(filp *, loff_t, int) { return -ESPIPE; }
filp *get_file(filp *file)
{
	atomic_inc(&file->count);
	return file;
}
// Only counts. Nothing is freed at 0, so a test may pass a file it owns itself.
void fput(filp *file) { atomic_dec(&file->count); }
// Claims the full count as written, and the bytes go nowhere.
ssize_t vfs_write(filp *, user_ptr<const char>, size_t count, loff_t *) { return static_cast<ssize_t>(count); }

std::string requested_modules;
int __request_module(bool, const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	requested_modules += std::string(buf) + ";";
	// Loading fails every time, so callers take their path for a missing module; the name asked
	// for is still recorded, cut to 63 characters.
	return -ENOENT;
}

// Process records: the one task has no session and no process group.
void put_pid(pid *p)
{
	// Null is accepted. The count drops without freeing anything, which lets a test use a static
	// pid and check that its count returns to the start value.
	if (p)
		atomic_dec(&p->count);
}
task_struct *pid_task(pid *, int) { return nullptr; }
int pid_vnr(pid *) { return 0; }
pid *find_vpid(int) { return nullptr; }
bool pgrp_current_is_orphaned() { return false; }
int kill_pgrp(pid *p, int signal, int)
{
	// The group is stored as given, so a null group looks the same in the list as a signal sent to
	// a task.
	fake_tty::signals_sent().push_back({p, signal});
	return 0;
}
int send_sig(int signal, task_struct *, int)
{
	fake_tty::signals_sent().push_back({nullptr, signal});
	return 0;
}
void force_sig(int signal, task_struct *) { fake_tty::signals_sent().push_back({nullptr, signal}); }
bool capable(int) { return true; }
int iterate_fd(files_cache *, unsigned int, int (*)(const void *, filp *, unsigned int), const void *) { return 0; }

bool try_module_get(module *) { return true; }
void module_put(module *) {}
unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

// User addresses are host addresses here.
u32 get_addr_limit() { return 0; }

}  // namespace quarn

extern "C" {
quarn::task_struct init_task;
// A zeroed list head has null links. Pointing it at itself turns it into an empty list, so a walk
// over the tasks ends at once.
struct init_task_links {
	init_task_links() { INIT_LIST_HEAD(&init_task.tasks); }
} init_task_links_once;

int __get_user_1(quarn::u8 *v, uintptr_t a)
{
	*v = *reinterpret_cast<const quarn::u8 *>(a);
	return 0;
}
int __get_user_4(quarn::u32 *v, uintptr_t a)
{
	// memcpy copes with an address that is not aligned for a 4-byte access.
	std::memcpy(v, reinterpret_cast<const void *>(a), 4);
	return 0;
}
int __put_user_1(quarn::u8 v, uintptr_t a)
{
	*reinterpret_cast<quarn::u8 *>(a) = v;
	return 0;
}
int __put_user_4(quarn::u32 v, uintptr_t a)
{
	std::memcpy(reinterpret_cast<void *>(a), &v, 4);
	return 0;
}
}

namespace fake_tty {

using namespace quarn;

void run_pending_work()
{
	// Runs until the queue is empty, so work queued by other work is done in the same call. An
	// item that queues itself every time would keep the loop going.
	while (!work_queue.empty()) {
		work_struct *w = work_queue.front();
		work_queue.pop_front();
		// The mark is cleared before the call so that the function can queue the same item again.
		// The item is not touched after func returns, since func may have freed it.
		w->data &= ~WORK_PENDING;
		w->func(w);
	}
}
size_t pending_work() { return work_queue.size(); }
std::string &module_requests() { return quarn::requested_modules; }
void set_sleep_hook(void (*hook)()) { sleep_hook = hook; }
unsigned long slept_ticks() { return slept; }
void reset_clock() { slept = 0; }

namespace {

driver_log the_driver;

int fake_write(tty *, const u8 *buf, int count)
{
	// Takes no more than the room and reports the shortfall through the result: 20 bytes with room
	// for 8 store 8 and return 8.
	int n = count < the_driver.room ? count : the_driver.room;
	the_driver.output.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
	// Calls are counted even when there was no room and nothing was stored.
	the_driver.writes++;
	if (the_driver.room_used_up)
		the_driver.room -= n;
	return n;
}
int fake_write_room(tty *) { return the_driver.room; }
int fake_chars_in_buffer(tty *) { return the_driver.queued; }
void fake_throttle(tty *) { the_driver.throttles++; }
void fake_unthrottle(tty *) { the_driver.unthrottles++; }
void fake_flush_chars(tty *) { the_driver.flush_chars++; }
int fake_open(tty *, filp *) { return 0; }
// Takes every setting as given.
void fake_set_termios(tty *, tty_termios *) {}

tty_driver_ops_table fake_ops = {};
tty_port fake_port;
tty_driver *current_driver;

}  // namespace

driver_log &driver() { return the_driver; }

std::vector<sent_signal> &signals_sent()
{
	// Built on first use, and kept from one test to the next: a test that counts signals has to
	// clear it first.
	static std::vector<sent_signal> sent;
	return sent;
}

tty *open_terminal(unsigned long driver_flags)
{
	// Reset before anything is opened, so that driver calls made while opening land in the new
	// record.
	the_driver = driver_log{};
	// Operations not set below stay null. put_char is one of them, so single characters arrive
	// through fake_write and add to writes.
	fake_ops = {};
	fake_ops.open = fake_open;
	fake_ops.write = fake_write;
	fake_ops.write_room = fake_write_room;
	fake_ops.chars_in_buffer = fake_chars_in_buffer;
	fake_ops.throttle = fake_throttle;
	fake_ops.unthrottle = fake_unthrottle;
	fake_ops.flush_chars = fake_flush_chars;
	fake_ops.set_termios = fake_set_termios;
	tty_ldisc_register_default();
	tty_driver *d = __tty_alloc_driver(1, nullptr, driver_flags | TTYDRV_DYNAMIC_DEV);
	d->driver_name = "fake";
	d->device_name = "ttyF";
	d->major = 200;
	d->type = TTY_DRIVER_TYPE_SERIAL;
	d->initial_termios = tty_std_termios;
	tty_set_operations(d, &fake_ops);
	tty_port_init(&fake_port);
	d->port_table[0] = &fake_port;
	current_driver = d;
	mutex_lock(&tty_mutex);
	tty *t = tty_init_dev(d, 0);
	mutex_unlock(&tty_mutex);
	// tty_init_dev hands the terminal back locked, so its lock is released here, after tty_mutex.
	tty_unlock(t);
	// Ticks spent while opening must not count towards what a test measures.
	reset_clock();
	return t;
}

void close_terminal(tty *t)
{
	// Work that still refers to the terminal has to run while the terminal exists.
	run_pending_work();
	tty_ldisc_release_pair(t, nullptr);
	mutex_lock(&tty_mutex);
	// No file was ever opened on this terminal, so its count is set to 0 by hand before the final
	// release.
	t->count = 0;
	tty_release_final(t, 0);
	mutex_unlock(&tty_mutex);
	// Work queued by the release runs now, before the port and the driver it may use are given up.
	run_pending_work();
	tty_port_destroy(&fake_port);
	tty_driver_kref_put(current_driver);
	run_pending_work();
}

void receive(tty *t, const std::string &bytes, const std::vector<u8> *flags)
{
	tty_ldisc *ld = tty_ldisc_ref(t);
	// A fatal assertion returns from the function, which is possible here because receive returns
	// nothing.
	ASSERT_NE(ld, nullptr);
	// Null flags stand for bytes without any error. Otherwise flags must hold an entry for each
	// byte, as its length is not checked.
	ld->ops->receive_chars(t, reinterpret_cast<const u8 *>(bytes.data()), flags ? flags->data() : nullptr,
			       static_cast<int>(bytes.size()));
	tty_ldisc_deref(ld);
}

long read(tty *t, std::string *out, size_t count, filp *file)
{
	// One byte more than asked for gives a valid buffer address even when count is 0.
	std::vector<char> buf(count + 1, 0);
	tty_ldisc *ld = tty_ldisc_ref(t);
	long n = ld->ops->read(t, file, user_ptr<u8>(reinterpret_cast<uintptr_t>(buf.data())), count);
	tty_ldisc_deref(ld);
	// On end of file or an error the string becomes empty; only the returned value tells the two
	// apart.
	if (out)
		out->assign(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
	return n;
}

}  // namespace fake_tty

namespace quarn {

// Asynchronous notification (fcntl's) is not linked: no file asks for
// SIGIO here.
int fasync_helper(int, filp *, int, fasync_struct **) { return 0; }
int __f_setown(filp *, pid *, int, int) { return 0; }
void kill_fasync(fasync_struct **, int, int) {}

}  // namespace quarn
