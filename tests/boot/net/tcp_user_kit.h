/*
 * What the TCP user-mode tests share: IPv4 socket addresses, reading and
 * writing small files, bringing eth0 up at 10.0.0.1/24 with lo, the
 * monotonic clock in milliseconds and the /proc/net/tcp line of a pair.
 */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NR_mount 4021
#define NR_mkdir 4039
#define NR_ioctl 4054
#define AF_INET 2
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFADDR 0x8916
#define SIOCSIFNETMASK 0x891c
#define IFF_UP 1

struct sockaddr_in {
	unsigned short sin_family;
	unsigned short sin_port;
	unsigned int sin_addr;
	unsigned char sin_zero[8];
};

static inline unsigned short htons(unsigned short v) { return (unsigned short)(v << 8 | v >> 8); }
static inline unsigned int htonl(unsigned int v) { return __builtin_bswap32(v); }

static inline struct sockaddr_in sin_of(unsigned int addr, unsigned short port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr = htonl(addr);
	return sin;
}

static inline long read_file(const char *path, char *buf, size_t size)
{
	long fd = __syscall3(4005, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long total = 0, n;
	while ((n = __syscall3(4003, fd, (long)(buf + total), (long)(size - 1 - total))) > 0)
		total += n;
	close((int)fd);
	buf[total] = 0;
	return total;
}

/* The value of a /proc/meminfo line, in kB, or -1. */
static inline long meminfo_kb(const char *key)
{
	static char meminfo[2048];
	if (read_file("/proc/meminfo", meminfo, sizeof(meminfo)) <= 0)
		return -1;
	char *p = strstr(meminfo, key);
	return p ? strtol(p + strlen(key), 0, 10) : -1;
}

static inline void write_file(const char *path, const char *text)
{
	long fd = __syscall3(4005, (long)path, O_WRONLY, 0);
	if (fd < 0)
		return;
	__syscall3(4004, fd, (long)text, (long)strlen(text));
	close((int)fd);
}

/* An interface request: up (addr unused), an address or a netmask. */
static inline void ifreq_call(int fd, const char *dev, unsigned long cmd, unsigned int addr)
{
	char ifr[32] = {0};
	strcpy(ifr, dev);
	if (cmd == SIOCSIFFLAGS) {
		__syscall3(NR_ioctl, fd, SIOCGIFFLAGS, (long)ifr);
		*(short *)(ifr + 16) |= IFF_UP;
	} else {
		struct sockaddr_in sin = sin_of(addr, 0);
		memcpy(ifr + 16, &sin, sizeof(sin));
	}
	__syscall3(NR_ioctl, fd, (long)cmd, (long)ifr);
}

/* /proc mounted; lo up; eth0 up at 10.0.0.1/24. */
static inline void tcp_test_setup(void)
{
	__syscall2(NR_mkdir, (long)"/proc", 0555);
	__syscall6(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	int cfg = (int)__syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	ifreq_call(cfg, "lo", SIOCSIFFLAGS, 0);
	ifreq_call(cfg, "eth0", SIOCSIFADDR, 0x0a000001);
	ifreq_call(cfg, "eth0", SIOCSIFNETMASK, 0xffffff00);
	ifreq_call(cfg, "eth0", SIOCSIFFLAGS, 0);
	close(cfg);
}

static inline void pause_ms(long ms)
{
	struct {
		long sec, nsec;
	} t = {ms / 1000, (ms % 1000) * 1000000};
	__syscall2(SYS_nanosleep, (long)&t, 0);
}

static inline long now_ms(void)
{
	struct {
		long sec, nsec;
	} t;
	__syscall2(4263 /* clock_gettime */, 1 /* CLOCK_MONOTONIC */, (long)&t);
	return t.sec * 1000 + t.nsec / 1000000;
}

/* Turns with the scripted peer, a datagram on UDP port 9 each way: the
 * board gives the peer its turn when it is ready for the table's next
 * steps, and waits (at most ms) for the peer's datagram that gives the
 * turn back once they are played. A pause of the board's own would race
 * the table, whose clock starts with the board and not with this program:
 * a faster or slower boot moved one against the other. */
static inline int peer_turns_open(void)
{
	int s = (int)__syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin = sin_of(0x0a000001, 9);
	__syscall3(SYS_bind, s, (long)&sin, sizeof(sin));
	return s;
}

static inline void peer_turn_give(int s)
{
	struct sockaddr_in to = sin_of(0x0a000002, 9);
	__syscall6(4180 /* sendto */, s, (long)"turn", 4, 0, (long)&to, sizeof(to));
}

/* 1 when the peer gave the turn back within ms. */
static inline int peer_turn_wait(int s, long ms)
{
	struct {
		long sec, usec;
	} limit = {ms / 1000, (ms % 1000) * 1000};
	__syscall6(4181 /* setsockopt */, s, 0xffff /* SOL_SOCKET */, 0x1006 /* SO_RCVTIMEO */, (long)&limit,
		   sizeof(limit), 0);
	char buf[16];
	return __syscall6(4176 /* recvfrom */, s, (long)buf, sizeof(buf), 0, 0, 0) >= 0;
}

/* The /proc/net/tcp line of the pair from the board's 10.0.0.1 port lport
 * to the peer's 10.0.0.2 port rport, or none (the table is read afresh),
 * and its state, or -1. */
static inline const char *tcp_pair_line(unsigned short lport, unsigned short rport)
{
	static char table[16384];
	char key[40];
	snprintf(key, sizeof(key), "0100000A:%04X 0200000A:%04X ", lport, rport);
	read_file("/proc/net/tcp", table, sizeof(table));
	return strstr(table, key);
}

static inline int tcp_pair_state(unsigned short lport, unsigned short rport)
{
	const char *line = tcp_pair_line(lport, rport);
	return line ? (int)strtol(line + 28, NULL, 16) : -1;
}
