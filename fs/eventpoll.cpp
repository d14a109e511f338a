// Event poll: an epoll file watches other files. Each watched (file,
// descriptor) pair is an item that hooks a wake-up callback into the
// target's wait queues through the target's poll operation; a wake-up
// puts the item on the instance's ready list, and epoll_wait polls only
// the ready items again.
//
// Lock order: the global epoll mutex, then instance mutexes (an instance
// before one it watches), then interrupts off for the ready list, the
// overflow chain and the instance's wait queues. The wake-up callback
// runs in the waker's context, interrupts included, and only touches the
// ready list and the overflow chain with interrupts off; while events are
// copied to the user (which may fault and sleep) new wake-ups collect on
// the overflow chain.
#include "eventpoll.h"

#include "anon_inodes.h"
#include "compiler.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "hrtimer.h"
#include "init.h"
#include "irqflags.h"
#include "list.h"
#include "mutex.h"
#include "page.h"
#include "poll.h"
#include "printk.h"
#include "rbtree.h"
#include "rcupdate.h"
#include "sched.h"
#include "seq_file.h"
#include "signal.h"
#include "slab.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

// Keeps a tree of watched files per instance and hands their ready events to waiting tasks.
// ep_insert polls a target with a table that hooks epoll_wake_callback into its wait queues; the
// callback queues the item and wakes a waiter, and ep_poll lets epoll_ready_list_walk detach the
// ready list, run epoll_transfer_ready on it and merge back what remains. Epoll files can be
// watched too, so nested wakes, polls and checks pass through epoll_guarded_call. Items go when
// deleted, when their target is released or when the instance is freed.
unsigned long max_user_watches;

namespace {

constexpr u32 EPOLLWAKEUP = 0x20000000;
constexpr u32 EPOLLONESHOT = 0x40000000;
constexpr u32 EPOLLET = 0x80000000;
// These bits say how to report, not what. An item whose events hold nothing else is disarmed.
constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET;
constexpr int EPOLL_CTL_ADD = 1;
constexpr int EPOLL_CTL_DEL = 2;
constexpr int EPOLL_CTL_MOD = 3;
constexpr int EP_MAX_NESTS = 4;
// Keeps the byte size of the user's array within an int: 134217727 records of 16 bytes are
// 2147483632 bytes.
constexpr int EP_MAX_EVENTS = 0x7fffffff / 16;

// The user ABI record: data at offset 8.
struct epoll_user_event {
	u32 events;
	u32 pad;
	u64 data;
};
static_assert(sizeof(epoll_user_event) == 16);

struct epoll_instance;

// One watch, which can be in the tree, on the ready list, on the overflow chain and in the
// target's list all at once. The union works because the tree link is dead once rb_erase has run.
struct epoll_item {
	union {
		rbtree_node rbn;  // in the instance's tree
		rcu_head rcu;	  // after removal
	};
	list_link rdllink;	  // on the ready list; self-linked when not
	epoll_item *next;	  // on the overflow chain; EP_UNACTIVE when not
	filp *file;		  // the target, not counted: the item dies with it
	int fd;
	int nwait;		  // wait links registered; -1 when one failed
	list_link pwqlist;
	epoll_instance *ep;
	list_link fllink;	  // in the target file's list of watching items
	epoll_user_event event;
};

// One hook in one wait queue. A target may register several queues in a single poll, so an item
// keeps a list of these; base leads the callback back to the item.
struct epoll_wait_link {
	list_link llink;
	waitqueue_entry wait;
	waitqueue_head *whead;	  // null once the queue's owner has gone
	epoll_item *base;
};

struct epoll_instance {
	mutex mtx;
	waitqueue_head wq;	  // tasks in epoll_wait (exclusive)
	waitqueue_head poll_wait; // pollers of the epoll file itself
	list_link rdllist;
	rbtree_root rbr;
	// Has three states: EP_UNACTIVE, null while a transfer runs and nothing has arrived, or the
	// newest item that arrived during it.
	epoll_item *ovflist;	  // EP_UNACTIVE outside transfers
	// The creator of the instance, charged for its watches whoever adds them.
	uid_cache *user;
	// Lets the reverse path check climb from an item to the epoll file that holds it.
	filp *file;
	// Set during one loop check under epmutex and cleared before that check returns.
	int visited;
	list_link visited_list_link;
};

// Differs from null because null already means the end of the chain.
epoll_item *const EP_UNACTIVE = reinterpret_cast<epoll_item *>(-1L);

// ---- Nested-call guards ------------------------------------------------------------------

// The calls in progress of one kind: a repeated (context, cookie) is a
// loop, more than EP_MAX_NESTS open calls of one context too deep.
struct nested_call_node {
	list_link llink;
	void *cookie;
	void *ctx;
};
struct nested_calls {
	list_link tasks_call_list;
};

// The loop check and the reverse path check share poll_loop_ncalls; they run one after the other,
// never nested.
nested_calls poll_loop_ncalls, poll_safewake_ncalls, poll_readywalk_ncalls;

// Held by checked inserts, by the teardown of an instance and by the release of a target, so
// neither end of an item is torn down while another of these uses it.
DEFINE_MUTEX(epmutex);
// The files an insert's reverse path check looks at, and the instances
// the loop check visited.
LIST_HEAD(tfile_check_list);
LIST_HEAD(visited_list);

kmem_cache *epi_cache;
kmem_cache *pwq_cache;

void nested_calls_init(nested_calls *nc) { INIT_LIST_HEAD(&nc->tasks_call_list); }

// -1 when refused, else what nproc returned.
int epoll_guarded_call(nested_calls *ncalls, int (*nproc)(void *, void *, int), void *priv, void *cookie,
		       void *ctx)
{
	int call_nests = 0;
	unsigned long flags;
	local_irq_save(flags);
	nested_call_node *cur;
	list_for_each_entry(cur, &ncalls->tasks_call_list, llink) {
		// Only calls of the same context count. With four open, call_nests ends at 4 and the call
		// goes ahead at depth 4; with five open it reaches 5 and is refused.
		if (cur->ctx == ctx && (cur->cookie == cookie || ++call_nests > EP_MAX_NESTS)) {
			local_irq_restore(flags);
			return -1;
		}
	}
	// Lives on this stack frame, so it must be off the list again before the return.
	nested_call_node node;
	node.ctx = ctx;
	node.cookie = cookie;
	list_add(&node.llink, &ncalls->tasks_call_list);
	local_irq_restore(flags);

	// Runs with the caller's interrupt state restored, so a check may take mutexes and sleep here.
	int error = nproc(priv, cookie, call_nests);

	local_irq_save(flags);
	list_del(&node.llink);
	local_irq_restore(flags);
	return error;
}

int epoll_wake_queue_body(void *, void *cookie, int)
{
	wake_up_poll(static_cast<waitqueue_head *>(cookie), POLLIN);
	return 0;
}

// Wakes the pollers of an epoll file, breaking loops between instances
// that watch each other.
void epoll_wake_pollers(waitqueue_head *wq)
{
	// The queue is the cookie, so waking the same queue again inside its own wake is refused. The
	// context is null, so every wake in progress counts towards one depth.
	epoll_guarded_call(&poll_safewake_ncalls, epoll_wake_queue_body, nullptr, wq, nullptr);
}

// ---- Items ---------------------------------------------------------------------------------

bool ep_is_linked(const list_link *p) { return !list_empty(p); }
bool ep_events_available(const epoll_instance *ep)
{
	// Says yes during any transfer, even when the chain is still empty. The waiter then blocks on
	// the instance's mutex and finds out from its own transfer.
	return !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE;
}

extern const file_ops eventpoll_fops;
bool is_file_epoll(const filp *file) { return file->ops == &eventpoll_fops; }

epoll_item *ep_item_of_node(rbtree_node *node) { return container_of(node, &epoll_item::rbn); }

// Orders by file address, then by descriptor, so one file watched through two descriptors makes
// two items. With equal files, 7 against 5 gives 2, which sends the search right.
int ep_cmp(const filp *f1, int fd1, const filp *f2, int fd2)
{
	if (f1 != f2)
		return f1 > f2 ? 1 : -1;
	return fd1 - fd2;
}

epoll_item *ep_find(epoll_instance *ep, filp *file, int fd)
{
	rbtree_node *rbp = ep->rbr.rb_node;
	while (rbp) {
		epoll_item *epi = ep_item_of_node(rbp);
		int kcmp = ep_cmp(file, fd, epi->file, epi->fd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

void ep_rbtree_insert(epoll_instance *ep, epoll_item *epi)
{
	rbtree_node **p = &ep->rbr.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		epoll_item *cur = ep_item_of_node(parent);
		// Equal keys do not occur: epoll_ctl inserts only after ep_find failed under the same
		// mutex.
		p = ep_cmp(epi->file, epi->fd, cur->file, cur->fd) > 0 ? &parent->rb_right : &parent->rb_left;
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color(&epi->rbn, &ep->rbr);
}

unsigned int ep_item_poll(epoll_item *epi, poll_wait_table *table)
{
	// The key tells the target which events matter, and the mask below drops the others it
	// reports. Whether the poll also hooks wait queues depends on the table's callback.
	table->key = epi->event.events;
	return vfs_poll(epi->file, table) & epi->event.events;
}

void ep_remove_wait_queue(epoll_wait_link *pwq)
{
	// Null after a POLLFREE wake: the queue may be gone and must not be touched.
	waitqueue_head *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
}

void epoll_item_unregister_waits(epoll_item *epi)
{
	while (!list_empty(&epi->pwqlist)) {
		epoll_wait_link *pwq = list_first_entry(&epi->pwqlist, epoll_wait_link, llink);
		list_del(&pwq->llink);
		// The entry leaves the wait queue before its memory is freed, or a later wake-up would run
		// through freed memory.
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

void epi_rcu_free(rcu_head *head) { kmem_cache_free(epi_cache, container_of(head, &epoll_item::rcu)); }

// The instance's mutex is held.
int epoll_item_remove(epoll_instance *ep, epoll_item *epi)
{
	// The hooks go first, so no later wake-up can queue the item again. No transfer can be running
	// while the mutex is held, so the item is not on the overflow chain either.
	epoll_item_unregister_waits(epi);
	list_del_init(&epi->fllink);
	rb_erase(&epi->rbn, &ep->rbr);
	unsigned long flags;
	local_irq_save(flags);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	local_irq_restore(flags);
	// Wake-up callbacks may still be looking at it.
	call_rcu_sched(&epi->rcu, epi_rcu_free);
	atomic_dec(&ep->user->epoll_watches);
	return 0;
}

// Appends the item to the ready list unless it is there, and wakes one
// waiter; interrupts are off. True when pollers of the file need waking.
bool ep_mark_ready(epoll_instance *ep, epoll_item *epi)
{
	// Several wake-ups before the next wait leave a single entry.
	if (!ep_is_linked(&epi->rdllink))
		list_add_tail(&epi->rdllink, &ep->rdllist);
	if (waitqueue_active(&ep->wq))
		wake_up_locked(&ep->wq);
	// Returned rather than acted on, because the callers wake the pollers only after restoring
	// interrupts.
	return waitqueue_active(&ep->poll_wait);
}

int epoll_wake_callback(waitqueue_entry *wait, unsigned int, int, void *key)
{
	epoll_wait_link *pwq = container_of(wait, &epoll_wait_link::wait);
	epoll_item *epi = pwq->base;
	epoll_instance *ep = epi->ep;
	unsigned long events = reinterpret_cast<uintptr_t>(key);
	if (events & POLLFREE) {
		// The queue is going away: unhook from it now.
		__atomic_store_n(&pwq->whead, nullptr, __ATOMIC_RELEASE);
		list_del_init(&wait->task_list);
	}
	bool pwake = false;
	unsigned long flags;
	local_irq_save(flags);
	// A one-shot item that fired waits for EPOLL_CTL_MOD.
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out;
	// A key of 0 means that the waker named no events; the item is queued then, and the next
	// transfer polls to find out.
	if (events && !(events & epi->event.events))
		goto out;
	if (ep->ovflist != EP_UNACTIVE) {
		// Pushes at the front. The first item gets next = null and ends the chain; an item already
		// on it has some value other than EP_UNACTIVE and is skipped.
		if (epi->next == EP_UNACTIVE) {
			epi->next = ep->ovflist;
			ep->ovflist = epi;
		}
		goto out;
	}
	pwake = ep_mark_ready(ep, epi);
out:
	local_irq_restore(flags);
	// This wake may run the callbacks of other instances that watch this one, hence after the list
	// work is complete.
	if (pwake)
		epoll_wake_pollers(&ep->poll_wait);
	return 1;
}

// The poll table of an insert, with the item it registers for.
struct epoll_queue_ctx {
	poll_wait_table pt;
	epoll_item *epi;
};

void epoll_hook_wait_queue(filp *, waitqueue_head *whead, poll_wait_table *table)
{
	// The table is embedded in an epoll_queue_ctx, which is how a callback handed only the table
	// finds its item.
	epoll_item *epi = container_of(table, &epoll_queue_ctx::pt)->epi;
	epoll_wait_link *pwq = nullptr;
	if (epi->nwait >= 0)
		pwq = static_cast<epoll_wait_link *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
	if (!pwq) {
		// Marks the item as failed: further queues of the same poll are skipped, and ep_insert
		// sees the negative count and undoes the hooks already made.
		epi->nwait = -1;
		return;
	}
	init_waitqueue_func_entry(&pwq->wait, epoll_wake_callback);
	pwq->whead = whead;
	pwq->base = epi;
	add_wait_queue(whead, &pwq->wait);
	list_add_tail(&pwq->llink, &epi->pwqlist);
	epi->nwait++;
}

// ---- The ready list -------------------------------------------------------------------------

using ready_walk_fn = int (*)(epoll_instance *ep, list_link *txlist, void *priv);

// Runs sproc on a private copy of the ready list with the instance's mutex held. Pass locked as
// true only when the caller already holds that mutex.
int epoll_ready_list_walk(epoll_instance *ep, ready_walk_fn sproc, void *priv, int, bool locked)
{
	LIST_HEAD(txlist);
	if (!locked)
		mutex_lock(&ep->mtx);
	unsigned long flags;
	local_irq_save(flags);
	// Emptying the list and opening the overflow chain happen in one interrupts-off section, so a
	// wake-up lands either in txlist or on the chain, never between them.
	list_splice_init(&ep->rdllist, &txlist);
	ep->ovflist = nullptr;
	local_irq_restore(flags);

	int error = sproc(ep, &txlist, priv);

	bool pwake = false;
	local_irq_save(flags);
	// The successor is read before next is reset to EP_UNACTIVE. An item still on txlist counts as
	// linked and is not added a second time.
	for (epoll_item *nepi = ep->ovflist, *epi; (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE) {
		if (!ep_is_linked(&epi->rdllink))
			list_add_tail(&epi->rdllink, &ep->rdllist);
	}
	ep->ovflist = EP_UNACTIVE;
	// Items that sproc left over go to the front, so the next transfer starts with them.
	list_splice(&txlist, &ep->rdllist);
	// Leftovers and items queued again can serve another waiter, so one is woken even if no new
	// event arrived.
	if (!list_empty(&ep->rdllist)) {
		if (waitqueue_active(&ep->wq))
			wake_up_locked(&ep->wq);
		pwake = waitqueue_active(&ep->poll_wait);
	}
	local_irq_restore(flags);
	if (!locked)
		mutex_unlock(&ep->mtx);
	if (pwake)
		epoll_wake_pollers(&ep->poll_wait);
	return error;
}

int epoll_ready_first(epoll_instance *, list_link *head, void *)
{
	poll_wait_table pt;
	// A probe table has no hook: it asks for the current state and registers nothing.
	poll_table_init_probe(&pt, 0);
	epoll_item *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, head, rdllink) {
		if (ep_item_poll(epi, &pt))
			return POLLIN | POLLRDNORM;
		// Not ready after all: off the list until its next wake-up.
		list_del_init(&epi->rdllink);
	}
	return 0;
}

struct ready_probe_args {
	epoll_instance *ep;
	bool locked;
};

int epoll_ready_probe(void *priv, void *, int call_nests)
{
	auto *args = static_cast<ready_probe_args *>(priv);
	return epoll_ready_list_walk(args->ep, epoll_ready_first, nullptr, call_nests + 1, args->locked);
}

unsigned int epoll_file_poll(filp *file, poll_wait_table *table)
{
	epoll_instance *ep = static_cast<epoll_instance *>(file->private_data);
	// Registered before the ready list is examined, so an event arriving in between still wakes
	// the poller.
	poll_wait(file, &ep->poll_wait, table);
	// An insert into another instance polls this one with our mutex held.
	ready_probe_args args = {ep, table && table->queue_cb == epoll_hook_wait_queue};
	// The instance is the cookie and the task the context, so a poll that comes back to the same
	// instance is refused. That -1 is reported as no events.
	int pollflags = epoll_guarded_call(&poll_readywalk_ncalls, epoll_ready_probe, &args, ep, get_current());
	return pollflags != -1 ? static_cast<unsigned int>(pollflags) : 0;
}

// ---- Life of an instance --------------------------------------------------------------------

int ep_alloc(epoll_instance **pep)
{
	uid_cache *user = get_uid(current_cred()->user);
	epoll_instance *ep = static_cast<epoll_instance *>(kzalloc(sizeof(epoll_instance), GFP_KERNEL));
	if (!ep) {
		uid_record_put(user);
		return -ENOMEM;
	}
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr.rb_node = nullptr;
	ep->ovflist = EP_UNACTIVE;
	ep->user = user;
	INIT_LIST_HEAD(&ep->visited_list_link);
	*pep = ep;
	return 0;
}

void epoll_instance_free(epoll_instance *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		epoll_wake_pollers(&ep->poll_wait);
	// Unhook everything first, so that no callback runs while the items
	// are removed.
	mutex_lock(&epmutex);
	// This pass leaves the tree alone, so rb_next may walk on.
	for (rbtree_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		epoll_item_unregister_waits(ep_item_of_node(rbp));
		cond_resched();
	}
	mutex_lock(&ep->mtx);
	// Each removal changes the tree, so the pass starts again from the first node.
	while (rbtree_node *rbp = rb_first(&ep->rbr)) {
		epoll_item_remove(ep, ep_item_of_node(rbp));
		cond_resched();
	}
	mutex_unlock(&ep->mtx);
	mutex_unlock(&epmutex);
	// Put last, because each removal above still lowers this user's watch count.
	uid_record_put(ep->user);
	kfree(ep);
}

int epoll_file_release(inode_cache *, filp *file)
{
	epoll_instance *ep = static_cast<epoll_instance *>(file->private_data);
	if (ep)
		epoll_instance_free(ep);
	return 0;
}

}  // namespace

void epoll_fdinfo_show(seq_file *m, filp *file)
{
	epoll_instance *ep = static_cast<epoll_instance *>(file->private_data);
	mutex_lock(&ep->mtx);
	for (rbtree_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		epoll_item *epi = ep_item_of_node(rbp);
		seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->fd, epi->event.events,
			   static_cast<unsigned long long>(epi->event.data));
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

namespace {

const file_ops eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = epoll_file_poll,
	.release = epoll_file_release,
	.fdinfo_show = epoll_fdinfo_show,
};

// ---- Loop and path checks --------------------------------------------------------------------

// At depth 1 to 4, at most this many wake-up paths end in one file.
constexpr int PATH_ARR_SIZE = 5;
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};
int path_count[PATH_ARR_SIZE];

int path_count_inc(int nests)
{
	// Direct watches (depth 0) are not limited.
	if (nests == 0)
		return 0;
	// At depth 1 the 500th path passes and the 501st is refused. The index stays in range because
	// the nesting guard admits no depth above 4.
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

// Climbs from a file to the instances watching it. An instance that nobody watches ends a path and
// is counted at its depth; any other is climbed further. If A watches the file and B watches A, A
// leads on to depth 1, where B ends the path and path_count[1] becomes 1.
int reverse_path_check_proc(void *priv, void *, int call_nests)
{
	filp *file = static_cast<filp *>(priv);
	int error = 0;
	epoll_item *epi;
	list_for_each_entry(epi, &file->ep_links, fllink) {
		filp *child = epi->ep->file;
		if (is_file_epoll(child)) {
			if (list_empty(&child->ep_links)) {
				if (path_count_inc(call_nests)) {
					error = -1;
					break;
				}
			} else {
				error = epoll_guarded_call(&poll_loop_ncalls, reverse_path_check_proc, child, child,
							   get_current());
			}
			if (error)
				break;
		} else {
			printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
		}
	}
	return error;
}

int reverse_path_check()
{
	filp *file;
	list_for_each_entry(file, &tfile_check_list, ep_check_link) {
		// The limits hold per file, so the tallies start at zero for each.
		for (int &c : path_count)
			c = 0;
		int error = epoll_guarded_call(&poll_loop_ncalls, reverse_path_check_proc, file, file, get_current());
		if (error)
			return error;
	}
	return 0;
}

// Descends from an epoll file through everything it watches, taking each instance's mutex on the
// way and collecting the other files for the reverse check.
int epoll_cycle_probe(void *priv, void *, int)
{
	filp *file = static_cast<filp *>(priv);
	epoll_instance *ep = static_cast<epoll_instance *>(file->private_data);
	int error = 0;
	mutex_lock(&ep->mtx);
	ep->visited = 1;
	list_add(&ep->visited_list_link, &visited_list);
	for (rbtree_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		epoll_item *epi = ep_item_of_node(rbp);
		if (is_file_epoll(epi->file)) {
			epoll_instance *to_visit = static_cast<epoll_instance *>(epi->file->private_data);
			// An instance reachable by two routes is searched once.
			if (to_visit->visited)
				continue;
			// Refused when to_visit is already being searched further up, which includes the
			// instance that ep_loop_check opened the chain with.
			error = epoll_guarded_call(&poll_loop_ncalls, epoll_cycle_probe, epi->file, to_visit, get_current());
			if (error)
				break;
		} else if (list_empty(&epi->file->ep_check_link)) {
			// These files gain a longer way up through the new item, so their paths are counted
			// later. The test above keeps a file from being listed twice.
			list_add(&epi->file->ep_check_link, &tfile_check_list);
		}
	}
	mutex_unlock(&ep->mtx);
	return error;
}

int ep_loop_check(epoll_instance *ep, filp *file)
{
	// The search starts at the target, but with the inserting instance as cookie. If A watches B
	// and A is now added to B, the walk from A meets B, finds that cookie open and returns -1.
	int ret = epoll_guarded_call(&poll_loop_ncalls, epoll_cycle_probe, file, ep, get_current());
	epoll_instance *cur, *next;
	// The marks are cleared after a refusal as well, or the next check would skip these instances.
	list_for_each_entry_safe(cur, next, &visited_list, visited_list_link) {
		cur->visited = 0;
		list_del_init(&cur->visited_list_link);
	}
	return ret;
}

void clear_tfile_check_list()
{
	while (!list_empty(&tfile_check_list)) {
		filp *file = list_first_entry(&tfile_check_list, filp, ep_check_link);
		// Leaves the link self-linked, which the next loop check reads as not listed yet.
		list_del_init(&file->ep_check_link);
	}
}

// ---- Control ---------------------------------------------------------------------------------

// The instance's mutex is held.
int ep_insert(epoll_instance *ep, const epoll_user_event *event, filp *tfile, int fd, bool full_check)
{
	// Compared per user over all of that user's instances. The count rises only at the end, so the
	// failure paths have nothing to take back.
	if (static_cast<unsigned long>(atomic_read(&ep->user->epoll_watches)) >= max_user_watches)
		return -ENOSPC;
	epoll_item *epi = static_cast<epoll_item *>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
	if (!epi)
		return -ENOMEM;
	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->file = tfile;
	epi->fd = fd;
	epi->event = *event;
	epi->nwait = 0;
	epi->next = EP_UNACTIVE;

	epoll_queue_ctx epq;
	epq.epi = epi;
	epq.pt.queue_cb = epoll_hook_wait_queue;
	// One poll both hooks the wait queues and reads the present state, so an event that came
	// before the hooks is not missed. From here on a callback may queue the item.
	unsigned int revents = ep_item_poll(epi, &epq.pt);

	int error = -ENOMEM;
	if (epi->nwait < 0)
		goto error_unregister;
	list_add_tail(&epi->fllink, &tfile->ep_links);
	ep_rbtree_insert(ep, epi);
	error = -EINVAL;
	// Runs after the item is linked, since the count must include the paths it adds.
	if (full_check && reverse_path_check())
		goto error_remove_epi;

	{
		bool pwake = false;
		unsigned long flags;
		local_irq_save(flags);
		// A callback may have queued the item since the poll, and it must not be added twice.
		if ((revents & event->events) && !ep_is_linked(&epi->rdllink))
			pwake = ep_mark_ready(ep, epi);
		local_irq_restore(flags);
		atomic_inc(&ep->user->epoll_watches);
		if (pwake)
			epoll_wake_pollers(&ep->poll_wait);
	}
	return 0;

error_remove_epi:
	list_del_init(&epi->fllink);
	rb_erase(&epi->rbn, &ep->rbr);
error_unregister:
	epoll_item_unregister_waits(epi);
	{
		unsigned long flags;
		local_irq_save(flags);
		// A callback may have queued the half-built item; it has to leave the ready list before it
		// is freed.
		if (ep_is_linked(&epi->rdllink))
			list_del_init(&epi->rdllink);
		local_irq_restore(flags);
	}
	kmem_cache_free(epi_cache, epi);
	return error;
}

int ep_modify(epoll_instance *ep, epoll_item *epi, const epoll_user_event *event)
{
	// Stored before the poll: the callback filters by this mask, so an event that comes after the
	// poll is already judged by the new one.
	epi->event.events = event->events;
	epi->event.data = event->data;
	poll_wait_table pt;
	poll_table_init_probe(&pt, 0);
	unsigned int revents = ep_item_poll(epi, &pt);
	bool pwake = false;
	if (revents & event->events) {
		unsigned long flags;
		local_irq_save(flags);
		if (!ep_is_linked(&epi->rdllink))
			pwake = ep_mark_ready(ep, epi);
		local_irq_restore(flags);
	}
	if (pwake)
		epoll_wake_pollers(&ep->poll_wait);
	return 0;
}

// ---- Waiting ---------------------------------------------------------------------------------

struct send_events_args {
	user_ptr<epoll_user_event> events;
	int maxevents;
};

// Adds to ep->rdllist with interrupts on. That works because the mutex keeps other transfers and
// epoll_ctl out, while callbacks go to the overflow chain.
int epoll_transfer_ready(epoll_instance *ep, list_link *head, void *priv)
{
	auto *args = static_cast<send_events_args *>(priv);
	poll_wait_table pt;
	poll_table_init_probe(&pt, 0);
	int eventcnt = 0;
	user_ptr<epoll_user_event> uevent = args->events;
	while (!list_empty(head) && eventcnt < args->maxevents) {
		epoll_item *epi = list_first_entry(head, epoll_item, rdllink);
		// Unlinked before the poll: a wake-up that comes after it goes to the overflow chain and
		// brings the item back.
		list_del_init(&epi->rdllink);
		unsigned int revents = ep_item_poll(epi, &pt);
		// Not ready after all: it stays off the list.
		if (!revents)
			continue;
		if (put_user(static_cast<u32>(revents), user_ptr<u32>(uevent.addr + offsetof(epoll_user_event, events))) ||
		    put_user(epi->event.data, user_ptr<u64>(uevent.addr + offsetof(epoll_user_event, data)))) {
			// The item stays first for the next wait. Events already copied are still reported;
			// -EFAULT is returned only when there were none.
			list_add(&epi->rdllink, head);
			return eventcnt ? eventcnt : -EFAULT;
		}
		eventcnt++;
		uevent = uevent + 1;
		// Clears all but the private bits: POLLIN | EPOLLONESHOT becomes EPOLLONESHOT, which the
		// callback ignores until ep_modify sets a new mask.
		if (epi->event.events & EPOLLONESHOT)
			epi->event.events &= EP_PRIVATE_BITS;
		else if (!(epi->event.events & EPOLLET))
			// Level-triggered: reported again by the next wait.
			list_add_tail(&epi->rdllink, &ep->rdllist);
	}
	return eventcnt;
}

int ep_poll(epoll_instance *ep, user_ptr<epoll_user_event> events, int maxevents, long timeout)
{
	int res = 0;
	bool timed_out = false;
	u64 slack = 0;
	ktime expires, *to = nullptr;
	unsigned long flags;
	bool eavail;

	// The relative time becomes an absolute end, so waiting again does not extend it: 2500 ms is 2
	// s and 500000000 ns from now. A negative timeout leaves to null and sets no limit.
	if (timeout > 0) {
		timespec64 end;
		poll_timeout_to_end_time(&end, timeout / MSEC_PER_SEC, static_cast<s64>(timeout % MSEC_PER_SEC) * NSEC_PER_MSEC);
		slack = poll_timeout_slack(&end);
		expires = timespec64_to_ktime(end);
		to = &expires;
	} else if (timeout == 0) {
		timed_out = true;
	}

	for (;;) {
		local_irq_save(flags);
		if (!timed_out && !ep_events_available(ep)) {
			waitqueue_entry wait;
			init_waitqueue_entry(&wait, get_current());
			// A wake-up rouses one exclusive waiter, so a single event does not wake every task in
			// epoll_wait.
			wait.flags |= WQ_FLAG_EXCLUSIVE;
			__add_wait_queue(&ep->wq, &wait);
			for (;;) {
				set_current_state(TASK_INTERRUPTIBLE);
				// Tested before the signal, so events that are ready win over a pending signal.
				if (ep_events_available(ep) || timed_out)
					break;
				if (signal_pending(get_current())) {
					res = -EINTR;
					break;
				}
				local_irq_restore(flags);
				// 0 means that time ran out. The loop still tests for events once more, so one
				// that came at the last moment is delivered.
				if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
					timed_out = true;
				local_irq_save(flags);
			}
			__remove_wait_queue(&ep->wq, &wait);
			__set_current_state(TASK_RUNNING);
		}
		eavail = ep_events_available(ep);
		local_irq_restore(flags);
		if (res || !eavail)
			break;
		send_events_args args = {events, maxevents};
		res = epoll_ready_list_walk(ep, epoll_transfer_ready, &args, 0, false);
		// Every ready item turned out not ready: wait again while time is left.
		if (res || timed_out)
			break;
	}
	return res;
}

int epoll_boot_init()
{
	// 4% of low memory may go to watches.
	unsigned long cost = sizeof(epoll_item) + sizeof(epoll_wait_link);
	// The division drops the remainder: of 262144 pages, 10485 may go to watches. The result
	// limits each user separately, as ep_insert compares it with the user's own count.
	max_user_watches = ((totalram_pages / 25) << PAGE_SHIFT) / cost;
	nested_calls_init(&poll_loop_ncalls);
	nested_calls_init(&poll_safewake_ncalls);
	nested_calls_init(&poll_readywalk_ncalls);
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epoll_item), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(epoll_wait_link), 0, SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(epoll_boot_init);

}  // namespace

void epoll_release_watched_file(filp *file)
{
	// Taken before any instance's mutex, and it keeps the instances found through the items from
	// being freed meanwhile.
	mutex_lock(&epmutex);
	epoll_item *epi, *next;
	list_for_each_entry_safe(epi, next, &file->ep_links, fllink) {
		epoll_instance *ep = epi->ep;
		mutex_lock(&ep->mtx);
		epoll_item_remove(ep, epi);
		mutex_unlock(&ep->mtx);
	}
	mutex_unlock(&epmutex);
}

// ---- System calls ----------------------------------------------------------------------------

long syscall_epoll_create1(int flags)
{
	if (flags & ~O_CLOEXEC)
		return -EINVAL;
	epoll_instance *ep;
	int error = ep_alloc(&ep);
	if (error < 0)
		return error;
	int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0) {
		epoll_instance_free(ep);
		return fd;
	}
	filp *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		epoll_instance_free(ep);
		return PTR_ERR(file);
	}
	// Set before the descriptor is installed, because afterwards another thread could add a watch
	// and the path check would read it.
	ep->file = file;
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

long syscall_epoll_create(int size)
{
	// The size is only checked for being positive and has no other effect.
	if (size <= 0)
		return -EINVAL;
	return syscall_epoll_create1(0);
}

long syscall_epoll_ctl(int epfd, int op, int fd, user_ptr<const void> event)
{
	epoll_user_event epds = {};
	// A delete does not read the event, so its pointer may be anything, null included.
	if (op != EPOLL_CTL_DEL && copy_from_user(&epds, event, sizeof(epds)))
		return -EFAULT;
	fd_handle f = __fdget(static_cast<unsigned int>(epfd));
	if (!f.file())
		return -EBADF;
	fd_handle tf = __fdget(static_cast<unsigned int>(fd));
	int error = -EBADF;
	bool full_check = false;
	epoll_instance *ep = nullptr, *tep = nullptr;
	epoll_item *epi;
	if (!tf.file())
		goto out_fput;
	error = -EPERM;
	if (!tf.file()->ops || !tf.file()->ops->poll)
		goto out_tgt_fput;
	epds.events &= ~EPOLLWAKEUP;
	error = -EINVAL;
	// A file may not watch itself, and private_data is an epoll instance only once this test has
	// passed.
	if (f.file() == tf.file() || !is_file_epoll(f.file()))
		goto out_tgt_fput;

	ep = static_cast<epoll_instance *>(f.file()->private_data);
	mutex_lock(&ep->mtx);
	// An insert that may close a loop or lengthen wake-up paths is checked
	// under the global mutex.
	if (op == EPOLL_CTL_ADD && (!list_empty(&f.file()->ep_links) || is_file_epoll(tf.file()))) {
		full_check = true;
		// The global mutex comes first in the lock order, so the instance's mutex is let go and
		// taken again.
		mutex_unlock(&ep->mtx);
		mutex_lock(&epmutex);
		if (is_file_epoll(tf.file())) {
			error = -ELOOP;
			if (ep_loop_check(ep, tf.file()) != 0) {
				clear_tfile_check_list();
				// Leaves with epmutex held but no instance mutex; full_check tells the exit to
				// release it.
				goto out_tgt_fput;
			}
		} else {
			list_add(&tf.file()->ep_check_link, &tfile_check_list);
		}
		mutex_lock(&ep->mtx);
		if (is_file_epoll(tf.file())) {
			tep = static_cast<epoll_instance *>(tf.file()->private_data);
			// ep_insert will poll this target with the hooking table, which epoll_file_poll takes
			// to mean that the mutex is already held.
			mutex_lock(&tep->mtx);
		}
	}

	// Searched only now, because another thread may have added the same pair while the mutex was
	// released.
	epi = ep_find(ep, tf.file(), fd);
	error = -EINVAL;
	switch (op) {
	case EPOLL_CTL_ADD:
		if (!epi) {
			// Errors and hang-ups are reported whether or not the caller asked for them.
			epds.events |= POLLERR | POLLHUP;
			error = ep_insert(ep, &epds, tf.file(), fd, full_check);
		} else {
			error = -EEXIST;
		}
		if (full_check)
			clear_tfile_check_list();
		break;
	case EPOLL_CTL_DEL:
		error = epi ? epoll_item_remove(ep, epi) : -ENOENT;
		break;
	case EPOLL_CTL_MOD:
		if (epi) {
			epds.events |= POLLERR | POLLHUP;
			error = ep_modify(ep, epi, &epds);
		} else {
			error = -ENOENT;
		}
		break;
	}
	if (tep)
		mutex_unlock(&tep->mtx);
	mutex_unlock(&ep->mtx);
out_tgt_fput:
	if (full_check)
		mutex_unlock(&epmutex);
	fdput(tf);
out_fput:
	fdput(f);
	return error;
}

long syscall_epoll_wait(int epfd, user_ptr<void> events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	// Checks the whole array before any wait, so a bad range fails at once and takes no events.
	if (!access_ok(events, static_cast<unsigned long>(maxevents) * sizeof(epoll_user_event)))
		return -EFAULT;
	fd_handle f = __fdget(static_cast<unsigned int>(epfd));
	if (!f.file())
		return -EBADF;
	long error = -EINVAL;
	if (is_file_epoll(f.file()))
		error = ep_poll(static_cast<epoll_instance *>(f.file()->private_data),
				events.cast<epoll_user_event>(), maxevents, timeout);
	fdput(f);
	return error;
}

long syscall_epoll_pwait(int epfd, user_ptr<void> events, int maxevents, int timeout,
			 user_ptr<const kernel_sigset> sigmask, size_t sigsetsize)
{
	kernel_sigset old;
	bool changed;
	// The mask is changed before the wait begins; when this fails nothing has been waited for and
	// the error is returned as it is.
	int err = poll_sigmask_set(sigmask, sigsetsize, &old, &changed);
	if (err)
		return err;
	long error = syscall_epoll_wait(epfd, events, maxevents, timeout);
	// Told whether a signal ended the wait, since the old mask is handled according to that.
	poll_sigmask_restore(error == -EINTR, &old, changed);
	return error;
}

}  // namespace quarn
