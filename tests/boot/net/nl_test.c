/* The netlink library of the test programs (see nl_test.h). */
#include "nl_test.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/syscall.h>

#define SYS_bind 4169
#define SYS_connect 4170
#define SYS_getsockname 4172
#define SYS_getsockopt 4173
#define SYS_recvfrom 4176
#define SYS_recvmsg 4177
#define SYS_sendmsg 4179
#define SYS_sendto 4180
#define SYS_setsockopt 4181
#define SYS_socket 4183

long nl_socket_type(int type, int protocol) { return __syscall3(SYS_socket, AF_NETLINK, type, protocol); }
long nl_socket(int protocol) { return nl_socket_type(SOCK_RAW, protocol); }

long nl_bind_raw(int fd, const void *addr, int len) { return __syscall3(SYS_bind, fd, (long)addr, len); }

long nl_bind(int fd, unsigned int portid, unsigned int groups)
{
	struct sockaddr_nl a = {AF_NETLINK, 0, portid, groups};
	return nl_bind_raw(fd, &a, sizeof(a));
}

long nl_connect_raw(int fd, const void *addr, int len) { return __syscall3(SYS_connect, fd, (long)addr, len); }

long nl_getname(int fd, unsigned int *portid, unsigned int *groups)
{
	struct sockaddr_nl a;
	int len = sizeof(a);
	long r = __syscall3(SYS_getsockname, fd, (long)&a, (long)&len);
	if (r == 0) {
		*portid = a.nl_pid;
		if (groups)
			*groups = a.nl_groups;
	}
	return r;
}

long nl_sendto_raw(int fd, const void *buf, unsigned long len, int flags, const void *addr, int addrlen)
{
	return __syscall6(SYS_sendto, fd, (long)buf, (long)len, flags, (long)addr, addrlen);
}

long nl_sendto(int fd, const void *buf, unsigned long len, int flags, unsigned int portid, unsigned int groups)
{
	struct sockaddr_nl a = {AF_NETLINK, 0, portid, groups};
	return nl_sendto_raw(fd, buf, len, flags, &a, sizeof(a));
}

long nl_send(int fd, const void *buf, unsigned long len, int flags)
{
	return __syscall6(SYS_sendto, fd, (long)buf, (long)len, flags, 0, 0);
}

long nl_sendmsg(int fd, struct nl_msghdr *msg, int flags) { return __syscall3(SYS_sendmsg, fd, (long)msg, flags); }
long nl_recvmsg(int fd, struct nl_msghdr *msg, int flags) { return __syscall3(SYS_recvmsg, fd, (long)msg, flags); }

long nl_recv(int fd, void *buf, unsigned long len, int flags)
{
	return __syscall6(SYS_recvfrom, fd, (long)buf, (long)len, flags, 0, 0);
}

long nl_setsockopt_int(int fd, int level, int name, int value)
{
	return __syscall6(SYS_setsockopt, fd, level, name, (long)&value, sizeof(value), 0);
}

long nl_getsockopt_int(int fd, int level, int name, int *value, int *len)
{
	return __syscall6(SYS_getsockopt, fd, level, name, (long)value, (long)len, 0);
}

long nl_close(int fd) { return __syscall1(SYS_close, fd); }

void *nl_req_init(struct nl_req *req, int type, int flags, unsigned int seq, int hdrlen)
{
	memset(req, 0, sizeof(*req));
	req->nlh.nlmsg_len = NLMSG_LENGTH(hdrlen);
	req->nlh.nlmsg_type = (unsigned short)type;
	req->nlh.nlmsg_flags = (unsigned short)(flags | NLM_F_REQUEST);
	req->nlh.nlmsg_seq = seq;
	return NLMSG_DATA(&req->nlh);
}

void nl_req_put(struct nl_req *req, int type, const void *data, int len)
{
	unsigned int off = NLMSG_ALIGN(req->nlh.nlmsg_len);
	struct nlattr *a = (struct nlattr *)(req->buf + off);
	a->nla_type = (unsigned short)type;
	a->nla_len = (unsigned short)(NLA_HDRLEN + len);
	if (len)
		memcpy((char *)a + NLA_HDRLEN, data, (size_t)len);
	req->nlh.nlmsg_len = off + NLA_ALIGN(a->nla_len);
}

void nl_req_put_u32(struct nl_req *req, int type, unsigned int value) { nl_req_put(req, type, &value, 4); }
void nl_req_put_str(struct nl_req *req, int type, const char *text)
{
	nl_req_put(req, type, text, (int)strlen(text) + 1);
}

struct nlattr *nl_req_nest(struct nl_req *req, int type)
{
	struct nlattr *a = (struct nlattr *)(req->buf + NLMSG_ALIGN(req->nlh.nlmsg_len));
	nl_req_put(req, type, 0, 0);
	return a;
}

void nl_req_nest_end(struct nl_req *req, struct nlattr *nest)
{
	nest->nla_len = (unsigned short)(req->buf + req->nlh.nlmsg_len - (char *)nest);
}

long nl_req_send(int fd, struct nl_req *req) { return nl_sendto(fd, req, req->nlh.nlmsg_len, 0, 0, 0); }

static struct nlattr *attr_walk(const struct nlattr *a, int rem, int type)
{
	while (rem >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= rem) {
		if ((a->nla_type & NLA_TYPE_MASK) == type)
			return (struct nlattr *)a;
		rem -= NLA_ALIGN(a->nla_len);
		a = (const struct nlattr *)((const char *)a + NLA_ALIGN(a->nla_len));
	}
	return 0;
}

struct nlattr *nl_attr_find(const struct nlmsghdr *nlh, int hdrlen, int type)
{
	const char *start = (const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(hdrlen);
	int rem = (int)nlh->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(hdrlen);
	return attr_walk((const struct nlattr *)start, rem, type);
}

struct nlattr *nl_attr_find_in(const struct nlattr *nest, int type)
{
	return attr_walk((const struct nlattr *)nl_attr_data(nest), nl_attr_len(nest), type);
}

unsigned int nl_attr_u32(const struct nlattr *a)
{
	unsigned int v = 0;
	if (a)
		memcpy(&v, nl_attr_data(a), 4);
	return v;
}

int nl_attr_types(const struct nlmsghdr *nlh, int hdrlen, int *types, int max)
{
	const struct nlattr *a = (const struct nlattr *)((const char *)NLMSG_DATA(nlh) + NLMSG_ALIGN(hdrlen));
	int rem = (int)nlh->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(hdrlen);
	int n = 0;
	while (rem >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= rem && n < max) {
		types[n++] = a->nla_type & NLA_TYPE_MASK;
		rem -= NLA_ALIGN(a->nla_len);
		a = (const struct nlattr *)((const char *)a + NLA_ALIGN(a->nla_len));
	}
	return n;
}

long nl_read(int fd, void *buf, unsigned long len) { return nl_recv(fd, buf, len, MSG_DONTWAIT); }

static char rx[16384];

int nl_wait_ack(int fd, unsigned int seq, struct nlmsgerr *ack)
{
	for (;;) {
		long n = nl_read(fd, rx, sizeof(rx));
		if (n <= 0)
			return 1;
		int rem = (int)n;
		for (struct nlmsghdr *h = (struct nlmsghdr *)rx; NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
			if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != seq)
				continue;
			struct nlmsgerr *e = NLMSG_DATA(h);
			if (ack)
				memcpy(ack, e, sizeof(*ack));
			return e->error;
		}
	}
}

int nl_talk(int fd, struct nl_req *req)
{
	req->nlh.nlmsg_flags |= NLM_F_ACK;
	long r = nl_req_send(fd, req);
	if (r < 0)
		return (int)r;
	return nl_wait_ack(fd, req->nlh.nlmsg_seq, 0);
}

long nl_set_link_up(const char *name, unsigned int flags)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	nl_bind(fd, 0, 0);
	struct nl_req req;
	struct ifinfomsg *ifi = nl_req_init(&req, RTM_SETLINK, 0, 1, sizeof(*ifi));
	ifi->ifi_flags = flags;
	ifi->ifi_change = 1; /* IFF_UP */
	nl_req_put_str(&req, IFLA_IFNAME, name);
	long r = nl_talk(fd, &req);
	nl_close(fd);
	return r;
}

int nl_dump(int fd, struct nl_req *req, struct nl_msgbuf *msgs, int max, int *done_flags, int *done_value)
{
	long r = nl_req_send(fd, req);
	if (r < 0)
		return (int)r;
	int count = 0;
	for (;;) {
		long n = nl_read(fd, rx, sizeof(rx));
		if (n <= 0)
			return -1000;
		int rem = (int)n;
		for (struct nlmsghdr *h = (struct nlmsghdr *)rx; NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
			if (h->nlmsg_seq != req->nlh.nlmsg_seq)
				continue;
			if (h->nlmsg_type == NLMSG_ERROR)
				return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
			if (h->nlmsg_type == NLMSG_DONE) {
				if (done_flags)
					*done_flags = h->nlmsg_flags;
				if (done_value)
					memcpy(done_value, NLMSG_DATA(h), 4);
				return count;
			}
			if (count < max && h->nlmsg_len <= sizeof(msgs[0].data))
				memcpy(msgs[count].data, h, h->nlmsg_len);
			count++;
		}
	}
}

/* ---- Files and devices ------------------------------------------------------------------------- */

int nl_read_file(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int total = 0;
	for (;;) {
		long n = read(fd, buf + total, (size_t)(size - 1 - total));
		if (n <= 0)
			break;
		total += (int)n;
	}
	close(fd);
	buf[total] = 0;
	return total;
}

int nl_write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	long n = write(fd, text, strlen(text));
	close(fd);
	return n < 0 ? (int)n : 0;
}

long nl_read_number(const char *path)
{
	char buf[64];
	if (nl_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, 0, 10);
}

int nl_ifindex_of(const char *name)
{
	static struct nl_msgbuf links[16];
	static unsigned int seq = 0x70000000;
	int fd = (int)nl_socket(NETLINK_ROUTE);
	struct nl_req req;
	nl_req_init(&req, RTM_GETLINK, NLM_F_DUMP, ++seq, sizeof(struct ifinfomsg));
	int n = nl_dump(fd, &req, links, 16, 0, 0);
	nl_close(fd);
	for (int i = 0; i < n && i < 16; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)links[i].data;
		struct nlattr *a = nl_attr_find(h, sizeof(struct ifinfomsg), IFLA_IFNAME);
		if (a && !strcmp(nl_attr_data(a), name))
			return ((struct ifinfomsg *)NLMSG_DATA(h))->ifi_index;
	}
	return -1;
}
