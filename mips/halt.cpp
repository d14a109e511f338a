// The processor's last state: interrupts off and a branch to itself. A
// debugger or the emulator recognises the loop as a stopped machine.
#include "setup.h"

namespace quarn {

void arch_halt()
{
	// Release 1 has no di: clear IE by read-modify-write of Status.
	unsigned long status;
	asm volatile("mfc0	%0, $12\n\t"
		     "ori	%0, %0, 1\n\t"
		     "xori	%0, %0, 1\n\t"
		     "mtc0	%0, $12\n\t"
		     "ssnop\n\t"
		     "ssnop\n\t"
		     "ssnop"
		     : "=r"(status)
		     :
		     : "memory");
	for (;;)
		asm volatile(".set	push\n\t"
			     ".set	noreorder\n"
			     "1:	b	1b\n\t"
			     " nop\n\t"
			     ".set	pop"
			     ::: "memory");
}

}  // namespace quarn
