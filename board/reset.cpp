// The RB532's machine hooks: a soft reset of the SoC, and an endless loop
// for halt and power-off, since the board cannot switch itself off.
#include "io.h"
#include "machine.h"
#include "rc32434.h"

namespace quarn {

namespace {
// The boot vector in the uncached segment, where a reset starts.
constexpr uintptr_t MIPS_BOOT_VECTOR = 0xBFC00000;
}  // namespace

void rb532_machine_restart(char *)
{
	iowrite32(RC32434_RESET_VALUE, io_fixed(RC32434_RESET_REG));
	// The reset takes the SoC at once; should the write not reach it,
	// start again where the boot loader does.
	reinterpret_cast<void (*)()>(MIPS_BOOT_VECTOR)();
	__builtin_unreachable();
}

// Kept out of line, so that the board's final loop is found at this
// symbol (the emulator ends its run there; a debugger shows where the
// board stopped), wherever the call is made from.
[[gnu::noinline]] void rb532_machine_halt()
{
	for (;;)
		asm volatile("" ::: "memory");
}

}  // namespace quarn
