/*
 * Included into busybox's ip by tools/userland/build: its common options
 * take -s (-stats, -statistics) as ip does, and print_linkinfo then shows
 * the link's counters (ip_link_stats.c).
 */
int quarn_ip_statistics;

static int quarn_ip_statistics_arg(const char *opt)
{
	size_t n = strlen(opt);
	if (n == 0 || n > 10 || strncmp(opt, "statistics", n) != 0)
		return 0;
	quarn_ip_statistics++;
	return 1;
}
