/*
 * TCP's options from user mode on the shipped kernel: the TCP-level
 * options of a fresh socket (TCP_MAXSEG, TCP_INFO's length and first
 * fields, TCP_DEFER_ACCEPT, TCP_WINDOW_CLAMP, TCP_CONGESTION by privilege
 * and name), every integer option's limits and read-back, the option
 * lengths, repair mode, what TCP_INFO and /proc/net/tcp show of a listener,
 * a connection and its TIME-WAIT, the information record of both ends of
 * a connection, the congestion-control sysctls and CUBIC's parameters
 * given on the boot line.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tcp_calls_kit.h"

static void options(void)
{
	int fd = tcp_socket();
	static const struct {
		const char *name;
		int option, value;
		long want;
	} sets[] = {
		{"TCP_MAXSEG 87 EINVAL", TCP_MAXSEG, 87, -EINVAL},
		{"TCP_MAXSEG 88", TCP_MAXSEG, 88, 0},
		{"TCP_MAXSEG 32767", TCP_MAXSEG, 32767, 0},
		{"TCP_MAXSEG 32768 EINVAL", TCP_MAXSEG, 32768, -EINVAL},
		{"TCP_DEFER_ACCEPT 200", TCP_DEFER_ACCEPT, 200, 0},
		{"TCP_WINDOW_CLAMP 100", TCP_WINDOW_CLAMP, 100, 0},
	};
	for (unsigned int i = 0; i < sizeof(sets) / sizeof(sets[0]); i++)
		CHECK_EQ(set_int(fd, sets[i].option, sets[i].value), sets[i].want, sets[i].name);
	CHECK_EQ(get_int(fd, TCP_MAXSEG), 536, "a fresh socket reads MSS 536 after a user MSS");
	CHECK_EQ(get_int(fd, TCP_DEFER_ACCEPT), 247, "TCP_DEFER_ACCEPT 200 reads 247");
	CHECK_EQ(get_int(fd, TCP_WINDOW_CLAMP), 1112, "TCP_WINDOW_CLAMP 100 sets 1112");

	unsigned char info[200];
	unsigned int len = 64;
	memset(info, 0xee, sizeof(info));
	CHECK(!sys_getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) && len == 64 && info[64] == 0xee,
	      "TCP_INFO into 64 bytes returns 64");
	len = sizeof(info);
	CHECK(!sys_getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) && len == 136, "a full TCP_INFO is 136 bytes");
	unsigned int cwnd, ssthresh, snd_mss, rto;
	memcpy(&rto, info + 8, 4);
	memcpy(&snd_mss, info + 16, 4);
	memcpy(&ssthresh, info + 76, 4);
	memcpy(&cwnd, info + 80, 4);
	CHECK(info[0] == 7 && info[1] == 0 && cwnd == 10 && ssthresh == 0x7fffffff && snd_mss == 536 && rto == 1000000,
	      "a new socket: CLOSED, Open, cwnd 10, ssthresh 0x7fffffff, MSS 536, RTO 1 s");

	char name[20] = {0};
	len = sizeof(name);
	CHECK(!sys_getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) && len == 16 && !strcmp(name, "cubic"),
	      "a new socket runs cubic");
	close(fd);
}

#define NO_READ (-12345)
#define ENOPROTOOPT_M 99

/* Every integer option of a fresh (closed) socket through the system calls:
   the limits of each, what it reads back, and the ones only repair mode or
   no mode at all takes. Each case runs on a socket of its own. */
static void integer_options(void)
{
	static const struct {
		const char *name;
		int option, value;
		long set;     /* setsockopt's result */
		int readback; /* getsockopt afterwards (or its error); NO_READ: not read */
	} cases[] = {
		{"TCP_NODELAY 1", 1, 1, 0, 1},
		{"TCP_NODELAY 5 reads 1", 1, 5, 0, 1},
		{"TCP_CORK 1", 3, 1, 0, 1},
		{"TCP_KEEPIDLE 0 EINVAL", 4, 0, -EINVAL, 7200},
		{"TCP_KEEPIDLE 32768 EINVAL", 4, 32768, -EINVAL, 7200},
		{"TCP_KEEPIDLE 60", 4, 60, 0, 60},
		{"TCP_KEEPINTVL 0 EINVAL", 5, 0, -EINVAL, 75},
		{"TCP_KEEPINTVL 32767", 5, 32767, 0, 32767},
		{"TCP_KEEPCNT 0 EINVAL", 6, 0, -EINVAL, 9},
		{"TCP_KEEPCNT 128 EINVAL", 6, 128, -EINVAL, 9},
		{"TCP_KEEPCNT 127", 6, 127, 0, 127},
		{"TCP_SYNCNT 0 EINVAL", 7, 0, -EINVAL, 6},
		{"TCP_SYNCNT 128 EINVAL", 7, 128, -EINVAL, 6},
		{"TCP_SYNCNT 3", 7, 3, 0, 3},
		{"TCP_LINGER2 -5 reads -1", 8, -5, 0, -1},
		{"TCP_LINGER2 61 reads the default 60", 8, 61, 0, 60},
		{"TCP_LINGER2 30", 8, 30, 0, 30},
		{"TCP_DEFER_ACCEPT 3: 2 retransmissions, 3 s", 9, 3, 0, 3},
		{"TCP_DEFER_ACCEPT 4: 3 retransmissions, 7 s", 9, 4, 0, 7},
		{"TCP_DEFER_ACCEPT -1 reads 0", 9, -1, 0, 0},
		{"TCP_WINDOW_CLAMP 0 while closed", 10, 0, 0, 0},
		{"TCP_INFO cannot be set", 11, 1, -ENOPROTOOPT_M, NO_READ},
		{"TCP_QUICKACK 0: ping-pong", 12, 0, 0, 0},
		{"TCP_QUICKACK 1", 12, 1, 0, 1},
		{"TCP_THIN_LINEAR_TIMEOUTS 2 EINVAL", 16, 2, -EINVAL, 0},
		{"TCP_THIN_LINEAR_TIMEOUTS 1", 16, 1, 0, 1},
		{"TCP_THIN_DUPACK 2 EINVAL", 17, 2, -EINVAL, 0},
		{"TCP_THIN_DUPACK 1", 17, 1, 0, 1},
		{"TCP_USER_TIMEOUT -1 EINVAL", 18, -1, -EINVAL, 0},
		{"TCP_USER_TIMEOUT 1000 ms", 18, 1000, 0, 1000},
		{"TCP_REPAIR 2 EINVAL", 19, 2, -EINVAL, 0},
		{"TCP_REPAIR_QUEUE outside repair EPERM, reads EINVAL", 20, 1, -EPERM, -EINVAL},
		{"TCP_QUEUE_SEQ without a queue EINVAL", 21, 1, -EINVAL, -EINVAL},
		{"TCP_REPAIR_OPTIONS outside repair EINVAL, no read", 22, 0, -EINVAL, -ENOPROTOOPT_M},
		{"TCP_FASTOPEN -1 EINVAL", 23, -1, -EINVAL, 0},
		{"TCP_FASTOPEN 5", 23, 5, 0, 5},
		{"TCP_TIMESTAMP outside repair EPERM", 24, 1, -EPERM, NO_READ},
		{"TCP_NOTSENT_LOWAT 4096", 25, 4096, 0, 4096},
		{"TCP_CC_INFO cannot be set", 26, 1, -ENOPROTOOPT_M, NO_READ},
		{"an unknown option ENOPROTOOPT", 99, 1, -ENOPROTOOPT_M, -ENOPROTOOPT_M},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = tcp_socket();
		CHECK_EQ(set_int(fd, cases[i].option, cases[i].value), cases[i].set, cases[i].name);
		if (cases[i].readback != NO_READ)
			CHECK_EQ(get_int(fd, cases[i].option), cases[i].readback, cases[i].name);
		close(fd);
	}

	/* Lengths: an int option wants 4 bytes to set and reads into as few as given. */
	int fd = tcp_socket();
	short small = 1;
	CHECK_EQ(sys_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &small, sizeof(small)), -EINVAL,
		 "TCP_NODELAY from 2 bytes EINVAL");
	set_int(fd, TCP_MAXSEG, 1000);
	unsigned char two[4] = {0xee, 0xee, 0xee, 0xee};
	unsigned int len = 2;
	CHECK(!sys_getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, two, &len) && len == 2 && two[0] == (536 & 0xff) &&
		      two[1] == 536 >> 8 && two[2] == 0xee,
	      "TCP_MAXSEG into 2 bytes: 2 bytes of 536");
	len = 8;
	int wide[2] = {-1, -1};
	CHECK(!sys_getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, wide, &len) && len == 4 && wide[0] == 536 && wide[1] == -1,
	      "TCP_MAXSEG into 8 bytes: 4");
	CHECK_EQ(sys_setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 0), -EINVAL, "TCP_CONGESTION of length 0");
	char name[16];
	memset(name, 'x', sizeof(name));
	len = 3;
	CHECK(!sys_getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) && len == 3 && !memcmp(name, "cubx", 4),
	      "TCP_CONGESTION into 3 bytes");
	unsigned char cc[64];
	len = sizeof(cc);
	CHECK(!sys_getsockopt(fd, IPPROTO_TCP, 26, cc, &len) && len == 0, "TCP_CC_INFO of cubic: length 0");
	sys_setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4);
	len = sizeof(cc);
	CHECK(!sys_getsockopt(fd, IPPROTO_TCP, 26, cc, &len) && len == 0, "TCP_CC_INFO of reno: length 0");
	CHECK_EQ(sys_getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, wide, (unsigned int *)8), -EFAULT,
		 "an unreadable length EFAULT");
	len = 4;
	CHECK_EQ(sys_getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, (void *)8, &len), -EFAULT, "an unwritable value EFAULT");
	close(fd);
}

/* Repair mode of a closed socket: the administrator's, with its queue
   selection, sequence and timestamp; repair options only when established. */
static void repair(void)
{
	int fd = tcp_socket();
	int status;
	pid_t pid = fork();
	if (!pid) {
		__syscall1(SYS_setuid, 1000);
		_exit((int)-set_int(fd, 19, 1));
	}
	waitpid(pid, &status, 0);
	CHECK_EQ(-(long)WEXITSTATUS(status), -EPERM_M, "TCP_REPAIR without the capability EPERM");
	CHECK_EQ(set_int(fd, 19, 1), 0, "TCP_REPAIR 1");
	CHECK_EQ(get_int(fd, 19), 1, "TCP_REPAIR reads 1");
	CHECK_EQ(set_int(fd, 20, 3), -EINVAL, "TCP_REPAIR_QUEUE 3 EINVAL");
	CHECK_EQ(set_int(fd, 20, 1), 0, "TCP_REPAIR_QUEUE receive");
	CHECK_EQ(get_int(fd, 20), 1, "TCP_REPAIR_QUEUE reads the receive queue");
	CHECK_EQ(set_int(fd, 21, 1000), 0, "TCP_QUEUE_SEQ of the receive queue");
	CHECK_EQ(get_int(fd, 21), 1000, "TCP_QUEUE_SEQ reads it back");
	CHECK_EQ(set_int(fd, 20, 2), 0, "TCP_REPAIR_QUEUE send");
	CHECK_EQ(set_int(fd, 21, 7000), 0, "TCP_QUEUE_SEQ of the send queue");
	CHECK_EQ(get_int(fd, 21), 7000, "TCP_QUEUE_SEQ reads the send queue's");
	CHECK_EQ(set_int(fd, 24, 5000), 0, "TCP_TIMESTAMP in repair mode");
	int ts = get_int(fd, 24);
	CHECK(ts >= 5000 && ts < 5000 + 250, "TCP_TIMESTAMP reads the clock from the value set");
	unsigned int mss[2] = {2, 1000};
	CHECK_EQ(sys_setsockopt(fd, IPPROTO_TCP, 22, mss, sizeof(mss)), -EPERM, "TCP_REPAIR_OPTIONS while closed EPERM");
	CHECK_EQ(set_int(fd, 19, 0), 0, "TCP_REPAIR 0");
	CHECK_EQ(set_int(fd, 20, 1), -EPERM, "out of repair mode again");
	close(fd);
}

/* The /proc/net/tcp line of lo's pair from lport to rport (a listener's
   when rport is 0), from its first column. */
static const char *lo_line(unsigned short lport, unsigned short rport)
{
	static char table[16384];
	char key[40];
	snprintf(key, sizeof(key), "0100007F:%04X %08X:%04X ", lport, rport ? 0x0100007fu : 0u, rport);
	read_file("/proc/net/tcp", table, sizeof(table));
	const char *at = strstr(table, key);
	while (at && at > table && at[-1] != '\n')
		at--;
	return at;
}

/* The numbers of a /proc/net/tcp line, colons taken as spaces: the line
   number, address, port, address, port, state, the two queues, timer and
   expiry, retransmissions (all hexadecimal up to here), then decimal ones
   (the socket's address hexadecimal). Returns how many, 0 without a line. */
#define COLUMNS 24
static int columns(const char *line, unsigned long *col)
{
	int n = 0;
	while (line && *line && *line != '\n' && n < COLUMNS) {
		while (*line == ' ' || *line == ':')
			line++;
		if (!*line || *line == '\n')
			break;
		char *end;
		int hex = (n >= 1 && n <= 10) || n == 15;
		col[n] = hex ? strtoul(line, &end, 16) : (unsigned long)strtol(line, &end, 10);
		if (end == line)
			break;
		n++;
		line = end;
	}
	return n;
}

/* An idle listener's columns: empty queues, no timer, uid 0, RTO 1 s in
   clock ticks, no delayed ACK, cwnd 10; the last is its Fast Open limit. */
static void listener_columns(unsigned short port, int fastopen, const char *name)
{
	const char *line = lo_line(port, 0);
	unsigned long col[COLUMNS];
	CHECK(columns(line, col) == 21 && col[5] == 0x0a && !col[6] && !col[7] && !col[8] && !col[9] && !col[10] &&
		      !col[11] && !col[12] && col[13] && col[14] > 0 && col[16] == 100 && !col[17] && !col[18] &&
		      col[19] == 10 && col[20] == (unsigned long)fastopen && strchr(line, '\n') - line == 149,
	      name);
}

/* A Fast Open queue from tcp_fastopen alone at listen(fd, 4), shown in the
   listener's last column: bit 0x400 gives the backlog, 0x800 the setting's
   upper half, neither none; a queue made by TCP_FASTOPEN or a listen before
   stays as it is. */
static void fastopen_by_setting(void)
{
	static const struct {
		const char *name, *setting;
		int option; /* TCP_FASTOPEN before listen, -1 none */
		int relisten; /* a second listen with backlog 9 */
		int limit;
	} cases[] = {
		{"tcp_fastopen 0x401 without the server bit: no queue", "1025", -1, 0, 0},
		{"tcp_fastopen 3: no queue without the option", "3", -1, 0, 0},
		{"tcp_fastopen 0x403: a queue as long as the backlog", "1027", -1, 0, 4},
		{"tcp_fastopen 0x50803: a queue of the upper half, 5", "329731", -1, 0, 5},
		{"tcp_fastopen 0x403 after TCP_FASTOPEN 7: the option's", "1027", 7, 0, 7},
		{"tcp_fastopen 0x403, listening again with 9: still 4", "1027", -1, 1, 4},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = tcp_socket();
		struct sockaddr_in sin = sin_of(0x7f000001, (unsigned short)(PORT + 10 + i));
		__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin));
		write_file("/proc/sys/net/ipv4/tcp_fastopen", cases[i].setting);
		if (cases[i].option >= 0)
			set_int(fd, 23, cases[i].option);
		__syscall2(SYS_listen, fd, 4);
		if (cases[i].relisten)
			__syscall2(SYS_listen, fd, 9);
		listener_columns((unsigned short)(PORT + 10 + i), cases[i].limit, cases[i].name);
		CHECK_EQ(get_int(fd, 23), cases[i].limit, cases[i].name);
		close(fd);
	}
	write_file("/proc/sys/net/ipv4/tcp_fastopen", "1");
	/* TCP_FASTOPEN on a socket already listening makes its queue there. */
	int fd = tcp_socket();
	struct sockaddr_in sin = sin_of(0x7f000001, (unsigned short)(PORT + 20));
	__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin));
	__syscall2(SYS_listen, fd, 4);
	CHECK_EQ(set_int(fd, 23, 9), 0, "TCP_FASTOPEN 9 while listening");
	listener_columns((unsigned short)(PORT + 20), 9, "TCP_FASTOPEN while listening: its last column 9");
	close(fd);
	/* Without the client bit (0x1) MSG_FASTOPEN is refused before any connect. */
	write_file("/proc/sys/net/ipv4/tcp_fastopen", "2");
	fd = tcp_socket();
	long sent = __syscall6(SYS_sendto, fd, (long)"hello", 5, 0x20000000 /* MSG_FASTOPEN */, (long)&sin, sizeof(sin));
	CHECK_EQ(sent, -122 /* EOPNOTSUPP */, "MSG_FASTOPEN with tcp_fastopen 2: EOPNOTSUPP");
	close(fd);
	write_file("/proc/sys/net/ipv4/tcp_fastopen", "1");
}

/* A connection over lo and a listener: what options and /proc/net/tcp see of them. */
static void connected(void)
{
	int l = tcp_socket(), c = tcp_socket();
	struct sockaddr_in sin = sin_of(0x7f000001, PORT);
	__syscall3(SYS_bind, l, (long)&sin, sizeof(sin));
	__syscall2(SYS_listen, l, 3);
	unsigned char info[136];
	unsigned int len = sizeof(info), queued, limit;
	CHECK(!sys_getsockopt(l, IPPROTO_TCP, TCP_INFO, info, &len) && len == 136, "TCP_INFO of a listener");
	memcpy(&queued, info + 24, 4);
	memcpy(&limit, info + 28, 4);
	CHECK(info[0] == 10 && queued == 0 && limit == 3, "a listener: LISTEN, accept queue 0 of 3");
	listener_columns(PORT, 0, "a listener's columns");
	int fo = tcp_socket();
	struct sockaddr_in fo_sin = sin_of(0x7f000001, PORT + 1);
	set_int(fo, 23, 7);
	__syscall3(SYS_bind, fo, (long)&fo_sin, sizeof(fo_sin));
	__syscall2(SYS_listen, fo, 3);
	listener_columns(PORT + 1, 7, "a Fast Open listener's last column is its limit");
	close(fo);
	fastopen_by_setting();

	CHECK_EQ(__syscall3(SYS_connect, c, (long)&sin, sizeof(sin)), 0, "connect over lo");
	len = sizeof(info);
	sys_getsockopt(l, IPPROTO_TCP, TCP_INFO, info, &len);
	memcpy(&queued, info + 24, 4);
	CHECK_EQ(queued, 1, "the connection waits in the accept queue: 1 of 3");
	int a = (int)__syscall3(SYS_accept, l, 0, 0);
	CHECK_EQ(set_int(c, TCP_WINDOW_CLAMP, 0), -EINVAL, "TCP_WINDOW_CLAMP 0 on a connected socket EINVAL");
	len = sizeof(info);
	CHECK(!sys_getsockopt(c, IPPROTO_TCP, TCP_INFO, info, &len) && len == 136, "TCP_INFO of a connection");
	CHECK(info[0] == 1 && info[1] == 0 && (info[5] & 0x07) == 0x07,
	      "ESTABLISHED, Open, with timestamps, SACK and window scaling");
	CHECK_EQ(get_int(c, 12), 1, "a connection reads TCP_QUICKACK 1");
	CHECK_EQ(set_int(c, 23, 1), -EINVAL, "TCP_FASTOPEN on a connection EINVAL");
	CHECK_EQ(set_int(c, 21, 1), -EPERM, "TCP_QUEUE_SEQ unless closed EPERM");

	/* Reads of a few bytes each resume where the last ended: the same text as one read. */
	static char whole[4096], pieces[4096];
	long total = read_file("/proc/net/tcp", whole, sizeof(whole)), got = 0, r;
	int fd = (int)__syscall3(SYS_open, (long)"/proc/net/tcp", O_RDONLY, 0);
	while (fd >= 0 && got < (long)sizeof(pieces) - 1 &&
	       (r = __syscall3(SYS_read, fd, (long)(pieces + got), 37)) > 0)
		got += r;
	pieces[got] = 0;
	close(fd);
	CHECK(total == 4 * 150 && got == total && !strcmp(pieces, whole),
	      "/proc/net/tcp in reads of 37 bytes: the heading and three lines as in one read");
	unsigned int st[32];
	CHECK(!__syscall2(4213 /* stat64 */, (long)"/proc/net/tcp", (long)st) && (st[6] & 07777) == 0444,
	      "/proc/net/tcp is mode 0444");

	/* The client's /proc/net/tcp line, then its TIME-WAIT line once it closed first. */
	struct sockaddr_in me;
	unsigned int mlen = sizeof(me);
	__syscall3(SYS_getsockname, c, (long)&me, (long)&mlen);
	unsigned short port = (unsigned short)(me.sin_port << 8 | me.sin_port >> 8);
	const char *line = lo_line(port, PORT);
	unsigned long col[COLUMNS];
	int n = columns(line, col);
	CHECK(n == 21 && col[5] == 1 && !col[6] && !col[7] && !col[8] && !col[9] && !col[10] && !col[11] && col[13] &&
		      col[14] > 0 && col[19] == 10 && (long)col[20] == -1 && strchr(line, '\n') - line == 149,
	      "a connection's columns: ESTABLISHED, idle, cwnd 10, ssthresh -1");
	/* Repair mode of a connection: the repair options' limits, and
	   TCP_MAXSEG reading the MSS clamp while repairing. */
	static const struct {
		const char *name;
		unsigned int code, value;
		long want;
	} entries[] = {
		{"repair window scale 15 EFBIG", 3, 15, -EFBIG},
		{"repair window scales 14 and 15 EFBIG", 3, 14 | 15 << 16, -EFBIG},
		{"repair SACK with a value EINVAL", 4, 1, -EINVAL},
		{"repair timestamps with a value EINVAL", 8, 1, -EINVAL},
		{"repair MSS 1000", 2, 1000, 0},
	};
	CHECK_EQ(set_int(c, 19, 1), 0, "TCP_REPAIR on a connection");
	for (unsigned int i = 0; i < sizeof(entries) / sizeof(entries[0]); i++) {
		unsigned int entry[2] = {entries[i].code, entries[i].value};
		CHECK_EQ(sys_setsockopt(c, IPPROTO_TCP, 22, entry, sizeof(entry)), entries[i].want, entries[i].name);
	}
	CHECK_EQ(get_int(c, TCP_MAXSEG), 1000, "TCP_MAXSEG in repair mode reads the MSS clamp");
	CHECK_EQ(set_int(c, 19, 0), 0, "TCP_REPAIR off again");

	/* SO_KEEPALIVE on a connection arms its timer at once (two hours
	   idle), and SO_KEEPALIVE 0 stops it. */
	int one = 1, zero = 0;
	sys_setsockopt(a, SOL_SOCKET, 0x0008 /* SO_KEEPALIVE */, &one, sizeof(one));
	n = columns(lo_line(PORT, port), col);
	CHECK(n == 21 && col[8] == 2 && col[9] > 719000 && col[9] <= 720000 + 720000 / 256,
	      "SO_KEEPALIVE on a connection arms the keepalive timer: timer 2 at 7200 s");
	sys_setsockopt(a, SOL_SOCKET, 0x0008, &zero, sizeof(zero));
	n = columns(lo_line(PORT, port), col);
	CHECK(n == 21 && col[8] == 0, "SO_KEEPALIVE 0 stops it");
	/* Keepalive on the accepted end, then a shorter idle time: the timer
	   re-armed for what is left of 30 s, shown as timer 2. */
	sys_setsockopt(a, SOL_SOCKET, 0x0008 /* SO_KEEPALIVE */, &one, sizeof(one));
	CHECK_EQ(set_int(a, 4 /* TCP_KEEPIDLE */, 30), 0, "TCP_KEEPIDLE 30 on a connection");
	n = columns(lo_line(PORT, port), col);
	CHECK(n == 21 && col[8] == 2 && col[9] > 2900 && col[9] <= 3000 + 3000 / 256,
	      "the keepalive timer re-armed at 30 s: timer 2");
	close(c);
	close(a);
	pause_ms(20);
	line = lo_line(port, PORT);
	n = columns(line, col);
	CHECK(n == 16 && col[5] == 6 && !col[6] && !col[7] && col[8] == 3 && col[9] > 5900 &&
		      col[9] <= 6000 + 6000 / 256 && !col[10] && !col[11] && !col[12] && !col[13] && col[14] > 0 &&
		      strchr(line, '\n') - line == 149,
	      "the closer's TIME-WAIT line: timer 3 at 60 s (with the wheel's slack), no uid or inode");
	close(l);
}

/* A SYN from 10.0.0.2 port sport to the board's 10.0.0.1 port dport, sent
   through a raw socket: its SYN-ACK goes out eth0 to a peer that never
   answers, so the request stays pending. */
/* A listener on port of lo (*l), a socket connected to it (*c), with
 * TCP_MAXSEG mss set before the connect unless 0, and the accepted end
 * (*a). */
static void lo_connection(unsigned short port, int mss, int *l, int *c, int *a)
{
	*l = tcp_socket();
	*c = tcp_socket();
	struct sockaddr_in sin = sin_of(0x7f000001, port);
	__syscall3(SYS_bind, *l, (long)&sin, sizeof(sin));
	__syscall2(SYS_listen, *l, 1);
	if (mss)
		set_int(*c, TCP_MAXSEG, mss);
	__syscall3(SYS_connect, *c, (long)&sin, sizeof(sin));
	*a = (int)__syscall3(SYS_accept, *l, 0, 0);
}

/* Transmit time stamps with identifiers (SO_TIMESTAMPING, option 37 of
   level SOL_SOCKET): a TCP socket takes them only once connected, and its
   identifiers count the bytes sent since the option was set. */
static void timestamp_ids(void)
{
	int l, c, a;
	lo_connection(PORT + 4, 0, &l, &c, &a);
	int opt_id = 0x80 | 0x10 | 0x100; /* identifiers, software reports, scheduler stamps */
	CHECK_EQ(sys_setsockopt(l, SOL_SOCKET, 37, &opt_id, 4), -EINVAL, "identifiers on a listener EINVAL");
	int high = 0x1000;
	CHECK_EQ(sys_setsockopt(c, SOL_SOCKET, 37, &high, 4), -EINVAL, "a flag above 0xFFF EINVAL");
	static char data[300];
	sys_send(c, data, 100, 0);
	CHECK_EQ(sys_recv(a, data, 100, MSG_WAITALL_M), 100, "100 bytes before the option");
	CHECK_EQ(sys_setsockopt(c, SOL_SOCKET, 37, &opt_id, 4), 0, "identifiers on a connection");
	sys_send(c, data, 200, 0);
	CHECK_EQ(sys_recv(a, data, 200, MSG_WAITALL_M), 200, "200 bytes after it");
	/* The report: struct sock_extended_err (errno, origin, type, code,
	   pad, info, data) in an IP_RECVERR message. */
	unsigned char control[256];
	char byte;
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {0, 0, &iov, 1, control, sizeof(control), 0};
	long r = __syscall3(SYS_recvmsg, c, (long)&msg, 0x2000 /* MSG_ERRQUEUE */);
	unsigned int ee_errno = 0, ee_info = 0, ee_data = 0, origin = 0;
	for (unsigned int off = 0; r >= 0 && off + 12 <= msg.controllen;) {
		struct cmsghdr h;
		memcpy(&h, control + off, sizeof(h));
		if (h.len < 12)
			break;
		if (h.level == 0 && h.type == 11 && h.len >= 12 + 16) {
			memcpy(&ee_errno, control + off + 12, 4);
			origin = control[off + 16];
			memcpy(&ee_info, control + off + 20, 4);
			memcpy(&ee_data, control + off + 24, 4);
		}
		off += (h.len + 3) & ~3u;
	}
	CHECK(r >= 0 && ee_errno == 35 /* ENOMSG */ && origin == 4 && ee_info == 1,
	      "a scheduler time stamp in the error queue (ENOMSG, origin 4, SCM_TSTAMP_SCHED)");
	CHECK_EQ(ee_data, 199, "its identifier is the offset of the last byte since the option: 199");
	close(c);
	close(a);
	close(l);
}

static unsigned int info_u32(const unsigned char *info, unsigned int off)
{
	unsigned int v;
	memcpy(&v, info + off, 4);
	return v;
}
static unsigned long long info_u64(const unsigned char *info, unsigned int off)
{
	unsigned long long v;
	memcpy(&v, info + off, 8);
	return v;
}

/* TCP_MAXSEG 1000 set before connecting: the SYN offers 1000, and both
 * ends send 988 bytes a segment (12 of timestamps), less the IP options
 * the connecting end sets. */
static void user_mss(void)
{
	int l, c, a;
	lo_connection(PORT + 5, 1000, &l, &c, &a);
	unsigned char info[136];
	unsigned int len = sizeof(info);
	CHECK_EQ(get_int(c, TCP_MAXSEG), 988, "TCP_MAXSEG 1000: the connecting end sends 988");
	sys_getsockopt(a, IPPROTO_TCP, TCP_INFO, info, &len);
	CHECK_EQ(info_u32(info, 16), 988, "and so does the accepted end");
	/* IP options travel in every segment's header: the MSS makes room. */
	static const unsigned char nops[4] = {1, 1, 1, 1};
	CHECK_EQ(sys_setsockopt(c, 0, 4, nops, sizeof(nops)), 0, "IP_OPTIONS of four NOPs on the connection");
	CHECK_EQ(get_int(c, TCP_MAXSEG), 984, "the connecting end then sends 984");
	CHECK_EQ(sys_setsockopt(c, 0, 4, nops, 0), 0, "IP_OPTIONS of none");
	CHECK_EQ(get_int(c, TCP_MAXSEG), 988, "988 again");
	close(a);
	close(c);
	close(l);
}

/* The connection information record of both ends of a lo connection
 * that moved 1000 bytes one way and 300 the other: the fields a fresh,
 * loss-free connection fixes, each end's window scales the other's
 * mirrored, and the byte counters. */
static void connection_info(void)
{
	int l, c, a;
	lo_connection(PORT + 3, 0, &l, &c, &a);
	static char data[1000];
	sys_send(c, data, 1000, 0);
	CHECK_EQ(sys_recv(a, data, 1000, MSG_WAITALL_M), 1000, "1000 bytes to the accepted end");
	sys_send(a, data, 300, 0);
	CHECK_EQ(sys_recv(c, data, 300, MSG_WAITALL_M), 300, "300 bytes back");
	pause_ms(50);

	unsigned char ci[136], ai[136];
	unsigned int len = sizeof(ci);
	sys_getsockopt(c, IPPROTO_TCP, TCP_INFO, ci, &len);
	len = sizeof(ai);
	sys_getsockopt(a, IPPROTO_TCP, TCP_INFO, ai, &len);
	static const struct {
		const char *name;
		unsigned int off, width;
		unsigned long long client, accepted;
	} fields[] = {
		{"state ESTABLISHED", 0, 1, 1, 1},
		{"congestion state Open", 1, 1, 0, 0},
		{"no retransmits", 2, 1, 0, 0},
		{"no probes", 3, 1, 0, 0},
		{"no backoff", 4, 1, 0, 0},
		{"timestamps, SACK, window scaling", 5, 1, 0x07, 0x07},
		{"byte 7 is 0", 7, 1, 0, 0},
		{"nothing unacknowledged", 24, 4, 0, 0},
		{"nothing SACKed", 28, 4, 0, 0},
		{"nothing lost", 32, 4, 0, 0},
		{"nothing retransmitted", 36, 4, 0, 0},
		{"no forward-acknowledged segments", 40, 4, 0, 0},
		{"time since the last ACK sent is not kept", 48, 4, 0, 0},
		{"the first data set the delayed-ACK time-out to 10 ticks", 12, 4, 40000, 40000},
		{"no threshold yet", 76, 4, 0x7fffffff, 0x7fffffff},
		{"initial window 10", 80, 4, 10, 10},
		{"reordering 3", 88, 4, 3, 3},
		{"no retransmissions in total", 100, 4, 0, 0},
		{"pacing without a ceiling", 112, 8, ~0ull, ~0ull},
		{"bytes acknowledged (the connecting end's SYN among them)", 120, 8, 1001, 300},
		{"bytes received", 128, 8, 300, 1000},
	};
	for (unsigned int i = 0; i < sizeof(fields) / sizeof(fields[0]); i++) {
		unsigned int off = fields[i].off;
		unsigned long long cv = fields[i].width == 1 ? ci[off]
					: fields[i].width == 4 ? info_u32(ci, off)
							       : info_u64(ci, off);
		unsigned long long av = fields[i].width == 1 ? ai[off]
					: fields[i].width == 4 ? info_u32(ai, off)
							       : info_u64(ai, off);
		char name[96];
		snprintf(name, sizeof(name), "TCP_INFO %s (connecting end)", fields[i].name);
		CHECK_EQ((long long)cv, (long long)fields[i].client, name);
		snprintf(name, sizeof(name), "TCP_INFO %s (accepted end)", fields[i].name);
		CHECK_EQ((long long)av, (long long)fields[i].accepted, name);
	}
	CHECK(ci[6] == (unsigned char)(ai[6] << 4 | ai[6] >> 4), "each end's send scale is the other's receive scale");
	CHECK_EQ(info_u32(ci, 20), 536, "the receive MSS estimate starts at 536 (300 bytes do not raise it)");
	CHECK_EQ(info_u32(ai, 20), 1000, "a 1000-byte segment raises it to 1000");
	CHECK(info_u32(ci, 84) + 52 == info_u32(ci, 60),
	      "the advertised MSS is the path MTU less the headers and timestamps");
	CHECK(info_u32(ci, 16) > 0 && info_u32(ci, 16) <= info_u32(ai, 84), "the send MSS within the peer's");
	CHECK(info_u32(ci, 8) >= 200000 && info_u32(ci, 8) % 4000 == 0, "RTO at least 200 ms, in whole ticks");
	/* The last data went both ways 50 ms before the read: milliseconds. */
	CHECK(info_u32(ci, 44) >= 45 && info_u32(ci, 44) < 1000, "milliseconds since the last data sent");
	CHECK(info_u32(ci, 52) >= 45 && info_u32(ci, 52) < 1000, "milliseconds since the last data received");
	close(c);
	close(a);
	close(l);
}

static void raw_syn(unsigned short sport, unsigned short dport)
{
	unsigned char p[40] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
	unsigned char *t = p + 20;
	t[0] = (unsigned char)(sport >> 8), t[1] = (unsigned char)sport;
	t[2] = (unsigned char)(dport >> 8), t[3] = (unsigned char)dport;
	t[4] = 0x12, t[12] = 5 << 4, t[13] = 0x02 /* SYN */, t[14] = 0xff, t[15] = 0xff;
	unsigned long sum = 6 + 20;  /* the pseudo header's protocol and length */
	for (int i = 12; i < 40; i += 2)
		sum += (unsigned long)(p[i] << 8 | p[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	t[16] = (unsigned char)(~sum >> 8), t[17] = (unsigned char)~sum;
	int raw = (int)__syscall3(SYS_socket, AF_INET, 3 /* SOCK_RAW */, 255 /* IPPROTO_RAW */);
	struct sockaddr_in to = sin_of(0x0a000001, 0);
	__syscall6(SYS_sendto, raw, (long)p, sizeof(p), 0, (long)&to, sizeof(to));
	close(raw);
}

/* A listener with two pending requests: each follows it as a SYN-RECV line,
   timer 1 with the SYN-ACK's resend within a second, the listener's uid, no inode. */
static void requests(void)
{
	int l = tcp_socket();
	struct sockaddr_in sin = sin_of(0, PORT + 2);
	__syscall3(SYS_bind, l, (long)&sin, sizeof(sin));
	__syscall2(SYS_listen, l, 3);
	raw_syn(40001, PORT + 2);
	raw_syn(40002, PORT + 2);
	pause_ms(20);
	static char table[16384];
	char key[40];
	read_file("/proc/net/tcp", table, sizeof(table));
	snprintf(key, sizeof(key), "00000000:%04X 00000000:0000 0A", PORT + 2);
	const char *line = strstr(table, key);
	CHECK(line != 0, "the listener of the requests listed");
	for (int i = 0; line && i < 2; i++) {
		line = strchr(line, '\n');
		line = line ? line + 1 : 0;
		unsigned long col[COLUMNS];
		int n = columns(line, col);
		CHECK(n == 16 && col[1] == 0x0100000a && col[2] == PORT + 2 && col[3] == 0x0200000a &&
			      (col[4] == 40001 || col[4] == 40002) && col[5] == 3 && !col[6] && !col[7] && col[8] == 1 &&
			      col[9] > 0 && col[9] <= 100 && !col[10] && !col[11] && !col[12] && !col[13] && !col[14] &&
			      strchr(line, '\n') - line == 149,
		      i ? "the second request's SYN-RECV line"
			: "the first request's SYN-RECV line follows its listener");
	}
	close(l);
}

/* TCP_CONGESTION NAME set by an unprivileged child: its result. */
static long congestion_unprivileged(const char *name)
{
	int status;
	pid_t pid = fork();
	if (!pid) {
		int fd = tcp_socket();
		__syscall1(SYS_setuid, 1000);
		long r = sys_setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, strlen(name));
		_exit((int)-r);
	}
	waitpid(pid, &status, 0);
	return -(long)WEXITSTATUS(status);
}

static void congestion(void)
{
	char buf[64];
	read_file("/proc/sys/net/ipv4/tcp_congestion_control", buf, sizeof(buf));
	CHECK_STR(buf, "cubic\n", "tcp_congestion_control reads cubic");
	read_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", buf, sizeof(buf));
	CHECK_STR(buf, "cubic reno\n", "cubic and reno are allowed");
	CHECK_EQ(congestion_unprivileged("reno"), 0, "TCP_CONGESTION reno unprivileged");
	CHECK_EQ(congestion_unprivileged("vegas"), -ENOENT_M, "an unknown control ENOENT");
	write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "cubic");
	CHECK_EQ(congestion_unprivileged("reno"), -EPERM_M, "a control not allowed EPERM");
	int fd = tcp_socket();
	CHECK_EQ(sys_setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4), 0, "the administrator may pick it");
	close(fd);
	write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "cubic reno");
	/* CUBIC's parameters from the boot line (this suite boots with
	 * tcp_cubic.beta=512 tcp_cubic.bic_scale=50), the read-only one too. */
	__syscall2(NR_mkdir, (long)"/sys", 0555);
	__syscall6(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	read_file("/sys/module/tcp_cubic/parameters/beta", buf, sizeof(buf));
	CHECK_STR(buf, "512\n", "tcp_cubic.beta from the boot line");
	read_file("/sys/module/tcp_cubic/parameters/bic_scale", buf, sizeof(buf));
	CHECK_STR(buf, "50\n", "tcp_cubic.bic_scale (0444) from the boot line");
	/* Without HyStart, initial_ssthresh is where a new connection
	 * starts. (The accepted end takes its threshold from the metrics
	 * entry of the peer after that, which lo's earlier connections
	 * made: unbounded.) */
	write_file("/sys/module/tcp_cubic/parameters/hystart", "0");
	write_file("/sys/module/tcp_cubic/parameters/initial_ssthresh", "20");
	int l, c, a;
	lo_connection(PORT + 4, 0, &l, &c, &a);
	unsigned char info[136];
	unsigned int len = sizeof(info);
	sys_getsockopt(c, IPPROTO_TCP, TCP_INFO, info, &len);
	CHECK_EQ(info_u32(info, 76), 20, "initial_ssthresh 20 without HyStart: the connecting end");
	close(a);
	close(c);
	close(l);
	write_file("/sys/module/tcp_cubic/parameters/initial_ssthresh", "0");
	write_file("/sys/module/tcp_cubic/parameters/hystart", "1");
}

int main(void)
{
	tcp_test_setup();
	options();
	integer_options();
	repair();
	connected();
	connection_info();
	timestamp_ids();
	user_mss();
	requests();
	congestion();
	return quarn_test_finish();
}
