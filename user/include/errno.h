/* Error numbers of the MIPS ABI, as system calls report them. */
#ifndef QUARN_USER_ERRNO_H
#define QUARN_USER_ERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

/* One plain int for the whole process. The __syscallN calls return -errno instead of setting it;
   syscall() sets it and returns -1. */
extern int errno;

#ifdef __cplusplus
}
#endif

#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EBADF 9
#define ECHILD 10
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define EXDEV 18
#define ENODEV 19
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define ETXTBSY 26
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define EMLINK 31
#define EPIPE 32
#define EDOM 33
#define ERANGE 34
/* From here the numbers differ from those of most other Linux ports: ENOSYS is 89 rather than 38,
   so values must not be copied from another architecture. */
#define EDEADLK 45
#define ENOLCK 46
#define ETIME 62
#define ENOPKG 65
#define ENAMETOOLONG 78
#define ENOSYS 89
#define ENOTEMPTY 93
#define ELOOP 90
#define EMSGSIZE 97
#define EAFNOSUPPORT 124
#define ENOBUFS 132
#define ENOTCONN 134
#define ETIMEDOUT 145

#endif
