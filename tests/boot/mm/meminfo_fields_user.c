/*
 * Where /proc/meminfo counts the memory a program makes the kernel hold:
 * the kernel stacks of processes (8 kB each), the page tables of an
 * address space spread over 4 MiB pieces, the pages of a packet ring
 * mapped into it (Mapped), a ring block of vmalloc memory (VmallocUsed),
 * anonymous pages and tmpfs pages; each figure grows by what was made and
 * comes back when it goes.
 */
#include "mm_calls.h"

#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SYS_mount 4021
#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x800
#define AF_PACKET 17
#define SOCK_RAW 3
#define SOL_PACKET 263
#define PACKET_RX_RING 5
#define SIGKILL 9

static int map_failed(long r) { return r < 0 && r > -4096; }

static void check_growth(const char *key, long before, long after, long want, long slack, const char *what)
{
	char name[200];
	snprintf(name, sizeof(name), "%s: %s %ld kB, then %ld kB (%ld more expected)", what, key, before, after, want);
	CHECK(after - before >= want && after - before <= want + slack, name);
}

static void stacks(void)
{
	long before = meminfo_kb("KernelStack:");
	long pids[10];
	int pipefd[2];
	__syscall1(SYS_pipe, (long)pipefd);
	for (int i = 0; i < 10; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			char c;
			read(pipefd[0], &c, 1);
			_exit(0);
		}
	}
	pause_ms(50);
	check_growth("KernelStack:", before, meminfo_kb("KernelStack:"), 80, 0, "ten processes more");
	for (int i = 0; i < 10; i++)
		__syscall2(SYS_kill, pids[i], SIGKILL);
	for (int i = 0; i < 10; i++) {
		int status;
		waitpid((int)pids[i], &status, 0);
	}
	pause_ms(100);
	check_growth("KernelStack:", before, meminfo_kb("KernelStack:"), 0, 0, "the ten gone");
	close(pipefd[0]);
	close(pipefd[1]);
}

/* A page in each of eight 4 MiB pieces: a page table each. */
static void page_tables(void)
{
	long before = meminfo_kb("PageTables:");
	long anon = meminfo_kb("AnonPages:");
	long pages[8];
	for (int i = 0; i < 8; i++) {
		pages[i] = __syscall6(SYS_mmap, 0x20000000L + ((long)i << 22), 4096, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(!map_failed(pages[i]) && (pages[i] >> 22) == (0x20000000L >> 22) + i, "a page in a 4 MiB piece of its own");
		if (!map_failed(pages[i]))
			*(volatile char *)pages[i] = 1;
	}
	check_growth("PageTables:", before, meminfo_kb("PageTables:"), 32, 0, "eight 4 MiB pieces touched");
	check_growth("AnonPages:", anon, meminfo_kb("AnonPages:"), 32, 8, "eight pages written");
	for (int i = 0; i < 8; i++)
		if (!map_failed(pages[i]))
			__syscall2(SYS_munmap, pages[i], 4096);
	check_growth("PageTables:", before, meminfo_kb("PageTables:"), 0, 0, "unmapped");
	check_growth("AnonPages:", anon, meminfo_kb("AnonPages:"), 0, 8, "unmapped");
}

struct ring_req {
	unsigned int block_size, block_count, frame_size, frame_count;
};

static void rings(void)
{
	long mapped = meminfo_kb("Mapped:"), vmalloc = meminfo_kb("VmallocUsed:");
	long fd = __syscall3(SYS_socket, AF_PACKET, SOCK_RAW, 0);
	struct ring_req r = {16384, 4, 2048, 32};
	CHECK_EQ(__syscall6(SYS_setsockopt, fd, SOL_PACKET, PACKET_RX_RING, (long)&r, 16, 0), 0, "a ring of 64 kB");
	long m = __syscall6(SYS_mmap, 0, 65536, PROT_RW, MAP_SHARED, fd, 0);
	CHECK(!map_failed(m), "mapped");
	check_growth("Mapped:", mapped, meminfo_kb("Mapped:"), 64, 0, "the ring mapped");
	if (!map_failed(m))
		__syscall2(SYS_munmap, m, 65536);
	check_growth("Mapped:", mapped, meminfo_kb("Mapped:"), 0, 0, "the ring unmapped");
	__syscall1(SYS_close, fd);
	/* A block past the page allocator's largest order: vmalloc memory,
	 * 6 MiB and the guard page, and its array of 1,536 page pointers,
	 * which past a page is vmalloc memory too (two pages and a guard). */
	fd = __syscall3(SYS_socket, AF_PACKET, SOCK_RAW, 0);
	struct ring_req big = {6u << 20, 1, 2048, 3072};
	CHECK_EQ(__syscall6(SYS_setsockopt, fd, SOL_PACKET, PACKET_RX_RING, (long)&big, 16, 0), 0, "a ring of 6 MiB");
	check_growth("VmallocUsed:", vmalloc, meminfo_kb("VmallocUsed:"), 6160, 0, "its block");
	__syscall1(SYS_close, fd);
	check_growth("VmallocUsed:", vmalloc, meminfo_kb("VmallocUsed:"), 0, 0, "the socket closed");
}

static void shmem(void)
{
	mkdir("/t", 0755);
	CHECK_EQ(__syscall6(SYS_mount, (long)"t", (long)"/t", (long)"tmpfs", 0, 0, 0), 0, "a tmpfs");
	long before = meminfo_kb("Shmem:");
	int fd = open("/t/f", O_RDWR | O_CREAT, 0600);
	static char block[4096];
	memset(block, 7, sizeof(block));
	for (int i = 0; i < 16; i++)
		write(fd, block, sizeof(block));
	close(fd);
	check_growth("Shmem:", before, meminfo_kb("Shmem:"), 64, 0, "64 kB written to tmpfs");
	unlink("/t/f");
	check_growth("Shmem:", before, meminfo_kb("Shmem:"), 0, 0, "the file removed");
}

int main(void)
{
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	stacks();
	page_tables();
	rings();
	shmem();
	return quarn_test_finish();
}
