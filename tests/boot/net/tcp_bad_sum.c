/*
 * A TCP reader waiting in recv() when a segment arrives whose checksum
 * fails, then its good resend (the scripted peer's table
 * tcp_bad_sum_table.txt; the bad copy carries other bytes): the reader gets
 * the good bytes once, at the start of its buffer, and nothing behind
 * them; the stream goes on to the peer's FIN. On musl, under the suite
 * runner.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "musl_check.h"

static unsigned char buf[4096];

/* The peer's pattern (wire_kit's pattern_bytes(n, seed)) at offset i. */
static unsigned char pattern(unsigned long i, unsigned seed) { return (unsigned char)(i * 7 + seed * 31 + (i >> 8)); }

static struct sockaddr_in address(const char *ip, unsigned short port)
{
	struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons(port)};
	inet_aton(ip, &sin.sin_addr);
	return sin;
}

static void interface_up(int cfg, const char *name, const char *ip)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, name);
	if (ip) {
		struct sockaddr_in a = address(ip, 0);
		memcpy(&ifr.ifr_addr, &a, sizeof(a));
		ioctl(cfg, SIOCSIFADDR, &ifr);
		a = address("255.255.255.0", 0);
		memcpy(&ifr.ifr_netmask, &a, sizeof(a));
		ioctl(cfg, SIOCSIFNETMASK, &ifr);
	}
	ioctl(cfg, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags |= IFF_UP;
	ioctl(cfg, SIOCSIFFLAGS, &ifr);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	int cfg = socket(AF_INET, SOCK_DGRAM, 0);
	interface_up(cfg, "lo", NULL);
	interface_up(cfg, "eth0", "10.0.0.1");
	close(cfg);

	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in at = address("10.0.0.1", 90);
	CHECK(!bind(l, (struct sockaddr *)&at, sizeof(at)) && !listen(l, 1), "a listener on port 90 (errno %d)", errno);
	/* The peer's turn: its table starts the connection. */
	int turn = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in me = address("10.0.0.1", 9), peer = address("10.0.0.2", 9);
	bind(turn, (struct sockaddr *)&me, sizeof(me));
	sendto(turn, "turn", 4, 0, (struct sockaddr *)&peer, sizeof(peer));
	struct pollfd p = {l, POLLIN, 0};
	CHECK(poll(&p, 1, 20000) == 1, "the peer connects");
	int c = accept(l, NULL, NULL);
	CHECK(c >= 0, "accepted (errno %d)", errno);

	/* Waiting here when both copies of the segment arrive. */
	memset(buf, 0xAA, sizeof(buf));
	ssize_t n = recv(c, buf, sizeof(buf), 0);
	int good = n == 300, behind = 1;
	for (unsigned long i = 0; good && i < 300; i++)
		good = buf[i] == pattern(i, 5);
	for (unsigned long i = 300; i < sizeof(buf); i++)
		behind &= buf[i] == 0xAA;
	CHECK(good, "the good copy's 300 bytes, at the start: %zd bytes, first %02x (good %02x, bad %02x)", n, buf[0],
	      pattern(0, 5), pattern(0, 7));
	CHECK(behind, "nothing behind them: the bad copy's bytes are not the reader's");
	n = recv(c, buf, sizeof(buf), 0);
	CHECK(n == 0, "then the peer's FIN: %zd (errno %d)", n, errno);
	close(c);
	close(l);
	close(turn);
	sleep(1);
	return musl_check_finish();
}
