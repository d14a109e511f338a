// Readers of the kernel log: the syslog actions and their permissions,
// and the /dev/kmsg record format, writes, overruns and seeks.
#include "../kernel_errno.h"

#include "../../../kernel/printk/log.h"
#include "capability.h"
#include "errno.h"
#include "fake_log_env.h"
#include "printk.h"
#include "syslog.h"

using namespace quarn;

namespace {

// Checks what readers of the kernel log get, through syslog_do_action and through the devkmsg
// calls on a reader. Tests fill the log with printk or with records stored directly, then read it
// back through action() and kmsg_read(), which turn a negative result into "error N" so that one
// string comparison covers data and failure. user() passes a host buffer off as a user pointer. A
// test opens reader_ itself, and the place in the log where it opens matters: records stored later
// can overrun it.
user_ptr<char> user(char *p)
{
	return user_ptr<char>(reinterpret_cast<uintptr_t>(p));
}

class SyslogTest : public ::testing::Test {
protected:
	void SetUp() override { fake_log::reset_all(); }
	void TearDown() override
	{
		// Runs even when an ASSERT ended the test early, so an opened reader is released before
		// the log is reset.
		if (reader_)
			devkmsg_release(reader_);
		fake_log::reset_all();
	}

	// The text an action returns into a buffer of size bytes, or "error N".
	std::string action(int type, int size, bool from_file = false)
	{
		// The spare byte keeps data() from being null when size is 0.
		std::vector<char> buf(size + 1);
		int r = syslog_do_action(type, user(buf.data()), size, from_file);
		if (r < 0)
			return "error " + std::to_string(r);
		return std::string(buf.data(), r);
	}

	std::string kmsg_read(size_t count = 1024)
	{
		std::vector<char> buf(count);
		// The last argument asks for a non-blocking read, so a reader with nothing left gets error
		// -11 instead of waiting.
		long r = devkmsg_read(reader_, user(buf.data()), count, true);
		if (r < 0)
			return "error " + std::to_string(r);
		return std::string(buf.data(), r);
	}
	long kmsg_write(std::string text)
	{
		return devkmsg_write(user_ptr<const char>(reinterpret_cast<uintptr_t>(text.data())),
				     text.size());
	}

	// Stays null until an open for reading succeeds; an open for writing leaves it null.
	devkmsg_user *reader_ = nullptr;
};

TEST_F(SyslogTest, TheBufferSize)
{
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_SIZE_BUFFER, user_ptr<char>(), 0, false), 131072);
}

TEST_F(SyslogTest, AnUnprivilegedCallerMayReadAllAndAskTheSizeOnly)
{
	fake_log::set_capabilities(0);
	char buf[64];
	for (int type = 0; type <= 10; type++) {
		// Action 8 takes the console level in the size argument. 5 is a valid level, so a refusal
		// can come only from the permission check and not from the range check.
		int r = syslog_do_action(type, user(buf), type == 8 ? 5 : sizeof(buf), false);
		if (type == SYSLOG_ACTION_READ_ALL || type == SYSLOG_ACTION_SIZE_BUFFER)
			EXPECT_GE(r, 0) << "action " << type;
		else
			EXPECT_EQ(r, -EPERM) << "action " << type;
	}
	dmesg_restrict = 1;
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_READ_ALL, user(buf), sizeof(buf), false), -EPERM)
		<< "dmesg_restrict closes even these";
	// The log is empty, so getting past the permission check shows as the interrupted wait,
	// -ERESTARTSYS, rather than as text.
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_READ, user(buf), sizeof(buf), true), -ERESTARTSYS)
		<< "from /proc/kmsg the open did the check";
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_OPEN, user(buf), 0, true), -EPERM);
}

TEST_F(SyslogTest, TheAdministratorCapabilityIsAcceptedWithAWarning)
{
	fake_log::set_capabilities(1ul << CAP_SYS_ADMIN);
	char buf[8];
	// Both calls pass on the wider capability, yet the log read back below holds a single warning.
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_CONSOLE_ON, user(buf), 0, false), 0);
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_CONSOLE_ON, user(buf), 0, false), 0);
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 4096),
		  "<4>swapper (77): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
		  "(deprecated).\n")
		<< "the warning comes once";
}

TEST_F(SyslogTest, ConsoleLevels)
{
	char buf[1];
	// The level travels in the size argument: 0 and 9 are refused, 1 and 6 are taken.
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_CONSOLE_LEVEL, user(buf), 0, false), -EINVAL);
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_CONSOLE_LEVEL, user(buf), 9, false), -EINVAL);
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_CONSOLE_LEVEL, user(buf), 1, false), 0);
	EXPECT_EQ(console_printk[0], 1);
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_CONSOLE_LEVEL, user(buf), 6, false), 0);
	syslog_do_action(SYSLOG_ACTION_CONSOLE_OFF, user(buf), 0, false);
	EXPECT_EQ(console_printk[0], 1) << "off: the minimum level";
	// A second off must not save the current level 1 over the saved 6, or the next on would
	// restore 1.
	syslog_do_action(SYSLOG_ACTION_CONSOLE_OFF, user(buf), 0, false);
	syslog_do_action(SYSLOG_ACTION_CONSOLE_ON, user(buf), 0, false);
	EXPECT_EQ(console_printk[0], 6) << "on: the level saved by the first off";
	EXPECT_EQ(syslog_do_action(42, user(buf), 0, false), -EINVAL);
}

TEST_F(SyslogTest, ReadAllGivesTheNewestThatFitAndClearForgets)
{
	printk(KERN_ERR "old\n");
	printk(KERN_INFO "new\n");
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 100), "<3>old\n<6>new\n");
	// Each rendered record has 7 bytes, so both need 14. In 8 bytes the older one is skipped and
	// the newer one returned whole.
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 8), "<6>new\n") << "the oldest left out";
	EXPECT_EQ(action(SYSLOG_ACTION_READ_CLEAR, 100), "<3>old\n<6>new\n");
	// Clearing moves the point where READ_ALL starts, so the same records no longer appear.
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 100), "");
	printk("after\n");
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 100), "<4>after\n");

	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_READ_ALL, user_ptr<char>(), 10, false), -EINVAL);
	char buf[4];
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_READ_ALL, user(buf), -1, false), -EINVAL);
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_READ_ALL, user(buf), 0, false), 0);
}

TEST_F(SyslogTest, ReadingInPiecesRemembersThePartOfARecordReturned)
{
	printk("hello\n");
	printk("world\n");
	// "<4>hello\n" and "<4>world\n" have 9 bytes each, together 18. Reading 4 of them below leaves
	// 14.
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(), 0, false), 18);
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 4), "<4>h");
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(), 0, false), 14);
	// The record read in part still counts as unread, so the answer is 2 records.
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(), 0, true), 2)
		<< "from /proc/kmsg: unread records";
	// The rest of the first record takes 5 of the 8 bytes. The 3 left cannot hold the 9 of the
	// next record, which stays unread.
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 8), "ello\n") << "only whole records after a part";
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 100), "<4>world\n");
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 100), "error -512") << "nothing unread: it waits";
}

TEST_F(SyslogTest, KmsgWritesTakeFacilityAndLevelFromThePrefix)
{
	// The number is facility * 8 + level: 134 = 16 * 8 + 6. 2054 = 256 * 8 + 6, and facility 256
	// is one more than a byte can hold, so the record keeps facility 1 but takes level 6.
	struct {
		const char *what;
		const char *text;
		int facility;
		int level;
		const char *stored;
	} cases[] = {
		{"<14> is user and information", "<14>text\n", 1, 6, "text"},
		{"a facility of 0 stays user", "<3>x\n", 1, 3, "x"},
		{"no prefix: user and the default level", "plain\n", 1, 4, "plain"},
		{"a local facility", "<134>local\n", 16, 6, "local"},
		{"a facility too large for the record stays user", "<2054>spoof\n", 1, 6, "spoof"},
		{"not a prefix", "<x>y\n", 1, 4, "<x>y"},
	};
	for (const auto &c : cases) {
		fake_log::reset_all();
		// The result counts the whole input including the prefix, although the stored text is
		// shorter.
		EXPECT_EQ(kmsg_write(c.text), static_cast<long>(strlen(c.text))) << c.what;
		const printk_log_record *msg = log_from_idx(log_first_idx);
		ASSERT_EQ(log_next_seq, 1u) << c.what;
		EXPECT_EQ(msg->facility, c.facility) << c.what;
		EXPECT_EQ(msg->level(), c.level) << c.what;
		EXPECT_EQ(std::string(msg->text(), msg->text_len), c.stored) << c.what;
	}
	// One byte over the line limit of 992 is refused here, whereas printk cuts such a message.
	EXPECT_EQ(kmsg_write(std::string(993, 'a')), -EINVAL);
}

TEST_F(SyslogTest, KmsgRecordFormat)
{
	// The three numbers move together so that the log still counts as empty, and the next record
	// gets a number that is easy to spot in the output.
	log_first_seq = log_next_seq = clear_seq = 42;
	fake_log::set_clock(1000000000);
	static const char dict[] = "SUBSYSTEM=net\0DEVICE=abc";
	printk_emit(0, 6, dict, sizeof(dict) - 1, "a\\b");
	ASSERT_EQ(devkmsg_open(&reader_, true), 0);
	// The fields are the priority (0 * 8 + 6), the sequence number, the time in microseconds and
	// the fragment mark. A backslash in the text is written as \x5c, and each dictionary entry
	// follows on its own line after a space.
	EXPECT_EQ(kmsg_read(), "6,42,1000000,-;a\\x5cb\n SUBSYSTEM=net\n DEVICE=abc\n");
	EXPECT_EQ(kmsg_read(), "error -11") << "nothing unread, non-blocking";
}

TEST_F(SyslogTest, AShortReadLeavesTheRecord)
{
	printk("a record of some length\n");
	ASSERT_EQ(devkmsg_open(&reader_, true), 0);
	EXPECT_EQ(kmsg_read(10), "error -22");
	EXPECT_EQ(kmsg_read(), "4,0,0,-;a record of some length\n")
		<< "the record was not consumed by the failed read";
}

TEST_F(SyslogTest, AnOverrunReaderGetsEpipeOnce)
{
	static char small[512] __attribute__((aligned(8)));
	log_buf = small;
	log_buf_len = sizeof(small);
	printk("first\n");
	// The reader opens at "first". Each filler has 89 bytes of text and takes 16 + 89 padded to
	// 112, so ten need 1120 bytes and push "first" out of the 512-byte log.
	ASSERT_EQ(devkmsg_open(&reader_, true), 0);
	for (int i = 0; i < 10; i++)
		printk("filler %d %s\n", i, std::string(80, 'f').c_str());
	EXPECT_EQ(kmsg_read(), "error -32");
	std::string next = kmsg_read();
	EXPECT_EQ(next.substr(0, 2 + std::to_string(log_first_seq).size()),
		  "4," + std::to_string(log_first_seq))
		<< "then the oldest record left";
	// 0x41 is POLLIN with POLLRDNORM and no error bit: the failed read already moved the reader to
	// a record that exists.
	EXPECT_EQ(devkmsg_poll_mask(reader_), 0x41u);
}

TEST_F(SyslogTest, KmsgSeekAndPoll)
{
	printk("one\n");
	printk("two\n");
	ASSERT_EQ(devkmsg_open(&reader_, true), 0);
	EXPECT_EQ(devkmsg_poll_mask(reader_), 0x41u) << "readable";
	EXPECT_EQ(devkmsg_llseek(reader_, 1, 0), -ESPIPE);
	// Whence 2 goes behind the newest record, 3 to the clear point and 0 to the oldest record.
	// Whence 1 and an offset other than 0 are refused.
	EXPECT_EQ(devkmsg_llseek(reader_, 0, 2), 0);
	EXPECT_EQ(devkmsg_poll_mask(reader_), 0u) << "at the end nothing is unread";
	EXPECT_EQ(kmsg_read(), "error -11");
	char buf[64];
	// Called for its effect on the clear point, which now lies behind "two", so "three" with
	// sequence number 2 is the first record after it.
	syslog_do_action(SYSLOG_ACTION_READ_CLEAR, user(buf), sizeof(buf), false);
	printk("three\n");
	EXPECT_EQ(devkmsg_llseek(reader_, 0, 3), 0);
	EXPECT_EQ(kmsg_read(), "4,2,0,-;three\n") << "from the clear point";
	EXPECT_EQ(devkmsg_llseek(reader_, 0, 0), 0);
	EXPECT_EQ(kmsg_read(), "4,0,0,-;one\n");
	EXPECT_EQ(devkmsg_llseek(reader_, 0, 1), -EINVAL);
	// A null reader stands for a file opened for writing: poll reports POLLERR and POLLNVAL, and
	// seeking fails.
	EXPECT_EQ(devkmsg_poll_mask(nullptr), 0x28u);
	EXPECT_EQ(devkmsg_llseek(nullptr, 0, 0), -EBADF);
}

TEST_F(SyslogTest, KmsgOpenChecksTheReader)
{
	fake_log::set_capabilities(0);
	dmesg_restrict = 1;
	EXPECT_EQ(devkmsg_open(&reader_, true), -EPERM);
	EXPECT_EQ(devkmsg_open(&reader_, false), 0) << "writing needs nothing";
	EXPECT_EQ(reader_, nullptr);
	char buf[8];
	EXPECT_EQ(devkmsg_read(nullptr, user(buf), sizeof(buf), true), -EBADF);
}

TEST_F(SyslogTest, ContinuationMarks)
{
	// Stored directly to control the flags. The mark also depends on the record read before: a
	// first fragment gets c, its follower +, and the third gets + without REC_CONT because the
	// second had that flag and the third has no REC_PREFIX.
	log_record_store(0, 4, REC_CONT, 0, nullptr, 0, "frag", 4);
	log_record_store(0, 4, REC_CONT | REC_NEWLINE, 0, nullptr, 0, "ment", 4);
	log_record_store(0, 4, REC_NEWLINE, 0, nullptr, 0, "next", 4);
	ASSERT_EQ(devkmsg_open(&reader_, true), 0);
	EXPECT_EQ(kmsg_read(), "4,0,0,c;frag\n");
	EXPECT_EQ(kmsg_read(), "4,1,0,+;ment\n");
	EXPECT_EQ(kmsg_read(), "4,2,0,+;next\n") << "after a fragment, a record without prefix";
}

}  // namespace
