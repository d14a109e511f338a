/*
 * The file-system core from user mode on the shipped kernel: descriptor
 * tables, read/write/seek limits, the path walk's link and length limits,
 * the open flags, permission refusals and the file table's limit.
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

/* Runs a fixed sequence of checks as root in a scratch tree under /v1, mostly comparing raw kernel
   results, where a failure is a negative errno, with the expected value. The sequence matters
   because later tests reuse what earlier ones leave: the walk test makes /v1/file and /v1/d, the
   permission test makes /v1/sticky, and the file-table test mounts the /proc that the last test
   writes to. Steps such as setuid and chroot, which would spoil the parent for later tests, run in
   forked children that report through their exit status. Descriptor and file limits lowered in the
   parent are put back before the next test. */
#define SYS_OPEN 4005
#define SYS_READ 4003
#define SYS_MOUNT 4021
#define SYS_UMOUNT2 4052
#define SYS_SETRLIMIT 4075
#define SYS_GETRLIMIT 4076
#define SYS_READV 4145
#define SYS_SYSLOG 4103
#define SYS_PREAD64 4200
#define SYS_FSTAT64 4215
#define SYS_DUP3 4327
#define SYS_FCNTL 4055
#define SYS_CREAT 4008
#define SYS_UMASK 4060
#define EOVERFLOW 79
#define RLIMIT_NOFILE 5
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define O_NOFOLLOW 0x20000
#define O_PATH 0x200000
#define O_TMPFILE 0x410000
#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20

static long sys_open(const char *path, int flags, int mode)
{
	return __syscall3(SYS_OPEN, (long)path, flags, mode);
}

/* Word 6 of the 64-bit stat record is the mode: one device word, three padding words and a
   two-word inode number come before it. The 160-byte buffer is larger than the 104-byte record. A
   failure gives 0, which matches no file type, so a caller's S_IFMT comparison fails as well. */
static unsigned int fd_mode(int fd)
{
	unsigned int buf[40];
	if (__syscall2(SYS_FSTAT64, fd, (long)buf) < 0)
		return 0;
	return buf[6];
}

static void test_descriptors(void)
{
	int fd = open("/etc/tests", O_RDONLY);
	CHECK(fd >= 3, "open /etc/tests");
	CHECK_EQ(__syscall3(SYS_DUP3, fd, fd, 0), -EINVAL, "dup3(fd, fd, 0): EINVAL");
	CHECK_EQ(__syscall3(SYS_DUP3, fd, fd + 1, 0x1), -EINVAL, "dup3 with flag 0x1: EINVAL");
	CHECK_EQ(dup2(fd, fd), fd, "dup2(fd, fd) of an open descriptor");
	/* Goes through the raw call because the C library's dup2 would return -1 and keep the error in
	   errno. Equal numbers do not excuse the check that the descriptor is open. */
	CHECK_EQ(__syscall2(SYS_dup2, 200, 200), -EBADF, "dup2(fd, fd) of a closed descriptor: EBADF");
	CHECK_EQ(__syscall1(SYS_close, 201), -EBADF, "close of a free descriptor: EBADF");

	/* Lowest free first, across the growth to 256 and 512 slots. */
	CHECK_EQ(dup2(fd, 40), 40, "descriptor 40 grows the table");
	CHECK_EQ(dup(fd), fd + 1, "the lowest free descriptor after a growth");
	close(fd + 1);
	/* Slot 256 is the first one outside a 256-slot table, so this forces the growth; 511 is then
	   the last slot that fits without another. The dup that follows shows that the growth kept the
	   low free slots free. */
	CHECK_EQ(dup2(fd, 256), 256, "descriptor 256 grows the table to 512");
	CHECK_EQ(dup2(fd, 511), 511, "descriptor 511 in the 512-slot table");
	CHECK_EQ(dup(fd), fd + 1, "lowest free again");
	close(fd + 1);
	close(40);
	close(256);
	close(511);

	/* dup2 onto a close-on-exec descriptor clears the flag. */
	int cloexec = open("/etc/tests", O_RDONLY | O_CLOEXEC);
	CHECK_EQ(__syscall3(SYS_FCNTL, cloexec, 1, 0), 1, "F_GETFD of an O_CLOEXEC open: 1");
	CHECK_EQ(dup2(fd, cloexec), cloexec, "dup2 onto it");
	CHECK_EQ(__syscall3(SYS_FCNTL, cloexec, 1, 0), 0, "dup2 clears close-on-exec");
	close(cloexec);

	unsigned long old[2], lim[2];
	__syscall2(SYS_GETRLIMIT, RLIMIT_NOFILE, (long)old);
	/* The limit is one above the highest usable number: with fd 3 it is 5, so descriptor 4 is the
	   last one allowed. The hard limit stays as it was, so the old soft limit can be set again
	   below. */
	lim[0] = fd + 2;
	lim[1] = old[1];
	CHECK_EQ(__syscall2(SYS_SETRLIMIT, RLIMIT_NOFILE, (long)lim), 0, "RLIMIT_NOFILE lowered");
	CHECK_EQ(dup(fd), fd + 1, "the last descriptor under the limit");
	CHECK_EQ(sys_open("/etc/tests", O_RDONLY, 0), -EMFILE, "open beyond RLIMIT_NOFILE: EMFILE");
	/* The same limit gives a different error here: a target number out of range is a bad
	   descriptor, while a search that finds no free number gives EMFILE. */
	CHECK_EQ(__syscall2(SYS_dup2, fd, fd + 2), -EBADF, "dup2 beyond RLIMIT_NOFILE: EBADF");
	close(fd + 1);
	__syscall2(SYS_SETRLIMIT, RLIMIT_NOFILE, (long)old);
	close(fd);
}

static void test_read_write(void)
{
	static char buf[128];
	int fd = open("/v1/data", O_RDWR | O_CREAT | O_TRUNC, 0644);
	memset(buf, 'd', 100);
	CHECK_EQ(write(fd, buf, 100), 100, "100 bytes written");
	/* The write left the position at the end of the file, where an ordinary read would return 0.
	   The error therefore has to come from the range check: 2^31 bytes from a user address run
	   past the 2 GiB user half of the 32-bit MIPS address space. */
	CHECK_EQ(__syscall3(SYS_READ, fd, (long)buf, 0x80000000L), -EFAULT, "read count 2^31: EFAULT");
	CHECK_EQ(__syscall3(SYS_write, fd, (long)buf, 0xffffffffL), -EFAULT, "write count 2^32-1: EFAULT");
	struct {
		void *base;
		unsigned long len;
	} iov[1025];
	/* Every segment is valid and one byte long, so the refusal of 1025 can only come from the
	   count, which is one above the limit of 1024. */
	for (int i = 0; i < 1025; i++) {
		iov[i].base = buf;
		iov[i].len = 1;
	}
	CHECK_EQ(__syscall3(SYS_READV, fd, (long)iov, 1025), -EINVAL, "readv with 1025 segments: EINVAL");
	CHECK_EQ(__syscall3(SYS_READV, fd, (long)iov, 0), 0, "readv with 0 segments: 0");
	CHECK_EQ(__syscall3(SYS_lseek, fd, 0, 5), -EINVAL, "lseek whence 5: EINVAL");
	/* A file without gaps has an implied hole at its end, so the search from 0 gives the size,
	   100. Position 100 is already the end, where there is no data left to find, hence ENXIO next. */
	CHECK_EQ(__syscall3(SYS_lseek, fd, 0, SEEK_HOLE), 100, "SEEK_HOLE at 0 of 100 bytes: 100");
	CHECK_EQ(__syscall3(SYS_lseek, fd, 100, SEEK_DATA), -ENXIO, "SEEK_DATA at 100: ENXIO");
	close(fd);

	/* A negative position is refused before the descriptor is looked up. */
	CHECK_EQ(__syscall6(SYS_PREAD64, 300, (long)buf, 1, 0, 0, -1), -EINVAL, "pread64 at a negative position: EINVAL");
	/* A position past 2^31 - 1 cannot be returned by the 32-bit lseek. */
	fd = open("/v1/data", O_RDWR);
	long long pos = 0;
	/* The offset travels as a high and a low word, here 0 and 0x80000000, and the 64-bit result
	   comes back through the pointer. Only the status is returned, so a position above 2^31 - 1
	   can be reported. */
	CHECK_EQ(__syscall6(4140, fd, 0, 0x80000000L, (long)&pos, SEEK_SET, 0), 0, "_llseek to 2^31");
	CHECK_EQ(pos, 0x80000000LL, "_llseek reports 2^31");
	CHECK_EQ(__syscall3(SYS_lseek, fd, 0, SEEK_CUR), -EOVERFLOW, "lseek beyond 2^31 - 1: EOVERFLOW");
	close(fd);

	int p[2];
	pipe(p);
	/* The fourth argument is padding: the o32 convention starts a 64-bit argument on an even
	   register pair, so the position takes the fifth and sixth places. */
	CHECK_EQ(__syscall6(SYS_PREAD64, p[0], (long)buf, 1, 0, 0, 0), -ESPIPE, "pread64 on a pipe: ESPIPE");
	close(p[0]);
	close(p[1]);
}

/* Has room for the 4096 characters and terminating null of the overlong name built at the end of
   test_walk. */
static char path[4200];

static void test_walk(void)
{
	char name[16], target[16];
	mkdir("/v1/d", 0755);
	mkdir("/v1/d/sub", 0755);
	CHECK_EQ(chdir("/v1"), 0, "chdir /v1");
	/* Nested links: nK -> "n(K-1)/." needs K levels of nesting. */
	symlink("d", "n0");
	/* Each link is followed while the "/." after it is still waiting to be walked, so the levels
	   pile up. n7 passes through n7 down to n0, which is 8 links, and n8 makes 9. Both are far
	   below the total of 40, so the failure shows the nesting limit and not the count. */
	for (int k = 1; k <= 9; k++) {
		snprintf(name, sizeof(name), "n%d", k);
		snprintf(target, sizeof(target), "n%d/.", k - 1);
		symlink(target, name);
	}
	CHECK_EQ(access("n7/sub", F_OK), 0, "links nested 8 deep");
	CHECK_EQ(access("n8/sub", F_OK) == 0 ? 0 : -errno, -ELOOP, "nested 9 deep: ELOOP");
	/* A straight chain: cK -> c(K-1), c0 -> d. */
	symlink("d", "c0");
	/* Here a link's text is a bare name with nothing left to walk after it, so no nesting builds
	   up and only the total counts. c39 passes through c39 down to c0, which is 40 links, and c40
	   needs 41. */
	for (int k = 1; k <= 40; k++) {
		snprintf(name, sizeof(name), "c%d", k);
		snprintf(target, sizeof(target), "c%d", k - 1);
		symlink(target, name);
	}
	CHECK_EQ(access("c39", F_OK), 0, "a chain of 40 links");
	CHECK_EQ(access("c40", F_OK) == 0 ? 0 : -errno, -ELOOP, "a chain of 41 links: ELOOP");

	CHECK_EQ(access("//v1/d/sub", F_OK), 0, "//v1 walks like /v1");
	/* The file stays in place: test_open works on it and test_cwd looks it up as "../file" from a
	   mount inside /v1. */
	int fd = open("/v1/file", O_WRONLY | O_CREAT, 0644);
	close(fd);
	CHECK_EQ(sys_open("/v1/file/", O_RDONLY, 0), -ENOTDIR, "a trailing slash requires a directory");
	CHECK_EQ(access("/v1/d/sub/", F_OK), 0, "a trailing slash on a directory");

	/* ".." at the task's root stays there. */
	pid_t pid = fork();
	if (pid == 0) {
		/* chroot does not move the working directory, so chdir must follow it. Both happen in a
		   child, because the parent needs its own root for the remaining tests. */
		if (chroot("/v1/d") != 0 || chdir("/") != 0)
			_exit(1);
		/* /v1/d is now the root, so "/../../sub" is found only if both ".." steps stay there; the
		   tests create sub nowhere else. */
		_exit(access("/../../sub", F_OK) == 0 && access("../v1", F_OK) != 0 ? 0 : 2);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(status, 0, "\"..\" at the root stays there");

	/* 4095 characters are accepted, 4096 are too long. */
	char *p = path;
	for (int i = 0; i < 2047; i++) {
		*p++ = '.';
		*p++ = '/';
	}
	/* 2047 pairs of "./" make 4094 characters and the "f" makes 4095. With the terminating null
	   that fills 4096 bytes exactly. The name leads to /v1/f because the working directory is
	   still /v1. */
	strcpy(p, "f");
	fd = open("/v1/f", O_WRONLY | O_CREAT, 0644);
	close(fd);
	CHECK_EQ(strlen(path), 4095, "a name of 4095 characters");
	CHECK_EQ(access(path, F_OK) == 0 ? 0 : -errno, 0, "4095 characters: accepted");
	/* Shifts the name and its null, 4096 bytes in all, up by one; the ranges overlap, so memmove
	   is needed. After the shift the name would begin with "../", so the first three characters
	   become ".//", which still leads to the same file and leaves only the length to object to. */
	memmove(path + 1, path, 4096);
	path[0] = '.';
	path[1] = '/';
	path[2] = '/';
	CHECK_EQ(strlen(path), 4096, "a name of 4096 characters");
	CHECK_EQ(sys_open(path, O_RDONLY, 0), -ENAMETOOLONG, "4096 characters: ENAMETOOLONG");
	chdir("/");
}

static void test_open(void)
{
	symlink("/v1/nothing", "/v1/dangling");
	symlink("/v1/file", "/v1/link");
	CHECK_EQ(sys_open("/v1/file", O_CREAT | O_EXCL | O_WRONLY, 0644), -EEXIST, "O_CREAT|O_EXCL on a file: EEXIST");
	/* With O_EXCL the last link is not followed, so the link itself counts as an existing name
	   although its target is missing. */
	CHECK_EQ(sys_open("/v1/dangling", O_CREAT | O_EXCL | O_WRONLY, 0644), -EEXIST,
		 "O_CREAT|O_EXCL on a dangling link: EEXIST");
	CHECK_EQ(sys_open("/v1/d", O_CREAT | O_RDONLY, 0644), -EISDIR, "O_CREAT on a directory: EISDIR");
	CHECK_EQ(sys_open("/v1/link", O_NOFOLLOW | O_RDONLY, 0), -ELOOP, "O_NOFOLLOW on a link: ELOOP");
	long fd = sys_open("/v1/link", O_PATH | O_NOFOLLOW, 0);
	CHECK(fd >= 0 && (fd_mode(fd) & S_IFMT) == S_IFLNK, "O_PATH|O_NOFOLLOW opens the link itself");
	if (fd >= 0)
		close(fd);
	/* O_TMPFILE is the bit 0x400000 together with the O_DIRECTORY bit 0x10000, and it needs write
	   access. The next check passes the first bit alone. */
	CHECK_EQ(sys_open("/v1", O_TMPFILE | O_RDONLY, 0600), -EINVAL, "O_TMPFILE with O_RDONLY: EINVAL");
	CHECK_EQ(sys_open("/v1", 0x400000, 0), -EINVAL, "the temporary bit without O_DIRECTORY: EINVAL");
	CHECK_EQ(sys_open("/v1/newdir/", O_CREAT | O_WRONLY, 0644), -EISDIR, "O_CREAT with a trailing slash: EISDIR");
	fd = sys_open("/v1/file", O_PATH | O_WRONLY | O_TRUNC | O_CREAT, 0644);
	char c;
	CHECK(fd >= 0, "O_PATH ignores O_WRONLY, O_TRUNC and O_CREAT");
	CHECK_EQ(__syscall3(SYS_READ, fd, (long)&c, 1), -EBADF, "a path-only file cannot be read");
	CHECK_EQ(__syscall3(SYS_write, fd, (long)&c, 1), -EBADF, "nor written");
	close(fd);
	/* Puts 3 bytes in the file so that creat has something to remove; the seek to the end then
	   gives 0 instead of 3. */
	fd = sys_open("/v1/file", O_WRONLY, 0);
	write(fd, "abc", 3);
	close(fd);
	fd = __syscall2(SYS_CREAT, (long)"/v1/file", 0644);
	CHECK(fd >= 0 && __syscall3(SYS_lseek, fd, 0, SEEK_END) == 0, "creat truncates an existing file");
	close(fd);
	/* O_TRUNC needs write access to the file even when the open itself is read-only, so it meets
	   the same refusal as an open for writing. */
	CHECK_EQ(__syscall3(SYS_open, (long)"/bin/vfs_user", O_RDONLY | O_TRUNC, 0), -ETXTBSY,
		 "O_TRUNC on a running program: ETXTBSY");
	CHECK_EQ(sys_open("/bin/vfs_user", O_WRONLY, 0), -ETXTBSY, "a running program opened for writing: ETXTBSY");
}

/* Runs in a child because it gives up root for good. "mine" is left behind on purpose:
   sticky_other tries to delete it and root removes it afterwards. Each return value names the step
   that failed. */
static int sticky_owner(void)
{
	if (setuid(1000) != 0)
		return 1;
	int fd = open("/v1/sticky/mine", O_WRONLY | O_CREAT, 0666);
	if (fd < 0)
		return 2;
	close(fd);
	fd = open("/v1/sticky/again", O_WRONLY | O_CREAT, 0666);
	close(fd);
	return unlink("/v1/sticky/again") == 0 ? 0 : 3;
}

/* The 01777 mode gives uid 1001 write permission on the directory, so the refusal comes from the
   sticky rule: the caller owns neither the file nor the directory. That gives EPERM, not EACCES. */
static int sticky_other(void)
{
	if (setuid(1001) != 0)
		return 1;
	return unlink("/v1/sticky/mine") == -1 && errno == EPERM ? 0 : 2;
}

/* Returns the child's exit code, or 128 plus the signal number if it was killed, so signal 11
   reads as 139. A crash therefore cannot look like the 0 that means success. */
static int in_child(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status = -1;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void test_permissions(void)
{
	mkdir("/v1/ro", 0755);
	CHECK_EQ(__syscall6(SYS_MOUNT, (long)"none", (long)"/v1/ro", (long)"ramfs", 0, 0, 0), 0, "ramfs on /v1/ro");
	/* The file has to exist before the remount, since nothing can be created afterwards. */
	int fd = open("/v1/ro/file", O_WRONLY | O_CREAT, 0644);
	close(fd);
	CHECK_EQ(__syscall6(SYS_MOUNT, 0, (long)"/v1/ro", 0, MS_REMOUNT | MS_RDONLY, 0, 0), 0, "remounted read-only");
	CHECK_EQ(sys_open("/v1/ro/file", O_WRONLY, 0), -EROFS, "writing on a read-only superblock: EROFS");
	CHECK_EQ(sys_open("/v1/ro/file", O_RDONLY, 0) >= 0, 1, "reading is still allowed");
	/* O_CREAT by itself does not need a writable file system: the name exists, so nothing is
	   created. The missing name on the next line is what runs into EROFS. */
	CHECK_EQ(sys_open("/v1/ro/file", O_RDONLY | O_CREAT, 0644) >= 0, 1, "O_CREAT of an existing name, read-only");
	CHECK_EQ(sys_open("/v1/ro/new", O_RDONLY | O_CREAT, 0644), -EROFS, "O_CREAT of a missing name: EROFS");
	/* The two successful opens above still hold descriptors on this mount, so a plain unmount
	   would find it busy. test_cwd unmounts with flags 0 because nothing is in use there by then. */
	__syscall2(SYS_UMOUNT2, (long)"/v1/ro", 0x2);

	mkdir("/v1/sticky", 01777);
	/* The umask of 022 cuts the mkdir mode down to 01755, and uid 1000 could then not create files
	   here. */
	__syscall2(4015, (long)"/v1/sticky", 01777); /* chmod past the umask */
	CHECK_EQ(in_child(sticky_owner), 0, "the owner creates and deletes in a sticky directory");
	CHECK_EQ(in_child(sticky_other), 0, "another user's file in a sticky directory: EPERM");
	CHECK_EQ(unlink("/v1/sticky/mine"), 0, "root deletes it");
}

static int in_child(int (*fn)(void));
/* Declared early because test_more_permissions uses it before its definition. */
static int write_text(const char *name, const char *value);

static int unreachable_cwd(void)
{
	char buf[128];
	/* The order creates the case: the working directory is set to /v1 first, and the new root
	   /v1/d then lies below it, so no path from the root leads to it. */
	if (chdir("/v1") != 0 || chroot("/v1/d") != 0)
		return 1;
	long n = __syscall2(SYS_getcwd, (long)buf, sizeof(buf));
	return n > 0 && strcmp(buf, "(unreachable)/v1") == 0 ? 0 : (printf("getcwd: %ld %s\n", n, buf), 2);
}

static int removed_cwd(void)
{
	char buf[128];
	mkdir("/v1/gone", 0755);
	if (chdir("/v1/gone") != 0 || rmdir("/v1/gone") != 0)
		return 1;
	return __syscall2(SYS_getcwd, (long)buf, sizeof(buf)) == -ENOENT ? 0 : 2;
}

static void test_cwd(void)
{
	char buf[64];
	chdir("/");
	/* The raw call returns the length with the terminating null, so "/" gives 2, and a size of 1
	   is too small even for the root. */
	CHECK_EQ(__syscall2(SYS_getcwd, (long)buf, sizeof(buf)), 2, "getcwd at the root: length 2");
	CHECK_STR(buf, "/", "getcwd at the root: \"/\"");
	CHECK_EQ(__syscall2(SYS_getcwd, (long)buf, 1), -ERANGE, "getcwd with size 1: ERANGE");
	CHECK_EQ(in_child(unreachable_cwd), 0, "a working directory outside the root: (unreachable)");
	CHECK_EQ(in_child(removed_cwd), 0, "a removed working directory: ENOENT");
	/* umask returns the old mask only while setting a new one, so reading it sets 0 and the next
	   line must put 022 back. */
	CHECK_EQ(__syscall1(SYS_UMASK, 0), 022, "the umask of the first process: 022");
	__syscall1(SYS_UMASK, 022);
	/* ".." at a mount's root goes to the parent of the mount point. */
	mkdir("/v1/m", 0755);
	__syscall6(SYS_MOUNT, (long)"none", (long)"/v1/m", (long)"ramfs", 0, 0, 0);
	chdir("/v1/m");
	CHECK_EQ(access("../file", F_OK), 0, "\"..\" at a mount's root: the mount point's parent");
	/* A working directory inside the mount would keep it busy and the unmount would fail. */
	chdir("/");
	__syscall2(SYS_UMOUNT2, (long)"/v1/m", 0);
}

static int link_owner(void)
{
	return setuid(1000) == 0 && symlink("/etc/tests", "/v1/sticky/lnk") == 0 ? 0 : 1;
}

static int link_follower(void)
{
	if (setuid(1001) != 0)
		return 1;
	return sys_open("/v1/sticky/lnk", O_RDONLY, 0) == -EACCES ? 0 : 2;
}

/* Needs /v1/sticky from test_permissions and the /proc mounted by test_file_table, so it has to
   run after both. */
static void test_more_permissions(void)
{
	int fd = open("/v1/zero", O_WRONLY | O_CREAT, 0);
	close(fd);
	fd = sys_open("/v1/zero", O_RDWR, 0);
	CHECK(fd >= 0, "mode 0000: root reads and writes");
	close(fd);
	char *argv[] = {"zero", 0};
	pid_t pid = fork();
	if (pid == 0) {
		/* Root's override covers reading and writing, but execution needs at least one execute
		   bit. argv + 1 points at the closing null and so serves as an empty environment. The
		   child hands errno to the parent as its exit code. */
		execve("/v1/zero", argv, argv + 1);
		_exit(errno);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK_EQ(WEXITSTATUS(status), EACCES, "mode 0000: not even root executes it");
	CHECK_EQ(sys_open("/v1/d", O_WRONLY, 0), -EISDIR, "a directory opened for writing: EISDIR");

	CHECK_EQ(write_text("/proc/sys/fs/protected_symlinks", "1"), 0, "protected_symlinks 1");
	CHECK_EQ(in_child(link_owner), 0, "uid 1000 links in the sticky directory");
	CHECK_EQ(in_child(link_follower), 0, "uid 1001 following it: EACCES");
	/* The rule compares owners and has no exception for root: in a sticky, world-writable
	   directory a link is followed only if it belongs to the follower or to the directory's owner.
	   This one belongs to uid 1000, while both root and the directory are uid 0. */
	fd = sys_open("/v1/sticky/lnk", O_RDONLY, 0);
	CHECK_EQ(fd >= 0 ? 0 : fd, -EACCES, "root following it: EACCES too");
	if (fd >= 0)
		close(fd);
	unlink("/v1/sticky/lnk");
}

static char text[256];

/* Returns one shared buffer, empty if the file cannot be opened. The next call overwrites it, so a
   caller must finish parsing or copy the text before calling again. */
static const char *read_text(const char *name)
{
	text[0] = 0;
	int fd = open(name, O_RDONLY);
	if (fd < 0)
		return text;
	long n = read(fd, text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	close(fd);
	return text;
}

static int write_text(const char *name, const char *value)
{
	int fd = open(name, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, value, strlen(value));
	close(fd);
	return n < 0 ? -errno : 0;
}

static char log_text[65536];

/* Action 3 reads the kernel log without consuming it, so the count includes older reports and
   callers compare two calls. It also leaves the fresh log in log_text, which test_file_table
   searches afterwards. */
static int limit_reports(void)
{
	long n = __syscall3(SYS_SYSLOG, 3, (long)log_text, sizeof(log_text) - 1);
	if (n < 0)
		return -1;
	log_text[n] = 0;
	int count = 0;
	for (char *p = log_text; (p = strstr(p, "VFS: file-max limit ")); p++)
		count++;
	return count;
}

/* Needs an unprivileged uid because root may open files beyond the limit. It fails twice so that
   the caller can see two refusals produce a single log line. */
static int over_the_limit(void)
{
	if (setuid(1000) != 0)
		return 1;
	if (sys_open("/etc/tests", O_RDONLY, 0) != -ENFILE)
		return 2;
	if (sys_open("/etc/tests", O_RDONLY, 0) != -ENFILE)
		return 3;
	return 0;
}

/* A child's copied table is sized for its open descriptors, not the parent's. */
static int small_table(void)
{
	if (dup2(0, 63) != 63)
		return 1;
	if (__syscall2(SYS_dup2, 0, 64) != -EBADF)
		return 2;
	long fd;
	/* Fills the free slots from the lowest up. 63 is already taken, so the loop should end with an
	   error; a result of 63 or more also stops it and is reported as 3. */
	while ((fd = __syscall1(SYS_dup, 0)) >= 0 && fd < 63)
		;
	if (fd != -EMFILE)
		return 3;
	return sys_open("/etc/tests", O_RDONLY, 0) == -EMFILE ? 0 : 4;
}

static void test_file_table(void)
{
	mkdir("/proc", 0555);
	CHECK_EQ(__syscall6(SYS_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	/* The init thread's descriptors 0, 1 and 2, inherited through the runner. */
	for (int fd = 0; fd < 3; fd++) {
		char link[32], name[32];
		snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
		long n = readlink(link, name, sizeof(name) - 1);
		name[n > 0 ? n : 0] = 0;
		CHECK_STR(name, "/dev/console", "descriptors 0, 1 and 2 are /dev/console");
	}
	CHECK_EQ(sys_open("/proc/self/ns/mnt", O_WRONLY, 0), -EACCES, "an immutable file opened for writing by root: EACCES");
	const char *nr = read_text("/proc/sys/fs/file-nr");
	char *end;
	unsigned long used = strtoul(nr, &end, 10);
	/* Expects text such as "57\t0\t9830\n": after the first number come a tab, a zero and a tab,
	   so the limit starts at end + 3. The tests run left to right and stop before reading past a
	   short string. */
	int ok = used > 0 && *end == '\t' && end[1] == '0' && end[2] == '\t';
	unsigned long max = ok ? strtoul(end + 3, &end, 10) : 0;
	CHECK(ok && max > 0 && strcmp(end, "\n") == 0, "file-nr: allocated, 0 and the limit, tab-separated");
	char value[32];
	snprintf(value, sizeof(value), "%lu\n", max);
	CHECK_STR(read_text("/proc/sys/fs/file-max"), value, "file-max holds the limit");

	/* The count read above included file-nr's own open file. */
	used--;
	/* nr_open bounds the table below a higher soft limit. */
	char saved[32];
	strcpy(saved, read_text("/proc/sys/fs/nr_open"));
	CHECK_EQ(write_text("/proc/sys/fs/nr_open", "64"), 0, "nr_open 64");
	CHECK_EQ(in_child(small_table), 0, "nr_open 64: descriptor 63 (1), dup2(0, 64) EBADF (2), dup and open EMFILE (3, 4)");
	CHECK_EQ(write_text("/proc/sys/fs/nr_open", "31"), -EINVAL, "nr_open below 32: EINVAL");
	write_text("/proc/sys/fs/nr_open", saved);

	int before = limit_reports();
	/* With the limit equal to the files now open, the next open by an ordinary user is already one
	   too many. */
	snprintf(value, sizeof(value), "%lu", used);
	CHECK_EQ(write_text("/proc/sys/fs/file-max", value), 0, "file-max lowered to the count in use");
	CHECK_EQ(in_child(over_the_limit), 0, "at the limit an unprivileged open: ENFILE");
	int fd = open("/etc/tests", O_RDONLY);
	CHECK(fd >= 0, "a privileged open still succeeds");
	close(fd);
	snprintf(value, sizeof(value), "%lu", max);
	write_text("/proc/sys/fs/file-max", value);
	/* The limit is restored before this count. Two opens were refused in between, yet the report
	   may appear only once. */
	CHECK_EQ(limit_reports() - before, 1, "\"VFS: file-max limit %lu reached\" logged once");
	char line[64];
	snprintf(line, sizeof(line), "VFS: file-max limit %lu reached", used);
	CHECK(strstr(log_text, line) != 0, "the report names the limit");
}

/* The suite boots with dhash_entries=1000: the dentry table rounds up to 1024. */
static void test_boot_log(void)
{
	long n = __syscall3(SYS_SYSLOG, 3, (long)log_text, sizeof(log_text) - 1);
	log_text[n > 0 ? n : 0] = 0;
	/* 1000 rounds up to the next power of two, 1024, and 1024 four-byte buckets fill one 4096-byte
	   page, hence order 0. */
	CHECK(strstr(log_text, "Dentry cache hash table entries: 1024 (order: 0, 4096 bytes)\n") != 0,
	      "dhash_entries=1000: 1024 dentry buckets");
	static const char *const tables[] = {"Inode-cache hash table entries: ", "Mount-cache hash table entries: ",
					     "Mountpoint-cache hash table entries: "};
	for (int i = 0; i < 3; i++)
		CHECK(strstr(log_text, tables[i]) != 0, tables[i]);
}

int main(void)
{
	test_boot_log();
	mkdir("/v1", 0755);
	test_descriptors();
	test_read_write();
	test_walk();
	test_open();
	test_permissions();
	test_file_table();
	test_cwd();
	test_more_permissions();
	return quarn_test_finish();
}
