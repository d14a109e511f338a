/*
 * Routing-netlink figures from user mode, in emulated instructions, system
 * calls included: a link dump (the request, every read until the done
 * message) per device listed, and a link change that changes nothing
 * (RTM_SETLINK of lo's index with no flags or attributes) with its
 * acknowledgement read back.
 */
#include "../common/bench.h"
#include "nl_dump_count.h"

#define ROUNDS 16

static char rx[16384];

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	int fd = (int)nl_socket(NETLINK_ROUTE);
	CHECK_EQ(nl_bind(fd, 0, 0), 0, "a routing-netlink socket");

	struct nl_req dump;
	nl_req_init(&dump, RTM_GETLINK, NLM_F_DUMP, 1, sizeof(struct ifinfomsg));
	int devices = nl_dump_count(fd, &dump, rx, sizeof(rx));
	CHECK(devices >= 2, "the dump lists the devices");
	unsigned long per_dump = BENCH_BEST(8, ROUNDS, { nl_dump_count(fd, &dump, rx, sizeof(rx)); });
	printf("RTM_GETLINK dump: %lu instructions per device\n", per_dump / (unsigned long)(devices > 0 ? devices : 1));

	struct nl_req set;
	struct ifinfomsg *ifi = nl_req_init(&set, RTM_SETLINK, NLM_F_ACK, 2, sizeof(*ifi));
	ifi->ifi_index = 1;
	CHECK_EQ(nl_req_send(fd, &set), (long)set.nlh.nlmsg_len, "RTM_SETLINK sent");
	long n = nl_recv(fd, rx, sizeof(rx), 0);
	struct nlmsghdr *h = (struct nlmsghdr *)rx;
	CHECK(n > 0 && h->nlmsg_type == NLMSG_ERROR && ((struct nlmsgerr *)NLMSG_DATA(h))->error == 0,
	      "RTM_SETLINK acknowledged with 0");
	unsigned long per_set = BENCH_BEST(8, ROUNDS, {
		nl_req_send(fd, &set);
		nl_recv(fd, rx, sizeof(rx), 0);
	});
	printf("RTM_SETLINK changing nothing, with its ack: %lu instructions\n", per_set);
	nl_close(fd);
	return quarn_test_finish();
}
