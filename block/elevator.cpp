// The elevator framework: the registry of scheduler types, the choice of
// a queue's scheduler, the merge hash that finds back-merge candidates by
// end sector, the insertion points of the request core, the dispatch
// helpers and sorted-tree helpers schedulers share, requeue and
// completion notes, switching schedulers through sysfs and the scheduler's
// "iosched" directory.
//
// Everything that touches a queue's instance runs under the queue lock;
// registry changes take elv_list_lock; a switch runs under the queue's
// sysfs_lock and brackets the change with bypass mode, so no request
// carries data of the old scheduler when it exits.
#include "elevator.h"

#include "blk_internal.h"
#include "errno.h"
#include "init.h"
#include "iocontext.h"
#include "kmod.h"
#include "module.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

char chosen_scheduler_name[16];

namespace {

LIST_HEAD(elv_list);
DEFINE_SPINLOCK(elv_list_lock);

// ---- The registry ---------------------------------------------------------------

int elevator_setup(char *str)
{
	strlcpy(chosen_scheduler_name, str, sizeof(chosen_scheduler_name));
	return 1;
}
boot_setup("elevator=", elevator_setup);

// ---- The instance's directory ---------------------------------------------------

io_scheduler_instance *to_instance(kobject *kobj) { return container_of(kobj, &io_scheduler_instance::kobj); }
io_scheduler_attr *to_elv_attr(sysfs_attr *attr) { return container_of(attr, &io_scheduler_attr::attr); }

long elv_attr_show(kobject *kobj, sysfs_attr *attr, char *page)
{
	io_scheduler_attr *entry = to_elv_attr(attr);
	io_scheduler_instance *e = to_instance(kobj);
	if (!entry->show)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	long ret = e->type ? entry->show(e, page) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return ret;
}

long elv_attr_store(kobject *kobj, sysfs_attr *attr, const char *page, size_t count)
{
	io_scheduler_attr *entry = to_elv_attr(attr);
	io_scheduler_instance *e = to_instance(kobj);
	if (!entry->store)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	long ret = e->type ? entry->store(e, page, count) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return ret;
}

const sysfs_attr_ops elv_sysfs_ops = {elv_attr_show, elv_attr_store};

// The last reference: the owner's reference and the record go.
void elevator_release(kobject *kobj)
{
	io_scheduler_instance *e = to_instance(kobj);
	module_put_if_module(e->type->owner);
	kfree(e);
}

const kobject_type_ops elv_ktype = {elevator_release, &elv_sysfs_ops, nullptr, nullptr, nullptr};

// ---- The merge hash, keyed by end sector -----------------------------------------

hash_list_head *hash_bucket(io_scheduler_instance *e, sector_t sector)
{
	return &e->hash[static_cast<u32>(sector * 0x9E370001u) >> (32 - ELV_HASH_BITS)];
}

void rqhash_add(blkdev_queue *q, blkdev_requests *rq)
{
	hlist_add_head(&rq->hash, hash_bucket(q->elevator, blk_rq_end_sector(rq)));
	rq->cmd_flags |= RQ_HASHED;
}

void rqhash_del(blkdev_requests *rq)
{
	if (rq->cmd_flags & RQ_HASHED) {
		hlist_del_init(&rq->hash);
		rq->cmd_flags &= ~RQ_HASHED;
	}
}

void rqhash_reposition(blkdev_queue *q, blkdev_requests *rq)
{
	rqhash_del(rq);
	rqhash_add(q, rq);
}

// The first mergeable request that ends at sector; requests that are no
// longer mergeable leave the hash on the way.
blkdev_requests *rqhash_find(blkdev_queue *q, sector_t sector)
{
	hash_list_head *bucket = hash_bucket(q->elevator, sector);
	hash_list_node *node = bucket->first;
	while (node) {
		hash_list_node *next = node->next;
		blkdev_requests *rq = hlist_entry(node, blkdev_requests, hash);
		if (!rq_mergeable(rq))
			rqhash_del(rq);
		else if (blk_rq_end_sector(rq) == sector)
			return rq;
		node = next;
	}
	return nullptr;
}

// A request being inserted merged into queued ones (INSERT_SORT_MERGE).
bool attempt_insert_merge(blkdev_queue *q, blkdev_requests *rq)
{
	if (blk_queue_nomerges(q))
		return false;
	if (q->last_merge && rq_try_absorb(q, q->last_merge, rq))
		return true;
	if (blk_queue_noxmerges(q))
		return false;
	bool merged = false;
	for (;;) {
		blkdev_requests *found = rqhash_find(q, blk_rq_pos(rq));
		if (!found || !rq_try_absorb(q, found, rq))
			break;
		merged = true;
		rq = found;
	}
	return merged;
}

int elv_drain_complaints = 10;

int elevator_switch(blkdev_queue *q, io_scheduler_type *new_e)
{
	io_scheduler_instance *old = q->elevator;
	bool registered = old->registered;
	int err;

	// New requests bypass the scheduler and the old one is drained.
	blk_queue_bypass_start(q);
	if (registered)
		elv_unregister_queue(q);
	spin_lock_irq(q->queue_lock);
	ioc_release_queue_icqs(q);
	spin_unlock_irq(q->queue_lock);

	err = new_e->ops.init(q, new_e);
	if (err)
		goto fail_init;
	if (registered) {
		err = elv_register_queue(q);
		if (err)
			goto fail_register;
	}
	elevator_exit(old);
	blk_queue_bypass_end(q);
	return 0;

fail_register:
	elevator_exit(q->elevator);
fail_init:
	q->elevator = old;
	if (registered)
		elv_register_queue(q);
	blk_queue_bypass_end(q);
	return err;
}

}  // namespace

int elv_register(io_scheduler_type *e)
{
	if (e->icq_size) {
		if (e->icq_size < sizeof(icq_record) || e->icq_align < 4)
			return -EINVAL;
		snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->name);
		e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
		if (!e->icq_cache)
			return -ENOMEM;
	}

	spin_lock(&elv_list_lock);
	if (elevator_lookup_by_name(e->name)) {
		spin_unlock(&elv_list_lock);
		if (e->icq_cache) {
			kmem_cache_destroy(e->icq_cache);
			e->icq_cache = nullptr;
		}
		return -EBUSY;
	}
	list_add_tail(&e->registry_link, &elv_list);
	spin_unlock(&elv_list_lock);

	bool is_default = chosen_scheduler_name[0] ? !strcmp(e->name, chosen_scheduler_name) : !strcmp(e->name, "deadline");
	printk(KERN_INFO "io scheduler %s registered%s\n", e->name, is_default ? " (default)" : "");
	return 0;
}

void elv_unregister(io_scheduler_type *e)
{
	spin_lock(&elv_list_lock);
	list_del_init(&e->registry_link);
	spin_unlock(&elv_list_lock);
	// Records freed after a grace period still name the cache.
	if (e->icq_cache) {
		rcu_barrier();
		kmem_cache_destroy(e->icq_cache);
		e->icq_cache = nullptr;
	}
}

io_scheduler_type *elevator_lookup_by_name(const char *name)
{
	io_scheduler_type *e;
	list_for_each_entry(e, &elv_list, registry_link)
		if (!strcmp(e->name, name))
			return e;
	return nullptr;
}

io_scheduler_type *elevator_get_type(const char *name, bool may_load)
{
	spin_lock(&elv_list_lock);
	io_scheduler_type *e = elevator_lookup_by_name(name);
	if (!e && may_load) {
		spin_unlock(&elv_list_lock);
		request_module("%s-iosched", name);
		spin_lock(&elv_list_lock);
		e = elevator_lookup_by_name(name);
	}
	if (e && !module_get_if_module(e->owner))
		e = nullptr;
	spin_unlock(&elv_list_lock);
	return e;
}

void elevator_request_default_module()
{
	if (!chosen_scheduler_name[0])
		return;
	spin_lock(&elv_list_lock);
	io_scheduler_type *e = elevator_lookup_by_name(chosen_scheduler_name);
	spin_unlock(&elv_list_lock);
	if (!e)
		request_module("%s-iosched", chosen_scheduler_name);
}

// Called with the queue's sysfs_lock held.
int elevator_init(blkdev_queue *q, const char *name)
{
	if (q->elevator)
		return 0;
	INIT_LIST_HEAD(&q->dispatch_list);
	q->last_merge = nullptr;
	q->end_sector = 0;
	q->boundary_rq = nullptr;

	io_scheduler_type *e = nullptr;
	if (name) {
		e = elevator_get_type(name, true);
		if (!e)
			return -EINVAL;
	}
	if (!e && chosen_scheduler_name[0]) {
		e = elevator_get_type(chosen_scheduler_name, false);
		if (!e)
			printk(KERN_ERR "I/O scheduler %s not found\n", chosen_scheduler_name);
	}
	if (!e) {
		e = elevator_get_type("deadline", false);
		if (!e) {
			printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
			e = elevator_get_type("noop", false);
		}
	}
	if (!e)
		return -EINVAL;
	// The instance holds a reference of its own (elevator_alloc): the
	// lookup's goes whether init worked or not.
	int err = e->ops.init(q, e);
	module_put_if_module(e->owner);
	return err;
}

io_scheduler_instance *elevator_alloc(blkdev_queue *, io_scheduler_type *e)
{
	auto *eq = static_cast<io_scheduler_instance *>(kzalloc(sizeof(io_scheduler_instance), GFP_KERNEL));
	if (!eq)
		return nullptr;
	if (!module_get_if_module(e->owner)) {
		kfree(eq);
		return nullptr;
	}
	eq->type = e;
	kobject_init(&eq->kobj, &elv_ktype);
	__mutex_init(&eq->sysfs_lock, "&eq->sysfs_lock", nullptr);
	return eq;
}

void elevator_exit(io_scheduler_instance *e)
{
	mutex_lock(&e->sysfs_lock);
	if (e->type->ops.exit)
		e->type->ops.exit(e);
	mutex_unlock(&e->sysfs_lock);
	kobject_put(&e->kobj);
}

int elevator_switch_by_name(blkdev_queue *q, const char *name)
{
	if (!q->elevator)
		return -ENXIO;
	char elevator_name[16];
	strlcpy(elevator_name, name, sizeof(elevator_name));
	char *n = strim(elevator_name);
	io_scheduler_type *e = elevator_get_type(n, true);
	if (!e) {
		printk(KERN_ERR "elevator: type %s not found\n", n);
		return -EINVAL;
	}
	int err = 0;
	if (strcmp(q->elevator->type->name, e->name))
		err = elevator_switch(q, e);
	module_put_if_module(e->owner);
	return err;
}

int elevator_change(blkdev_queue *q, const char *name)
{
	mutex_lock(&q->sysfs_lock);
	int ret = elevator_switch_by_name(q, name);
	mutex_unlock(&q->sysfs_lock);
	return ret;
}

// ---- Merging --------------------------------------------------------------------

bool elv_rq_merge_ok(blkdev_requests *rq, bio *b)
{
	if (!rq_bio_merge_compatible(rq, b))
		return false;
	blkdev_queue *q = rq->q;
	io_scheduler_instance *e = q->elevator;
	if (e && e->type->ops.allow_merge)
		return e->type->ops.allow_merge(q, rq, b);
	return true;
}

int elv_try_merge_bio(blkdev_queue *q, blkdev_requests **req, bio *b)
{
	if (blk_queue_nomerges(q) || !q->elevator)
		return MERGE_NONE;
	// The one-hit cache first.
	if (q->last_merge && elv_rq_merge_ok(q->last_merge, b)) {
		int kind = rq_bio_merge_position(q->last_merge, b);
		if (kind != MERGE_NONE) {
			*req = q->last_merge;
			return kind;
		}
	}
	if (blk_queue_noxmerges(q))
		return MERGE_NONE;
	blkdev_requests *rq = rqhash_find(q, b->bio_sector);
	if (rq && elv_rq_merge_ok(rq, b)) {
		*req = rq;
		return MERGE_BACK;
	}
	io_scheduler_instance *e = q->elevator;
	if (e->type->ops.merge)
		return e->type->ops.merge(q, req, b);
	return MERGE_NONE;
}

void elv_note_merged_request(blkdev_queue *q, blkdev_requests *rq, int kind)
{
	io_scheduler_instance *e = q->elevator;
	if (e->type->ops.merged)
		e->type->ops.merged(q, rq, kind);
	// A back merge moved the end sector, the hash key.
	if (kind == MERGE_BACK)
		rqhash_reposition(q, rq);
	q->last_merge = rq;
}

void elv_note_merged_requests(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next)
{
	io_scheduler_instance *e = q->elevator;
	bool next_sorted = next->cmd_flags & RQ_SORTED;
	if (next_sorted && e->type->ops.merge_requests)
		e->type->ops.merge_requests(q, rq, next);
	rqhash_reposition(q, rq);
	if (next_sorted) {
		rqhash_del(next);
		q->nr_sorted--;
	}
	q->last_merge = rq;
}

void elv_note_bio_merged(blkdev_queue *q, blkdev_requests *rq, bio *b)
{
	io_scheduler_instance *e = q->elevator;
	if (e && e->type->ops.bio_merged)
		e->type->ops.bio_merged(q, rq, b);
}

blkdev_requests *elv_next_in_order(blkdev_queue *q, blkdev_requests *rq)
{
	io_scheduler_instance *e = q->elevator;
	return e && e->type->ops.latter_request ? e->type->ops.latter_request(q, rq) : nullptr;
}

blkdev_requests *elv_prev_in_order(blkdev_queue *q, blkdev_requests *rq)
{
	io_scheduler_instance *e = q->elevator;
	return e && e->type->ops.former_request ? e->type->ops.former_request(q, rq) : nullptr;
}

// ---- Insertion and dispatch -----------------------------------------------------

void __elv_add_request(blkdev_queue *q, blkdev_requests *rq, int where)
{
	rq->q = q;
	if (rq->cmd_flags & RQ_SOFTBARRIER) {
		// Nothing is sorted across a barrier.
		if (rq->cmd_type == RQ_TYPE_FS) {
			q->end_sector = blk_rq_end_sector(rq);
			q->boundary_rq = rq;
		}
	} else if (!(rq->cmd_flags & RQ_SCHED_PRIV) && (where == INSERT_SORT || where == INSERT_SORT_MERGE)) {
		// Requests without scheduler data never enter the scheduler.
		where = INSERT_BACK;
	}

	switch (where) {
	case INSERT_REQUEUE:
	case INSERT_FRONT:
		rq->cmd_flags |= RQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->dispatch_list);
		break;
	case INSERT_BACK:
		rq->cmd_flags |= RQ_SOFTBARRIER;
		elv_drain(q);
		list_add_tail(&rq->queuelist, &q->dispatch_list);
		__blk_run_queue(q);
		break;
	case INSERT_SORT_MERGE:
		if (attempt_insert_merge(q, rq))
			break;
		[[fallthrough]];
	case INSERT_SORT:
		rq->cmd_flags |= RQ_SORTED;
		q->nr_sorted++;
		if (rq_mergeable(rq)) {
			rqhash_add(q, rq);
			if (!q->last_merge)
				q->last_merge = rq;
		}
		// The scheduler owns rq from here.
		q->elevator->type->ops.add_request(q, rq);
		break;
	case INSERT_FLUSH:
		rq->cmd_flags |= RQ_SOFTBARRIER;
		flush_insert_request(rq);
		break;
	default:
		printk(KERN_ERR "%s: bad insertion point %d\n", "__elv_add_request", where);
		panic("__elv_add_request: bad insertion point\n");
	}
}

void elv_add_request(blkdev_queue *q, blkdev_requests *rq, int where)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	__elv_add_request(q, rq, where);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void elv_dispatch_add_tail(blkdev_queue *q, blkdev_requests *rq)
{
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	rqhash_del(rq);
	q->nr_sorted--;
	q->end_sector = blk_rq_end_sector(rq);
	q->boundary_rq = rq;
	list_add_tail(&rq->queuelist, &q->dispatch_list);
}

// One ascending sweep from the boundary upwards, then the wrapped-around
// part below it.
void elv_dispatch_sort(blkdev_queue *q, blkdev_requests *rq)
{
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	rqhash_del(rq);
	q->nr_sorted--;

	sector_t boundary = q->end_sector;
	list_link *entry;
	for (entry = q->dispatch_list.prev; entry != &q->dispatch_list; entry = entry->prev) {
		blkdev_requests *pos = list_entry(entry, blkdev_requests, queuelist);
		if ((rq->cmd_flags & RQ_DISCARD) != (pos->cmd_flags & RQ_DISCARD))
			break;
		if (rq_data_dir(rq) != rq_data_dir(pos))
			break;
		if (pos->cmd_flags & (RQ_STARTED | RQ_SOFTBARRIER))
			break;
		if (blk_rq_pos(rq) >= boundary) {
			if (blk_rq_pos(pos) < boundary)
				continue;
		} else if (blk_rq_pos(pos) >= boundary) {
			break;
		}
		if (blk_rq_pos(rq) >= blk_rq_pos(pos))
			break;
	}
	list_add(&rq->queuelist, entry);
}

void elv_drain(blkdev_queue *q)
{
	io_scheduler_instance *e = q->elevator;
	while (e->type->ops.dispatch(q, 1))
		;
	if (q->nr_sorted && elv_drain_complaints > 0) {
		elv_drain_complaints--;
		printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n", e->type->name,
		       q->nr_sorted);
	}
}

void elv_requeue(blkdev_queue *q, blkdev_requests *rq)
{
	if (blk_account_rq(rq)) {
		q->in_flight[rq_is_sync(rq)]--;
		io_scheduler_instance *e = q->elevator;
		if ((rq->cmd_flags & RQ_SORTED) && e && e->type->ops.deactivate)
			e->type->ops.deactivate(q, rq);
	}
	rq->cmd_flags &= ~RQ_STARTED;
	__elv_add_request(q, rq, INSERT_REQUEUE);
}

void elv_note_completed(blkdev_queue *q, blkdev_requests *rq)
{
	if (!blk_account_rq(rq))
		return;
	q->in_flight[rq_is_sync(rq)]--;
	io_scheduler_instance *e = q->elevator;
	if ((rq->cmd_flags & RQ_SORTED) && e && e->type->ops.completed)
		e->type->ops.completed(q, rq);
}

int elv_attach_request_data(blkdev_queue *q, blkdev_requests *rq, bio *b, gfp_t gfp)
{
	io_scheduler_instance *e = q->elevator;
	return e && e->type->ops.set_request ? e->type->ops.set_request(q, rq, b, gfp) : 0;
}

void elv_release_request_data(blkdev_queue *q, blkdev_requests *rq)
{
	io_scheduler_instance *e = q->elevator;
	if (e && e->type->ops.put_request)
		e->type->ops.put_request(rq);
}

int elv_may_queue_check(blkdev_queue *q, int rw)
{
	io_scheduler_instance *e = q->elevator;
	return e && e->type->ops.may_queue ? e->type->ops.may_queue(q, rw) : ELV_MQUEUE_MAY;
}

// ---- Sorted trees ---------------------------------------------------------------

void elv_rb_add(rbtree_root *root, blkdev_requests *rq)
{
	rbtree_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		blkdev_requests *cur = rb_entry_rq(parent);
		p = blk_rq_pos(rq) < blk_rq_pos(cur) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&rq->rb_node, parent, p);
	rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(rbtree_root *root, blkdev_requests *rq)
{
	rb_erase(&rq->rb_node, root);
	RB_CLEAR_NODE(&rq->rb_node);
}

blkdev_requests *elv_rb_find(rbtree_root *root, sector_t sector)
{
	rbtree_node *n = root->rb_node;
	while (n) {
		blkdev_requests *rq = rb_entry_rq(n);
		if (sector < blk_rq_pos(rq))
			n = n->rb_left;
		else if (sector > blk_rq_pos(rq))
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}

blkdev_requests *elv_rb_former_request(blkdev_queue *, blkdev_requests *rq)
{
	rbtree_node *n = rb_prev(&rq->rb_node);
	return n ? rb_entry_rq(n) : nullptr;
}

blkdev_requests *elv_rb_latter_request(blkdev_queue *, blkdev_requests *rq)
{
	rbtree_node *n = rb_next(&rq->rb_node);
	return n ? rb_entry_rq(n) : nullptr;
}

// ---- sysfs ----------------------------------------------------------------------

int elv_register_queue(blkdev_queue *q)
{
	io_scheduler_instance *e = q->elevator;
	int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
	if (error)
		return error;
	if (io_scheduler_attr *attr = e->type->attrs) {
		for (; attr->attr.name; attr++)
			if (sysfs_create_file(&e->kobj, &attr->attr))
				break;
	}
	kobject_uevent(&e->kobj, KOBJ_ADD);
	e->registered = 1;
	return 0;
}

void elv_unregister_queue(blkdev_queue *q)
{
	if (!q)
		return;
	io_scheduler_instance *e = q->elevator;
	kobject_uevent(&e->kobj, KOBJ_REMOVE);
	kobject_del(&e->kobj);
	e->registered = 0;
}

long scheduler_attr_show(blkdev_queue *q, char *page)
{
	if (!q->elevator || !queue_flag(q, QUEUE_STACKABLE))
		return sprintf(page, "none\n");
	long len = 0;
	io_scheduler_type *cur = q->elevator->type, *e;
	spin_lock(&elv_list_lock);
	list_for_each_entry(e, &elv_list, registry_link)
		len += sprintf(page + len, !strcmp(cur->name, e->name) ? "[%s] " : "%s ", e->name);
	spin_unlock(&elv_list_lock);
	len += sprintf(page + len, "\n");
	return len;
}

long scheduler_attr_store(blkdev_queue *q, const char *page, size_t count)
{
	if (!q->elevator)
		return static_cast<long>(count);
	int ret = elevator_switch_by_name(q, page);
	if (!ret)
		return static_cast<long>(count);
	// The written text without its line end keeps the message one line.
	char name[16];
	strlcpy(name, page, sizeof(name));
	printk(KERN_ERR "elevator: switch to %s failed\n", strim(name));
	return ret;
}

// ---- The built-in schedulers ----------------------------------------------------

namespace {

// noop first, then the default.
int iosched_builtin_init()
{
	elv_register(&noop_iosched_type);
	elv_register(&deadline_iosched_type);
	return 0;
}

}  // namespace

device_initcall(iosched_builtin_init);

}  // namespace quarn
