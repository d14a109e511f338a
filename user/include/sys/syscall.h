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
#define SYS_getrandom 4353
#define SYS_exit_group 4246
#define SYS_link 4009
#define SYS_mknod 4014
#define SYS_setuid 4023
#define SYS_getuid 4024
#define SYS_rename 4038
#define SYS_setgid 4046
#define SYS_getgid 4047
#define SYS_geteuid 4049
#define SYS_getegid 4050
#define SYS_chroot 4061
#define SYS_symlink 4083
#define SYS_readlink 4085
#define SYS_clone 4120
#define SYS_fchdir 4133
#define SYS_personality 4136
#define SYS_prctl 4192
#define SYS_mkdirat 4289
#define SYS_mknodat 4290
#define SYS_unlinkat 4294
#define SYS_renameat 4295
#define SYS_linkat 4296
#define SYS_symlinkat 4297
#define SYS_renameat2 4351
#define SYS_execveat 4356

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
