// The %p extensions of the formatter: plain and restricted pointers, code
// addresses, resources, hex dumps, bitmaps, hardware and IP addresses,
// socket addresses, UUIDs, escaping, nested formats and dentry paths.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "dcache.h"
#include "file.h"
#include "fake_formatter.h"
#include "ioport.h"
#include "string_helpers.h"
#include "format_check.h"
#include "vsprintf.h"

#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-extra-args"

namespace {

using format_check::check;
using format_check::F;
using format_check::fmt_case;
using format_check::ipv6;
using format_check::P;
using format_check::sockaddr_in6_bytes;
using format_check::sockaddr_in_bytes;

// Gives the tests a suite name of their own and adds nothing to the shared fixture.
class PointerFormat : public format_check::pointer_fixture {};

TEST_F(PointerFormat, PlainAndNull)
{
	// F formats each row while the array is built, and check compares them afterwards. The six
	// characters of (null) are padded to the default column of 8, or 10 with #. The %pC row has no
	// such column, so its text stands alone.
	const fmt_case cases[] = {
		{"null prints (null) in the pointer column", "  (null)", F("%p", nullptr)},
		{"null with an extension letter too", "  (null)", F("%pM", nullptr)},
		{"null with # widens the column to 10", "    (null)", F("%#p", nullptr)},
		{"plain pointer: eight zero-padded digits", "00001234", F("%p", P(0x1234))},
		{"# adds 0x inside ten columns", "0x00001234", F("%#p", P(0x1234))},
		{"an explicit width turns off zero padding", "                1234", F("%20p", P(0x1234))},
		{"left-justified explicit width", "1234    |", F("%-8p|", P(0x1234))},
		{"lower-case digits", "deadbeef", F("%p", P(0xDEADBEEF))},
		{"unknown letter prints the pointer", "00001234", F("%pQ", P(0x1234))},
		{"N without F prints the pointer", "00001234", F("%pNx", P(0x1234))},
		{"I without a known second letter prints the pointer", "00001234", F("%pIx", P(0x1234))},
		{"clock is always null", "(null)", F("%pC", P(0x1234))},
		{"null code address is (null), not 0x0", "  (null)", F("%pS", nullptr)},
		{"null nested format is (null)", "  (null)", F("%pV", nullptr)},
		{"null with an explicit width keeps that width", "(null)", F("%1pI4", nullptr)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, RestrictedPointer)
{
	// The setting is a global that the formatter reads on every call, so each block below sets it
	// before formatting.
	quarn::kptr_restrict = 0;
	EXPECT_EQ("00000000", F("%pK", nullptr)) << "setting 0: null prints as zeros, not (null)";
	EXPECT_EQ("c0001000", F("%pK", P(0xC0001000))) << "setting 0: the plain value";

	quarn::kptr_restrict = 2;
	EXPECT_EQ("00000000", F("%pK", P(0xC0001000))) << "setting 2 always hides";
	// The capability is granted here to show that setting 2 does not consult it. The next block
	// takes it away before testing setting 1.
	fake_formatter::set_syslog_capable(true);
	EXPECT_EQ("00000000", F("%pK", P(0xC0001000))) << "setting 2 hides from the capable too";

	quarn::kptr_restrict = 1;
	fake_formatter::set_syslog_capable(false);
	EXPECT_EQ("00000000", F("%pK", P(0xC0001000))) << "setting 1 without the syslog capability";
	fake_formatter::set_syslog_capable(true);
	EXPECT_EQ("c0001000", F("%pK", P(0xC0001000))) << "setting 1, capable, ids match";
	// The first two ids are the real and effective uid, the last two the gids. One pair differs at
	// a time, so each check is proved on its own while the capability stays granted.
	fake_formatter::set_ids(1000, 0, 1000, 1000);
	EXPECT_EQ("00000000", F("%pK", P(0xC0001000))) << "setting 1, effective uid differs from real";
	fake_formatter::set_ids(1000, 1000, 1000, 0);
	EXPECT_EQ("00000000", F("%pK", P(0xC0001000))) << "setting 1, effective gid differs from real";
	// Makes the ids match again. With setting 1 and the capability still granted, the address
	// would now print, so the errors below come from the context alone.
	fake_formatter::set_ids(0, 0, 0, 0);

	const struct {
		const char *protects;
		bool hardirq, softirq, nmi;
	} contexts[] = {
		{"hard interrupt", true, false, false},
		{"serving a soft interrupt", false, true, false},
		{"NMI", false, false, true},
	};
	for (const auto &c : contexts) {
		// Exactly one of the three contexts is active in each round.
		fake_formatter::set_context(c.hardirq, c.softirq, c.nmi);
		EXPECT_EQ("pK-error", F("%pK", P(0xC0001000))) << c.protects;
		// The error text fills the default 8 columns exactly, so the two spaces come from the
		// wider # column.
		EXPECT_EQ("  pK-error", F("%#pK", P(0xC0001000))) << c.protects << ", default width 10";
	}
	// The last round left the NMI context active, so printing the value shows that setting 0 skips
	// the context check.
	quarn::kptr_restrict = 0;
	EXPECT_EQ("c0001000", F("%pK", P(0xC0001000))) << "setting 0 ignores the context";
}

TEST_F(PointerFormat, CodeAddresses)
{
	EXPECT_EQ("0x80123456", F("%pS", P(0x80123456))) << "kernel address: hex only, no symbol table";
	// Bit 0 is cleared before printing: 0x80123457 comes out as 0x80123456.
	EXPECT_EQ("0x80123456", F("%pSR", P(0x80123457))) << "R clears bit 0";
	EXPECT_EQ("  0x8012", F("%8pF", P(0x8012))) << "caller's width applies to the text";
	// Five characters of 0x8012 leave 0x801: the precision cuts the finished text, not the digits.
	EXPECT_EQ("0x801", F("%.5pB", P(0x8012))) << "caller's precision applies to the text";

	// The module covers 0xc0000000 up to but not including 0xc0004000. An address inside gets the
	// name, base and size appended; the first one past the end prints bare.
	fake_formatter::set_module("ext2", 0xC0000000, 0x4000);
	EXPECT_EQ("0xc0000010 [ext2@c0000000+0x4000]", F("%ps", P(0xC0000010))) << "address inside a module";
	EXPECT_EQ("0xc0004000", F("%pf", P(0xC0004000))) << "just past the module";
}

TEST_F(PointerFormat, Resources)
{
	// The fields are start, inclusive end, name and flags, then three pointers unused here. The
	// names do not appear in the expected text.
	const quarn::resource io = {0x1000, 0x10FF, "uart", quarn::IORESOURCE_IO, nullptr, nullptr, nullptr};
	const quarn::resource io1 = {0x60, 0x60, "kbd", quarn::IORESOURCE_IO, nullptr, nullptr, nullptr};
	const quarn::resource mem = {0x18000000, 0x1800FFFF, "pci",
				     quarn::IORESOURCE_MEM | quarn::IORESOURCE_PREFETCH | quarn::IORESOURCE_MEM_64,
				     nullptr, nullptr, nullptr};
	// Since the end is inclusive, the size printed for this one is 0xfff - 0 + 1 = 0x1000.
	const quarn::resource unset = {0, 0xFFF, "bar", quarn::IORESOURCE_MEM | quarn::IORESOURCE_UNSET,
				       nullptr, nullptr, nullptr};
	const quarn::resource irq = {3, 3, "eth", quarn::IORESOURCE_IRQ | quarn::IORESOURCE_DISABLED, nullptr,
				     nullptr, nullptr};
	const quarn::resource bus = {0, 0xFF, "pci", quarn::IORESOURCE_BUS | quarn::IORESOURCE_WINDOW, nullptr,
				     nullptr, nullptr};
	const quarn::resource dma = {1, 1, "fdc", quarn::IORESOURCE_DMA, nullptr, nullptr, nullptr};
	// No kind bit is set, so the formatter cannot tell what the numbers mean and falls back to
	// printing both ends and the flags.
	const quarn::resource other = {0x10, 0x1F, "?", 0, nullptr, nullptr, nullptr};
	// A lower-case r keeps the range and the raw flags even for the unset resource, where R
	// replaces the range with the size.
	const fmt_case cases[] = {
		{"I/O range", "[io  0x1000-0x10ff]", F("%pR", &io)},
		{"single I/O port has no end", "[io  0x0060]", F("%pR", &io1)},
		{"memory with decoded flags", "[mem 0x18000000-0x1800ffff 64bit pref]", F("%pR", &mem)},
		{"unset resource prints its size", "[mem size 0x00001000]", F("%pR", &unset)},
		{"irq in decimal, disabled", "[irq 3 disabled]", F("%pR", &irq)},
		{"bus numbers, window", "[bus 00-ff window]", F("%pR", &bus)},
		{"dma channel in decimal", "[dma 1]", F("%pR", &dma)},
		{"unknown kind is not decoded", "[??? 0x00000010-0x0000001f flags 0x0]", F("%pR", &other)},
		{"r prints the raw flags word", "[io  0x1000-0x10ff flags 0x100]", F("%pr", &io)},
		{"r does not print the size of an unset one", "[mem 0x00000000-0x00000fff flags 0x20000200]",
		 F("%pr", &unset)},
		{"caller's width applies to the whole", "   [io  0x0060]", F("%15pR", &io1)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, HexBytes)
{
	const quarn::u8 bytes[] = {1, 2, 3, 0xAB};
	quarn::u8 many[80];
	// Each byte holds its own index, so a printed value tells which position it came from.
	for (int i = 0; i < 80; i++)
		many[i] = static_cast<quarn::u8>(i);
	// For %ph the width is the number of bytes to dump, not a column width. Without one a single
	// byte is printed. Addresses up to 16 count as null, so P(16) is not read although two bytes
	// were asked for.
	const fmt_case cases[] = {
		{"space separated", "01 02 03", F("%*ph", 3, bytes)},
		{"colon separated", "01:02:03:ab", F("%*phC", 4, bytes)},
		{"dash separated", "01-02-03", F("%*phD", 3, bytes)},
		{"no separator", "010203ab", F("%*phN", 4, bytes)},
		{"no width means one byte", "01", F("%ph", bytes)},
		{"width 0 prints nothing", "||", F("|%*ph|", 0, bytes)},
		{"null is caught before the extension", "(null)", F("%*ph", 0, nullptr)},
		{"a pointer at or below 16 is null", "(null)", F("%*ph", 2, P(16))},
	};
	check(cases, std::size(cases));
	std::string long_dump = F("%*phN", 80, many);
	EXPECT_EQ(128u, long_dump.size()) << "64 bytes of two digits";
	// The output stops after 64 of the 80 bytes. The final two digits start at offset 126 and show
	// index 63, which is 0x3f.
	EXPECT_EQ("3f", long_dump.substr(126)) << "last byte printed is the 64th";
}

TEST_F(PointerFormat, Bitmaps)
{
	unsigned long map[3] = {};
	// Sets bits 0 to 3, 5 and 7 to 9: 0xf + 0x20 + 0x380 = 0x3af.
	for (int bit : {0, 1, 2, 3, 5, 7, 8, 9})
		map[0] |= 1UL << bit;
	// The expected list needs 32-bit words: bit 0 of the second word is bit 32 and joins the first
	// range, and bit 1 of the third is bit 65.
	unsigned long wide[3] = {0xFFFFFFFF, 0x1, 0x2};
	unsigned long empty[1] = {0};
	// The width is the number of bits. Hex digits follow from it: 10 bits take three digits and 20
	// bits take five, so 3af becomes 003af. Of 66 bits only two fall in the top chunk, which
	// prints as one digit. The count of -5 acts as 5 and covers bits 0 to 4, so bit 5 drops out of
	// the list.
	const fmt_case cases[] = {
		{"ranges and single bits", "0-3,5,7-9", F("%*pbl", 10, map)},
		{"hex of the same bits", "3af", F("%*pb", 10, map)},
		{"bits above the count are ignored", "f", F("%*pb", 4, map)},
		{"hex pads the top chunk to its digits", "003af", F("%*pb", 20, map)},
		{"hex chunks of 32 bits, most significant first", "2,00000001,ffffffff", F("%*pb", 66, wide)},
		{"list across words", "0-32,65", F("%*pbl", 66, wide)},
		{"full 32-bit chunk", "ffffffff", F("%*pb", 32, wide)},
		{"zero bits print nothing", "||", F("|%*pb|", 0, map)},
		{"a negative '*' count turns into its absolute value", "|0-3|", F("|%*pbl|", -5, map)},
		{"empty set prints nothing", "||", F("|%*pbl|", 10, empty)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, MacAddresses)
{
	// All six bytes differ, so a reversed or misplaced byte shows in the text.
	const quarn::u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	const fmt_case cases[] = {
		{"colon separated", "00:11:22:33:44:55", F("%pM", mac)},
		{"F uses dashes", "00-11-22-33-44-55", F("%pMF", mac)},
		{"R reverses", "55:44:33:22:11:00", F("%pMR", mac)},
		{"m has no separator", "001122334455", F("%pm", mac)},
		{"mR reverses without separator", "554433221100", F("%pmR", mac)},
		{"caller's width applies", "   001122334455", F("%15pm", mac)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, Ipv4)
{
	const quarn::u8 ip[4] = {192, 168, 0, 1};
	// The h and l rows hold on a little-endian host, where the stored bytes 192, 168, 0, 1 read as
	// a number start from the 1. The n and b rows do not depend on the host.
	const fmt_case cases[] = {
		{"dotted quad", "192.168.0.1", F("%pI4", ip)},
		{"i4 pads to three digits", "192.168.000.001", F("%pi4", ip)},
		{"h reads in host order", "1.0.168.192", F("%pI4h", ip)},
		{"l is host order too", "1.0.168.192", F("%pI4l", ip)},
		{"n is stored order", "192.168.0.1", F("%pI4n", ip)},
		{"b is stored order", "192.168.0.1", F("%pI4b", ip)},
		{"i4h combines both", "001.000.168.192", F("%pi4h", ip)},
		{"left-justified width", "192.168.0.1    |", F("%-15pI4|", ip)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, Ipv6)
{
	// Scratch addresses. ipv6 writes the eight groups into one row and returns it for formatting.
	quarn::u8 a[8][16];
	// Ten zero bytes and two of 0xff mark an IPv4 address carried in IPv6, so the last four print
	// in decimal.
	const quarn::u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
	// Here the bytes 02 00 5e fe before the last four cause the dotted ending.
	const quarn::u8 isatap[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x5E, 0xFE, 10, 0, 0, 1};
	const quarn::u8 zero[16] = {};
	// The second and third rows reuse a[0], filled by the first. This works because a braced list
	// is evaluated from left to right, so the first row has to stay ahead of them.
	const fmt_case cases[] = {
		{"full form", "0001:0000:0000:0001:0000:0000:0000:0001", F("%pI6", ipv6(a[0], {1, 0, 0, 1, 0, 0, 0, 1}))},
		{"i6 drops the colons", "00010000000000010000000000000001", F("%pi6", a[0])},
		{"only the longer zero run is compressed", "1:0:0:1::1", F("%pI6c", a[0])},
		{"the first of two equal runs", "1::1:0:0:0", F("%pI6c", ipv6(a[1], {1, 0, 0, 0, 1, 0, 0, 0}))},
		{"IPv4-mapped ends in a dotted quad", "::ffff:1.2.3.4", F("%pI6c", mapped)},
		{"ISATAP ends in a dotted quad", "fe80::200:5efe:10.0.0.1", F("%pI6c", isatap)},
		{"all zeros", "::", F("%pI6c", zero)},
		{"a single zero group is not compressed", "1:0:2:3:4:5:6:7",
		 F("%pI6c", ipv6(a[2], {1, 0, 2, 3, 4, 5, 6, 7}))},
		{"leading zeros dropped, low byte kept two digits", "2001:db8:a:100::1",
		 F("%pI6c", ipv6(a[3], {0x2001, 0xDB8, 0xA, 0x100, 0, 0, 0, 1}))},
		{"trailing run", "2001:db8::", F("%pI6c", ipv6(a[4], {0x2001, 0xDB8, 0, 0, 0, 0, 0, 0}))},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, SocketAddresses)
{
	// The port is in network order: 0x00, 0x50 is 80. The leading 2 is the family that selects the
	// IPv4 layout.
	const sockaddr_in_bytes v4 = {2, {0x00, 0x50}, {10, 0, 0, 1}, {}};
	// The port 0x1f90 is 8080. The flow word 0xf1234567 loses its top four bits and prints as
	// 0x01234567, which is 19088743. The final 3 is the scope.
	sockaddr_in6_bytes v6 = {10, {0x1F, 0x90}, {0xF1, 0x23, 0x45, 0x67}, {}, 3};
	ipv6(v6.addr, {0xFE80, 0, 0, 0, 0, 0, 0, 1});
	// Its family of 1 is neither of the two handled above, so an error text is expected instead of
	// an address.
	const quarn::u16 unknown[8] = {1};
	// The letters after S may come in any order, but the output keeps port, flow label, scope.
	// With p a width of 5 pads the port number, giving three spaces before 80; without p it pads
	// the whole address.
	const fmt_case cases[] = {
		{"IPv4 with port", "10.0.0.1:80", F("%pISp", &v4)},
		{"IPv4 without port", "10.0.0.1", F("%pIS", &v4)},
		{"IPv4 host order", "1.0.0.10:80", F("%pISph", &v4)},
		{"iS pads the bytes", "010.000.000.001", F("%piS", &v4)},
		{"IPv6 full", "fe80:0000:0000:0000:0000:0000:0000:0001", F("%pIS", &v6)},
		{"IPv6 compressed", "fe80::1", F("%pISc", &v6)},
		{"IPv6 port adds brackets", "[fe80::1]:8080", F("%pIScp", &v6)},
		{"flow label is masked to 28 bits", "[fe80::1]/19088743", F("%pIScf", &v6)},
		{"scope", "[fe80::1]%3", F("%pIScs", &v6)},
		{"all in fixed order", "[fe80::1]:8080/19088743%3", F("%pISsfpc", &v6)},
		{"unknown family", "(invalid address)", F("%pIS", unknown)},
		{"iS IPv6 drops the colons", "fe800000000000000000000000000001", F("%piS", &v6)},
		{"caller's width pads the port", "10.0.0.1:   80", F("%5pISp", &v4)},
		{"caller's width pads the whole text", "    10.0.0.1", F("%12pIS", &v4)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, Uuids)
{
	quarn::u8 u[16];
	for (int i = 0; i < 16; i++)
		u[i] = static_cast<quarn::u8>(i);
	// Both strings are formatted now, while byte 15 is still 0x0f. The change below must not
	// affect them.
	const std::string plain_b = F("%pUb", u), plain_l = F("%pUl", u);
	u[15] = 0xEF;
	// GUID order reverses the bytes inside the first three groups, so 00010203 becomes 03020100.
	// The last eight bytes keep their order in both forms.
	const fmt_case cases[] = {
		{"bytes 0 to 15, stored order", "00010203-0405-0607-0809-0a0b0c0d0e0f", plain_b},
		{"bytes 0 to 15, GUID order", "03020100-0504-0706-0809-0a0b0c0d0e0f", plain_l},
		{"stored order by default", "00010203-0405-0607-0809-0a0b0c0d0eef", F("%pU", u)},
		{"b is stored order", "00010203-0405-0607-0809-0a0b0c0d0eef", F("%pUb", u)},
		{"B is upper case", "00010203-0405-0607-0809-0A0B0C0D0EEF", F("%pUB", u)},
		{"l is little-endian GUID order", "03020100-0504-0706-0809-0a0b0c0d0eef", F("%pUl", u)},
		{"L is GUID order, upper case", "03020100-0504-0706-0809-0A0B0C0D0EEF", F("%pUL", u)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, Escaped)
{
	const char text[] = "a\tb\x01\"";
	// As with the hex dump, the width is the number of input bytes: 5 covers the text without its
	// terminator. The default classes leave the quote alone, while h on its own turns even the
	// printable letters into hex.
	const fmt_case cases[] = {
		{"default classes escape white space and non-printables", "a\\tb\\001\"", F("%*pE", 5, text)},
		{"h alone escapes every byte as hex", "\\x61\\x09\\x62\\x01\\x22", F("%*pEh", 5, text)},
		{"s alone escapes only white space", "a\\tb\x01\"", F("%*pEs", 5, text)},
		{"no width means one byte", "a", F("%pE", text)},
		{"width 0 prints nothing", "||", F("|%*pE|", 0, text)},
		{"a pointer at or below 16 is null", "(null)", F("%*pE", 3, P(8))},
	};
	check(cases, std::size(cases));

	// Each letter selects its escape classes; letters combine.
	const char sample[] = "a \t\n\0\x01\x7f\xe9\\\"z";
	// Pairs each letter with the class mask it should select. The unlettered row stands for the
	// default.
	const struct {
		const char *fmt;
		unsigned int classes;
	} letters[] = {
		{"%*pEs", quarn::ESCAPE_SPACE},	  {"%*pEc", quarn::ESCAPE_SPECIAL},
		{"%*pEn", quarn::ESCAPE_NULL},	  {"%*pEo", quarn::ESCAPE_OCTAL},
		{"%*pEa", quarn::ESCAPE_ANY},	  {"%*pEp", quarn::ESCAPE_NP},
		{"%*pEh", quarn::ESCAPE_HEX},	  {"%*pE", quarn::ESCAPE_ANY_NP},
		{"%*pEsn", quarn::ESCAPE_SPACE | quarn::ESCAPE_NULL},
	};
	// Fixes the combined masks: ANY is the four low bits, and ANY_NP adds the bit above them.
	EXPECT_EQ(0x0Fu, quarn::ESCAPE_ANY);
	EXPECT_EQ(0x1Fu, quarn::ESCAPE_ANY_NP);
	// Drops the terminator but counts the embedded NUL, where strlen would have stopped after four
	// bytes.
	int sample_len = static_cast<int>(sizeof(sample) - 1);
	for (const auto &l : letters) {
		char expected[128], actual[128];
		// The escaper is called directly for the reference, so this loop tests the choice of
		// classes by letter and leaves the escaping itself to the literal cases above.
		int n = quarn::string_escape_mem(sample, sizeof(sample) - 1, expected, sizeof(expected), l.classes,
						 nullptr);
		// The result is the full length, which could exceed the buffer. The strings below read
		// that many bytes, so it must be below 128 first.
		ASSERT_LT(n, static_cast<int>(sizeof(expected))) << l.fmt;
		// The text may hold a NUL byte: compare by the returned lengths.
		int m = quarn::snprintf(actual, sizeof(actual), l.fmt, sample_len, sample);
		ASSERT_LT(m, static_cast<int>(sizeof(actual))) << l.fmt;
		EXPECT_EQ(std::string(expected, static_cast<size_t>(n)), std::string(actual, static_cast<size_t>(m)))
			<< l.fmt;
	}

	char buf[6];
	// The text escapes to 1 + 2 + 1 + 4 + 1 = 9 characters. Five fit before the terminator, so the
	// cut falls inside the octal escape.
	EXPECT_EQ(9, quarn::snprintf(buf, sizeof(buf), "%*pE", 5, text)) << "full escaped length counted";
	EXPECT_STREQ("a\\tb\\", buf) << "cut at the end of the buffer";
}

// Wraps the variable arguments in a nested_format for %pV. The formatter reaches the list through
// a pointer, so it must stay open until F has returned its string.
std::string nested(const char *outer, const char *inner, ...)
{
	va_list args;
	va_start(args, inner);
	quarn::nested_format vf = {inner, &args};
	std::string out = F(outer, &vf);
	va_end(args);
	return out;
}

TEST_F(PointerFormat, NestedFormat)
{
	// The trailing c and d are taken as part of the directive and vanish, which is why the other
	// cases follow %pV with a character that is not a letter.
	EXPECT_EQ("ab", nested("%pVcd", "ab")) << "letters right after %pV belong to the directive";
	EXPECT_EQ("<eth0: 3 up>", nested("<%pV>", "%s: %d %s", "eth0", 3, "up"));
	EXPECT_EQ("[x=5]", nested("[%20.1pV]", "x=%d", 5)) << "width and precision are ignored";
	EXPECT_EQ("a b|", nested("%pV|", "a %s", "b")) << "the nested list is consumed by the nested format";

	// The nested text is cut at the end of the outer buffer, counted in full.
	char buf[8];
	const char *inner = "%s";
	// A function object, because a helper with variable arguments is needed inside the test and a
	// function cannot be defined here.
	struct {
		int operator()(char *b, size_t n, const char *in, ...)
		{
			va_list args;
			va_start(args, in);
			quarn::nested_format vf = {in, &args};
			int r = quarn::snprintf(b, n, "ab%pV-cd", &vf);
			va_end(args);
			return r;
		}
	} run;
	// 2 + 10 + 3 = 15 characters are counted. The buffer keeps seven of them, so the cut falls
	// inside the nested text and the -cd after it is lost.
	EXPECT_EQ(15, run(buf, sizeof(buf), inner, "0123456789"));
	EXPECT_STREQ("ab01234", buf);
}

TEST_F(PointerFormat, DentryPaths)
{
	quarn::dentry root = {}, etc = {}, net = {}, iface = {};
	// The root is its own parent, which is how a walk up the tree can recognise the top.
	root.parent = &root;
	root.name = "/";
	etc.parent = &root;
	etc.name = "etc";
	net.parent = &etc;
	net.name = "net";
	iface.parent = &net;
	iface.name = "interfaces";
	quarn::filp file = {};
	// %pD takes a file and finds the entry through its path; %pd takes the entry directly.
	file.path.dentry = &iface;

	// The digit is the largest number of components. The root counts as one but adds an empty
	// name, so four of them give /etc/net/interfaces. Only when it is printed alone does its own
	// name, a single slash, appear.
	const fmt_case cases[] = {
		{"last component by default", "interfaces", F("%pd", &iface)},
		{"two components", "net/interfaces", F("%pd2", &iface)},
		{"four components reach the root as an empty name", "/etc/net/interfaces", F("%pd4", &iface)},
		{"entry directly below the root", "/etc", F("%pd2", &etc)},
		{"the root alone", "/", F("%pd", &root)},
		{"the root asked for more", "/", F("%pd3", &root)},
		{"D reads the file's entry", "net/interfaces", F("%pD2", &file)},
		{"precision stops the text", "net/i", F("%.5pd2", &iface)},
		{"width right-justifies", "      etc", F("%9pd", &etc)},
		{"left justification pads after", "etc      |", F("%-9pd|", &etc)},
	};
	check(cases, std::size(cases));

	char buf[6];
	// Six spaces and etc make 9. The buffer holds five characters, all of them padding, so none of
	// the name survives.
	EXPECT_EQ(9, quarn::snprintf(buf, sizeof(buf), "%9pd", &etc)) << "full width counted";
	EXPECT_STREQ("     ", buf) << "right-justified text shifted out past the end";
}

TEST_F(PointerFormat, FeatureWordAndAddressValue)
{
	// Needs more than 32 bits, so a routine that read only half of the word would lose the leading
	// 1.
	const quarn::u64 features = 0x123456789ULL;
	const quarn::u32 addr = 0x1FC00000;
	// Both forms read the value behind the pointer instead of printing the pointer. The explicit
	// width of 1 replaces the default column and with it the zero padding.
	const fmt_case cases[] = {
		{"feature word: 0x and 16 digits", "0x0000000123456789", F("%pNF", &features)},
		{"feature word with a width of its own", "0x123456789", F("%1pNF", &features)},
		{"address value: 0x and 8 digits", "0x1fc00000", F("%pa", &addr)},
		{"ad is the same", "0x1fc00000", F("%pad", &addr)},
		{"ap is the same", "0x1fc00000", F("%pap", &addr)},
	};
	check(cases, std::size(cases));
}

TEST_F(PointerFormat, BoundsHoldForExtensions)
{
	const quarn::u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	char buf[8];
	// The filler shows whether bytes beyond the stated size of 5 get touched.
	std::memset(buf, 'x', sizeof(buf));
	// Six pairs of digits and five colons make 17. Four characters and the terminator fill the
	// five bytes allowed, so buf[5] must still hold the filler.
	EXPECT_EQ(17, quarn::snprintf(buf, 5, "%pM", mac));
	EXPECT_STREQ("00:1", buf);
	EXPECT_EQ('x', buf[5]);
	// A size of 0 with a null buffer only measures: four bytes take eight digits and three spaces,
	// 11 in all.
	EXPECT_EQ(11, quarn::snprintf(nullptr, 0, "%*ph", 4, mac)) << "measuring writes nothing";
}

}  // namespace
