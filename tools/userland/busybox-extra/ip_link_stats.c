/*
 * Included into busybox's ip by tools/userland/build: with -s the lines
 * of a link show its receive and transmit counters (IFLA_STATS64, else
 * IFLA_STATS), and with -s -s the kinds of errors too.
 */
#include <linux/if_link.h>

extern int quarn_ip_statistics;

/* A line of column names and a line of their counters. */
static void quarn_counter_lines(const char *names, const char *pad, const int *width, const __u64 *v, int n)
{
	int i;
	printf("%c    %s%c    %s", _SL_, names, _SL_, pad);
	for (i = 0; i < n; i++)
		printf("%-*llu ", width[i], (unsigned long long)v[i]);
}

static void quarn_print_link_stats(struct rtattr **tb)
{
	static const int first[] = { 10, 8, 7, 7, 7, 7 }, errors[] = { 7, 7, 7, 7, 7 };
	struct rtnl_link_stats64 s;

	if (!quarn_ip_statistics)
		return;
	memset(&s, 0, sizeof(s));
	if (tb[IFLA_STATS64] && RTA_PAYLOAD(tb[IFLA_STATS64]) >= sizeof(s)) {
		memcpy(&s, RTA_DATA(tb[IFLA_STATS64]), sizeof(s));
	} else if (tb[IFLA_STATS] && RTA_PAYLOAD(tb[IFLA_STATS]) >= sizeof(struct rtnl_link_stats)) {
		struct rtnl_link_stats s32;
		__u64 *to = (__u64 *)&s;
		__u32 *from = (__u32 *)&s32;
		unsigned i;
		memcpy(&s32, RTA_DATA(tb[IFLA_STATS]), sizeof(s32));
		for (i = 0; i < sizeof(s32) / sizeof(__u32); i++)
			to[i] = from[i];
	} else {
		return;
	}
	{
		const __u64 rx[] = { s.rx_bytes, s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_over_errors,
			s.multicast };
		const __u64 rx_errors[] = { s.rx_length_errors, s.rx_crc_errors, s.rx_frame_errors,
			s.rx_fifo_errors, s.rx_missed_errors };
		const __u64 tx[] = { s.tx_bytes, s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_carrier_errors,
			s.collisions };
		const __u64 tx_errors[] = { s.tx_aborted_errors, s.tx_fifo_errors, s.tx_window_errors,
			s.tx_heartbeat_errors };
		quarn_counter_lines("RX: bytes  packets  errors  dropped overrun mcast", "", first, rx, 6);
		if (quarn_ip_statistics > 1)
			quarn_counter_lines("RX errors: length  crc     frame   fifo    missed", "           ",
				errors, rx_errors, 5);
		quarn_counter_lines("TX: bytes  packets  errors  dropped carrier collsns", "", first, tx, 6);
		if (quarn_ip_statistics > 1)
			quarn_counter_lines("TX errors: aborted fifo    window  heartbeat", "           ",
				errors, tx_errors, 4);
	}
}
