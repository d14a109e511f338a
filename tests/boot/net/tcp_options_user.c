/*
 * TCP's options from user mode on the shipped kernel: the TCP-level
 * options of a fresh socket (TCP_MAXSEG, TCP_INFO's length and first
 * fields, TCP_DEFER_ACCEPT, TCP_WINDOW_CLAMP, TCP_CONGESTION by privilege
 * and name) and the congestion-control sysctls.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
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
}

int main(void)
{
	tcp_test_setup();
	options();
	congestion();
	return quarn_test_finish();
}
