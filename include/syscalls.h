// The o32 system-call handlers, as the table (mips/syscall_table.def)
// sees them. A handler takes up to eight 32-bit arguments (user addresses
// as user_ptr) and returns a result or a negative error number; the
// dispatcher turns -1133 ... -1 into the error convention. Declarations
// are in number order, one line per handler, added by the subsystem that
// provides it.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

// POSIX clocks and timers, interval timers (declared with their records in
// posix_timers.h).
struct itimerspec;
struct timespec;
struct itimerval;
struct sigevent;
struct timex;
long syscall_timer_create(int clock, user_ptr<sigevent> event, user_ptr<int> created_id);  // 4257
long syscall_timer_settime(int id, int flags, user_ptr<const itimerspec> new_setting,
			   user_ptr<itimerspec> old_setting);  // 4258
long syscall_timer_gettime(int id, user_ptr<itimerspec> setting);  // 4259
long syscall_timer_getoverrun(int id);  // 4260
long syscall_timer_delete(int id);  // 4261
long syscall_clock_settime(int clock, user_ptr<const timespec> tp);  // 4262
long syscall_clock_gettime(int clock, user_ptr<timespec> tp);  // 4263
long syscall_clock_getres(int clock, user_ptr<timespec> tp);  // 4264
long syscall_clock_nanosleep(int clock, int flags, user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp);  // 4265
long syscall_clock_adjtime(int clock, user_ptr<timex> tx);  // 4341
long syscall_getitimer(int which, user_ptr<itimerval> value);  // 4105
long syscall_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> ovalue);  // 4104
long syscall_alarm(unsigned int seconds);  // 4027


// Sockets (the socket layer): the calls and their multiplexer.
struct user_msghdr;
struct user_mmsghdr;
long syscall_socketcall(int call, user_ptr<const u32> args);						// 4102
long syscall_accept(int fd, user_ptr<void> upeer_sockaddr, user_ptr<int> upeer_addrlen);		// 4168
long syscall_bind(int fd, user_ptr<const void> umyaddr, int addrlen);					// 4169
long syscall_connect(int fd, user_ptr<const void> uservaddr, int addrlen);				// 4170
long syscall_getpeername(int fd, user_ptr<void> usockaddr, user_ptr<int> usockaddr_len);		// 4171
long syscall_getsockname(int fd, user_ptr<void> usockaddr, user_ptr<int> usockaddr_len);		// 4172
long syscall_getsockopt(int fd, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);	// 4173
long syscall_listen(int fd, int backlog);								// 4174
long syscall_recv(int fd, user_ptr<void> ubuf, size_t size, unsigned int flags);			// 4175
long syscall_recvfrom(int fd, user_ptr<void> ubuf, size_t size, unsigned int flags, user_ptr<void> addr,
		      user_ptr<int> addr_len);								// 4176
long syscall_recvmsg(int fd, user_ptr<user_msghdr> msg, unsigned int flags);				// 4177
long syscall_send(int fd, user_ptr<void> buff, size_t len, unsigned int flags);				// 4178
long syscall_sendmsg(int fd, user_ptr<user_msghdr> msg, unsigned int flags);				// 4179
long syscall_sendto(int fd, user_ptr<void> buff, size_t len, unsigned int flags, user_ptr<const void> addr,
		    int addr_len);									// 4180
long syscall_setsockopt(int fd, int level, int optname, user_ptr<const void> optval, int optlen);	// 4181
long syscall_shutdown(int fd, int how);									// 4182
long syscall_socket(int family, int type, int protocol);						// 4183
long syscall_socketpair(int family, int type, int protocol, user_ptr<int> usockvec);			// 4184
long syscall_accept4(int fd, user_ptr<void> upeer_sockaddr, user_ptr<int> upeer_addrlen, int flags);	// 4334
long syscall_recvmmsg(int fd, user_ptr<user_mmsghdr> mmsg, unsigned int vlen, unsigned int flags,
		      user_ptr<timespec> timeout);							// 4335
long syscall_sendmmsg(int fd, user_ptr<user_mmsghdr> mmsg, unsigned int vlen, unsigned int flags);	// 4343

// The table's view of every handler: eight word arguments, arguments 5-8
// taken by the handler from its caller's argument area.
using mips_syscall_fn = long (*)(long, long, long, long, long, long, long, long);

extern "C" {
// 4000: syscall(number, ...), the indirect call.
long mips_sys_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6, long a7);
// Unimplemented and unassigned numbers: -ENOSYS.
long mips_sys_ni_syscall();
// 4002 and 4120: store the static registers into the frame, then continue
// in syscall_fork / syscall_clone with the arguments unchanged.
long mips_sys_fork_entry();
long mips_sys_clone_entry();
// Their targets (process creation), reached from the entry wrappers by
// name, hence C linkage.
long syscall_fork();
long syscall_clone(unsigned long flags, unsigned long new_sp, user_ptr<int> parent_tid,
		   unsigned long tls, user_ptr<int> child_tid);
// 4149: sysmips, entered through a wrapper that stores the static
// registers first (its atomic set returns through the full frame).
long mips_sys_sysmips_entry();
long syscall_sysmips(long cmd, long arg1, long arg2);
// 4088: reboot; 4103: syslog; 4153: the binary sysctl call.
long syscall_reboot(long magic1, long magic2, long cmd, user_ptr<const char> arg);
long syscall_syslog(int type, user_ptr<char> buf, int len);
long syscall_sysctl(user_ptr<void> args);

}

// 4013 time, 4025 stime, 4078 gettimeofday, 4079 settimeofday,
// 4124 adjtimex, 4166 nanosleep.
struct timespec;
struct timeval;
struct timezone;
struct timex;
long syscall_time(user_ptr<s32> tloc);
long syscall_stime(user_ptr<const s32> tptr);
long syscall_gettimeofday(user_ptr<timeval> tv, user_ptr<timezone> tz);
long syscall_settimeofday(user_ptr<const timeval> tv, user_ptr<const timezone> tz);
long syscall_adjtimex(user_ptr<timex> txc);
long syscall_nanosleep(user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp);

// 4045 brk, 4091 munmap, 4251 remap_file_pages.
long brk_syscall(unsigned long brk);
long munmap_syscall(unsigned long addr, size_t len);
long remap_file_pages_syscall(unsigned long start, unsigned long size, unsigned long prot,
			      unsigned long pgoff, unsigned long flags);
// Changing and locking mappings: 4125 mprotect, 4144 msync, 4154 mlock,
// 4155 munlock, 4156 mlockall, 4157 munlockall, 4167 mremap, 4217 mincore.
long mprotect_syscall(unsigned long start, size_t len, unsigned long prot);
long msync_syscall(unsigned long start, size_t len, unsigned long flags);
long mlock_syscall(unsigned long start, size_t len);
long munlock_syscall(unsigned long start, size_t len);
long mlockall_syscall(unsigned long flags);
long munlockall_syscall();
long mremap_syscall(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		    unsigned long new_addr);
long mincore_syscall(unsigned long start, size_t len, user_ptr<unsigned char> vec);

// Task life: exit and the waits, creation's other calls, ids,
// credentials and capabilities.
struct rusage;
struct siginfo;
struct cap_user_header;
struct cap_user_data;
long syscall_exit(int status);						// 4001
long syscall_waitpid(int pid, user_ptr<int> stat_addr, int options);	// 4007
long syscall_getpid();							// 4020
long syscall_setuid(u32 uid);						// 4023
long syscall_getuid();							// 4024
long syscall_pipe();							// 4042
long syscall_setgid(u32 gid);						// 4046
long syscall_getgid();							// 4047
long syscall_geteuid();							// 4049
long syscall_getegid();							// 4050
long syscall_getppid();							// 4064
long syscall_setreuid(u32 ruid, u32 euid);				// 4070
long syscall_setregid(u32 rgid, u32 egid);				// 4071
long syscall_getgroups(int gidsetsize, user_ptr<u32> grouplist);	// 4080
long syscall_setgroups(int gidsetsize, user_ptr<const u32> grouplist);	// 4081
long syscall_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		  unsigned long fd, long offset);			// 4090
long syscall_wait4(int pid, user_ptr<int> stat_addr, int options, user_ptr<void> ru);  // 4114
long syscall_personality(unsigned int personality);			// 4136
long syscall_setfsuid(u32 uid);						// 4138
long syscall_setfsgid(u32 gid);						// 4139
long syscall_setresuid(u32 ruid, u32 euid, u32 suid);			// 4185
long syscall_getresuid(user_ptr<u32> ruid, user_ptr<u32> euid, user_ptr<u32> suid);  // 4186
long syscall_setresgid(u32 rgid, u32 egid, u32 sgid);			// 4190
long syscall_getresgid(user_ptr<u32> rgid, user_ptr<u32> egid, user_ptr<u32> sgid);  // 4191
long syscall_capget(user_ptr<cap_user_header> header, user_ptr<cap_user_data> data);  // 4204
long syscall_capset(user_ptr<cap_user_header> header, user_ptr<const cap_user_data> data);  // 4205
// System V IPC: every operation through one call (ipc/syscall.cpp).
long syscall_ipc(unsigned int call, int first, unsigned long second, unsigned long third, user_ptr<void> ptr,
		 long fifth);								// 4117
long syscall_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		   unsigned long fd, unsigned long pgoff);		// 4210
long syscall_gettid();							// 4222
long syscall_exit_group(int status);					// 4246
long syscall_set_tid_address(user_ptr<int> tidptr);			// 4252
long syscall_waitid(int which, int pid, user_ptr<siginfo> infop, int options, user_ptr<rusage> ru);  // 4278
long syscall_set_thread_area(unsigned long value);			// 4283
long syscall_unshare(unsigned long flags);				// 4303
long syscall_setns(int fd, int nstype);					// 4344

// Signals: sending, actions and masks, waiting, the alternate stack, the
// frames' return calls and restart_syscall.
struct k_sigaction;
struct kernel_sigset;
struct user_stack_record;
struct timespec;
long syscall_ptrace(long request, long pid, unsigned long addr, unsigned long data);	// 4026
long syscall_pause();									// 4029
long syscall_kill(int pid, int signal);							// 4037
long syscall_sigaction(int signal, user_ptr<const u32> act, user_ptr<u32> oact);		// 4067
long syscall_sigsuspend(user_ptr<const kernel_sigset> set);				// 4072
long syscall_sigpending(user_ptr<u32> set);						// 4073
long syscall_sigreturn();								// 4119
long syscall_sigprocmask(int how, user_ptr<const u32> set, user_ptr<u32> oset);		// 4126
long syscall_rt_sigreturn();								// 4193
long syscall_rt_sigaction(int signal, user_ptr<const k_sigaction> act, user_ptr<k_sigaction> oact,
			  size_t sigsetsize);						// 4194
long syscall_rt_sigprocmask(int how, user_ptr<const kernel_sigset> set, user_ptr<kernel_sigset> oset,
			    size_t sigsetsize);						// 4195
long syscall_rt_sigpending(user_ptr<kernel_sigset> set, size_t sigsetsize);		// 4196
long syscall_rt_sigtimedwait(user_ptr<const kernel_sigset> set, user_ptr<siginfo> info,
			     user_ptr<const timespec> timeout, size_t sigsetsize);		// 4197
long syscall_rt_sigqueueinfo(int pid, int signal, user_ptr<siginfo> info);		// 4198
long syscall_rt_sigsuspend(user_ptr<const kernel_sigset> set, size_t sigsetsize);		// 4199
long syscall_sigaltstack(user_ptr<const user_stack_record> uss, user_ptr<user_stack_record> uoss);  // 4206
long syscall_tkill(int tid, int signal);						// 4236
long syscall_restart_syscall();								// 4253
long syscall_tgkill(int tgid, int tid, int signal);					// 4266
long syscall_rt_tgsigqueueinfo(int tgid, int tid, int signal, user_ptr<siginfo> info);	// 4332

// Process attributes: priorities, groups and sessions, times and usage,
// host names, limits, the file-creation mask, prctl, the CPU and sysinfo.
struct tms_record;
struct new_utsname;
struct rlimit_pair;
struct sysinfo_record;
long syscall_times(user_ptr<tms_record> tbuf);						// 4043
long syscall_setpgid(int pid, int pgid);						// 4057
long syscall_olduname(user_ptr<char> name);						// 4059
long syscall_umask(int mask);								// 4060
long syscall_getpgrp();									// 4065
long syscall_setsid();									// 4066
long syscall_sethostname(user_ptr<const char> name, unsigned long len);			// 4074
long syscall_setrlimit(unsigned int resource, user_ptr<const rlimit_pair> rlim);	// 4075
long syscall_getrlimit(unsigned int resource, user_ptr<rlimit_pair> rlim);		// 4076
long syscall_getrusage(int who, user_ptr<rusage> ru);					// 4077
long syscall_getpriority(int which, int who);						// 4096
long syscall_setpriority(int which, int who, int niceval);				// 4097
long syscall_uname(user_ptr<char> name);						// 4109
long syscall_sysinfo(user_ptr<sysinfo_record> info);					// 4116
long syscall_setdomainname(user_ptr<const char> name, unsigned long len);		// 4121
long syscall_newuname(user_ptr<new_utsname> name);					// 4122
long syscall_getpgid(int pid);								// 4132
long syscall_getsid(int pid);								// 4151
long syscall_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		   unsigned long arg5);							// 4192
long syscall_getcpu(user_ptr<u32> cpu, user_ptr<u32> node, user_ptr<void> cache);	// 4312
long syscall_prlimit64(int pid, unsigned int resource, user_ptr<const void> new_rlim,
		       user_ptr<void> old_rlim);					// 4338
// Scheduling: nice, the sched_* family and affinity.
struct sched_param;
struct sched_attributes;
long syscall_nice(int increment);								// 4034
long syscall_sched_setparam(int pid, user_ptr<sched_param> param);				// 4158
long syscall_sched_getparam(int pid, user_ptr<sched_param> param);				// 4159
long syscall_sched_setscheduler(int pid, int policy, user_ptr<sched_param> param);		// 4160
long syscall_sched_getscheduler(int pid);							// 4161
long syscall_sched_yield();									// 4162
long syscall_sched_get_priority_max(int policy);						// 4163
long syscall_sched_get_priority_min(int policy);						// 4164
long syscall_sched_rr_get_interval(int pid, user_ptr<timespec> interval);			// 4165
long syscall_sched_setaffinity(int pid, unsigned int len, user_ptr<u32> mask);			// 4239
long syscall_sched_getaffinity(int pid, unsigned int len, user_ptr<u32> mask);			// 4240
long syscall_sched_setattr(int pid, user_ptr<sched_attributes> attr, unsigned int flags);	// 4349
long syscall_sched_getattr(int pid, user_ptr<sched_attributes> attr, unsigned int size,
			   unsigned int flags);							// 4350

// Futexes and robust lists.
struct robust_list_head;
long sys_futex(user_ptr<u32> uaddr, int op, u32 val, user_ptr<const void> utime, user_ptr<u32> uaddr2,
	       u32 val3);									// 4238
long sys_set_robust_list(user_ptr<robust_list_head> head, size_t len);				// 4309
long sys_get_robust_list(int pid, user_ptr<u32> head_ptr, user_ptr<size_t> len_ptr);		// 4310

// 4147: cacheflush(addr, bytes, cache), 4148: cachectl(addr, bytes, op).
long syscall_cacheflush(user_ptr<void> addr, unsigned long bytes, unsigned int cache);
long syscall_cachectl(user_ptr<void> addr, unsigned long bytes, unsigned int op);

extern "C" {
// The 357 slots for 4000 ... 4356.
extern const mips_syscall_fn mips_o32_syscall_table[];
}

// File descriptors, files and directories.
struct user_iovec;
struct stat_o32;
struct stat64_o32;
struct statfs_o32;
struct statfs64_o32;
long syscall_read(unsigned int fd, user_ptr<char> buf, size_t count);                      // 4003
long syscall_write(unsigned int fd, user_ptr<const char> buf, size_t count);               // 4004
long syscall_open(user_ptr<const char> path, int flags, u16 mode);                         // 4005
long sys_close(unsigned int fd);                                                           // 4006
long syscall_creat(user_ptr<const char> path, u16 mode);                                   // 4008
long syscall_chmod(user_ptr<const char> path, u16 mode);                                   // 4015
long syscall_lchown(user_ptr<const char> path, u32 uid, u32 gid);                          // 4016
long syscall_lseek(unsigned int fd, long offset, unsigned int whence);                     // 4019
long syscall_utime(user_ptr<const char> path, user_ptr<const s32> times);                  // 4030
long syscall_sync();                                                                      // 4036
long sys_dup(unsigned int fd);                                                             // 4041
long syscall_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);                  // 4054
long syscall_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);                  // 4055
long syscall_ustat(unsigned int dev, user_ptr<void> buf);                                  // 4062
long syscall_dup2(unsigned int oldfd, unsigned int newfd);                                 // 4063
long syscall_readlink(user_ptr<const char> path, user_ptr<char> buf, int bufsiz);          // 4085
long syscall_readdir(unsigned int fd, user_ptr<void> dirent, unsigned int count);          // 4089
long syscall_truncate(user_ptr<const char> path, long length);                            // 4092
long syscall_ftruncate(unsigned int fd, unsigned long length);                            // 4093
long syscall_fchmod(unsigned int fd, u16 mode);                                            // 4094
long syscall_fchown(unsigned int fd, u32 uid, u32 gid);                                   // 4095
long syscall_statfs(user_ptr<const char> path, user_ptr<statfs_o32> buf);                  // 4099
long syscall_fstatfs(unsigned int fd, user_ptr<statfs_o32> buf);                           // 4100
long syscall_stat(user_ptr<const char> path, user_ptr<stat_o32> buf);                      // 4106
long syscall_lstat(user_ptr<const char> path, user_ptr<stat_o32> buf);                     // 4107
long syscall_fstat(unsigned int fd, user_ptr<stat_o32> buf);                               // 4108
long syscall_vhangup();                                                                    // 4111
long syscall_fsync(unsigned int fd);                                                       // 4118
long syscall_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
		    user_ptr<s64> result, unsigned int whence);                            // 4140
long syscall_getdents(unsigned int fd, user_ptr<void> dirent, unsigned int count);         // 4141
long syscall_readv(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen);  // 4145
long syscall_writev(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen); // 4146
long syscall_fdatasync(unsigned int fd);                                                   // 4152
long syscall_pread64(unsigned int fd, user_ptr<char> buf, size_t count, long pad, u32 pos_low,
		     u32 pos_high);                                                        // 4200
long syscall_pwrite64(unsigned int fd, user_ptr<const char> buf, size_t count, long pad,
		      u32 pos_low, u32 pos_high);                                          // 4201
long syscall_chown(user_ptr<const char> path, u32 uid, u32 gid);                           // 4202
long syscall_getcwd(user_ptr<char> buf, unsigned long size);                               // 4203
long syscall_truncate64(user_ptr<const char> path, long pad, u32 length_low, u32 length_high);  // 4211
long syscall_ftruncate64(unsigned int fd, long pad, u32 length_low, u32 length_high);     // 4212
long syscall_stat64(user_ptr<const char> path, user_ptr<stat64_o32> buf);                  // 4213
long syscall_lstat64(user_ptr<const char> path, user_ptr<stat64_o32> buf);                 // 4214
long syscall_fstat64(unsigned int fd, user_ptr<stat64_o32> buf);                           // 4215
long syscall_getdents64(unsigned int fd, user_ptr<void> dirent, unsigned int count);       // 4219
long syscall_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);                // 4220
long syscall_readahead(int fd, long pad, u32 offset_low, u32 offset_high, size_t count);   // 4223
long syscall_statfs64(user_ptr<const char> path, size_t size, user_ptr<statfs64_o32> buf);  // 4255
long syscall_fstatfs64(unsigned int fd, size_t size, user_ptr<statfs64_o32> buf);        // 4256
long syscall_utimes(user_ptr<const char> path, user_ptr<const timeval> utimes);          // 4267
long syscall_openat(int dfd, user_ptr<const char> path, int flags, u16 mode);              // 4288
long syscall_fchownat(int dfd, user_ptr<const char> path, u32 uid, u32 gid, int flags);   // 4291
long syscall_futimesat(int dfd, user_ptr<const char> path, user_ptr<const timeval> utimes);  // 4292
long syscall_fstatat64(int dfd, user_ptr<const char> path, user_ptr<stat64_o32> buf, int flags);  // 4293
long syscall_readlinkat(int dfd, user_ptr<const char> path, user_ptr<char> buf, int bufsiz);  // 4298
long syscall_fchmodat(int dfd, user_ptr<const char> path, u16 mode);                      // 4299
long syscall_sync_file_range(int fd, long pad, u32 offset_low, u32 offset_high, u32 nbytes_low,
			     u32 nbytes_high, unsigned int flags);                         // 4305
long syscall_utimensat(int dfd, user_ptr<const char> path, user_ptr<const timespec> utimes, int flags);  // 4316
long syscall_fallocate(int fd, int mode, u32 offset_low, u32 offset_high, u32 len_low, u32 len_high);  // 4320
long syscall_dup3(unsigned int oldfd, unsigned int newfd, int flags);                      // 4327
long syscall_preadv(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen,
		    unsigned long pos_low, unsigned long pos_high);                        // 4330
long syscall_pwritev(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen,
		     unsigned long pos_low, unsigned long pos_high);                       // 4331
long syscall_syncfs(int fd);                                                               // 4342
long syscall_getrandom(user_ptr<char> buf, unsigned int count, unsigned int flags);        // 4353
long syscall_memfd_create(user_ptr<const char> uname, unsigned int flags);                 // 4354

// Directories and names: creating, linking, removing and renaming them;
// the working and root directory; access for the real user.
long syscall_link(user_ptr<const char> oldname, user_ptr<const char> newname);              // 4009
long syscall_unlink(user_ptr<const char> pathname);                                        // 4010
long syscall_chdir(user_ptr<const char> filename);                                         // 4012
long syscall_mknod(user_ptr<const char> filename, u16 mode, unsigned int dev);             // 4014
long syscall_access(user_ptr<const char> filename, int mode);                              // 4033
long syscall_rename(user_ptr<const char> oldname, user_ptr<const char> newname);            // 4038
long syscall_mkdir(user_ptr<const char> pathname, u16 mode);                               // 4039
long syscall_rmdir(user_ptr<const char> pathname);                                         // 4040
long syscall_chroot(user_ptr<const char> filename);                                        // 4061
long syscall_symlink(user_ptr<const char> oldname, user_ptr<const char> newname);           // 4083
long syscall_fchdir(unsigned int fd);                                                      // 4133
long syscall_mkdirat(int dfd, user_ptr<const char> pathname, u16 mode);                    // 4289
long syscall_mknodat(int dfd, user_ptr<const char> filename, u16 mode, unsigned int dev);  // 4290
long syscall_unlinkat(int dfd, user_ptr<const char> pathname, int flag);                   // 4294
long syscall_renameat(int olddfd, user_ptr<const char> oldname, int newdfd,
		      user_ptr<const char> newname);                                       // 4295
long syscall_linkat(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname,
		    int flags);                                                            // 4296
long syscall_symlinkat(user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname);  // 4297
long syscall_faccessat(int dfd, user_ptr<const char> filename, int mode);                  // 4300
long syscall_renameat2(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname,
		       unsigned int flags);                                                // 4351

// Pipes, splicing, readiness and event files.
struct kernel_sigset;
long syscall_select(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp,
		    user_ptr<timeval> tvp);                                                 // 4142
long syscall_poll(user_ptr<void> records, unsigned int count, int timeout_msecs);          // 4188
long syscall_pselect6(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp,
		      user_ptr<timespec> tsp, user_ptr<const u32> sig);                     // 4301
long syscall_ppoll(user_ptr<void> records, unsigned int count, user_ptr<timespec> tsp,
		   user_ptr<const kernel_sigset> sigmask, size_t sigsetsize);               // 4302
long syscall_epoll_create(int size);                                                       // 4248
long syscall_epoll_ctl(int epfd, int op, int fd, user_ptr<const void> event);              // 4249
long syscall_epoll_wait(int epfd, user_ptr<void> events, int maxevents, int timeout);      // 4250
long syscall_epoll_pwait(int epfd, user_ptr<void> events, int maxevents, int timeout,
			 user_ptr<const kernel_sigset> sigmask, size_t sigsetsize);        // 4313
long syscall_signalfd(int ufd, user_ptr<const kernel_sigset> user_mask, size_t sizemask); // 4317
long syscall_eventfd(unsigned int count);                                                  // 4319
long syscall_timerfd_create(int clockid, int flags);                                       // 4321
long syscall_timerfd_gettime(int ufd, user_ptr<void> otmr);                                // 4322
long syscall_timerfd_settime(int ufd, int flags, user_ptr<const void> utmr, user_ptr<void> otmr);  // 4323
long syscall_signalfd4(int ufd, user_ptr<const kernel_sigset> user_mask, size_t sizemask,
		       int flags);                                                          // 4324
long syscall_eventfd2(unsigned int count, int flags);                                      // 4325
long syscall_epoll_create1(int flags);                                                     // 4326
long syscall_pipe2(user_ptr<int> fildes, int flags);                                       // 4328

// Extended attributes.
long syscall_setxattr(user_ptr<const char> path, user_ptr<const char> name, user_ptr<const void> value, size_t size,
		      int flags);                                                          // 4224
long syscall_lsetxattr(user_ptr<const char> path, user_ptr<const char> name, user_ptr<const void> value,
		       size_t size, int flags);                                            // 4225
long syscall_fsetxattr(int fd, user_ptr<const char> name, user_ptr<const void> value, size_t size,
		       int flags);                                                         // 4226
long syscall_getxattr(user_ptr<const char> path, user_ptr<const char> name, user_ptr<void> value,
		      size_t size);                                                        // 4227
long syscall_lgetxattr(user_ptr<const char> path, user_ptr<const char> name, user_ptr<void> value,
		       size_t size);                                                       // 4228
long syscall_fgetxattr(int fd, user_ptr<const char> name, user_ptr<void> value, size_t size);  // 4229
long syscall_listxattr(user_ptr<const char> path, user_ptr<char> list, size_t size);     // 4230
long syscall_llistxattr(user_ptr<const char> path, user_ptr<char> list, size_t size);    // 4231
long syscall_flistxattr(int fd, user_ptr<char> list, size_t size);                       // 4232
long syscall_removexattr(user_ptr<const char> path, user_ptr<const char> name);          // 4233
long syscall_lremovexattr(user_ptr<const char> path, user_ptr<const char> name);         // 4234
long syscall_fremovexattr(int fd, user_ptr<const char> name);                            // 4235
// inotify, flock.
long syscall_inotify_init();                                                             // 4284
long syscall_inotify_add_watch(int fd, user_ptr<const char> path, u32 mask);             // 4285
long syscall_inotify_rm_watch(int fd, int wd);                                           // 4286
long syscall_inotify_init1(int flags);                                                   // 4329
long syscall_flock(unsigned int fd, unsigned int cmd);                                   // 4143
long syscall_sendfile(int out_fd, int in_fd, user_ptr<s32> offset, size_t count);           // 4207
long syscall_sendfile64(int out_fd, int in_fd, user_ptr<loff_t> offset, size_t count);     // 4237
long syscall_splice(int fd_in, user_ptr<loff_t> off_in, int fd_out, user_ptr<loff_t> off_out, size_t len,
		    unsigned int flags);                                                    // 4304
long syscall_tee(int fd_in, int fd_out, size_t len, unsigned int flags);                   // 4306
long syscall_vmsplice(int fd, user_ptr<const user_iovec> iov, unsigned long nr_segs,
		      unsigned int flags);                                                  // 4307

// Program execution.
long syscall_execve(user_ptr<const char> filename, user_ptr<const u32> argv, user_ptr<const u32> envp);  // 4011
long syscall_execveat(int fd, user_ptr<const char> filename, user_ptr<const u32> argv, user_ptr<const u32> envp,
		      int flags);                                                          // 4356

// Mounts.
long syscall_mount(user_ptr<const char> dev_name, user_ptr<const char> dir_name, user_ptr<const char> type,
		   unsigned long flags, user_ptr<const void> data);                        // 4021
long syscall_umount_old(user_ptr<const char> name);                                        // 4022
long syscall_umount(user_ptr<const char> name, int flags);                                 // 4052
long syscall_pivot_root(user_ptr<const char> new_root, user_ptr<const char> put_old);      // 4216

// Loadable modules.
long syscall_init_module(user_ptr<void> umod, unsigned long len, user_ptr<const char> uargs);       // 4128
long syscall_delete_module(user_ptr<const char> name_user, unsigned int flags);                   // 4129
long syscall_finit_module(int fd, user_ptr<const char> uargs, int flags);                          // 4348

// The buffer cache's obsolete flush daemon control.
long syscall_bdflush(int func, long data);                                                       // 4134

// I/O priorities of processes, process groups and users.
long syscall_ioprio_set(int which, int who, int ioprio);                                         // 4314
long syscall_ioprio_get(int which, int who);                                                     // 4315

// BPF maps and programs.
long syscall_bpf(int cmd, user_ptr<void> attr, unsigned int size);                               // 4355

constexpr long O32_SYSCALL_BASE = 4000;
constexpr long O32_SYSCALL_COUNT = 357;

}  // namespace quarn
