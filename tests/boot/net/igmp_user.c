/*
 * IGMP's files from user mode: /proc/net/igmp lists each device that has
 * groups, with 224.0.0.1 joined on every device that is up, and
 * /proc/net/mcfilter holds its heading alone while no membership filters
 * sources.
 */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "nl_test.h"

/* Mounts /proc, raises lo and eth0 through the netlink helpers, then compares whole files as text,
   so that spacing and order count too. The first comparison needs both devices up, and the last
   needs eth0 taken down again, so the steps can't be reordered. */
static char buf[4096];

int main(void)
{
	mkdir("/proc", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	int lo = nl_ifindex_of("lo"), eth0 = nl_ifindex_of("eth0");
	CHECK(lo > 0 && eth0 > 0, "lo and eth0 have indices");
	CHECK_EQ(nl_set_link_up("lo", 1), 0, "lo comes up");
	CHECK_EQ(nl_set_link_up("eth0", 1), 0, "eth0 comes up");

	CHECK(nl_read_file("/proc/net/igmp", buf, sizeof(buf)) > 0, "/proc/net/igmp reads");
	char expected[512];
	snprintf(expected, sizeof(expected),
		 "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
		 "%d\tlo        :     1      V3\n"
		 "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
		 "%d\teth0      :     1      V3\n"
		 "\t\t\t\t010000E0     1 0:00000000\t\t0\n",
		 lo, eth0);
	CHECK_STR(buf, expected, "each device up shows 224.0.0.1 alone, with one user and no timer");

	CHECK(nl_read_file("/proc/net/mcfilter", buf, sizeof(buf)) > 0, "/proc/net/mcfilter reads");
	CHECK_STR(buf, "Idx Device        MCA        SRC    INC    EXC\n", "the heading alone without source filters");

	CHECK_EQ(nl_set_link_up("eth0", 0), 0, "eth0 goes down");
	nl_read_file("/proc/net/igmp", buf, sizeof(buf));
	snprintf(expected, sizeof(expected),
		 "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
		 "%d\tlo        :     1      V3\n"
		 "\t\t\t\t010000E0     1 0:00000000\t\t0\n",
		 lo);
	CHECK_STR(buf, expected, "a device that is down has no groups and is absent");
	return quarn_test_finish();
}
