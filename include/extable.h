// Exception tables: for every kernel instruction that may fault on a user
// address, the address to continue at. A fault path that finds the
// faulting instruction here resumes at its fixup instead of reporting an
// oops. The kernel's table is gathered into the .ex_table section when it
// is linked; each module carries its own.
#pragma once

#include "types.h"

namespace quarn {

struct exception_table_entry {
	unsigned long insn;   // the instruction that may fault
	unsigned long fixup;  // where execution continues when it does
};

static_assert(sizeof(exception_table_entry) == 8);

// Sort [start, end) by instruction address.
void exception_table_sort(exception_table_entry *start, exception_table_entry *end);
// The entry for addr in the sorted table first ... last (both included;
// last below first is an empty table), or null.
const exception_table_entry *exception_table_bsearch(const exception_table_entry *first,
						     const exception_table_entry *last, unsigned long addr);
// Drop the entries whose instruction lies in [start, start + size) from
// both ends of a sorted table of *count entries at *table.
void exception_table_drop_range(const exception_table_entry **table, unsigned int *count,
				unsigned long start, unsigned long size);

// Boot step: sorts the built-in table so that lookups can bisect it.
void extable_sort_builtin();
// The kernel's own table and the modules' tables (kernel first), or null.
const exception_table_entry *extable_find_fixup_entry(unsigned long addr);
// True for an address in kernel, boot-only or module text.
bool kernel_address_is_text(unsigned long addr);
// True inside the kernel's core text, and while booting inside the
// boot-only text.
bool kernel_core_text_check(unsigned long addr);

}  // namespace quarn

extern "C" {
// The bus-error fixup table (.dbe_table, empty in this configuration);
// the kernel's own table is ex_table_start ... ex_table_end (sections.h).
extern quarn::exception_table_entry dbe_table_start[], dbe_table_end[];
}
