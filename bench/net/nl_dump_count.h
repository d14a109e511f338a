/*
 * A routing-netlink dump as the benchmarks time it: the request sent and
 * every read until the done message; the count of messages before it, or
 * -1 when a read fails.
 */
#ifndef QUARN_BENCH_NET_NL_DUMP_COUNT_H
#define QUARN_BENCH_NET_NL_DUMP_COUNT_H

#include "../../tests/boot/net/nl_test.h"

static int nl_dump_count(int fd, struct nl_req *req, char *rx, unsigned long size)
{
	nl_req_send(fd, req);
	int count = 0;
	for (;;) {
		long n = nl_recv(fd, rx, size, 0);
		if (n <= 0)
			return -1;
		int rem = (int)n;
		for (struct nlmsghdr *h = (struct nlmsghdr *)rx; NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
			if (h->nlmsg_type == NLMSG_DONE)
				return count;
			count++;
		}
	}
}

#endif
