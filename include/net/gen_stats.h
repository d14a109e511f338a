// Statistics of traffic-control objects as routing-netlink messages carry
// them: a nested attribute filled piece by piece (basic counters, rate
// estimate, queue counters, the object's own block), optionally with a
// copy in the older flat layout; and the rate estimators that turn byte
// and packet counters into smoothed rates on interval timers.
//
// A statistics write holds the object's lock with bottom halves off from
// start to finish; any step that finds no room returns -1 with the lock
// already released, and the caller abandons the message.
#pragma once

#include "list.h"
#include "rbtree.h"
#include "rcupdate.h"
#include "spinlock.h"
#include "types.h"

namespace quarn {

struct skbuff;
struct netlink_attr_header;

struct alignas(8) qdisc_basic_counters {
	u64 bytes;
	u32 packets;
};
static_assert(sizeof(qdisc_basic_counters) == 16);

// One processor's pair, read consistently with its update sequence.
struct qdisc_cpu_basic_counters {
	qdisc_basic_counters bstats;
	u32 sequence;
};

struct qdisc_queue_counters {
	u32 qlen, backlog, drops, requeues, overlimits;
};
static_assert(sizeof(qdisc_queue_counters) == 20);

struct alignas(8) gnet_rate_est64 {
	u64 bps;
	u64 pps;
};
struct gnet_rate_est32 {
	u32 bps;
	u32 pps;
};

// The flat compatibility record.
struct alignas(8) gnet_stats_compat {
	u64 bytes;
	u32 packets;
	u32 drops;
	u32 overlimits;
	u32 bps;
	u32 pps;
	u32 qlen;
	u32 backlog;
};
static_assert(sizeof(gnet_stats_compat) == 40);

// Attribute types inside the statistics nest.
constexpr int GNET_STATS_BASIC = 1;
constexpr int GNET_STATS_RATE_EST = 2;
constexpr int GNET_STATS_QUEUE = 3;
constexpr int GNET_STATS_APP = 4;
constexpr int GNET_STATS_RATE_EST64 = 5;

struct stats_dump {
	spinlock_t *lock;
	skbuff *msg;
	netlink_attr_header *tail;
	int compat_type;
	int app_copy_type;
	void *app_copy;
	int app_copy_len;
	gnet_stats_compat compat;
};

int gnet_stats_start_copy_compat(skbuff *msg, int type, int compat_type, int app_copy_type, spinlock_t *lock,
				 stats_dump *d);
int gnet_stats_start_copy(skbuff *msg, int type, spinlock_t *lock, stats_dump *d);
int gnet_stats_copy_basic(stats_dump *d, const qdisc_cpu_basic_counters *cpu, const qdisc_basic_counters *b);
void __gnet_stats_copy_basic(qdisc_basic_counters *sum, const qdisc_cpu_basic_counters *cpu,
			     const qdisc_basic_counters *b);
int gnet_stats_copy_rate_est(stats_dump *d, const qdisc_basic_counters *b, const gnet_rate_est64 *rate);
int gnet_stats_copy_queue(stats_dump *d, const qdisc_queue_counters *cpu_q, const qdisc_queue_counters *q, u32 qlen);
int gnet_stats_copy_app(stats_dump *d, const void *data, int len);
int gnet_stats_finish_copy(stats_dump *d);

// ---- Rate estimators --------------------------------------------------------------------------

// The user's estimator parameters (the estimator attribute's payload).
struct gnet_estimator_params {
	s8 period_index;  // -2 .. 3: a sampling period of 62 << (index + 2) jiffies
	u8 smoothing_shift;
};

struct rate_estimator {
	list_link list;
	const qdisc_basic_counters *counters;
	gnet_rate_est64 *rate_out;
	spinlock_t *counters_lock;
	int smoothing_shift;
	u32 prev_packets;
	u32 avg_pps;  // 10 fraction bits
	u64 prev_bytes;
	u64 avg_bps;  // 5 fraction bits
	rcu_head rcu;
	rbtree_node tree_link;
	const qdisc_cpu_basic_counters *cpu_counters;
	rcu_head rcu_free;
};

int gen_new_estimator(const qdisc_basic_counters *b, const qdisc_cpu_basic_counters *cpu, gnet_rate_est64 *rate,
		      spinlock_t *lock, const netlink_attr_header *opt);
void gen_kill_estimator(const qdisc_basic_counters *b, const gnet_rate_est64 *rate);
int gen_replace_estimator(const qdisc_basic_counters *b, const qdisc_cpu_basic_counters *cpu, gnet_rate_est64 *rate,
			  spinlock_t *lock, const netlink_attr_header *opt);
bool gen_estimator_active(const qdisc_basic_counters *b, const gnet_rate_est64 *rate);

}  // namespace quarn
