// The file-change notification core. Events from the VFS go to the
// groups whose marks watch the inode (sorted by group on each inode's
// list, with the union of their masks on the inode so that an unwatched
// inode costs one test). Each group keeps a bounded queue; one
// preallocated overflow event stands in for everything lost. Delivery
// walks the mark lists inside a sleepable-RCU read section without
// holding the marks, so detached marks are freed by the "fsnotify_mark"
// thread after a grace period.
#include "fsnotify_backend.h"

#include "dcache.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "kthread.h"
#include "panic.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "srcu.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

namespace {

// Carries an event from a changed inode to its watchers and manages the life of the marks that
// connect them. fsnotify filters by mask and calls each group's handler, which can place an event
// on the group's queue through fsnotify_event_add. Adding or removing a mark recomputes the
// inode's mask and, for directories, the flags on child dentries that let __fsnotify_parent return
// early. A detached mark moves to destroy_list, and the list's reference is dropped only after
// running deliveries end. Group teardown therefore clears marks first, waits for deliveries, and
// then empties the queue.
srcu_struct fsnotify_mark_srcu;
// Marks are linked here through g_list, the same link that ties them to their group, so a mark
// must leave its group's list before it is queued.
list_link destroy_list = LIST_HEAD_INIT(destroy_list);
waitqueue_head destroy_waitq;
task_struct *destroy_thread;
atomic_t rename_cookie;

constexpr int POLL_IN_REASON = SI_CLASS_POLL | 1;

// Groups order a mark list: the same group 0; a missing one sorts last;
// a higher priority first; then the group at the higher address first.
int fsnotify_group_compare(const fsnotify_watch_group *a, const fsnotify_watch_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority < b->priority)
		return 1;
	if (a->priority > b->priority)
		return -1;
	return a < b ? 1 : -1;
}

fsnotify_watch_mark *mark_of(hash_list_node *node)
{
	return node ? container_of(node, &fsnotify_watch_mark::obj_list) : nullptr;
}

// Both marks, when given, must belong to the same group, as one handler call serves them together.
// The event bits are kept where the mark wants them and does not ignore them: event 0b0110, mask
// 0b0111 and ignored 0b0100 leave 0b0010, so the handler runs. It receives the full mask,
// including FS_EVENT_ON_CHILD.
int send_to_group(inode_cache *inode, fsnotify_watch_mark *inode_mark, fsnotify_watch_mark *mount_mark, u32 mask,
		  const void *data, int data_kind, const char *name, u32 cookie)
{
	u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
	// A modification ends the ignoring, unless the mark's flag says the ignored mask survives it.
	// This happens before the test, so the modification itself can already be reported.
	if (mask & FS_MODIFY) {
		if (inode_mark && !(inode_mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
			inode_mark->ignored_mask = 0;
		if (mount_mark && !(mount_mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
			mount_mark->ignored_mask = 0;
	}
	u32 inode_test = 0, mount_test = 0;
	fsnotify_watch_group *group = nullptr;
	if (inode_mark) {
		group = inode_mark->group;
		inode_test = test_mask & inode_mark->mask & ~inode_mark->ignored_mask;
	}
	if (mount_mark) {
		group = mount_mark->group;
		mount_test = test_mask & mount_mark->mask & ~mount_mark->ignored_mask;
		// What the inode mark ignores is also removed from the mount mark's interest.
		if (inode_mark)
			mount_test &= ~inode_mark->ignored_mask;
	}
	if (!inode_test && !mount_test)
		return 0;
	return group->ops->handle_event(group, inode, inode_mark, mount_mark, mask, data, data_kind, name, cookie);
}

// Interrupts are off during the insertion so that it cannot interleave with the destroy thread's
// splice. The wake-up follows it, so the thread finds the list non-empty.
void mark_destroy_queue(fsnotify_watch_mark *mark)
{
	unsigned long flags = arch_local_irq_save();
	list_add(&mark->g_list, &destroy_list);
	arch_local_irq_restore(flags);
	wake_up(&destroy_waitq);
}

}  // namespace

// ---- Delivery ------------------------------------------------------------------------------

int fsnotify(inode_cache *inode, u32 mask, const void *data, int data_kind, const char *name, u32 cookie)
{
	u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
	// FS_MODIFY goes on even when the inode's mask lacks it, because send_to_group may have
	// ignored masks to clear.
	if (!(mask & FS_MODIFY) && !(test_mask & inode->fsnotify_mask))
		return 0;
	if (hlist_empty(&inode->fsnotify_marks))
		return 0;
	// Handlers may sleep inside this section. A mark removed meanwhile is not freed before the
	// section ends, because the destroy thread waits for it.
	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	int ret = 0;
	// Mount marks have no client here: only the inode's list is walked.
	for (hash_list_node *node = inode->fsnotify_marks.first; node; node = node->next) {
		fsnotify_watch_mark *mark = mark_of(node);
		ret = send_to_group(inode, mark, nullptr, mask, data, data_kind, name, cookie);
		// For a permission event the first non-zero answer is final and later groups are not
		// asked. For other events the result is discarded, so one group's failure does not keep
		// the rest from hearing.
		if (ret && (mask & FS_PERM_EVENTS))
			break;
		ret = 0;
	}
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return ret;
}

// Reports an event on entry to its parent directory, with the entry's name. entry may be null if
// path is given, and path may be null if entry is given; the inode then serves as the event data.
// The result is that of fsnotify, or 0 if the parent was not told.
int __fsnotify_parent(const vfs_path *path, dentry *entry, u32 mask)
{
	if (!entry)
		entry = path->dentry;
	if (!(entry->flags & DENTRY_PARENT_WATCHED))
		return 0;
	// The reference keeps the parent and its inode in place during delivery, even if the entry is
	// renamed.
	dentry *parent = dget_parent(entry);
	inode_cache *p_inode = parent->inode;
	int ret = 0;
	// The child's flag can outlast the parent's interest. When that shows, the flags of all the
	// parent's children are refreshed, so later events stop at the first test.
	if (!(p_inode->fsnotify_mask & FS_EVENT_ON_CHILD) || !(p_inode->fsnotify_mask & FS_EVENTS_POSS_ON_CHILD)) {
		fsnotify_update_child_flags(p_inode);
	} else if (p_inode->fsnotify_mask & mask) {
		if (path)
			ret = fsnotify(p_inode, mask | FS_EVENT_ON_CHILD, path, FSNOTIFY_EVENT_PATH, entry->name, 0);
		else
			ret = fsnotify(p_inode, mask | FS_EVENT_ON_CHILD, entry->inode, FSNOTIFY_EVENT_INODE,
				       entry->name, 0);
	}
	dput(parent);
	return ret;
}

// Gives a fresh number that ties together the two halves of a rename. The counter starts at 0, so
// the first cookie is 1; events without a partner in this code pass 0.
u32 fsnotify_get_cookie() { return static_cast<u32>(atomic_inc_return(&rename_cookie)); }

// Children are flagged only if the directory's mask asks for child events and also holds an event
// that a child can raise; either alone clears the flags. Entries without an inode are skipped.
void fsnotify_update_child_flags(inode_cache *dir)
{
	bool watched = (dir->fsnotify_mask & FS_EVENT_ON_CHILD) && (dir->fsnotify_mask & FS_EVENTS_POSS_ON_CHILD);
	for (hash_list_node *a = dir->aliases.first; a; a = a->next) {
		dentry *d = container_of(a, &dentry::alias);
		for (list_link *c = d->children.next; c != &d->children; c = c->next) {
			dentry *child = container_of(c, &dentry::child);
			if (!child->inode)
				continue;
			if (watched)
				child->flags |= DENTRY_PARENT_WATCHED;
			else
				child->flags &= ~DENTRY_PARENT_WATCHED;
		}
	}
}

// ---- Groups and queues ------------------------------------------------------------------------

fsnotify_watch_group *fsnotify_group_alloc(const fsnotify_group_ops *ops)
{
	fsnotify_watch_group *group = static_cast<fsnotify_watch_group *>(kzalloc(sizeof(*group), GFP_KERNEL));
	if (!group)
		return ERR_PTR<fsnotify_watch_group>(-ENOMEM);
	atomic_set(&group->refcnt, 1);
	atomic_set(&group->num_marks, 0);
	mutex_init(&group->notification_mutex);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = ~0u;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	return group;
}

void fsnotify_group_get(fsnotify_watch_group *group) { atomic_inc(&group->refcnt); }

void fsnotify_group_put(fsnotify_watch_group *group)
{
	if (!atomic_dec_and_test(&group->refcnt))
		return;
	// The client's private data goes first, while the group it hangs on is still valid.
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

// Without marks no new delivery can reach the group, and the wait ends those already running,
// which could still add events. Only then is the queue flushed. The overflow event is freed
// separately because the flush leaves it alone. The last step drops the caller's reference; marks
// awaiting destruction may hold others.
void fsnotify_group_destroy(fsnotify_watch_group *group)
{
	fsnotify_group_clear_marks(group);
	synchronize_srcu(&fsnotify_mark_srcu);
	fsnotify_queue_flush(group);
	if (group->overflow_event)
		group->ops->free_event(group->overflow_event);
	fsnotify_group_put(group);
}

int fsnotify_group_fasync(int fd, filp *file, int on)
{
	fsnotify_watch_group *group = static_cast<fsnotify_watch_group *>(file->private_data);
	// fasync_helper can return a positive number on success, so zero and above become 0 and any
	// error becomes -EIO.
	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

void fsnotify_event_init(fsnotify_queued_event *event, inode_cache *inode, u32 mask)
{
	INIT_LIST_HEAD(&event->list);
	event->inode = inode;
	event->mask = mask;
}

// Returns 0 if the event was queued, 2 on overflow, or the merge function's non-zero result. In
// the last two cases the event was not queued and stays with the caller. With a limit of 2 and two
// queued, a third call appends the overflow event, making three, and returns 2; a fourth also
// returns 2 but adds nothing.
int fsnotify_event_add(fsnotify_watch_group *group, fsnotify_queued_event *event,
		       int (*merge)(list_link *queue, fsnotify_queued_event *event))
{
	int ret = 0;
	mutex_lock(&group->notification_mutex);
	if (group->q_len >= group->max_events) {
		ret = 2;
		// One overflow record stands in for everything lost.
		if (!list_empty(&group->overflow_event->list)) {
			mutex_unlock(&group->notification_mutex);
			return ret;
		}
		event = group->overflow_event;
	} else if (!list_empty(&group->notification_list) && merge) {
		int merged = merge(&group->notification_list, event);
		if (merged) {
			mutex_unlock(&group->notification_mutex);
			return merged;
		}
	}
	group->q_len++;
	list_add_tail(&event->list, &group->notification_list);
	mutex_unlock(&group->notification_mutex);
	wake_up(&group->notification_waitq);
	if (group->fsn_fa)
		kill_fasync(&group->fsn_fa, SIGIO, POLL_IN_REASON);
	return ret;
}

bool fsnotify_queue_is_empty(fsnotify_watch_group *group) { return list_empty(&group->notification_list); }

// The queue must not be empty, or the list head itself would be taken for an event. Callers test
// fsnotify_queue_is_empty first, under the same hold of notification_mutex.
fsnotify_queued_event *fsnotify_event_peek_first(fsnotify_watch_group *group)
{
	return container_of(group->notification_list.next, &fsnotify_queued_event::list);
}

fsnotify_queued_event *fsnotify_event_remove_first(fsnotify_watch_group *group)
{
	fsnotify_queued_event *event = fsnotify_event_peek_first(group);
	// The link is reinitialised, not just removed, since fsnotify_event_add tells by it whether
	// the overflow event is free to be queued again.
	list_del_init(&event->list);
	group->q_len--;
	return event;
}

void fsnotify_event_destroy(fsnotify_watch_group *group, fsnotify_queued_event *event)
{
	// The overflow event is the group's own and is used again, so it is freed only in
	// fsnotify_group_destroy.
	if (!event || event->mask == FS_Q_OVERFLOW)
		return;
	group->ops->free_event(event);
}

void fsnotify_queue_flush(fsnotify_watch_group *group)
{
	mutex_lock(&group->notification_mutex);
	while (!fsnotify_queue_is_empty(group))
		fsnotify_event_destroy(group, fsnotify_event_remove_first(group));
	mutex_unlock(&group->notification_mutex);
}

// ---- Marks ------------------------------------------------------------------------------------

void fsnotify_mark_init(fsnotify_watch_mark *mark, void (*free_mark)(fsnotify_watch_mark *))
{
	*mark = {};
	INIT_LIST_HEAD(&mark->g_list);
	INIT_LIST_HEAD(&mark->free_list);
	atomic_set(&mark->refcnt, 1);
	mark->free_mark = free_mark;
}

void fsnotify_mark_get(fsnotify_watch_mark *mark) { atomic_inc(&mark->refcnt); }

void fsnotify_mark_put(fsnotify_watch_mark *mark)
{
	if (!atomic_dec_and_test(&mark->refcnt))
		return;
	// The group is read before free_mark, which may release the mark's memory. Its reference is
	// dropped afterwards, so the group outlasts the callback.
	fsnotify_watch_group *group = mark->group;
	mark->free_mark(mark);
	if (group)
		fsnotify_group_put(group);
}

// Must follow each change to the marks on an inode or to their masks, since fsnotify filters by
// the result. Marks with masks 0b001 and 0b100 give 0b101; an empty list gives 0.
void fsnotify_inode_mask_recalc(inode_cache *inode)
{
	u32 mask = 0;
	for (hash_list_node *n = inode->fsnotify_marks.first; n; n = n->next)
		mask |= mark_of(n)->mask;
	inode->fsnotify_mask = mask;
	if (S_ISDIR(inode->mode))
		fsnotify_update_child_flags(inode);
}

void fsnotify_mark_set_mask(fsnotify_watch_mark *mark, u32 mask)
{
	mark->mask = mask;
	// The first non-zero mask of an inode mark pins the inode.
	if ((mark->flags & FSNOTIFY_MARK_FLAG_INODE) && mask && !(mark->flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED)) {
		// The flag is set only if igrab succeeded, so the iput in fsnotify_mark_destroy_locked
		// matches a reference really taken. A later change of mask does not take a second one.
		if (igrab(mark->inode))
			mark->flags |= FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
	}
}

// The mark is returned with a new reference, which the caller must give back with
// fsnotify_mark_put; null means the group has no mark here.
fsnotify_watch_mark *fsnotify_inode_mark_find(fsnotify_watch_group *group, inode_cache *inode)
{
	for (hash_list_node *n = inode->fsnotify_marks.first; n; n = n->next) {
		fsnotify_watch_mark *mark = mark_of(n);
		if (mark->group == group) {
			fsnotify_mark_get(mark);
			return mark;
		}
	}
	return nullptr;
}

// On success the mark holds a reference to the group, and the lists hold one to the mark; the
// caller keeps its own. A second mark of the same group on the inode gives -EEXIST unless
// allow_dups is set.
int fsnotify_mark_add_locked(fsnotify_watch_mark *mark, fsnotify_watch_group *group, inode_cache *inode, void *,
			     bool allow_dups)
{
	mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE;
	fsnotify_group_get(group);
	mark->group = group;
	list_add(&mark->g_list, &group->marks_list);
	atomic_inc(&group->num_marks);
	fsnotify_mark_get(mark);

	// The inode's list stays sorted by group.
	int ret = 0;
	mark->flags |= FSNOTIFY_MARK_FLAG_INODE;
	mark->inode = inode;
	hash_list_node *last = nullptr;
	bool placed = false;
	// The new mark goes before the first entry it does not sort after. With priorities 2 and 0 on
	// the list, a mark of priority 1 passes the first and lands before the second. If it passes
	// them all, it goes behind the last.
	for (hash_list_node *n = inode->fsnotify_marks.first; n; n = n->next) {
		fsnotify_watch_mark *m = mark_of(n);
		last = n;
		int cmp = fsnotify_group_compare(mark->group, m->group);
		if (cmp == 0 && !allow_dups) {
			ret = -EEXIST;
			break;
		}
		if (cmp <= 0) {
			hlist_add_before(&mark->obj_list, n);
			placed = true;
			break;
		}
	}
	if (!ret && !placed) {
		if (last)
			hlist_add_behind(&mark->obj_list, last);
		else
			hlist_add_head(&mark->obj_list, &inode->fsnotify_marks);
	}
	if (ret) {
		mark->flags &= ~(FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_INODE);
		mark->inode = nullptr;
		list_del_init(&mark->g_list);
		mark->group = nullptr;
		fsnotify_group_put(group);
		atomic_dec(&group->num_marks);
		// Drops the reference taken above for the lists by way of the destroy thread. g_list was
		// reinitialised before this, since the queue uses the same link.
		mark_destroy_queue(mark);
		return ret;
	}
	// The mask may have been set before the mark had an inode. Setting it again now lets a
	// non-zero mask pin the inode.
	fsnotify_mark_set_mask(mark, mark->mask);
	fsnotify_inode_mask_recalc(inode);
	return 0;
}

// Enter with the group's mark_mutex held. It is released and taken again inside, so the caller
// must not rely on a list position from before the call. The caller also needs its own reference,
// because freeing_mark gets the mark after it was queued for destruction. Clearing the alive flag
// makes a second call do nothing.
void fsnotify_mark_destroy_locked(fsnotify_watch_mark *mark, fsnotify_watch_group *group)
{
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE))
		return;
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
	inode_cache *inode = mark->inode;
	bool pinned = mark->flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
	if (mark->flags & FSNOTIFY_MARK_FLAG_INODE) {
		hlist_del_init(&mark->obj_list);
		mark->inode = nullptr;
		mark->flags &= ~(FSNOTIFY_MARK_FLAG_INODE | FSNOTIFY_MARK_FLAG_OBJECT_PINNED);
		fsnotify_inode_mask_recalc(inode);
	}
	list_del_init(&mark->g_list);
	// The pin is released only after the mark has left the inode and the mask is recomputed, as
	// this may be the last reference to the inode.
	if (pinned)
		iput(inode);
	mutex_unlock(&group->mark_mutex);
	mark_destroy_queue(mark);
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
	atomic_dec(&group->num_marks);
	mutex_lock(&group->mark_mutex);
}

void fsnotify_mark_destroy(fsnotify_watch_mark *mark, fsnotify_watch_group *group)
{
	mutex_lock(&group->mark_mutex);
	fsnotify_mark_destroy_locked(mark, group);
	mutex_unlock(&group->mark_mutex);
}

// Works in two passes because fsnotify_mark_destroy_locked drops the mutex, which would make a
// continued walk of marks_list unreliable. Matching marks move to a local list, and its head is
// read anew under the mutex each time. A mark destroyed by someone else in between simply leaves
// that list.
void fsnotify_group_clear_marks_flags(fsnotify_watch_group *group, u32 flags)
{
	list_link to_free = LIST_HEAD_INIT(to_free);
	mutex_lock(&group->mark_mutex);
	for (list_link *p = group->marks_list.next; p != &group->marks_list;) {
		fsnotify_watch_mark *mark = container_of(p, &fsnotify_watch_mark::g_list);
		p = p->next;
		if (mark->flags & flags)
			list_move(&mark->g_list, &to_free);
	}
	mutex_unlock(&group->mark_mutex);
	for (;;) {
		mutex_lock(&group->mark_mutex);
		if (list_empty(&to_free)) {
			mutex_unlock(&group->mark_mutex);
			break;
		}
		fsnotify_watch_mark *mark = container_of(to_free.next, &fsnotify_watch_mark::g_list);
		fsnotify_mark_get(mark);
		fsnotify_mark_destroy_locked(mark, group);
		mutex_unlock(&group->mark_mutex);
		fsnotify_mark_put(mark);
	}
}

// Marks on a group's list carry the alive flag, so a mask of all ones matches each of them.
void fsnotify_group_clear_marks(fsnotify_watch_group *group) { fsnotify_group_clear_marks_flags(group, ~0u); }

// Destroying a mark unlinks it from the list being walked, so references are collected on
// free_list first. The extra group reference keeps its mutex valid until the destruction is over.
void __fsnotify_inode_delete(inode_cache *inode)
{
	list_link free_list = LIST_HEAD_INIT(free_list);
	for (hash_list_node *n = inode->fsnotify_marks.first; n; n = n->next) {
		fsnotify_watch_mark *mark = mark_of(n);
		fsnotify_mark_get(mark);
		list_add(&mark->free_list, &free_list);
	}
	while (!list_empty(&free_list)) {
		fsnotify_watch_mark *mark = container_of(free_list.next, &fsnotify_watch_mark::free_list);
		list_del_init(&mark->free_list);
		fsnotify_watch_group *group = mark->group;
		fsnotify_group_get(group);
		fsnotify_mark_destroy(mark, group);
		fsnotify_mark_put(mark);
		fsnotify_group_put(group);
	}
}

void fsnotify_unmount_sweep(list_link *inodes)
{
	inode_cache *need_iput = nullptr;
	for (list_link *p = inodes->next; p != inodes; p = p->next) {
		inode_cache *inode = container_of(p, &inode_cache::sb_list);
		if (inode->state & (ISTATE_NEW | ISTATE_WILL_FREE | ISTATE_FREEING))
			continue;
		if (!atomic_read(&inode->count) || hlist_empty(&inode->fsnotify_marks))
			continue;
		// The reference keeps the inode on the list while its watchers are told, so the walk can
		// continue from it. The previous inode is released only after the next is pinned: for A
		// and B, A is put once B is held, and B after the loop.
		atomic_inc(&inode->count);
		if (need_iput)
			iput(need_iput);
		need_iput = inode;
		fsnotify(inode, FS_UNMOUNT, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
		__fsnotify_inode_delete(inode);
	}
	if (need_iput)
		iput(need_iput);
}

// ---- Start-up and the destroy thread -----------------------------------------------------------

namespace {

int fsnotify_mark_destroy_thread(void *)
{
	for (;;) {
		list_link private_list = LIST_HEAD_INIT(private_list);
		unsigned long flags = arch_local_irq_save();
		list_splice_init(&destroy_list, &private_list);
		arch_local_irq_restore(flags);
		if (!list_empty(&private_list)) {
			// One grace period covers the whole batch. Marks queued after the splice are left for
			// the next round with a wait of their own.
			synchronize_srcu(&fsnotify_mark_srcu);
			while (!list_empty(&private_list)) {
				fsnotify_watch_mark *mark = container_of(private_list.next, &fsnotify_watch_mark::g_list);
				list_del_init(&mark->g_list);
				fsnotify_mark_put(mark);
			}
		}
		wait_event_interruptible(destroy_waitq, !list_empty(&destroy_list));
	}
	return 0;
}

int fsnotify_boot_init()
{
	init_waitqueue_head(&destroy_waitq);
	if (init_srcu_struct(&fsnotify_mark_srcu))
		panic("initializing fsnotify_mark_srcu");
	return 0;
}
// Core initcalls run before device initcalls, so the wait queue and the SRCU structure are ready
// when the thread starts.
core_initcall(fsnotify_boot_init);

int fsnotify_mark_thread_start()
{
	destroy_thread = kthread_create(fsnotify_mark_destroy_thread, nullptr, "fsnotify_mark");
	if (IS_ERR(destroy_thread))
		panic("unable to start fsnotify mark destruction thread.");
	// kthread_create leaves the new thread stopped, so it runs only from here on.
	wake_up_process(destroy_thread);
	return 0;
}
device_initcall(fsnotify_mark_thread_start);

}  // namespace

}  // namespace quarn
