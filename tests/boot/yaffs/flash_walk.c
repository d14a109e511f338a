/*
 * The flash fuzzer's walker, run as /init on the shipped kernel over a
 * file system that `mkyaffs fuzz` drew into the boot partition (mtd0):
 * mounts it from /dev/mtdblock0, walks the tree and uses every object as
 * root would (lstat, listings, reads at odd offsets, appends, writes past
 * the end, truncation, shared mappings and msync, links, renames,
 * removals, attribute changes, extended attributes), unmounts, mounts
 * again and walks it once more read-only, then unmounts. Device nodes are
 * only looked at (what they name is not the flash's), and files are never
 * opened through links.
 *
 * The kernel words after the options: "flashwalk SEED". Errors of the
 * calls are the flash's business; what counts is that the kernel stays
 * whole (the caller reads the console for complaints) and that a mount
 * that once succeeded succeeds again after the walk's writes. Prints
 * "flash walk: ..." figures and "N passed, M failed", and restarts.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "musl_check.h"

#define MNT "/mnt"
#define FLASH "/dev/mtdblock0"
#define MAX_ENTRIES 600
#define MAX_DEPTH 6

static uint32_t state;
static uint32_t rnd(void)
{
	state ^= state << 13;
	state ^= state >> 17;
	state ^= state << 5;
	return state;
}
static int chance(unsigned percent) { return rnd() % 100 < percent; }
/* A random offset below n (any size a crafted file may show), 0 for none. */
static off_t below(off_t n) { return n > 0 ? (off_t)(((uint64_t)rnd() << 32 | rnd()) % (uint64_t)n) : 0; }

static long entries, calls, errors;
static uint8_t buf[16384];

static void note(long r)
{
	calls++;
	if (r < 0)
		errors++;
}

static void use_file(const char *path, const struct stat *st, int writing)
{
	int fd = open(path, (writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK);
	note(fd);
	if (fd < 0)
		return;
	long got = 0, n;
	while (got < 65536 && (n = read(fd, buf, sizeof(buf))) > 0)
		got += n;
	note(n);
	off_t size = st->st_size;
	off_t spots[] = {size - 1, size, size + 10, size / 2, (off_t)1 << 31, (off_t)1 << 40, -1};
	for (size_t i = 0; i < sizeof(spots) / sizeof(spots[0]); i++)
		note(pread(fd, buf, 512, spots[i]));
	if (writing) {
		for (size_t i = 0; i < 64; i++)
			buf[i] = (uint8_t)rnd();
		if (chance(60))
			note(pwrite(fd, buf, 1 + rnd() % 64, size));
		if (chance(40))
			note(pwrite(fd, buf, 1 + rnd() % 64, below(size < ((off_t)1 << 40) ? 2 * size + 4096 : size)));
		if (chance(10))
			note(pwrite(fd, buf, 16, ((off_t)1 << 30) + rnd() % 4096));
		if (chance(25))
			note(ftruncate(fd, size ? below(size < ((off_t)1 << 40) ? 2 * size + 1 : size) : rnd() % 9000));
		struct stat now;
		if (fstat(fd, &now) == 0 && now.st_size > 0 && chance(50)) {
			size_t len = now.st_size < 3 * 4096 ? (size_t)now.st_size : 3 * 4096;
			uint8_t *m = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
			note(m == MAP_FAILED ? -1 : 0);
			if (m != MAP_FAILED) {
				m[rnd() % len] ^= 0x5a;
				m[0] ^= 0xa5;
				note(msync(m, len, MS_SYNC));
				munmap(m, len);
			}
		}
		if (chance(50))
			note(fsync(fd));
		if (chance(30)) {
			note(fsetxattr(fd, "user.fuzz", buf, 1 + rnd() % 40, 0));
			note(fgetxattr(fd, "user.fuzz", buf, sizeof(buf)));
		}
	}
	close(fd);
}

static void walk(const char *dir, int depth, int writing)
{
	DIR *d = opendir(dir);
	note(d ? 0 : -1);
	if (!d)
		return;
	static char names[MAX_DEPTH + 1][64][260];
	int count = 0;
	for (struct dirent *de; count < 64 && (de = readdir(d));) {
		if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
			continue;
		snprintf(names[depth][count++], 260, "%s", de->d_name);
	}
	closedir(d);
	for (int i = 0; i < count && entries < MAX_ENTRIES; i++) {
		entries++;
		char path[768];
		snprintf(path, sizeof(path), "%s/%s", dir, names[depth][i]);
		struct stat st;
		int r = lstat(path, &st);
		note(r);
		note(listxattr(path, (char *)buf, sizeof(buf)));
		note(lgetxattr(path, "user.fuzz", buf, sizeof(buf)));
		if (r)
			continue;
		if (S_ISDIR(st.st_mode)) {
			if (depth < MAX_DEPTH)
				walk(path, depth + 1, writing);
			if (writing && chance(30)) {
				char inner[800];
				snprintf(inner, sizeof(inner), "%s/new%u", path, rnd() % 100);
				int fd = open(inner, O_WRONLY | O_CREAT | O_EXCL, 0644);
				note(fd);
				if (fd >= 0) {
					note(write(fd, buf, 1 + rnd() % 3000));
					close(fd);
				}
				snprintf(inner, sizeof(inner), "%s/dir%u", path, rnd() % 100);
				note(mkdir(inner, 0755));
				if (chance(50))
					note(rmdir(inner));
			}
		} else if (S_ISREG(st.st_mode)) {
			use_file(path, &st, writing);
		} else if (S_ISLNK(st.st_mode)) {
			char target[512];
			note(readlink(path, target, sizeof(target)));
			struct stat to;
			note(stat(path, &to));
		}
		if (!writing)
			continue;
		/* The attribute changes, then now and then a new name or none. */
		if (chance(20))
			note(lchown(path, rnd() % 2000, rnd() % 2000));
		if (chance(20) && !S_ISLNK(st.st_mode))
			note(chmod(path, (st.st_mode & 07777) ^ 0222));
		if (chance(10)) {
			struct timeval tv[2] = {{rnd(), 0}, {rnd(), 0}};
			note(lutimes(path, tv));
		}
		char other[800];
		snprintf(other, sizeof(other), "%s/moved%u", dir, rnd() % 50);
		if (chance(8) && !S_ISDIR(st.st_mode))
			note(link(path, other));
		else if (chance(8))
			note(rename(path, other));
		else if (chance(8))
			note(S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path));
	}
}

int main(int argc, char **argv)
{
	uint32_t seed = 1;
	for (int i = 1; i + 1 < argc; i++)
		if (!strcmp(argv[i], "flashwalk"))
			seed = (uint32_t)strtoul(argv[i + 1], NULL, 0);
	state = seed * 2654435761u + 7;
	mkdir(MNT, 0755);
	/* Now and then lost+found is kept, or the first mount is read-only
	   and a remount makes it writable. */
	const char *options = chance(50) ? "empty-lost-and-found-off" : NULL;
	int readonly = chance(20);
	if (mount(FLASH, MNT, "yaffs2", readonly ? MS_RDONLY : 0, options)) {
		printf("flash walk: the mount refused the flash: errno %d\n", errno);
		CHECK(1, "a refused mount");
		return musl_check_finish();
	}
	walk(MNT, 0, 0);
	if (readonly)
		CHECK(mount(FLASH, MNT, "yaffs2", MS_REMOUNT, options) == 0, "remount read-write: errno %d", errno);
	walk(MNT, 0, 1);
	sync();
	CHECK(umount(MNT) == 0, "umount after the walk: errno %d", errno);
	CHECK(mount(FLASH, MNT, "yaffs2", 0, options) == 0, "the mount after the walk's writes: errno %d", errno);
	walk(MNT, 0, 0);
	CHECK(umount(MNT) == 0, "the last umount: errno %d", errno);
	printf("flash walk: %ld entries, %ld calls, %ld failed\n", entries, calls, errors);
	return musl_check_finish();
}
