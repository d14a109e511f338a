// The partition scan: the parsers in their order, the sector reads they
// share, and the log line that names what they found (" sda: sda1 sda2").
#include "check.h"

#include <stdarg.h>

#include "blkdev_queue.h"
#include "block_dev.h"
#include "err.h"
#include "errno.h"
#include "page.h"
#include "pagevec.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Tried in order until one claims the disk.
int (*const partition_parsers[])(partition_scan_state *) = {
	gpt_partition_parse,
	mbr_partition_parse,
};

}  // namespace

unsigned int partition_block_size(const partition_scan_state *state)
{
	gendisk *disk = state->bdev->bd_gendisk;
	return queue_logical_block_size(disk ? disk->queue : nullptr);
}

u8 *partition_read_sector(partition_scan_state *state, sector_t n, page **handle)
{
	if (n >= get_capacity(state->bdev->bd_gendisk)) {
		state->access_beyond_eod = true;
		*handle = nullptr;
		return nullptr;
	}
	return read_dev_sector(state->bdev, n, handle);
}

void partition_put_sector(page *handle)
{
	if (handle)
		put_page(handle);
}

void partition_line_append(partition_scan_state *state, const char *fmt, ...)
{
	size_t len = strlen(state->pp_buf);
	if (len + 1 >= PARTITION_LINE_SIZE)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(state->pp_buf + len, PARTITION_LINE_SIZE - len, fmt, args);
	va_end(args);
}

void partition_record(partition_scan_state *state, int n, sector_t from, sector_t size)
{
	if (n < state->limit) {
		state->parts[n].from = from;
		state->parts[n].size = size;
		partition_line_append(state, " %s%d", state->name, n);
	}
}

partition_scan_state *partition_scan(bdev_cache *bdev)
{
	gendisk *disk = bdev->bd_gendisk;
	auto *state = static_cast<partition_scan_state *>(kzalloc(sizeof(partition_scan_state), GFP_KERNEL));
	if (!state)
		return nullptr;
	state->limit = disk_max_parts(disk);
	state->parts = static_cast<partition_scan_entry *>(
		kzalloc(static_cast<size_t>(state->limit) * sizeof(partition_scan_entry), GFP_KERNEL));
	state->pp_buf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!state->parts || !state->pp_buf) {
		partition_scan_free(state);
		return nullptr;
	}
	state->bdev = bdev;
	disk_part_name(disk, 0, state->name);
	snprintf(state->pp_buf, PARTITION_LINE_SIZE, " %s:", state->name);
	size_t len = strlen(state->name);
	if (len && state->name[len - 1] >= '0' && state->name[len - 1] <= '9')
		strlcpy(state->name, "p", sizeof(state->name));

	int res = 0, err = 0;
	for (auto parse : partition_parsers) {
		memset(state->parts, 0, static_cast<size_t>(state->limit) * sizeof(partition_scan_entry));
		res = parse(state);
		if (res > 0)
			break;
		if (res < 0)
			err = res;
	}
	if (res > 0) {
		printk(KERN_INFO "%s", state->pp_buf);
		free_page(reinterpret_cast<unsigned long>(state->pp_buf));
		state->pp_buf = nullptr;
		return state;
	}
	if (state->access_beyond_eod)
		err = -ENOSPC;
	if (err) {
		strlcat(state->pp_buf, " unable to read partition table\n", PARTITION_LINE_SIZE);
		printk(KERN_INFO "%s", state->pp_buf);
	}
	partition_scan_free(state);
	return err ? static_cast<partition_scan_state *>(ERR_PTR(err)) : nullptr;
}

void partition_scan_free(partition_scan_state *state)
{
	if (!state)
		return;
	if (state->pp_buf)
		free_page(reinterpret_cast<unsigned long>(state->pp_buf));
	kfree(state->parts);
	kfree(state);
}

}  // namespace quarn
