/*
 * What the TCP call suites share: the option and message numbers of this
 * system and the socket calls as raw system calls (results are -errno).
 */
#pragma once

#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include "tcp_user_kit.h"

#define NR_ioctl 4054
#define NR_poll 4188
#define IPPROTO_TCP 6
#define SO_REUSEADDR 0x0004
#define SO_OOBINLINE 0x0100

#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_CONGESTION 13

#define MSG_OOB_M 0x1
#define MSG_PEEK_M 0x2
#define MSG_DONTWAIT_M 0x40
#define MSG_WAITALL_M 0x100
#define MSG_MORE_M 0x8000

/* MIPS Linux numbering: ECONNRESET is 131 here but 104 on x86, so constants from another port
   would not match the raw results. */
#define EAGAIN_M 11
#define EPERM_M 1
#define ENOENT_M 2
#define ECONNRESET_M 131
#define SIOCATMARK_M 0x40047307

#define PORT 5001

static inline long sys_setsockopt(int fd, int level, int name, const void *val, unsigned int len)
{
	return __syscall6(SYS_setsockopt, fd, level, name, (long)val, len, 0);
}
static inline long sys_getsockopt(int fd, int level, int name, void *val, unsigned int *len)
{
	/* len goes in as the room at val and comes back as the size the kernel wrote. */
	return __syscall6(SYS_getsockopt, fd, level, name, (long)val, (long)len, 0);
}
static inline long sys_send(int fd, const void *buf, size_t len, int flags)
{
	/* The null address and zero length make sendto act as send, so fd needs a peer already. */
	return __syscall6(SYS_sendto, fd, (long)buf, (long)len, flags, 0, 0);
}
static inline long sys_recv(int fd, void *buf, size_t len, int flags)
{
	return __syscall4(SYS_recv, fd, (long)buf, (long)len, flags);
}
/* The level is fixed at IPPROTO_TCP; SOL_SOCKET options such as SO_REUSEADDR must go through
   sys_setsockopt. */
static inline long set_int(int fd, int name, int value) { return sys_setsockopt(fd, IPPROTO_TCP, name, &value, sizeof(value)); }
static inline int get_int(int fd, int name)
{
	/* A failure comes back as -errno in the same int as the value, so a negative option value
	   would look like an error. */
	int v = -1;
	unsigned int len = sizeof(v);
	long r = sys_getsockopt(fd, IPPROTO_TCP, name, &v, &len);
	return r ? (int)r : v;
}
static inline int tcp_socket(void) { return (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0); }
