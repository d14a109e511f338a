/*
 * mtdblock's sequential figure from user mode on the shipped kernel: 1 MiB
 * written to /dev/mtdblock1 in 64 KiB writes, then fsync, in instructions
 * per byte. Everything the bytes cost is in it: the copies into the device
 * page cache, the writeback requests, the disk's worker with its erase
 * block cache (each block read once, erased and programmed once), and the
 * NAND bus with the ECC of every page read and programmed.
 */
#include "../common/bench.h"

#include <sys/syscall.h>

#define SYS_fsync 4118

#define TOTAL (1 << 20)
#define CHUNK 65536

static char chunk[CHUNK];

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	for (int i = 0; i < CHUNK; i++)
		chunk[i] = (char)(i * 7 + 3);
	int fd = open("/dev/mtdblock1", O_RDWR);
	CHECK(fd >= 0, "/dev/mtdblock1 opens");
	CHECK_EQ(lseek(fd, 2 << 20, SEEK_SET), 2 << 20, "2 MiB into the disk");
	unsigned long start = quarn_icount();
	long written = 0;
	for (int i = 0; i < TOTAL / CHUNK; i++)
		written += write(fd, chunk, CHUNK);
	int synced = (int)__syscall1(SYS_fsync, fd);
	unsigned long spent = quarn_icount() - start;
	CHECK_EQ(written, TOTAL, "1 MiB written");
	CHECK_EQ(synced, 0, "fsync");
	close(fd);
	unsigned long hundredths = (spent * 100 + TOTAL / 2) / TOTAL;
	printf("mtdblock sequential 1 MiB write and fsync: %lu.%02lu instructions per byte\n", hundredths / 100,
	       hundredths % 100);
	return quarn_test_finish();
}
