/*
 * Included into busybox's tc by tools/userland/build: tc sets this
 * system's disciplines as well as showing them.
 *
 *   tc qdisc add|change|replace|link|delete dev DEV [root|parent CLASSID]
 *           [handle QHANDLE] [KIND [OPTIONS|help]]
 *
 * add, change, replace and link send a new-qdisc message (add with the
 * create and exclusive flags, replace with create and replace, link with
 * replace, change with none), delete a delete-qdisc message; the kind
 * travels as TCA_KIND and its options as TCA_OPTIONS: the fifos' limit as
 * one u32, fq_codel's options as attributes nested in it. The kernel's
 * answer is tc's: "RTNETLINK answers: ..." and status 2 on an error.
 * Times and sizes are read and printed as users write them ("5ms",
 * "100.0ms", "10kb", "10Kb"); tc_qdisc_options.c prints the options.
 */

/* A unit's name and how many of the base unit it holds. */
struct quarn_tc_unit {
	const char *name;
	uint32_t factor;
};

/* Times in microseconds. */
static const struct quarn_tc_unit quarn_tc_time_units[] = {
	{ "", 1 }, { "us", 1 }, { "usec", 1 }, { "usecs", 1 },
	{ "ms", 1000 }, { "msec", 1000 }, { "msecs", 1000 },
	{ "s", 1000000 }, { "sec", 1000000 }, { "secs", 1000000 },
	{ NULL, 0 }
};

/* Sizes in bytes. */
static const struct quarn_tc_unit quarn_tc_size_units[] = {
	{ "", 1 }, { "b", 1 },
	{ "k", 1024 }, { "kb", 1024 }, { "m", 1024 * 1024 }, { "mb", 1024 * 1024 },
	{ "g", 1024 * 1024 * 1024 }, { "gb", 1024 * 1024 * 1024 },
	{ "kbit", 1024 / 8 }, { "mbit", 1024 * 1024 / 8 }, { "gbit", 1024 * 1024 * 1024 / 8 },
	{ NULL, 0 }
};

/*
 * A decimal number with an optional fraction and unit ("2.5ms", "64kb")
 * in the base unit, truncated; 0 when it is well formed and fits 32 bits.
 */
static int quarn_tc_parse_scaled(const char *s, const struct quarn_tc_unit *units, uint32_t *out)
{
	uint64_t whole = 0, frac = 0, scale = 1, v;
	int digits = 0;

	for (; *s >= '0' && *s <= '9'; s++, digits++) {
		whole = whole * 10 + (uint64_t)(*s - '0');
		if (whole > 0xFFFFFFFFu)
			return -1;
	}
	if (*s == '.') {
		for (s++; *s >= '0' && *s <= '9'; s++, digits++) {
			if (scale < 1000000000u) {
				frac = frac * 10 + (uint64_t)(*s - '0');
				scale *= 10;
			}
		}
	}
	if (digits == 0)
		return -1;
	for (; units->name; units++) {
		if (strcasecmp(s, units->name) == 0)
			break;
	}
	if (!units->name)
		return -1;
	v = whole * units->factor + frac * units->factor / scale;
	if (v > 0xFFFFFFFFu)
		return -1;
	*out = (uint32_t)v;
	return 0;
}

static uint32_t quarn_tc_get_scaled(char *arg, const struct quarn_tc_unit *units, const char *what)
{
	uint32_t v;
	if (quarn_tc_parse_scaled(arg, units, &v) != 0)
		invarg_1_to_2(arg, what);
	return v;
}

#define QUARN_NLMSG_TAIL(n) ((struct rtattr *)((char *)(n) + NLMSG_ALIGN((n)->nlmsg_len)))

static void quarn_tc_addattr32(struct nlmsghdr *n, int max, int type, uint32_t v)
{
	if (addattr32(n, max, type, v) != 0)
		bb_simple_error_msg_and_die("message too long");
}

static void NORETURN quarn_tc_kind_help(const char *kind)
{
	static const char fifos[] ALIGN1 = "pfifo\0""bfifo\0""pfifo_head_drop\0";
	int fifo = index_in_strings(fifos, kind);

	if (fifo >= 0)
		bb_error_msg("usage: ... %s [limit %s]", kind, fifo == 1 ? "BYTES" : "PACKETS");
	else if (strcmp(kind, "fq_codel") == 0)
		bb_simple_error_msg("usage: ... fq_codel [limit PACKETS] [flows NUMBER] [target TIME] "
			"[interval TIME] [quantum BYTES] [ecn|noecn]");
	else
		bb_error_msg("usage: ... %s (no options)", kind);
	xfunc_die();
}

/* fq_codel's options, each a u32 nested in TCA_OPTIONS. */
static void quarn_tc_put_fq_codel(struct nlmsghdr *n, int max, char **argv)
{
	static const char words[] ALIGN1 =
		"limit\0""flows\0""target\0""interval\0""quantum\0""ecn\0""noecn\0";
	enum { W_limit, W_flows, W_target, W_interval, W_quantum, W_ecn, W_noecn };
	struct rtattr *nest = QUARN_NLMSG_TAIL(n);

	if (addattr_l(n, max, TCA_OPTIONS, NULL, 0) != 0)
		bb_simple_error_msg_and_die("message too long");
	for (; *argv; argv++) {
		int w = index_in_strings(words, *argv);
		const char *word = *argv;
		if (w < 0)
			invarg_1_to_2(*argv, "fq_codel");
		if (w == W_ecn || w == W_noecn) {
			quarn_tc_addattr32(n, max, FQC_ATTR_ECN, w == W_ecn);
			continue;
		}
		NEXT_ARG();
		if (w == W_limit)
			quarn_tc_addattr32(n, max, FQC_ATTR_LIMIT, get_u32(*argv, word));
		else if (w == W_flows)
			quarn_tc_addattr32(n, max, FQC_ATTR_FLOWS, get_u32(*argv, word));
		else if (w == W_quantum)
			quarn_tc_addattr32(n, max, FQC_ATTR_QUANTUM, get_u32(*argv, word));
		else
			quarn_tc_addattr32(n, max, w == W_target ? FQC_ATTR_TARGET : FQC_ATTR_INTERVAL,
				quarn_tc_get_scaled(*argv, quarn_tc_time_units, word));
	}
	nest->rta_len = (unsigned short)((char *)QUARN_NLMSG_TAIL(n) - (char *)nest);
}

/*
 * The options after KIND. A kind this system lacks is sent without any
 * (the kernel answers for it).
 */
static void quarn_tc_put_options(struct nlmsghdr *n, int max, const char *kind, char **argv)
{
	static const char fifos[] ALIGN1 = "pfifo\0""bfifo\0""pfifo_head_drop\0";
	int fifo = index_in_strings(fifos, kind);

	if (*argv && strcmp(*argv, "help") == 0)
		quarn_tc_kind_help(kind);
	if (strcmp(kind, "fq_codel") == 0) {
		quarn_tc_put_fq_codel(n, max, argv);
		return;
	}
	if (fifo >= 0 && *argv) {
		/* Without a limit the kernel takes the device's queue length. */
		if (strcmp(*argv, "limit") != 0)
			invarg_1_to_2(*argv, kind);
		NEXT_ARG();
		quarn_tc_addattr32(n, max, TCA_OPTIONS,
			fifo == 1 ? quarn_tc_get_scaled(*argv, quarn_tc_size_units, "limit") : get_u32(*argv, "limit"));
		argv++;
	}
	if (*argv)
		invarg_1_to_2(*argv, kind);
}

static int quarn_tc_qdisc_modify(struct rtnl_handle *rth, char **argv, int type, int flags)
{
	static const char words[] ALIGN1 = "dev\0""root\0""parent\0""handle\0";
	enum { W_dev, W_root, W_parent, W_handle };
	struct {
		struct nlmsghdr n;
		struct tcmsg t;
		char buf[512];
	} req;
	const char *dev = NULL;
	int parent_set = 0;

	memset(&req, 0, sizeof(req));
	req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct tcmsg));
	req.n.nlmsg_type = type;
	req.n.nlmsg_flags = NLM_F_REQUEST | flags;
	req.t.tcm_family = AF_UNSPEC;
	for (; *argv; argv++) {
		int w = index_in_strings(words, *argv);
		uint32_t h;
		if (w < 0)
			break;
		if (w == W_root) {
			if (parent_set)
				duparg("parent", *argv);
			req.t.tcm_parent = TC_H_ROOT;
			parent_set = 1;
			continue;
		}
		NEXT_ARG();
		if (w == W_dev) {
			if (dev)
				duparg2("dev", *argv);
			dev = *argv;
		} else if (w == W_parent) {
			if (parent_set)
				duparg("parent", *argv);
			if (get_tc_classid(&h, *argv))
				invarg_1_to_2(*argv, "parent");
			req.t.tcm_parent = h;
			parent_set = 1;
		} else {
			if (req.t.tcm_handle)
				duparg("handle", *argv);
			if (get_qdisc_handle(&h, *argv))
				invarg_1_to_2(*argv, "handle");
			req.t.tcm_handle = h;
		}
	}
	if (!dev)
		bb_simple_error_msg_and_die("\"dev\" is required");
	req.t.tcm_ifindex = xll_name_to_index(dev);
	if (*argv) {
		const char *kind = *argv++;
		if (addattr_l(&req.n, sizeof(req), TCA_KIND, (void *)kind, strlen(kind) + 1) != 0)
			invarg_1_to_2(kind, "qdisc");
		quarn_tc_put_options(&req.n, sizeof(req), kind, argv);
	}
	if (rtnl_talk(rth, &req.n, 0, 0, NULL, NULL, NULL) < 0)
		return 2;
	return 0;
}
