// The deadline scheduler (the default): requests served in ascending
// sector order in batches of one direction, with a per-direction expiry
// that bounds every request's wait and a read preference that cannot
// starve writes for ever. Sorted trees give the next request in sector
// order and the front-merge candidate, FIFOs the oldest request: nothing
// scans all queued requests. All operations run under the queue lock.
#include "elevator.h"

#include "errno.h"
#include "jiffies.h"
#include "kstrtox.h"
#include "slab.h"
#include "vsprintf.h"

namespace quarn {

namespace {

constexpr int DD_READ = 0;
constexpr int DD_WRITE = 1;

struct deadline_sched_data {
	rbtree_root sort_list[2];
	list_link fifo_list[2];
	blkdev_requests *next_rq[2];
	unsigned int batching;
	unsigned int starved;
	int fifo_expire[2];	// ticks
	int fifo_batch;
	int writes_starved;
	int front_merges;
};

deadline_sched_data *dd_of(blkdev_queue *q) { return static_cast<deadline_sched_data *>(q->elevator->private_data); }

blkdev_requests *latter(blkdev_requests *rq)
{
	rbtree_node *n = rb_next(&rq->rb_node);
	return n ? rb_entry_rq(n) : nullptr;
}

void deadline_remove_request(deadline_sched_data *dd, blkdev_requests *rq)
{
	int dir = rq_data_dir(rq);
	list_del_init(&rq->queuelist);
	if (dd->next_rq[dir] == rq)
		dd->next_rq[dir] = latter(rq);
	elv_rb_del(&dd->sort_list[dir], rq);
}

void deadline_add_request(blkdev_queue *q, blkdev_requests *rq)
{
	deadline_sched_data *dd = dd_of(q);
	int dir = rq_data_dir(rq);
	elv_rb_add(&dd->sort_list[dir], rq);
	rq->fifo_time = jiffies + static_cast<unsigned long>(dd->fifo_expire[dir]);
	list_add_tail(&rq->queuelist, &dd->fifo_list[dir]);
}

// Back merges come from the framework's hash: only front merges here.
int deadline_merge(blkdev_queue *q, blkdev_requests **req, bio *b)
{
	deadline_sched_data *dd = dd_of(q);
	if (!dd->front_merges)
		return MERGE_NONE;
	blkdev_requests *rq = elv_rb_find(&dd->sort_list[b->bio_op & RQ_WRITE], bio_end_sector(b));
	if (rq && elv_rq_merge_ok(rq, b)) {
		*req = rq;
		return MERGE_FRONT;
	}
	return MERGE_NONE;
}

void deadline_merged(blkdev_queue *q, blkdev_requests *rq, int kind)
{
	// A front merge moved the start sector, the tree's key.
	if (kind == MERGE_FRONT) {
		deadline_sched_data *dd = dd_of(q);
		elv_rb_del(&dd->sort_list[rq_data_dir(rq)], rq);
		elv_rb_add(&dd->sort_list[rq_data_dir(rq)], rq);
	}
}

void deadline_merged_requests(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next)
{
	deadline_sched_data *dd = dd_of(q);
	// The joined request keeps the earlier expiry and its FIFO place.
	if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
	    static_cast<long>(next->fifo_time - rq->fifo_time) < 0) {
		list_move(&rq->queuelist, &next->queuelist);
		rq->fifo_time = next->fifo_time;
	}
	deadline_remove_request(dd, next);
}

void deadline_move_request(blkdev_queue *q, deadline_sched_data *dd, blkdev_requests *rq)
{
	int dir = rq_data_dir(rq);
	dd->next_rq[DD_READ] = dd->next_rq[DD_WRITE] = nullptr;
	dd->next_rq[dir] = latter(rq);
	deadline_remove_request(dd, rq);
	elv_dispatch_add_tail(q, rq);
}

bool fifo_head_expired(deadline_sched_data *dd, int dir)
{
	blkdev_requests *rq = list_first_entry(&dd->fifo_list[dir], blkdev_requests, queuelist);
	return time_after_eq(jiffies, rq->fifo_time);
}

int deadline_dispatch(blkdev_queue *q, int)
{
	deadline_sched_data *dd = dd_of(q);
	bool reads = !list_empty(&dd->fifo_list[DD_READ]);
	bool writes = !list_empty(&dd->fifo_list[DD_WRITE]);
	int dir;

	blkdev_requests *rq = dd->next_rq[DD_WRITE] ? dd->next_rq[DD_WRITE] : dd->next_rq[DD_READ];
	if (rq && dd->batching < static_cast<unsigned int>(dd->fifo_batch))
		goto dispatch_request;

	// A new batch: choose its direction.
	if (reads) {
		// The comparison uses the count before it grows, unsigned: a
		// writes_starved of -1 serves writes only when no read waits.
		if (writes && dd->starved++ >= static_cast<unsigned int>(dd->writes_starved))
			goto dispatch_writes;
		dir = DD_READ;
		goto find_request;
	}
	if (writes) {
dispatch_writes:
		dd->starved = 0;
		dir = DD_WRITE;
		goto find_request;
	}
	return 0;

find_request:
	// An expired FIFO head goes first; else the sweep continues.
	if (fifo_head_expired(dd, dir) || !dd->next_rq[dir])
		rq = list_first_entry(&dd->fifo_list[dir], blkdev_requests, queuelist);
	else
		rq = dd->next_rq[dir];
	dd->batching = 0;

dispatch_request:
	dd->batching++;
	deadline_move_request(q, dd, rq);
	return 1;
}

int deadline_init(blkdev_queue *q, io_scheduler_type *e)
{
	io_scheduler_instance *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	auto *dd = static_cast<deadline_sched_data *>(kzalloc(sizeof(deadline_sched_data), GFP_KERNEL));
	if (!dd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->private_data = dd;
	INIT_LIST_HEAD(&dd->fifo_list[DD_READ]);
	INIT_LIST_HEAD(&dd->fifo_list[DD_WRITE]);
	dd->sort_list[DD_READ] = RB_ROOT;
	dd->sort_list[DD_WRITE] = RB_ROOT;
	dd->fifo_expire[DD_READ] = HZ / 2;
	dd->fifo_expire[DD_WRITE] = 5 * HZ;
	dd->writes_starved = 2;
	dd->front_merges = 1;
	dd->fifo_batch = 16;
	spin_lock_irq(q->queue_lock);
	q->elevator = eq;
	spin_unlock_irq(q->queue_lock);
	return 0;
}

void deadline_exit(io_scheduler_instance *e) { kfree(e->private_data); }

// ---- The tunables ---------------------------------------------------------------

deadline_sched_data *dd_of(io_scheduler_instance *e) { return static_cast<deadline_sched_data *>(e->private_data); }

long show_int(int value, char *page) { return sprintf(page, "%d\n", value); }

// A signed decimal from the start of the text; no digits give 0.
int parse_int(const char *page) { return static_cast<int>(simple_strtol(page, nullptr, 10)); }

int clamp_low(int v, int lo) { return v < lo ? lo : v; }

long read_expire_show(io_scheduler_instance *e, char *page)
{
	return show_int(static_cast<int>(jiffies_to_msecs(static_cast<unsigned long>(dd_of(e)->fifo_expire[DD_READ]))), page);
}
long read_expire_store(io_scheduler_instance *e, const char *page, size_t count)
{
	dd_of(e)->fifo_expire[DD_READ] = static_cast<int>(msecs_to_jiffies(static_cast<unsigned int>(clamp_low(parse_int(page), 0))));
	return static_cast<long>(count);
}
long write_expire_show(io_scheduler_instance *e, char *page)
{
	return show_int(static_cast<int>(jiffies_to_msecs(static_cast<unsigned long>(dd_of(e)->fifo_expire[DD_WRITE]))), page);
}
long write_expire_store(io_scheduler_instance *e, const char *page, size_t count)
{
	dd_of(e)->fifo_expire[DD_WRITE] = static_cast<int>(msecs_to_jiffies(static_cast<unsigned int>(clamp_low(parse_int(page), 0))));
	return static_cast<long>(count);
}
long writes_starved_show(io_scheduler_instance *e, char *page) { return show_int(dd_of(e)->writes_starved, page); }
long writes_starved_store(io_scheduler_instance *e, const char *page, size_t count)
{
	dd_of(e)->writes_starved = parse_int(page);
	return static_cast<long>(count);
}
long front_merges_show(io_scheduler_instance *e, char *page) { return show_int(dd_of(e)->front_merges, page); }
long front_merges_store(io_scheduler_instance *e, const char *page, size_t count)
{
	int v = clamp_low(parse_int(page), 0);
	dd_of(e)->front_merges = v > 1 ? 1 : v;
	return static_cast<long>(count);
}
long fifo_batch_show(io_scheduler_instance *e, char *page) { return show_int(dd_of(e)->fifo_batch, page); }
long fifo_batch_store(io_scheduler_instance *e, const char *page, size_t count)
{
	dd_of(e)->fifo_batch = clamp_low(parse_int(page), 0);
	return static_cast<long>(count);
}

io_scheduler_attr deadline_attrs[] = {
	{{"read_expire", 0644}, read_expire_show, read_expire_store},
	{{"write_expire", 0644}, write_expire_show, write_expire_store},
	{{"writes_starved", 0644}, writes_starved_show, writes_starved_store},
	{{"front_merges", 0644}, front_merges_show, front_merges_store},
	{{"fifo_batch", 0644}, fifo_batch_show, fifo_batch_store},
	{{nullptr, 0}, nullptr, nullptr},
};

}  // namespace

io_scheduler_type deadline_iosched_type = {
	.icq_cache = nullptr,
	.ops =
		{
			.merge = deadline_merge,
			.merged = deadline_merged,
			.merge_requests = deadline_merged_requests,
			.dispatch = deadline_dispatch,
			.add_request = deadline_add_request,
			.former_request = elv_rb_former_request,
			.latter_request = elv_rb_latter_request,
			.init = deadline_init,
			.exit = deadline_exit,
		},
	.attrs = deadline_attrs,
	.name = "deadline",
	.owner = nullptr,
};

}  // namespace quarn
