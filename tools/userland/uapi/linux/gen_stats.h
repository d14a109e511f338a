/*
 * The statistics of Quarn's traffic-control objects in routing-netlink
 * messages: the attributes of the statistics nest (TCA_STATS2) and the
 * records they hold, and the older flat record (TCA_STATS).
 */
#ifndef QUARN_UAPI_LINUX_GEN_STATS_H
#define QUARN_UAPI_LINUX_GEN_STATS_H

#include <linux/types.h>

enum {
	TCA_STATS_UNSPEC,
	TCA_STATS_BASIC,
	TCA_STATS_RATE_EST,
	TCA_STATS_QUEUE,
	TCA_STATS_APP,
	TCA_STATS_RATE_EST64,
	__TCA_STATS_MAX
};
#define TCA_STATS_MAX (__TCA_STATS_MAX - 1)

/* TCA_STATS_BASIC: 16 bytes, the last 4 zero. */
struct gnet_stats_basic {
	__u64 bytes;
	__u32 packets;
};

/* TCA_STATS_RATE_EST; TCA_STATS_RATE_EST64 holds 64-bit ones. */
struct gnet_stats_rate_est {
	__u32 bps;
	__u32 pps;
};

struct gnet_stats_rate_est64 {
	__u64 bps;
	__u64 pps;
};

/* TCA_STATS_QUEUE: 20 bytes. */
struct gnet_stats_queue {
	__u32 qlen;
	__u32 backlog;
	__u32 drops;
	__u32 requeues;
	__u32 overlimits;
};

/* TCA_STATS: the flat record, 40 bytes. */
struct tc_stats {
	__u64 bytes;
	__u32 packets;
	__u32 drops;
	__u32 overlimits;
	__u32 bps;
	__u32 pps;
	__u32 qlen;
	__u32 backlog;
};

#endif
