/* Waiting for children. */
#ifndef QUARN_USER_SYS_WAIT_H
#define QUARN_USER_SYS_WAIT_H

#include <unistd.h>

#define WNOHANG 1

/* exit(3) gives the status 0x300, death by signal 9 gives 9; low bits of 0x7f mark a stopped
   child. */
#define WIFEXITED(s) (((s) & 0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define WTERMSIG(s) ((s) & 0x7f)

#ifdef __cplusplus
extern "C" {
#endif

pid_t waitpid(pid_t pid, int *status, int options);

#ifdef __cplusplus
}
#endif

#endif
