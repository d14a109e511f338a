/* Open flags of the MIPS ABI. */
#ifndef QUARN_USER_FCNTL_H
#define QUARN_USER_FCNTL_H

/* The access modes are numbers in the low two bits, so O_RDONLY cannot be tested with a mask. */
#define O_RDONLY 0x0000
#define O_WRONLY 0x0001
#define O_RDWR 0x0002
#define O_APPEND 0x0008
#define O_NONBLOCK 0x0080
#define O_CREAT 0x0100
#define O_TRUNC 0x0200
#define O_EXCL 0x0400
#define O_NOCTTY 0x0800
#define O_DIRECTORY 0x10000
#define O_CLOEXEC 0x80000

#ifdef __cplusplus
extern "C" {
#endif

/* With O_CREAT the permission bits follow as a third argument. */
int open(const char *path, int flags, ...);

#ifdef __cplusplus
}
#endif

#endif
