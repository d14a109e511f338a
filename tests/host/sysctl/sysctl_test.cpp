// The sysctl handlers: number parsing and printing, bounds, conversions,
// the write-position policy, strings, bit ranges, taint and cad_pid, and
// the binary sysctl call.
#include "../kernel_errno.h"

#include "../fakes.h"
#include "errno.h"
#include "fake_sysctl_env.h"
#include "printk.h"
#include "sysctl.h"
#include "utsname.h"

using namespace quarn;

extern "C" long syscall_sysctl(user_ptr<void> args);

namespace quarn {
sysctl_table_entry *uts_registered_for_tests();
}

namespace {

// Host memory plays the part of user memory. The const is dropped by the cast, so a handler may
// write only where the caller passed a writable buffer.
user_ptr<void> user(const void *p)
{
	return user_ptr<void>(reinterpret_cast<uintptr_t>(p));
}

// One open file of an entry: reads and writes advance its position.
struct open_file {
	sysctl_table_entry *entry;
	// Kept between calls on the same object, as in a file that stays open. A temporary
	// open_file{...} starts at 0 again, which is why the tests use one wherever a fresh open is
	// meant.
	loff_t pos = 0;

	// The text a read of up to size bytes gives, or "error N".
	std::string read(size_t size = 256)
	{
		std::vector<char> buf(size);
		// Goes in as the room in the buffer and comes back as the number of bytes produced, so the
		// text is cut to it and needs no NUL.
		size_t len = size;
		int r = entry->proc_handler(entry, 0, user(buf.data()), &len, &pos);
		if (r)
			return "error " + std::to_string(r);
		return std::string(buf.data(), len);
	}
	// The result; *consumed gets the byte count the handler reports.
	int write(const std::string &text, size_t *consumed = nullptr)
	{
		// The text is passed without its NUL, so a handler has to go by the length. The handler
		// then replaces the length with what it used up.
		size_t len = text.size();
		int r = entry->proc_handler(entry, 1, user(text.data()), &len, &pos);
		if (consumed)
			*consumed = len;
		return r;
	}
};

class SysctlTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakes::clear_kernel_log();
		fake_sysctl::reset();
		// The policy is a global that decides what a write at a non-zero position does. Legacy
		// mode keeps it out of the way, and also keeps other tests from using up the warning that
		// is printed only once.
		sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	}
	void TearDown() override { sysctl_writes_strict = SYSCTL_WRITES_WARN; }
};

// The vector length comes from the size field: sizeof(printk_levels) over the size of an int makes
// four values.
int printk_levels[4] = {7, 4, 1, 7};
sysctl_table_entry printk_entry = {"printk", printk_levels, sizeof(printk_levels), 0644,
				   nullptr, proc_dointvec, nullptr, nullptr, nullptr};

TEST_F(SysctlTest, AVectorReadsOnceWithTabsAndANewline)
{
	open_file f{&printk_entry};
	EXPECT_EQ(f.read(), "7\t4\t1\t7\n");
	// The first read moved the position off 0, which the handler takes as the end. Without that, a
	// reader looping until an empty read would never finish.
	EXPECT_EQ(f.read(), "") << "a second read on the same file gives end of file";
	open_file small{&printk_entry};
	EXPECT_EQ(small.read(3), "7\t4") << "a short buffer cuts the text";
}

int one_int;
sysctl_table_entry int_entry = {"value", &one_int, sizeof(one_int), 0644, nullptr,
				proc_dointvec, nullptr, nullptr, nullptr};

TEST_F(SysctlTest, IntegerWrites)
{
	// A stored value of 5 means that the write left the integer alone. In the first row 12 and the
	// space after it make three bytes, and 34 has no element to go to. The smallest int is written
	// as -2147483647 - 1 because 2147483648 alone does not fit an int.
	struct {
		const char *what;
		const char *text;
		int result;
		int stored;
		size_t consumed;
	} cases[] = {
		{"the value beyond the vector stays unconsumed", "12 34\n", 0, 12, 3},
		{"the smallest int", "-2147483648", 0, -2147483647 - 1, 11},
		{"one beyond the largest int", "2147483648", -EINVAL, 5, 0},
		{"hexadecimal", "0x10", 0, 16, 4},
		{"octal", "010", 0, 8, 3},
		{"a letter right after the number", "12a", -EINVAL, 5, 0},
		{"only white space", "  \n", -EINVAL, 5, 0},
		{"a number too long to be one", "0000000000000000000001", -EINVAL, 5, 0},
		{"a lone minus sign", "-", -EINVAL, 5, 0},
	};
	for (const auto &c : cases) {
		one_int = 5;
		open_file f{&int_entry};
		size_t consumed = 0;
		EXPECT_EQ(f.write(c.text, &consumed), c.result) << c.what;
		EXPECT_EQ(one_int, c.stored) << c.what;
		// The count is compared on success only, so the 0 in the failing rows is a filler.
		if (c.result == 0)
			EXPECT_EQ(consumed, c.consumed) << c.what;
	}
}

TEST_F(SysctlTest, ABadUserBuffer)
{
	static char page[32];
	// Any copy to or from this page now fails. The range stays set until it is cleared, so the
	// clear at the end keeps later tests from failing too.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(page),
				    reinterpret_cast<uintptr_t>(page) + sizeof(page));
	size_t len = sizeof(page);
	loff_t pos = 0;
	EXPECT_EQ(proc_dointvec(&int_entry, 0, user(page), &len, &pos), -EFAULT);
	// Length and position are both passed by pointer and may have been changed by the failed read,
	// so they are set again.
	len = 4;
	pos = 0;
	EXPECT_EQ(proc_dointvec(&int_entry, 1, user(page), &len, &pos), -EFAULT);
	fakes::clear_user_fault_range();
}

int bounded;
int one_bound = 1;
// Both bounds point to the same 1, which makes the switch one-way: 1 is accepted and 0 never is.
sysctl_table_entry modules_disabled_entry = {"modules_disabled", &bounded, sizeof(int), 0644,
					     nullptr, proc_dointvec_minmax, nullptr, &one_bound,
					     &one_bound};
// Shares its variable with the entry above, so the read at the end of the bounds test sees the 1
// written there.
sysctl_table_entry admin_entry = {"dmesg_restrict", &bounded, sizeof(int), 0644, nullptr,
				  proc_dointvec_minmax_admin, nullptr, nullptr, &one_bound};

TEST_F(SysctlTest, Bounds)
{
	// 0 is outside the bounds, which is fine as a start, since they are applied to written values
	// and not to the one already stored.
	bounded = 0;
	open_file f{&modules_disabled_entry};
	EXPECT_EQ(f.write("1"), 0);
	EXPECT_EQ(bounded, 1);
	open_file g{&modules_disabled_entry};
	EXPECT_EQ(g.write("0"), -EINVAL) << "below the lower bound";
	EXPECT_EQ(bounded, 1);

	fake_sysctl::set_capable(false);
	open_file h{&admin_entry};
	// The text is no number, so a handler that parsed first would answer -EINVAL instead.
	EXPECT_EQ(h.write("zz"), -EPERM) << "refused before anything is parsed";
	EXPECT_EQ(h.read(), "1\n") << "reading needs no capability";
}

unsigned long ulong_value = 7;
unsigned long ulong_max = 100;
// The lower bound is null and so not checked; a negative number is refused because the type is
// unsigned.
sysctl_table_entry ulong_entry = {"ulong", &ulong_value, sizeof(ulong_value), 0644, nullptr,
				  proc_doulongvec_minmax, nullptr, nullptr, &ulong_max};

TEST_F(SysctlTest, UnsignedVectorsRefuseNegativeAndOutOfRangeValues)
{
	open_file f{&ulong_entry};
	EXPECT_EQ(f.write("1000"), -EINVAL) << "above the upper bound: refused, not ignored";
	EXPECT_EQ(ulong_value, 7u);
	open_file g{&ulong_entry};
	EXPECT_EQ(g.write("-5"), -EINVAL) << "negative: refused, not ignored";
	EXPECT_EQ(ulong_value, 7u);
	open_file h{&ulong_entry};
	EXPECT_EQ(h.write("99\n"), 0);
	EXPECT_EQ(ulong_value, 99u);
	open_file r{&ulong_entry};
	EXPECT_EQ(r.read(), "99\n");
}

unsigned long jiffies_ul = 250;
sysctl_table_entry ms_entry = {"ms", &jiffies_ul, sizeof(jiffies_ul), 0644, nullptr,
			       proc_doulongvec_ms_jiffies_minmax, nullptr, nullptr, nullptr};
// One variable serves three entries that show it in different units: seconds, user clock ticks and
// milliseconds. A write through one therefore changes what the others read.
int jiffies_int = 1250;
sysctl_table_entry jiffies_entry = {"printk_ratelimit", &jiffies_int, sizeof(int), 0644, nullptr,
				    proc_dointvec_jiffies, nullptr, nullptr, nullptr};
sysctl_table_entry userhz_entry = {"userhz", &jiffies_int, sizeof(int), 0644, nullptr,
				   proc_dointvec_userhz_jiffies, nullptr, nullptr, nullptr};
sysctl_table_entry int_ms_entry = {"int_ms", &jiffies_int, sizeof(int), 0644, nullptr,
				   proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr};

TEST_F(SysctlTest, TickConversions)
{
	EXPECT_EQ(open_file{&jiffies_entry}.read(), "5\n") << "1250 ticks are 5 s";
	EXPECT_EQ(open_file{&jiffies_entry}.write("2"), 0);
	// 2 seconds at 250 ticks each.
	EXPECT_EQ(jiffies_int, 500);
	// 8589935 * 250 is 2147483750, just past the largest int, 2147483647. One second less would
	// still fit.
	EXPECT_EQ(open_file{&jiffies_entry}.write("8589935"), -EINVAL);
	EXPECT_EQ(open_file{&jiffies_entry}.write("-1"), 0);
	EXPECT_EQ(jiffies_int, -250);
	EXPECT_EQ(open_file{&jiffies_entry}.read(), "-1\n");

	jiffies_int = 250;
	EXPECT_EQ(open_file{&userhz_entry}.read(), "100\n") << "one second in user clock ticks";
	// One above 2147483647 / 250 * 100, which is 858993400 in whole numbers. The limit is on the
	// value as written, before it is converted.
	EXPECT_EQ(open_file{&userhz_entry}.write("858993401"), -EINVAL);
	EXPECT_EQ(open_file{&int_ms_entry}.read(), "1000\n");

	EXPECT_EQ(open_file{&ms_entry}.read(), "1000\n");
	// A tick lasts 4 ms, so 400 ms are 100 ticks.
	EXPECT_EQ(open_file{&ms_entry}.write("400"), 0);
	EXPECT_EQ(jiffies_ul, 100u);
}

// Eight bytes hold seven characters and the NUL. The tests share this buffer, so each one has to
// set or know its content first.
char text[8] = "x";
sysctl_table_entry string_entry = {"hostname", text, sizeof(text), 0644, nullptr, proc_dostring,
				   nullptr, nullptr, nullptr};

TEST_F(SysctlTest, Strings)
{
	open_file f{&string_entry};
	EXPECT_EQ(f.read(), "x\n");
	EXPECT_EQ(f.read(), "");
	EXPECT_EQ(open_file{&string_entry}.write("abc\ndef"), 0);
	EXPECT_STREQ(text, "abc") << "a newline ends the text";
	EXPECT_EQ(open_file{&string_entry}.write("0123456789"), 0);
	EXPECT_STREQ(text, "0123456") << "at most the buffer minus one";
	open_file partial{&string_entry};
	// Moves the position to 3, where the next read goes on. The newline is added only when the end
	// of the text is reached.
	EXPECT_EQ(partial.read(3), "012");
	EXPECT_EQ(partial.read(10), "3456\n") << "the rest from the position";
}

TEST_F(SysctlTest, WritesAtAPositionInStrictMode)
{
	sysctl_writes_strict = SYSCTL_WRITES_STRICT;
	one_int = 1;
	open_file f{&int_entry};
	EXPECT_EQ(f.write("2"), 0);
	size_t consumed = 0;
	// The position is 1 after the first write, so strict mode drops this one. It reports all bytes
	// as used, because a caller that saw 0 would try again.
	EXPECT_EQ(f.write("3", &consumed), 0) << "reported as success";
	EXPECT_EQ(consumed, 1u);
	EXPECT_EQ(one_int, 2) << "nothing changed";
	// The dropped write moves the position as well: one byte each makes 2.
	EXPECT_EQ(f.pos, 2);

	strcpy(text, "abc");
	open_file s{&string_entry};
	// The write starts at index 2, so X replaces c, and Y and a new NUL follow.
	s.pos = 2;
	EXPECT_EQ(s.write("XY"), 0);
	EXPECT_STREQ(text, "abXY") << "a string continues at the position";
	open_file beyond{&string_entry};
	// The text is four characters long, so a write at 6 would leave a gap behind its NUL. It is
	// dropped, and here the position stays.
	beyond.pos = 6;
	EXPECT_EQ(beyond.write("Z"), 0);
	EXPECT_STREQ(text, "abXY") << "beyond the text nothing happens";
	EXPECT_EQ(beyond.pos, 6);
}

TEST_F(SysctlTest, WritesAtAPositionWarnOnceAndStartOver)
{
	sysctl_writes_strict = SYSCTL_WRITES_WARN;
	open_file f{&int_entry};
	EXPECT_EQ(f.write("2"), 0);
	// This write is at position 1 and the next at 2. Both would warn, but the log below holds one
	// message.
	EXPECT_EQ(f.write("3"), 0);
	EXPECT_EQ(one_int, 3) << "treated as a write from the start";
	EXPECT_EQ(f.write("4"), 0);
	// An octal escape takes at most three digits, so \0014 is the byte 1 followed by the character
	// 4, the log level prefix.
	EXPECT_EQ(fakes::kernel_log(),
		  "\0014swapper wrote to value when file position was not 0!\n"
		  "This will not be supported in the future. To silence this\n"
		  "warning, set kernel.sysctl_writes_strict = -1\n")
		<< "the warning is printed once per boot";
}

unsigned long bits[2];
// The size field counts bits here, 64 of them, and not bytes as in the integer and string entries.
sysctl_table_entry bits_entry = {"ports", bits, 64, 0644, nullptr, proc_do_bit_ranges, nullptr,
				 nullptr, nullptr};

TEST_F(SysctlTest, BitRanges)
{
	// Bits 1, 2, 3 and 7 are 2 + 4 + 8 + 128 = 0x8e. Neighbouring bits are joined into a range
	// when printed.
	bits[0] = (1ul << 1) | (1ul << 2) | (1ul << 3) | (1ul << 7);
	bits[1] = 0;
	EXPECT_EQ(open_file{&bits_entry}.read(), "1-3,7\n");

	// A bit outside the written list, so that replacing the set can be told from adding to it.
	bits[0] = 1ul << 20;
	EXPECT_EQ(open_file{&bits_entry}.write("1-3,7\n"), 0);
	EXPECT_EQ(bits[0], 0x8eul) << "a write at position 0 replaces the set";
	open_file later{&bits_entry};
	// Any position other than 0 marks a continued write, which must not clear what earlier parts
	// have set.
	later.pos = 1;
	EXPECT_EQ(later.write("40,63"), 0);
	EXPECT_EQ(bits[0], 0x8eul) << "a later write adds";
	// An unsigned long has 32 bits here, so 40 and 63 are bits 8 and 31 of the second word.
	EXPECT_EQ(bits[1], (1ul << 8) | (1ul << 31));

	EXPECT_EQ(open_file{&bits_entry}.write("64"), -EINVAL) << "beyond the bitmap";
	EXPECT_EQ(open_file{&bits_entry}.write("5-2"), -EINVAL) << "a range backwards";
	// Both refused writes were at position 0, where a good one replaces the set, so the old bits
	// may be given up only after the whole text has parsed.
	EXPECT_EQ(bits[0], 0x8eul) << "nothing changes on error";
}

// No data pointer is needed, because the handler gets the mask from taint_mask_get and hands new
// bits to add_taint.
sysctl_table_entry taint_entry = {"tainted", nullptr, sizeof(long), 0644, nullptr, proc_dotaint,
				  nullptr, nullptr, nullptr};
sysctl_table_entry cad_entry = {"cad_pid", nullptr, sizeof(int), 0600, nullptr, proc_docadpid,
				nullptr, nullptr, nullptr};

TEST_F(SysctlTest, TaintAndCadPid)
{
	fake_sysctl::set_taint_mask(0x220);
	// 0x220 is 512 + 32, printed in decimal.
	EXPECT_EQ(open_file{&taint_entry}.read(), "544\n");
	EXPECT_EQ(open_file{&taint_entry}.write("0x41"), 0);
	// 0x41 is 64 + 1, so bits 6 and 0 are added, one call for each bit and the lowest first.
	EXPECT_EQ(fake_sysctl::taints_added(), (std::vector<unsigned int>{0, 6}));
	fake_sysctl::set_capable(false);
	EXPECT_EQ(open_file{&taint_entry}.write("1"), -EPERM);

	// cad_pid is still null here, which reads as 0. The capability is off by now, so neither
	// reading nor writing this entry depends on it.
	EXPECT_EQ(open_file{&cad_entry}.read(), "0\n");
	fake_sysctl::set_known_pid(42);
	// 41 is a valid number, but find_get_pid knows only 42, so the error says that there is no
	// such process.
	EXPECT_EQ(open_file{&cad_entry}.write("41"), -ESRCH);
	EXPECT_EQ(open_file{&cad_entry}.write("42"), 0);
	EXPECT_EQ(open_file{&cad_entry}.read(), "42\n");
}

// Has to match the argument record that the system call copies in, field for field.
struct sysctl_args {
	const int *name;
	int nlen;
	void *oldval;
	unsigned int *oldlenp;
	void *newval;
	unsigned int newlen;
	unsigned int unused[4];
};

TEST_F(SysctlTest, TheBinaryCallOnlyWarns)
{
	// Six fields and four spare words of 4 bytes each make 40, which holds only where pointers
	// take 4 bytes.
	static_assert(sizeof(sysctl_args) == 40);
	int version[] = {1, 4};
	unsigned int oldlen = 16;
	char old[16];
	sysctl_args a = {version, 2, old, &oldlen, nullptr, 0, {}};
	EXPECT_EQ(syscall_sysctl(user(&a)), -ENOSYS);
	// The call fails before it reports any length back.
	EXPECT_EQ(oldlen, 16u);
	EXPECT_EQ(fakes::kernel_log(), "") << "the version query is not reported";

	int other[] = {1, 2, 3};
	a = {other, 3, nullptr, nullptr, nullptr, 0, {}};
	EXPECT_EQ(syscall_sysctl(user(&a)), -ENOSYS);
	// The same name a second time must add nothing to the log, which is checked after both calls.
	EXPECT_EQ(syscall_sysctl(user(&a)), -ENOSYS);
	// Each number is logged as a piece of its own, and the \001c in front marks it as continuing
	// the line.
	EXPECT_EQ(fakes::kernel_log(),
		  "\0016warning: process `swapper' used the deprecated sysctl system call with "
		  "\001c1.\001c2.\001c3.\001c\n")
		<< "once per name";

	a.nlen = 11;
	EXPECT_EQ(syscall_sysctl(user(&a)), -ENOTDIR);
	a = {other, 3, old, nullptr, nullptr, 0, {}};
	EXPECT_EQ(syscall_sysctl(user(&a)), -EFAULT) << "an old value without its length";
	// The record itself becomes unreadable, so the call has to fail while copying it, before it
	// can look at any field.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(&a),
				    reinterpret_cast<uintptr_t>(&a) + sizeof(a));
	EXPECT_EQ(syscall_sysctl(user(&a)), -EFAULT) << "an unreadable argument record";
	fakes::clear_user_fault_range();
}

}  // namespace

namespace {

// What the UTS initcall registers, as the proc layer would get it.
sysctl_table_entry *uts_entry(const char *name)
{
	// The registered root is a directory whose child points to the entries. They end with one that
	// has a null name, which is what stops the loop.
	sysctl_table_entry *kernel_dir = uts_registered_for_tests();
	for (sysctl_table_entry *e = kernel_dir->child; e->procname; e++)
		if (std::string(e->procname) == name)
			return e;
	return nullptr;
}

TEST_F(SysctlTest, TheUtsEntries)
{
	struct {
		const char *name;
		u16 mode;
		const char *text;
	} cases[] = {
		{"ostype", 0444, "Quarn\n"},
		{"osrelease", 0444, "1.0.0\n"},
		{"version", 0444, "#1 Mon Dec 21 12:00:00 UTC 2026\n"},
		{"hostname", 0644, "(none)\n"},
		{"domainname", 0644, "(none)\n"},
	};
	for (const auto &c : cases) {
		sysctl_table_entry *e = uts_entry(c.name);
		ASSERT_NE(e, nullptr) << c.name;
		// The three build-time texts are read-only, and the two names can be changed by the owner.
		EXPECT_EQ(e->mode, c.mode) << c.name;
		EXPECT_EQ(open_file{e}.read(), c.text) << c.name;
	}

	sysctl_table_entry *host = uts_entry("hostname");
	// 70 characters are more than fit. The write still succeeds and the rest is cut off.
	EXPECT_EQ(open_file{host}.write(std::string(70, 'h') + "\n"), 0);
	EXPECT_EQ(std::string(init_uts_ns.name.nodename), std::string(64, 'h'))
		<< "at most 64 characters and the zero";
	// Exactly one notice, so the reads above sent none and the write sent its own once.
	ASSERT_EQ(fake_sysctl::polls_notified().size(), 1u);
	EXPECT_EQ(fake_sysctl::polls_notified()[0], host->poll) << "pollers of that entry";
	// An activity of 0 means neither readers nor a writer hold it. A handler that returned without
	// releasing it would block the next access to the names.
	EXPECT_EQ(uts_sem.activity, 0) << "the semaphore is released";

	uts_sysctl_poll_notify(UTS_PROC_DOMAINNAME);
	EXPECT_EQ(fake_sysctl::polls_notified().back(), uts_entry("domainname")->poll);
	// init_uts_ns is shared by the whole test program and reset does not restore it, so the long
	// name would otherwise show up in later reads.
	strcpy(init_uts_ns.name.nodename, UTS_NODENAME);
}

}  // namespace
