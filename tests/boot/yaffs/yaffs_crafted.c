/*
 * Objects no kernel writes, crafted by mkyaffs into the rootfs partition
 * (crafted_test.sh), mounted from /dev/mtdblock1 and used as root, run as
 * /init on the shipped kernel with either chip. None may halt the board:
 *
 *   - a header's mode that disagrees with its kind: a file, a directory or
 *     a symbolic link is taken by its kind; a special object whose mode is
 *     no device, FIFO or socket is refused (EIO) and can still be removed;
 *     a write to it fails and leaves the flash as it was
 *   - hard links to a file work; to a directory, to another link or to
 *     themselves they lead nowhere (ENOENT), as those to no object do
 *   - a header whose parent is a file puts the object in lost+found; a
 *     mount that empties lost+found removes what it holds, hard links
 *     among its objects included; an object in the unlinked directory is
 *     gone, and a link to it leads nowhere
 *   - a size beyond the largest file, or a negative one, is ignored; a
 *     write beyond the largest file fails with EFBIG
 *
 * The image (crafted_test.sh, in the same order): object 0x300 "target" is
 * a file of 100 bytes in one data chunk; the others are headers alone.
 * Prints "N passed, M failed" and restarts.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "musl_check.h"

#define MNT "/mnt"
#define FLASH "/dev/mtdblock1"
#define OPTIONS "empty-lost-and-found-off"

enum outcome {
	FILE_OK,    /* a regular file that reads and takes an append */
	DIR_OK,	    /* a directory that takes a new file */
	LINK_OK,    /* a symbolic link to "target" */
	FIFO_OK,    /* a FIFO */
	CHR_OK,	    /* a character device, 1:3 */
	REFUSED,    /* stat and open fail with EIO; unlink removes it */
	NOWHERE,    /* ENOENT, though the directory may list the name */
	TARGET,	    /* the same inode as "target" */
	LOST_FOUND, /* not in the root: in lost+found */
	BOUNDED,    /* a file whose header's size was ignored: 0, no data */
};

static const struct {
	const char *name;
	enum outcome want;
} objects[] = {
	{"sp_reg", REFUSED}, {"sp_dir", REFUSED},   {"sp_lnk", REFUSED},	{"sp_none", REFUSED},
	{"sp_fifo", FIFO_OK}, {"sp_chr", CHR_OK},   {"file_dir", FILE_OK},	{"dir_reg", DIR_OK},
	{"lnk_chr", LINK_OK}, {"hl_file", TARGET},   {"hl_dir", NOWHERE},	{"hl_hl", NOWHERE},
	{"hl_self", NOWHERE}, {"hl_none", NOWHERE},  {"hl_sp", REFUSED},	{"orphan", LOST_FOUND},
	{"huge", BOUNDED},    {"negative", BOUNDED}, {"largest", BOUNDED},	{"illegal", NOWHERE},
	{"gone", NOWHERE},    {"hl_gone", NOWHERE},
};

static char buf[8192];

static void check_file(const char *name, const char *path)
{
	struct stat st;
	CHECK(stat(path, &st) == 0 && S_ISREG(st.st_mode), "%s: stat: errno %d, mode %o", name, errno, st.st_mode);
	int fd = open(path, O_WRONLY | O_APPEND);
	CHECK(fd >= 0 && write(fd, "x", 1) == 1 && fsync(fd) == 0, "%s: append: errno %d", name, errno);
	if (fd >= 0)
		close(fd);
	fd = open(path, O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, buf, sizeof(buf));
	if (fd >= 0)
		close(fd);
	CHECK(n == (long)st.st_size + 1 && buf[n - 1] == 'x', "%s: read %ld bytes after the append, size was %lld", name, n,
	      (long long)st.st_size);
}

static void check_object(const char *name, enum outcome want)
{
	char path[128];
	snprintf(path, sizeof(path), MNT "/%s", name);
	struct stat st;
	memset(&st, 0, sizeof(st));
	int r = lstat(path, &st);
	int e = errno;
	switch (want) {
	case FILE_OK:
		check_file(name, path);
		break;
	case DIR_OK: {
		CHECK(r == 0 && S_ISDIR(st.st_mode), "%s: lstat %d errno %d mode %o", name, r, e, st.st_mode);
		char inner[160];
		snprintf(inner, sizeof(inner), "%s/inner", path);
		int fd = open(inner, O_WRONLY | O_CREAT, 0644);
		CHECK(fd >= 0 && write(fd, "in", 2) == 2, "%s: a file inside: errno %d", name, errno);
		if (fd >= 0)
			close(fd);
		DIR *d = opendir(path);
		int found = 0;
		for (struct dirent *de; d && (de = readdir(d));)
			found += !strcmp(de->d_name, "inner");
		if (d)
			closedir(d);
		CHECK(found == 1, "%s: the listing shows inner %d times", name, found);
		break;
	}
	case LINK_OK: {
		CHECK(r == 0 && S_ISLNK(st.st_mode), "%s: lstat %d errno %d mode %o", name, r, e, st.st_mode);
		char target[64] = {0};
		long n = readlink(path, target, sizeof(target) - 1);
		CHECK(n == 6 && !strcmp(target, "target"), "%s: readlink %ld \"%s\"", name, n, target);
		break;
	}
	case FIFO_OK:
		CHECK(r == 0 && S_ISFIFO(st.st_mode), "%s: lstat %d errno %d mode %o", name, r, e, st.st_mode);
		break;
	case CHR_OK: {
		CHECK(r == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3,
		      "%s: lstat %d errno %d mode %o rdev %u:%u", name, r, e, st.st_mode, major(st.st_rdev),
		      minor(st.st_rdev));
		int fd = open(path, O_WRONLY | O_APPEND);
		CHECK(fd >= 0 && write(fd, "x", 1) == 1, "%s: write to the null device: errno %d", name, errno);
		if (fd >= 0)
			close(fd);
		break;
	}
	case REFUSED: {
		CHECK(r == -1 && e == EIO, "%s: lstat gives %d, errno %d (mode %o)", name, r, e, st.st_mode);
		/* The board's own `echo x >> NAME`. */
		int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
		e = errno;
		long w = fd < 0 ? -1 : write(fd, "x", 1);
		CHECK(fd < 0 && e == EIO, "%s: open for appending: fd %d errno %d, write %ld", name, fd, e, w);
		if (fd >= 0)
			close(fd);
		fd = open(path, O_RDONLY);
		e = errno;
		CHECK(fd < 0 && e == EIO, "%s: open for reading: fd %d errno %d", name, fd, e);
		if (fd >= 0)
			close(fd);
		break;
	}
	case NOWHERE: {
		CHECK(r == -1 && e == ENOENT, "%s: lstat gives %d, errno %d (mode %o)", name, r, e, st.st_mode);
		int fd = open(path, O_WRONLY | O_APPEND);
		CHECK(fd < 0 && errno == ENOENT, "%s: open: fd %d errno %d", name, fd, errno);
		if (fd >= 0)
			close(fd);
		break;
	}
	case TARGET: {
		struct stat t;
		CHECK(r == 0 && stat(MNT "/target", &t) == 0 && st.st_ino == t.st_ino && t.st_nlink == 2,
		      "%s: lstat %d errno %d ino %lu, target's %lu nlink %lu", name, r, e, (unsigned long)st.st_ino,
		      (unsigned long)t.st_ino, (unsigned long)t.st_nlink);
		break;
	}
	case LOST_FOUND: {
		CHECK(r == -1 && e == ENOENT, "%s: in the root: lstat %d errno %d", name, r, e);
		snprintf(path, sizeof(path), MNT "/lost+found/%s", name);
		CHECK(stat(path, &st) == 0 && S_ISREG(st.st_mode), "%s: in lost+found: errno %d", name, errno);
		break;
	}
	case BOUNDED: {
		/* Within the largest file of the chip (a chunk's bytes, statfs's
		   block size, times the last chunk number): here none but what
		   the data holds, no data. */
		CHECK(r == 0 && S_ISREG(st.st_mode) && st.st_size == 0, "%s: lstat %d errno %d size %lld", name, r, e,
		      (long long)st.st_size);
		int fd = open(path, O_RDWR);
		CHECK(fd >= 0, "%s: open: errno %d", name, errno);
		if (fd < 0)
			break;
		long n = pread(fd, buf, 512, st.st_size > 4096 ? st.st_size - 4096 : 0);
		int zero = 1;
		for (long i = 0; i < n; i++)
			zero &= !buf[i];
		CHECK(n >= 0 && zero, "%s: read near the end gives %ld, zeros %d", name, n, zero);
		CHECK(pwrite(fd, "y", 1, 10) == 1 && pread(fd, buf, 1, 10) == 1 && buf[0] == 'y',
		      "%s: a byte written at 10: errno %d", name, errno);
		CHECK(ftruncate(fd, 100) == 0 && fstat(fd, &st) == 0 && st.st_size == 100, "%s: truncated: errno %d size %lld",
		      name, errno, (long long)st.st_size);
		close(fd);
		break;
	}
	}
}

/* The board's chip has 16 KiB blocks (mtd0's erase size in /proc/mtd),
 * the large one 128 KiB. */
static int board_chip(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	FILE *f = fopen("/proc/mtd", "r");
	char line[128];
	unsigned long size, erase = 0;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "mtd0: %lx %lx", &size, &erase) == 2)
			break;
	if (f)
		fclose(f);
	CHECK(erase == 0x4000 || erase == 0x20000, "mtd0's erase size %lx", erase);
	return erase == 0x4000;
}

int main(void)
{
	mkdir(MNT, 0755);
	/* lost+found is kept as the flash has it. */
	int r = mount(FLASH, MNT, "yaffs2", 0, OPTIONS);
	CHECK(r == 0, "mount %s: errno %d", FLASH, errno);
	if (r)
		return musl_check_finish();
	struct stat t;
	CHECK(stat(MNT "/target", &t) == 0 && t.st_size == 100, "target: errno %d size %lld", errno, (long long)t.st_size);
	for (size_t i = 0; i < sizeof(objects) / sizeof(objects[0]); i++)
		check_object(objects[i].name, objects[i].want);
	/* The largest file: on the board's chip (YAFFS1, whose tags hold a
	   chunk number of 20 bits) 0xFFFFF chunks of 512 bytes, on the large
	   one 0x0FFFFFFF of 2048. A write past it fails with EFBIG and leaves
	   every block as it was (crafted_test.sh counts bad blocks after). */
	int small = board_chip();
	long long largest = small ? 512LL * 0xFFFFF : 2048LL * 0x0FFFFFFF;
	int fd = open(MNT "/far", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0, "far: errno %d", errno);
	long w = pwrite(fd, "z", 1, largest - 1);
	CHECK(w == 1, "far: a byte at %lld, the last of the largest file: %ld errno %d", largest - 1, w, errno);
	w = pwrite(fd, "z", 1, largest);
	CHECK(w == -1 && errno == EFBIG, "far: a byte at %lld: %ld errno %d", largest, w, errno);
	w = pwrite(fd, "z", 1, 1LL << 30);
	CHECK(small ? (w == -1 && errno == EFBIG) : w == 1, "far: a byte at 1 GiB: %ld errno %d", w, errno);
	CHECK(fsync(fd) == 0, "far: fsync: errno %d", errno);
	close(fd);
	/* A refused object is still removed by name, and the flash keeps
	   nothing of the writes that were refused. */
	CHECK(unlink(MNT "/sp_reg") == 0, "unlink sp_reg: errno %d", errno);
	CHECK(umount(MNT) == 0 && mount(FLASH, MNT, "yaffs2", 0, OPTIONS) == 0, "remount: errno %d", errno);
	struct stat st;
	CHECK(lstat(MNT "/sp_reg", &st) == -1 && errno == ENOENT, "sp_reg after its unlink and a remount: errno %d",
	      errno);
	CHECK(lstat(MNT "/sp_dir", &st) == -1 && errno == EIO, "sp_dir after a remount: errno %d", errno);
	CHECK(stat(MNT "/file_dir", &st) == 0 && S_ISREG(st.st_mode), "file_dir after a remount: mode %o", st.st_mode);
	CHECK(umount(MNT) == 0, "umount: errno %d", errno);
	/* The default mount empties lost+found: objects there with hard links
	   among themselves go too, whichever the scan met first. */
	CHECK(mount(FLASH, MNT, "yaffs2", 0, NULL) == 0, "the mount that empties lost+found: errno %d", errno);
	DIR *d = opendir(MNT "/lost+found");
	int left = 0;
	for (struct dirent *de; d && (de = readdir(d));)
		left += strcmp(de->d_name, ".") && strcmp(de->d_name, "..");
	if (d)
		closedir(d);
	CHECK(d && left == 0, "lost+found holds %d entries after it was emptied", left);
	CHECK(stat(MNT "/target", &st) == 0 && st.st_size == 100, "target after emptying: errno %d", errno);
	umount(MNT);
	return musl_check_finish();
}
