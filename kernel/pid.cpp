// Process identifiers: numbers from a bitmap that wraps, pid records
// hashed by number, and the links by which tasks use a record as their
// process, process-group or session id.
//
// The task-list and pidmap locks are the disabling of interrupts on this
// uniprocessor. Readers find records and tasks under RCU: a record is
// published at the head of its hash bucket and freed a grace period after
// its last use.
#include "pid.h"

#include "bitops.h"
#include "compiler.h"
#include "cpumask.h"
#include "err.h"
#include "errno.h"
#include "irqflags.h"
#include "mmzone.h"
#include "page.h"
#include "printk.h"
#include "proc_fs.h"
#include "sched.h"
#include "slab.h"
#include "task.h"

namespace quarn {

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

namespace {

hash_list_head *pid_hash;
unsigned int pidhash_shift = 4;

void proc_cleanup_work(work_struct *work)
{
	pid_namespace *ns = container_of(work, &pid_namespace::proc_work);
	proc_release_pid_namespace(ns);
}

hash_list_head *pid_hashfn(int nr, const pid_namespace *ns)
{
	u32 key = static_cast<u32>(nr) + static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
	return &pid_hash[(key * 0x9e370001u) >> (32 - pidhash_shift)];
}

constexpr int BITS_PER_PAGE_MASK = BITS_PER_PAGE - 1;

// The record whose numbers[level] is number (the namespace's level).
pid *pid_of_number(upid *number)
{
	upid(*numbers)[1] = reinterpret_cast<upid(*)[1]>(number - number->ns->level);
	return container_of(numbers, &pid::numbers);
}

int mk_pid(const pid_namespace *ns, const pidmap *map, int offset)
{
	return static_cast<int>(map - ns->pidmap) * static_cast<int>(BITS_PER_PAGE) + offset;
}

// a comes before b when counting up from base, wrapping around.
bool pid_before(int base, int a, int b)
{
	return static_cast<unsigned int>(a - base) < static_cast<unsigned int>(b - base);
}

// Records the number handed out as the namespace's last pid, unless a
// racing allocation already recorded one further on.
void set_last_pid(pid_namespace *ns, int base, int nr)
{
	int prev;
	int last = base;
	do {
		prev = last;
		last = static_cast<int>(atomic_cmpxchg_u32(reinterpret_cast<u32 *>(&ns->last_pid),
							   static_cast<u32>(prev), static_cast<u32>(nr)));
	} while (prev != last && pid_before(base, last, nr));
}

bool pidmap_install_page(pidmap *map)
{
	if (map->page)
		return true;
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	unsigned long flags;
	local_irq_save(flags);
	if (!map->page) {
		map->page = reinterpret_cast<unsigned long *>(page);
		page = 0;
	}
	local_irq_restore(flags);
	if (page)
		free_page(page);
	return map->page != nullptr;
}

}  // namespace

pid_namespace init_pid_ns = {
	.count = ATOMIC_INIT(2),
	.pidmap = {{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
	.rcu = {},
	.last_pid = 0,
	.nr_hashed = PIDNS_HASH_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.proc_mnt = nullptr,
	.proc_self = nullptr,
	.proc_thread_self = nullptr,
	.pid_gid = 0,
	.hide_pid = 0,
	.user_ns = nullptr,
	.proc_work = {WORK_DATA_INIT, LIST_HEAD_INIT(init_pid_ns.proc_work.entry), proc_cleanup_work},
};

// The idle task's record: number 0, never hashed.
pid init_struct_pid = {
	.count = ATOMIC_INIT(1),
	.level = 0,
	.tasks = {{nullptr}, {nullptr}, {nullptr}},
	.rcu = {},
	.numbers = {{0, &init_pid_ns, {nullptr, nullptr}}},
};

int pid_bitmap_alloc_number(pid_namespace *ns)
{
	int last = __atomic_load_n(&ns->last_pid, __ATOMIC_RELAXED);
	int nr = last + 1;
	if (nr >= pid_max)
		nr = RESERVED_PIDS;
	int offset = nr & BITS_PER_PAGE_MASK;
	pidmap *map = &ns->pidmap[nr / BITS_PER_PAGE];
	// An offset of 0 starts a page, which the last pass covers again.
	int max_scan = static_cast<int>((pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE) - !offset;

	for (int i = 0; i <= max_scan; i++) {
		if (!pidmap_install_page(map))
			return -ENOMEM;
		if (atomic_read(&map->nr_free)) {
			for (;;) {
				if (!test_and_set_bit(static_cast<unsigned int>(offset), map->page)) {
					atomic_dec(&map->nr_free);
					set_last_pid(ns, last, nr);
					return nr;
				}
				offset = static_cast<int>(find_next_zero_bit(map->page, BITS_PER_PAGE,
									     static_cast<unsigned long>(offset)));
				if (offset >= static_cast<int>(BITS_PER_PAGE))
					break;
				nr = mk_pid(ns, map, offset);
				if (nr >= pid_max)
					break;
			}
		}
		if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
			map++;
			offset = 0;
		} else {
			map = &ns->pidmap[0];
			offset = RESERVED_PIDS;
			if (last == offset)
				break;
		}
		nr = mk_pid(ns, map, offset);
	}
	return -EAGAIN;
}

void pid_bitmap_free_number(upid *number)
{
	int nr = number->nr;
	pidmap *map = number->ns->pidmap + nr / BITS_PER_PAGE;
	clear_bit(static_cast<unsigned int>(nr & BITS_PER_PAGE_MASK), map->page);
	atomic_inc(&map->nr_free);
}

int pid_bitmap_next_used(pid_namespace *ns, int last)
{
	if (last + 1 >= PID_MAX_LIMIT)
		return -1;
	int offset = (last + 1) & BITS_PER_PAGE_MASK;
	pidmap *end = &ns->pidmap[PIDMAP_ENTRIES];
	for (pidmap *map = &ns->pidmap[(last + 1) / BITS_PER_PAGE]; map < end; map++, offset = 0) {
		if (!map->page)
			continue;
		unsigned long found = find_next_bit(map->page, BITS_PER_PAGE, static_cast<unsigned long>(offset));
		if (found < BITS_PER_PAGE)
			return mk_pid(ns, map, static_cast<int>(found));
	}
	return -1;
}

void put_pid(pid *p)
{
	if (!p)
		return;
	pid_namespace *ns = p->numbers[p->level].ns;
	if (atomic_read(&p->count) == 1 || atomic_dec_and_test(&p->count))
		kmem_cache_free(ns->pid_cachep, p);
}

namespace {

void pid_put_after_grace(rcu_head *head)
{
	put_pid(container_of(head, &pid::rcu));
}

}  // namespace

void pid_free(pid *p)
{
	unsigned long flags;

	local_irq_save(flags);
	for (unsigned int i = 0; i <= p->level; i++) {
		upid *number = p->numbers + i;
		pid_namespace *ns = number->ns;
		hlist_del(&number->pid_chain);
		switch (--ns->nr_hashed) {
		case 2:
		case 1:
			// The reaper of a namespace that is being emptied waits for
			// its last other tasks.
			if (ns->child_reaper)
				wake_up_process(ns->child_reaper);
			break;
		case PIDNS_HASH_ADDING:
			// The namespace's first process failed to fork.
			ns->nr_hashed = 0;
			[[fallthrough]];
		case 0:
			schedule_work(&ns->proc_work);
			break;
		}
	}
	local_irq_restore(flags);

	for (unsigned int i = 0; i <= p->level; i++)
		pid_bitmap_free_number(p->numbers + i);
	call_rcu(&p->rcu, pid_put_after_grace);
}

pid *pid_alloc(pid_namespace *ns)
{
	pid *p = static_cast<pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
	if (!p)
		return ERR_PTR<pid>(-ENOMEM);

	unsigned int taken = 0;
	int err = -ENOMEM;
	pid_namespace *tmp = ns;
	p->level = ns->level;
	for (int i = static_cast<int>(ns->level); i >= 0; i--) {
		int nr = pid_bitmap_alloc_number(tmp);
		if (nr < 0) {
			err = nr;
			goto out_free;
		}
		p->numbers[i].nr = nr;
		p->numbers[i].ns = tmp;
		taken++;
		tmp = tmp->parent;
	}

	// The first process of a namespace brings its internal proc instance.
	if (p->numbers[ns->level].nr == 1 && proc_mount_for_pid_namespace(ns) != 0) {
		err = -ENOMEM;
		goto out_free;
	}

	atomic_set(&p->count, 1);
	for (hash_list_head &tasks : p->tasks)
		tasks.first = nullptr;

	{
		unsigned long flags;
		local_irq_save(flags);
		if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
			local_irq_restore(flags);
			goto out_free;
		}
		for (int i = static_cast<int>(ns->level); i >= 0; i--) {
			upid *number = p->numbers + i;
			hlist_add_head(&number->pid_chain, pid_hashfn(number->nr, number->ns));
			number->ns->nr_hashed++;
		}
		local_irq_restore(flags);
	}
	return p;

out_free:
	// Numbers were taken from the top level down.
	for (unsigned int i = 0; i < taken; i++)
		pid_bitmap_free_number(p->numbers + ns->level - i);
	kmem_cache_free(ns->pid_cachep, p);
	return ERR_PTR<pid>(err);
}

pid *find_pid_ns(int nr, pid_namespace *ns)
{
	hash_list_node *node;
	hlist_for_each(node, pid_hashfn(nr, ns)) {
		upid *number = hlist_entry(node, upid, pid_chain);
		if (number->nr == nr && number->ns == ns)
			return pid_of_number(number);
	}
	return nullptr;
}

pid_namespace *task_active_pid_ns(task_struct *task)
{
	pid *p = task->pids[PIDTYPE_PID].pid;
	return p ? p->numbers[p->level].ns : nullptr;
}

pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(get_current())); }

pid *find_get_pid(int nr)
{
	rcu_read_lock();
	pid *p = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return p;
}

task_struct *pid_task(pid *p, int type)
{
	if (!p)
		return nullptr;
	hash_list_node *first = __atomic_load_n(&p->tasks[type].first, __ATOMIC_CONSUME);
	return first ? pid_link_task(first, type) : nullptr;
}

task_struct *get_pid_task(pid *p, int type)
{
	rcu_read_lock();
	task_struct *task = pid_task(p, type);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

task_struct *pid_ns_find_task(int nr, pid_namespace *ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

task_struct *find_task_by_vpid(int nr) { return pid_ns_find_task(nr, task_active_pid_ns(get_current())); }

pid *get_task_pid(task_struct *task, int type)
{
	rcu_read_lock();
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	pid *p = get_pid(task->pids[type].pid);
	rcu_read_unlock();
	return p;
}

int pid_nr_ns(pid *p, pid_namespace *ns)
{
	if (p && ns->level <= p->level) {
		upid *number = &p->numbers[ns->level];
		if (number->ns == ns)
			return number->nr;
	}
	return 0;
}

int pid_vnr(pid *p) { return pid_nr_ns(p, task_active_pid_ns(get_current())); }

int pid_nr(pid *p) { return p ? p->numbers[0].nr : 0; }

int __task_pid_nr_ns(task_struct *task, int type, pid_namespace *ns)
{
	int nr = 0;
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(get_current());
	if ((pid_alive(task)) && ns) {
		if (type != PIDTYPE_PID)
			task = task->group_leader;
		nr = pid_nr_ns(task->pids[type].pid, ns);
	}
	rcu_read_unlock();
	return nr;
}

int task_tgid_nr_ns(task_struct *task, pid_namespace *ns) { return pid_nr_ns(task_tgid(task), ns); }

int task_ppid_nr_ns(task_struct *task, pid_namespace *ns)
{
	int nr = 0;
	rcu_read_lock();
	if (pid_alive(task))
		nr = task_tgid_nr_ns(task->real_parent, ns);
	rcu_read_unlock();
	return nr;
}

pid *pid_find_at_or_above(int nr, pid_namespace *ns)
{
	pid *p;
	do {
		p = find_pid_ns(nr, ns);
		if (p)
			break;
		nr = pid_bitmap_next_used(ns, nr);
	} while (nr > 0);
	return p;
}

void pid_attach_task(task_struct *task, int type)
{
	pid_link *link = &task->pids[type];
	hlist_add_head(&link->node, &link->pid->tasks[type]);
}

namespace {

// Takes the task's link off its record, stores p (or none) in it, and
// frees the old record once no task uses it in any role.
void pid_link_replace(task_struct *task, int type, pid *p)
{
	pid_link *link = &task->pids[type];
	pid *old = link->pid;

	hlist_del(&link->node);
	link->pid = p;
	for (const hash_list_head &tasks : old->tasks)
		if (!hlist_empty(&tasks))
			return;
	pid_free(old);
}

}  // namespace

void pid_detach_task(task_struct *task, int type) { pid_link_replace(task, type, nullptr); }

void pid_relink_task(task_struct *task, int type, pid *p)
{
	pid_link_replace(task, type, p);
	pid_attach_task(task, type);
}

void pid_move_link_to_task(task_struct *old_task, task_struct *new_task, int type)
{
	hash_list_node *old = &old_task->pids[type].node;
	hash_list_node *node = &new_task->pids[type].node;

	new_task->pids[type].pid = old_task->pids[type].pid;
	node->next = old->next;
	if (node->next)
		node->next->pprev = &node->next;
	node->pprev = old->pprev;
	*node->pprev = node;
	old->pprev = nullptr;
	old->next = nullptr;
}

void pid_hash_table_init()
{
	pid_hash = static_cast<hash_list_head *>(boot_hash_table_alloc(
		"PID", sizeof(*pid_hash), 0, 18, HASH_EARLY | HASH_SMALL, &pidhash_shift, nullptr, 0, 4096));
	unsigned int size = 1u << pidhash_shift;
	for (unsigned int i = 0; i < size; i++)
		pid_hash[i].first = nullptr;
}

void pid_map_and_cache_init()
{
	int cpus = num_possible_cpus();
	// Room for 1024 threads per processor, within the limit.
	if (pid_max < 1024 * cpus)
		pid_max = 1024 * cpus;
	if (pid_max > pid_max_max)
		pid_max = pid_max_max;
	if (pid_max_min < 8 * cpus)
		pid_max_min = 8 * cpus;
	printk(KERN_INFO "pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	init_pid_ns.pidmap[0].page = reinterpret_cast<unsigned long *>(get_zeroed_page(GFP_KERNEL));
	if (init_pid_ns.pidmap[0].page) {
		// Number 0 is the idle task's.
		set_bit(0, init_pid_ns.pidmap[0].page);
		atomic_dec(&init_pid_ns.pidmap[0].nr_free);
	}
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

}  // namespace quarn
