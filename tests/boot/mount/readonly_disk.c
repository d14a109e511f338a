/*
 * A disk marked read-only (BLKROSET 1) and the file system on it, as a
 * program on musl meets them on the shipped kernel: YAFFS on the board's
 * rootfs partition, /dev/mtdblock1, mounted by the device file and by the
 * flash's own name "mtd1". While the disk is read-only, a read-write mount
 * and a remount without MS_RDONLY fail with EACCES and change nothing: the
 * mount stays read-only and no file can be made on it. Once the disk is
 * writable again the remount succeeds and a file written then is on the
 * flash at the next mount. A disk that turns read-only under a read-write
 * mount refuses a remount that keeps it writable, and takes one to
 * read-only.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "musl_check.h"

#define DISK "/dev/mtdblock1"
#define DIR_ "/mnt"
#define DISK_READ (256 * 1024)

static int set_read_only(int value)
{
	int fd = open(DISK, O_RDONLY);
	if (fd < 0)
		return -errno;
	int r = ioctl(fd, BLKROSET, &value) ? -errno : 0;
	int now = -1;
	ioctl(fd, BLKROGET, &now);
	close(fd);
	return r ? r : now;
}

/* 0 or the errno of mount(2). */
static int mount_err(const char *source, unsigned long flags)
{
	return mount(source, DIR_, "yaffs2", flags, NULL) ? errno : 0;
}

/* The options of DIR_'s line in /proc/mounts ("ro,..."), or "". */
static const char *options_of_mount(void)
{
	static char text[4096], options[128];
	options[0] = 0;
	int fd = open("/proc/mounts", O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
	if (fd >= 0)
		close(fd);
	text[n < 0 ? 0 : n] = 0;
	for (char *line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
		char source[64], dir[64], type[32];
		if (sscanf(line, "%63s %63s %31s %127s", source, dir, type, options) == 4 && !strcmp(dir, DIR_))
			return options;
	}
	options[0] = 0;
	return options;
}

/* 0 or the errno of making path and writing text to it (synced). */
static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return errno;
	int r = write(fd, text, strlen(text)) == (ssize_t)strlen(text) && !fsync(fd) ? 0 : errno;
	close(fd);
	return r;
}

/* The block devices' cached pages (Buffers in /proc/meminfo), in kB; -1
 * where it cannot be read. */
static long buffers_kb(void)
{
	static char text[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
	if (fd >= 0)
		close(fd);
	text[n < 0 ? 0 : n] = 0;
	const char *p = strstr(text, "Buffers:");
	return p ? strtol(p + strlen("Buffers:"), NULL, 10) : -1;
}

/* Bytes read of the disk's device file from its start, up to LEN. */
static long read_disk(long len)
{
	static char block[4096];
	int fd = open(DISK, O_RDONLY);
	if (fd < 0)
		return -errno;
	long total = 0;
	while (total < len) {
		long n = read(fd, block, sizeof(block));
		if (n <= 0)
			break;
		total += n;
	}
	close(fd);
	return total;
}

static const char *read_file(const char *path)
{
	static char text[256];
	text[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return "(none)";
	long n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n < 0 ? 0 : n] = 0;
	return text;
}

/* The mount of DIR_ is read-only and nothing can be made on it. */
static void check_still_read_only(const char *when)
{
	const char *options = options_of_mount();
	CHECK(!strncmp(options, "ro", 2) && (options[2] == ',' || !options[2]), "%s: /proc/mounts says ro: \"%s\"", when,
	      options);
	int fd = open(DIR_ "/new", O_WRONLY | O_CREAT, 0644);
	int err = fd < 0 ? errno : 0;
	if (fd >= 0)
		close(fd);
	CHECK(err == EROFS, "%s: a file cannot be made: errno %d", when, err);
	CHECK(access(DIR_ "/new", F_OK) && errno == ENOENT, "%s: and none is there", when);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir(DIR_, 0755);

	/* A fresh flash: the file system made and one file on it. */
	CHECK(mount_err(DISK, 0) == 0, "a read-write mount of the writable disk");
	CHECK(write_file(DIR_ "/kept", "kept\n") == 0, "a file written");
	CHECK(!umount(DIR_), "unmounted");

	CHECK(set_read_only(1) == 1, "BLKROSET 1: BLKROGET reads 1");
	/* The read-only disk, by both names. */
	static const struct {
		const char *source;
		unsigned long flags;
		int err;
	} refused[] = {
		{DISK, 0, EACCES},
		{"mtd1", 0, EACCES},
		{DISK, MS_SYNCHRONOUS, EACCES},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int err = mount_err(refused[i].source, refused[i].flags);
		CHECK(err == refused[i].err, "a read-write mount of %s (flags %#lx): errno %d, expected %d",
		      refused[i].source, refused[i].flags, err, refused[i].err);
		if (!err)
			umount(DIR_);
	}

	/* Mounted read-only, by either name: every remount that asks for
	 * writing is refused, one that stays read-only is not. */
	static const char *const sources[] = {DISK, "mtd1"};
	static const struct {
		unsigned long flags;
		int err;
	} remounts[] = {
		{MS_REMOUNT, EACCES},
		{MS_REMOUNT | MS_SYNCHRONOUS, EACCES},
		{MS_REMOUNT | MS_RDONLY, 0},
		{MS_REMOUNT | MS_RDONLY | MS_SYNCHRONOUS, 0},
	};
	for (unsigned s = 0; s < 2; s++) {
		CHECK(mount_err(sources[s], MS_RDONLY) == 0, "%s mounted read-only", sources[s]);
		for (unsigned i = 0; i < sizeof(remounts) / sizeof(remounts[0]); i++) {
			int err = mount_err(sources[s], remounts[i].flags);
			char when[96];
			snprintf(when, sizeof(when), "%s, remount with flags %#lx", sources[s], remounts[i].flags);
			CHECK(err == remounts[i].err, "%s: errno %d, expected %d", when, err, remounts[i].err);
			check_still_read_only(when);
		}
		CHECK(!strcmp(read_file(DIR_ "/kept"), "kept\n"), "%s: the file written before reads back", sources[s]);
		CHECK(!umount(DIR_), "%s unmounted", sources[s]);
	}

	/* Writable again: the remount to read-write succeeds and writes. */
	CHECK(set_read_only(0) == 0, "BLKROSET 0: BLKROGET reads 0");
	CHECK(mount_err(DISK, MS_RDONLY) == 0, "mounted read-only");
	CHECK(mount_err(DISK, MS_REMOUNT) == 0, "remounted read-write on the writable disk");
	CHECK(!strncmp(options_of_mount(), "rw", 2), "/proc/mounts says rw: \"%s\"", options_of_mount());
	CHECK(write_file(DIR_ "/made", "made\n") == 0, "a file written after the remount");
	/* The disk read through its device file: its pages stay cached. */
	long buffers_before = buffers_kb();
	CHECK(read_disk(DISK_READ) == DISK_READ, "%d bytes of the disk read", DISK_READ);
	long buffers_read = buffers_kb();
	CHECK(buffers_read >= buffers_before + DISK_READ / 1024 - 16, "Buffers %ld kB -> %ld kB after the read",
	      buffers_before, buffers_read);

	/* Read-only under the read-write mount. */
	CHECK(set_read_only(1) == 1, "BLKROSET 1 while mounted read-write");
	CHECK(mount_err(DISK, MS_REMOUNT) == EACCES, "a remount that stays read-write: EACCES");
	CHECK(!strncmp(options_of_mount(), "rw", 2), "and the mount is as it was: \"%s\"", options_of_mount());
	CHECK(mount_err(DISK, MS_REMOUNT | MS_RDONLY) == 0, "a remount to read-only succeeds");
	long buffers_ro = buffers_kb();
	CHECK(buffers_ro >= 0 && buffers_ro <= buffers_before + 16,
	      "the remount to read-only drops the disk's cached pages: Buffers %ld kB, %ld before the read", buffers_ro,
	      buffers_before);
	check_still_read_only("remounted read-only");
	CHECK(!umount(DIR_), "unmounted");

	CHECK(set_read_only(0) == 0, "BLKROSET 0");
	CHECK(mount_err(DISK, MS_RDONLY) == 0, "mounted again");
	CHECK(!strcmp(read_file(DIR_ "/made"), "made\n"), "the file written after the remount is on the flash: \"%s\"",
	      read_file(DIR_ "/made"));
	CHECK(!strcmp(read_file(DIR_ "/kept"), "kept\n"), "and the first one");
	CHECK(!umount(DIR_), "unmounted");
	return musl_check_finish();
}
