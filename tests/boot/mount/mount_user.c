/*
 * Mounting from user mode on the shipped kernel: mount flags, unmounting,
 * moves and pivot_root, mount namespaces and their files, propagation, and
 * the mount tables in proc, all through the system calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SYS_MOUNT 4021
#define SYS_UMOUNT2 4052
#define SYS_POLL 4188
#define SYS_STAT64 4213
#define SYS_FSTAT64 4215
#define SYS_PIVOT_ROOT 4216
#define SYS_UNSHARE 4303
#define SYS_SETNS 4344

#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20
#define MS_NOATIME 0x400
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define CLONE_NEWNS 0x20000

static long do_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data)
{
	return __syscall6(SYS_MOUNT, (long)dev, (long)dir, (long)type, (long)flags, (long)data, 0);
}

static long do_umount(const char *dir, int flags)
{
	return __syscall2(SYS_UMOUNT2, (long)dir, flags);
}

static unsigned int mode_of(const char *path)
{
	unsigned int buf[40];
	if (__syscall2(SYS_STAT64, (long)path, (long)buf) < 0)
		return 0;
	return buf[6];
}

static unsigned int inode_of_fd(int fd)
{
	unsigned int buf[40];
	if (__syscall2(SYS_FSTAT64, fd, (long)buf) < 0)
		return 0;
	return buf[4];
}

static char table[16384];

/* The whole text of a proc file, or "" when it cannot be read. */
static const char *slurp(const char *path)
{
	table[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return table;
	long total = 0, n;
	while ((n = read(fd, table + total, sizeof(table) - 1 - total)) > 0)
		total += n;
	table[total] = 0;
	close(fd);
	return table;
}

/* The line of text that contains needle, copied to line ("" if none). */
static const char *line_with(const char *text, const char *needle, char *line, size_t size)
{
	line[0] = 0;
	const char *hit = strstr(text, needle);
	if (!hit)
		return line;
	const char *start = hit;
	while (start > text && start[-1] != '\n')
		start--;
	size_t n = 0;
	while (start[n] && start[n] != '\n' && n + 1 < size)
		n++;
	memcpy(line, start, n);
	line[n] = 0;
	return line;
}

static int has_mount_at(const char *dir)
{
	char needle[128];
	snprintf(needle, sizeof(needle), " %s ", dir);
	return strstr(slurp("/proc/self/mounts"), needle) != 0;
}

/* Run fn in a child; returns its exit status (the child's own checks count). */
static int in_child(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* A reader chrooted into /mnt sees only the mounts inside it, named from there. */
static int chrooted_reader(void)
{
	if (chroot("/mnt") != 0 || chdir("/") != 0)
		return 1;
	mkdir("/proc", 0555);
	if (do_mount("proc", "/proc", "proc", 0, 0) != 0)
		return 2;
	const char *text = slurp("/proc/self/mounts");
	int ok = strcmp(text, "none / ramfs rw,relatime,mode=755 0 0\n"
			      "none /inner ramfs rw,relatime 0 0\n"
			      "proc /proc proc rw,relatime 0 0\n") == 0;
	if (!ok)
		printf("chrooted mounts:\n%s", text);
	do_umount("/proc", 0);
	return ok ? 0 : 3;
}

static void test_tables(void)
{
	char line[512];
	mkdir("/mnt", 0755);
	CHECK_EQ(do_mount("none", "/mnt", "ramfs", 0, "mode=755"), 0, "mount ramfs mode=755 on /mnt");
	CHECK_STR(line_with(slurp("/proc/self/mounts"), " /mnt ", line, sizeof(line)),
		  "none /mnt ramfs rw,relatime,mode=755 0 0", "the /proc/self/mounts line");

	/* "<id> <parent> 0:<minor> / /mnt rw,relatime - ramfs none rw,mode=755" */
	line_with(slurp("/proc/self/mountinfo"), " / /mnt ", line, sizeof(line));
	char *p = line, *end;
	long id = strtol(p, &end, 10);
	int ok = end != p && *end == ' ';
	strtol(end + 1, &p, 10);
	ok = ok && *p == ' ' && strncmp(p, " 0:", 3) == 0;
	if (ok) {
		strtol(p + 3, &end, 10);
		ok = end != p + 3;
		p = end;
	}
	CHECK(id > 0 && ok, "mountinfo: id, parent, 0:minor");
	CHECK_STR(ok ? p : line, " / /mnt rw,relatime - ramfs none rw,mode=755", "the rest of the mountinfo line");

	/* The namespace root names itself as its parent. */
	const char *first = slurp("/proc/self/mountinfo");
	long root_id = strtol(first, &end, 10);
	long root_parent = strtol(end, 0, 10);
	CHECK_EQ(root_parent, root_id, "the namespace root is its own parent");

	CHECK(strstr(slurp("/proc/self/mountstats"), "device none mounted on /mnt with fstype ramfs") != 0,
	      "mountstats: device none mounted on /mnt with fstype ramfs");

	mkdir("/mnt/inner", 0755);
	CHECK_EQ(do_mount("none", "/mnt/inner", "ramfs", 0, 0), 0, "mount on /mnt/inner");
	CHECK_EQ(in_child(chrooted_reader), 0, "a chrooted reader sees only the mounts inside its root");
	CHECK_EQ(do_umount("/mnt/inner", 0), 0, "umount /mnt/inner");

	mkdir("/mnt/with space", 0755);
	CHECK_EQ(do_mount("none", "/mnt/with space", "ramfs", 0, 0), 0, "mount on a name with a space");
	CHECK(strstr(slurp("/proc/self/mounts"), " /mnt/with\\040space ramfs ") != 0, "a space reads \\040");
	CHECK_EQ(do_umount("/mnt/with space", 0), 0, "umount the name with a space");

	/* A bind of a subdirectory shows it as the root field. */
	mkdir("/mnt/sub", 0755);
	mkdir("/bsub", 0755);
	CHECK_EQ(do_mount("/mnt/sub", "/bsub", 0, MS_BIND, 0), 0, "bind /mnt/sub on /bsub");
	CHECK(strstr(slurp("/proc/self/mountinfo"), " /sub /bsub rw,relatime - ramfs none ") != 0,
	      "mountinfo of a bound subdirectory: root /sub");
	CHECK_EQ(do_umount("/bsub", 0), 0, "umount /bsub");
}

static void test_flags(void)
{
	char line[512];
	mkdir("/f", 0755);
	CHECK_EQ(do_mount("none", "/f", "ramfs", 0xc0ed0001, 0), 0, "flags 0xc0ed0001");
	CHECK_STR(line_with(slurp("/proc/self/mounts"), " /f ", line, sizeof(line)), "none /f ramfs ro,relatime 0 0",
		  "0xc0ed0001 is MS_RDONLY alone");
	CHECK_EQ(do_mount(0, "/f", 0, MS_REMOUNT, 0), 0, "remount without atime flags");
	CHECK_STR(line_with(slurp("/proc/self/mounts"), " /f ", line, sizeof(line)), "none /f ramfs rw,relatime 0 0",
		  "the remount keeps relatime");
	CHECK_EQ(do_umount("/f", 0), 0, "umount /f");
	CHECK_EQ(do_mount("none", "/f", "ramfs", MS_NOATIME, 0), 0, "mount with MS_NOATIME");
	CHECK_EQ(do_mount(0, "/f", 0, MS_REMOUNT | MS_RDONLY, 0), 0, "remount read-only");
	CHECK_STR(line_with(slurp("/proc/self/mounts"), " /f ", line, sizeof(line)), "none /f ramfs ro,noatime 0 0",
		  "the remount keeps noatime");
	CHECK_EQ(do_umount("/f", 0), 0, "umount /f again");

	CHECK_EQ(do_mount("none", "/f", "ramfs", 0, 0), 0, "ramfs on /f");
	CHECK_EQ(do_mount(0, "/f", 0, MS_SHARED | MS_PRIVATE, 0), -EINVAL, "MS_SHARED|MS_PRIVATE: EINVAL");
	CHECK_EQ(do_mount(0, "/f", 0, MS_SHARED | MS_REC | MS_SILENT, 0), 0, "MS_SHARED|MS_REC|MS_SILENT");
	CHECK_EQ(do_mount(0, "/f", 0, MS_PRIVATE, 0), 0, "back to private");
	CHECK_EQ(do_mount("none", "/f", "nosuchfs", 0, 0), -ENODEV, "type nosuchfs: ENODEV");
	CHECK_EQ(do_mount("none", "/f", 0, 0, 0), -EINVAL, "a new mount without a type: EINVAL");
	CHECK_EQ(do_mount("none", "/f", (const char *)8, 0, 0), -EFAULT, "a type at a bad address: EFAULT");
	CHECK_EQ(do_mount("none", "/f", "ramfs", 0, (const char *)8), -EFAULT, "options at a bad address: EFAULT");
	static char long_type[4200];
	memset(long_type, 't', sizeof(long_type) - 1);
	CHECK_EQ(do_mount("none", "/f", long_type, 0, 0), -EINVAL, "a type longer than 4095 bytes: EINVAL");

	/* Options longer than 4095 bytes are cut there: ramfs skips the
	 * unknown words, so the last word's value shows where the cut fell. */
	static char options[5000];
	mkdir("/f/o", 0755);
	memset(options, 'x', sizeof(options) - 1);
	strcpy(options + 4086, ",mode=700");
	CHECK_EQ(do_mount("none", "/f/o", "ramfs", 0, options), 0, "4095 bytes of options");
	CHECK_EQ(mode_of("/f/o") & 07777, 0700, "the whole text reaches the file system");
	CHECK_EQ(do_umount("/f/o", 0), 0, "umount /f/o");
	memset(options, 'x', sizeof(options) - 1);
	strcpy(options + 4087, ",mode=700");
	CHECK_EQ(do_mount("none", "/f/o", "ramfs", 0, options), 0, "4096 bytes of options");
	CHECK_EQ(mode_of("/f/o") & 07777, 070, "cut at 4095 bytes: mode=70");
	CHECK_EQ(do_umount("/f/o", 0), 0, "umount /f/o again");

	/* A bind remount read-only while a file is open for writing. */
	mkdir("/g", 0755);
	CHECK_EQ(do_mount("/f", "/g", 0, MS_BIND, 0), 0, "bind /f on /g");
	int fd = open("/g/file", O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0, "a file open for writing on /g");
	CHECK_EQ(do_mount(0, "/g", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), -EBUSY,
		 "bind remount read-only with a writer: EBUSY");
	close(fd);
	CHECK_EQ(do_mount(0, "/g", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), 0, "bind remount read-only");
	CHECK(open("/g/file", O_WRONLY) < 0 && errno == EROFS, "the bind is read-only: EROFS");
	fd = open("/f/file", O_WRONLY);
	CHECK(fd >= 0, "the original stays writable");
	close(fd);
	CHECK_EQ(do_umount("/g", 0), 0, "umount /g");
	CHECK_EQ(do_umount("/f", 0), 0, "umount /f");
}

static int unprivileged(void)
{
	if (setuid(1000) != 0)
		return 1;
	if (do_mount("none", "/f", "ramfs", 0, 0) != -EPERM)
		return 2;
	if (do_umount("/mnt", 0) != -EPERM)
		return 3;
	/* The order of the checks: flags, then the right, then the lookup
	 * for umount2; the lookup before the right for mount. */
	if (do_umount("/nowhere", 0x10) != -EINVAL)
		return 5;
	if (do_umount("/nowhere", 0) != -EPERM)
		return 6;
	if (do_mount("none", "/nowhere", "ramfs", 0, 0) != -ENOENT)
		return 7;
	if (__syscall2(SYS_PIVOT_ROOT, (long)"/nowhere", (long)"/nowhere") != -EPERM)
		return 8;
	/* Another process's namespace file without the tracing right. */
	if (open("/proc/1/ns/mnt", O_RDONLY) != -1 || errno != EACCES)
		return 4;
	return 0;
}

static void test_unmounting(void)
{
	CHECK_EQ(in_child(unprivileged), 0, "uid 1000: mount, umount EPERM (2, 3), /proc/1/ns/mnt EACCES (4), check order (5-8)");
	CHECK_EQ(do_umount("/mnt", 0x10), -EINVAL, "umount2 flag 0x10: EINVAL");

	mkdir("/u", 0755);
	CHECK_EQ(do_mount("none", "/u", "ramfs", 0, 0), 0, "ramfs on /u");
	mkdir("/u/inner", 0755);
	CHECK_EQ(do_mount("none", "/u/inner", "ramfs", 0, 0), 0, "ramfs on /u/inner");
	int fd = open("/u/inner", O_RDONLY);
	CHECK_EQ(do_umount("/u", 0), -EBUSY, "a busy mount: EBUSY");
	CHECK_EQ(do_umount("/u", MNT_DETACH), 0, "MNT_DETACH: 0");
	CHECK(!has_mount_at("/u") && !has_mount_at("/u/inner"), "the detached tree is gone at once");
	close(fd);

	CHECK_EQ(do_mount("none", "/u", "ramfs", 0, 0), 0, "ramfs on /u again");
	CHECK_EQ(do_umount("/u", MNT_EXPIRE), -EAGAIN, "MNT_EXPIRE first: EAGAIN");
	CHECK_EQ(do_umount("/u", MNT_EXPIRE), 0, "MNT_EXPIRE second: unmounted");
	CHECK(!has_mount_at("/u"), "expired mount gone");

	CHECK_EQ(do_mount("none", "/u", "ramfs", 0, "mode=700"), 0, "first mount on /u");
	CHECK_EQ(do_mount("none", "/u", "ramfs", 0, "mode=711"), 0, "second mount on /u");
	CHECK_EQ(mode_of("/u") & 07777, 0711, "the top mount shows");
	CHECK_EQ(do_umount("/u", 0), 0, "one umount");
	CHECK_EQ(mode_of("/u") & 07777, 0700, "the first mount shows again");
	CHECK_EQ(do_umount("/u", 0), 0, "second umount");

	CHECK_EQ(do_mount("none", "/u", "ramfs", 0, 0), 0, "ramfs on /u for the move");
	mkdir("/u/d", 0755);
	CHECK_EQ(do_mount("/u", "/u/d", 0, MS_MOVE, 0), -ELOOP, "MS_MOVE below itself: ELOOP");
	mkdir("/v", 0755);
	CHECK_EQ(do_mount("/u", "/v", 0, MS_MOVE, 0), 0, "MS_MOVE to /v");
	CHECK(has_mount_at("/v") && !has_mount_at("/u"), "the mount moved");
	CHECK_EQ(do_umount("/v", 0), 0, "umount /v");
}

static int root_remount(void)
{
	if (__syscall1(SYS_UNSHARE, CLONE_NEWNS) != 0)
		return 1;
	if (do_mount("none", "/r", "tmpfs", 0, 0) != 0)
		return 2;
	if (chroot("/r") != 0 || chdir("/") != 0)
		return 3;
	if (do_umount("/", 0) != 0)
		return 4;
	if (open("/x", O_WRONLY | O_CREAT, 0644) != -1 || errno != EROFS)
		return 5;
	return 0;
}

static int pivot(void)
{
	if (__syscall1(SYS_UNSHARE, CLONE_NEWNS) != 0)
		return 1;
	/* From the initial root, which has no parent. */
	mkdir("/p", 0755);
	if (do_mount("none", "/p", "ramfs", 0, 0) != 0)
		return 2;
	mkdir("/p/old", 0755);
	if (__syscall2(SYS_PIVOT_ROOT, (long)"/p", (long)"/p/old") != -EINVAL)
		return 3;
	/* From a chroot into a mounted tmpfs. */
	if (do_mount("none", "/t", "tmpfs", 0, 0) != 0)
		return 4;
	int fd = open("/t/marker", O_WRONLY | O_CREAT, 0644);
	close(fd);
	mkdir("/t/new", 0755);
	if (do_mount("none", "/t/new", "ramfs", 0, 0) != 0)
		return 5;
	mkdir("/t/new/old", 0755);
	mkdir("/t/new/d", 0755);
	if (chroot("/t") != 0 || chdir("/") != 0)
		return 6;
	if (__syscall2(SYS_PIVOT_ROOT, (long)"/new/d", (long)"/new/d") != -EINVAL)
		return 7;
	if (__syscall2(SYS_PIVOT_ROOT, (long)"/new", (long)"/new/old") != 0)
		return 8;
	if (access("/old/marker", F_OK) != 0 || access("/old/new", F_OK) != 0)
		return 9;
	if (access("/marker", F_OK) == 0)
		return 10;
	return 0;
}

static int namespace(void)
{
	if (chdir("/mnt") != 0)
		return 1;
	if (__syscall1(SYS_UNSHARE, CLONE_NEWNS) != 0)
		return 2;
	mkdir("/mnt/ns", 0755);
	if (do_mount("none", "/mnt/ns", "ramfs", 0, "mode=705") != 0)
		return 3;
	if (!has_mount_at("/mnt/ns"))
		return 4;
	/* The working directory lies in the copy: "ns" crosses the new mount. */
	if ((mode_of("ns") & 07777) != 0705)
		return 5;
	if ((mode_of("/mnt/ns") & 07777) != 0705)
		return 6;
	return 0;
}

static void test_namespaces(void)
{
	mkdir("/r", 0755);
	CHECK_EQ(in_child(root_remount), 0, "umount of the root without MNT_DETACH remounts it read-only");
	mkdir("/t", 0755);
	CHECK_EQ(in_child(pivot), 0, "pivot_root: rootfs EINVAL (3), same dir EINVAL (7), swap (8, 9, 10)");
	CHECK_EQ(in_child(namespace), 0, "unshare(0x20000): mount in the copy, cwd in the copy");
	CHECK(!has_mount_at("/mnt/ns"), "the child's mount is invisible to the parent");

	char text[64];
	long n = readlink("/proc/self/ns/mnt", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	int digits = n > 6 && strncmp(text, "mnt:[", 5) == 0 && text[n - 1] == ']';
	for (long i = 5; digits && i < n - 1; i++)
		digits = text[i] >= '0' && text[i] <= '9';
	CHECK(digits, "readlink ns/mnt: mnt:[N]");
	int a = open("/proc/self/ns/mnt", O_RDONLY), b = open("/proc/self/ns/mnt", O_RDONLY);
	CHECK(a >= 0 && b >= 0 && inode_of_fd(a) == inode_of_fd(b), "two opens of ns/mnt: one inode");
	close(a);
	close(b);
	int f = open("/etc/tests", O_RDONLY);
	CHECK_EQ(__syscall2(SYS_SETNS, f, 0), -EINVAL, "setns with an ordinary file: EINVAL");
	close(f);
	CHECK_EQ(__syscall2(SYS_SETNS, f, 0), -EBADF, "setns with a closed descriptor: EBADF");

	/* A bind of a namespace file stays out of a copy. */
	int fd = open("/nsfile", O_WRONLY | O_CREAT, 0644);
	close(fd);
	CHECK_EQ(do_mount("/proc/self/ns/mnt", "/nsfile", 0, MS_BIND, 0), -EINVAL,
		 "binding the caller's own namespace file: EINVAL");
}

static int poll_mounts(int fd)
{
	struct {
		int fd;
		short events, revents;
	} p = {fd, 0x43, 0}; /* POLLIN | POLLPRI | POLLRDNORM */
	if (__syscall3(SYS_POLL, (long)&p, 1, 0) < 0)
		return -1;
	return p.revents;
}

static void test_propagation(void)
{
	mkdir("/s", 0755);
	mkdir("/peer", 0755);
	mkdir("/slave", 0755);
	CHECK_EQ(do_mount("none", "/s", "ramfs", 0, 0), 0, "ramfs on /s");
	CHECK_EQ(do_mount(0, "/s", 0, MS_SHARED, 0), 0, "/s shared");
	CHECK_EQ(do_mount("/s", "/peer", 0, MS_BIND, 0), 0, "/peer: a peer of /s");
	CHECK_EQ(do_mount("/s", "/slave", 0, MS_BIND, 0), 0, "/slave bound");
	CHECK_EQ(do_mount(0, "/slave", 0, MS_SLAVE, 0), 0, "/slave made a slave");

	int fd = open("/proc/self/mounts", O_RDONLY);
	CHECK_EQ(poll_mounts(fd), 0x41, "poll on mounts: 0x41");
	mkdir("/s/x", 0755);
	CHECK_EQ(do_mount("none", "/s/x", "ramfs", 0, 0), 0, "mount under the shared /s");
	CHECK_EQ(poll_mounts(fd), 0x4b, "after a change: 0x4b");
	CHECK_EQ(poll_mounts(fd), 0x41, "then 0x41 again");
	close(fd);
	CHECK(has_mount_at("/peer/x"), "the peer receives it");
	CHECK(has_mount_at("/slave/x"), "the slave receives it");
	mkdir("/slave/y", 0755);
	CHECK_EQ(do_mount("none", "/slave/y", "ramfs", 0, 0), 0, "mount under the slave");
	CHECK(!has_mount_at("/s/y") && !has_mount_at("/peer/y"), "the slave sends nothing back");

	char line[512];
	line_with(slurp("/proc/self/mountinfo"), " / /s ", line, sizeof(line));
	const char *shared = strstr(line, " shared:");
	CHECK(shared != 0, "mountinfo of /s: shared:N");
	int group = shared ? atoi(shared + 8) : -1;
	line_with(slurp("/proc/self/mountinfo"), " / /slave ", line, sizeof(line));
	const char *master = strstr(line, " master:");
	CHECK(master && atoi(master + 8) == group && !strstr(line, "shared:") && !strstr(line, "propagate_from"),
	      "mountinfo of /slave: master:N of /s's group");

	/* Unmounting under a shared mount removes the copies unless they hold mounts. */
	mkdir("/peer/x/z", 0755);
	CHECK_EQ(do_umount("/s/x", 0), 0, "umount /s/x");
	CHECK(!has_mount_at("/peer/x") && !has_mount_at("/slave/x"), "the copies went with it");
	CHECK_EQ(do_umount("/slave/y", 0), 0, "umount /slave/y");

	/* Unbindable. */
	mkdir("/ub", 0755);
	mkdir("/ub2", 0755);
	CHECK_EQ(do_mount("none", "/ub", "ramfs", 0, 0), 0, "ramfs on /ub");
	CHECK_EQ(do_mount(0, "/ub", 0, MS_UNBINDABLE, 0), 0, "/ub unbindable");
	CHECK(strstr(line_with(slurp("/proc/self/mountinfo"), " / /ub ", line, sizeof(line)), " unbindable ") != 0,
	      "mountinfo: unbindable");
	CHECK_EQ(do_mount("/ub", "/ub2", 0, MS_BIND, 0), -EINVAL, "binding an unbindable mount: EINVAL");
	CHECK_EQ(do_umount("/ub", 0), 0, "umount /ub");

	/* The last peer made private frees its group id for the next shared mount. */
	CHECK_EQ(do_umount("/slave", 0), 0, "umount /slave");
	CHECK_EQ(do_umount("/peer", 0), 0, "umount /peer");
	CHECK_EQ(do_mount(0, "/s", 0, MS_PRIVATE, 0), 0, "the last peer private");
	CHECK_EQ(do_mount("none", "/ub", "ramfs", 0, 0), 0, "a new mount");
	CHECK_EQ(do_mount(0, "/ub", 0, MS_SHARED, 0), 0, "made shared");
	shared = strstr(line_with(slurp("/proc/self/mountinfo"), " / /ub ", line, sizeof(line)), " shared:");
	CHECK_EQ(shared ? atoi(shared + 8) : -1, group, "the freed group id is reused");
	CHECK_EQ(do_umount("/ub", 0), 0, "umount /ub again");
	CHECK_EQ(do_umount("/s", 0), 0, "umount /s");
}

/* The optional fields of the mountinfo line of the mount at dir. */
static const char *fields_of(const char *dir, char *out, size_t size)
{
	char line[512], needle[64];
	snprintf(needle, sizeof(needle), " / %s ", dir);
	line_with(slurp("/proc/self/mountinfo"), needle, line, sizeof(line));
	out[0] = 0;
	char *p = strstr(line, needle);
	if (!p)
		return out;
	p += strlen(needle);
	p = strchr(p, ' '); /* after the mount options */
	char *end = p ? strstr(p, " - ") : 0;
	if (p && end) {
		size_t n = end - p < (long)size - 1 ? (size_t)(end - p) : size - 1;
		memcpy(out, p, n);
		out[n] = 0;
	}
	return out;
}

/* One other peer and a slave group of two peers: three copies, the slave's copies peers. */
static void test_three_copies(void)
{
	char a[64], b[64], c[64], d[64], want[64];
	mkdir("/pa", 0755);
	mkdir("/pb", 0755);
	mkdir("/pc", 0755);
	mkdir("/pd", 0755);
	CHECK_EQ(do_mount("none", "/pa", "ramfs", 0, 0), 0, "ramfs on /pa");
	CHECK_EQ(do_mount(0, "/pa", 0, MS_SHARED, 0), 0, "/pa shared");
	CHECK_EQ(do_mount("/pa", "/pb", 0, MS_BIND, 0), 0, "/pb a peer");
	CHECK_EQ(do_mount("/pa", "/pc", 0, MS_BIND, 0), 0, "/pc bound");
	CHECK_EQ(do_mount(0, "/pc", 0, MS_SLAVE, 0), 0, "/pc a slave");
	CHECK_EQ(do_mount(0, "/pc", 0, MS_SHARED, 0), 0, "/pc also shared");
	CHECK_EQ(do_mount("/pc", "/pd", 0, MS_BIND, 0), 0, "/pd a peer of /pc");
	fields_of("/pa", a, sizeof(a));
	fields_of("/pc", c, sizeof(c));
	fields_of("/pd", d, sizeof(d));
	int g1 = strstr(a, "shared:") ? atoi(strstr(a, "shared:") + 7) : -1;
	int g2 = strstr(c, "shared:") ? atoi(strstr(c, "shared:") + 7) : -1;
	snprintf(want, sizeof(want), " shared:%d master:%d", g2, g1);
	CHECK(g1 > 0 && g2 > 0 && g1 != g2, "two groups");
	CHECK_STR(c, want, "/pc: shared and slave");
	CHECK_STR(d, want, "/pd: the same");

	mkdir("/pa/x", 0755);
	CHECK_EQ(do_mount("none", "/pa/x", "ramfs", 0, 0), 0, "a mount under /pa");
	fields_of("/pa/x", a, sizeof(a));
	fields_of("/pb/x", b, sizeof(b));
	fields_of("/pc/x", c, sizeof(c));
	fields_of("/pd/x", d, sizeof(d));
	CHECK(a[0] && strcmp(a, b) == 0 && strstr(a, " shared:") && !strstr(a, "master:"), "/pb/x a peer of /pa/x");
	int h1 = strstr(a, "shared:") ? atoi(strstr(a, "shared:") + 7) : -1;
	int h2 = strstr(c, "shared:") ? atoi(strstr(c, "shared:") + 7) : -1;
	snprintf(want, sizeof(want), " shared:%d master:%d", h2, h1);
	CHECK(h2 > 0 && h2 != h1, "the slave's copies have a group of their own");
	CHECK_STR(c, want, "/pc/x: peer of /pd/x, slave of /pa/x");
	CHECK_STR(d, want, "/pd/x: the same");
	CHECK_EQ(do_umount("/pa/x", 0), 0, "umount /pa/x");
	CHECK(!has_mount_at("/pb/x") && !has_mount_at("/pc/x") && !has_mount_at("/pd/x"), "all three copies went");
	CHECK_EQ(do_umount("/pd", 0), 0, "umount /pd");
	CHECK_EQ(do_umount("/pc", 0), 0, "umount /pc");
	CHECK_EQ(do_umount("/pb", 0), 0, "umount /pb");
	CHECK_EQ(do_umount("/pa", 0), 0, "umount /pa");
}

static char jail_fields[64];

static int jailed_fields(void)
{
	if (chroot("/jail") != 0 || chdir("/") != 0)
		return 1;
	mkdir("/proc", 0555);
	if (do_mount("proc", "/proc", "proc", 0, 0) != 0)
		return 2;
	char out[64];
	fields_of("/s", out, sizeof(out));
	do_umount("/proc", 0);
	return strcmp(out, jail_fields) == 0 ? 0 : (printf("jailed /s:%s\n", out), 3);
}

/* A slave whose master group is out of the reader's sight names the nearest visible group. */
static void test_propagate_from(void)
{
	char f1[64], f2[64], want[64];
	mkdir("/jail", 0755);
	CHECK_EQ(do_mount("none", "/jail", "ramfs", 0, 0), 0, "ramfs on /jail");
	mkdir("/jail/g1", 0755);
	mkdir("/jail/s", 0755);
	mkdir("/out", 0755);
	CHECK_EQ(do_mount("none", "/jail/g1", "ramfs", 0, 0), 0, "ramfs on /jail/g1");
	CHECK_EQ(do_mount(0, "/jail/g1", 0, MS_SHARED, 0), 0, "/jail/g1 shared");
	CHECK_EQ(do_mount("/jail/g1", "/out", 0, MS_BIND, 0), 0, "/out bound");
	CHECK_EQ(do_mount(0, "/out", 0, MS_SLAVE, 0), 0, "/out a slave");
	CHECK_EQ(do_mount(0, "/out", 0, MS_SHARED, 0), 0, "/out shared too");
	CHECK_EQ(do_mount("/out", "/jail/s", 0, MS_BIND, 0), 0, "/jail/s bound from /out");
	CHECK_EQ(do_mount(0, "/jail/s", 0, MS_SLAVE, 0), 0, "/jail/s a slave of /out's group");
	fields_of("/jail/g1", f1, sizeof(f1));
	fields_of("/out", f2, sizeof(f2));
	int g1 = strstr(f1, "shared:") ? atoi(strstr(f1, "shared:") + 7) : -1;
	int g2 = strstr(f2, "shared:") ? atoi(strstr(f2, "shared:") + 7) : -1;
	snprintf(want, sizeof(want), " master:%d", g2);
	CHECK_STR(fields_of("/jail/s", f1, sizeof(f1)), want, "seen from /: master only");
	snprintf(jail_fields, sizeof(jail_fields), " master:%d propagate_from:%d", g2, g1);
	CHECK_EQ(in_child(jailed_fields), 0, "seen from /jail: master and propagate_from");
	CHECK_EQ(do_umount("/jail", MNT_DETACH), 0, "detach /jail");
	CHECK_EQ(do_umount("/out", 0), 0, "umount /out");
}

int main(void)
{
	mkdir("/proc", 0555);
	CHECK_EQ(do_mount("proc", "/proc", "proc", 0, 0), 0, "mount proc");
	test_tables();
	test_flags();
	test_unmounting();
	test_namespaces();
	test_propagation();
	test_three_copies();
	test_propagate_from();
	return quarn_test_finish();
}
