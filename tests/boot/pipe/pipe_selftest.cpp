// Pipes from inside the kernel, with the boot word "pipe_selftest": the
// buffer ring (a 5000-byte write fills 4096 + 904, merging of small
// writes), FIONREAD, F_SETPIPE_SZ and F_GETPIPE_SZ with their limits,
// pipe-max-size, FIFO opens on tmpfs (non-blocking rules, partner waiting,
// hang-up only after a writer came and went) and the displayed name of a
// pipe. Runs as a late initcall in the init thread, prints the summary and
// restarts the machine; without the word the user-mode test runs instead.
#include "../common/selftest_check.h"
#include "../common/sysctl_lookup.h"
#include "capability.h"
#include "cred.h"
#include "dcache.h"
#include "eventfd.h"
#include "eventpoll.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "kthread.h"
#include "page.h"
#include "pagemap.h"
#include "pipe.h"
#include "proc_fs.h"
#include "poll.h"
#include "printk.h"
#include "sched.h"
#include "seq_file.h"
#include "setup.h"
#include "shmem_fs.h"
#include "signal.h"
#include "splice.h"
#include "string.h"
#include "syscalls.h"
#include "sysctl.h"
#include "timer.h"
#include "vfs.h"
#include "vsprintf.h"

namespace {

using namespace quarn;
using selftest::check;

// Both sides are cast to long, so errno values, enums and unsigned fields compare alike. A value
// wider than long would be cut before the comparison, so such a value has to be compared by the
// caller and passed in as a bool.
template <typename E, typename A>
void check_eq(E expected, A actual, const char *name)
{
	check(static_cast<long>(expected) == static_cast<long>(actual), name, static_cast<long>(expected),
	      static_cast<long>(actual));
}

constexpr unsigned int FIONREAD = 0x467f;

// Filled by pipe_selftest before the first test runs. The tests write slices of it and find each
// slice again by its offset.
u8 pattern[65536];

// The position is a local that is thrown away, as a pipe has no offset to carry from one call to
// the next. The result is the byte count or a negative errno.
long write_bytes(filp *file, const void *buf, size_t n)
{
	loff_t pos = 0;
	return __kernel_write(file, static_cast<const char *>(buf), n, &pos);
}

// vfs_read takes a user pointer, so the kernel address is wrapped in one. The buffer must hold at
// least n bytes.
long read_bytes(filp *file, void *buf, size_t n)
{
	loff_t pos = 0;
	return vfs_read(file, user_ptr<char>(reinterpret_cast<uintptr_t>(buf)), n, &pos);
}

// Returns the ioctl's error, or else the stored count. The preset 0xdead makes a call that returns
// 0 without storing anything show up as 57005 instead of a believable count.
long fionread(filp *file)
{
	u32 n = 0xdead;
	long r = file->ops->ioctl(file, FIONREAD, reinterpret_cast<unsigned long>(&n));
	return r ? r : static_cast<long>(n);
}

// Every event bit is requested, so the checks can compare the whole mask, including bits that
// nobody asked for by name.
unsigned int poll_mask(filp *file)
{
	poll_wait_table table;
	poll_table_init_probe(&table, ~0UL);
	return vfs_poll(file, &table);
}

// The last fput may put off the release, so the pending releases are run here. Checks made right
// after a close, such as the one that the inode has lost its pipe, depend on this.
void close_file(filp *file)
{
	fput(file);
	file_run_delayed_final_puts();
}

// The steps build on each other's ring state. The three filled buffers hold pattern bytes 0-4095,
// 4096-5099 and 5100-9195, and the final comparison relies on these offsets.
void test_ring()
{
	filp *f[2];
	check_eq(0, pipe_files_create(f, 0), "pipe_files_create");
	pipe_info *pipe = pipe_of_file(f[0]);
	check(pipe && pipe == pipe_of_file(f[1]), "both ends share one pipe", 1, 0);
	check_eq(5000, write_bytes(f[1], pattern, 5000), "a 5000-byte write");
	check_eq(2, pipe->nrbufs, "it fills two buffers");
	check_eq(4096, pipe_buf_at(pipe, 0)->len, "the first holds 4096 bytes");
	check_eq(904, pipe_buf_at(pipe, 1)->len, "the second 904");
	check_eq(5000, fionread(f[0]), "FIONREAD stores 5000");
	// The last buffer holds 904 bytes and has room for 100 more, so no new slot is taken: 904 +
	// 100 = 1004.
	check_eq(100, write_bytes(f[1], pattern + 5000, 100), "a 100-byte write");
	check_eq(2, pipe->nrbufs, "merges into the last buffer");
	check_eq(1004, pipe_buf_at(pipe, 1)->len, "which now holds 1004 bytes");
	// The last buffer still has 4096 - 1004 = 3092 bytes free, yet a write of exactly one page
	// takes a slot of its own. The total is then 4096 + 1004 + 4096 = 9196.
	check_eq(4096, write_bytes(f[1], pattern + 5100, 4096), "a 4096-byte write");
	check_eq(3, pipe->nrbufs, "is never merged");
	check_eq(9196, fionread(f[1]), "FIONREAD counts all buffers (on either end)");
	check_eq(-ENOIOCTLCMD, f[0]->ops->ioctl(f[0], 0x5401, 0), "other ioctls: -ENOIOCTLCMD");
	check_eq(-EFAULT, f[0]->ops->ioctl(f[0], FIONREAD, 0x10), "FIONREAD to a bad address");

	// Resizing keeps the data in ring order, also when it wraps.
	check_eq(-EBUSY, pipe_size_fcntl(f[0], F_SETPIPE_SZ, 8192), "fewer slots than filled buffers");
	// The refused size of 8192 means two slots, while three are filled.
	check_eq(65536, pipe_size_fcntl(f[0], F_GETPIPE_SZ, 0), "a failed resize changes nothing");
	// Static, which keeps 16 KiB off the kernel stack.
	static u8 back[16384];
	check_eq(4096, read_bytes(f[0], back, 4096), "read the first buffer");
	// The read emptied slot 0, leaving slots 1 and 2 filled. Fourteen more pages take slots 3 to
	// 15 and then slot 0, so the data now starts at index 1 and wraps.
	check_eq(14 * 4096, write_bytes(f[1], pattern, 14 * 4096), "fill the ring so that it wraps");
	check_eq(16, pipe->nrbufs, "the ring is full");
	// 131072 bytes are 32 slots. The filled slots have to be copied starting from the oldest one,
	// or the page in the old slot 0 would come out first.
	check_eq(131072, pipe_size_fcntl(f[1], F_SETPIPE_SZ, 131072), "grow a wrapped ring");
	check_eq(0, pipe->curbuf, "the first filled slot moves to index 0");
	// 5100 bytes cover the two oldest buffers, 1004 + 4096. They were written before the wrap, so
	// a resize that copied the slots in plain index order would fail here.
	bool same = read_bytes(f[0], back, 5100) == 5100 && !memcmp(back, pattern + 4096, 1004) &&
		    !memcmp(back + 1004, pattern + 5100, 4096);
	check(same, "the bytes come out in the order written", 1, 0);
	close_file(f[0]);
	close_file(f[1]);
}

void test_sizes()
{
	filp *f[2];
	pipe_files_create(f, 0);
	check_eq(65536, pipe_size_fcntl(f[0], F_GETPIPE_SZ, 0), "F_GETPIPE_SZ of a new pipe");
	// The cases run in order on one empty pipe, so no shrink can fail for want of slots. 12289 is
	// three pages and one byte, which rounds up to four pages, 16384. 0x80000001 would round up to
	// 2^32, which 32 bits cannot hold.
	static const struct {
		unsigned long arg;
		long result;
		const char *name;
	} cases[] = {
		{0, 4096, "F_SETPIPE_SZ 0 gives one page"},
		{1, 4096, "F_SETPIPE_SZ 1 gives one page"},
		{4097, 8192, "F_SETPIPE_SZ 4097 gives 8192"},
		{12289, 16384, "F_SETPIPE_SZ rounds to a power of two pages"},
		{0x80000001, -EINVAL, "a size that does not fit in 32 bits: EINVAL"},
		{0xffffffff, -EINVAL, "the largest argument: EINVAL"},
	};
	for (const auto &c : cases)
		check_eq(c.result, pipe_size_fcntl(f[0], F_SETPIPE_SZ, c.arg), c.name);
	check_eq(-EINVAL, pipe_size_fcntl(f[0], 5, 0), "another command: EINVAL");

	// A copy of the credentials loses the capability from its effective set only, and this thread
	// uses the copy until revert_creds. The revert has to come before put_cred, or the thread
	// would go on using credentials whose reference was given up.
	cred_jar *plain = prepare_creds();
	cap_lower(plain->cap_effective, CAP_SYS_RESOURCE);
	const cred_jar *old = override_creds(plain);
	check_eq(-EPERM, pipe_size_fcntl(f[0], F_SETPIPE_SZ, 2 * 1048576), "unprivileged 2 MiB: EPERM");
	check_eq(1048576, pipe_size_fcntl(f[0], F_SETPIPE_SZ, 1048576), "unprivileged up to the limit");
	revert_creds(old);
	put_cred(plain);
	// The same request that was refused above now passes, because the thread has its own
	// credentials back.
	check_eq(2 * 1048576, pipe_size_fcntl(f[0], F_SETPIPE_SZ, 2 * 1048576), "CAP_SYS_RESOURCE passes the limit");
	pipe_size_fcntl(f[0], F_SETPIPE_SZ, 65536);
	close_file(f[0]);
	close_file(f[1]);

	filp *regular = shmem_file_setup("pipe-selftest", 4096, 0);
	check_eq(-EBADF, pipe_size_fcntl(regular, F_GETPIPE_SZ, 0), "not a pipe: EBADF");
	check(!pipe_of_file(regular), "pipe_of_file of a regular file", 1, 0);
	close_file(regular);

	// pipe-max-size: bounded below, rounded like F_SETPIPE_SZ.
	sysctl_table_entry *e = selftest::sysctl_find_entry(sysctl_base_table, "fs/pipe-max-size");
	check(e != nullptr, "fs/pipe-max-size exists", 1, 0);
	if (!e)
		return;
	// Calls the table entry's handler directly as a write, with a fresh length and position each
	// time. The length leaves out the terminating zero.
	auto write_limit = [&](const char *text) {
		size_t len = strlen(text);
		loff_t pos = 0;
		return e->proc_handler(e, 1, user_ptr<void>(reinterpret_cast<uintptr_t>(text)), &len, &pos);
	};
	check_eq(0, write_limit("5000"), "pipe-max-size takes 5000");
	check_eq(8192, pipe_size_limit, "and rounds it to 8192");
	check_eq(-EINVAL, write_limit("100"), "pipe-max-size below 4096: EINVAL");
	check_eq(8192, pipe_size_limit, "a refused write keeps the limit");
	// One byte is held back for the terminator. The handler sets len to the number of bytes it
	// produced, 5 for "8192\n", and the zero goes right behind them.
	char text[16];
	size_t len = sizeof(text) - 1;
	loff_t pos = 0;
	e->proc_handler(e, 0, user_ptr<void>(reinterpret_cast<uintptr_t>(text)), &len, &pos);
	text[len] = 0;
	check(!strcmp(text, "8192\n"), "pipe-max-size reads 8192", 1, 0);
	// The limit is global and outlives this test, so it must not stay at 8192 for the pipes made
	// later.
	write_limit("1048576");
}

void test_name()
{
	filp *f[2];
	pipe_files_create(f, 0);
	char buf[64], want[64];
	// d_path may place the text anywhere in the buffer, so the returned pointer is what gets
	// compared, and only after the error check.
	char *name = d_path(&f[0]->path, buf, sizeof(buf));
	snprintf(want, sizeof(want), "pipe:[%lu]", file_inode(f[0])->ino);
	check(!IS_ERR(name) && !strcmp(name, want), "a pipe's path text is pipe:[<inode>]", 1, 0);
	check(S_ISFIFO(file_inode(f[0])->mode) && (file_inode(f[0])->mode & 0777) == 0600,
	      "the inode is a FIFO with mode 0600", 010600, file_inode(f[0])->mode);
	check_eq(PIPE_DEF_BUFFERS, pipe_of_file(f[0])->buffers, "16 slots at creation");
	close_file(f[0]);
	close_file(f[1]);
}

// ---- FIFOs ---------------------------------------------------------------------------------

vfs_path fifo;
// Set by the writer thread and read by test_fifo: 0 before the open has returned, 1 after it
// succeeded, -1 after it failed.
volatile int partner_opened;

// Each call gives a new open file on the same FIFO. test_fifo must have filled in the path first.
filp *open_fifo(int flags) { return dentry_open(&fifo, flags, current_cred()); }

// The first sleep gives test_fifo time to block in its read-only open. The second keeps the write
// end open for a while, so that the reader's next read has a live writer to wait for.
int delayed_writer(void *)
{
	msleep(20);
	filp *w = open_fifo(O_WRONLY);
	partner_opened = IS_ERR(w) ? -1 : 1;
	if (!IS_ERR(w)) {
		msleep(20);
		close_file(w);
	}
	return 0;
}

// All stages use one inode, and their order matters: the check for no hang-up is only meaningful
// while no writer has opened the FIFO since the reader came.
void test_fifo()
{
	vfs_mount *mnt = shmem_internal_mount;
	dentry *root = mnt->mnt_root;
	dentry *d = d_alloc_name(root, "fifo");
	// The node is made through the directory's own inode operation, without a path lookup.
	int err = root->inode->ops->mknod(root->inode, d, S_IFIFO | 0600, 0);
	check_eq(0, err, "mknod of a FIFO on tmpfs");
	if (err)
		return;
	fifo = {mnt, d};
	inode_cache *inode = d->inode;

	// This has to be tried before any reader exists. A success would show up as 0 in the check.
	filp *w = open_fifo(O_WRONLY | O_NONBLOCK);
	check_eq(-ENXIO, IS_ERR(w) ? PTR_ERR(w) : 0, "O_WRONLY|O_NONBLOCK without a reader: ENXIO");
	check(!inode->device_or_pipe, "the failed open leaves no pipe behind", 0, 1);

	filp *r = open_fifo(O_RDONLY | O_NONBLOCK);
	check(!IS_ERR(r), "O_RDONLY|O_NONBLOCK without a writer succeeds", 0, IS_ERR(r) ? PTR_ERR(r) : 0);
	if (IS_ERR(r))
		return;
	// With no writer present the mask could be taken for a hang-up. The pipe has to tell "no
	// writer yet" from "the writer has left", which is tested further down.
	check_eq(0, poll_mask(r), "no hang-up before any writer came");
	w = open_fifo(O_WRONLY | O_NONBLOCK);
	check(!IS_ERR(w), "a writer opens without waiting once a reader is there", 0, IS_ERR(w) ? PTR_ERR(w) : 0);
	if (IS_ERR(w))
		return;
	check_eq(POLLOUT, poll_mask(w), "the write end is writable");
	check_eq(0, poll_mask(r), "no hang-up while the writer is open");
	write_bytes(w, "ab", 2);
	check_eq(POLLIN | POLLRDNORM, poll_mask(r), "data makes the read end readable");
	close_file(w);
	// The two unread bytes keep the POLLIN bits set beside the hang-up.
	check_eq(POLLIN | POLLRDNORM | POLLHUP, poll_mask(r), "hang-up after the writer came and went");
	char c[4];
	// Four bytes are asked for and two are there. The second read returns 0 at once, since no
	// writer is left to wait for.
	check_eq(2, read_bytes(r, c, 4), "the data outlives the writer");
	check_eq(0, read_bytes(r, c, 4), "then end of file");
	close_file(r);
	check(!inode->device_or_pipe, "the last close detaches the pipe from the inode", 0, 1);

	// A blocking reader waits for its partner.
	partner_opened = 0;
	// The new thread does not run until wake_up_process, so partner_opened is already 0 when it
	// starts.
	task_struct *t = kthread_create(delayed_writer, nullptr, "fifo-writer");
	wake_up_process(t);
	r = open_fifo(O_RDONLY);
	check(!IS_ERR(r), "a blocking read-only open", 0, IS_ERR(r) ? PTR_ERR(r) : 0);
	check_eq(1, partner_opened, "returns once the writer has opened");
	if (!IS_ERR(r)) {
		// The pipe is empty while the writer sleeps with its end open, so this read waits for the
		// close and then returns 0.
		check_eq(0, read_bytes(r, c, 1), "the writer closes without writing: end of file");
		close_file(r);
	}

	// One such file counts as both a reader and a writer, so it is its own partner. For the same
	// reason neither POLLHUP nor POLLERR may appear in its mask.
	filp *rw = open_fifo(O_RDWR);
	check(!IS_ERR(rw), "O_RDWR never waits", 0, IS_ERR(rw) ? PTR_ERR(rw) : 0);
	if (!IS_ERR(rw)) {
		check_eq(POLLOUT, poll_mask(rw) & (POLLOUT | POLLHUP | POLLERR), "both ends in one file");
		close_file(rw);
	}
}

// ---- Event files ---------------------------------------------------------------------------

// What a file's fdinfo operation writes.
struct text_sink {
	char buf[512];
	// Points into buf of the same object, so a text_sink must not be copied: the copy would still
	// write into the first one's buffer.
	seq_file m;
	text_sink()
	{
		memset(&m, 0, sizeof(m));
		m.buf = buf;
		m.size = sizeof(buf);
	}
	const char *text()
	{
		// The terminator goes behind the text, or over the last byte when the buffer is full: a
		// count of 30 clears buf[30], a count of 512 clears buf[511].
		buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = 0;
		return buf;
	}
};

// The text lives in the sink and is valid only as long as the sink is. The count is never reset,
// so each call needs a fresh sink or the new text would follow the old.
const char *fdinfo_of(filp *file, text_sink *sink)
{
	file->ops->fdinfo_show(&sink->m, file);
	return sink->text();
}

template <typename T>
user_ptr<T> kptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

void test_event_files()
{
	filp *efile = eventfd_create_file(5, 0);
	check(!IS_ERR(efile), "eventfd_create_file", 0, IS_ERR(efile) ? PTR_ERR(efile) : 0);
	if (IS_ERR(efile))
		return;
	char buf[64];
	char *name = d_path(&efile->path, buf, sizeof(buf));
	check(!IS_ERR(name) && !strcmp(name, "anon_inode:[eventfd]"), "an eventfd's name is anon_inode:[eventfd]", 1, 0);
	text_sink t1;
	check(!strcmp(fdinfo_of(efile, &t1), "eventfd-count:                5\n"), "eventfd fdinfo", 1, 0);
	check_eq(FMODE_READ | FMODE_WRITE, efile->mode & (FMODE_READ | FMODE_WRITE), "an eventfd is open both ways");
	// Takes a reference of its own on the context, given back by eventfd_ctx_put below.
	eventfd_ctx *ctx = eventfd_ctx_fileget(efile);
	check_eq(3, eventfd_signal(ctx, 3), "eventfd_signal adds 3");
	u64 v = 0;
	// The count was 5 + 3 = 8. The true argument asks for no waiting, so the second read returns
	// -EAGAIN instead of sleeping on the empty counter.
	check_eq(0, eventfd_ctx_read(ctx, true, &v), "eventfd_ctx_read");
	check_eq(8, v, "takes the whole count");
	check_eq(-EAGAIN, eventfd_ctx_read(ctx, true, &v), "then nothing is left");
	// Compared here as a full 64-bit value, because check_eq would narrow both sides to long.
	check_eq(true, eventfd_signal(ctx, ~0ULL) == ~0ULL, "a kernel signal may fill the counter to 0xffffffffffffffff");
	check_eq(0, eventfd_signal(ctx, 5), "then nothing more fits");
	check_eq(POLLIN | POLLERR, poll_mask(efile), "an overflowed counter polls POLLIN|POLLERR");
	eventfd_ctx_put(ctx);

	// Descriptors of this (init) thread for the syscall-level pieces.
	int epfd = static_cast<int>(syscall_epoll_create1(0));
	int fds[2];
	pipe_create_fd_pair(fds, 0);
	filp *ep = fget(static_cast<unsigned int>(epfd));
	check(file_inode(ep) == file_inode(efile), "two anonymous files share one inode", 1, 0);
	name = d_path(&ep->path, buf, sizeof(buf));
	check(!IS_ERR(name) && !strcmp(name, "anon_inode:[eventpoll]"), "an epoll file's name", 1, 0);
	struct {
		u32 events, pad;
		u64 data;
	} ev = {POLLIN, 0, 0x1234};
	check_eq(0, syscall_epoll_ctl(epfd, 1, fds[0], kptr(&ev)), "watch the read end");
	// The same variable serves both calls. The expected listing below still has 0x1234 for the
	// first item, so each item must keep its own copy of the data.
	ev = {POLLOUT, 0, 0xabcdef0123ULL};
	check_eq(0, syscall_epoll_ctl(epfd, 1, fds[1], kptr(&ev)), "watch the write end");
	filp *rd = fget(static_cast<unsigned int>(fds[0])), *wr = fget(static_cast<unsigned int>(fds[1]));
	check_eq(-EINVAL, PTR_ERR(eventfd_ctx_fileget(rd)), "eventfd_ctx_fileget of a pipe");
	check_eq(-EINVAL, PTR_ERR(eventfd_fget(fds[0])), "eventfd_fget of a pipe descriptor");
	check_eq(-EBADF, PTR_ERR(eventfd_ctx_fdget(99)), "eventfd_ctx_fdget of a closed descriptor");
	char want[200];
	const char *rline = "tfd: %8d events: %8x data: %16llx\n";
	char l0[64], l1[64];
	// Only POLLIN was requested, but the listing also shows POLLERR and POLLHUP, which epoll adds
	// to every item.
	snprintf(l0, sizeof(l0), rline, fds[0], POLLIN | POLLERR | POLLHUP, 0x1234ULL);
	snprintf(l1, sizeof(l1), rline, fds[1], POLLOUT | POLLERR | POLLHUP, 0xabcdef0123ULL);
	// The order follows the addresses of the two open files, which depend on the allocator, so the
	// expected text is built for whichever comes first.
	snprintf(want, sizeof(want), "%s%s", rd < wr ? l0 : l1, rd < wr ? l1 : l0);
	text_sink t2;
	check(!strcmp(fdinfo_of(ep, &t2), want), "epoll fdinfo lists the items in (file, descriptor) order", 1, 0);
	// These extra references must go before the close below. Otherwise closing fds[1] would not be
	// the final release, and its item would stay in the epoll set.
	fput(rd);
	fput(wr);
	sys_close(static_cast<unsigned int>(fds[1]));
	file_run_delayed_final_puts();
	text_sink t3;
	check(!strcmp(fdinfo_of(ep, &t3), l0), "the final release of a watched file removes its item", 1, 0);
	fput(ep);
	sys_close(static_cast<unsigned int>(fds[0]));
	sys_close(static_cast<unsigned int>(epfd));
	close_file(efile);

	int tfd = static_cast<int>(syscall_timerfd_create(1, 0));
	struct {
		timespec interval, value;
	} its = {{1, 0}, {10, 0}};
	syscall_timerfd_settime(tfd, 0, kptr(&its), user_ptr<void>());
	filp *tf = fget(static_cast<unsigned int>(tfd));
	text_sink t4;
	const char *tt = fdinfo_of(tf, &t4);
	// Just after arming, slightly under 10 seconds remain, so the seconds read 9. The comparison
	// stops before the nanoseconds, which vary.
	check(!strncmp(tt, "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (9, ", 51), "timerfd fdinfo head", 1, 0);
	size_t len = strlen(tt);
	// The nanoseconds also vary in length, so the interval line is matched from the end; it is 20
	// characters long. The length test keeps the pointer from going before the start of the text.
	check(len > 20 && !strcmp(tt + len - 20, "it_interval: (1, 0)\n"), "timerfd fdinfo interval", 1, 0);
	fput(tf);
	sys_close(static_cast<unsigned int>(tfd));
	long afd = syscall_timerfd_create(8, 0);
	check(afd >= 0, "a timer file on the real-time alarm clock", 0, afd);
	if (afd >= 0)
		sys_close(static_cast<unsigned int>(afd));

	kernel_sigset set = {};
	sigset_add(&set, SIGUSR1);
	// Put in on purpose: the descriptor's mask must come out without it. The expected text is
	// printed from the same set after SIGKILL has been removed.
	sigset_add(&set, SIGKILL);
	int sfd = static_cast<int>(syscall_signalfd(-1, kptr(&set).cast<const kernel_sigset>(), sizeof(set)));
	filp *sf = fget(static_cast<unsigned int>(sfd));
	sigset_del(&set, SIGKILL);
	text_sink t5, t6;
	proc_print_sigset_hex(&t6.m, "sigmask:\t", &set);
	check(!strcmp(fdinfo_of(sf, &t5), t6.text()), "signalfd fdinfo shows the set without SIGKILL", 1, 0);
	name = d_path(&sf->path, buf, sizeof(buf));
	check(!IS_ERR(name) && !strcmp(name, "anon_inode:[signalfd]"), "a signalfd's name", 1, 0);
	fput(sf);
	sys_close(static_cast<unsigned int>(sfd));
	file_run_delayed_final_puts();
}

// The summary is printed first, then the loop waits for bit 0x40 in word 5 of the UART before the
// reset register is written. The pointers are volatile so that each pass reads the device again.
// The endless loop holds the thread until the reset takes effect.
[[noreturn]] void finish()
{
	selftest::print_summary();
	volatile u32 *uart = reinterpret_cast<volatile u32 *>(0xB8058000);
	volatile u32 *reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

// Who may take over a spliced page: user pages only when they were given
// (SPLICE_F_GIFT), and then with the LRU mark; never a no-steal buffer.
void test_steal_rules()
{
	page *pg = alloc_page(GFP_KERNEL);
	pipe_buf_slot buf = {pg, 0, 100, &user_page_splice_buf_ops, 0, 0};
	// steal returns 0 when the page may be taken and 1 when it is refused. This buffer has no
	// flags set, so the refusal comes from the missing gift.
	check_eq(1, buf.ops->steal(nullptr, &buf), "user pages without the gift cannot be stolen");
	check_eq(0, buf.flags & PIPE_BUF_FLAG_LRU, "and carry no LRU mark");
	buf.flags = PIPE_BUF_FLAG_GIFT;
	check_eq(0, buf.ops->steal(nullptr, &buf), "gifted user pages are stolen");
	check_eq(PIPE_BUF_FLAG_LRU, buf.flags & PIPE_BUF_FLAG_LRU, "with the LRU mark");
	// A successful steal hands the page over locked, so it is unlocked before the release. The
	// refused buffer further down needs no unlock.
	unlock_page(pg);
	buf.ops->release(nullptr, &buf);
	check_eq(0, buf.flags & PIPE_BUF_FLAG_LRU, "the release clears the mark");
	pg = alloc_page(GFP_KERNEL);
	// The gift flag is set here, so the refusal can only come from the buffer's operations and not
	// from a missing flag.
	pipe_buf_slot plain = {pg, 0, 100, &nosteal_pipe_buf_ops, PIPE_BUF_FLAG_GIFT, 0};
	check_eq(1, plain.ops->steal(nullptr, &plain), "a no-steal buffer refuses even a gift");
	plain.ops->release(nullptr, &plain);
}

// Without the word it returns 0 and the boot goes on; with it, finish never returns. strstr also
// accepts the word inside a longer one.
int pipe_selftest()
{
	if (!strstr(boot_cmdline_text, "pipe_selftest"))
		return 0;
	// The i >> 8 term sets the 256-byte blocks apart, as i * 13 alone repeats every 256 bytes.
	// Byte 0 is 0 and byte 256 is 1, so data shifted by a page does not match.
	for (unsigned int i = 0; i < sizeof(pattern); i++)
		pattern[i] = static_cast<u8>(i * 13 + (i >> 8));
	test_ring();
	test_sizes();
	test_name();
	test_fifo();
	test_event_files();
	test_steal_rules();
	finish();
}
late_initcall(pipe_selftest);

}  // namespace
