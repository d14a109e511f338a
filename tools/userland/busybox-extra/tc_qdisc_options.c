/*
 * Included into busybox's tc by tools/userland/build: the options of the
 * disciplines this system has, printed where tc knows none ("limit" for
 * the fifos; fq_codel's limit, flows, quantum, target, interval and ECN).
 */
#include <linux/pkt_sched.h>

static void quarn_print_qdisc_options(const char *name, struct rtattr *opt)
{
	if (!strcmp(name, "pfifo") || !strcmp(name, "bfifo") || !strcmp(name, "pfifo_head_drop")) {
		if (RTA_PAYLOAD(opt) >= sizeof(uint32_t)) {
			uint32_t limit;
			memcpy(&limit, RTA_DATA(opt), sizeof(limit));
			printf("limit %u%s", limit, name[0] == 'b' ? "b" : "p");
		}
		return;
	}
	if (!strcmp(name, "fq_codel")) {
		struct rtattr *tb[FQC_ATTR_MAX + 1];
		uint32_t v[FQC_ATTR_MAX + 1] = { 0 };
		int i;
		parse_rtattr_nested(tb, FQC_ATTR_MAX, opt);
		for (i = 1; i <= FQC_ATTR_MAX; i++)
			if (tb[i] && RTA_PAYLOAD(tb[i]) >= sizeof(uint32_t))
				memcpy(&v[i], RTA_DATA(tb[i]), sizeof(uint32_t));
		printf("limit %up flows %u quantum %u target %uus interval %uus%s", v[FQC_ATTR_LIMIT],
			v[FQC_ATTR_FLOWS], v[FQC_ATTR_QUANTUM], v[FQC_ATTR_TARGET], v[FQC_ATTR_INTERVAL],
			v[FQC_ATTR_ECN] ? " ecn" : "");
		return;
	}
	printf("(options for %s)", name);
}
