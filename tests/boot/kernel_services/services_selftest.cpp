// Self-test kernel for the small kernel services on the real image: the
// exception table as linked, the kernel-text tests, and the built-in
// parameter table with its text forms.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "../common/test_console.h"
#include "extable.h"
#include "init.h"
#include "moduleparam.h"
#include "printk.h"
#include "sections.h"
#include "setup.h"
#include "string.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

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

volatile quarn::u32 *const uart = reinterpret_cast<volatile quarn::u32 *>(0xB8058000);
volatile quarn::u32 *const reset_register = reinterpret_cast<volatile quarn::u32 *>(0xB8008000);

}  // namespace

void __wrap_boot_main_sequence()
{
	test_console_register();
	test_extable();
	test_params();
	printk("%d passed, %d failed\n", passed, failed);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	arch_halt();
}
