// Self-test kernel for the small kernel services on the real image: the
// exception table as linked, the kernel-text tests, the built-in
// parameter table with its text forms, and the atomic read-modify-write
// loops as the image's compiler made them.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "../../../kernel/printk/log.h"
#include "../common/test_console.h"
#include "atomic_rmw.h"
#include "console.h"
#include "task.h"
#include "extable.h"
#include "init.h"
#include "moduleparam.h"
#include "printk.h"
#include "sections.h"
#include "setup.h"
#include "string.h"
#include "sysctl.h"
#include "../common/sysctl_lookup.h"
#include "vsprintf.h"

// Checks parts of the linked kernel from inside it and reports over the console. The entry at the
// end registers the console, runs five tests in turn, prints the tally, resets the board and does
// not return. The tests report through check(), which counts in two shared counters and prints
// only failures. They also share live kernel state: the parameter test expects untouched defaults
// and puts back the switches it sets, and the dump test reads its results out of the printk log,
// so nothing may be logged between a dump and its reading.
extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace quarn {

// Stand-ins for the user-copy routines until the architecture's are
// linked: this kernel passes kernel buffers only.
__attribute__((weak)) unsigned long copy_to_user(user_ptr<void> to, const void *from,
						 unsigned long n)
{
	memcpy(reinterpret_cast<void *>(to.addr), from, n);
	// The result counts the bytes left uncopied, so 0 is success.
	return 0;
}

__attribute__((weak)) unsigned long copy_from_user(void *to, user_ptr<const void> from,
						   unsigned long n)
{
	memcpy(to, reinterpret_cast<const void *>(from.addr), n);
	return 0;
}

}  // namespace quarn

namespace {

using namespace quarn;

// These count check() calls, not tests. The address of passed also serves test_extable() as an
// address that is data and not code.
int passed, failed;

// Only ok decides the outcome; expected and actual are just printed. Callers with a plain
// condition therefore pass constants such as 1, 0, which read "expected 1 got 0" on failure.
void check(bool ok, const char *name, long expected, long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected %ld got %ld\n", name, expected, actual);
}

const module_param_entry *find_param(const char *name)
{
	// The table lies between two linker symbols and end is one past the last entry, so an empty
	// table falls straight through to nullptr.
	const auto *p = reinterpret_cast<const module_param_entry *>(param_table_start);
	const auto *end = reinterpret_cast<const module_param_entry *>(param_table_end);
	for (; p < end; p++)
		if (parameq(p->name, name))
			return p;
	return nullptr;
}

// A parameter that is found counts as two checks, its presence and its text; a missing one counts
// as a single failure. The shown text includes the newline.
void check_param(const char *name, const char *shown)
{
	char page[4096];
	const module_param_entry *p = find_param(name);
	check(p != nullptr, name, 1, 0);
	if (!p)
		return;
	int n = param_attr_show(p, page);
	// Testing n first keeps strcmp() away from the uninitialised page when nothing was written.
	bool same = n > 0 && strcmp(page, shown) == 0;
	if (!same)
		printk("FAIL %s shows \"%s\", expected \"%s\"\n", name, n > 0 ? page : "", shown);
	check(same, name, 1, 0);
}

void test_extable()
{
	const auto *begin = reinterpret_cast<const exception_table_entry *>(ex_table_start);
	const auto *end = reinterpret_cast<const exception_table_entry *>(ex_table_end);
	long count = end - begin;
	check(count > 0, "the image has fixup entries", 1, count);

	// Counts neighbours in the wrong order; equal addresses pass. With an empty table begin + 1 is
	// not below end, so the loop does not run.
	long unsorted = 0;
	for (const auto *e = begin + 1; e < end; e++)
		if (e[-1].insn > e->insn)
			unsorted++;
	check(unsorted == 0, "the linked table is sorted", 0, unsorted);

	long missed = 0;
	// Compares entry pointers, not contents: of two entries with the same instruction address at
	// least one would count as missed, though the order check lets them pass.
	for (const auto *e = begin; e < end; e++)
		if (extable_find_fixup_entry(e->insn) != e)
			missed++;
	check(missed == 0, "every entry is found by its instruction", 0, missed);
	check(extable_find_fixup_entry(reinterpret_cast<unsigned long>(&passed)) == nullptr,
	      "an address without an entry", 0, 1);

	auto text = reinterpret_cast<unsigned long>(&test_extable);
	check(kernel_address_is_text(text), "a function is kernel text", 1, 0);
	check(kernel_core_text_check(text), "a function is core text", 1, 0);
	check(!kernel_address_is_text(reinterpret_cast<unsigned long>(&passed)),
	      "data is not text", 0, 1);
	check(!kernel_address_is_text(reinterpret_cast<unsigned long>(image_base)),
	      "the exception-vector room is not text", 0, 1);
	auto boot = reinterpret_cast<unsigned long>(boot_text_start);
	// The unary plus turns the array symbols into pointers, so addresses are compared. Without
	// boot text the start symbol would mark no boot code, and the checks are skipped.
	if (+boot_text_end > +boot_text_start) {
		check(kernel_core_text_check(boot), "boot text counts while booting", 1, 0);
		check(kernel_address_is_text(boot), "boot text is text", 1, 0);
	}
}

void test_params()
{
	check_param("printk.time", "N\n");
	check_param("printk.console_suspend", "Y\n");
	check_param("panic", "0\n");
	check_param("pause_on_oops", "0\n");

	// An array gives the parser a writable copy. The words cover two spellings: one with a value,
	// and one with no value and a dash where the variable has an underscore.
	char words[] = "printk.time=1 printk.ignore-loglevel";
	const auto *params = reinterpret_cast<const module_param_entry *>(param_table_start);
	// The distance in bytes divided by the entry size gives the number of entries.
	unsigned int n = static_cast<unsigned int>(param_table_end - param_table_start) /
			 sizeof(module_param_entry);
	char *r = param_parse_argument_string("Booting kernel", words, params, n, -1, -1, nullptr,
					      nullptr);
	check(r == nullptr, "built-in parameters set from boot words", 0, 1);
	// Reads the variables themselves, so a parser that merely accepted the words would not pass.
	check(printk_time && ignore_loglevel, "both were set", 1, 0);
	check_param("printk.time", "Y\n");
	// Cleared again so that the later tests do not log under changed settings.
	printk_time = false;
	ignore_loglevel = false;
}

// The base tree as the proc layer will see it, read through the handlers
// (kernel addresses pass as user ones while the kernel boots).
void test_sysctl_tree()
{
	struct {
		const char *path;
		u16 mode;
		// A null text limits the case to the entry's presence and mode.
		const char *text;
	} cases[] = {
		{"kernel/printk", 0644, "7\t4\t1\t7\n"},
		{"kernel/printk_ratelimit", 0644, "5\n"},
		{"kernel/printk_ratelimit_burst", 0644, "10\n"},
		{"kernel/printk_delay", 0644, "0\n"},
		{"kernel/panic", 0644, "0\n"},
		{"kernel/panic_on_oops", 0644, "0\n"},
		{"kernel/ctrl-alt-del", 0644, "1\n"},
		{"kernel/poweroff_cmd", 0644, "/sbin/poweroff\n"},
		{"kernel/ngroups_max", 0444, "65536\n"},
		{"kernel/cap_last_cap", 0444, "37\n"},
		{"kernel/sysctl_writes_strict", 0644, "0\n"},
		{"kernel/dmesg_restrict", 0644, "0\n"},
		{"kernel/kptr_restrict", 0644, "0\n"},
		{"kernel/tainted", 0644, "0\n"},
		{"vm/min_free_kbytes", 0644, nullptr},
	};
	for (const auto &c : cases) {
		sysctl_table_entry *e = selftest::sysctl_find_entry(sysctl_base_table, c.path);
		check(e != nullptr, c.path, 1, 0);
		if (!e)
			continue;
		// A mismatch is printed in decimal: 0644 appears as 420 and 0444 as 292.
		check(e->mode == c.mode, c.path, c.mode, e->mode);
		if (!c.text)
			continue;
		char buf[64] = {};
		// The length goes in as 63, one less than the buffer, and comes back as the bytes read.
		// The terminator at buf[len] thus fits even after a full read; "7\t4\t1\t7\n" puts it at
		// buf[8].
		size_t len = sizeof(buf) - 1;
		loff_t pos = 0;
		int r = e->proc_handler(e, 0, user_ptr<void>(reinterpret_cast<uintptr_t>(buf)), &len,
					&pos);
		buf[len] = 0;
		bool same = r == 0 && strcmp(buf, c.text) == 0;
		if (!same)
			printk("FAIL %s reads \"%s\" (%d)\n", c.path, buf, r);
		check(same, c.path, 1, 0);
	}
	static const char *const dirs[] = {"kernel", "vm", "fs", "debug", "dev",
					   "kernel/usermodehelper", "fs/inotify", "fs/epoll"};
	for (const char *dir : dirs) {
		sysctl_table_entry *e = selftest::sysctl_find_entry(sysctl_base_table, dir);
		check(e && e->mode == 0555 && e->child, dir, 1, 0);
	}
}

// The text of the newest record.
const char *last_record(char *buf, size_t size)
{
	// An index cannot be computed from a sequence number, so the records are walked one by one.
	// With first 5 and next 8 the loop steps over 5 and 6 and stops at 7. The log must hold at
	// least one record.
	u32 idx = log_first_idx;
	for (u64 seq = log_first_seq; seq + 1 < log_next_seq; seq++)
		idx = log_next(idx);
	const printk_log_record *msg = log_from_idx(idx);
	// The text is copied by its stored length and cut to leave room for the terminator: at most
	// 159 bytes for a buffer of 160.
	size_t n = msg->text_len < size - 1 ? msg->text_len : size - 1;
	memcpy(buf, msg->text(), n);
	buf[n] = 0;
	return buf;
}

void test_dump_headers()
{
	char expected[96], got[160];
	snprintf(expected, sizeof(expected), "CPU: 0 PID: %d Comm: %s Not tainted 1.0.0 #1",
		 get_current()->pid, get_current()->comm);
	stack_dump_print_header(KERN_INFO);
	// The record is fetched before the failure message below, which would itself become the newest
	// one.
	bool same = strcmp(last_record(got, sizeof(got)), expected) == 0;
	if (!same)
		printk("FAIL stack header \"%s\", expected \"%s\"\n", got, expected);
	check(same, "the stack dump header", 1, 0);
	regs_dump_print_task_header(KERN_INFO);
	// Only the six characters of the prefix are compared; the rest of the line is not checked.
	check(strncmp(last_record(got, sizeof(got)), "task: ", 6) == 0, "the register dump header", 1,
	      0);
}

// Each operation on a word: what it returns and what it leaves.
struct rmw_case {
	const char *name;
	u32 (*run)(u32 *word, u32 value);
	// The fetch_* cases return the word before the operation, the *_fetch cases the word after it.
	// Several cases wrap: 0xf0f0f0f0 + 0x10101010 leaves 0x01010100, and 5 - 7 gives 0xfffffffe.
	u32 before, value, returned, after;
};
const rmw_case rmw_cases[] = {
	{"fetch_add", [](u32 *w, u32 v) { return rmw_fetch_add(w, v, __ATOMIC_RELAXED); }, 0xf0f0f0f0, 0x10101010,
	 0xf0f0f0f0, 0x01010100},
	{"add_fetch", [](u32 *w, u32 v) { return rmw_add_fetch(w, v, __ATOMIC_SEQ_CST); }, 0xfffffffe, 3, 1, 1},
	{"fetch_sub", [](u32 *w, u32 v) { return rmw_fetch_sub(w, v, __ATOMIC_RELEASE); }, 1, 2, 1, 0xffffffff},
	{"sub_fetch", [](u32 *w, u32 v) { return rmw_sub_fetch(w, v, __ATOMIC_ACQUIRE); }, 5, 7, 0xfffffffe,
	 0xfffffffe},
	{"fetch_and", [](u32 *w, u32 v) { return rmw_fetch_and(w, v, __ATOMIC_RELAXED); }, 0xff00ff00, 0x0ff00ff0,
	 0xff00ff00, 0x0f000f00},
	{"and_fetch", [](u32 *w, u32 v) { return rmw_and_fetch(w, v, __ATOMIC_ACQ_REL); }, 0xff00ff00, 0x0ff00ff0,
	 0x0f000f00, 0x0f000f00},
	{"fetch_or", [](u32 *w, u32 v) { return rmw_fetch_or(w, v, __ATOMIC_RELAXED); }, 0x0000ff00, 0x00ff0000,
	 0x0000ff00, 0x00ffff00},
	{"or_fetch", [](u32 *w, u32 v) { return rmw_or_fetch(w, v, __ATOMIC_RELAXED); }, 0x0000ff00, 0x00ff0000,
	 0x00ffff00, 0x00ffff00},
	{"fetch_xor", [](u32 *w, u32 v) { return rmw_fetch_xor(w, v, __ATOMIC_RELAXED); }, 0xffff0000, 0x0ff00ff0,
	 0xffff0000, 0xf00f0ff0},
	{"xor_fetch", [](u32 *w, u32 v) { return rmw_xor_fetch(w, v, __ATOMIC_SEQ_CST); }, 0xffff0000, 0x0ff00ff0,
	 0xf00f0ff0, 0xf00f0ff0},
	{"exchange", [](u32 *w, u32 v) { return rmw_exchange(w, v, __ATOMIC_ACQUIRE); }, 0x12345678, 0x9abcdef0,
	 0x12345678, 0x9abcdef0},
	// A compare-exchange that finds 7 stores the value; one that finds
	// anything else returns what it found through expected.
	{"compare_exchange of a match",
	 [](u32 *w, u32 v) {
		 // Success must leave expected at 7; a failed exchange shows up as ~0u.
		 u32 expected = 7;
		 return rmw_compare_exchange(w, &expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED) ? expected
													  : ~0u;
	 },
	 7, 9, 7, 9},
	{"compare_exchange of another value",
	 [](u32 *w, u32 v) {
		 // The weak form may fail without cause, but with 8 in the word it has to fail anyway, so
		 // the result is fixed: 8 is returned and the word stays 8.
		 u32 expected = 7;
		 return rmw_compare_exchange(w, &expected, v, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED) ? ~0u
													 : expected;
	 },
	 8, 9, 8, 8},
};

enum class rmw_state : u32 { idle = 3, busy = 0x80000001 };

void test_atomics()
{
	for (const rmw_case &c : rmw_cases) {
		u32 word = c.before;
		u32 returned = c.run(&word, c.value);
		// Prints both results, since the check() below reports only the word and would show equal
		// numbers if just the returned value were wrong.
		if (returned != c.returned || word != c.after)
			printk("FAIL %s of %#x with %#x: returned %#x, left %#x\n", c.name, c.before, c.value, returned,
			       word);
		check(returned == c.returned && word == c.after, c.name, c.after, word);
	}
	// Signed words, pointers and enumerations go through the same loops.
	int count = -1;
	check(rmw_add_fetch(&count, -2, __ATOMIC_RELAXED) == -3 && count == -3, "a signed add", -3, count);
	int first = 0, second = 0;
	int *slot = &first;
	check(rmw_exchange(&slot, &second, __ATOMIC_RELAXED) == &first && slot == &second, "a pointer exchange", 1,
	      slot == &second);
	// seen is out of date, as slot now holds &second. The exchange must refuse, write &second into
	// seen and not store the null pointer.
	int *seen = &first;
	check(!rmw_compare_exchange(&slot, &seen, nullptr, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED) &&
		      seen == &second && slot == &second,
	      "a pointer compare-exchange that fails", 1, seen == &second);
	rmw_state state = rmw_state::idle;
	check(rmw_exchange(&state, rmw_state::busy, __ATOMIC_RELAXED) == rmw_state::idle && state == rmw_state::busy,
	      "an enumeration exchange", 1, state == rmw_state::busy);
	volatile u32 flags = 1;
	check(rmw_fetch_or(&flags, 6u, __ATOMIC_RELAXED) == 1 && flags == 7, "a volatile word", 7, flags);
}

volatile quarn::u32 *const uart = reinterpret_cast<volatile quarn::u32 *>(0xB8058000);
volatile quarn::u32 *const reset_register = reinterpret_cast<volatile quarn::u32 *>(0xB8008000);

}  // namespace

void __wrap_boot_main_sequence()
{
	test_console_register();
	test_extable();
	test_params();
	test_sysctl_tree();
	test_dump_headers();
	test_atomics();
	printk("%d passed, %d failed\n", passed, failed);
	// Polls the port before the reset, so that the tally is not cut off on its way out.
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	// Keeps the function from returning while the reset takes hold.
	arch_halt();
}
