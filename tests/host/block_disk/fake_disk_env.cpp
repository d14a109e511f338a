// Host stand-ins for the disk code's neighbours (see fake_disk_env.h).
#include "../fs/host_first.h"

#include "fake_disk_env.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "device.h"
#include "kmod.h"
#include "module.h"
#include "mutex.h"
#include "interrupt.h"
#include "page.h"
#include "rcupdate.h"
#include "preempt.h"
#include "seq_file.h"
#include "slab.h"
#include "task.h"

namespace quarn {

namespace {
// get_current and current_thread_info return these same two objects on each call, so state written
// to them carries over from test to test.
task_struct test_task;
thread_stack_block stack_block;
}  // namespace

task_struct *get_current() { return &test_task; }
thread_stack_info *current_thread_info() { return &stack_block.info; }
void __local_bh_enable_ip(unsigned long, s32 amount) { preempt_count_sub(amount); }

// A count of 1 means free and 0 held. Nothing here waits: a second lock without an unlock just
// takes the count to -1, so these suit single-threaded tests.
void __mutex_init(mutex *lock, const char *, void *) { lock->count = 1; }
void mutex_lock(mutex *lock) { lock->count--; }
void mutex_unlock(mutex *lock) { lock->count++; }

int __request_module(bool, const char *fmt, ...)
{
	char buf[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	fake_disk::module_requests().push_back(buf);
	// The helper ran and found no module (a positive status).
	return 1;
}

bool try_module_get(module *) { return true; }
void module_put(module *) {}

// m is really a std::string that the caller cast, as devices_lines in registry_test.cpp does; a
// genuine seq_file here would be corrupted. One call appends at most 127 characters.
int seq_printf(seq_file *m, const char *fmt, ...)
{
	char buf[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	*reinterpret_cast<std::string *>(m) += buf;
	return 0;
}

// The disk's device object, referenced as the registry's lookups take it.
device *get_disk(gendisk *disk) { return disk_to_dev(disk); }
void put_disk(gendisk *) {}

char *disk_part_name(gendisk *disk, int partno, char *buf)
{
	if (!partno)
		snprintf(buf, DISK_NAME_LEN, "%s", disk->disk_name);
	else
		snprintf(buf, DISK_NAME_LEN, "%s%d", disk->disk_name, partno);
	return buf;
}

blkdev_queue *bdev_get_queue(bdev_cache *bdev) { return bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr; }

// A sector of the image: the handle is the sector itself (put_page does nothing).
u8 *read_dev_sector(bdev_cache *bdev, sector_t n, page **handle)
{
	// Works only for a bdev embedded in an image_disk, since the enclosing object is found from
	// the member's address.
	auto *d = container_of(bdev, &fake_disk::image_disk::bdev);
	*handle = nullptr;
	// The end of sector n must fit the image: with 2048 sectors, 2047 ends at byte 1048576 and
	// passes, while 2048 is refused. A listed failing sector takes the same path, with the handle
	// left null.
	if (static_cast<size_t>(n + 1) * 512 > d->sectors.size() ||
	    std::find(d->failing.begin(), d->failing.end(), n) != d->failing.end())
		return nullptr;
	*handle = reinterpret_cast<page *>(1);
	return d->sectors.data() + static_cast<size_t>(n) * 512;
}

void put_page(page *) {}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	return reinterpret_cast<unsigned long>(__kmalloc(PAGE_SIZE << order, gfp));
}
void free_pages(unsigned long addr, unsigned int) { kfree(reinterpret_cast<void *>(addr)); }
bool in_interrupt() { return false; }
// The callback runs before call_rcu returns, with no grace period, so the caller must not touch an
// object that func frees.
void call_rcu(rcu_head *head, void (*func)(rcu_head *)) { func(head); }

}  // namespace quarn

namespace fake_disk {

using namespace quarn;

image_disk *make_image_disk(const char *name, sector_t count, unsigned int block_size)
{
	// The caller owns the disk and gives it back to destroy_image_disk. The members point at each
	// other, so the object must stay at this address.
	auto *d = new image_disk{};
	d->sectors.assign(static_cast<size_t>(count) * 512, 0);
	strcpy(d->disk.disk_name, name);
	d->disk.minors = 16;
	d->disk.queue = &d->queue;
	d->queue.limits.logical_block_size = static_cast<u16>(block_size);
	set_capacity(&d->disk, count);
	d->bdev.bd_gendisk = &d->disk;
	d->bdev.bd_device_inode = &d->bdev.bd_inode;
	d->bdev.bd_inode.size = static_cast<loff_t>(count) * 512;
	d->bdev.bd_whole = &d->bdev;
	d->bdev.bd_partition = &d->disk.part0;
	return d;
}

void destroy_image_disk(image_disk *d) { delete d; }

u8 *sector(image_disk *d, sector_t n) { return d->sectors.data() + static_cast<size_t>(n) * 512; }

std::vector<std::string> &module_requests()
{
	static std::vector<std::string> requests;
	return requests;
}

}  // namespace fake_disk
