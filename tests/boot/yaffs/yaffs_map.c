/*
 * Bytes written through a shared mapping reach the flash, run as /init on
 * the shipped kernel with either chip (the test is given --nand-chip):
 *
 *   - YAFFS on /dev/mtdblock0: for each case of the table a file is
 *     written with write(), mapped MAP_SHARED, changed through the mapping
 *     and then synced, unmapped, truncated or closed as the case says; an
 *     unmount and a new mount (which drops every cached page) must give
 *     back what the mapping wrote, at the file's length. A msync(MS_SYNC)
 *     leaves no page of the file dirty (Dirty of /proc/meminfo is back
 *     where it was before the write).
 *   - The block-device file /dev/mtdblock1: bytes written through its
 *     mapping and synced by msync(MS_SYNC), or unmapped and synced by
 *     fsync, are on the flash as /dev/mtd1 reads it with the descriptor
 *     still open (no last close wrote them). sync() writes the device's
 *     pages (Dirty is back where it was) to mtdblock's one-block write
 *     cache, which only a flush (fsync) or the last close writes to flash:
 *     that row reads the flash after the close.
 *
 * Prints "N passed, M failed" and restarts.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "musl_check.h"

#define MNT "/mnt"
#define FLASH "/dev/mtdblock0"
#define PG 4096

enum {
	MSYNC_SYNC = 1 << 0,   /* msync(MS_SYNC) over the mapping, checked to return 0 */
	MSYNC_ASYNC = 1 << 1,  /* msync(MS_ASYNC) */
	FSYNC = 1 << 2,	       /* fsync after munmap */
	SYNC = 1 << 3,	       /* sync() after munmap and close */
	CLOSE_FIRST = 1 << 4,  /* the descriptor is closed while the mapping stays */
	TRUNC_SHORT = 1 << 5,  /* ftruncate to `to` while mapped, after the write */
	TRUNC_LONG = 1 << 6,   /* ftruncate to `to` while mapped, before the write */
	MSYNC_PART = 1 << 7,   /* msync(MS_SYNC) over the written pages only */
};

struct map_case {
	const char *name;
	long size;	/* what write() puts there first */
	long from, len; /* the bytes changed through the mapping */
	long to;	/* the length a truncation gives */
	int steps;
};

static const struct map_case cases[] = {
	{"msync_fsync_sync", 100, 10, 50, 0, MSYNC_SYNC | FSYNC | SYNC},
	{"msync_only", 3 * PG + 700, 0, 3 * PG + 700, 0, MSYNC_SYNC},
	{"msync_middle", 5 * PG, PG + 100, 2 * PG, 0, MSYNC_PART},
	{"fsync_only", 2 * PG, 300, PG, 0, FSYNC},
	{"sync_only", 2 * PG + 1, 2 * PG - 10, 11, 0, SYNC},
	{"umount_only", 4 * PG, 0, 4 * PG, 0, 0},
	{"async_then_umount", PG, 0, PG, 0, MSYNC_ASYNC},
	{"closed_then_msync", 2 * PG, 5, 2 * PG - 10, 0, CLOSE_FIRST | MSYNC_SYNC},
	{"truncated_shorter", 3 * PG, 0, 3 * PG, PG + 200, TRUNC_SHORT | MSYNC_SYNC},
	{"truncated_longer", 100, 0, 2 * PG + 50, 2 * PG + 50, TRUNC_LONG | MSYNC_SYNC},
};

static uint8_t old_byte(long i) { return (uint8_t)(i * 7 + 3); }
static uint8_t new_byte(long i) { return (uint8_t)(i * 13 + 0x5a) ^ 0xff; }

static uint8_t buf[8 * PG];

static long meminfo_kb(const char *field)
{
	static char text[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	char *p = strstr(text, field);
	return p ? strtol(p + strlen(field), NULL, 10) : -1;
}

static int remount(void)
{
	if (umount(MNT))
		return -1;
	return mount(FLASH, MNT, "yaffs2", 0, NULL);
}

/* The bytes the file must hold after the case: its length and content. */
static long expected(const struct map_case *c, uint8_t *out)
{
	long len = c->size;
	if (c->steps & TRUNC_LONG)
		len = c->to;
	for (long i = 0; i < len; i++)
		out[i] = i < c->size ? old_byte(i) : 0;
	for (long i = c->from; i < c->from + c->len && i < len; i++)
		out[i] = new_byte(i);
	if (c->steps & TRUNC_SHORT)
		len = c->to;
	return len;
}

static void run_case(const struct map_case *c)
{
	char path[64];
	snprintf(path, sizeof(path), MNT "/%s", c->name);
	for (long i = 0; i < c->size; i++)
		buf[i] = old_byte(i);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, buf, (size_t)c->size) == c->size && fsync(fd) == 0, "%s: the first write: errno %d",
	      c->name, errno);
	long map_len = (c->steps & TRUNC_LONG) ? c->to : c->size;
	long dirty_before = meminfo_kb("Dirty:");
	if (c->steps & TRUNC_LONG)
		CHECK(ftruncate(fd, c->to) == 0, "%s: ftruncate to %ld: errno %d", c->name, c->to, errno);
	uint8_t *m = mmap(NULL, (size_t)map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(m != MAP_FAILED, "%s: mmap: errno %d", c->name, errno);
	if (m == MAP_FAILED) {
		close(fd);
		return;
	}
	for (long i = c->from; i < c->from + c->len; i++)
		m[i] = new_byte(i);
	long dirty_written = meminfo_kb("Dirty:");
	CHECK(dirty_written > dirty_before, "%s: Dirty %ld kB after the write, %ld before", c->name, dirty_written,
	      dirty_before);
	if (c->steps & TRUNC_SHORT)
		CHECK(ftruncate(fd, c->to) == 0, "%s: ftruncate to %ld: errno %d", c->name, c->to, errno);
	if (c->steps & CLOSE_FIRST) {
		close(fd);
		fd = -1;
	}
	if (c->steps & (MSYNC_SYNC | MSYNC_PART)) {
		long at = (c->steps & MSYNC_PART) ? c->from / PG * PG : 0;
		long end = (c->steps & MSYNC_PART) ? c->from + c->len : map_len;
		int r = msync(m + at, (size_t)(end - at), MS_SYNC);
		CHECK(r == 0, "%s: msync(MS_SYNC) gives %d, errno %d", c->name, r, errno);
		long dirty_synced = meminfo_kb("Dirty:");
		CHECK(dirty_synced == dirty_before, "%s: Dirty %ld kB after msync(MS_SYNC), %ld before the write",
		      c->name, dirty_synced, dirty_before);
	}
	if (c->steps & MSYNC_ASYNC)
		CHECK(msync(m, (size_t)map_len, MS_ASYNC) == 0, "%s: msync(MS_ASYNC): errno %d", c->name, errno);
	CHECK(munmap(m, (size_t)map_len) == 0, "%s: munmap: errno %d", c->name, errno);
	if (c->steps & FSYNC)
		CHECK(fsync(fd) == 0, "%s: fsync: errno %d", c->name, errno);
	if (fd >= 0)
		close(fd);
	if (c->steps & SYNC)
		sync();
}

static void check_case(const struct map_case *c)
{
	static uint8_t want[8 * PG];
	char path[64];
	snprintf(path, sizeof(path), MNT "/%s", c->name);
	long len = expected(c, want);
	struct stat st;
	CHECK(stat(path, &st) == 0 && st.st_size == len, "%s: size %lld after the remount, want %ld", c->name,
	      (long long)st.st_size, len);
	int fd = open(path, O_RDONLY);
	memset(buf, 0xee, sizeof(buf));
	long n = fd < 0 ? -1 : read(fd, buf, sizeof(buf));
	if (fd >= 0)
		close(fd);
	long bad = -1;
	for (long i = 0; i < len && i < n; i++)
		if (buf[i] != want[i]) {
			bad = i;
			break;
		}
	CHECK(n == len && bad < 0, "%s: read %ld bytes, want %ld; first wrong byte at %ld (%02x, want %02x)", c->name,
	      n, len, bad, bad >= 0 ? buf[bad] : 0, bad >= 0 ? want[bad] : 0);
}

/* /dev/mtdblock1 mapped and written, then synced as each row says:
 * /dev/mtd1 reads the bytes from the flash. */
static const struct {
	const char *name;
	long at, len;
	int steps; /* MSYNC_SYNC, FSYNC, SYNC as for the files, after munmap */
} device_cases[] = {
	{"msync", 64 * PG, 3 * PG, MSYNC_SYNC},
	{"munmap_fsync", 80 * PG, 2 * PG, FSYNC},
	{"munmap_sync_close", 96 * PG, PG, SYNC},
};

static void block_device(void)
{
	for (size_t k = 0; k < sizeof(device_cases) / sizeof(device_cases[0]); k++) {
		const char *name = device_cases[k].name;
		long at = device_cases[k].at, len = device_cases[k].len;
		int steps = device_cases[k].steps;
		int fd = open("/dev/mtdblock1", O_RDWR);
		CHECK(fd >= 0, "%s: open /dev/mtdblock1: errno %d", name, errno);
		if (fd < 0)
			return;
		uint8_t *m = mmap(NULL, (size_t)len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, at);
		CHECK(m != MAP_FAILED, "%s: mmap /dev/mtdblock1: errno %d", name, errno);
		if (m == MAP_FAILED) {
			close(fd);
			return;
		}
		for (long i = 0; i < len; i++)
			m[i] = new_byte(i + k);
		if (steps & MSYNC_SYNC)
			CHECK(msync(m, (size_t)len, MS_SYNC) == 0, "%s: msync of /dev/mtdblock1: errno %d", name, errno);
		munmap(m, (size_t)len);
		if (steps & FSYNC)
			CHECK(fsync(fd) == 0, "%s: fsync of /dev/mtdblock1: errno %d", name, errno);
		if (steps & SYNC) {
			sync();
			long dirty = meminfo_kb("Dirty:");
			CHECK(dirty == 0, "%s: Dirty %ld kB after sync()", name, dirty);
			close(fd);
			fd = -1;
		}
		int raw = open("/dev/mtd1", O_RDONLY);
		long n = raw < 0 ? -1 : pread(raw, buf, (size_t)len, at);
		long bad = -1;
		for (long i = 0; i < n; i++)
			if (buf[i] != new_byte(i + k)) {
				bad = i;
				break;
			}
		CHECK(n == len && bad < 0, "%s: /dev/mtd1 reads %ld bytes, first wrong at %ld", name, n, bad);
		close(raw);
		if (fd >= 0)
			close(fd);
	}
}

int main(void)
{
	mkdir(MNT, 0755);
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	int r = mount(FLASH, MNT, "yaffs2", 0, NULL);
	CHECK(r == 0, "mount %s: errno %d", FLASH, errno);
	if (r == 0) {
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
			run_case(&cases[i]);
		CHECK(remount() == 0, "umount and mount: errno %d", errno);
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
			check_case(&cases[i]);
		umount(MNT);
	}
	block_device();
	return musl_check_finish();
}
