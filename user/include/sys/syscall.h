/* o32 system-call numbers used by the test programs. */
#ifndef QUARN_USER_SYS_SYSCALL_H
#define QUARN_USER_SYS_SYSCALL_H

#define SYS_exit 4001
#define SYS_fork 4002
#define SYS_read 4003
#define SYS_write 4004
#define SYS_open 4005
#define SYS_close 4006
#define SYS_waitpid 4007
#define SYS_unlink 4010
#define SYS_execve 4011
#define SYS_chdir 4012
#define SYS_lseek 4019
#define SYS_getpid 4020
#define SYS_access 4033
#define SYS_kill 4037
#define SYS_mkdir 4039
#define SYS_rmdir 4040
#define SYS_dup 4041
#define SYS_pipe 4042
#define SYS_brk 4045
#define SYS_ioctl 4054
#define SYS_dup2 4063
#define SYS_getppid 4064
#define SYS_reboot 4088
#define SYS_mmap 4090
#define SYS_munmap 4091
#define SYS_wait4 4114
#define SYS_uname 4122
#define SYS_nanosleep 4166
#define SYS_getcwd 4203
#define SYS_exit_group 4246

#ifdef __cplusplus
extern "C" {
#endif

/* The raw calls: the result, or -errno when the kernel set the a3 flag. */
long __syscall0(long n);
long __syscall1(long n, long a);
long __syscall2(long n, long a, long b);
long __syscall3(long n, long a, long b, long c);
long __syscall4(long n, long a, long b, long c, long d);
long __syscall6(long n, long a, long b, long c, long d, long e, long f);

/* v0 and a3 exactly as the kernel left them (three arguments, a3 = 0). */
struct quarn_raw {
	long v0, a3;
};
struct quarn_raw quarn_raw_syscall(long n, long a, long b, long c);

/* As the raw calls, but errno is set and -1 returned on failure. */
long syscall(long n, long a, long b, long c, long d, long e, long f);

#ifdef __cplusplus
}
#endif

#endif
