// Hex digits and hex dumps.
#include "hexdump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes.h"
#include "printk.h"
#include "vsprintf.h"

namespace q = quarn;

namespace {

// Checks the hex helpers from the bottom up: single digits, byte strings, one dump line, cut lines
// and finally whole dumps in the kernel log. The formatting tests pass their own buffers and
// compare both text and returned length. The last test reads its output back through the fake log,
// which is shared, so it clears the log before each dump.
TEST(Hex, Digits)
{
	EXPECT_STREQ(q::hex_asc, "0123456789abcdef");
	EXPECT_STREQ(q::hex_asc_upper, "0123456789ABCDEF");
	// '/' and ':' are the neighbours of '0' and '9' in ASCII, and 'g' and 'G' follow the last
	// digits, so a range that is off by one shows here.
	struct {
		char ch;
		int value;
	} cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'/', -1}, {':', -1}};
	for (const auto &c : cases)
		EXPECT_EQ(q::hex_to_bin(c.ch), c.value) << "'" << c.ch << "'";
	char pair[2];
	q::hex_byte_pack(pair, 0xA7);
	// The pack helpers write two characters and no NUL, so the string is built with an explicit
	// length.
	EXPECT_EQ(std::string(pair, 2), "a7");
	q::hex_byte_pack_upper(pair, 0xA7);
	EXPECT_EQ(std::string(pair, 2), "A7");
}

TEST(Hex, TextToBytesAndBack)
{
	q::u8 bytes[3] = {};
	EXPECT_EQ(q::hex2bin(bytes, "0aFf10", 3), 0);
	EXPECT_EQ(bytes[0], 0x0a);
	EXPECT_EQ(bytes[1], 0xff);
	EXPECT_EQ(bytes[2], 0x10);
	q::u8 part[3] = {};
	// "12" converts, then 'x' stops the second byte, so the first one is already stored when -1
	// comes back.
	EXPECT_EQ(q::hex2bin(part, "12x456", 3), -1);
	EXPECT_EQ(part[0], 0x12) << "bytes before the bad digit stay";

	char text[8];
	// The filler shows what was not written: three bytes make six digits, and text[6] must still
	// be 'Z'.
	memset(text, 'Z', sizeof(text));
	const q::u8 src[] = {0xde, 0xad, 0x01};
	EXPECT_EQ(q::bin2hex(text, src, 3), text + 6);
	EXPECT_EQ(std::string(text, 7), "dead01Z") << "no NUL";
}

TEST(HexDump, OneLine)
{
	const q::u8 abc[] = {0x41, 0x42, 0x43};
	const q::u8 four[] = {0x01, 0x02, 0x03, 0x04};
	const q::u8 eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
	const q::u8 mixed[] = {0x41, 0x00, 0x7f, 0xe9};
	// With one-byte groups a row has 16 cells of three characters, 48 in all, and one more space
	// puts the ASCII column at 49 however few bytes there are. Wider groups print as native
	// integers, so 01 02 03 04 becomes 04030201; these strings hold on a little-endian host.
	struct {
		const q::u8 *buf;
		size_t len;
		int rowsize, groupsize;
		bool ascii;
		const char *line;
		const char *why;
	} cases[] = {
		{abc, 3, 16, 1, true, "41 42 43                                         ABC", "ASCII column at 49"},
		{abc, 3, 16, 1, false, "41 42 43", "no space after the last byte"},
		{four, 4, 16, 4, false, "04030201", "a group is one native value"},
		{four, 4, 16, 2, false, "0201 0403", "16-bit groups"},
		{eight, 8, 16, 8, false, "0807060504030201", "64-bit groups"},
		{four, 4, 16, 3, false, "01 02 03 04", "a group size that is no power of two is 1"},
		{abc, 3, 16, 2, false, "41 42 43", "a group size that does not divide len is 1"},
		{four, 4, 7, 4, true, "04030201                             ....", "rowsize other than 16 or 32 is 16"},
		{mixed, 4, 16, 1, true, "41 00 7f e9                                      A...", "only printable ASCII shows"},
		{abc, 0, 16, 1, true, "", "len 0 is an empty line"},
	};
	for (const auto &c : cases) {
		char line[200];
		int ret = q::hex_dump_to_buffer(c.buf, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
		EXPECT_STREQ(line, c.line) << c.why;
		EXPECT_EQ(ret, static_cast<int>(strlen(c.line))) << c.why;
	}
}

TEST(HexDump, WouldBeLengthWhenCut)
{
	q::u8 row[16];
	for (int i = 0; i < 16; i++)
		row[i] = static_cast<q::u8>('a' + i);
	char line[200];
	// The result is the full length whatever the size. With one-byte groups the hex part is 16 * 3
	// - 1 = 47; with ASCII it is 49 + 16 = 65; four groups of eight digits and three spaces give
	// 35.
	EXPECT_EQ(q::hex_dump_to_buffer(row, 16, 16, 1, line, 0, true), 49 + 16) << "size 0 only measures";
	EXPECT_EQ(q::hex_dump_to_buffer(row, 16, 16, 1, line, 0, false), 47);
	EXPECT_EQ(q::hex_dump_to_buffer(row, 16, 16, 4, line, 0, false), 35);

	memset(line, 'Z', sizeof(line));
	// Size 10 leaves room for nine characters and the NUL, which is three whole cells with their
	// spaces.
	EXPECT_EQ(q::hex_dump_to_buffer(row, 16, 16, 1, line, 10, false), 47);
	EXPECT_STREQ(line, "61 62 63 ") << "cut lines stay terminated inside the buffer";

	memset(line, 'Z', sizeof(line));
	// Of the 54 characters that fit, 49 go to the hex part and its padding, which leaves five for
	// the text.
	EXPECT_EQ(q::hex_dump_to_buffer(row, 16, 16, 1, line, 55, true), 65);
	EXPECT_EQ(strlen(line), 54u);
	EXPECT_EQ(std::string(line + 49), "abcde");

	memset(line, 'Z', sizeof(line));
	// Two groups need 8 + 1 + 8 = 17 characters. Eleven fit, so the second group, 68676665, keeps
	// its first two digits.
	EXPECT_EQ(q::hex_dump_to_buffer(row, 8, 16, 4, line, 12, false), 17);
	EXPECT_STREQ(line, "64636261 68") << "a group that does not fit is cut by snprintf";

	char exact[4];
	EXPECT_EQ(q::hex_dump_to_buffer(row, 2, 16, 1, exact, 3, false), 5);
	EXPECT_LT(strlen(exact), 3u) << "the NUL stays inside the buffer";
}

TEST(HexDump, PrintedLines)
{
	q::u8 data[20];
	for (int i = 0; i < 20; i++)
		data[i] = static_cast<q::u8>(0x30 + i);
	fakes::clear_kernel_log();
	// Twenty bytes make a row of 16 and a row of 4. The offset in the prefix is in hex, so the
	// second row starts at 00000010, and each line carries its own log level.
	q::print_hex_dump(KERN_INFO, "pfx: ", q::DUMP_PREFIX_OFFSET, 16, 1, data, sizeof(data), false);
	EXPECT_EQ(fakes::kernel_log(), KERN_INFO "pfx: 00000000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n"
					     KERN_INFO "pfx: 00000010: 40 41 42 43\n");
	fakes::clear_kernel_log();
	// This short form takes no level or row layout; the expected line shows its choices:
	// KERN_DEBUG, one-byte groups and the ASCII column.
	q::print_hex_dump_bytes("", q::DUMP_PREFIX_NONE, data, 4);
	EXPECT_EQ(fakes::kernel_log(), KERN_DEBUG "30 31 32 33                                      0123\n");
	fakes::clear_kernel_log();
	q::print_hex_dump(KERN_ERR, "", q::DUMP_PREFIX_ADDRESS, 16, 1, data, 1, false);
	char expect[64];
	// The address of data differs from run to run, so the expected line is made with the same %p
	// formatting.
	q::snprintf(expect, sizeof(expect), KERN_ERR "%p: 30\n", static_cast<void *>(data));
	EXPECT_EQ(fakes::kernel_log(), std::string(expect)) << "the line's address";
	fakes::clear_kernel_log();
}

}  // namespace
