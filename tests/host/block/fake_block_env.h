// Host stand-ins for the block core's neighbours (memory pools, pages,
// backing devices, the work queues' delayed items, completions) and a
// fake request-function driver over a disk of its own: it records the
// requests it is handed and completes each at once, or leaves them for
// the test while it is held.
#pragma once

#include <map>
#include <vector>

#include "blkdev_queue.h"
#include "elevator.h"
#include "err.h"
#include "genhd.h"
#include "iocontext.h"
#include "page.h"
#include "interrupt.h"
#include "task.h"

namespace fake_block {

// A request as the driver saw it.
struct served {
	quarn::sector_t sector;
	unsigned int sectors;
	quarn::u64 flags;
	int error;
};

// A disk of `sectors` sectors with a classic queue and the given
// scheduler (set up with the current task installed).
struct fake_disk {
	quarn::gendisk disk;
	quarn::bdev_cache bdev;
	quarn::blkdev_queue *q;
	quarn::spinlock_t lock;
	std::vector<served> trace;
	bool hold = false;	  // leave requests on the queue
	int flush_error = 0;	  // what flushes complete with
	int data_error = 0;	  // what data requests complete with
};

fake_disk *make_disk(quarn::sector_t sectors, const char *scheduler = "deadline");
void destroy_disk(fake_disk *d);

// A bio on the disk over one fresh page (bytes at most 4096; none for 0).
quarn::bio *make_bio(fake_disk *d, quarn::sector_t sector, unsigned int bytes, quarn::u32 op);
// Completion record of bios made with make_bio.
struct done {
	int calls = 0;
	int error = 0;
};
done *done_of(quarn::bio *b);

// Serve whatever the queue holds (hold off), with the lock taken.
void run_queue(fake_disk *d);

// The current task of the tests.
quarn::task_struct *task();
void reset();

// Work queued on "kblockd" and the delayed items, run now.
int run_work();

// Pinned pages released with put_page, and marked dirty.
int &pages_put();
int &pages_dirtied();

// Timers armed with mod_timer; softirq handlers installed, raised or
// marked pending, and one run.
int &timer_arms();
std::map<unsigned int, void (*)(quarn::softirq_action *)> &softirq_handlers();
std::map<unsigned int, int> &softirqs_raised();
void run_softirq(unsigned int vector);

// Pages: memory of 4096 << order bytes, its page, and back.
quarn::page *alloc_test_pages(unsigned int order);
// Page allocations from now on: blocks above this order fail, and so does
// a block while this many from now on are in use (-1: no limit).
void limit_pages(unsigned int max_order, int blocks);

}  // namespace fake_block
