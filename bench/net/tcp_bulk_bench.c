/*
 * TCP bulk transfer figures over eth0 against the scripted peer's bulk
 * sender and receiver (tests/boot/net/wire_bulk.h): 16 MiB from the peer
 * read 64 KiB per read, and 16 MiB written to it 64 KiB per write. Every
 * instruction between the first byte asked for and the last one moved
 * (driver, IP, TCP, copies, ACKs, the scheduler) is counted, over the
 * bytes moved. The transfers start once the nonblocking entropy pool is
 * ready (getrandom waits for it): its one console line at boot, written
 * at the UART's pace, would otherwise land in whichever phase is running
 * when the interrupts have filled the pool.
 */
#include <sys/socket.h>
#include <sys/syscall.h>

#include "../common/bench.h"
#include "tcp_user_kit.h"

#define TOTAL (16u << 20)
#define CHUNK (64u << 10)

static char buf[CHUNK];

static void print_figure(const char *what, unsigned long instructions, unsigned long bytes)
{
	/* In 32 bits: the whole part, then hundredths of the remainder. */
	unsigned long whole = instructions / bytes, hundredths = instructions % bytes * 100 / bytes;
	printf("%s: %lu.%02lu instructions per byte\n", what, whole, hundredths);
}

/* The peer waits for this datagram before it connects. */
static void tell_peer_ready(void)
{
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in peer = sin_of(0x0a000002, 9);
	__syscall6(SYS_sendto, fd, (long)"ready", 5, 0, (long)&peer, sizeof(peer));
	close(fd);
}

static void bulk_receive(void)
{
	int listener = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = sin_of(0, 5000);
	CHECK(!__syscall3(SYS_bind, listener, (long)&sin, sizeof(sin)) && !__syscall2(SYS_listen, listener, 1),
	      "listening on port 5000");
	tell_peer_ready();
	int fd = (int)__syscall3(SYS_accept, listener, 0, 0);
	CHECK(fd >= 0, "the peer's connection");
	unsigned long total = 0, start = quarn_icount();
	long n;
	while ((n = read(fd, buf, CHUNK)) > 0)
		total += (unsigned long)n;
	unsigned long spent = quarn_icount() - start;
	CHECK_EQ(total, TOTAL, "16 MiB received");
	close(fd);
	close(listener);
	if (total)
		print_figure("tcp bulk receive", spent, total);
}

static void bulk_send(void)
{
	int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in peer = sin_of(0x0a000002, 5001);
	/* The peer's pattern, which repeats every 64 KiB: it checks every byte. */
	for (unsigned int i = 0; i < CHUNK; i++)
		buf[i] = (char)(i * 7 + 31 + (i >> 8));
	unsigned long start = quarn_icount();
	CHECK(!__syscall3(SYS_connect, fd, (long)&peer, sizeof(peer)), "connected to the peer's port 5001");
	unsigned long total = 0;
	while (total < TOTAL) {
		long n = write(fd, buf, CHUNK);
		if (n <= 0)
			break;
		total += (unsigned long)n;
	}
	__syscall2(SYS_shutdown, fd, SHUT_WR);
	/* Done when the peer has everything: its FIN follows the last byte. */
	while (read(fd, buf, CHUNK) > 0)
		;
	unsigned long spent = quarn_icount() - start;
	CHECK_EQ(total, TOTAL, "16 MiB sent");
	close(fd);
	if (total)
		print_figure("tcp bulk send", spent, total);
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	tcp_test_setup();
	char seed;
	CHECK(__syscall3(SYS_getrandom, (long)&seed, 1, 0) == 1, "the entropy pool ready");
	bulk_receive();
	bulk_send();
	return quarn_test_finish();
}
