// N_TTY on a fake driver: line editing and echo, end of file, the
// VMIN/VTIME rules, output processing, signals and literal input, parity
// marks and breaks, canonical overflow, flow control.
#include "kernel_errno.h"

#include <cstring>
#include <random>

#include "ctype.h"
#include "fake_tty_env.h"
#include "tty.h"

using namespace quarn;

namespace {

// Drives the N_TTY discipline on the fake driver and checks what a reader gets, what the driver
// was handed and how many ticks were slept. Each test runs on a terminal opened in SetUp and
// closed in TearDown, so input, column and settings do not leak between tests. Input goes in
// through receive and output through write, both straight to the discipline. Tables supply most
// cases, and random text is compared with a byte-wise model, output_reference. As one thread plays
// every part, input is delivered before the read that wants it, and a writer short of room depends
// on a sleep hook.
struct NTty : ::testing::Test {
	tty *t = nullptr;
	void SetUp() override { t = fake_tty::open_terminal(); }
	void TearDown() override { fake_tty::close_terminal(t); }
	std::string &out() { return fake_tty::driver().output; }
	void set(u32 iflag, u32 oflag, u32 lflag, int vmin = 1, int vtime = 0)
	{
		// Starting from the current settings keeps the other control characters, so erase, kill
		// and the signal characters still work after a change of flags.
		tty_termios n = t->termios;
		n.c_iflag = iflag;
		n.c_oflag = oflag;
		n.c_lflag = lflag;
		n.c_cc[VMIN] = static_cast<u8>(vmin);
		n.c_cc[VTIME] = static_cast<u8>(vtime);
		tty_set_termios(t, &n);
	}
	long write(const std::string &s)
	{
		tty_ldisc *ld = tty_ldisc_ref(t);
		long n = ld->ops->write(t, nullptr, reinterpret_cast<const u8 *>(s.data()), s.size());
		tty_ldisc_deref(ld);
		return n;
	}
};

std::string esc(const std::string &s)
{
	std::string r;
	// The unsigned type matters: a negative char passed to %02x would print as ffffff80 rather
	// than 80 and be cut off by the buffer.
	for (unsigned char c : s) {
		char b[8];
		if (c < 0x20 || c >= 0x7f)
			snprintf(b, sizeof(b), "\\x%02x", c);
		else
			snprintf(b, sizeof(b), "%c", c);
		r += b;
	}
	return r;
}

// Canonical input with the default settings: what the reader gets and
// what the line shows.
struct CanonCase {
	const char *protects;
	std::string input;
	std::string line;
	std::string echo;
};

class NTtyCanon : public NTty, public ::testing::WithParamInterface<CanonCase> {};

TEST_P(NTtyCanon, LineAndEcho)
{
	const CanonCase &c = GetParam();
	fake_tty::receive(t, c.input);
	std::string got;
	// Asking for 200 bytes does not make the read wait for more, since a canonical read ends with
	// the line.
	long n = fake_tty::read(t, &got, 200);
	EXPECT_EQ(esc(got), esc(c.line)) << c.protects;
	EXPECT_EQ(n, static_cast<long>(c.line.size())) << c.protects;
	EXPECT_EQ(esc(out()), esc(c.echo)) << c.protects;
}

// Literals are split where a hex digit follows an escape: without the break, \x7f and c would be
// read as one escape, \x7fc. In the word-erase row two blanks and the three letters of bar go,
// hence five times backspace, blank, backspace. In the literal-next row the caret shown first is
// backed over and then overwritten by ^C.
INSTANTIATE_TEST_SUITE_P(
	Table, NTtyCanon,
	::testing::Values(
		CanonCase{"erase: backspace, blank, backspace; newline as CR NL", "ab\x7f" "c\n", "ac\n",
			  "ab\b \bc\r\n"},
		CanonCase{"CR becomes NL (ICRNL)", "hi\r", "hi\n", "hi\r\n"},
		CanonCase{"kill erases the line character by character (ECHOKE)", "abc\x15xy\n", "xy\n",
			  "abc\b \b\b \b\b \bxy\r\n"},
		CanonCase{"word erase keeps the blank before the word", "foo bar  \x17\n", "foo \n",
			  "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n"},
		CanonCase{"a control character echoes in caret notation", "a\x01\n", "a\x01\n", "a^A\r\n"},
		CanonCase{"erasing a control character takes two columns", "\x01\x7f\n", "\n",
			  "^A\b \b\b \b\r\n"},
		CanonCase{"literal next: VINTR is stored, not a signal", "\x16\x03\n", "\x03\n",
			  "^\b^C\r\n"},
		CanonCase{"signal character: pending input and output dropped, ^C shown", "abc\x03x\n", "x\n",
			  "^Cx\r\n"},
		CanonCase{"reprint shows the line again", "ab\x12\n", "ab\n", "ab^R\r\nab\r\n"}));

TEST_F(NTty, EndOfFileEndsALineWithoutAMarker)
{
	fake_tty::receive(t, "abc\x04");
	std::string got;
	EXPECT_EQ(fake_tty::read(t, &got, 100), 3);
	EXPECT_EQ(got, "abc");
	// An end-of-file character on an empty line completes that line with no bytes, so the read
	// returns 0 at once instead of sleeping.
	fake_tty::receive(t, "\x04");
	EXPECT_EQ(fake_tty::read(t, &got, 100), 0) << "end of file at a line start";
}

TEST_F(NTty, ShortReadsSplitACanonicalLine)
{
	fake_tty::receive(t, "abcdef\n");
	std::string got;
	EXPECT_EQ(fake_tty::read(t, &got, 3), 3);
	EXPECT_EQ(got, "abc");
	// The rest of the line stays for the next read: 3 bytes, then the remaining 3 and the newline,
	// where the read stops although 100 were asked for.
	EXPECT_EQ(fake_tty::read(t, &got, 100), 4);
	EXPECT_EQ(got, "def\n");
}

TEST_F(NTty, ReadableCountSkipsEndOfFileMarkers)
{
	fake_tty::receive(t, "ab\x04" "cd\n");
	// Starts at -1 so that a call that returns 0 without storing a count is noticed.
	int n = -1;
	tty_ldisc *ld = tty_ldisc_ref(t);
	EXPECT_EQ(ld->ops->ioctl(t, nullptr, 0x467F, reinterpret_cast<unsigned long>(&n)), 0);
	tty_ldisc_deref(ld);
	// Two bytes of ab and three of cd with its newline; the end-of-file character between them
	// takes up a place in the buffer but is never read.
	EXPECT_EQ(n, 5);
}

TEST_F(NTty, EraseOfATabMovesBackToItsColumn)
{
	fake_tty::receive(t, "ab\t\x7f");
	// From column 2 the tab reaches column 8, and 8 - 2 = 6. Backspaces alone are enough, because
	// a tab leaves nothing visible to blank out.
	EXPECT_EQ(esc(out()), esc("ab\t\b\b\b\b\b\b")) << "the tab at column 2 took 6 columns";
}

TEST_F(NTty, CanonicalOverflowKeepsAcceptingAndTheLineCompletes)
{
	fake_tty::receive(t, std::string(5000, 'x'));
	fake_tty::receive(t, "\n");
	std::string got;
	// Of the 5000 bytes 4095 are kept and the newline takes the last place, giving 4096. If the x
	// bytes could fill that place too, the line could never end and the reader would never get it.
	EXPECT_EQ(fake_tty::read(t, &got, 8000), 4096);
	EXPECT_EQ(got.substr(0, 4095), std::string(4095, 'x'));
	EXPECT_EQ(got.back(), '\n');
}

// VMIN and VTIME in non-canonical mode.
struct TimeCase {
	const char *protects;
	int vmin, vtime;
	std::string input;
	long expect;
	unsigned long expect_ticks;
};

class NTtyTime : public NTty, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(NTtyTime, Read)
{
	const TimeCase &c = GetParam();
	set(0, OPOST | ONLCR, 0, c.vmin, c.vtime);
	if (!c.input.empty())
		fake_tty::receive(t, c.input);
	// Only ticks slept inside the read below are to be counted.
	fake_tty::reset_clock();
	// The 10 bytes asked for are more than any row supplies, so VMIN and VTIME end the read, not a
	// full buffer.
	long n = fake_tty::read(t, nullptr, 10);
	EXPECT_EQ(n, c.expect) << c.protects;
	EXPECT_EQ(fake_tty::slept_ticks(), c.expect_ticks) << c.protects;
}

// VTIME counts tenths of a second and a second has 250 ticks, so VTIME 10 waits 250 ticks and
// VTIME 2 waits 50. In the VMIN 5 row the timer starts only once bytes are there; it runs out
// after 50 ticks and the read returns the 2 it has.
INSTANTIATE_TEST_SUITE_P(
	Table, NTtyTime,
	::testing::Values(TimeCase{"VMIN 0 VTIME 0: at once", 0, 0, "", 0, 0},
			  TimeCase{"VMIN 0 VTIME 10: one second", 0, 10, "", 0, 250},
			  TimeCase{"VMIN 0 VTIME 10: input ends the wait", 0, 10, "ab", 2, 0},
			  TimeCase{"VMIN 5 VTIME 2: silence after bytes ends it", 5, 2, "ab", 2, 50},
			  TimeCase{"VMIN 1: what is there", 1, 0, "abc", 3, 0}));

// Output processing of single writes.
struct OutCase {
	const char *protects;
	u32 oflag;
	std::string text;
	std::string wire;
};

class NTtyOutput : public NTty, public ::testing::WithParamInterface<OutCase> {};

TEST_P(NTtyOutput, Write)
{
	const OutCase &c = GetParam();
	set(0, c.oflag, 0);
	// The result counts bytes taken from the caller, not bytes sent: "a\nb" returns 3 although 4
	// go out, and a CR consumed by ONOCR counts as well.
	EXPECT_EQ(write(c.text), static_cast<long>(c.text.size())) << c.protects;
	EXPECT_EQ(esc(out()), esc(c.wire)) << c.protects;
}

INSTANTIATE_TEST_SUITE_P(
	Table, NTtyOutput,
	::testing::Values(OutCase{"ONLCR: NL as CR NL", OPOST | ONLCR, "a\nb", "a\r\nb"},
			  OutCase{"XTABS: a tab at column 3 is 5 blanks", OPOST | XTABS, "abc\tx", "abc     x"},
			  OutCase{"ONOCR: CR at column 0 is consumed", OPOST | ONOCR, "\rab\r", "ab\r"},
			  OutCase{"OCRNL: CR as NL", OPOST | OCRNL, "a\r", "a\n"},
			  OutCase{"OLCUC: upper case", OPOST | OLCUC, "abc", "ABC"},
			  OutCase{"no OPOST: bytes unchanged", 0, "a\n\t", "a\n\t"}));

// Output processing a byte at a time, as the settings describe it: what
// the line gets, and the column it leaves.
std::string output_reference(const std::string &in, u32 oflag, bool iutf8, unsigned int *column)
{
	std::string out;
	unsigned int col = *column;
	for (unsigned char c : in) {
		switch (c) {
		case '\n':
			// With ONLRET the newline also does the carriage return's work, so the column starts
			// again at 0.
			if (oflag & ONLRET)
				col = 0;
			if (oflag & ONLCR) {
				out += "\r\n";
				col = 0;
				// Both bytes are already in out, so the append after the switch must be skipped.
				continue;
			}
			break;
		case '\r':
			// The column is still 0 after a dropped CR, so several in a row all vanish.
			if ((oflag & ONOCR) && col == 0)
				continue;
			// The byte goes out as a newline, and the column stays where it was unless ONLRET is
			// set.
			if (oflag & OCRNL) {
				c = '\n';
				if (oflag & ONLRET)
					col = 0;
				break;
			}
			col = 0;
			break;
		case '\t': {
			// The distance to the next multiple of 8: column 3 gives 5, and column 8 gives a full
			// 8.
			unsigned int spaces = 8 - (col & 7);
			col += spaces;
			// Without XTABS the tab itself is sent, but the column has moved all the same.
			if ((oflag & TABDLY) == XTABS) {
				out.append(spaces, ' ');
				continue;
			}
			break;
		}
		case '\b':
			// The column is unsigned, so stepping back from 0 would wrap to a huge value.
			if (col > 0)
				col--;
			break;
		default:
			if (!quarn::iscntrl(c)) {
				if (oflag & OLCUC)
					c = quarn::toupper(c);
				// Under IUTF8 a continuation byte (10xxxxxx) takes no column of its own: c3 a9 is
				// two bytes and one column.
				if (!(iutf8 && (c & 0xc0) == 0x80))
					col++;
			}
		}
		out += static_cast<char>(c);
	}
	*column = col;
	return out;
}

// Random text, mostly printable, at every alignment and under every
// output setting, written whole and through a driver with little room:
// the same bytes reach the line as the byte-at-a-time rules give, and the
// column left over is the same (a tab expanded afterwards shows it).
TEST_F(NTty, OutputProcessingMatchesTheByteRules)
{
	const u32 settings[] = {OPOST | ONLCR, OPOST, OPOST | ONLCR | XTABS, OPOST | OLCUC | ONLCR,
				OPOST | ONOCR | OCRNL, OPOST | ONLRET | ONOCR, OPOST | ONLCR | ONLRET | XTABS};
	const char specials[] = {'\n', '\r', '\t', '\b', '\x1b', '\x7f', '\x80', '\xc3', '\xa9', '\xff', '\0'};
	// A fixed seed gives the same texts on every run, so the round number in a failure message is
	// enough to repeat it.
	std::mt19937 rng(20);
	alignas(8) char buf[600];
	for (int round = 0; round < 400; round++) {
		// The 7 settings, the IUTF8 choice (every third round) and the room (every second) have
		// periods without a common factor, so every combination comes up within 42 rounds.
		u32 oflag = settings[round % 7];
		bool iutf8 = round % 3 == 0;
		// Small rooms run from 8 to 47. Below 8, an expanded tab might never fit and the writer
		// would wait for ever.
		int room = round % 2 ? 8 + static_cast<int>(rng() % 40) : 4096;  // a tab fits
		size_t offset = rng() % 8, len = rng() % 200;
		std::string text;
		for (size_t i = 0; i < len; i++) {
			unsigned r = rng() % 64;
			// About one byte in 16 is special; the others are printable, 0x20 to 0x7e.
			text += r < 4 ? specials[rng() % sizeof(specials)] : static_cast<char>(0x20 + rng() % 95);
		}
		memcpy(buf + offset, text.data(), text.size());

		// A new terminal each round starts at column 0 with empty output. Storing it in t lets
		// TearDown close the last one.
		fake_tty::close_terminal(t);
		t = fake_tty::open_terminal();
		set(iutf8 ? IUTF8 : 0, oflag, 0);
		fake_tty::driver().room = room;
		fake_tty::driver().room_used_up = room < 4096;
		// The line drains while the writer sleeps, and the driver says so.
		static int refill;
		// Static, because the hook is a plain function pointer: its lambda can capture nothing and
		// reaches only statics. The values are assigned separately since a static's initialiser
		// would run in the first round only.
		static tty *drained;
		refill = room;
		drained = t;
		fake_tty::set_sleep_hook([] {
			fake_tty::driver().room = refill;
			// Room alone does not wake the writer. Without this call its sleep without time limit
			// would be reported as a failure.
			tty_wakeup(drained);
		});
		tty_ldisc *ld = tty_ldisc_ref(t);
		long n = ld->ops->write(t, nullptr, reinterpret_cast<const u8 *>(buf + offset), text.size());
		tty_ldisc_deref(ld);
		fake_tty::set_sleep_hook(nullptr);
		fake_tty::driver().room_used_up = false;
		// Full room again, so the probing tab below goes out whole with no hook to help it.
		fake_tty::driver().room = 4096;
		set(0, OPOST | XTABS, 0);
		// The tab becomes blanks up to the next stop and so shows the column modulo 8: a column of
		// 13 gives 3 blanks.
		write("\t");

		unsigned int column = 0;
		std::string expect = output_reference(text, oflag, iutf8, &column);
		expect.append(8 - (column & 7), ' ');
		// A fatal check stops at the first bad round instead of repeating the failure for hundreds
		// more.
		ASSERT_EQ(n, static_cast<long>(text.size())) << "round " << round;
		ASSERT_EQ(esc(out()), esc(expect)) << "round " << round << " oflag " << std::hex << oflag
						   << " room " << std::dec << room << " offset " << offset;
	}
}

TEST_F(NTty, PrintableLinesGoDownOneWriteEachWithTheirReturn)
{
	set(0, OPOST | ONLCR, 0);
	std::string text;
	for (int line = 0; line < 8; line++)
		text += std::string(63, static_cast<char>('a' + line)) + "\n";
	// Only the difference counts. Eight runs and eight returns make 16 writes, and the last
	// newline, with no letters after it, goes down alone as the 17th.
	int before = fake_tty::driver().writes;
	EXPECT_EQ(write(text), static_cast<long>(text.size()));
	// A run, then the return before its newline (put_char falls back to a
	// write here), the newline opening the next run.
	EXPECT_EQ(fake_tty::driver().writes - before, 17);
	std::string expect;
	for (int line = 0; line < 8; line++)
		expect += std::string(63, static_cast<char>('a' + line)) + "\r\n";
	EXPECT_EQ(out(), expect);
}

// The signal characters with ISIG: the foreground group gets the signal
// (SIGINT, SIGQUIT, SIGTSTP); with NOFLSH the pending input stays.
TEST_F(NTty, SignalCharactersSignalTheForegroundGroup)
{
	static pid group;
	// The 1 is the test's own reference. Sending a signal may take and drop others, but must end
	// at this value.
	atomic_set(&group.count, 1);
	t->pgrp = &group;
	// The list outlives a test, so signals from earlier ones have to go before counting.
	fake_tty::signals_sent().clear();
	fake_tty::receive(t, "ab\x03\x1c\x1a");
	ASSERT_EQ(fake_tty::signals_sent().size(), 3u);
	EXPECT_EQ(fake_tty::signals_sent()[0].signal, SIGINT);
	EXPECT_EQ(fake_tty::signals_sent()[1].signal, SIGQUIT);
	EXPECT_EQ(fake_tty::signals_sent()[2].signal, SIGTSTP);
	EXPECT_EQ(fake_tty::signals_sent()[0].group, &group);
	EXPECT_EQ(atomic_read(&group.count), 1) << "each reference given back";

	set(ICRNL, 0, ISIG | ICANON | NOFLSH);
	fake_tty::receive(t, "cd\x03" "e\n");
	std::string got;
	fake_tty::read(t, &got, 10);
	EXPECT_EQ(got, "cde\n") << "NOFLSH keeps what came before";
	// The group belongs to the test, so it is taken off the terminal before TearDown closes it.
	t->pgrp = nullptr;
}

TEST_F(NTty, ParityMarksAndDoubledFF)
{
	set(PARMRK | INPCK, 0, 0);
	// One flag for each byte: the A has a parity error and the ff is a good byte.
	std::vector<u8> flags = {TTYFLAG_PARITY, TTYFLAG_NORMAL};
	fake_tty::receive(t, std::string("A\xff", 2), &flags);
	std::string got;
	fake_tty::read(t, &got, 10);
	// A bad byte is preceded by ff 00, so a genuine ff is doubled to keep it apart from a mark.
	// The length 5 is given because the text contains a 0 byte.
	EXPECT_EQ(esc(got), esc(std::string("\xff\x00" "A\xff\xff", 5)));
}

struct BreakCase {
	const char *protects;
	u32 iflag;
	std::string expect;
};

class NTtyBreak : public NTty, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(NTtyBreak, Break)
{
	const BreakCase &c = GetParam();
	set(c.iflag, 0, 0, 0, 0);
	std::vector<u8> flags = {TTYFLAG_NORMAL, TTYFLAG_BREAK, TTYFLAG_NORMAL};
	// The explicit length keeps the 0 byte, which stands for the break, inside the string.
	fake_tty::receive(t, std::string("a\0b", 3), &flags);
	std::string got;
	fake_tty::read(t, &got, 10);
	EXPECT_EQ(esc(got), esc(c.expect)) << c.protects;
}

// In the BRKINT row the signal drops the a received before the break, and only the b that follows
// is read. With PARMRK the break becomes the three bytes ff 00 00, so five bytes are read in all.
INSTANTIATE_TEST_SUITE_P(
	Table, NTtyBreak,
	::testing::Values(BreakCase{"IGNBRK: invisible", IGNBRK, "ab"},
			  BreakCase{"BRKINT: a signal that flushes the input", BRKINT, "b"},
			  BreakCase{"otherwise read as a 0 byte", 0, std::string("a\0b", 3)},
			  BreakCase{"with PARMRK marked", PARMRK, std::string("a\xff\0\0b", 5)}));

TEST_F(NTty, NonCanonicalInputThrottlesAndReadingUnthrottles)
{
	set(0, 0, 0);
	// 4000 of the buffer's 4096 bytes leave fewer than 100 places, below the limit of 128 at which
	// the driver is asked to stop.
	fake_tty::receive(t, std::string(4000, 'z'));
	EXPECT_EQ(fake_tty::driver().throttles, 1) << "fewer than 128 bytes left";
	EXPECT_TRUE(tty_flag(t, TTYF_THROTTLED));
	// 4000 - 3900 leaves 100 bytes unread, which is under the 128 at which the driver may send
	// again.
	fake_tty::read(t, nullptr, 3900);
	EXPECT_EQ(fake_tty::driver().unthrottles, 1) << "the read leaves at most 128 bytes";
	EXPECT_FALSE(tty_flag(t, TTYF_THROTTLED));
}

TEST_F(NTty, StopAndStartCharacters)
{
	fake_tty::receive(t, "\x13");
	EXPECT_TRUE(t->output_stopped) << "^S stops output";
	fake_tty::receive(t, "\x11");
	EXPECT_FALSE(t->output_stopped) << "^Q starts it";
	// This reference is held over the receive call below, which takes and drops one of its own.
	tty_ldisc *ld = tty_ldisc_ref(t);
	EXPECT_EQ(ld->ops->ioctl(t, nullptr, 0x5406, 0), 0);
	fake_tty::receive(t, "\x11");
	EXPECT_TRUE(t->output_stopped) << "after TCOOFF a START character does not restart";
	EXPECT_EQ(ld->ops->ioctl(t, nullptr, 0x5406, 1), 0);
	EXPECT_FALSE(t->output_stopped) << "TCOON does";
	EXPECT_EQ(ld->ops->ioctl(t, nullptr, 0x5406, 7), -EINVAL);
	// An unknown command gets its own error, different from the -EINVAL for a bad argument, so the
	// caller can tell that the discipline does not handle it.
	EXPECT_EQ(ld->ops->ioctl(t, nullptr, 0x1234, 0), -ENOIOCTLCMD);
	tty_ldisc_deref(ld);
}

}  // namespace
