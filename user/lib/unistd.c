/* The POSIX wrappers: -1 and errno on failure. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

char **environ;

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

/* The o32 pipe call returns the two descriptors in v0 and v1. */
int pipe(int fds[2])
{
	register long v0 __asm__("$2") = SYS_pipe;
	register long v1 __asm__("$3");
	register long a3 __asm__("$7");
	register long a0 __asm__("$4") = (long)fds;
	__asm__ volatile("syscall"
			 : "+r"(v0), "=r"(v1), "=r"(a3), "+r"(a0)
			 :
			 : "$1", "$5", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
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
	for (;;)
		__syscall1(SYS_exit_group, status);
}

void exit(int status) { _exit(status); }
void abort(void) { _exit(134); }

int reboot(int command)
{
	return (int)ret(__syscall4(SYS_reboot, (long)RB_MAGIC1, RB_MAGIC2, command, 0));
}

char *getenv(const char *name)
{
	if (!environ)
		return 0;
	for (char **e = environ; *e; e++) {
		const char *a = name, *b = *e;
		while (*a && *a == *b)
			a++, b++;
		if (!*a && *b == '=')
			return (char *)b + 1;
	}
	return 0;
}
