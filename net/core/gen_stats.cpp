// The statistics writer of traffic-control objects: a nest of typed
// counter attributes filled between start and finish under the object's
// lock, with the flat compatibility record and a separate copy of the
// application block for the callers that ask for them.
#define QUARN_NET_FILE "net/core/gen_stats.cpp"

#include "net/gen_stats.h"

#include "interrupt.h"
#include "netlink_attr.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// Undoes the start in reverse: the lock goes first, then bottom halves come back on.
void stats_dump_unlock(stats_dump *d)
{
	if (d->lock)
		spin_unlock(d->lock);
	local_bh_enable();
}

// Appends one attribute; without room the write ends here.
int stats_dump_put(stats_dump *d, int type, const void *data, int len)
{
	if (nla_put(d->msg, type, len, data) == 0)
		return 0;
	// A failed put ends the whole dump: the application copy is freed and the lock released here,
	// so after -1 the caller must neither add more nor call finish, which would unlock twice.
	kfree(d->app_copy);
	d->app_copy = nullptr;
	d->app_copy_len = 0;
	stats_dump_unlock(d);
	return -1;
}

}  // namespace

int gnet_stats_start_copy_compat(skbuff *msg, int type, int compat_type, int app_copy_type, spinlock_t *lock,
				 stats_dump *d)
{
	memset(d, 0, sizeof(*d));  // the flat record goes out with its padding
	local_bh_disable();
	d->lock = lock;
	if (lock)
		spin_lock(lock);
	// The nest's header will land at the buffer's current tail, so its address is taken before the
	// put. With type 0 the tail stays null, and the copy functions fill only the flat record and
	// the application copy.
	if (type)
		d->tail = reinterpret_cast<netlink_attr_header *>(msg->tail);
	d->msg = msg;
	d->compat_type = compat_type;
	d->app_copy_type = app_copy_type;
	if (d->tail)
		return stats_dump_put(d, type, nullptr, 0);
	return 0;
}

int gnet_stats_start_copy(skbuff *msg, int type, spinlock_t *lock, stats_dump *d)
{
	return gnet_stats_start_copy_compat(msg, type, 0, 0, lock, d);
}

void __gnet_stats_copy_basic(qdisc_basic_counters *sum, const qdisc_cpu_basic_counters *cpu,
			     const qdisc_basic_counters *b)
{
	if (!cpu) {
		sum->bytes = b->bytes;
		sum->packets = b->packets;
		return;
	}
	// One processor: its copy is the only one; the sequence guards a read
	// that an interrupt's update could split.
	u32 seq;
	qdisc_basic_counters c;
	// An odd sequence means an update is under way, and a changed one means an update fell between
	// the reads. Reading 4 before and 6 after, for instance, discards the pair and tries again.
	do {
		seq = __atomic_load_n(&cpu->sequence, __ATOMIC_ACQUIRE);
		c.bytes = cpu->bstats.bytes;
		c.packets = cpu->bstats.packets;
	} while ((seq & 1) || seq != __atomic_load_n(&cpu->sequence, __ATOMIC_ACQUIRE));
	sum->bytes = c.bytes;
	sum->packets = c.packets;
}

int gnet_stats_copy_basic(stats_dump *d, const qdisc_cpu_basic_counters *cpu, const qdisc_basic_counters *b)
{
	qdisc_basic_counters sum = {};
	__gnet_stats_copy_basic(&sum, cpu, b);
	if (d->compat_type) {
		d->compat.bytes = sum.bytes;
		d->compat.packets = sum.packets;
	}
	if (!d->tail)
		return 0;
	// Copying field by field into a zeroed array keeps any structure padding from carrying stack
	// bytes into the message.
	u8 wire[sizeof(sum)] = {};
	memcpy(wire, &sum.bytes, sizeof(sum.bytes));
	memcpy(wire + sizeof(sum.bytes), &sum.packets, sizeof(sum.packets));
	return stats_dump_put(d, GNET_STATS_BASIC, wire, sizeof(wire));
}

int gnet_stats_copy_rate_est(stats_dump *d, const qdisc_basic_counters *b, const gnet_rate_est64 *rate)
{
	// With counters given, a rate without a live estimator is left out and counts as success. The
	// check asserts the RTNL lock; null counters skip it.
	if (b && !gen_estimator_active(b, rate))
		return 0;
	// The 32-bit rate saturates: 5000000000 becomes 4294967295, which differs from the source, so
	// the 64-bit attribute follows below.
	gnet_rate_est32 est = {rate->bps > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<u32>(rate->bps),
			       static_cast<u32>(rate->pps)};
	if (d->compat_type) {
		d->compat.bps = est.bps;
		d->compat.pps = est.pps;
	}
	if (!d->tail)
		return 0;
	if (stats_dump_put(d, GNET_STATS_RATE_EST, &est, sizeof(est)) < 0)
		return -1;
	if (est.bps != rate->bps)
		return stats_dump_put(d, GNET_STATS_RATE_EST64, rate, sizeof(*rate));
	return 0;
}

int gnet_stats_copy_queue(stats_dump *d, const qdisc_queue_counters *cpu_q, const qdisc_queue_counters *q, u32 qlen)
{
	qdisc_queue_counters qstats = {};
	if (cpu_q) {
		qstats.backlog = cpu_q->backlog;
		qstats.drops = cpu_q->drops;
		qstats.requeues = cpu_q->requeues;
		qstats.overlimits = cpu_q->overlimits;
	} else {
		qstats = *q;
	}
	// The caller's length replaces whatever the counters held, which is why the per-processor
	// branch does not copy it.
	qstats.qlen = qlen;
	if (d->compat_type) {
		d->compat.drops = qstats.drops;
		d->compat.qlen = qstats.qlen;
		d->compat.backlog = qstats.backlog;
		d->compat.overlimits = qstats.overlimits;
	}
	if (d->tail)
		return stats_dump_put(d, GNET_STATS_QUEUE, &qstats, sizeof(qstats));
	return 0;
}

int gnet_stats_copy_app(stats_dump *d, const void *data, int len)
{
	if (d->app_copy_type) {
		// The allocation may not sleep, since bottom halves are off and a spinlock may be held.
		d->app_copy = kmalloc(static_cast<size_t>(len), GFP_ATOMIC);
		if (!d->app_copy) {
			d->app_copy_len = 0;
			stats_dump_unlock(d);
			return -1;
		}
		memcpy(d->app_copy, data, static_cast<size_t>(len));
		d->app_copy_len = len;
	}
	if (d->tail)
		return stats_dump_put(d, GNET_STATS_APP, data, len);
	return 0;
}

int gnet_stats_finish_copy(stats_dump *d)
{
	// Closes the nest by patching its length, header included: one 16-byte attribute gives 4 + 4 +
	// 16 = 24. This must precede the puts below, whose attributes belong after the nest, not in
	// it.
	if (d->tail)
		d->tail->nla_len = static_cast<u16>(d->msg->tail - reinterpret_cast<u8 *>(d->tail));
	if (d->compat_type && stats_dump_put(d, d->compat_type, &d->compat, sizeof(d->compat)) < 0)
		return -1;
	if (d->app_copy_type && d->app_copy &&
	    stats_dump_put(d, d->app_copy_type, d->app_copy, d->app_copy_len) < 0)
		return -1;
	kfree(d->app_copy);
	d->app_copy = nullptr;
	d->app_copy_len = 0;
	stats_dump_unlock(d);
	return 0;
}

}  // namespace quarn
