// The terminal core on the host: the write path's chunks, drivers and line
// names, the discipline registry and switching, the settings record and
// speeds, and the flip buffers.
#include "fs/host_first.h"

#include <vector>

#include "err.h"
#include "fake_tty_env.h"
#include "fakes.h"
#include "file.h"
#include "tty.h"
#include "vfs.h"

using namespace quarn;

namespace {

// ---- The write path -----------------------------------------------------------------------

std::vector<size_t> chunks;
// Holds the handler that recording_write forwards to. SetUp fills it before it replaces the
// table's write entry.
long (*n_tty_write_op)(tty *, filp *, const u8 *, size_t);

// Logs the size of each piece and forwards it unchanged, so return values and driver output stay
// those of the wrapped handler.
long recording_write(tty *t, filp *file, const u8 *buf, size_t count)
{
	chunks.push_back(count);
	return n_tty_write_op(t, file, buf, count);
}

// Has static storage because the registry is given its address in every SetUp and TearDown does
// not unregister it.
tty_ldisc_ops_table recording_ops;

struct WriteChunks : ::testing::Test {
	tty *t = nullptr;
	filp file{};
	tty_file_link link{};
	void SetUp() override
	{
		t = fake_tty::open_terminal();
		// The order of these three lines matters. Inheriting first gives the table the normal
		// write handler again, even after an earlier test replaced it; saving it before the
		// replacement keeps recording_write from ending up calling itself.
		n_tty_inherit_ops(&recording_ops);
		n_tty_write_op = recording_ops.write;
		recording_ops.write = recording_write;
		ASSERT_EQ(tty_register_ldisc(7, &recording_ops), 0);
		ASSERT_EQ(tty_ldisc_switch(t, 7), 0);
		// tty_write gets only the file, so the terminal has to be reachable through private_data
		// and the link.
		link.tty = t;
		link.file = &file;
		file.private_data = &link;
		file.ops = &tty_fops;
		file.mode = FMODE_READ | FMODE_WRITE;
		// The vector is shared by the tests, so sizes left by an earlier one must go before this
		// one writes.
		chunks.clear();
		// Room for 1048576 bytes, far above the 5000 written below, so a full driver cannot shape
		// the chunk sizes.
		fake_tty::driver().room = 1 << 20;
	}
	void TearDown() override { fake_tty::close_terminal(t); }
	long write(size_t n)
	{
		// The host string stands in for user memory and has to live until tty_write returns.
		std::string data(n, 'w');
		return tty_write(&file, user_ptr<const char>(reinterpret_cast<uintptr_t>(data.data())), n, &file.pos);
	}
};

TEST_F(WriteChunks, WritesReachTheDisciplineInChunksOf2048)
{
	EXPECT_EQ(write(5000), 5000);
	// 2048 + 2048 + 904 = 5000: two full chunks, then the remainder.
	EXPECT_EQ(chunks, (std::vector<size_t>{2048, 2048, 904}));
	EXPECT_EQ(fake_tty::driver().output.size(), 5000u);
}

TEST_F(WriteChunks, NoWriteSplitPassesOnePiece)
{
	tty_flag_set(t, TTYF_NO_WRITE_SPLIT);
	EXPECT_EQ(write(5000), 5000);
	EXPECT_EQ(chunks, (std::vector<size_t>{5000}));
}

TEST_F(WriteChunks, TheChunkBufferHoldsAtLeast1024Bytes)
{
	EXPECT_EQ(write(1), 1);
	// One byte was written, yet the recorded buffer size is the 1024 minimum.
	EXPECT_EQ(t->write_chunk_size, 1024);
}

TEST_F(WriteChunks, AnIoErrorRefusesWrites)
{
	tty_flag_set(t, TTYF_IO_ERROR);
	EXPECT_EQ(write(3), -EIO);
	// The error comes back before the discipline is called, so nothing was recorded.
	EXPECT_TRUE(chunks.empty());
}

TEST_F(WriteChunks, NonBlockingWriteWhileAnotherWriterHoldsTheLock)
{
	file.flags = 0x80;
	// The test's own thread holds the lock, so a write that waited for it would never return.
	// -EAGAIN shows that it gives up instead.
	mutex_lock(&t->atomic_write_lock);
	EXPECT_EQ(write(3), -EAGAIN);
	mutex_unlock(&t->atomic_write_lock);
}

// ---- Disciplines ---------------------------------------------------------------------------

TEST(Ldisc, RegistryAndSwitchRules)
{
	tty *t = fake_tty::open_terminal();
	EXPECT_EQ(tty_ldisc_switch(t, N_TTY), 0) << "the discipline in use";
	// Cleared so that the string compared below holds only requests made by the next switches.
	fake_tty::module_requests().clear();
	EXPECT_EQ(tty_ldisc_switch(t, 5), -EINVAL) << "nothing registered as 5";
	EXPECT_EQ(fake_tty::module_requests(), "tty-ldisc-5;");
	// Number 30 is refused before a module is asked for, so the request string keeps its single
	// entry. Number 5 is acceptable but unregistered, and does cause a request.
	EXPECT_EQ(tty_ldisc_switch(t, 30), -EINVAL);
	EXPECT_EQ(fake_tty::module_requests(), "tty-ldisc-5;") << "no request for 30";
	EXPECT_EQ(t->ldisc->ops->number, N_TTY) << "N_TTY stays";
	EXPECT_EQ(tty_register_ldisc(30, &n_tty_ops), -EINVAL);
	EXPECT_EQ(tty_unregister_ldisc(N_TTY), -EBUSY) << "an instance exists";
	tty_flag_set(t, TTYF_HUNG_UP);
	tty_ldisc_ops_table other;
	n_tty_inherit_ops(&other);
	// Registering 6 first rules out a missing discipline as the cause, so the failed switch can
	// only come from the hang-up flag.
	tty_register_ldisc(6, &other);
	EXPECT_EQ(tty_ldisc_switch(t, 6), -EIO) << "a hung-up terminal";
	tty_flag_clear(t, TTYF_HUNG_UP);
	// The failed switch left no user of 6, so it can be removed. It has to go before the local
	// table goes out of scope.
	EXPECT_EQ(tty_unregister_ldisc(6), 0);
	fake_tty::close_terminal(t);
}

TEST(Ldisc, ReferencesFailWhileAWriterHoldsTheSemaphore)
{
	tty *t = fake_tty::open_terminal();
	ASSERT_TRUE(tty_ldsem_write_lock(&t->ldisc_sem, 0));
	// With the write side held, taking a reference yields null instead of waiting, which would
	// hang this single thread.
	EXPECT_EQ(tty_ldisc_ref(t), nullptr);
	EXPECT_FALSE(tty_ldsem_read_trylock(&t->ldisc_sem));
	tty_ldsem_write_unlock(&t->ldisc_sem);
	tty_ldisc *ld = tty_ldisc_ref(t);
	EXPECT_NE(ld, nullptr);
	EXPECT_FALSE(tty_ldsem_write_lock(&t->ldisc_sem, 0)) << "a reader holds it";
	tty_ldisc_deref(ld);
	// Zero shows that the failed attempts on both sides undid their changes to the count, as well
	// as the matched pairs.
	EXPECT_EQ(t->ldisc_sem.count, 0) << "nothing left behind";
	fake_tty::close_terminal(t);
}

// ---- Drivers and names --------------------------------------------------------------------

TEST(Drivers, AllocationRulesAndNames)
{
	EXPECT_EQ(PTR_ERR(__tty_alloc_driver(0, nullptr, 0)), -EINVAL);
	// An unnumbered node has one name without a digit, so it cannot serve two lines.
	EXPECT_EQ(PTR_ERR(__tty_alloc_driver(2, nullptr, TTYDRV_UNNUMBERED_NODE)), -EINVAL);
	tty_driver *d = __tty_alloc_driver(1, nullptr, TTYDRV_UNNUMBERED_NODE);
	ASSERT_FALSE(IS_ERR(d));
	d->device_name = "ttyX";
	char name[64];
	tty_line_name(d, 0, name);
	EXPECT_STREQ(name, "ttyX");
	tty_driver_kref_put(d);

	d = __tty_alloc_driver(4, nullptr, 0);
	d->device_name = "ttyS";
	d->number_base = 2;
	tty_line_name(d, 1, name);
	// The printed number is the base plus the index: 2 + 1 = 3.
	EXPECT_STREQ(name, "ttyS3");
	tty_driver_kref_put(d);

	char buf[64];
	EXPECT_STREQ(tty_name(nullptr, buf), "NULL tty");
}

TEST(Drivers, RegisteringAnInvalidLineFails)
{
	tty_driver *d = __tty_alloc_driver(2, nullptr, 0);
	d->device_name = "ttyY";
	fakes::clear_kernel_log();
	// Two lines have the indexes 0 and 1, so 2 is the first invalid one.
	EXPECT_EQ(PTR_ERR(tty_register_device(d, 2, nullptr)), -EINVAL);
	EXPECT_NE(fakes::kernel_log().find("Attempt to register invalid tty line number  (2)."), std::string::npos);
	tty_driver_kref_put(d);
}

// ---- Settings -------------------------------------------------------------------------------

TEST(Termios, StandardSettings)
{
	const tty_termios &s = tty_std_termios;
	EXPECT_EQ(s.c_iflag, 0x500u);
	EXPECT_EQ(s.c_oflag, 0x5u);
	EXPECT_EQ(s.c_cflag, 0x4BFu);
	EXPECT_EQ(s.c_lflag, 0xB3Bu);
	EXPECT_EQ(s.c_line, 0);
	// Compared by position. If NCCS exceeds the 17 values listed, the rest of this array is zero
	// and the settings must be zero there too.
	const u8 cc[NCCS] = {3, 0x1c, 0x7f, 0x15, 1, 0, 0, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 4};
	for (int i = 0; i < NCCS; i++)
		EXPECT_EQ(s.c_cc[i], cc[i]) << "c_cc[" << i << "]";
	EXPECT_EQ(s.c_ispeed, 38400u);
	EXPECT_EQ(s.c_ospeed, 38400u);
}

struct SpeedCase {
	const char *protects;
	u32 cflag;
	u32 ispeed, ospeed;
	u32 expect_cflag;
	u32 expect_ispeed, expect_ospeed;
};

class Speeds : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(Speeds, Encode)
{
	const SpeedCase &c = GetParam();
	// Starts zeroed, so bits found in c_cflag afterwards come from the case or from the encoder.
	tty_termios t{};
	t.c_cflag = c.cflag;
	tty_termios_encode_baud_rate(&t, c.ispeed, c.ospeed);
	EXPECT_EQ(t.c_cflag, c.expect_cflag) << c.protects;
	EXPECT_EQ(t.c_ispeed, c.expect_ispeed) << c.protects;
	EXPECT_EQ(t.c_ospeed, c.expect_ospeed) << c.protects;
}

// For 9601 the tolerance is about 192, so the 9600 code is chosen while the speed fields keep
// 9601. For 31250 it is 625, and the standard speeds 19200 and 38400 are both much further away.
INSTANTIATE_TEST_SUITE_P(
	Table, Speeds,
	::testing::Values(SpeedCase{"9601 is within 1/50 of 9600", CS8, 9601, 9601, CS8 | B9600, 9601, 9601},
			  SpeedCase{"31250 matches nothing: the exact-speed code", CS8, 31250, 31250, CS8 | BOTHER,
				    31250, 31250},
			  SpeedCase{"output 0 forces the input speed to 0", CS8, 9600, 0, CS8 | B0, 0, 0},
			  SpeedCase{"115200", 0, 115200, 115200, B115200, 115200, 115200}));

TEST(Termios, SpeedsFromCodes)
{
	tty_termios t{};
	t.c_cflag = BOTHER;
	t.c_ospeed = 31250;
	EXPECT_EQ(tty_termios_baud_rate(&t), 31250u);
	// c_ospeed still holds 31250, so getting 115200 shows that the field counts only with the
	// BOTHER code.
	t.c_cflag = 0x1002;
	EXPECT_EQ(tty_termios_baud_rate(&t), 115200u);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 115200u) << "input code 0: the output speed";
	// The input code sits IBSHIFT bits above the output code, so one word holds 9600 out and 1200
	// in.
	t.c_cflag = B9600 | (B1200 << IBSHIFT);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 1200u);
}

struct TermiosFixture : ::testing::Test {
	tty *t = nullptr;
	void SetUp() override { t = fake_tty::open_terminal(); }
	void TearDown() override { fake_tty::close_terminal(t); }
	int ioctl(unsigned int cmd, void *arg)
	{
		return tty_mode_ioctl(t, nullptr, cmd, reinterpret_cast<unsigned long>(arg));
	}
};

TEST_F(TermiosFixture, LockedBitsAndCharactersKeepTheirValues)
{
	// A nonzero lock entry freezes its character, and set lock bits freeze the same flag bits.
	// VINTR therefore stays 3 and ECHO stays on, while the unlocked ICANON is cleared.
	t->termios_locked.c_cc[VINTR] = 1;
	t->termios_locked.c_lflag = ECHO;
	tty_termios n = t->termios;
	n.c_cc[VINTR] = 'x';
	n.c_lflag &= ~(ECHO | ICANON);
	tty_set_termios(t, &n);
	EXPECT_EQ(t->termios.c_cc[VINTR], 3);
	EXPECT_TRUE(t->termios.c_lflag & ECHO);
	EXPECT_FALSE(t->termios.c_lflag & ICANON);
}

TEST_F(TermiosFixture, ShortRecordChangesOnlyTheLowHalves)
{
	// Sets a bit above the low 16, which the short record cannot carry. Writing a zero 16-bit flag
	// word must clear the low half and leave this bit.
	t->termios.c_iflag |= 0x10000;
	u8 rec[17];
	// Reading first fills the other fields with current values, so the write below changes only
	// the input flags.
	ASSERT_EQ(ioctl(0x5401, rec), 0);
	u16 iflag = 0;
	memcpy(rec, &iflag, 2);
	ASSERT_EQ(ioctl(0x5402, rec), 0);
	EXPECT_EQ(t->termios.c_iflag, 0x10000u);
}

TEST_F(TermiosFixture, PlainRecordRoundTrip)
{
	u8 rec[48];
	ASSERT_EQ(ioctl(0x4030542A, rec), 0);
	u32 cflag;
	memcpy(&cflag, rec + 8, 4);
	EXPECT_EQ(cflag, 0x4BFu);
	// The speed at offset 44 is used only when the code in c_cflag, at offset 8, is BOTHER.
	cflag = (cflag & ~CBAUD) | BOTHER;
	memcpy(rec + 8, &cflag, 4);
	u32 speed = 31250;
	memcpy(rec + 44, &speed, 4);
	ASSERT_EQ(ioctl(0x8030542B, rec), 0);
	EXPECT_EQ(t->termios.c_ospeed, 31250u) << "the exact speed of the speed record";
}

TEST_F(TermiosFixture, OldModeRawClearsCanonicalAndSignals)
{
	// Four characters come first, then the 32-bit flags at offset 4.
	u8 rec[8] = {0, 0, 0x7f, 0x15};
	s32 flags = 0x20;
	memcpy(rec + 4, &flags, 4);
	ASSERT_EQ(ioctl(0x7409, rec), 0);
	EXPECT_FALSE(t->termios.c_lflag & (ICANON | ISIG));
	// With a minimum of 1 and no timer, a non-canonical read is satisfied by a single byte.
	EXPECT_EQ(t->termios.c_cc[VMIN], 1);
	EXPECT_EQ(t->termios.c_cc[VTIME], 0);
}

TEST_F(TermiosFixture, UnknownCommandsAreNotHandled) { EXPECT_EQ(ioctl(0x1234, nullptr), -ENOIOCTLCMD); }

// ---- Flip buffers -----------------------------------------------------------------------------

struct Flip : ::testing::Test {
	tty_port port;
	void SetUp() override { tty_port_init(&port); }
	void TearDown() override { tty_buffer_release_all(&port); }
};

TEST_F(Flip, FirstAppendLeavesTheSentinel)
{
	// An empty port points at the sentinel embedded in it, so there is a last buffer before
	// anything is allocated.
	EXPECT_EQ(port.buf.last, &port.buf.sentinel);
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8 *>("ab"), 2), 2);
	EXPECT_NE(port.buf.last, &port.buf.sentinel);
	EXPECT_EQ(port.buf.sentinel.next, port.buf.last);
	// Two bytes of data are accounted as 256, the smallest buffer size.
	EXPECT_EQ(atomic_read(&port.buf.bytes_in_use), 256);
}

TEST_F(Flip, AFlaggedByteAfterNormalOnesStartsANewBuffer)
{
	tty_insert_flip_string(&port, reinterpret_cast<const u8 *>("ab"), 2);
	tty_flip_buffer *normal = port.buf.last;
	EXPECT_TRUE(normal->flags & FLIPBUF_NO_FLAGS);
	// The current buffer stores no flags, so a parity flag needs a buffer that does, even though
	// space is left.
	EXPECT_EQ(tty_flip_add_char(&port, 'c', TTYFLAG_PARITY), 1);
	EXPECT_NE(port.buf.last, normal);
	EXPECT_EQ(normal->committed, 2) << "committed before the link";
	EXPECT_EQ(*port.buf.last->flag_bytes(0), TTYFLAG_PARITY);
}

TEST_F(Flip, TheByteLimitAllowsOneMoreBuffer)
{
	// 255 is less than one smallest buffer of 256 bytes and is refused.
	ASSERT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
	ASSERT_EQ(tty_buffer_set_limit(&port, 512), 0);
	std::string block(1792, 'x');
	const u8 *p = reinterpret_cast<const u8 *>(block.data());
	EXPECT_EQ(tty_insert_flip_string_flags(&port, p, p, 512), 512) << "one buffer of 512 reaches the limit";
	EXPECT_EQ(tty_buffer_space_avail(&port), 0);
	// Allocation is refused only once usage exceeds the limit. At exactly 512 another 256 is
	// granted, which makes 768, and the next request fails.
	EXPECT_EQ(tty_insert_flip_string_flags(&port, p, p, 256), 256) << "at the limit one more is granted";
	EXPECT_EQ(tty_insert_flip_string_flags(&port, p, p, 256), 0) << "above it nothing";
}

}  // namespace
