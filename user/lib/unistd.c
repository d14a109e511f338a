/* The POSIX wrappers: -1 and errno on failure. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

char **environ;

/* Turns a raw kernel result into the POSIX form. Only -4095 to -1 are errors: -2 sets errno to 2
   and returns -1. Other values, even negative ones, pass through unchanged. */
static long ret(long r)
{
	if (r < 0 && r > -4096) {
		errno = (int)-r;
		return -1;
	}
	return r;
}

ssize_t read(int fd, void *buf, size_t count)
{
	return ret(__syscall3(SYS_read, fd, (long)buf, (long)count));
}

ssize_t write(int fd, const void *buf, size_t count)
{
	return ret(__syscall3(SYS_write, fd, (long)buf, (long)count));
}

int open(const char *path, int flags, ...)
{
	int mode = 0;
	/* The third argument is read only with O_CREAT, since callers may leave it out otherwise. */
	if (flags & O_CREAT) {
		va_list ap;
		va_start(ap, flags);
		mode = va_arg(ap, int);
		va_end(ap);
	}
	return (int)ret(__syscall3(SYS_open, (long)path, flags, mode));
}

int close(int fd) { return (int)ret(__syscall1(SYS_close, fd)); }
off_t lseek(int fd, off_t offset, int whence)
{
	return ret(__syscall3(SYS_lseek, fd, offset, whence));
}
int dup(int fd) { return (int)ret(__syscall1(SYS_dup, fd)); }
int dup2(int fd, int to) { return (int)ret(__syscall2(SYS_dup2, fd, to)); }
int access(const char *path, int mode) { return (int)ret(__syscall2(SYS_access, (long)path, mode)); }
int chdir(const char *path) { return (int)ret(__syscall1(SYS_chdir, (long)path)); }
int rmdir(const char *path) { return (int)ret(__syscall1(SYS_rmdir, (long)path)); }
int unlink(const char *path) { return (int)ret(__syscall1(SYS_unlink, (long)path)); }
pid_t getpid(void) { return (pid_t)__syscall0(SYS_getpid); }
pid_t getppid(void) { return (pid_t)__syscall0(SYS_getppid); }
pid_t fork(void) { return (pid_t)ret(__syscall0(SYS_fork)); }

int execve(const char *path, char *const argv[], char *const envp[])
{
	return (int)ret(__syscall3(SYS_execve, (long)path, (long)argv, (long)envp));
}

int execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags)
{
	/* Five arguments are more than the registers a0 to a3 hold, hence the six-argument call, with
	   its last one zero. */
	return (int)ret(__syscall6(SYS_execveat, dirfd, (long)path, (long)argv, (long)envp, flags, 0));
}

pid_t waitpid(pid_t pid, int *status, int options)
{
	/* The final 0 is wait4's resource usage pointer, which is not wanted here. */
	return (pid_t)ret(__syscall4(SYS_wait4, pid, (long)status, options, 0));
}

int mkdir(const char *path, unsigned int mode) { return (int)ret(__syscall2(SYS_mkdir, (long)path, (long)mode)); }
int mknod(const char *path, unsigned int mode, unsigned int dev)
{
	return (int)ret(__syscall3(SYS_mknod, (long)path, (long)mode, (long)dev));
}
int link(const char *old, const char *new_name) { return (int)ret(__syscall2(SYS_link, (long)old, (long)new_name)); }
int symlink(const char *target, const char *path)
{
	return (int)ret(__syscall2(SYS_symlink, (long)target, (long)path));
}
ssize_t readlink(const char *path, char *buf, size_t size)
{
	return ret(__syscall3(SYS_readlink, (long)path, (long)buf, (long)size));
}
int fchdir(int fd) { return (int)ret(__syscall1(SYS_fchdir, fd)); }
int chroot(const char *path) { return (int)ret(__syscall1(SYS_chroot, (long)path)); }
char *getcwd(char *buf, size_t size)
{
	/* Success yields the caller's own buf rather than the kernel's return value; failure yields
	   null with errno set. */
	return ret(__syscall2(SYS_getcwd, (long)buf, (long)size)) < 0 ? 0 : buf;
}
uid_t getuid(void) { return (uid_t)__syscall0(SYS_getuid); }
uid_t geteuid(void) { return (uid_t)__syscall0(SYS_geteuid); }
gid_t getgid(void) { return (gid_t)__syscall0(SYS_getgid); }
gid_t getegid(void) { return (gid_t)__syscall0(SYS_getegid); }
int setuid(uid_t uid) { return (int)ret(__syscall1(SYS_setuid, (long)uid)); }
int setgid(gid_t gid) { return (int)ret(__syscall1(SYS_setgid, (long)gid)); }

int usleep(unsigned int usec)
{
	/* Seconds and nanoseconds: 1500000 becomes {1, 500000000}. The remainder stays below a
	   million, so the product fits a 32-bit long. */
	long ts[2] = {(long)(usec / 1000000), (long)(usec % 1000000) * 1000};
	return (int)ret(__syscall2(SYS_nanosleep, (long)ts, 0));
}

unsigned int sleep(unsigned int seconds)
{
	long ts[2] = {(long)seconds, 0};
	__syscall2(SYS_nanosleep, (long)ts, 0);
	return 0;
}

/* The o32 pipe call returns the two descriptors in v0 and v1. */
int pipe(int fds[2])
{
	/* Needs its own assembly because __syscall4 hands back v0 alone and lists $3, which is v1, as
	   clobbered. */
	register long v0 __asm__("$2") = SYS_pipe;
	register long v1 __asm__("$3");
	register long a3 __asm__("$7");
	register long a0 __asm__("$4") = (long)fds;
	__asm__ volatile("syscall"
			 : "+r"(v0), "=r"(v1), "=r"(a3), "+r"(a0)
			 :
			 : "$1", "$5", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	/* A nonzero a3 marks failure, and v0 is then the positive error number, so ret would not
	   recognise it. fds is written only on success. */
	if (a3) {
		errno = (int)v0;
		return -1;
	}
	fds[0] = (int)v0;
	fds[1] = (int)v1;
	return 0;
}

void _exit(int status)
{
	/* Repeats the call so that control cannot return to the caller. */
	for (;;)
		__syscall1(SYS_exit_group, status);
}

/* Runs no exit handlers. The printf family writes out its chunk before returning, so it has no
   pending output to flush here. */
void exit(int status) { _exit(status); }
/* Raises no signal: the parent sees an ordinary exit with status 134. */
void abort(void) { _exit(134); }

int reboot(int command)
{
	/* The kernel's reboot call checks both magic values before it looks at the command. */
	return (int)ret(__syscall4(SYS_reboot, (long)RB_MAGIC1, RB_MAGIC2, command, 0));
}

/* Returns a pointer into the environment string itself, not a copy, or null when the name is
   absent or environ is unset. */
char *getenv(const char *name)
{
	if (!environ)
		return 0;
	for (char **e = environ; *e; e++) {
		const char *a = name, *b = *e;
		while (*a && *a == *b)
			a++, b++;
		/* The whole name must match and be followed directly by '=': looking up "PA" stops at the
		   'T' of "PATH=/bin" and moves on to the next entry. */
		if (!*a && *b == '=')
			return (char *)b + 1;
	}
	return 0;
}
