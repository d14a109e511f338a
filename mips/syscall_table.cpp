// The o32 system-call table: 357 handler addresses for 4000 ... 4356,
// indexed by number - 4000 by the system-call entry. Every slot is filled;
// the lines themselves are in syscall_table.def.
#include "compiler.h"
#include "syscalls.h"

namespace quarn {

namespace {

// Each line contributes its number, so the order can be checked.
#define SYSCALL(nr, name, handler) nr,
#define UNLANDED(nr, name, handler) nr,
#define NOT_IMPLEMENTED(nr, name) nr,
#define UNASSIGNED(nr) nr,
constexpr long syscall_numbers[] = {
#include "syscall_table.def"
};
#undef SYSCALL
#undef UNLANDED
#undef NOT_IMPLEMENTED
#undef UNASSIGNED

constexpr bool numbers_in_order()
{
	for (size_t i = 0; i < array_size(syscall_numbers); i++)
		if (syscall_numbers[i] != O32_SYSCALL_BASE + static_cast<long>(i))
			return false;
	return true;
}

static_assert(array_size(syscall_numbers) == O32_SYSCALL_COUNT, "one line per call, 4000 to 4356");
static_assert(numbers_in_order(), "the lines must run from 4000 to 4356 without a gap");

}  // namespace

#define SYSCALL(nr, name, handler) reinterpret_cast<mips_syscall_fn>(&handler),
#define UNLANDED(nr, name, handler) reinterpret_cast<mips_syscall_fn>(&mips_sys_ni_syscall),
#define NOT_IMPLEMENTED(nr, name) reinterpret_cast<mips_syscall_fn>(&mips_sys_ni_syscall),
#define UNASSIGNED(nr) reinterpret_cast<mips_syscall_fn>(&mips_sys_ni_syscall),
extern "C" const mips_syscall_fn mips_o32_syscall_table[] = {
#include "syscall_table.def"
};
#undef SYSCALL
#undef UNLANDED
#undef NOT_IMPLEMENTED
#undef UNASSIGNED

}  // namespace quarn
