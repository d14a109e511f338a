// Host stand-ins for what the file and directory calls use outside the
// VFS: the clock (a fixed time the tests set), file capabilities, change
// events and signals (recorded), the page cache's writeback of a range,
// the system workqueue (runs an item at once), the overflow ids, the
// library setattr for inodes without their own.
#include "host_first.h"

#include <map>

#include "backing_dev.h"
#include "blkdev.h"
#include "calls_fakes.h"
#include "cred.h"
#include "pid.h"
#include "shmem_fs.h"
#include "task.h"
#include "fsnotify.h"
#include "ktime.h"
#include "libfs.h"
#include "mutex.h"
#include "pagemap.h"
#include "signal.h"
#include "vfs.h"
#include "workqueue.h"
#include "writeback.h"

namespace calls_fakes {

quarn::s32 now_sec = 1000000;
quarn::s32 now_nsec = 123456789;
int file_caps;
int file_caps_dropped;
std::vector<quarn::u32> events;
int signals[32];
int waits;
int writebacks;
std::vector<std::pair<quarn::loff_t, quarn::loff_t>> ranges;

std::vector<posted> sent;
int self_nr = 321;
quarn::inode_cache *delegated_inode;
int deleg_wait_result;
int deleg_waits;

quarn::pid *pid_of(int nr)
{
	static std::map<int, quarn::pid *> pids;
	quarn::pid *&p = pids[nr];
	if (!p) {
		p = new quarn::pid();
		p->numbers[0].nr = nr;
	}
	return p;
}

void reset()
{
	sent.clear();
	file_caps = file_caps_dropped = 0;
	events.clear();
	for (int &s : signals)
		s = 0;
	waits = writebacks = 0;
	ranges.clear();
	delegated_inode = nullptr;
	deleg_wait_result = 0;
	deleg_waits = 0;
}

}  // namespace calls_fakes

namespace quarn {

int overflowuid = 65534;
int overflowgid = 65534;
bdi noop_bdi;
int laptop_mode;
// Inode writeback and block devices: the test file systems are in memory.
void writeback_wake_all_bdis(long, int) {}
void writeback_inodes_sb(super_block *, int) {}
void sync_inodes_sb(super_block *) {}
int bdev_sync_mapping(bdev_cache *, int) { return 0; }
void bdev_for_each_cached(void (*)(bdev_cache *, void *), void *) {}
workqueue *system_wq;

timespec timespec_trunc(timespec t, u32 granularity)
{
	if (granularity <= 1)
		return t;
	t.tv_nsec -= static_cast<s32>(static_cast<u32>(t.tv_nsec) % granularity);
	return t;
}

timespec current_fs_time_granular(u32 granularity)
{
	return timespec_trunc({calls_fakes::now_sec, calls_fakes::now_nsec}, granularity);
}

int cap_inode_has_file_caps(dentry *) { return calls_fakes::file_caps; }
int cap_inode_drop_file_caps(dentry *)
{
	calls_fakes::file_caps = 0;
	calls_fakes::file_caps_dropped++;
	return 0;
}

int mutex_lock_killable(mutex *lock)
{
	mutex_lock(lock);
	return 0;
}

int fsnotify(inode_cache *, u32 mask, const void *, int, const char *, u32)
{
	calls_fakes::events.push_back(mask);
	return 0;
}
int __fsnotify_parent(const vfs_path *, dentry *, u32) { return 0; }
u32 fsnotify_get_cookie() { return 1; }
void __fsnotify_inode_delete(inode_cache *) {}
void fsnotify_unmount_sweep(list_link *) {}
void locks_remove_posix(filp *, void *) {}
void locks_file_release(filp *) {}
void locks_context_free(inode_cache *) {}
int break_lease(inode_cache *, unsigned int) { return 0; }
int try_break_deleg(inode_cache *inode, inode_cache **delegated)
{
	if (inode != calls_fakes::delegated_inode)
		return 0;
	if (delegated) {
		ihold(inode);
		*delegated = inode;
	}
	return -EAGAIN;
}
int break_deleg_wait(inode_cache **delegated)
{
	calls_fakes::deleg_waits++;
	if (!calls_fakes::deleg_wait_result)
		calls_fakes::delegated_inode = nullptr;
	iput(*delegated);
	*delegated = nullptr;
	return calls_fakes::deleg_wait_result;
}
// The fcntl entries of the lock and lease code, each with an answer of its
// own, so that a command shows where it went.
int fcntl_lock_get(filp *, unsigned int, user_ptr<void>) { return 1001; }
int fcntl_lock_get64(filp *, unsigned int, user_ptr<void>) { return 1002; }
int fcntl_lock_set(unsigned int, filp *, unsigned int, user_ptr<void>) { return 1003; }
int fcntl_lock_set64(unsigned int, filp *, unsigned int, user_ptr<void>) { return 1004; }
int fcntl_lease_set(unsigned int, filp *, long) { return 1005; }
int fcntl_lease_get(filp *) { return 1006; }
int locks_mandatory_area(int, inode_cache *, filp *, loff_t, size_t) { return 0; }

int send_sig(int signal, task_struct *, int)
{
	if (signal > 0 && signal < 32)
		calls_fakes::signals[signal]++;
	return 0;
}

int filemap_fdatawait(address_space *)
{
	calls_fakes::waits++;
	return 0;
}
int filemap_fdatawait_range(address_space *, loff_t start, loff_t end)
{
	calls_fakes::waits++;
	calls_fakes::ranges.emplace_back(start, end);
	return 0;
}
int mapping_start_writeback_range(address_space *, loff_t start, loff_t end, int)
{
	calls_fakes::writebacks++;
	calls_fakes::ranges.emplace_back(start, end);
	return 0;
}
void laptop_mode_cancel_all_timers() {}

bool queue_work_on(int, workqueue *, work_struct *work)
{
	work->func(work);
	return true;
}

pid *find_vpid(int nr) { return nr > 0 && nr < 100000 ? calls_fakes::pid_of(nr) : nullptr; }
int pid_vnr(pid *p) { return p ? p->numbers[0].nr : 0; }
task_struct *pid_task(pid *p, int type)
{
	return type == PIDTYPE_PID && p == calls_fakes::pid_of(calls_fakes::self_nr) ? get_current() : nullptr;
}

int signal_send_info_locked(int signal, siginfo *info, task_struct *, int group)
{
	calls_fakes::posted p = {signal, !siginfo_is_marker(info), {}, group};
	if (p.with_info)
		p.info = *info;
	calls_fakes::sent.push_back(p);
	return 0;
}

long shmem_seals_fcntl(filp *, unsigned int, unsigned long) { return -EINVAL; }
// No test file is a pipe.
long pipe_size_fcntl(filp *, unsigned int, unsigned long) { return -EBADF; }

// Credentials: the task's, or the superuser's when it has none.
cred_jar fake_root_cred;
const cred_jar *current_cred()
{
	task_struct *t = get_current();
	return t->cred ? t->cred : &fake_root_cred;
}
cred_jar *prepare_creds()
{
	auto *c = new cred_jar(*current_cred());
	atomic_set(&c->usage, 1);
	return c;
}
const cred_jar *override_creds(const cred_jar *cred)
{
	const cred_jar *old = get_current()->cred;
	get_current()->cred = cred;
	return old;
}
void revert_creds(const cred_jar *old) { get_current()->cred = old; }

int filemap_write_and_wait(address_space *)
{
	calls_fakes::writebacks++;
	return 0;
}

// The test file system's inodes without a setattr slot keep nothing in a
// page cache: the checked copy is the whole change.
int simple_setattr(dentry *entry, void *attr_arg)
{
	auto *attr = static_cast<attr_change_request *>(attr_arg);
	int error = inode_change_ok(entry->inode, attr);
	if (error)
		return error;
	setattr_copy(entry->inode, attr);
	return 0;
}

}  // namespace quarn

// Single user accesses: the host address is the user address, and the
// user copies' fault range applies.
namespace {
int get_n(void *v, uintptr_t a, unsigned long n)
{
	return quarn::copy_from_user(v, quarn::user_ptr<const void>(a), n) ? -14 : 0;
}
int put_n(const void *v, uintptr_t a, unsigned long n)
{
	return quarn::copy_to_user(quarn::user_ptr<void>(a), v, n) ? -14 : 0;
}
}  // namespace

extern "C" {
int __get_user_1(quarn::u8 *v, uintptr_t a) { return get_n(v, a, 1); }
int __get_user_2(quarn::u16 *v, uintptr_t a) { return get_n(v, a, 2); }
int __get_user_4(quarn::u32 *v, uintptr_t a) { return get_n(v, a, 4); }
int __get_user_8(quarn::u64 *v, uintptr_t a) { return get_n(v, a, 8); }
int __put_user_1(quarn::u8 v, uintptr_t a) { return put_n(&v, a, 1); }
int __put_user_2(quarn::u16 v, uintptr_t a) { return put_n(&v, a, 2); }
int __put_user_4(quarn::u32 v, uintptr_t a) { return put_n(&v, a, 4); }
int __put_user_8(quarn::u64 v, uintptr_t a) { return put_n(&v, a, 8); }
}
