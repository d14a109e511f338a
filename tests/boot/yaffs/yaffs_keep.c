/*
 * What YAFFS keeps on the board's flash, from user mode on the shipped
 * kernel: /dev/mtdblock1, the rootfs partition, mounted at /mnt. The phase
 * is the kernel word "keep=PHASE" (keep_test.sh boots one image through
 * them in order, on each chip):
 *
 *   names   (the default) names of 256 characters are refused by every
 *           call that makes or renames one, and nothing is made; a
 *           directory whose entries go as they are listed (rm -r) is
 *           listed whole, and then removed
 *   write   files grown by truncate keep their size across a remount;
 *           a directory's times are those it had when sync returned;
 *           ends with a file grown and the power going (no unmount)
 *   check   the next start: the grown sizes and the directory times
 *   idle    a start that only reads, for the script to see that it
 *           neither programs nor erases
 *   flip    the chunk that holds the first bytes of "fl" has two bits of
 *           its tags flipped in every read: reading it fails with EIO and
 *           the kernel says why; the rest still reads
 */
#include "yaffs_files.h"

#define O_WRONLY 1
#define S_IFIFO 0010000

#define SYS_sync 4036
#define SYS_truncate64 4211
#define SYS_stat64 4213
#define SYS_getdents64 4219
#define ENAMETOOLONG 78

#define EIO 5

#define GROWN 2097152L

struct stat64 {
	unsigned int st_dev, pad0[3];
	unsigned long long st_ino;
	unsigned int st_mode, st_nlink, st_uid, st_gid, st_rdev, pad1[3];
	long long st_size;
	unsigned int st_atime_sec, st_atime_nsec, st_mtime_sec, st_mtime_nsec, st_ctime_sec, st_ctime_nsec;
	unsigned int st_blksize, pad2;
	unsigned long long st_blocks;
};

static char buf[16384];

static long sys_stat(const char *path, struct stat64 *st) { return __syscall2(SYS_stat64, (long)path, (long)st); }
static long truncate_to(const char *path, long size)
{
	/* o32: the 64-bit length in an aligned register pair (a2, a3). */
	return __syscall4(SYS_truncate64, (long)path, 0, size, 0);
}

/* n bytes at offset of path, or the read's error. */
static long read_at(const char *path, long offset, char *out, long n)
{
	int fd = open_file(path, O_RDONLY);
	if (fd < 0)
		return fd;
	__syscall3(SYS_lseek, fd, offset, 0);
	long got = 0, r = 0;
	while (got < n && (r = sys_read(fd, out + got, n - got)) > 0)
		got += r;
	sys_close(fd);
	return r < 0 ? r : got;
}

static long size_of(const char *path)
{
	struct stat64 st;
	long r = sys_stat(path, &st);
	return r < 0 ? r : (long)st.st_size;
}

static int all_zero(const char *p, long n)
{
	for (long i = 0; i < n; i++)
		if (p[i])
			return 0;
	return 1;
}

static void mount_flash(void)
{
	CHECK_EQ(sys_mount("/dev/mtdblock1", "/mnt", "yaffs2", 0, ""), 0, "mount the rootfs partition");
}

/* The first 12,345 bytes as written, then zeros to the grown end. */
static void check_grown(const char *path, int seed, const char *when)
{
	char name[96];
	static char want[12345];
	snprintf(name, sizeof(name), "%s: %s is %ld bytes", when, path, GROWN);
	CHECK_EQ(size_of(path), GROWN, name);
	if (seed) {
		fill(want, sizeof(want), seed);
		snprintf(name, sizeof(name), "%s: %s keeps its bytes", when, path);
		CHECK(read_at(path, 0, buf, sizeof(want)) == (long)sizeof(want) && !memcmp(buf, want, sizeof(want)), name);
	}
	snprintf(name, sizeof(name), "%s: %s reads zeros to its end", when, path);
	CHECK(read_at(path, seed ? 12345 : 0, buf, 4096) == 4096 && all_zero(buf, 4096) &&
		      read_at(path, GROWN - 4096, buf, 8192) == 4096 && all_zero(buf, 4096),
	      name);
}

static void setup(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	__syscall2(SYS_mkdir, (long)"/sys", 0555);
	__syscall2(SYS_mkdir, (long)"/mnt", 0755);
	sys_mount("proc", "/proc", "proc", 0, "");
	sys_mount("sysfs", "/sys", "sysfs", 0, "");
}

/* The word keep=PHASE of the kernel's command line, or "names". */
static const char *phase(void)
{
	static char line[1024];
	long n = read_at("/proc/cmdline", 0, line, sizeof(line) - 1);
	line[n > 0 ? n : 0] = 0;
	for (char *p = line; (p = strstr(p, "keep=")) != NULL; p += 5) {
		if (p != line && p[-1] != ' ')
			continue;
		char *end = p + 5;
		while (*end && *end != ' ' && *end != '\n')
			end++;
		*end = 0;
		return p + 5;
	}
	return "names";
}

/* ---- names ------------------------------------------------------------------------------ */

static int entries_in(const char *dir)
{
	int fd = open_file(dir, O_RDONLY);
	static char d[4096];
	long n;
	int count = 0;
	while ((n = __syscall3(SYS_getdents64, fd, (long)d, sizeof(d))) > 0)
		for (long off = 0; off < n; off += *(unsigned short *)(d + off + 16))
			count++;
	sys_close(fd);
	return count;
}

static void test_names(void)
{
	mount_flash();
	static char name[300];
	strcpy(name, "/mnt/");
	for (int i = 0; i < 256; i++)
		name[5 + i] = 'a' + i % 26;
	name[261] = 0;
	CHECK_EQ(write_file("/mnt/f", "f", 1, 1), 1, "a file to link and rename");
	int before = entries_in("/mnt");

	for (int call = 0; call < 6; call++) {
		static const char *const what[] = {"create", "mkdir", "mknod", "symlink", "link", "rename"};
		long r;
		switch (call) {
		case 0:
			r = open_file(name, O_WRONLY | O_CREAT);
			if (r >= 0)
				sys_close((int)r);
			break;
		case 1:
			r = __syscall2(SYS_mkdir, (long)name, 0755);
			break;
		case 2:
			r = __syscall3(SYS_mknod, (long)name, S_IFIFO | 0644, 0);
			break;
		case 3:
			r = __syscall2(SYS_symlink, (long)"f", (long)name);
			break;
		case 4:
			r = __syscall2(SYS_link, (long)"/mnt/f", (long)name);
			break;
		default:
			r = __syscall2(SYS_rename, (long)"/mnt/f", (long)name);
			if (r == 0)
				__syscall2(SYS_rename, (long)name, (long)"/mnt/f");
			break;
		}
		char label[64];
		snprintf(label, sizeof(label), "%s of 256 characters: ENAMETOOLONG", what[call]);
		CHECK_EQ(r, -ENAMETOOLONG, label);
		/* A name of its own for each call: what one made cannot be
		 * removed by its name when its header holds another. */
		name[5]++;
	}
	name[5] = 'a';
	struct stat64 st;
	CHECK_EQ(sys_stat(name, &st), -ENAMETOOLONG, "a lookup of 256 characters: ENAMETOOLONG");
	CHECK_EQ(entries_in("/mnt"), before, "nothing was made");
	CHECK_EQ(size_of("/mnt/f"), 1, "the renamed file is still there");
	name[260] = 0;
	CHECK_EQ(write_file(name, "", 0, 1), 0, "255 characters are a name");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

/* ---- a listing of entries that go as they are read ------------------------------------------ */

#define LISTED 150

static void test_listing(void)
{
	mount_flash();
	char path[64];
	CHECK_EQ(__syscall2(SYS_mkdir, (long)"/mnt/many", 0755), 0, "mkdir many");
	int made = 0;
	for (int i = 0; i < LISTED; i++) {
		snprintf(path, sizeof(path), "/mnt/many/entry-%03d", i);
		made += write_file(path, "", 0, 0) == 0;
	}
	CHECK_EQ(made, LISTED, "150 files in it");
	CHECK_EQ(entries_in("/mnt/many"), LISTED + 2, "a listing shows them and . and ..");

	static char d[512];
	long n;
	int fd = open_file("/mnt/many", O_RDONLY | O_DIRECTORY);
	int again = 0;
	CHECK(__syscall3(SYS_getdents64, fd, (long)d, sizeof(d)) > 0, "a first batch");
	CHECK_EQ(__syscall3(SYS_lseek, fd, 0, 0), 0, "and back to the start");
	while ((n = __syscall3(SYS_getdents64, fd, (long)d, sizeof(d))) > 0)
		for (long off = 0; off < n; off += *(unsigned short *)(d + off + 16))
			again++;
	CHECK_EQ(again, LISTED + 2, "which lists them all again");
	sys_close(fd);

	/* As rm -r does: each batch of entries removed before the next is
	 * read, a few at a time. */
	fd = open_file("/mnt/many", O_RDONLY | O_DIRECTORY);
	int seen = 0, removed = 0, twice = 0;
	static char gone[LISTED];
	while ((n = __syscall3(SYS_getdents64, fd, (long)d, sizeof(d))) > 0)
		for (long off = 0; off < n; off += *(unsigned short *)(d + off + 16)) {
			const char *entry = d + off + 19;
			if (strncmp(entry, "entry-", 6))
				continue;
			int i = (entry[6] - '0') * 100 + (entry[7] - '0') * 10 + (entry[8] - '0');
			if (i < 0 || i >= LISTED)
				continue;
			seen++;
			twice += gone[i];
			gone[i] = 1;
			snprintf(path, sizeof(path), "/mnt/many/%s", entry);
			removed += __syscall1(SYS_unlink, (long)path) == 0;
		}
	CHECK_EQ(n, 0, "the listing ends without an error");
	sys_close(fd);
	CHECK_EQ(seen, LISTED, "every entry was listed while the others went");
	CHECK_EQ(twice, 0, "none twice");
	CHECK_EQ(removed, LISTED, "and each removed");
	CHECK_EQ(entries_in("/mnt/many"), 2, "the directory is empty");
	CHECK_EQ(__syscall1(SYS_rmdir, (long)"/mnt/many"), 0, "rmdir many");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

/* ---- write, check ----------------------------------------------------------------------- */

struct times {
	unsigned int mtime, ctime;
};

static struct times times_of(const char *path)
{
	struct stat64 st;
	struct times t = {0, 0};
	if (sys_stat(path, &st) == 0) {
		t.mtime = st.st_mtime_sec;
		t.ctime = st.st_ctime_sec;
	}
	return t;
}

static void test_write(void)
{
	mount_flash();
	/* Chunk 1 of "fl" holds only this marker, for keep_test.sh to find. */
	for (int i = 0; i < 512; i++)
		buf[i] = "QUARN-FLIP-CHUNK"[i % 16];
	fill(buf + 512, 512, 5);
	CHECK_EQ(write_file("/mnt/fl", buf, 1024, 1), 1024, "the file whose tags the flip phase spoils");
	fill(buf, 12345, 3);
	CHECK_EQ(write_file("/mnt/rec", "", 0, 1), 0, "the record of the times, made first");
	CHECK(log_has("yaffs: Attempting MTD mount of") && !log_has("yaffs: yaffs:"), "the mount's line, one prefix");
	CHECK_EQ(write_file("/mnt/p", buf, 12345, 1), 12345, "a file to grow before the power goes");

	fill(buf, 12345, 1);
	CHECK_EQ(write_file("/mnt/g", buf, 12345, 1), 12345, "a 12,345-byte file");
	CHECK_EQ(truncate_to("/mnt/g", GROWN), 0, "truncate -s 2097152 of it");
	CHECK_EQ(write_file("/mnt/e", "", 0, 1), 0, "an empty file");
	CHECK_EQ(truncate_to("/mnt/e", GROWN), 0, "truncate -s 2097152 of it");
	check_grown("/mnt/g", 1, "grown");
	check_grown("/mnt/e", 0, "grown");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
	mount_flash();
	check_grown("/mnt/g", 1, "after a remount");
	check_grown("/mnt/e", 0, "after a remount");

	/* Directory times: the background thread's directory updates are off,
	 * so that the changes below wait for the sync, two seconds later. */
	int fd = open_file("/sys/module/yaffs/parameters/yaffs_bg_enable", O_WRONLY);
	CHECK_EQ(sys_write(fd, "0", 1), 1, "background updates off");
	sys_close(fd);
	CHECK_EQ(__syscall2(SYS_mkdir, (long)"/mnt/d", 0755), 0, "mkdir d");
	CHECK_EQ(write_file("/mnt/d/a", "a", 1, 1), 1, "a file in it");
	CHECK_EQ(__syscall2(SYS_rename, (long)"/mnt/d/a", (long)"/mnt/d/b"), 0, "renamed");
	CHECK_EQ(__syscall2(SYS_symlink, (long)"b", (long)"/mnt/d/l"), 0, "a symbolic link beside it");
	sleep(2);
	struct times d = times_of("/mnt/d"), root = times_of("/mnt");
	__syscall0(SYS_sync);
	struct times d2 = times_of("/mnt/d"), root2 = times_of("/mnt");
	CHECK(d.mtime == d2.mtime && d.ctime == d2.ctime, "sync leaves d's times");
	CHECK(root.mtime == root2.mtime && root.ctime == root2.ctime, "and the root's");
	char text[128];
	int n = snprintf(text, sizeof(text), "%u %u %u %u\n", d.mtime, d.ctime, root.mtime, root.ctime);
	fd = open_file("/mnt/rec", O_WRONLY);
	CHECK_EQ(sys_write(fd, text, n), n, "the times recorded");
	CHECK_EQ(__syscall1(SYS_fsync, fd), 0, "and synced");
	sys_close(fd);

	/* The power goes once the truncation returned: no unmount, no sync. */
	CHECK_EQ(truncate_to("/mnt/p", GROWN), 0, "truncate -s 2097152, then the power goes");
}

static void test_check(void)
{
	mount_flash();
	check_grown("/mnt/g", 1, "after the restart");
	check_grown("/mnt/e", 0, "after the restart");
	check_grown("/mnt/p", 3, "after the power cut");
	char text[128];
	long n = read_at("/mnt/rec", 0, text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	struct times d = times_of("/mnt/d"), root = times_of("/mnt");
	char now[128];
	snprintf(now, sizeof(now), "%u %u %u %u\n", d.mtime, d.ctime, root.mtime, root.ctime);
	CHECK_STR(now, text, "the directories' times as at the last sync");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

/* ---- idle, flip ------------------------------------------------------------------------- */

static void read_everything(void)
{
	static const char *const files[] = {"/mnt/g", "/mnt/e", "/mnt/p", "/mnt/rec", "/mnt/d/b"};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++)
		CHECK(read_at(files[i], 0, buf, sizeof(buf)) >= 0, files[i]);
	CHECK_EQ(entries_in("/mnt/d"), 4, "d holds b and l");
}

static void test_idle(void)
{
	mount_flash();
	read_everything();
	CHECK(read_at("/mnt/fl", 0, buf, 1024) == 1024 && !memcmp(buf, "QUARN-FLIP-CHUNK", 16), "fl reads");
	/* Time for the background thread to do whatever it would: its
	 * collection takes a block of more live chunks the longer it idles. */
	sleep(20);
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

static void test_flip(void)
{
	mount_flash();
	CHECK(log_has("has unreadable tags"), "the mount tells of the unreadable tags");
	CHECK_EQ(read_at("/mnt/fl", 0, buf, 1024), -EIO, "the spoilt chunk reads as EIO, not zeros");
	CHECK(read_at("/mnt/fl", 512, buf, 512) == -EIO, "its page with it (one page holds both chunks)");
	CHECK(log_has("has unreadable tags"), "and the read says why");
	read_everything();
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

int main(void)
{
	setup();
	const char *p = phase();
	if (!strcmp(p, "names")) {
		test_names();
		test_listing();
	}
	else if (!strcmp(p, "write"))
		test_write();
	else if (!strcmp(p, "check"))
		test_check();
	else if (!strcmp(p, "idle"))
		test_idle();
	else if (!strcmp(p, "flip"))
		test_flip();
	else
		CHECK(0, "keep=names, write, check, idle or flip");
	return quarn_test_finish();
}
