/*
 * The page cache's read figure from user mode, in emulated instructions:
 * a 1 MiB file on tmpfs, every page in the cache, read from its start to
 * its end with 64 KiB reads (the best of several passes, per byte).
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_mount 4021
#define FILE_BYTES (1ul << 20)
#define READ_BYTES (64ul << 10)
#define PASSES 4

static char buffer[READ_BYTES];

/* Reads the file from its start to its end; the bytes read. */
static unsigned long read_all(int fd)
{
	unsigned long bytes = 0;
	long n;
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buffer, READ_BYTES)) > 0)
		bytes += (unsigned long)n;
	return bytes;
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	mkdir("/cache", 0755);
	CHECK_EQ(__syscall6(SYS_mount, (long)"none", (long)"/cache", (long)"tmpfs", 0, 0, 0), 0, "tmpfs mounted");
	int fd = open("/cache/file", O_RDWR | O_CREAT, 0644);
	for (unsigned long done = 0; done < FILE_BYTES; done += READ_BYTES)
		CHECK_EQ(write(fd, buffer, READ_BYTES), READ_BYTES, "a 64 KiB write");
	int ok = read_all(fd) == FILE_BYTES; /* the buffer's pages are in place too */
	unsigned long best = ~0UL;
	for (int pass = 0; pass < PASSES; pass++) {
		unsigned long start = quarn_icount();
		ok &= read_all(fd) == FILE_BYTES;
		unsigned long spent = quarn_icount() - start;
		best = spent < best ? spent : best;
	}
	CHECK(ok, "every pass reads the whole file");
	close(fd);
	unsigned long milli = (best * 1000 + FILE_BYTES / 2) / FILE_BYTES;
	printf("cached 1 MiB tmpfs read with 64 KiB reads: %lu.%03lu instructions per byte\n", milli / 1000,
	       milli % 1000);
	return quarn_test_finish();
}
