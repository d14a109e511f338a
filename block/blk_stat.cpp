// The I/O statistics of partitions (/proc/diskstats, the "stat" files):
// kept by the request code for requests that carry RQ_IO_STAT, and by
// bio-based drivers through the generic helpers. Every update of a
// partition other than the whole disk is applied to the whole disk too.
#include "blk_internal.h"

#include "genhd.h"
#include "jiffies.h"

namespace quarn {

namespace {

bool blk_do_io_stat(const blkdev_requests *rq)
{
	return rq->rq_disk && (rq->cmd_flags & RQ_IO_STAT) && rq->cmd_type == RQ_TYPE_FS;
}

void round_stats_single(disk_partition *part, unsigned long now)
{
	if (now == part->stamp)
		return;
	int inflight = part_in_flight(part);
	if (inflight) {
		part->dkstats.time_in_queue += static_cast<unsigned long>(inflight) * (now - part->stamp);
		part->dkstats.io_ticks += now - part->stamp;
	}
	part->stamp = now;
}

disk_partition *whole_of(disk_partition *part) { return part->partno ? &part_to_disk(part)->part0 : nullptr; }

// Apply an update to the partition and, for a partition, its disk.
template <typename F>
void part_stat_update(disk_partition *part, F update)
{
	update(part);
	if (disk_partition *whole = whole_of(part))
		update(whole);
}

bool part_try_get(disk_partition *part)
{
	for (;;) {
		int ref = atomic_read(&part->ref);
		if (!ref)
			return false;
		if (atomic_cmpxchg(&part->ref, ref, ref + 1) == ref)
			return true;
	}
}

void part_put(disk_partition *part)
{
	if (atomic_dec_and_test(&part->ref))
		partition_free_after_grace(part);
}

void part_in_flight_add(disk_partition *part, int rw, int delta)
{
	part_stat_update(part, [rw, delta](disk_partition *p) { atomic_add(delta, &p->in_flight[rw]); });
}

}  // namespace

void part_round_stats(int, disk_partition *part)
{
	unsigned long now = jiffies;
	if (disk_partition *whole = whole_of(part))
		round_stats_single(whole, now);
	round_stats_single(part, now);
}

void io_acct_start(blkdev_requests *rq, bool new_io)
{
	if (!blk_do_io_stat(rq))
		return;
	int rw = rq_data_dir(rq);
	if (!new_io) {
		part_stat_update(rq->part, [rw](disk_partition *p) { p->dkstats.merges[rw]++; });
		return;
	}
	disk_partition *part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
	// A partition being deleted is charged to the whole disk.
	if (!part_try_get(part)) {
		part = &rq->rq_disk->part0;
		atomic_inc(&part->ref);
	}
	part_round_stats(0, part);
	part_in_flight_add(part, rw, 1);
	rq->part = part;
}

void io_acct_bytes(blkdev_requests *rq, unsigned int bytes)
{
	if (!blk_do_io_stat(rq))
		return;
	int rw = rq_data_dir(rq);
	part_stat_update(rq->part, [rw, bytes](disk_partition *p) { p->dkstats.sectors[rw] += bytes >> SECTOR_SHIFT; });
}

void io_acct_done(blkdev_requests *rq)
{
	// A flush sequence's request is accounted once, for its data.
	if (!blk_do_io_stat(rq) || (rq->cmd_flags & RQ_FLUSH_SEQ))
		return;
	int rw = rq_data_dir(rq);
	unsigned long duration = jiffies - rq->start_time;
	disk_partition *part = rq->part;
	part_stat_update(part, [rw, duration](disk_partition *p) {
		p->dkstats.ios[rw]++;
		p->dkstats.ticks[rw] += duration;
	});
	part_round_stats(0, part);
	part_in_flight_add(part, rw, -1);
	part_put(part);
}

void io_acct_merged_away(blkdev_requests *rq)
{
	if (!blk_do_io_stat(rq))
		return;
	disk_partition *part = rq->part;
	part_round_stats(0, part);
	part_in_flight_add(part, rq_data_dir(rq), -1);
	part_put(part);
}

void generic_start_io_acct(int rw, unsigned long sectors, disk_partition *part)
{
	part_round_stats(0, part);
	part_stat_update(part, [rw, sectors](disk_partition *p) {
		p->dkstats.ios[rw]++;
		p->dkstats.sectors[rw] += sectors;
	});
	part_in_flight_add(part, rw, 1);
}

void generic_end_io_acct(int rw, disk_partition *part, unsigned long start_time)
{
	unsigned long duration = jiffies - start_time;
	part_stat_update(part, [rw, duration](disk_partition *p) { p->dkstats.ticks[rw] += duration; });
	part_round_stats(0, part);
	part_in_flight_add(part, rw, -1);
}

}  // namespace quarn
