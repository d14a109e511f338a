/*
 * Map creation through the bpf system call, from user mode on the shipped
 * kernel: sizes whose sums overflow 32 bits (a hash map's bucket array,
 * its elements, an array map's values and their rounding) are refused
 * with the map type's errors, leave no memory behind and no word in the
 * kernel log; the maps that fit are made and work, their first lookups
 * included, and go again when closed.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NR_syslog 4103
#define SYS_mount 4021
#define NR_bpf 4355
#define HASH 1
#define ARRAY 2

static char text[16384];

static long meminfo_kb(const char *key)
{
	int fd = open("/proc/meminfo", 0);
	long n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	if (fd >= 0)
		close(fd);
	text[n > 0 ? n : 0] = 0;
	char *p = strstr(text, key);
	return p ? strtol(p + strlen(key), 0, 10) : -1;
}

/* The free memory once the deferred frees (the maps' work items after a
 * grace period) have run. */
static long settled_mem_free_kb(void)
{
	usleep(300000);
	return meminfo_kb("MemFree:");
}

static long bpf(int cmd, unsigned int *attr) { return __syscall3(NR_bpf, cmd, (long)attr, 48); }

static long map_create(unsigned int type, unsigned int key, unsigned int value, unsigned int max)
{
	unsigned int attr[12] = {type, key, value, max};
	return bpf(0, attr);
}

static const struct {
	unsigned int type, key, value, max;
	long expected;
	const char *name;
} cases[] = {
	/* A hash map: the bucket count is the power of two at or above max
	 * entries, 4 bytes a bucket. */
	{HASH, 4, 4, 0x20000001, -ENOMEM, "hash: 0x20000001 entries, 2^30 buckets of 4 GiB"},
	{HASH, 4, 4, 0x2AAAA000, -ENOMEM, "hash: 0x2AAAA000 entries, 2^30 buckets"},
	{HASH, 4, 4, 0x40000000, -ENOMEM, "hash: 2^30 entries"},
	{HASH, 4, 4, 0x40000001, -ENOMEM, "hash: more than 2^30 entries"},
	{HASH, 4, 4, 0xFFFFFFFF, -ENOMEM, "hash: 0xFFFFFFFF entries"},
	{HASH, 4, 4, 0x20000000, -ENOMEM, "hash: 2^29 buckets of 2 GiB cannot be had"},
	{HASH, 4, 0xFFFFFFFF, 1, -ENOMEM, "hash: a value whose element overflows"},
	{HASH, 512, 0xFFFFFFF8, 1, -ENOMEM, "hash: the largest key and a value near 4 GiB"},
	{HASH, 513, 4, 1, -E2BIG, "hash: a key of 513 bytes"},
	{HASH, 0, 4, 1, -EINVAL, "hash: no key"},
	{HASH, 4, 0, 1, -EINVAL, "hash: no value"},
	{HASH, 4, 4, 0, -EINVAL, "hash: no entries"},
	/* An array map: values rounded up to 8, after a 48-byte head. */
	{ARRAY, 4, 0xFFFFFFF9, 1, -ENOMEM, "array: a value whose rounding overflows"},
	{ARRAY, 4, 0xFFFFFFFF, 1, -ENOMEM, "array: a value of 0xFFFFFFFF"},
	{ARRAY, 4, 0xFFFFFFF8, 1, -ENOMEM, "array: one value of 0xFFFFFFF8 and the head"},
	{ARRAY, 4, 8, 0x1FFFFFFA, -ENOMEM, "array: values and head past 4 GiB"},
	{ARRAY, 4, 8, 0x1FFFFFF9, -ENOMEM, "array: values and head just under 4 GiB"},
	{ARRAY, 4, 0x10000000, 16, -ENOMEM, "array: 16 values of 256 MiB"},
	{ARRAY, 4, 1, 0xFFFFFFFF, -ENOMEM, "array: 0xFFFFFFFF values"},
	{ARRAY, 8, 4, 1, -EINVAL, "array: a key of 8 bytes"},
	{ARRAY, 4, 4, 0, -EINVAL, "array: no entries"},
	/* Maps that fit. */
	{HASH, 4, 4, 0x1000, 0, "hash: 4096 entries"},
	{HASH, 512, 4, 1, 0, "hash: the largest key"},
	{ARRAY, 4, 4, 0x1000, 0, "array: 4096 values"},
	{ARRAY, 4, 65536, 2, 0, "array: two values of 64 KiB"},
};
#define NCASES (sizeof(cases) / sizeof(cases[0]))

/* A map that was made: the first lookup finds nothing (a hash map) or a
 * zeroed value (an array map); an update is found by the next lookup. */
static void use_map(int fd, unsigned int type, unsigned int key_size, unsigned int value_size, const char *name)
{
	static unsigned char key[512], value[65536];
	char what[160];
	memset(key, 0, sizeof(key));
	key[0] = 1;
	memset(value, 0x5a, sizeof(value));
	unsigned int op[12] = {(unsigned int)fd, 0, (unsigned int)key, 0, (unsigned int)value, 0, 0, 0};
	long r = bpf(1, op);
	snprintf(what, sizeof(what), "%s: the first lookup", name);
	if (type == HASH) {
		CHECK_EQ(r, -ENOENT, what);
	} else {
		CHECK_EQ(r, 0, what);
		CHECK(value[0] == 0 && value[value_size - 1] == 0, what);
	}
	memset(value, 0x33, value_size);
	snprintf(what, sizeof(what), "%s: an update", name);
	CHECK_EQ(bpf(2, op), 0, what);
	memset(value, 0, value_size);
	snprintf(what, sizeof(what), "%s: the lookup after it", name);
	CHECK_EQ(bpf(1, op), 0, what);
	CHECK(value[0] == 0x33 && value[value_size - 1] == 0x33, what);
	(void)key_size;
}

int main(void)
{
	mkdir("/proc", 0555);
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	__syscall3(NR_syslog, 5 /* clear */, 0, 0);
	/* The free memory after the first round, when the caches the maps'
	 * records come from have grown; two more rounds must not lower it. */
	long before = 0;
	for (int round = 0; round < 3; round++) {
		if (round == 1)
			before = settled_mem_free_kb();
		int fds[NCASES];
		for (unsigned int i = 0; i < NCASES; i++) {
			long fd = map_create(cases[i].type, cases[i].key, cases[i].value, cases[i].max);
			fds[i] = (int)fd;
			if (cases[i].expected < 0) {
				CHECK_EQ(fd, cases[i].expected, cases[i].name);
				/* A map that should not be is not used: its lookups are
				 * the fault. */
				if (fd >= 0)
					close((int)fd);
				continue;
			}
			CHECK(fd >= 0, cases[i].name);
			if (fd >= 0)
				use_map((int)fd, cases[i].type, cases[i].key, cases[i].value, cases[i].name);
		}
		for (unsigned int i = 0; i < NCASES; i++)
			if (!cases[i].expected && fds[i] >= 0)
				close(fds[i]);
	}
	long after = settled_mem_free_kb();
	CHECK(before - after < 64, "the memory of the maps is back (within 64 kB)");
	if (before - after >= 64)
		printf("bpf_user: MemFree %ld kB before, %ld kB after\n", before, after);
	long n = __syscall3(NR_syslog, 3 /* read all */, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	int quiet = n >= 0 && !strstr(text, "Oops") && !strstr(text, "Unable to handle") && !strstr(text, "BUG:") &&
		    !strstr(text, "end trace") && !strstr(text, "allocation failure") && !strstr(text, "Call Trace");
	CHECK(quiet, "not a word in the kernel log");
	if (!quiet)
		printf("bpf_user: the kernel log says:\n%s\n", text);
	return quarn_test_finish();
}
