/*
 * Included into busybox's tc by tools/userland/build: the options of the
 * disciplines this system has, printed where tc knows none ("limit" for
 * the fifos; fq_codel's limit, flows, quantum, target, interval and ECN),
 * times and sizes as users read them ("target 5.0ms", "limit 10Kb").
 */
#include <linux/pkt_sched.h>

/* Microseconds, in a buffer of 16: "750us", "5.0ms", "1.5s" (rounded to
 * a tenth). */
static const char *quarn_sprint_time(char *buf, uint32_t us)
{
	if (us >= 1000000) {
		uint32_t tenths = (uint32_t)(((uint64_t)us + 50000) / 100000);
		sprintf(buf, "%u.%us", tenths / 10, tenths % 10);
	} else if (us >= 1000) {
		uint32_t tenths = (us + 50) / 100;
		sprintf(buf, "%u.%ums", tenths / 10, tenths % 10);
	} else {
		sprintf(buf, "%uus", us);
	}
	return buf;
}

/* Bytes, in a buffer of 16: "10Kb" or "2Mb" when that is within 16 bytes
 * (1 KiB for Mb) of the whole number, else "1514000b". */
static const char *quarn_sprint_size(char *buf, uint32_t bytes)
{
	int64_t mib = (int64_t)(((uint64_t)bytes + (1u << 19)) >> 20);
	int64_t kib = (int64_t)(((uint64_t)bytes + (1u << 9)) >> 10);

	if (bytes >= (1u << 20) && llabs(mib * (1 << 20) - (int64_t)bytes) < 1024)
		sprintf(buf, "%uMb", (unsigned)mib);
	else if (bytes >= 1024 && llabs(kib * 1024 - (int64_t)bytes) < 16)
		sprintf(buf, "%uKb", (unsigned)kib);
	else
		sprintf(buf, "%ub", bytes);
	return buf;
}

static void quarn_print_qdisc_options(const char *name, struct rtattr *opt)
{
	if (!strcmp(name, "pfifo") || !strcmp(name, "bfifo") || !strcmp(name, "pfifo_head_drop")) {
		if (RTA_PAYLOAD(opt) >= sizeof(uint32_t)) {
			uint32_t limit;
			char size[16];
			memcpy(&limit, RTA_DATA(opt), sizeof(limit));
			if (name[0] == 'b')
				printf("limit %s", quarn_sprint_size(size, limit));
			else
				printf("limit %up", limit);
		}
		return;
	}
	if (!strcmp(name, "fq_codel")) {
		struct rtattr *tb[FQC_ATTR_MAX + 1];
		uint32_t v[FQC_ATTR_MAX + 1] = { 0 };
		char target[16], interval[16];
		int i;
		parse_rtattr_nested(tb, FQC_ATTR_MAX, opt);
		for (i = 1; i <= FQC_ATTR_MAX; i++)
			if (tb[i] && RTA_PAYLOAD(tb[i]) >= sizeof(uint32_t))
				memcpy(&v[i], RTA_DATA(tb[i]), sizeof(uint32_t));
		printf("limit %up flows %u quantum %u target %s interval %s%s", v[FQC_ATTR_LIMIT],
			v[FQC_ATTR_FLOWS], v[FQC_ATTR_QUANTUM], quarn_sprint_time(target, v[FQC_ATTR_TARGET]),
			quarn_sprint_time(interval, v[FQC_ATTR_INTERVAL]), v[FQC_ATTR_ECN] ? " ecn" : "");
		return;
	}
	printf("(options for %s)", name);
}

/*
 * With -s (-stats, -statistics) before the object, qdiscs and classes show
 * their counters: the statistics nest (TCA_STATS2), else the flat record.
 */
#include <linux/gen_stats.h>

static int quarn_tc_statistics;

static char **quarn_tc_options(char **argv)
{
	while (*argv && (!strcmp(*argv, "-s") || !strcmp(*argv, "-stats") || !strcmp(*argv, "-statistics"))) {
		quarn_tc_statistics = 1;
		argv++;
	}
	return argv;
}

static void quarn_print_tc_stats(struct rtattr **tb)
{
	struct gnet_stats_basic basic = { 0 };
	struct gnet_stats_queue queue = { 0 };
	int have = 0;

	if (!quarn_tc_statistics)
		return;
	if (tb[TCA_STATS2]) {
		struct rtattr *st[TCA_STATS_MAX + 1];
		parse_rtattr_nested(st, TCA_STATS_MAX, tb[TCA_STATS2]);
		if (st[TCA_STATS_BASIC]) {
			size_t n = RTA_PAYLOAD(st[TCA_STATS_BASIC]);
			memcpy(&basic, RTA_DATA(st[TCA_STATS_BASIC]), n < sizeof(basic) ? n : sizeof(basic));
			have = 1;
		}
		if (st[TCA_STATS_QUEUE]) {
			size_t n = RTA_PAYLOAD(st[TCA_STATS_QUEUE]);
			memcpy(&queue, RTA_DATA(st[TCA_STATS_QUEUE]), n < sizeof(queue) ? n : sizeof(queue));
			have = 1;
		}
	} else if (tb[TCA_STATS] && RTA_PAYLOAD(tb[TCA_STATS]) >= sizeof(struct tc_stats)) {
		struct tc_stats flat;
		memcpy(&flat, RTA_DATA(tb[TCA_STATS]), sizeof(flat));
		basic.bytes = flat.bytes;
		basic.packets = flat.packets;
		queue.drops = flat.drops;
		queue.overlimits = flat.overlimits;
		queue.qlen = flat.qlen;
		queue.backlog = flat.backlog;
		have = 1;
	}
	if (!have)
		return;
	printf("\n Sent %llu bytes %u pkt (dropped %u, overlimits %u requeues %u) \n backlog %ub %up requeues %u",
		(unsigned long long)basic.bytes, basic.packets, queue.drops, queue.overlimits, queue.requeues,
		queue.backlog, queue.qlen, queue.requeues);
}
