/*
 * The bounds of a transmit ring's frames at their edges: a reserve within
 * a header's length of 4 GiB (which a sum of header and reserve in 32 bits
 * makes small), frames of 16 to 2048 bytes, lengths around each frame's
 * room and past it, sent on eth0 or lo; for a root worker, lo's MTU at and
 * near 2^31 - 1 for the one send, set back before the call returns. A send
 * on a device that is down stops before it reads a frame: a root worker
 * brings eth0 up for the call when it is down (nothing else of the run
 * uses it) and down again after, but leaves lo as it finds it (the other
 * workers' loopback traffic would follow it up and down).
 */
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../net/packet_ring.h"
#include "fuzz.h"

#define PACKET_TX_HAS_OFF 19
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922
#define MAP_SHARED 1
#define PROT_RW 3

struct dev_request {
	char name[16];
	int value;
	char pad[12];
};

static long dev_ioctl(long s, const char *name, unsigned long request, int *value)
{
	struct dev_request ifr = {{0}, *value, {0}};
	for (int i = 0; name[i] && i < 15; i++)
		ifr.name[i] = name[i];
	long r = __syscall3(SYS_ioctl, s, (long)request, (long)&ifr);
	*value = ifr.value;
	return r;
}

long ring_bounds(void)
{
	static const unsigned int frames[] = {16, 32, 48, 64, 2048};
	static const int mtus[] = {0x7fffffff, 0x7ffffffe, 0x7ffffff0, 0x7fffffee, 0x7fffffed};
	/* eth0 up for the call, root's alone, before the socket is bound to
	 * it: read first, set back at the end (the flags are the value's low
	 * 16 bits on this little-endian board). */
	int ifindex = 1 + (int)below(2);
	long s = worker_uid == 0 ? __syscall3(SYS_socket, 2, 2, 0) : -1;
	int old_flags = 1;
	if (ifindex == 2 && s >= 0 && !dev_ioctl(s, "eth0", SIOCGIFFLAGS, &old_flags) && !(old_flags & 1)) {
		int up = old_flags | 1;
		dev_ioctl(s, "eth0", SIOCSIFFLAGS, &up);
	}
	/* Raw (3) and datagram (1) sockets, as this board numbers them. */
	long fd = __syscall3(SYS_socket, AF_PACKET, below(2) ? 3 : 1, 0);
	long r = fd;
	if (fd < 0)
		goto out;
	set_int(fd, PACKET_VERSION, (int)below(2));
	set_int(fd, PACKET_RESERVE, below(4) ? -1 - (int)below(68) : (int)below(64));
	if (!below(4))
		set_int(fd, PACKET_TX_HAS_OFF, 1);
	unsigned int sll[5] = {AF_PACKET | 0x0300u << 16, (unsigned int)ifindex, 0x06000001, 0, 0};
	__syscall3(SYS_bind, fd, (long)sll, 20);
	unsigned int frame = frames[below(sizeof(frames) / sizeof(frames[0]))];
	struct ring_req req = {4096, 1, frame, 4096 / frame, 0, 0, 0};
	r = set_ring(fd, PACKET_TX_RING, &req, TPACKET_V2);
	long map = r ? -1 : __syscall6(SYS_mmap, 0, 4096, PROT_RW, MAP_SHARED, fd, 0);
	if (r || map_failed(map)) {
		r = r ? r : map;
		goto out_close;
	}
	/* Lengths around the room past a header of 32, past it, and any. */
	for (unsigned int i = 0; i < 4 && i * frame < 4096; i++) {
		unsigned int *h = (unsigned int *)((unsigned char *)map + i * frame);
		unsigned int room = frame > 32 ? frame - 32 : 0;
		switch (below(4)) {
		case 0: h[1] = room - 1 + below(3); break;
		case 1: h[1] = 14 + below(100); break;
		case 2: h[1] = 65536 + below(70000); break;
		default: h[1] = next_random(); break;
		}
		((unsigned short *)h)[6] = ((unsigned short *)h)[7] = (unsigned short)(32 + 16 * below(4));
		h[0] = 1;
	}
	/* lo's MTU for the send, root's alone: read first, set back after. */
	int old_mtu = 0, mtu_set = 0;
	if (ifindex == 1 && s >= 0 && !below(3) && !dev_ioctl(s, "lo", SIOCGIFMTU, &old_mtu)) {
		int mtu = mtus[below(sizeof(mtus) / sizeof(mtus[0]))];
		mtu_set = !dev_ioctl(s, "lo", SIOCSIFMTU, &mtu);
	}
	r = __syscall6(SYS_sendto, fd, 0, 0, MSG_DONTWAIT, below(2) ? (long)sll : 0, 20);
	if (mtu_set)
		dev_ioctl(s, "lo", SIOCSIFMTU, &old_mtu);
	__syscall2(SYS_munmap, map, 4096);
out_close:
	__syscall1(SYS_close, fd);
out:
	if (!(old_flags & 1))
		dev_ioctl(s, "eth0", SIOCSIFFLAGS, &old_flags);
	__syscall1(SYS_close, s);
	return r;
}
