/*
 * Symbolic links that nest, chain and loop, through every call that walks
 * a path, as an unprivileged user on tmpfs: 8 levels of nesting and 40
 * links per walk resolve, one more gives ELOOP, loops of any length and
 * shape end with ELOOP, and the caller lives on (a walk that overran what
 * it keeps per nesting level used to oops and kill it). The mount calls,
 * chroot and the script loader's interpreter lookup are walked as root.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SYS_OPEN 4005
#define SYS_CREAT 4008
#define SYS_MKNOD 4014
#define SYS_CHMOD 4015
#define SYS_LCHOWN 4016
#define SYS_MOUNT 4021
#define SYS_UTIME 4030
#define SYS_ACCESS 4033
#define SYS_UMOUNT2 4052
#define SYS_TRUNCATE 4092
#define SYS_STATFS 4099
#define SYS_CHOWN 4202
#define SYS_STAT64 4213
#define SYS_LSTAT64 4214
#define SYS_SETXATTR 4224
#define SYS_LSETXATTR 4225
#define SYS_GETXATTR 4227
#define SYS_LISTXATTR 4230
#define SYS_REMOVEXATTR 4233
#define SYS_UTIMES 4267
#define SYS_INOTIFY_INIT 4284
#define SYS_INOTIFY_ADD_WATCH 4285
#define SYS_OPENAT 4288
#define SYS_FSTATAT64 4293
#define SYS_FACCESSAT 4300
#define SYS_UTIMENSAT 4316

#define O_NOFOLLOW 0x20000
#define O_PATH 0x200000
#define MS_BIND 0x1000
#define UMOUNT_NOFOLLOW 8

static long st[32];
static char buf[4200];

/* Every call that takes a path, on one path; the result or -errno. */
static long c_stat(const char *p) { return __syscall2(SYS_STAT64, (long)p, (long)st); }
static long c_lstat(const char *p) { return __syscall2(SYS_LSTAT64, (long)p, (long)st); }
static long c_fstatat(const char *p) { return __syscall4(SYS_FSTATAT64, -100, (long)p, (long)st, 0); }
static long c_access(const char *p) { return __syscall2(SYS_ACCESS, (long)p, 0); }
static long c_faccessat(const char *p) { return __syscall3(SYS_FACCESSAT, -100, (long)p, 0); }
static long c_chdir(const char *p) { return __syscall1(SYS_chdir, (long)p); }
static long c_utime(const char *p) { return __syscall2(SYS_UTIME, (long)p, 0); }
static long c_utimes(const char *p) { return __syscall2(SYS_UTIMES, (long)p, 0); }
static long c_utimensat(const char *p) { return __syscall4(SYS_UTIMENSAT, -100, (long)p, 0, 0); }
static long c_truncate(const char *p) { return __syscall2(SYS_TRUNCATE, (long)p, 0); }
static long c_chmod(const char *p) { return __syscall2(SYS_CHMOD, (long)p, 0644); }
static long c_chown(const char *p) { return __syscall3(SYS_CHOWN, (long)p, -1, -1); }
static long c_lchown(const char *p) { return __syscall3(SYS_LCHOWN, (long)p, -1, -1); }
static long c_statfs(const char *p) { return __syscall2(SYS_STATFS, (long)p, (long)st); }
static long c_readlink(const char *p) { return __syscall3(SYS_readlink, (long)p, (long)buf, sizeof(buf)); }
static long c_getxattr(const char *p) { return __syscall4(SYS_GETXATTR, (long)p, (long)"user.x", (long)buf, 64); }
static long c_listxattr(const char *p) { return __syscall3(SYS_LISTXATTR, (long)p, (long)buf, 64); }
static long c_setxattr(const char *p) { return __syscall6(SYS_SETXATTR, (long)p, (long)"user.x", (long)"v", 1, 0, 0); }
static long c_lsetxattr(const char *p) { return __syscall6(SYS_LSETXATTR, (long)p, (long)"user.x", (long)"v", 1, 0, 0); }
static long c_removexattr(const char *p) { return __syscall2(SYS_REMOVEXATTR, (long)p, (long)"user.x"); }
static long c_mkdir(const char *p) { return __syscall2(SYS_mkdir, (long)p, 0755); }
static long c_rmdir(const char *p) { return __syscall1(SYS_rmdir, (long)p); }
static long c_unlink(const char *p) { return __syscall1(SYS_unlink, (long)p); }
static long c_mknod(const char *p) { return __syscall3(SYS_MKNOD, (long)p, S_IFIFO | 0644, 0); }
static long c_symlink(const char *p) { return __syscall2(SYS_symlink, (long)"t", (long)p); }
static long c_link_from(const char *p) { return __syscall2(SYS_link, (long)p, (long)"/tmp/u/linked"); }
static long c_link_to(const char *p) { return __syscall2(SYS_link, (long)"/tmp/u/file", (long)p); }
static long c_rename_from(const char *p) { return __syscall2(SYS_rename, (long)p, (long)"/tmp/u/renamed"); }
static long c_rename_to(const char *p) { return __syscall2(SYS_rename, (long)"/tmp/u/file", (long)p); }
static long c_execve(const char *p)
{
	static char *argv[] = {"x", 0};
	return __syscall3(SYS_execve, (long)p, (long)argv, (long)(argv + 1));
}
static long opened(long fd)
{
	if (fd >= 0)
		close((int)fd);
	return fd >= 0 ? 0 : fd;
}
static long c_open(const char *p) { return opened(__syscall3(SYS_OPEN, (long)p, O_RDONLY, 0)); }
static long c_open_path(const char *p) { return opened(__syscall3(SYS_OPEN, (long)p, O_PATH, 0)); }
static long c_open_creat(const char *p) { return opened(__syscall3(SYS_OPEN, (long)p, O_WRONLY | O_CREAT, 0644)); }
static long c_open_excl(const char *p)
{
	return opened(__syscall3(SYS_OPEN, (long)p, O_WRONLY | O_CREAT | O_EXCL, 0644));
}
static long c_openat(const char *p) { return opened(__syscall4(SYS_OPENAT, -100, (long)p, O_RDONLY, 0)); }
static long c_creat(const char *p) { return opened(__syscall2(SYS_CREAT, (long)p, 0644)); }
static long c_inotify(const char *p)
{
	long fd = __syscall0(SYS_INOTIFY_INIT);
	if (fd < 0)
		return fd;
	long r = __syscall3(SYS_INOTIFY_ADD_WATCH, fd, (long)p, 0xfff);
	close((int)fd);
	return r < 0 ? r : 0;
}

static const struct walker {
	const char *name;
	long (*call)(const char *);
	int follows; /* 1: a link in the last component is followed */
} walkers[] = {
	{"stat64", c_stat, 1},         {"lstat64", c_lstat, 0},         {"fstatat64", c_fstatat, 1},
	{"access", c_access, 1},       {"faccessat", c_faccessat, 1},   {"chdir", c_chdir, 1},
	{"utime", c_utime, 1},         {"utimes", c_utimes, 1},         {"utimensat", c_utimensat, 1},
	{"truncate", c_truncate, 1},   {"chmod", c_chmod, 1},           {"chown", c_chown, 1},
	{"lchown", c_lchown, 0},       {"statfs", c_statfs, 1},         {"readlink", c_readlink, 0},
	{"getxattr", c_getxattr, 1},   {"listxattr", c_listxattr, 1},   {"setxattr", c_setxattr, 1},
	{"lsetxattr", c_lsetxattr, 0}, {"removexattr", c_removexattr, 1}, {"mkdir", c_mkdir, 0},
	{"rmdir", c_rmdir, 0},         {"unlink", c_unlink, 0},         {"mknod", c_mknod, 0},
	{"symlink", c_symlink, 0},     {"link (old)", c_link_from, 0},  {"link (new)", c_link_to, 0},
	{"rename (old)", c_rename_from, 0}, {"rename (new)", c_rename_to, 0}, {"execve", c_execve, 1},
	{"open", c_open, 1},           {"open O_PATH", c_open_path, 1}, {"open O_CREAT", c_open_creat, 1},
	{"open O_EXCL", c_open_excl, 0}, {"openat", c_openat, 1},       {"creat", c_creat, 1},
	{"inotify_add_watch", c_inotify, 1},
};
#define NWALKERS (sizeof(walkers) / sizeof(walkers[0]))

static int failures;

static void expect(const char *what, long got, long want)
{
	if (got == want)
		return;
	if (failures++ < 20)
		printf("link walk: %s: %ld, expected %ld\n", what, got, want);
}

static void mklink(const char *target, const char *name)
{
	if (symlink(target, name) != 0 && failures++ < 20)
		printf("link walk: symlink %s -> %s: %d\n", name, target, errno);
}

/* Every walker on a path whose walk meets a loop before its end: ELOOP,
 * also where the loop is only in the last component and the call does not
 * follow it (then it sees the link itself or creates nothing). */
static void all_walkers_loop(const char *path, int loop_in_middle)
{
	char what[160];
	for (unsigned int i = 0; i < NWALKERS; i++) {
		if (!loop_in_middle && !walkers[i].follows)
			continue;
		snprintf(what, sizeof(what), "%s(\"%s\")", walkers[i].name, path);
		expect(what, walkers[i].call(path), -ELOOP);
	}
}

static void resolves(const char *path)
{
	char what[4300];
	snprintf(what, sizeof(what), "stat64(\"%.200s\")", path);
	expect(what, c_stat(path), 0);
}

static void loops(const char *path)
{
	char what[4300];
	snprintf(what, sizeof(what), "stat64(\"%.200s\")", path);
	expect(what, c_stat(path), -ELOOP);
}

/* The unprivileged part: a file tree of its own in /tmp/u. */
static int as_user(void)
{
	if (setgid(1000) || setuid(1000) || chdir("/tmp/u"))
		return 100;
	mkdir("d", 0755);
	mkdir("d/sub", 0755);
	close(open("file", O_WRONLY | O_CREAT, 0644));

	/* The two links of the report: a -> b/x, b -> a; and absolute. */
	mklink("b/x", "a");
	mklink("a", "b");
	mklink("/tmp/u/B/x", "A");
	mklink("/tmp/u/A", "B");
	expect("lstat64(\"a\")", c_lstat("a"), 0);
	expect("readlink(\"a\")", c_readlink("a"), 3);
	all_walkers_loop("a", 0);
	all_walkers_loop("b", 0);
	all_walkers_loop("b/x", 1);
	all_walkers_loop("/tmp/u/a/x", 1);
	all_walkers_loop("A", 0);
	all_walkers_loop("B/x", 1);

	/* Loops of length 1 to 45, met in the last component and in the middle. */
	char name[32], target[32];
	for (int n = 1; n <= 45; n++) {
		for (int k = 0; k < n; k++) {
			snprintf(name, sizeof(name), "r%d_%d", n, k);
			snprintf(target, sizeof(target), "r%d_%d", n, (k + 1) % n);
			mklink(target, name);
		}
		snprintf(name, sizeof(name), "r%d_0", n);
		loops(name);
		snprintf(name, sizeof(name), "r%d_0/sub", n);
		loops(name);
	}
	all_walkers_loop("r2_0", 0);
	all_walkers_loop("r45_0/x", 1);

	/* Nesting: mK -> tK/., tK -> m(K-1), m0 -> d: every level is a chain of
	 * two links, "mK/sub" nests K + 1 levels deep with 2K + 1 links. */
	mklink("d", "m0");
	for (int k = 1; k <= 9; k++) {
		snprintf(name, sizeof(name), "t%d", k);
		snprintf(target, sizeof(target), "m%d", k - 1);
		mklink(target, name);
		snprintf(name, sizeof(name), "m%d", k);
		snprintf(target, sizeof(target), "t%d/.", k);
		mklink(target, name);
	}
	resolves("m7/sub");
	resolves("m7");
	loops("m8/sub");
	loops("m8");
	all_walkers_loop("m8/sub", 1);
	/* Plain nesting: nK -> n(K-1)/. */
	mklink("d", "n0");
	for (int k = 1; k <= 8; k++) {
		snprintf(name, sizeof(name), "n%d", k);
		snprintf(target, sizeof(target), "n%d/.", k - 1);
		mklink(target, name);
	}
	resolves("n7/sub");
	loops("n8/sub");

	/* The total: a chain cK -> c(K-1), c0 -> d, in the middle and at the end. */
	mklink("d", "c0");
	for (int k = 1; k <= 40; k++) {
		snprintf(name, sizeof(name), "c%d", k);
		snprintf(target, sizeof(target), "c%d", k - 1);
		mklink(target, name);
	}
	resolves("c39/sub");
	resolves("c39");
	loops("c40/sub");
	loops("c40");
	/* Links one after another in one name: dot -> "." forty times. */
	mklink(".", "dot");
	char *p = buf;
	for (int k = 0; k < 40; k++)
		p += sprintf(p, "dot/");
	strcpy(p, "d/sub");
	resolves(buf);
	memmove(buf + 4, buf, strlen(buf) + 1);
	loops(buf);
	/* Nested and sequential links count together: 25 + 15 and 26 + 15. */
	p = buf;
	for (int k = 0; k < 25; k++)
		p += sprintf(p, "dot/");
	strcpy(p, "m7/sub");
	resolves(buf);
	memmove(buf + 4, buf, strlen(buf) + 1);
	loops(buf);

	/* A body of 4095 characters resolves; 4096 is too long to make. */
	p = buf;
	for (int k = 0; k < 2045; k++)
		p += sprintf(p, "./");
	strcpy(p, "d/sub");
	expect("a body of 4095 characters", (long)strlen(buf), 4095);
	mklink(buf, "long");
	expect("readlink of the long body", c_readlink("long"), 4095);
	resolves("long");
	resolves("long/.");
	memmove(buf + 1, buf, strlen(buf) + 1);
	buf[0] = '.';
	buf[1] = '/';
	expect("a body of 4096 characters", __syscall2(SYS_symlink, (long)buf, (long)"longer"), -ENAMETOOLONG);
	return failures ? 1 : 0;
}

static void test_as_user(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(as_user());
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status), "uid 1000 walking nested and looping links lives on");
	CHECK_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), 0,
		 "every walk of uid 1000 as expected");
}

/* The walks only root may make, on the user's links. */
static void test_as_root(void)
{
	CHECK_EQ(__syscall6(SYS_MOUNT, (long)"none", (long)"/tmp/u/a", (long)"tmpfs", 0, 0, 0), -ELOOP,
		 "mount on a looping name: ELOOP");
	CHECK_EQ(__syscall6(SYS_MOUNT, (long)"/tmp/u/b/x", (long)"/tmp/u/d", (long)"none", MS_BIND, 0, 0), -ELOOP,
		 "a bind mount from a looping name: ELOOP");
	CHECK_EQ(__syscall2(SYS_UMOUNT2, (long)"/tmp/u/a", 0), -ELOOP, "umount of a looping name: ELOOP");
	CHECK_EQ(__syscall2(SYS_UMOUNT2, (long)"/tmp/u/b/x", UMOUNT_NOFOLLOW), -ELOOP,
		 "umount without following, a loop in the middle: ELOOP");
	CHECK_EQ(__syscall1(SYS_chroot, (long)"/tmp/u/m8"), -ELOOP, "chroot nine levels deep: ELOOP");
	CHECK_EQ(__syscall1(SYS_chroot, (long)"/tmp/u/c40/sub"), -ELOOP, "chroot through 41 links: ELOOP");
	/* The script loader looks its interpreter up with a walk of its own. */
	int fd = open("/tmp/u/script", O_WRONLY | O_CREAT, 0755);
	write(fd, "#!/tmp/u/b/x\n", 13);
	close(fd);
	CHECK_EQ(c_execve("/tmp/u/script"), -ELOOP, "a script whose interpreter's name loops: ELOOP");
	fd = open("/tmp/u/script2", O_WRONLY | O_CREAT, 0755);
	write(fd, "#!/tmp/u/m8/sub\n", 16);
	close(fd);
	CHECK_EQ(c_execve("/tmp/u/script2"), -ELOOP, "an interpreter nine levels deep: ELOOP");
}

int main(void)
{
	mkdir("/tmp", 01777);
	CHECK_EQ(__syscall6(SYS_MOUNT, (long)"tmp", (long)"/tmp", (long)"tmpfs", 0, (long)"mode=1777", 0), 0,
		 "tmpfs on /tmp");
	mkdir("/tmp/u", 0755);
	CHECK_EQ(__syscall3(SYS_CHOWN, (long)"/tmp/u", 1000, 1000), 0, "/tmp/u for uid 1000");
	test_as_user();
	test_as_root();
	return quarn_test_finish();
}
