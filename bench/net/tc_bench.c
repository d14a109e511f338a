/*
 * Interface and traffic-control figures from user mode, in emulated
 * instructions, system calls included: SIOCGIFFLAGS on eth0 through a Unix
 * datagram socket, and a qdisc dump (the request, every read until the
 * done message) per qdisc listed. The dump lists four: eth0's default
 * fq_codel, a pfifo at lo's root and one at each device's ingress.
 */
#include <sys/socket.h>
#include <sys/syscall.h>

#include "../common/bench.h"
#include "nl_dump_count.h"

#define ROUNDS 16

// A page: what a dump buffer holds by default.
static char rx[4096];

struct ifr {
	char name[16];
	union {
		short flags;
		char pad[16];
	};
};

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	int sock = (int)__syscall3(SYS_socket, 1, SOCK_DGRAM, 0);
	CHECK(sock >= 0, "a Unix socket for the requests");
	struct ifr r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, "eth0");
	CHECK_EQ(__syscall3(SYS_ioctl, sock, 0x8913, (long)&r), 0, "SIOCGIFFLAGS eth0");
	r.flags |= 1;
	CHECK_EQ(__syscall3(SYS_ioctl, sock, 0x8914, (long)&r), 0, "eth0 up");
	unsigned long flags = BENCH_BEST(8, ROUNDS, { __syscall3(SYS_ioctl, sock, 0x8913, (long)&r); });
	printf("SIOCGIFFLAGS: %lu instructions\n", flags);

	int fd = (int)nl_socket(NETLINK_ROUTE);
	CHECK_EQ(nl_bind(fd, 0, 0), 0, "a routing-netlink socket");
	static const struct {
		int ifindex;
		unsigned int parent;
	} pfifos[] = {{1, 0xFFFFFFFF}, {1, 0xFFFFFFF1}, {2, 0xFFFFFFF1}};
	for (unsigned int i = 0; i < sizeof(pfifos) / sizeof(pfifos[0]); i++) {
		struct nl_req add;
		struct tcmsg *t = nl_req_init(&add, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 10 + i, sizeof(*t));
		t->tcm_ifindex = pfifos[i].ifindex;
		t->tcm_parent = pfifos[i].parent;
		nl_req_put_str(&add, TCA_KIND, "pfifo");
		CHECK_EQ(nl_talk(fd, &add), 0, "a pfifo added");
	}
	struct nl_req dump;
	nl_req_init(&dump, RTM_GETQDISC, NLM_F_DUMP, 1, sizeof(struct tcmsg));
	int qdiscs = nl_dump_count(fd, &dump, rx, sizeof(rx));
	CHECK_EQ(qdiscs, 4, "the dump lists four qdiscs");
	unsigned long per_dump = BENCH_BEST(8, ROUNDS, { nl_dump_count(fd, &dump, rx, sizeof(rx)); });
	printf("qdisc dump: %lu instructions per qdisc\n", per_dump / (unsigned long)(qdiscs > 0 ? qdiscs : 1));

	/* as it was for what runs next: no pfifo, eth0 down */
	for (unsigned int i = 0; i < sizeof(pfifos) / sizeof(pfifos[0]); i++) {
		struct nl_req del;
		struct tcmsg *t = nl_req_init(&del, RTM_DELQDISC, 0, 20 + i, sizeof(*t));
		t->tcm_ifindex = pfifos[i].ifindex;
		t->tcm_parent = pfifos[i].parent;
		CHECK_EQ(nl_talk(fd, &del), 0, "the pfifo deleted");
	}
	r.flags &= ~1;
	CHECK_EQ(__syscall3(SYS_ioctl, sock, 0x8914, (long)&r), 0, "eth0 down");
	nl_close(fd);
	return quarn_test_finish();
}
