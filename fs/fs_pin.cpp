// Pins: hooks that tie the final clean-up of one object to the life of a
// mount or of a group list. An unmounted mount hangs its own pin on its
// parent and, when it is cut loose, on the global list of unmounted
// mounts; whoever kills a pin first runs its kill operation, every other
// killer sleeps until the pin has been removed.
//
// One processor: the pin lists and the done word are guarded by turning
// interrupts off. Records reached through the lists are freed only after
// a grace period, so the killers walk them inside read sections and start
// again from the list head after each kill.
#include "irqflags.h"
#include "internal.h"
#include "rcupdate.h"
#include "sched.h"
#include "wait.h"

namespace quarn {

void pin_init(fs_pin *pin, void (*kill)(fs_pin *))
{
	init_waitqueue_head(&pin->wait);
	pin->done = 0;
	INIT_HLIST_NODE(&pin->s_list);
	INIT_HLIST_NODE(&pin->m_list);
	pin->kill = kill;
}

void pin_insert_group(fs_pin *pin, vfs_mount *m, hash_list_head *group)
{
	unsigned long flags;
	local_irq_save(flags);
	if (group)
		hlist_add_head(&pin->s_list, group);
	hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
	local_irq_restore(flags);
}

void pin_remove(fs_pin *pin)
{
	unsigned long flags;
	local_irq_save(flags);
	hlist_del_init(&pin->m_list);
	hlist_del_init(&pin->s_list);
	pin->done = 1;
	wake_up_all_locked(&pin->wait);
	local_irq_restore(flags);
}

// Entered inside a read section, which it leaves.
void pin_kill(fs_pin *p)
{
	if (!p) {
		rcu_read_unlock();
		return;
	}
	waitqueue_entry wait;
	init_wait_entry(&wait, 0);  // the wake-up unlinks it
	local_irq_disable();
	if (!p->done) {
		p->done = -1;
		local_irq_enable();
		rcu_read_unlock();
		p->kill(p);
		return;
	}
	if (p->done > 0) {
		local_irq_enable();
		rcu_read_unlock();
		return;
	}
	// Another task is killing it: wait until its removal wakes us.
	__add_wait_queue(&p->wait, &wait);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		local_irq_enable();
		rcu_read_unlock();
		schedule();
		rcu_read_lock();
		if (list_empty(&wait.task_list))
			break;
		local_irq_disable();
		if (p->done > 0) {
			__remove_wait_queue(&p->wait, &wait);
			local_irq_enable();
			break;
		}
	}
	__set_current_state(TASK_RUNNING);
	rcu_read_unlock();
}

namespace {

fs_pin *first_pin(hash_list_node *n, bool mount_link)
{
	if (!n)
		return nullptr;
	return mount_link ? container_of(n, &fs_pin::m_list) : container_of(n, &fs_pin::s_list);
}

}  // namespace

void mount_pins_kill(mnt_cache *m)
{
	for (;;) {
		rcu_read_lock();
		hash_list_node *n = __atomic_load_n(&m->mnt_pins.first, __ATOMIC_RELAXED);
		if (!n) {
			rcu_read_unlock();
			return;
		}
		pin_kill(first_pin(n, true));
	}
}

void group_pins_kill(hash_list_head *group)
{
	for (;;) {
		rcu_read_lock();
		hash_list_node *n = __atomic_load_n(&group->first, __ATOMIC_RELAXED);
		if (!n) {
			rcu_read_unlock();
			return;
		}
		pin_kill(first_pin(n, false));
	}
}

}  // namespace quarn
