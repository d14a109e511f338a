// Self-test kernel for the small kernel services on the real image: the
// exception table as linked, the kernel-text tests, and the built-in
// parameter table with its text forms.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "../../../kernel/printk/log.h"
#include "../common/test_console.h"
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

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace quarn {

// Stand-ins for the user-copy routines until the architecture's are
// linked: this kernel passes kernel buffers only.
__attribute__((weak)) unsigned long copy_to_user(user_ptr<void> to, const void *from,
						 unsigned long n)
{
	memcpy(reinterpret_cast<void *>(to.addr), from, n);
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

int passed, failed;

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
	const auto *p = reinterpret_cast<const module_param_entry *>(param_table_start);
	const auto *end = reinterpret_cast<const module_param_entry *>(param_table_end);
	for (; p < end; p++)
		if (parameq(p->name, name))
			return p;
	return nullptr;
}

void check_param(const char *name, const char *shown)
{
	char page[4096];
	const module_param_entry *p = find_param(name);
	check(p != nullptr, name, 1, 0);
	if (!p)
		return;
	int n = param_attr_show(p, page);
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

	long unsorted = 0;
	for (const auto *e = begin + 1; e < end; e++)
		if (e[-1].insn > e->insn)
			unsorted++;
	check(unsorted == 0, "the linked table is sorted", 0, unsorted);

	long missed = 0;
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

	char words[] = "printk.time=1 printk.ignore-loglevel";
	const auto *params = reinterpret_cast<const module_param_entry *>(param_table_start);
	unsigned int n = static_cast<unsigned int>(param_table_end - param_table_start) /
			 sizeof(module_param_entry);
	char *r = param_parse_argument_string("Booting kernel", words, params, n, -1, -1, nullptr,
					      nullptr);
	check(r == nullptr, "built-in parameters set from boot words", 0, 1);
	check(printk_time && ignore_loglevel, "both were set", 1, 0);
	check_param("printk.time", "Y\n");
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
		check(e->mode == c.mode, c.path, c.mode, e->mode);
		if (!c.text)
			continue;
		char buf[64] = {};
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
	u32 idx = log_first_idx;
	for (u64 seq = log_first_seq; seq + 1 < log_next_seq; seq++)
		idx = log_next(idx);
	const printk_log_record *msg = log_from_idx(idx);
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
	bool same = strcmp(last_record(got, sizeof(got)), expected) == 0;
	if (!same)
		printk("FAIL stack header \"%s\", expected \"%s\"\n", got, expected);
	check(same, "the stack dump header", 1, 0);
	regs_dump_print_task_header(KERN_INFO);
	check(strncmp(last_record(got, sizeof(got)), "task: ", 6) == 0, "the register dump header", 1,
	      0);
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
	printk("%d passed, %d failed\n", passed, failed);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	arch_halt();
}
