/* The socket records and numbers of the o32 interface that the test
 * programs pass to the socket calls (made with __syscallN). */
#ifndef QUARN_USER_SYS_SOCKET_H
#define QUARN_USER_SYS_SOCKET_H

#define AF_UNIX 1

#define SOCK_DGRAM 1
#define SOCK_STREAM 2
#define SOCK_SEQPACKET 5
#define SOCK_NONBLOCK 0x80
#define SOCK_CLOEXEC 0x80000

#define SOL_SOCKET 0xffff
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2

#define MSG_PEEK 0x2
#define MSG_CTRUNC 0x8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_NOSIGNAL 0x4000
#define MSG_CMSG_CLOEXEC 0x40000000

#define SYS_socketcall 4102
#define SYS_accept 4168
#define SYS_bind 4169
#define SYS_connect 4170
#define SYS_getpeername 4171
#define SYS_getsockname 4172
#define SYS_getsockopt 4173
#define SYS_listen 4174
#define SYS_recv 4175
#define SYS_recvmsg 4177
#define SYS_send 4178
#define SYS_sendmsg 4179
#define SYS_sendto 4180
#define SYS_setsockopt 4181
#define SYS_shutdown 4182
#define SYS_socket 4183
#define SYS_socketpair 4184
#define SYS_recvmmsg 4335
#define SYS_sendmmsg 4343

struct iovec {
	void *base;
	unsigned long len;
};

/* 28 bytes. */
struct msghdr {
	void *name;
	int namelen;
	struct iovec *iov;
	unsigned int iovlen;
	void *control;
	unsigned int controllen;
	unsigned int flags;
};

/* 32 bytes. */
struct mmsghdr {
	struct msghdr hdr;
	unsigned int len;
};

/* 12 bytes; the data follows. */
struct cmsghdr {
	unsigned int len;
	int level;
	int type;
};

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

/* 110 bytes: the family, then a path or a 0 byte and an abstract name. */
struct sockaddr_un {
	unsigned short sun_family;
	char sun_path[108];
};

struct ucred {
	unsigned int pid, uid, gid;
};

#endif
