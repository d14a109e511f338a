/*
 * What an unprivileged user can do to the socket layer, from user mode on
 * the shipped kernel, each case as uid 1000 in a child of its own: a
 * FIB-lookup request larger than one page's worth of data (a vmalloc'ed
 * request, cloned for its answer), and loops of loopback TCP connections
 * whose sends fill a page fragment, with the free memory measured before
 * and after; and, as root, a bpf map of a size nobody can have, which is
 * refused without a word in the kernel log.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nl_test.h"
#include "tcp_user_kit.h"

#define NETLINK_FIB_LOOKUP 10
#define SOCK_RAW 3
#define NR_syslog 4103
#define NR_bpf 4355

/* The FIB-lookup service's request and answer (20 bytes after the
 * message header): the address and what the lookup found. */
struct fib_lookup_msg {
	unsigned int addr, mark;
	unsigned char tos, scope, table_to_search, table_searched;
	unsigned char prefix_len, nh_index, type, res_scope;
	int error;
};

static long mem_free_kb(void) { return meminfo_kb("MemFree:"); }

/* The free memory once deferred frees (RCU, the workqueues) have run. */
static long settled_mem_free_kb(void)
{
	pause_ms(300);
	write_file("/proc/sys/vm/drop_caches", "3");
	pause_ms(100);
	return mem_free_kb();
}

/* Runs fn as uid 1000 in a child: its exit status (0: every check of
 * fn held). */
static int as_user(int (*fn)(long), long arg)
{
	int pid = fork();
	if (!pid) {
		setgid(1000);
		setuid(1000);
		_exit(fn(arg));
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

/* ---- The FIB-lookup service ---------------------------------------------------------------- */

static unsigned char request[8192], answer[8192];

/* One request of len bytes for 127.0.0.1 in the local table: 0 when its
 * answer came back whole, with the lookup's result in it. */
static int fib_lookup_once(long fd, unsigned int len, unsigned int seq)
{
	memset(request, 0x5a, len);
	struct nlmsghdr *h = (struct nlmsghdr *)request;
	h->nlmsg_len = len;
	h->nlmsg_type = 0;
	h->nlmsg_flags = NLM_F_REQUEST;
	h->nlmsg_seq = seq;
	h->nlmsg_pid = 0;
	struct fib_lookup_msg *m = (struct fib_lookup_msg *)(request + sizeof(*h));
	memset(m, 0, sizeof(*m));
	m->addr = htonl(0x7f000001);
	m->table_to_search = 255;
	m->error = 12345;
	if (nl_sendto((int)fd, request, len, 0, 0, 0) != (long)len)
		return 1;
	long n = nl_recv((int)fd, answer, sizeof(answer), 0);
	h = (struct nlmsghdr *)answer;
	m = (struct fib_lookup_msg *)(answer + sizeof(*h));
	if (n != (long)len || h->nlmsg_seq != seq)
		return 2;
	/* The local table holds 127.0.0.1 as a local route (type 2). */
	if (m->error != 0 || m->table_searched != 255 || m->type != 2 || m->prefix_len != 32)
		return 3;
	return answer[len - 1] == 0x5a ? 0 : 4;
}

static int fib_lookup_sizes(long rounds)
{
	long fd = nl_socket_type(SOCK_RAW, NETLINK_FIB_LOOKUP);
	if (fd < 0)
		return 10;
	/* 3000 bytes fit an ordinary buffer; 4000 and 8000 take the
	 * vmalloc'ed area, which the answer's clone shares. */
	static const unsigned int sizes[] = {3000, 3920, 3921, 4000, 8000};
	for (long r = 0; r < rounds; r++)
		for (unsigned int i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
			int err = fib_lookup_once(fd, sizes[i], (unsigned int)(r * 10 + i));
			if (err)
				return 20 + err;
		}
	/* A request nobody reads the answer to: the answer dies with the
	 * socket. */
	memset(request, 0, 4000);
	struct nlmsghdr *h = (struct nlmsghdr *)request;
	h->nlmsg_len = 4000;
	h->nlmsg_flags = NLM_F_REQUEST;
	if (nl_sendto((int)fd, request, 4000, 0, 0, 0) != 4000)
		return 30;
	nl_close((int)fd);
	return 0;
}

static void fib_lookup(void)
{
	CHECK_EQ(as_user(fib_lookup_sizes, 1), 0, "uid 1000: FIB lookups of 3000 to 8000 bytes answered whole");
	long before = settled_mem_free_kb();
	CHECK_EQ(as_user(fib_lookup_sizes, 100), 0, "uid 1000: 500 more of them");
	long after = settled_mem_free_kb();
	CHECK(before - after < 64, "and the memory they took is back (within 64 kB)");
	if (before - after >= 64)
		printf("hostile: MemFree %ld kB before 500 lookups, %ld kB after\n", before, after);
}

/* ---- TCP's page fragment ------------------------------------------------------------------- */

static char payload[4000];

/* count loopback connections that each carry size bytes, one after the
 * other: 0 when every byte arrived. */
static int tcp_connections(long arg)
{
	int count = (int)(arg >> 16), size = (int)(arg & 0xffff);
	int ls = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0x7f000001, 0);
	unsigned int slen = sizeof(sin);
	if (__syscall3(SYS_bind, ls, (long)&sin, sizeof(sin)) || __syscall2(SYS_listen, ls, 8) ||
	    __syscall3(SYS_getsockname, ls, (long)&sin, (long)&slen))
		return 1;
	static char got[4000];
	for (int i = 0; i < count; i++) {
		int c = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
		if (__syscall3(SYS_connect, c, (long)&sin, sizeof(sin)))
			return 2;
		int a = (int)__syscall3(SYS_accept, ls, 0, 0);
		if (a < 0)
			return 3;
		memset(payload, 'a' + i % 26, (size_t)size);
		if (__syscall4(SYS_send, c, (long)payload, size, 0) != size)
			return 4;
		int n = 0;
		while (n < size) {
			long r = __syscall4(SYS_recv, a, (long)(got + n), size - n, 0);
			if (r <= 0)
				return 5;
			n += (int)r;
		}
		if (memcmp(got, payload, (size_t)size))
			return 6;
		close(c);
		close(a);
	}
	close(ls);
	return 0;
}

static void tcp_page_fragment(void)
{
	/* A first round sets the caches up. */
	CHECK_EQ(as_user(tcp_connections, 5 << 16 | 4000), 0, "uid 1000: 5 loopback connections of 4000 bytes");
	static const struct {
		int count, size;
		const char *name;
	} cases[] = {
		{50, 1000, "uid 1000: 50 connections of 1000 bytes give their memory back (within 64 kB)"},
		{50, 4000, "uid 1000: 50 connections of 4000 bytes give their memory back (within 64 kB)"},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long before = settled_mem_free_kb();
		int status = as_user(tcp_connections, (long)cases[i].count << 16 | cases[i].size);
		long after = settled_mem_free_kb();
		CHECK_EQ(status, 0, "uid 1000: every byte of the connections arrived");
		CHECK(before - after < 64, cases[i].name);
		if (before - after >= 64)
			printf("hostile: MemFree %ld kB before %d connections of %d bytes, %ld kB after\n", before,
			       cases[i].count, cases[i].size, after);
	}
}

/* ---- A bpf map nobody can have ------------------------------------------------------------- */

static void bpf_map_too_big(void)
{
	static char log[16384];
	/* What the kernel says from here on is the calls'. */
	__syscall3(NR_syslog, 5 /* clear */, 0, 0);
	static const struct {
		unsigned int type, value_size, max_entries;
		const char *name;
	} cases[] = {
		{2, 65536, 65536, "an array map of 4 GiB: ENOMEM"},
		{2, 4096, 65536, "an array map of 256 MiB: ENOMEM"},
		{2, 1024, 30000, "an array map of 29 MiB, more than the board has: ENOMEM"},
		{1, 4, 1u << 23, "a hash map of 8 M buckets (32 MiB): ENOMEM"},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* Type 2 array or 1 hash, 4-byte keys. */
		unsigned int attr[12] = {cases[i].type, 4, cases[i].value_size, cases[i].max_entries, 0};
		long fd = __syscall3(NR_bpf, 0 /* map create */, (long)attr, sizeof(attr));
		CHECK_EQ(fd, -ENOMEM, cases[i].name);
		if (fd >= 0)
			close((int)fd);
	}
	long n = __syscall3(NR_syslog, 3 /* read all */, (long)log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	int quiet = n >= 0 && !strstr(log, "allocation failure") && !strstr(log, "Call Trace") && !strstr(log, "vmalloc");
	CHECK(quiet, "refused without a warning in the kernel log");
	if (!quiet)
		printf("hostile: the kernel log says:\n%s\n", log);
}

int main(int argc, char **argv)
{
	tcp_test_setup();
	if (argc > 1 && !strcmp(argv[1], "bpf")) {
		bpf_map_too_big();
		return quarn_test_finish();
	}
	fib_lookup();
	tcp_page_fragment();
	return quarn_test_finish();
}
