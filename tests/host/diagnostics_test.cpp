#include "kernel_errno.h"

#include "diagnostics.h"

#include <cstdio>

#include "console.h"
#include "delay.h"
#include "fake_numbers.h"
#include "fakes.h"
#include "prandom.h"
#include "printk.h"

using namespace quarn;

namespace {

TEST(Diagnostics, DebugLocksOffReportsOnce)
{
	int saved_level = console_loglevel_setting;
	debug_locks = 1;
	debug_locks_silent = 0;
	console_loglevel_setting = 7;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(console_loglevel_setting, 15) << "all messages reach the console";
	EXPECT_EQ(debug_locks_off(), 0) << "second call";
	EXPECT_EQ(debug_locks_off(), 0) << "third call";

	debug_locks = 1;
	debug_locks_silent = 1;
	console_loglevel_setting = 7;
	EXPECT_EQ(debug_locks_off(), 0) << "silent";
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(console_loglevel_setting, 7);
	debug_locks_silent = 0;

	debug_locks = 1;
	console_loglevel_setting = 0;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(console_loglevel_setting, 0) << "a level of 0 stays";
	console_loglevel_setting = saved_level;
}

TEST(Diagnostics, OopsConsoleMode)
{
	int unblanks = fake_numbers::console_unblank_calls();
	int wakeups = fake_numbers::reader_wakeup_calls();
	oops_console_mode_set(1);
	oops_console_mode_set(1);
	EXPECT_EQ(oops_in_progress, 2);
	oops_console_mode_set(0);
	EXPECT_EQ(oops_in_progress, 1);
	EXPECT_EQ(fake_numbers::console_unblank_calls(), unblanks + 1);
	EXPECT_EQ(fake_numbers::reader_wakeup_calls(), wakeups) << "readers wait until the last oops ends";
	oops_console_mode_set(0);
	EXPECT_EQ(oops_in_progress, 0);
	EXPECT_EQ(fake_numbers::reader_wakeup_calls(), wakeups + 1);
}

TEST(Diagnostics, DelayLoopCounts)
{
	struct {
		const char *what;
		void (*fn)(unsigned long);
		unsigned long arg, lpj, loops;
	} cases[] = {
		{"1 us at lpj 1,000,000", __udelay, 1, 1000000, 250},
		{"100 us at lpj 1,000,000", __udelay, 100, 1000000, 25000},
		{"0 us", __udelay, 0, 1000000, 0},
		{"1000 ns at lpj 1,000,000", __ndelay, 1000, 1000000, 291},
		{"1 ns", __ndelay, 1, 1000000, 0},
	};
	unsigned long saved = loops_per_jiffy;
	for (const auto &c : cases) {
		loops_per_jiffy = c.lpj;
		c.fn(c.arg);
		EXPECT_EQ(fake_numbers::last_delay_loops(), c.loops) << c.what;
	}
	loops_per_jiffy = saved;
}

TEST(Diagnostics, MacPton)
{
	struct {
		const char *what;
		const char *text;
		bool ok;
		u8 mac[6];
	} cases[] = {
		{"plain", "00:11:22:33:44:55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
		{"upper case and a tail", "AA:bb:CC:dd:EE:ff:66", true, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
		{"too short", "00:11:22:33:44:5", false, {}},
		{"dashes", "00-11-22-33-44-55", false, {}},
		{"bad digit", "00:11:22:3g:44:55", false, {}},
		{"empty", "", false, {}},
	};
	for (const auto &c : cases) {
		u8 mac[6] = {1, 2, 3, 4, 5, 6};
		EXPECT_EQ(mac_pton(c.text, mac), c.ok) << c.what;
		const u8 untouched[6] = {1, 2, 3, 4, 5, 6};
		EXPECT_EQ(std::memcmp(mac, c.ok ? c.mac : untouched, 6), 0) << c.what;
	}
}

TEST(Diagnostics, UuidVersionAndVariant)
{
	prandom_seed(12345);
	for (int i = 0; i < 64; i++) {
		uuid_be be;
		uuid_be_gen(&be);
		char text[40];
		std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-", be.b[0], be.b[1],
			      be.b[2], be.b[3], be.b[4], be.b[5], be.b[6], be.b[7], be.b[8], be.b[9]);
		EXPECT_EQ(text[14], '4') << text;
		EXPECT_NE(std::strchr("89ab", text[19]), nullptr) << text;

		uuid_le le;
		uuid_le_gen(&le);
		EXPECT_EQ(le.b[7] >> 4, 4) << "version in the little-endian time-high field";
		EXPECT_EQ(le.b[8] >> 6, 2) << "variant";
	}
}

TEST(Diagnostics, DumpStackPrintsHeaderThenTrace)
{
	fakes::clear_kernel_log();
	dump_stack();
	EXPECT_EQ(fakes::kernel_log(), KERN_DEFAULT "stack header\nstack trace\n");
}

TEST(Diagnostics, TlbDump)
{
	auto &regs = fake_numbers::cp0();
	regs.config1 = 3u << 25;	// four entries
	regs.tlb = {
		{0x0, 0x00400005, (0x1234u << 6) | (3 << 3) | 0x7, (0x1235u << 6) | 0x2},
		{0x0, 0x80002000, 0, 0},		// parked: skipped
		{0x1FE000, 0x7FF00006, 0, 0},	// other ASID: skipped
		{0x6000, 0x10000005, 0x3FFFFFC0 | 0x1, 0},	// 36-bit physical address
	};
	regs.entryhi = 0x00000005;
	regs.index = 9;
	regs.pagemask = 0x1E000;
	fakes::clear_kernel_log();
	tlb_dump_all_entries();
	EXPECT_EQ(fakes::kernel_log(),
		  "Index:  0 pgmask=4kb va=00400000 asid=05\n"
		  "\t[pa=01234000 c=3 d=1 v=1 g=1] [pa=01235000 c=0 d=0 v=1 g=0]\n"
		  "Index:  3 pgmask=16kb va=10000000 asid=05\n"
		  "\t[pa=ffffff000 c=0 d=0 v=0 g=1] [pa=00000000 c=0 d=0 v=0 g=0]\n"
		  "\n");
	EXPECT_EQ(regs.entryhi, 0x00000005u) << "EntryHi restored";
	EXPECT_EQ(regs.index, 9u) << "Index restored";
	EXPECT_EQ(regs.pagemask, 0x1E000u) << "PageMask restored";
	regs.tlb.clear();
}

}  // namespace
