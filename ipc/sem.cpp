// Semaphore sets: arrays of counters changed by lists of operations that
// succeed together or wait; per-semaphore and set-wide queues of waiting
// requests served in arrival order as far as each can proceed; undo
// adjustments applied at exit; the control commands.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "err.h"
#include "ipc.h"
#include "jiffies.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "ktime.h"
#include "timer.h"

namespace quarn {

// Undo entries of one task, or of several that share them through CF_SHARE_SEM_UNDO; refcnt counts
// the tasks, and the last to exit applies and frees the entries.
struct sem_undo_list {
	atomic_t refcnt;
	list_link list_proc;
};

namespace {

constexpr int SEMVMX = 32767;
constexpr int SEMAEM = 32767;
constexpr int SEM_UNDO = 0x1000;
constexpr int SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;

constexpr int GETPID = 11;
constexpr int GETVAL = 12;
constexpr int GETALL = 13;
constexpr int GETNCNT = 14;
constexpr int GETZCNT = 15;
constexpr int SETVAL = 16;
constexpr int SETALL = 17;
constexpr int SEM_STAT = 18;
constexpr int SEM_INFO = 19;

struct sembuf_user {
	u16 sem_num;
	s16 sem_op;
	s16 sem_flg;
};
static_assert(sizeof(sembuf_user) == 6);

// Requests of one operation wait here: pending_const for a test for zero, pending_alter for a
// change, the latter only while complex_count is 0.
struct ipc_sem {
	int semval;
	int sempid;
	list_link pending_alter;
	list_link pending_const;
	s32 sem_otime;
};

// perm must stay first, because set_of casts from it. The sems array lies in the same allocation,
// right after this struct.
struct ipc_sem_set {
	ipc_perm_record perm;
	s32 ctime;
	ipc_sem *sems;
	// Holds altering requests of several operations and, while complex_count is not 0, the single
	// ones too, so that update_queue scans them as one list.
	list_link pending_alter;
	list_link pending_const;
	list_link list_id;
	int nsems;
	// Waiting requests with more than one operation, altering or not. While it is not 0, the
	// per-semaphore pending_alter lists stay empty: merge_queues empties them when the first
	// arrives, and unmerge_queues refills them when the last has gone.
	int complex_count;
};

struct sem_undo_entry;

// Lives on the stack of the sleeping task in sem_timed_op, and sits on one list at a time: a
// pending queue, then a wake list.
struct sem_pending_op {
	list_link list;
	task_struct *sleeper;
	sem_undo_entry *undo;
	int pid;
	// -EINTR while waiting; wake_prepare overwrites it with the final result, and the sleeper
	// tells the two apart by this.
	int status;
	sembuf_user *sops;
	// The operation that stopped the last try; sem_count_waiters uses it to tell which semaphore a
	// request of several operations waits for.
	sembuf_user *blocking;
	int nsops;
	int alter;
};

// One undo list's adjustments for one set, linked both to that list (list_proc) and to the set
// (list_id), so that exit and removal can each find it. A semid of -1 marks an entry whose set was
// removed.
struct sem_undo_entry {
	list_link list_proc;
	rcu_head rcu;
	sem_undo_list *ulp;
	list_link list_id;
	int semid;
	// Points just past this struct, one value per semaphore: what exit has to add to undo the
	// SEM_UNDO operations.
	s16 *semadj;
};

struct semid64_user {
	ipc64_perm_user perm;
	s32 otime;
	s32 ctime;
	u32 nsems;
	u32 rsvd[2];
};
static_assert(sizeof(semid64_user) == 56);

struct semid_old_user {
	ipc_perm_old_user perm;
	s32 otime;
	s32 ctime;
	u32 pointers[4];
	u16 nsems;
	u16 pad;
};
static_assert(sizeof(semid_old_user) == 56);

struct seminfo_user {
	s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo_user) == 40);

int &sc_semmsl(ipc_space *ns) { return ns->sem_ctls[0]; }
int &sc_semmns(ipc_space *ns) { return ns->sem_ctls[1]; }
int &sc_semopm(ipc_space *ns) { return ns->sem_ctls[2]; }
int &sc_semmni(ipc_space *ns) { return ns->sem_ctls[3]; }

ipc_sem_set *set_of(ipc_perm_record *perm) { return reinterpret_cast<ipc_sem_set *>(perm); }

void set_free_rcu(rcu_head *head) { ipc_object_free(ipc_object_of_rcu(head)); }

void undo_free_rcu(rcu_head *head)
{
	kfree(reinterpret_cast<char *>(head) - __builtin_offsetof(sem_undo_entry, rcu));
}

// Checks the space-wide total of semaphores before allocating, and adds to it after the registry
// has accepted the set, so a failed creation leaves used_sems unchanged.
int sem_set_create(ipc_space *ns, ipc_get_params *params)
{
	int nsems = static_cast<int>(params->extra);
	if (!nsems)
		return -EINVAL;
	if (ns->used_sems + nsems > sc_semmns(ns))
		return -ENOSPC;
	size_t size = sizeof(ipc_sem_set) + static_cast<size_t>(nsems) * sizeof(ipc_sem);
	auto *set = static_cast<ipc_sem_set *>(ipc_object_alloc(size));
	if (!set)
		return -ENOMEM;
	set->perm.mode = static_cast<u16>(params->flg & 0777);
	set->perm.key = params->key;
	set->sems = reinterpret_cast<ipc_sem *>(set + 1);
	for (int i = 0; i < nsems; i++) {
		INIT_LIST_HEAD(&set->sems[i].pending_alter);
		INIT_LIST_HEAD(&set->sems[i].pending_const);
	}
	INIT_LIST_HEAD(&set->pending_alter);
	INIT_LIST_HEAD(&set->pending_const);
	INIT_LIST_HEAD(&set->list_id);
	set->nsems = nsems;
	set->ctime = ipc_now();
	int index = ipc_registry_add(&ns->sem_ids, &set->perm, sc_semmni(ns));
	if (index < 0) {
		ipc_object_free(set);
		return index;
	}
	ns->used_sems += nsems;
	return set->perm.id;
}

int sem_associate_check(ipc_perm_record *, int) { return 0; }

// An existing set satisfies a request for as many semaphores as it has or fewer, 0 included;
// asking a set of 3 for 4 gives -EINVAL.
int sem_extra_check(ipc_perm_record *perm, ipc_get_params *params)
{
	return static_cast<int>(params->extra) > set_of(perm)->nsems ? -EINVAL : 0;
}

const ipc_type_ops sem_ops = {sem_set_create, sem_associate_check, sem_extra_check};

// ---- Trying requests -----------------------------------------------------------------------------

// 0 done, 1 must wait, -EAGAIN or -ERANGE; nothing changes unless done.
int sem_try_ops(ipc_sem_set *set, sem_pending_op *q)
{
	sembuf_user *sops = q->sops;
	sem_undo_entry *un = q->undo;
	sembuf_user *sop;
	int result;
	// Works on the live values, so later operations see earlier ones: on a value of 1, the
	// operations -1 and 0 on the same semaphore both succeed. A failure at any point is rolled
	// back below.
	for (sop = sops; sop < sops + q->nsops; sop++) {
		ipc_sem *curr = &set->sems[sop->sem_num];
		int sem_op = sop->sem_op;
		result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX)
			goto out_of_range;
		if (sop->sem_flg & SEM_UNDO) {
			// The adjustment moves opposite to the value: from 0, an operation of -3 makes it 3.
			// It has to fit in the s16 it is stored in.
			int undo = un->semadj[sop->sem_num] - sem_op;
			if (undo < -32768 || undo > 32767)
				goto out_of_range;
			un->semadj[sop->sem_num] = static_cast<s16>(undo);
		}
		curr->semval = result;
	}
	for (sop--; sop >= sops; sop--)
		set->sems[sop->sem_num].sempid = q->pid;
	return 0;

out_of_range:
	result = -ERANGE;
	goto undo;
would_block:
	q->blocking = sop;
	result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
	// sop stands at the operation that failed and changed nothing, so undoing starts one before it
	// and runs back to the first.
	for (sop--; sop >= sops; sop--) {
		set->sems[sop->sem_num].semval -= sop->sem_op;
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = static_cast<s16>(un->semadj[sop->sem_num] + sop->sem_op);
	}
	return result;
}

// q must already be off its pending queue, because the same list link puts it on the wake list.
// The wake-up itself waits for wake_all, when the queues are settled.
void wake_prepare(list_link *wake, sem_pending_op *q, int error)
{
	q->status = error;
	list_add_tail(&q->list, wake);
}

void wake_all(list_link *wake)
{
	sem_pending_op *q, *n;
	// The next entry is fetched before the wake-up, since q is on the sleeper's stack and may
	// vanish once that task runs.
	list_for_each_entry_safe(q, n, wake, list) {
		INIT_LIST_HEAD(&q->list);
		wake_up_process(q->sleeper);
	}
	INIT_LIST_HEAD(wake);
}

// A request that stops waiting has to leave through here, or complex_count stays too high and
// unmerge_queues does nothing from then on.
void unlink_queue(ipc_sem_set *set, sem_pending_op *q)
{
	list_del(&q->list);
	if (q->nsops > 1)
		set->complex_count--;
}

// Requests on the set-wide altering list go back to their first
// semaphore's list once no request of several operations waits.
void unmerge_queues(ipc_sem_set *set)
{
	if (set->complex_count)
		return;
	sem_pending_op *q, *n;
	list_for_each_entry_safe(q, n, &set->pending_alter, list) {
		list_del(&q->list);
		list_add_tail(&q->list, &set->sems[q->sops[0].sem_num].pending_alter);
	}
}

// Called before the first request of several operations is queued. Moves the per-semaphore
// altering requests to the set's list, keeping the order within each semaphore.
void merge_queues(ipc_sem_set *set)
{
	for (int i = 0; i < set->nsems; i++) {
		ipc_sem *sem = &set->sems[i];
		if (list_empty(&sem->pending_alter))
			continue;
		// This semaphore's requests go in front of the set's list.
		list_link *first = sem->pending_alter.next, *last = sem->pending_alter.prev;
		list_link *head = &set->pending_alter;
		last->next = head->next;
		head->next->prev = last;
		head->next = first;
		first->prev = head;
		INIT_LIST_HEAD(&sem->pending_alter);
	}
}

// Tries the zero-waiters of one semaphore, or with semnum -1 those of the set-wide list. They
// change no value, so one pass is enough. Returns true if one succeeded; one that fails with an
// error is woken too but does not count.
bool wake_const_ops(ipc_sem_set *set, int semnum, list_link *wake)
{
	list_link *pending = semnum < 0 ? &set->pending_const : &set->sems[semnum].pending_const;
	bool completed = false;
	sem_pending_op *q, *n;
	list_for_each_entry_safe(q, n, pending, list) {
		int error = sem_try_ops(set, q);
		if (error > 0)
			continue;
		unlink_queue(set, q);
		wake_prepare(wake, q, error);
		if (!error)
			completed = true;
	}
	return completed;
}

// Called after values changed. With sops, looks at the semaphores named there; with null, at the
// whole set. The set-wide list is tried once, and only if some semaphore looked at is 0, as no
// zero-waiter could newly proceed otherwise.
bool wakeup_zero(ipc_sem_set *set, const sembuf_user *sops, int nsops, list_link *wake)
{
	bool got_zero = false, completed = false;
	if (sops) {
		for (int i = 0; i < nsops; i++) {
			int num = sops[i].sem_num;
			if (set->sems[num].semval == 0) {
				got_zero = true;
				completed |= wake_const_ops(set, num, wake);
			}
		}
	} else {
		for (int i = 0; i < set->nsems; i++) {
			if (set->sems[i].semval == 0) {
				got_zero = true;
				completed |= wake_const_ops(set, i, wake);
			}
		}
	}
	if (got_zero)
		completed |= wake_const_ops(set, -1, wake);
	return completed;
}

// Serves altering requests in list order, passing over those that still can't proceed. With value
// 3 and waiters for -5, -2 and -1, the first is skipped and the next two succeed, leaving 0.
bool update_queue(ipc_sem_set *set, int semnum, list_link *wake)
{
	list_link *pending = semnum < 0 ? &set->pending_alter : &set->sems[semnum].pending_alter;
	bool completed = false;
again:
	sem_pending_op *q, *n;
	list_for_each_entry_safe(q, n, pending, list) {
		// On a single semaphore's list at value 0 nothing can proceed: the waiters there are
		// decrements, because an increment succeeds or fails with -ERANGE at once and is not
		// queued.
		if (semnum >= 0 && set->sems[semnum].semval == 0)
			break;
		int error = sem_try_ops(set, q);
		if (error > 0)
			continue;
		unlink_queue(set, q);
		bool restart = false;
		if (!error) {
			completed = true;
			wakeup_zero(set, q->sops, q->nsops, wake);
			// A request of several operations may have raised some value, so earlier waiters are
			// tried again from the start. A lone decrement on its own semaphore's list can't help
			// those passed over.
			restart = !list_empty(&set->pending_alter) || q->nsops > 1;
		}
		wake_prepare(wake, q, error);
		if (restart)
			goto again;
	}
	return completed;
}

// One of the two kinds of altering queue is in use at a time, so either the set's list is scanned
// or the single ones. With sops, only semaphores that were raised matter there, as a decrement
// frees nobody waiting to alter.
void update_after_change(ipc_sem_set *set, const sembuf_user *sops, int nsops, bool otime, list_link *wake)
{
	otime |= wakeup_zero(set, sops, nsops, wake);
	if (!list_empty(&set->pending_alter)) {
		otime |= update_queue(set, -1, wake);
	} else if (!sops) {
		for (int i = 0; i < set->nsems; i++)
			otime |= update_queue(set, i, wake);
	} else {
		for (int i = 0; i < nsops; i++)
			if (sops[i].sem_op > 0)
				otime |= update_queue(set, sops[i].sem_num, wake);
	}
	// The time is kept per semaphore, on the first one named; set_otime later takes the newest of
	// them.
	if (otime)
		set->sems[sops ? sops[0].sem_num : 0].sem_otime = ipc_now();
}

// After values of the whole set changed: serve what can proceed, put the
// queues back and wake those served.
void settle_whole_set(ipc_sem_set *set, bool otime)
{
	list_link wake;
	INIT_LIST_HEAD(&wake);
	update_after_change(set, nullptr, 0, otime, &wake);
	unmerge_queues(set);
	wake_all(&wake);
}

// ---- Undo entries --------------------------------------------------------------------------------

sem_undo_list *get_undo_list(task_struct *task)
{
	if (!task->sysvsem_undo) {
		auto *ulp = static_cast<sem_undo_list *>(kzalloc(sizeof(sem_undo_list), GFP_KERNEL));
		if (!ulp)
			return nullptr;
		atomic_set(&ulp->refcnt, 1);
		INIT_LIST_HEAD(&ulp->list_proc);
		task->sysvsem_undo = ulp;
	}
	return task->sysvsem_undo;
}

sem_undo_entry *lookup_undo(sem_undo_list *ulp, int semid)
{
	sem_undo_entry *un;
	list_for_each_entry(un, &ulp->list_proc, list_proc) {
		if (un->semid == semid) {
			list_del(&un->list_proc);
			list_add(&un->list_proc, &ulp->list_proc);
			return un;
		}
	}
	return nullptr;
}

// Finds or makes the undo entry for a set. The allocation may sleep, so the set is held by a
// reference, and afterwards the code checks for its removal and for an entry made meanwhile by a
// task sharing the list.
sem_undo_entry *find_alloc_undo(ipc_space *ns, int semid)
{
	sem_undo_list *ulp = get_undo_list(get_current());
	if (!ulp)
		return static_cast<sem_undo_entry *>(ERR_PTR(-ENOMEM));
	sem_undo_entry *un = lookup_undo(ulp, semid);
	if (un)
		return un;
	ipc_perm_record *perm = ipc_find_checked(&ns->sem_ids, semid);
	if (IS_ERR(perm))
		return reinterpret_cast<sem_undo_entry *>(perm);
	ipc_sem_set *set = set_of(perm);
	int nsems = set->nsems;
	if (!ipc_object_get(set))
		return static_cast<sem_undo_entry *>(ERR_PTR(-EIDRM));
	auto *fresh = static_cast<sem_undo_entry *>(
		kzalloc(sizeof(sem_undo_entry) + sizeof(s16) * static_cast<size_t>(nsems), GFP_KERNEL));
	if (!fresh) {
		ipc_object_put(set, set_free_rcu);
		return static_cast<sem_undo_entry *>(ERR_PTR(-ENOMEM));
	}
	if (set->perm.deleted) {
		ipc_object_put(set, set_free_rcu);
		kfree(fresh);
		return static_cast<sem_undo_entry *>(ERR_PTR(-EIDRM));
	}
	un = lookup_undo(ulp, semid);
	if (un) {
		kfree(fresh);
	} else {
		un = fresh;
		un->semadj = reinterpret_cast<s16 *>(un + 1);
		un->semid = semid;
		un->ulp = ulp;
		list_add(&un->list_proc, &ulp->list_proc);
		list_add(&un->list_id, &set->list_id);
	}
	ipc_object_put(set, set_free_rcu);
	return un;
}

// ---- Control ------------------------------------------------------------------------------------

void remove_set(ipc_space *ns, ipc_sem_set *set)
{
	list_link wake;
	INIT_LIST_HEAD(&wake);
	sem_undo_entry *un, *un_next;
	// Undo entries are cut loose and marked first, then waiters on the set-wide and per-semaphore
	// queues are collected with -EIDRM. The set leaves the registry before they are woken, and the
	// put comes last because the lines above it use the set.
	list_for_each_entry_safe(un, un_next, &set->list_id, list_id) {
		list_del(&un->list_id);
		un->semid = -1;
		list_del(&un->list_proc);
		call_rcu(&un->rcu, undo_free_rcu);
	}
	sem_pending_op *q, *n;
	list_for_each_entry_safe(q, n, &set->pending_const, list) {
		unlink_queue(set, q);
		wake_prepare(&wake, q, -EIDRM);
	}
	list_for_each_entry_safe(q, n, &set->pending_alter, list) {
		unlink_queue(set, q);
		wake_prepare(&wake, q, -EIDRM);
	}
	for (int i = 0; i < set->nsems; i++) {
		list_for_each_entry_safe(q, n, &set->sems[i].pending_const, list) {
			unlink_queue(set, q);
			wake_prepare(&wake, q, -EIDRM);
		}
		list_for_each_entry_safe(q, n, &set->sems[i].pending_alter, list) {
			unlink_queue(set, q);
			wake_prepare(&wake, q, -EIDRM);
		}
	}
	ipc_registry_remove(&ns->sem_ids, &set->perm);
	wake_all(&wake);
	ns->used_sems -= set->nsems;
	ipc_object_put(set, set_free_rcu);
}

bool sem_counts_noticed = false;

// What GETNCNT (an increase) and GETZCNT (zero) count the waiters for.
enum class sem_waits_for { increase, zero };

// Waiters for an increase or for zero of one semaphore.
int sem_count_waiters(ipc_sem_set *set, int num, sem_waits_for what)
{
	bool zero = what == sem_waits_for::zero;
	int count = 0;
	sem_pending_op *q;
	list_link *own = zero ? &set->sems[num].pending_const : &set->sems[num].pending_alter;
	// A waiter on a semaphore's own list can only be waiting for that semaphore, so these need no
	// look at the operation.
	list_for_each_entry(q, own, list)
		count++;
	auto wide = [&](list_link *pending) {
		list_for_each_entry(q, pending, list) {
			if (!sem_counts_noticed) {
				sem_counts_noticed = true;
				task_struct *cur = get_current();
				printk(KERN_INFO "semctl(GETNCNT/GETZCNT) is Single Unix Specification compliant.\n"
						 "The task %s (%d) triggered the difference, watch for misbehavior.\n",
				       cur->comm, task_tgid_nr(cur));
			}
			// A request of several operations counts for the one semaphore that stopped it, not
			// for all it names: blocked at -1 on semaphore 2, it adds to GETNCNT of 2 alone.
			const sembuf_user *b = q->blocking;
			if (b && b->sem_num == num && (zero ? b->sem_op == 0 : b->sem_op < 0))
				count++;
		}
	};
	wide(&set->pending_alter);
	if (zero)
		wide(&set->pending_const);
	return count;
}

s32 set_otime(const ipc_sem_set *set)
{
	s32 t = 0;
	for (int i = 0; i < set->nsems; i++)
		if (set->sems[i].sem_otime > t)
			t = set->sems[i].sem_otime;
	return t;
}

long copy_semid_out(user_ptr<void> buf, const semid64_user *in, int version)
{
	if (version == IPC_VERSION_64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	if (version != IPC_OLD)
		return -EINVAL;
	semid_old_user out = {};
	ipc_perm64_to_old(&in->perm, &out.perm);
	out.otime = in->otime;
	out.ctime = in->ctime;
	out.nsems = static_cast<u16>(in->nsems);
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long sem_ctl_info(ipc_space *ns, int cmd, user_ptr<void> buf)
{
	seminfo_user info = {};
	info.semmni = sc_semmni(ns);
	info.semmns = sc_semmns(ns);
	info.semmsl = sc_semmsl(ns);
	info.semopm = sc_semopm(ns);
	info.semvmx = SEMVMX;
	info.semmnu = 1024000000;
	info.semmap = 1024000000;
	info.semume = 500;
	down_read(&ns->sem_ids.rwsem_lock);
	if (cmd == SEM_INFO) {
		info.semusz = ns->sem_ids.in_use;
		info.semaem = ns->used_sems;
	} else {
		info.semusz = 20;
		info.semaem = SEMAEM;
	}
	int max = ipc_registry_max_index(&ns->sem_ids);
	up_read(&ns->sem_ids.rwsem_lock);
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	return max < 0 ? 0 : max;
}

long sem_ctl_stat(ipc_space *ns, int id, int cmd, int version, user_ptr<void> buf)
{
	// SEM_STAT takes an index and returns the set's id, so a caller can walk the table; IPC_STAT
	// takes an id and returns 0.
	ipc_perm_record *perm = cmd == SEM_STAT ? ipc_find_by_index(&ns->sem_ids, id) : ipc_find_checked(&ns->sem_ids, id);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	if (ipc_check_perms(ns, perm, 0444))
		return -EACCES;
	ipc_sem_set *set = set_of(perm);
	semid64_user st = {};
	ipc_perm_to_user64(&set->perm, &st.perm);
	st.otime = set_otime(set);
	st.ctime = set->ctime;
	st.nsems = static_cast<u32>(set->nsems);
	long err = copy_semid_out(buf, &st, version);
	if (err)
		return err;
	return cmd == SEM_STAT ? perm->id : 0;
}

// Setting a value outright cancels what exit would have undone for it, for every undo list. A num
// of -1 clears the whole set.
void clear_adjustments(ipc_sem_set *set, int num)
{
	sem_undo_entry *un;
	list_for_each_entry(un, &set->list_id, list_id) {
		if (num < 0) {
			for (int i = 0; i < set->nsems; i++)
				un->semadj[i] = 0;
		} else {
			un->semadj[num] = 0;
		}
	}
}

long sem_ctl_setval(ipc_space *ns, int id, int num, unsigned long arg)
{
	int val = static_cast<int>(arg);
	if (val > SEMVMX || val < 0)
		return -ERANGE;
	ipc_perm_record *perm = ipc_find_checked(&ns->sem_ids, id);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	ipc_sem_set *set = set_of(perm);
	if (num < 0 || num >= set->nsems)
		return -EINVAL;
	if (ipc_check_perms(ns, perm, 0222))
		return -EACCES;
	if (perm->deleted)
		return -EIDRM;
	clear_adjustments(set, num);
	set->sems[num].semval = val;
	set->sems[num].sempid = task_tgid_nr(get_current());
	set->ctime = ipc_now();
	settle_whole_set(set, false);
	return 0;
}

long sem_ctl_main(ipc_space *ns, int id, int num, int cmd, user_ptr<void> buf)
{
	ipc_perm_record *perm = ipc_find_checked(&ns->sem_ids, id);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	ipc_sem_set *set = set_of(perm);
	int nsems = set->nsems;
	if (ipc_check_perms(ns, perm, cmd == SETALL ? 0222 : 0444))
		return -EACCES;

	if (cmd == GETALL || cmd == SETALL) {
		u16 fast[SEMMSL_FAST];
		u16 *vals = fast;
		// Up to 256 values fit the stack buffer. A larger one is allocated, which may sleep, so
		// the set is held meanwhile and its removal checked before going on.
		if (nsems > SEMMSL_FAST) {
			if (!ipc_object_get(set))
				return -EIDRM;
			vals = static_cast<u16 *>(ipc_buffer_alloc(sizeof(u16) * static_cast<size_t>(nsems)));
			bool gone = set->perm.deleted;
			ipc_object_put(set, set_free_rcu);
			if (!vals)
				return -ENOMEM;
			if (gone) {
				ipc_buffer_free(vals);
				return -EIDRM;
			}
		}
		long err = 0;
		size_t bytes = sizeof(u16) * static_cast<size_t>(nsems);
		if (set->perm.deleted) {
			err = -EIDRM;
		} else if (cmd == GETALL) {
			for (int i = 0; i < nsems; i++)
				vals[i] = static_cast<u16>(set->sems[i].semval);
			if (copy_to_user(buf, vals, bytes))
				err = -EFAULT;
		} else if (copy_from_user(vals, buf, bytes)) {
			err = -EFAULT;
		} else {
			// The values are checked as a whole before one is stored, so a bad one leaves the set
			// unchanged.
			for (int i = 0; i < nsems && !err; i++)
				if (vals[i] > SEMVMX)
					err = -ERANGE;
			// The copy may have slept.
			if (!err && set->perm.deleted)
				err = -EIDRM;
			if (!err) {
				for (int i = 0; i < nsems; i++)
					set->sems[i].semval = vals[i];
				clear_adjustments(set, -1);
				set->ctime = ipc_now();
				settle_whole_set(set, false);
			}
		}
		if (vals != fast)
			ipc_buffer_free(vals);
		return err;
	}

	if (num < 0 || num >= nsems)
		return -EINVAL;
	if (perm->deleted)
		return -EIDRM;
	switch (cmd) {
	case GETVAL:
		return set->sems[num].semval;
	case GETPID:
		return set->sems[num].sempid;
	case GETNCNT:
		return sem_count_waiters(set, num, sem_waits_for::increase);
	case GETZCNT:
		return sem_count_waiters(set, num, sem_waits_for::zero);
	default:
		return -EINVAL;
	}
}

long sem_ctl_modify(ipc_space *ns, int id, int cmd, int version, user_ptr<void> buf)
{
	semid64_user set_rec = {};
	if (cmd == IPC_SET) {
		if (version == IPC_VERSION_64) {
			if (copy_from_user(&set_rec, buf, sizeof(set_rec)))
				return -EFAULT;
		} else if (version == IPC_OLD) {
			// The permission record is the first member of semid_old_user, so reading just that
			// part is enough.
			ipc_perm_old_user old;
			if (copy_from_user(&old, buf, sizeof(old)))
				return -EFAULT;
			set_rec.perm.uid = old.uid;
			set_rec.perm.gid = old.gid;
			set_rec.perm.mode = old.mode;
		} else {
			return -EINVAL;
		}
	}
	down_write(&ns->sem_ids.rwsem_lock);
	long err = 0;
	ipc_perm_record *perm = ipc_ctl_owner_check(ns, &ns->sem_ids, id, cmd);
	if (IS_ERR(perm)) {
		err = PTR_ERR(perm);
	} else if (cmd == IPC_RMID) {
		remove_set(ns, set_of(perm));
	} else if ((err = ipc_set_perm(&set_rec.perm, perm)) == 0) {
		set_of(perm)->ctime = ipc_now();
	}
	up_write(&ns->sem_ids.rwsem_lock);
	return err;
}

}  // namespace

void sem_space_init(ipc_space *ns)
{
	sc_semmsl(ns) = 32000;
	sc_semmns(ns) = 1024000000;
	sc_semopm(ns) = 500;
	sc_semmni(ns) = 32000;
	ns->used_sems = 0;
	ipc_registry_init(&ns->sem_ids);
}

long sem_get(int key, int nsems, int flg)
{
	ipc_space *ns = current_ipc_space();
	if (nsems < 0 || nsems > sc_semmsl(ns))
		return -EINVAL;
	ipc_get_params params = {key, flg, static_cast<unsigned long>(nsems)};
	return ipc_get_or_create(ns, &ns->sem_ids, &sem_ops, &params);
}

// Tries the operations at once; if they can't proceed, queues the request and sleeps until another
// task settles it, time runs out or a signal comes. On success the waker has already applied the
// operations, so the sleeper just returns the status.
long sem_timed_op(int id, user_ptr<const void> usops, unsigned int nsops, user_ptr<const void> utimeout)
{
	ipc_space *ns = current_ipc_space();
	if (nsops < 1 || id < 0)
		return -EINVAL;
	if (nsops > static_cast<unsigned int>(sc_semopm(ns)))
		return -E2BIG;
	sembuf_user fast[SEMOPM_FAST];
	sembuf_user *sops = fast;
	if (nsops > SEMOPM_FAST) {
		sops = static_cast<sembuf_user *>(kmalloc(sizeof(sembuf_user) * nsops, GFP_KERNEL));
		if (!sops)
			return -ENOMEM;
	}
	long error;
	long jiffies_left = 0;
	bool timed = !utimeout.is_null();
	int max = 0;
	bool undos = false, alter = false;
	sem_undo_entry *un = nullptr;
	ipc_sem_set *set = nullptr;
	ipc_perm_record *perm;
	list_link wake;
	INIT_LIST_HEAD(&wake);
	sem_pending_op queue;

	if (copy_from_user(sops, usops, sizeof(sembuf_user) * nsops)) {
		error = -EFAULT;
		goto out_free;
	}
	if (timed) {
		s32 ts[2];
		if (copy_from_user(ts, utimeout, sizeof(ts))) {
			error = -EFAULT;
			goto out_free;
		}
		if (ts[0] < 0 || ts[1] < 0 || ts[1] >= 1000000000) {
			error = -EINVAL;
			goto out_free;
		}
		timespec t = {ts[0], ts[1]};
		jiffies_left = static_cast<long>(timespec_to_jiffies(&t));
	}
	for (unsigned int i = 0; i < nsops; i++) {
		if (sops[i].sem_num >= max)
			max = sops[i].sem_num;
		if (sops[i].sem_flg & SEM_UNDO)
			undos = true;
		if (sops[i].sem_op != 0)
			alter = true;
	}
	if (undos) {
		un = find_alloc_undo(ns, id);
		if (IS_ERR(un)) {
			error = PTR_ERR(un);
			goto out_free;
		}
	}

	rcu_read_lock();
	perm = ipc_find_checked(&ns->sem_ids, id);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		error = PTR_ERR(perm);
		goto out_free;
	}
	set = set_of(perm);
	error = -EFBIG;
	if (max >= set->nsems)
		goto out_unlock;
	error = -EACCES;
	if (ipc_check_perms(ns, perm, alter ? 0222 : 0444, get_current()->cred->euid))
		goto out_unlock;
	error = -EIDRM;
	if (perm->deleted)
		goto out_unlock;
	if (un && un->semid == -1)
		goto out_unlock;

	queue.sops = sops;
	queue.nsops = static_cast<int>(nsops);
	queue.undo = un;
	queue.pid = task_tgid_nr(get_current());
	queue.alter = alter;
	queue.blocking = nullptr;
	error = sem_try_ops(set, &queue);
	if (error == 0) {
		if (alter)
			update_after_change(set, sops, static_cast<int>(nsops), true, &wake);
		else
			set->sems[sops[0].sem_num].sem_otime = ipc_now();
		goto out_unlock;
	}
	if (error < 0)
		goto out_unlock;

	if (nsops == 1) {
		ipc_sem *curr = &set->sems[sops[0].sem_num];
		// While requests of several operations wait, a single altering one joins the set's list,
		// so it is tried in turn with them.
		if (alter)
			list_add_tail(&queue.list, set->complex_count ? &set->pending_alter : &curr->pending_alter);
		else
			list_add_tail(&queue.list, &curr->pending_const);
	} else {
		// First waiting request of several operations: the single altering ones have to be moved
		// before it is added, to stay ahead of it.
		if (!set->complex_count)
			merge_queues(set);
		list_add_tail(&queue.list, alter ? &set->pending_alter : &set->pending_const);
		set->complex_count++;
	}

	for (;;) {
		queue.status = -EINTR;
		queue.sleeper = get_current();
		set_current_state(TASK_INTERRUPTIBLE);
		unmerge_queues(set);
		rcu_read_unlock();
		if (timed)
			jiffies_left = schedule_timeout(jiffies_left);
		else
			schedule();
		rcu_read_lock();
		error = queue.status;
		if (error != -EINTR) {
			// Another process completed (or failed) the request.
			rcu_read_unlock();
			goto out_free;
		}
		perm = ipc_find_by_index(&ns->sem_ids, id);
		if (IS_ERR(perm) || perm->deleted || set_of(perm) != set) {
			rcu_read_unlock();
			error = queue.status;
			goto out_free;
		}
		// Reached when no one has answered: the request is still queued, and a wake-up without
		// cause goes round again with the time that is left.
		if (timed && jiffies_left == 0) {
			error = -EAGAIN;
			break;
		}
		if (signal_pending(get_current())) {
			error = -EINTR;
			break;
		}
	}
	// queue and sops are about to go away, so the request has to leave its list; if it was the
	// last of several operations, unmerge_queues then splits the lists again.
	unlink_queue(set, &queue);

out_unlock:
	unmerge_queues(set);
	rcu_read_unlock();
	wake_all(&wake);
out_free:
	if (sops != fast)
		kfree(sops);
	return error;
}

long sem_ctl(int id, int num, int cmd, unsigned long arg)
{
	if (id < 0)
		return -EINVAL;
	ipc_space *ns = current_ipc_space();
	int version = ipc_split_version(&cmd);
	user_ptr<void> p(arg);
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return sem_ctl_info(ns, cmd, p);
	case IPC_STAT:
	case SEM_STAT:
		return sem_ctl_stat(ns, id, cmd, version, p);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
		return sem_ctl_main(ns, id, num, cmd, p);
	case SETVAL:
		return sem_ctl_setval(ns, id, num, arg);
	case IPC_RMID:
	case IPC_SET:
		return sem_ctl_modify(ns, id, cmd, version, p);
	default:
		return -EINVAL;
	}
}

// ---- Fork and exit -------------------------------------------------------------------------------

int sem_undo_share_on_fork(unsigned long clone_flags, task_struct *task)
{
	// The list is made for the parent even if it has no entries yet, since both tasks must share
	// one from now on.
	if (clone_flags & CF_SHARE_SEM_UNDO) {
		sem_undo_list *ulp = get_undo_list(get_current());
		if (!ulp)
			return -ENOMEM;
		atomic_inc(&ulp->refcnt);
		task->sysvsem_undo = ulp;
	} else {
		task->sysvsem_undo = nullptr;
	}
	return 0;
}

void sem_undo_apply_on_exit(task_struct *task)
{
	sem_undo_list *ulp = task->sysvsem_undo;
	if (!ulp)
		return;
	task->sysvsem_undo = nullptr;
	if (!atomic_dec_and_test(&ulp->refcnt))
		return;
	ipc_space *ns = current_ipc_space();
	int pid = task_tgid_nr(task);
	while (!list_empty(&ulp->list_proc)) {
		sem_undo_entry *un = list_first_entry(&ulp->list_proc, sem_undo_entry, list_proc);
		ipc_perm_record *perm = un->semid < 0 ? nullptr : ipc_find_checked(&ns->sem_ids, un->semid);
		list_del(&un->list_proc);
		if (!perm || IS_ERR(perm)) {
			call_rcu(&un->rcu, undo_free_rcu);
			continue;
		}
		ipc_sem_set *set = set_of(perm);
		list_del(&un->list_id);
		for (int i = 0; i < set->nsems; i++) {
			if (!un->semadj[i])
				continue;
			// Exit doesn't wait for a value but clamps the result: 2 with an adjustment of -5
			// becomes 0, and 32760 with 10 becomes 32767.
			int v = set->sems[i].semval + un->semadj[i];
			if (v < 0)
				v = 0;
			if (v > SEMVMX)
				v = SEMVMX;
			set->sems[i].semval = v;
			set->sems[i].sempid = pid;
		}
		settle_whole_set(set, true);
		call_rcu(&un->rcu, undo_free_rcu);
	}
	kfree(ulp);
}

}  // namespace quarn
