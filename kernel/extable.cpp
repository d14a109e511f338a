// The kernel's exception table and the tests whether an address is kernel
// text.
#include "extable.h"

#include "init.h"
#include "module.h"
#include "printk.h"
#include "sections.h"
#include "setup.h"

namespace quarn {

namespace {

// Set when the image's table was linked unsorted; the build leaves it
// sorted and the flag clear.
__boot_data int extable_sort_needed;

exception_table_entry *builtin_extable_begin()
{
	return reinterpret_cast<exception_table_entry *>(ex_table_start);
}

exception_table_entry *builtin_extable_end()
{
	return reinterpret_cast<exception_table_entry *>(ex_table_end);
}

bool in_range(unsigned long addr, const char *start, const char *end)
{
	return addr >= reinterpret_cast<unsigned long>(start) &&
	       addr < reinterpret_cast<unsigned long>(end);
}

// The core text begins after the 1 KiB kept for the exception vectors.
bool in_core_text(unsigned long addr)
{
	return in_range(addr, image_base + 0x400, text_end);
}

bool in_boot_text(unsigned long addr)
{
	return in_range(addr, boot_text_start, boot_text_end);
}

}  // namespace

void extable_sort_builtin()
{
	if (extable_sort_needed) {
		pr_notice("Sorting __ex_table...\n");
		exception_table_sort(builtin_extable_begin(), builtin_extable_end());
	}
}

const exception_table_entry *extable_find_fixup_entry(unsigned long addr)
{
	const exception_table_entry *e =
		exception_table_bsearch(builtin_extable_begin(), builtin_extable_end() - 1, addr);
	// Then every loaded module that is not still being loaded.
	if (!e)
		e = module_extable_find(addr);
	return e;
}

bool kernel_core_text_check(unsigned long addr)
{
	if (in_core_text(addr))
		return true;
	// The boot-only text counts while it is still there.
	return system_state == SYSTEM_BOOTING && in_boot_text(addr);
}

bool kernel_address_is_text(unsigned long addr)
{
	if (in_core_text(addr))
		return true;
	if (module_address_is_text(addr))
		return true;
	// Saved traces may still name addresses of the released boot text.
	return in_boot_text(addr);
}

}  // namespace quarn
