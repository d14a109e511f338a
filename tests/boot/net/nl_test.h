/*
 * A small netlink library for the test programs: sockets through the o32
 * socket calls, requests built in a buffer (message, family header,
 * attributes, nests), answers read into a buffer and walked, and the
 * acknowledgements and dumps the kernel services answer with.
 */
#ifndef QUARN_TESTS_NL_TEST_H
#define QUARN_TESTS_NL_TEST_H

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stddef.h>

#define AF_NETLINK 16
#define SOCK_DGRAM 1
#define SOCK_RAW 3
#define SOCK_NONBLOCK 0x80
#define MSG_DONTWAIT 0x40
#define MSG_TRUNC 0x20
#define SOL_SOCKET 0xffff

struct nl_iovec {
	void *base;
	unsigned long len;
};
struct nl_msghdr {
	void *name;
	int namelen;
	struct nl_iovec *iov;
	unsigned long iovlen;
	void *control;
	unsigned long controllen;
	int flags;
};

/* The socket calls: the result or the negative error. */
long nl_socket(int protocol);
long nl_socket_type(int type, int protocol);
long nl_bind(int fd, unsigned int portid, unsigned int groups);
long nl_bind_raw(int fd, const void *addr, int len);
long nl_connect_raw(int fd, const void *addr, int len);
long nl_getname(int fd, unsigned int *portid, unsigned int *groups);
long nl_sendto(int fd, const void *buf, unsigned long len, int flags, unsigned int portid, unsigned int groups);
long nl_sendto_raw(int fd, const void *buf, unsigned long len, int flags, const void *addr, int addrlen);
long nl_send(int fd, const void *buf, unsigned long len, int flags);
long nl_sendmsg(int fd, struct nl_msghdr *msg, int flags);
long nl_recv(int fd, void *buf, unsigned long len, int flags);
long nl_recvmsg(int fd, struct nl_msghdr *msg, int flags);
long nl_setsockopt_int(int fd, int level, int name, int value);
long nl_getsockopt_int(int fd, int level, int name, int *value, int *len);
long nl_close(int fd);

/* A request being built. */
struct nl_req {
	union {
		struct nlmsghdr nlh;
		char buf[1024];
	};
};
/* The header with the given type and flags (NLM_F_REQUEST added) and a
 * family header of hdrlen zero bytes; returns the family header. */
void *nl_req_init(struct nl_req *req, int type, int flags, unsigned int seq, int hdrlen);
void nl_req_put(struct nl_req *req, int type, const void *data, int len);
void nl_req_put_u32(struct nl_req *req, int type, unsigned int value);
void nl_req_put_str(struct nl_req *req, int type, const char *text);
struct nlattr *nl_req_nest(struct nl_req *req, int type);
void nl_req_nest_end(struct nl_req *req, struct nlattr *nest);
/* Sends it to the kernel (port 0): the sendto result. */
long nl_req_send(int fd, struct nl_req *req);

/* Attributes of a message behind a family header of hdrlen bytes. */
struct nlattr *nl_attr_find(const struct nlmsghdr *nlh, int hdrlen, int type);
struct nlattr *nl_attr_find_in(const struct nlattr *nest, int type);
#define nl_attr_data(a) ((void *)((char *)(a) + NLA_HDRLEN))
#define nl_attr_len(a) ((int)(a)->nla_len - NLA_HDRLEN)
unsigned int nl_attr_u32(const struct nlattr *a);
/* The types of the message's attributes in order, up to max; the count. */
int nl_attr_types(const struct nlmsghdr *nlh, int hdrlen, int *types, int max);

/* Reads one datagram into buf (non-blocking): its length or the error. */
long nl_read(int fd, void *buf, unsigned long len);
/* The error of the acknowledgement answering seq (its message in *ack
 * when given), or 1 when none came. */
int nl_wait_ack(int fd, unsigned int seq, struct nlmsgerr *ack);
/* Sends the request and returns its acknowledgement's error (NLM_F_ACK
 * is added). */
int nl_talk(int fd, struct nl_req *req);
/* Sets a link's up flag (IFF_UP in flags, or not) with RTM_SETLINK by
 * name; the acknowledgement's error. */
long nl_set_link_up(const char *name, unsigned int flags);

/* A dump: every message of the answer to seq into msgs (copied), up to
 * max; the count of messages before the done message, or the negative
 * error of an error answer. *done_flags and *done_value are the done
 * message's. */
struct nl_msgbuf {
	char data[1024];
};
int nl_dump(int fd, struct nl_req *req, struct nl_msgbuf *msgs, int max, int *done_flags, int *done_value);

/* Files: the bytes read (NUL-terminated) or -1; 0 or the write's error;
 * the number a file holds, or -1. The index of a device, or -1. */
int nl_read_file(const char *path, char *buf, int size);
int nl_write_file(const char *path, const char *text);
long nl_read_number(const char *path);
int nl_ifindex_of(const char *name);

#endif
