/*
 * YAFFS file data from user mode on the shipped kernel: a 1 MiB file
 * written in 4 KiB writes and fsync'd on the board's rootfs partition
 * (/dev/mtdblock1, YAFFS1 on the board chip, YAFFS2 on the large chip),
 * then read back in 4 KiB reads after the caches are dropped; instructions
 * per byte, NAND driver and ECC included.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/bench.h"

#define SYS_mount 4021
#define SYS_fsync 4118
#define FILE_BYTES (1 << 20)
#define PIECE 4096

static char piece[PIECE], back[PIECE];

int main(int argc, char **argv)
{
	const char *chip = argc > 1 ? argv[1] : "board";
	bench_counter_on();
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	mkdir("/mnt", 0755);
	CHECK(__syscall6(SYS_mount, (long)"/dev/mtdblock1", (long)"/mnt", (long)"yaffs2", 0, (long)"", 0) == 0,
	      "the rootfs partition mounts");
	for (int i = 0; i < PIECE; i++)
		piece[i] = (char)(i * 7 + (i >> 8));

	int fd = open("/mnt/file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int ok = fd >= 0;
	unsigned long start = quarn_icount();
	for (int n = 0; n < FILE_BYTES / PIECE; n++)
		ok &= write(fd, piece, PIECE) == PIECE;
	ok &= __syscall1(SYS_fsync, fd) == 0;
	unsigned long written = quarn_icount() - start;
	close(fd);
	CHECK(ok, "the file is written and synced");

	int drop = open("/proc/sys/vm/drop_caches", O_WRONLY);
	CHECK(drop >= 0 && write(drop, "3", 1) == 1, "the caches are dropped");
	close(drop);

	fd = open("/mnt/file", O_RDONLY);
	ok = fd >= 0;
	int same = 1;
	start = quarn_icount();
	for (int n = 0; n < FILE_BYTES / PIECE; n++) {
		ok &= read(fd, back, PIECE) == PIECE;
		same &= back[n % PIECE] == piece[n % PIECE];
	}
	unsigned long read_back = quarn_icount() - start;
	close(fd);
	CHECK(ok && same, "the file reads back");

	printf("yaffs 1 MiB write in 4 KiB writes and fsync, %s chip: %lu.%02lu instructions per byte\n", chip,
	       written / FILE_BYTES, written % FILE_BYTES * 100 / FILE_BYTES);
	printf("yaffs 1 MiB read in 4 KiB reads after drop_caches, %s chip: %lu.%02lu instructions per byte\n", chip,
	       read_back / FILE_BYTES, read_back % FILE_BYTES * 100 / FILE_BYTES);
	return quarn_test_finish();
}
