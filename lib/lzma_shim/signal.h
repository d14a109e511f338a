/* liblzma's single-threaded build names the signal mask only in a helper
 * the decoder never calls: there is no signal mask to change in the kernel. */
#ifndef QUARN_LZMA_SHIM_SIGNAL_H
#define QUARN_LZMA_SHIM_SIGNAL_H

typedef unsigned long sigset_t;

#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

static inline int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	(void)how;
	(void)set;
	(void)old;
	return 0;
}

#endif
