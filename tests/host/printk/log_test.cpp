// The kernel log's records: levels, fragments, wrapping, dropping,
// truncation and the text they render to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../kernel/printk/log.h"
#include "fake_log_env.h"
#include "printk.h"

using namespace quarn;

namespace {

// Sends messages through printk, printk_emit and log_record_store, then inspects the result in the
// log's own globals. The fixture resets that state before each test. records() walks the log from
// its oldest entry and copies it into values of type stored, so a test can compare text, level,
// facility, flags and time after the log has moved on; render() instead formats the oldest record.
// Tests that need a tiny log point log_buf and log_buf_len at a static array after the reset and
// before their first message.
struct stored {
	std::string text;
	int level;
	int facility;
	u8 flags;
	u64 ts;
};

// Every record from the oldest on.
std::vector<stored> records()
{
	std::vector<stored> out;
	u32 idx = log_first_idx;
	// The sequence number bounds the walk. idx is a byte offset that returns to 0 at a wrap, so
	// comparing it with the next free offset would not tell where the walk ends.
	for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
		const printk_log_record *msg = log_from_idx(idx);
		// The text is taken by its stored length, so it needs no terminator and control bytes such
		// as \001 survive the copy.
		out.push_back({std::string(msg->text(), msg->text_len), msg->level(), msg->facility,
			       msg->flags(), msg->ts_nsec});
		idx = log_next(idx);
	}
	return out;
}

class LogTest : public ::testing::Test {
protected:
	void SetUp() override { fake_log::reset_all(); }
};

TEST_F(LogTest, LevelPrefixes)
{
	// An octal escape takes at most three digits, so "\0013err" is the byte 1 followed by "3err".
	// A level digit or d sets REC_PREFIX; c is stripped too but leaves the flag clear.
	struct {
		const char *what;
		const char *message;
		const char *text;
		int level;
		u8 flags;
	} cases[] = {
		{"a level digit sets the level", "\0013err\n", "err", 3, REC_PREFIX | REC_NEWLINE},
		{"d is the default level", "\001dplain\n", "plain", 4, REC_PREFIX | REC_NEWLINE},
		{"no prefix: default level", "bare\n", "bare", 4, REC_NEWLINE},
		{"9 is no level: kept as text", "\0019x\n", "\0019x", 4, REC_NEWLINE},
		{"c only continues", "\001cmore\n", "more", 4, REC_NEWLINE},
		{"emergency", KERN_EMERG "stop\n", "stop", 0, REC_PREFIX | REC_NEWLINE},
	};
	for (const auto &c : cases) {
		// Without this reset the records of earlier cases would pile up and r[0] would stay the
		// first case's record.
		fake_log::reset_all();
		printk("%s", c.message);
		auto r = records();
		ASSERT_EQ(r.size(), 1u) << c.what;
		EXPECT_EQ(r[0].text, c.text) << c.what;
		EXPECT_EQ(r[0].level, c.level) << c.what;
		EXPECT_EQ(r[0].flags, c.flags) << c.what;
		EXPECT_EQ(r[0].facility, 0) << c.what;
	}
}

TEST_F(LogTest, FragmentsOfOneTaskMakeOneRecord)
{
	printk("a");
	printk("b\n");
	auto r = records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].text, "ab");
	EXPECT_EQ(r[0].flags, REC_NEWLINE);
}

TEST_F(LogTest, FragmentsOfTwoTasksMakeTwoRecords)
{
	// The task decides whether a fragment joins the held line, so changing the current task
	// between two calls splits what would otherwise be "ab".
	fake_log::set_current(1);
	printk("a");
	fake_log::set_current(2);
	printk("b\n");
	auto r = records();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].text, "a");
	EXPECT_EQ(r[0].flags, REC_NEWLINE) << "the first line is ended by the other task's message";
	EXPECT_EQ(r[1].text, "b");
}

TEST_F(LogTest, APrefixedMessageEndsTheCollectedLine)
{
	// The held line ends without a newline of its own, because the next message carries a level
	// prefix and so starts a new record, although the task is the same.
	printk("half");
	printk(KERN_INFO "new line\n");
	auto r = records();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].text, "half");
	EXPECT_EQ(r[1].text, "new line");
	EXPECT_EQ(r[1].level, 6);
}

TEST_F(LogTest, ALongFragmentRunIsFlushedAsContinued)
{
	// A piece of 400 bytes alone stays held. Had it been stored at once, there would be two
	// records rather than one of 800.
	std::string piece(400, 'x');
	printk("%s", piece.c_str());
	printk("%s", piece.c_str());  // 800 bytes held: beyond 80 %, flushed
	auto r = records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].text.size(), 800u);
	EXPECT_EQ(r[0].flags, REC_CONT);
}

TEST_F(LogTest, LongMessagesAreCutAtTheLineLimit)
{
	// With the newline the message has 994 bytes. The limit of 992 cuts the last m and the
	// newline, hence REC_CONT instead of REC_NEWLINE.
	std::string text(993, 'm');
	printk("%s\n", text.c_str());
	auto r = records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].text.size(), 992u);
	EXPECT_EQ(r[0].flags, REC_CONT) << "the newline was cut: the line is unended";
}

TEST_F(LogTest, ADictionaryMakesAWholeLine)
{
	// The array holds a zero byte between its two entries and one at its end. sizeof(dict) - 1
	// drops just the last one, which leaves 24 bytes.
	static const char dict[] = "SUBSYSTEM=net\0DEVICE=abc";
	printk_emit(0, 6, dict, sizeof(dict) - 1, "%s", "link up");
	const printk_log_record *msg = log_from_idx(log_first_idx);
	EXPECT_EQ(msg->flags(), REC_PREFIX | REC_NEWLINE);
	EXPECT_EQ(std::string(msg->dict(), msg->dict_len), std::string(dict, sizeof(dict) - 1));
	// 16 bytes of header, 7 of text and 24 of dictionary make 47, padded to 48 so that the next
	// header is aligned.
	EXPECT_EQ(msg->len % 8, 0u);
}

TEST_F(LogTest, TimestampsComeFromTheClock)
{
	fake_log::set_clock(1234567890);
	printk("t\n");
	EXPECT_EQ(records()[0].ts, 1234567890u);
}

TEST_F(LogTest, AFullLogDropsTheOldestRecords)
{
	std::string text(1000 - 16 - 8, 'f');  // records of 984 + 16 bytes: 1000 -> 1000
	// Three digits replace the first three fill bytes, so a text has 976 bytes and its record 992.
	// 200 records need 198400 bytes, more than the default log of 131072, and the digits equal the
	// record's sequence number.
	for (int i = 0; i < 200; i++)
		printk("%03d%s\n", i, text.c_str() + 3);
	auto r = records();
	EXPECT_GT(log_first_seq, 0u);
	EXPECT_EQ(log_next_seq, 200u);
	ASSERT_FALSE(r.empty());
	EXPECT_EQ(r.back().text.substr(0, 3), "199");
	EXPECT_EQ(std::stoul(r.front().text.substr(0, 3)), log_first_seq);
	// Rebuilds the space in use from the header and the padded text. The lower bound is 131072 -
	// 2000 = 129072: 131 records (129952 bytes) pass, 130 (128960 bytes) would mean that one too
	// many was dropped.
	u64 kept = 0;
	for (const auto &s : r)
		kept += 16 + ((s.text.size() + 7) & ~7u);
	EXPECT_LE(kept, log_buf_len);
	EXPECT_GT(kept, log_buf_len - 2000) << "only as many dropped as needed";
}

TEST_F(LogTest, ARecordThatWouldEndNearTheEndWrapsToTheStart)
{
	// Static, because log_buf still points here when the test returns; aligned, because record
	// headers are laid directly into it.
	static char small[512] __attribute__((aligned(8)));
	log_buf = small;
	log_buf_len = sizeof(small);
	// Records of 256 and 160 bytes end at 416; the next one (216 bytes)
	// would end at 632: it goes to offset 0 behind a wrap marker, after
	// the first record made room.
	printk("%s\n", std::string(240, 'a').c_str());
	printk("%s\n", std::string(144, 'b').c_str());
	printk("%s\n", std::string(200, 'c').c_str());
	const auto *marker = reinterpret_cast<const printk_log_record *>(small + 416);
	EXPECT_EQ(marker->len, 0u) << "an empty header marks the wrap";
	EXPECT_EQ(log_next_idx, 216u);
	// The first record frees 256 bytes at offset 0, enough for the new 216, so the record at
	// offset 256 survives.
	EXPECT_EQ(log_first_seq, 1u) << "only the record at offset 0 was dropped";
	auto r = records();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].text, std::string(144, 'b'));
	EXPECT_EQ(r[1].text, std::string(200, 'c'));

	// A record that ends exactly 16 bytes before the end still fits there.
	fake_log::reset_all();
	log_buf = small;
	log_buf_len = sizeof(small);
	// 480 bytes of text and 16 of header end at 496, which leaves just the room an empty wrap
	// header needs.
	printk("%s\n", std::string(512 - 16 - 16, 'e').c_str());
	EXPECT_EQ(log_next_idx, 512u - 16);
	EXPECT_EQ(log_first_idx, 0u);
}

TEST_F(LogTest, ARecordLargerThanTheLogIsStoredTruncated)
{
	static char small[512] __attribute__((aligned(8)));
	log_buf = small;
	log_buf_len = sizeof(small);
	std::string text(600, 't');
	int n = printk("%s\n", text.c_str());
	auto r = records();
	ASSERT_EQ(r.size(), 1u);
	// 128 is a quarter of the 512-byte log. The marker adds 11 bytes, and printk returns the
	// stored length of 139, not the 601 bytes it was given.
	EXPECT_EQ(r[0].text, std::string(128, 't') + "<truncated>");
	EXPECT_EQ(n, 128 + 11);
}

// Lets the clock hook print on its first call only, so that a nested message which read the clock
// again could not recurse without end.
int recursion_depth;
void printing_clock()
{
	if (recursion_depth++ == 0)
		printk("from inside the log\n");
}

TEST_F(LogTest, RecursionIsDroppedAndReported)
{
	// The hook runs while printk reads the clock for "outer", so its message arrives inside the
	// log code. That message is lost, and the next printk stores a report at level 2 ahead of its
	// own record.
	fake_log::set_clock_hook(printing_clock);
	recursion_depth = 0;
	printk("outer\n");
	fake_log::set_clock_hook(nullptr);
	printk("next\n");
	auto r = records();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].text, "outer");
	EXPECT_EQ(r[1].text, "BUG: recent printk recursion!");
	EXPECT_EQ(r[1].level, 2);
	EXPECT_EQ(r[2].text, "next");
}

// prev stands for the flags of the record before, which decide whether a prefix is due. The record
// is formatted twice, the second time with no buffer, to check that measuring and writing agree.
std::string render(bool syslog, u8 prev = 0)
{
	char buf[1024];
	const printk_log_record *msg = log_from_idx(log_first_idx);
	size_t len = log_record_print_text(msg, prev, syslog, buf, sizeof(buf));
	EXPECT_EQ(log_record_print_text(msg, prev, syslog, nullptr, 0), len)
		<< "measuring gives the rendered length";
	return std::string(buf, len);
}

TEST_F(LogTest, RenderingWithSyslogPrefixAndTime)
{
	fake_log::set_clock(1000000000ull * 12 + 345678000);
	// The number in the prefix is facility * 8 + level, here 3 * 8 + 6 = 30. The inner newline
	// stays in the record, and both lines get the prefix when rendered.
	printk_emit(3, 6, nullptr, 0, "two\nlines\n");
	EXPECT_EQ(render(false), "two\nlines\n");
	EXPECT_EQ(render(true), "<30>two\n<30>lines\n");
	printk_time = true;
	EXPECT_EQ(render(false), "[   12.345678] two\n[   12.345678] lines\n")
		<< "every line carries its time";
	EXPECT_EQ(render(true), "<30>[   12.345678] two\n<30>[   12.345678] lines\n");
}

TEST_F(LogTest, RenderingOfContinuedRecords)
{
	// A fragment stored on its own (the continuation buffer was busy).
	log_record_store(0, 4, REC_CONT, 0, nullptr, 0, "frag", 4);
	EXPECT_EQ(render(true), "<4>frag") << "no newline: the line goes on";
	EXPECT_EQ(render(true, REC_CONT), "frag") << "after an unended fragment: no prefix";
	EXPECT_EQ(render(true, REC_NEWLINE), "<4>frag") << "after a whole line: prefixed";
}

TEST_F(LogTest, RenderingStopsAtTheBufferEnd)
{
	printk("0123456789\nabc\n");
	char buf[16];
	// "<4>0123456789\n" takes 14 of the 16 bytes; the second line would need 7 more and is left
	// out whole.
	size_t len = log_record_print_text(log_from_idx(log_first_idx), 0, true, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, len), "<4>0123456789\n") << "only whole lines that fit";
}

TEST_F(LogTest, FacilityAndLevelFromTheCaller)
{
	// With a facility other than 0 the prefix bytes are not parsed, so the level stays the 6
	// passed in.
	printk_emit(1, 6, nullptr, 0, "\0013kept\n");
	auto r = records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].facility, 1);
	EXPECT_EQ(r[0].level, 6);
	EXPECT_EQ(r[0].text, "\0013kept") << "user messages keep their bytes";
}

}  // namespace

namespace {

TEST_F(LogTest, LogBufLenMovesTheLogOnce)
{
	printk("kept across the move\n");
	char size[] = "200k";
	// 200k is 204800 bytes, and the next power of two is 262144. The size is only noted here; the
	// enlarge call does the move.
	log_buf_len_setup(size);
	printk_log_buffer_enlarge(0);
	EXPECT_EQ(log_buf_len, 262144u) << "rounded up to a power of two";
	auto r = records();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].text, "kept across the move");
	EXPECT_EQ(r[1].text, "log_buf_len: 262144 bytes");
	// The 20-byte text and the 16-byte header make 36, padded to 40, and 131072 - 40 = 131032. The
	// figure describes the old buffer before the two new messages were added.
	EXPECT_EQ(r[2].text, "early log buf free: 131032(99%)") << "one record of 40 bytes";
	char *moved = log_buf;
	char more[] = "1M";
	log_buf_len_setup(more);
	printk_log_buffer_enlarge(0);
	EXPECT_EQ(log_buf, moved) << "only the static buffer is replaced";
}

TEST_F(LogTest, LogBufLenWithoutBootMemory)
{
	char size[] = "256K";
	log_buf_len_setup(size);
	fake_log::set_bootmem_fails(true);
	printk_log_buffer_enlarge(0);
	EXPECT_EQ(log_buf_len, 131072u);
	EXPECT_EQ(records().back().text, "log_buf_len: 262144 bytes not available");
	char small[] = "64k";
	// Starts from an empty log again, so that a sequence number of 0 at the end proves the smaller
	// size was passed over without a message.
	fake_log::reset_all();
	log_buf_len_setup(small);
	printk_log_buffer_enlarge(0);
	EXPECT_EQ(log_buf_len, 131072u) << "a smaller size changes nothing";
	EXPECT_EQ(log_next_seq, 0u);
}

TEST_F(LogTest, IgnoreLoglevel)
{
	char none[] = "";
	ignore_loglevel_setup(none);
	EXPECT_TRUE(ignore_loglevel);
	EXPECT_EQ(records().back().text, "debug: ignoring loglevel setting.");
}

}  // namespace
