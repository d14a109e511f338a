/*
 * Splicing from user mode, as the first program: file to pipe and pipe
 * to file (page cache and plain read paths), pipe to pipe, tee, vmsplice
 * both ways, sendfile with its limits, and the argument rules.
 */
#include "user_calls.h"

#define SYS_open 4005
#define SYS_lseek 4019
#define SYS_ftruncate64 4212
#define SPLICE_F_NONBLOCK 0x2
#define SPLICE_F_GIFT 0x8
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define EOVERFLOW 79

typedef long long s64;

/* The o32 layout of a vmsplice segment: a 4-byte pointer and a 4-byte length, 8 bytes per entry,
   so an array of these can go straight to the kernel. */
struct iovec32 {
	void *base;
	unsigned long len;
};

/* A null offset pointer means that end uses its own file position, or is a pipe. A non-null one is
   read and written back as 8 bytes, so it must point to an s64. */
static long sys_splice(int in, s64 *off_in, int out, s64 *off_out, unsigned long len, unsigned int flags)
{
	return __syscall6(SYS_splice, in, (long)off_in, out, (long)off_out, len, flags);
}

static long sys_tee(int in, int out, unsigned long len, unsigned int flags)
{
	return __syscall4(SYS_tee, in, out, len, flags);
}

static long sys_vmsplice(int fd, struct iovec32 *iov, unsigned long n, unsigned int flags)
{
	return __syscall4(SYS_vmsplice, fd, (long)iov, n, flags);
}

static long sys_sendfile(int out, int in, long *off, unsigned long count)
{
	return __syscall4(SYS_sendfile, out, in, (long)off, count);
}

/* Differs from sys_sendfile in the width of the offset: the kernel stores 8 bytes here and 4
   there, so the pointer types must not be swapped. */
static long sys_sendfile64(int out, int in, s64 *off, unsigned long count)
{
	return __syscall4(SYS_sendfile64, out, in, (long)off, count);
}

/* 12388 bytes, three pages and a partial fourth, so the end of a pattern file falls inside a page.
   The read buffer has the same size and can take any slice of it. */
static char pattern[3 * 4096 + 100];
static char got[3 * 4096 + 100];

static void fill_pattern(void)
{
	/* The i * 7 part repeats after 256 bytes, so pages would look alike without the second term.
	   With it, byte 0 is 0 and byte 4096 is 16, and a swapped page shows up in memcmp. */
	for (unsigned int i = 0; i < sizeof pattern; i++)
		pattern[i] = (char)(i * 7 + i / 251);
}

/* A regular file on the root (page-cache splice read) holding the pattern. */
static int make_file(const char *path)
{
	/* Truncation drops what an earlier creation left. The write below leaves the file position at
	   the end, 12388, which test_file_to_pipe checks for. */
	int fd = __syscall3(SYS_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0, "a regular file can be created on the root");
	CHECK_EQ(sys_write(fd, pattern, sizeof pattern), (long)sizeof pattern, "the pattern is written");
	return fd;
}

/* Reads exactly n bytes from a pipe. */
static long drain(int fd, char *buf, long n)
{
	long total = 0;
	/* Loops because one pipe read may return less than asked. End of file or an error after some
	   bytes gives the short count; before any bytes it gives the 0 or -errno itself. With a writer
	   still open, asking for more than the pipe holds blocks. */
	while (total < n) {
		long r = sys_read(fd, buf + total, n - total);
		if (r <= 0)
			return total ? total : r;
		total += r;
	}
	return total;
}

static void test_rules(void)
{
	int a[2], b[2];
	sys_pipe2(a, 0);
	sys_pipe2(b, 0);
	s64 off = 0;
	/* Keeps a non-empty, so a call that got past the argument checks would move data and return
	   instead of waiting on an empty pipe. */
	sys_write(a[1], "abc", 3);
	/* The offset's value is 0, but what counts is that the pointer is not null. */
	CHECK_EQ(sys_splice(a[0], &off, b[1], 0, 3, 0), -ESPIPE, "pipe to pipe with an input offset");
	CHECK_EQ(sys_splice(a[0], 0, b[1], &off, 3, 0), -ESPIPE, "pipe to pipe with an output offset");
	CHECK_EQ(sys_splice(a[0], 0, a[1], 0, 3, 0), -EINVAL, "a pipe spliced to itself");
	CHECK_EQ(sys_splice(a[0], 0, b[1], 0, 0, 0), 0, "length 0 moves nothing");
	CHECK_EQ(sys_splice(a[1], 0, b[1], 0, 3, 0), -EBADF, "the input must be open for reading");
	CHECK_EQ(sys_splice(a[0], 0, b[0], 0, 3, 0), -EBADF, "the output must be open for writing");
	CHECK_EQ(sys_splice(99, 0, b[1], 0, 3, 0), -EBADF, "a closed input descriptor");

	int f = make_file("/splice-rules");
	int g = make_file("/splice-rules2");
	CHECK_EQ(sys_splice(f, 0, g, 0, 10, 0), -EINVAL, "neither end a pipe");
	CHECK_EQ(sys_splice(f, 0, a[1], &off, 10, 0), -ESPIPE, "an output offset on the pipe end");
	CHECK_EQ(sys_splice(a[0], &off, g, 0, 10, 0), -ESPIPE, "an input offset on the pipe end");

	/* One more than the 1024 segments Linux accepts. All entries are valid single bytes, so the
	   count is the only thing to refuse. Static keeps the 8200 bytes off the stack. */
	static struct iovec32 many[1025];
	for (int i = 0; i < 1025; i++)
		many[i] = (struct iovec32){pattern, 1};
	CHECK_EQ(sys_vmsplice(b[1], many, 1025, 0), -EINVAL, "vmsplice of 1025 segments");
	CHECK_EQ(sys_vmsplice(b[1], many, 0, 0), 0, "vmsplice of no segments");
	CHECK_EQ(sys_vmsplice(99, many, 1, 0), -EBADF, "vmsplice to a closed descriptor");
	CHECK_EQ(sys_vmsplice(f, many, 1, 0), -EBADF, "vmsplice to a file that is no pipe");

	CHECK_EQ(sys_tee(a[0], a[1], 3, 0), -EINVAL, "tee of a pipe to itself");
	CHECK_EQ(sys_tee(f, b[1], 3, 0), -EINVAL, "tee from a file");

	/* sendfile: the input must be a regular file; no appending output. */
	CHECK_EQ(sys_sendfile(g, a[0], 0, 3), -EINVAL, "sendfile from a pipe");
	/* A second descriptor for the file g already has open; only this one carries O_APPEND, so the
	   refusal comes from the open flags and not from the file. */
	int app = __syscall3(SYS_open, (long)"/splice-rules2", O_WRONLY | O_APPEND, 0);
	CHECK_EQ(sys_sendfile(app, f, 0, 3), -EINVAL, "sendfile to an O_APPEND file");
	long o = 0;
	CHECK_EQ(sys_sendfile(a[0], f, &o, 3), -EBADF, "sendfile to a read end");
	/* An offset is passed for a pipe here too, yet the answer is EBADF and not ESPIPE: the access
	   mode is expected to be checked first. */
	CHECK_EQ(sys_sendfile(g, a[1], &o, 3), -EBADF, "sendfile from a write end");
	int fds[] = {a[0], a[1], b[0], b[1], f, g, app};
	for (unsigned int i = 0; i < sizeof fds / sizeof fds[0]; i++)
		sys_close(fds[i]);
}

static void test_file_to_pipe(void)
{
	int f = make_file("/splice-data");
	int p[2];
	sys_pipe2(p, 0);
	s64 off = 100;
	/* Bytes 100 to 5099 cross a page boundary, so the data comes from two pages: 3996 bytes of the
	   first and 1004 of the second. */
	CHECK_EQ(sys_splice(f, &off, p[1], 0, 5000, 0), 5000, "5000 bytes from offset 100 into the pipe");
	CHECK_EQ(off, 5100, "the offset moved by what was spliced");
	/* Whence 1 asks for the current position without moving it. */
	CHECK_EQ(__syscall3(SYS_lseek, f, 0, 1), (long)sizeof pattern, "the file position is untouched with an offset");
	CHECK_EQ(drain(p[0], got, 5000), 5000, "the pipe holds them");
	CHECK(memcmp(got, pattern + 100, 5000) == 0, "the bytes are the file's");

	/* At and across the end of the file. */
	off = sizeof pattern;
	CHECK_EQ(sys_splice(f, &off, p[1], 0, 10, 0), 0, "splice at the end of the file gives 0");
	/* Offset 12358, so only 30 of the 1000 bytes asked for exist. */
	off = sizeof pattern - 30;
	CHECK_EQ(sys_splice(f, &off, p[1], 0, 1000, 0), 30, "a request across the end is cut there");
	CHECK_EQ(drain(p[0], got, 30), 30, "the 30 bytes");
	CHECK(memcmp(got, pattern + sizeof pattern - 30, 30) == 0, "the last 30 bytes of the file");

	/* Without an offset the file position is used and moved. */
	__syscall3(SYS_lseek, f, 10, 0);
	CHECK_EQ(sys_splice(f, 0, p[1], 0, 20, 0), 20, "20 bytes from the file position");
	CHECK_EQ(__syscall3(SYS_lseek, f, 0, 1), 30, "the file position moved to 30");
	drain(p[0], got, 20);
	CHECK(memcmp(got, pattern + 10, 20) == 0, "the bytes at the file position");

	/* A full pipe: non-blocking fails once the 16 page buffers are in. */
	long moved = 0;
	/* The pipe must be empty here, which the drains above ensure. The file has only three full
	   pages, so the offset flips between 0 and 4096 instead of running off the end. Sixteen calls
	   fit and the seventeenth fails; the bound of 20 ends the loop even if the pipe never reports
	   full. */
	for (int i = 0; i < 20; i++) {
		off = (i & 1) * 4096;
		long r = sys_splice(f, &off, p[1], 0, 4096, SPLICE_F_NONBLOCK);
		if (r < 0) {
			CHECK_EQ(r, -EAGAIN, "a full pipe gives EAGAIN with SPLICE_F_NONBLOCK");
			break;
		}
		moved += r;
	}
	CHECK_EQ(moved, 16 * 4096, "16 page buffers fill the pipe");

	/* Into a pipe without readers. */
	int q[2];
	sys_pipe2(q, 0);
	sys_close(q[0]);
	/* By default SIGPIPE would end the program before the result could be checked. */
	set_action(SIGPIPE, (void *)1, 0); /* ignored */
	off = 0;
	CHECK_EQ(sys_splice(f, &off, q[1], 0, 100, 0), -EPIPE, "a pipe without readers gives EPIPE");
	set_action(SIGPIPE, (void *)0, 0);
	sys_close(q[1]);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(f);
}

static void test_pipe_to_file(void)
{
	int p[2];
	sys_pipe2(p, 0);
	int f = __syscall3(SYS_open, (long)"/splice-out", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(f >= 0, "the output file is created");
	/* The same process fills and empties the pipe, so what is written before a read must fit in
	   the pipe or the write would block for good. 6000 bytes take two page buffers. */
	sys_write(p[1], pattern, 6000);
	s64 off = 50;
	CHECK_EQ(sys_splice(p[0], 0, f, &off, 6000, 0), 6000, "6000 bytes from the pipe into the file");
	CHECK_EQ(off, 6050, "the output offset moved");
	/* The splice used an explicit offset and left the file position at 0, so it is set by hand.
	   After the read it stands at 6050, where the next splice without an offset writes. */
	__syscall3(SYS_lseek, f, 50, 0);
	CHECK_EQ(sys_read(f, got, 6000), 6000, "the file holds them");
	CHECK(memcmp(got, pattern, 6000) == 0, "the bytes are the pipe's");

	/* A partial take leaves the rest in the pipe. */
	sys_write(p[1], pattern, 300);
	CHECK_EQ(sys_splice(p[0], 0, f, 0, 100, 0), 100, "100 of the 300 bytes");
	CHECK_EQ(drain(p[0], got, 200), 200, "the other 200 stay in the pipe");
	CHECK(memcmp(got, pattern + 100, 200) == 0, "in order");

	/* Empty pipe, no writers: 0; non-blocking with a writer: EAGAIN. */
	CHECK_EQ(sys_splice(p[0], 0, f, 0, 100, SPLICE_F_NONBLOCK), -EAGAIN, "an empty pipe, non-blocking");
	sys_close(p[1]);
	/* No flag is needed to avoid waiting: p[1] was the only write end, so no data can arrive any
	   more. */
	CHECK_EQ(sys_splice(p[0], 0, f, 0, 100, 0), 0, "an empty pipe without writers gives 0");
	sys_close(p[0]);

	/* A memory file (tmpfs) has no splice read: the plain read path. */
	int m = __syscall2(SYS_memfd_create, (long)"spl", 0);
	sys_pipe2(p, 0);
	sys_write(p[1], pattern, 5000);
	CHECK_EQ(sys_splice(p[0], 0, m, 0, 5000, 0), 5000, "into a memory file");
	/* The splice into the memory file moved its position to 5000, so an explicit offset is used to
	   get back to byte 1000. */
	s64 moff = 1000;
	CHECK_EQ(sys_splice(m, &moff, p[1], 0, 3000, 0), 3000, "out of a memory file (the plain read path)");
	CHECK_EQ(drain(p[0], got, 3000), 3000, "3000 bytes");
	CHECK(memcmp(got, pattern + 1000, 3000) == 0, "the memory file's bytes");
	sys_close(m);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(f);
}

static void test_pipe_to_pipe_and_tee(void)
{
	int a[2], b[2];
	sys_pipe2(a, 0);
	sys_pipe2(b, 0);
	sys_write(a[1], pattern, 5000);
	/* 5000 bytes sit as 4096 and 904. The first buffer moves whole, the second is split into 404
	   that move and 500 that stay. */
	CHECK_EQ(sys_splice(a[0], 0, b[1], 0, 4500, 0), 4500, "a whole buffer and part of the next move");
	CHECK_EQ(drain(b[0], got, 4500), 4500, "the output pipe holds 4500");
	CHECK(memcmp(got, pattern, 4500) == 0, "in order");
	CHECK_EQ(drain(a[0], got, 500), 500, "the input keeps the other 500");
	CHECK(memcmp(got, pattern + 4500, 500) == 0, "its bytes");
	CHECK_EQ(sys_splice(a[0], 0, b[1], 0, 10, SPLICE_F_NONBLOCK), -EAGAIN, "an empty input, non-blocking");

	/* tee: both pipes read the same bytes, the input keeps them. */
	sys_write(a[1], "hello", 5);
	/* Asking for 100 returns the 5 there are. Nothing is consumed, so the input can still be read
	   afterwards. */
	CHECK_EQ(sys_tee(a[0], b[1], 100, 0), 5, "tee links the 5 bytes");
	/* Appending to both must not mix their shared page. */
	sys_write(a[1], "AAA", 3);
	/* A pipe write may normally extend the last partly filled page. If both did so here, they
	   would write at the same place after "hello" and the input would read back "helloBBB". */
	sys_write(b[1], "BBB", 3);
	char x[16] = {0}, y[16] = {0};
	CHECK_EQ(sys_read(a[0], x, 16), 8, "the input pipe: its 5 bytes and its own 3");
	CHECK_EQ(sys_read(b[0], y, 16), 8, "the output pipe: the 5 tee'd bytes and its own 3");
	CHECK(memcmp(x, "helloAAA", 8) == 0, "the input's bytes are its own");
	CHECK(memcmp(y, "helloBBB", 8) == 0, "the output's bytes are its own");
	CHECK_EQ(sys_tee(a[0], b[1], 10, SPLICE_F_NONBLOCK), -EAGAIN, "tee from an empty pipe, non-blocking");

	/* The same after a partial splice shares a page. */
	sys_write(a[1], "0123456789", 10);
	CHECK_EQ(sys_splice(a[0], 0, b[1], 0, 4, 0), 4, "4 of 10 bytes move");
	/* The output holds bytes 0 to 3 of the page and the input bytes 4 to 9. Appending in place
	   would overwrite "45", and the input would start with "bb". */
	sys_write(b[1], "bb", 2);
	sys_write(a[1], "aa", 2);
	CHECK_EQ(sys_read(b[0], y, 16), 6, "the output: 4 spliced and its own 2");
	CHECK(memcmp(y, "0123bb", 6) == 0, "the output's bytes");
	CHECK_EQ(sys_read(a[0], x, 16), 8, "the input: 6 left and its own 2");
	CHECK(memcmp(x, "456789aa", 8) == 0, "the input's bytes");

	/* An output without readers. */
	sys_close(b[0]);
	set_action(SIGPIPE, (void *)1, 0);
	/* With a byte in the input, neither call below can end up waiting for data instead of
	   reporting the output. */
	sys_write(a[1], "z", 1);
	CHECK_EQ(sys_splice(a[0], 0, b[1], 0, 1, 0), -EPIPE, "splice into a pipe without readers");
	CHECK_EQ(sys_tee(a[0], b[1], 1, 0), -EPIPE, "tee into a pipe without readers");
	set_action(SIGPIPE, (void *)0, 0);
	sys_close(a[0]);
	sys_close(a[1]);
	sys_close(b[1]);
}

static void test_vmsplice(void)
{
	int p[2];
	sys_pipe2(p, 0);
	/* The ranges have a gap between them, bytes 5010 to 6999, so reading on past the first one
	   instead of starting the second would be noticed. */
	struct iovec32 iov[2] = {{pattern + 10, 5000}, {pattern + 7000, 100}};
	CHECK_EQ(sys_vmsplice(p[1], iov, 2, 0), 5100, "two user ranges into the pipe");
	CHECK_EQ(drain(p[0], got, 5100), 5100, "5100 bytes come out");
	CHECK(memcmp(got, pattern + 10, 5000) == 0 && memcmp(got + 5000, pattern + 7000, 100) == 0,
	      "the user pages' bytes");
	/* On 32-bit MIPS user addresses end below 0x80000000. */
	struct iovec32 bad = {(void *)0x80000000, 16};
	CHECK_EQ(sys_vmsplice(p[1], &bad, 1, 0), -EFAULT, "a kernel address");

	/* From the pipe into user memory, through the read end. */
	sys_write(p[1], pattern, 3000);
	char a[1000], b[2500];
	/* Room for 3500 bytes against 3000 in the pipe: a is filled, b gets 2000, and the call returns
	   without waiting for the rest. */
	struct iovec32 out[2] = {{a, sizeof a}, {b, sizeof b}};
	CHECK_EQ(sys_vmsplice(p[0], out, 2, 0), 3000, "3000 bytes into two user buffers");
	CHECK(memcmp(a, pattern, 1000) == 0 && memcmp(b, pattern + 1000, 2000) == 0, "in order");
	sys_close(p[0]);
	sys_close(p[1]);
}

static void test_sendfile(void)
{
	int f = make_file("/sendfile-in");
	int g = __syscall3(SYS_open, (long)"/sendfile-out", O_RDWR | O_CREAT | O_TRUNC, 0644);
	long off = 5;
	CHECK_EQ(sys_sendfile(g, f, &off, 9000), 9000, "sendfile of 9000 bytes from offset 5");
	CHECK_EQ(off, 9005, "the 32-bit offset moved");
	/* Sendfile writes at the output's file position, now 9000, so it must be rewound to read the
	   data back. */
	__syscall3(SYS_lseek, g, 0, 0);
	CHECK_EQ(sys_read(g, got, 9000), 9000, "the output file holds them");
	CHECK(memcmp(got, pattern + 5, 9000) == 0, "the input's bytes");
	__syscall3(SYS_lseek, f, 100, 0);
	CHECK_EQ(sys_sendfile(g, f, 0, 50), 50, "sendfile from the file position");
	CHECK_EQ(__syscall3(SYS_lseek, f, 0, 1), 150, "the input position moved");
	s64 off64 = 0;
	int p[2];
	sys_pipe2(p, 0);
	CHECK_EQ(sys_sendfile64(p[1], f, &off64, 4000), 4000, "sendfile64 into a pipe");
	CHECK_EQ(off64, 4000, "the 64-bit offset moved");
	CHECK_EQ(drain(p[0], got, 4000), 4000, "the pipe holds them");
	CHECK(memcmp(got, pattern, 4000) == 0, "the file's bytes");

	/* The 32-bit call stops at 2^31 - 1. */
	int m = __syscall3(SYS_open, (long)"/sendfile-big", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int n = __syscall3(SYS_open, (long)"/sendfile-big-out", O_RDWR | O_CREAT | O_TRUNC, 0644);
	/* o32 passes a 64-bit argument in an aligned register pair, hence the 0 as padding after m;
	   then come the low word and the high word. The size is above 2^31 so that the limit, and not
	   the end of the file, stops the calls below. */
	CHECK_EQ(__syscall4(SYS_ftruncate64, m, 0, 0x80001000, 0), 0, "a sparse file of 2 GiB and a page");
	off = 0x7fffffff - 9; /* 2^31 - 10 */
	/* 2147483647 - 2147483638 = 9, so the request for 100 is cut short and not refused. */
	CHECK_EQ(sys_sendfile(n, m, &off, 100), 9, "from 2^31 - 10 at most 9 bytes move");
	CHECK_EQ(off, 0x7fffffff, "the offset stops at the limit");
	off = 0x7fffffff;
	CHECK_EQ(sys_sendfile(n, m, &off, 100), -EOVERFLOW, "from 2^31 - 1 nothing may move");
	off64 = 0x7fffffffLL - 9;
	/* Ends at 2^31 + 90, past the 32-bit limit but still inside the file of 2^31 + 4096 bytes. */
	CHECK_EQ(sys_sendfile64(n, m, &off64, 100), 100, "the 64-bit call has no such limit");
	sys_close(n);
	sys_close(m);
	sys_close(p[0]);
	sys_close(p[1]);
	sys_close(f);
	sys_close(g);
}

int main(void)
{
	/* Must come first: the tests compare against the pattern, and while it is all zeros misplaced
	   bytes would compare equal. */
	fill_pattern();
	test_rules();
	test_file_to_pipe();
	test_pipe_to_file();
	test_pipe_to_pipe_and_tee();
	test_vmsplice();
	test_sendfile();
	return quarn_test_finish();
}
