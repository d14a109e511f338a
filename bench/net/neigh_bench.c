/*
 * The neighbour dump figure from user mode: the module neigh_bench.ko
 * (loaded here) prints the lookup figure and leaves its table of 1000
 * PERMANENT entries of family 12; an RTM_GETNEIGH dump of that family,
 * from the request to the done message, is counted per entry.
 */
#include <linux/neighbour.h>
#include <sys/syscall.h>

#include "../common/bench.h"
#include "nl_test.h"

#define SYS_init_module 4128
#define SYS_ioctl 4054
#define TCSBRK 0x5405
#define ENTRIES 1000

static char image[64 * 1024];
static struct nl_msgbuf msgs[4];

static int dump(int fd, unsigned int seq)
{
	struct nl_req req;
	struct ndmsg *ndm = nl_req_init(&req, RTM_GETNEIGH, NLM_F_DUMP, seq, sizeof(*ndm));
	ndm->ndm_family = 12;
	return nl_dump(fd, &req, msgs, 4, 0, 0);
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	int mfd = open("/lib/modules/neigh_bench.ko", O_RDONLY);
	long len = 0, got;
	while (mfd >= 0 && (got = read(mfd, image + len, sizeof(image) - len)) > 0)
		len += got;
	close(mfd);
	CHECK(len > 0 && len < (long)sizeof(image), "neigh_bench.ko read");
	__syscall3(SYS_ioctl, 1, TCSBRK, 1);
	CHECK_EQ(__syscall3(SYS_init_module, (long)image, len, (long)""), 0, "the bench table made");

	int fd = (int)nl_socket(NETLINK_ROUTE);
	CHECK_EQ(dump(fd, 1), ENTRIES, "a dump lists the 1000 entries");
	unsigned int seq = 2;
	unsigned long best = BENCH_BEST(4, 1, dump(fd, seq++));
	printf("RTM_GETNEIGH dump of 1000 permanent entries: %lu instructions per entry\n",
	       (best + ENTRIES / 2) / ENTRIES);
	nl_close(fd);
	return quarn_test_finish();
}
