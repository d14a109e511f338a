/*
 * The calls the packet-ring test programs share: a packet socket, its
 * integer options, a ring set up by its request (the version-3 request is
 * the longer one) and the test for a failed mapping.
 */
#ifndef QUARN_TESTS_PACKET_RING_H
#define QUARN_TESTS_PACKET_RING_H

#include <sys/syscall.h>

#define AF_PACKET 17
#define SOL_PACKET 263
#define PACKET_RX_RING 5
#define PACKET_VERSION 10
#define PACKET_RESERVE 12
#define PACKET_TX_RING 13
#define TPACKET_V2 1
#define TPACKET_V3 2
#define SOCK_RAW 3
#define MSG_DONTWAIT 0x40

struct ring_req {
	unsigned int block_size, block_count, frame_size, frame_count;
	unsigned int retire_ms, priv_size, features;
};

static inline long pk_socket(int type, unsigned short proto) { return __syscall3(SYS_socket, AF_PACKET, type, proto); }

static inline long set_int(long fd, int name, int val)
{
	return __syscall6(SYS_setsockopt, fd, SOL_PACKET, name, (long)&val, sizeof(val), 0);
}

static inline long set_ring(long fd, int name, const struct ring_req *r, int version)
{
	return __syscall6(SYS_setsockopt, fd, SOL_PACKET, name, (long)r, version == TPACKET_V3 ? 28 : 16, 0);
}

static inline int map_failed(long r) { return r < 0 && r > -4096; }

#endif
