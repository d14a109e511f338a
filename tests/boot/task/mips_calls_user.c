/*
 * The MIPS system calls and thread set-up from user mode: pipe's two
 * result registers, mmap's byte offset and mmap2's page offset, the
 * misaligned-access switch of sysmips, and the vDSO area in the maps.
 */
#include "../pipe/user_calls.h"
#include <stdlib.h>

/* Each test makes raw system calls and records its verdict through the CHECK macros, and main runs
   them one after another in a single process. Where a call may kill the caller or change how it
   handles faults, a forked child makes it and reports through its exit code, which the parent
   reads from the wait status. */
#define SYS_mount 4021
#define SYS_mmap 4090
#define SYS_sysmips 4149
#define SYS_mmap2 4210
#define MIPS_FIXADE 7
#define PROT_READ 1
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x800
#define O_CREAT 0x100
#define SIGBUS 10

static void test_pipe_registers(void)
{
	register long v0 __asm__("$2") = SYS_pipe;
	/* Starts at -1 so that a kernel which leaves the second result register alone fails the wr >=
	   0 check below. */
	register long v1 __asm__("$3") = -1;
	register long a3 __asm__("$7") = 0;
	__asm__ volatile("syscall" : "+r"(v0), "+r"(v1), "+r"(a3) : : "$4", "$5", "$6", "memory");
	CHECK_EQ(a3, 0, "pipe succeeds");
	long rd = v0, wr = v1;
	CHECK(rd >= 0 && wr >= 0 && rd != wr, "pipe: read descriptor in v0, write descriptor in v1");
	CHECK_EQ(sys_write(wr, "x", 1), 1, "the v1 descriptor writes");
	char c = 0;
	CHECK_EQ(sys_read(rd, &c, 1), 1, "the v0 descriptor reads");
	CHECK_EQ(c, 'x', "what was written");
	sys_close(rd);
	sys_close(wr);
}

static void test_mmap_offsets(void)
{
	static char data[8192];
	/* i >> 12 is 0 for bytes 0 to 4095 and 1 from 4096 on, so the first page holds 'A' and the
	   second 'B'. */
	for (int i = 0; i < 8192; i++)
		data[i] = (char)(i >> 12 ? 'B' : 'A');
	int fd = (int)__syscall3(SYS_open, (long)"/mmap-file", O_RDWR | O_CREAT, 0644);
	CHECK_EQ(sys_write(fd, data, sizeof(data)), 8192, "an 8 KiB file");
	CHECK_EQ(__syscall6(SYS_mmap, 0, 4096, PROT_READ, MAP_SHARED, fd, 4097), -EINVAL,
		 "mmap with offset 4097: EINVAL");
	long p = __syscall6(SYS_mmap2, 0, 4096, PROT_READ, MAP_SHARED, fd, 1);
	CHECK(p > 0 && (p & 4095) == 0, "mmap2 with page offset 1");
	if (p > 0)
		CHECK_EQ(*(volatile char *)p, 'B', "maps from byte 4096");
	sys_close(fd);
}

static long misaligned_load(void)
{
	/* In little-endian memory the bytes are 11 22 33 44 55 66 77 88, so a word loaded at byte 1 is
	   0x55443322. */
	static unsigned int words[2] = {0x44332211, 0x88776655};
	long v;
	__asm__ volatile("lw %0, 1(%1)" : "=r"(v) : "r"(words) : "memory");
	return v;
}

static void test_misaligned_switch(void)
{
	long pid = __syscall0(SYS_fork);
	if (pid == 0)
		__syscall1(SYS_exit, misaligned_load() == 0x55443322 ? 3 : 4);
	int status = -1;
	wait_child(pid, &status);
	CHECK_EQ(status, 3 << 8, "a misaligned load is emulated by default");

	pid = __syscall0(SYS_fork);
	if (pid == 0) {
		__syscall3(SYS_sysmips, MIPS_FIXADE, 0, 0);
		misaligned_load();
		/* Reached only if the load did not kill the child; exit code 5 leaves the low seven status
		   bits 0, which fails the SIGBUS check. */
		__syscall1(SYS_exit, 5);
	}
	wait_child(pid, &status);
	CHECK_EQ(status & 0x7f, SIGBUS, "after sysmips(7, 0) it raises SIGBUS");

	pid = __syscall0(SYS_fork);
	if (pid == 0) {
		__syscall3(SYS_sysmips, MIPS_FIXADE, 0, 0);
		__syscall3(SYS_sysmips, MIPS_FIXADE, 1, 0);
		__syscall1(SYS_exit, misaligned_load() == 0x55443322 ? 3 : 4);
	}
	wait_child(pid, &status);
	CHECK_EQ(status, 3 << 8, "sysmips(7, 1) restores the emulation");
}

static void test_vdso_in_maps(void)
{
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	static char maps[4096];
	int fd = (int)__syscall3(SYS_open, (long)"/proc/self/maps", O_RDONLY, 0);
	long n = 0, r;
	/* Reads until end of file because one read may return part of the text, and keeps the last
	   byte free for the terminator. */
	while (fd >= 0 && n < (long)sizeof(maps) - 1 && (r = sys_read(fd, maps + n, sizeof(maps) - 1 - n)) > 0)
		n += r;
	sys_close(fd);
	maps[n < 0 ? 0 : n] = 0;
	char *tag = strstr(maps, "[vdso]");
	CHECK(tag != 0, "/proc/self/maps shows the [vdso] area");
	if (!tag)
		return;
	char *line = tag;
	while (line > maps && line[-1] != '\n')
		line--;
	char *end;
	/* For a line such as "7fff7000-7fff8000 r-xp", the first parse stops at '-' and the second at
	   the space; end + 1 steps over each. */
	unsigned long start = strtoul(line, &end, 16);
	unsigned long stop = strtoul(end + 1, &end, 16);
	CHECK(start && (start & 4095) == 0 && stop > start && stop <= 0x80000000ul, "a page-aligned user area");
	CHECK(!strncmp(end + 1, "r-xp", 4), "readable and executable");
}

int main(void)
{
	test_pipe_registers();
	test_mmap_offsets();
	test_misaligned_switch();
	test_vdso_in_maps();
	return quarn_test_finish();
}
