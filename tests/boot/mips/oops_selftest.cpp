// The oops report of a kernel-mode fault, line by line: a load from the
// mapped kernel area where nothing is mapped goes through the generated
// TLB handlers and the page-fault path to the report, which ends the
// task; the test's do_exit checks what the log holds.
#include "../common/capture_console.h"
#include "selftest.h"
#include "string.h"
#include "traps.h"
#include "vsprintf.h"

using namespace quarn;
using namespace mips_selftest;

extern "C" {
[[noreturn]] void __wrap_boot_main_sequence();
[[noreturn]] void __wrap__ZN5quarn7do_exitEl(long code);
}

namespace {

constexpr unsigned long UNMAPPED = 0xc0001000;
u32 faulting_load_epc;

// The lines of the report in order: each must start a line after the
// previous one.
const char *find_line(const char *from, const char *prefix)
{
	size_t n = strlen(prefix);
	for (const char *p = from; *p; p++) {
		bool at_line_start = p == captured_text() || p[-1] == '\n';
		if (at_line_start && strncmp(p, prefix, n) == 0)
			return p + n;
	}
	return nullptr;
}

[[gnu::noinline]] u32 load_unmapped()
{
	u32 v;
	asm volatile(".set push\n\t.set noreorder\n\t"
		     "lui $8, %%hi(faulting_load_epc_label)\n\t"
		     "addiu $8, $8, %%lo(faulting_load_epc_label)\n\t"
		     "sw $8, %1\n"
		     "faulting_load_epc_label:\n\t"
		     "lw %0, 0(%2)\n\t"
		     ".set pop"
		     : "=r"(v), "=m"(faulting_load_epc)
		     : "r"(UNMAPPED)
		     : "$8", "memory");
	return v;
}

}  // namespace

void __wrap__ZN5quarn7do_exitEl(long code)
{
	check_eq(11, static_cast<unsigned long>(code), "the task ends with SIGSEGV");
	char expected[128];
	snprintf(expected, sizeof(expected),
		 "CPU 0 Unable to handle kernel paging request at virtual address %08lx, epc == %08x, ra == ", UNMAPPED,
		 faulting_load_epc);
	static const char *const lines[] = {
		nullptr,  // the first line, built above
		"Oops[#1]:",
		"$ 0   : 00000000 ",
		"$ 4   : ",
		"$ 8   : ",
		"$12   : ",
		"$16   : ",
		"$20   : ",
		"$24   : ",
		"$28   : ",
		"Hi    : ",
		"Lo    : ",
		"epc   : ",
		"ra    : ",
		"Status: ",
		"Cause : 00800008",
		"BadVA : c0001000",
		"PrId  : 0001800a (MIPS 4Kc)",
		"Modules linked in:",
		"Process ",
		"Stack :",
		"Call Trace:",
		"Code:",
	};
	const char *at = captured_text();
	for (const char *line : lines) {
		const char *want = line ? line : expected;
		const char *found = find_line(at, want);
		check(found != nullptr, want);
		if (found)
			at = found;
	}
	char epc_line[32];
	snprintf(epc_line, sizeof(epc_line), "epc   : %08x ", faulting_load_epc);
	check(find_line(captured_text(), epc_line) != nullptr, "the epc row holds the faulting load");
	const char *code_line = find_line(captured_text(), "Code:");
	check(code_line && strchr(code_line, '<') && strchr(code_line, '>'), "Code: marks the faulting word");
	check(find_line(captured_text(), "$ 0   : 00000000 ") != nullptr, "register 0 prints as 0");
	finish();
}

void __wrap_boot_main_sequence()
{
	install_vectors();
	load_unmapped();
	check(false, "the faulting load returned");
	finish();
}
