/*
 * The socket calls, socket files, control messages, waits and datagram
 * helpers from user mode, on the loop datagram family of the test kernel
 * (family 40: what a socket sends comes back on its own receive queue);
 * files are passed over a pair of Unix datagram sockets.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define AF_LOOP 40
#define SOL_LOOP 40
#define LOOP_PEEK_OFF 1
#define LOOP_LISTEN_SLOTS 2


#define NR_fcntl 4055
#define NR_fstatfs 4100
#define NR_mount 4021
#define NR_poll 4188
#define NR_pread64 4200
#define NR_fstat64 4215
#define NR_fgetxattr 4229
#define NR_flistxattr 4232
#define NR_syslog 4103


/* Two bytes of family and 14 of data make 16 bytes, the length getsockname is expected to report
   in files(). */
struct loop_address {
	unsigned short family;
	unsigned char data[14];
};

/* The raw system call gives a negative error number as its result, so checks compare with -EAGAIN
   and the like. The library's read and write, used elsewhere here, give -1 instead. */
static long loop_socket(int type, int protocol) { return __syscall3(SYS_socket, AF_LOOP, type, protocol); }

static long send_bytes(int fd, const void *buf, unsigned long len, unsigned int flags)
{
	return __syscall4(SYS_send, fd, (long)buf, (long)len, flags);
}

static long recv_bytes(int fd, void *buf, unsigned long len, unsigned int flags)
{
	return __syscall4(SYS_recv, fd, (long)buf, (long)len, flags);
}

/* A message of one vector, with control data. */
static long send_with_control(int fd, const void *control, unsigned int controllen)
{
	/* One byte of data makes a successful send return 1. The control length is passed on as given
	   and need not agree with the length inside the message header. */
	char byte = 'x';
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {0, 0, &iov, 1, (void *)control, controllen, 0};
	return __syscall3(SYS_sendmsg, fd, (long)&msg, 0);
}

static long write_file(const char *path, const char *text)
{
	long fd = __syscall3(4005, (long)path, 1, 0);
	/* A failed open gives its error to the caller just as a failed write does. On success the
	   result is the number of characters, so writing "33" gives 2. */
	if (fd < 0)
		return fd;
	long r = __syscall3(4004, fd, (long)text, (long)strlen(text));
	close((int)fd);
	return r;
}

static void check_file(const char *path, const char *want)
{
	char buf[64];
	long fd = __syscall3(4005, (long)path, 0, 0);
	long n = fd < 0 ? fd : read((int)fd, buf, sizeof(buf) - 1);
	if (fd >= 0)
		close((int)fd);
	/* The read leaves one byte of buf free for this zero. After a failure the text is empty, which
	   matches none of the wanted values, so the check fails rather than reading stale bytes. */
	buf[n > 0 ? n : 0] = 0;
	CHECK_STR(buf, want, path);
}

/* How often the kernel log holds a text. */
static int log_count(const char *what)
{
	/* Static because 64 KiB is a lot for a stack. If the log cannot be read the text is empty and
	   the count is 0. */
	static char text[65536];
	long n = __syscall3(NR_syslog, 3, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	int count = 0;
	for (char *p = strstr(text, what); p; p = strstr(p + 1, what))
		count++;
	return count;
}

static void calls(void)
{
	CHECK_EQ(__syscall3(SYS_socket, 2, SOCK_DGRAM | 0x100, 0), -EINVAL, "a type flag outside the known ones");
	CHECK_EQ(__syscall3(SYS_socket, 2, 11, 0), -EINVAL, "type 11");
	CHECK_EQ(__syscall3(SYS_socket, 41, SOCK_DGRAM, 0), -EAFNOSUPPORT, "family 41");
	CHECK_EQ(__syscall3(SYS_socket, 2, SOCK_SEQPACKET, 0), -121, "no inet transport of the type (ESOCKTNOSUPPORT)");
	/* The obsolete packet type goes to the packet family, with a word once. */
	for (int i = 0; i < 2; i++) {
		long fd = __syscall3(SYS_socket, 2, 10, 0);
		/* Eight shorts make a 16-byte name whose first short is the family; 17 there shows the
		   socket was moved out of family 2. */
		unsigned short name[8] = {0};
		unsigned int len = sizeof(name);
		CHECK(fd >= 0 && __syscall3(SYS_getsockname, fd, (long)name, (long)&len) == 0 && name[0] == 17,
		      "(PF_INET, SOCK_PACKET) makes a packet socket");
		__syscall1(SYS_close, fd);
	}
	/* The socket is made twice so that a count of 1 means something. The whole log is searched, so
	   an earlier use of the obsolete type would also be counted. */
	CHECK_EQ(log_count("uses obsolete (PF_INET,SOCK_PACKET)\n"), 1, "the obsolete use is told once");
	/* These arguments are good for call 1, which succeeds with them below, so 0 and 21 are refused
	   for their call number alone. */
	unsigned long args[6] = {AF_LOOP, SOCK_DGRAM, 0, 0, 0, 0};
	CHECK_EQ(__syscall2(SYS_socketcall, 0, (long)args), -EINVAL, "socketcall 0");
	CHECK_EQ(__syscall2(SYS_socketcall, 21, (long)args), -EINVAL, "socketcall 21");
	long fd = __syscall2(SYS_socketcall, 1, (long)args);
	CHECK(fd >= 0, "socket through socketcall");
	close((int)fd);

	/* Non-blocking, because checks further down read an empty queue and expect EAGAIN; a blocking
	   socket would hang there. */
	fd = loop_socket(SOCK_DGRAM | SOCK_NONBLOCK, 0);
	CHECK(fd >= 0, "a loop socket");
	char byte = 'x';
	struct iovec iov = {&byte, 1};

	/* A name of 200 bytes whose last 128 end at an unmapped page: only
	   128 of them are read. */
	char *pages = (char *)__syscall6(4090, 0, 8192, 3, 0x802, -1, 0);
	CHECK(pages != (char *)-1 && (long)pages > 0, "two pages mapped");
	__syscall2(4091, (long)(pages + 4096), 4096);
	/* The name starts at offset 3968 of the mapping, so its byte 128 would lie at offset 4096, in
	   the page just unmapped. A kernel reading more than 128 bytes would run into it. */
	char *name = pages + 4096 - 128;
	memset(name, 0, 128);
	/* Only the low byte of the family is set, which gives 40 on a little-endian machine with the
	   next byte zero. */
	name[0] = AF_LOOP;
	/* 0xFF as the first data byte is the discard address, as in the sendmmsg part below. The byte
	   sent here does not come back, so the next receive finds the 1024-byte datagram first. */
	name[2] = (char)0xFF;
	struct msghdr msg = {name, 200, &iov, 1, 0, 0, 0};
	CHECK_EQ(__syscall3(SYS_sendmsg, fd, (long)&msg, 0), 1, "a name length of 200 is cut to 128");
	/* Unlike sendmsg, sendto does not cut the length: one byte over 128 is already an error. */
	CHECK_EQ(__syscall6(SYS_sendto, fd, (long)&byte, 1, 0, (long)name, 129), -EINVAL, "sendto refuses 129");

	static struct iovec many[1025];
	/* Every vector points at the same single byte, so the number of vectors is also the number of
	   bytes sent. */
	for (int i = 0; i < 1025; i++)
		many[i] = iov;
	struct msghdr big = {0, 0, many, 1025, 0, 0, 0};
	CHECK_EQ(__syscall3(SYS_sendmsg, fd, (long)&big, 0), -EMSGSIZE, "1025 vectors");
	big.iovlen = 1024;
	CHECK_EQ(__syscall3(SYS_sendmsg, fd, (long)&big, 0), 1024, "1024 vectors");
	char sink[2048];
	/* Reading the datagram back also empties the queue for the checks that follow. */
	CHECK_EQ(recv_bytes((int)fd, sink, sizeof(sink), 0), 1024, "the 1024 bytes back");
	/* 0x80000000 is one more than a signed 32-bit int can hold. The error must come from the
	   length, as sink is far smaller than what is claimed. */
	struct msghdr huge = {0, 0, &iov, 1, sink, 0x80000000u, 0};
	CHECK_EQ(__syscall3(SYS_sendmsg, fd, (long)&huge, 0), -ENOBUFS, "control length 0x80000000");

	/* Up to 32 bytes of control data are copied on the stack, more are
	   charged to the sock's option memory: with optmem_max 33, 33 bytes
	   (a message of another level, skipped) cannot be had. */
	unsigned char control[40] = {0};
	struct cmsghdr other = {33, 1, 1};
	memcpy(control, &other, sizeof(other));
	CHECK_EQ(write_file("/proc/sys/net/core/optmem_max", "33"), 2, "optmem_max 33");
	CHECK_EQ(send_with_control((int)fd, control, 33), -ENOBUFS, "33 bytes of control data over the option memory");
	/* The length in the header is changed together with the length passed to the call, so that the
	   message always fills its control area exactly. */
	other.len = 32;
	memcpy(control, &other, sizeof(other));
	CHECK_EQ(send_with_control((int)fd, control, 32), 1, "32 bytes on the stack");
	/* With the limit put back, the same 33 bytes that were refused above go through, which pins
	   the refusal on optmem_max. */
	write_file("/proc/sys/net/core/optmem_max", "10240");
	other.len = 33;
	memcpy(control, &other, sizeof(other));
	CHECK_EQ(send_with_control((int)fd, control, 33), 1, "33 bytes within optmem_max");
	/* Two sends succeeded, so two one-byte datagrams are waiting. They must be gone before
	   recvmmsg counts its own. */
	CHECK_EQ(recv_bytes((int)fd, sink, sizeof(sink), 0), 1, "the first back");
	CHECK_EQ(recv_bytes((int)fd, sink, sizeof(sink), 0), 1, "the second back");

	/* sendmmsg of 2000 to the discard address sends 1024. */
	static struct mmsghdr mm[2000];
	static struct loop_address discard = {AF_LOOP, {0xFF}};
	for (int i = 0; i < 2000; i++) {
		mm[i].hdr = (struct msghdr){&discard, sizeof(discard), &iov, 1, 0, 0, 0};
		/* 77 is a marker: an entry that still holds it was not touched by the call. The entries
		   sent are 0 to 1023, so index 1024 is the first that must keep it. */
		mm[i].len = 77;
	}
	CHECK_EQ(__syscall4(SYS_sendmmsg, fd, (long)mm, 2000, 0), 1024, "sendmmsg sends at most 1024");
	CHECK_EQ(mm[1023].len, 1, "the last one's count");
	CHECK_EQ(mm[1024].len, 77, "no count beyond");

	/* recvmmsg: two datagrams, then nothing: 2, and no error kept. */
	char a[8], b[8], c[8];
	struct iovec ia = {a, 8}, ib = {b, 8}, ic = {c, 8};
	struct mmsghdr rm[3];
	/* Zeroed so that each header has no name and no control area; only the vectors are filled in
	   below. */
	memset(rm, 0, sizeof(rm));
	rm[0].hdr.iov = &ia, rm[0].hdr.iovlen = 1;
	rm[1].hdr.iov = &ib, rm[1].hdr.iovlen = 1;
	rm[2].hdr.iov = &ic, rm[2].hdr.iovlen = 1;
	send_bytes((int)fd, "one", 3, 0);
	send_bytes((int)fd, "two", 3, 0);
	CHECK_EQ(__syscall6(SYS_recvmmsg, fd, (long)rm, 3, MSG_DONTWAIT, 0, 0), 2, "recvmmsg: two, then EAGAIN");
	CHECK(!memcmp(a, "one", 3) && !memcmp(b, "two", 3), "in order");
	/* Were the EAGAIN of the third message stored on the socket, the next receive would report it
	   instead of these five bytes. */
	send_bytes((int)fd, "three", 5, 0);
	CHECK_EQ(recv_bytes((int)fd, c, 8, 0), 5, "EAGAIN is never kept");
	/* Two, then a fault: the fault comes with the next call. */
	send_bytes((int)fd, "one", 3, 0);
	send_bytes((int)fd, "two", 3, 0);
	/* No vector can be read at address 16, so the third message faults after two have been
	   received. */
	rm[2].hdr.iov = (struct iovec *)16;
	CHECK_EQ(__syscall6(SYS_recvmmsg, fd, (long)rm, 3, 0, 0, 0), 2, "recvmmsg: two, then EFAULT");
	/* The stored fault is reported before the queue is looked at. Reporting it clears it, so the
	   call after this one finds only an empty queue. */
	CHECK_EQ(recv_bytes((int)fd, c, 8, 0), -EFAULT, "the next call reports it");
	CHECK_EQ(recv_bytes((int)fd, c, 8, 0), -EAGAIN, "once");
	close((int)fd);
}

static int fstat_mode_and_ino(int fd, unsigned int *mode, unsigned long long *ino)
{
	/* stat64: ino at 16, mode at 24. */
	unsigned char st[104];
	long r = __syscall2(NR_fstat64, fd, (long)st);
	/* Copied byte by byte because st is a plain byte array with no promised alignment for wider
	   types. */
	memcpy(ino, st + 16, 8);
	memcpy(mode, st + 24, 4);
	return (int)r;
}

static void files(void)
{
	long fd = loop_socket(SOCK_DGRAM | SOCK_NONBLOCK, 0);
	char buf[64];
	/* The position is 64 bits wide and has to start on an even argument: the 0 after the count
	   fills the gap, then come the low word 5 and the high word 0. */
	CHECK_EQ(__syscall6(NR_pread64, fd, (long)buf, 4, 0, 5, 0), -ESPIPE, "read at position 5");
	/* Nothing has been sent yet, so any read that reached the family would get EAGAIN. The 1-byte
	   read that follows does. */
	CHECK_EQ(read((int)fd, buf, 0), 0, "a 0-byte read is 0, not the family's EAGAIN");
	CHECK_EQ(read((int)fd, buf, 1), -1, "a 1-byte read asks the family");

	struct loop_address me = {AF_LOOP, {'a', 'b', 'c', 'd', 'e', 'f'}};
	CHECK_EQ(__syscall3(SYS_bind, fd, (long)&me, sizeof(me)), 0, "bind");
	unsigned char got[8];
	/* The fill shows how far the kernel wrote: with room for 4 bytes, got[4] must still be 0xEE. */
	memset(got, 0xEE, sizeof(got));
	int len = 4;
	CHECK_EQ(__syscall3(SYS_getsockname, fd, (long)got, (long)&len), 0, "getsockname");
	/* The call stores the length of the whole address, 2 + 14 = 16, and not the 4 bytes it copied,
	   so a caller can tell that its buffer was too small. */
	CHECK_EQ(len, 16, "the real length is stored");
	CHECK(got[0] == AF_LOOP && got[1] == 0 && got[2] == 'a' && got[3] == 'b', "4 bytes copied");
	CHECK_EQ(got[4], 0xEE, "not one more");

	unsigned int mode;
	unsigned long long ino;
	CHECK_EQ(fstat_mode_and_ino((int)fd, &mode, &ino), 0, "fstat64");
	/* 0xC000 is the socket file type and 0x1FF is octal 0777; together they make 0xC1FF. */
	CHECK_EQ(mode, 0xC1FF, "a socket with every permission bit");
	char path[64], link[64], want[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
	snprintf(want, sizeof(want), "socket:[%llu]", ino);
	long n = readlink(path, link, sizeof(link) - 1);
	/* readlink writes no terminator, hence the byte kept free above. The wanted text is built from
	   the inode number of fstat64, so both views of the file have to agree. */
	link[n > 0 ? n : 0] = 0;
	CHECK_STR(link, want, "the descriptor's link");
	unsigned int stf[17];
	CHECK_EQ(__syscall2(NR_fstatfs, fd, (long)stf), 0, "fstatfs");
	CHECK_EQ(stf[0], 0x534F434B, "sockfs magic");

	/* Filled with a non-zero byte so that the string compare would notice a missing terminator. */
	memset(buf, 0x55, sizeof(buf));
	/* Nine letters of LOOPDGRAM and the zero make 10, so the 5-byte buffer below is too short. A
	   size of 0 only asks for the length. */
	CHECK_EQ(__syscall4(NR_fgetxattr, fd, (long)"system.sockprotoname", (long)buf, sizeof(buf)), 10,
		 "the protocol name and its zero");
	CHECK_STR(buf, "LOOPDGRAM", "protocol name");
	CHECK_EQ(__syscall4(NR_fgetxattr, fd, (long)"system.sockprotoname", (long)buf, 5), -ERANGE, "a short buffer");
	CHECK_EQ(__syscall4(NR_fgetxattr, fd, (long)"system.sockprotoname", 0, 0), 10, "the size alone");
	/* The name has 20 characters and its zero makes 21, so the 20-byte buffer below is short by
	   just the zero. */
	CHECK_EQ(__syscall3(NR_flistxattr, fd, (long)buf, sizeof(buf)), 21, "the one name listed");
	CHECK_STR(buf, "system.sockprotoname", "its name");
	CHECK_EQ(__syscall3(NR_flistxattr, fd, (long)buf, 20), -ERANGE, "listed into 20 bytes");
	CHECK_EQ(__syscall3(4054, fd, 0x8941, 0), -ENOPKG, "bridge ioctl without the bridge");
	close((int)fd);
}

/* A control area of n descriptors, all fd. */
static unsigned int rights(unsigned char *area, int n, int fd)
{
	/* A header of 12 bytes and 4 for each descriptor: three descriptors give 24. */
	struct cmsghdr h = {12 + 4 * (unsigned int)n, SOL_SOCKET, SCM_RIGHTS};
	memcpy(area, &h, sizeof(h));
	for (int i = 0; i < n; i++)
		memcpy(area + 12 + 4 * i, &fd, 4);
	/* The result serves as the control length and, being a multiple of 4, as the offset at which a
	   second message can follow directly. */
	return h.len;
}

static long send_creds(int fd, unsigned int cmsg_len, struct ucred cred)
{
	unsigned char area[32] = {0};
	/* Only the length in the header varies. The area passed is always 24 bytes, 12 of header and
	   12 of credentials, so a cmsg_len of 20 cuts the credentials short. */
	struct cmsghdr h = {cmsg_len, SOL_SOCKET, SCM_CREDENTIALS};
	memcpy(area, &h, sizeof(h));
	memcpy(area + 12, &cred, sizeof(cred));
	return send_with_control(fd, area, 24);
}

static void control_messages(void)
{
	static unsigned char area[12 + 4 * 260];
	int pipefd[2];
	/* The write end of the pipe is the file passed around; the read end shows later that the right
	   file arrived. */
	CHECK_EQ(pipe(pipefd), 0, "a pipe");
	long plain = loop_socket(SOCK_DGRAM | SOCK_NONBLOCK, 0);
	int upair[2] = {-1, -1};
	CHECK_EQ(__syscall4(SYS_socketpair, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, (long)upair), 0, "a Unix pair");
	long unixy = upair[0];
	CHECK_EQ(send_with_control((int)plain, area, rights(area, 1, pipefd[1])), -EINVAL, "files over a non-Unix socket");
	CHECK_EQ(send_with_control((int)unixy, area, rights(area, 254, pipefd[1])), -EINVAL, "254 descriptors");
	unsigned int l = rights(area, 253, pipefd[1]);
	/* Placed right behind the first message: 12 + 4 * 253 = 1024 bytes, then 16 more. The limit of
	   253 thus counts over all messages of one send, not for each. */
	unsigned int l2 = rights(area + l, 1, pipefd[1]);
	CHECK_EQ(send_with_control((int)unixy, area, l + l2), -EINVAL, "253 and one more");
	CHECK_EQ(send_with_control((int)unixy, area, rights(area, 1, 999)), -EBADF, "a closed descriptor");

	/* Three files into 16 bytes of room: one descriptor and MSG_CTRUNC. */
	CHECK_EQ(send_with_control((int)unixy, area, rights(area, 3, pipefd[1])), 1, "three files passed");
	char byte;
	struct iovec iov = {&byte, 1};
	/* 12 bytes of header and 4 of data: room for one descriptor out of the three that were sent. */
	unsigned char room[16];
	struct msghdr msg = {0, 0, &iov, 1, room, sizeof(room), 0};
	CHECK_EQ(__syscall3(SYS_recvmsg, upair[1], (long)&msg, MSG_CMSG_CLOEXEC), 1, "received");
	CHECK(msg.flags & MSG_CTRUNC, "truncated");
	CHECK_EQ(msg.controllen, 16, "one header and one descriptor");
	struct cmsghdr h;
	memcpy(&h, room, sizeof(h));
	CHECK(h.len == 16 && h.level == SOL_SOCKET && h.type == SCM_RIGHTS, "its header");
	int passed;
	memcpy(&passed, room + 12, 4);
	CHECK(passed > 2 && passed != pipefd[1], "a new descriptor");
	/* Command 1 reads the descriptor flags, and the result 1 is close-on-exec, which
	   MSG_CMSG_CLOEXEC asked for on the receiving side. */
	CHECK_EQ(__syscall2(NR_fcntl, passed, 1), 1, "close-on-exec asked for");
	/* A new number alone proves little. A byte written through it and read from the pipe shows
	   that it refers to the same open file. */
	CHECK_EQ(write(passed, "z", 1), 1, "the passed end writes");
	char got = 0;
	CHECK_EQ(read(pipefd[0], &got, 1), 1, "into the pipe");
	CHECK_EQ(got, 'z', "the byte");
	close(passed);

	/* Credentials. */
	struct ucred own = {(unsigned int)getpid(), getuid(), getgid()};
	CHECK_EQ(send_creds((int)plain, 20, own), -EINVAL, "credentials of cmsg_len 20");
	struct ucred bad = own;
	bad.uid = (unsigned int)-1;
	CHECK_EQ(send_creds((int)plain, 24, bad), -EINVAL, "uid -1");
	/* The two refused sends queued nothing, so the datagram of this one is what the receive below
	   gets back from the loop. */
	CHECK_EQ(send_creds((int)plain, 24, own), 1, "own credentials");
	unsigned char cr[32];
	/* Set up afresh because the last receive wrote its own control length and flags into the
	   struct. */
	msg = (struct msghdr){0, 0, &iov, 1, cr, sizeof(cr), 0};
	CHECK_EQ(__syscall3(SYS_recvmsg, plain, (long)&msg, 0), 1, "received with credentials");
	memcpy(&h, cr, sizeof(h));
	CHECK(h.len == 24 && h.type == SCM_CREDENTIALS, "a credentials message");
	struct ucred back;
	memcpy(&back, cr + 12, sizeof(back));
	CHECK(back.pid == own.pid && back.uid == own.uid && back.gid == own.gid, "the same ids");
	/* Taken before the fork, since the child has to claim a pid that is not its own. */
	int parent = getpid();
	int child = fork();
	if (child == 0) {
		/* Giving up uid 0 also takes the capability away. The uid and gid claimed are then the
		   child's real ones, leaving the pid as the only false part. */
		setuid(1000);
		struct ucred claim = {(unsigned int)parent, 1000, getgid()};
		_exit(send_creds((int)plain, 24, claim) == -EPERM ? 0 : 1);
	}
	/* Starts as a value that fails the check, so a waitpid that stores nothing cannot pass for a
	   success. */
	int status = -1;
	waitpid(child, &status, 0);
	CHECK_EQ(status, 0, "another process's pid without CAP_SYS_ADMIN: EPERM");

	/* Listen tables. */
	long sp = loop_socket(SOCK_SEQPACKET, 0);
	int slots = 0, slen = 4;
	CHECK_EQ(__syscall2(SYS_listen, sp, 3), 0, "listen 3");
	__syscall6(SYS_getsockopt, sp, SOL_LOOP, LOOP_LISTEN_SLOTS, (long)&slots, (long)&slen, 0);
	/* The sizes checked here fit one rule: the limited backlog, at least 8, plus one, rounded up
	   to a power of two. So 3 gives 9 and 16 slots, 128 gives 129 and 256, and 256 gives 257 and
	   512. */
	CHECK_EQ(slots, 16, "backlog 3: 16 slots");
	CHECK_EQ(__syscall2(SYS_listen, sp, 100000), 0, "listen 100000");
	__syscall6(SYS_getsockopt, sp, SOL_LOOP, LOOP_LISTEN_SLOTS, (long)&slots, (long)&slen, 0);
	CHECK_EQ(slots, 256, "held to somaxconn (128): 256 slots");
	CHECK_EQ(write_file("/proc/sys/net/core/somaxconn", "100000"), 6, "somaxconn 100000");
	CHECK_EQ(__syscall2(SYS_listen, sp, 100000), 0, "listen 100000 again");
	__syscall6(SYS_getsockopt, sp, SOL_LOOP, LOOP_LISTEN_SLOTS, (long)&slots, (long)&slen, 0);
	CHECK_EQ(slots, 512, "then held to the SYN backlog (256): 512 slots");
	/* Put back before the negative backlog is tried: with somaxconn still at 100000 the SYN
	   backlog would be the limit and the answer 512, not 256. */
	write_file("/proc/sys/net/core/somaxconn", "128");
	CHECK_EQ(__syscall2(SYS_listen, sp, -1), 0, "listen -1");
	__syscall6(SYS_getsockopt, sp, SOL_LOOP, LOOP_LISTEN_SLOTS, (long)&slots, (long)&slen, 0);
	CHECK_EQ(slots, 256, "a negative backlog is somaxconn");
	close((int)sp);

	/* EPIPE after shutdown: with MSG_NOSIGNAL no signal, without SIGPIPE. */
	CHECK_EQ(__syscall2(SYS_shutdown, plain, 1), 0, "shut the sending side");
	CHECK_EQ(send_bytes((int)plain, "x", 1, MSG_NOSIGNAL), -EPIPE, "EPIPE and still alive");
	/* The signal would end the test itself, so a child takes it. Reaching _exit(0) means that no
	   signal came, and the check on the status then fails. */
	child = fork();
	if (child == 0) {
		send_bytes((int)plain, "x", 1, 0);
		_exit(0);
	}
	waitpid(child, &status, 0);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 13, "without MSG_NOSIGNAL: SIGPIPE");
	close((int)plain);
	close((int)unixy);
	close(upair[1]);
	close(pipefd[0]);
	close(pipefd[1]);
}

static void sysctls(void)
{
	/* These first checks read the values the kernel starts with, so nothing may have written to
	   the files before. */
	check_file("/proc/sys/net/core/message_cost", "5\n");
	check_file("/proc/sys/net/core/message_burst", "10\n");
	check_file("/proc/sys/net/core/somaxconn", "128\n");
	check_file("/proc/sys/net/core/rmem_max", "155648\n");
	check_file("/proc/sys/net/core/wmem_max", "155648\n");
	check_file("/proc/sys/net/core/rmem_default", "155648\n");
	check_file("/proc/sys/net/core/optmem_max", "10240\n");
	check_file("/proc/sys/net/core/netdev_max_backlog", "1000\n");
	check_file("/proc/sys/net/core/dev_weight", "64\n");
	check_file("/proc/sys/net/core/netdev_budget", "300\n");
	check_file("/proc/sys/net/core/busy_poll", "0\n");
	check_file("/proc/sys/net/core/tstamp_allow_data", "1\n");
	check_file("/proc/sys/net/core/default_qdisc", "fq_codel\n");
	CHECK_EQ(write_file("/proc/sys/net/core/rmem_max", "1000"), -EINVAL, "rmem_max 1000 is below the minimum");
	/* A refused write must leave the old value in place; the same is checked for default_qdisc
	   below. */
	check_file("/proc/sys/net/core/rmem_max", "155648\n");
	CHECK_EQ(write_file("/proc/sys/net/core/rmem_max", "3000"), 4, "rmem_max 3000");
	check_file("/proc/sys/net/core/rmem_max", "3000\n");
	write_file("/proc/sys/net/core/rmem_max", "155648");
	CHECK_EQ(write_file("/proc/sys/net/core/somaxconn", "-1"), -EINVAL, "somaxconn -1");
	/* The file takes and shows seconds, so the 2 written must read back as 2. The default is
	   restored afterwards. */
	CHECK_EQ(write_file("/proc/sys/net/core/message_cost", "2"), 1, "message_cost 2 seconds");
	check_file("/proc/sys/net/core/message_cost", "2\n");
	write_file("/proc/sys/net/core/message_cost", "5");
	CHECK_EQ(write_file("/proc/sys/net/core/tstamp_allow_data", "2"), -EINVAL, "tstamp_allow_data is 0 or 1");
	CHECK_EQ(write_file("/proc/sys/net/core/default_qdisc", "nothing"), -ENOENT, "an unknown discipline");
	check_file("/proc/sys/net/core/default_qdisc", "fq_codel\n");
}

static void datagrams(void)
{
	/* A blocking socket this time, so the receive on the empty queue needs MSG_DONTWAIT or it
	   would wait without end. */
	long fd = loop_socket(SOCK_DGRAM, 0);
	char buf[16];
	CHECK_EQ(recv_bytes((int)fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN, "don't-wait on an empty queue");
	/* A datagram of no bytes still takes a place in the queue, so a result of 0 below means a
	   datagram was found, while an empty queue gives EAGAIN. */
	send_bytes((int)fd, "", 0, 0);
	send_bytes((int)fd, "hello", 5, 0);
	CHECK_EQ(recv_bytes((int)fd, buf, sizeof(buf), MSG_PEEK), 0, "the empty datagram, peeked once");
	CHECK_EQ(recv_bytes((int)fd, buf, sizeof(buf), MSG_PEEK), 5, "then skipped by a peek");
	CHECK_EQ(recv_bytes((int)fd, buf, sizeof(buf), 0), 0, "a read takes the empty one");
	CHECK_EQ(recv_bytes((int)fd, buf, sizeof(buf), 0), 5, "then hello");

	send_bytes((int)fd, "abc", 3, 0);
	send_bytes((int)fd, "defgh", 5, 0);
	/* The offset of 3 is used up by the three bytes of "abc", which leaves 0 for the next
	   datagram; the peek therefore starts at its first byte. */
	int off = 3;
	CHECK_EQ(__syscall6(SYS_setsockopt, fd, SOL_LOOP, LOOP_PEEK_OFF, (long)&off, 4, 0), 0, "peek offset 3");
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(recv_bytes((int)fd, buf, sizeof(buf), MSG_PEEK), 5, "an offset of the first's length peeks the second");
	CHECK_STR(buf, "defgh", "the second's bytes");
	/* A negative offset switches the peek offset off again before the plain reads. */
	off = -1;
	__syscall6(SYS_setsockopt, fd, SOL_LOOP, LOOP_PEEK_OFF, (long)&off, 4, 0);
	CHECK_EQ(recv_bytes((int)fd, buf, sizeof(buf), 0), 3, "abc");
	/* The three bytes that do not fit are dropped with the datagram: the poll below finds nothing
	   left to read. */
	CHECK_EQ(recv_bytes((int)fd, buf, 2, 0), 2, "defgh cut to 2");

	/* Stands in for a pollfd: on a little-endian machine the low half of the second word is the
	   events and the high half the revents, so the shift by 16 reads the answer. */
	unsigned int pfd[2] = {(unsigned int)fd, 0x5};  /* fd, events POLLIN|POLLOUT, revents 0 */
	CHECK_EQ(__syscall3(NR_poll, (long)pfd, 1, 0), 1, "poll");
	CHECK_EQ(pfd[1] >> 16, 0x4, "writable, nothing to read");
	send_bytes((int)fd, "x", 1, 0);
	/* Written again because the first poll left its answer in the high half of this word. */
	pfd[1] = 0x5;
	__syscall3(NR_poll, (long)pfd, 1, 0);
	CHECK_EQ(pfd[1] >> 16, 0x5, "readable and writable");
	close((int)fd);

	long sp = loop_socket(SOCK_SEQPACKET, 0);
	/* The socket blocks, yet the call must come back at once: the missing connection is noticed
	   before any waiting. */
	CHECK_EQ(recv_bytes((int)sp, buf, sizeof(buf), 0), -ENOTCONN, "an unconnected sequenced-packet socket");
	close((int)sp);
}

int main(void)
{
	/* The sysctl files and the /proc/self/fd links are reached through this mount, so it has to
	   come before all the tests. */
	__syscall2(4039, (long)"/proc", 0555);
	__syscall6(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	/* Goes first because it expects the starting values, while calls() and control_messages()
	   write to optmem_max and somaxconn. */
	sysctls();
	calls();
	files();
	control_messages();
	datagrams();
	return quarn_test_finish();
}
