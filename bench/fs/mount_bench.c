/*
 * The mount figures from user mode, in emulated instructions: reading
 * /proc/self/mounts of a namespace of 50 mounts from its start to its end
 * in 4096-byte reads, per line (the file kept open), and the same with
 * its open and close; unshare(CLONE_NEWNS) of a tree of 20 mounts. Every namespace left behind stays (its /proc/self/ns/mnt is
 * kept open), so that no call pays for tearing the one before down.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_mount 4021
#define SYS_umount2 4052
#define SYS_unshare 4303
#define CLONE_NEWNS 0x20000
#define TABLE_BATCHES 4
#define TABLE_ROUNDS 5
#define UNSHARE_ROUNDS 10

static char buf[4096];

/* Reads the open table from its start to its end; its lines when asked
   to count them. */
static long read_to_end(int fd, int count_lines)
{
	long lines = 0, n;
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		for (long i = 0; count_lines && i < n; i++)
			lines += buf[i] == '\n';
	return lines;
}

/* Opens, reads and closes the table. */
static long read_mounts(int count_lines)
{
	int fd = open("/proc/self/mounts", O_RDONLY);
	long lines = fd < 0 ? -1 : read_to_end(fd, count_lines);
	close(fd);
	return lines;
}

static long mount_tmpfs(const char *path)
{
	mkdir(path, 0755);
	return __syscall6(SYS_mount, (long)"none", (long)path, (long)"tmpfs", 0, 0, 0);
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	char name[8];
	int made = 0;
	for (long lines = read_mounts(1); lines > 0 && lines < 50; lines++, made++) {
		snprintf(name, sizeof(name), "/m%02d", made);
		CHECK_EQ(mount_tmpfs(name), 0, "a tmpfs mount");
	}
	long lines = read_mounts(1);
	CHECK_EQ(lines, 50, "50 mounts in the table");
	int fd = open("/proc/self/mounts", O_RDONLY);
	unsigned long reads = BENCH_BEST(TABLE_BATCHES, TABLE_ROUNDS, read_to_end(fd, 0));
	close(fd);
	unsigned long whole = BENCH_BEST(TABLE_BATCHES, TABLE_ROUNDS, read_mounts(0));
	if (lines > 0) {
		printf("reading /proc/self/mounts with 50 mounts: %lu instructions per line\n",
		       (reads + lines / 2) / lines);
		printf("opening, reading and closing /proc/self/mounts with 50 mounts: %lu instructions per line\n",
		       (whole + lines / 2) / lines);
	}

	while (made > 0 && read_mounts(1) > 20) {
		snprintf(name, sizeof(name), "/m%02d", --made);
		CHECK_EQ(__syscall2(SYS_umount2, (long)name, 0), 0, "umount");
	}
	CHECK_EQ(read_mounts(1), 20, "a 20-mount tree");
	open("/proc/self/ns/mnt", O_RDONLY);
	CHECK_EQ(__syscall1(SYS_unshare, CLONE_NEWNS), 0, "the first unshare");
	unsigned long total = 0;
	for (int i = 0; i < UNSHARE_ROUNDS; i++) {
		CHECK(open("/proc/self/ns/mnt", O_RDONLY) >= 0, "the namespace kept");
		unsigned long start = quarn_icount();
		long err = __syscall1(SYS_unshare, CLONE_NEWNS);
		total += quarn_icount() - start;
		CHECK_EQ(err, 0, "unshare");
	}
	CHECK_EQ(read_mounts(1), 20, "the copy has 20 mounts");
	printf("unshare(0x20000) of a 20-mount tree: %lu instructions\n", total / UNSHARE_ROUNDS);
	return quarn_test_finish();
}
