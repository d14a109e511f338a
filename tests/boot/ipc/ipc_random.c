/*
 * Random ipc calls from three processes at once, all uid 1000 but one:
 * call numbers with their versions, ids that exist, once existed or never
 * did, sizes, flags and pointers to good, short, read-only and unmapped
 * memory. Nothing may oops or hang; every call returns. Afterwards every
 * object left is removed and the limits are as they were.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SYS_ipc 4117
static long calls_per_worker = 6000;

static unsigned long long rng;

static unsigned long next(void)
{
	rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
	return (unsigned long)(rng >> 33);
}

static long ipc(long call, long first, long second, long third, long ptr, long fifth)
{
	return __syscall6(SYS_ipc, call, first, second, third, ptr, fifth);
}

static char buffer[16384] __attribute__((aligned(8)));
static const char rodata[64] = "read only";
static long ids[16];

static long pick_int(void)
{
	static const long pool[] = {0, 1, 2, 3, -1, 5, 16, 100, 4096, 4097, 8192, 8193, 16384, 32767, 32768,
				    0x7fffffff, -2147483647 - 1, 0x200, 0x400, 0x600, 0x800, 0x1000, 0x2000, 0x4000,
				    0x100, 0x101, 0x1ff, 0x3600, 0x40000};
	switch (next() % 4) {
	case 0:
		return ids[next() % 16];
	case 1:
		return (long)next() - 0x40000000L;
	default:
		return pool[next() % (sizeof(pool) / sizeof(pool[0]))];
	}
}

static long pick_ptr(void)
{
	switch (next() % 7) {
	case 0:
		return 0;
	case 1:
		return (long)rodata;
	case 2:
		return (long)(buffer + sizeof(buffer) - (next() % 64));
	case 3:
		return 0x7ffff000 + (long)(next() % 0x1000);
	case 4:
		return (long)0x80001000;
	default: {
		/* Good memory, sometimes with a plausible record inside. */
		long *w = (long *)(buffer + (next() % 64) * 8);
		for (int i = 0; i < 8; i++)
			w[i] = pick_int();
		if (next() % 3 == 0) {
			w[0] = (long)(buffer + 4096);
			w[1] = (long)(next() % 8) - 3;
		}
		return (long)w;
	}
	}
}

static void worker(unsigned long seed, int unprivileged)
{
	rng = seed;
	if (unprivileged)
		setuid(1000);
	static const int calls[] = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24, 0, 5, 25};
	for (long i = 0; i < calls_per_worker; i++) {
		long call = calls[next() % (sizeof(calls) / sizeof(calls[0]))];
		if (next() % 4 == 0)
			call |= (long)(next() % 3) << 16;
		/* Mostly non-blocking: a blocked worker would only wait for the others. */
		long flags = pick_int() | ((next() % 8) ? 0x800 : 0);
		long first = pick_int(), second = pick_int(), third = flags, fifth = pick_int();
		long ptr = pick_ptr();
		if ((call & 0xffff) == 4 || (call & 0xffff) == 1) {
			/* A bounded wait: semtimedop with a short timeout only. */
			static long ts[2] = {0, 2000000};
			if ((call & 0xffff) == 1)
				call = 4;
			fifth = (long)ts;
			second = 1 + next() % 3;
		}
		if ((call & 0xffff) == 11 || (call & 0xffff) == 12)
			third |= 0x800;
		if ((call & 0xffff) == 21) {
			/* Never over the worker's own mappings. */
			second &= ~0x4000L;
			third = (long)(buffer + 8);
		}
		long r = ipc(call, first, second, third, ptr, fifth);
		if ((call & 0xffff) == 13 || (call & 0xffff) == 2 || (call & 0xffff) == 23)
			if (r >= 0)
				ids[next() % 16] = r;
	}
}

static void set_sysctl(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0 && write(fd, text, strlen(text)) == (long)strlen(text), path);
	close(fd);
}

/* ipc_random [SEED [CALLS [default]]] */
int main(int argc, char **argv)
{
	unsigned long seed = argc > 1 ? strtoul(argv[1], 0, 0) : 0x1234567;
	if (argc > 2)
		calls_per_worker = strtol(argv[2], 0, 0);
	for (int i = 0; i < 16; i++)
		ids[i] = (long)i * 32768 + i;
	/* Limits that keep the workers within the board's memory. */
	static const char *const limits[][2] = {
		{"/proc/sys/kernel/msgmni", "16"},
		{"/proc/sys/kernel/shmmni", "16"},
		{"/proc/sys/kernel/shmall", "512"},
		{"/proc/sys/kernel/sem", "250 4000 32 32"},
	};
	static const char *const defaults[] = {"32000", "4096", "4278190079", "32000 1024000000 500 32000"};
	mkdir("/proc", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	/* "default": the shipped limits, which let the workers run the board
	 * out of memory; some are killed for it, nothing may hang. */
	int shipped = argc > 3 && !strcmp(argv[3], "default");
	if (!shipped)
		for (int i = 0; i < 4; i++)
			set_sysctl(limits[i][0], limits[i][1]);
	int pids[3];
	for (int w = 0; w < 3; w++) {
		pids[w] = fork();
		if (pids[w] == 0) {
			worker(seed + (unsigned long)w * 7919, w != 0);
			_exit(0);
		}
	}
	int clean = 1;
	for (int w = 0; w < 3; w++) {
		int status = 0;
		waitpid(pids[w], &status, 0);
		clean &= status == 0;
	}
	if (!shipped)
		CHECK(clean, "every worker ran all its calls and exited");

	/* Remove what is left, by index up to the highest in use. */
	int info[16];
	long top[3] = {ipc(3, 0, 0, 3, (long)&(long){(long)info}, 0), ipc(14, 0, 3, 0, (long)info, 0),
		       ipc(24, 0, 3, 0, (long)info, 0)};
	for (long index = 0; index <= top[0]; index++) {
		long word = 0;
		ipc(3, ipc(3, index, 0, 18, (long)&(long){(long)buffer}, 0), 0, 0, (long)&word, 0);
	}
	for (long index = 0; index <= top[1]; index++)
		ipc(14, ipc(14, index, 11, 0, (long)buffer, 0), 0, 0, 0, 0);
	for (long index = 0; index <= top[2]; index++)
		ipc(24, ipc(24, index, 13, 0, (long)buffer, 0), 0, 0, 0, 0);
	int usage[8];
	ipc(24, 0, 14, 0, (long)usage, 0);
	CHECK_EQ(usage[0], 0, "no segment is left");
	ipc(14, 0, 12, 0, (long)usage, 0);
	CHECK_EQ(usage[0], 0, "no queue is left");
	CHECK_EQ(usage[1], 0, "and no message");
	ipc(3, 0, 0, 19, (long)&(long){(long)usage}, 0);
	CHECK_EQ(usage[7], 0, "no semaphore set is left");
	if (!shipped)
		for (int i = 0; i < 4; i++)
			set_sysctl(limits[i][0], defaults[i]);
	return quarn_test_finish();
}
