/*
 * An ICMP error quoting a datagram the board sent to a broadcast address,
 * at each value of icmp_ignore_bogus_error_responses, as a program on
 * musl meets it on the shipped kernel against the scripted peer
 * (wire/icmp_bogus_table.txt): a UDP socket bound to port 40000 and
 * connected to the subnet broadcast 10.0.0.255:9, with IP_RECVERR, sends a
 * datagram and the peer answers with a port unreachable quoting it. While
 * the setting is 1 (its default: such errors are not told apart) the error
 * reaches the socket and nothing is logged; while it is 0 the error is
 * logged ("icmp: 10.0.0.2 sent an invalid ICMP type 3, code 3 error to a
 * broadcast: 10.0.0.255 on eth0", at the warning level) and goes no
 * further.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "musl_check.h"

#define SETTING "/proc/sys/net/ipv4/icmp_ignore_bogus_error_responses"

/* The extended error of the error queue (IP_RECVERR), as user space
 * reads it, and the origin of an ICMP one. */
struct extended_error {
	unsigned int ee_errno;
	unsigned char ee_origin, ee_type, ee_code, ee_pad;
	unsigned int ee_info, ee_data;
};
#define ORIGIN_ICMP 2

static struct sockaddr_in address(const char *ip, unsigned short port)
{
	struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons(port)};
	inet_aton(ip, &sin.sin_addr);
	return sin;
}

static void set_address(int cfg, unsigned long cmd, const char *name, const char *ip)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, name);
	struct sockaddr_in a = address(ip, 0);
	memcpy(&ifr.ifr_addr, &a, sizeof(a));
	CHECK(!ioctl(cfg, cmd, &ifr), "%s of %s: %s (errno %d)", ip, name, ip, errno);
}

static void interface_up(int cfg, const char *name)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, name);
	ioctl(cfg, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags |= IFF_UP;
	CHECK(!ioctl(cfg, SIOCSIFFLAGS, &ifr), "%s up (errno %d)", name, errno);
}

static const char *read_text(const char *path)
{
	static char text[64];
	int fd = open(path, O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
	if (fd >= 0)
		close(fd);
	text[n < 0 ? 0 : n] = 0;
	return text;
}

static char log_text[1 << 16];
static const char *log_now(void)
{
	int n = klogctl(3, log_text, sizeof(log_text) - 1);
	log_text[n < 0 ? 0 : n] = 0;
	return log_text;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	int cfg = socket(AF_INET, SOCK_DGRAM, 0);
	interface_up(cfg, "lo");
	set_address(cfg, SIOCSIFADDR, "eth0", "10.0.0.1");
	set_address(cfg, SIOCSIFNETMASK, "eth0", "255.255.255.0");
	set_address(cfg, SIOCSIFBRDADDR, "eth0", "10.0.0.255");
	interface_up(cfg, "eth0");
	close(cfg);
	CHECK(!strcmp(read_text(SETTING), "1\n"), "the setting's default is 1: %s", read_text(SETTING));

	/* In the order of the peer's table: one datagram, one error each. */
	static const struct {
		const char *setting;
		int delivered;
	} cases[] = {
		{"1\n", 1},
		{"0\n", 0},
	};
	const char *line = "<4>icmp: 10.0.0.2 sent an invalid ICMP type 3, code 3 error to a broadcast: 10.0.0.255 on eth0\n";
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *setting = cases[i].setting;
		int fd = open(SETTING, O_WRONLY);
		CHECK(fd >= 0 && write(fd, setting, 2) == 2, "the setting written: %.1s", setting);
		close(fd);
		CHECK(!strcmp(read_text(SETTING), setting), "and reads back %.1s", setting);
		klogctl(5, NULL, 0);

		int s = socket(AF_INET, SOCK_DGRAM, 0);
		int on = 1;
		struct sockaddr_in me = address("0.0.0.0", 40000), to = address("10.0.0.255", 9);
		CHECK(!setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) &&
			      !setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) &&
			      !bind(s, (struct sockaddr *)&me, sizeof(me)) && !connect(s, (struct sockaddr *)&to, sizeof(to)),
		      "setting %.1s: a socket on port 40000 connected to 10.0.0.255:9 (errno %d)", setting, errno);
		CHECK(send(s, "turn", 4, 0) == 4, "setting %.1s: the datagram to the broadcast sent (errno %d)", setting,
		      errno);
		struct pollfd p = {s, POLLIN, 0};
		int ready = poll(&p, 1, 3000);
		int err = 0;
		socklen_t len = sizeof(err);
		unsigned char control[256];
		struct sockaddr_in from;
		char data[64];
		struct iovec iov = {data, sizeof(data)};
		struct msghdr msg = {.msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &iov, .msg_iovlen = 1,
				     .msg_control = control, .msg_controllen = sizeof(control)};
		ssize_t queued = recvmsg(s, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
		int queue_errno = queued < 0 ? errno : 0;
		getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
		const char *text = log_now();
		if (cases[i].delivered) {
			CHECK(ready == 1 && (p.revents & POLLERR), "setting %.1s: the error reaches the socket: poll %d, %#x",
			      setting, ready, p.revents);
			struct cmsghdr *c = queued >= 0 ? CMSG_FIRSTHDR(&msg) : NULL;
			const struct extended_error *ee =
				c && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR ? (void *)CMSG_DATA(c) : NULL;
			CHECK(ee && ee->ee_errno == ECONNREFUSED && ee->ee_origin == ORIGIN_ICMP && ee->ee_type == 3 &&
				      ee->ee_code == 3,
			      "setting %.1s: its queue holds ECONNREFUSED from ICMP 3/3: %zd bytes (errno %d), %u %u %u/%u",
			      setting, queued, queue_errno, ee ? ee->ee_errno : 0, ee ? ee->ee_origin : 0,
			      ee ? ee->ee_type : 0, ee ? ee->ee_code : 0);
			const struct sockaddr_in *offender = ee ? (const void *)(ee + 1) : NULL;
			CHECK(offender && offender->sin_addr.s_addr == address("10.0.0.2", 0).sin_addr.s_addr,
			      "setting %.1s: from 10.0.0.2", setting);
			CHECK(queued == 0, "setting %.1s: the quote holds no payload behind the UDP header: %zd bytes",
			      setting, queued);
			CHECK(!strstr(text, "invalid ICMP"), "setting %.1s: nothing logged: %s", setting, text);
		} else {
			CHECK(ready == 0, "setting %.1s: nothing reaches the socket: poll %d, %#x", setting, ready, p.revents);
			CHECK(queued < 0 && queue_errno == EAGAIN && err == 0,
			      "setting %.1s: its queue is empty: %zd (errno %d), error %d", setting, queued, queue_errno,
			      err);
			CHECK(strstr(text, line) != NULL, "setting %.1s: the error is logged: %s", setting, text);
		}
		close(s);
	}
	/* The peer's own end: it waits for the board's goodbye. */
	sleep(1);
	return musl_check_finish();
}
