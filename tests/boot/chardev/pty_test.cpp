// Pseudo-terminals through /dev/ptmx and devpts: locking, numbering,
// default settings, data both ways with echo and output processing, the
// signal command, packet status, window size, flooding, and the close of
// either side.
#include "chardev_test.h"

#include "err.h"
#include "errno.h"
#include "kdev.h"
#include "timer.h"
#include "tty.h"
#include "vsprintf.h"

namespace chartest {

namespace {

// Opens master and slave pairs and checks what one side sees after the other side writes, changes
// settings or closes. test_pty makes the ptmx node first; each test then opens a pair of its own
// through open_master or open_pair. Both sides are opened non-blocking, so a read with nothing to
// deliver returns EAGAIN and read_all can stop there. Data crosses by deferred work, which is why
// settle() stands between a write on one side and the read on the other. Where a test closes one
// side itself, it sets that pointer to null before close_pair runs.
constexpr unsigned int TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431, TIOCGPTLCK = 0x40045439;
constexpr unsigned int TIOCSIG = 0x80045436, TIOCPKT = 0x5470, TIOCGPKT = 0x40045438;
constexpr unsigned int TCGETS = 0x540D, TCSETS = 0x540E, TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467;
constexpr unsigned int TIOCOUTQ = 0x7472;

// A side may be null or an error pointer; close_pair() skips both.
struct pty_pair {
	filp *master = nullptr;
	filp *slave = nullptr;
	unsigned int index = 0;
};

// Flip buffers are delivered by work on the system queue.
void settle() { msleep(20); }

// The master of a new pair and its number; the slave stays locked.
bool open_master(pty_pair *p)
{
	// O_NOCTTY keeps the terminal from becoming the caller's controlling terminal.
	p->master = open_at(nullptr, "/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
	check(!IS_ERR(p->master), "ptmx opens", 0, IS_ERR(p->master) ? PTR_ERR(p->master) : 0);
	if (IS_ERR(p->master))
		return false;
	expect(ioctl_ptr(p->master, TIOCGPTN, &p->index), 0, "TIOCGPTN");
	return true;
}

// The node's name in devpts is the pty number in decimal. The result may be an error pointer,
// which callers have to test before use.
filp *open_slave(unsigned int index)
{
	char name[16];
	snprintf(name, sizeof(name), "%u", index);
	return open_at(devpts_mount(), name, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

// On false nothing is left open: a failed slave open closes the master again.
bool open_pair(pty_pair *p)
{
	if (!open_master(p))
		return false;
	// The command takes a pointer to an int, and zero means unlock.
	int unlock = 0;
	ioctl_ptr(p->master, TIOCSPTLCK, &unlock);
	p->slave = open_slave(p->index);
	check(!IS_ERR(p->slave), "the unlocked slave opens", 0, IS_ERR(p->slave) ? PTR_ERR(p->slave) : 0);
	if (IS_ERR(p->slave)) {
		close_file(p->master);
		return false;
	}
	return true;
}

// Closes the slave before the master, then waits, so that deferred work has run before the next
// test opens a pair.
void close_pair(pty_pair *p)
{
	if (p->slave && !IS_ERR(p->slave))
		close_file(p->slave);
	if (p->master && !IS_ERR(p->master))
		close_file(p->master);
	settle();
}

// Everything readable now, zero-terminated.
long read_all(filp *file, char *buf, size_t len)
{
	// Data wins over the error that ends it: 5 bytes followed by EIO return 5, and the next call
	// returns EIO. One byte of buf is held back for the terminator.
	long total = 0;
	for (;;) {
		long n = read_file(file, buf + total, len - 1 - static_cast<size_t>(total));
		if (n <= 0) {
			if (total == 0)
				total = n;
			break;
		}
		total += n;
	}
	// An error leaves total negative; the terminator then goes to index 0 and buf is an empty
	// string.
	buf[total > 0 ? total : 0] = '\0';
	return total;
}

void test_locking_and_numbers()
{
	pty_pair p;
	if (!open_master(&p))
		return;
	// Starts at a value the command does not report, so a call that leaves it untouched cannot
	// pass.
	int locked = -1;
	expect(ioctl_ptr(p.master, TIOCGPTLCK, &locked), 0, "TIOCGPTLCK");
	expect(locked, 1, "a new pair is locked");
	filp *early = open_slave(p.index);
	expect(IS_ERR(early) ? PTR_ERR(early) : 0, -EIO, "opening the slave before unlocking: EIO");
	// This pointer is used down to the checks of the master's own termios, so p.master has to stay
	// open until then.
	tty *master = file_tty(p.master);
	check(tty_flag(master->peer, TTYF_IO_ERROR), "the refused slave is in the I/O-error state", 1,
	      tty_flag(master->peer, TTYF_IO_ERROR));

	int unlock = 0;
	expect(ioctl_ptr(p.master, TIOCSPTLCK, &unlock), 0, "TIOCSPTLCK 0");
	expect(ioctl_ptr(p.master, TIOCGPTLCK, &locked), 0, "TIOCGPTLCK again");
	expect(locked, 0, "unlocked");
	p.slave = open_slave(p.index);
	check(!IS_ERR(p.slave), "the unlocked slave opens", 0, IS_ERR(p.slave) ? PTR_ERR(p.slave) : 0);
	if (IS_ERR(p.slave)) {
		close_file(p.master);
		return;
	}
	// The major sits above 20 bits of minor: pty 3 has 136 << 20 | 3, which is 0x08800003.
	u32 rdev = p.slave->inode->rdev;
	expect(rdev >> 20, 136u, "the slave node's major");
	expect(rdev & 0xfffff, p.index, "the slave node's minor is the pty number");
	expect(p.slave->inode->ino, static_cast<unsigned long>(p.index) + 3, "the node's inode number");
	expect(p.master->inode->rdev, 5u << 20 | 2, "the master is opened through 5:2");
	check_text("pts", file_tty(p.slave)->driver->device_name, "the slave driver's node name");
	check_text("pty_master", master->driver->driver_name, "the master driver's name");

	filp *second = open_slave(p.index);
	check(!IS_ERR(second), "a second open of the slave", 0, IS_ERR(second) ? PTR_ERR(second) : 0);
	if (!IS_ERR(second))
		close_file(second);

	// p is still open and holds its number, so q cannot be given the same one.
	pty_pair q;
	if (open_master(&q)) {
		check(q.index != p.index, "every ptmx open makes a new pair", p.index + 1, q.index);
		close_file(q.master);
	}

	// The default settings: the slave's through TCGETS, the master's own.
	u8 rec[40];
	// The record starts with four 32-bit flag words in bytes 0 to 15. The control characters start
	// at byte 17, and the 23 of them end exactly at 40.
	expect(ioctl_ptr(p.slave, TCGETS, rec), 0, "TCGETS on the slave");
	// Copied out of the byte array, because reading it through a u32 pointer would break the
	// alignment and aliasing rules.
	u32 w[4];
	memcpy(w, rec, sizeof(w));
	expect(w[0], 0x500u, "slave c_iflag");
	expect(w[1], 0x5u, "slave c_oflag");
	expect(w[2], 0xBFu, "slave c_cflag");
	expect(w[3], 0xB3Bu, "slave c_lflag");
	static const u8 cc[NCCS] = {0x03, 0x1c, 0x7f, 0x15, 0x01, 0, 0, 0, 0x11, 0x13, 0x1a, 0,
				    0x12, 0x0f, 0x17, 0x16, 0x04, 0, 0, 0, 0, 0, 0};
	bool cc_ok = !memcmp(rec + 17, cc, NCCS);
	check(cc_ok, "the slave's control characters are the standard ones", 1, 0);
	// Read from the tty itself, because TCGETS on the master reports the slave's settings, as the
	// 0xB3B below shows against the 0 here.
	tty_termios *mt = &master->termios;
	expect(mt->c_iflag, 0u, "master c_iflag");
	expect(mt->c_oflag, 0u, "master c_oflag");
	expect(mt->c_cflag, 0xBFu, "master c_cflag");
	expect(mt->c_lflag, 0u, "master c_lflag");
	expect(mt->c_ospeed, 38400u, "master speed");
	expect(ioctl_ptr(p.master, TCGETS, rec), 0, "TCGETS on the master");
	memcpy(w, rec, sizeof(w));
	expect(w[3], 0xB3Bu, "the master's mode commands act on the slave");

	expect(ioctl_file(p.master, TIOCSIG, 9), -EINVAL, "TIOCSIG 9: EINVAL");
	expect(ioctl_file(p.master, TIOCSIG, 1), -EINVAL, "TIOCSIG 1: EINVAL");
	expect(ioctl_file(p.master, TIOCSIG, 2), 0, "TIOCSIG 2 without a foreground group");
	// Just the sign is checked; which error the slave's ioctl returns is left open.
	long slave_sig = ioctl_file(p.slave, TIOCSIG, 2);
	check(slave_sig < 0, "the slave has no pty commands", -EINVAL, slave_sig);

	unsigned int index = p.index;
	// close_pair() ends with a wait, so the number has been released by the time the next master
	// is opened.
	close_pair(&p);
	pty_pair r;
	if (open_master(&r)) {
		expect(r.index, index, "a released number is given out again");
		close_file(r.master);
		settle();
	}
}

void test_data()
{
	pty_pair p;
	if (!open_pair(&p))
		return;
	char buf[256];
	expect(write_text(p.master, "hello\n"), 6, "write to the master");
	settle();
	expect(read_all(p.slave, buf, sizeof(buf)), 6, "the slave reads the line");
	check_text("hello\n", buf, "the line as written");
	// The six bytes written come back as seven, since the echoed newline gains a carriage return.
	expect(read_all(p.master, buf, sizeof(buf)), 7, "the echo comes back");
	check_text("hello\r\n", buf, "echo with ONLCR");

	expect(write_text(p.master, "part"), 4, "an unfinished line");
	settle();
	expect(read_file(p.slave, buf, sizeof(buf)), -EAGAIN, "canonical: nothing before the newline");
	// 0x7f is the slave's erase character. It removes the t of "part", leaving "par", and "ial"
	// with the newline makes "parial" and seven bytes.
	write_text(p.master, "\x7f" "ial\n");
	settle();
	expect(read_all(p.slave, buf, sizeof(buf)), 7, "erase edited the line");
	check_text("parial\n", buf, "the erased character is gone");
	// Takes the echo out of the way; otherwise the next read of the master would return it ahead
	// of the slave's output.
	read_all(p.master, buf, sizeof(buf));

	expect(write_text(p.slave, "out\n"), 4, "write to the slave");
	settle();
	expect(read_all(p.master, buf, sizeof(buf)), 5, "the master reads the output");
	check_text("out\r\n", buf, "newline becomes CR LF");

	// Window size: the master's command reaches the slave.
	u16 ws[4] = {24, 80, 0, 0}, got[4] = {0, 0, 0, 0};
	expect(ioctl_ptr(p.master, TIOCSWINSZ, ws), 0, "TIOCSWINSZ on the master");
	expect(ioctl_ptr(p.slave, TIOCGWINSZ, got), 0, "TIOCGWINSZ on the slave");
	check(got[0] == 24 && got[1] == 80, "the slave sees 24x80", 24 * 1000 + 80, got[0] * 1000 + got[1]);
	int queued = -1;
	expect(ioctl_ptr(p.master, TIOCOUTQ, &queued), 0, "TIOCOUTQ");
	expect(queued, 0, "nothing waits inside the driver");

	// Flood the raw slave: nobody reads it, so writes stop being accepted.
	u8 rec[40];
	ioctl_ptr(p.slave, TCGETS, rec);
	// Bytes 12 to 15 are c_lflag. Clearing them turns off line editing and echo, so the x's need
	// no newline to become readable and none are sent back to the master.
	memset(rec + 12, 0, 4);
	expect(ioctl_ptr(p.slave, TCSETS, rec), 0, "the slave goes raw");
	static char block[1024];
	memset(block, 'x', sizeof(block));
	long total = 0, last = 0;
	// 64 rounds could send 65536 bytes, twice the upper bound checked below, so a driver that
	// keeps accepting fails instead of looping on. The wait in each round lets delivery catch up
	// before the next write.
	for (int i = 0; i < 64; i++) {
		last = write_file(p.master, block, sizeof(block));
		if (last <= 0)
			break;
		// A write may accept part of the block, so the accepted counts are summed and not the
		// block sizes.
		total += last;
		settle();
	}
	expect(last, -EAGAIN, "the last write of the flood");
	check(total > 8192 && total < 32768, "writes stop once the slave's buffers are full", 8192, total);
	settle();
	expect(write_file(p.master, block, sizeof(block)), -EAGAIN, "still EAGAIN while nobody reads");
	tty *slave = file_tty(p.slave);
	// The slave's peer is the master, so this is the room for writes made on the master side.
	expect(tty_write_room(slave->peer), 0, "and write room is 0");
	char drain[512];
	long drained = 0;
	// Reading frees space, and held-back data arrives later through deferred work, so one empty
	// read does not mean the end. Three in a row, each followed by a wait, end the loop even if
	// bytes were lost.
	for (int idle = 0; idle < 3 && drained < total;) {
		long n = read_file(p.slave, drain, sizeof(drain));
		if (n > 0) {
			drained += n;
			idle = 0;
		} else {
			idle++;
			settle();
		}
	}
	expect(drained, total, "the reader gets every byte accepted");
	check(tty_write_room(slave->peer) > 0, "write room again once the reader drained", 1, 0);
	close_pair(&p);
}

void test_packet_mode()
{
	pty_pair p;
	if (!open_pair(&p))
		return;
	int on = 1, bit = 0;
	expect(ioctl_ptr(p.master, TIOCPKT, &on), 0, "TIOCPKT 1");
	expect(ioctl_ptr(p.master, TIOCGPKT, &bit), 0, "TIOCGPKT");
	expect(bit, 1, "packet mode is on");

	u8 rec[40], buf[64];
	ioctl_ptr(p.slave, TCGETS, rec);
	// VSTOP indexes the control characters, which start at byte 17 of the record.
	rec[17 + VSTOP] = 0x01;
	expect(ioctl_ptr(p.slave, TCSETS, rec), 0, "the slave's STOP becomes ^A");
	// No wait is needed here: the status byte is ready as soon as TCSETS returns, unlike data.
	expect(read_file(p.master, buf, sizeof(buf)), 1, "the master reads one status byte");
	expect(buf[0], 0x10, "status NOSTOP");
	rec[17 + VSTOP] = 0x13;
	ioctl_ptr(p.slave, TCSETS, rec);
	expect(read_file(p.master, buf, sizeof(buf)), 1, "another status byte");
	expect(buf[0], 0x20, "status DOSTOP once DC3 is back");

	write_text(p.slave, "ab");
	settle();
	// A single read, not read_all(), because in packet mode each read that returns data puts its
	// own leading byte in front: 1 + 2 = 3.
	long n = read_file(p.master, buf, sizeof(buf));
	expect(n, 3, "data comes after a zero byte");
	check(buf[0] == 0 && buf[1] == 'a' && buf[2] == 'b', "a zero byte, then the data", 0, buf[0]);
	int off = 0;
	ioctl_ptr(p.master, TIOCPKT, &off);
	close_pair(&p);
}

void test_close()
{
	char buf[64];
	// The slave closes with output not yet read: the master gets it, then
	// the end.
	pty_pair p;
	if (!open_pair(&p))
		return;
	write_text(p.slave, "bye\n");
	close_file(p.slave);
	// Cleared so that close_pair() does not close the same file a second time.
	p.slave = nullptr;
	settle();
	expect(read_all(p.master, buf, sizeof(buf)), 5, "the closed slave's last output arrives");
	check_text("bye\r\n", buf, "all of it");
	// read_all() returned the 5 bytes and dropped the error that stopped it, so the error is asked
	// for again.
	expect(read_file(p.master, buf, sizeof(buf)), -EIO, "then the master's read gets EIO");
	// The pair was unlocked in open_pair() and stays so; reopening takes no second unlock.
	filp *again = open_slave(p.index);
	check(!IS_ERR(again), "the slave can be opened again while the master lives", 0,
	      IS_ERR(again) ? PTR_ERR(again) : 0);
	if (!IS_ERR(again)) {
		settle();
		expect(write_text(again, "z"), 1, "and written");
		close_file(again);
	}
	close_pair(&p);

	// The master closes: the slave node goes and the slave is hung up.
	pty_pair q;
	if (!open_pair(&q))
		return;
	unsigned int index = q.index;
	close_file(q.master);
	q.master = nullptr;
	settle();
	// End of file and not EAGAIN, even though the slave was opened non-blocking.
	expect(read_file(q.slave, buf, sizeof(buf)), 0, "the hung-up slave reads end of file");
	expect(write_text(q.slave, "x"), -EIO, "and cannot write");
	filp *gone = open_slave(index);
	// ENOENT means the name is gone, whereas a slave that is merely locked gives EIO.
	expect(IS_ERR(gone) ? PTR_ERR(gone) : 0, -ENOENT, "the slave node is removed with the master");
	if (!IS_ERR(gone))
		close_file(gone);
	close_pair(&q);
}

}  // namespace

void test_pty()
{
	// Made once, since every test below opens its masters through this node.
	expect(make_node("/ptmx", 5u << 20 | 2), 0, "node 5:2");
	test_locking_and_numbers();
	test_data();
	test_packet_mode();
	test_close();
}

}  // namespace chartest
