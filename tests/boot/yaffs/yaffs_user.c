/*
 * YAFFS mounted on the emulator's NAND flash, from user mode. The test
 * kernel's two small RAM disks only name the flash: a YAFFS mount uses the
 * MTD device whose number is the disk's minor (/dev/flashname0, 240:0, is
 * mtd0; /dev/flashname1, 241:1, is mtd1, the board's 60 MiB rootfs).
 *
 *   yaffs_user board   the board chip: version choice, statfs, files,
 *                      directories, links, xattrs, names, background
 *                      threads, a remount, /proc/yaffs; leaves a tree
 *   yaffs_user again   the next start on the same image: the tree is there
 *   yaffs_user ro      "-o ro" on that image (a file unlinked while open,
 *                      dirty blocks) writes nothing
 *   yaffs_user rw      a remount to read-write does the clean-up
 *   yaffs_user large   the large chip: YAFFS2, checkpoints, summaries
 *   yaffs_user worn    worn blocks (--nand-worn) are retired, nothing lost
 *   yaffs_user image   prints the tree of an image mkyaffs made
 *                      (mkyaffs_test.sh)
 */
#include "yaffs_files.h"

#define SYS_chmod 4015
#define SYS_sync 4036
#define SYS_chown 4202
#define SYS_ftruncate64 4212
#define SYS_stat64 4213
#define SYS_getdents64 4219
#define SYS_setxattr 4224
#define SYS_getxattr 4227
#define SYS_listxattr 4230
#define SYS_removexattr 4233
#define SYS_statfs64 4255
#define MS_RDONLY 1
#define MS_REMOUNT 0x20
#define ENOTEMPTY 93
#define ENAMETOOLONG 78
#define ENODATA 61
#define ENOSPC 28
#define EEXIST 17
#define ERANGE 34
#define XATTR_CREATE 1
#define XATTR_REPLACE 2

static char buf[65536];

static unsigned int crc(const char *p, long n)
{
	unsigned int c = 0xffffffff;
	for (long i = 0; i < n; i++) {
		c ^= (unsigned char)p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xedb88320 & -(c & 1));
	}
	return ~c;
}

static long file_size(const char *path)
{
	unsigned int st[40];
	long r = __syscall2(SYS_stat64, (long)path, (long)st);
	return r < 0 ? r : (long)st[14]; /* st_size, low word */
}

static unsigned int link_count(const char *path)
{
	unsigned int st[40];
	if (__syscall2(SYS_stat64, (long)path, (long)st) < 0)
		return 0;
	return st[7];
}

/* A text of the tree under dir: "name size crc" per file, "name/" per
 * directory, "name -> target" per link, sorted as the directory lists. */
static char tree_text[16384];
static int tree_len;

static void tree_walk(const char *dir, int depth)
{
	int fd = open_file(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return;
	static char dents[8][4096];
	char *d = dents[depth];
	long n;
	while ((n = __syscall3(SYS_getdents64, fd, (long)d, 4096)) > 0) {
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(d + off + 16);
			unsigned char type = *(unsigned char *)(d + off + 18);
			const char *name = d + off + 19;
			off += reclen;
			if (!strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, "lost+found"))
				continue;
			char path[512];
			snprintf(path, sizeof(path), "%s/%s", dir, name);
			if (type == 4) {
				tree_len += snprintf(tree_text + tree_len, sizeof(tree_text) - tree_len, "%s/\n", path + 4);
				if (depth < 7)
					tree_walk(path, depth + 1);
			} else if (type == 10) {
				char target[256];
				long t = __syscall3(SYS_readlink, (long)path, (long)target, sizeof(target) - 1);
				target[t > 0 ? t : 0] = 0;
				tree_len += snprintf(tree_text + tree_len, sizeof(tree_text) - tree_len, "%s -> %s\n",
						     path + 4, target);
			} else {
				long size = read_file(path, buf, sizeof(buf));
				tree_len += snprintf(tree_text + tree_len, sizeof(tree_text) - tree_len, "%s %ld %08x\n",
						     path + 4, size, size > 0 ? crc(buf, size) : 0);
			}
		}
	}
	sys_close(fd);
}

/* The lines of text in byte order (listings come newest first in memory
 * and in flash order after a scan). */
static void sort_lines(char *text)
{
	static char copy[16384];
	static char *lines[256];
	int n = 0;
	strcpy(copy, text);
	for (char *p = copy; *p && n < 256;) {
		lines[n++] = p;
		char *nl = strchr(p, '\n');
		if (!nl)
			break;
		*nl = 0;
		p = nl + 1;
	}
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && strcmp(lines[j - 1], lines[j]) > 0; j--) {
			char *t = lines[j];
			lines[j] = lines[j - 1];
			lines[j - 1] = t;
		}
	int len = 0;
	for (int i = 0; i < n; i++)
		len += snprintf(text + len, 16384 - len, "%s\n", lines[i]);
}

static const char *tree(void)
{
	tree_len = 0;
	tree_text[0] = 0;
	tree_walk("/mnt", 0);
	sort_lines(tree_text);
	return tree_text;
}

/* Whether a task named name runs (its /proc/N/comm). */
static int thread_seen(const char *name)
{
	int fd = open_file("/proc", O_RDONLY | O_DIRECTORY);
	static char d[8192];
	long n;
	int found = 0;
	while ((n = __syscall3(SYS_getdents64, fd, (long)d, sizeof(d))) > 0) {
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(d + off + 16);
			const char *pid = d + off + 19;
			off += reclen;
			if (pid[0] < '0' || pid[0] > '9')
				continue;
			char path[64], comm[32];
			snprintf(path, sizeof(path), "/proc/%s/comm", pid);
			long r = read_file(path, comm, sizeof(comm) - 1);
			comm[r > 0 ? r : 0] = 0;
			if (r > 0 && comm[r - 1] == '\n')
				comm[r - 1] = 0;
			if (!strcmp(comm, name))
				found = 1;
		}
	}
	sys_close(fd);
	return found;
}

/* The same, once a thread that was asked to stop has had time to go. */
static int thread_runs(const char *name)
{
	for (int i = 0; i < 20 && thread_seen(name); i++)
		usleep(10000);
	return thread_seen(name);
}

static void setup(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, "");
	__syscall2(SYS_mkdir, (long)"/mnt", 0755);
	__syscall2(SYS_mkdir, (long)"/mnt2", 0755);
}

static char long_name[300], long_alias[200];

static void make_names(void)
{
	strcpy(long_name, "/mnt/");
	for (int i = 0; i < 255; i++)
		long_name[5 + i] = 'a' + i % 26;
	long_name[260] = 0;
	for (int i = 0; i < 160; i++)
		long_alias[i] = 'A' + i % 26;
	long_alias[160] = 0;
}

/* The tree the board phase leaves and the next start checks. */
static const char *expected_tree(void)
{
	static char text[16384];
	fill(buf, 10000, 3);
	unsigned int c1 = crc(buf, 10000);
	fill(buf, 5000, 4);
	unsigned int c2 = crc(buf, 5000);
	char name254[256];
	memcpy(name254, long_name + 5, 254);
	name254[254] = 0;
	char alias159[160];
	memcpy(alias159, long_alias, 159);
	alias159[159] = 0;
	snprintf(text, sizeof(text),
		 "/%s 0 00000000\n/link 10000 %08x\n/lnk -> %s\n/dir/\n/dir/moved 5000 %08x\n/synced 10000 %08x\n",
		 name254, c1, alias159, c2, c1);
	sort_lines(text);
	return text;
}

static void test_board(void)
{
	log_clear();
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, ""), 0, "mount -t yaffs2 on mtd1");
	CHECK(log_has("yaffs: auto selecting yaffs1"), "the board chip: \"auto selecting yaffs1\"");
	CHECK(thread_runs("yaffs-bg-0"), "the first writable mount runs yaffs-bg-0");

	unsigned int st[24];
	CHECK_EQ(__syscall3(SYS_statfs64, (long)"/mnt", 96, (long)st), 0, "statfs");
	CHECK_EQ(st[0], 0x5941FF53, "statfs: the YAFFS magic");
	CHECK_EQ(st[1], 4096, "statfs: 4096-byte blocks");
	CHECK_EQ(st[4], 15360, "statfs: 15360 blocks on the 60 MiB partition");
	CHECK(st[6] > 14000 && st[6] <= 15360, "statfs: nearly all free");

	CHECK_EQ(sys_mount("/dev/flashname0", "/mnt2", "yaffs", 0, ""), 0, "a second writable mount, on mtd0");
	CHECK(thread_runs("yaffs-bg-1"), "the second runs yaffs-bg-1");
	CHECK_EQ(sys_umount("/mnt2"), 0, "umount of the second");
	CHECK(!thread_runs("yaffs-bg-1"), "its thread ends with it");
	CHECK_EQ(sys_mount("/dev/flashname0", "/mnt2", "yaffs", MS_RDONLY, ""), 0, "a read-only mount of mtd0");
	CHECK(!thread_runs("yaffs-bg-1"), "a read-only mount has no thread");
	CHECK_EQ(write_file("/mnt2/x", "x", 1, 0), -30, "a read-only mount refuses a file (EROFS)");
	CHECK_EQ(sys_umount("/mnt2"), 0, "umount of the read-only mount");
	CHECK_EQ(sys_mount("/dev/flashname0", "/mnt2", "yaffs", 0, "no-such-option"), -EINVAL, "a bad option fails");
	CHECK(log_has("yaffs: Bad mount option \"no-such-option\""), "and is named");

	/* Files and their data. */
	fill(buf, 10000, 3);
	CHECK_EQ(write_file("/mnt/synced", buf, 10000, 1), 10000, "a 10000-byte file, synced");
	char back[10000];
	CHECK_EQ(read_file("/mnt/synced", back, sizeof(back)), 10000, "reads back whole");
	CHECK(!memcmp(back, buf, 10000), "with its bytes");
	CHECK_EQ(__syscall2(SYS_mkdir, (long)"/mnt/dir", 0755), 0, "mkdir");
	fill(buf, 5000, 4);
	CHECK_EQ(write_file("/mnt/dir/file", buf, 5000, 0), 5000, "a file in it");
	CHECK_EQ(__syscall2(SYS_rename, (long)"/mnt/dir/file", (long)"/mnt/dir/moved"), 0, "rename");
	CHECK_EQ(file_size("/mnt/dir/file"), -ENOENT, "the old name is gone");
	CHECK_EQ(__syscall1(SYS_rmdir, (long)"/mnt/dir"), -ENOTEMPTY, "rmdir of a full directory: ENOTEMPTY");
	CHECK_EQ(write_file("/mnt/gone", "abc", 3, 0), 3, "a file to remove");
	CHECK_EQ(__syscall1(SYS_unlink, (long)"/mnt/gone"), 0, "unlink");
	CHECK_EQ(file_size("/mnt/gone"), -ENOENT, "is gone");

	/* Truncation and appending. */
	int fd = open_file("/mnt/t", O_RDWR | O_CREAT | O_TRUNC);
	sys_write(fd, buf, 5000);
	CHECK_EQ(__syscall3(SYS_ftruncate64, fd, 0, 1000), 0, "ftruncate to 1000");
	sys_close(fd);
	CHECK_EQ(file_size("/mnt/t"), 1000, "the size is 1000");
	fd = open_file("/mnt/t", O_RDWR | O_APPEND);
	__syscall3(SYS_lseek, fd, 0, 0);
	sys_write(fd, "tail", 4);
	sys_close(fd);
	CHECK_EQ(read_file("/mnt/t", back, sizeof(back)), 1004, "O_APPEND writes at the end");
	CHECK(!memcmp(back, buf, 1000) && !memcmp(back + 1000, "tail", 4), "keeping the kept bytes");
	CHECK_EQ(__syscall1(SYS_unlink, (long)"/mnt/t"), 0, "unlink t");

	/* Names and links. */
	make_names();
	CHECK_EQ(write_file(long_name, "", 0, 0), 0, "a 255-character name");
	long_alias[159] = 0;
	CHECK_EQ(__syscall2(SYS_symlink, (long)long_alias, (long)"/mnt/lnk"), 0, "a 159-character symlink");
	long_alias[159] = 'A' + 159 % 26;
	CHECK_EQ(__syscall2(SYS_symlink, (long)long_alias, (long)"/mnt/lnk2"), -ENAMETOOLONG,
		 "160 characters: ENAMETOOLONG");
	CHECK_EQ(__syscall2(SYS_link, (long)"/mnt/synced", (long)"/mnt/link"), 0, "a hard link");
	CHECK_EQ(link_count("/mnt/synced"), 2, "two links");
	CHECK_EQ(__syscall2(SYS_link, (long)"/mnt/dir", (long)"/mnt/dirlink"), -1, "no hard link to a directory (EPERM)");

	/* A YAFFS1 header fills its 512-byte chunk: no room for xattrs. */
	CHECK_EQ(__syscall6(SYS_setxattr, (long)"/mnt/synced", (long)"user.colour", (long)"blue", 4, 0, 0), -ENOSPC,
		 "setxattr on YAFFS1: ENOSPC");

	/* /proc/yaffs. */
	char text[128];
	long n = read_file("/proc/yaffs", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	CHECK_STR(text, "Multi-version YAFFS.\n", "/proc/yaffs");
	fd = open_file("/proc/yaffs", O_WRONLY);
	log_clear();
	CHECK_EQ(sys_write(fd, "=0", 2), 2, "a trace-mask write");
	CHECK(log_has("new trace = 0xF0000000"), "the always bits stay");
	sys_write(fd, "+bad_blocks", 11);
	sys_close(fd);

	/* A remount keeps everything; a second mount gives the same tree. */
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", MS_REMOUNT | MS_RDONLY, ""), 0, "remount read-only");
	CHECK_EQ(write_file("/mnt/x", "x", 1, 0), -30, "then writes fail (EROFS)");
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", MS_REMOUNT, ""), 0, "remount read-write");
	CHECK_STR(tree(), expected_tree(), "the tree");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
	CHECK(!thread_runs("yaffs-bg-0"), "no thread after it");
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs", 0, ""), 0, "mount again as yaffs");
	CHECK_STR(tree(), expected_tree(), "the same tree");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount again");
	__syscall0(SYS_sync);
}

static int held_fd;

static void test_again(void)
{
	make_names();
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, ""), 0, "mount after the restart");
	CHECK_STR(tree(), expected_tree(), "the tree is there");
	CHECK_EQ(link_count("/mnt/link"), 2, "the hard link still counts two");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
	/* For the read-only start: a file unlinked while open and blocks
	 * left dirty, with the power going while it is mounted. */
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, ""), 0, "mount once more");
	fill(buf, 20000, 9);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(write_file("/mnt/rewritten", buf, 20000, 1), 20000, "a file written over");
	CHECK_EQ(__syscall1(SYS_unlink, (long)"/mnt/rewritten"), 0, "and removed");
	CHECK_EQ(write_file("/mnt/held", buf, 20000, 1), 20000, "a file to hold open");
	held_fd = open_file("/mnt/held", O_RDONLY);
	CHECK(held_fd >= 0, "held open");
	CHECK_EQ(__syscall1(SYS_unlink, (long)"/mnt/held"), 0, "unlinked while open");
	__syscall0(SYS_sync);
}

static void test_ro(void)
{
	/* The image is compared before and after this start (CMakeLists.txt). */
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", MS_RDONLY, ""), 0, "mount -o ro");
	make_names();
	CHECK_STR(tree(), expected_tree(), "the tree, read-only, without the unlinked file");
	CHECK(!thread_runs("yaffs-bg-0"), "no background thread");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

static void test_rw(void)
{
	/* The clean-up the read-only start left happens now. */
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", MS_RDONLY, ""), 0, "mount -o ro");
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", MS_REMOUNT, ""), 0, "remount read-write");
	make_names();
	CHECK_STR(tree(), expected_tree(), "the tree");
	unsigned int st[24];
	__syscall3(SYS_statfs64, (long)"/mnt", 96, (long)st);
	unsigned int free_before = st[6];
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, ""), 0, "mount read-write");
	__syscall3(SYS_statfs64, (long)"/mnt", 96, (long)st);
	CHECK_EQ(st[6], free_before, "the held file's room came back with the remount already");
	CHECK_STR(tree(), expected_tree(), "the same tree");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

static void test_large(void)
{
	log_clear();
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs", 0, ""), 0, "mount -t yaffs on the large chip");
	CHECK(log_has("yaffs: auto selecting yaffs2"), "\"auto selecting yaffs2\"");
	unsigned int st[24];
	CHECK_EQ(__syscall3(SYS_statfs64, (long)"/mnt", 96, (long)st), 0, "statfs");
	CHECK_EQ(st[4], 31744, "124 MiB in 4096-byte blocks");
	for (int i = 0; i < 40; i++) {
		char path[64];
		snprintf(path, sizeof(path), "/mnt/f%d", i);
		fill(buf, 3000 + i * 700, i);
		CHECK_EQ(write_file(path, buf, 3000 + i * 700, 0), 3000 + i * 700, "a file");
	}
	/* Extended attributes. */
	CHECK_EQ(__syscall6(SYS_setxattr, (long)"/mnt/f1", (long)"user.colour", (long)"blue", 4, 0, 0), 0, "setxattr");
	CHECK_EQ(__syscall6(SYS_setxattr, (long)"/mnt/f1", (long)"user.size", (long)"7", 1, 0, 0), 0, "a second");
	char v[64];
	CHECK_EQ(__syscall4(SYS_getxattr, (long)"/mnt/f1", (long)"user.colour", (long)v, sizeof(v)), 4, "getxattr");
	CHECK(!memcmp(v, "blue", 4), "its value");
	CHECK_EQ(__syscall2(SYS_removexattr, (long)"/mnt/f1", (long)"user.size"), 0, "removexattr");
	CHECK_EQ(__syscall4(SYS_getxattr, (long)"/mnt/f1", (long)"user.size", (long)v, sizeof(v)), -ENODATA,
		 "a removed one: ENODATA");
	CHECK_EQ(__syscall3(SYS_listxattr, (long)"/mnt/f1", (long)v, sizeof(v)), 12, "listxattr: one name");
	CHECK_STR(v, "user.colour", "its name");
	CHECK_EQ(__syscall6(SYS_setxattr, (long)"/mnt/f1", (long)"user.colour", (long)"red", 3, XATTR_CREATE, 0),
		 -EEXIST, "create-only of a name there: EEXIST");
	CHECK_EQ(__syscall6(SYS_setxattr, (long)"/mnt/f1", (long)"user.none", (long)"red", 3, XATTR_REPLACE, 0),
		 -ENODATA, "replace-only of a name not there: ENODATA");
	CHECK_EQ(__syscall4(SYS_getxattr, (long)"/mnt/f1", (long)"user.colour", (long)v, 3), -ERANGE,
		 "a value one byte too long for the buffer: ERANGE");
	CHECK_EQ(__syscall4(SYS_getxattr, (long)"/mnt/f1", (long)"user.colour", 0, 0), 4, "size 0 asks the length");

	/* A directory with the set-group-id bit passes its group to what is
	 * made in it, and the bit to directories. */
	unsigned int gst[40];
	__syscall2(SYS_mkdir, (long)"/mnt/g", 0755);
	CHECK_EQ(__syscall3(SYS_chown, (long)"/mnt/g", 0, 7), 0, "a directory of group 7");
	CHECK_EQ(__syscall2(SYS_chmod, (long)"/mnt/g", 02775), 0, "set-group-id");
	__syscall2(SYS_mkdir, (long)"/mnt/g/sub", 0755);
	CHECK(__syscall2(SYS_stat64, (long)"/mnt/g/sub", (long)gst) == 0 && gst[9] == 7 && (gst[6] & 02000),
	      "a directory in it: group 7 and the bit");
	CHECK_EQ(write_file("/mnt/g/file", "", 0, 0), 0, "a file in it");
	CHECK(__syscall2(SYS_stat64, (long)"/mnt/g/file", (long)gst) == 0 && gst[9] == 7 && !(gst[6] & 02000),
	      "the file: group 7 without the bit");

	__syscall2(SYS_mkdir, (long)"/mnt/d", 0755);
	__syscall2(SYS_symlink, (long)"f1", (long)"/mnt/d/s");
	__syscall1(SYS_unlink, (long)"/mnt/f7");
	static char first[16384];
	strcpy(first, tree());
	CHECK_EQ(sys_umount("/mnt"), 0, "umount writes a checkpoint");
	log_clear();
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, ""), 0, "mount again");
	CHECK(log_has("yaffs: yaffs_read_super: is_checkpointed 1"), "from the checkpoint");
	CHECK_STR(tree(), first, "the same tree from the checkpoint");
	char v2[16];
	CHECK_EQ(__syscall4(SYS_getxattr, (long)"/mnt/f1", (long)"user.colour", (long)v2, sizeof(v2)), 4,
		 "the xattr is there after the remount");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
	log_clear();
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, "no-checkpoint-read"), 0, "a scan with summaries");
	CHECK(log_has("yaffs: yaffs_read_super: is_checkpointed 0"), "not from the checkpoint");
	CHECK_STR(tree(), first, "the same tree from the scan");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, "no-checkpoint-read,disable-summary"), 0,
		 "a scan without summaries");
	CHECK_STR(tree(), first, "the same tree without summaries");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

static void test_worn(void)
{
	/* The first blocks of mtd1 fail every program and erase. */
	log_clear();
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, ""), 0, "mount on worn blocks");
	fill(buf, 40000, 5);
	CHECK_EQ(write_file("/mnt/kept", buf, 40000, 1), 40000, "a file over the worn blocks");
	/* More writes and the background thread collect the worn blocks. */
	for (int i = 0; i < 8; i++)
		write_file("/mnt/more", buf, 40000, 1);
	sleep(3);
	CHECK(log_has("yaffs: **>> Block 1 retired"), "the worn block is retired");
	/* One prefix, and the block named as in the retire line. */
	CHECK(log_has("yaffs: marking block 1 bad") && !log_has("yaffs: marking block 0 bad"),
	      "marked bad under the same number (no block 0 on this partition)");
	CHECK(log_has("yaffs: Failed to mark bad and erase block 1"), "the erase failure under the same number");
	CHECK(log_has("yaffs: Attempting MTD mount of"), "the mount's line");
	CHECK(!log_has("yaffs: yaffs:"), "one \"yaffs: \" prefix");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, ""), 0, "mount again");
	static char back[40000];
	CHECK_EQ(read_file("/mnt/kept", back, sizeof(back)), 40000, "the file is whole");
	CHECK(!memcmp(back, buf, 40000), "with every byte");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

/* An image mkyaffs made: its tree, for the script to compare, then a
 * file written beside it (the image must stay one mkyaffs check passes). */
static void test_image(void)
{
	CHECK_EQ(sys_mount("/dev/flashname1", "/mnt", "yaffs2", 0, ""), 0, "mount the image");
	const char *t = tree();
	printf("tree begins\n%stree ends\n", t);
	fill(buf, 3000, 7);
	CHECK_EQ(write_file("/mnt/added", buf, 3000, 1), 3000, "a file added");
	CHECK_EQ(sys_umount("/mnt"), 0, "umount");
}

int main(int argc, char **argv)
{
	const char *phase = argc > 1 ? argv[1] : "";
	setup();
	if (!strcmp(phase, "board"))
		test_board();
	else if (!strcmp(phase, "again"))
		test_again();
	else if (!strcmp(phase, "ro"))
		test_ro();
	else if (!strcmp(phase, "rw"))
		test_rw();
	else if (!strcmp(phase, "large"))
		test_large();
	else if (!strcmp(phase, "worn"))
		test_worn();
	else if (!strcmp(phase, "image"))
		test_image();
	else
		CHECK(0, "a phase: board, again, ro or large");
	return quarn_test_finish();
}
