// Host stand-ins for the block core's neighbours (see fake_block_env.h).
#include "../fs/host_first.h"

#include "genhd.h"
#include "interrupt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fake_block_env.h"
#include "fake_objects.h"
#include "backing_dev.h"
#include "completion.h"
#include "iocontext.h"
#include "mempool.h"
#include "page.h"
#include "slab.h"
#include "timer.h"
#include "workqueue.h"
#include "writeback.h"

using namespace quarn;

namespace quarn {

// Lets the block core run on a single thread: memory comes from the C heap, waits run queued work
// where a kernel would sleep, and raised softirqs are only counted until run_softirq calls their
// handler. A test calls reset first, which sets the current task and boots the subsystem, and then
// make_disk. Requests on that disk's queue reach driver_request_fn, which logs them in trace and
// ends them with the error the test chose; for bios from make_bio, record_done keeps the result
// for done_of. The counters behind pages_put and its like are not cleared by reset, so a test that
// compares them zeroes them itself.
int block_dump;
int laptop_mode;
unsigned long max_low_pfn = 8192;
unsigned long max_pfn = 8192;
workqueue *system_power_efficient_wq;

// ---- Work queues: the block core's own items run when the test says ----

workqueue *__alloc_workqueue_key(const char *, unsigned int, int, void *, const char *, ...)
{
	// One address serves for all work queues: callers need a handle that is not null, and
	// destroy_workqueue has nothing to free.
	static char storage[64];
	return reinterpret_cast<workqueue *>(storage);
}
void destroy_workqueue(workqueue *) {}
void delayed_work_timer_fn(unsigned long) {}
// The delay is dropped, as no clock runs here: the work is ready for the next run_work.
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long)
{
	return queue_work_on(cpu, wq, &dwork->work);
}
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long)
{
	queue_work_on(cpu, wq, &dwork->work);
	return true;
}
bool cancel_delayed_work(delayed_work *dwork)
{
	auto &q = fake_objects::queued_work();
	for (auto it = q.begin(); it != q.end(); ++it) {
		if (*it == &dwork->work) {
			q.erase(it);
			// Without this the item would still read as pending although it has left the queue.
			dwork->work.data &= ~WORK_STRUCT_PENDING;
			return true;
		}
	}
	return false;
}
bool cancel_delayed_work_sync(delayed_work *dwork) { return cancel_delayed_work(dwork); }

// ---- Memory pools as plain allocations ----

mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	auto *pool = new mempool{};
	pool->min_nr = min_nr;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	pool->pool_data = pool_data;
	return pool;
}
void mempool_destroy(mempool *pool) { delete pool; }
void *mempool_alloc(mempool *pool, gfp_t gfp)
{
	// No reserve of min_nr elements is kept, so a failing alloc function makes this call fail too.
	// curr_nr counts the elements handed out and not yet given back.
	void *p = pool->alloc(gfp, pool->pool_data);
	if (p)
		pool->curr_nr++;
	return p;
}
void mempool_free(void *element, mempool *pool)
{
	if (!element)
		return;
	pool->curr_nr--;
	pool->free(element, pool->pool_data);
}
void *mempool_alloc_slab(gfp_t gfp, void *cache) { return kmem_cache_alloc(static_cast<kmem_cache *>(cache), gfp); }
void mempool_free_slab(void *element, void *cache) { kmem_cache_free(static_cast<kmem_cache *>(cache), element); }

// ---- Pages ----

unsigned int page_max_order = ~0u;
// A negative limit means no limit.
int page_blocks_limit = -1;
int page_blocks_used;

page *alloc_pages(gfp_t gfp, unsigned int order)
{
	// The limit is on blocks in use, whatever their order. After limit_pages(0, 2) two single
	// pages succeed and a third fails until one is freed, while order 1 fails from the start.
	if (order > page_max_order || (page_blocks_limit >= 0 && page_blocks_used >= page_blocks_limit))
		return nullptr;
	page_blocks_used++;
	// Page alignment lets virt_to_page and page_address turn the block into its page and back.
	void *mem = aligned_alloc(PAGE_SIZE, PAGE_SIZE << order);
	if (!mem)
		return nullptr;
	if (gfp & __GFP_ZERO)
		memset(mem, 0, PAGE_SIZE << order);
	return virt_to_page(mem);
}
// The order is not needed, since free releases the whole block; pg must be the block's first page.
void __free_pages(page *pg, unsigned int)
{
	page_blocks_used--;
	free(page_address(pg));
}
void __flush_dcache_page(page *) {}
// Only counts and frees nothing, so a test can compare the number of releases with the number of
// pages pinned.
void put_page(page *) { fake_block::pages_put()++; }
int set_page_dirty_lock(page *)
{
	fake_block::pages_dirtied()++;
	return 1;
}

// ---- Backing devices ----

int bdi_init(bdi *dev)
{
	dev->state = 0;
	return 0;
}
void bdi_destroy(bdi *) {}
void set_bdi_congested(bdi *dev, int sync) { dev->state |= 1ul << (sync ? BDI_SYNC_CONGESTED : BDI_ASYNC_CONGESTED); }
void clear_bdi_congested(bdi *dev, int sync) { dev->state &= ~(1ul << (sync ? BDI_SYNC_CONGESTED : BDI_ASYNC_CONGESTED)); }
void laptop_mode_io_completed(bdi *) {}

// ---- Sleeping ----

void prepare_to_wait_exclusive(waitqueue_head *, waitqueue_entry *, long) {}
long io_schedule_timeout(long timeout)
{
	// Nothing else runs on the host: a wait can only be for queued work.
	fake_block::run_work();
	// The whole timeout is handed back, as if no time had passed.
	return timeout;
}
void msleep(unsigned int) { fake_block::run_work(); }
void complete(completion *x) { x->done++; }
void wait_for_completion(completion *x)
{
	// Work may queue more work, so this goes on until the completion is done or run_work returns
	// 0. The abort below then turns an endless wait into a visible failure.
	while (!x->done && fake_block::run_work())
		;
	if (!x->done) {
		fprintf(stderr, "wait_for_completion: nothing left to complete it\n");
		abort();
	}
	// Each wait uses up one completion, so a second wait needs a second complete().
	x->done--;
}
void wait_for_completion_io(completion *x) { wait_for_completion(x); }
int _cond_resched() { return 0; }
void synchronize_sched() {}
void rcu_barrier() {}
[[noreturn]] void panic(const char *fmt, ...)
{
	// Prints the format text itself; the arguments are not filled in.
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
unsigned long round_jiffies_up(unsigned long j) { return (j + HZ - 1) / HZ * HZ; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 4); }
// Rounds up at 4 ms a jiffy, so 5 ms becomes 2 jiffies, which jiffies_to_msecs turns into 8 ms.
unsigned long msecs_to_jiffies(unsigned int m) { return (m + 3) / 4; }

// ---- Disks ----

disk_partition *disk_map_sector_rcu(gendisk *disk, sector_t) { return &disk->part0; }
char *disk_part_name(gendisk *disk, int partno, char *buf)
{
	// Partition 0 is the whole disk and adds no number: "fake" for 0, "fake3" for 3.
	if (partno)
		snprintf(buf, DISK_NAME_LEN, "%s%d", disk->disk_name, partno);
	else
		snprintf(buf, DISK_NAME_LEN, "%s", disk->disk_name);
	return buf;
}
const char *bdevname(bdev_cache *bdev, char *buf) { return disk_part_name(bdev->bd_gendisk, 0, buf); }
void add_disk_randomness(gendisk *) {}
const char *dev_name(const device *) { return "fake"; }
// ---- Timers and softirqs ----

int mod_timer(wheel_timer *timer, unsigned long expires)
{
	bool was = timer_pending(timer);
	timer->expires = expires;
	// A next pointer that is not null marks the timer as pending, so it points at itself in place
	// of a list; del_timer sets it back to null. Nothing here fires the timer.
	timer->entry.next = &timer->entry;
	fake_block::timer_arms()++;
	return was;
}
int del_timer(wheel_timer *timer)
{
	bool was = timer_pending(timer);
	timer->entry.next = nullptr;
	return was;
}
void softirq_set_handler(unsigned int vector, void (*handler)(softirq_action *))
{
	fake_block::softirq_handlers()[vector] = handler;
}
void softirq_raise_irqs_disabled(unsigned int vector) { fake_block::softirqs_raised()[vector]++; }
void softirq_mark_pending(unsigned int vector) { fake_block::softirqs_raised()[vector]++; }

}  // namespace quarn

namespace fake_block {

namespace {

task_struct the_task;
bool booted;

// The subsystem's boot routines, once.
void boot()
{
	// reset runs before each test, but the boot routines and scheduler registrations may happen
	// only once in the process.
	if (booted)
		return;
	booted = true;
	blk_settings_boot_init();
	blk_core_boot_init();
	bio_boot_init();
	ioc_boot_init();
	block_softirq_boot_init();
	iopoll_boot_init();
	elv_register(&noop_iosched_type);
	elv_register(&deadline_iosched_type);
}

void driver_request_fn(blkdev_queue *q)
{
	auto *d = static_cast<fake_disk *>(q->queuedata);
	// Held requests stay in the queue until run_queue clears the flag.
	if (d->hold)
		return;
	while (blkdev_requests *rq = blk_fetch_request(q)) {
		int err = (rq->cmd_flags & RQ_FLUSH) ? d->flush_error : d->data_error;
		// Logged before the request is ended, because it may no longer be used afterwards.
		d->trace.push_back({blk_rq_pos(rq), blk_rq_sectors(rq), rq->cmd_flags, err});
		__blk_end_request_all(rq, err);
	}
}

void record_done(bio *b, int error)
{
	done *rec = done_of(b);
	// Counting the calls lets a test tell a bio that ended twice, or not at all, from one that
	// ended once.
	rec->calls++;
	rec->error = error;
}

std::map<bio *, done> &done_records()
{
	static std::map<bio *, done> records;
	return records;
}

}  // namespace

task_struct *task() { return &the_task; }

void reset()
{
	fake_objects::reset();
	fake_objects::set_current_task(&the_task);
	// Lifts the limits an earlier test may have set before boot allocates anything.
	limit_pages(~0u, -1);
	the_task.plug = nullptr;
	the_task.bio_list = nullptr;
	boot();
}

int run_work() { return fake_objects::run_queued_work(); }

int &pages_put()
{
	static int n;
	return n;
}
int &pages_dirtied()
{
	static int n;
	return n;
}

int &timer_arms()
{
	static int arms;
	return arms;
}
std::map<unsigned int, void (*)(softirq_action *)> &softirq_handlers()
{
	static std::map<unsigned int, void (*)(softirq_action *)> handlers;
	return handlers;
}
std::map<unsigned int, int> &softirqs_raised()
{
	static std::map<unsigned int, int> raised;
	return raised;
}
// The vector must have had its handler set, or the lookup yields a null pointer to call.
void run_softirq(unsigned int vector) { softirq_handlers()[vector](nullptr); }

page *alloc_test_pages(unsigned int order) { return alloc_pages(GFP_KERNEL | __GFP_ZERO, order); }

void limit_pages(unsigned int max_order, int blocks)
{
	page_max_order = max_order;
	page_blocks_limit = blocks;
	// Counting starts afresh, so blocks still held from before do not use up the new limit.
	page_blocks_used = 0;
}

fake_disk *make_disk(sector_t sectors, const char *scheduler)
{
	auto *d = new fake_disk{};
	// The queue takes this lock as its own, so it must be ready before the queue is made.
	spin_lock_init(&d->lock);
	d->q = blk_init_queue(driver_request_fn, &d->lock);
	if (!d->q)
		return nullptr;
	// driver_request_fn finds its disk through this pointer, so it must be set before a request
	// arrives.
	d->q->queuedata = d;
	// "deadline" or a null name keeps the scheduler the new queue came with.
	if (scheduler && strcmp(scheduler, "deadline"))
		elevator_change(d->q, scheduler);
	// As registering the disk would: the queue leaves bypass mode.
	queue_flag_set(d->q, QUEUE_INIT_DONE);
	blk_queue_bypass_end(d->q);

	gendisk *disk = &d->disk;
	strcpy(disk->disk_name, "fake");
	disk->queue = d->q;
	disk->minors = 16;
	disk->part0.nr_sects = sectors;
	atomic_set(&disk->part0.ref, 1);

	bdev_cache *bdev = &d->bdev;
	bdev->bd_device_inode = &bdev->bd_inode;
	// The size is in bytes, 2048 sectors giving 1048576. The cast comes first so that the product
	// is computed in the wider type.
	bdev->bd_inode.size = static_cast<loff_t>(sectors) * SECTOR_SIZE;
	bdev->bd_whole = bdev;
	bdev->bd_partition = &disk->part0;
	bdev->bd_gendisk = disk;
	bdev->bd_request_queue = d->q;
	return d;
}

void destroy_disk(fake_disk *d)
{
	// The order matters: the queue uses the lock inside d, and work left over from the cleanup may
	// still refer to the disk, so both are finished before d is deleted.
	blk_cleanup_queue(d->q);
	run_work();
	delete d;
}

bio *make_bio(fake_disk *d, sector_t sector, unsigned int bytes, u32 op)
{
	// There is room for one vector and one page, so bytes may be at most PAGE_SIZE; 0 makes a bio
	// without data.
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bio_bdev = &d->bdev;
	b->bio_sector = sector;
	b->bio_op = op;
	b->bio_end_io = record_done;
	// Records are keyed by address, and a new bio may get the address of a freed one, so the old
	// result is wiped.
	done_records()[b] = done{};
	if (bytes)
		bio_add_page(b, alloc_test_pages(0), bytes, 0);
	return b;
}

// A bio without a record gets an empty one with 0 calls. The pointer stays valid as further
// records are added, since a map does not move its entries.
done *done_of(bio *b) { return &done_records()[b]; }

void run_queue(fake_disk *d)
{
	// Cleared first, or driver_request_fn would return without serving anything.
	d->hold = false;
	blk_run_queue(d->q);
}

}  // namespace fake_block

namespace quarn {

// The partition code is not linked: the tests' partitions are their own.
void partition_free_after_grace(disk_partition *) {}

}  // namespace quarn
