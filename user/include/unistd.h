/*
 * Declares the process, file and identity calls of the test programs, with the types and constants
 * they take.
 */
#ifndef QUARN_USER_UNISTD_H
#define QUARN_USER_UNISTD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long ssize_t;
/* 32 bits under o32, so offsets end just below 2 GiB. */
typedef long off_t;
typedef int pid_t;

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

/* A number of 0 and three bits: R_OK | W_OK asks for both rights at once. */
#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4

ssize_t read(int fd, void *buf, size_t count);
/* May write less than count, so callers need to check the result. */
ssize_t write(int fd, const void *buf, size_t count);
int close(int fd);
off_t lseek(int fd, off_t offset, int whence);
int dup(int fd);
int dup2(int fd, int to);
int pipe(int fds[2]);
int access(const char *path, int mode);
int chdir(const char *path);
int rmdir(const char *path);
int unlink(const char *path);
pid_t getpid(void);
pid_t getppid(void);
pid_t fork(void);
int execve(const char *path, char *const argv[], char *const envp[]);
int execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags);
__attribute__((noreturn)) void _exit(int status);
int link(const char *old, const char *new_name);
int symlink(const char *target, const char *path);
/* Adds no final zero byte; the result is the length. */
ssize_t readlink(const char *path, char *buf, size_t size);
int fchdir(int fd);
int chroot(const char *path);
char *getcwd(char *buf, size_t size);
typedef unsigned int uid_t;
typedef unsigned int gid_t;
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
int setuid(uid_t uid);
int setgid(gid_t gid);
unsigned int sleep(unsigned int seconds);
int usleep(unsigned int usec);

/* started_by_exec steps past the closing NULL of this array to reach the auxiliary vector, so it
   must keep pointing at the block laid out at program start. */
extern char **environ;

#ifdef __cplusplus
}
#endif

#endif
